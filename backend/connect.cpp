// Cloud mode's set-up: log in to the account service, learn the user's
// operation server from it and bind a proxy to that server, tested by the
// about probe.
#include <iostream>

#include "backend/cloudconnect.h"
#include "backend/meter.h"
#include "backend/rpcremote.h"
#include "frame/interrupt.h"
#include "frame/terminal_text.h"
#include "pycompat/logging.h"

namespace vgf {

namespace {

// Failed probes retried before the last failure is passed on.
constexpr int kProbeRetries = 30;
constexpr double kProbePause = 0.1;

}  // namespace

void Meter::connect(const std::string& server, std::optional<int64_t> port, bool quiet) {
    logging::get_logger("syntaria.meter")
        .debug("connect( " + server + ", " + (port ? std::to_string(*port) : "None") + ", " +
               (quiet ? "True" : "False"));
    // Calls that start a tool carry no time-out: a long tool run is a long
    // wait for its answer. Ctrl-C ends any of them.
    auto client = account::new_client(server, port);
    bind(client, client, service());
    account::login_loop(*client, std::nullopt, std::nullopt, false, account::LoginVariant::Cloud);

    const int64_t rpcport = client->getRPCport();
    const std::string endpoint = "https://" + client->getActualServer() + ":" + std::to_string(rpcport);

    for (int failures = 0;;) {
        try {
            bind(client, client,
                 std::make_shared<rpcremote::RemoteService>(rpcremote::https_transport(endpoint), endpoint));
            const std::string answer = about();
            if (!quiet) std::cout << terminal_text(answer) << std::endl;
            return;
        } catch (const ControlException&) {
            throw;  // Ctrl-C, SIGTERM, SIGHUP
        } catch (const std::exception& e) {
            // A server still starting refuses the connection for a while; one
            // that took the call and then went silent would only keep the
            // next one waiting as long again.
            if (dynamic_cast<const http::Timeout*>(&e) || ++failures > kProbeRetries)
                throw AccountAnswer(cloudconnect::unreachable_text("operation server", endpoint, e));
            interrupt::sleep_for(kProbePause);
        }
    }
}

}  // namespace vgf
