/*
 * Checks the capacity measurements, from the arithmetic helpers up to whole forest and network
 * runs. The fixture seeds the shared generator with 0 and collects log messages through a handler
 * on the root logger. The tables come from local generators with their own seeds, so building one
 * leaves the shared stream where it was. A test that compares two measurements therefore seeds the
 * shared generator again before the second, or the rows would be shuffled differently. The retry
 * on rescaled halves is checked by comparison with a table scaled beforehand.
 */
#include "engine/capacity/trained_capacity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "engine/capacity/learners.h"
#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "frame/test_support.h"

namespace vgf::capacity {
namespace {

// Keeps the message text in order of arrival and drops the rest of the record, so the tests cannot
// tell levels apart.
struct CapturedLog : logging::Handler {
    std::vector<std::string> lines;
    void emit(const logging::Record& r) override { lines.push_back(r.message); }
    // rfind with start position 0 can match only at the beginning of the line, which makes it a
    // prefix test without a scan of the whole text.
    bool has_prefix(const std::string& prefix) const {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::size_t count_prefix(const std::string& prefix) const {
        std::size_t n = 0;
        // The comparison binds tighter than +=, so each line adds 0 or 1.
        for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

// Also used by the network tests further down, which need the same seeded generator and captured
// log.
class ForestCapacity : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        logger_scope_.renew();
        log = std::make_shared<CapturedLog>();
        logging::root().add_handler(log);
        // Several tests compare the captured lines exactly, so a change of level here can change
        // their result.
        logging::root().set_level(logging::INFO);
        np_random().seed(0);
    }

    // Owned jointly with the logger, so a test can read the lines while the handler is still
    // attached.
    std::shared_ptr<CapturedLog> log;
};

// n rows, d uniform attributes; the label is 1 when column `informative` exceeds 0.5.
Table threshold_table(uint32_t seed, Eigen::Index n, Eigen::Index d, Eigen::Index informative) {
    NpRandom rng(seed);
    Table t(n, d + 1);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < d; ++j) t(i, j) = rng.random_sample();
        // The attributes of the row must be filled first, and `informative` must be below d:
        // column d is still unset when it is read. A value of exactly 0.5 gives label 0.
        t(i, d) = t(i, informative) > 0.5 ? 1.0 : 0.0;
    }
    return t;
}

// The label is a separate draw, 0 or 1, that does not depend on the attributes. A model can learn
// it by heart but cannot predict it for new rows.
Table random_label_table(uint32_t seed, Eigen::Index n, Eigen::Index d) {
    NpRandom rng(seed);
    Table t(n, d + 1);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < d; ++j) t(i, j) = rng.random_sample();
        t(i, d) = static_cast<double>(rng.randint(0, 2));
    }
    return t;
}

// The attribute columns mapped to [0, 1] with each column's extremes.
Table prescaled(const Table& t) {
    learners::MinMaxScaler scaler;
    Table out = t;
    // Fitted on all rows before any split, and written to a copy, so the label column and the
    // caller's table keep their values.
    out.leftCols(t.cols() - 1) = scaler.fit_transform(t.leftCols(t.cols() - 1));
    return out;
}

