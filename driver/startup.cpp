/*
 * Fixes the run's time stamp and derives the file names from it, then prepares the host. The stamp
 * and the names are cached in function-local statics, so each caller in the process gets the same
 * strings. A failed interpreter query only warns, while a failed folder layout is critical.
 */
#include "driver/startup.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "frame/python_host.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

std::string timestamp_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // The part of the clock below one second: a count of 1700000000042117 gives 42117.
    auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    // The remainder takes the sign of the count, so a clock before the epoch gives a negative one.
    // Adding a million turns -1 into 999999 and keeps the field at six digits.
    if (micros < 0) micros += 1000000;
    return format_timestamp(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(micros));
}


// Taken while the driver loads, so the names carry the load time.
const bool names_fixed_at_load = !timestamp().empty();

}  // namespace

std::string format_timestamp(int hour, int minute, int second, int microsecond) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%06d", hour, minute, second, microsecond);
    return buf;
}

const std::string& timestamp() {
    // Built on the first call, so it does not depend on the order in which source files are
    // initialized.
    static const std::string stamp = timestamp_now();
    return stamp;
}

const std::string& cleanfile() {
    static const std::string name = "clean" + timestamp() + ".csv";
    return name;
}

const std::string& stubfile() {
    static const std::string name = "stub" + timestamp() + ".py";
    return name;
}

void layout_packed_folder(const std::string& program_path) {
    namespace fs = std::filesystem;
    // "/opt/x/prog" gives "/opt/x"; a program directly under the root gives an empty folder, and
    // the package becomes "/syntaria".
    const auto slash = program_path.rfind('/');
    // Without a folder part the program lies in the current folder.
    const std::string folder = slash == std::string::npos ? "." : program_path.substr(0, slash);
    const std::string package = folder + "/syntaria";
    try {
        // A plain mkdir also fails when the folder already exists, so a leftover folder takes the
        // same error path as an unwritable parent.
        if (::mkdir(package.c_str(), 0777) != 0) throw_os_error(errno, package);
        for (const char* unit : {"meter.so", "cloudconnect.so", "utils.so", "local.so",
                                 "virtualos.so", "rpcserver.so", "templates.so"}) {
            const std::string source = folder + "/" + unit;
            // The error_code overloads do not throw filesystem_error, which the OSError handler
            // below would not catch.
            std::error_code ec;
            if (!fs::exists(source, ec)) continue;
            fs::copy_file(source, package + "/" + unit, ec);
            if (ec) throw_os_error(ec.value(), source);
        }
    } catch (const OSError& e) {
        log::critical(Exit::PackedLayout, PACKED_LAYOUT_ERROR, &e);
    }
}

void startup(const std::string& program_path) {
    (void)names_fixed_at_load;
    std::string why;
    if (!python_host::query_search_path(&why)) {
        log::warning(PYTHON3_WARNING);
        logger().debug("module search path query failed: " + why);
    }
    if (program_path.find(".staticx") != std::string::npos) layout_packed_folder(program_path);
}

}  // namespace vgf::driver
