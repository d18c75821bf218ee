/*
 * Runs the model builders against fake engine tools and checks what reached them. Every fake goes
 * through one function that records the tool's name and words, so a test compares the whole list
 * of calls, order included, with the list it expects. The session document supplies the other
 * evidence: step durations, effort, estimates and exit code. Which interrupt handler a build left
 * behind is found by raising an interrupt and reading the code the run ends with. Tables of cases
 * share one fixture, so next_case must come before each case to drop the calls and session values
 * of the last one.
 */
#include "driver/build_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/local_backend_test_support.h"
#include "backend/meter.h"
#include "driver/startup.h"
#include "driver/intake_test_support.h"
#include "driver/spinner.h"
#include "driver/run_context_test_support.h"
#include "frame/interrupt.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "frame/tool.h"
#include "pycompat/logging.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Words = std::vector<std::string>;
using testing_intake::Ending;
using testing_intake::ending;

const char* const kModelMeterText = "Model capacity (MEC): 42 bits\nArchitecture efficiency: 1.5";

// One engine tool start: its name and its words, working-folder paths shown by
// their base names.
struct Call {
    std::string tool;
    Words words;
    // Lets whole lists of calls be compared with EXPECT_EQ; the stream operator below makes a
    // mismatch readable.
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    os << c.tool << ":";
    for (const auto& w : c.words) os << " " << w;
    return os;
}

