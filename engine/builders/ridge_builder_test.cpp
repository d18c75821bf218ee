/*
 * Checks the ridge fit against hand-worked answers, the normal equations and a list of refused
 * inputs, then runs the linear_regression tool on files in a scratch folder. The fit tests call
 * build_lr_model on tables built in memory. The tool tests write train.csv and val.csv, call
 * build, and judge the captured output together with the state loaded again from disk. The success
 * run of the tool takes its expected numbers from build_lr_model itself, so the fit tests are what
 * shows those numbers to be right.
 */
#include "engine/builders/ridge_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/split/clean_file.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "frame/test_support.h"
#include "pycompat/pyformat.h"
#include "engine/conversions/model_info_tool.h"
#include "state/stxstate.h"
#include "engine/tool_test_support.h"

namespace vgf::linear_regression {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// The first row sets the column count, so the list must not be empty and its rows must have one
// length; a longer row would write past the edge of the table.
Table rows(std::initializer_list<std::initializer_list<double>> values) {
    Table t(static_cast<Eigen::Index>(values.size()), static_cast<Eigen::Index>(values.begin()->size()));
    Eigen::Index i = 0;
    for (const auto& row : values) {
        Eigen::Index j = 0;
        for (double v : row) t(i, j++) = v;
        ++i;
    }
    return t;
}

// `n` rows of three attributes with the target `f` of them.
template <class F>
Table generated(int n, F f) {
    Table t(n, 4);
    for (int i = 0; i < n; ++i) {
        // Fixed functions of i, so the data is the same in each run: a takes the whole numbers
        // from -5 to 5 and b the halves from 0 to 6. Their periods 11 and 13 share no factor, so
        // no pair (a, b) repeats within the 30 or 60 rows used here.
        const double a = (i * 7) % 11 - 5.0, b = (i * 3) % 13 * 0.5, c = std::sin(i);
        t.row(i) << a, b, c, f(a, b, c);
    }
    return t;
}

TEST(BuildLrModel, FitsTheRidgeProblemWithAnUnpenalisedIntercept) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // x2 = 2 * x1 exactly: only x1 + 2 x2 is determined, and the least-norm
    // split of the slope 1 is (0.2, 0.4).
    const Table collinear = [] {
        Table t(20, 4);
        for (int i = 0; i < 20; ++i) {
            const double x1 = (i * 7) % 9 - 4.0, x3 = (i * 5) % 6;
            t.row(i) << x1, 2 * x1, x3, x1 + x3 + 1;
        }
        return t;
    }();
    struct Case {
        const char* name;
        Table train;
        double alpha;
        std::vector<double> coef;
        double intercept;
    };
    // The points (1, 4) and (3, 1) have means 2 and 2.5, so the centred data gives XᵀX = 2 and Xᵀy
    // = -3. Alpha 0 yields the slope -3/2 and the intercept 2.5 + 1.5 * 2 = 5.5; alpha 2 yields
    // -3/4 and 2.5 + 0.75 * 2 = 4. With the column doubled and alpha 2, equal weights solve 4w +
    // 2w = -3, so each is -0.5.
    const std::vector<Case> cases = {
        {"line through two points", rows({{1, 4}, {3, 1}}), 0.0, {-1.5}, 5.5},
        {"shrunk slope, intercept from the means", rows({{1, 4}, {3, 1}}), 2.0, {-0.75}, 4.0},
        {"duplicated column, least norm", rows({{1, 1, 4}, {3, 3, 1}, {2, 2, 2.5}}), 0.0, {-0.75, -0.75}, 5.5},
        {"duplicated column, ridge", rows({{1, 1, 4}, {3, 3, 1}}), 2.0, {-0.5, -0.5}, 4.5},
        {"more columns than rows, least norm", rows({{1, 2, 2, 9}, {0, 0, 0, 0}}), 0.0, {1, 2, 2}, 0.0},
        {"one row: the target as intercept", rows({{2, 3, 7}}), 0.0, {0, 0}, 7.0},
        {"collinear columns among twenty rows", collinear, 0.0, {0.2, 0.4, 1.0}, 1.0},
        {"exact plane", generated(30, [](double a, double b, double c) { return 1.5 * a - 2 * b + 0.25 * c + 3; }),
         0.0, {1.5, -2.0, 0.25}, 3.0},
        {"constant column gets no weight", rows({{1, 5, 4}, {3, 5, 1}, {2, 5, 2.5}}), 0.0, {-1.5, 0.0}, 5.5},
    };
    // The same NaN in a training table is refused, so these fits also show that the check for
    // finite values leaves the validation table out.
    const Table val = rows({{0, nan, 1}});  // read, never used
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinearModel m = build_lr_model(c.train, val, c.alpha);
        ASSERT_EQ(m.coef.size(), c.coef.size());
        for (std::size_t j = 0; j < c.coef.size(); ++j) EXPECT_NEAR(m.coef[j], c.coef[j], 1e-12) << j;
        EXPECT_NEAR(m.intercept, c.intercept, 1e-12);
    }
    // The worked example comes out exactly.
    const LinearModel line = build_lr_model(rows({{1, 4}, {3, 1}}), val);
    // Exact comparison is possible because the means, the centred values and both results are sums
    // of powers of two that a double holds without rounding.
    EXPECT_EQ(line.coef, std::vector<double>{-1.5});
    EXPECT_EQ(line.intercept, 5.5);
}

