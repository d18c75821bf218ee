// Test helpers over the current run's driver state (a test makes its own
// DriverContext or RunContext first).
#pragma once

#include <istream>
#include <ostream>
#include <utility>

#include "driver/probes.h"
#include "driver/run_context.h"

namespace vgf::driver {

// The spinner's console output: `out` and whether it is a terminal (nullptr:
// std::cout and isatty(1)).
inline void set_console_out(std::ostream* out, bool is_terminal) {
    auto& s = DriverContext::current().spinner;
    s.out = out;
    s.out_is_terminal = is_terminal;
}

// The console input the spinner asks on (nullptr: std::cin and isatty(0)).
inline void set_console_in(std::istream* in, bool is_terminal) {
    auto& s = DriverContext::current().spinner;
    s.in = in;
    s.in_is_terminal = is_terminal;
}

// The probes load through `loaders` (unset members keep the defaults) and ask again.
inline void use_probe_loaders(ProbeLoaders loaders) {
    DriverContext::current().probes = ProbeState{std::move(loaders)};
}

}  // namespace vgf::driver
