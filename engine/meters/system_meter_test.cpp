/*
 * Checks the measurement in three layers. The first tests call the arithmetic on hand-made
 * documents and states, and compare figures, whole output lines and exception types. A fixture
 * then runs the complete tool in a scratch folder with a small fake predictor, as a child and in
 * memory, and covers endings, confinement, memory exhaustion, choice of data files and refusals. A
 * real regression template is measured in the same way, and the last tests drive the in-memory
 * runner directly. The fake predictor's figures follow from the number in the data file it is
 * given, so each result shows which file was read.
 */
#include "engine/meters/system_meter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/meters/run_predictor.h"
#include "engine/tool_test_support.h"
#include "frame/context.h"
#include "frame/errors.h"
#include "frame/test_support.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "reporting/reporting.h"
#include "reporting/template_loader.h"

namespace vgf::system_meter {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;
using testing_support::split_lines;
using testing_support::write_text;

// A state with the given split shares (none: the defaults) and fields.
stxstate::STXModel state_with(std::optional<std::pair<double, double>> split = std::nullopt,
                              std::vector<std::pair<std::string, PyValue>> fields = {}) {
    // The path is a placeholder: the tests that use this helper neither load nor save the state.
    // Without a split both shares read back as 1.0, which measure() reports as such.
    stxstate::STXModel stx("unused/model.stx");
    if (split) stx.set_split(split->first, split->second);
    for (auto& [name, value] : fields) stx.set(name, std::move(value));
    return stx;
}

// A classifier validation document with the figures the measurement reads.
Json classifier_doc(const std::string& type, double ratio, double entropy, const std::string& balance,
                    double best_guess = 0.5, double accuracy = 0.75, int count = 1000) {
    // Numbers go through pyjson::dumps so that a double survives the trip through text unchanged.
    // number_correct stays 750 whatever the accuracy and count are, as the measurement only passes
    // it on. multiclass_stats is empty, so a test of a favoured "DT" class has to fill it first.
    return pyjson::loads("{\"instance_count\": " + std::to_string(count) + ", \"classifier_type\": \"" + type +
                         "\", \"classes\": 2, \"number_correct\": 750, \"accuracy\": {\"best_guess\": " +
                         pyjson::dumps(best_guess) + ", \"improvement\": 0.25, \"model_accuracy\": " +
                         pyjson::dumps(accuracy) + "}, \"model_capacity\": 3, \"generalization_ratio\": " +
                         pyjson::dumps(ratio) + ", \"model_efficiency\": 1.0, \"shannon_entropy_of_labels\": " +
                         pyjson::dumps(entropy) + ", \"class_balance\": " + balance +
                         ", \"confusion_matrix\": [[1, 0], [0, 1]], \"multiclass_stats\": {}}");
}

// Has no classifier_type, class_balance or accuracy, which is why measuring it as a classifier
// ends in KeyError.
Json regression_doc(double ratio, int count = 4) {
    return pyjson::loads("{\"instance_count\": " + std::to_string(count) +
                         ", \"regression_type\": \"LR\", \"root_mean_squared_error\": 0.5, "
                         "\"mean_absolute_error\": 0.25, \"r_squared\": 0.75, \"relative_squared_error\": 0.25, "
                         "\"relative_absolute_error\": 0.5, \"model_capacity\": 2, \"generalization_ratio\": " +
                         pyjson::dumps(ratio) + "}");
}

// Class 0 has no row: class_balance lists class 1 alone, the favoured class 1
// holds 30 % of the rows and class 2 the rest.
Json absent_lower_class() {
    // Taking the favoured class's share from class_balance by position would give 0.7, the share
    // of class 2. The per-class counts give the right one, 300 of 1000 rows.
    Json C = classifier_doc("DT", 2.5, 1.0, "[0.3, 0.7]");
    C["multiclass_stats"] = pyjson::loads(R"({"0": {"TP": null, "FN": null, "TN": 1000, "FP": 0},
        "1": {"TP": 300, "FN": 0, "TN": 700, "FP": 0}, "2": {"TP": 700, "FN": 0, "TN": 300, "FP": 0}})");
    return C;
}

// The document with per-class counts that match its class balance (every row
// of a class classified right).
Json with_stats(Json C) {
    const int count = C["instance_count"].get<int>();
    Json stats = Json::object();
    for (size_t i = 0; i < C["class_balance"].size(); ++i) {
        // Adding 0.5 before the cast rounds to the nearest count. With 2 rows and shares of 0.3
        // and 0.7 each class gets 1 row: 1.1 and 1.9 are both cut to 1.
        const int rows = static_cast<int>(C["class_balance"][i].get<double>() * count + 0.5);
        stats[std::to_string(i)] = Json{{"TP", rows}, {"FN", 0}, {"TN", count - rows}, {"FP", 0}};
    }
    C["multiclass_stats"] = stats;
    return C;
}

// Capacity result of the training part: position 20 (correct rows) and 22
// (parameters) per class.
PyValue capacity_with(double correct0, double params0) {
    // The other positions hold -1 as filler. Class 1 always has 5 correct rows and 2 parameters,
    // so its generalization is 2.5 whatever the arguments are.
    PyValue result = PyValue::list();
    for (int i = 0; i < 38; ++i) result.append(-1);
    result[20] = PyValue::list({correct0, 5.0});
    result[22] = PyValue::list({params0, 2.0});
    return result;
}

// The figures are compared exactly, which pins the order of the floating-point operations as well
// as the formulas.
TEST(SystemMeterFigures, FavouredClassOfTheThresholdClassifier) {
    const FavouredFigures f = favoured_figures(1000, 0.3, 250, 10);
    // 0.7 * 0.3 + 0.3 * 0.7 = 0.42, and 1 / 0.42 is the bound.
    EXPECT_EQ(f.bound, 2.380952380952381);
    // 1000 / 2.381 * 0.3 is 126; the value is truncated, so a result a hair lower would show up as
    // 125.
    EXPECT_EQ(f.rows, 126);
    EXPECT_EQ(f.share, 0.126);
    EXPECT_EQ(f.generalization, 25.0);
    // 25 lies far above the share of 0.126, so the class counts as generalised.
    EXPECT_FALSE(f.overfitting);
    EXPECT_EQ(f.memorized, 0.00504);

    // One correct row for 10 parameters gives 0.1, which is below 0.126. The memorised share would
    // be 1.26 and is capped at 1.
    const FavouredFigures one = favoured_figures(1000, 0.3, 1, 10);
    EXPECT_EQ(one.generalization, 0.1);
    EXPECT_TRUE(one.overfitting);
    EXPECT_EQ(one.memorized, 1.0);

    // No parameters: the divisor is 1.0. No correct rows: nothing memorised.
    EXPECT_EQ(favoured_figures(1000, 0.3, 7, 0).generalization, 7.0);
    // A generalization of 0 skips the comparison altogether, so overfitting stays false although 0
    // is below the share.
    const FavouredFigures none = favoured_figures(1000, 0.3, 0, 10);
    EXPECT_FALSE(none.overfitting);
    EXPECT_EQ(none.memorized, 0.0);
}

