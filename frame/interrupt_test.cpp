#include "frame/interrupt.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include "frame/child_output.h"
#include "frame/errors.h"

namespace vgf::interrupt {
namespace {

TEST(InterruptTest, SignalBecomesTheHandlersExceptionOnTheMainThreadOnly) {
    install();
    reset_handler();
    std::raise(SIGINT);
    EXPECT_TRUE(pending());
    std::thread other([] { check(); });  // not the main thread: leaves the flag
    other.join();
    EXPECT_TRUE(pending());
    EXPECT_THROW(check(), KeyboardInterrupt);
    EXPECT_FALSE(pending());

    set_handler([] { throw VeltraneError(-3, "CTRL-C: aborting."); });
    raise_flag();
    try {
        sleep_for(10.0);
        FAIL();
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, -3);
    }
    reset_handler();
    sleep_for(0.01);
}

TEST(InterruptTest, TerminationRequestsActAsCtrlCAndABrokenPipeIsNoDeath) {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_IGN);  // as under nohup: stays ignored
    install();
    reset_handler();
    std::raise(SIGHUP);
    EXPECT_FALSE(pending());
    std::signal(SIGHUP, SIG_DFL);
    install();
    reset_handler();
    for (int sig : {SIGTERM, SIGHUP}) {
        std::raise(sig);
        EXPECT_TRUE(pending()) << sig;
        EXPECT_THROW(check(), KeyboardInterrupt);
    }
    std::raise(SIGPIPE);  // would end the test program if not ignored
    EXPECT_FALSE(pending());
}

// Whether the SigIgn mask of a /proc status text holds `sig`.
bool ignores(const std::string& status, int sig) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    ADD_FAILURE() << "no SigIgn line";
    return false;
}

// A write past the file-size limit fails (EFBIG) instead of ending the
// program; a child program gets the signal's default action back.
TEST(InterruptTest, AFileSizeLimitIsAWriteErrorHereAndASignalInChildren) {
    install();
    reset_handler();
    std::raise(SIGXFSZ);  // would end the test program if not ignored
    EXPECT_FALSE(pending());
    const ChildOutput child = run_for_output({"/bin/cat", "/proc/self/status"});
    ASSERT_EQ(child.status, 0);
    EXPECT_FALSE(ignores(child.out, SIGXFSZ));
    const sigset_t defaults = child_default_signals();
    EXPECT_EQ(sigismember(&defaults, SIGXFSZ), 1);
}

}  // namespace
}  // namespace vgf::interrupt
