// Zenvolt, the client of the cloud account service: logins (key file, login
// variable, demo account, e-mail and password), the usage ping, file transfer
// into the user's folder at the service, the operation-server start and the
// account actions. Every request goes through one HttpTransport: libcurl over
// HTTPS, or the account service stand-in in this process.
//
// Secrets (passwords, digests, the token, key texts, VGFLOGIN) never reach a
// log line, the console, the report or an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/accountd.h"
#include "backend/meter.h"
#include "backend/transport.h"
#include "pycompat/logging.h"

namespace vgf {

namespace cloudconnect {

// The key file's name, relative to the current folder at each use.
inline constexpr const char* KEYFN = ".syntaria.key";
// Logger "syntaria.cloudconnect".
logging::Logger& logger();

// The home folder: $HOME, else the account database; fixed at first use.
// ValueError when neither gives one.
std::string home_folder();
// The home key file: home folder + "/" + KEYFN.
std::string home_keyfn();
// While it lives, `home` stands for the home folder; at its end the one before
// comes back.
class ScopedHomeFolder {
public:
    explicit ScopedHomeFolder(std::string home);
    ~ScopedHomeFolder();
    ScopedHomeFolder(const ScopedHomeFolder&) = delete;
    ScopedHomeFolder& operator=(const ScopedHomeFolder&) = delete;

private:
    std::optional<std::string> previous_;
};

// MD5 of the UTF-8 bytes as 32 lower-case hex digits: the only form in which a
// password leaves the client.
std::string password_digest(std::string_view password);

// Strength score in percent: the mean of log2(|c[i] - c[i+1]| + 1) over
// neighbouring code points, scaled so 6 bits are 100. 0.0 below two characters.
double passwd_strength(std::string_view password);
// At least 10 characters and a strength of at least 51; the reason for a
// refusal goes to the debug log.
bool check_passwd_complexity(std::string_view password);

// Longest user id taken from the service.
inline constexpr std::size_t MAX_USER_ID = 255;
// Whether a user id from the service is a plain name, one path segment as it
// stands: 1 to MAX_USER_ID letters, digits and "-._~", neither "." nor "..".
bool plain_user_id(std::string_view userid);

// "https://" + server + (":" + port when set and not 0) + "/v0".
std::string base_url(const std::string& server, std::optional<int64_t> port);

// One line for a request to `service` ("account service", "operation
// server") at `url` that got no working answer: "The SERVICE at URL cannot be
// reached: WHY."
std::string unreachable_text(std::string_view service, const std::string& url, const std::exception& e);

// The console of the login prompts, the queue progress and the password
// change. The default one uses standard output and input, and the terminal
// without echo for passwords.
class Console {
public:
    virtual ~Console() = default;
    // Writes the text as it is and flushes.
    virtual void write(const std::string& text) = 0;
    // Shows the prompt and reads one line without its line end. EOFError at
    // end of input; a Ctrl-C while waiting raises KeyboardInterrupt.
    virtual std::string read_line(const std::string& prompt) = 0;
    // The same without echo (the terminal when there is one).
    virtual std::string read_secret(const std::string& prompt) = 0;
    // Whether a person answers (standard input is a terminal). Input that is
    // no terminal is asked for a login once: asked again, it could only give
    // the same answers or none.
    virtual bool interactive() { return true; }
};
std::shared_ptr<Console> terminal_console();

}  // namespace cloudconnect

// An end of a login, an account action or the cloud set-up whose text says
// all the user needs to know: no line about the connection follows it.
class AccountAnswer : public ConnectionError {
public:
    explicit AccountAnswer(std::string message, std::source_location where = std::source_location::current())
        : ConnectionError(std::move(message), where) {}
};

// The account service holds logins back after too many failed ones (429):
// says so and, when the service said, for how long.
class LoginHeldBack : public AccountAnswer {
public:
    explicit LoginHeldBack(std::optional<int64_t> seconds);
};

// A login that needs an e-mail or a password finds nothing to read them
// from: standard input ended (no terminal, /dev/null, a used-up pipe, or
// Ctrl-D at a terminal's prompt). When the last request of the login could
// not reach the service, it says that (`unreachable`, the text of it); a key
// file that could not be read comes first (`unreadable_key`).
class NoLoginPrompt : public AccountAnswer {
public:
    NoLoginPrompt(bool terminal, const std::string& unreachable, const std::string& unreadable_key);
};

// The service refused (401) an e-mail and password given to the login, not
// asked at a prompt: there is nothing to ask again.
class LoginRefused : public AccountAnswer {
public:
    LoginRefused();
};

// The password change may have reached the service at `url`, but no answer
// came (`reason`): the change may have been made.
class PasswordChangeUnanswered : public AccountAnswer {
public:
    PasswordChangeUnanswered(const std::string& url, const std::string& reason);
};

// The service refused the password change (`text`, its reason when it gave
// one): the password is the one it was.
class PasswordChangeRefused : public AccountAnswer {
public:
    using AccountAnswer::AccountAnswer;
};

// How long the client waits for the answer to a password change: clearly
// longer than the longest the service takes to give one, its wait for the
// users file included.
inline constexpr std::chrono::seconds kPasswordChangeTimeout{30};
static_assert(kPasswordChangeTimeout >= 2 * accountd::kUsersFileWait + std::chrono::seconds(10));

class Zenvolt : public AccountClient {
public:
    using Json = nlohmann::ordered_json;

