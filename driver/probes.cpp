#include "driver/probes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <xgboost/c_api.h>

#include "backend/meter.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pytext.h"
#include "frame/settings.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

std::optional<bool> CAN_LOCAL, CAN_REMOTE, CAN_EXE, CAN_XGBOOST;
ProbeLoaders injected;

// The local backend and the operation service are compiled in; VGF_CLOUD (set,
// not empty and not "0") leaves them out, so that runs use an operation server.
void load_local_backend() {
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
            if (dir.empty()) dir = std::filesystem::path(".");
            if (is_executable((dir / "python3").string())) return;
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
    XGBoosterFree(booster);
}

}  // namespace

bool can_local() {
    if (CAN_LOCAL) return *CAN_LOCAL;
    try {
        (injected.local_backend ? injected.local_backend : load_local_backend)();
        CAN_LOCAL = true;
        can_xgboost_test();
        const std::vector<std::string> missing =
            injected.check_libraries ? injected.check_libraries() : local::checkLibraries();
        if (!missing.empty()) {
            log::warning(join({"The following libraries are missing:", join(missing, " "),
                               "Please install them using your favorite Python3 package manager.",
                               std::string("We recommend pip: ") + settings::PIP_INSTALL_LINK},
                              "\n"));
        }
    } catch (const ImportError&) {
        CAN_LOCAL = false;
    }
    return *CAN_LOCAL;
}

bool can_remote() {
    if (CAN_REMOTE) return *CAN_REMOTE;
    try {
        (injected.https_client ? injected.https_client : load_https_client)();
        logger().debug("requests imported");
        CAN_REMOTE = true;
    } catch (const ImportError&) {
        logger().warning("requests failed import");
        CAN_REMOTE = false;
    }
    return *CAN_REMOTE;
}

bool can_exe() {
    if (CAN_EXE) return *CAN_EXE;
    try {
        (injected.packer ? injected.packer : load_packer)();
        logger().debug("PyInstaller.__main__ imported");
        CAN_EXE = true;
    } catch (const PackageNotFoundError&) {
        logger().debug("PyInstaller.__main__ failed import");
        CAN_EXE = false;
    } catch (const ModuleNotFoundError&) {
        logger().debug("No module named 'PyInstaller'");
        CAN_EXE = false;
    }
    return *CAN_EXE;
}

bool can_xgboost_test() {
    if (CAN_XGBOOST) return *CAN_XGBOOST;
    try {
        (injected.xgboost ? injected.xgboost : load_xgboost)();
        CAN_XGBOOST = true;
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        CAN_XGBOOST = false;
        log::warning(XGBOOST_WARNING, &e);
    }
    return *CAN_XGBOOST;
}

void reset_probes_for_tests() { set_probe_loaders_for_tests({}); }

void set_probe_loaders_for_tests(ProbeLoaders loaders) {
    injected = std::move(loaders);
    CAN_LOCAL.reset();
    CAN_REMOTE.reset();
    CAN_EXE.reset();
    CAN_XGBOOST.reset();
}

}  // namespace vgf::driver
