// The classifier predictor template: programs rendered from threshold, SVM,
// forest and network records, run with the reference interpreter on small
// tables and imported as modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/test_support.h"
#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using report_testing::Json;
using testing_support::ProgramRun;
using testing_support::ScratchDir;

// A raw row is x1, x2, the target t, then z (a column the model does not use).
Json base_context(const std::string& model_type, int n_classes, const Json& mapping) {
    // The column numbers here agree with each other and must change together. The target is raw
    // column 2, the model reads columns 0 and 1, and a row without its target holds 3 cells: x1,
    // x2 and z. The builders below overwrite just the fields their own model needs.
    Json ctx = pyjson::loads(R"J({
        "header_str": "", "system_meter_str": "", "add_cleanfile_flag": false, "preprocess_required": true,
        "trainfile": ["train.csv"], "largest_value": 1.7014117331926443e+38, "ignore_labels": [], "ignore_cols": ["z"], "ignore_idxs": ["z"],
        "target": "'t'", "target_column": 2, "important_idxs": [0, 1], "expected_feature_cols": 3,
        "n_attrs": 2, "model_cap": 10, "list_of_cols_to_normalize": [], "column_mappings": "",
        "pcatrue": false, "whiten": "", "pca_mean": [], "pca_components": [], "explained_variance": [],
        "energy_thresholds": "", "leaf_labels": "", "start_label": "", "default_label": "", "n_boosters": "",
        "logits_dict": "", "yes_children_dict": "", "split_feats_dict": "", "split_vals_dict": "",
        "w_h": [], "b_h": [], "w_o": [], "b_o": [], "n_output_logits": "",
        "svm_coef": null, "svm_intercept": null, "lr_coef": null, "lr_intercept": null})J");
    // The quotes belong to the value, because the template pastes it as a Python literal: "DT"
    // ends up as classifier_type = 'DT'. A test that compares this field with program output has
    // to allow for them.
    ctx["model_type"] = "'" + model_type + "'";
    ctx["n_classes"] = n_classes;
    ctx["mapping"] = mapping;
    return ctx;
}

// Maps a label to its class index. Predictions print the label, while clean rows and the JSON
// statistics use the index.
const Json kYesNo = Json::parse(R"({"no": 0, "yes": 1})");
const Json kABC = Json::parse(R"({"a": 0, "b": 1, "c": 2})");

// Threshold classifier: cuts at 6.0 and 13.5 on x1 + x2.
Json dt2() {
    // With two classes a single start_label is enough to name the regions. An energy of 7 lies
    // between the cuts and gets class 0, while 5 and 20 lie outside and get default_label 1. An
    // energy equal to a cut counts as below it, so 6 gives class 1.
    Json c = base_context("DT", 2, kYesNo);
    c["energy_thresholds"] = Json::parse("[6.0, 13.5]");
    c["start_label"] = 0;
    c["default_label"] = 1;
    return c;
}
Json dt3() {
    Json c = base_context("DT", 3, kABC);
    c["energy_thresholds"] = Json::parse("[6.0, 13.5]");
    // Label i belongs to the energies above cut i, and default_label covers those up to the first
    // cut. So 5 and 6 give class 1, 7 gives class 2 and 20 gives class 0.
    c["leaf_labels"] = Json::parse("[2.0, 0.0]");
    c["default_label"] = 1;
    return c;
}
// Class 1 when x1 > x2.
Json svm2() {
    Json c = base_context("SVM", 2, kYesNo);
    // Two classes need a single weight row, and the sign of the vote decides. For (4, 3) the vote
    // is 1, so class 1; for (3, 3) it is 0, which counts as class 0.
    c["svm_coef"] = Json::parse("[[1.0, -1.0]]");
    c["svm_intercept"] = Json::parse("[0.0]");
    return c;
}
// The class of the largest of x1, x2, -x1, -x2.
Json svm4() {
    Json c = base_context("SVM", 4, Json::parse(R"({"e": 0, "n": 1, "w": 2, "s": 3})"));
    // One weight row for each class, in class index order. (2, 3) scores 2, 3, -2 and -3, so class
    // 1 wins; (3, 3) ties classes 0 and 1, and the lower index is taken.
    c["svm_coef"] = Json::parse("[[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0]]");
    c["svm_intercept"] = Json::parse("[0.0, 0.0, 0.0, 0.0]");
    return c;
}
// Booster 0 (class 0) gives 1.0 when x1 < 5, else -1.0; booster 1 (class 1) 0.0.
Json rf2() {
    Json c = base_context("RF", 2, kYesNo);
    c["n_boosters"] = 2;
    // The trees are written as Python source text, since the template pastes them in as they
    // stand. Position 0 is the root: x1 < 5.0 goes to the yes child at position 1 with logit 1.0,
    // otherwise to position 2 with -1.0. A child of -1 marks a leaf. The arrays of one booster run
    // in parallel, so they must keep equal lengths.
    c["split_vals_dict"] = "{0: np.array([5.0, 0.0, 0.0]), 1: np.array([0.0])}";
    c["split_feats_dict"] = "{0: np.array([0, 0, 0]), 1: np.array([0])}";
    c["yes_children_dict"] = "{0: np.array([1, -1, -1]), 1: np.array([-1])}";
    c["logits_dict"] = "{0: np.array([0.0, 1.0, -1.0]), 1: np.array([0.0])}";
    return c;
}
// One logistic output: class 1 when x1 + x2 >= 10.
Json nn1() {
    Json c = base_context("NN", 2, kYesNo);
    // Without a hidden layer, w_h and b_h are the output layer itself, and w_o and b_o stay empty.
    // (4, 6) gives 4 + 6 - 10 = 0, which is already class 1; (4, 5) gives -1, class 0.
    c["w_h"] = Json::parse("[[1.0, 1.0]]");
    c["b_h"] = Json::parse("[-10.0]");
    c["n_output_logits"] = 1;
    return c;
}
// A hidden layer of two units and three logits: class a when x1 is the larger,
// b when x2 is, c when both are 0.
Json nn3() {
    Json c = base_context("NN", 3, kABC);
    c["w_h"] = Json::parse("[[1.0, 0.0], [0.0, 1.0]]");
    c["b_h"] = Json::parse("[0.0, 0.0]");
    // Hidden outputs of 2 and 3 give logits -1, 1 and -4.5, so b wins. With both at 0 the logits
    // are 0, 0 and 0.5, so c wins through its bias alone.
    c["w_o"] = Json::parse("[[1.0, -1.0], [-1.0, 1.0], [-1.0, -1.0]]");
    c["b_o"] = Json::parse("[0.0, 0.0, 0.5]");
    c["n_output_logits"] = 3;
    return c;
}

