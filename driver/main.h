// The program's main: runs one command line and returns its exit code.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver/options.h"

namespace vgf::driver {

// The words after the program name; returns the run's exit code. Exit requests
// and interrupts that are not turned into codes pass on to the caller after the
// temporary files are removed.
int main(const std::vector<std::string>& args);

// The data stages and everything after them, given the options, the invocation
// (with "veltrane" first) and the run's start in seconds.
using Stages = std::function<void(Args& ARGS, const std::vector<std::string>& sysargs, double starttime)>;
int run_main(const std::vector<std::string>& args, const Stages& stages);

// Runs one run's body and turns its outcome into the exit code: 0 at its end
// or after VeltraneExit, a VeltraneError's code, 999 after any other failure.
int run_guarded(const std::function<void()>& body);

}  // namespace vgf::driver
