#include "driver/main.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>

#include "backend/cloudconnect.h"
#include "backend/meter.h"
#include "backend/transport.h"
#include "driver/account.h"
#include "driver/build_model.h"
#include "driver/option_checks.h"
#include "driver/outputfile.h"
#include "driver/probes.h"
#include "driver/spinner.h"
#include "driver/stages.h"
#include "driver/intake.h"
#include "driver/tempfiles.h"
#include "frame/errors.h"
#include "frame/run_folders.h"
#include "frame/interrupt.h"
#include "frame/log.h"
#include "frame/machine_limits.h"
#include "frame/memory_limit.h"
#include "frame/out_of_memory.h"
#include "frame/python_host.h"
#include "frame/terminal_text.h"
#include "pycompat/logging.h"
#include "pycompat/pytext.h"
#include "frame/tool.h"
#include "frame/version.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Process-wide, not run state: read by the exit handler, which runs at process
// end after the run's context is gone.
bool g_local_mode = true;

int naked_exception(const std::exception& e) {
    logger().log(logging::CRITICAL, "Naked Exception Captured", traceback_text(e));
    // The report must not read as a clean run.
    log::make_message("ERROR", "Naked Exception Captured: " + format_exception_only(e), as_int(Exit::Unexpected),
                      &e);
    log::set_exit_code(Exit::Unexpected);
    return as_int(Exit::Unexpected);
}

// The end of a run whose memory ran out, or that a library ended for a
// process limit (see out_of_memory::exit_limit_line).
[[noreturn]] void critical_out_of_memory(const std::exception* e = nullptr) {
    if (const auto line = out_of_memory::exit_limit_line()) log::critical(Exit::ProcessLimit, *line, e);
    log::critical(Exit::OutOfMemory, memory_limit::out_of_memory_line(), e);
}

// Memory ran out anywhere in the run (here, in a tool, in the embedded
// interpreter): a message and its exit code, no traceback.
int out_of_memory(const std::exception& e) {
    try {
        critical_out_of_memory(&e);
    } catch (const VeltraneError& stop) {
        return stop.exit_code;
    }
}

// A limit of the machine reached anywhere in the run (a process, a thread or
// a descriptor it kept from being made): its line and code, no traceback.
std::optional<int> limit_reached(const std::exception& e) {
    try {
        log::critical_if_limit(e);
    } catch (const VeltraneError& stop) {
        return stop.exit_code;
    }
    return std::nullopt;
}

// A failure that came with an interrupt (a blocking call it ended) ends the
// run as the interrupt does.
std::optional<int> interrupted() {
    try {
        interrupt::check();
    } catch (const VeltraneError& e) {
        return e.exit_code;
    } catch (const MemoryError& e) {
        return out_of_memory(e);
    }
    return std::nullopt;
}

// A failure that came of one of the run's private folders being removed by
// someone else ends the run as a missing temporary folder.
std::optional<int> run_folder_removed(const std::exception& e) {
    try {
        end_if_run_folder_removed(&e);
    } catch (const VeltraneError& stop) {
        return stop.exit_code;
    }
    return std::nullopt;
}

// A service that stopped answering or refused a call mid-run (a connection
// refused, reset or timed out, a reply it should not give): a message and
// its exit code, no traceback.
int connection_failed(const OSError& e) {
    if (const auto code = interrupted()) return *code;
    if (const auto code = run_folder_removed(e)) return *code;
    try {
        log::critical(Exit::CloudUnreachable, "Error: The connection to the service failed: " + e.message(), &e);
    } catch (const VeltraneError& stop) {
        return stop.exit_code;
    }
}

// The end of a run in which memory ran out where nothing could catch it (see
// frame/out_of_memory.h): on the main thread the run's own end; on another
// one, whose run did not end in time, its line and the clean-up alone.
void memory_last_resort(bool on_main_thread) {
    if (on_main_thread) {
        try {
            critical_out_of_memory();
        } catch (...) {
        }
        try {
            log::finish_now();
        } catch (...) {
        }
    } else {
        const std::string line = out_of_memory::exit_limit_line().value_or(memory_limit::out_of_memory_line()) + "\n";
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        try {
            log::drop_report_placeholder();
        } catch (...) {
        }
    }
    for (const auto& step : {clean_temp_files, remove_intake_folder, Meter::cleanup}) {
        try {
            step();
        } catch (...) {
        }
    }
}

