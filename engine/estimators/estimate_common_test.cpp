/*
 * Pins down the shared estimator helpers: exact texts and caps where the result is determined,
 * loose bounds where it is a measured time. The tests on random draws reseed the shared generator
 * and compare its state or its effect with a reference sequence, so they would notice an
 * additional draw inside a timer.
 */
#include "engine/estimators/estimate_common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/builders/autosizing_test_support.h"
#include "engine/builders/thermal_perceptron.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyerrors.h"

namespace vgf::estimate {
namespace {

TEST(DurationText, SplitsSecondsWithoutCarrying) {
    // Rounding comes last and does not carry: 119.7 splits into 1 minute and 59.7 seconds, which
    // prints as 1m 60s. 2.5 prints as 2 because halves go to the even number.
    const std::pair<double, const char*> cases[] = {
        {452.007854377173, "0d 0h 7m 32s"}, {201.58, "0d 0h 3m 22s"}, {59.6, "0d 0h 0m 60s"},
        {119.7, "0d 0h 1m 60s"},           {90061, "1d 1h 1m 1s"},   {93991, "1d 2h 6m 31s"},
        {-100, "-1d 23h 58m 20s"},         {0.0, "0d 0h 0m 0s"},     {2.5, "0d 0h 0m 2s"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(duration_text(t), text) << t;
}

TEST(DurationText, ResultLineIsTextOrOneKeyJson) {
    EXPECT_EQ(result_line(93991, false, "estimate_build_secs"), "1d 2h 6m 31s");
    EXPECT_EQ(result_line(12.0, true, "estimate_build_secs"), "{\"estimate_build_secs\": 12.0}");
    EXPECT_EQ(result_line(0.0, true, "estimate_rigor_secs"), "{\"estimate_rigor_secs\": 0.0}");
    // The number is written with as many digits as reading it back exactly requires, so the sum
    // does not shorten to 0.3.
    EXPECT_EQ(result_line(0.1 + 0.2, true, "k"), "{\"k\": 0.30000000000000004}");
}

TEST(HiddenCap, TruncatesTheLogQuotient) {
    struct Case {
        Eigen::Index rows;
        int64_t classes;
        int64_t cap;
    };
    // ln 1000 / ln 10 comes out just below 3.
    for (const Case& c : {Case{1000, 2, 9}, Case{1000, 10, 2}, Case{1, 2, 0}, Case{8, 2, 3}})
        EXPECT_EQ(hidden_cap(c.rows, c.classes), c.cap) << c.rows << " rows, " << c.classes << " classes";
    EXPECT_THROW(hidden_cap(1000, 1), ZeroDivisionError);
    EXPECT_THROW(hidden_cap(0, 2), ValueError);
}

TEST(CountClasses, TruncatesLabelsFirst) {
    Table t(4, 2);
    t << 0, 0.0, 1, 1.0, 2, 1.7, 3, 2.0;
    EXPECT_EQ(count_classes(t), 3);  // 0, 1 (1.0 and 1.7), 2
}

TEST(MicroTimings, RunOnEmptyInputsAndGiveSecondsPerOperation) {
    // Size 0 is a valid input: update_time then still builds a one-element vector holding the
    // bias.
    const auto xavier = testing_support::fake_xavier();
    for (const double t : {forward_pass_time(0, 3, xavier), forward_pass_time(5, 2, xavier), update_time(0),
                           update_time(5)}) {
        EXPECT_GT(t, 0.0);
        EXPECT_LT(t, 0.01);  // per operation, not the total of 10,000
    }
    // A negative size must be refused as a ValueError before any vector is allocated with it.
    EXPECT_THROW(update_time(-1), ValueError);
    EXPECT_THROW(forward_pass_time(-1, 2, xavier), ValueError);
}

TEST(MicroTimings, DrawFromTheSharedGenerator) {
    // The timers advance the shared sequence by their one draw of m values.
    np_random().seed(0);
    update_time(3);
    const double after_update = np_random().random_sample();
    np_random().seed(0);
    forward_pass_time(3, 2, testing_support::fake_xavier());
    const double after_forward = np_random().random_sample();
    NpRandom ref(0);
    // Skipping three values makes the next one the fourth of the sequence. Both timers must leave
    // the shared generator exactly there, so neither building the perceptron nor repeating the
    // passes may consume a value.
    ref.random_sample(3);
    const double fourth = ref.random_sample();
    EXPECT_EQ(after_update, fourth);
    EXPECT_EQ(after_forward, fourth);
}

TEST(MicroTimings, ShuffleTimeLeavesTheTenthShuffle) {
    Table arr(6, 3);
    // The columns of a row depend on each other, so a shuffle that mixed values between rows would
    // not go unnoticed.
    for (Eigen::Index r = 0; r < arr.rows(); ++r) arr.row(r) << r, 10 * r, r % 2;
    Table expected = arr;
    np_random().seed(5);
    for (int i = 0; i < 10; ++i) autosizing::shuffle_rows(expected);
    // Seeding again with the same value replays the ten shuffles made on the expected table.
    np_random().seed(5);
    EXPECT_GT(shuffle_time(arr), 0.0);
    EXPECT_EQ(arr, expected);

    // With no row or a single one there is nothing to reorder, and the timer must still run
    // through.
    for (const Eigen::Index rows : {0, 1}) {
        Table small = Table::Constant(rows, 2, 4.0);
        const Table before = small;
        shuffle_time(small);
        EXPECT_EQ(small, before);
    }
}

TEST(ScratchFolder, IsPrivateAndGoesAway) {
    std::filesystem::path where;
    {
        const ScratchFolder folder;
        where = folder.path();
        ASSERT_TRUE(std::filesystem::is_directory(where));
        EXPECT_EQ(std::filesystem::status(where).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        // A file inside shows that the destructor removes a folder with contents and not just an
        // empty one.
        testing_support::write_text(folder / "dummy.stx", "x");
    }
    EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace
}  // namespace vgf::estimate
