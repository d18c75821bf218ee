// STAND-IN until the cloud client lands: the account service is never reached.
// The account client logs in nowhere and takes a fresh local token, the usage
// ping goes nowhere, and everything that needs the cloud (its file operations,
// terminate, wipe, cloud mode itself) fails with ConnectionError.
#include <cstdio>
#include <random>

#include "backend/meter.h"
#include "frame/logging.h"

namespace vgf {

namespace {

constexpr const char* kNoCloud = "cloud mode is not available yet";

logging::Logger& logger() { return logging::get_logger("syntaria.meter"); }

std::string port_text(std::optional<int64_t> port) {
    return port ? std::to_string(*port) : std::string("None");
}

// 128 random bits as 32 hex digits.
std::string fresh_token() {
    std::random_device rd;
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
        text += part;
    }
    return text;
}

class StandinAccountClient : public AccountClient {
public:
    StandinAccountClient(std::string server, std::optional<int64_t> port)
        : server_(std::move(server)), port_(port) {}

    std::string getToken() const override { return token_; }
    bool login(const std::optional<std::string>&, const std::optional<std::string>&,
               bool) override {
        if (token_.empty()) token_ = fresh_token();
        return true;
    }
    bool upload(const std::string&, const std::string&) override { throw ConnectionError(kNoCloud); }
    void download(const std::string&, const std::string&) override {
        throw ConnectionError(kNoCloud);
    }
    bool exists(const std::string&, const std::string&) override { throw ConnectionError(kNoCloud); }
    bool wipe() override { throw ConnectionError(kNoCloud); }
    bool terminate() override { throw ConnectionError(kNoCloud); }
    void change_passwd() override {}
    void prepareTemplates() override {}
    void finishTemplates() override {}
    int64_t getRPCport() override { return -1; }
    std::string getActualServer() override { return server_; }
    std::string remote_crc32(const std::string&) override { throw ConnectionError(kNoCloud); }
    int64_t getPort() override { return port_.value_or(-1); }
    void server_ping(const nlohmann::ordered_json&, const std::string&, std::optional<int64_t>,
                     const std::string&) override {}

private:
    std::string server_;
    std::optional<int64_t> port_;
    std::string token_;
};

}  // namespace

namespace account {

std::shared_ptr<AccountClient> new_client(const std::string& server, std::optional<int64_t> port) {
    return std::make_shared<StandinAccountClient>(server, port);
}

void login_loop(AccountClient& client, const std::optional<std::string>& user_email,
                const std::optional<std::string>& user_pswd, bool disable_demo) {
    if (!client.login(user_email, user_pswd, disable_demo))
        throw ConnectionError("Login failed too many times. Contact Veltrane's support for help.");
}

void logout() {}

}  // namespace account

void Meter::lightconnect(const std::string& server, std::optional<int64_t> port,
                         const std::optional<std::string>& user_email,
                         const std::optional<std::string>& user_pswd) {
    logger().debug("lightconnect( " + server + ", " + port_text(port) + ", " +
                   user_email.value_or("None"));
    auto client = account::new_client(server, port);
    bind(client, client, service());
    account::login_loop(*client, user_email, user_pswd, true);
}

void Meter::connect(const std::string& server, std::optional<int64_t> port, bool quiet) {
    logger().debug("connect( " + server + ", " + port_text(port) + ", " +
                   (quiet ? "True" : "False"));
    throw ConnectionError(kNoCloud);
}

}  // namespace vgf
