/*
 * Feeds ending_of a table of signals, processor times, hard limits and memory flags, and compares
 * the exit code, message and fault signal it gives back. No process is run or killed: the rows are
 * plain values.
 */
#include "frame/run_watch.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace vgf::run_watch {
namespace {

TEST(RunWatch, NamesHowTheKernelOrASignalEndedTheRun) {
    struct Case {
        const char* name;
        int signal;
        double cpu_seconds;
        rlim_t cpu_hard;
        bool memory;
        int code;
        std::string line_start;
        // Zero unless the signal counts as a fault of the run; in those rows the code is 128 plus
        // the signal, so SIGSEGV (11) gives 139.
        int fault;
    };
    // SIGKILL alone does not tell its cause: 9.6 of 10 seconds used names the limit, 2 of 10 names
    // the signal.
    const Case cases[] = {
        {"killed for memory", SIGKILL, 1, RLIM_INFINITY, true, 53, "Error: The run ran out of memory", 0},
        {"memory named first, whatever the time used", SIGKILL, 10, 10, true, 53, "Error: The run ran out of memory", 0},
        {"the hard processor-time limit", SIGKILL, 9.6, 10, false, -3,
         "The processor-time limit was reached (SIGXCPU): aborting.", 0},
        {"SIGXCPU before a handler", SIGXCPU, 5, 10, false, -3,
         "The processor-time limit was reached (SIGXCPU): aborting.", 0},
        {"SIGKILL from someone", SIGKILL, 2, 10, false, -3, "Signal SIGKILL was received: aborting.", 0},
        {"SIGKILL without a limit", SIGKILL, 100, RLIM_INFINITY, false, -3, "Signal SIGKILL was received: aborting.", 0},
        {"SIGTERM before a handler", SIGTERM, 0, RLIM_INFINITY, false, -3, "CTRL-C: aborting.", 0},
        {"SIGUSR1 before a handler", SIGUSR1, 0, RLIM_INFINITY, false, -3, "Signal SIGUSR1 was received: aborting.", 0},
        {"a crash", SIGSEGV, 0, RLIM_INFINITY, false, 128 + SIGSEGV,
         "Error: The run ended by signal SIGSEGV (Segmentation fault).", SIGSEGV},
        {"a reader gone", SIGPIPE, 0, RLIM_INFINITY, false, 128 + SIGPIPE, "", SIGPIPE},
    };
    for (const Case& c : cases) {
        const Ending e = ending_of(c.signal, c.cpu_seconds, c.cpu_hard, c.memory);
        EXPECT_EQ(e.code, c.code) << c.name;
        EXPECT_EQ(e.line.substr(0, c.line_start.size()), c.line_start) << c.name << ": " << e.line;
        // An empty prefix matches any line, so the silent SIGPIPE row needs this stricter check.
        if (c.line_start.empty()) EXPECT_EQ(e.line, "") << c.name;
        EXPECT_EQ(e.fault_signal, c.fault) << c.name;
    }
}

}  // namespace
}  // namespace vgf::run_watch
