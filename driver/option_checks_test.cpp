/*
 * Runs command lines through the option stages and compares what comes out: exit codes and
 * messages from the checks, adjusted fields from the coercions, the problem type, and the index
 * behind an -O label. The words pass through the real parser first, while the probes for the local
 * backend, xgboost and the packer are replaced by stubs picked per row. Log messages pile up
 * within a scope and several tests count them or look at the last one, so the log is renewed
 * between rows. Expectations sit mainly in tables walked by a loop, which attaches the row to any
 * failure.
 */
#include "driver/option_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "driver/options.h"
#include "driver/probes.h"
#include "driver/run_context_test_support.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"

namespace vgf::driver {
namespace {

using Words = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// The words are the arguments alone, without a program name. Whatever the parser prints goes into
// two local streams and is dropped, so it does not mix with the test output.
Args parsed(const Words& words) {
    std::ostringstream out, err;
    return run_argparse(words, out, err);
}

// What the stubbed probes will report. The defaults, written {} in the rows, describe a machine
// that is not local and has both xgboost and the packer, so a row names a machine only when its
// check depends on one.
struct Machine {
    bool local = false, xgboost = true, exe = true;
};

// A loader answers by returning, which means present, or by throwing, which means absent. The
// lambdas capture m by value because they are called later, during the checks, when this parameter
// no longer exists.
void install_probes(Machine m) {
    ProbeLoaders loaders;
    loaders.local_backend = [m] {
        if (!m.local) throw ImportError("No module named 'syntaria.local'");
    };
    // Does not depend on m: the list is empty whatever machine the row asks for.
    loaders.check_libraries = [] { return std::vector<std::string>{}; };
    loaders.xgboost = [m] {
        if (!m.xgboost) throw ImportError("No module named 'xgboost'");
    };
    // Absence is signalled here with ModuleNotFoundError, while the two loaders above throw
    // ImportError.
    loaders.packer = [m] {
        if (!m.exe) throw ModuleNotFoundError("No module named 'PyInstaller'");
    };
    use_probe_loaders(std::move(loaders));
}

// The messages of the report document so far.
std::vector<Json> messages() {
    // The entries are copied out, so a list taken here keeps its content when the log is renewed
    // afterwards.
    std::vector<Json> out;
    for (const auto& m : log::get_report_output()["messages"]) out.push_back(m);
    return out;
}

// Fixture for the tests that run the checks. These touch both the log and the probes, so each test
// gets its own set of both; the coercion and class index tests below do without it.
class OptionChecks : public ::testing::Test {
protected:
    // Declared ahead of driver_, so it is built first and destroyed last: this log state exists
    // for the whole life of the driver context.
    testing_support::LogScope log_scope_;  // this test's log state
    DriverContext driver_;  // this test's spinner, probes and temporary files
    void SetUp() override { log_scope_.renew(); }

