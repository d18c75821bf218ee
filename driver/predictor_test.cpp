/*
 * Checks predictor generation in two ways: by calling its functions and comparing the values they
 * return, and by writing whole programs, running them with Python and comparing what they print.
 * Model information starts as the literal in model_info(), with the entries a test needs replaced,
 * and reaches the generator as its repr() through the get_model_info callback. Most of the
 * arguments start from dt_args(). The fixtures that write files make a scratch folder the working
 * directory, so the file names in them are relative. Derived fixtures generate their programs in
 * SetUp, after the base SetUp has moved there.
 */
#include "driver/predictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cleaning/cleaning.h"
#include "cleaning/csv.h"
#include "driver/spinner.h"
#include "driver/run_context_test_support.h"
#include "reporting/context.h"
#include "engine/builders/network_preprocess.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"
#include "reporting/filters.h"
#include "reporting/reporting.h"
#include "reporting/template_loader.h"
#include "state/stxstate.h"

namespace vgf::driver {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_text;
namespace fs = std::filesystem;

// Text cells, as a table with a header row has them. numbered() is the headerless counterpart.
Header header_of(const std::vector<std::string>& names) {
    Header h;
    for (const auto& n : names) h.emplace_back(n);
    return h;
}

// Integer cells counted from zero, so numbered(4) is 0, 1, 2, 3. The used columns and the target
// of a headerless case are then these numbers written as text.
Header numbered(int n) {
    Header h;
    for (int i = 0; i < n; ++i) h.emplace_back(i);
    return h;
}

// The model information of a fresh state with the given entries replaced.
PyValue model_info(std::initializer_list<PyValue::Entry> changes = {}) {
    // An entry left at '' counts as having no value: a DT predictor rendered while model_cap is ''
    // fails. A test that renders a program therefore sets the values its model type needs. The
    // empty errors list is what marks the build as successful.
    PyValue info = literal_eval(
        "{'model_cap': '', 'energy_thresholds': '', 'leaf_labels': '', 'default_label': '', "
        "'list_of_cols_to_normalize': [], 'pcatrue': False, 'whiten': '', 'start_label': '', "
        "'n_boosters': '', 'w_h': [], 'b_h': [], 'w_o': [], 'b_o': [], 'pca_mean': [], "
        "'pca_components': [], 'explained_variance': [], 'column_mappings': '', 'n_output_logits': '', "
        "'split_vals_dict': '', 'split_feats_dict': '', 'yes_children_dict': '', 'logits_dict': '', "
        "'lr_coef': None, 'lr_intercept': None, 'svm_coef': None, 'svm_intercept': None, "
        "'svm_ranking': None, 'errors': []}");
    for (const auto& [key, value] : changes) info.set(key, value);
    return info;
}

// The message of the CandidateFailure `f` raises.
template <class F>
std::string candidate_failure(F&& f) {
    // Just CandidateFailure is caught. Another exception, even a plain RuntimeError, leaves the
    // helper and fails the test under its own name.
    try {
        f();
    } catch (const CandidateFailure& e) {
        return e.message();
    }
    ADD_FAILURE() << "no CandidateFailure";
    // ADD_FAILURE does not end the function, so a value is still needed; the empty text also fails
    // the caller's comparison with a real message.
    return "";
}

// In the first case the header is a, b, t, c and the used columns are given as c, a. Their table
// positions in table order are 0 and 3. Taking out the target at 2 moves c down by one, which
// gives 0 and 2. The order in which the used columns are listed has no effect.
TEST(PredictorColumns, IndexListsOfTheWorkedCases) {
    struct Case {
        const char* what;
        bool headerless;
        Header header;
        std::vector<std::string> used;
        std::string target;
        std::vector<int64_t> importantidxs, pre_shift;
        // Stays empty, as pre_shift does, in the cases with an empty target: the last column is
        // the target then, and no used column lies behind it to be shifted.
        std::optional<int64_t> target_idx;
    };
    const std::vector<Case> cases = {
        {"named target between used columns", false, header_of({"a", "b", "t", "c"}), {"c", "a"}, "t",
         {0, 2}, {0, 3}, 2},
        {"last column the target", false, header_of({"a", "b", "t", "c"}), {"a", "b"}, "", {0, 1}, {},
         std::nullopt},
        {"headerless with target 2", true, numbered(5), {"3", "0"}, "2", {0, 2}, {0, 3}, 2},
        {"headerless, last column the target", true, numbered(4), {"2", "0"}, "", {0, 2}, {}, std::nullopt},
        {"a duplicate name maps to the first", false, header_of({"x", "y", "x", "t"}), {"x", "y"}, "",
         {0, 1}, {}, std::nullopt},
        {"target first", false, header_of({"t", "a", "b"}), {"b", "a"}, "t", {0, 1}, {1, 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ColumnIndexes idx = column_index_lists(c.headerless, c.header, c.used, c.target);
        EXPECT_EQ(idx.importantidxs, c.importantidxs);
        EXPECT_EQ(idx.importantidxs_pre_shift, c.pre_shift);
        EXPECT_EQ(idx.target_idx, c.target_idx);
    }
    // A used column the header lacks, and a column number past the end.
    EXPECT_THROW(column_index_lists(false, header_of({"a", "t"}), {"b"}, ""), ValueError);
    // The used column `a` is found here, so it is the lookup of the target `u` that has to raise
    // the error.
    EXPECT_THROW(column_index_lists(false, header_of({"a", "t"}), {"a"}, "u"), ValueError);
    // A headerless table of three columns ends at number 2, so 7 is a position out of range and
    // not an unknown name.
    EXPECT_THROW(column_index_lists(true, numbered(3), {"7"}, ""), IndexError);
}

// The flag depends on combinations. Ignored labels set it in both cases that have them. Ignored
// columns set it with rank -1, do not with rank 0 and no target, and do again with rank 3 and a
// named target.
TEST(PredictorColumns, PreprocessingFlag) {
    struct Case {
        std::string ignorecolumns;
        int64_t rank;
        std::string target, ignorelabels;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"", -1, "", "", false},   {"a,b", -1, "", "", true}, {"a,b", 0, "", "", false},
        {"a,b", 3, "t", "", true}, {"", -1, "", "x", true},   {"a", 2, "", "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preprocess_required(c.ignorecolumns, c.rank, c.target, c.ignorelabels), c.expected)
            << c.ignorecolumns << " " << c.rank << " " << c.target << " " << c.ignorelabels;
}

// Has no scratch folder, because the tests on it neither write files nor run programs.
class ModelInfoTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override { log_scope_.renew(); }
};

TEST_F(ModelInfoTest, ReadAsLiteralDataAndFailedBuildsNamed) {
    // A text with an apostrophe inside double quotes reads as it is.
    const PyValue info = read_model_info(repr(model_info({{"whiten", "it's \"x\""}})));
    // The value holds both kinds of quote, so its repr has to escape one of them, and the parse
    // must undo that escape to give the same text back.
    EXPECT_EQ(info["whiten"], PyValue("it's \"x\""));

    struct Case {
        const char* what;
        std::string text, message;
    };
    // The word in the message comes from the first entry of errors or from critical_error. The
    // last case has both: its first error word is empty, so the list still marks a failure, but
    // the message falls back to critical_error and names KeyError.
    const std::vector<Case> failures = {
        {"the tool's failure form", R"({"critical_error": "FileNotFoundError"})",
         "An exception of type FileNotFoundError occured."},
        {"a failed build", repr(model_info({{"errors", PyValue::list({"training_error"})}})),
         "An exception of type training_error occured."},
        {"an empty first error word", R"({"errors": [""], "critical_error": "KeyError"})",
         "An exception of type KeyError occured."},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(candidate_failure([&] { read_model_info(c.text); }), c.message);
    }
    // The tool that read the state ran out of memory: so did the run.
    EXPECT_THROW(read_model_info(R"({"critical_error": "MemoryError"})"), MemoryError);
    // Names are never looked up.
    EXPECT_THROW(read_model_info("{'model_cap': __import__('os')}"), ValueError);
}

// The base arguments for a table a, b, t, c with the target in the middle. The used columns are
// listed against table order, so a mix-up between listed order, table position and position
// without the target shows in the results: c is 0 in the list, 3 in the table and 2 in a row
// without t. A test of another model type must replace algorithm and outputfile, and a regression
// also needs cleaned_columns.
PredictorArgs dt_args() {
    PredictorArgs a;
    a.args_input = {"in's.csv"};
    a.algorithm = "DT";
    a.csv_header = header_of({"a", "b", "t", "c"});
    a.important_column_list = {"c", "a"};
    a.igncol = {"b"};
    a.target = "t";
    a.target_column = 2;
    a.n_attrs = 3;
    a.n_classes = 2;
    a.outputfile = "a_DT.py";
    a.sysargs = {"veltrane", "in's.csv", "-target", "t"};
    return a;
}

TEST_F(ModelInfoTest, ContextKeysAndValues) {
    PredictorArgs a = dt_args();
    a.igncol = {"b", "x"};
    const PyValue info = model_info({{"model_cap", 4}, {"energy_thresholds", PyValue::list({1.5, 3.0})},
                                     {"start_label", 1}, {"default_label", 0}});
    const ColumnIndexes idx = column_index_lists(false, a.csv_header, a.important_column_list, a.target);
    const Json vars = predictor_vars(a, info, idx);
    EXPECT_EQ(vars.size(), 43u);
    EXPECT_EQ(vars["largest_value"], cleaning::kLargestValue);
    EXPECT_EQ(vars["header_str"], "");
    EXPECT_EQ(vars["system_meter_str"], "");
    EXPECT_EQ(vars["add_cleanfile_flag"], true);
    // Texts arrive with their own quotes, because the templates paste them into the program's
    // source as they are. DT is therefore the four characters 'DT', and a missing target is a pair
    // of quotes and not an empty value.
    EXPECT_EQ(vars["model_type"], "'DT'");
    EXPECT_EQ(vars["target"], "'t'");
    EXPECT_EQ(vars["mapping"], "{}");
    // These are positions in a row without the target: c stands at 3 in the table and at 2 here.
    EXPECT_EQ(vars["important_idxs"], Json::parse("[0, 2]"));
    // The target column counts too: n_attrs is 3, while the header has four columns.
    EXPECT_EQ(vars["expected_feature_cols"], 4);
    EXPECT_EQ(vars["ignore_cols"], vars["ignore_idxs"]);
    EXPECT_EQ(vars["preprocess_required"], true);
    EXPECT_EQ(vars["model_cap"], 4);
    EXPECT_EQ(vars["energy_thresholds"], Json::parse("[1.5, 3.0]"));
    // Both entries are in the model information but are kept out of the context. errors has done
    // its work once read_model_info has accepted the build.
    EXPECT_FALSE(vars.contains("errors"));
    EXPECT_FALSE(vars.contains("svm_ranking"));

    // Without a target: two single quotes. A -cm text is re-written as a
    // literal; a remapping wins over it.
    a.target = "";
    a.args_classmapping = R"({"it's": 0, "b\/c": 1})";
    Json v = predictor_vars(a, info, idx);
    EXPECT_EQ(v["target"], "''");
    // The result shows that the text was parsed and written anew: the JSON escape \/ has become a
    // plain slash, and each label has the quotes its repr would choose, double ones for it's and
    // single ones for b/c.
    EXPECT_EQ(v["mapping"], R"({"it's": 0, 'b/c': 1})");
    // args_classmapping is still set from the step before, so this shows which of the two wins.
    // The remapping stays a JSON object in the context, whereas the -cm mapping is literal text.
    a.remapping = Json::parse(R"({"no": 0, "yes": 1})");
    EXPECT_EQ(predictor_vars(a, info, idx)["mapping"], a.remapping);

    // Dictionaries keyed by numbers reach the templates as literal text; the
    // forest's source lines are re-written from their parse.
    v = predictor_vars(a,
                       model_info({{"column_mappings", PyValue::list({PyValue::dict({{1.5, 0}, {2.0, 1}})})},
                                   {"logits_dict", "{0: np.array([0.25, -1.0]),  1: np.array([2.0])}"}}),
                       idx);
    // JSON object keys can only be texts, so a dictionary keyed by 1.5 and 2.0 would lose its
    // number keys as a JSON value. Written as literal text it keeps them.
    EXPECT_EQ(v["column_mappings"], "[{1.5: 0, 2.0: 1}]");
    // The input has two blanks between its entries and the output one, which proves the line was
    // rebuilt from its parse and not copied.
    EXPECT_EQ(v["logits_dict"], "{0: np.array([0.25, -1.0]), 1: np.array([2.0])}");

    // A regression context carries each used column's kind and mean from
    // cleaning, in table order (a, then c), and the markers cleaning read as
    // empty cells.
    a.target = "t";
    a.regression = true;
    a.algorithm = "LR";
    // positions follows the clean file, where the target (table position 2) comes last; the kinds
    // and means leave it out. The used columns a and c, at table positions 0 and 3, are clean
    // columns 0 and 2. Entries 0 and 2 of each list are therefore expected: false and true, 7.5
    // and -2.0. The middle entries belong to the unused b and must not appear.
    a.cleaned_columns = {{0, 1, 3, 2}, {false, true, true}, {7.5, 1.0, -2.0}};
    v = predictor_vars(a, info, idx);
    EXPECT_EQ(v.size(), 46u);
    EXPECT_EQ(v["expected_numeric_cols"], Json::parse("[false, true]"));
    EXPECT_EQ(v["col_means"], Json::parse("[7.5, -2.0]"));
    EXPECT_EQ(v["missing_markers"].size(), cleaning::kMissingMarkers.size());
    EXPECT_EQ(v["missing_markers"][0], "NA");
}

TEST_F(ModelInfoTest, ModelsThatCannotBeWrittenFailTheCandidate) {
    const PredictorArgs a = dt_args();
    const ColumnIndexes idx = column_index_lists(false, a.csv_header, a.important_column_list, a.target);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        PyValue info;
        std::string key;
    };
    // The bad number sits at three depths: in a flat list, in a list within a list, and inside the
    // text of a forest line, where it has to be found through the parse of that text. The message
    // names the key in each case.
    const std::vector<Case> cases = {
        {"nan threshold", model_info({{"energy_thresholds", PyValue::list({1.0, nan})}}), "energy_thresholds"},
        {"inf weight", model_info({{"w_h", PyValue::list({PyValue::list({-inf})})}}), "w_h"},
        {"inf in a forest line", model_info({{"split_vals_dict", "{0: np.array([inf])}"}}), "split_vals_dict"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(candidate_failure([&] { predictor_vars(a, c.info, idx); }),
                  "Error: The DT model holds a value that is not a finite number (" + c.key +
                      "); no predictor is written.");
    }
    // The first line alone would be a valid dictionary. The second line makes the text more than
    // one literal, so the whole candidate fails and no part of the text is used.
    EXPECT_EQ(candidate_failure(
                  [&] { predictor_vars(a, model_info({{"logits_dict", "{0: np.array([1])}\nimport os"}}), idx); }),
              "Error: The DT model's logits_dict is not literal data; no predictor is written.");
    PyValue missing = model_info();
    // Entry 3 is default_label in the order of the literal in model_info(). If entries are added
    // or moved there, this index erases another key. An absent key is a KeyError, unlike a key
    // with an unusable value, which is a CandidateFailure.
    missing.entries().erase(missing.entries().begin() + 3);
    EXPECT_THROW(predictor_vars(a, missing, idx), KeyError);
}

// A training part may hold fewer labels than the run has classes. The record then has a start
// label and alternates between 0 and 1, while a program for three classes needs a label for each
// threshold.
TEST_F(ModelInfoTest, TwoLabelThresholdRecordInARunOfMoreClasses) {
    PredictorArgs a = dt_args();
    const ColumnIndexes idx = column_index_lists(false, a.csv_header, a.important_column_list, a.target);
    // Built on a training part holding two labels: a start label and a stale list.
    const PyValue two = model_info({{"energy_thresholds", PyValue::list({1.0, 2.0, 3.0})},
                                    {"start_label", 1},
                                    {"leaf_labels", PyValue::list({7.0})}});
    // Three thresholds from start label 1 alternate as 1, 0, 1. The stale single label 7 is
    // dropped.
    a.n_classes = 3;
    EXPECT_EQ(predictor_vars(a, two, idx)["leaf_labels"], Json::parse("[1.0, 0.0, 1.0]"));
    // With two classes in the run, nothing is derived, and the list passes through as it was
    // recorded, stale or not.
    a.n_classes = 2;
    EXPECT_EQ(predictor_vars(a, two, idx)["leaf_labels"], Json::parse("[7.0]"));
    // A record of the run's class count keeps its labels.
    a.n_classes = 3;
    // Here the record has as many labels as thresholds, two of each. Alternating from start label
    // 0 would give 0, 1, so the expected 2, 0 can only be the recorded list.
    const PyValue three = model_info({{"energy_thresholds", PyValue::list({1.0, 2.0})},
                                      {"start_label", 0},
                                      {"leaf_labels", PyValue::list({2.0, 0.0})}});
    EXPECT_EQ(predictor_vars(a, three, idx)["leaf_labels"], Json::parse("[2.0, 0.0]"));
}

// Base of the tests that write programs and run them. A derived fixture must call this SetUp
// before it writes a file, or its programs land in the folder the test binary was started from.
class GenerateTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    DriverContext driver_;  // this test's spinner, probes and temporary files
    reporting::ReportingContext reporting_;  // a fresh renderer for this test
    void SetUp() override {
        log_scope_.renew();
        // The working directory belongs to the whole process, so the old one is kept for TearDown.
        // Without that, later tests would start inside this test's folder.
        old_cwd_ = fs::current_path();
        fs::current_path(work_.path());
    }
    void TearDown() override {
        // gtest calls TearDown before it destroys the fixture, so the process has left the scratch
        // folder by the time work_ goes away.
        fs::current_path(old_cwd_);
    }

    // Runs the generated program on `table` and returns what it printed.
    std::string run_predictor(const std::string& file, const std::string& table,
                              const std::vector<std::string>& args = {}) {
        // Each call overwrites table.csv, so a test that still needs an earlier table has to hold
        // it in memory.
        write_text("table.csv", table);
        std::vector<std::string> argv{VGF_PYTHON, file, "table.csv"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = testing_support::run_program(argv);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do. A failed run shows the error output and the whole program,
        // since the scratch folder may be gone when the log is read.
        EXPECT_EQ(run.status, 0) << run.err << "\n" << read_file(file);
        return run.out;
    }

    ScratchDir work_;
    fs::path old_cwd_;
};

TEST_F(GenerateTest, NoValidationWritesTheHeadedPredictor) {
    PredictorArgs a = dt_args();
    a.args_novalidation = true;
    a.starttime = 1.0e9;
    // An old, long file is in the way. The checks on the first and last lines of the text would
    // show any of it left behind, so they prove that the file is replaced and not written over in
    // place.
    write_text("a_DT.py", std::string(5000, 'x'));
    const std::string info = repr(model_info(
        {{"model_cap", 2}, {"energy_thresholds", PyValue::list({1.0})}, {"start_label", 0}, {"default_label", 1}}));
    const GeneratedPredictor r = generate_predictor(a, {}, [&] { return info; });
    EXPECT_EQ(r.system_meter, Json::object());
    EXPECT_EQ(r.system_meter_text, "\n -novalidation");

    const std::string text = read_file("a_DT.py");
    EXPECT_TRUE(text.starts_with("#!/usr/bin/env python3\n#\n\n#\n# Output of Veltrane ")) << text;
    // The command line appears as its words joined by blanks, on a comment line of the program.
    EXPECT_NE(text.find("\n# Invocation: veltrane in's.csv -target t\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("sys.exit(-1)\n")) << text;
    // Energies a + c: 0 is at the cut (the default label), 10 above it.
    EXPECT_EQ(run_predictor("a_DT.py", "a,b,c\n0,x,0\n5,y,5\n"), "a,b,c,Prediction\n0,x,0,1\n5,y,5,0\n\n");
    // Nothing is recorded but the step's duration.
    const Json session = log::get_report_output()["session"];
    for (const char* key : {"system_meter", "system_meter_DT", "algorithm"}) EXPECT_FALSE(session.contains(key));
    EXPECT_TRUE(session["durations"].contains("compiling_dt_predictor"));

    // A regression run renders the regression program, with the kinds and
    // means of the used columns a and c from cleaning.
    a.regression = true;
    a.algorithm = "LR";
    a.outputfile = "a_LR.py";
    a.cleaned_columns = {{0, 1, 3, 2}, {true, false, true}, {4.0, 9.0, 0.25}};
    // The prediction is a + 2c + 0.5 for the used columns a and c.
    const std::string ridge = repr(model_info({{"model_cap", 2}, {"lr_coef", PyValue::list({1.0, 2.0})},
                                               {"lr_intercept", 0.5}}));
    generate_predictor(a, {}, [&] { return ridge; });
    // 1 + 2 * 1 + 0.5 = 3.5; the text in b takes no part.
    EXPECT_EQ(run_predictor("a_LR.py", "a,b,c\n1,x,1\n"), "a,b,c,Prediction\n1,x,1,3.5\n\n");
    // Both used cells are missing, one by a marker and one by being empty, and take the means from
    // cleaning: 4.0 for a and 0.25 for c. That gives 4 + 2 * 0.25 + 0.5 = 5.0. The output row
    // still shows the cells as they were read.
    EXPECT_EQ(run_predictor("a_LR.py", "a,b,c\nNA,x,\n"), "a,b,c,Prediction\nNA,x,,5.0\n\n");
    // A used column that cleaning did not keep gives no predictor.
    a.cleaned_columns = {{0, 1, 2}, {true, false}, {4.0, 9.0}};
    // A name no earlier step has written, so that the check for the file tells whether the failed
    // candidate created one.
    a.outputfile = "never.py";
    // The positions are now 0, 1, 2, while the used column c is at table position 3, so there is
    // no kind or mean to hand to the program.
    EXPECT_EQ(candidate_failure([&] { generate_predictor(a, {}, [&] { return ridge; }); }),
              "Error: Cleaning kept no column at position 3; no predictor is written.");
    EXPECT_FALSE(fs::exists("never.py"));

    // A failed build writes nothing.
    a.outputfile = "never.py";
    EXPECT_EQ(candidate_failure(
                  [&] { generate_predictor(a, {}, [] { return std::string(R"({"critical_error": "E"})"); }); }),
              "An exception of type E occured.");
    EXPECT_FALSE(fs::exists("never.py"));

    // A model value left empty is never written as a statement without a value.
    a.regression = false;
    // The other arguments keep their values from the steps above, and outputfile is still
    // never.py, which the last check relies on.
    a.algorithm = "DT";
    EXPECT_EQ(candidate_failure([&] {
                  generate_predictor(a, {}, [] { return repr(model_info({{"model_cap", ""}})); });
              }),
              "Error: model_cap has no value; the predictor cannot be written.");
    EXPECT_FALSE(fs::exists("never.py"));
}

TEST_F(GenerateTest, HostileNamesAndLabelsStayInert) {
    // The texts fail in different places if pasted raw: quotes end a literal, three of them end a
    // docstring, \N{...} with an unknown name is a syntax error in a Python string, a last
    // backslash escapes the closing quote, and a line break ends a comment line. Non-ASCII and
    // control characters have to survive the way there and back.
    const std::vector<std::string> hostile = {
        "it's", "say \"hi\"", "\"\"\" + __import__('os').system('x') + \"\"\"", "\\N{bogus}", "back\\",
        "line\nimport os", "tab\there", "caf\xc3\xa9", "nul\x01"};
    PredictorArgs a;
    a.args_novalidation = true;
    a.algorithm = "DT";
    a.n_classes = 3;
    a.n_attrs = 2;
    for (const auto& h : hostile) a.csv_header.emplace_back(h);
    a.csv_header.emplace_back("t'\"\"\"");
    a.target = "t'\"\"\"";
    // The target is appended after the nine names, so its position equals their number, 9.
    a.target_column = static_cast<int64_t>(hostile.size());
    a.important_column_list = {hostile[0], hostile[2]};
    // Names 0 and 2 are the used columns; the other seven are ignored and still have to reach the
    // program as data.
    for (size_t i = 0; i < hostile.size(); ++i)
        if (i != 0 && i != 2) a.igncol.push_back(hostile[i]);
    a.ignorelabels = hostile;
    a.args_input = {hostile[2], hostile[6]};
    a.sysargs = {"veltrane", hostile[5], hostile[2]};
    const std::vector<std::string> labels = {"x'\"\"\"\n", "\\N{y}", "z\\"};
    // The same labels as in the list above, spelled as JSON, with class indexes 0, 1, 2 in that
    // order.
    a.args_classmapping = R"({"x'\"\"\"\n": 0, "\\N{y}": 1, "z\\": 2})";
    a.outputfile = "a_DT.py";
    // Energies up to 1 get class 2, up to 2 class 1, above it class 0.
    const std::string info = repr(model_info({{"model_cap", 3}, {"energy_thresholds", PyValue::list({1.0, 2.0})},
                                              {"start_label", 1}, {"default_label", 2}}));
    generate_predictor(a, {}, [&] { return info; });
    const std::string text = read_file("a_DT.py");
    // The line break in the argument must appear as a backslash and an n. A real break would end
    // the comment, and the rest of the argument would become a statement.
    EXPECT_NE(text.find("\n# Invocation: veltrane line\\nimport os \"\"\" + __import__('os')"), std::string::npos)
        << text;

    // Nine fields and no target: the numbers go to columns 0 and 2, the used ones, and the ignored
    // columns get a filler text.
    auto row = [&](int first, int second) {
        return std::to_string(first) + ",f," + std::to_string(second) + ",f,f,f,f,f,f";
    };
    // The energies are 0 + 1 = 1, 1 + 1 = 2 and 5 + 5 = 10. They fall on both thresholds and above
    // them, so the rows get classes 2, 1 and 0, and each label is printed once.
    const std::string table = row(0, 1) + "\n" + row(1, 1) + "\n" + row(5, 5) + "\n";
    // A label with a quote or a line break is quoted as a CSV field.
    EXPECT_EQ(run_predictor("a_DT.py", table, {"-headerless"}),
              row(0, 1) + "," + labels[2] + "\n" + row(1, 1) + "," + labels[1] + "\n" + row(5, 5) +
                  ",\"x'\"\"\"\"\"\"\n\"\n\n");
    // The names and labels are the program's data, unchanged.
    write_text("check.py",
               "import sys, json\nsys.path.insert(0, '.')\nimport a_DT as p\n"
               "print(json.dumps([p.TRAINFILE, p.target, p.ignorecolumns, p.ignorelabels, list(p.mapping)]))\n");
    // The program is imported as a module this time, so that its variables can be read. They come
    // back as JSON, which carries any text unchanged.
    const auto run = testing_support::run_program({VGF_PYTHON, "check.py"});
    // Fatal, because after a failed run the output is no JSON and the parse below would hide the
    // cause.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(pyjson::loads(run.out), Json({Json(a.args_input), Json(a.target), Json(a.igncol), Json(hostile),
                                            Json(labels)}));
}

// dt_args() leaves args_novalidation off, so generate_predictor calls the given validate function,
// and its result supplies the text of the program's docstring.
TEST_F(GenerateTest, ValidatedPredictorCarriesTheSystemMeterBlock) {
    PredictorArgs a = dt_args();
    const std::string info = repr(model_info(
        {{"model_cap", 2}, {"energy_thresholds", PyValue::list({1.0})}, {"start_label", 0}, {"default_label", 1}}));
    // Holds what could end or alter a docstring: three double quotes, a line break, a \N{...}
    // form, a control character and a backslash right at the end.
    const std::string text = "Accuracy: \"\"\" 90%\n\\N{x} label it's\x01 end\\";
    Json seen;
    const PredictorValidation validate = [&](const Json& vars, const ColumnIndexes& idx, const PredictorArgs&) {
        // Keeps the context as validation sees it. The header must still be empty at that point,
        // because its text is what this callback returns.
        seen = vars;
        EXPECT_EQ(idx.importantidxs_pre_shift, (std::vector<int64_t>{0, 3}));
        return std::optional<GeneratedPredictor>(GeneratedPredictor{Json{{"classes", 2}}, text});
    };
    const GeneratedPredictor r = generate_predictor(a, validate, [&] { return info; });
    EXPECT_EQ(seen["add_cleanfile_flag"], true);
    EXPECT_EQ(seen["header_str"], "");
    EXPECT_EQ(r.system_meter, Json({{"classes", 2}}));
    EXPECT_EQ(run_predictor("a_DT.py", "a,b,c\n5,y,5\n"), "a,b,c,Prediction\n5,y,5,0\n\n");
    write_text("check.py", "import sys, json\nsys.path.insert(0, '.')\nimport a_DT as p\nprint(json.dumps(p.__doc__))\n");
    const auto run = testing_support::run_program({VGF_PYTHON, "check.py"});
    // Python undoes the escapes when it reads the docstring, so the text has to come back
    // character for character, between the two line breaks that header_block adds.
    EXPECT_EQ(pyjson::loads(run.out), "\n" + text + "\n");

    // No JSON from the system meter: no predictor file.
    a.outputfile = "a_RF.py";
    // A validate function that returns nothing is no error: the call returns normally with an
    // empty document and an empty text, unlike the -novalidation text, and writes no file.
    const GeneratedPredictor none =
        generate_predictor(a, [](const Json&, const ColumnIndexes&, const PredictorArgs&) {
            return std::optional<GeneratedPredictor>();
        }, [&] { return info; });
    EXPECT_EQ(none.system_meter, Json::object());
    EXPECT_EQ(none.system_meter_text, "");
    EXPECT_FALSE(fs::exists("a_RF.py"));
}

// A threshold and a linear predictor of dt_args' columns (a, b, t, c) reading
// three rows a block, so that short tables take several blocks.
// A table of every field quoted, so that any cell text reads back as it is.
std::string quoted_table(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            text += i == 0 ? "\"" : ",\"";
            // A quote inside a field is doubled, so the cell "7" with its quotes becomes """7""".
            // Both arms of the conditional are strings because they need a common type.
            for (char c : row[i]) text += c == '"' ? std::string("\"\"") : std::string(1, c);
            text += '"';
        }
        text += '\n';
    }
    return text;
}

// Both predictors read each cell of a raw table (a regression table's labels
// too) to the value the cleaner writes for it in the clean file; a regression
// column's kind and the means of its missing cells are the cleaner's, whatever
// its first rows hold.
TEST_F(GenerateTest, PredictorsReadEveryCellAsTheCleanerWritesIt) {
    // The literal with \xa0 before 12 is split in two on purpose: a hex escape takes all the hex
    // digits that follow, so unsplit it would swallow the 1 and the 2.
    const std::vector<std::string> cells = {
        "1,000", "1,5", "(1)", "'5'", "\"7\"", "-0", "1e3", "1_000", " 12 ", "(1,5)", "-(3)", "1,000.5", "+7",
        "1e-3", ".5", "1'000", "'1'2'", "\xc2\xa0" "12\xc2\xa0", "\xd9\xa1\xd9\xa2", "\xef\xbc\x91\xef\xbc\x92",
        "abc", "a,b", "(x)", "'a'", "", " ", "''", "\"\"", "caf\xc3\xa9", "1__0", "_1", "0x10", "12abc", "1 2",
        "\"1\",2", "\xe2\x82\xac(1)", "(nan)", "'nan',", "(inf)", "1,e400", "NA", "'N/A'", " null ", "?", "#N/A",
        "<NA>", "None", "none", "NaN?"};
    // Loads the program from its path as a module without running it as a script, and passes
    // column 0 through the program's own cleaning. The table's header row is skipped, while the
    // clean file is read from its first line. For classes, rows are compared in order. For a
    // regression, each row is found by its label, so labels must differ; the assertion on the
    // number of labels guards that. It prints ok or the list of cells that differ.
    const std::string check = R"PY(
import csv, importlib.machinery, sys, types
import numpy as np
loader = importlib.machinery.SourceFileLoader('predictor', sys.argv[1])
m = types.ModuleType(loader.name)
loader.exec_module(m)
with open(sys.argv[2], newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f))[1:]
with open(sys.argv[3], encoding='utf-8') as f:
    clean = [[float(v) for v in line.split(',')] for line in f]
values = getattr(m, '__clean_rows')(np.array([row[:1] for row in rows], dtype=str)).tolist()
if sys.argv[4] == 'regression':
    # rows with a missing cell come last in the clean file: found by their label
    labels = getattr(m, '__block_labels')(rows).tolist()
    by_label = {row[-1]: row[:-1] for row in clean}
    expected = [by_label.get(label) for label in labels]
    assert len(by_label) == len(rows) and sorted(labels) == sorted(by_label), (labels, sorted(by_label))
else:
    expected = [row[:-1] for row in clean]
assert len(expected) == len(values) == len(rows)
wrong = [(row[0], got, want) for row, got, want in zip(rows, values, expected) if got != want]
print(wrong or 'ok')
)PY";
    write_text("check.py", check);
    PredictorArgs a;
    const std::string ridge =
        repr(model_info({{"model_cap", 2}, {"lr_coef", PyValue::list({1.0})}, {"lr_intercept", 0.0}}));
    // Cleans the table, then (for a regression: with the cleaner's kinds and
    // means, as a run hands them on) writes the program and checks it.
    const auto compare = [&](const std::string& program, const std::vector<std::vector<std::string>>& rows,
                             bool regression) {
        // Writes, cleans and checks one table. For a regression it also generates the program from
        // `a`, which it holds by reference, so the caller sets regression, algorithm and
        // outputfile before the call.
        write_text("table.csv", quoted_table(rows));
        const cleaning::CleanResult c = cleaning::clean("table.csv", "clean.csv", "t", false, {}, {}, {}, false,
                                                        false, regression, std::nullopt);
        if (regression) {
            // The regression program has the kinds and means of this very table built in, so it is
            // generated again for each table. The classifier takes nothing from cleaning and is
            // generated once, before the first comparison.
            a.cleaned_columns = {c.map_processed_indices_to_originals, c.expected_numeric_cols, c.col_means};
            generate_predictor(a, {}, [&] { return ridge; });
        }
        const auto run = testing_support::run_program(
            {VGF_PYTHON, "check.py", program, "table.csv", "clean.csv", regression ? "regression" : "classes"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "ok\n");
    };

    a.args_input = {"table.csv"};
    a.args_novalidation = true;
    a.csv_header = header_of({"x", "t"});
    a.important_column_list = {"x"};
    a.target = "t";
    a.target_column = 1;
    a.n_attrs = 1;
    a.algorithm = "DT";
    a.n_classes = 2;
    a.outputfile = "dt.py";
    a.sysargs = {"veltrane", "table.csv", "-target", "t"};
    generate_predictor(a, {}, [] {
        return repr(model_info({{"model_cap", 2}, {"energy_thresholds", PyValue::list({1.0})},
                                {"start_label", 0}, {"default_label", 1}}));
    });
    std::vector<std::vector<std::string>> rows{{"x", "t"}};
    // Odd and even rows alternate between labels a and b, so that the table has the two classes
    // the arguments state.
    for (std::size_t i = 0; i < cells.size(); ++i) rows.push_back({cells[i], i % 2 ? "b" : "a"});
    {
        SCOPED_TRACE("classes");
        compare("dt.py", rows, false);
    }

    a.regression = true;
    a.algorithm = "LR";
    a.n_classes = 0;
    a.outputfile = "lr.py";
    // Columns that start with a number, a text, blank cells or missing
    // markers: the kind comes from all of the column's cells.
    const std::vector<std::vector<std::string>> firsts = {
        {"5"}, {"abc"}, {"", "14"}, {" ", "''", "\"\"", "14"}, {"", "x"}, {"(2)"}, {"NA", "?", "14"}, {"null", "x"}};
    for (const auto& first : firsts) {
        SCOPED_TRACE("regression after " + join(first, "|"));
        std::vector<std::vector<std::string>> table{{"x", "t"}};
        std::vector<std::string> column = first;
        column.insert(column.end(), cells.begin(), cells.end());
        // labels in the spellings the cleaner reads a label in
        const std::vector<std::string> label_forms = {"(@)", "'@'", "@,", "\"@\"", "1,@", "@"};
        // Each row gets its own number, the index plus 10, in one of six spellings: row 0 is (10),
        // row 1 is '11' and row 4 is 1,14. Distinct labels are needed because the check finds a
        // clean row by its label.
        for (std::size_t i = 0; i < column.size(); ++i) {
            std::string label = label_forms[i % label_forms.size()];
            label.replace(label.find('@'), 1, std::to_string(i + 10));
            table.push_back({column[i], label});
        }
        compare("lr.py", table, true);
    }
}

