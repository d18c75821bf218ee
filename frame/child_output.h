// Running a program for what it prints.
#pragma once

#include <string>
#include <vector>

namespace vgf {

struct ChildOutput {
    int status = 0;   // the exit status, or minus the signal that ended it
    std::string out;  // its standard output
};

// What the child's standard input and standard error are.
enum class OtherStreams {
    closed,     // no input, error output discarded
    inherited,  // this process's own
};

// Runs argv (the program looked up on PATH, never through a shell) with its
// standard output captured and VGFLOGIN left out of its environment. Throws the
// OSError of the failure when it cannot be started. A child that the
// processor-time limit ended interrupts the run (interrupt::child_ended).
ChildOutput run_for_output(const std::vector<std::string>& argv,
                           OtherStreams others = OtherStreams::closed);

}  // namespace vgf