TEST(PostTrainingMec, CeilingOfTheFloatingPointValue) {
    struct Case {
        double n_correct, train_acc, val_acc;
        int64_t mec;
    };
    // The second case fixes the order of operations: 0.5 / 0.75 is rounded, 1.0 minus it comes out
    // slightly above one third, and 30 times that lies just above 10, so the ceiling is 11 and not
    // 10. In the fifth, 25 * (1 - 0.9 / 0.5) is about -20, which the lower bound lifts to 1.
    const Case cases[] = {
        {40, 1.0, 0.75, 10},  // p = 10.0 exactly
        {30, 0.75, 0.5, 11},  // p = 10.000000000000002
        {41, 1.0, 0.75, 11},  // p = 10.25
        {25, 0.8, 0.8, 1},    // p = 0
        {25, 0.5, 0.9, 1},    // negative p
        {1, 1.0, 0.0, 1},
        {0, 0.5, 0.25, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(post_training_mec(c.n_correct, c.train_acc, c.val_acc), c.mec)
            << c.n_correct << " " << c.train_acc << " " << c.val_acc;
    // A training accuracy of 0 has no quotient, so the function throws instead of returning a
    // capacity made from infinity or NaN.
    EXPECT_THROW(post_training_mec(10, 0.0, 0.5), ZeroDivisionError);
}

TEST(ForestMaxDepth, LimitedOnlyBeyondOnePointFiveMillionRows) {
    EXPECT_EQ(forest_max_depth(10), std::nullopt);
    // The limit is strict: exactly 1,500,000 rows still grow trees of unlimited depth.
    EXPECT_EQ(forest_max_depth(1500000), std::nullopt);
    EXPECT_EQ(forest_max_depth(1500001), 4);
}

TEST(RFMecFromTreeMec, HarmonicSum) {
    struct Case {
        double m, expected;
    };
    // For m = 2.5, trunc(4.5) - 1 gives K = 3, so the result is 2.5 * (1 + 1/2 + 1/3), about 4.58.
    // The comparison is exact, so adding the terms in another order could already differ in the
    // last bit.
    const Case cases[] = {
        {1.0, 1.5},                              // K = 2
        {0.0, 0.0},                              // K = 1
        {0.5, 0.5},                              // K = 1
        {2.5, 2.5 * (1.0 + 1.0 / 2 + 1.0 / 3)},  // K = 3
        {-1.0, 0.0},                             // K = 0: empty sum
    };
    for (const Case& c : cases) EXPECT_EQ(RF_MEC_given_sk_DT_MEC(c.m), c.expected) << c.m;
}

TEST_F(ForestCapacity, RandomTableOfSameClassBalance) {
    const Table arr = Table::Zero(100, 5);
    // All five columns of the input count towards the width of the random block and the label is
    // appended, hence six columns. The zeros in the input play no part in the expected values.
    const Table r = generate_random_data_of_same_classbalance(arr, {0.25, 0.75});
    ASSERT_EQ(r.rows(), 100);
    ASSERT_EQ(r.cols(), 6);
    EXPECT_EQ(r(0, 0), 0.5488135039273248);  // the shared generator, seeded 0
    // The second draw lands in the second column of the first row, so the block is filled row by
    // row.
    EXPECT_EQ(r(0, 1), 0.7151893663724195);
    EXPECT_TRUE((r.leftCols(5).array() >= 0.0).all() && (r.leftCols(5).array() < 1.0).all());
    for (Eigen::Index i = 0; i < 100; ++i) EXPECT_TRUE(r(i, 5) == 0.0 || r(i, 5) == 1.0);

    // The labels are drawn after the whole block, with the given shares.
    np_random().seed(0);
    const Table big = generate_random_data_of_same_classbalance(Table::Zero(4000, 2), {0.25, 0.75});
    np_random().seed(0);
    // Replays the stream by hand: 4000 * 2 draws for the block are skipped, then the labels are
    // drawn in one call. Drawing a label after each row would break the match.
    np_random().random_sample(4000 * 2);
    const std::vector<int64_t> expected = np_random().choice(2, 4000, {0.25, 0.75});
    for (Eigen::Index i = 0; i < 4000; ++i)
        ASSERT_EQ(big(i, 2), static_cast<double>(expected[static_cast<std::size_t>(i)]));
    // The standard deviation of this share is about 0.007, so the tolerance covers more than four
    // of them.
    EXPECT_NEAR(big.col(2).mean(), 0.75, 0.03);

    EXPECT_THROW(generate_random_data_of_same_classbalance(arr, {0.5, 0.6}), ValueError);
    // These shares do add up to 1, so a check of the sum alone would let the negative one through.
    EXPECT_THROW(generate_random_data_of_same_classbalance(arr, {-0.5, 1.5}), ValueError);
}

TEST_F(ForestCapacity, MeasuresALearnableTable) {
    const Table arr = threshold_table(1, 200, 4, 2);
    const Table before = arr;
    const ForestMeasurement m = measure_for_RF(arr);
    EXPECT_EQ(arr, before);

    const RunDict& run = m.run_dict;
    EXPECT_EQ(run.train_accuracy, 1.0);
    EXPECT_GT(run.val_accuracy, 0.85);
    // 200 rows in two classes: half of each class trains.
    const double ones = arr.col(4).sum();
    // Each class is halved and truncated on its own. With 99 zeros and 101 ones, 49 + 50 = 99 rows
    // train and 101 validate.
    const int64_t train_rows = static_cast<int64_t>((200 - ones) * 0.5) + static_cast<int64_t>(ones * 0.5);
    EXPECT_EQ(run.train_n_correct, train_rows);
    EXPECT_EQ(m.true_MEC, post_training_mec(static_cast<double>(train_rows), 1.0, run.val_accuracy));
    EXPECT_EQ(run.true_generalization, static_cast<double>(train_rows) / static_cast<double>(m.true_MEC));
    // The accuracy is a rounded quotient, so the product may miss the whole count by a tiny
    // amount; rounding to the nearest integer recovers it.
    EXPECT_EQ(run.val_n_correct,
              std::llround(run.val_accuracy * static_cast<double>(200 - train_rows)));
    ASSERT_TRUE(run.features_importance.has_value());
    const std::vector<double>& imp = *run.features_importance;
    ASSERT_EQ(imp.size(), 4u);
    // Column 2 alone decides the label, so it must carry the largest importance.
    EXPECT_EQ(std::max_element(imp.begin(), imp.end()) - imp.begin(), 2);

    const nlohmann::ordered_json j = run.to_json();
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"true_generalization", "train_n_correct", "val_n_correct",
                                              "train_accuracy", "val_accuracy", "features_importance"}));
    EXPECT_TRUE(j["train_n_correct"].is_number_integer());
    EXPECT_TRUE(j["val_n_correct"].is_number_integer());
    EXPECT_TRUE(j["true_generalization"].is_number_float());
    EXPECT_TRUE(j["train_accuracy"].is_number_float());
    EXPECT_EQ(j["features_importance"].size(), 4u);
    EXPECT_TRUE(log->lines.empty());

    // The shuffle follows the shared generator; the same state gives the same run.
    np_random().seed(0);
    const ForestMeasurement again = measure_for_RF(arr);
    EXPECT_EQ(again.run_dict.to_json(), j);
    EXPECT_EQ(again.true_MEC, m.true_MEC);
}