// Shared steps of these tests: a context is rendered to program text, the text is saved in the
// scratch folder, and the saved program is run there or imported by a check script. GoogleTest
// builds a new fixture for every test, so a test has to write the programs it needs itself.
class ClassifierPredictorTest : public report_testing::ReportTest {
protected:
    // Works on text alone, so a test can search the program or edit it before saving it.
    std::string render(const Json& ctx) { return Reporting(nullptr, 0).print_predictor(&ctx, false) + "\n"; }
    // Returns the full path, which a command line can use from any folder. A second call with the
    // same name replaces the program, which the table-driven tests rely on. Programs that a script
    // imports need names of their own, because the file name becomes the module name.
    std::string write_program(const Json& ctx, const std::string& name = "predictor.py") {
        const std::string path = (dir_.path() / name).string();
        testing_support::write_text(path, render(ctx));
        return path;
    }
    // Runs a Python check script in the scratch folder; it prints "ok" when every assert held.
    void expect_script_ok(const std::string& script) {
        testing_support::write_text(dir_.path() / "check.py", script);
        // Running inside the scratch folder is what lets a script that puts '.' on sys.path import
        // the programs saved beside it.
        const ProgramRun r = testing_support::run_program({VGF_PYTHON, "check.py"}, dir_.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
        // The status alone would accept a script that ended early without an error. Seeing "ok"
        // proves that it reached its last line.
        EXPECT_EQ(r.out, "ok\n");
    }
    ScratchDir dir_;
};

// Lines the program must hold and lines it must not.
struct LayoutCase {
    const char* what;
    Json ctx;
    // Pieces of text searched for as substrings. A leading newline ties a piece to the start of a
    // line, so "\nw =" does not match an indented assignment inside a function.
    std::vector<std::string> present, absent;
};

// Looks at the text only and starts no interpreter, so it shows which constants a model type
// brings along, not whether the program runs.
TEST_F(ClassifierPredictorTest, ProgramLayoutByModelType) {
    // With preprocessing turned off the program has no use for the marker constant, so
    // random_filler_value must not appear. The target is quoted Python text, hence '' rather than
    // nothing.
    Json plain = dt2();
    plain["preprocess_required"] = false;
    plain["target"] = "''";
    Json coded = nn1();
    coded["list_of_cols_to_normalize"] = Json::parse("[0]");
    // Python text again, as JSON cannot hold numeric keys. The list has one dictionary for each
    // entry of list_of_cols_to_normalize, in the same order.
    coded["column_mappings"] = "[{1.0: 0, 2.0: 1}]";
    // The absent lists matter as much as the present ones: they show that a program carries no
    // parts of another model type. The plain two-class DT, for instance, must hold neither the
    // serial fallback of the forest nor the normalize and transform steps.
    const std::vector<LayoutCase> cases = {
        {"DT, two classes", dt2(),
         {"#!/usr/bin/env python3\n#\n\n#\n\n# This source code requires Python 3.\n#\n\n\nimport sys\n",
          "\nenergy_thresholds = [6.0, 13.5]\nstart_label = 0\n\n\nclass PredictorError(Exception):",
          "\nrandom_filler_value = '", "\ntarget = 't'\n", "\nclassifier_type = 'DT'\n",
          "\nif __name__ == \"__main__\":\n", "\n    faulthandler.enable()\n"},
         {"leaf_labels =", "list_of_cols_to_normalize", "column_mappings", "default_to_serial", "__transform"}},
        {"DT, three classes", dt3(), {"\nleaf_labels = np.array([2.0, 0.0])\n"}, {"start_label ="}},
        {"no preprocessing, no target", plain, {"\ntarget = ''\n"}, {"random_filler_value"}},
        {"SVM, two classes", svm2(), {"\nw = np.array([[1.0, -1.0]])\nb = np.array([0.0])\n"}, {"ws =", "bs ="}},
        {"SVM, four classes", svm4(), {"\nws = np.array([[1.0, 0.0], ", "\nbs = np.array([0.0, 0.0, 0.0, 0.0])\n"},
         {"\nw =", "\nb ="}},
        {"forest", rf2(),
         {"\ntry:\n    import multiprocessing\n    var_dict = {}\n    default_to_serial = False\nexcept:\n"
          "    default_to_serial = True\n\nIOBUFF = 100000000\n",
          "\nright_children_dict = {0: np.array([1, -1, -1]), 1: np.array([-1])}\n"},
         {}},
        {"network without a hidden layer", nn1(), {"\nw_h = np.array([[1.0, 1.0]])\nb_h = np.array([-10.0])\n"},
         {"w_o =", "b_o ="}},
        {"network with a hidden layer", nn3(), {"\nw_o = np.array([[1.0, -1.0], ", "\nb_o = np.array([0.0, 0.0, 0.5])\n"},
         {}},
        {"rank-coded columns", coded,
         {"\nlist_of_cols_to_normalize = [0]\ncolumn_mappings = [{1.0: 0, 2.0: 1}]\n", "\n    arr = __normalize(arr)\n"},
         {}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = render(c.ctx);
        // A piece that spans several lines also fixes their order and spacing, while separate
        // pieces may appear in any order.
        for (const std::string& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line;
    }
}

// One command-line run and its exact results. The args come after the table name, and out and err
// are compared in full, so a stray warning on either stream fails the case.
struct RunCase {
    const char* what;
    Json ctx;
    std::string table;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Runs every case's program on its table; every program must parse and run.
void check_runs(ClassifierPredictorTest& t, const std::vector<RunCase>& cases,
                const std::function<std::string(const Json&)>& write, const std::filesystem::path& dir) {
    // Each case overwrites the program and the table of the one before it, so the cases do not
    // depend on one another. The writer comes in as a callback because write_program is a
    // protected member of the fixture and this is a free function.
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string program = write(c.ctx);
        // The name is part of the expected results: the program quotes it in messages such as
        // "Cannot read data.csv". It is passed as a relative name, so the run has to start in this
        // folder.
        testing_support::write_text(dir / "data.csv", c.table);
        std::vector<std::string> argv{VGF_PYTHON, program, "data.csv"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramRun r = testing_support::run_program(argv, dir.string());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    (void)t;
}

// The x1 + x2 sums are 5, 6, 7 and 20, which puts one row exactly on the first cut of the
// threshold models. The last cell holds a comma inside quotes, so echoing it correctly requires
// quoting it again.
const std::string kRaw = "x1,x2,z\n2,3,a\n3,3,b\n4,3,c\n10,10,\"d,e\"\n";

// The expected output for kRaw, row by row. It needs one label for each of the four rows, in table
// order, and does not check the count. The unused column z is echoed too, and the label follows as
// a new last column.
std::string predictions(const std::vector<std::string>& labels) {
    const std::vector<std::string> rows = {"2,3,a,", "3,3,b,", "4,3,c,", "10,10,\"d,e\","};
    std::string out = "x1,x2,z,Prediction\n";
    for (size_t i = 0; i < rows.size(); ++i) out += rows[i] + labels[i] + "\n";
    // The programs end their predictions with an empty line, so the text closes with two newlines.
    return out + "\n";
}

TEST_F(ClassifierPredictorTest, EachModelPredictsARawTable) {
    const std::string no_rows = "Cannot read data.csv: it holds no rows.\n";
    // The header is row 0, so a header that is too short is reported there and the first data row
    // is row 1. The first eight characters are "At row 0"; a case below cuts them off with
    // substr(8) and puts "At row 2" in front, since its empty line counts as row 1.
    const std::string row0 =
        "At row 0, your data contains 2 columns but 3 are required. The predictor's predict() method works on data "
        "that has the same feature columns in the same relative order as were present in the training CSV. This "
        "DOES NOT include the target column but DOES include features that are not used by the model but existed "
        "in the training CSV. We suggest confirming that the 1 unused features are present in the data. To receive "
        "a performance summary, instead of make predictions, see the predictor's validate() method.\n";
    // The exit status tells the failures apart: 1 for a cell that cannot be used, 5 for a wrong
    // number of columns, 7 for a table without rows. All of them leave standard output empty. With
    // -trim the z column is dropped from the output, and with -headerless no header line is
    // written either.
    check_runs(
        *this,
        {
            // energies 5, 6, 7 and 20 against the cuts 6.0 and 13.5
            {"DT, two classes", dt2(), kRaw, {}, 0, predictions({"yes", "yes", "no", "yes"}), ""},
            {"DT, three classes", dt3(), kRaw, {}, 0, predictions({"b", "b", "c", "a"}), ""},
            {"SVM, a vote of 0 is class 0", svm2(), kRaw, {}, 0, predictions({"no", "no", "yes", "no"}), ""},
            {"SVM, four classes, first on a tie", svm4(), kRaw, {}, 0, predictions({"n", "e", "e", "e"}), ""},
            {"forest", rf2(), kRaw, {}, 0, predictions({"no", "no", "no", "yes"}), ""},
            {"network, an output of 0 is class 1", nn1(), "x1,x2,z\n4,6,a\n4,5,b\n", {}, 0,
             "x1,x2,z,Prediction\n4,6,a,yes\n4,5,b,no\n\n", ""},
            {"network with a hidden layer", nn3(), "x1,x2,z\n2,3,a\n3,2,b\n0,0,c\n", {}, 0,
             "x1,x2,z,Prediction\n2,3,a,b\n3,2,b,a\n0,0,c,c\n\n", ""},
            {"-trim and -headerless", dt2(), "2,3,a\n10,10,b\n", {"-trim", "-headerless"}, 0, "2,3,yes\n10,10,yes\n\n",
             ""},
            {"-trim keeps the used header cells", svm2(), "x1,x2,z\n4,3,c\"d\n", {"-trim"}, 0,
             "x1,x2,Prediction\n4,3,yes\n\n", ""},
            {"a quote is quoted as a CSV writer quotes it", svm2(), "x1,x2,z\n4,3,c\"d\n", {}, 0,
             "x1,x2,z,Prediction\n4,3,\"c\"\"d\",yes\n\n", ""},
            {"text cells are CRC-32 codes, the marker is empty", dt2(),
             "x1,x2,z\nba8db6eb493e918dd0b9b7facc14a63caf0749d4510adbd022df4c13b8ba8f5f,3,a\nabc,0,b\n", {}, 0,
             // 0 + 3 is below the first cut; crc32("abc") = 891568578 is above the last
             "x1,x2,z,Prediction\nba8db6eb493e918dd0b9b7facc14a63caf0749d4510adbd022df4c13b8ba8f5f,3,a,yes\nabc,0,b,yes\n\n",
             ""},
            {"a NaN cell", dt2(), "x1,x2,z\n1,NaN,a\n", {}, 1, "", "At row 1, column 'x2': NaN value found. Aborting.\n"},
            {"a header one column short", dt2(), "x1,x2\n1,2,a\n", {}, 5, "", row0},
            {"an empty line still counts", dt2(), "x1,x2,z\n\n1,2\n", {}, 5, "",
             "At row 2" + row0.substr(8)},
            {"an empty table", dt2(), "", {}, 7, "", no_rows},
            {"an empty headerless table", dt2(), "", {"-headerless"}, 7, "", no_rows},
        },
        [&](const Json& ctx) { return write_program(ctx); }, dir_.path());
}

// Each model's validation stub on the clean form of the raw table above: rows
// of numbers with the class index last, here always the predicted class.
TEST_F(ClassifierPredictorTest, EachStubValidatesCleanRows) {
    struct Case {
        const char* what;
        Json ctx;
        // The class index each model predicts for the four rows, in row order. A change to a model
        // builder has to be carried over here, or number_correct drops below 4.
        std::vector<int> classes;
    };
    // The (3, 3) row is a tie for several models. The two-class SVM votes 0 and gives class 0; the
    // hidden-layer network has equal logits for its first two classes and also gives 0, the first
    // of them.
    const std::vector<Case> cases = {
        {"DT, two classes", dt2(), {1, 1, 0, 1}}, {"DT, three classes", dt3(), {1, 1, 2, 0}},
        {"SVM, two classes", svm2(), {0, 0, 1, 0}}, {"SVM, four classes", svm4(), {1, 0, 0, 0}},
        {"forest", rf2(), {0, 0, 0, 1}},          {"network", nn1(), {0, 0, 0, 1}},
        {"network with a hidden layer", nn3(), {1, 0, 0, 0}},
    };
    // Clean rows carry only the columns the model uses, so z is gone and the class index follows
    // x2 directly.
    const std::vector<std::string> rows = {"2,3,", "3,3,", "4,3,", "10,10,"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json ctx = c.ctx;
        // This flag turns the rendered program into the stub, which takes rows that are already
        // numbers instead of raw cells.
        ctx["add_cleanfile_flag"] = true;
        const std::string stub = write_program(ctx, "stub.py");
        std::string clean;
        for (size_t i = 0; i < rows.size(); ++i) clean += rows[i] + std::to_string(c.classes[i]) + "\n";
        testing_support::write_text(dir_.path() / "clean.csv", clean);
        ProgramRun r = testing_support::run_program({VGF_PYTHON, stub, "clean.csv", "-validate", "-headerless", "-json"},
                                                    dir_.path().string());
        // An assertion that ends the test, because the output is parsed next and a failed run
        // leaves no document to parse.
        ASSERT_EQ(r.status, 0) << r.err;
        const Json doc = pyjson::loads(r.out);
        EXPECT_EQ(doc["instance_count"], 4);
        EXPECT_EQ(doc["number_correct"], 4);
        // The context value still has its Python quotes, while the document holds the bare name.
        // The comparison therefore puts the quotes back around the name.
        const std::string quoted = ctx["model_type"];
        EXPECT_EQ("'" + doc["classifier_type"].get<std::string>() + "'", quoted);

        // A class index without a label.
        testing_support::write_text(dir_.path() / "clean.csv", "1,1,7\n");
        // The largest index in any of the maps is 3, so 7 has no label for every model. The
        // message carries no row number here, unlike the one for a raw table.
        r = testing_support::run_program({VGF_PYTHON, stub, "clean.csv", "-validate", "-headerless", "-json"},
                                         dir_.path().string());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Label 7 key does not exist\n");
    }
}

// The stub validated on 100 clean rows: 60 of class 0, 40 of class 1, 90 right.
std::string worked_example_rows() {
    std::string rows;
    auto add = [&](const std::string& row, int n) {
        for (int i = 0; i < n; ++i) rows += row + "\n";
    };
    // The sum 8 lies between the cuts 6.0 and 13.5, which is class 0.
    add("4,4,0", 55);  // bin 0: class 0, right
    add("1,1,0", 5);   // below the cuts: class 1, wrong
    // The sum 20 is above the last cut and gives class 1, right. The 4,4 rows added next give
    // class 0 again, wrong for their class 1. Together that makes 55 + 35 = 90 right out of 100.
    add("10,10,1", 35);
    add("4,4,1", 5);
    return rows;
}

// Compared character for character, so key order and the last digits count. The best guess is
// 60/100, and the improvement is 0.9 - 0.6. The generalization ratio equals 90 * 0.97095 / 10,
// right answers times label entropy over capacity. For class 0, TPR is 55/60, TNR is 35/40 and TS
// is 55/(55 + 5 + 5).
const std::string kWorkedDocument =
    R"({"instance_count": 100, "classifier_type": "DT", "classes": 2, "number_correct": 90, )"
    R"("accuracy": {"best_guess": 0.6, "improvement": 0.3, "model_accuracy": 0.9}, "model_capacity": 10, )"
    R"("generalization_ratio": 8.73855535009202, "model_efficiency": 3.0, )"
    R"("shannon_entropy_of_labels": 0.9709505944546688, "class_balance": [0.6, 0.4], )"
    R"("confusion_matrix": [[55, 5], [5, 35]], "multiclass_stats": {"0": {"TP": 55, "FN": 5, "TN": 35, "FP": 5, )"
    R"("TPR": 0.9166666666666666, "TNR": 0.875, "PPV": 0.9166666666666666, "NPV": 0.875, )"
    R"("F1": 0.9166666666666666, "TS": 0.8461538461538461}, "1": {"TP": 35, "FN": 5, "TN": 55, "FP": 5, )"
    R"("TPR": 0.875, "TNR": 0.9166666666666666, "PPV": 0.875, "NPV": 0.9166666666666666, "F1": 0.875, )"
    R"("TS": 0.7777777777777778}}})"
    "\n";

// The report is kept in three pieces because a run without scipy prints the first and the last but
// not the matrix. The possible improvement is what the best guess leaves over: 100 - 60 = 40.
const std::string kWorkedReport =
    "Classifier Type:                    Decision Tree\n"
    "System Type:                        2-way classifier\n"
    "\n"
    "Accuracy:\n"
    "    Best-guess accuracy:            60.00%\n"
    "    Model accuracy:                 90.00% (90/100 correct)\n"
    "    Improvement over best guess:    30.00% (of possible 40.0%)\n"
    "\n"
    "Model capacity (MEC):               10 bits\n"
    "Generalization ratio:               8.74 bits/bit\n";
// Rows are the actual classes and columns the predicted ones: 5 rows of class "no" were predicted
// "yes".
const std::string kWorkedMatrix =
    "\n"
    "Confusion Matrix:\n"
    "\n"
    "     Actual | Predicted\n"
    "    ------- | ---------\n"
    "         no |  55   5 \n"
    "        yes |   5  35 \n";
// The counts stand in the order TP, FP, TN, FN here, while the JSON document lists TP, FN, TN, FP.
const std::string kWorkedClasses =
    "\n"
    "Accuracy by Class:\n"
    "\n"
    "     target | TP  FP  TN  FN      TPR      TNR      PPV      NPV       F1       TS\n"
    "    ------- | --  --  --  --  -------  -------  -------  -------  -------  -------\n"
    "         no | 55   5  35   5    91.67%    87.50%    91.67%    87.50%    91.67%    84.62%\n"
    "        yes | 35   5  55   5    87.50%    91.67%    87.50%    91.67%    87.50%    77.78%\n";

// Expected on standard error, so the JSON document on standard output can still be parsed.
const std::string kScipyNote =
    "Note: If you install scipy (https://www.scipy.org) this predictor generates a confusion matrix. Try 'python3 "
    "-m pip install scipy'.\n";

TEST_F(ClassifierPredictorTest, ValidationOutputsOfTheWorkedExample) {
    Json stub_ctx = dt2();
    stub_ctx["add_cleanfile_flag"] = true;
    const std::string stub = write_program(stub_ctx, "stub.py");
    testing_support::write_text(dir_.path() / "clean.csv", worked_example_rows());
    const std::vector<std::string> validate{VGF_PYTHON, stub, "clean.csv", "-validate", "-headerless"};
    // A copy with one more argument, so both output forms come from the same program and the same
    // rows.
    std::vector<std::string> as_json = validate;
    as_json.push_back("-json");

    ProgramRun r = testing_support::run_program(as_json, dir_.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kWorkedDocument);
    EXPECT_EQ(r.err, "");
    r = testing_support::run_program(validate, dir_.path().string());
    EXPECT_EQ(r.out, kWorkedReport + kWorkedMatrix + kWorkedClasses);

    // Without the sparse-matrix library: no matrix, complete statistics.
    const auto no_scipy = dir_.path() / "no_scipy" / "scipy";
    // A package named scipy that raises ImportError takes the place of a real one. Folders on
    // PYTHONPATH are searched before the installed packages, so the import fails whether or not
    // scipy is installed on the machine.
    std::filesystem::create_directories(no_scipy);
    testing_support::write_text(no_scipy / "__init__.py", "raise ImportError('no scipy here')\n");
    // The path names the folder that contains the scipy package, not the package folder itself;
    // otherwise the import would not find it.
    const testing_support::EnvChanges env{{"PYTHONPATH", (dir_.path() / "no_scipy").string()}};
    r = testing_support::run_program(as_json, dir_.path().string(), "", env);
    std::string without = kWorkedDocument;
    // 18 is the length of the matrix text being replaced. Everything else in the document must
    // stay the same, which shows that the class statistics do not depend on the matrix.
    without.replace(without.find("[[55, 5], [5, 35]]"), 18, "[]");
    EXPECT_EQ(r.out, without);
    EXPECT_EQ(r.err, kScipyNote);
    r = testing_support::run_program(validate, dir_.path().string(), "", env);
    EXPECT_EQ(r.out, kWorkedReport + kWorkedClasses);

    // Two right out of three is truncated: 66.66 %.
    testing_support::write_text(dir_.path() / "three.csv", "4,4,0\n10,10,1\n1,1,0\n");
    // The sums 8 and 20 give classes 0 and 1, both right. The sum 2 is below the cuts and gives
    // class 1 where the row says 0, so two of three are right.
    r = testing_support::run_program({VGF_PYTHON, stub, "three.csv", "-validate", "-headerless", "-json"},
                                     dir_.path().string());
    const Json doc = pyjson::loads(r.out);
    // Rounding would give 0.6667. The value is cut off after four decimals, and the text report
    // below must show the same cut as 66.66%.
    EXPECT_EQ(doc["accuracy"]["model_accuracy"], 0.6666);
    r = testing_support::run_program({VGF_PYTHON, stub, "three.csv", "-validate", "-headerless"}, dir_.path().string());
    EXPECT_NE(r.out.find("    Model accuracy:                 66.66% (2/3 correct)\n"), std::string::npos) << r.out;

    // The stub reads only clean rows; predictions from it fail.
    r = testing_support::run_program({VGF_PYTHON, stub, "three.csv"}, dir_.path().string());
    // Without -validate the stub takes the prediction path and ends in its last handler, which
    // returns 255 and names only the exception type.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "An unknown exception of type TypeError occurred.\n");
}

TEST_F(ClassifierPredictorTest, ValidationOfRawTablesWithManyClasses) {
    // A long label widens the first columns; class "s" has no row.
    Json ctx = svm4();
    ctx["mapping"] = Json::parse(R"({"east-ish": 0, "n": 1, "w": 2, "s": 3})");
    // Rows with this label are left out before anything is counted, so they affect neither the
    // accuracy nor the class shares.
    ctx["ignore_labels"] = Json::parse(R"(["skip"])");
    // Traced by the largest of x1, x2, -x1 and -x2: (5, 1) is class 0, right; (1, 5) is class 1,
    // right; (-5, 1) is class 2, right, though its label is written with quotes and a space; the
    // second (1, 5) is labelled w but predicted n, wrong. The last row is ignored, which leaves 3
    // right out of 4.
    const std::string table = "x1,x2,t,z\n5,1,east-ish,a\n1,5,n,b\n-5,1,' w',c\n1,5,w,d\n0,0,skip,e\n";
    const std::string program = write_program(ctx);
    testing_support::write_text(dir_.path() / "data.csv", table);
    ProgramRun r = testing_support::run_program({VGF_PYTHON, program, "data.csv", "-validate", "-json"},
                                                dir_.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = pyjson::loads(r.out);
    EXPECT_EQ(doc["instance_count"], 4);
    EXPECT_EQ(doc["number_correct"], 3);
    // Shares of the rows kept (the ignored row left out); no entry for "s".
    EXPECT_EQ(doc["class_balance"], Json::parse("[0.25, 0.25, 0.5]"));
    // The third row is class w: one of its rows was predicted n and one w. Class "s" keeps a row
    // and a column of zeros, although class_balance has no entry for it.
    EXPECT_EQ(doc["confusion_matrix"], Json::parse("[[1, 0, 0, 0], [0, 1, 0, 0], [0, 1, 1, 0], [0, 0, 0, 0]]"));
    // With no row of class "s", TP and FN are null and so are the rates built on them. The four
    // other rows were all predicted as something else, giving TN 4, FP 0 and a TNR of 1.0.
    EXPECT_EQ(doc["multiclass_stats"]["3"],
              Json::parse(R"({"TP": null, "FN": null, "TN": 4, "FP": 0, "TPR": null, "TNR": 1.0, "PPV": null,
                              "NPV": null, "F1": null, "TS": null})"));

    r = testing_support::run_program({VGF_PYTHON, program, "data.csv", "-validate"}, dir_.path().string());
    EXPECT_NE(r.out.find("System Type:                        4-way classifier\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Classifier Type:                    Support Vector Machine (Linear Kernel)\n"),
              std::string::npos);
    // The eight characters of "east-ish" set the width of the first column, and the heading is
    // aligned to the right within it.
    EXPECT_NE(r.out.find("\n      Actual | Predicted\n    -------- | -----------\n    east-ish |  1  0  0  0 \n"),
              std::string::npos)
        << r.out;
    // The table prints an undefined count as None and an undefined rate as N/A, where the JSON
    // document has null for both.
    EXPECT_NE(r.out.find("\n           s | None   0   4  None      N/A   100.00%      N/A      N/A      N/A      N/A\n"),
              std::string::npos)
        << r.out;

    // A label the class map lacks, a header-only table, a missing target column.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> failures = {
        {"x1,x2,t,z\n5,1,up,a\n", {2, "Label up key does not exist (row 1)\n"}},
        {"x1,x2,t,z\n", {7, "Cannot validate data.csv: it holds no rows to validate.\n"}},
        {"x1,x2,z\n5,1,a\n",
         {5, "At row 0, your data contains 3 columns but 4 are required. The predictor's validate() method works on "
             "data that has the same columns in the same order as were present in the training CSV. This includes the "
             "target column and features that are not used by the model but existed in the training CSV. We suggest "
             "confirming that the 1 unused features are present in the data. To make predictions, see the "
             "predictor's predict() method.\n"}},
    };
    // A failing run must print nothing on standard output even with -json, so a reader never
    // receives half a document. The expected column count is 4 here, one more than for
    // predictions, because the target is included.
    for (const auto& [bad, expected] : failures) {
        SCOPED_TRACE(bad);
        testing_support::write_text(dir_.path() / "data.csv", bad);
        r = testing_support::run_program({VGF_PYTHON, program, "data.csv", "-validate", "-json"}, dir_.path().string());
        EXPECT_EQ(r.status, expected.first);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected.second);
    }
}

// A program whose command line reads `rows` rows at a time (and flushes its
// output buffer after `iobuff` entries, when given).
std::string with_blocks(std::string text, int rows, int iobuff = 0) {
    // The surrounding newlines make the search match the whole assignment line. If the template
    // words it differently, the expectation fails and the text comes back unchanged, which avoids
    // calling replace with npos and its exception.
    const std::string block = "\nBLOCK_ROWS = 50000\n";
    const size_t at = text.find(block);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, block.size(), "\nBLOCK_ROWS = " + std::to_string(rows) + "\n");
    // Zero leaves the buffer line alone, so most callers run with the limit the template wrote.
    if (iobuff > 0) {
        const std::string buffer = "\nIOBUFF = 100000000\n";
        const size_t b = text.find(buffer);
        EXPECT_NE(b, std::string::npos);
        if (b != std::string::npos) text.replace(b, buffer.size(), "\nIOBUFF = " + std::to_string(iobuff) + "\n");
    }
    return text;
}

// Tables longer than a block give what the whole table read at once gives:
// predictions, echoed cells, statistics, and the first error with no output.
TEST_F(ClassifierPredictorTest, BlocksGiveTheOutputOfTheWholeTable) {
    // Eleven data rows and one empty line, enough to fill several blocks of 3. Spellings such as
    // -0, 007, 1e1, +3 and .5 would show if a cell were echoed from its number instead of its
    // text. The only quoted comma sits in z, after the target, and drop_target depends on that.
    const std::string labelled =
        "x1,x2,t,z\n2,3,c,a\n3,3,b,b\n\n4,3,a,c\n10,10,a,\"d,e\"\n1.5,-2,b,f\n-0,007,c,g\n0.25,1e1,a,h\n"
        "abc,2,b,i\n5,5,skip,j\n+3,.5,c,k\n8,1,a,l\n";
    // Builds the prediction table from the labelled one by cutting the third cell of every line,
    // header included. Lines are collected up to each newline, so the table has to end with one or
    // its last line is lost.
    auto drop_target = [](const std::string& table) {
        std::string out, line;
        for (size_t i = 0; i < table.size(); ++i) {
            if (table[i] != '\n') {
                line += table[i];
                continue;
            }
            // An empty line has no commas to search for, but it must stay in the table because it
            // counts in row numbers.
            if (!line.empty()) {
                // a is the second comma and b the third. Erasing from a up to b removes the target
                // with one comma: "2,3,c,a" becomes "2,3,a".
                const size_t a = line.find(',', line.find(',') + 1), b = line.find(',', a + 1);
                line.erase(a, b - a);
            }
            out += line + "\n";
            line.clear();
        }
        return out;
    };
    const std::string unlabelled = drop_target(labelled);
    // Changes the last occurrence of a piece of text, by which the cases place an error in the
    // final block. The piece must occur in the table, since replace throws when given npos.
    auto late = [&](const std::string& table, const std::string& from, const std::string& to) {
        std::string t = table;
        const size_t at = t.rfind(from);
        t.replace(at, from.size(), to);
        return t;
    };
    struct Case {
        const char* what;
        std::string table;
        std::vector<std::string> args;
        int iobuff;
    };
    // The names take part in the check at the end of the loop: one that starts with "a " and does
    // not mention a buffer must fail. Keep this in mind when renaming or adding cases. Two cases
    // hold two errors each, so that reading in blocks has to report the same one as reading the
    // whole table.
    const std::vector<Case> cases = {
        {"predict", unlabelled, {}, 0},
        {"-trim", unlabelled, {"-trim"}, 0},
        {"-headerless", unlabelled.substr(unlabelled.find('\n') + 1), {"-headerless"}, 0},
        {"a buffer flushed now and then", unlabelled, {}, 9},
        {"a buffer flushed at every row", unlabelled, {"-trim"}, 1},
        {"-validate", labelled, {"-validate"}, 0},
        {"-validate -json", labelled, {"-validate", "-json"}, 0},
        {"a late row one column short", late(unlabelled, "8,1,l", "8,1"), {}, 0},
        {"a late NaN cell", late(unlabelled, "8,1,l", "8,nan,l"), {}, 0},
        {"a NaN cell before a short row", late(late(unlabelled, "8,1,l", "8,1"), "2,3,a", "NaN,3,a"), {}, 0},
        {"a late unknown label", late(labelled, "8,1,a,l", "8,1,up,l"), {"-validate"}, 0},
        {"an unknown label before a NaN cell", late(late(labelled, "8,1,a,l", "nan,1,a,l"), "2,3,c,a", "2,3,up,a"),
         {"-validate", "-json"}, 0},
    };
    // The positions are used just below: 1 is svm4 and 2 is rf2. Their maps are replaced so that
    // they share label names with the table.
    std::vector<std::pair<std::string, Json>> models = {{"dt3", dt3()}, {"svm4", svm4()}, {"rf2", rf2()}, {"nn3", nn3()}};
    models[1].second["mapping"] = Json::parse(R"({"a": 0, "b": 1, "c": 2, "s": 3})");
    // Only svm4 ignores "skip". For dt3 and nn3 that label is unknown, and for rf2 the "c" of the
    // first row is too, so their -validate cases compare the reported error rather than
    // statistics.
    models[1].second["ignore_labels"] = Json::parse(R"(["skip"])");
    models[2].second["mapping"] = Json::parse(R"({"a": 0, "b": 1})");
    for (const auto& [name, ctx] : models) {
        const std::string text = render(ctx);
        for (const Case& c : cases) {
            SCOPED_TRACE(name + ": " + c.what);
            // Both programs come from the same text and differ in block size alone. 50000 rows
            // take in the whole table at once, while 3 split it up. The buffer limit is the same
            // for both, so any difference comes from the blocks.
            testing_support::write_text(dir_.path() / "whole.py", with_blocks(text, 50000, c.iobuff));
            testing_support::write_text(dir_.path() / "blocks.py", with_blocks(text, 3, c.iobuff));
            testing_support::write_text(dir_.path() / "data.csv", c.table);
            std::vector<std::string> whole{VGF_PYTHON, "whole.py", "data.csv"}, blocks{VGF_PYTHON, "blocks.py", "data.csv"};
            whole.insert(whole.end(), c.args.begin(), c.args.end());
            blocks.insert(blocks.end(), c.args.begin(), c.args.end());
            const ProgramRun w = testing_support::run_program(whole, dir_.path().string());
            const ProgramRun b = testing_support::run_program(blocks, dir_.path().string());
            EXPECT_EQ(b.status, w.status) << b.err;
            EXPECT_EQ(b.out, w.out);
            EXPECT_EQ(b.err, w.err);
            // The errors sit in late rows in most failing cases, so this shows that the results of
            // earlier blocks are held back until the whole table has been read.
            if (w.status != 0) EXPECT_EQ(b.out, "");
            // rfind with position 0 tests whether the name starts with "a ". Without this check,
            // two programs that both accepted a bad table would still pass as equal.
            if (std::string(c.what).rfind("a ", 0) == 0 && std::string(c.what).find("buffer") == std::string::npos) {
                EXPECT_NE(w.status, 0);
            }
        }
    }
}

// Clean rows of the validation stub, a block at a time.
TEST_F(ClassifierPredictorTest, StubValidatesCleanRowsInBlocks) {
    Json ctx = dt2();
    ctx["add_cleanfile_flag"] = true;
    const std::string text = render(ctx);
    testing_support::write_text(dir_.path() / "whole.py", text);
    // 7 does not divide 100, so the last block is a short one: 14 full blocks and 2 rows left
    // over.
    testing_support::write_text(dir_.path() / "blocks.py", with_blocks(text, 7));
    const std::string rows = worked_example_rows();
    // The bad row comes after the 100 good ones and so falls into the last block, when the counts
    // of the earlier blocks have already been added up.
    const std::vector<std::pair<const char*, std::string>> tables = {
        {"the worked example", rows},
        {"a late class index without a label", rows + "1,1,7\n"},
        {"a late row that is no number", rows + "1,x,1\n"},
        {"a late row of another length", rows + "1,1\n"},
    };
    for (const auto& [what, table] : tables) {
        SCOPED_TRACE(what);
        testing_support::write_text(dir_.path() / "clean.csv", table);
        // Both output forms are run, as the report and the JSON document are each built from the
        // counts gathered across blocks.
        for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-json"}}) {
            std::vector<std::string> whole{VGF_PYTHON, "whole.py", "clean.csv", "-validate", "-headerless"};
            std::vector<std::string> blocks{VGF_PYTHON, "blocks.py", "clean.csv", "-validate", "-headerless"};
            whole.insert(whole.end(), extra.begin(), extra.end());
            blocks.insert(blocks.end(), extra.begin(), extra.end());
            const ProgramRun w = testing_support::run_program(whole, dir_.path().string());
            const ProgramRun b = testing_support::run_program(blocks, dir_.path().string());
            EXPECT_EQ(b.status, w.status);
            EXPECT_EQ(b.out, w.out);
            EXPECT_EQ(b.err, w.err);
        }
    }
}

// Cells read as whole columns hold the very float64 values the cell-by-cell
// reading gives; every other cell is left to it.
TEST_F(ClassifierPredictorTest, PlainNumbersReadAsCellByCell) {
    write_program(dt2(), "dt2.py");
    // __plain_numbers takes a flat list of cells and a row count, and returns a float64 array or
    // None. A single cell it does not handle makes it give up the whole list, as the ['1', cell,
    // '2', '3'] check shows. Values are compared through hex() and tobytes(), because == would
    // treat -0.0 and 0.0 as equal. Numbers past the model's limit also return None, so that
    // __convert is the one to raise the error.
    const std::string script = R"PY(
import sys
sys.path.insert(0, '.')
import numpy as np
import dt2
plain = getattr(dt2, '__plain_numbers')
convert = getattr(dt2, '__convert')
read = ['0', '-0', '-000', '+0', '-0.0', '-0e5', '-0.0000', '7', '+7', '-7', '007', '-007', '0.0', '1.5', '-1.5', '.5', '5.', '1e3', '1E-3', '-2.5e+10', '1e-320',
        '123456789012345678901234567890', '-9007199254740993', '9007199254740993', '18446744073709551617',
        '0.1', '2.2250738585072014e-308', '1.7014117331926443e38', '9' * 38, '0' * 400 + '1', '1' + '0' * 37]
# numbers past the largest a model takes, as the run refuses them
refused = ['1.7976931348623157e308', '9' * 300, '1' + '0' * 308, '1.8e38', '-1e39', '9' * 39]
left = ['', 'nan', 'NaN', 'inf', '-inf', '1e400', '9' * 309 + '0', '9' * 5000,
        '1_000', ' 1', '1 ', '1\n', '\u0661', '\uff11', '0x10', '1-2', 'e5', '.', '-', '1.2.3', 'abc', '1,5', '"1"',
        dt2.random_filler_value]
for cell in read:
    got = plain([cell], 1)
    assert got is not None, cell
    want = float(convert(cell))
    assert got.dtype == np.float64 and got.shape == (1, 1), cell
    assert got[0, 0].hex() == want.hex(), (cell, got[0, 0].hex(), want.hex())
for cell in refused:
    assert plain([cell], 1) is None, cell
    try:
        convert(cell)
        assert False, cell
    except dt2.PredictorError as e:
        assert e.code == 1, cell
for cell in left:
    assert plain([cell], 1) is None, cell
    assert plain(['1', cell, '2', '3'], 2) is None, cell
# a block with a cell left to the slow reading is read cell by cell, same result
rng = np.random.default_rng(5)
cells = ['%.17g' % v for v in rng.normal(size=300) * 10.0 ** rng.integers(-30, 30, size=300)]
cells += [str(int(v)) for v in rng.integers(-10 ** 15, 10 ** 15, size=100)]
got = plain(cells, 100)
want = np.array([float(convert(c)) for c in cells]).reshape(100, 4)
assert got.tobytes() == want.tobytes()
rows = [[c, c, 'z'] for c in cells] + [['-0', '-0.0', 'z'], ['1', 'abc', 'z']]
clean = getattr(dt2, '__clean_rows')
assert clean(np.array(rows, dtype=str)).tobytes() == getattr(dt2, '__preprocess_and_clean_in_memory')(np.array(rows, dtype=str)).tobytes()
assert clean(np.array(rows[:-1], dtype=str)).tobytes() == getattr(dt2, '__preprocess_and_clean_in_memory')(np.array(rows[:-1], dtype=str)).tobytes()
print('ok')
)PY";
    // The script's final asserts cover both routes of __clean_rows: with the 'abc' row the block
    // has to be read cell by cell, and without it every used cell is a plain number. Both must
    // give the same bytes as the slow function.
    expect_script_ok(script);
}

// What reaches the last handler is named with its own text; the stub's
// handler keeps the bare line.
TEST_F(ClassifierPredictorTest, TheLastHandlerNamesTheCause) {
    for (const bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "stub" : "predictor");
        Json ctx = dt2();
        ctx["add_cleanfile_flag"] = clean;
        std::string text = render(ctx);
        // The raise is put in as the first statement of __main, so no argument is looked at before
        // it and x.csv does not have to exist.
        const std::string main = "\ndef __main():\n";
        // Checked before the edit, since replace would throw on npos and hide the real reason for
        // the failure.
        ASSERT_NE(text.find(main), std::string::npos);
        text.replace(text.find(main), main.size(), main + "    raise RuntimeError('the cause')\n");
        testing_support::write_text(dir_.path() / "failing.py", text);
        const ProgramRun r = testing_support::run_program({VGF_PYTHON, "failing.py", "x.csv"}, dir_.path().string());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, clean ? "An unknown exception of type RuntimeError occurred.\n"
                               : "An unknown exception of type RuntimeError occurred. the cause\n");
    }
}