TEST(BuildLrModel, MatchesTheNormalEquationsOnNoisyData) {
    // Noisy targets: the fit minimises the penalised squared error, so its
    // gradient vanishes: Xcᵀ(yc - Xc w) = alpha w on the centred data.
    const Table t = generated(60, [](double a, double b, double c) { return a - b + 4 * c + std::cos(3 * a * b); });
    // Alpha 0 tests the plain least-squares path, the other two the penalised one; the gradient
    // condition below covers both, since its alpha term drops out at 0.
    for (double alpha : {0.0, 0.1, 25.0}) {
        SCOPED_TRACE(alpha);
        const LinearModel m = build_lr_model(t, t, alpha);
        Eigen::MatrixXd x = t.leftCols(3);
        Eigen::VectorXd y = t.col(3);
        const Eigen::RowVectorXd mean = x.colwise().mean();
        x.rowwise() -= mean;
        const Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(m.coef.data(), 3);
        // The intercept is not penalised, so at the optimum it equals the target mean less the
        // attribute means times w. Centring x and y removes it from this equation, and the last
        // check of the loop tests it by itself.
        const Eigen::VectorXd gradient = x.transpose() * ((y.array() - y.mean()).matrix() - x * w) - alpha * w;
        EXPECT_LT(gradient.cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_NEAR(m.intercept, y.mean() - mean.dot(w), 1e-12);
    }
}

TEST(BuildLrModel, RefusesWhatTheFitCannotTake) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Table ok = rows({{1, 4}, {3, 1}});
    struct Case {
        const char* name;
        Table train;
        double alpha;
        std::string message;
    };
    // Both targets of the overflow case are finite, so they pass the input check. The slope would
    // be -1e308, but the intercept 0 + 2 * 1e308 lies beyond the largest double, about 1.8e308, so
    // the failure shows up in the result.
    const std::vector<Case> cases = {
        {"no attribute column", rows({{4}, {1}}), 0.0,
         "Found array with 0 feature(s) (shape=(2, 0)) while a minimum of 1 is required by Ridge."},
        {"NaN attribute", rows({{nan, 4}, {3, 1}}), 0.0, "Input X contains NaN."},
        {"infinite target", rows({{1, inf}, {3, 1}}), 0.0,
         "Input y contains infinity or a value too large for dtype('float64')."},
        {"negative alpha", ok, -1.0,
         "The 'alpha' parameter of Ridge must be a float in the range [0.0, inf). Got -1.0 instead."},
        {"NaN alpha", ok, nan, "The 'alpha' parameter of Ridge must be a float in the range [0.0, inf). Got nan instead."},
        {"overflowing fit", rows({{1, 1e308}, {3, -1e308}}), 0.0,
         "The fit gave coefficients that are not finite numbers."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [type, message] = testing_support::error_of([&] { build_lr_model(c.train, ok, c.alpha); });
        EXPECT_EQ(type, "ValueError");
        EXPECT_EQ(message, c.message);
    }
}

// The tool on files in a scratch folder, read back through get_model_info.
class LinearRegressionTool : public testing_support::ToolFolderTest {
protected:
    ToolResult build(const std::vector<std::string>& more = {}) { return run_build("linear_regression", more); }
};

TEST_F(LinearRegressionTool, StoresTheLinearRecordAndKeepsTheRestOfTheState) {
    // The sample regression table without its header: the target is its last column.
    std::ifstream raw(std::string(VGF_SOURCE_DIR) + "/data/diabetes.csv");
    std::string line, clean;
    std::getline(raw, line);
    // Guards the assumption that the target comes last. Comparing 11 characters leaves out a
    // carriage return at the end of the header.
    ASSERT_EQ(line.substr(line.rfind(',') + 1, 11), "progression");
    for (int i = 0; i < 200 && std::getline(raw, line); ++i) clean += line.substr(0, line.find('\r')) + "\n";
    write("train.csv", clean);
    // Two columns against the eleven of the training table: the build must succeed although the
    // widths differ.
    write("val.csv", "1,2\n");
    // A state with the split of the run.
    stxstate::STXModel before(P("model.stx"));
    // Stored before the build so that the train_perc and test_perc checks below can tell a state
    // that was loaded and extended from one that was written afresh.
    before.set_split(0.7, 0.3);
    before.save();

    const ToolResult r = build({"-alpha", "0.5"});
    ASSERT_EQ(r.end, ToolResult::End::Returned) << out_.str() << err_.str();
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(fs::exists(P("model.py")));

    const Table train = split_trainval::read_table(P("train.csv"));
    // The training table stands in as validation table here, which changes nothing because the fit
    // does not use it.
    const LinearModel expected = build_lr_model(train, train, 0.5);
    const stxstate::STXModel stx = state();
    EXPECT_EQ(stx["modeltype"], PyValue(stxstate::LRMODEL));
    EXPECT_EQ(stx["MEC"], PyValue(10));
    EXPECT_EQ(stx["lr_intercept"], PyValue(expected.intercept));
    EXPECT_EQ(stx["train_perc"], PyValue(0.7));
    EXPECT_EQ(stx["test_perc"], PyValue(0.3));
    EXPECT_EQ(stx["errors"], PyValue::list());

    // What predictor generation reads.
    const ToolResult info = tool("get_model_info", {P("model.stx")});
    ASSERT_EQ(info.end, ToolResult::End::Returned) << out_.str() << err_.str();
    // Builds the list text as the printed dictionary shows it, so the comparison also covers the
    // digits of each coefficient.
    std::string coef = "'lr_coef': [";
    for (std::size_t j = 0; j < expected.coef.size(); ++j) coef += (j ? ", " : "") + py_repr(expected.coef[j]);
    const std::string& doc = out_.str();
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(doc.rfind("{'model_cap': 10, ", 0), 0u) << doc;
    EXPECT_NE(doc.find(coef + "], 'lr_intercept': " + py_repr(expected.intercept) + ", "), std::string::npos)
        << doc;
}

TEST_F(LinearRegressionTool, EveryFailurePrintsTheErrorLineAndRecordsATrainingError) {
    const std::string table = "1,4\n3,1\n";
    struct Case {
        const char* name;
        std::string train;  // empty: no file
        std::string val;
        std::vector<std::string> more;
        std::string error_type;
    };
    const std::vector<Case> cases = {
        {"missing training file", "", table, {}, "FileNotFoundError"},
        {"missing validation file", table, "", {}, "FileNotFoundError"},
        {"validation file not numeric", table, "1,a\n", {}, "ValueError"},
        {"rows of unequal length", "1,4\n3\n", table, {}, "ValueError"},
        {"no attribute column", "4\n1\n", table, {}, "ValueError"},
        {"negative alpha", table, table, {"-alpha", "-1"}, "ValueError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so inputs of the previous case must go first, or a
        // missing-file case would find them; removing an absent file is no error. The state file
        // stays, and still one entry is expected in errors each time: failures of earlier builds
        // must not pile up.
        fs::remove(P("train.csv"));
        fs::remove(P("val.csv"));
        if (!c.train.empty()) write("train.csv", c.train);
        if (!c.val.empty()) write("val.csv", c.val);
        const ToolResult r = build(c.more);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, -1);
        const std::string prefix = "{\"error_type\": \"" + c.error_type + "\", \"error_msg\": ";
        EXPECT_EQ(out_.str().rfind(prefix, 0), 0u) << out_.str();
        EXPECT_EQ(testing_support::split_lines(out_.str()).size(), 1u);
        const stxstate::STXModel stx = state();
        EXPECT_EQ(stx["errors"], PyValue::list({"training_error"}));
        // A failed build may record its error but must leave no part of a model in the state.
        EXPECT_TRUE(stx["lr_coef"].is_none());
        EXPECT_EQ(stx["modeltype"], PyValue());
    }
    // A later build that succeeds leaves no failure on record.
    write("train.csv", table);
    write("val.csv", table);
    ASSERT_EQ(build().end, ToolResult::End::Returned) << out_.str() << err_.str();
    const stxstate::STXModel stx = state();
    EXPECT_EQ(stx["errors"], PyValue::list());
    EXPECT_EQ(stx["lr_coef"], PyValue::list({-1.5}));
    EXPECT_EQ(stx["lr_intercept"], PyValue(5.5));
    EXPECT_EQ(stx["MEC"], PyValue(1));
}

// Bad arguments end with status 2 and a usage text on the error stream, unlike a failed fit with
// -1 and a line on the output. They are found before the state is touched, so not even an error
// entry is written.
TEST_F(LinearRegressionTool, ArgumentErrorsLeaveTheStateAlone) {
    write("train.csv", "1,4\n3,1\n");
    write("val.csv", "1,4\n3,1\n");
    for (const std::vector<std::string>& more : {std::vector<std::string>{"-alpha", "x"}, {"extra"}}) {
        SCOPED_TRACE(more.front());
        const ToolResult r = build(more);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(out_.str(), "");
        // The text starts after the program name, so the check does not depend on what the test
        // binary is called.
        EXPECT_NE(err_.str().find(" [-h] [-alpha ALPHA] modelfile trainingfile valfile"),
                  std::string::npos)
            << err_.str();
        EXPECT_FALSE(fs::exists(P("model.stx")));
    }
}

}  // namespace
}  // namespace vgf::linear_regression
