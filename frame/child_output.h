// Running a program for what it prints.
#pragma once

#include <string>
#include <vector>

namespace vgf {

struct ChildOutput {
    int status = 0;   // the exit status, or minus the signal that ended it
    std::string out;  // its standard output
};

// Runs argv (the program looked up on PATH, never through a shell) with no
// standard input, its standard error discarded and VGFLOGIN left out of its
// environment. Throws the OSError of the failure when it cannot be started.
ChildOutput run_for_output(const std::vector<std::string>& argv);

}  // namespace vgf
