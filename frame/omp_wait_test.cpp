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

// A marker that came with the user's environment is not the restart's: the
// policy and the marker reach the program as given.
TEST(OmpWaitPolicy, AMarkerFromTheUserIsPassedOnAsGiven) {
    if (std::getenv("OMP_WAIT_POLICY")) GTEST_SKIP() << "OMP_WAIT_POLICY is set here";
    struct Case {
        const char* policy;  // nullptr: unset
        const char* marker;
        const char* seen_policy;
        const char* spincount;
    } cases[] = {
        {"active", "absent", "active", "30000000000"},
        {"", "absent", "", "0"},
        {nullptr, "empty", "(unset)", "0"},
        {nullptr, "1,absent", "(unset)", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy ? c.policy : "unset") + " " + c.marker);
        testing_support::EnvChanges env{{"VGF_OMP_WAIT_BEFORE", c.marker}};
        if (c.policy) env.emplace_back("OMP_WAIT_POLICY", c.policy);
        const auto run = testing_support::run_program({VGF_OMP_WAIT_PROBE}, "", "", env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, std::string("OMP_WAIT_POLICY ") + c.seen_policy + "\nVGF_OMP_WAIT_BEFORE " + c.marker + "\n");
        EXPECT_NE(run.err.find(std::string("GOMP_SPINCOUNT = '") + c.spincount + "'"), std::string::npos) << run.err;
    }
}

// Started through the dynamic loader, the program runs with its own words
// (the restart would start the loader with them).
TEST(OmpWaitPolicy, AProgramStartedThroughTheLoaderRuns) {
    if (std::getenv("OMP_WAIT_POLICY")) GTEST_SKIP() << "OMP_WAIT_POLICY is set here";
    const std::string loader = testing_support::own_loader();
    ASSERT_FALSE(loader.empty());
    const auto run = testing_support::run_program({loader, VGF_OMP_WAIT_PROBE});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "OMP_WAIT_POLICY (unset)\nVGF_OMP_WAIT_BEFORE (unset)\n");
}

}  // namespace
}  // namespace vgf