// The programs imported as modules: the functions behind the command line.
TEST_F(ClassifierPredictorTest, ImportedFunctions) {
    write_program(dt2(), "dt2.py");
    write_program(svm2(), "svm2.py");
    write_program(rf2(), "rf2.py");
    write_program(nn1(), "nn1.py");
    Json coded = nn3();
    // Column 5 lies outside the two columns of the model. The script expects it to be passed over
    // without an error, leaving column 1 unchanged.
    coded["list_of_cols_to_normalize"] = Json::parse("[0, 5]");
    coded["column_mappings"] = "[{7.0: 0, 9.0: 1}, {1.0: 0}]";
    coded["pcatrue"] = true;
    coded["whiten"] = true;
    // The transform subtracts the mean, projects on the components and divides by the root of the
    // variance. [3, 4] becomes [2, 4], then [4, 2], then [4/2, 2/1] = [2, 2], as the script
    // asserts.
    coded["pca_mean"] = Json::parse("[1.0, 0.0]");
    coded["pca_components"] = Json::parse("[[0.0, 1.0], [1.0, 0.0]]");
    coded["explained_variance"] = Json::parse("[4.0, 1.0]");
    write_program(coded, "coded.py");
    Json unmapped = dt2();
    // With an empty map there are no label names, so the predicted index itself becomes the label,
    // as text: '0' and '1'. The clean flag lets the module take arrays of numbers directly.
    unmapped["mapping"] = Json::object();
    unmapped["add_cleanfile_flag"] = true;
    write_program(unmapped, "unmapped.py");
    // Every program defines its own PredictorError class, so the helper has to catch the class of
    // each module. In the rank coding 7 has code 0 and 9 has code 1, so 8 gives 0.5 and 7.5 gives
    // 0.25. The forest's logits for x1 = 1 are 1 and 0, hence probabilities 1 / (1 + exp(-1)) and
    // 1 / (1 + exp(1)). In __confusion_matrix the actual labels come first: a prediction outside
    // the map is not in the matrix, but counts as FN for the actual class.
    const std::string script = R"PY(
import sys
sys.path.insert(0, '.')
import numpy as np
import dt2, svm2, rf2, nn1, coded, unmapped

def fails(code, message, f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except dt2.PredictorError as e:
        assert (e.code, str(e)) == (code, message), (e.code, str(e))
        return
    except (svm2.PredictorError, rf2.PredictorError, nn1.PredictorError) as e:
        assert (e.code, str(e)) == (code, message), (e.code, str(e))
        return
    raise AssertionError('no PredictorError')

convert = getattr(dt2, '__convert')
assert convert('7') == 7 and type(convert('7')) is int
assert convert('7.5') == 7.5 and convert('1e3') == 1000.0
import binascii
assert convert('abc') == binascii.crc32(b'abc') and convert('') == 0 and convert(dt2.random_filler_value) == 0
fails(1, "NaN value found. Aborting.", convert, 'nAn')
assert getattr(svm2, '__convert')(svm2.random_filler_value) == 0

get_key = getattr(dt2, '__get_key')
assert get_key(1, dt2.mapping) == 'yes' and get_key(1.0, dt2.mapping) == 'yes'
fails(2, "Label 2 key does not exist", get_key, 2, dt2.mapping)
assert get_key(5, {}) == 5

# A row too short for the used columns, with and without the note.
fails(3, "The input has shape (1, 1) but the expected shape is (*, 3).", getattr(dt2, '__preprocess_and_clean_in_memory'), [['1']])
fails(3, "The input has shape (2, 1) but the expected shape is (*, 3).\n\nNote: You may have passed an input directly to "
      "'preprocess_and_clean_in_memory' or 'predict_in_memory' rather than as an element of a list. Make sure that even "
      "single instances are enclosed in a list. Example: predict_in_memory(0) is invalid but predict_in_memory([0]) is valid.",
      getattr(dt2, '__preprocess_and_clean_in_memory'), ['1', '2'])

# Keywords, input types, column counts.
fails(4, "return_probabilities is not a keyword argument for Veltrane's DT predictor. Please see the documentation.",
      dt2.predict, [['1', '2', 'a']], return_probabilities=True)
fails(4, "x is not a keyword argument for Veltrane's SVM predictor. Please see the documentation.", svm2.predict, [['1', '2', 'a']], x=1)
fails(4, "force_serial is not a keyword argument for Veltrane's NN predictor. Please see the documentation.",
      nn1.predict, [['1', '2', 'a']], force_serial=True)
fails(6, "Data must be provided to 'predict' and 'validate' as a list or np.ndarray, but an input of type tuple was found.",
      dt2.predict, (('1', '2', 'a'),))
assert list(dt2.predict([['1', '2', 'a']])) == list(dt2.predict(np.array([['1', '2', 'a']])))
fails(5, "Your data contains 4 columns but 3 are required. The predictor's predict() method works on data that has the same "
      "feature columns in the same relative order as were present in the training CSV. This DOES NOT include the target "
      "column but DOES include features that are not used by the model but existed in the training CSV. We suggest "
      "confirming that the target column is not present. To receive a performance summary, instead of make predictions, "
      "see the predictor's validate() method.", dt2.predict, [['1', '2', 'yes', 'a']])

# Probabilities come under a row of the class labels; a forest's rows sum to 1.
p = rf2.predict([['1', '2', 'z'], ['7', '1', 'q']], return_probabilities=True, force_serial=True)
assert p[0].tolist() == ['no', 'yes'], p
rows = p[1:].astype(float)
assert np.allclose(rows.sum(axis=1), 1.0) and np.allclose(rows[0], [1 / (1 + np.exp(-1)), 1 / (1 + np.exp(1))])
assert rf2.predict([['1', '2', 'z'], ['7', '1', 'q']], return_probabilities=True).tolist() == p.tolist()
assert rf2.predict([['5', '2', 'z']], force_serial=True).tolist() == ['yes']  # equal to the split value: the "no" child
p = nn1.predict([['5', '5', 'z']], return_probabilities=True)
assert p.tolist() == [['no', 'yes'], ['0.5', '0.5']], p
assert svm2.predict([['4', '3', 'a']], remap=False).tolist() == [[1]]

# Rank coding: a training value keeps its code, one between two takes the
# code between theirs, one past either end (or NaN) the code of that end. The
# table never grows, so a row's code is its own, whatever comes before it;
# the caller's rows stay as they were. The PCA step whitens.
normalize = getattr(coded, '__normalize')
rows = np.array([[7.0, 1.0], [8.0, 2.0], [9.0, 3.0], [7.5, 4.0], [6.0, 5.0], [1e300, 6.0], [-1e300, 7.0],
                 [float('nan'), 8.0], [9.0, 9.0]])
codes = normalize(rows)
assert codes[:, 0].tolist() == [0.0, 0.5, 1.0, 0.25, 0.0, 1.0, 0.0, 1.0, 1.0], codes
assert codes[:, 1].tolist() == rows[:, 1].tolist() and rows[1, 0] == 8.0
assert [normalize(rows[i:i + 1])[0, 0] for i in range(len(rows))] == codes[:, 0].tolist()
assert normalize(np.array([[8, 1]]))[0].tolist() == [0.5, 1.0]  # whole numbers in, codes between them out
assert coded.column_mappings[0] == {7.0: 0, 9.0: 1}
assert coded.predict([['9', '0', 'z'], ['8', '0', 'z'], ['8', '0', 'z']], remap=False).tolist() == [2, 2, 2]
transform = getattr(coded, '__transform')
assert np.allclose(transform(np.array([[3.0, 4.0]])), [[2.0, 2.0]])

# Statistics: a class without rows has no TP and FN; one class alone has no TN and FP.
cm, stats = getattr(dt2, '__confusion_matrix')(np.array(['yes', 'yes']), np.array(['yes', 'maybe']), True)
assert cm.tolist() == [[0, 0], [0, 1]], cm
assert stats[0] == {'TP': None, 'FN': None, 'TN': 2, 'FP': 0, 'TPR': None, 'TNR': 1.0, 'PPV': None, 'NPV': None, 'F1': None, 'TS': None}, stats
assert stats[1] == {'TP': 1, 'FN': 1, 'TN': None, 'FP': None, 'TPR': 0.5, 'TNR': None, 'PPV': None, 'NPV': None, 'F1': None, 'TS': None}, stats

# An empty class map: indexes are the labels, the matrix counts nothing.
data = np.array([[4.0, 4.0], [10.0, 10.0]])
assert unmapped.predict(data).tolist() == ['0', '1']
assert unmapped.validate(data, np.array(['0', '1']))[:2] == (2, 2)
cm, stats = getattr(unmapped, '__confusion_matrix')(np.array(['0', '1']), np.array(['0', '1']), True)
assert cm.tolist() == [[0, 0], [0, 0]] and stats[0]['TP'] == 1
print('ok')
)PY";
    expect_script_ok(script);
}

