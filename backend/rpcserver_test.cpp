/*
 * Drives the RPC operations against fake tools held in a ScopedTools registry, so no real tool
 * runs. A shared recorder keeps the tool names, words and events, and the tests compare these with
 * what the operation returned and what lastResult reports. Build operations answer before their
 * tool ends, so tests either wait until isBusy turns false or hold the tool at a gate to look at
 * the state in between. The fixture sets up a service on a scratch folder; tests that need another
 * user database or folder call init again, since the last init decides which one is asked.
 */
#include "backend/rpcserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "frame/virtualos.h"
#include "frame/backendversion.h"
#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/logme.h"
#include "frame/test_support.h"

namespace vgf::rpcserver {
namespace {

namespace fs = std::filesystem;
using testing_support::failing_fake;
using testing_support::Gate;
using testing_support::read_file;
using testing_support::ScratchDir;

// SetUp registers a recording fake under each of these names. They have to match the tool names in
// the case table below, or a call there would not reach a recording fake.
const std::vector<std::string> kToolNames = {
    "capacity",        "model_meter_pt",      "system_meter",          "bias_meter",
    "printmodel_pt",   "attribute_select",    "predict_rigor_time",    "predict_build_time",
    "split_trainval",  "predict_sgd_time",    "get_model_info",        "export",
    "toPythonPredictor", "autosizing_thermal_NN", "train_pytorch_sigmoid", "buildMEClassifier",
    "measured_xgboost", "buildSVM",           "linear_regression",     "train_rigor",
};

// Tools run on threads other than the test's, so both lists are guarded by one mutex. The mutex is
// not recursive: a test that holds m to read the lists must not call run, event or clear, nor wait
// for a tool that still has to record something.
struct Recorder {
    std::mutex m;
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    // Holds the order of things across threads, such as a tool's start and end. The words of each
    // run are kept apart in runs, so tests on arguments need not skip over events.
    std::vector<std::string> events;
    void run(const std::string& tool, const std::vector<std::string>& words) {
        std::lock_guard lock(m);
        runs.emplace_back(tool, words);
    }
    void event(const std::string& e) {
        std::lock_guard lock(m);
        events.push_back(e);
    }
    void clear() {
        std::lock_guard lock(m);
        runs.clear();
        events.clear();
    }
};

// One instance for the whole process, built on first use. It outlives each test, which is why
// SetUp clears it.
Recorder& recorder() {
    static Recorder r;
    return r;
}

// The recording fake: keeps its words and prints one line.
ToolRun recording_fake(const std::string& tool) {
    // Captures the name by value, because the returned function is stored and called long after
    // the reference parameter is gone.
    return [tool](const std::vector<std::string>& words, ToolIO& io) {
        recorder().event(tool + " start");
        recorder().run(tool, words);
        io.out << "ran " << tool << "\n";
    };
}


class RefusingDB : public UserDatabase {
public:
    // The leading false marks the token as refused. The user id "nobody" matters too: a log opened
    // for this user would be named nobody.log, and TokenCheck looks for that file.
    UserRecord authenticate_token(const std::string& token) override {
        return UserRecord{false, token, "nobody", "/nowhere", "", "", std::nullopt};
    }
};

class RpcServerTest : public ::testing::Test {
protected:
    // The service object must exist before init is called on it. The paths are worked out as the
    // local database does it: with process id 4242 the user's folder is <scratch>/local4242 and
    // the log is <scratch>/local4242.log, beside the folder and not in it. The recorder and the
    // interrupt flag are process-wide, so leftovers of an earlier test are cleared here.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        service_.emplace();
        init(dir_.path().string());
        userdir_ = dir_.path().string() + "/local" + std::to_string(::getpid());
        log_path_ = dir_.path().string() + "/local" + std::to_string(::getpid()) + ".log";
        for (const auto& name : kToolNames) tools_.add(name, recording_fake(name));
        recorder().clear();
        interrupt::install();
        interrupt::reset_handler();
        interrupt::clear();
    }

    // The order matters. Gates open first, because a fake still waiting at one would keep
    // wait_idle spinning forever; a raised interrupt is dropped before the wait; the service goes
    // once it is idle; and the last step joins the threads, including those of tools the service
    // had stopped waiting for.
    void TearDown() override {
        for (auto& g : gates_) g->release();
        interrupt::clear();
        wait_idle();
        service_.reset();
        virtualos::join_all();
    }

    // Polls without a time limit, so a gated tool must have been released before. The polling also
    // has an effect of its own: a build's end is known once isBusy has seen it.
    static void wait_idle() {
        while (isBusy()) std::this_thread::yield();
    }

    // Gives the full path a tool should receive for a bare file name. It does no checking, so
    // expected words can hold odd names such as one with spaces and quotes.
    std::string P(const std::string& name) const { return userdir_ + "/" + name; }

    // Replaces `tool` by one that records "<tool> end" after waiting at a gate.
    std::shared_ptr<Gate> gated(const std::string& tool) {
        auto gate = std::make_shared<Gate>();
        // Kept so that TearDown can open the gate even when a failed ASSERT leaves the test early.
        // A gate may therefore be released twice, by the test and again here.
        gates_.push_back(gate);
        // The gate is captured as a shared pointer, so it lives as long as the stored function
        // needs it, even after the test body has returned.
        tools_.add(tool, [tool, gate](const std::vector<std::string>& words, ToolIO& io) {
            // Recorded before the wait, so the run is visible while the tool is still held. No
            // start event is written, unlike in recording_fake; only the end shows up in events.
            recorder().run(tool, words);
            gate->wait();
            recorder().event(tool + " end");
            io.out << "built\n";
        });
        return gate;
    }

