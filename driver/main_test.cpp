#include "driver/main.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/launcher.h"
#include "frame/log.h"
#include "frame/pyjson.h"
#include "frame/test_support.h"
#include "driver/spinner.h"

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

// Runs the launcher around run_main with `stages` in a child process, interrupts
// it after `interrupt_after` seconds when that is positive, and returns the
// status the shell would see.
int child_status(const std::vector<std::string>& words, const Stages& stages,
                 double interrupt_after = 0) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> all{"veltrane"};
        all.insert(all.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& w : all) argv.push_back(w.data());
        argv.push_back(nullptr);
        _exit(launch([&](const auto& args) { return run_main(args, stages); },
                     static_cast<int>(all.size()), argv.data()));
    }
    if (interrupt_after > 0) {
        usleep(static_cast<useconds_t>(interrupt_after * 1e6));
        kill(pid, SIGINT);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RunMainTest, CtrlCDuringAStepEndsWithMinusThree) {
    testing_support::ScratchDir dir;
    std::string report = (dir.path() / "r.json").string();
    auto waiting = [](Args&, const auto&, double) {
        Spinner step("Waiting...");
        interrupt::sleep_for(30);
    };
    EXPECT_EQ(child_status({"x.csv", "-q", "-json", report}, waiting, 0.5), 253);
    auto doc = pyjson::loads(testing_support::read_file(report));
    EXPECT_EQ(doc["session"]["exit_code"], -3);
    EXPECT_EQ(doc["messages"].back()["blurb"], "CTRL-C: aborting.");
    EXPECT_TRUE(doc["session"]["durations"].contains("waiting"));
}

TEST(RunMainTest, AccountWordsAndUnexpectedFailures) {
    testing_support::ScratchDir dir;
    std::string report = (dir.path() / "r.json").string();
    auto never = [](Args&, const auto&, double) { std::abort(); };  // no stage runs
    EXPECT_EQ(child_status({"login", "a@b.example", "s3cret", "-q", "-json", report}, never), 0);
    std::string text = testing_support::read_file(report);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    auto doc = pyjson::loads(text);
    EXPECT_EQ(doc["session"]["messages"], log::Json({"User logged in."}));
    EXPECT_EQ(doc["session"]["compiled_as"], " (local execution)");

    auto failing = [](Args&, const auto&, double) { throw ValueError("boom"); };
    EXPECT_EQ(child_status({"x.csv", "-q", "-json", report, "-y"}, failing), 231);
    doc = pyjson::loads(testing_support::read_file(report));
    EXPECT_EQ(doc["session"]["exit_code"], 999);
}

}  // namespace
}  // namespace vgf::driver