// The run codes its validation rows and its predictor codes any file by one
// rule, to the last bit: a value the training never met lands between its
// neighbours' codes, and past either end takes the code of that end.
TEST_F(GenerateTest, TheRunAndItsPredictorCodeUnseenValuesAlike) {
    // The fixed seed gives the same training column and values on each run, so a difference can be
    // reproduced.
    NpRandom rng(11);
    // The spread is wide on purpose: from a number near zero, 2.5e-300, up to 1.7e38, with random
    // values within a million of zero between them.
    std::vector<double> training = {-3e37, -1.5, 0.0, 2.5e-300, 3.0, 65536.0, 70000.0, 788005234.0, 1.7e38};
    for (int i = 0; i < 200; ++i) training.push_back(rng.uniform(-1e6, 1e6));
    const PyValue mapping = autosizing::columnnorm(training).second;
    // Two values lie far past the ends and one just below the smallest training value. The others
    // are negative zero, the smallest positive double, and a value between the largest training
    // value and its neighbour.
    std::vector<double> values = {-1e300, 1e300, -0.0, 5e-324, -3.1e37, 1.69e38};
    // Each training value comes with the doubles directly below and above it, where a comparison
    // or rounding done in another order would show first.
    for (double v : training)
        values.insert(values.end(), {v, std::nextafter(v, -INFINITY), std::nextafter(v, INFINITY)});
    // Drawn from twice the random training range, so that some values fall in the wide gaps
    // between the few large training values.
    for (int i = 0; i < 500; ++i) values.push_back(rng.uniform(-2e6, 2e6));
    const std::vector<double> codes = stxstate::column_norm(values, mapping);

    PredictorArgs a = dt_args();
    a.args_novalidation = true;
    a.algorithm = "NN";
    a.outputfile = "nn.py";
    // Only used column 0, which is a, is coded, with the mapping of the training values. The
    // weights just make the program complete; the check calls its coding step directly.
    generate_predictor(a, {}, [&] {
        return repr(model_info({{"model_cap", 2},
                                {"w_h", PyValue::list({PyValue::list({1.0, 1.0})})},
                                {"b_h", PyValue::list({0.0})},
                                {"n_output_logits", 1},
                                {"list_of_cols_to_normalize", PyValue::list({PyValue(int64_t{0})})},
                                {"column_mappings", PyValue::list({mapping})}}));
    });
    std::string column, want;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // repr gives a text that reads back as the same double, so no bit is lost on the way to
        // Python. The results are compared as repr texts too, which tells -0.0 from 0.0.
        column += (i ? ", " : "") + py_repr(values[i]);
        want += (i ? ", " : "") + py_repr(codes[i]);
    }
    write_text("values.py", "values = [" + column + "]\n");
    write_text("check.py", R"PY(
import importlib.machinery, sys, types
import numpy as np
loader = importlib.machinery.SourceFileLoader('predictor', 'nn.py')
m = types.ModuleType(loader.name)
loader.exec_module(m)
sys.path.insert(0, '.')
from values import values
arr = np.array([[v, 0.0] for v in values])
print(', '.join(repr(float(c)) for c in getattr(m, '__normalize')(arr)[:, 0]))
)PY");
    const auto run = testing_support::run_program({VGF_PYTHON, "check.py"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want + "\n");
}