    // Declared first and so destroyed last: the scratch folder outlasts the tools and the service
    // that use paths in it.
    ScratchDir dir_{"vgf_rpc_"};
    std::string userdir_, log_path_;
    std::vector<std::shared_ptr<Gate>> gates_;
    ScopedTools tools_;  // the fakes, gone with the test
    // An optional, so that a test can swap in a fresh service with emplace, which destroys the old
    // one before it builds the new one.
    std::optional<rpcserver::ScopedService> service_;
};

// Turns a bool answer into text, so that operations returning bool and those returning the tool's
// output fit the same std::function in the case table.
std::string yes(bool b) { return b ? "true" : "false"; }

TEST_F(RpcServerTest, EveryOperationGivesItsToolExactlyTheseWords) {
    const std::string t = "token";
    struct Case {
        std::string label;
        std::function<std::string()> call;
        std::string tool;
        std::vector<std::string> words;
        std::string returns;  // "true" for operations that answer true
    };
    // Quotes, a backslash and a newline in one argument. It has to arrive as a single unchanged
    // word, which would fail if the words were joined into a command line and split again.
    const std::string odd = "x \"y\" \\z\nnext";
    // The calls pass bare names while the expected words hold P(name), so the rows also check that
    // names are placed in the user's folder. Optional words follow their values: primeModel with
    // class 0 adds "-O" "0", while class -5 adds nothing. Doubles keep a decimal point, so a stop
    // value of 1.0 becomes "1.0" and not "1".
    const std::vector<Case> cases = {
        // measurement operations
        {"capacity", [&] { return capacity(t, "clean.csv"); }, "capacity",
         {"-inputfile", P("clean.csv")}, "ran capacity\n"},
        {"capacity json", [&] { return capacity(t, "clean.csv", true); }, "capacity",
         {"-inputfile", P("clean.csv"), "-json"}, "ran capacity\n"},
        {"capacity odd name", [&] { return capacity(t, "my -json \"f\".csv"); }, "capacity",
         {"-inputfile", P("my -json \"f\".csv")}, "ran capacity\n"},
        {"modelmeter", [&] { return modelmeter(t, "model.pt"); }, "model_meter_pt",
         {P("model.pt")}, "ran model_meter_pt\n"},
        {"modelmeter json", [&] { return modelmeter(t, "model.pt", true); }, "model_meter_pt",
         {P("model.pt"), "-json"}, "ran model_meter_pt\n"},
        {"systemmeter", [&] { return systemmeter(t, "a.py", "model.pt", "clean.csv"); },
         "system_meter", {P("a.py"), P("model.pt"), P("clean.csv")}, "ran system_meter\n"},
        {"systemmeter all",
         [&] { return systemmeter(t, "a.py", "model.pt", "clean.csv", true, 0, odd, true); },
         "system_meter",
         {P("a.py"), P("model.pt"), P("clean.csv"), "-json", "-O", "0", "-model_as_str", odd,
          "-regression"},
         "ran system_meter\n"},
        {"biasmeter", [&] { return biasmeter(t, "a.py", "train.csv", true); }, "bias_meter",
         {P("a.py"), P("train.csv"), "-json"}, "ran bias_meter\n"},
        {"printModel", [&] { return printModel(t, "model.pt"); }, "printmodel_pt",
         {P("model.pt")}, "ran printmodel_pt\n"},
        {"attributeRank", [&] { return attributeRank(t, "clean.csv"); }, "attribute_select",
         {P("clean.csv"), P("clean.csv")}, "ran attribute_select\n"},
        {"attributeRank all",
         [&] {
             // Here -1 is the count and 0 the class. The count is passed on even when negative,
             // giving "-k" "-1", while a class of -1, as in the next case, leaves "-O" out. The
             // kept columns stay in the given order, and an empty list still yields "-keep"
             // followed by an empty word, unlike a list that is not given at all.
             return attributeRank(t, "clean.csv", true, true, -1, 0,
                                  std::vector<int64_t>{3, 0, 12});
         },
         "attribute_select",
         {P("clean.csv"), P("clean.csv"), "-json", "-just_rank", "-k", "-1", "-O", "0", "-keep",
          "3,0,12"},
         "ran attribute_select\n"},
        {"attributeRank empty keep",
         [&] { return attributeRank(t, "clean.csv", true, false, 5, -1, std::vector<int64_t>{}); },
         "attribute_select", {P("clean.csv"), P("clean.csv"), "-json", "-k", "5", "-keep", ""},
         "ran attribute_select\n"},
        {"estimateRigorTime", [&] { return estimateRigorTime(t, "train.csv", "val.csv"); },
         "predict_rigor_time", {P("train.csv"), P("val.csv"), "-num_seeds", "10"},
         "ran predict_rigor_time\n"},
        {"estimateBuildTime json",
         [&] { return estimateBuildTime(t, "train.csv", "val.csv", 1, true); },
         "predict_build_time", {P("train.csv"), P("val.csv"), "-num_seeds", "1", "-json"},
         "ran predict_build_time\n"},
        // split, conversion and estimate operations
        {"splittrainval",
         [&] { return yes(splittrainval(t, "clean.csv", "train.csv", "val.csv")); },
         "split_trainval",
         {P("val.csv"), "-inputfile", P("clean.csv"), "-trainfile", P("train.csv"), "-forcesplit",
          "-1"},
         "true"},
        {"splittrainval all",
         [&] {
             // Word order is not argument order: the second flag becomes "--cleanfile" and comes
             // last, after "-regression", and the validation file leads although it is the third
             // name. "-forcesplit" is present even without a value from the caller, then with
             // "-1".
             return yes(splittrainval(t, "clean.csv", "train.csv", "val.csv", true, true, 80, true));
         },
         "split_trainval",
         {P("val.csv"), "-inputfile", P("clean.csv"), "-trainfile", P("train.csv"), "-riskoverfit",
          "-forcesplit", "80", "-regression", "--cleanfile"},
         "true"},
        {"splittrainval cleanfile only",
         [&] {
             // Sets the second flag alone, to show that it maps to "--cleanfile" and that
             // "-riskoverfit" belongs to the first.
             return yes(splittrainval(t, "clean.csv", "train.csv", "val.csv", false, true));
         },
         "split_trainval",
         {P("val.csv"), "-inputfile", P("clean.csv"), "-trainfile", P("train.csv"), "-forcesplit",
          "-1", "--cleanfile"},
         "true"},
        {"estimatePrimingTime",
         [&] { return estimatePrimingTime(t, "model.pt", "train.csv", "val.csv"); },
         "predict_sgd_time", {P("model.pt"), P("train.csv"), P("val.csv")},
         "ran predict_sgd_time\n"},
        {"estimatePrimingTime json",
         [&] { return estimatePrimingTime(t, "model.pt", "train.csv", "val.csv", true); },
         "predict_sgd_time", {P("model.pt"), P("train.csv"), P("val.csv"), "-json"},
         "ran predict_sgd_time\n"},
        {"get_model_info", [&] { return get_model_info(t, "model.stx"); }, "get_model_info",
         {P("model.stx")}, "ran get_model_info\n"},
        {"getONNXModel", [&] { return getONNXModel(t, "model.pt", "model.onnx"); }, "export",
         {P("model.pt"), P("model.onnx"), "--verbose"}, "ran export\n"},
        {"toPythonPredictor", [&] { return toPythonPredictor(t, "model.stx"); },
         "toPythonPredictor", {P("model.stx")}, "ran toPythonPredictor\n"},
        {"toPythonPredictor turbo", [&] { return toPythonPredictor(t, "model.stx", true); },
         "toPythonPredictor", {P("model.stx"), "-turbo"}, "ran toPythonPredictor\n"},
        // build operations: model file first, then training and validation files
        {"buildModel", [&] { return yes(buildModel(t, "train.csv", "val.csv", "model.pt")); },
         "autosizing_thermal_NN",
         {P("model.pt"), P("train.csv"), P("val.csv"), "-num_seeds", "1"}, "true"},
        {"buildModel balance",
         [&] { return yes(buildModel(t, "train.csv", "val.csv", "model.pt", 3, true)); },
         "autosizing_thermal_NN",
         {P("model.pt"), P("train.csv"), P("val.csv"), "-num_seeds", "3", "-balance"}, "true"},
        {"primeModel",
         [&] { return yes(primeModel(t, "train.csv", "val.csv", "model.pt", 0.95)); },
         "train_pytorch_sigmoid",
         {P("model.pt"), P("train.csv"), P("val.csv"), "-stopat", "0.95"}, "true"},
        {"primeModel class 0",
         [&] { return yes(primeModel(t, "train.csv", "val.csv", "model.pt", 1.0, 0)); },
         "train_pytorch_sigmoid",
         {P("model.pt"), P("train.csv"), P("val.csv"), "-stopat", "1.0", "-O", "0"}, "true"},
        {"primeModel balance class 2",
         [&] { return yes(primeModel(t, "train.csv", "val.csv", "model.pt", 0.9, 2, true)); },
         "train_pytorch_sigmoid",
         {P("model.pt"), P("train.csv"), P("val.csv"), "-stopat", "0.9", "-balance_batches", "-O",
          "2"},
         "true"},
        {"primeModel negative class",
         [&] { return yes(primeModel(t, "train.csv", "val.csv", "model.pt", 1.0, -5)); },
         "train_pytorch_sigmoid",
         {P("model.pt"), P("train.csv"), P("val.csv"), "-stopat", "1.0"}, "true"},
        {"buildMEModel", [&] { return yes(buildMEModel(t, "train.csv", "val.csv", "model.pt")); },
         "buildMEClassifier", {P("model.pt"), P("train.csv"), P("val.csv"), "-stopat", "1.0"},
         "true"},
        {"buildMEModel flags ignored",
         [&] {
             // The two trailing flags are accepted but add no words: the tool gets the three files
             // and "-stopat" "0.8", nothing else.
             return yes(buildMEModel(t, "train.csv", "val.csv", "model.pt", 0.8, true, true));
         },
         "buildMEClassifier", {P("model.pt"), P("train.csv"), P("val.csv"), "-stopat", "0.8"},
         "true"},
        {"buildXGBModel", [&] { return yes(buildXGBModel(t, "train.csv", "val.csv", "model.pt")); },
         "measured_xgboost", {P("model.pt"), P("train.csv"), P("val.csv")}, "true"},
        {"buildSVM", [&] { return yes(buildSVM(t, "train.csv", "val.csv", "model.pt")); },
         "buildSVM", {P("model.pt"), P("train.csv"), P("val.csv"), "-C", "0.001"}, "true"},
        {"buildSVM small C",
         [&] { return yes(buildSVM(t, "train.csv", "val.csv", "model.pt", 0.00001)); },
         "buildSVM", {P("model.pt"), P("train.csv"), P("val.csv"), "-C", "1e-05"}, "true"},
        {"buildLRModel", [&] { return yes(buildLRModel(t, "train.csv", "val.csv", "model.pt")); },
         "linear_regression", {P("model.pt"), P("train.csv"), P("val.csv"), "-alpha", "0.0"},
         "true"},
        {"rigorRun", [&] { return yes(rigorRun(t, "model.pt", "clean.csv")); }, "train_rigor",
         {P("model.pt"), P("clean.csv"), "-num_seeds", "10", "-backend_dir", "./", "-forcesplit",
          "-1"},
         "true"},
        {"rigorRun all",
         [&] { return yes(rigorRun(t, "model.pt", "clean.csv", "10", 0, true, 70)); },
         "train_rigor",
         {P("model.pt"), P("clean.csv"), "-num_seeds", "10", "-backend_dir", "./", "-forcesplit",
          "70", "-optimize_for_class", "0", "-balance"},
         "true"},
    };
    // Clearing per case makes the run count an exact check: a call that started its tool twice, or
    // not at all, fails the size test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        recorder().clear();
        EXPECT_EQ(c.call(), c.returns);
        // A build has answered true while its tool may not have recorded its words yet, so the
        // list is read after the tool has ended.
        wait_idle();
        // Held to the end of this iteration only. The next one calls clear, which takes the same
        // mutex and would deadlock if the lock lived longer.
        std::lock_guard lock(recorder().m);
        // An ASSERT and not an EXPECT, because the next lines index element 0, which must exist.
        ASSERT_EQ(recorder().runs.size(), 1u);
        EXPECT_EQ(recorder().runs[0].first, c.tool);
        EXPECT_EQ(recorder().runs[0].second, c.words);
    }
    // rigor given as text or as a number gives the same word.
    recorder().clear();
    rigorRun(t, "model.pt", "clean.csv", 10);
    wait_idle();
    rigorRun(t, "model.pt", "clean.csv", "10");
    wait_idle();
    std::lock_guard lock(recorder().m);
    // Two runs are needed before both can be compared; the lock taken above lasts until the test
    // body ends, after which TearDown can wait for tools again.
    ASSERT_EQ(recorder().runs.size(), 2u);
    EXPECT_EQ(recorder().runs[0].second, recorder().runs[1].second);
}

