/*
 * Finds out whether four optional components can be used, by trying to load each and turning the
 * kind of exception into yes or no. A probe first looks for a stored answer in the current
 * DriverContext, then runs the replaced loader or, if that is empty, the default one here.
 * can_local also sets off the forest probe and the library check. An exception a probe does not
 * catch reaches the caller.
 */
#include "driver/probes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <xgboost/c_api.h>

#include "backend/meter.h"
#include "driver/run_context.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pytext.h"
#include "frame/settings.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

ProbeState& probes() { return DriverContext::current().probes; }

// The local backend and the operation service are compiled in; VGF_CLOUD (set,
// not empty and not "0") leaves them out, so that runs use an operation server.
void load_local_backend() {
    // Unset, empty and "0" keep the local backend; any other text, even "false", leaves it out.
    // The exception is an ImportError, which can_local turns into a quiet no.
    const char* cloud = std::getenv("VGF_CLOUD");
    if (cloud && *cloud && std::string_view(cloud) != "0")
        throw ModuleNotFoundError("No module named 'syntaria.local'");
}

// libcurl is linked in.
void load_https_client() {}

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The packer writes a Python zip application, so it needs a python3 to run it.
void load_packer() {
    if (is_executable("/usr/bin/python3")) return;
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        for (;;) {
            const auto colon = rest.find(':');
            std::filesystem::path dir(rest.substr(0, colon));
            // An empty PATH entry means the current directory: "/opt/bin::/usr/local/bin" tries
            // /opt/bin, then ".", then /usr/local/bin.
            if (dir.empty()) dir = std::filesystem::path(".");
            if (is_executable((dir / "python3").string())) return;
            // Tested after the entry is tried, so the last one, which has no colon behind it, is
            // not missed.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    throw ModuleNotFoundError("No module named 'PyInstaller'");
}

// XGBoost is linked in; it is usable when it makes a booster.
void load_xgboost() {
    int major = 0, minor = 0, patch = 0;
    XGBoostVersion(&major, &minor, &patch);
    BoosterHandle booster = nullptr;
    if (XGBoosterCreate(nullptr, 0, &booster) != 0) {
        const char* why = XGBGetLastError();
        throw ImportError(std::string("xgboost: ") + (why ? why : "cannot create a booster"));
    }
    // The booster was made only as a trial; its handle is owned here and has to be freed.
    XGBoosterFree(booster);
}

}  // namespace

bool can_local() {
    ProbeState& p = probes();
    if (p.can_local) return *p.can_local;
    try {
        (p.loaders.local_backend ? p.loaders.local_backend : load_local_backend)();
        p.can_local = true;
        // Called for its effect, not its answer: a forest warning then comes before the one on
        // missing libraries. Neither warning turns local mode off.
        can_xgboost_test();
        const std::vector<std::string> missing =
            p.loaders.check_libraries ? p.loaders.check_libraries() : local::checkLibraries();
        if (!missing.empty()) {
            log::warning(join({"The following libraries are missing:", join(missing, " "),
                               "Please install them using your favorite Python3 package manager.",
                               std::string("We recommend pip: ") + settings::PIP_INSTALL_LINK},
                              "\n"));
        }
    } catch (const ImportError&) {
        p.can_local = false;
    }
    return *p.can_local;
}

bool can_remote() {
    ProbeState& p = probes();
    if (p.can_remote) return *p.can_remote;
    try {
        (p.loaders.https_client ? p.loaders.https_client : load_https_client)();
        logger().debug("requests imported");
        p.can_remote = true;
    } catch (const ImportError&) {
        logger().warning("requests failed import");
        p.can_remote = false;
    }
    return *p.can_remote;
}

// PackageNotFoundError derives from ModuleNotFoundError, so its handler must stand first or its
// own log line would never be written. A plain ImportError is not caught.
bool can_exe() {
    ProbeState& p = probes();
    if (p.can_exe) return *p.can_exe;
    try {
        (p.loaders.packer ? p.loaders.packer : load_packer)();
        logger().debug("PyInstaller.__main__ imported");
        p.can_exe = true;
    } catch (const PackageNotFoundError&) {
        logger().debug("PyInstaller.__main__ failed import");
        p.can_exe = false;
    } catch (const ModuleNotFoundError&) {
        logger().debug("No module named 'PyInstaller'");
        p.can_exe = false;
    }
    return *p.can_exe;
}

bool can_xgboost_test() {
    ProbeState& p = probes();
    if (p.can_xgboost) return *p.can_xgboost;
    try {
        (p.loaders.xgboost ? p.loaders.xgboost : load_xgboost)();
        p.can_xgboost = true;
    } catch (const ControlException&) {
        // Control exceptions must get out ahead of the general handler, which would otherwise
        // record them as an unusable library.
        throw;
    } catch (const std::exception& e) {
        p.can_xgboost = false;
        log::warning(XGBOOST_WARNING, &e);
    }
    return *p.can_xgboost;
}

}  // namespace vgf::driver