// Each row measures one document without a split and lists what must appear and what must be
// absent. A member is left out, not written as null, when it does not apply.
TEST(SystemMeterFigures, MeasuredMembers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        Json C;
        int64_t favoured;
        bool regression;
        stxstate::STXModel stx;
        double resilience;
        std::optional<bool> overfitting;  // absent: neither it nor the memorised share
        double memorized;
        std::optional<bool> below;  // absent: not written (regression)
    };
    // With an entropy of 1 and two equal classes the bound is 2. A ratio of 2.5 gives log10(1 /
    // 2.5) = -0.398 and 1 / (2.5 / 2) = 0.8, and a ratio of 0, floored at 0.0001, gives 4 and
    // 20000. For the favoured class 1 with class 0 empty, the share is 0.126 and the
    // generalization 5 / 2, hence 0.126 / 2.5 = 0.0504. The first regression row also passes a
    // favoured class, which must have no effect.
    const std::vector<Case> cases = {
        {"G 2.5", classifier_doc("NN", 2.5, 1.0, "[0.5, 0.5]"), -1, false, state_with(), -0.39794000867203755,
         false, 0.8, false},
        {"G 1.5", classifier_doc("NN", 1.5, 1.0, "[0.5, 0.5]"), -1, false, state_with(), -0.17609125905568124, true,
         1.3333333333333333, false},
        {"G 0 is taken as 0.0001", classifier_doc("SVM", 0.0, 1.0, "[0.5, 0.5]"), -1, false, state_with(), 4.0,
         true, 20000.0, false},
        {"favoured class of DT", with_stats(classifier_doc("DT", 2.5, 1.0, "[0.3, 0.7]")), 0, false,
         state_with(std::nullopt, {{"train_capacity_result", capacity_with(250, 10)}}), -0.39794000867203755,
         false, 0.00504, false},
        {"favoured class of DT, one correct row", with_stats(classifier_doc("DT", 2.5, 1.0, "[0.3, 0.7]")), 0, false,
         state_with(std::nullopt, {{"train_capacity_result", capacity_with(1, 10)}}), -0.39794000867203755, true,
         1.0, false},
        {"favoured class of DT, a lower class without rows", absent_lower_class(), 1, false,
         state_with(std::nullopt, {{"train_capacity_result", capacity_with(250, 10)}}), -0.39794000867203755,
         false, 0.0504, false},
        {"favoured class of NN: no memorised share", classifier_doc("NN", 2.5, 1.0, "[0.2, 0.3, 0.5]"), 2, false,
         state_with(), -0.39794000867203755, std::nullopt, 0, false},
        {"accuracy below the best guess", classifier_doc("NN", 2.5, 1.0, "[0.5, 0.5]", 0.8, 0.7), -1, false,
         state_with(), -0.39794000867203755, false, 0.8, true},
        {"accuracy equal to the best guess", classifier_doc("NN", 2.5, 1.0, "[0.5, 0.5]", 0.7, 0.7), -1, false,
         state_with(), -0.39794000867203755, false, 0.8, false},
        {"regression", regression_doc(0.5), 1, true, state_with(), -6.020599913279624, std::nullopt, 0,
         std::nullopt},
        {"regression, ratio 0", regression_doc(0.0), -1, true, state_with(), -inf, std::nullopt, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The document is passed as a copy, so the const case keeps its own.
        const Json d = measure(c.C, std::nullopt, std::nullopt, c.stx, c.favoured, c.regression);
        // Exact equality also covers minus infinity, which equals itself.
        EXPECT_EQ(d.at("resilience_to_noise").get<double>(), c.resilience);
        EXPECT_EQ(d.contains("overfitting"), c.overfitting.has_value());
        // Tied to the same expectation as overfitting, because the two members are written
        // together or not at all.
        EXPECT_EQ(d.contains("percent_data_memorized"), c.overfitting.has_value());
        if (c.overfitting) {
            EXPECT_EQ(d.at("overfitting"), *c.overfitting);
            // Allows a few units in the last place, unlike the exact check of the resilience
            // above.
            EXPECT_DOUBLE_EQ(d.at("percent_data_memorized").get<double>(), c.memorized);
        }
        EXPECT_EQ(d.contains("below_best_guess"), c.below.has_value());
        if (c.below) EXPECT_EQ(d.at("below_best_guess"), *c.below);
        EXPECT_EQ(d.at("split_train"), 1.0);
        EXPECT_EQ(d.at("split_val"), 1.0);
        EXPECT_FALSE(d.contains("training_stats"));
        EXPECT_FALSE(d.contains("attribute_ranking"));
    }
}

// Compares the complete text, so the order of the members and the way numbers are written are
// checked too.
TEST(SystemMeterFigures, DocumentLines) {
    // A forest with a split: T's ratio in C's place, the split statistics, the
    // ranking of the state (null when it holds none).
    Json T = classifier_doc("RF", 1.5, 1.0, "[0.5, 0.5]", 0.5, 0.625, 700);
    // Three different ratios, 2.5 in C, 1.5 in T and 3.5 here, show that the training one ends up
    // in the result.
    Json V = classifier_doc("RF", 3.5, 1.0, "[0.5, 0.5]", 0.5, 0.5, 300);
    // Differs from T's matrix, so swapped statistics would be noticed.
    V["confusion_matrix"] = pyjson::loads("[[2, 1], [0, 3]]");
    // The keys are deliberately out of numeric order; the output has to keep the ranking's order.
    PyValue ranking = PyValue::dict({{"1", 0.75}, {"0", 0.25}});
    const std::string head =
        "{\"instance_count\": 1000, \"classifier_type\": \"RF\", \"classes\": 2, \"number_correct\": 750, "
        "\"accuracy\": {\"best_guess\": 0.5, \"improvement\": 0.25, \"model_accuracy\": 0.75}, "
        "\"model_capacity\": 3, \"generalization_ratio\": 1.5, \"model_efficiency\": 1.0, "
        "\"shannon_entropy_of_labels\": 1.0, \"class_balance\": [0.5, 0.5], \"confusion_matrix\": [[1, 0], [0, 1]], "
        "\"multiclass_stats\": {}, "
        "\"training_stats\": {\"accuracy\": 0.625, \"instance_count\": 700, \"number_correct\": 750, "
        "\"confusion_matrix\": [[1, 0], [0, 1]], \"multiclass_stats\": {}}, "
        "\"validation_stats\": {\"accuracy\": 0.5, \"instance_count\": 300, \"number_correct\": 750, "
        "\"confusion_matrix\": [[2, 1], [0, 3]], \"multiclass_stats\": {}}, "
        "\"split_train\": 0.7, \"split_val\": 0.3, \"resilience_to_noise\": -0.17609125905568124, "
        "\"overfitting\": true, \"percent_data_memorized\": 1.3333333333333333, \"below_best_guess\": false, "
        "\"attribute_ranking\": ";
    // T and V are copied into the call. measure() empties its own copies, so both can be used
    // again for the second comparison.
    EXPECT_EQ(pyjson::dumps(measure(classifier_doc("RF", 2.5, 1.0, "[0.5, 0.5]"), T, V,
                                    state_with(std::pair{0.7, 0.3}, {{"RF_importance_ranking", ranking}}), -1,
                                    false)),
              head + "{\"1\": 0.75, \"0\": 0.25}}");
    EXPECT_EQ(pyjson::dumps(measure(classifier_doc("RF", 2.5, 1.0, "[0.5, 0.5]"), T, V,
                                    state_with(std::pair{0.7, 0.3}), -1, false)),
              head + "null}");

    // Nothing beyond the split shares and the resilience is added for a regression, and a favoured
    // class of 0 changes nothing. The ratio of 0 is written as -Infinity.
    EXPECT_EQ(pyjson::dumps(measure(regression_doc(0.0), std::nullopt, std::nullopt, state_with(), 0, true)),
              "{\"instance_count\": 4, \"regression_type\": \"LR\", \"root_mean_squared_error\": 0.5, "
              "\"mean_absolute_error\": 0.25, \"r_squared\": 0.75, \"relative_squared_error\": 0.25, "
              "\"relative_absolute_error\": 0.5, \"model_capacity\": 2, \"generalization_ratio\": 0.0, "
              "\"split_train\": 1.0, \"split_val\": 1.0, \"resilience_to_noise\": -Infinity}");
}

