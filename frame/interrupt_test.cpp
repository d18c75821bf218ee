#include "frame/interrupt.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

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

}  // namespace
}  // namespace vgf::interrupt
