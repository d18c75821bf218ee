// The program's start: the words after the program name go to the wrapped main,
// whose code becomes the process status.
#pragma once

#include "frame/log.h"

namespace vgf {

// Runs `main` inside the entry wrapper and returns the status for the process:
// main's code, an exit request's code (0 without one), 130 after an interrupt
// and 1 after an error that nobody handled (printed as the host prints one).
int launch(const log::MainFunction& main, int argc, char** argv);

}  // namespace vgf
