/*
 * Tests the data meter stage at three depths. The fixture runs it against a local backend whose
 * capacity tool is replaced by a lambda, so each case decides what the tool prints and how it
 * ends, and then reads the session, the messages and the logger. The ranking warning is tested
 * directly, with nothing but a log scope. The last test starts the whole program in a child
 * process with the real engine tools and reads the report it writes.
 */
#include "driver/datameter_stage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/local_backend_test_support.h"
#include "backend/meter.h"
#include "backend/rpcserver.h"
#include "frame/virtualos.h"
#include "driver/model_types.h"
#include "driver/startup.h"
#include "driver/main.h"
#include "engine/tools.h"
#include "frame/errors.h"
#include "frame/launcher.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "frame/logme.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"
#include "frame/tool.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::ScratchDir;
using Words = std::vector<std::string>;

// Repeats the stage's text, which sits in an unnamed namespace there and cannot be reached from
// here. A change of the wording has to be made in both places.
const char* const kEffortNote =
    "If predictor accuracy is insufficient, try using the effort option -e with a value of 5 or "
    "more to increase training time.";

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The local backend in a scratch folder; the data meter tool replaced by one
// that prints `output_` and then does `then_`.
class DataMeterStage : public testing_support::LocalBackendTest {
protected:
    // The logger is looked up by name and outlives the test, so handlers and level are reset here;
    // otherwise a later test would inherit them.
    void TearDown() override {
        logging::get_logger("veltrane").clear_handlers();
        logging::get_logger("veltrane").set_level(logging::NOTSET);
        LocalBackendTest::TearDown();
    }

    void tool_prints(const std::string& output, std::function<void(ToolIO&)> then = {}) {
        // Both values are captured by copy because the lambda runs later, when the parameters of
        // this call are gone.
        tools_.add("capacity", [output, then](const Words&, ToolIO& io) {
            io.out << output;
            if (then) then(io);
        });
    }

    // Records of the driver's logger while the test runs.
    struct Capture : logging::Handler {
        std::vector<logging::Record> records;
        void emit(const logging::Record& r) override { records.push_back(r); }
    };
    std::shared_ptr<Capture> capture_driver_log() {
        auto capture = std::make_shared<Capture>();
        logging::Logger& logger = logging::get_logger("veltrane");
        logger.set_disabled(false);
        // At this level debug and info records do not reach the capture, so a test can count on
        // seeing warnings alone.
        logger.set_level(logging::WARNING);
        logger.add_handler(capture);
        return capture;
    }

    // Needs at least one recorded message, because back() of an empty array is undefined.
    static const Json& last_message() { return log::get_report_output()["messages"].back(); }

    std::ostringstream err_;
    // Declared after err_, which it refers to: members are built in order and destroyed in
    // reverse, so the stream exists for as long as the redirection does.
    logging::ThreadStderr redirect_{err_};
    ScopedTools tools_;  // the fakes, gone with the test
};

// Has what the stage needs for adding its note, a non-empty recommended object and a notes list.
// The note already in the list shows that additions go to the end.
const char* const kDocument =
    "{\"instances\": 60, \"recommended\": {\"model\": \"RF\", \"rank_attributes\": true}, "
    "\"recommendations\": {\"notes\": [\"Note: a\"], \"warnings\": []}}";

