// Capability probes: whether the local backend, the HTTPS client, the
// executable packer and the forest library can be used in this process. Each
// probe does its work once per run and keeps the answer in the run's
// DriverContext::probes, with the loaders it uses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "frame/errors.h"

namespace vgf::driver {

bool can_local();
bool can_remote();
bool can_exe();
bool can_xgboost_test();

// The installed-distribution record of a present module is missing.
class PackageNotFoundError : public ModuleNotFoundError {
public:
    explicit PackageNotFoundError(std::string message = {},
                                  std::source_location where = std::source_location::current())
        : ModuleNotFoundError("PackageNotFoundError", std::move(message), where) {}
};

// What each probe "loads". A loader that cannot load throws ImportError (or a
// subclass); any other exception passes through the probe. An empty function
// means the compiled-in default.
struct ProbeLoaders {
    std::function<void()> local_backend;                       // backend + operation service
    std::function<std::vector<std::string>()> check_libraries; // missing library names
    std::function<void()> https_client;
    std::function<void()> packer;   // ModuleNotFoundError / PackageNotFoundError when missing
    std::function<void()> xgboost;  // any ordinary failure means not usable
};

inline constexpr const char* XGBOOST_WARNING =
    "Warning: Cannot load xgboost. Random Forest not available.";

}  // namespace vgf::driver