// Generates a classifier and a regression program and then lowers their block size in the written
// source, which is quicker than tables of more than 50000 rows.
class ManyBlocksTest : public GenerateTest {
protected:
    void SetUp() override {
        GenerateTest::SetUp();
        PredictorArgs a = dt_args();
        a.args_novalidation = true;
        a.args_classmapping = R"({"no": 0, "yes": 1})";
        const std::string dt = repr(model_info(
            {{"model_cap", 2}, {"energy_thresholds", PyValue::list({1.0})}, {"start_label", 0}, {"default_label", 1}}));
        generate_predictor(a, {}, [&] { return dt; });
        a.regression = true;
        a.algorithm = "LR";
        a.outputfile = "a_LR.py";
        a.cleaned_columns = {{0, 1, 3, 2}, {true, false, true}, {1.0, 0.0, 0.5}};
        const std::string lr = repr(model_info({{"model_cap", 2}, {"lr_coef", PyValue::list({1.0, 2.0})},
                                                {"lr_intercept", 0.5}}));
        generate_predictor(a, {}, [&] { return lr; });
        for (const char* file : {"a_DT.py", "a_LR.py"}) {
            std::string text = read_file(file);
            const std::string block = "\nBLOCK_ROWS = 50000\n";
            const size_t at = text.find(block);
            // Fails here when the constant's line is no longer found. Otherwise the tests would go
            // on with the large block size and pass without ever using a second block. gtest skips
            // the test body after a fatal failure in SetUp.
            ASSERT_NE(at, std::string::npos);
            write_text(file, text.replace(at, block.size(), "\nBLOCK_ROWS = 3\n"));
        }
    }
};

