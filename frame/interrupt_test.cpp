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

    set_handler([](int) { throw VeltraneError(-3, "CTRL-C: aborting."); });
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

// Every signal from outside whose default action would end the program is an
// interrupt that keeps its signal; those outside Ctrl-C's family name their
// cause. One that already has a handler (a profiler's) keeps it.
TEST(InterruptTest, SignalsThatWouldEndTheProgramAreInterruptsNamingTheirCause) {
    struct sigaction profiler {};
    profiler.sa_handler = [](int) {};
    sigemptyset(&profiler.sa_mask);
    sigaction(SIGPROF, &profiler, nullptr);
    install();
    std::raise(SIGPROF);
    EXPECT_FALSE(pending());
    std::signal(SIGPROF, SIG_DFL);
    install();

    int handled = 0;
    set_handler([&](int sig) { handled = sig; });
    const struct {
        int sig;
        std::string cause;
    } cases[] = {
        {SIGINT, ""},
        {SIGTERM, ""},
        {SIGHUP, ""},
        {SIGXCPU, "The processor-time limit was reached (SIGXCPU)"},
        {SIGQUIT, "Signal SIGQUIT was received"},
        {SIGUSR1, "Signal SIGUSR1 was received"},
        {SIGUSR2, "Signal SIGUSR2 was received"},
        {SIGALRM, "Signal SIGALRM was received"},
        {SIGVTALRM, "Signal SIGVTALRM was received"},
        {SIGPROF, "Signal SIGPROF was received"},
        {SIGIO, "Signal SIGPOLL was received"},
        {SIGPWR, "Signal SIGPWR was received"},
        {SIGSTKFLT, "Signal SIGSTKFLT was received"},
        {SIGRTMIN, "Signal SIGRTMIN was received"},
        {SIGRTMAX, "Signal SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN) + " was received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        handled = 0;
        std::raise(c.sig);  // would end the test program if not taken
        std::raise(SIGINT);  // a second interrupt before the check does not replace the first
        EXPECT_TRUE(pending());
        try {
            check();
            ADD_FAILURE() << "no interrupt";
        } catch (const KeyboardInterrupt& e) {
            EXPECT_EQ(e.signal(), c.sig);
        }
        EXPECT_EQ(handled, c.sig);
        EXPECT_FALSE(pending());
        EXPECT_EQ(cause(c.sig), c.cause);
    }
    reset_handler();
}

// A child the processor-time limit ended (it inherited the limit) interrupts
// the run as that limit does; a child that ended otherwise does not.
TEST(InterruptTest, AChildEndedByTheProcessorTimeLimitInterruptsTheRun) {
    install();
    reset_handler();
    clear();
    const struct {
        std::string script;
        int interrupt;  // 0: none
    } cases[] = {
        {"kill -XCPU $$", SIGXCPU},
        {"kill -KILL $$", 0},
        {"kill -TERM $$", 0},
        {"exit 3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        run_for_output({"/bin/sh", "-c", c.script});
        EXPECT_EQ(pending(), c.interrupt != 0);
        if (!c.interrupt) continue;
        try {
            check();
        } catch (const KeyboardInterrupt& e) {
            EXPECT_EQ(e.signal(), c.interrupt);
        }
        EXPECT_FALSE(pending());
    }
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