    // A client for the service at `server` and `port` over libcurl (HTTPS);
    // sends nothing and reads no file.
    Zenvolt(std::string server, std::optional<int64_t> port);
    // The same over the given transport; a null transport stands for a build
    // without an HTTPS client (the key login then ends with critical 55).
    // A null console is the terminal.
    Zenvolt(std::string server, std::optional<int64_t> port,
            std::shared_ptr<http::HttpTransport> transport,
            std::shared_ptr<cloudconnect::Console> console = nullptr);

    // ---- login (one attempt; the retries are the facade's) ----

    // Key file, VGFLOGIN or demo account (unless disable_demo), then the given
    // or prompted e-mail and password. True when logged in. AuthenticationError
    // for an unreadable key; interrupts and exit requests pass; every other
    // failure is logged and gives false. Once it has prompted, a login that
    // would prompt again gives false at once when the console is not
    // interactive.
    bool login(const std::optional<std::string>& user_email = std::nullopt,
               const std::optional<std::string>& user_pswd = std::nullopt,
               bool disable_demo = false) override;
    // Applies a key text and, unless skipped or already logged in, has the
    // service verify its token. With disable_demo a refused token does not fall
    // back to VGFLOGIN or the demo account.
    void keylogin(const std::string& key_contents, bool skip_verifytoken = false,
                  bool disable_demo = false);
    void verifytoken(const std::string& token, bool disable_demo = false);
    // The reply of a login request: a 2xx reply is applied (its key saved,
    // except the demo account's, and logged in with). ValueError, with nothing
    // applied, when its user id or its key's is not a plain name.
    void unpack_login_response(int code, const std::optional<Json>& response);
    // Copies token, userid and key out of a 2xx reply; ValueError, with
    // nothing copied, when the user id is not a plain name.
    void unpack_response(int code, const Json& response);
    // VGFLOGIN split at runs of blanks, or the demo e-mail, digest and server.
    std::vector<std::string> calculate_autologin_tuple() const;
    // Removes both key files (a note says so).
    static void logout();

    // ---- usage ----

    void server_ping(const Json& payload, const std::string& server, std::optional<int64_t> port,
                     const std::string& algorithm_type) override;
    void open_html_report(const Json& report_payload, const std::string& server, int64_t port);
    // The ordered usage headers with the seeds merged in; empty values dropped.
    http::Pairs prepare_server_ping_payload(const Json& seed_headers,
                                            const std::string& algorithm_type) const;
    // The activity word from the run's command words and the problem type.
    static std::string get_command(const std::string& algorithm_type);
    // file-size-MB, instances, attributes, classes from the session; an empty
    // object when they cannot be formed.
    static Json get_csv_specs();
    // First 10 hex digits of the MD5 of the home folder's name (extension
    // removed); "UnicodeError" when that name is not UTF-8.
    static std::string get_user_hash();
    static std::string user_hash_of(const std::string& home);
    // "2021-03-04-15:06:07.250000", without the fraction at a whole second.
    static std::string timestamp_text(int64_t micros_since_epoch);

