// A small parent that waits for the run. Where the kernel, not a handler,
// ends the run (the out-of-memory killer of a memory cgroup, the hard
// processor-time limit, SIGKILL), nothing in the run can speak: the parent
// names the end, ends what the run left running, removes the run's private
// folders and finishes its report, then exits with the run's code. It forks
// at the program's start, before any thread, and passes on the signals sent
// to it (those a terminal sends reach the run itself).
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>

namespace vgf::run_watch {

// How a run that did not end by itself ends: its code and last line.
struct Ending {
    int code;
    std::string line;
    // A fault of the program (SIGSEGV, SIGABRT, ...): the parent ends by the same signal.
    int fault_signal = 0;
};

// What a run's end by `signal` means, given the processor time it used and
// the hard processor-time limit it had (RLIM_INFINITY for none), and whether
// the kernel ended a process for want of memory meanwhile.
Ending ending_of(int signal, double cpu_seconds, rlim_t cpu_hard_limit, bool kernel_ended_for_memory);

// Forks. In the parent: waits for the run and exits with its code (never
// returns). In the child (the run) it returns true; false when no child
// could be made (the run goes on unwatched in this process).
bool split();

// Told by the run (no-ops without a parent):
// a private folder it made (frame/run_folders.h);
void folder_made(const std::string& path);
// its report's file (absolute) and the report as it stands, the document the
// parent finishes when the file still holds its placeholder;
void report_started(const std::string& target, const std::string& document);
// the code it ends with, once its report is written.
void run_ended(int code);

}  // namespace vgf::run_watch
