// STAND-IN until cloud mode lands: there is no remote operation service to connect to.
#include "backend/meter.h"
#include "pycompat/logging.h"

namespace vgf {

void Meter::connect(const std::string& server, std::optional<int64_t> port, bool quiet) {
    logging::get_logger("syntaria.meter")
        .debug("connect( " + server + ", " + (port ? std::to_string(*port) : "None") + ", " +
               (quiet ? "True" : "False"));
    throw ConnectionError("cloud mode is not available yet");
}

}  // namespace vgf
