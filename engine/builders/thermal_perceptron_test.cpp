#include "engine/builders/thermal_perceptron.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/builders/autosizing_test_support.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"

namespace vgf::autosizing {
namespace {

using testing_support::fixed_xavier;
using testing_support::RootLogCapture;
using testing_support::table_of;

Perceptron unit_with(std::vector<double> w) {
    Perceptron p(static_cast<int64_t>(w.size()) - 1, fixed_xavier({0.0f}));
    p.weights = Eigen::Map<Vector>(w.data(), static_cast<Eigen::Index>(w.size()));
    return p;
}

TEST(Perceptron, ThermalUpdatesOfBothKindsOfError) {
    const double e1 = std::exp(-1.0);
    struct Case {
        const char* what;
        std::vector<double> start;
        std::vector<double> row;
        std::vector<double> change;
    } cases[] = {
        // z = 0 counts as class 1: a false positive, step exp(0) = 1.
        {"false positive at z = 0", {0, 0, 0}, {2, -1, 0}, {-1, -2, 1}},
        {"false negative at z = -1.5", {-1.5, 0, 0}, {1, 1, 1}, {e1, e1, e1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        np_random().seed(0);
        Perceptron p = unit_with(c.start);
        EXPECT_FALSE(p.float64);
        Table t = table_of({c.row});
        RootLogCapture log;
        const TrainResult r = p.train(t, 0, /*verbose=*/true);  // budget 0: one pass
        EXPECT_FALSE(r.stop);
        ASSERT_EQ(r.unlearned.rows(), 1);
        EXPECT_EQ(r.unlearned.row(0), t.row(0));
        for (size_t i = 0; i < c.change.size(); ++i)
            EXPECT_NEAR(p.weights(static_cast<Eigen::Index>(i)) - c.start[i], c.change[i], 1e-15);
        EXPECT_TRUE(p.float64);
        EXPECT_EQ(log.count_starting("Amount w changed["), 1);
    }
}

TEST(Perceptron, ForwardDeadnessAndValidation) {
    const Perceptron zero = unit_with({0, 0, 0});
    const Perceptron bias_only = unit_with({0.25, 0, 0});
    EXPECT_TRUE(zero.is_Dead());
    EXPECT_FALSE(bias_only.is_Dead());
    EXPECT_TRUE(zero.forward(Eigen::RowVector2d(-5, 3)));
    EXPECT_TRUE(bias_only.forward(Eigen::RowVector2d(-5, 3)));
    // z exactly 0 is class 1.
    const Perceptron p = unit_with({-1, 1, 0});
    EXPECT_TRUE(p.forward(Eigen::RowVector2d(1, 7)));
    EXPECT_FALSE(p.forward(Eigen::RowVector2d(0.5, 7)));
    EXPECT_DOUBLE_EQ(p.validate(table_of({{1, 7, 1}, {0.5, 7, 0}, {2, 0, 0}, {0, 0, 1}})), 0.5);
    EXPECT_THROW(p.validate(Table(0, 3)), ZeroDivisionError);
    EXPECT_THROW(p.forward(Eigen::RowVector3d(1, 2, 3)), ValueError);
}

TEST(Perceptron, TrainingBudgetAndWhoTakesPart) {
    // Ten rows that can never all be learned: equal features, both labels.
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 5; ++i) {
        rows.push_back({1.0, 0.0});
        rows.push_back({1.0, 1.0});
    }
    {
        np_random().seed(0);
        Perceptron p = unit_with({0.1, 0.2});
        Table t = table_of(rows);
        RootLogCapture log;
        const TrainResult r = p.train(t, 25, true);
        EXPECT_FALSE(r.stop);
        // Passes of 10 rows until the count passes 25: three passes, and the
        // result holds only the third pass's errors.
        EXPECT_GE(r.unlearned.rows(), 1);
        EXPECT_LE(r.unlearned.rows(), 10);
        const int updates = log.count_starting("Amount w changed");
        EXPECT_GE(updates, 3);
        EXPECT_LE(updates, 30);
    }
    {
        // bias_class 1: rows labelled 0 neither count nor change anything, so
        // only raising steps happen and training ends with every 1 learned.
        np_random().seed(0);
        Perceptron p = unit_with({-3.0, 0.0});
        Table t = table_of(rows);
        const TrainResult r = p.train(t, 1000, false, 1);
        EXPECT_TRUE(r.stop);
        EXPECT_EQ(r.unlearned.rows(), 0);
        EXPECT_GE(p.weights(0) + p.weights(1), 0.0);
    }
    {
        // A row labelled 2 is counted but never updated nor returned; an
        // already learned table comes back (empty, true), weights unchanged.
        np_random().seed(0);
        Perceptron p = unit_with({1.0, 0.0});
        Table t = table_of({{1.0, 1.0}, {2.0, 2.0}, {3.0, 1.0}});
        const TrainResult r = p.train(t, 0);
        EXPECT_TRUE(r.stop);
        EXPECT_EQ(r.unlearned.rows(), 0);
        EXPECT_EQ(r.unlearned.cols(), 2);
        EXPECT_EQ(p.weights, Eigen::Vector2d(1.0, 0.0));
        EXPECT_FALSE(p.float64);
    }
}

TEST(Perceptron, ShufflesTheTableInPlaceFromTheSharedGenerator) {
    Table a = table_of({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}});
    Table b = a;
    np_random().seed(0);
    unit_with({1, 0}).train(a, 100);
    np_random().seed(0);
    shuffle_rows(b);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.col(0), Vector::LinSpaced(6, 1, 6));
}

MultiPerceptron multi_with(const std::vector<std::vector<double>>& rows) {
    MultiPerceptron p(static_cast<int64_t>(rows.size()), static_cast<int64_t>(rows[0].size()) - 1,
                      fixed_xavier({0.0f}));
    p.weights = table_of(rows);
    return p;
}

TEST(MultiPerceptron, UpdatesTheTwoRowsConcernedInItsElementType) {
    // Scores for x = (2, -1): class 0: 0, class 1: -1.5, class 2: 3.
    MultiPerceptron p = multi_with({{0, 0, 0}, {-1.5, 0, 0}, {1, 1, 0}});
    const Eigen::RowVector2d x(2, -1);
    EXPECT_EQ(p.forward(x), 2);
    p.update(x, 2, 0.0);
    const double e2 = std::exp(-2.0);
    EXPECT_EQ(p.weights.row(0), Eigen::RowVector3d(1, 2, -1));  // raised by exp(0)
    EXPECT_EQ(p.weights.row(1), Eigen::RowVector3d(-1.5, 0, 0));
    for (int j = 0; j < 3; ++j) {
        const double want = Eigen::RowVector3d(1, 1, 0)(j) - Eigen::RowVector3d(1, 2, -1)(j) * e2;
        EXPECT_EQ(p.weights(2, j), static_cast<double>(static_cast<float>(want)));
    }
    // bias_class set: another label changes nothing.
    const Table before = p.weights;
    p.update(x, 0, 1.0, 2);
    EXPECT_EQ(p.weights, before);
    // A label that is no class index lowers the predicted row only.
    p.update(x, 0, 7.0);
    EXPECT_LT(p.weights(0, 0), before(0, 0));
    EXPECT_EQ(p.weights.bottomRows(2), before.bottomRows(2));
    // After the zero restart the weights are float64.
    p.zero_weights();
    p.update(x, 0, 1.0);
    EXPECT_EQ(p.weights(1, 1), 2.0);
    EXPECT_DOUBLE_EQ(p.weights(0, 0), -1.0);
}

TEST(MultiPerceptron, TiesDeadnessAndValidation) {
    const MultiPerceptron zero = multi_with({{0, 0}, {0, 0}, {0, 0}});
    EXPECT_EQ(zero.forward(Eigen::RowVectorXd::Constant(1, 4.0)), 0);
    EXPECT_TRUE(zero.is_Dead());
    // Row means of the input column are 0: dead, whatever the bias column.
    EXPECT_TRUE(multi_with({{5, 1}, {1, -1}}).is_Dead());
    EXPECT_FALSE(multi_with({{0, 1}, {0, 0}}).is_Dead());
    EXPECT_TRUE(MultiPerceptron(3, 0, fixed_xavier({0.5f})).is_Dead());
    const MultiPerceptron p = multi_with({{0, 1}, {0, -1}, {0, 0}});
    // Predictions: x > 0 -> 0, x < 0 -> 1, x = 0 -> 0 (tie of three, lowest wins).
    EXPECT_DOUBLE_EQ(p.validate(table_of({{2, 0}, {-2, 1}, {0, 2}, {0, 0}})), 0.75);
    EXPECT_THROW(p.validate(Table(0, 2)), ZeroDivisionError);
    EXPECT_THROW(p.validate(Table(2, 3)), ValueError);
}

TEST(MultiPerceptron, TrainingStopsAndReturnsDistinctRows) {
    // Every row labelled 5 (no class): accuracy 0 after the first pass ends
    // training at once, with both copies of a duplicate listed once.
    {
        np_random().seed(0);
        MultiPerceptron p = multi_with({{0.1, 0.2}, {0.3, -0.1}, {0, 0}});
        Table t = table_of({{1, 5}, {1, 5}, {2, 5}});
        const TrainResult r = p.train(t, 1000);
        EXPECT_FALSE(r.stop);
        EXPECT_EQ(r.unlearned.rows(), 2);
    }
    // Budget 0 still completes a pass; a pass without error returns (empty, true).
    {
        np_random().seed(0);
        MultiPerceptron p = multi_with({{0, 1}, {0, -1}});
        Table t = table_of({{1, 0}, {-1, 1}, {3, 0}});
        const TrainResult r = p.train(t, 0);
        EXPECT_TRUE(r.stop);
        EXPECT_EQ(r.unlearned.rows(), 0);
        EXPECT_EQ(r.unlearned.cols(), 2);
    }
    // A separable three-class table is learned.
    {
        np_random().seed(0);
        MultiPerceptron p(3, 2, testing_support::fake_xavier());
        Table t = table_of({{0, 0, 0}, {0.1, 0.2, 0}, {5, 0, 1}, {5.2, 0.1, 1}, {0, 5, 2}, {0.3, 5.1, 2}});
        const TrainResult r = p.train(t, 10000);
        EXPECT_TRUE(r.stop);
        EXPECT_DOUBLE_EQ(p.validate(t), 1.0);
    }
}

TEST(HiddenFeatures, TransformAndMatches) {
    std::vector<Perceptron> hidden = {unit_with({0, 1, 0}), unit_with({-10, 1, 1}), unit_with({0, 0, 0})};
    const Table t = transform_arr(hidden, table_of({{0.5, 1.0, 1}, {-1, 0, 0}}));
    EXPECT_EQ(t, table_of({{1, 0, 1, 1}, {0, 0, 1, 0}}));
    EXPECT_EQ(transform_arr(hidden, Table(0, 3)).rows(), 0);

    const Table b = table_of({{1, 2, 0}, {1, 2, 1}, {3, 2, 1}});
    EXPECT_EQ(find_matches(b, Eigen::Vector2d(1, 2), 0), (std::vector<int64_t>{1}));
    EXPECT_EQ(find_matches(b, Eigen::Vector2d(1, 2), 5), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(find_matches(b, Eigen::Vector2d(9, 9), 5), (std::vector<int64_t>{}));
}

}  // namespace
}  // namespace vgf::autosizing
