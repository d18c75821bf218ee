/*
 * Checks the fit on small generated clusters and then the whole tool on files in a scratch folder.
 * The fit tests feed tables straight to fit_linear_svc, train or a hand-made LinearModel, which
 * isolates class order, sign, ties and refusals. The tool tests write CSV files, run the builder
 * through the fixture and read the saved state back, to see what a build changes and what a
 * failure leaves alone.
 */
#include "engine/builders/svm_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "frame/test_support.h"
#include "pycompat/pyformat.h"
#include "engine/conversions/model_info_tool.h"
#include "state/stxstate.h"
#include "engine/tool_test_support.h"

namespace vgf::build_svm {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;

// Rows (x0, x1, label): `per_class` points around a centre per label, labels
// taken in the order given and cycled, so the first row has labels[0].
Table clusters(const std::vector<std::pair<double, double>>& centres, const std::vector<double>& labels,
               int per_class) {
    const auto k = static_cast<Eigen::Index>(labels.size());
    Table t(k * per_class, 3);
    for (Eigen::Index i = 0; i < t.rows(); ++i) {
        const auto c = static_cast<std::size_t>(i % k);
        // The offsets cycle through -0.2, 0, 0.2, -0.1 and 0.1, so the data is scattered but
        // identical on every run.
        const double jitter = static_cast<double>((i * 7) % 5) / 10.0 - 0.2;
        t(i, 0) = centres[c].first + jitter;
        t(i, 1) = centres[c].second - jitter / 2;
        t(i, 2) = labels[c];
    }
    return t;
}

// Returning a Table by value copies the columns out, so the result does not refer back to t.
Table attrs(const Table& t) { return t.leftCols(t.cols() - 1); }
Vector labels_of(const Table& t) { return t.col(t.cols() - 1); }

// The solver's sign follows the label it meets first, so the same geometry is fitted with either
// label leading. The 3 and 7 case also shows that labels need not be 0 and 1.
TEST(BuildSvmFit, TwoClassesScorePositiveForTheHigherClassWhateverComesFirst) {
    struct Case {
        const char* name;
        std::vector<double> labels;  // the first row's label first
        double higher;
    };
    const std::vector<Case> cases = {
        {"class 0 first", {0, 1}, 1},
        {"class 1 first", {1, 0}, 1},
        {"classes 3 and 7, 7 first", {7, 3}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The higher class sits at large x0.
        const std::vector<std::pair<double, double>> centres =
            c.labels[0] == c.higher ? std::vector<std::pair<double, double>>{{4, 1}, {-4, 1}}
                                    : std::vector<std::pair<double, double>>{{-4, 1}, {4, 1}};
        // centres[0] goes with labels[0], which is why the centres are swapped above whenever the
        // higher class comes first.
        const Table t = clusters(centres, c.labels, 20);
        const LinearModel m = fit_linear_svc(attrs(t), labels_of(t), 0.5);
        ASSERT_EQ(m.coef.rows(), 1);
        ASSERT_EQ(m.coef.cols(), 2);
        ASSERT_EQ(m.intercept.size(), 1);
        // The higher class lies at x0 = 4 and the other at -4, so a positive score for the higher
        // class needs a positive first weight.
        EXPECT_GT(m.coef(0, 0), 0);
        // The score is computed by hand rather than through predict, so a sign error in the stored
        // row can't be hidden by a matching one in predict.
        for (Eigen::Index i = 0; i < t.rows(); ++i) {
            const double score = m.coef.row(0).dot(attrs(t).row(i)) + m.intercept(0);
            EXPECT_EQ(score > 0, t(i, 2) == c.higher) << "row " << i;
        }
        EXPECT_EQ(m.score(attrs(t), labels_of(t)), 1.0);
        // The solver's shuffle is seeded: a second fit is the same.
        const LinearModel again = fit_linear_svc(attrs(t), labels_of(t), 0.5);
        // Compared exactly, without a tolerance: reseeding before each fit should repeat every
        // bit.
        EXPECT_EQ(again.coef, m.coef);
        EXPECT_EQ(again.intercept, m.intercept);
    }
}

TEST(BuildSvmFit, FourClassesGiveOneRowPerClassInAscendingOrder) {
    // Labels appear as 2, 0, 3, 1; class k sits at centres_by_class[k].
    const std::vector<std::pair<double, double>> centres_by_class = {{6, 0}, {0, 6}, {-6, 0}, {0, -6}};
    const std::vector<double> order = {2, 0, 3, 1};
    std::vector<std::pair<double, double>> centres;
    // Reorders the centres to match the order of appearance, so that class l still sits at
    // centres_by_class[l].
    for (double l : order) centres.push_back(centres_by_class[static_cast<std::size_t>(l)]);
    const Table t = clusters(centres, order, 15);
    const LinearModel m = fit_linear_svc(attrs(t), labels_of(t), 1.0);
    ASSERT_EQ(m.coef.rows(), 4);
    ASSERT_EQ(m.intercept.size(), 4);
    EXPECT_EQ(m.classes, (std::vector<double>{0, 1, 2, 3}));
    // Each class's own centre must score highest in the row with that class's number. Rows left in
    // order of appearance would fail: class 2 would then win in row 0.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        Eigen::RowVector2d centre(centres_by_class[static_cast<std::size_t>(k)].first,
                                  centres_by_class[static_cast<std::size_t>(k)].second);
        const Vector scores = m.coef * centre.transpose() + m.intercept;
        Eigen::Index best = 0;
        scores.maxCoeff(&best);
        EXPECT_EQ(best, k);
    }
    EXPECT_EQ(m.score(attrs(t), labels_of(t)), 1.0);
}

