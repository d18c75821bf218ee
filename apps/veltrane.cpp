// veltrane: the driver's start-up, then the launcher around the program's main.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "backend/meter.h"
#include "frame/virtualos.h"
#include "driver/startup.h"
#include "driver/main.h"
#include "driver/run_context.h"
#include "engine/network_library.h"
#include "engine/tools.h"
#include "frame/fileio.h"
#include "frame/launcher.h"
#include "frame/machine_limits.h"
#include "frame/memory_limit.h"
#include "frame/run_watch.h"
#include "frame/out_of_memory.h"
#include "reporting/reporting.h"
#include "reporting/template_loader.h"

int main(int argc, char** argv) {
    // Before any thread: the room the run needs within the machine's limits.
    if (const auto refusal = vgf::machine_limits::prepare()) {
        std::cout << refusal->line << std::endl;
        return vgf::as_int(refusal->code);
    }
    vgf::ensure_standard_descriptors();
    vgf::memory_limit::note_start();
    // From here on this is the run; a small parent names its end where the kernel ends it.
    vgf::run_watch::split();
    // The run's state; its pieces are their layers' current state while it lives.
    vgf::driver::RunContext run;
    vgf::templates::register_compiled_templates();
    vgf::reporting::install();
    vgf::engine::register_engine_tools();
    const std::string program = argc > 0 ? argv[0] : "veltrane";
    int code = vgf::launch(vgf::driver::main, argc, argv,
                           [&program] { vgf::driver::startup(program); });
    // The run and its report are over: what ends the process now is no run's.
    vgf::run_watch::run_ended(code);
    vgf::out_of_memory::set_last_resort(nullptr, 0);
    // A tool thread still running (the run was interrupted while it worked)
    // cannot be stopped, and a network library load nobody used holds the
    // loader's lock that exit takes: end the process without waiting for them.
    if (vgf::virtualos::running_tools() > 0 || vgf::network::unused_load_running()) {
        vgf::Meter::cleanup();
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(code & 0xff);
    }
    return code;
}
