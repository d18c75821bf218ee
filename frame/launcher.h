// The program's start: the words after the program name go to the wrapped main,
// whose code becomes the process status.
#pragma once

#include <functional>

#include "frame/log.h"

namespace vgf {

// Runs `main` inside the entry wrapper and returns the status for the process:
// main's code, an exit request's code (0 without one), 130 after an interrupt,
// a limit's code after a machine_limits::LimitError (its line printed) and 1
// after an error that nobody handled (printed as the host prints one).
// `load`, when given, is the program's start-up: it runs first, outside the
// entry wrapper, and an error it raises ends the process the same way (main
// is not called then).
int launch(const log::MainFunction& main, int argc, char** argv,
           const std::function<void()>& load = {});

}  // namespace vgf
