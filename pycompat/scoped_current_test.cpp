/*
 * Checks that installed objects hide and restore one another, first in nested scopes and then for
 * each of the six orders in which three of them can end. Both tests use the process-wide slot of
 * the same State type, so each must leave it empty for the other.
 */
#include "pycompat/scoped_current.h"

#include <gtest/gtest.h>

#include <memory>

namespace vgf {
namespace {

struct State {
    int id = 0;
};

using Current = ScopedCurrent<State>;

TEST(ScopedCurrentTest, NestedObjectsPutTheOneBeforeBack) {
    EXPECT_EQ(Current::installed(), nullptr);
    State a{1}, b{2};
    {
        Current ia(&a);
        {
            Current ib(&b);
            EXPECT_EQ(Current::current().id, 2);
        }
        EXPECT_EQ(Current::current().id, 1);
    }
    EXPECT_EQ(Current::installed(), nullptr);
}

// Each order in which three installed objects can end: the current one is
// always the newest still alive, never one that ended.
TEST(ScopedCurrentTest, AnyEndOrderLeavesTheNewestLiveOneCurrent) {
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        State states[3] = {{1}, {2}, {3}};
        std::unique_ptr<Current> installed[3];
        for (int i = 0; i < 3; ++i) installed[i] = std::make_unique<Current>(&states[i]);
        bool alive[3] = {true, true, true};
        for (int k = 0; k < 3; ++k) {
            installed[order[k]].reset();
            alive[order[k]] = false;
            const State* expected = nullptr;
            // Walks from the newest index down and stops at the first one alive. For order {2, 0,
            // 1} the expected ids are 2, 2 and then nothing.
            for (int i = 2; i >= 0 && !expected; --i)
                if (alive[i]) expected = &states[i];
            EXPECT_EQ(Current::installed(), expected)
                << "order " << order[0] << order[1] << order[2] << " after " << k + 1 << " ended";
        }
    }
}

}  // namespace
}  // namespace vgf