TEST_F(RpcServerTest, NumberWordsAndKeptColumnList) {
    struct Case {
        NumberWord n;
        std::string word;
    };
    // Integers are written plainly, negative ones included. Doubles always show that they are
    // doubles: 1.0 gives "1.0", and 0.00001 switches to the exponent form "1e-05" with a two-digit
    // exponent. Text passes through untouched.
    const std::vector<Case> numbers = {{1, "1"},         {10, "10"},        {-1, "-1"},
                                       {1.0, "1.0"},     {0.001, "0.001"},  {0.0, "0.0"},
                                       {0.00001, "1e-05"}, {"10", "10"},    {int64_t{-7}, "-7"}};
    for (const auto& c : numbers) EXPECT_EQ(c.n.word(), c.word);
    // Commas without spaces, no sorting and no trailing comma; one value stands alone and no
    // values give an empty word.
    EXPECT_EQ(as_csl({3, 0, 12}), "3,0,12");
    EXPECT_EQ(as_csl({5}), "5");
    EXPECT_EQ(as_csl({}), "");
    EXPECT_EQ(as_csl({-1, 2}), "-1,2");
}

TEST_F(RpcServerTest, BuildReturnsAtOnceAndIsBusyUntilItsToolEnds) {
    auto gate = gated("autosizing_thermal_NN");
    EXPECT_FALSE(isBusy());
    EXPECT_TRUE(buildModel("tok", "train.csv", "val.csv", "model.pt"));
    EXPECT_TRUE(isBusy());
    // Asked twice on purpose: polling a running tool must not use up or change its state.
    EXPECT_TRUE(isBusy());
    LastRun running = lastResult("tok");
    EXPECT_TRUE(running.present);
    EXPECT_EQ(running.tool, "autosizing_thermal_NN");
    EXPECT_FALSE(running.finished);
    // A run that has not finished counts as failed, so failed() alone cannot tell a running tool
    // from a broken one. Callers have to look at finished first.
    EXPECT_TRUE(running.failed());

    gate->release();
    wait_idle();
    EXPECT_FALSE(isBusy());
    const LastRun done = lastResult("tok");
    EXPECT_TRUE(done.finished);
    // Of the three endings seen in these tests, Returned is the normal one; Exited carries a
    // status, and Failed stands for an error that escaped the tool.
    EXPECT_EQ(done.result.end, ToolResult::End::Returned);
    EXPECT_EQ(done.output, "built\n");
    EXPECT_EQ(done.error_line, "");
    EXPECT_FALSE(done.failed());
}

