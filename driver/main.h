// The program's main: runs one command line and returns its exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vgf::driver {

// The words after the program name; returns the run's exit code. Exit requests
// and interrupts that are not turned into codes pass on to the caller.
int main(const std::vector<std::string>& args);

// Runs one run's body and turns its outcome into the exit code: 0 at its end
// or after VeltraneExit, a VeltraneError's code, 999 after any other failure.
int run_guarded(const std::function<void()>& body);

}  // namespace vgf::driver