// Feature rows `a,b,c` (with the target t = `label` after b when given); from
// the seventh row on, c is empty (missing) when `gap`.
std::string rows_table(int n, const std::string& label = "", bool gap = false) {
    // Row 7 with the label no is 1,x7,no,1. The sum a + c runs from 0 to 3, so the classifier,
    // with its cut at 1, gives both classes. The text in b is different in each row, which shows a
    // lost or repeated row.
    std::string table = label.empty() ? "a,b,c\n" : "a,b,t,c\n";
    for (int i = 0; i < n; ++i) {
        table += std::to_string(i % 3) + ",x" + std::to_string(i) + "," + (label.empty() ? "" : label + ",");
        // i > 5 starts at the seventh row, so with three rows a block the first two blocks are
        // complete and the gaps begin in the third.
        table += (gap && i > 5) ? "\n" : std::to_string(i % 2) + "\n";
    }
    return table;
}

struct OutputCase {
    const char* what;
    const char* program;
    std::string table;
    std::vector<std::string> args;
};

// The output comes out whole when no temporary file can be made, or when the
// temporary file cannot grow (a full folder: at once, or after 4 KiB); only a
// spool that cannot be read back either ends the run, naming its folder and
// the reason it could not grow.
TEST_F(ManyBlocksTest, SpoolFailuresKeepTheOutputWhole) {
    // Replaces tempfile.TemporaryFile and then runs the program in the same interpreter, with
    // sys.argv shifted so that it sees its own arguments. Filling accepts 4096 bytes: a write that
    // crosses the limit is cut short and the next one fails. Unreadable adds a read that fails
    // with another error. The small file is unlinked as soon as it is open, so none stays in the
    // folder.
    write_text("spool.py",
               "import errno, io, os, runpy, sys, tempfile\n"
               "class Filling(io.FileIO):\n"
               "    def write(self, b):\n"
               "        room = 4096 - self.tell()\n"
               "        if room <= 0:\n"
               "            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))\n"
               "        return super().write(bytes(b)[:room])\n"
               "class Unreadable(Filling):\n"
               "    def read(self, size=-1):\n"
               "        raise OSError(errno.EIO, os.strerror(errno.EIO))\n"
               "def no_folder(*args, **kwargs):\n"
               "    raise FileNotFoundError(errno.ENOENT, 'No usable temporary directory found')\n"
               "def full_disk(mode='w+b', buffering=-1, encoding=None, newline=None, **kwargs):\n"
               "    return open('/dev/full', mode, buffering, encoding=encoding, newline=newline)\n"
               "def small_disk(kind):\n"
               "    def make(mode='w+b', buffering=-1, encoding=None, newline=None, **kwargs):\n"
               "        fd, path = tempfile.mkstemp()\n"
               "        os.unlink(path)\n"
               "        held = io.BufferedRandom(kind(fd, 'r+'))\n"
               "        return held if 'b' in mode else io.TextIOWrapper(held, encoding=encoding, newline=newline)\n"
               "    return make\n"
               "tempfile.TemporaryFile = {'none': no_folder, 'full': full_disk, 'small': small_disk(Filling),\n"
               "                          'unreadable': small_disk(Unreadable)}[sys.argv[1]]\n"
               "sys.argv = sys.argv[2:]\n"
               "runpy.run_path(sys.argv[0], run_name='__main__')\n");
    // 600 rows make 200 blocks and more than 4096 bytes of output, so the small spool fills up
    // partway through and not at the first write.
    const std::vector<OutputCase> cases = {
        {"classifier", "a_DT.py", rows_table(600), {}},
        {"regression", "a_LR.py", rows_table(600), {}},
        {"regression, missing cells", "a_LR.py", rows_table(600, "", true), {}},
    };
    const std::string folder = fs::current_path().string();
    // Points the temporary folder at the scratch folder, so that the folder named in the error
    // message is known.
    const testing_support::EnvChanges env{{"TMPDIR", folder}};
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_text("table.csv", c.table);
        std::vector<std::string> argv{c.program, "table.csv"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Puts the interpreter, and the wrapper script where there is one, in front of the same
        // program and arguments.
        auto run = [&](std::vector<std::string> before) {
            before.insert(before.end(), argv.begin(), argv.end());
            return testing_support::run_program(before, "", "", env);
        };
        const auto plain = run({VGF_PYTHON});
        ASSERT_EQ(plain.status, 0) << plain.err;
        // Two empty outputs would also be equal, so the reference must hold something.
        ASSERT_NE(plain.out, "");
        for (const char* spool : {"none", "full", "small"}) {
            SCOPED_TRACE(spool);
            const auto kept = run({VGF_PYTHON, "spool.py", spool});
            EXPECT_EQ(kept.status, 0) << kept.err;
            EXPECT_EQ(kept.out, plain.out);
            // The fallback is silent: a spool that could not be used leaves no trace on standard
            // error.
            EXPECT_EQ(kept.err, "");
        }
        const auto lost = run({VGF_PYTHON, "spool.py", "unreadable"});
        EXPECT_EQ(lost.status, 8);
        // No part of the output may have been printed before the failure, or a reader could take
        // it for the whole.
        EXPECT_EQ(lost.out, "");
        // The reason is the full disk that stopped the file from growing, not the read error that
        // followed.
        EXPECT_EQ(lost.err, "Cannot write a temporary file in " + folder + ": No space left on device\n");
    }
}