// Each row has to fail with the named exception type, which the tool prints as error_type.
TEST(SystemMeterFigures, Failures) {
    // class_balance and accuracy are still there, so the failure comes from the entropy lookup and
    // not from an earlier one.
    Json no_entropy = classifier_doc("NN", 2.5, 1.0, "[0.5, 0.5]");
    no_entropy.erase("shannon_entropy_of_labels");
    struct Case {
        const char* what;
        Json C;
        std::optional<Json> T;
        int64_t favoured;
        bool regression;
        stxstate::STXModel stx;
        std::string error;
    };
    // An entropy of 0 asks for the logarithm of 0. In the row with a split, the first regression
    // figure is missing from the training document. The favoured class 2 has no entry among
    // classes 0 and 1. In the row with 2 rows the share is 0.5 and the bound 2, so 2 / 2 * 0.5 =
    // 0.5 is cut to 0 rows, and a generalization of 25 is then divided by a share of 0.
    const std::vector<Case> cases = {
        {"one class: entropy 0", classifier_doc("NN", 2.5, 0.0, "[1.0]"), {}, -1, false, state_with(), "ValueError"},
        {"a missing member", no_entropy, {}, -1, false, state_with(), "KeyError"},
        {"a regression document measured as a classifier", regression_doc(0.5), {}, -1, false, state_with(),
         "KeyError"},
        {"classifier documents with -regression and a split", classifier_doc("NN", 2.5, 1.0, "[0.5, 0.5]"),
         classifier_doc("NN", 2.5, 1.0, "[0.5, 0.5]"), -1, true, state_with(std::pair{0.7, 0.3}), "KeyError"},
        {"favoured DT class without a capacity result", with_stats(classifier_doc("DT", 2.5, 1.0, "[0.3, 0.7]")), {}, 0, false,
         state_with(), "TypeError"},
        {"favoured class beyond the classes", with_stats(classifier_doc("DT", 2.5, 1.0, "[0.3, 0.7]")), {}, 2, false,
         state_with(std::nullopt, {{"train_capacity_result", capacity_with(250, 10)}}), "IndexError"},
        {"favoured class too small for the file", with_stats(classifier_doc("DT", 2.5, 1.0, "[0.3, 0.7]", 0.5, 0.75, 2)), {}, 0,
         false, state_with(std::nullopt, {{"train_capacity_result", capacity_with(250, 10)}}), "ZeroDivisionError"},
        {"a document that is no object", pyjson::loads("[1, 2]"), {}, -1, false, state_with(), "TypeError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One document serves as both training and validation part, since only the presence of the
        // pair matters for these failures.
        EXPECT_EQ(error_of([&] { measure(c.C, c.T, c.T, c.stx, c.favoured, c.regression); }).first, c.error);
    }
}

// The changes are plain text replacements, so they also reach into string literals and comments:
// an already commented line simply gets a second '#'. The guard is matched with double quotes
// only, and the single-quoted one stays. The fourth case puts two of the texts side by side, to
// show that one replacement does not disturb the other.
TEST(SystemMeterPatch, EveryOccurrenceInOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"default_to_serial = False\nx = 'default_to_serial = False'\n",
         "default_to_serial = True\nx = 'default_to_serial = True'\n"},
        {"if __name__ == \"__main__\":\n    main()\nif __name__ == '__main__':\n",
         "if True:\n    main()\nif __name__ == '__main__':\n"},
        {"    faulthandler.enable()\n#faulthandler.enable()\n", "    #faulthandler.enable()\n##faulthandler.enable()\n"},
        {"default_to_serial = Falsefaulthandler.enable()", "default_to_serial = True#faulthandler.enable()"},
        {"print(1)\n", "print(1)\n"},
    };
    for (const auto& [text, patched] : cases) EXPECT_EQ(patch_predictor(text), patched) << text;
}

// A numpy-free stand-in for a validation stub. It reads one number from its
// data file: the rows it classifies correctly, and a quarter of it is its
// generalisation ratio. Its run count lives in its global namespace; `probe`
// shows its module name, the two patched names and its words. `ending` is
// the tail of its main part.
std::string fake_stub(const std::string& ending) {
    // The ending is pasted into main(), so its lines need at least four spaces of indentation. It
    // may use doc, correct and the imported modules. The run count starts at 1 in a fresh program
    // and goes on counting where the globals persist, and it is reported as instance_count. A data
    // file holding 6 gives 6 correct rows and a ratio of 1.5.
    return R"PY(import sys, os, json, faulthandler
default_to_serial = False
runs = globals().get("runs", 0) + 1


def main():
    with open(sys.argv[1]) as f:
        correct = int(f.read())
    doc = {"instance_count": runs, "classifier_type": "DT", "classes": 2, "number_correct": correct,
           "accuracy": {"best_guess": 0.5, "improvement": 0.25, "model_accuracy": 0.75},
           "model_capacity": 2, "generalization_ratio": correct / 4, "model_efficiency": 1.25,
           "shannon_entropy_of_labels": 1.0, "class_balance": [0.5, 0.5],
           "confusion_matrix": [[1, 0], [0, 1]], "multiclass_stats": {"0": {"TP": 1}},
           "probe": [__name__, default_to_serial, faulthandler.is_enabled(),
                     [os.path.basename(sys.argv[0]), os.path.basename(sys.argv[1])] + sys.argv[2:]]}
)PY" + ending + R"PY(


faulthandler.enable()
if __name__ == "__main__":
    main()
)PY";
}

// The usual ending: the document as the only output. Other endings are built by adding lines to it
// or by replacing it.
const std::string kPrint = "    print(json.dumps(doc))\n";

