// The engine self-test program as a user runs it.
#include <gtest/gtest.h>

#include <string>

#include "frame/test_support.h"

namespace {

using vgf::testing_support::folder_entries;
using vgf::testing_support::run_program;
using vgf::testing_support::ScratchDir;

// Builds the whole expected standard output: one separator, then a heading, a verdict and a
// separator for each of the seven tests, 22 lines in all. The callers compare it for equality, so
// the order of the headings counts.
std::string expected_lines() {
    const std::string sep = "#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*\n";
    std::string text = sep;
    for (const char* desc : {"Running Capacity Unit Tests...", "Running Build NN Unit Tests...",
                             "Running Build DT Unit Tests...", "Running Rank Unit Tests...",
                             "Running -O Rank Unit Tests...", "Running Split Train/Val Unit Tests...",
                             "Running Linear Regression Test..."})
        text += std::string(desc) + "\nPassed!!!\n" + sep;
    return text;
}

TEST(SelfTestProgram, PrintsItsLinesPassesAndLeavesNothing) {
    ScratchDir work;
    ScratchDir tmp;
    ASSERT_TRUE(work.ok() && tmp.ok());
    // The empty VGFDEBUG overrides a value set in the tester's environment, and the private TMPDIR
    // makes leftover temporary files visible to the last check.
    const auto r = run_program({VGF_SELFTEST_BIN}, work.path().string(), "",
                               {{"TMPDIR", tmp.path().string()}, {"VGFDEBUG", ""}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_lines());
    EXPECT_TRUE(folder_entries(work.path()).empty());
    EXPECT_TRUE(folder_entries(tmp.path()).empty());
}

TEST(SelfTestProgram, RuntimeLinesShowAtInformationLevel) {
    ScratchDir work;
    ASSERT_TRUE(work.ok());
    const auto r = run_program({VGF_SELFTEST_BIN}, work.path().string(), "", {{"VGFDEBUG", "info"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The same text as without debugging: the runtime lines must go to standard error alone.
    EXPECT_EQ(r.out, expected_lines());
    for (const char* label : {"Capacity Runtime:", "NN Build Runtime:", "DT Build Runtime:", "Basic Rank Runtime:",
                              "-O Rank Runtime:", "Split Train/Val Runtime:"})
        EXPECT_NE(("\n" + r.err).find(std::string("\nINFO:root:") + label), std::string::npos) << label;
}

}  // namespace
