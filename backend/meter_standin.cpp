// STAND-IN until local execution and the cloud client land: the facade binds
// nothing, logs in nowhere and answers every account action with success.
#include "backend/meter.h"

namespace vgf {

void Meter::dontconnect(const std::string&, std::optional<int64_t>, bool) {}
void Meter::connect(const std::string&, std::optional<int64_t>, bool) {
    throw ConnectionError("cloud mode is not available yet");
}
void Meter::lightconnect(const std::string&, std::optional<int64_t>,
                         const std::optional<std::string>&, const std::optional<std::string>&) {}
void Meter::logout() {}
void Meter::chpasswd(const std::string&, std::optional<int64_t>) {}
bool Meter::terminate(const std::string&, std::optional<int64_t>) { return true; }
bool Meter::terminate() { return true; }
bool Meter::wipe() { return true; }
void Meter::server_ping(const std::string&, std::optional<int64_t>, const std::string&) {}

namespace local {
std::vector<std::string> checkLibraries() { return {}; }
}  // namespace local

}  // namespace vgf