// Gives each test a data folder holding the clean and split files, writes the predictor's text
// there, runs the tool and reads back what it printed, logged and saved. Tests that use several
// cases in one folder remove the state file themselves, because the tool leaves one behind after
// each success.
class SystemMeterTool : public testing_support::ToolFolderTest {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        ToolFolderTest::SetUp();
        logger_scope_.renew();
        // Each file holds a different number, so the number_correct of a document tells which file
        // the predictor read.
        fs::create_directory(folder());
        // The numbers the fake stub reads from each data file.
        for (const auto& [name, number] : {std::pair{"clean.csv", "8"}, {"train.csv", "6"}, {"val.csv", "2"},
                                           {"train_unchanged.csv", "5"}, {"val_unchanged.csv", "1"}})
            write_text(D(name), number);
    }

    // The data folder; its name has a blank.
    fs::path folder() const { return dir_.path() / "my data"; }
    std::string D(const std::string& name) const { return (folder() / name).string(); }

    // Writes a state file next to the clean file, where the tool looks for it. A share of 0.3
    // records 0.7 for training, and a model type that is not given is left unset.
    void record_split(std::optional<int> modeltype = std::nullopt, double test_perc = 0.3) {
        stxstate::STXModel stx(D("model.stx"));
        stx.set_split(1.0 - test_perc, test_perc);
        if (modeltype) stx.set("modeltype", *modeltype);
        stx.save();
    }

    // The tool on the folder's clean file; in memory when `stub` is given (the
    // text is written to stub.py of the folder), else as a child on predictor.py.
    ToolResult meter(const std::string& stub_text, bool in_memory, std::vector<std::string> more = {}) {
        // The two forms use different file names, so a mix-up of the forms cannot pass unnoticed.
        write_text(D(in_memory ? "stub.py" : "predictor.py"), stub_text);
        // absent.py is never written: the in-memory form must only name it in its log. model.pt
        // does not exist either.
        std::vector<std::string> words = {D(in_memory ? "absent.py" : "predictor.py"), "model.pt", D("clean.csv")};
        if (in_memory) words.insert(words.end(), {"-model_as_str", D("stub.py")});
        words.insert(words.end(), more.begin(), more.end());
        // Set before the loggers are renewed and kept until the tool returns. The checks for INFO
        // lines depend on it.
        ScopedEnv level("VGFDEBUG", "info");
        logger_scope_.renew();
        return tool("system_meter", words);
    }
    // Compares the start of each line with level and logger name included, and so also finds the
    // last line of a traceback.
    bool logged(const std::string& line_start) const {
        for (const auto& line : split_lines(err_.str()))
            if (line.starts_with(line_start)) return true;
        return false;
    }
    // Parsing the whole output also proves that the tool printed a single JSON value.
    Json document() const { return pyjson::loads(out_.str()); }
    // Reads the file again from disk, so a value that was set but not saved would be missed.
    stxstate::STXModel saved() const {
        stxstate::STXModel stx(D("model.stx"));
        stx.load();
        return stx;
    }
};

// The same endings are run in both forms, because the forms differ in what they make of them. A
// child's exit status and its late exception are ignored once a document is out. In memory the
// exception is logged and the output kept, while an exit request ends the tool with that status.
TEST_F(SystemMeterTool, PredictorEndings) {
    struct Case {
        const char* what;
        std::string ending;
        bool in_memory;
        int status;
        bool document;
        std::vector<std::string> log;  // line starts
    };
    const std::string failed = "ERROR:system_meter:ERROR Processing ended due to: ";
    // The document has already been printed when the exit comes, so the in-memory row shows that
    // the status wins over a complete answer.
    const std::string exit3 = "    print(json.dumps(doc))\n    print('bad row', file=sys.stderr)\n    sys.exit(3)\n";
    const std::string late = "    print(json.dumps(doc))\n    raise ValueError('late')\n";
    const std::vector<Case> cases = {
        {"child: a document", kPrint, false, 0, true, {}},
        {"memory: a document", kPrint, true, 0, true, {"INFO:system_meter:running in memory"}},
        {"child: nothing printed", "    pass\n", false, -1, false, {failed, "JSONDecodeError: Expecting value"}},
        {"memory: nothing printed", "    pass\n", true, -1, false, {failed, "JSONDecodeError: Expecting value"}},
        {"child: an extra line", kPrint + "    print('done')\n", false, -1, false,
         {failed, "JSONDecodeError: Extra data"}},
        {"memory: an extra line", kPrint + "    print('done')\n", true, -1, false,
         {failed, "JSONDecodeError: Extra data"}},
        {"child: an exception after printing", late, false, 0, true, {}},
        {"memory: an exception after printing", late, true, 0, true,
         {"ERROR:system_meter:An exception occurred in run_in_memory", "ValueError: late"}},
        {"child: exit status 3 is not looked at", exit3, false, 0, true, {}},
        {"memory: exit status 3 passes on", exit3, true, 3, false,
         {"ERROR:system_meter:The predictor ended with status 3: bad row"}},
    };
    // The title with its blanks is 21 characters, which leaves 79 '#': 39 before it and 40 after.
    const std::string banner_end = "INFO:system_meter:" + std::string(39, '#') + " Ending System Meter " +
                                   std::string(40, '#');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the check for a saved state would be met by the file of an earlier case.
        fs::remove(D("model.stx"));
        const ToolResult r = meter(fake_stub(c.ending), c.in_memory);
        EXPECT_EQ(r.status, c.status) << err_.str();
        // Three outcomes are told apart: an error line for status -1, a document for status 0, and
        // no output at all when the predictor's own status passes through.
        if (c.status == -1)  // a failed measurement prints the tool error line
            EXPECT_TRUE(out_.str().starts_with(R"({"error_type": "JSONDecodeError", )")) << out_.str();
        else
            EXPECT_EQ(!out_.str().empty(), c.document) << out_.str();
        // A run that gave no document must not create a state file.
        EXPECT_EQ(fs::exists(D("model.stx")), c.document);
        if (c.document) {
            EXPECT_EQ(document().at("number_correct"), 8);
            // The saved document has to give the printed line again, character for character,
            // after a trip through the state file.
            EXPECT_EQ(pyjson::dumps(to_json(saved()["system_meter_dict"])) + "\n", out_.str());
        }
        for (const auto& line : c.log) EXPECT_TRUE(logged(line)) << line << "\n" << err_.str();
        // The closing line comes after the error records, since it is written when the tool's
        // function is left.
        EXPECT_EQ(split_lines(err_.str()).back(), banner_end);
        // Holds for failing runs too, as the stub is deleted before the first run begins.
        EXPECT_FALSE(fs::exists(D("stub.py")));
    }
}

