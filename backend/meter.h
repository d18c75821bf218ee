// The backend facade: every measurement, build and account action of a run
// goes through these static operations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/errors.h"

namespace vgf {

// A login that the account service refuses.
class AuthenticationError : public PyError {
public:
    explicit AuthenticationError(std::string message = {},
                                 std::source_location where = std::source_location::current())
        : PyError("AuthenticationError", std::move(message), where) {}
};

class Meter {
public:
    // Local mode: log in to the account service and bind the local backend.
    static void dontconnect(const std::string& server, std::optional<int64_t> port, bool quiet);
    // Cloud mode: log in and bind the user's remote operation service.
    static void connect(const std::string& server, std::optional<int64_t> port, bool quiet);
    // A fresh login of a new cloud client, without the demo account.
    static void lightconnect(const std::string& server, std::optional<int64_t> port,
                             const std::optional<std::string>& user_email = std::nullopt,
                             const std::optional<std::string>& user_pswd = std::nullopt);
    static void logout();
    static void chpasswd(const std::string& server, std::optional<int64_t> port);
    static bool terminate(const std::string& server, std::optional<int64_t> port);
    static bool terminate();
    static bool wipe();
    static void server_ping(const std::string& server, std::optional<int64_t> port,
                            const std::string& algorithm_type);
};

namespace local {
// Install names of the libraries the local engine tools need and cannot load.
std::vector<std::string> checkLibraries();
}  // namespace local

}  // namespace vgf