// Runs once at process end: stop the running tool (local) or wipe the user's
// cloud files and end the run at the service, so that the user's next run may start.
void exit_handler() {
    try {
        if (g_local_mode)
            Meter::terminate();
        else if (Meter::wipe())
            Meter::terminate();
    } catch (...) {
    }
}

void dispatch_local(const Args& ARGS, const std::string& word,
                    const std::optional<std::string>& email,
                    const std::optional<std::string>& password) {
    try {
        if (word == "LOGIN") run_login_command(ARGS.server, ARGS.port, email, password);
        if (word == "LOGOUT") run_logout_command();
        Meter::dontconnect(ARGS.server, ARGS.port, ARGS.quiet);
    } catch (const VeltraneError&) {
        throw;
    } catch (const VeltraneExit&) {
        throw;
    } catch (const AccountAnswer& e) {
        Reporting().print_basic();
        log::critical(Exit::NotAuthorized, "Error: " + e.message());
    } catch (const MemoryError&) {
        throw;  // the run's end for memory
    } catch (const PyError& e) {
        logger().log_exception(logging::WARNING, "dontconnect exception", e);
        Reporting().print_basic();
        log::critical(Exit::NotAuthorized, "Error: Could not authorize.", &e);
    }
}

void dispatch_cloud(const Args& ARGS, const std::string& word,
                    const std::optional<std::string>& email,
                    const std::optional<std::string>& password) {
    if (!can_remote())
        log::critical(Exit::MissingHttpsLibrary, "Error: Missing library. Please install the libcurl HTTPS client "
                          "library (Debian package libcurl4): see https://curl.se/libcurl/");
    try {
        if (word == "TERMINATE") run_terminate_command(ARGS.server, ARGS.port);
        if (word == "WIPE") run_wipe_command(ARGS.server, ARGS.port);
        if (word == "CHPASSWD") run_chpasswd_command(ARGS.server, ARGS.port);
        if (word == "LOGIN") run_login_command(ARGS.server, ARGS.port, email, password);
        if (word == "LOGOUT") run_logout_command();
        Meter::connect(ARGS.server, ARGS.port, ARGS.quiet);
    } catch (const VeltraneError&) {
        throw;
    } catch (const VeltraneExit&) {
        throw;
    } catch (const AccountAnswer& e) {
        log::critical(Exit::CloudUnreachable, "Error: " + e.message());
    } catch (const MemoryError&) {
        throw;
    } catch (const PyError& e) {
        log::warning(e.message(), &e);
        log::critical(Exit::CloudUnreachable, "Error: Unable to connect to cloud service https://" + ARGS.server + ":" +
                              (ARGS.port ? std::to_string(*ARGS.port) : std::string("None")),
                      &e);
    }
}

// Every run's messages are rendered by the program's own Python: a run
// without it ends before anything else, the cause on one line. Memory that
// ran out for the start ends the run where the interpreter is first used,
// once the run's report is set up, as memory running out anywhere does.
void require_python() {
    try {
        python_host::ensure_started();
    } catch (const python_host::StartFailure& e) {
        log::critical(Exit::PythonNotStarted, "Error: " + e.message(), &e);
    } catch (const MemoryError&) {
    }
}