    // Separates three endings: no code when the checks pass, code 0 with an empty message when
    // VeltraneExit ends the run normally, and the error's own code and message when VeltraneError
    // is thrown. No code and code 0 are therefore different results.
    struct Outcome {
        std::optional<int> code;  // none: every check passed
        std::string message;
    };
    // Turns the exceptions that end a run into a value a table row can be compared with.
    // Exceptions of other types are not caught and fail the test.
    static Outcome check(const Words& words, Machine m = {}) {
        // Has to come before the checks, which ask the probes. Installing on each call also keeps
        // the machine of one row from carrying over into the next.
        install_probes(m);
        try {
            // Parsing happens inside the try too, so a VeltraneError or VeltraneExit raised by the
            // parser would also come back as an Outcome.
            check_argparse_settings(parsed(words));
        } catch (const VeltraneExit&) {
            return {0, ""};
        } catch (const VeltraneError& e) {
            return {e.exit_code, e.message()};
        }
        return {};
    }
};

// These three helpers change one field each and leave the others at their defaults; no_xgboost(),
// for instance, is still not local and still has the packer.
Machine local() { return {.local = true}; }
Machine no_xgboost() { return {.xgboost = false}; }
Machine no_packer() { return {.exe = false}; }

// One row per command line: the words, the machine, the exit code and message
// of the first failing check (no code: the command line passes).
TEST_F(OptionChecks, EveryCheckWithItsCodeAndMessage) {
    // Common start of the messages of checks 27 and 28, completed in the rows by "use as features"
    // or "ignore" and the list. The comparison is with untrimmed pieces: -ignorecolumns "y ,x"
    // gives "y " and "x", neither equal to the target y, so that row passes.
    const std::string target_msg = "The target y cannot be in the set of columns to ";
    // The backslashes belong to the expected text: each escaped group yields a backslash and a
    // quote, so the message reads -cm {\"T\":1, \"F\":0}, the form a user would type in a shell.
    const std::string cm_msg =
        "Error: Class mapping needs to be in JSON syntax. For example: -cm {\\\"T\\\":1, \\\"F\\\":0}";
    // Several checks share a code, such as 25, 27, 28 and 99, so the message is what tells them
    // apart. Limits are tested from both sides: -split 9 and 101 give 102 while 10 and 100 pass.
    // Effort 21 fails with -f NN, passes with no model named, and -f DT moves the limit to 100, so
    // 101 there gives 26. Rows that break several rules at once pin the order of the checks: an
    // empty -o is reported as 20 although -e 0 and -magic are wrong as well.
    const struct Row {
        Words words;
        Machine machine;
        std::optional<int> code;
        std::string message;
    } rows[] = {
        {{"data.csv"}, {}, {}, ""},
        // 1: cloud words on a local machine end normally; elsewhere they pass
        {{"terminate"}, local(), 0, ""},
        {{"Wipe"}, local(), 0, ""},
        {{"terminate"}, {}, {}, ""},
        // 2
        {{"data.csv", "-o", ""}, {}, 20, "Error: -o cannot specify an empty filename."},
        // 3
        {{"data.csv", "-rank", "-ignorecolumns", "1", "-headerless"}, {}, 21,
         "Error: Automatic ranking and manual exclusion of columns require a headered CSV file."},
        // 4
        {{"data.csv", "-e", "0"}, {}, 22, "Error: Effort must be > 0."},
        {{"data.csv", "-e", "-3"}, {}, 22, "Error: Effort must be > 0."},
        // 5
        {{"data.csv", "-headerless", "-ignorecolumns", "1,,3"}, {}, 104,
         "Error: Headerless files require the ignorecolumns to be integers"},
        {{"data.csv", "-headerless", "-ignorecolumns", "1,name"}, {}, 104,
         "Error: Headerless files require the ignorecolumns to be integers"},
        {{"data.csv", "-headerless", "-ignorecolumns", " 1, -3 ,+2"}, {}, {}, ""},
        // 6
        {{"data.csv", "-headerless", "-target", "name"}, {}, 105,
         "Error: Headerless files require the user to specify the target column as an integer"},
        {{"data.csv", "-headerless", "-target", "4"}, {}, {}, ""},
        // 7, 8
        {{"data.csv", "-stopat", "0"}, {}, 23, "Error: Stopping at too low."},
        {{"data.csv", "-stopat", "100.5"}, {}, 24, "Error: Stopping can't be larger than 100."},
        {{"data.csv", "-stopat", "100"}, {}, {}, ""},
        {{"data.csv", "-stopat", "nan"}, {}, 23, "Error: Stopping at too low."},
        // 9
        {{"data.csv", "-e", "21", "-f", "NN"}, {}, 25,
         "Error: Max value for effort is 20 unless DT or RF is forced. Recommendation is 10."},
        {{"data.csv", "-e", "21"}, {}, {}, ""},
        // 10
        {{"data.csv", "-balance"}, {}, 25, "-balance is only supported for Neural Networks"},
        // 11
        {{"data.csv", "-f", "RF"}, no_xgboost(), 25, "Cannot specify RF model type without xgboost installed."},
        {{"data.csv", "-f", "DT"}, no_xgboost(), {}, ""},
        // 12
        {{"data.csv", "-e", "101", "-f", "DT"}, {}, 26, "Error: Max value for effort is 100. Recommendation is 10."},
        // 13, 14
        {{"data.csv", "-balance", "-f", "NN", "-O", "yes"}, {}, 27, "Error: Cannot use -O and -balance together."},
        {{"data.csv", "-O", "yes", "-f", "DT"}, {}, 27,
         "Optimizing for TPR of a specific class is only supported with (-f NN) or (-f DT -rank) or (-f RF -rank)"},
        {{"data.csv", "-O", "yes"}, {}, 27,
         "Optimizing for TPR of a specific class is only supported with (-f NN) or (-f DT -rank) or (-f RF -rank)"},
        {{"data.csv", "-O", "yes", "-f", "DT", "-rank"}, {}, {}, ""},
        {{"data.csv", "-O", "yes", "-f", "RF", "-rank", "2"}, {}, {}, ""},
        {{"data.csv", "-O", "yes", "-f", "NN"}, {}, {}, ""},
        // 15, 16, 17
        {{"data.csv", "-l", "exe"}, no_packer(), 28, "Error: Please install PyInstaller to generate executables."},
        {{"data.csv", "-l", "exe", "-onnx"}, no_packer(), 28,
         "Error: Please install PyInstaller to generate executables."},
        {{"data.csv", "-l", "exe", "-onnx"}, {}, 28, "Cannot use both onnx and language at the same time"},
        {{"data.csv", "-l", "exe", "-o", "model.py"}, {}, 28,
         "Cannot specify language and python output at the same time"},
        {{"data.csv", "-l", "exe"}, {}, {}, ""},
        {{"data.csv", "-l", "exe", "-o", "out/.py"}, {}, {}, ""},
        // 18: codes are compared exactly
        {{"data.csv", "-f", "QC"}, {}, 29,
         "Error: For now, Veltrane only supports neural nets, decision trees, random forests, SVMs and linear "
         "regression models."},
        {{"data.csv", "-f", "dt"}, {}, 29,
         "Error: For now, Veltrane only supports neural nets, decision trees, random forests, SVMs and linear "
         "regression models."},
        {{"data.csv", "-f", ""}, {}, {}, ""},
        // 19
        {{"data.csv", "-magic", "x"}, {}, 30, "Error: Magic not yet supported."},
        // 20
        {{"data.csv", "-nosplit", "-e", "2"}, {}, 31, "Error: -nosplit does not work for effort > 1."},
        // 21
        {{"data.csv", "-usecolumns", "a", "-ignorecolumns", "b"}, {}, 33,
         "Error: -usecolumns does not work with -ignorecolumns except when attribute ranking."},
        {{"data.csv", "-usecolumns", "a", "-ignorecolumns", "b", "-rank"}, {}, {}, ""},
        // 22 only warns (own test below)
        {{"data.csv", "-e", "3", "-measureonly", "-nofun"}, {}, {}, ""},
        // 23
        {{"data.csv", "-split", "9"}, {}, 102,
         "Error: Please provide a split for the training set that is at least 10% and at most 100%."},
        {{"data.csv", "-split", "101"}, {}, 102,
         "Error: Please provide a split for the training set that is at least 10% and at most 100%."},
        {{"data.csv", "-split", "10"}, {}, {}, ""},
        {{"data.csv", "-split", "100"}, {}, {}, ""},
        // 24: read as the cleaner reads it: JSON, an object of labels onto 0 to n-1
        {{"data.csv", "-cm", "{\"T\":1, \"F\":0}"}, {}, {}, ""},
        {{"data.csv", "-cm", "{\"it's\": 0, \"b\": 1}"}, {}, {}, ""},
        {{"data.csv", "-cm", "{'no': 0, 'yes': 1}"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", "{no: 0}"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", "5"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", "[0, 1]"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", "{\"a\": \"x\"}"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", "{\"a\": 1.5}"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", "{\"a\": true}"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", "{\"a\": 1, \"b\": 2}"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", "{\"a\": 0, \"b\": 0}"}, {}, 34, cm_msg},
        {{"data.csv", "-cm", " {} "}, {}, 34, cm_msg},
        // 25: exactly as typed
        {{"VERSION"}, {}, 56, "Error: VERSION command discontinued, use -version"},
        {{"version"}, {}, {}, ""},
        // 26
        {{"data.csv", "-nosplit", "-split", "50"}, {}, 57, "cannot use -nosplit together with -split"},
        // 27, 28
        {{"data.csv", "-target", "y", "-usecolumns", "a,y"}, {}, 54,
         target_msg + "use as features ['a', 'y']."},
        {{"data.csv", "-target", "y", "-ignorecolumns", "y"}, {}, 54, target_msg + "ignore ['y']."},
        {{"data.csv", "-target", "y", "-ignorecolumns", "y ,x"}, {}, {}, ""},
        // 29, 30
        {{"data.csv", "-onnx", "-f", "SVM", "-o", "m.onnx"}, {}, 52, "Error: The -onnx flag can only be used with -f NN."},
        {{"data.csv", "-onnx"}, {}, 46, "Error: The output filename for onnx must be .onnx"},
        {{"data.csv", "-onnx", "-o", "m.onnx"}, {}, {}, ""},
        // 31 to 35
        {{"data.csv", "-C", "0.5", "-f", "DT"}, {}, 99,
         "Error: The -regularization_strength flag can only be used with -f SVM."},
        {{"data.csv", "-C", "0.5"}, {}, {}, ""},
        // the regularization strengths: -C above 0, -alpha at least 0, both finite
        {{"data.csv", "-C", "-1", "-f", "SVM"}, {}, 35, "Error: -C must be a finite number above 0, not -1.0."},
        {{"data.csv", "-C", "0"}, {}, 35, "Error: -C must be a finite number above 0, not 0.0."},
        {{"data.csv", "-C", "nan"}, {}, 35, "Error: -C must be a finite number above 0, not nan."},
        {{"data.csv", "-C", "inf"}, {}, 35, "Error: -C must be a finite number above 0, not inf."},
        {{"data.csv", "-alpha", "-0.5"}, {}, 35, "Error: -alpha must be a finite number of at least 0, not -0.5."},
        {{"data.csv", "-alpha", "nan"}, {}, 35, "Error: -alpha must be a finite number of at least 0, not nan."},
        {{"data.csv", "-alpha", "0"}, {}, {}, ""},
        {{"data.csv", "-novalidation"}, {}, 99, "Error: -novalidation requires a model to be specified with -f"},
        {{"data.csv", "-regress", "-classify"}, {}, 99,
         "Error: cannot specify both -regress and -classify at the same time"},
        {{"data.csv", "-regress", "-f", "DT"}, {}, 99,
         "Error: cannot specify both -regress and -f force model at the same time"},
        {{"data.csv", "-classify", "-f", "LR"}, {}, 99,
         "Error: cannot specify both -classify and -f force model at the same time"},
        {{"data.csv", "-regress", "-f", "LR"}, {}, {}, ""},
        // 36: a regression forced with an option that makes the run a classification run
        {{"data.csv", "-f", "LR", "-e", "2"}, {}, 99,
         "Error: cannot specify both -f LR and -e 2 at the same time (-e 2 makes the run a classification run)."},
        {{"data.csv", "-f", "LR", "-rank", "3"}, {}, 99,
         "Error: cannot specify both -f LR and -rank 3 at the same time (-rank 3 makes the run a classification "
         "run)."},
        {{"data.csv", "-f", "LR", "-biasmeter", "-novalidation"}, {}, 99,
         "Error: cannot specify both -f LR and -biasmeter at the same time (-biasmeter makes the run a "
         "classification run)."},
        {{"data.csv", "-f", "LR", "-ignoreclasses", "a"}, {}, 99,
         "Error: cannot specify both -f LR and -ignoreclasses at the same time (-ignoreclasses makes the run a "
         "classification run)."},
        {{"data.csv", "-f", "LR", "-nc", "2"}, {}, 99,
         "Error: cannot specify both -f LR and -nc at the same time (-nc makes the run a classification run)."},
        {{"data.csv", "-f", "LR", "-cm", "{\"a\": 0}"}, {}, 99,
         "Error: cannot specify both -f LR and -cm at the same time (-cm makes the run a classification run)."},
        {{"data.csv", "-f", "LR", "-nopriming"}, {}, 99,
         "Error: cannot specify both -f LR and -nopriming at the same time (-nopriming makes the run a "
         "classification run)."},
        {{"data.csv", "-f", "LR", "-stopat", "90"}, {}, 99,
         "Error: cannot specify both -f LR and -stopat at the same time (-stopat makes the run a classification "
         "run)."},
        {{"data.csv", "-regress", "-biasmeter"}, {}, 99,
         "Error: cannot specify both -regress and -biasmeter at the same time (-biasmeter makes the run a "
         "classification run)."},
        {{"data.csv", "-regress", "-f", "LR", "-e", "5"}, {}, 99,
         "Error: cannot specify both -f LR and -e 5 at the same time (-e 5 makes the run a classification run)."},
        {{"data.csv", "-f", "LR", "-e", "1", "-rank"}, {}, {}, ""},  // judged once the problem type is known
        {{"data.csv", "-f", "LR", "-balance"}, {}, 25, "-balance is only supported for Neural Networks"},
        {{"data.csv", "-f", "LR", "-O", "a"}, {}, 27,
         "Optimizing for TPR of a specific class is only supported with (-f NN) or (-f DT -rank) or (-f RF -rank)"},
        {{"data.csv", "-f", "LR", "-C", "0.5"}, {}, 99,
         "Error: The -regularization_strength flag can only be used with -f SVM."},
        {{"data.csv", "-biasmeter", "-e", "2"}, {}, {}, ""},
        // only the first failing check is reported
        {{"data.csv", "-o", "", "-e", "0", "-magic", "m"}, {}, 20, "Error: -o cannot specify an empty filename."},
        {{"VERSION", "-nosplit", "-split", "50"}, {}, 56, "Error: VERSION command discontinued, use -version"},
    };
    for (const Row& row : rows) {
        // Without this, the last message looked at below could be left over from an earlier row.
        log_scope_.renew();
        const Outcome got = check(row.words, row.machine);
        const std::string where = ::testing::PrintToString(row.words);
        // EXPECT rather than ASSERT, so one wrong row does not hide the result of the rows after
        // it.
        EXPECT_EQ(got.code, row.code) << where;
        EXPECT_EQ(got.message, row.message) << where;
        // Rows that pass or end with code 0 are left out, since neither goes through critical and
        // there is no CRITICAL entry to look for.
        if (row.code && *row.code != 0) {
            // critical recorded the message with its level
            const auto ms = messages();
            // ASSERT here because back() on an empty vector is undefined; the test has to stop
            // before reaching it.
            ASSERT_FALSE(ms.empty()) << where;
            EXPECT_EQ(ms.back()["mtype"], "CRITICAL") << where;
            // The level stored with the message is the exit code itself, so a row expecting 22
            // must find level 22 in the log.
            EXPECT_EQ(ms.back()["level"], *row.code) << where;
            EXPECT_EQ(ms.back()["blurb"], row.message) << where;
        }
    }
}

// A bare -rank ranks the columns by classification; a regression run refuses it.
TEST_F(OptionChecks, RankingNeedsAClassificationRun) {
    // The regression flag is passed in as already decided. Bare -rank is refused with it and
    // accepted without it, and a regression run with no -rank passes, so it takes both together to
    // fail.
    const struct {
        Words words;
        bool regression;
        std::optional<int> code;
    } rows[] = {
        {{"data.csv", "-rank"}, true, 99},
        {{"data.csv", "-rank", "-f", "LR"}, true, 99},
        {{"data.csv", "-rank"}, false, {}},
        {{"data.csv"}, true, {}},
    };
    for (const auto& row : rows) {
        log_scope_.renew();
        const std::string where = ::testing::PrintToString(row.words);
        std::optional<int> code;
        std::string message;
        try {
            // Called straight after parsing, without check_argparse_settings, so a code seen here
            // can come from no other option check.
            check_problem_type_options(parsed(row.words), row.regression);
        } catch (const VeltraneError& e) {
            code = e.exit_code;
            message = e.message();
        }
        EXPECT_EQ(code, row.code) << where;
        // The text is compared only when something was thrown. A row that should fail but does not
        // is already caught by the code comparison above.
        if (code)
            EXPECT_EQ(message, "Error: -rank cannot be used with a regression run; add -classify to rank the columns "
                               "of a classification run.")
                << where;
    }
}

// Typed in capitals here and as "Wipe" in the table above: the case of a cloud word does not
// matter, unlike VERSION, which is matched exactly. The normal ending still leaves one NOTE in the
// log.
TEST_F(OptionChecks, CloudWordOnALocalMachineNotesAndEnds) {
    EXPECT_EQ(check({"WIPE"}, local()).code, 0);
    const auto ms = messages();
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0]["mtype"], "NOTE");
    EXPECT_EQ(ms[0]["blurb"], "Cloud commands not available on local run. Exiting.");
}

// Check 22 does not end the run. The conflict is reported as a single WARNING for either flag, and
// the command line goes on to pass the remaining checks.
TEST_F(OptionChecks, EffortWithMeasureOnlyOrNoPrimingOnlyWarns) {
    for (const char* flag : {"-measureonly", "-nopriming"}) {
        log_scope_.renew();
        // Tests whether the optional holds a code, not the code's value, so even a normal exit
        // with 0 would fail here.
        EXPECT_FALSE(check({"data.csv", "-e", "3", flag, "-nofun"}).code) << flag;
        const auto ms = messages();
        ASSERT_EQ(ms.size(), 1u) << flag;
        EXPECT_EQ(ms[0]["mtype"], "WARNING");
        EXPECT_EQ(ms[0]["blurb"],
                  "Warning: Effort parameter is mutually exclusive with -measureonly and -nopriming. Ignoring effort.");
    }
}

// {no: 0} is not JSON at all, so there is a decoder error to attach. The err field of the recorded
// message must then hold something other than the text "None".
TEST_F(OptionChecks, BadClassMappingCarriesTheDecoderError) {
    EXPECT_EQ(check({"data.csv", "-cm", "{no: 0}"}).code, 34);
    const auto ms = messages();
    ASSERT_FALSE(ms.empty());
    EXPECT_NE(ms.back()["err"], "None");
}

// The xgboost probe is asked even when the command line names no model, as long as the checks
// before it pass. -balance without -f NN fails at check 10, just ahead of the forest check, so the
// probe is not reached.
TEST_F(OptionChecks, ForestProbeIsAskedOnEveryRunThatGetsThatFar) {
    int asked = 0;
    ProbeLoaders loaders;
    loaders.local_backend = [] { throw ImportError("No module named 'syntaria.local'"); };
    // Returning without throwing reports xgboost as present; the reference to asked lets every
    // copy of the loader raise the same counter.
    loaders.xgboost = [&asked] { ++asked; };
    // Passed without a move, because the same loaders are installed again further down.
    use_probe_loaders(loaders);
    check_argparse_settings(parsed({"data.csv"}));
    EXPECT_EQ(asked, 1);
    // Installed afresh so that an answer remembered from the first run cannot be the reason the
    // count stays at 1.
    use_probe_loaders(loaders);
    EXPECT_THROW(check_argparse_settings(parsed({"data.csv", "-balance"})), VeltraneError);  // check 10
    EXPECT_EQ(asked, 1);
}

// ---- coercion ----

TEST(OptionCoercion, Rules) {
    // Each row pairs a command line with the fields it must end up with. Some show which option
    // wins: -q beats -vv and gives -1, and -C 0.5 selects SVM only when -f has not already named a
    // model, so with -f DT the model stays DT.
    const struct {
        Words words;
        std::function<void(const Args&)> expect;
    } cases[] = {
        {{"d.csv", "-q", "-vv"}, [](const Args& a) { EXPECT_EQ(a.verbosity, -1); }},
        {{"d.csv", "-vv"}, [](const Args& a) { EXPECT_EQ(a.verbosity, 3); }},
        {{"d.csv", "-split", "100"},
         [](const Args& a) {
             // A split of 100 is turned into nosplit, and forcesplit goes to -1 instead of keeping
             // the 100. A split of 60 in the next row keeps its number and leaves nosplit off.
             EXPECT_TRUE(a.nosplit);
             EXPECT_EQ(a.forcesplit, -1);
         }},
        {{"d.csv", "-split", "60"},
         [](const Args& a) {
             EXPECT_FALSE(a.nosplit);
             EXPECT_EQ(a.forcesplit, 60);
         }},
        {{"d.csv", "-novalidation", "-f", "DT"}, [](const Args& a) { EXPECT_TRUE(a.nosplit); }},
        {{"d.csv", "-C", "0.5"}, [](const Args& a) { EXPECT_EQ(a.forcemodel, "SVM"); }},
        {{"d.csv", "-C", "0.001", "-f", "DT"}, [](const Args& a) { EXPECT_EQ(a.forcemodel, "DT"); }},
        {{"d.csv", "-onnx", "-o", "net.onnx"},
         [](const Args& a) {
             // -onnx alone is enough to choose NN; no -f is given in this row.
             EXPECT_EQ(a.forcemodel, "NN");
             // A name already ending in .onnx is kept. Otherwise the extension is replaced, so
             // model.py becomes model.onnx, or added when there is none. A dot in a directory name
             // or at the start of the file name does not count as an extension: dir.v2/model
             // becomes dir.v2/model.onnx and .model becomes .model.onnx.
             EXPECT_EQ(a.output, "net.onnx");
         }},
        {{"d.csv", "-onnx", "-o", "model.py"}, [](const Args& a) { EXPECT_EQ(a.output, "model.onnx"); }},
        {{"d.csv", "-onnx", "-o", "dir.v2/model"}, [](const Args& a) { EXPECT_EQ(a.output, "dir.v2/model.onnx"); }},
        {{"d.csv", "-onnx", "-o", ".model"}, [](const Args& a) { EXPECT_EQ(a.output, ".model.onnx"); }},
        {{"d.csv", "-l", "exe"}, [](const Args& a) { EXPECT_EQ(a.output, "a.out"); }},
        {{"d.csv", "-l", "exe", "-o", "tool"}, [](const Args& a) { EXPECT_EQ(a.output, "tool"); }},
        {{"d.csv"}, [](const Args& a) { EXPECT_EQ(a.output, "a.py"); }},
    };
    for (const auto& c : cases) {
        // The comparisons inside the lambdas do not know which row they belong to; the trace adds
        // its words to their failures.
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // The checks are not run first, so each coercion is seen on its own.
        Args a = parsed(c.words);
        coerce_argparse_settings(a);
        c.expect(a);
        // a second pass changes nothing more
        Args again = a;
        // Coercing must be repeatable: model.onnx from the first pass must not grow into
        // model.onnx.onnx, and a nosplit derived from -split 100 must stay as it is.
        coerce_argparse_settings(again);
        EXPECT_EQ(again.output, a.output);
        EXPECT_EQ(again.forcemodel, a.forcemodel);
        EXPECT_EQ(again.nosplit, a.nosplit);
        EXPECT_EQ(again.forcesplit, a.forcesplit);
        EXPECT_EQ(again.verbosity, a.verbosity);
    }
}

// ---- problem type ----

TEST(ProblemType, OptionsThatForceClassification) {
    // Each entry is added to a plain "d.csv" line and must be enough by itself. The last one
    // combines -regress with -e 5 and still expects CLASSIFICATION: an option that implies
    // classification is honoured ahead of -regress when the type is worked out.
    const Words classify[] = {
        {"-ignoreclasses", "x"}, {"-biasmeter"}, {"-balance"},   {"-O", "yes"}, {"-nc", "2"},
        {"-cm", "{'a': 0}"},     {"-nopriming"}, {"-rank", "3"}, {"-e", "2"},   {"-stopat", "90"},
        {"-C", "0.5"},           {"-f", "SVM"},  {"-f", "DT"},   {"-f", "RF"},  {"-f", "NN"},
        {"-classify"},           {"-regress", "-e", "5"},
    };
    for (const Words& extra : classify) {
        Words words{"d.csv"};
        words.insert(words.end(), extra.begin(), extra.end());
        EXPECT_TRUE(is_args_classification(parsed(words))) << ::testing::PrintToString(extra);
        EXPECT_EQ(calculate_algorithm_type(parsed(words), false, "missing.csv", 0), "CLASSIFICATION");
    }
    // The near misses. Bare -rank does not count although -rank 3 does, and -stopat 100 does not
    // although -stopat 90 does. False here does not mean regression: a plain "d.csv" is false too,
    // and its type is left to the table.
    for (const Words& words : {Words{"d.csv"}, Words{"d.csv", "-rank"}, Words{"d.csv", "-f", "LR"},
                               Words{"d.csv", "-regress"}, Words{"d.csv", "-stopat", "100"}})
        EXPECT_FALSE(is_args_classification(parsed(words))) << ::testing::PrintToString(words);
}

// Either -f LR or the -regress flag is enough on its own. The model code is compared exactly, so
// "lr" does not count.
TEST(ProblemType, OptionsThatForceRegression) {
    EXPECT_TRUE(is_args_regression("LR", false));
    EXPECT_TRUE(is_args_regression(std::nullopt, true));
    EXPECT_FALSE(is_args_regression("DT", false));
    EXPECT_FALSE(is_args_regression("lr", false));
    EXPECT_FALSE(is_args_regression(std::nullopt, false));
    // forced: the table is not read, so a missing file does not matter
    EXPECT_EQ(calculate_algorithm_type(parsed({"d.csv", "-regress"}), false, "missing.csv", 0), "REGRESSION");
}

TEST(ProblemType, TableDecidesWhenNothingForces) {
    testing_support::LogScope log_scope;
    testing_support::ScratchDir dir;
    const std::string csv = (dir.path() / "t.csv").string();
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before the detector opens it.
    std::ofstream(csv) << "a,label\n1,cat\n2,dog\n3,cat\n";
    // The d.csv in these words is not the table that is read; the path and the target column are
    // passed separately below.
    Args args = parsed({"d.csv", "-vv"});
    // Column 1 counts from 0 and is therefore "label", whose values cat and dog are text.
    EXPECT_EQ(calculate_algorithm_type(args, false, csv, 1), "CLASSIFICATION");
    const auto ms = messages();
    ASSERT_EQ(ms.size(), 1u);  // the detector said no: no second note even at -vv
    EXPECT_EQ(ms[0]["mtype"], "NOTE");
    EXPECT_EQ(ms[0]["blurb"], "Defaulted to classification problem.");

    // A table the detector cannot decode ends the run as a value error, naming the line.
    log_scope.renew();
    std::ofstream(csv) << "a,label\n1,1\n2,caf\xe9\n";
    try {
        calculate_algorithm_type(args, false, csv, 1);
        // Reached when nothing was thrown; without it a silently accepted table would let the test
        // pass.
        ADD_FAILURE() << "accepted";
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, 54);
    }
    EXPECT_EQ(log::get_session()["messages"].back(),
              "ValueError: line 3: 'utf-8' codec can't decode byte 0xe9 in position 5: unexpected end of data");
}

// ---- class index ----

TEST(ClassIndex, LabelsAndNumbers) {
    // An empty remapping makes the lookup fall back to the -cm text; when that is empty as well,
    // the label is read as a number.
    const Json none = Json::object();
    const Json yes_no = Json::parse(R"({"no": 0, "yes": 1})");
    // The labels are numbers that differ from their indexes, so a lookup can be told from a plain
    // conversion: "3.0" is cut to the key "3" and gives index 0, not 3.
    const Json numbered = Json::parse(R"({"3": 0, "1": 1})");
    // Without a mapping the number is cut toward zero: "2.7" gives 2, "-2.7" gives -2 and " 1e1 "
    // gives 10. "all" gives -1 whatever the mappings hold. A value that is already an integer is
    // returned as it is, so 4 stays 4 although yes_no has no such label or index.
    const struct {
        argparse::Value optimize;
        std::string cm;
        Json remapping;
        int64_t index;
    } cases[] = {
        {"all", "{}", none, -1},
        {"all", "{'a': 5}", yes_no, -1},
        {"3", "{}", none, 3},
        {"2.7", "{}", none, 2},
        {"-2.7", "{}", none, -2},
        {" 1e1 ", "{}", none, 10},
        {"yes", "{}", yes_no, 1},
        {"1", "{}", numbered, 1},
        {"1.9", "{}", numbered, 1},
        {"3.0", "{}", numbered, 0},
        {"yes", "{'no': 0, 'yes': 1}", none, 1},     // -cm, single quotes read as double
        {"b", "{\"a\": 7, \"b\": 9}", none, 9},      // -cm in JSON
        {"yes", "{'yes': 5}", yes_no, 1},            // the cleaning's mapping wins over -cm
        {argparse::Value(int64_t{4}), "{}", yes_no, 4},  // already an index
    };
    for (const auto& c : cases) {
        testing_support::LogScope log_scope;
        EXPECT_EQ(calculate_optimize(c.optimize, c.cm, c.remapping), c.index) << c.optimize.repr() << " " << c.cm;
    }
}

TEST(ClassIndex, UnknownLabelsEndWithCode52) {
    const Json yes_no = Json::parse(R"({"no": 0, "yes": 1})");
    // The lookup goes from label to index and not back: "1" is an index in yes_no but not one of
    // its keys, so it is refused. With no mapping, "nan" gets the same answer as "yes", since it
    // has no integer value that could serve as an index.
    const struct {
        argparse::Value optimize;
        std::string cm;
        Json remapping;
        std::string message;
    } cases[] = {
        {"1", "{}", yes_no,
         "Error: -O received a label 1 that is not found in the mappings keys ['no', 'yes']"},
        {"maybe", "{}", yes_no,
         "Error: -O received a label maybe that is not found in the mappings keys ['no', 'yes']"},
        {"maybe", "{'a': 0}", Json::object(),
         "Error: -O received a label maybe that is not found in the mappings keys ['a']"},
        // without a mapping a label names no class
        {"yes", "{}", Json::object(),
         "Error: -O received a label yes but there is no class mapping to find it in; give the class index "
         "instead"},
        {"nan", "{}", Json::object(),
         "Error: -O received a label nan but there is no class mapping to find it in; give the class index "
         "instead"},
    };
    for (const auto& c : cases) {
        testing_support::LogScope log_scope;
        try {
            calculate_optimize(c.optimize, c.cm, c.remapping);
            // A call that returns an index instead of throwing would otherwise go unnoticed.
            ADD_FAILURE() << "no failure for " << c.optimize.repr();
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.exit_code, 52);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(OptionPieces, CommaPiecesAndIntegers) {
    EXPECT_EQ(split_commas(""), Words{""});
    // Two trailing commas leave two empty pieces, making four in all, and the blank before b is
    // kept.
    EXPECT_EQ(split_commas("a, b,,"), (Words{"a", " b", "", ""}));
    // The last number is beyond the range of a 64-bit integer and still accepted: the function
    // judges how the text is written, not whether the value fits.
    for (const char* yes : {"0", "-3", "+2", " 7 ", "99999999999999999999"})
        EXPECT_TRUE(parses_as_integer(yes)) << yes;
    // The empty text is not an integer, which is why a headerless -ignorecolumns "1,,3" is
    // refused: its middle piece is empty.
    for (const char* no : {"", " ", "1.0", "x1", "1 2", "0x10"}) EXPECT_FALSE(parses_as_integer(no)) << no;
}

}  // namespace
}  // namespace vgf::driver