// A network predictor of 29 numeric columns and a text column, with a hidden
// layer wider than the table.
class WideTableTest : public GenerateTest {
protected:
    // The network is made up by formula and not trained. The test compares the program with
    // itself, so just the shapes matter: 40 hidden units against 30 inputs, and two output rows of
    // 40 weights.
    void SetUp() override {
        GenerateTest::SetUp();
        PredictorArgs a;
        a.args_novalidation = true;
        a.args_input = {"t.csv"};
        a.algorithm = "NN";
        for (int j = 0; j < 29; ++j) a.important_column_list.push_back("a" + std::to_string(j));
        a.important_column_list.push_back("note");
        for (const auto& name : a.important_column_list) a.csv_header.emplace_back(name);
        a.csv_header.emplace_back("t");
        a.target = "t";
        a.target_column = 30;
        a.n_attrs = 30;
        a.n_classes = 2;
        a.args_classmapping = R"({"no": 0, "yes": 1})";
        a.outputfile = "a_NN.py";
        a.sysargs = {"veltrane", "t.csv", "-target", "t"};
        PyValue w_h = PyValue::list(), b_h = PyValue::list(), w_o = PyValue::list({PyValue::list(), PyValue::list()});
        for (int i = 0; i < 40; ++i) {
            PyValue row = PyValue::list();
            // The weights of the numeric columns run from -0.5 to 0.5. Those of the text column, j
            // = 29, are a thousand million times smaller.
            for (int j = 0; j < 30; ++j) row.append(((i * 7 + j * 3) % 11 - 5) / (j == 29 ? 1e10 : 10.0));
            w_h.append(row);
            b_h.append((i % 5 - 2) / 10.0);
            w_o.items()[0].append((i % 3 - 1) / 2.0);
            w_o.items()[1].append((i % 4 - 1.5) / 2.0);
        }
        const std::string info =
            repr(model_info({{"model_cap", 10}, {"w_h", w_h}, {"b_h", b_h}, {"w_o", w_o},
                             {"b_o", PyValue::list({0.1, -0.1})}, {"n_output_logits", 2}}));
        generate_predictor(a, {}, [&] { return info; });
    }

