// Predictor validation and the bias run: the system meter document completed
// from the tool's output, and a threshold model on the iris table generated,
// validated and bias-measured through the local backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backend/local_backend_test_support.h"
#include "backend/meter.h"
#include "driver/bias_meter_run.h"
#include "driver/startup.h"
#include "driver/iris_test_support.h"
#include "driver/predictor.h"
#include "driver/spinner.h"
#include "driver/run_context_test_support.h"
#include "reporting/context.h"
#include "engine/tools.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "frame/tool.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"
#include "reporting/reporting.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_text;

// Fills in just what the document completion cases vary, the class count and the class map; each
// case that needs more changes the returned copy.
PredictorArgs classification_args(int64_t n_classes, const std::string& classmap) {
    PredictorArgs a;
    a.algorithm = "DT";
    a.n_classes = n_classes;
    a.classmap = classmap;
    a.target = "t";
    return a;
}

TEST(SystemMeterDocument, CompletedFromTheToolOutput) {
    ColumnIndexes idx;
    // Two index lists translate a ranking key, which is a position among the model's inputs, into
    // a column number. With a named target position 1 becomes column 3, from the pre-shift list;
    // with no target it becomes column 2, from the other list. The lists differ only at position
    // 1, so the cases that use it show which list was read.
    idx.importantidxs = {0, 2};
    idx.importantidxs_pre_shift = {0, 3};
    idx.target_idx = 2;
    struct Case {
        const char* what;
        std::string output;
        PredictorArgs args;
        Json expected;  // the document without its times
    };
    // A regression document must come back without class labels or a system type, even though the
    // same index lists and class map are passed.
    PredictorArgs regression = classification_args(0, "{}");
    regression.regression = true;
    PredictorArgs no_target = classification_args(2, "{}");
    no_target.target = "";
    // Labels are ordered by class index, not by their order in the map: {'yes': 1, 'no': 0} gives
    // "no", "yes". With an empty map the indexes themselves become the labels, "0" and "1". Two
    // classes read as "Binary classifier", three as "3-way classifier".
    const std::vector<Case> cases = {
        {"log lines before the object, labels by index", "INFO: x\nlast {\"classes\": 2}",
         classification_args(2, "{'yes': 1, 'no': 0}"),
         Json::parse(R"({"classes": 2, "confusion_matrix_labels": ["no", "yes"], "system_type": "Binary classifier"})")},
        {"a regression document", R"({"regression_type": "LR"})", regression,
         Json::parse(R"({"regression_type": "LR"})")},
        {"the ranking keyed by input position", R"({"classes": 3, "attribute_ranking": {"0": 0.7, "1": 0.3}})",
         classification_args(3, "{'a': 0, 'b': 1, 'c': 2}"),
         Json::parse(R"({"classes": 3, "attribute_ranking": {"0": 0.7, "3": 0.3},
                         "confusion_matrix_labels": ["a", "b", "c"], "system_type": "3-way classifier"})")},
        {"without a named target", R"({"classes": 2, "attribute_ranking": {"1": 0.5}})", no_target,
         Json::parse(R"({"classes": 2, "attribute_ranking": {"2": 0.5}, "confusion_matrix_labels": ["0", "1"],
                         "system_type": "Binary classifier"})")},
        {"an empty ranking stays", R"({"classes": 2, "attribute_ranking": {}})", classification_args(2, "{}"),
         Json::parse(R"({"classes": 2, "attribute_ranking": {}, "confusion_matrix_labels": ["0", "1"],
                         "system_type": "Binary classifier"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Json> doc = system_meter_document(c.output, idx, c.args, 1.5, 2.5);
        ASSERT_TRUE(doc);
        // The times are the caller's last two arguments, not something the tool printed. They are
        // checked here and then erased, so that the rest can be compared as one whole object.
        EXPECT_EQ((*doc)["start_time"], 1.5);
        EXPECT_EQ((*doc)["end_time"], 2.5);
        doc->erase("start_time");
        doc->erase("end_time");
        EXPECT_EQ(*doc, c.expected);
    }
    // No object, a broken one, a ranking key past the columns.
    EXPECT_THROW(system_meter_document("Traceback", idx, classification_args(2, "{}"), 0, 0), JSONDecodeError);
    // Text before the object is tolerated, as in the first case above, but the object has to run
    // to the end of the output: a trailing "x" makes it undecodable.
    EXPECT_THROW(system_meter_document("{\"classes\": 2} x", idx, classification_args(2, "{}"), 0, 0),
                 JSONDecodeError);
    // A meter that died printing nothing or its error line measured nothing.
    for (const std::string output : {"", "\n", R"({"error_type": "ZeroDivisionError", "error_msg": "x"})"})
        for (const PredictorArgs& args : {classification_args(2, "{}"), regression}) {
            SCOPED_TRACE(output);
            // No value is a different outcome from the JSONDecodeError above: the caller can tell
            // a meter that measured nothing from one that printed something unreadable. It holds
            // for classification and regression alike.
            EXPECT_EQ(system_meter_document(output, idx, args, 0, 0), std::nullopt);
        }
    // Both index lists have two entries, so positions 0 and 1 are valid and "2" is the first one
    // past the end.
    EXPECT_THROW(system_meter_document(R"({"classes": 2, "attribute_ranking": {"2": 1.0}})", idx,
                                       classification_args(2, "{}"), 0, 0),
                 IndexError);
}

// The local backend in a scratch folder holding the run's clean iris table.
class ValidationRun : public testing_support::LocalBackendTest {
protected:
    FrameContext frame_;  // this test's tools
    DriverContext driver_;  // this test's spinner, probes and temporary files
    reporting::ReportingContext reporting_;  // a fresh renderer for this test
    // The contexts above are members, so they are already current when this runs, and the tools
    // and the renderer registered here belong to this test alone. The base set-up comes first
    // because the files below are written under relative names.
    void SetUp() override {
        LocalBackendTest::SetUp();
        engine::register_engine_tools();
        reporting::install();
        meter().heartbeat = 0.01;
        // Two forms of the same data are needed: the raw table, which the written predictor reads
        // by itself, and the clean file, which the split starts from.
        fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", "iris.csv");
        iris_testing::write_clean_file(cleanfile());
    }

    // Describes the iris run the way the command line would leave it. The header is the four
    // features followed by "species", so the target's zero-based column is 4, the same number as
    // the attribute count; adding a feature would move both.
    PredictorArgs iris_args() {
        PredictorArgs a;
        a.args_input = {"iris.csv"};
        a.algorithm = "DT";
        a.classmap = iris_testing::kClassMap;
        a.remapping = Json::parse(iris_testing::kRemapping);
        for (const std::string& name : iris_testing::kFeatures) a.csv_header.emplace_back(name);
        a.csv_header.emplace_back(std::string("species"));
        a.important_column_list = iris_testing::kFeatures;
        a.target = "species";
        a.target_column = 4;
        a.n_attrs = 4;
        a.n_classes = 3;
        a.outputfile = "a_DT.py";
        a.sysargs = {"veltrane", "iris.csv", "-target", "species"};
        return a;
    }

    // Declared after frame_, so it is destroyed first, while the frame context it registered its
    // fakes in still exists.
    ScopedTools tools_;  // the fakes, gone with the test
};

TEST_F(ValidationRun, ThresholdModelOnIrisIsValidatedAndBiasMeasured) {
    // The order matters: the split writes train.csv and val.csv, the build makes the model, and
    // only then can generate_predictor run. It gets no third argument here, so the model
    // information has to come from the backend and not from a canned string as in the tests below.
    Meter::splitTrainVal(cleanfile(), "train.csv", "val.csv", false, false, false, /*upload=*/true);
    Meter::buildMEModel();
    const PredictorArgs a = iris_args();
    const GeneratedPredictor g = generate_predictor(a, validate_predictor);

    const Json& doc = g.system_meter;
    // 150 is the whole iris table, so the count covers the training and the validation rows
    // together.
    EXPECT_EQ(doc["instance_count"], 150);
    EXPECT_EQ(doc["classifier_type"], "DT");
    EXPECT_EQ(doc["classes"], 3);
    EXPECT_EQ(doc["system_type"], "3-way classifier");
    EXPECT_EQ(doc["confusion_matrix_labels"], Json::parse(R"(["setosa", "versicolor", "virginica"])"));
    EXPECT_TRUE(doc.contains("training_stats") && doc.contains("validation_stats")) << doc.dump();
    EXPECT_GT(doc["accuracy"]["model_accuracy"].get<double>(), 0.5) << doc.dump();
    // A successful candidate is stored twice, under the key with its algorithm's name and under
    // the plain "system_meter". The failing candidates in the next test fill only the first.
    EXPECT_EQ(log::get_session_value("system_meter_DT"), doc);
    EXPECT_EQ(log::get_session_value("system_meter"), doc);
    EXPECT_EQ(log::get_session_value("algorithm"), "DT");
    EXPECT_NE(g.system_meter_text.find("3-way classifier"), std::string::npos) << g.system_meter_text;

    // The written predictor carries the section and validates the raw table alike.
    const std::string program = read_file("a_DT.py");
    EXPECT_NE(program.find("3-way classifier"), std::string::npos);
    const auto run = testing_support::run_program({VGF_PYTHON, "a_DT.py", "iris.csv", "-validate", "-json"});
    // Asserted before the output is parsed: a failed run need not print JSON, and its error stream
    // tells more than a decoding error would.
    ASSERT_EQ(run.status, 0) << run.err;
    const Json own = pyjson::loads(run.out);
    // The program, run as a separate process, must reach the same number of correct rows as the
    // document, which ties the generated code to the measured result.
    EXPECT_EQ(own["number_correct"], doc["number_correct"]);

    const std::optional<Json> bias = create_bias_meter("a_DT.py", "DT");
    ASSERT_TRUE(bias);
    EXPECT_TRUE(bias->contains("model_bias")) << bias->dump();
    EXPECT_EQ((*bias)["algorithm"], "DT");
    // Recording is a separate step from creating: it files the result under the algorithm's name.
    // The warning count read after it covers the whole test, so generation and the bias run must
    // both have passed without one.
    record_bias_meter("DT", bias);
    EXPECT_EQ(log::get_session_value("bias_meter_DT"), *bias);
    EXPECT_EQ(log::get_session_value("warnings"), 0);
}

// The model information of a one-threshold classifier.
const std::string kThresholdInfo =
    "{'model_cap': 1, 'energy_thresholds': [1.0], 'leaf_labels': [0.0], 'default_label': 0, "
    "'list_of_cols_to_normalize': [], 'pcatrue': False, 'whiten': '', 'start_label': '', 'n_boosters': '', "
    "'w_h': [], 'b_h': [], 'w_o': [], 'b_o': [], 'pca_mean': [], 'pca_components': [], "
    "'explained_variance': [], 'column_mappings': '', 'n_output_logits': '', 'split_vals_dict': '', "
    "'split_feats_dict': '', 'yes_children_dict': '', 'logits_dict': '', 'lr_coef': None, "
    "'lr_intercept': None, 'svm_coef': None, 'svm_intercept': None, 'svm_ranking': None, 'errors': []}";

// Replaces each meter with a fake that prints a fixed text, and checks that a bad output costs one
// candidate and a warning but does not end the run. The model information comes from a callback,
// so no model has to be built first.
TEST_F(ValidationRun, ToolOutputsThatAreNoDocumentSkipTheCandidate) {
    const PredictorArgs a = iris_args();
    const std::string& info = kThresholdInfo;
    // The warning shows what went wrong as a line a user reads.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Traceback: boom", "system_meter_DT returned _NOT_ json"},
        {R"({"error_type": "ZeroDivisionError", "error_msg": "division by zero"})",
         "system_meter_DT failed: ZeroDivisionError: division by zero"},
        {"", "system_meter_DT failed: the system meter printed nothing"},
    };
    int warnings = 0;
    for (const auto& [output, shown] : cases) {
        SCOPED_TRACE(output);
        // The fake keeps its own copy, because it stays registered after this iteration and must
        // not refer to the loop's data.
        const std::string text = output;
        tools_.add("system_meter", [text](const std::vector<std::string>&, ToolIO& io) { io.out << text; });
        // Stands for a predictor left by an earlier candidate. Reading it back below shows that a
        // candidate without a document neither overwrites nor removes it.
        write_text("a_DT.py", "previous");
        const GeneratedPredictor g = generate_predictor(a, validate_predictor, [&] { return info; });
        EXPECT_EQ(g.system_meter, Json::object());
        EXPECT_EQ(g.system_meter_text, "");
        EXPECT_EQ(read_file("a_DT.py"), "previous");
        // The algorithm's own key holds an empty object, while the plain key stays null, so a
        // failed candidate never passes for the run's result.
        EXPECT_EQ(log::get_session_value("system_meter_DT"), Json::object());
        EXPECT_EQ(log::get_session_value("system_meter"), nullptr);
        // Exactly one warning per output, so the count goes 1, 2, 3 and stands at 3 when the bias
        // cases begin.
        EXPECT_EQ(log::get_session_value("warnings"), ++warnings);
        EXPECT_EQ(log::get_session()["messages"].back(), shown);
    }

    // Bias meter outputs: empty, undecodable, an error line.
    const std::vector<std::pair<std::string, Json>> bias_cases = {
        {"", nullptr},
        {"no json", Json::parse(R"({"error": "bias out decode error", "algorithm": "DT"})")},
        {"x {\"model_bias\": 1.0, \"algorithm\": \"RF\"}", Json::parse(R"({"model_bias": 1.0, "algorithm": "DT"})")},
        {R"({"error_type": "OSError", "error_msg": "gone"})",
         Json::parse(R"({"error_type": "OSError", "error_msg": "gone", "algorithm": "DT"})")},
    };
    // The algorithm in the result is the caller's, not the tool's: an output naming "RF" still
    // comes back as "DT". An error line is kept as the result with the algorithm added, unlike a
    // system meter's error line, which yields no document.
    for (const auto& [output, expected] : bias_cases) {
        SCOPED_TRACE(output);
        const std::string text = output;
        tools_.add("bias_meter", [text](const std::vector<std::string>&, ToolIO& io) { io.out << text; });
        const std::optional<Json> result = create_bias_meter("a_DT.py", "DT");
        // An absent result is turned into a JSON null, so that the empty output can sit in the
        // same table as the others.
        EXPECT_EQ(result ? *result : Json(nullptr), expected);
    }
    EXPECT_EQ(log::get_session()["messages"].back(), "bias_meter_DT failed: OSError: gone");
    // The four bias outputs add two warnings between them, taking the count from 3 to 5.
    EXPECT_EQ(log::get_session_value("warnings"), warnings + 2);
}

// A meter's document cut short once memory ran out (the meter's own run gave
// the reserve back) is memory running out, not a candidate without a document.
TEST_F(ValidationRun, ADocumentCutShortOnceMemoryRanOutIsMemory) {
    if (!testing_support::kFailedAllocationsThrow) GTEST_SKIP() << testing_support::kNoFailedAllocations;
    // The reserve is 1 << 20 bytes, or 1 MiB. The guard below puts the handler back even when the
    // test leaves early or by an exception.
    out_of_memory::install(std::size_t{1} << 20);
    struct Restore {
        ~Restore() { out_of_memory::restore(); }
    } restore;
    // Prints half an object and then releases the reserve. The text alone would be an ordinary
    // undecodable output, which the test above turns into a warning; the released reserve is what
    // must make it a MemoryError.
    const auto cut_short = [](const std::vector<std::string>&, ToolIO& io) {
        io.out << "{\"instance_count\": 15, \"class";
        out_of_memory::give_back();
    };
    tools_.add("system_meter", cut_short);
    EXPECT_THROW(generate_predictor(iris_args(), validate_predictor, [] { return kThresholdInfo; }), MemoryError);
    tools_.add("bias_meter", cut_short);
    // The generation above threw, so the bias meter is given a predictor file of its own to be
    // pointed at.
    write_text("a_DT.py", "a predictor");
    EXPECT_THROW(create_bias_meter("a_DT.py", "DT"), MemoryError);
}

}  // namespace
}  // namespace vgf::driver