TEST_F(RpcServerTest, AFailingToolIsSeenAsFailedWithItsErrorLine) {
    // The error line exactly as the failing fake prints it, after its "working" line. It is kept
    // here without the newline, as error_line holds it; the output checks add the newline back.
    const std::string line = "{\"error_type\": \"ValueError\", \"error_msg\": \"no rows\"}";
    tools_.add("split_trainval", failing_fake);
    tools_.add("buildSVM", failing_fake);
    tools_.add("predict_sgd_time", failing_fake);
    // Throws instead of printing and exiting. Nothing was written, so the run ends as Failed with
    // an empty error line, in contrast to the fakes above.
    tools_.add("measured_xgboost", [](const std::vector<std::string>&, ToolIO&) {
        throw RuntimeError("crashed");
    });

    // A failed split still answers true; the last result says how it went.
    EXPECT_TRUE(splittrainval("tok", "clean.csv", "train.csv", "val.csv"));
    LastRun r = lastResult("tok");
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.result.end, ToolResult::End::Exited);
    EXPECT_EQ(r.result.status, -1);
    EXPECT_EQ(r.error_line, line);
    EXPECT_EQ(r.output, "working\n" + line + "\n");
    EXPECT_TRUE(r.failed());

    // A failed build: known once isBusy has seen its end.
    EXPECT_TRUE(buildSVM("tok", "train.csv", "val.csv", "model.pt"));
    wait_idle();
    // The same variable is filled again because lastResult hands out a snapshot; each new run has
    // to be fetched after it ended.
    r = lastResult("tok");
    EXPECT_EQ(r.tool, "buildSVM");
    EXPECT_EQ(r.error_line, line);
    EXPECT_TRUE(r.failed());

    // A measurement returns what the tool printed, error line included.
    EXPECT_EQ(estimatePrimingTime("tok", "model.pt", "train.csv", "val.csv"),
              "working\n" + line + "\n");
    // The returned text of a measurement looks the same to the caller whether the tool failed or
    // not, so the failure has to be read from the last result.
    EXPECT_TRUE(lastResult("tok").failed());

    // An error that escapes the tool.
    EXPECT_TRUE(buildXGBModel("tok", "train.csv", "val.csv", "model.pt"));
    wait_idle();
    r = lastResult("tok");
    EXPECT_EQ(r.result.end, ToolResult::End::Failed);
    EXPECT_EQ(r.error_line, "");
    EXPECT_TRUE(r.failed());

    // A good run afterwards is not failed.
    capacity("tok", "clean.csv");
    // The new run replaces the old result whole, so the earlier failure does not stick.
    r = lastResult("tok");
    EXPECT_EQ(r.tool, "capacity");
    EXPECT_EQ(r.output, "ran capacity\n");
    EXPECT_FALSE(r.failed());
}