    // The table: rows of numbers and a note, one of them long and holding a comma.
    static std::string table(bool labelled) {
        // 100 rows of 30 columns, or 31 with the label. The note in row 37 has 206 characters, and
        // its comma is why it is quoted.
        std::string text;
        for (int j = 0; j < 29; ++j) text += "a" + std::to_string(j) + ",";
        text += labelled ? "note,t\n" : "note\n";
        for (int r = 0; r < 100; ++r) {
            for (int j = 0; j < 29; ++j) text += std::to_string((r * 13 + j * 7) % 17 - 8) + ",";
            text += r == 37 ? "\"" + std::string(200, 'n') + ", long\"" : "note " + std::to_string(r % 4);
            text += labelled ? (r % 3 ? ",yes\n" : ",no\n") : "\n";
        }
        return text;
    }
};

// Blocks hold at most BLOCK_CELLS cells and the network's layers as many
// values, an array of text at most ARRAY_CHARS characters, whatever the width
// of the table, the hidden layer or a cell; the output stays the same.
TEST_F(WideTableTest, BlocksLayersAndTextArraysStayBounded) {
    // Wraps three numpy functions before the program starts and keeps the largest result of each.
    // A text array stores four bytes for each character and gives every cell the width of its
    // longest, hence the size times the item size divided by 4. The figures go to standard error
    // at exit, so standard output can be compared unchanged.
    write_text("bounds.py",
               "import atexit, runpy, sys, numpy\n"
               "seen = {'dot': 0, 'fromiter': 0, 'text': 0}\n"
               "def watch(name, f, size):\n"
               "    def wrapped(*args, **kwargs):\n"
               "        result = f(*args, **kwargs)\n"
               "        seen[name] = max(seen[name], size(result))\n"
               "        return result\n"
               "    return wrapped\n"
               "numpy.dot = watch('dot', numpy.dot, numpy.size)\n"
               "numpy.fromiter = watch('fromiter', numpy.fromiter, numpy.size)\n"
               "numpy.array = watch('text', numpy.array, lambda r: r.size * r.dtype.itemsize // 4\n"
               "                    if isinstance(r, numpy.ndarray) and r.dtype.kind == 'U' else 0)\n"
               "atexit.register(lambda: sys.stderr.write('%(dot)d %(fromiter)d %(text)d' % seen))\n"
               "sys.argv = sys.argv[1:]\n"
               "runpy.run_path(sys.argv[0], run_name='__main__')\n");
    const std::string program = read_file("a_NN.py");
    struct Limits {
        const char* what;
        int cells, chars;
    };
    // 300 cells cut the 3000 cells of the table into at least ten blocks. A million leaves one
    // block, in which the notes alone would take 100 * 206 = 20600 characters as one array, so the
    // limit of 12000 has to split them.
    const std::vector<Limits> limits = {{"small blocks", 300, 12000}, {"one block, long text", 1000000, 12000}};
    for (const bool labelled : {false, true}) {
        SCOPED_TRACE(labelled);
        write_text("t.csv", table(labelled));
        std::vector<std::string> argv{VGF_PYTHON, "a_NN.py", "t.csv"};
        if (labelled) argv.push_back("-validate");
        // The program with its own limits gives the output that the bounded copies must match.
        const auto plain = testing_support::run_program(argv);
        ASSERT_EQ(plain.status, 0) << plain.err;
        for (const Limits& l : limits) {
            SCOPED_TRACE(l.what);
            std::string text = program;
            for (const auto& [name, value] : {std::pair{"BLOCK_CELLS", l.cells}, std::pair{"ARRAY_CHARS", l.chars}}) {
                // The line break before the name finds the definition at the start of a line and
                // not a use of the constant further on.
                const size_t at = text.find(std::string("\n") + name + " = ");
                ASSERT_NE(at, std::string::npos) << name;
                // Replaces from that line break to the first blank after the value, so the
                // definition must keep a blank behind its number.
                text.replace(at, text.find(' ', text.find('=', at) + 2) - at,
                             std::string("\n") + name + " = " + std::to_string(value));
            }
            write_text("bounded.py", text);
            std::vector<std::string> bounded{VGF_PYTHON, "bounds.py", "bounded.py", "t.csv"};
            if (labelled) bounded.push_back("-validate");
            const auto run = testing_support::run_program(bounded);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, plain.out);
            std::istringstream sizes(run.err);
            long dot = -1, cells = -1, chars = -1;
            sizes >> dot >> cells >> chars;
            EXPECT_LE(dot, l.cells) << run.err;
            EXPECT_LE(cells, l.cells) << run.err;
            EXPECT_LE(chars, l.chars) << run.err;
            // A limit that was never put to use would pass the checks above. This one shows that
            // text arrays were measured, and it also fails when the three figures cannot be read.
            EXPECT_GT(chars, 0) << run.err;
        }
    }
}