TEST_F(ForestCapacity, RandomLabelsGiveChanceValidationAndAHighCapacity) {
    const Table arr = random_label_table(2, 2000, 5);
    const ForestMeasurement m = measure_for_RF(arr);
    EXPECT_EQ(m.run_dict.train_accuracy, 1.0);
    EXPECT_NEAR(m.run_dict.val_accuracy, 0.5, 0.05);
    // About 1000 rows train, and a validation accuracy near 0.5 puts the capacity near 1000 * (1 -
    // 0.5) = 500. At the upper tolerance of 0.55 it would still be about 450.
    EXPECT_GT(m.true_MEC, 400);
    // The capacity measured on learnable data is far lower.
    np_random().seed(0);
    // With 1000 training rows, all learnt, a capacity below 100 needs a validation accuracy above
    // roughly 0.9.
    EXPECT_LT(measure_for_RF(threshold_table(2, 2000, 5, 0)).true_MEC, 100);
}

TEST_F(ForestCapacity, Float32RejectionRetriesOnRescaledHalves) {
    Table arr = threshold_table(3, 120, 3, 1);
    arr.col(0) *= 1e39;  // finite doubles beyond float32
    const Table before = arr;
    learners::ExtraTreesClassifier direct;
    // Shows that the unscaled table is refused by the learner, so the measurement below can
    // succeed only through its retry.
    EXPECT_THROW(direct.fit(arr.leftCols(3), arr.col(3)), ValueError);

    const ForestMeasurement retried = measure_for_RF(arr);
    EXPECT_EQ(arr, before);
    // The retry scales both halves with the extremes of all rows, so it measures
    // exactly what the table scaled beforehand gives.
    np_random().seed(0);
    const ForestMeasurement reference = measure_for_RF(prescaled(arr));
    EXPECT_EQ(retried.run_dict.to_json(), reference.run_dict.to_json());
    EXPECT_EQ(retried.true_MEC, reference.true_MEC);
    EXPECT_TRUE(log->lines.empty());  // the retry is not logged
}

