// The model loop through the local backend on the iris table: candidates that
// fail are skipped, the best one is written, the run ends non-zero when none
// gave a predictor, and the per-model files never outlive the run.
#include "driver/model_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backend/local_backend_test_support.h"
#include "backend/meter.h"
#include "driver/startup.h"
#include "driver/iris_test_support.h"
#include "driver/spinner.h"
#include "driver/tempfiles.h"
#include "driver/run_context_test_support.h"
#include "reporting/context.h"
#include "engine/tool_state.h"
#include "engine/tools.h"
#include "frame/errors.h"
#include "frame/exit_codes.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "frame/tool.h"
#include "reporting/reporting.h"
#include "state/stxstate.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using testing_support::write_text;

// The last case pins that a dot in a folder name is not mistaken for the extension.
TEST(ModelLoopNames, PredictorSourceOfEachCandidate) {
    EXPECT_EQ(per_model_source("a_DT.py", false), "a_DT.py");
    EXPECT_EQ(per_model_source("a_NN.onnx", true), "a_NN.py");
    EXPECT_EQ(per_model_source("out.dir/m_NN.onnx", true), "out.dir/m_NN.py");
}

// Runs the real loop on the local backend, with single tools replaced per test. The contexts are
// declared before tools_, and members are destroyed in reverse order, so the fakes go while the
// contexts still exist.
class ModelLoop : public testing_support::LocalBackendTest {
protected:
    FrameContext frame_;  // this test's tools
    DriverContext driver_;  // this test's spinner, probes and temporary files
    reporting::ReportingContext reporting_;  // a fresh renderer for this test
    void SetUp() override {
        LocalBackendTest::SetUp();
        engine::register_engine_tools();
        reporting::install();
        meter().heartbeat = 0.01;
        iris_testing::write_clean_file(cleanfile());
        // run_model_loop expects data that is already cleaned and split, so the fixture does both;
        // the clean file has to exist before it can be split.
        Meter::splitTrainVal(cleanfile(), "train.csv", "val.csv", false, false, false, /*upload=*/true);
    }
    // Some tests call these two cleanups themselves, so both have to bear a second call. They come
    // before the base teardown.
    void TearDown() override {
        remove_intake_folder();
        clean_temp_files();
        LocalBackendTest::TearDown();
    }

    // What the data stages would hand over for iris: four feature columns and then the target,
    // hence target_column 4 counted from 0, with three classes in 150 rows.
    ModelRun iris_run(std::vector<std::string> algorithms) {
        ModelRun run;
        run.outputfile = "out.py";
        run.algorithms = std::move(algorithms);
        run.algorithm_type = "CLASSIFICATION";
        run.classmap = iris_testing::kClassMap;
        for (const std::string& name : iris_testing::kFeatures) run.csv_header.emplace_back(name);
        run.csv_header.emplace_back(std::string("species"));
        run.important_columns_list = iris_testing::kFeatures;
        run.target = "species";
        run.target_column = 4;
        run.n_attrs = 4;
        run.n_classes = 3;
        run.n_instances = 150;
        run.remapping = nlohmann::ordered_json::parse(iris_testing::kRemapping);
        return run;
    }
    // The integer -1 passes through predictor_args unchanged and means no particular class, as
    // "all" would.
    Args args() {
        Args a;
        a.input = {"iris.csv"};
        a.optimize = argparse::Value(int64_t{-1});
        return a;
    }
    // Fails the way an engine tool does, with a JSON error line on its output and a non-zero exit;
    // the loop meets this as a ToolFailure.
    void failing_tool(const std::string& name) {
        tools_.add(name, [](const std::vector<std::string>&, ToolIO& io) {
            io.out << R"({"error_type": "ValueError", "error_msg": "no model"})" << "\n";
            throw ToolExit(-1);
        });
    }

    ScopedTools tools_;  // the fakes, gone with the test
};

// The failing SVM stands first, so the test passes only if the loop carries on to DT after a
// failure.
TEST_F(ModelLoop, FailedCandidatesAreSkippedAndTheBestIsWritten) {
    failing_tool("buildSVM");
    run_model_loop(args(), {"veltrane"}, 0, iris_run({"SVM", "DT"}));
    EXPECT_TRUE(fs::exists("out.py"));
    EXPECT_EQ(log::get_session_value("algorithm"), "DT");
    const std::string all = log::get_report_output()["session"]["messages"].dump();
    EXPECT_NE(all.find("The SVM model could not be built and is skipped"), std::string::npos) << all;
    // Cleaned here rather than left to TearDown, so that the checks below see the folder as it is
    // after a finished run.
    clean_temp_files();
    for (const char* gone : {"out_SVM.py", "out_DT.py"}) EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_FALSE(fs::exists(stubfile()));
}

