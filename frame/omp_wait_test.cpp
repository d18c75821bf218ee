#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frame/test_support.h"

namespace vgf {
namespace {

// A program with OpenMP loaded waits passively unless its user chose a
// policy, and leaves the environment as the user had it.
TEST(OmpWaitPolicy, PassiveUnlessTheUserChose) {
    const char* own = std::getenv("OMP_WAIT_POLICY");
    struct Case {
        const char* policy;  // nullptr: left as it is here
        const char* seen;    // by the program after its start
        const char* spincount;
    } cases[] = {
        {nullptr, "(unset)", "0"},
        {"", "", "0"},
        {"passive", "passive", "0"},
        {"active", "active", "30000000000"},
    };
    for (const Case& c : cases) {
        if (!c.policy && own) continue;  // cannot be unset for the child
        SCOPED_TRACE(c.policy ? c.policy : "unset");
        testing_support::EnvChanges env;
        if (c.policy) env.emplace_back("OMP_WAIT_POLICY", c.policy);
        const auto run = testing_support::run_program({VGF_OMP_WAIT_PROBE}, "", "", env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, std::string("OMP_WAIT_POLICY ") + c.seen + "\nVGF_OMP_WAIT_BEFORE (unset)\n");
        EXPECT_NE(run.err.find(std::string("GOMP_SPINCOUNT = '") + c.spincount + "'"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace vgf