TEST_F(ForestCapacity, NotANumberIsLoggedAndTheRetryFailureEscapes) {
    Table arr = threshold_table(4, 40, 2, 0);
    for (Eigen::Index i = 0; i < arr.rows(); ++i) arr(i, 1) = std::numeric_limits<double>::quiet_NaN();
    // Min-max scaling cannot remove NaN, so the second attempt fails as well and its error reaches
    // the caller.
    EXPECT_THROW(measure_for_RF(arr), ValueError);
    ASSERT_EQ(log->lines.size(), 2u);
    // The three flags of a row are the two attributes and the label; only column 1 holds NaN. The
    // double space is padding of True to the width of False.
    EXPECT_EQ(log->lines[0].rfind("Indices with NaN[[False  True False]\n [False  True False]", 0), 0u)
        << log->lines[0];
    EXPECT_EQ(log->lines[1].rfind("Indices with indices[[False False False]", 0), 0u) << log->lines[1];

    // Large halves are shown summarised, the first and last three rows and columns.
    Table big = threshold_table(4, 1000, 6, 0);
    big.col(1).setConstant(std::numeric_limits<double>::quiet_NaN());
    log->lines.clear();
    EXPECT_THROW(measure_for_RF(big), ValueError);
    ASSERT_EQ(log->lines.size(), 2u);
    // Seven columns, six attributes and the label, of which the middle one is replaced by the
    // dots.
    const std::string row = "[False  True False ... False False False]";
    EXPECT_EQ(log->lines[0], "Indices with NaN[" + row + "\n " + row + "\n " + row + "\n ...\n " + row +
                                 "\n " + row + "\n " + row + "]");

    // Infinity makes the scaler itself fail.
    arr = threshold_table(4, 40, 2, 0);
    arr(5, 0) = std::numeric_limits<double>::infinity();
    log->lines.clear();
    EXPECT_THROW(measure_for_RF(arr), ValueError);
}

TEST_F(ForestCapacity, SmallTrainingHalvesAreLogged) {
    struct Case {
        Eigen::Index zeros, ones;
        std::vector<std::string> lines;
    };
    // Each class gives half its rows to training: 8 and 10 make 4 + 5 = 9, which is logged, while
    // 10 and 10 make 10, which is not. The 3 in the shape counts the label column.
    const Case cases[] = {
        // 4 + 5 training rows
        {8, 10, {"Size of trainset used to measure RF:(9, 3)", "Size of valset used to measure RF:(9, 3)"}},
        // 5 + 5 training rows
        {10, 10, {}},
    };
    for (const Case& c : cases) {
        log->lines.clear();
        Table arr = threshold_table(5, c.zeros + c.ones, 2, 0);
        // Overwrites the threshold labels so that the class sizes are exact, whatever the
        // attributes are.
        arr.col(2).head(c.zeros).setZero();
        arr.col(2).tail(c.ones).setOnes();
        measure_for_RF(arr);
        EXPECT_EQ(log->lines, c.lines) << c.zeros << "+" << c.ones;
    }
}

