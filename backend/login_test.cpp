#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <deque>
#include <sstream>

#include "backend/cloudconnect.h"
#include "backend/meter.h"
#include "frame/errors.h"
#include "frame/interrupt.h"
#include "pycompat/logging.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

// A client whose logins follow a script: 'y' accepted, 'n' failed, 'r'
// refused by the service, 'e' an ordinary error, 'a' a refused account, 'c'
// Ctrl-C, 'x' the processor-time limit.
class ScriptedClient : public AccountClient {
public:
    explicit ScriptedClient(std::string script) : script_(script.begin(), script.end()) {}
    int calls = 0;
    bool login(const std::optional<std::string>&, const std::optional<std::string>&,
               bool) override {
        ++calls;
        char step = script_.empty() ? 'y' : script_.front();
        if (!script_.empty()) script_.pop_front();
        refused_ = step == 'r';
        switch (step) {
            case 'n':
            case 'r': return false;
            case 'e': throw RuntimeError("service hiccup");
            case 'a': throw AuthenticationError("refused");
            case 'c': throw KeyboardInterrupt();
            case 'x': throw KeyboardInterrupt(SIGXCPU);
            default: return true;
        }
    }
    std::string getToken() const override { return "t"; }
    bool upload(const std::string&, const std::string&) override { return true; }
    void download(const std::string&, const std::string&) override {}
    bool exists(const std::string&, const std::string&) override { return false; }
    bool wipe() override { return true; }
    bool terminate() override { return true; }
    void change_passwd() override {}
    void prepareTemplates() override {}
    void finishTemplates() override {}
    int64_t getRPCport() override { return -1; }
    std::string getActualServer() override { return ""; }
    std::string remote_crc32(const std::string&) override { return "00000000"; }
    int64_t getPort() override { return -1; }
    bool login_refused() const override { return refused_; }
    void server_ping(const nlohmann::ordered_json&, const std::string&, std::optional<int64_t>,
                     const std::string&) override {}

private:
    std::deque<char> script_;
    bool refused_ = false;
};

struct Outcome {
    std::string error;  // "" when the loop ended with a login
    int calls;
};

Outcome run_loop(const std::string& script, account::LoginVariant variant) {
    ScriptedClient client(script);
    try {
        account::login_loop(client, std::nullopt, std::nullopt, false, variant);
        return {"", client.calls};
    } catch (const SystemExit& e) {
        return {"exit " + std::to_string(e.code.value_or(0)), client.calls};
    } catch (const AccountAnswer& e) {
        return {"answer " + format_exception_only(e), client.calls};
    } catch (const std::exception& e) {
        return {format_exception_only(e), client.calls};
    }
}

TEST(LoginLoopTest, RefusalsErrorsAndInterrupts) {
    using V = account::LoginVariant;
    const std::string refused =
        "ConnectionError: Login failed too many times. Contact Veltrane's support for help.";
    const std::string unreachable =
        "ConnectionError: Failed to connect to server. Contact Veltrane's support for help.";
    struct Case {
        std::string script;
        V variant;
        Outcome expected;
    };
    const Case cases[] = {
        {"nny", V::Local, {"", 3}},
        {"nnn", V::Local, {refused, 3}},
        // refused by the service each time, or at the last: the text says all
        {"rrr", V::Local, {"answer " + refused, 3}},
        {"nnr", V::Cloud, {"answer " + refused, 3}},
        {"rrn", V::Account, {refused, 3}},
        {"eeeeeeeeeee", V::Local, {unreachable, 11}},
        {"eeeeeeeeeey", V::Account, {"", 11}},
        {"nneeeeeeeeeey", V::Local, {"", 13}},  // refusals and errors counted apart
        {"a", V::Local, {"AuthenticationError: refused", 1}},
        {"a", V::Account, {"AuthenticationError: refused", 1}},
        {"aay", V::Cloud, {"", 3}},
        {"ey", V::Local, {"", 2}},
        {"c", V::Local, {"exit -3", 1}},
        {"x", V::Local, {"exit -3", 1}},
    };
    // The warnings below go through the default logging set-up, whatever ran before.
    testing_support::LoggerScope loggers;
    std::ostringstream err;
    logging::ThreadStderr redirect(err);
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        auto start = std::chrono::steady_clock::now();
        Outcome got = run_loop(c.script, c.variant);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got.error, c.expected.error) << c.script;
        EXPECT_EQ(got.calls, c.expected.calls) << c.script;
        const std::string ended = c.script.back() == 'x' ? "The processor-time limit was reached (SIGXCPU)\n"
                                                         : "CTRL-C\n";
        EXPECT_EQ(out, got.error == "exit -3" ? ended : "") << c.script;
        size_t errors = std::count(c.script.begin(), c.script.end(), 'e');
        if (errors >= 10) {
            EXPECT_GE(seconds, 0.1 * 10 - 0.05) << c.script;  // a pause after each
        }
    }
    // Only the account commands' set-up warns about each login error: ten here.
    std::string text = err.str();
    size_t warnings = 0;
    for (size_t at = text.find("exception in login"); at != std::string::npos;
         at = text.find("exception in login", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 10u);
}

}  // namespace
}  // namespace vgf