// Fields of any length are read, in one block or many, in both programs.
TEST_F(ManyBlocksTest, FieldsLongerThanTheReadersDefaultLimit) {
    // Python's csv module refuses fields above 131072 characters unless its limit is raised.
    const std::string note(200000, 'n');
    for (const char* program : {"a_DT.py", "a_LR.py"}) {
        // With three rows a block, 2 rows fit in one block and 20 need several.
        for (int rows : {2, 20}) {
            SCOPED_TRACE(std::string(program) + " " + std::to_string(rows));
            std::string table = rows_table(rows);
            // Puts the long note in the second row. The comma after x1 keeps the search from
            // matching x10.
            table.replace(table.find(",x1,"), 4, "," + note + ",");
            const std::string out = run_predictor(program, table);
            EXPECT_NE(out.find("\n1," + note + ",1,"), std::string::npos);
            // The header line and the empty line at the end come on top of the rows.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), rows + 2);
        }
    }
}

// Each output row is a CSV record of the input row and its prediction, fields
// quoted as the host's CSV writer quotes them, in one block or many.
TEST_F(ManyBlocksTest, OutputRowsReadBackAsTheInputRows) {
    // Separators, quotes and each kind of line break inside a field, next to plain and empty ones;
    // the 20 rows go through the list more than twice.
    const std::vector<std::string> fields = {"x,1", "say \"hi\"", "p\r\nq", "p\nq", "r\rs", "plain", "", "\"", ","};
    std::string table = "a,\"b,\"\"1\"\"\",c\r\n";
    for (int i = 0; i < 20; ++i) {
        const std::string& f = fields[i % fields.size()];
        // format_row gets an empty field in front, and substr(1) cuts off the comma this leaves,
        // so x,1 comes out as the quoted field alone.
        table += std::to_string(i % 3) + "," + (csv::needs_quotes(f) ? csv::format_row({"", f}, "").substr(1) : f) +
                 "," + std::to_string(i % 2) + "\r\n";
    }
    write_text("table.csv", table);
    // The comparison is between parsed records, so it does not depend on how the input was quoted.
    // The rows are also held in memory before run_predictor writes over table.csv.
    std::vector<csv::Row> input = csv::read_records("table.csv");
    for (const char* program : {"a_DT.py", "a_LR.py"}) {
        // Three records are the header and two rows, which fit in one block; the full input needs
        // several.
        for (size_t rows : {size_t{3}, input.size()}) {
            SCOPED_TRACE(std::string(program) + " " + std::to_string(rows));
            std::string head;
            for (size_t r = 0; r < rows; ++r) head += csv::format_row(input[r]);
            write_text("out.csv", run_predictor(program, head));
            const std::vector<csv::Row> output = csv::read_records("out.csv");
            // One more than the input, because the empty line that ends the output reads back as
            // an empty record.
            ASSERT_EQ(output.size(), rows + 1);
            for (size_t r = 0; r < rows; ++r) {
                // Fatal, since the next line drops the last field and needs the row to have one.
                ASSERT_EQ(output[r].size(), input[r].size() + 1) << r;
                EXPECT_EQ(csv::Row(output[r].begin(), output[r].end() - 1), input[r]) << r;
            }
            EXPECT_EQ(output[0].back(), "Prediction");
            EXPECT_EQ(output.back(), csv::Row{});
        }
    }
}