TEST_F(ForestCapacity, OneRowPerClassAndEmptyValidation) {
    // Labels 0, 1, 2 once each: the whole table is both halves.
    Table once(3, 2);
    once << 0.1, 0, 0.5, 1, 0.9, 2;
    const ForestMeasurement m = measure_for_RF(once);
    // Both accuracies are 1, so 3 * (1 - 1) = 0 is lifted to 1, and the generalization is 3 / 1.
    EXPECT_EQ(m.true_MEC, 1);
    EXPECT_EQ(m.run_dict.train_n_correct, 3);
    EXPECT_EQ(m.run_dict.val_n_correct, 3);
    EXPECT_EQ(m.run_dict.true_generalization, 3.0);

    // Labels 0 and 2 once each: everything trains, nothing validates.
    Table gap(2, 2);
    gap << 0.1, 0, 0.9, 2;
    EXPECT_THROW(measure_for_RF(gap), ValueError);
}

// ---------------------------------------------------------------- classical network

TEST_F(ForestCapacity, NetworkMeasurementOfALearnableTable) {
    const Table arr = threshold_table(6, 200, 3, 0);
    const Table before = arr;
    const NetworkMeasurement m = measure_SK_MLP(arr, 4);
    EXPECT_EQ(arr, before);
    const RunDict& run = m.run_dict;
    EXPECT_GT(run.train_accuracy, 0.75);
    EXPECT_GT(run.val_accuracy, 0.7);
    // Recomputed from the run's own figures, so the test holds for whatever accuracies the
    // training reaches above the bounds.
    EXPECT_EQ(m.true_MEC, post_training_mec(static_cast<double>(run.train_n_correct),
                                            run.train_accuracy, run.val_accuracy));
    EXPECT_EQ(m.true_generalization,
              static_cast<double>(run.train_n_correct) / static_cast<double>(m.true_MEC));
    EXPECT_EQ(run.true_generalization, m.true_generalization);
    EXPECT_FALSE(run.features_importance.has_value());

    const nlohmann::ordered_json j = run.to_json();
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"true_generalization", "train_n_correct", "val_n_correct",
                                              "train_accuracy", "val_accuracy"}));
    // A training accuracy above 0 ends the loop after one attempt, and no rescaling line may
    // appear.
    EXPECT_EQ(log->lines, (std::vector<std::string>{"Fitting classical network (attempt 1)"}));

    np_random().seed(0);
    EXPECT_EQ(measure_SK_MLP(arr, 4).run_dict.to_json(), j);
}

TEST_F(ForestCapacity, NetworkRetriesOnRescaledHalves) {
    Table arr = threshold_table(7, 120, 3, 2);
    // The largest double is about 1.8e308, so every attribute stays finite while the sum of two
    // large ones can overflow.
    arr.leftCols(3) *= 1.7e308;  // sums overflow inside the network
    const Table before = arr;
    const NetworkMeasurement retried = measure_SK_MLP(arr, 3);
    EXPECT_EQ(arr, before);
    EXPECT_EQ(log->count_prefix("Rescaling the data"), 1u);
    // The retry on rescaled halves belongs to the same attempt and does not start a new one.
    EXPECT_EQ(log->count_prefix("Fitting classical network"), 1u);

    np_random().seed(0);
    const NetworkMeasurement reference = measure_SK_MLP(prescaled(arr), 3);
    EXPECT_EQ(retried.run_dict.to_json(), reference.run_dict.to_json());
    EXPECT_EQ(retried.true_MEC, reference.true_MEC);
}

TEST_F(ForestCapacity, NetworkErrorsOfTheSecondTrainingEscape) {
    const Table arr = threshold_table(8, 60, 2, 0);
    // No neurons: both trainings refuse, the second one's error reaches the caller.
    try {
        measure_SK_MLP(arr, 0);
        // Reached only when nothing was thrown; without it the test would pass silently.
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "hidden_layer_sizes must be > 0, got [0].");
    }
    EXPECT_EQ(log->count_prefix("Rescaling the data"), 1u);

    // NaN survives the rescaling.
    Table with_nan = arr;
    // A single NaN is enough, whichever half its row falls into.
    with_nan(3, 1) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(measure_SK_MLP(with_nan, 2), ValueError);
}

}  // namespace
}  // namespace vgf::capacity
