#include "driver/tempfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "backend/local.h"
#include "driver/run_context.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/tempdir.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

std::vector<std::string>& registry() { return DriverContext::current().temp_files; }

// True when something exists under the name (a folder counts); a file-system
// error other than "not there" is raised.
bool exists(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_os_error(errno, name);
}

}  // namespace

void defer_temp_file(const std::string& temp_file) { registry().push_back(temp_file); }

void keep_temp_file(const std::string& temp_file) {
    auto& files = registry();
    files.erase(std::remove(files.begin(), files.end(), temp_file), files.end());
}

void clean_temp_files() {
    const char* debug = std::getenv("VGFDEBUG");
    if (debug && *debug) return;
    try {
        for (const std::string& name : registry()) {
            if (!exists(name)) continue;
            // unlink, not remove: a folder under a registered name is an error.
            if (::unlink(name.c_str()) != 0) throw_os_error(errno, name);
        }
    } catch (const OSError& e) {
        logger().log_exception(logging::INFO, "error cleaning temp files", e);
    }
}

const std::vector<std::string>& deferred_temp_files() { return registry(); }

namespace {

// Ends the run with NoTempFolder: the temporary folder `dir` leaves no room
// for the run's names (`detail` says which).
[[noreturn]] void no_room(const std::string& dir, const std::string& detail, const std::exception* cause) {
    log::critical(Exit::NoTempFolder, "Error: The temporary folder " + dir + " cannot hold the run's files: " +
                                          std::strerror(ENAMETOOLONG) + " (" + detail +
                                          "). Set TMPDIR to a folder of a shorter name.",
                  cause);
}

}  // namespace

std::string require_temp_folder() {
    std::string dir;
    try {
        dir = gettempdir();
    } catch (const NoTempFolderError& e) {
        no_temp_folder(e);
    }
    // The run's names below it: a folder of its own ("vgf-estimate-XXXXXX")
    // and a file in it (a ".vgf-" temporary name, a predictor's compiled
    // module in "__pycache__"), within a path's PATH_MAX bytes.
    constexpr std::size_t kRunNameRoom = 64;
    if (dir.size() + kRunNameRoom >= PATH_MAX)
        no_room(dir, "its name takes " + std::to_string(dir.size()) + " of a path's " + std::to_string(PATH_MAX - 1) +
                         " bytes",
                nullptr);
    return dir;
}

void end_if_name_too_long(const OSError& e) {
    if (e.error_number() != ENAMETOOLONG) return;
    std::string dir;
    try {
        dir = gettempdir();
    } catch (const NoTempFolderError&) {
        return;
    }
    if (e.filename().size() > dir.size() && e.filename().starts_with(dir + "/"))
        no_room(dir, e.filename().substr(dir.size() + 1), &e);
}

void no_temp_folder(const NoTempFolderError& e) {
    std::string tried;
    for (const std::string& dir : e.tried()) tried += (tried.empty() ? "" : ", ") + dir;
    log::critical(Exit::NoTempFolder,
                  "Error: No temporary folder can be written (tried " + tried +
                      "). Set TMPDIR to a folder this run can write.",
                  &e);
}

std::string removed_run_folder() {
    const DriverContext& run = DriverContext::current();
    struct stat st {};
    if (!run.intake_folder.empty() && (::stat(run.intake_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return run.intake_folder;
    if (!run.intake_folder_lost.empty()) return run.intake_folder_lost;
    return local::missing_working_folder();
}

void end_if_run_folder_removed(const std::exception* cause) {
    const std::string folder = removed_run_folder();
    if (folder.empty()) return;
    log::critical(Exit::NoTempFolder,
                  "Error: The run's temporary folder " + folder + " was removed while the run used it.", cause);
}

}  // namespace vgf::driver
