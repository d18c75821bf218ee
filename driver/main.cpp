#include "driver/main.h"

#include <iostream>
#include <sstream>

#include "frame/argparse.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/logging.h"
#include "frame/version.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

// STAND-IN until the program driver lands: parses only the options the frame
// acts on (other words are accepted and ignored) and runs no stages.
void run_standin(const std::vector<std::string>& args) {
    namespace ap = argparse;
    ap::ArgumentParser parser({.prog = "veltrane", .add_help = false});
    parser.add_argument({.flags = {"input"}, .nargs = '+'});
    parser.add_argument({.flags = {"-h", "--help"}, .action = ap::Action::Help,
                         .help = "show this help message and exit"});
    parser.add_argument({.flags = {"-version", "--version"}, .action = ap::Action::Version,
                         .help = "show program's version number and exit",
                         .version = "veltrane " + VgfVersion::get_version()});
    parser.add_argument({.flags = {"-v"}, .action = ap::Action::Count, .default_value = 1});
    parser.add_argument({.flags = {"-q"}, .action = ap::Action::StoreTrue});
    parser.add_argument({.flags = {"-y"}, .action = ap::Action::StoreTrue});
    parser.add_argument({.flags = {"-nofun"}, .action = ap::Action::StoreTrue});
    parser.add_argument({.flags = {"-json"}});
    parser.add_argument({.flags = {"-server"}});
    parser.add_argument({.flags = {"-port"}, .type = ap::Type::Int});
    auto parsed = parser.parse_known_args(args, std::cout, std::cerr).first;

    int verbosity = parsed.get_bool("q") ? -1 : static_cast<int>(parsed.get_int("v"));
    log::configure_log(verbosity, parsed.get_bool("nofun"));
    auto value = [&](const char* dest) -> log::Json {
        const auto& v = parsed.get(dest);
        if (v.is_none()) return nullptr;
        if (v.is_int()) return v.as_int();
        return v.as_str();
    };
    log::session("server", value("server"));
    log::session("port", value("port"));
    log::session("vgf_version", VgfVersion::get_version());
    log::session("compiled_as", " (local execution)");
    std::optional<std::string> json;
    if (!parsed.is_none("json")) json = parsed.get_str("json");
    log::set_json_out(json, parsed.get_bool("y"));
}

}  // namespace

int main(const std::vector<std::string>& args) {
    return run_guarded([&] {
        log::command(args);
        run_standin(args);
    });
}

int run_guarded(const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const VeltraneError& e) {
        logger().info("VeltraneError captured " + std::to_string(e.exit_code) + " " + e.message());
        return e.exit_code;
    } catch (const VeltraneExit&) {
        logger().debug("Finishing");
        return 0;
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        logger().log_exception(logging::CRITICAL, "Naked Exception Captured", e);
        // The report must not read as a clean run.
        log::make_message("ERROR", "Naked Exception Captured: " + format_exception_only(e), 999, &e);
        log::set_exit_code(999);
        return 999;
    }
}

}  // namespace vgf::driver