// Covers failure without an exit code, where the error is only in the shared state file, and
// checks that the next builds do not inherit it.
TEST_F(ModelLoop, EachCandidateIsJudgedByItsOwnBuild) {
    // The forest builder's way of failing: the shared state records it, the tool returns.
    tools_.add("measured_xgboost", [](const std::vector<std::string>& words, ToolIO&) {
        // The state file is found from the tool's first word, so the error lands where the running
        // build looks for it.
        engine::record_training_error(stxstate::state_file_for(words.at(0)));
    });
    // RF comes first on purpose: an error left behind in the shared state would make SVM and DT
    // look failed as well.
    run_model_loop(args(), {"veltrane"}, 0, iris_run({"RF", "SVM", "DT"}));
    EXPECT_TRUE(fs::exists("out.py"));
    const std::string all = log::get_report_output()["session"]["messages"].dump();
    // This wording, without "could not be built", comes from the CandidateFailure branch of the
    // loop and not from the ToolFailure one.
    EXPECT_NE(all.find("The RF model is skipped: An exception of type training_error occured."), std::string::npos)
        << all;
    EXPECT_EQ(all.find("The SVM model"), std::string::npos) << all;
    EXPECT_EQ(all.find("The DT model"), std::string::npos) << all;
    // The choice counts every candidate tried.
    const std::string chosen = log::get_session_value("algorithm").get<std::string>();
    EXPECT_NE(all.find(chosen + " chosen as best model out of 3"), std::string::npos) << all;
}

// The user's files bear the very names the candidates get, out_DT.py and out_SVM.py, so a loop
// working beside the output would overwrite them.
TEST_F(ModelLoop, CandidateFilesNeverTouchTheUsersFiles) {
    write_text("out_DT.py", "mine\n");
    write_text("out_SVM.py", "also mine\n");
    // Read-only, so that a file that resists writing is covered as well as an ordinary one.
    fs::permissions("out_SVM.py", fs::perms::owner_read);
    run_model_loop(args(), {"veltrane"}, 0, iris_run({"SVM", "DT"}));
    EXPECT_EQ(testing_support::read_file("out_DT.py"), "mine\n");
    EXPECT_EQ(testing_support::read_file("out_SVM.py"), "also mine\n");
    // Both cleanups run before the last checks, because deleting a user's file would be as bad as
    // overwriting it.
    clean_temp_files();
    remove_intake_folder();
    EXPECT_TRUE(fs::exists("out_DT.py"));
    EXPECT_TRUE(fs::exists("out_SVM.py"));
    EXPECT_NE(testing_support::read_file("out.py").find("classifier_type = "), std::string::npos);
}

// buildMEClassifier is the tool behind the DT candidate, so with both fakes in place neither
// candidate can be built.
TEST_F(ModelLoop, NoPredictorEndsTheRun) {
    failing_tool("buildSVM");
    failing_tool("buildMEClassifier");
    try {
        run_model_loop(args(), {"veltrane"}, 0, iris_run({"SVM", "DT"}));
        FAIL() << "the run went on";
    } catch (const VeltraneError& e) {
        // Caught by hand, since both the exit code and the full message, with candidates in the
        // order tried, are checked.
        EXPECT_EQ(e.exit_code, as_int(Exit::NoPredictor));
        EXPECT_EQ(e.message(), "Error: No candidate model gave a predictor (SVM, DT); no predictor file is written.");
    }
    EXPECT_FALSE(fs::exists("out.py"));
}

// Two runs in one test: the first packs the script in place under its own name, the second lets
// only the packing fail.
TEST_F(ModelLoop, ExecutableIsMadeOrTheRunSaysItIsNot) {
    Args a = args();
    a.language = "exe";
    a.output = "-rf";  // a name the packer could take for an option
    ModelRun run = iris_run({"DT"});
    run.outputfile = a.output;
    run_model_loop(a, {"veltrane"}, 0, run);
    // Python can run a ZIP archive that has a shebang line in front; "PK" is the ZIP signature
    // right after that line.
    EXPECT_TRUE(testing_support::read_file("-rf").starts_with("#!/usr/bin/env python3\nPK"));

    // The packer cannot write the executable: the Python predictor stays, a
    // warning is shown and the run ends with its own code.
    a.output = "no/such/folder/x";
    // The predictor's own name stays writable while the executable's folder does not exist, so the
    // loop gets all the way to the packer before it fails.
    run.outputfile = "out.py";
    try {
        run_model_loop(a, {"veltrane"}, 0, run);
        FAIL() << "the run ended well";
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, as_int(Exit::ExecutableNotMade));
        EXPECT_TRUE(e.message().starts_with("Warning: The executable no/such/folder/x could not be made (")) << e.message();
        // The ending for a file target; for a stream the message would stop after the closing
        // bracket.
        EXPECT_TRUE(e.message().ends_with("; no/such/folder/x holds the Python predictor.")) << e.message();
        const std::string all = log::get_report_output()["session"]["messages"].dump();
        EXPECT_NE(all.find("could not be made"), std::string::npos) << all;
    }
    EXPECT_EQ(log::get_critical_exit_code(), as_int(Exit::ExecutableNotMade));
    EXPECT_NE(testing_support::read_file("out.py").find("classifier_type = "), std::string::npos);
}

// Without validation the system meter is empty, and the loop must take that as a usable candidate
// instead of skipping it.
TEST_F(ModelLoop, NoValidationWritesTheFirstPredictor) {
    Args a = args();
    a.novalidation = true;
    run_model_loop(a, {"veltrane"}, 0, iris_run({"DT"}));
    EXPECT_TRUE(fs::exists("out.py"));
    EXPECT_FALSE(fs::exists(stubfile()));
}

}  // namespace
}  // namespace vgf::driver
