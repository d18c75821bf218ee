// The account-service side of the facade's set-up: which client a run talks
// to, and the login loop with its refusal and error limits.
#include <iostream>

#include "backend/accountd.h"
#include "backend/cloudconnect.h"
#include "backend/meter.h"
#include "backend/transport.h"
#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/out_of_memory.h"
#include "pycompat/logging.h"
#include "frame/settings.h"

namespace vgf {

namespace {

logging::Logger& logger() { return logging::get_logger("syntaria.meter"); }

constexpr const char* kTooManyRefusals =
    "Login failed too many times. Contact Veltrane's support for help.";
constexpr const char* kCannotConnect = "Failed to connect to server. Contact Veltrane's support for help.";

// An interrupt during the login ends the run at once, its cause on a line.
[[noreturn]] void interrupted(const KeyboardInterrupt& e) {
    // A signal without a cause text is reported as CTRL-C. The exit code is the same either way.
    const std::string cause = interrupt::cause(e.signal());
    std::cout << (cause.empty() ? std::string("CTRL-C") : cause) << std::endl;
    throw SystemExit(as_int(Exit::CtrlC));
}

}  // namespace

namespace account {

// A port given with the default server also leads to the second return, so only the bare default
// name stays in the process.
std::shared_ptr<AccountClient> new_client(const std::string& server, std::optional<int64_t> port) {
    // The default service is the in-process one; any other host is reached over HTTPS.
    if (server == settings::DEFAULT_SERVER && !port)
        return std::make_shared<Zenvolt>(
            server, port, std::make_shared<http::InProcessTransport>(accountd::in_process_service()));
    return std::make_shared<Zenvolt>(server, port);
}

// Returns only after a successful login; all other ways out are exceptions. Refusals and errors
// are counted apart, and neither count is reset. The specific handlers must stand before the one
// for std::exception, which would otherwise take their errors as reasons to retry.
void login_loop(AccountClient& client, const std::optional<std::string>& user_email,
                const std::optional<std::string>& user_pswd, bool disable_demo,
                LoginVariant variant) {
    int pwdcount = 0, concount = 0;
    bool ok = false;
    while (!ok) {
        try {
            ok = client.login(user_email, user_pswd, disable_demo);
            // The first two refusals are retried at once; the third raises the count to 3 and ends
            // the loop.
            if (!ok && ++pwdcount > 2) {
                // Refused each time: nothing to say about the connection.
                if (client.login_refused()) throw AccountAnswer(kTooManyRefusals);
                throw ConnectionError(kTooManyRefusals);
            }
        } catch (const KeyboardInterrupt& e) {
            interrupted(e);
        } catch (const SystemExit&) {
            // Whatever code the SystemExit carried, the run ends with the one for CTRL-C.
            std::cout << "CTRL-C" << std::endl;
            throw SystemExit(as_int(Exit::CtrlC));
        } catch (const ConnectionError&) {
            throw;
        } catch (const AuthenticationError&) {
            // Only the Cloud variant retries an authentication error; for the others it is final.
            if (variant != LoginVariant::Cloud) throw;
            // Tested before counting: ten errors are each followed by a pause and a retry, and the
            // eleventh gives up. The count is shared with the general handler below.
            if (concount >= 10) throw ConnectionError(kCannotConnect);
            ++concount;
            interrupt::sleep_for(0.1);
        } catch (const VeltraneError&) {
            throw;
        } catch (const std::exception& e) {
            // Running out of memory says nothing about the connection, so it leaves before
            // anything is logged or retried.
            if (out_of_memory::memory_failure_under_way()) throw;
            if (variant == LoginVariant::Account)
                logger().log_exception(logging::WARNING, "exception in login", e);
            if (concount >= 10) throw ConnectionError(kCannotConnect);
            ++concount;
            // The catch clauses of the outer try do not cover code inside a handler, so an
            // interrupt during this pause needs its own.
            try {
                interrupt::sleep_for(0.1);
            } catch (const KeyboardInterrupt& e) {
                interrupted(e);
            }
        }
    }
}

void logout() { Zenvolt::logout(); }

}  // namespace account

void Meter::lightconnect(const std::string& server, std::optional<int64_t> port,
                         const std::optional<std::string>& user_email,
                         const std::optional<std::string>& user_pswd) {
    // The e-mail goes into the log, the password does not.
    logger().debug("lightconnect( " + server + ", " + (port ? std::to_string(*port) : "None") +
                   ", " + user_email.value_or("None"));
    auto client = account::new_client(server, port);
    // Bound before the login is tried, and not undone here when the login throws.
    bind(client, client, service());
    account::login_loop(*client, user_email, user_pswd, true, account::LoginVariant::Account);
}

}  // namespace vgf