TEST_F(RpcServerTest, FileNamesOutsideTheUsersFolderAreRefusedBeforeAnyToolStarts) {
    // Covers an empty name, the dot names, an absolute path, a leading dash that a tool would read
    // as an option, and anything with a slash, even a harmless looking "a/b.csv". The last name is
    // built with its length, since without it the string would stop at the zero byte and become
    // the acceptable name "a".
    const std::vector<std::string> refused = {"",        ".",        "..",   "/etc/passwd", "-json",
                                              "../x.csv", "a/b.csv", "sub/", std::string("a\0b", 3)};
    for (const auto& name : refused) {
        // The bad name sits in different argument positions and next to good names, so each
        // operation must check every name it is given, not just the first. Measurements, builds
        // and the split are all represented.
        const std::vector<std::function<void()>> calls = {
            [&] { capacity("tok", name); },
            [&] { buildModel("tok", "train.csv", "val.csv", name); },
            [&] { rigorRun("tok", "model.pt", name); },
            [&] { splittrainval("tok", "clean.csv", "train.csv", name); },
            [&] { attributeRank("tok", name); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "accepted " << name;
            } catch (const ValueError& e) {
                // The message quotes the name, so the test looks for the opening quote as well.
                EXPECT_NE(std::string(e.what()).find("refused file name '"), std::string::npos)
                    << e.what();
            }
        }
    }
    try {
        capacity("tok", "../secret.csv");
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("'../secret.csv'"), std::string::npos);
    }
    // The refusal must come before any side effect: no tool busy, no log file created, nothing
    // recorded and no last result.
    EXPECT_FALSE(isBusy());
    EXPECT_FALSE(fs::exists(log_path_));
    std::lock_guard lock(recorder().m);
    EXPECT_TRUE(recorder().runs.empty());
    EXPECT_FALSE(lastResult("tok").present);
}

TEST_F(RpcServerTest, TokenCheck) {
    // The local database accepts every token, the empty one too.
    LocalDB db(dir_.path().string());
    const UserRecord rec = db.authenticate_token("");
    EXPECT_TRUE(rec.valid);
    EXPECT_EQ(rec.token, "");
    EXPECT_EQ(rec.userid, "local" + std::to_string(::getpid()));
    EXPECT_EQ(rec.userdir, db.usersdir());
    // Checks the path worked out in SetUp against the database's own, on which the expected words
    // of the other tests rest.
    EXPECT_EQ(rec.userdir, userdir_);
    EXPECT_EQ(rec.email, LOCAL_EMAIL);
    EXPECT_EQ(rec.key, "");
    EXPECT_EQ(capacity("", "clean.csv"), "ran capacity\n");

    // A database that refuses: nothing starts, no log is opened.
    fs::remove(log_path_);
    // A second init on the same service replaces the user database; the calls below meet the
    // refusing one.
    init(dir_.path().string(), std::make_shared<RefusingDB>());
    EXPECT_THROW(capacity("bad", "clean.csv"), UnAuthorizedUserException);
    EXPECT_THROW(buildModel("bad", "t.csv", "v.csv", "m.pt"), UnAuthorizedUserException);
    EXPECT_THROW(splittrainval("bad", "c.csv", "t.csv", "v.csv"), UnAuthorizedUserException);
    EXPECT_THROW(lastResult("bad"), UnAuthorizedUserException);
    // With an accepted token this operation throws AttributeError, as the next test shows. Getting
    // the authorization error here proves that the token is checked first.
    EXPECT_THROW(measuredBalance("bad", "a", "b", "c", "d"), UnAuthorizedUserException);
    EXPECT_FALSE(isBusy());
    EXPECT_FALSE(fs::exists(dir_.path() / "nobody.log"));
    std::lock_guard lock(recorder().m);
    // The one run is the capacity call made with the empty token before the database was swapped.
    EXPECT_EQ(recorder().runs.size(), 1u);
}

