#include "driver/predictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/spinner.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "pycompat/pyjson.h"
#include "reporting/filters.h"
#include "reporting/reporting.h"
#include "reporting/template_loader.h"

namespace vgf::driver {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_text;
namespace fs = std::filesystem;

Header header_of(const std::vector<std::string>& names) {
    Header h;
    for (const auto& n : names) h.emplace_back(n);
    return h;
}

Header numbered(int n) {
    Header h;
    for (int i = 0; i < n; ++i) h.emplace_back(i);
    return h;
}

// The model information of a fresh state with the given entries replaced.
PyValue model_info(std::initializer_list<PyValue::Entry> changes = {}) {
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

// The exit code and message of the VeltraneError `f` raises.
template <class F>
std::pair<int, std::string> run_end(F&& f) {
    try {
        f();
    } catch (const VeltraneError& e) {
        return {e.exit_code, e.message()};
    }
    ADD_FAILURE() << "no VeltraneError";
    return {0, ""};
}

TEST(PredictorColumns, IndexListsOfTheWorkedCases) {
    struct Case {
        const char* what;
        bool headerless;
        Header header;
        std::vector<std::string> used;
        std::string target;
        std::vector<int64_t> importantidxs, pre_shift;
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
    EXPECT_THROW(column_index_lists(false, header_of({"a", "t"}), {"a"}, "u"), ValueError);
    EXPECT_THROW(column_index_lists(true, numbered(3), {"7"}, ""), IndexError);
}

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

class ModelInfoTest : public ::testing::Test {
protected:
    void SetUp() override { log::reset_for_tests(); }
    void TearDown() override { log::reset_for_tests(); }
};

TEST_F(ModelInfoTest, ReadAsLiteralDataAndFailuresEndTheRun) {
    // A text with an apostrophe inside double quotes reads as it is.
    const PyValue info = read_model_info(repr(model_info({{"whiten", "it's \"x\""}})));
    EXPECT_EQ(info["whiten"], PyValue("it's \"x\""));

    struct Case {
        const char* what;
        std::string text, message;
    };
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
        EXPECT_EQ(run_end([&] { read_model_info(c.text); }), std::make_pair(1, c.message));
    }
    EXPECT_EQ(log::get_session_value("exit_code"), 1);
    // Names are never looked up.
    EXPECT_THROW(read_model_info("{'model_cap': __import__('os')}"), ValueError);
}

PredictorArgs dt_args() {
    PredictorArgs a;
    a.args_input = {"in's.csv"};
    a.algorithm = "DT";
    a.csv_header = header_of({"a", "b", "t", "c"});
    a.important_column_list = {"c", "a"};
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
    EXPECT_EQ(vars.size(), 42u);
    EXPECT_EQ(vars["header_str"], "");
    EXPECT_EQ(vars["system_meter_str"], "");
    EXPECT_EQ(vars["add_cleanfile_flag"], true);
    EXPECT_EQ(vars["model_type"], "'DT'");
    EXPECT_EQ(vars["target"], "'t'");
    EXPECT_EQ(vars["mapping"], "{}");
    EXPECT_EQ(vars["important_idxs"], Json::parse("[0, 2]"));
    EXPECT_EQ(vars["expected_feature_cols"], 4);
    EXPECT_EQ(vars["ignore_cols"], vars["ignore_idxs"]);
    EXPECT_EQ(vars["preprocess_required"], true);
    EXPECT_EQ(vars["model_cap"], 4);
    EXPECT_EQ(vars["energy_thresholds"], Json::parse("[1.5, 3.0]"));
    EXPECT_FALSE(vars.contains("errors"));
    EXPECT_FALSE(vars.contains("svm_ranking"));

    // Without a target: two single quotes. A -cm text is re-written as a
    // literal; a remapping wins over it.
    a.target = "";
    a.args_classmapping = R"({"it's": 0, "b\/c": 1})";
    Json v = predictor_vars(a, info, idx);
    EXPECT_EQ(v["target"], "''");
    EXPECT_EQ(v["mapping"], R"({"it's": 0, 'b/c': 1})");
    a.remapping = Json::parse(R"({"no": 0, "yes": 1})");
    EXPECT_EQ(predictor_vars(a, info, idx)["mapping"], a.remapping);

    // Dictionaries keyed by numbers reach the templates as literal text; the
    // forest's source lines are re-written from their parse.
    v = predictor_vars(a,
                       model_info({{"column_mappings", PyValue::list({PyValue::dict({{1.5, 0}, {2.0, 1}})})},
                                   {"logits_dict", "{0: [0.25, -1.0],  1: [2.0]}"}}),
                       idx);
    EXPECT_EQ(v["column_mappings"], "[{1.5: 0, 2.0: 1}]");
    EXPECT_EQ(v["logits_dict"], "{0: [0.25, -1.0], 1: [2.0]}");
}

TEST_F(ModelInfoTest, ModelsThatCannotBeWrittenEndTheRun) {
    const PredictorArgs a = dt_args();
    const ColumnIndexes idx = column_index_lists(false, a.csv_header, a.important_column_list, a.target);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        PyValue info;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"nan threshold", model_info({{"energy_thresholds", PyValue::list({1.0, nan})}}), "energy_thresholds"},
        {"inf weight", model_info({{"w_h", PyValue::list({PyValue::list({-inf})})}}), "w_h"},
        {"inf in a forest line", model_info({{"split_vals_dict", "{0: [inf]}"}}), "split_vals_dict"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_end([&] { predictor_vars(a, c.info, idx); }),
                  std::make_pair(1, "Error: The DT model holds a value that is not a finite number (" + c.key +
                                        "); no predictor is written."));
    }
    EXPECT_EQ(run_end([&] { predictor_vars(a, model_info({{"logits_dict", "{0: 1}\nimport os"}}), idx); }),
              std::make_pair(1, std::string("Error: The DT model's logits_dict is not literal data; "
                                            "no predictor is written.")));
    PyValue missing = model_info();
    missing.entries().erase(missing.entries().begin() + 3);
    EXPECT_THROW(predictor_vars(a, missing, idx), KeyError);
}

TEST_F(ModelInfoTest, TwoLabelThresholdRecordInARunOfMoreClasses) {
    PredictorArgs a = dt_args();
    const ColumnIndexes idx = column_index_lists(false, a.csv_header, a.important_column_list, a.target);
    // Built on a training part holding two labels: a start label and a stale list.
    const PyValue two = model_info({{"energy_thresholds", PyValue::list({1.0, 2.0, 3.0})},
                                    {"start_label", 1},
                                    {"leaf_labels", PyValue::list({7.0})}});
    a.n_classes = 3;
    EXPECT_EQ(predictor_vars(a, two, idx)["leaf_labels"], Json::parse("[1.0, 0.0, 1.0]"));
    a.n_classes = 2;
    EXPECT_EQ(predictor_vars(a, two, idx)["leaf_labels"], Json::parse("[7.0]"));
    // A record of the run's class count keeps its labels.
    a.n_classes = 3;
    const PyValue three = model_info({{"energy_thresholds", PyValue::list({1.0, 2.0})},
                                      {"start_label", 0},
                                      {"leaf_labels", PyValue::list({2.0, 0.0})}});
    EXPECT_EQ(predictor_vars(a, three, idx)["leaf_labels"], Json::parse("[2.0, 0.0]"));
}

// A small predictor template that writes the values as the real ones do (texts
// through the literal filters) and prints them back as JSON.
const char* const kFixtureTemplate = R"T(
{%- set meter = data.system_meter_str[4:-4] if data.system_meter_str else '' -%}
#!/usr/bin/env python3
{{ data.header_str }}
# This source code requires Python 3.
#
{% if meter %}{{ meter|pydocstring }}{% endif %}
import json
classifier_type = {{ data.model_type[1:-1]|pyliteral('model_type') }}
TRAINFILE = {{ data.trainfile }}
mapping = {{ data.mapping }}
ignorelabels = {{ data.ignore_labels }}
ignorecolumns = {{ data.ignore_cols }}
target = {{ data.target[1:-1]|pyliteral('target') }}
target_column = {{ data.target_column }}
important_idxs = {{ data.important_idxs }}
n_classes = {{ data.n_classes }}
{% if data.n_classes > 2 %}labels = {{ data.leaf_labels }}{% else %}labels = {{ data.start_label }}{% endif %}
clean = {{ data.add_cleanfile_flag }}
print(json.dumps({"doc": __doc__, "type": classifier_type, "train": TRAINFILE, "mapping": mapping,
                  "ignorelabels": ignorelabels, "ignorecolumns": ignorecolumns, "target": target,
                  "target_column": target_column, "idxs": important_idxs, "labels": labels, "clean": clean}))
)T";

class GenerateTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::reset_for_tests();
        Spinner::reset_for_tests();
        old_dir_ = reporting::template_dir();
        write_text(templates_.path() / "predictor.jinja", kFixtureTemplate);
        write_text(templates_.path() / "predictor_regression.jinja", "# regression {{ data.model_type }}");
        reporting::clear_compiled_templates_for_tests();
        reporting::set_template_dir(templates_.path().string());
        Reporting::reset_for_tests();
        old_cwd_ = fs::current_path();
        fs::current_path(work_.path());
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        reporting::set_template_dir(old_dir_);
        Reporting::reset_for_tests();
        Spinner::reset_for_tests();
        log::reset_for_tests();
    }

    // Runs the generated program and reads what it printed.
    Json run_predictor(const std::string& file) {
        const auto run = testing_support::run_program({VGF_PYTHON, file});
        EXPECT_EQ(run.status, 0) << run.err << "\n" << read_file(file);
        return pyjson::loads(run.out);
    }

    ScratchDir templates_, work_;
    std::string old_dir_;
    fs::path old_cwd_;
};

TEST_F(GenerateTest, NoValidationWritesTheHeadedPredictor) {
    PredictorArgs a = dt_args();
    a.args_novalidation = true;
    a.starttime = 1.0e9;
    write_text("a_DT.py", std::string(5000, 'x'));
    const std::string info = repr(model_info({{"energy_thresholds", PyValue::list({1.0})}, {"start_label", 0}}));
    const GeneratedPredictor r = generate_predictor(a, {}, [&] { return info; });
    EXPECT_EQ(r.system_meter, Json::object());
    EXPECT_EQ(r.system_meter_text, "\n -novalidation");

    const std::string text = read_file("a_DT.py");
    EXPECT_TRUE(text.starts_with("#!/usr/bin/env python3\n# Output of Veltrane ")) << text;
    EXPECT_NE(text.find("\n# Invocation: veltrane in's.csv -target t\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(")\n") && !text.ends_with("\n\n")) << text;
    const Json out = run_predictor("a_DT.py");
    EXPECT_EQ(out["doc"], nullptr);
    EXPECT_EQ(out["clean"], false);
    EXPECT_EQ(out["idxs"], Json::parse("[0, 2]"));

    // Nothing is recorded but the step's duration.
    const Json session = log::get_report_output()["session"];
    for (const char* key : {"system_meter", "system_meter_DT", "algorithm"}) EXPECT_FALSE(session.contains(key));
    EXPECT_TRUE(session["durations"].contains("compiling_dt_predictor"));

    // A regression run renders the regression template.
    a.regression = true;
    a.algorithm = "LR";
    a.outputfile = "a_LR.py";
    generate_predictor(a, {}, [&] { return info; });
    EXPECT_EQ(read_file("a_LR.py"), "# regression 'LR'\n");

    // A failed build writes nothing.
    a.outputfile = "never.py";
    EXPECT_EQ(run_end([&] { generate_predictor(a, {}, [] { return std::string(R"({"critical_error": "E"})"); }); })
                  .first,
              1);
    EXPECT_FALSE(fs::exists("never.py"));
}

TEST_F(GenerateTest, HostileNamesAndLabelsStayInert) {
    const std::vector<std::string> hostile = {
        "it's", "say \"hi\"", "\"\"\" + __import__('os').system('x') + \"\"\"", "\\N{bogus}", "back\\",
        "line\nimport os", "tab\there", "caf\xc3\xa9", "nul\x01"};
    PredictorArgs a;
    a.args_novalidation = true;
    a.algorithm = "DT";
    a.n_classes = 3;
    a.n_attrs = static_cast<int64_t>(hostile.size());
    for (const auto& h : hostile) a.csv_header.emplace_back(h);
    a.csv_header.emplace_back("t'\"\"\"");
    a.target = "t'\"\"\"";
    a.target_column = static_cast<int64_t>(hostile.size());
    a.important_column_list = {hostile[0], hostile[2]};
    a.igncol = {hostile[3], hostile[4], hostile[5]};
    a.ignorelabels = hostile;
    a.args_input = {hostile[2], hostile[6]};
    a.sysargs = {"veltrane", hostile[5], hostile[2]};
    a.args_classmapping = R"({"x'\"\"\"\n": 0, "\\N{y}": 1, "z": 2})";
    a.outputfile = "a_DT.py";
    const std::string info = repr(model_info({{"energy_thresholds", PyValue::list({1.0, 2.0})},
                                              {"start_label", 1}}));
    generate_predictor(a, {}, [&] { return info; });
    const Json out = run_predictor("a_DT.py");
    EXPECT_EQ(out["type"], "DT");
    EXPECT_EQ(out["train"], Json({hostile[2], hostile[6]}));
    EXPECT_EQ(out["mapping"], pyjson::loads(a.args_classmapping));
    EXPECT_EQ(out["ignorelabels"], Json(hostile));
    EXPECT_EQ(out["ignorecolumns"], Json({hostile[3], hostile[4], hostile[5]}));
    EXPECT_EQ(out["target"], a.target);
    EXPECT_EQ(out["idxs"], Json::parse("[0, 2]"));
    EXPECT_EQ(out["labels"], Json::parse("[1.0, 0.0]"));
}

TEST_F(GenerateTest, ValidatedPredictorCarriesTheSystemMeterBlock) {
    PredictorArgs a = dt_args();
    const std::string info = repr(model_info({{"energy_thresholds", PyValue::list({1.0})}, {"start_label", 0}}));
    const std::string text = "Accuracy: \"\"\" 90%\n\\N{x} label it's\x01 end\\";
    Json seen;
    const PredictorValidation validate = [&](const Json& vars, const ColumnIndexes& idx, const PredictorArgs&) {
        seen = vars;
        EXPECT_EQ(idx.importantidxs_pre_shift, (std::vector<int64_t>{0, 3}));
        return std::optional<GeneratedPredictor>(GeneratedPredictor{Json{{"classes", 2}}, text});
    };
    const GeneratedPredictor r = generate_predictor(a, validate, [&] { return info; });
    EXPECT_EQ(seen["add_cleanfile_flag"], true);
    EXPECT_EQ(seen["header_str"], "");
    EXPECT_EQ(r.system_meter, Json({{"classes", 2}}));
    const Json out = run_predictor("a_DT.py");
    EXPECT_EQ(out["doc"], "\n" + std::string("Accuracy: \"\"\" 90%\n\\N{x} label it's\x01 end\\") + "\n");
    EXPECT_EQ(out["clean"], false);

    // No JSON from the system meter: no predictor file.
    a.outputfile = "a_RF.py";
    const GeneratedPredictor none =
        generate_predictor(a, [](const Json&, const ColumnIndexes&, const PredictorArgs&) {
            return std::optional<GeneratedPredictor>();
        }, [&] { return info; });
    EXPECT_EQ(none.system_meter, Json::object());
    EXPECT_EQ(none.system_meter_text, "");
    EXPECT_FALSE(fs::exists("a_RF.py"));
}

}  // namespace
}  // namespace vgf::driver