// The models are filled in by hand with zero weights, so the scores equal the intercepts and exact
// ties are certain.
TEST(BuildSvmFit, PredictionTiesGoToTheLowestClassAndZeroScoresToTheLower) {
    LinearModel two{{0, 1}, Table::Zero(1, 1), Vector::Zero(1)};
    EXPECT_EQ(two.predict(Table::Ones(1, 1)), std::vector<double>{0});
    LinearModel three{{1, 2, 5}, Table::Zero(3, 1), Vector::Zero(3)};
    // Scores 0, 1, 1 tie between positions 1 and 2; the earlier one wins, which is label 2.
    three.intercept << 0, 1, 1;
    EXPECT_EQ(three.predict(Table::Ones(1, 1)), std::vector<double>{2});
}

// Every case differs from a working input in one respect, and train has to throw for it instead of
// returning a record.
TEST(BuildSvmFit, RefusesWhatTheSolverWouldTakeOrFailOn) {
    const Table good = clusters({{-2, 0}, {2, 0}}, {0, 1}, 5);
    Table one_class = good;
    one_class.col(2).setZero();
    Table wider_val(good.rows(), 4);
    // Puts a column of ones between the attributes and the label: three attributes where training
    // has two, with the label still last.
    wider_val << attrs(good), Vector::Ones(good.rows()), labels_of(good);
    Table with_nan = good;
    with_nan(3, 0) = std::numeric_limits<double>::quiet_NaN();
    Table fractional = good;
    // A label of 0.5 is finite but not whole, so it reaches the truncation test.
    fractional(0, 2) = 0.5;
    struct Case {
        const char* name;
        Table train, val;
        double C;
        // The default lets the cases leave the kernel out; only the last one sets it.
        std::string kernel = "linear";
    };
    // In the case without attributes the label vector becomes a one-column table, so nothing is
    // left once the label is split off.
    const std::vector<Case> cases = {
        {"one class", one_class, one_class, 0.001},
        {"validation with one column more", good, wider_val, 0.001},
        {"C of 0", good, good, 0.0},
        {"negative C", good, good, -1.0},
        {"NaN C", good, good, std::numeric_limits<double>::quiet_NaN()},
        {"NaN attribute", with_nan, good, 0.001},
        {"NaN in validation", good, with_nan, 0.001},
        {"fractional label", fractional, good, 0.001},
        {"no attribute columns", labels_of(good), labels_of(good), 0.001},
        {"kernel without coefficients", good, good, 0.001, "rbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(train(c.train, c.val, c.C, c.kernel), PyError);
    }
    // The unchanged table does fit, so the refusals above come from the alterations and not from
    // the data.
    const Record ok = train(good, good, 0.001);
    // Two attributes plus one.
    EXPECT_EQ(ok.MEC, 3);
    EXPECT_EQ(ok.model.coef.rows(), 1);
}

// The tool run on files in a scratch folder.
class BuildSvmTool : public testing_support::ToolFolderTest {
protected:
    void SetUp() override {
        ToolFolderTest::SetUp();
        // Training starts with class 1, at x0 = -3, so the tool tests also cover the case where
        // the solver meets the higher class first.
        write("train.csv", csv(clusters({{-3, 1}, {3, 2}}, {1, 0}, 20)));
        // The same centres per class as in training but listed in the opposite order, so a mix-up
        // based on row order would lower the validation accuracy.
        write("val.csv", csv(clusters({{3, 2}, {-3, 1}}, {0, 1}, 5)));
    }

    static std::string csv(const Table& t) {
        std::string text;
        for (Eigen::Index i = 0; i < t.rows(); ++i) {
            // No header line is written; the comma goes before every value but the first.
            for (Eigen::Index j = 0; j < t.cols(); ++j) text += (j ? "," : "") + py_repr(t(i, j));
            text += "\n";
        }
        return text;
    }
    ToolResult build(const std::vector<std::string>& more = {}, const std::string& val = "val.csv") {
        return run_build("buildSVM", more, val);
    }
};

TEST_F(BuildSvmTool, StoresTheRecordBesideTheModelFileAndKeepsOtherFields) {
    // The state starts with an unrelated field, another model type and an old error, to tell apart
    // what a build overwrites, clears and keeps.
    stxstate::STXModel before(P("model.stx"));
    before.set("energy_thresholds", PyValue::list({1.5, 2.5}));
    before.set("modeltype", stxstate::ECMODEL);
    before["errors"].append("training_error");
    before.save();

    const ToolResult r = build({"-C", "0.5"});
    EXPECT_EQ(r.end, ToolResult::End::Returned);
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(fs::exists(P("model.py")));
    const stxstate::STXModel stx = state();
    EXPECT_EQ(stx["modeltype"], PyValue(4));
    EXPECT_EQ(stx["MEC"], PyValue(3));
    EXPECT_EQ(stx["accuracy"], PyValue(1.0));
    EXPECT_EQ(stx["val_accuracy"], PyValue(1.0));
    // One row of two weights: the nested shape is kept for two classes.
    ASSERT_EQ(stx["svm_coef"].size(), 1u);
    ASSERT_EQ(stx["svm_coef"][0].size(), 2u);
    ASSERT_EQ(stx["svm_intercept"].size(), 1u);
    // Class 1 sits at small x0.
    EXPECT_LT(stx["svm_coef"][0][0].as_float(), 0);
    // The build does not set this field, so it stays None.
    EXPECT_TRUE(stx["svm_importance_ranking"].is_none());
    EXPECT_EQ(stx["energy_thresholds"], PyValue::list({1.5, 2.5}));
    // An earlier build's failure is not this build's.
    EXPECT_EQ(stx["errors"], PyValue::list());

    // The model information read-out carries the record.
    ASSERT_EQ(tool("get_model_info", {P("model.stx")}).end, ToolResult::End::Returned);
    EXPECT_NE(out_.str().find("'model_cap': 3"), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("'svm_coef': [["), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("'svm_ranking': None"), std::string::npos) << out_.str();
}

// After each failure the state must hold one error and otherwise the record of the preceding good
// build.
TEST_F(BuildSvmTool, FailuresRecordTrainingErrorAndPrintOnlyTheToolErrorLine) {
    struct Case {
        const char* name;
        std::string val = "val.csv";
        std::string train_text;  // empty: the fixture's
        std::vector<std::string> more;
        ToolResult::End end = ToolResult::End::Returned;
        int status = 0;
        std::string out;  // standard output
    };
    const std::string missing = P("absent.csv");
    // Only the missing file exits with -1, because tables are read outside build_svm. The other
    // cases fail inside it, so the tool returns normally and prints nothing.
    const std::vector<Case> cases = {
        {"missing validation file", "absent.csv", "", {}, ToolResult::End::Exited, -1,
         R"({"error_type": "FileNotFoundError", "error_msg": "[Errno 2] No such file or directory: ')" + missing +
             "'\"}\n"},
        {"validation with one column more", "wide.csv", "", {}, ToolResult::End::Returned, 0, ""},
        {"one class", "val.csv", "1,2,0\n3,4,0\n5,6,0\n", {}, ToolResult::End::Returned, 0, ""},
        {"C of 0", "val.csv", "", {"-C", "0"}, ToolResult::End::Returned, 0, ""},
        {"negative C", "val.csv", "", {"-C", "-0.5"}, ToolResult::End::Returned, 0, ""},
    };
    // Three attributes against the two in train.csv.
    write("wide.csv", "1,2,3,0\n4,5,6,1\n");
    const std::string train_text = read_file(P("train.csv"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A successful build comes first so that there is a record which the failing one could
        // damage.
        ASSERT_EQ(build({"-C", "0.25"}).end, ToolResult::End::Returned);
        const stxstate::STXModel good = state();
        if (!c.train_text.empty()) write("train.csv", c.train_text);

        const ToolResult r = build(c.more, c.val);
        // Restored right after the run, since the next case begins with a good build on the same
        // file.
        write("train.csv", train_text);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(out_.str(), c.out);
        const stxstate::STXModel stx = state();
        EXPECT_EQ(stx["errors"], PyValue::list({"training_error"}));
        // Comparing with the earlier state shows that nothing from the failed attempt was saved.
        for (const char* field : {"accuracy", "val_accuracy", "svm_coef", "svm_intercept", "MEC", "modeltype"})
            EXPECT_EQ(stx[field], good[field]) << field;
        // Removes the state so that the next case does not inherit it.
        fs::remove(P("model.stx"));
    }
}

TEST_F(BuildSvmTool, EachBuildRecordsOnlyItsOwnFailureAndAUsageErrorLeavesTheStateAlone) {
    write("wide.csv", "1,2,3,0\n4,5,6,1\n");
    // The value is rejected while the arguments are parsed, before any state is opened, hence
    // status 2 and no model.stx.
    const ToolResult usage = build({"-C", "abc"});
    EXPECT_EQ(usage.end, ToolResult::End::Exited);
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(err_.str().find("argument -C: invalid float value: 'abc'"), std::string::npos) << err_.str();
    EXPECT_FALSE(fs::exists(P("model.stx")));

    // A fresh state records the failure without a record.
    EXPECT_EQ(build({}, "wide.csv").end, ToolResult::End::Returned);
    EXPECT_TRUE(state()["svm_coef"].is_none());
    // A second failure in a row still leaves one entry, because each run clears the old error
    // before adding its own.
    EXPECT_EQ(build({}, "wide.csv").end, ToolResult::End::Returned);
    EXPECT_EQ(state()["errors"], PyValue::list({"training_error"}));
    // A good build after two failures has to empty the error list as well as store the record.
    EXPECT_EQ(build().end, ToolResult::End::Returned);
    const stxstate::STXModel stx = state();
    EXPECT_EQ(stx["errors"], PyValue::list());
    EXPECT_EQ(stx["modeltype"], PyValue(4));
}

}  // namespace
}  // namespace vgf::build_svm