// Standard output whose reader is gone ends the run at once, quietly, with the
// status of a tool that SIGPIPE ended: one block or many, every output.
TEST_F(ManyBlocksTest, AReaderThatClosedEarlyEndsTheRunQuietly) {
    // Runs with -validate need a table that holds the target: a label of the class map for the
    // classifier, a number for the regression.
    const std::vector<OutputCase> cases = {
        {"classifier, one block", "a_DT.py", rows_table(2), {}},
        {"classifier, many blocks", "a_DT.py", rows_table(20), {}},
        {"classifier, -validate", "a_DT.py", rows_table(2, "no"), {"-validate"}},
        {"classifier, -validate -json, many blocks", "a_DT.py", rows_table(20, "yes"), {"-validate", "-json"}},
        {"regression, one block", "a_LR.py", rows_table(2), {}},
        {"regression, many blocks", "a_LR.py", rows_table(20, "", true), {}},
        {"regression, -validate, many blocks", "a_LR.py", rows_table(20, "3.5"), {"-validate"}},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_text("table.csv", c.table);
        std::vector<std::string> argv{VGF_PYTHON, c.program, "table.csv"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = testing_support::run_program(argv, "", "", {}, {testing_support::StdoutKind::BrokenPipe, {}});
        // 128 plus 13, the number of SIGPIPE, is what a shell reports for a tool that this signal
        // ended.
        EXPECT_EQ(run.status, 141);
        // Python on its own would report a BrokenPipeError here, also when it flushes standard
        // output at exit.
        EXPECT_EQ(run.err, "");
    }
}

}  // namespace
}  // namespace vgf::driver