// The build tools replaced by fakes that record what reached them; the export
// fake writes a graph file, the model meter fake prints its text. A fake named
// in `interrupt_in_` raises the interrupt flag and runs on until the main
// thread has taken it.
class ModelBuilds : public testing_support::LocalBackendTest {
protected:
    FrameContext frame_;  // this test's tools
    DriverContext driver_;  // this test's spinner, probes and temporary files
    void SetUp() override {
        LocalBackendTest::SetUp();
        meter().heartbeat = 0.01;
        Spinner::set_verbose_level(1);
        set_console_out(&console_, false);
        interrupt::clear();
        // The run handler has to be in force first, because the builders install a handler only
        // around a rigor run.
        interrupt::set_handler(ctrlchandler);
        // One function serves all the tools. Each registration holds its own copy of the name,
        // which is how a call knows which tool it stands for.
        for (const char* name : {"buildSVM", "buildMEClassifier", "measured_xgboost", "linear_regression",
                                 "autosizing_thermal_NN", "train_pytorch_sigmoid", "train_rigor",
                                 "model_meter_pt", "export"})
            tools_.add(name, [this, tool = std::string(name)](const Words& words, ToolIO& io) {
                record(tool, words);
                if (tool == "model_meter_pt") io.out << kModelMeterText << "\n";
                // The second word is the output path. It is still the full path here, because
                // record shortens only its own copy of the words.
                if (tool == "export") std::ofstream(words.at(1)) << "graph";
                if (tool == interrupt_in_) {
                    interrupt::raise_flag();
                    // Waits at most 4000 times 5 ms, about 20 seconds, so an interrupt that is
                    // never taken fails the test instead of hanging it.
                    for (int i = 0; i < 4000 && interrupt::pending(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
    }

    void TearDown() override {
        interrupt::reset_handler();
        interrupt::clear();
        // The network test puts a capturing handler and the DEBUG level on this logger, which
        // outlives the test; both are undone here.
        logging::get_logger("log").clear_handlers();
        logging::get_logger("log").set_level(logging::NOTSET);
        LocalBackendTest::TearDown();
    }

    void record(const std::string& tool, Words words) {
        // Absolute paths contain the test's own working folder, so they are cut to the base name:
        // "/tmp/x/model.pt" is recorded as "model.pt". Words such as "./" do not start with a
        // slash and stay as they are.
        for (auto& w : words)
            if (!w.empty() && w.front() == '/') w = fs::path(w).filename().string();
        std::lock_guard lock(mutex_);
        calls_.push_back({tool, std::move(words)});
    }
    // Returns a copy made under the lock, so a test can walk through it while a tool thread may
    // still be recording.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // A fresh report document and call record for the next case.
    void next_case() {
        log_scope_.renew();
        std::lock_guard lock(mutex_);
        calls_.clear();
        console_.str("");
    }

    // The keys of the recorded step durations, sorted.
    static Words duration_keys() {
        Words keys;
        const Json durations = log::get_session_value("durations", Json::object());
        for (const auto& [k, v] : durations.items()) keys.push_back(k);
        // The JSON type keeps insertion order, so the keys are sorted to make the comparison
        // independent of the order of the steps. The expected lists in the tables are therefore
        // alphabetical, with building_onnx_graph before priming_nn_model although it runs later.
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // The code a pending interrupt ends the run with under the handler now installed.
    static int handler_code() {
        // Sets the flag and lets check() call the installed handler, whose log::critical ends the
        // run with the code wanted here. A KeyboardInterrupt is swallowed so that it does not
        // escape into the test.
        interrupt::raise_flag();
        return ending([] {
                   try {
                       interrupt::check();
                   } catch (const KeyboardInterrupt&) {
                   }
               }).code;
    }

    std::ostringstream console_;
    // Empty by default, which matches no tool, so no fake raises an interrupt unless a test names
    // one.
    std::string interrupt_in_;
    std::ostringstream err_;
    // Declared after err_ because it refers to that stream: it is built later and destroyed
    // earlier.
    logging::ThreadStderr redirect_{err_};

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
    // Declared last so that it is destroyed first: the fakes use the mutex and the call list
    // above, which must outlive them.
    ScopedTools tools_;  // the fakes, gone with the test
};

Args with_defaults() {
    Args a;
    a.optimize = int64_t{-1};  // the class index the intake computes for "all"
    return a;
}

const Words kThree = {"model.pt", "train.csv", "val.csv"};
// Model, training and validation file open the words of most build tools; the options of the case
// follow.
Words three(Words more) {
    Words w = kThree;
    w.insert(w.end(), more.begin(), more.end());
    return w;
}
// The extra words come after the split. Only the network's rigor run has any, for its class index
// and balance flag.
Words rigor_words(const std::string& seeds, const std::string& split, Words more = {}) {
    Words w = {"model.pt", cleanfile(), "-num_seeds", seeds, "-backend_dir", "./", "-forcesplit", split};
    w.insert(w.end(), more.begin(), more.end());
    return w;
}

// A handler installed before the build, so a build that never touches the
// handler can be told from one that restores the run handler.
void install_probe_handler() {
    // Ends with code 99, which neither real handler uses, so 99 in the table means that the build
    // left the handler alone.
    interrupt::set_handler([](int) { log::critical(Exit::Abnormal, "probe"); });
}

TEST_F(ModelBuilds, DispatchRoutesTheOptionValuesToOneBuilderAndRecordsTheEffort) {
    struct Case {
        const char* name;
        std::string algorithm;
        std::function<void(Args&)> options;
        std::vector<Call> calls;
        Words durations;
        int handler_after;  // 99: untouched, -3: run handler restored after a rigor run
    };
    // The rows pair options that matter for a model with options it must ignore. The first SVM row
    // sets nopriming and still trains, the LR row has effort 5 and no rigor run, and the NN row
    // with nopriming loses its training despite effort 5. The default stopat of 100 reaches the
    // tools as "1.0".
    const std::vector<Case> cases = {
        {"SVM -C 0.5 -e 3 -split 70", "SVM",
         [](Args& a) { a.regularization_strength = 0.5; a.effort = 3; a.forcesplit = 70; a.nopriming = true; },
         {{"buildSVM", three({"-C", "0.5"})}, {"train_rigor", rigor_words("3", "70")}},
         {"building_svm_classifier", "training_svm"}, -3},
        {"SVM defaults", "SVM", [](Args&) {}, {{"buildSVM", three({"-C", "0.001"})}},
         {"building_svm_classifier"}, 99},
        {"DT -stopat 95", "DT", [](Args& a) { a.stopat = 95; },
         {{"buildMEClassifier", three({"-stopat", "0.95"})}}, {"building_dt_classifier"}, 99},
        {"DT -e 5 -nopriming", "DT", [](Args& a) { a.effort = 5; a.nopriming = true; },
         {{"buildMEClassifier", three({"-stopat", "1.0"})}}, {"building_dt_classifier"}, 99},
        {"DT -e 2", "DT", [](Args& a) { a.effort = 2; },
         {{"buildMEClassifier", three({"-stopat", "1.0"})}, {"train_rigor", rigor_words("2", "-1")}},
         {"building_dt_classifier", "training_dt"}, -3},
        {"RF -e 5 -nopriming", "RF", [](Args& a) { a.effort = 5; a.nopriming = true; },
         {{"measured_xgboost", kThree}}, {"building_rf_model"}, 99},
        {"RF -e 4 -split 60", "RF", [](Args& a) { a.effort = 4; a.forcesplit = 60; },
         {{"measured_xgboost", kThree}, {"train_rigor", rigor_words("4", "60")}},
         {"building_rf_model", "training_rf"}, -3},
        {"LR -alpha 2.0 -e 5 -C 0.5", "LR",
         [](Args& a) { a.lr_regularization_strength = 2.0; a.effort = 5; a.regularization_strength = 0.5; },
         {{"linear_regression", three({"-alpha", "2.0"})}}, {"building_lr_model"}, 99},
        {"NN defaults", "NN", [](Args&) {},
         {{"autosizing_thermal_NN", three({"-num_seeds", "4"})},
          {"model_meter_pt", {"model.pt"}},
          {"train_pytorch_sigmoid", three({"-stopat", "1.0"})}},
         {"architecting_nn_model", "priming_nn_model"}, 99},
        {"NN -e 5 -nopriming", "NN", [](Args& a) { a.effort = 5; a.nopriming = true; },
         {{"autosizing_thermal_NN", three({"-num_seeds", "4"})}, {"model_meter_pt", {"model.pt"}}},
         {"architecting_nn_model"}, 99},
        {"NN -e 3 -balance -O 1 -stopat 90 -split 50 -onnx", "NN",
         [](Args& a) {
             a.effort = 3; a.balance = true; a.optimize = int64_t{1}; a.stopat = 90; a.forcesplit = 50; a.onnx = true;
         },
         {{"autosizing_thermal_NN", three({"-num_seeds", "4", "-balance"})},
          {"model_meter_pt", {"model.pt"}},
          {"train_pytorch_sigmoid", three({"-stopat", "0.9", "-balance_batches", "-O", "1"})},
          {"train_rigor", rigor_words("3", "50", {"-optimize_for_class", "1", "-balance"})},
          {"export", {"model.pt", "out_NN.onnx", "--verbose"}}},
         {"architecting_nn_model", "building_onnx_graph", "priming_nn_model", "training_nn"}, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        install_probe_handler();
        Args a = with_defaults();
        c.options(a);
        // The seed count 4 shows up only in the network's "-num_seeds" word, and "out_NN.onnx"
        // only in the export.
        build_model(a, c.algorithm, 150, 4, "out_NN.onnx");
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(log::get_session_value("effort"), Json(a.effort));
        EXPECT_EQ(duration_keys(), c.durations);
        // Comes last because it ends a run through log::critical, which writes to the session
        // document the checks above read.
        EXPECT_EQ(handler_code(), c.handler_after);
    }
}

TEST_F(ModelBuilds, UnknownCodesEndTheRunWithoutAnyBuild) {
    // A lower-case code, an unsupported one and an empty one: the match is exact and has no
    // default model.
    for (const std::string code : {"dt", "PR", ""}) {
        SCOPED_TRACE(code);
        next_case();
        Args a = with_defaults();
        a.effort = 3;
        const Ending e = ending([&] { build_model(a, code, 150, 2, "a_X.py"); });
        EXPECT_EQ(e.code, 999);
        EXPECT_EQ(e.message, "Unknown algorithm " + code);
        EXPECT_EQ(log::get_session_value("exit_code"), Json(999));
        // The effort was set to 3, so a null here shows that it is recorded only after a builder
        // has returned.
        EXPECT_TRUE(log::get_session_value("effort").is_null());
        EXPECT_TRUE(calls().empty());
    }
}

TEST_F(ModelBuilds, DecisionTreeTrainingTimeEstimate) {
    struct Case {
        const char* name;
        int64_t rows, effort, verbosity;
        bool nopriming;
        Json expected;  // estimate_decision_tree afterwards
        bool rigor;
    };
    // Already present before the build, so the cases also show that the training estimate is added
    // beside the priming one and does not replace it.
    const Json prior = {{"prime_time_estimate", "hours"}};
    // The estimate is made from rows times effort times 10: 20000 rows at effort 5 give 1000000,
    // "a few minutes", and 199 rows give 9950, "a few seconds". The quiet case drops the estimate
    // but still trains; effort 1 and nopriming drop both.
    const std::vector<Case> cases = {
        {"20000 rows, effort 5", 20000, 5, 1, false,
         {{"prime_time_estimate", "hours"}, {"train_time_estimate", "a few minutes"}}, true},
        {"199 rows, effort 5", 199, 5, 1, false,
         {{"prime_time_estimate", "hours"}, {"train_time_estimate", "a few seconds"}}, true},
        {"-q", 20000, 5, -1, false, prior, true},
        {"effort 1", 20000, 1, 1, false, prior, false},
        {"-nopriming", 20000, 5, 1, true, prior, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        log::session("estimate_decision_tree", prior);
        build_DT_model(c.nopriming, c.effort, -1, 100, c.verbosity, c.rows);
        EXPECT_EQ(log::get_session_value("estimate_decision_tree"), c.expected);
        const auto all = calls();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().tool, c.rigor ? "train_rigor" : "buildMEClassifier");
    }
}

TEST_F(ModelBuilds, NetworkBuildLogsTheModelMeterAndExportsOnlyWithOnnx) {
    struct Capture : logging::Handler {
        std::vector<std::string> messages;
        void emit(const logging::Record& r) override { messages.push_back(r.message); }
    };
    for (const bool onnx : {false, true}) {
        SCOPED_TRACE(onnx);
        next_case();
        auto capture = std::make_shared<Capture>();
        logging::Logger& logger = logging::get_logger("log");
        logger.clear_handlers();
        logger.set_disabled(false);
        // The capacity figures go to the debug log, so the logger must be enabled and let DEBUG
        // records through before they can be captured.
        logger.set_level(logging::DEBUG);
        logger.add_handler(capture);
        // Removes any earlier export, so the existence check below speaks only for this round.
        fs::remove("a_NN.onnx");

        // Estimates recorded before the build are kept.
        if (onnx) log::session("estimate_neural_net", Json({{"estimate_build_secs", 1.5}}));
        // Effort 1 rules out the rigor run, which leaves priming as the last call without the
        // export.
        build_NN_model(false, false, 1, -1, 100, onnx, -1, 2, "a_NN.onnx");

        // Exactly one record must hold the tool's whole output, with the newline that the fake
        // prints after the text.
        const bool logged = std::count(capture->messages.begin(), capture->messages.end(),
                                       std::string(kModelMeterText) + "\n") == 1;
        EXPECT_TRUE(logged);
        EXPECT_EQ(console_.str().find("Model capacity"), std::string::npos);
        // Without earlier estimates the build stores an empty object, not null.
        EXPECT_EQ(log::get_session_value("estimate_neural_net"),
                  onnx ? Json({{"estimate_build_secs", 1.5}}) : Json::object());
        EXPECT_EQ(fs::exists("a_NN.onnx"), onnx);
        if (onnx) {
            EXPECT_EQ(testing_support::read_file("a_NN.onnx"), "graph");
        }
        EXPECT_EQ(calls().back().tool, onnx ? "export" : "train_pytorch_sigmoid");
    }
}

TEST_F(ModelBuilds, CtrlCAbortsABuildStepAndInterruptsTraining) {
    struct Case {
        std::string algorithm;
        std::string interrupted_tool;
        int code;
        std::string interrupted_step;  // its duration is still recorded
    };
    // The same interrupt gives -3 in a build or priming step and -4 in a rigor run, since only the
    // latter runs under the training handler.
    const std::vector<Case> cases = {
        {"SVM", "buildSVM", -3, "building_svm_classifier"},
        {"SVM", "train_rigor", -4, "training_svm"},
        {"DT", "train_rigor", -4, "training_dt"},
        {"RF", "train_rigor", -4, "training_rf"},
        {"NN", "autosizing_thermal_NN", -3, "architecting_nn_model"},
        {"NN", "train_pytorch_sigmoid", -3, "priming_nn_model"},
        {"NN", "train_rigor", -4, "training_nn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm + " in " + c.interrupted_tool);
        next_case();
        // An interrupted rigor run leaves the training handler installed, so each case starts
        // again from the run handler.
        interrupt::set_handler(ctrlchandler);
        interrupt_in_ = c.interrupted_tool;
        Args a = with_defaults();
        // Effort above 1 makes every builder here reach its rigor run, and the export flag gives
        // the network a later step that must not happen.
        a.effort = 3;
        a.onnx = true;
        const Ending e = ending([&] { build_model(a, c.algorithm, 150, 2, "a_NN.onnx"); });
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.code == -3 ? "CTRL-C: aborting." : "CTRL-C: interrupt training.");
        // The interrupt has been consumed, which is also what lets the waiting fake finish.
        EXPECT_FALSE(interrupt::pending());
        EXPECT_EQ(calls().back().tool, c.interrupted_tool);  // nothing after the interrupted step
        const Words keys = duration_keys();
        EXPECT_NE(std::find(keys.begin(), keys.end(), c.interrupted_step), keys.end());
        EXPECT_TRUE(log::get_session_value("effort").is_null());
        // The network writes its estimates only after training, so an interrupt in any of its
        // steps leaves none; the other models never write this key.
        EXPECT_TRUE(log::get_session_value("estimate_neural_net").is_null());
        EXPECT_EQ(handler_code(), c.code);  // the handler of the interrupted step stays
        // The interrupted fake can outlast the end of the run, so threads are joined before the
        // next case changes interrupt_in_ and clears the calls.
        virtualos::join_all();
    }
    interrupt_in_.clear();
}

}  // namespace
}  // namespace vgf::driver