// The clean, training and validation runs must see the counts 1, 2 and 3, which proves both the
// shared globals and the order of the runs. The probe is taken from the clean run, so it names
// clean.csv.
TEST_F(SystemMeterTool, InMemoryRunsShareOneNamespace) {
    record_split();
    const ToolResult r = meter(fake_stub(kPrint), true);
    ASSERT_EQ(r.status, 0) << err_.str();
    // Run counts 1, 2 and 3; the stub's main part ran without a main module,
    // serially and without the fault handler.
    EXPECT_EQ(out_.str(),
              "{\"instance_count\": 1, \"classifier_type\": \"DT\", \"classes\": 2, \"number_correct\": 8, "
              "\"accuracy\": {\"best_guess\": 0.5, \"improvement\": 0.25, \"model_accuracy\": 0.75}, "
              "\"model_capacity\": 2, \"generalization_ratio\": 1.5, \"model_efficiency\": 1.25, "
              "\"shannon_entropy_of_labels\": 1.0, \"class_balance\": [0.5, 0.5], "
              "\"confusion_matrix\": [[1, 0], [0, 1]], \"multiclass_stats\": {\"0\": {\"TP\": 1}}, "
              "\"probe\": [\"testmodule\", true, false, [\"a_script.py\", \"clean.csv\", \"-validate\", "
              "\"-headerless\", \"-json\"]], "
              "\"training_stats\": {\"accuracy\": 0.75, \"instance_count\": 2, \"number_correct\": 6, "
              "\"confusion_matrix\": [[1, 0], [0, 1]], \"multiclass_stats\": {\"0\": {\"TP\": 1}}}, "
              "\"validation_stats\": {\"accuracy\": 0.75, \"instance_count\": 3, \"number_correct\": 2, "
              "\"confusion_matrix\": [[1, 0], [0, 1]], \"multiclass_stats\": {\"0\": {\"TP\": 1}}}, "
              "\"split_train\": 0.7, \"split_val\": 0.3, \"resilience_to_noise\": -0.17609125905568124, "
              "\"overfitting\": true, \"percent_data_memorized\": 1.3333333333333333, \"below_best_guess\": false}\n");
    const std::vector<std::string> lines = split_lines(err_.str());
    ASSERT_FALSE(lines.empty());
    // The title is 23 characters here, so 77 '#' remain, 38 before it and 39 after.
    EXPECT_EQ(lines.front(),
              "INFO:system_meter:" + std::string(38, '#') + " Starting System Meter " + std::string(39, '#'));
    EXPECT_TRUE(logged("INFO:system_meter:Starting " + program_name() + " on " + D("absent.py"))) << err_.str();
    // The recorded state has no model type, and its text form is None.
    EXPECT_TRUE(logged("INFO:system_meter:model type: None"));
    EXPECT_TRUE(logged("INFO:system_meter:traintext: {\"instance_count\": 2,"));
    EXPECT_TRUE(logged("INFO:system_meter:valtext: {\"instance_count\": 3,"));
    EXPECT_FALSE(fs::exists(D("stub.py")));

    // The child form: a fresh program per run, unpatched.
    ASSERT_EQ(meter(fake_stub(kPrint), false).status, 0) << err_.str();
    const Json child = document();
    EXPECT_EQ(pyjson::dumps(child.at("probe")),
              "[\"__main__\", false, true, [\"predictor.py\", \"clean.csv\", \"-validate\", \"-headerless\", \"-json\"]]");
    // Both split runs start counting anew, unlike the 2 and 3 above.
    EXPECT_EQ(child.at("training_stats").at("instance_count"), 1);
    EXPECT_EQ(child.at("validation_stats").at("instance_count"), 1);
    EXPECT_TRUE(logged("INFO:system_meter:traintext: "));
    // The validation text is logged in the in-memory form only.
    EXPECT_FALSE(logged("INFO:system_meter:valtext: "));
}

// The predictor runs are the program's own: the user's PYTHON* variables
// leave their measurements as they are, in both forms.
TEST_F(SystemMeterTool, ThePredictorRunsIgnoreTheUsersPythonSettings) {
    const fs::path site = dir_.path() / "site";
    fs::create_directory(site);
    // If PYTHONPATH were honoured, the stub's import of json would find this file first and fail.
    write_text(site / "json.py", "raise ImportError('look-alike json')\n");
    const std::pair<const char*, std::string> settings[] = {
        {"PYTHONPATH", site.string()},
        {"PYTHONHASHSEED", "bogus"},
    };
    // Python refuses to start when PYTHONHASHSEED is neither "random" nor a number, so the second
    // setting would stop the interpreter itself if it got through.
    for (const auto& [name, value] : settings)
        for (const bool in_memory : {false, true}) {
            SCOPED_TRACE(std::string(name) + (in_memory ? ", in memory" : ", as a child"));
            ScopedEnv setting(name, value);
            ASSERT_EQ(meter(fake_stub(kPrint), in_memory).status, 0) << err_.str();
            EXPECT_EQ(document().at("number_correct"), 8);
        }
}

// Confined, both forms measure on copies of the data files; a stub that
// does not end is ended at the wall time, one that fills its folder past the
// file limit (or fills it and answers at once) or holds shared memory past
// the memory limit at once, and the tool reports it. The memory case gets a
// lower limit and a longer wall time: touching pages may take seconds per GiB
// on a virtual host.
TEST_F(SystemMeterTool, ConfinedRunsMeasureOnCopiesAndRunawayOnesEnd) {
    // The expected messages show the units: the wall time is in seconds, the memory and file
    // limits in MiB.
    constexpr const char* kLimits = "wall=3,memory=1024,processes=64,file=1";
    // The confinement is kept in the current context, outside this test. Resetting it in a
    // destructor works also when an ASSERT leaves the test early.
    struct Reset {
        ~Reset() { FrameContext::current().confinement = {}; }
    } reset;
    record_split();
    for (const bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory ? "memory" : "child");
        // Set again for each form, because the runaway cases below leave other limits behind.
        FrameContext::current().confinement = confine::parse(kLimits);
        ASSERT_EQ(meter(fake_stub(kPrint), in_memory).status, 0) << err_.str() << out_.str();
        const Json d = document();
        // 8, 6 and 2 are the numbers in the clean, training and validation files, so all three
        // copies had the right contents.
        EXPECT_EQ(d.at("number_correct"), 8);
        EXPECT_EQ(d.at("training_stats").at("number_correct"), 6);
        EXPECT_EQ(d.at("validation_stats").at("number_correct"), 2);
        // The copies keep the base names of their originals, which a predictor can see in its
        // words.
        EXPECT_EQ(pyjson::dumps(d.at("probe").at(3)),
                  std::string("[\"") + (in_memory ? "a_script.py" : "predictor.py") +
                      "\", \"clean.csv\", \"-validate\", \"-headerless\", \"-json\"]");

        struct Runaway {
            const char* limits;
            const char* body;
            const char* text;
        };
        // The second body writes 40 files of 100000 bytes, about 3.8 MiB in all, each one small by
        // itself. The third tries for up to 300 files of 15 MiB and stops at the first refusal.
        // The last fills 12 shared segments of 100 MiB and detaches each one; a System V segment
        // keeps its memory after that, so the total grows although the process no longer maps it.
        const Runaway runaways[] = {
            {kLimits, "    import time\n    time.sleep(600)\n", "passed its wall time limit of 3 s"},
            {kLimits, "    import time\n    for i in range(40):\n        open('f%d' % i, 'wb').write(b'x' * 100000)\n"
             "    time.sleep(600)\n", "wrote more than 1 MiB"},
            // Files written as fast as it can, then its answer at once.
            {kLimits, "    for i in range(300):\n        try:\n"
             "            open('f%d' % i, 'wb').write(b'x' * (15 << 20))\n"
             "        except OSError:\n            break\n", "wrote more than 1 MiB"},
            {"wall=15,memory=256,processes=64,file=1", "    import ctypes, time\n    libc = ctypes.CDLL(None)\n"
             "    libc.shmat.restype = ctypes.c_void_p\n"
             "    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]\n"
             "    libc.shmdt.argtypes = [ctypes.c_void_p]\n"
             "    libc.memset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]\n"
             "    for i in range(12):\n"
             "        at = libc.shmat(libc.shmget(0, 100 << 20, 0o1600), None, 0)\n"
             "        libc.memset(at, 1, 100 << 20)\n        libc.shmdt(at)\n"
             "    time.sleep(600)\n", "passed its memory limit of 256 MiB"},
        };
        for (const auto& [limits, body, text] : runaways) {
            FrameContext::current().confinement = confine::parse(limits);
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(meter(fake_stub(body), in_memory).status, -1);
            // The bodies that sleep would take 600 seconds if left alone. 20 seconds leaves some
            // room above the longest wall time, 15.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
            EXPECT_EQ(out_.str(), std::string("{\"error_type\": \"RuntimeError\", \"error_msg\": \"the uploaded code ") +
                                      text + " and was ended\"}\n");
        }
    }
}

