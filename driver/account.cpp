/*
 * Carries out the account commands through static calls on Meter, then prints the basic report and
 * throws VeltraneExit, so that control never returns to the caller. Login drops the current
 * session before it connects with the given email and password; password change, terminate and
 * wipe connect first without them. A success message is logged only after the Meter calls have
 * gone through.
 */
#include "driver/account.h"

#include "backend/meter.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

[[noreturn]] void end_with_basic_report() {
    Reporting().print_basic();
    throw VeltraneExit();
}

}  // namespace

void run_login_command(const std::string& server, std::optional<int64_t> port,
                       const std::optional<std::string>& args_email,
                       const std::optional<std::string>& args_pswd) {
    Meter::logout();
    Meter::lightconnect(server, port, args_email, args_pswd);
    log::note("User logged in.");
    end_with_basic_report();
}

void run_logout_command() {
    Meter::logout();
    logger().debug("User logged out.");
    end_with_basic_report();
}

void run_chpasswd_command(const std::string& server, std::optional<int64_t> port) {
    Meter::lightconnect(server, port);
    Meter::chpasswd(server, port);
    logger().debug("User password changed.");
    end_with_basic_report();
}

void run_terminate_command(const std::string& server, std::optional<int64_t> port) {
    Meter::lightconnect(server, port);
    if (!Meter::terminate()) log::critical(Exit::TerminateFailed, "Error: Cannot run terminate. Try again.");
    log::note("All cloud processes terminated.");
    end_with_basic_report();
}

void run_wipe_command(const std::string& server, std::optional<int64_t> port) {
    Meter::lightconnect(server, port);
    // Processes are ended before files are wiped. If terminate returns false, wipe is not tried,
    // and both failures give the same WipeFailed error.
    if (!Meter::terminate() || !Meter::wipe()) log::critical(Exit::WipeFailed, "Error: Cannot run wipe. Try again.");
    log::note("All cloud files wiped.");
    end_with_basic_report();
}

}  // namespace vgf::driver