// Rows given to predict() and validate() as lists, arrays of text or arrays of
// numbers read as the same rows of a file do, and labels as a file's labels
// (quotes and spaces about them, an ignored label, one the training never
// met); what no file holds is refused with the error and code of the predictor.
TEST_F(ClassifierPredictorTest, RowsGivenAsAFilesRows) {
    const std::vector<std::pair<Json, std::string>> models = {
        {dt2(), "dt.py"}, {rf2(), "rf.py"}, {nn3(), "nn.py"}, {svm4(), "svm.py"}};
    // The pair is taken by value on purpose, because the list is const and the context is changed
    // before it is written.
    for (auto [ctx, name] : models) {
        ctx["ignore_labels"] = Json::parse(R"(["skip"])");
        write_program(ctx, name);
    }
    // The head comes first because it brings the helpers this script calls but does not define,
    // such as file_predictions and check_labels. The target goes in at position 2, matching
    // target_column. Rows passed to a function have no header and count from 0, so the bad row
    // after the eight good ones is row 8. Its 'inf' cell is harmless under the ignored label, but
    // is refused once 'skip' moves to the front of the labels.
    const std::string script = report_testing::kPredictorCheckHead + R"PY(
import dt, rf, nn, svm

# text cells, markers, Python numbers, numbers in the unused column, a comma
rows = [['1', '2', 'z'], [1, 2.5, 'z'], [7, -0.0, 3], ['oslo', '3', 'q'], ['NA', '', 'z'],
        [1e-7, 12, 'a,b'], [0.1, 10 ** 20, 1.5], [-4, 0, 'z']]
numbers = [[1, 2.5, 0], [7, -0.0, 3], [0.1, 10 ** 20, 1.5], [-4, 0, 2]]
for m in (dt, rf, nn, svm):
    want = file_predictions(m.__name__ + '.py', ['x1', 'x2', 'z'], rows)
    for given in (rows, np.array(rows, dtype=str), [np.array(row, dtype=str) for row in rows]):
        assert m.predict(given).tolist() == want, (m.__name__, m.predict(given), want)
    want = file_predictions(m.__name__ + '.py', ['x1', 'x2', 'z'], numbers)
    assert m.predict(np.array(numbers)).tolist() == want, (m.__name__, want)
    assert m.predict([]).tolist() == m.predict(np.array([])).tolist() == [] and m.validate([], [])[:2] == (0, 0)
    classes = list(m.mapping)
    labels = [classes[i % len(classes)] for i in range(len(rows))]
    report = json.loads(file_output(m.__name__ + '.py', ['x1', 'x2', 't', 'z'],
                                    [row[:2] + [label] + row[2:] for row, label in zip(rows, labels)], '-validate', '-json'))
    assert m.validate(rows, labels)[:2] == (report['instance_count'], report['number_correct']), m.__name__
    assert m.validate(np.array(rows, dtype=str), np.array(labels)[:, None])[:2] == (len(rows), report['number_correct'])
    check_refusals(m, rows, labels)
    # the last row holds a cell no model takes, under an ignored label
    decorated = [(' "{}" ', "'{}'", ' {} ')[i % 3].format(label) for i, label in enumerate(labels)] + [' skip ']
    check_labels(m, ['x1', 'x2', 't', 'z'], rows + [['inf', '2', 'z']], [
        (decorated, None),
        (decorated[:1] + ['skip', '"skip"'] + decorated[3:], None),
        (decorated[:1] + ['skip'] + decorated[2:3] + [' "maybe" '] + decorated[4:],
         (2, "Label maybe key does not exist (row {})", 3)),
    ], ['instance_count', 'number_correct'])
    refused(m, 1, f"At row {len(rows)}, column 0: The data cannot contain infinite values", m.validate,
            rows + [['inf', '2', 'z']], ['skip'] + labels)
print('ok')
)PY";
    expect_script_ok(script);
}

}  // namespace
}  // namespace vgf