// Confined code in memory whose error shows a limit (an allocation it was
// refused, a write past its room, or an error raised from one) ends with the
// limit's text, though nothing is over the limit once it answers (the
// unlinked file is closed on the error). Other errors keep the meter's own
// failure; unconfined, a refused allocation is the run's memory running out.
TEST_F(SystemMeterTool, ConfinedCodeFailingAtALimitEndsWithTheLimitsText) {
    // Puts the context back to unconfined however the test ends, so that later tests are not
    // affected.
    struct Reset {
        ~Reset() { FrameContext::current().confinement = {}; }
    } reset;
    record_split();
    // What the tool prints when the code failed before printing: the output is empty, and empty
    // text is no JSON value.
    const std::string undecoded =
        "{\"error_type\": \"JSONDecodeError\", \"error_msg\": \"Expecting value: line 1 column 1 (char 0)\"}\n";
    const auto ended = [](const std::string& text) {
        return "{\"error_type\": \"RuntimeError\", \"error_msg\": \"the uploaded code " + text + " and was ended\"}\n";
    };
    // The open file has no name in the folder any more, so looking through the folder's entries
    // would not find it. It is written in blocks of 64 KiB until a write is refused.
    const std::string unlinked = "    with open('fill', 'wb') as f:\n        os.unlink('fill')\n"
                                 "        while True:\n            f.write(b'x' * (1 << 16))\n";
    struct Case {
        const char* what;
        const char* limits;  // "": unconfined
        std::string body;
        std::string out;
    };
    // The allocation asks for 1 GiB under a limit of 256 MiB. In the second row the final error is
    // a ValueError, and only its cause shows the limit. The ordinary ValueError under the same
    // limits must keep the decode failure. The shared memory row tries to write 120 MiB outside
    // the folder and must not be reported as passing the file limit.
    const Case cases[] = {
        {"allocation", "wall=15,memory=256,file=1", "    b = bytearray(1 << 30)\n",
         ended("passed its memory limit of 256 MiB")},
        {"raised from an allocation", "wall=15,memory=256,file=1",
         "    try:\n        b = bytearray(1 << 30)\n    except MemoryError as e:\n        raise ValueError('big') from e\n",
         ended("passed its memory limit of 256 MiB")},
        {"unlinked file", "wall=15,file=1", unlinked, ended("wrote more than 1 MiB")},
        {"another error", "wall=15,memory=256,file=1", "    raise ValueError('bad')\n", undecoded},
        // Room of its own, not the folder's.
        {"full /dev/shm", "wall=15,memory=1024,file=100",
         "    for i in range(3):\n        with open('/dev/shm/s%d' % i, 'wb') as f:\n"
         "            f.write(b'x' * (40 << 20))\n", undecoded},
        {"unconfined", "", "    raise MemoryError\n",
         "{\"error_type\": \"MemoryError\", \"error_msg\": \"the predictor ran out of memory\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty text selects the default setting, which is unconfined, and is not handed to the
        // parser.
        FrameContext::current().confinement = *c.limits ? confine::parse(c.limits) : confine::Setting{};
        EXPECT_EQ(meter(fake_stub(c.body), true).status, -1);
        EXPECT_EQ(out_.str(), c.out);
        // The code's own traceback is logged in every row, also where the printed error speaks of
        // a limit.
        EXPECT_TRUE(logged("ERROR:system_meter:An exception occurred in run_in_memory")) << err_.str();
    }
}

// Unconfined code in memory runs under the program's own limits: memory that
// ran out for it is the run's, however the code ended after it (raised,
// raised another error from it, or ended as the predictors do on an error),
// and so is memory that ran out for the driver running it. Before, the meter
// failed for itself (nothing printed, an exit status).
TEST_F(SystemMeterTool, UnconfinedCodeThatRanOutOfMemoryIsMemory) {
    record_split();
    // 1 << 62 bytes is more than a machine can provide, so the allocation is refused at once and
    // no real memory is used. The eight spaces place the line inside a try block.
    const std::string refused = "        b = bytearray(1 << 62)\n";
    // The subject differs by case: the predictor's code, or the interpreter that runs it.
    const auto memory_line = [](const std::string& who) {
        return "{\"error_type\": \"MemoryError\", \"error_msg\": \"the " + who + " ran out of memory\"}\n";
    };
    // In the third row the code catches the error and asks to exit while that error is still being
    // handled, and the tool must report memory and not the exit status. The last row prints 64
    // MiB, then sets the address space limit to the current size plus 16 MiB. The first field of
    // statm counts pages, hence the factor. The code itself ends normally, and what follows lacks
    // room.
    const struct {
        const char* what;
        std::string body;
        std::string out;
    } cases[] = {
        {"raised", "    b = bytearray(1 << 62)\n", memory_line("predictor")},
        {"raised from it", "    try:\n" + refused + "    except MemoryError as e:\n        raise ValueError('big') from e\n",
         memory_line("predictor")},
        {"the predictors' own end", "    try:\n" + refused + "    except Exception as e:\n"
         "        print(f'An unknown exception of type {type(e).__name__} occurred.', file=sys.stderr)\n"
         "        sys.exit(-1)\n",
         memory_line("predictor")},
        // Printed, then too little address space left to hand it over.
        {"the driver's own", "    print('x' * (64 << 20))\n    import resource\n"
         "    used = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')\n"
         "    resource.setrlimit(resource.RLIMIT_AS, (used + (16 << 20), resource.RLIM_INFINITY))\n",
         memory_line("interpreter running the predictor")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Status -1 in each row, also where the code asked to exit by itself.
        EXPECT_EQ(meter(fake_stub(c.body), true).status, -1) << err_.str();
        EXPECT_EQ(out_.str(), c.out);
    }
}

// Shows which files are read for which state, using the numbers the fixture wrote: 6 and 2 stand
// for train.csv and val.csv, 5 and 1 for the unchanged files of a network.
TEST_F(SystemMeterTool, DataFilesByState) {
    struct Case {
        const char* what;
        std::optional<int> modeltype;
        std::optional<double> test_perc;  // absent: no state file
        std::optional<std::pair<int, int>> split_correct;  // training and validation rows read
        std::vector<std::string> more;
    };
    // A share of 1.0 means that no split is recorded. A share of 0 is truncated to 0, which is not
    // 1, and therefore counts as a split.
    const std::vector<Case> cases = {
        {"no state file", std::nullopt, std::nullopt, std::nullopt, {}},
        {"a split share of 1.0", 2, 1.0, std::nullopt, {"-json"}},
        {"a split of the threshold classifier", 2, 0.3, std::pair{6, 2}, {}},
        {"a split of a network", stxstate::PTMODEL, 0.3, std::pair{5, 1}, {"-json"}},
        {"a split share of 0", std::nullopt, 0.0, std::pair{6, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a state, so "no state file" holds even after an earlier case
        // has saved one.
        fs::remove(D("model.stx"));
        if (c.test_perc) record_split(c.modeltype, *c.test_perc);
        ASSERT_EQ(meter(fake_stub(kPrint), true, c.more).status, 0) << err_.str();
        const Json d = document();
        EXPECT_EQ(d.at("number_correct"), 8);
        EXPECT_EQ(d.contains("training_stats"), c.split_correct.has_value());
        if (c.split_correct) {
            EXPECT_EQ(d.at("training_stats").at("number_correct"), c.split_correct->first);
            EXPECT_EQ(d.at("validation_stats").at("number_correct"), c.split_correct->second);
        } else {
            // Without a split the clean run's own ratio stays in place: 8 / 4 = 2.
            EXPECT_EQ(d.at("generalization_ratio"), 2.0);
        }
        // The tool creates the state file when there was none.
        EXPECT_TRUE(fs::exists(D("model.stx")));
    }
}

// The refused names reach the same outside file by an absolute path, by "..", and through a link.
// The file must still exist after each attempt.
TEST_F(SystemMeterTool, StubFileMustLieInTheWorkingFolder) {
    ScratchDir elsewhere;
    const std::string outside = (elsewhere.path() / "stub.py").string();
    write_text(outside, fake_stub(kPrint));
    fs::create_directory(folder() / "sub");
    write_text(D("sub/stub.py"), fake_stub(kPrint));
    // The link itself lies in the data folder, so only resolving it reveals that the target does
    // not.
    fs::create_symlink(outside, D("link.py"));
    // The byte 0xe9 followed by a quote is not valid UTF-8.
    write_text(D("latin1.py"), "print('\xe9')\n");
    struct Case {
        const char* what;
        std::string name;
        int status;
        std::string log;
        std::optional<std::string> kept;  // a file the refusal leaves alone
    };
    // The data folder is a direct child of the scratch folder, so one ".." leads to the point from
    // which the rest of the second path is reckoned. The missing file passes the folder check and
    // fails on reading. The file with bad bytes is refused before it is deleted, and so is kept.
    const std::vector<Case> cases = {
        {"a file of another folder", outside, -1, "ValueError: refused -model_as_str file", outside},
        {"a way out by ..", "../" + fs::path(outside).lexically_relative(dir_.path()).string(), -1,
         "ValueError: refused -model_as_str file", outside},
        {"a link to another folder", "link.py", -1, "ValueError: refused -model_as_str file", outside},
        {"a missing file", "none.py", -1, "FileNotFoundError: [Errno 2] No such file or directory", std::nullopt},
        {"a file that is not UTF-8", "latin1.py", -1, "UnicodeDecodeError: ", D("latin1.py")},
        {"a relative name in a sub-folder", "sub/stub.py", 0, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv level("VGFDEBUG", "info");
        logger_scope_.renew();
        // Calls the tool directly, because the fixture's own helper would write a stub file and
        // always pass its absolute name.
        const ToolResult r =
            tool("system_meter", {D("absent.py"), "model.pt", D("clean.csv"), "-model_as_str", c.name});
        EXPECT_EQ(r.status, c.status) << err_.str();
        if (!c.log.empty()) {
            EXPECT_NE(err_.str().find(c.log), std::string::npos) << err_.str();
            // The text before the first colon is the exception's type, and the printed error line
            // has to begin with the same one.
            const std::string type = c.log.substr(0, c.log.find(':'));
            EXPECT_TRUE(out_.str().starts_with(R"({"error_type": ")" + type + "\", ")) << out_.str();
        }
        if (c.kept) EXPECT_TRUE(fs::exists(*c.kept));
    }
    // The accepted stub in the sub-folder has been deleted like any other.
    EXPECT_FALSE(fs::exists(D("sub/stub.py")));
}

// The parser ends the tool before the state is opened or a predictor started, with status 0 for
// help and 2 for wrong words. Only help goes to the standard output.
TEST_F(SystemMeterTool, CommandLineRefusals) {
    struct Case {
        std::vector<std::string> words;
        int status;
        bool usage_on_out;
    };
    const std::vector<Case> cases = {
        {{"-h"}, 0, true},
        {{"a.py", "model.pt"}, 2, false},
        {{"a.py", "model.pt", "clean.csv", "-O", "x"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front());
        ScopedEnv level("VGFDEBUG", "info");
        logger_scope_.renew();
        const ToolResult r = tool("system_meter", c.words);
        EXPECT_EQ(r.status, c.status);
        // The position is 0, not just some match: the usage text has to open the output. For wrong
        // words it must not be there at all.
        EXPECT_EQ(out_.str().find("usage: "), c.usage_on_out ? 0 : std::string::npos);
        // The closing line is logged even though the parser ended the tool early.
        EXPECT_NE(err_.str().find(" Ending System Meter "), std::string::npos);
        EXPECT_FALSE(fs::exists(P("model.stx")));
        if (c.usage_on_out) EXPECT_NE(out_.str().find("Measure a system of data with its trained model"), std::string::npos);
    }
}

// The ridge fit y = -1.5 x + 5.5, rendered as a validation stub from the real
// regression template.
std::string regression_stub() {
    // One coefficient and an intercept are all the model has. The data of the test below lie
    // exactly on this line, so each error figure is 0 and r_squared is 1.
    const Json ctx = pyjson::loads(R"J({
        "header_str": "", "system_meter_str": "", "preprocess_required": true,
        "trainfile": ["train.csv"], "largest_value": 1.7014117331926443e+38, "ignore_cols": ["z"], "ignore_idxs": ["z"],
        "target": "'y'", "target_column": 1, "important_idxs": [0], "model_type": "'LR'",
        "n_attrs": 1, "model_cap": 1, "lr_coef": [-1.5], "lr_intercept": 5.5,
        "expected_numeric_cols": [true], "col_means": [2.0], "missing_markers": ["NA"],
        "list_of_cols_to_normalize": [], "pcatrue": false, "add_cleanfile_flag": true})J");
    templates::register_compiled_templates();
    return Reporting(nullptr, 0).print_predictor(&ctx, true);
}

TEST_F(SystemMeterTool, RegressionTemplateDocuments) {
    const std::string stub = regression_stub();
    // The in-memory patch looks for exactly this text. If the template wrote its guard
    // differently, the main part would not run under the module name used there.
    ASSERT_NE(stub.find("if __name__ == \"__main__\":"), std::string::npos);
    // -1.5 x + 5.5 is 4, 1 and -2 for x = 1, 3 and 5, so the fit is exact. The split files below
    // divide the same three rows into one and two.
    write_text(D("clean.csv"), "1,4\n3,1\n5,-2\n");
    write_text(D("train.csv"), "1,4\n");
    write_text(D("val.csv"), "3,1\n5,-2\n");
    const std::string exact =
        "\"root_mean_squared_error\": 0.0, \"mean_absolute_error\": 0.0, \"r_squared\": 1.0, "
        "\"relative_squared_error\": 0.0, \"relative_absolute_error\": 0.0";
    // Shared by the runs with and without a split, as both start from the clean run's figures and
    // differ from the ratio onwards.
    const std::string head = "{\"instance_count\": 3, \"regression_type\": \"LR\", " + exact +
                             ", \"model_capacity\": 1, \"generalization_ratio\": ";
    for (const bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory ? "in memory" : "child");
        // The first form leaves a state with a split behind; without the removal the second form
        // would begin with it.
        fs::remove(D("model.stx"));
        ASSERT_EQ(meter(stub, in_memory, {"-regression"}).status, 0) << err_.str();
        // 20 * log10(3) is about 9.54. Regression results have no overfitting, memorised share or
        // best-guess member.
        EXPECT_EQ(out_.str(), head + "3.0, \"split_train\": 1.0, \"split_val\": 1.0, "
                                     "\"resilience_to_noise\": 9.542425094393248}\n");

        // One training row: no label lies within the variance 0, so the ratio is 0.
        record_split(std::nullopt, 2.0 / 3.0);
        ASSERT_EQ(meter(stub, in_memory, {"-regression"}).status, 0) << err_.str();
        // The ratio is now the training run's 0, and the resilience follows it to -Infinity. The
        // odd last digit of split_train comes from computing 1 - 2/3 in doubles.
        EXPECT_EQ(out_.str(),
                  head + "0.0, \"training_stats\": {\"root_mean_squared_error\": 0.0, \"instance_count\": 1, "
                         "\"mean_absolute_error\": 0.0, \"r_squared\": 1.0, \"relative_squared_error\": 0.0, "
                         "\"relative_absolute_error\": 0.0}, "
                         "\"validation_stats\": {\"root_mean_squared_error\": 0.0, \"instance_count\": 2, "
                         "\"mean_absolute_error\": 0.0, \"r_squared\": 1.0, \"relative_squared_error\": 0.0, "
                         "\"relative_absolute_error\": 0.0}, "
                         "\"split_train\": 0.33333333333333337, \"split_val\": 0.6666666666666666, "
                         "\"resilience_to_noise\": -Infinity}\n");
        // Also shows that -Infinity survives saving and loading the state.
        EXPECT_EQ(pyjson::dumps(to_json(saved()["system_meter_dict"])) + "\n", out_.str());
    }
}

// A file name handed to an in-memory run names the same file there, whatever
// its bytes, as a name on a child's command line does.
TEST(InMemoryPredictorTest, FileNamesKeepTheirBytes) {
    testing_support::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    testing_support::LoggerScope loggers;
    // One predictor serves all the names, and the code reads whichever file its first argument
    // names.
    InMemoryPredictor predictor("import sys\nprint(open(sys.argv[1]).read())\n", logging::get_logger("names_test"));
    // The first two names are valid UTF-8 and the last two are not, so turning a name into text
    // and back must not lose or replace bytes.
    const std::vector<std::string> names = {"plain", "caf\xc3\xa9", "odd\xff\xfe", "\xed\xb3\xbf"};
    for (size_t i = 0; i < names.size(); ++i) {
        const fs::path folder = dir.path() / names[i];
        fs::create_directory(folder);
        // Each file holds its own index, so opening a wrong one would be noticed. run() strips the
        // line end that print adds.
        testing_support::write_text(folder / "data.csv", "file " + std::to_string(i));
        EXPECT_EQ(predictor.run({"stub.py", (folder / "data.csv").string()}), "file " + std::to_string(i))
            << names[i];
    }
}

// Ctrl-C to the process group reaches the interpreter running the predictor
// after the program that asked has ended: it ends without a word (a traceback
// there would follow the program's own abort message).
TEST(InMemoryPredictorTest, EndsQuietlyWhenInterruptedAfterTheProgramHasGone) {
    // Collects whatever the interpreter writes to its standard error once the forked process has
    // gone.
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    // The fork plays the program that goes away, while the test process stays to read the pipe.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(err[0]);
        ::dup2(err[1], 2);
        ::close(err[1]);
        // Waits until this process has gone, then takes a Ctrl-C.
        const std::string code =
            "import os, signal, time\n"
            "parent = os.getppid()\n"
            "for _ in range(1000):\n"
            "    if os.getppid() != parent:\n"
            "        break\n"
            "    time.sleep(0.01)\n"
            "os.kill(os.getpid(), signal.SIGINT)\n"
            "time.sleep(5)\n";
        // Never deleted on purpose: the destructor would kill the interpreter, which has to
        // outlive this process.
        auto* predictor = new InMemoryPredictor(code, logging::get_logger("quiet_test"));
        // run() blocks until the code answers, so it gets a thread of its own and this process can
        // end in the middle of the run.
        std::thread([predictor] {
            try {
                predictor->run({"stub.py"});
            } catch (...) {
            }
        }).detach();
        // Gives the run time to start. The process then ends without running destructors, which
        // leaves the interpreter alone with its loop; that loop waits up to about 10 seconds for
        // its parent to change.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::_exit(0);
    }
    ::close(err[1]);
    // Reaps the forked process only; the interpreter it started is not a child of the test and
    // cannot be waited for here.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The interpreter holds the pipe until it ends.
    std::string text;
    char buffer[4096];
    // read() returns 0 once every write end is closed. The test has closed its own, so the loop
    // lasts until the interpreter has ended and the text is complete.
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(err[0]);
    // A KeyboardInterrupt traceback, or a complaint about the lost connection, would show up here.
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace vgf::system_meter