void run_body(const std::vector<std::string>& args, const Stages& stages) {
    can_local();
    require_python();
    double starttime = now_seconds();
    log::command(args, option_value_words());
    Args ARGS = run_argparse(args, std::cout, std::cerr);
    check_argparse_settings(ARGS);
    coerce_argparse_settings(ARGS);
    log::configure_log(static_cast<int>(ARGS.verbosity), ARGS.nofun);
    Spinner::set_verbose_level(static_cast<int>(ARGS.verbosity));
    Spinner::set_always_yes(ARGS.yes);
    log::session("server", ARGS.server);
    log::session("port", ARGS.port ? log::Json(*ARGS.port) : log::Json(nullptr));
    std::string compiledas = can_local() ? " (local execution)" : " (cloud)";
    log::session("vgf_version", VgfVersion::get_version());
    log::session("compiled_as", compiledas);
    check_output_names(ARGS);
    log::set_json_out(ARGS.json, ARGS.yes);

    const std::string word = ascii_upper(ARGS.input.at(0));
    std::optional<std::string> email, password;
    if (ARGS.input.size() > 1) email = ARGS.input[1];
    if (ARGS.input.size() > 2) password = ARGS.input[2];
    g_local_mode = can_local();
    // Login and the local backend both need it: a clear end before either.
    // What runs the kernel ended left there goes first.
    run_folders::remove_abandoned(require_temp_folder(), run_folders::kRunPrefixes);
    if (g_local_mode)
        dispatch_local(ARGS, word, email, password);
    else
        dispatch_cloud(ARGS, word, email, password);

    interrupt::set_handler(ctrlchandler);
    static bool exit_handler_registered = false;
    if (!exit_handler_registered) exit_handler_registered = std::atexit(exit_handler) == 0;

    std::vector<std::string> sysargs{"veltrane"};
    sysargs.insert(sysargs.end(), args.begin(), args.end());
    set_program_name("veltrane");
    stages(ARGS, sysargs, starttime);
}

}  // namespace

int main(const std::vector<std::string>& args) { return run_main(args, run_stages); }

int run_main(const std::vector<std::string>& args, const Stages& stages) {
    // Until the run installs its own handler, Ctrl-C is a keyboard interrupt.
    interrupt::install();
    interrupt::reset_handler();
    // No room to set the reserve aside is no room for a run, nor for the
    // embedded Python that renders its end: it may not survive its first
    // failed allocation. The line alone, then.
    if (!out_of_memory::install()) {
        memory_last_resort(false);
        std::_Exit(as_int(Exit::OutOfMemory));
    }
    out_of_memory::set_last_resort(memory_last_resort, as_int(Exit::OutOfMemory));
    // Log lines carry servers' texts (errors, replies): never raw on the terminal.
    logging::set_stderr_shown(terminal_text);
    int code;
    try {
        code = run_guarded([&] { run_body(args, stages); });
    } catch (...) {
        clean_temp_files();
        Meter::cleanup();
        throw;
    }
    clean_temp_files();
    Meter::cleanup();
    return code;
}

int run_guarded(const std::function<void()>& body) {
    try {
        body();
        return as_int(Exit::Ok);
    } catch (const VeltraneError& e) {
        logger().info("VeltraneError captured " + std::to_string(e.exit_code) + " " + e.message());
        const bool failure = e.exit_code != as_int(Exit::CtrlC) && e.exit_code != as_int(Exit::CtrlCTraining) &&
                             e.exit_code != as_int(Exit::NoTempFolder) && e.exit_code != as_int(Exit::OutOfMemory);
        if (failure)
            if (const auto code = run_folder_removed(e)) return *code;
        return e.exit_code;
    } catch (const VeltraneExit&) {
        logger().debug("Finishing");
        return as_int(Exit::Ok);
    } catch (const ControlException&) {
        throw;
    } catch (const MemoryError& e) {
        return out_of_memory(e);
    } catch (const std::bad_alloc& e) {
        return out_of_memory(e);
    } catch (const NoTempFolderError& e) {
        // The temporary folder went away after the check at start.
        try {
            no_temp_folder(e);
        } catch (const VeltraneError& stop) {
            return stop.exit_code;
        }
    } catch (const machine_limits::LimitError& e) {
        return *limit_reached(e);
    } catch (const ConnectionError& e) {
        return connection_failed(e);
    } catch (const http::RequestError& e) {
        return connection_failed(e);
    } catch (const OSError& e) {
        if (const auto code = interrupted()) return *code;
        if (const auto code = run_folder_removed(e)) return *code;
        if (const auto code = limit_reached(e)) return *code;
        try {
            end_if_name_too_long(e);
        } catch (const VeltraneError& stop) {
            return stop.exit_code;
        }
        if (!is_failed_write(e)) return naked_exception(e);
        // A message and its exit code, no traceback: a file could not be written.
        try {
            log::file_not_written(e);
        } catch (const VeltraneError& stop) {
            return stop.exit_code;
        }
    } catch (const std::exception& e) {
        if (const auto code = interrupted()) return *code;
        if (const auto code = run_folder_removed(e)) return *code;
        return naked_exception(e);
    }
}

}  // namespace vgf::driver