TEST_F(DataMeterStage, RecordsTheDocumentWithTheEffortNoteAndItsTimes) {
    struct Case {
        const char* name;
        std::string output;
        int64_t effort;
        Json notes;
    };
    const Json note_a = Json::array({"Note: a"});
    const std::vector<Case> cases = {
        {"effort 1", std::string(kDocument) + "\n", 1, Json::array({"Note: a", kEffortNote})},
        {"effort 5, text before the document", std::string("measuring\n") + kDocument + "\n", 5, note_a},
        {"effort 2", std::string(kDocument) + "\n", 2, note_a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the session, so that the record checked below can only come from this case.
        log_scope_.renew();
        tool_prints(c.output);
        // The readings around the call bracket the stored times, which lets the test check them
        // without knowing their values: before, start, end, after must not decrease.
        const double before = now_seconds();
        run_data_meter(c.effort, cleanfile());
        const double after = now_seconds();

        // The expected document is the tool's own output with only the notes exchanged, so a key
        // that the stage loses or changes shows up in the comparison.
        Json expected = pyjson::loads(kDocument);
        expected["recommendations"]["notes"] = c.notes;
        Json stored = log::get_session_value("data_meter");
        ASSERT_TRUE(stored.is_object());
        const double start = stored["start_time"].get<double>(), end = stored["end_time"].get<double>();
        EXPECT_LE(before, start);
        EXPECT_LE(start, end);
        EXPECT_LE(end, after);
        // The times differ from run to run and were checked above. Without them the rest can be
        // compared exactly.
        stored.erase("start_time");
        stored.erase("end_time");
        EXPECT_EQ(stored, expected);
        EXPECT_TRUE(log::get_session_value("durations").contains("pre-training_measurements"));
    }

    // Without a recommendation the document is kept as it is, with its times.
    log_scope_.renew();
    tool_prints("{\"recommended\": {}, \"x\": 1}\n");
    // Effort 1 would add the note, but the empty recommended object turns that part off. The
    // missing recommendations key is therefore no error here.
    run_data_meter(1, cleanfile());
    const Json stored = log::get_session_value("data_meter");
    EXPECT_EQ(stored["recommended"], Json::object());
    EXPECT_TRUE(stored.contains("end_time"));
    EXPECT_FALSE(stored.contains("recommendations"));
}

// The cases follow the cutting of the text before the parse. Text after the object stays and
// spoils it, output without a brace shrinks to its last character, and empty output stays empty.
// None of them ends the run.
TEST_F(DataMeterStage, OutputThatIsNoDocumentLeavesAnEmptyRecordAndAWarning) {
    struct Case {
        const char* name;
        std::string output;
        std::string logged;  // the text after "data_meter returned _NOT_ json "
    };
    const std::vector<Case> cases = {
        {"a further line after the object", std::string(kDocument) + "\nmore\n",
         std::string(kDocument) + "\nmore\n"},
        {"no object at all", "nothing measured\n", "\n"},
        {"nothing at all", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_scope_.renew();
        // Attached before the stage runs, since a handler sees only records logged after it was
        // added.
        const auto logged = capture_driver_log();
        tool_prints(c.output);
        run_data_meter(1, cleanfile());
        EXPECT_EQ(log::get_session_value("data_meter"), Json::object());
        EXPECT_EQ(last_message()["mtype"], "WARNING");
        EXPECT_EQ(last_message()["blurb"], "data_meter returned _NOT_ json");
        // The parse exception is handed to the warning, so the message has to carry an error text.
        EXPECT_NE(last_message()["err"], "None");
        // The count starts afresh with the renewed log scope, which is why it is 1 in each case
        // and not a running total.
        EXPECT_EQ(log::get_session_value("warnings"), 1);
        // An assertion that stops the test, because the next lines read the first record.
        ASSERT_EQ(logged->records.size(), 1u);
        EXPECT_EQ(logged->records[0].level, logging::WARNING);
        EXPECT_EQ(logged->records[0].message, "data_meter returned _NOT_ json " + c.logged);
        // The next case adds its own capture to the same logger, so this one is taken off first.
        logging::get_logger("veltrane").clear_handlers();
    }
}

// The tool fails in four ways: by an exception, by an exit status, by a printed error line, and by
// an exception after a complete document. The last one shows that good output does not rescue a
// failed tool. Each must end the run with code 999.
TEST_F(DataMeterStage, AFailedToolEndsTheRunAndIsNeverRecorded) {
    struct Case {
        const char* name;
        std::string output;
        std::function<void(ToolIO&)> then;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"an error leaves the tool", "",
         [](ToolIO&) { throw ValueError("Not enough classes"); },
         "Error: Data meter failed: engine tool capacity ended with an error: ValueError: Not "
         "enough classes"},
        {"exit status -1", "",
         [](ToolIO& io) {
             // This text goes to the error stream and does not appear in the expected message,
             // which names only the exit status.
             io.err << "Not enough instances!\n";
             throw ToolExit(-1);
         },
         "Error: Data meter failed: engine tool capacity ended with exit status -1"},
        {"a tool error line", "",
         [](ToolIO& io) { logme::print_exception(ValueError("boom"), io); },
         "Error: Data meter failed: ValueError: boom"},
        {"a document printed before the error", std::string(kDocument) + "\n",
         [](ToolIO&) { throw RuntimeError("state not saved"); },
         "Error: Data meter failed: engine tool capacity ended with an error: RuntimeError: state "
         "not saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_scope_.renew();
        tool_prints(c.output, c.then);
        try {
            run_data_meter(1, cleanfile());
            // Without this line a stage that returned normally would skip the catch block and its
            // checks unnoticed.
            ADD_FAILURE() << "the stage went on";
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.exit_code, 999);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(log::get_session_value("exit_code"), 999);
        // Asks for the key itself and not for an empty value, because the unparsable outputs do
        // leave an empty object under it.
        EXPECT_FALSE(log::get_session().contains("data_meter"));
        // The step's duration has to be recorded even though the stage was left by an exception.
        EXPECT_TRUE(log::get_session_value("durations").contains("pre-training_measurements"));
    }
}

TEST_F(DataMeterStage, ARecommendationWithoutNotesFailsTheStage) {
    tool_prints("{\"recommended\": {\"model\": \"RF\"}}\n");
    // The recommended object is not empty, so the stage looks for recommendations and throws.
    // KeyError reaches the caller as it is and is not turned into a run end with code 999.
    EXPECT_THROW(run_data_meter(1, cleanfile()), KeyError);
    EXPECT_FALSE(log::get_session().contains("data_meter"));
}

TEST_F(DataMeterStage, NetworkEstimatesMergeIntoTheSessionAndFailuresAreLeftOut) {
    struct Case {
        const char* name;
        std::string build_output, priming_output;
        Json expected;
    };
    // The failed estimate is valid JSON without the expected key. It must be left out while the
    // other estimate is still stored, and 3 must stay a whole number.
    const std::vector<Case> cases = {
        {"both", "{\"estimate_build_secs\": 2.5}\n", "{\"estimate_priming_sec\": 40.0}\n",
         {{"seen", 1}, {"estimate_build_secs", 2.5}, {"estimate_priming_sec", 40.0}}},
        {"a failed estimate", "{\"error_type\": \"ValueError\", \"error_msg\": \"x\"}\n",
         "{\"estimate_priming_sec\": 3}\n", {{"seen", 1}, {"estimate_priming_sec", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_scope_.renew();
        // A key that is there beforehand shows that the estimates are merged and do not replace
        // the record.
        log::session("estimate_neural_net", Json{{"seen", 1}});
        // Shared between the two tool lambdas and the test. Each lambda holds its own pointer, so
        // the list stays valid for as long as the tools are registered.
        auto words = std::make_shared<std::vector<Words>>();
        for (const auto& [tool, output] : {std::pair{"predict_build_time", c.build_output},
                                           std::pair{"predict_sgd_time", c.priming_output}}) {
            // The pairs live only as long as the loop, so the lambda needs its own copy of the
            // output.
            tools_.add(tool, [words, output = output](const Words& w, ToolIO& io) {
                words->push_back(w);
                io.out << output;
            });
        }
        estimate_network_time(numseeds);
        EXPECT_EQ(log::get_session_value("estimate_neural_net"), c.expected);
        // One call for each tool, the build estimate first. The test stops here otherwise, since
        // both entries are read below.
        ASSERT_EQ(words->size(), 2u);
        const Words& build = words->at(0);
        // Only the last three words are compared, so the words in front of them may change without
        // failing this test.
        EXPECT_EQ(Words(build.end() - 3, build.end()), (Words{"-num_seeds", std::to_string(numseeds), "-json"}));
        // The third word is covered by the size check alone; its text is not compared.
        const Words& priming = words->at(1);
        ASSERT_EQ(priming.size(), 4u);
        EXPECT_TRUE(priming[0].ends_with("model.pt")) << priming[0];
        EXPECT_TRUE(priming[1].ends_with("train.csv")) << priming[1];
        EXPECT_EQ(priming[3], "-json");
    }
}

TEST(AttributeRankWarning, GivenFromAnOverfitRiskOfNinetyPercent) {
    const std::string warning =
        "WARNING: We detected a higher than usual risk of spurious features\n"
        "    and attribute ranking may be compromised. We recommend assessing\n"
        "    the predictor's validation accuracy, and if veltrane did not split\n"
        "    the data, using -split. Otherwise try building a model without\n"
        "    -rank and/or adding more rows to the data.";
    struct Case {
        Json risk;
        bool warned;
    };
    // The first two rows pin the limit, which belongs to the warning side. The others cover whole
    // numbers and text, including text with blanks around the number.
    const std::vector<Case> cases = {
        {0.9, true}, {0.89, false}, {1, true}, {0, false}, {"0.95", true}, {" 0.5 ", false},
    };
    testing_support::LogScope log_scope;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.risk.dump());
        // The message list has to start empty, as the checks expect exactly one message or none.
        log_scope.renew();
        check_attribute_rank({{"columns_selected_idx", {0}}, {"overfit_risk", c.risk}});
        const Json& messages = log::get_report_output()["messages"];
        if (c.warned) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages.back()["mtype"], "WARNING");
            EXPECT_EQ(messages.back()["blurb"], warning);
        } else {
            EXPECT_TRUE(messages.empty()) << messages.dump();
        }
    }
    // A missing risk and a text that is no number are errors of different types, and neither is
    // taken for a low risk.
    EXPECT_THROW(check_attribute_rank({{"columns_selected_idx", {0}}}), KeyError);
    EXPECT_THROW(check_attribute_rank({{"overfit_risk", "high"}}), ValueError);
}

// The whole program on a sample table, in a child process with the engine
// tools in place.
TEST(DataMeterRun, MeasureOnlyRunRecordsACompleteDataMeter) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    fs::copy_file(VGF_SOURCE_DIR "/data/breast_cancer.csv", dir.path() / "breast_cancer.csv");
    // The child gets a home and a temporary folder inside the scratch folder, so its files vanish
    // with it and the user's own settings are not read from there.
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "tmp");
    // Folder, environment and standard streams are changed for the whole process, so the program
    // runs in a child and the test process keeps its own.
    const pid_t pid = fork();
    if (pid == 0) {
        // Status 120 tells a failed change of folder apart from an ending of the program itself.
        if (::chdir(dir.path().c_str()) != 0) _exit(120);
        ::setenv("HOME", (dir.path() / "home").c_str(), 1);
        ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
        ::unsetenv("VGFLOGIN");
        ::unsetenv("VGFDEBUG");
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        // Output and errors share one file, whose text is shown when a check on the report or the
        // exit status fails.
        const int out = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        engine::register_engine_tools();
        Words all = {"veltrane", "breast_cancer.csv", "-target", "diagnosis", "-measureonly", "-json",
                     "r.json"};
        // The pointers lead into the strings of all, which must neither change nor go away before
        // launch returns. The null at the end follows the convention for argv.
        std::vector<char*> argv;
        for (auto& w : all) argv.push_back(w.data());
        argv.push_back(nullptr);
        // Leaves without running exit handlers, so the child does not go on as a second copy of
        // the test program.
        _exit(launch(driver::main, static_cast<int>(all.size()), argv.data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Fails when a signal ended the child; only after a normal exit does WEXITSTATUS have a
    // meaning.
    ASSERT_TRUE(WIFEXITED(status));
    // Checked before the exit status, so a run that wrote no report shows its console text instead
    // of a parse error.
    ASSERT_TRUE(fs::exists(dir.path() / "r.json")) << testing_support::read_file(dir.path() / "console.txt");
    const Json report = pyjson::loads(testing_support::read_file(dir.path() / "r.json"));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing_support::read_file(dir.path() / "console.txt");

    const Json& dm = report["session"]["data_meter"];
    const std::vector<std::string> keys = {
        "instances",     "attributes",  "class_balance",        "decision_tree",    "neural_network",
        "random_forest", "svm_linear",  "classes",              "best_guess",       "recommended",
        "capacity_progression",         "data_sufficiency",     "recommendations",  "start_time",
        "end_time"};
    std::vector<std::string> got;
    for (const auto& [key, value] : dm.items()) got.push_back(key);
    // Compares the order too. The two times come last because the stage adds them to the finished
    // document.
    EXPECT_EQ(got, keys);
    // These figures belong to the sample table copied above and change only with it.
    EXPECT_EQ(dm["instances"], 569);
    EXPECT_EQ(dm["attributes"], 30);
    EXPECT_EQ(dm["classes"], 2);
    EXPECT_EQ(dm["recommended"]["model"], "RF");
    EXPECT_EQ(dm["capacity_progression"]["value"].size(), 6u);
    // The command line gives no effort option, and the note is added at effort 1 only, so this
    // also pins the default effort.
    EXPECT_EQ(dm["recommendations"]["notes"].back(), kEffortNote);
    EXPECT_LE(dm["start_time"].get<double>(), dm["end_time"].get<double>());
}

}  // namespace
}  // namespace vgf::driver
