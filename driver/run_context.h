// The run's state: each layer's state object, owned by the run. main makes one
// RunContext for the run; while it lives, its members are their layers'
// current state (the static fronts like Spinner::verbose_level() and
// register_tool reach them there). Tests make their own, or just the layer
// piece they need.
#pragma once

#include <atomic>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/probes.h"
#include "frame/context.h"
#include "reporting/context.h"

namespace vgf::driver {

// The spinner's class-wide settings and the console it writes to.
struct SpinnerSettings {
    std::atomic<bool> silent{true};
    std::atomic<int> verbose_level{0};
    std::atomic<bool> always_yes{false};
    // The stream standing for standard output and whether it is a terminal;
    // nullptr means std::cout and isatty(1). Read and written on the main thread only.
    std::ostream* out = nullptr;
    bool out_is_terminal = false;
    // The same for standard input (nullptr: std::cin and isatty(0)).
    std::istream* in = nullptr;
    bool in_is_terminal = false;
};

// The capability probes' answers, each found once, and what they load (an
// empty loader means the compiled-in default).
struct ProbeState {
    ProbeLoaders loaders;
    std::optional<bool> can_local, can_remote, can_exe, can_xgboost;
};

// The driver's state of one run.
class DriverContext {
public:
    DriverContext() = default;
    DriverContext(const DriverContext&) = delete;
    DriverContext& operator=(const DriverContext&) = delete;

    static DriverContext& current() { return ScopedCurrent<DriverContext>::current(); }

    SpinnerSettings spinner;
    ProbeState probes;
    // Files this run made, removed at the end of main (see tempfiles.h).
    std::vector<std::string> temp_files;
    // The data set's display label, set by the stages.
    std::string trainfile;
    // The run's private folder for its inputs (see intake_folder()); empty until made.
    std::string intake_folder;
    // That folder, when it was already gone as the run removed it.
    std::string intake_folder_lost;

private:
    ScopedCurrent<DriverContext> installed_{this};
};

// Everything one run holds, lower layers first (they are current for as long
// as the run lives and end after the driver's piece).
class RunContext {
public:
    FrameContext frame;
    reporting::ReportingContext reporting;
    DriverContext driver;
};

}  // namespace vgf::driver