    // ---- files in the user's folder ----

    bool upload(const std::string& fname, const std::string& dirname = "") override;
    void download(const std::string& remotefname, const std::string& localfname = "") override;
    bool exists(const std::string& fname, const std::string& dirname = "") override;
    std::string remote_crc32(const std::string& remotefname) override;

    // ---- operation server and account actions ----

    int64_t getRPCport() override;
    bool startrpc();
    bool terminate() override;
    bool wipe() override;
    // The interactive password change; the facade's form of change_password.
    void change_passwd() override;
    // True when the service answered 200, false when the client is not logged
    // in. PasswordChangeRefused when the service refused it; ConnectionError
    // when the request never left; PasswordChangeUnanswered when it may have
    // reached the service but no answer came.
    bool change_password();

    void prepareTemplates() override {}
    void finishTemplates() override {}

    // ---- state ----

    std::string getToken() const override { return token_; }
    std::string getActualServer() override { return server_; }
    // The port, -1 when none.
    int64_t getPort() override { return port_.value_or(-1); }
    std::optional<int64_t> port() const { return port_; }
    const std::string& url() const { return url_; }
    const std::string& userid() const { return userid_; }
    bool loggedin() const { return loggedin_; }
    bool has_key() const { return !key_.empty(); }
    bool login_refused() const override { return login_refused_; }
    // The longest download the client takes: its own bound, kLargestDownload,
    // or the "quota" of a login reply when that is smaller. A download larger
    // than this is cut.
    static constexpr std::uint64_t kLargestDownload = std::uint64_t{1} << 30;
    std::uint64_t storage_limit() const { return storage_limit_; }

    // What the queue waits call in place of interrupt::sleep_for (tests record them).
    void set_sleep(std::function<void(double)> sleeper) { sleep_ = std::move(sleeper); }

private:
    struct LoginReply {
        int code = 0;
        std::optional<Json> reply;
    };

    std::string read_key_file(bool disable_demo);
    std::string autologin();
    LoginReply server_login_with_token(const std::string& token);
    // LoginHeldBack when the service holds the login back (429). A digest the
    // service refused (401) is not sent again in this client's life unless a
    // prompt asked for it anew (`asked`): its refusal is given again.
    LoginReply server_login_with_email(const std::string& user_email, const std::string& md5,
                                       bool asked = false);
    std::string prompt_user_email();
    std::string prompt_user_password();
    static void write_key_file(const std::string& keyfile_contents);
    static void remove_key_file();
    // Whether a stored key names a service other than the configured one.
    bool key_names_other_service(const http::KeyValues& key) const;

    http::Response send(const http::Request& request);
    // send() for the file operation `what`: no reply (refused, reset, timed
    // out) is a ConnectionError that names the operation and why.
    http::Response file_request(const http::Request& request, const std::string& what);
    // A request to "<url>/users/<userid>/<op>" with the token; ValueError when
    // the user id is not a plain name (nothing is sent).
    http::Request user_request(const std::string& method, const std::string& op) const;
    // The folder file's checksum; nullopt when the service does not hold it.
    std::optional<std::string> remote_checksum(const std::string& remotefname);

    std::string server_;
    std::string url_;
    std::string userid_;
    bool loggedin_ = false;
    std::string token_;
    std::optional<int64_t> port_;
    int64_t rpcport_ = -1;
    std::string key_;
    std::uint64_t storage_limit_ = kLargestDownload;

    std::string configured_server_;
    std::optional<int64_t> configured_port_;
    std::shared_ptr<http::HttpTransport> transport_;
    std::shared_ptr<cloudconnect::Console> console_;
    bool prompted_ = false;  // a login prompt was shown
    std::string unreachable_;  // the last login request reached no service: what went wrong
    std::string unreadable_key_;  // the last key-file read failed: which file and why
    bool login_refused_ = false;  // the last failed login's e-mail and password were refused
    // The refusals of e-mail and digest pairs the service refused.
    std::map<std::pair<std::string, std::string>, LoginReply> refused_;
    std::function<void(double)> sleep_;
};

}  // namespace vgf