TEST_F(RpcServerTest, UninitialisedServiceAndMissingOperation) {
    // Replaces the service from SetUp by one on which init has not been called, so operations have
    // no folder or database to work with.
    service_.emplace();
    EXPECT_THROW(capacity("tok", "clean.csv"), RuntimeError);
    init(dir_.path().string());
    EXPECT_THROW(measuredBalance("tok", "a", "b", "c", "d"), AttributeError);
}

// The local database that opens a gate at each token check: a call has been
// accepted and goes on to its busy wait.
class CheckSignallingDB : public UserDatabase {
public:
    CheckSignallingDB(const std::string& tempdir, std::shared_ptr<Gate> checked)
        : local_(tempdir), checked_(std::move(checked)) {}
    // The gate opens after the local check has produced the user, and a release on every call does
    // no harm, since later releases find it open already.
    UserRecord authenticate_token(const std::string& token) override {
        UserRecord user = local_.authenticate_token(token);
        checked_->release();
        return user;
    }

private:
    LocalDB local_;
    std::shared_ptr<Gate> checked_;
};

TEST_F(RpcServerTest, OneToolAtATime) {
    // Holds the build until the opener thread releases it, so the next call is certain to find the
    // server busy.
    auto gate = gated("measured_xgboost");
    ASSERT_TRUE(buildXGBModel("tok", "train.csv", "val.csv", "model.pt"));
    auto checked = std::make_shared<Gate>();
    // Swapped in after the build has started, so that the build's own token check cannot open the
    // gate. The running tool survives this init.
    init(dir_.path().string(), std::make_shared<CheckSignallingDB>(dir_.path().string(), checked));
    // The build ends only once the next call is on its way into the busy wait.
    std::thread opener([gate, checked] {
        checked->wait();
        // Written before the release. The other way round, the tool could record its end first and
        // the expected order would hold only by luck.
        recorder().event("gate opened");
        gate->release();
    });
    // Waits in the busy wait until the build has ended.
    EXPECT_EQ(capacity("tok", "clean.csv"), "ran capacity\n");
    // Joined before the lock is taken below, as the opener needs the recorder's mutex for its
    // event.
    opener.join();
    EXPECT_FALSE(isBusy());
    std::lock_guard lock(recorder().m);
    // If capacity did not wait, "capacity start" would come before the build's end. The build
    // shows no start because the gated fake records none.
    EXPECT_EQ(recorder().events,
              (std::vector<std::string>{"gate opened", "measured_xgboost end", "capacity start"}));
}

// Each token its own user, with a folder of its own.
class PerTokenDB : public UserDatabase {
public:
    explicit PerTokenDB(std::string base) : base_(std::move(base)) {}
    // The token serves as user id and folder name, so "u1" gets <base>/u1 and the test can make as
    // many separate users as it needs.
    UserRecord authenticate_token(const std::string& token) override {
        return UserRecord{true, token, token, base_ + "/" + token, "", "", std::nullopt};
    }

private:
    std::string base_;
};

TEST_F(RpcServerTest, FewCallsWaitForTheToolAndOnlyOnePerUser) {
    init(dir_.path().string(), std::make_shared<PerTokenDB>(dir_.path().string()));
    auto gate = gated("measured_xgboost");
    ASSERT_TRUE(buildXGBModel("u0", "train.csv", "val.csv", "model.pt"));
    // Atomic because the eight waiter threads add to it at once.
    std::atomic<int> served = 0;
    std::vector<std::thread> waiters;
    // Users u1 to u8, one call each, fill all waiting places. The loop variable is captured by
    // value, as it changes while the threads start.
    for (int i = 1; i <= 8; ++i)
        waiters.emplace_back([&served, i] {
            if (capacity("u" + std::to_string(i), "clean.csv") == "ran capacity\n") ++served;
        });
    while (waiting_calls() < 8) std::this_thread::yield();
    // Past them, a call is refused at once, and a user waits with one call only.
    auto refusal = [](const std::string& token) {
        // Must not block: the build is still gated, so a call that was allowed to wait would hang
        // the test here instead of returning a message.
        try {
            capacity(token, "clean.csv");
        } catch (const RuntimeError& e) {
            return e.message();
        }
        return std::string("started");
    };
    // u9 is new and fails on the number of waiting calls. u3 is told about its own waiting call
    // although the eight places are taken as well, so the check per user takes precedence.
    EXPECT_NE(refusal("u9").find("the server is busy: 8 calls already wait"), std::string::npos);
    EXPECT_NE(refusal("u3").find("another call of this user already waits"), std::string::npos);
    EXPECT_TRUE(isBusy());
    gate->release();
    // Once the build ends, the eight calls get their turn, and each must still receive its own
    // tool's output.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(served.load(), 8);
    EXPECT_EQ(waiting_calls(), 0u);
}

TEST_F(RpcServerTest, CtrlCDuringTheBusyWaitStartsNothing) {
    auto gate = gated("train_rigor");
    ASSERT_TRUE(rigorRun("tok", "model.pt", "clean.csv"));
    // The flag is up before the call, and the gate stays closed, so the interrupt is the only way
    // out of the busy wait.
    interrupt::raise_flag();
    EXPECT_THROW(capacity("tok", "clean.csv"), KeyboardInterrupt);
    // The interrupt ends the waiting call, not the build that it was waiting for.
    EXPECT_TRUE(isBusy());
    gate->release();
    wait_idle();
    std::lock_guard lock(recorder().m);
    ASSERT_EQ(recorder().runs.size(), 1u);
    EXPECT_EQ(recorder().runs[0].first, "train_rigor");
}

