#include "frame/out_of_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <new>

#include "frame/test_support.h"
#include <string>
#include <thread>

#include "frame/interrupt.h"
#include "pycompat/pyerrors.h"

namespace vgf::out_of_memory {
namespace {

// An allocation no system can grant.
void allocate_too_much() { ::operator delete(::operator new(std::size_t{1} << 50)); }

TEST(OutOfMemoryTest, TheReserveIsGivenBackWhenAnAllocationFirstFails) {
    if (!testing_support::kFailedAllocationsThrow) GTEST_SKIP() << testing_support::kNoFailedAllocations;
    install(std::size_t{1} << 20);
    restore();
    EXPECT_FALSE(reserve_used());
    EXPECT_THROW(allocate_too_much(), std::bad_alloc);
    EXPECT_TRUE(reserve_used());
    EXPECT_THROW(allocate_too_much(), std::bad_alloc);  // without a reserve as before
    restore();
    EXPECT_FALSE(reserve_used());
}

// In a catch block: memory running out passes on as it is; another failure
// is MemoryError once memory has run out (a library's error that hides a
// failed allocation), and stays the caller's to handle before; an exit
// request stays the caller's.
TEST(OutOfMemoryTest, AFailureOnceMemoryRanOutIsMemory) {
    enum class Outcome { Returned, BadAlloc, Memory };
    const auto outcome = [](const std::function<void()>& fail) {
        try {
            try {
                fail();
            } catch (...) {
                rethrow_if_memory();
            }
            return Outcome::Returned;
        } catch (const std::bad_alloc&) {
            return Outcome::BadAlloc;
        } catch (const MemoryError& e) {
            EXPECT_NE(std::string(e.what()), "");  // the failure's own text
            return Outcome::Memory;
        }
    };
    const auto library_error = [] { throw RuntimeError("bad"); };
    const auto bad_alloc = [] { throw std::bad_alloc(); };
    const auto memory_error = [] { throw MemoryError("no memory"); };
    const auto exit_request = [] { throw ToolExit(3); };
    struct Case {
        const char* what;
        std::function<void()> fail;
        Outcome before, after;  // with the reserve in place, once given back
    };
    const Case cases[] = {
        {"a library's error", library_error, Outcome::Returned, Outcome::Memory},
        {"std::bad_alloc", bad_alloc, Outcome::BadAlloc, Outcome::BadAlloc},
        {"MemoryError", memory_error, Outcome::Memory, Outcome::Memory},
        {"an exit request", exit_request, Outcome::Returned, Outcome::Returned},
    };
    install(std::size_t{1} << 20);
    restore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.fail), c.before);
        testing_support::MemoryRanOut ran_out;
        EXPECT_EQ(outcome(c.fail), c.after);
    }
}

struct Ending {
    int status;         // exit status, or 128 + the signal
    std::string words;  // what the child wrote on its pipe
};

// Runs `body` in a child that has the memory handlers and a last resort that
// writes "main" or "other" (the thread it ran on) and ends with 53.
Ending in_child(const std::function<void(int report)>& body, double wait_seconds = 10) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int report = fds[1];
        interrupt::install();
        interrupt::reset_handler();
        install();
        set_last_resort(
            [report](bool on_interrupt_thread) {
                const char* word = on_interrupt_thread ? "main" : "other";
                (void)!::write(report, word, std::char_traits<char>::length(word));
            },
            53, wait_seconds);
        body(report);
        _exit(0);
    }
    ::close(fds[1]);
    std::string words;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) words.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), words};
}

__attribute__((noinline)) void run_out() { throw std::bad_alloc(); }
// As a destructor that allocates while another failure unwinds.
__attribute__((noinline)) void run_out_where_nothing_may_throw() noexcept { run_out(); }

// Memory that runs out where nothing can catch it still ends the process as
// a run out of memory: at once on the main thread; from another thread the
// main thread ends the run at its next check, or the last resort runs there
// when it does not come.
TEST(OutOfMemoryTest, WhatNothingCanCatchEndsTheRunAsOutOfMemory) {
    if (!testing_support::kFailedAllocationsThrow) GTEST_SKIP() << testing_support::kNoFailedAllocations;
    Ending e = in_child([](int) { run_out_where_nothing_may_throw(); });
    EXPECT_EQ(e.status, 53);
    EXPECT_EQ(e.words, "main");

    e = in_child([](int report) {
        std::thread(run_out).detach();
        try {
            interrupt::sleep_for(20);
        } catch (const MemoryError&) {
            (void)!::write(report, "check", 5);
            _exit(7);
        }
    });
    EXPECT_EQ(e.status, 7);
    EXPECT_EQ(e.words, "check");

    e = in_child(
        [](int) {
            std::thread(run_out).detach();
            std::this_thread::sleep_for(std::chrono::seconds(20));  // never checks
        },
        0.2);
    EXPECT_EQ(e.status, 53);
    EXPECT_EQ(e.words, "other");

    // A library's exit() while the last resort is set.
    e = in_child([](int) { std::exit(3); });
    EXPECT_EQ(e.status, 53);
    EXPECT_EQ(e.words, "main");

    // Without one, exit() and other failures end the process as before.
    e = in_child([](int) {
        set_last_resort(nullptr, 0);
        std::exit(3);
    });
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(e.words, "");
    e = in_child([](int) { std::thread([] { throw std::runtime_error("other"); }).join(); });
    EXPECT_EQ(e.status, 128 + SIGABRT);
    EXPECT_EQ(e.words, "");
}

}  // namespace
}  // namespace vgf::out_of_memory
