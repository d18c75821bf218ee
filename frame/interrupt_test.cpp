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

}  // namespace
}  // namespace vgf::interrupt