TEST_F(RpcServerTest, ToolLogIsCreatedAndTakesTheToolsStandardError) {
    EXPECT_EQ(tool_log_path(LocalDB(dir_.path().string()).authenticate_token("t")), log_path_);
    capacity("tok", "clean.csv");
    ASSERT_TRUE(fs::exists(log_path_));
    // The log is created at the start of a run, even if the tool writes nothing to it.
    EXPECT_EQ(read_file(log_path_), "");
    // Masking with all leaves the read, write and execute bits, so the log must be readable and
    // writable by its owner and closed to everyone else.
    EXPECT_EQ(fs::status(log_path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Writes to both streams to show where they part: err goes to the log file, out goes back to
    // the caller.
    tools_.add("bias_meter", [](const std::vector<std::string>&, ToolIO& io) {
        io.err << "note on stderr\n";
        io.out << "{}\n";
    });
    EXPECT_EQ(biasmeter("tok", "a.py", "clean.csv"), "{}\n");
    EXPECT_EQ(read_file(log_path_), "note on stderr\n");

    // A log folder that is missing: the error reaches the caller, no tool starts.
    init(dir_.path().string() + "/missing", std::make_shared<LocalDB>(dir_.path().string()));
    // init got a missing folder while the database still points to the existing one. The log
    // therefore depends on the folder given to init, and the failure to open it stops the call
    // before a tool starts.
    recorder().clear();
    EXPECT_THROW(capacity("tok", "clean.csv"), FileNotFoundError);
    EXPECT_FALSE(isBusy());
    std::lock_guard lock(recorder().m);
    EXPECT_TRUE(recorder().runs.empty());
}

TEST_F(RpcServerTest, InitLocalUsesTheGivenFolderWhole) {
    ScratchDir work("vgf_work_");
    init_local(work.path().string(), work.path().string());
    tools_.add("capacity", [](const std::vector<std::string>& words, ToolIO& io) {
        // Echoes the word after "-inputfile", which is the full path of the file, so the test can
        // see which folder the service used.
        io.out << words.at(1);
    });
    EXPECT_EQ(capacity("tok", "clean.csv"), work.path().string() + "/clean.csv");
    // The files lie directly in the given folder, with no local<pid> folder in between, but the
    // log keeps that name.
    EXPECT_TRUE(fs::exists(work.path() / ("local" + std::to_string(::getpid()) + ".log")));
}

// The local user with a storage quota.
class QuotaDB : public UserDatabase {
public:
    QuotaDB(const std::string& tempdir, std::uint64_t quota) : local_(tempdir), quota_(quota) {}
    UserRecord authenticate_token(const std::string& token) override {
        UserRecord user = local_.authenticate_token(token);
        // The other records in these tests carry no quota; setting the field is what switches the
        // storage check on.
        user.quota_bytes = quota_;
        return user;
    }

private:
    LocalDB local_;
    std::uint64_t quota_;
};

TEST_F(RpcServerTest, ToolOutputsCountAgainstTheUsersQuota) {
    init(dir_.path().string(), std::make_shared<QuotaDB>(dir_.path().string(), 1000));
    fs::create_directories(userdir_);
    // The temporary stream closes at the end of the statement, so the 400 bytes are on disk before
    // a tool is started.
    std::ofstream(P("in.csv")) << std::string(400, 'i');
    // Each fake writes `size` bytes into a file named for its tool.
    std::size_t size = 0;
    // The fakes take size by reference, so that each case can change it between runs, but the tool
    // name by value, since the loop variable ends with its iteration.
    for (const std::string tool : {"split_trainval", "capacity", "buildSVM"})
        tools_.add(tool, [&, tool](const std::vector<std::string>&, ToolIO& io) {
            std::ofstream(P(tool + ".out")) << std::string(size, 'o');
            io.out << "wrote\n";
        });
    // Only the start of the error line, as the rest depends on the run; the check below uses rfind
    // at position 0 as a prefix test.
    const std::string over = "{\"error_type\": \"OSError\", \"error_msg\": \"storage quota exceeded: ";
    struct Case {
        const char* tool;
        std::size_t size;
        bool within;
    };
    // The input's 400 bytes count too. With a quota of 1000, capacity writing 600 reaches exactly
    // 1000 and passes, while 601 makes 1001 and fails: the quota itself is still allowed.
    const Case cases[] = {{"split_trainval", 500, true}, {"split_trainval", 700, false},
                          {"capacity", 600, true},       {"capacity", 601, false},
                          {"buildSVM", 100, true},       {"buildSVM", 5000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.size));
        size = c.size;
        std::string output = "wrote\n";
        if (c.tool == std::string("split_trainval")) {
            EXPECT_TRUE(splittrainval("tok", "in.csv", "t.csv", "v.csv"));
        } else if (c.tool == std::string("capacity")) {
            output = capacity("tok", "in.csv");
        } else {
            EXPECT_TRUE(buildSVM("tok", "t.csv", "v.csv", "m.pt"));
            // A build's output is counted when the build ends, so its result is looked at only
            // after that.
            wait_idle();
        }
        const LastRun last = lastResult("tok");
        EXPECT_EQ(last.failed(), !c.within);
        EXPECT_EQ(fs::exists(P(std::string(c.tool) + ".out")), c.within);
        // Cleaning up after a failed run must take only what the tool wrote; the user's input
        // stays whole.
        EXPECT_EQ(read_file(P("in.csv")).size(), 400u);
        if (c.within) {
            EXPECT_EQ(output, "wrote\n");
            // Brings the folder back to 400 bytes, so the next case starts from the same sum.
            fs::remove(P(std::string(c.tool) + ".out"));
            continue;
        }
        // Failed as a tool that printed its error line; its file is gone.
        EXPECT_EQ(last.error_line.rfind(over, 0), 0u) << last.error_line;
        EXPECT_NE(last.error_line.find("the files the tool wrote were removed"), std::string::npos);
        // The error line is appended to what the tool had printed itself, in the same shape as a
        // tool that reports its own error.
        EXPECT_EQ(last.output, "wrote\n" + last.error_line + "\n");
        if (c.tool == std::string("capacity")) EXPECT_EQ(output, last.output);
    }

    // A folder over the quota already: no tool starts.
    std::ofstream(P("big.csv")) << std::string(601, 'b');
    // The 400 bytes of in.csv and the new 601 make 1001, one over the quota before any tool has
    // run.
    recorder().clear();
    // Puts the recording fake back in place of the writing one, so that a wrongly started capacity
    // would show in runs.
    tools_.add("capacity", recording_fake("capacity"));
    try {
        capacity("tok", "in.csv");
        ADD_FAILURE() << "started";
    } catch (const OSError& e) {
        EXPECT_EQ(e.type_name(), "OSError");
        EXPECT_EQ(e.message(), "storage quota exceeded: the user's folder holds 1001 bytes, over "
                               "the quota of 1000 bytes; no tool was started");
    }
    // A build is refused with an exception to its caller as well, not with true and a failed last
    // result.
    EXPECT_THROW(buildSVM("tok", "t.csv", "v.csv", "m.pt"), OSError);
    EXPECT_FALSE(isBusy());
    std::lock_guard lock(recorder().m);
    EXPECT_TRUE(recorder().runs.empty());
}

// A waited-for tool that writes past the quota and goes on is not waited for
// to its end.
TEST_F(RpcServerTest, AToolThatPassesTheQuotaWhileItRunsIsNotWaitedFor) {
    init(dir_.path().string(), std::make_shared<QuotaDB>(dir_.path().string(), 1000));
    fs::create_directories(userdir_);
    auto gate = std::make_shared<Gate>();
    gates_.push_back(gate);
    tools_.add("capacity", [this, gate](const std::vector<std::string>&, ToolIO& io) {
        // 5000 bytes pass the quota of 1000 while the tool is still running, since it then stops
        // at the gate instead of returning.
        std::ofstream(P("huge.out")) << std::string(5000, 'h');
        io.out << "writing\n";
        gate->wait();
    });
    // The gate is still closed here, so that this call returns at all shows that it does not wait
    // for the tool's end.
    const std::string output = capacity("tok", "in.csv");
    EXPECT_NE(output.find("storage quota exceeded"), std::string::npos) << output;
    EXPECT_TRUE(lastResult("tok").failed());
    EXPECT_FALSE(fs::exists(P("huge.out")));
    // Lets the abandoned tool finish, so that its thread can be joined in TearDown.
    gate->release();
}

TEST_F(RpcServerTest, VersionAndAboutAnswerWhileAToolRunsWithoutToken) {
    // The gate is not opened in the test body; TearDown does it, so the tool is surely running at
    // each check.
    auto gate = gated("buildSVM");
    ASSERT_TRUE(buildSVM("tok", "train.csv", "val.csv", "model.pt"));
    EXPECT_EQ(version(), backendversion::VERSION);
    EXPECT_EQ(about(), std::string(backendversion::ABOUT));
    EXPECT_TRUE(isBusy());
}

TEST_F(RpcServerTest, TerminateKillAndSignals) {
    std::ostringstream console;
    // Takes over std::cout to read the messages. The guard below puts the old buffer back on every
    // way out, also after a failed ASSERT, and before console is destroyed, as it is declared
    // later.
    auto* saved = std::cout.rdbuf(console.rdbuf());
    struct Restore {
        std::streambuf* b;
        ~Restore() { std::cout.rdbuf(b); }
    } restore{saved};

    // Idle: prints, flags, returns.
    EXPECT_FALSE(server_terminate_requested());
    // Signal 2 is only reported; signal 15 also sets the terminate request and prints the shutdown
    // line.
    signalhandler(2);
    EXPECT_FALSE(server_terminate_requested());
    signalhandler(15);
    EXPECT_TRUE(server_terminate_requested());
    EXPECT_EQ(console.str(), "RPCServer got signal: 2\nRPCServer got signal: 15\n"
                             "Shutting down RPC server\n");

    // With a running tool: the tool is flagged and the exit request raised.
    auto gate = gated("buildSVM");
    ASSERT_TRUE(buildSVM("tok", "train.csv", "val.csv", "model.pt"));
    // With a tool running, terminate leaves by SystemExit instead of returning as it does through
    // signalhandler when idle.
    EXPECT_THROW(terminate(), SystemExit);
    EXPECT_FALSE(isBusy());  // a terminated tool polls as ended
    // The fake is still waiting at its gate although the service calls it ended; its thread needs
    // the release to finish.
    gate->release();

    // The terminate request is set by now, so kill is tried on a fresh service, where the flag
    // checked at the end can only come from kill itself.
    service_.emplace();
    init(dir_.path().string());
    console.str("");
    auto gate2 = gated("measured_xgboost");
    ASSERT_TRUE(buildXGBModel("tok", "train.csv", "val.csv", "model.pt"));
    EXPECT_THROW(kill(), SystemExit);
    EXPECT_EQ(console.str(), "Killing RPC server\n");
    EXPECT_FALSE(isBusy());  // kill forgets the tool at once
    EXPECT_TRUE(server_terminate_requested());
}

}  // namespace
}  // namespace vgf::rpcserver
