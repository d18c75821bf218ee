// The failure table: holds that double, keys that start afresh after a quiet
// hour, and a table that stays bounded under a flood of new keys without ever
// dropping a held one.
#include "backend/failure_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace vgf {
namespace {

using namespace std::chrono_literals;
using Clock = FailureLimit::Clock;

const Clock::time_point t0 = Clock::time_point{} + 24h;

TEST(FailureLimitTest, HoldsDoubleAndQuietKeysStartAfresh) {
    FailureLimit limit({.free = 3, .first_wait = 2s, .longest_wait = 10s, .memory = 60s});
    EXPECT_EQ(limit.fail("k", t0), 1);
    EXPECT_EQ(limit.fail("k", t0), 2);
    EXPECT_EQ(limit.held_for("k", t0), 0);
    EXPECT_EQ(limit.fail("k", t0), 3);
    EXPECT_EQ(limit.held_for("k", t0), 2);
    EXPECT_EQ(limit.held_for("k", t0 + 1500ms), 1);  // rounded up
    EXPECT_EQ(limit.held_for("k", t0 + 2s), 0);
    EXPECT_EQ(limit.fail("k", t0 + 2s), 4);
    EXPECT_EQ(limit.held_for("k", t0 + 2s), 4);
    for (int i = 0; i < 5; ++i) limit.fail("k", t0 + 2s);
    EXPECT_EQ(limit.held_for("k", t0 + 2s), 10);  // the longest wait
    // A minute without a failure: the count starts again; the key itself goes
    // at the next failure of any key.
    EXPECT_EQ(limit.fail("k", t0 + 2s + 61s), 1);
    limit.fail("other", t0 + 200s);
    EXPECT_EQ(limit.size(), 1u);
    limit.forget("other");
    EXPECT_EQ(limit.size(), 0u);
    EXPECT_EQ(limit.fail("other", t0 + 200s), 1);
}

TEST(FailureLimitTest, AFloodOfNewKeysDropsTheQuietestButNoHeldKey) {
    FailureLimit limit({.free = 3, .first_wait = 1s, .longest_wait = 900s, .memory = 3600s, .most_keys = 100});
    // Ten keys held for the longest wait, and one counted twice that holds
    // nothing back yet.
    for (int k = 0; k < 10; ++k)
        for (int i = 0; i < 12; ++i) limit.fail("held " + std::to_string(k), t0);
    limit.fail("twice", t0);
    limit.fail("twice", t0);
    // Ten thousand new keys, a failure each, a millisecond apart.
    for (int k = 0; k < 10000; ++k) limit.fail("new " + std::to_string(k), t0 + 1ms * (k + 1));
    const Clock::time_point after = t0 + 11s;
    EXPECT_LE(limit.size(), 100u);
    for (int k = 0; k < 10; ++k) EXPECT_GT(limit.held_for("held " + std::to_string(k), after), 0) << k;
    // The quietest went first: the twice-counted key and the oldest new keys
    // start afresh, the newest keep their count.
    EXPECT_EQ(limit.fail("twice", after), 1);
    EXPECT_EQ(limit.fail("new 0", after), 1);
    EXPECT_EQ(limit.fail("new 9999", after), 2);
    EXPECT_LE(limit.size(), 100u);
}

// Only held keys past the cap: the table grows rather than drop one, and
// shrinks back as their holds end.
TEST(FailureLimitTest, HeldKeysPastTheCapStayUntilTheirHoldsEnd) {
    FailureLimit limit({.free = 1, .first_wait = 10s, .longest_wait = 10s, .memory = 3600s, .most_keys = 5});
    for (int k = 0; k < 8; ++k) limit.fail("held " + std::to_string(k), t0);
    EXPECT_EQ(limit.size(), 8u);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(limit.held_for("held " + std::to_string(k), t0), 10) << k;
    for (int i = 0; i < 4; ++i) limit.fail("late " + std::to_string(i), t0 + 11s);
    EXPECT_LE(limit.size(), 5u);
}

// Keys of an account stay through any flood for their hour, up to its share;
// its further keys give way like any other, and a quiet hour frees the share.
TEST(FailureLimitTest, AnAccountsKeysOutliveAFloodWithinTheirShare) {
    FailureLimit limit(
        {.free = 5, .first_wait = 1s, .longest_wait = 900s, .memory = 3600s, .most_keys = 100, .kept_per_account = 2});
    for (const char* key : {"ada 1", "ada 2", "ada 3"})
        for (int i = 0; i < 4; ++i) limit.fail(key, t0, "ada");
    limit.fail("bob 1", t0, "bob");
    for (int k = 0; k < 10000; ++k) limit.fail("new " + std::to_string(k), t0 + 1ms * (k + 1));
    const Clock::time_point after = t0 + 11s;
    EXPECT_LE(limit.size(), 100u + 3u);
    EXPECT_EQ(limit.fail("ada 1", after, "ada"), 5);
    EXPECT_GT(limit.held_for("ada 1", after), 0);
    EXPECT_EQ(limit.fail("ada 2", after, "ada"), 5);
    EXPECT_EQ(limit.fail("bob 1", after, "bob"), 2);
    // Past ada's share: dropped by the flood.
    EXPECT_EQ(limit.fail("ada 3", after, "ada"), 1);
    // A quiet hour: ada's keys go, and her share takes new ones.
    const Clock::time_point later = after + 3601s;
    for (int k = 0; k < 20; ++k) limit.fail("late " + std::to_string(k), later + 1ms * k);
    EXPECT_EQ(limit.fail("ada 4", later, "ada"), 1);
    EXPECT_EQ(limit.fail("ada 5", later, "ada"), 1);
    for (int k = 0; k < 200; ++k) limit.fail("flood " + std::to_string(k), later + 1s + 1ms * k);
    EXPECT_EQ(limit.fail("ada 4", later + 2s, "ada"), 2);
    EXPECT_EQ(limit.fail("ada 5", later + 2s, "ada"), 2);
}

// With spill counters, a key dropped for room goes on from its count at its
// next failure, just as a key kept for an account does; a quiet hour clears it.
TEST(FailureLimitTest, AKeyDroppedForRoomGoesOnFromItsCountLikeAKeptOne) {
    FailureLimit limit({.free = 5, .first_wait = 1s, .longest_wait = 900s, .memory = 3600s, .most_keys = 100,
                        .kept_per_account = 1, .spill_counters = 4096});
    for (int i = 0; i < 4; ++i) {
        limit.fail("dropped", t0);
        limit.fail("kept", t0, "ada");
    }
    for (int k = 0; k < 10000; ++k) limit.fail("new " + std::to_string(k), t0 + 1ms * (k + 1));
    const Clock::time_point after = t0 + 11s;
    EXPECT_LE(limit.size(), 100u + 1u);
    for (const char* key : {"dropped", "kept"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(limit.held_for(key, after), 0);
        EXPECT_EQ(limit.fail(key, after, key == std::string("kept") ? "ada" : ""), 5);
        EXPECT_EQ(limit.held_for(key, after), 1);
    }
    limit.forget("dropped");
    EXPECT_EQ(limit.fail("dropped", after + 3601s), 1);
}

// What a flood pays for it: once keys with high counts were dropped into all
// of a key's counters, a key new to the table counts from there, and is held
// back sooner, until the counters are quiet for an hour.
TEST(FailureLimitTest, CountersAFloodRaisedHoldNewKeysSooner) {
    FailureLimit limit({.free = 8, .first_wait = 1s, .longest_wait = 900s, .memory = 3600s, .most_keys = 10,
                        .spill_counters = 1});
    for (int k = 0; k < 10; ++k)
        for (int i = 0; i < 7; ++i) limit.fail("flood " + std::to_string(k), t0);
    // The eleventh key drops a flood key, whose count goes to the counters.
    EXPECT_EQ(limit.fail("new", t0 + 1s), 1);
    EXPECT_EQ(limit.size(), 10u);
    EXPECT_EQ(limit.fail("newer", t0 + 1s), 8);
    EXPECT_EQ(limit.held_for("newer", t0 + 1s), 1);
    EXPECT_EQ(limit.fail("newest", t0 + 3602s), 1);
}

}  // namespace
}  // namespace vgf
