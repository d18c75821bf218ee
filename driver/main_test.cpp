#include "driver/main.h"

#include <gtest/gtest.h>

#include <sstream>

#include "frame/errors.h"
#include "frame/log.h"

namespace vgf::driver {
namespace {

class RunGuardTest : public ::testing::Test {
protected:
    void SetUp() override { log::reset_for_tests(); }
    void TearDown() override { log::reset_for_tests(); }
    std::ostringstream err_;
    logging::ThreadStderr redirect_{err_};
};

TEST_F(RunGuardTest, OutcomesBecomeExitCodes) {
    EXPECT_EQ(run_guarded([] {}), 0);
    EXPECT_EQ(run_guarded([] { throw VeltraneExit(); }), 0);
    EXPECT_EQ(run_guarded([] { log::critical(-3, "CTRL-C: aborting."); }), -3);
    EXPECT_EQ(log::get_critical_exit_code(), -3);
    EXPECT_THROW(run_guarded([] { throw SystemExit(2); }), SystemExit);
    EXPECT_THROW(run_guarded([] { throw KeyboardInterrupt(); }), KeyboardInterrupt);
}

TEST_F(RunGuardTest, UnexpectedFailureLeavesAReportThatSaysSo) {
    EXPECT_EQ(run_guarded([] { throw ZeroDivisionError("float division by zero"); }), 999);
    auto rec = log::get_report_output()["messages"].back();
    EXPECT_EQ(rec["mtype"], "ERROR");
    EXPECT_EQ(rec["level"], 999);
    EXPECT_EQ(rec["err"], "float division by zero");
    EXPECT_EQ(log::get_critical_exit_code(), 999);
    EXPECT_EQ(err_.str().rfind("Naked Exception Captured\n", 0), 0u);
}

TEST_F(RunGuardTest, StandinRecordsTheRunAndChecksTheJsonTarget) {
    EXPECT_EQ(main({"data.csv", "-json", "", "-target", "y"}), 59);
    EXPECT_EQ(log::get_command(), log::Json({"data.csv", "-json", "", "-target", "y"}));
    auto& s = log::get_session();
    EXPECT_EQ(s["compiled_as"], " (local execution)");
    EXPECT_TRUE(s["port"].is_null());
    EXPECT_TRUE(s.contains("vgf_version"));
    EXPECT_EQ(log::get_verbosity_level(), 1);
}

}  // namespace
}  // namespace vgf::driver
