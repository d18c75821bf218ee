/*
 * Carries the client's dealings with the account service over HTTPS, from login and key files to
 * usage pings, file transfers, the operation server's port and the password change. A login looks
 * for a saved key or an automatic account first and prompts last; the reply, once checked, fills
 * the token, user id, key and logged-in flag that the later requests are built from. A key may
 * also move the client to the server and port it names, which is why the configured address is
 * kept apart. The broad handlers around requests rethrow ControlException before turning other
 * failures into a warning, a ConnectionError or a false result.
 */
#include "backend/cloudconnect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <utility>

#include "backend/local.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/interrupt.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pyrepr.h"
#include "pycompat/pytext.h"
#include "frame/settings.h"
#include "frame/version.h"
#include "frame/out_of_memory.h"

namespace vgf {

using Json = nlohmann::ordered_json;

namespace cloudconnect {

logging::Logger& logger() { return logging::get_logger("syntaria.cloudconnect"); }

namespace {

// Guards both optionals below. lookup_home() runs while it is held, so that function must not call
// home_folder().
std::mutex g_home_mutex;
std::optional<std::string> g_home;           // fixed at first successful use
std::optional<std::string> g_home_override;  // set by a ScopedHomeFolder

// A HOME that is set but empty counts as missing, and the password database is asked instead. The
// strings of the passwd entry point into buf, so the result has to be copied into a std::string
// before the function returns.
std::string lookup_home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    throw ValueError("the home folder cannot be determined");
}

}  // namespace

// An override is returned without touching g_home, so the cached folder is still right when the
// override ends. If lookup_home() throws, nothing is cached and the next call looks again.
std::string home_folder() {
    std::lock_guard lock(g_home_mutex);
    if (g_home_override) return *g_home_override;
    if (!g_home) g_home = lookup_home();
    return *g_home;
}

// Adds the separator only when it is missing, so the homes "/home/u" and "/home/u/" give the same
// key path, and a home of "/" does not give a double slash.
std::string home_keyfn() {
    std::string home = home_folder();
    if (home.empty() || home.back() != '/') home += '/';
    return home + KEYFN;
}

// Keeps the override it replaces, so scopes can be nested. They must end in the reverse order of
// their creation, or an outer destructor would put back a value that an inner one still relies on.
ScopedHomeFolder::ScopedHomeFolder(std::string home) {
    std::lock_guard lock(g_home_mutex);
    previous_ = std::exchange(g_home_override, std::move(home));
}

ScopedHomeFolder::~ScopedHomeFolder() {
    std::lock_guard lock(g_home_mutex);
    g_home_override = std::move(previous_);
}

// Gives the MD5 digest as lower-case hex, two digits a byte with the high half first, so always 32
// characters. An empty password has a digest as well; callers that do not want one must test for
// emptiness themselves. user_hash_of() uses the same routine for a folder name.
std::string password_digest(std::string_view password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(password.data(), password.size(), md, &len, EVP_md5(), nullptr) != 1)
        out_of_memory::throw_library_failure("MD5 digest failed");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

// Averages log2(distance + 1) over neighbouring code points and gives it as a percentage of 6
// bits. For "ab" the distance is 1, so the sum is log2(2) = 1 and the result 100 / 6, about 16.7.
// A run of one repeated character scores 0, and an average distance above 63 can push the result
// over 100.
double passwd_strength(std::string_view password) {
    const std::u32string cps = utf8_decode(password, Utf8Errors::surrogateescape);
    const size_t n = cps.size();
    // Fewer than two characters have no neighbours; without this exit the division below would be
    // by zero for one character.
    if (n < 2) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        // Signed 64-bit values, because the difference of two unsigned code points would wrap when
        // the second is the larger.
        const int64_t a = cps[i], b = cps[i + 1];
        const double d = static_cast<double>(a > b ? a - b : b - a) + 1.0;
        sum += std::log(d) / std::log(2.0);
    }
    return (sum * 100.0) / static_cast<double>(6 * (static_cast<int64_t>(n) - 1));
}

// Tests length before strength and reports only the first rule that fails. Length counts code
// points, not bytes: ten two-byte letters pass although they take 20 bytes. The 51% in the second
// message is written out as text, so it has to be changed together with MINSTRENGTH.
bool check_passwd_complexity(std::string_view password) {
    constexpr int64_t MINLENGTH = 10;
    constexpr double MINSTRENGTH = 51;
    const size_t n = utf8_decode(password, Utf8Errors::surrogateescape).size();
    if (static_cast<int64_t>(n) < MINLENGTH) {
        log::report("Minimum password length must be " + std::to_string(MINLENGTH) +
                        " characters.",
                    0);
        return false;
    }
    const double strength = passwd_strength(password);
    if (strength < MINSTRENGTH) {
        log::report("Minimum password strength is 51%. Yours is " + py_repr(strength) + "%", 0);
        return false;
    }
    return true;
}

// Decides whether an id can stand as one segment of a URL path. The allowed characters need no
// percent-encoding there; a slash, a question mark or a percent sign fails, and "." and ".." are
// refused because they would be resolved as path steps. The explicit ranges keep the answer
// independent of the locale.
bool plain_user_id(std::string_view userid) {
    if (userid.empty() || userid.size() > MAX_USER_ID || userid == "." || userid == "..")
        return false;
    return std::all_of(userid.begin(), userid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    });
}

// A missing port and port 0 both leave the number out, so the HTTPS default applies. API_VERSION
// follows directly without a separator, so it has to bring its own leading slash.
std::string base_url(const std::string& server, std::optional<int64_t> port) {
    std::string url = "https://" + server;
    if (port && *port != 0) url += ":" + std::to_string(*port);
    return url + http::API_VERSION;
}

std::string unreachable_text(std::string_view service, const std::string& url, const std::exception& e) {
    return "The " + std::string(service) + " at " + url + " cannot be reached: " + exception_text(e) + ".";
}

// ---- the terminal ----

namespace {

// Loops because write() may take only part of the text. Errors other than an interrupted call are
// dropped: it only carries the password prompt and the line break after it, and the read that
// follows reports its own trouble.
void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// One line from `fd`, waiting in short polls so that Ctrl-C is seen (the
// SIGINT handler restarts blocking reads).
std::string read_fd_line(int fd) {
    // Reads one byte at a time so that nothing beyond the line break is taken from the descriptor.
    // The rest stays there for the next call or for any other reader of the same input.
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 50 ms, so interrupt::check() runs about twenty times a second while nobody
        // types.
        const int r = ::poll(&p, 1, 50);
        interrupt::check();
        if (r < 0 && errno != EINTR) throw_os_error(errno, "<stdin>");
        if (r <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw_os_error(errno, "<stdin>");
        }
        // At the end of input a last line without a line break still counts: "abc" and then the
        // end returns "abc", and only the next call throws EOFError. login() relies on that
        // exception to tell a closed input from an empty answer.
        if (n == 0) {
            if (line.empty()) throw EOFError("EOF when reading a line");
            return line;
        }
        if (c == '\n') return line;
        line += c;
    }
}

class TerminalConsole : public Console {
public:
    void write(const std::string& text) override { std::cout << text << std::flush; }

    std::string read_line(const std::string& prompt) override {
        write(prompt);
        return read_fd_line(0);
    }

    // Looks at standard input only. read_secret() opens the controlling terminal by itself, so a
    // password can still be typed there while this returns false for a redirected input.
    bool interactive() override { return ::isatty(0) == 1; }

    std::string read_secret(const std::string& prompt) override {
        // O_NOCTTY keeps the open from changing the process's controlling terminal, and O_CLOEXEC
        // keeps the descriptor out of programs started meanwhile.
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0) {
            // No terminal: the line comes from standard input.
            write(prompt);
            return read_fd_line(0);
        }
        // Puts the terminal back and closes it on every way out, including an interrupt or a read
        // error thrown by read_fd_line(). Without it the user's shell could be left without echo.
        // The settings are restored only if the change was made, and before the descriptor is
        // closed.
        struct Restore {
            int fd;
            bool set = false;
            termios old{};
            ~Restore() {
                if (set) ::tcsetattr(fd, TCSAFLUSH, &old);
                ::close(fd);
            }
        } restore{tty};
        if (::tcgetattr(tty, &restore.old) == 0) {
            termios quiet = restore.old;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH throws away input typed before echo went off, so earlier keystrokes are
            // not taken as the start of the password. If the change fails, the prompt goes on with
            // echo as it was.
            if (::tcsetattr(tty, TCSAFLUSH, &quiet) == 0) restore.set = true;
        }
        // The prompt goes straight to the descriptor and bypasses the stream's buffer, so text
        // still waiting in std::cout has to go out first to appear above it.
        std::cout << std::flush;
        write_fd(tty, prompt);
        std::string line = read_fd_line(tty);
        // With echo off the user's Enter does not show, so the line break is written here;
        // otherwise later output would continue on the prompt's line.
        write_fd(tty, "\n");
        return line;
    }
};

}  // namespace

// One console serves the whole process. It is made at the first call, and the initialisation of a
// local static is thread-safe.
std::shared_ptr<Console> terminal_console() {
    static auto console = std::make_shared<TerminalConsole>();
    return console;
}

}  // namespace cloudconnect

// ---- helpers of the client ----

namespace {

using cloudconnect::logger;
using cloudconnect::KEYFN;

const char* true_false(bool b) { return b ? "True" : "False"; }

// The host's str() of a JSON value.
std::string text_of(const Json& v) {
    // Strings come back without JSON quotes, so a userid sent as "42" and one sent as the number
    // 42 give the same text.
    if (v.is_string()) return v.get<std::string>();
    return str(from_json(v));
}

// Keys whose values are secrets wherever they appear in a reply or a header set.
bool is_secret_name(const std::string& key) {
    // Matches parts of names regardless of case, so "User-Hash" and "oldmd5" are both caught. A
    // harmless name that happens to contain such a part, "keyboard" for one, is masked too: the
    // test leans towards hiding. A new kind of secret header needs its word added here to stay out
    // of the debug log.
    const std::string name = ascii_lower(key);
    for (const char* part : {"token", "key", "hash", "md5", "pass", "pswd", "secret"})
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// Builds a masked copy for the log and leaves the input as it is. Under a secret name the whole
// value is replaced, even an object or a list; elsewhere the walk goes down into both.
// {"user":{"token":"x"}} becomes {"user":{"token":"*****"}}.
Json redacted(const Json& v) {
    if (v.is_object()) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            out[it.key()] = is_secret_name(it.key()) ? Json("*****") : redacted(it.value());
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(redacted(item));
        return out;
    }
    return v;
}

// Returns nullopt for a body that is not JSON, so the caller can still act on the status of, say,
// an HTML error page. The JSON text null is different: it gives a value that holds null, so
// callers also test is_object().
std::optional<Json> parse_reply(const std::string& body) {
    try {
        return pyjson::loads(body);
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ": TEXT" of a refusal that says {"error": TEXT}; empty otherwise.
std::string refusal_text(const http::Response& resp) {
    const std::optional<Json> reply = parse_reply(resp.body);
    if (!reply || !reply->is_object() || !reply->contains("error") || !(*reply)["error"].is_string()) return "";
    return ": " + (*reply)["error"].get<std::string>();
}

// Builds the name under which the service is asked for a file. Only the last part of the local
// path counts: "/tmp/a.csv" with the folder "d" gives "d/a.csv", and without a folder "a.csv".
// exists() and upload() both go through here, so they ask about the same remote file.
std::string remote_name(const std::string& fname, const std::string& dirname) {
    const std::string base = base_name(fname);
    return dirname.empty() ? base : dirname + "/" + base;
}

int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The warning lead texts of the three failure classes.
struct LeadTexts {
    const char* http_or_timeout;
    const char* redirects;
    const char* connection;
};

// Picks the opening words for a failed request. Any kind besides the first two gets the connection
// text.
const char* lead_for(const std::exception& e, const LeadTexts& leads) {
    switch (http::failure_kind(e)) {
        case http::FailureKind::HttpOrTimeout: return leads.http_or_timeout;
        case http::FailureKind::TooManyRedirects: return leads.redirects;
        default: return leads.connection;
    }
}

// Shared by the e-mail login, the usage ping and the HTML report. Each text ends in a blank
// because the exception's text is appended directly.
constexpr LeadTexts kUsageWarnings{"HTTPError or Timeout failed login connection with exception ",
                                   "TooManyRedirects failed login connection with exception ",
                                   "ConnectionError failed http error login with exception "};

// In seconds; it bounds the two login requests, the ping and the report. The password change has a
// limit of its own.
constexpr double kLoginTimeout = 5.0;

constexpr const char* kNotPlainId = "the service gave a user id that is not a plain name";

constexpr const char* kAccountService = "account service";

// The values of a key text; ValueError when it holds no key the client takes.
http::KeyValues read_key(const std::string& text) {
    // The id is checked here because user_request() later puts it into a URL path. Both a text
    // that cannot be parsed and an unfit id reach the caller as ValueError, so read_key_file() can
    // skip such a file with one handler.
    http::KeyValues key = http::parse_key(text);
    if (!cloudconnect::plain_user_id(key.userid)) throw ValueError("the key's userid is not a plain name");
    return key;
}

// What stopped the read of the key file `path`, named for the user.
std::string unreadable_key_text(const std::string& path, const OSError& e) {
    // The most specific reason wins: first the kind of a file that is not regular, then the
    // system's text for the error number. The exception's own message is used only when there is
    // no number, since strerror(0) would describe success.
    std::string why;
    if (const auto* kind = dynamic_cast<const NotARegularFile*>(&e))
        why = "it is " + kind->kind() + ", not a regular file";
    else if (e.error_number() != 0)
        why = std::strerror(e.error_number());
    else
        why = e.message();
    return "The key file " + path + " cannot be read: " + why + ".";
}

}  // namespace

// The wait is worded by its value: 1 gives "in 1 second.", 30 gives "in 30 seconds.", and no value
// gives "later.".
LoginHeldBack::LoginHeldBack(std::optional<int64_t> seconds)
    : AccountAnswer("The account service holds logins back after too many failed ones; try again " +
                    (seconds ? "in " + std::to_string(*seconds) + (*seconds == 1 ? " second." : " seconds.")
                             : std::string("later."))) {}

// Puts the unreadable key file first, if there was one, since it explains why a prompt was needed
// at all. Then comes one of two reasons: a service that could not be reached, or else the missing
// input with the other ways to give the credentials. `terminal` matters only in the second case.
NoLoginPrompt::NoLoginPrompt(bool terminal, const std::string& unreachable, const std::string& unreadable_key)
    : AccountAnswer((unreadable_key.empty() ? std::string() : unreadable_key + " ") +
                    (!unreachable.empty()
                         ? unreachable
                         : std::string(terminal ? "The login's e-mail and password were not given: standard "
                                                  "input ended at the prompt."
                                                : "No terminal to ask for the login's e-mail and password: "
                                                  "standard input holds no more lines.") +
                               " Give them on the command line (veltrane LOGIN EMAIL PASSWORD) or in VGFLOGIN "
                               "(the e-mail, the MD5 digest of the password and the server, separated by "
                               "blanks).")) {}

LoginRefused::LoginRefused() : AccountAnswer("The login was refused: the e-mail or the password is wrong.") {}

PasswordChangeUnanswered::PasswordChangeUnanswered(const std::string& url, const std::string& reason)
    : AccountAnswer("The account service at " + url + " did not answer the password change (" + reason +
                    "): the password may have been changed. To find out, log in with the new password "
                    "(veltrane LOGIN EMAIL).") {}

namespace {

// The seconds of a Retry-After header; nullopt for none, or for another form.
std::optional<int64_t> retry_after(const http::Response& resp) {
    // The first header of that name decides, whatever its case. Only one to nine digits are taken,
    // which std::stoll always holds; a date, a sign or a longer number gives nullopt, and the
    // message then says "later".
    for (const auto& [name, value] : resp.headers) {
        if (ascii_lower(name) != "retry-after") continue;
        if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoll(value);
    }
    return std::nullopt;
}

}  // namespace

// ---- construction ----

Zenvolt::Zenvolt(std::string server, std::optional<int64_t> port)
    : Zenvolt(std::move(server), port, std::make_shared<http::CurlTransport>()) {}

// `server` is read several times here, so it is copied and not moved. The configured_ pair keeps
// what the caller asked for, while keylogin() may change server_, port_ and url_; key files are
// judged against the configured pair. A null console means the terminal, and a null transport is
// accepted and reported by send().
Zenvolt::Zenvolt(std::string server, std::optional<int64_t> port,
                 std::shared_ptr<http::HttpTransport> transport,
                 std::shared_ptr<cloudconnect::Console> console)
    : server_(server),
      url_(cloudconnect::base_url(server, port)),
      port_(port),
      configured_server_(server),
      configured_port_(port),
      transport_(std::move(transport)),
      console_(console ? std::move(console) : cloudconnect::terminal_console()),
      sleep_([](double s) { interrupt::sleep_for(s); }) {}

// A client without a transport fails like a network error, so callers need no extra case. Marking
// it unsent matters to change_password(), which may then say that nothing was changed.
http::Response Zenvolt::send(const http::Request& request) {
    if (!transport_) {
        http::NetworkError none("no HTTPS client is available");
        none.mark_unsent();
        throw none;
    }
    return transport_->send(request);
}

// Turns a failed request into a ConnectionError that names the operation. `what` is the method
// name shown to the user, such as "crc32". BodyTooLong passes unchanged because download() makes
// its own message from it. HTTP error statuses are not failures here; each caller checks the
// status itself.
http::Response Zenvolt::file_request(const http::Request& request, const std::string& what) {
    try {
        return send(request);
    } catch (const http::BodyTooLong&) {
        throw;
    } catch (const http::RequestError& e) {
        log::warning("Zenvolt." + what + "(): no answer from " + url_ + ": " + exception_text(e), &e);
        throw ConnectionError("Zenvolt." + what + "(): no answer from " + url_ + ": " + e.message());
    }
}

// Prepares what the per-user operations have in common: address, token header and time limit. The
// caller adds the query, a file or a body sink. For the user u1, "crc32" leads to url_ followed by
// "/users/u1/crc32".
http::Request Zenvolt::user_request(const std::string& method, const std::string& op) const {
    // The id is a path segment: one that could change the path gets no token.
    // Empty only before any login (the service then answers the request).
    if (!userid_.empty() && !cloudconnect::plain_user_id(userid_)) throw ValueError(kNotPlainId);
    http::Request r;
    r.method = method;
    r.url = url_ + "/users/" + userid_ + "/" + op;
    r.headers = {{"token", token_}};
    // None of them starts a tool: a silent or trickling service is given up.
    r.timeout = http::NO_TOOL_TIMEOUT;
    return r;
}

// Copies the fields that are present and keeps the old value for those that are not. The id is
// checked before the first assignment, so a refused reply does not leave a new token beside the
// old user. Replies outside 200 to 299 change nothing.
void Zenvolt::unpack_response(int code, const Json& response) {
    logger().debug("unpack response ");
    if (code < 200 || code >= 300) return;
    if (response.contains("userid") && !cloudconnect::plain_user_id(text_of(response["userid"])))
        throw ValueError(kNotPlainId);
    if (response.contains("token")) token_ = text_of(response["token"]);
    if (response.contains("userid")) userid_ = text_of(response["userid"]);
    if (response.contains("key")) key_ = text_of(response["key"]);
}

// ---- usage headers ----

std::string Zenvolt::timestamp_text(int64_t micros) {
    // Rounds the seconds down for times before 1970 too, so the fraction is never negative. For -1
    // microsecond, (-1 - 999999) / 1000000 is -1 second and frac is 999999; plain division would
    // give 0 seconds and a fraction of -1.
    const std::time_t secs = static_cast<std::time_t>(micros >= 0 ? micros / 1000000
                                                                  : (micros - 999999) / 1000000);
    const int64_t frac = micros - static_cast<int64_t>(secs) * 1000000;
    std::tm tm {};
    ::localtime_r(&secs, &tm);
    std::string text = cformat("%04d-%02d-%02d-%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The fraction appears only when it is not zero and is padded to six digits: 1500000
    // microseconds end in ".500000", while 2000000 have no fraction.
    if (frac != 0) text += cformat(".%06lld", static_cast<long long>(frac));
    return text;
}

// Reduces the command line to one word for the Command header. The order of the tests is the
// precedence: account words come before the build options, and "-f" before the regression and
// classification flags. The words "-f" and "NN" give "build_NN", and a "-f" at the end gives
// "build_". Account words match only in all lower or all upper case.
std::string Zenvolt::get_command(const std::string& algorithm_type) {
    std::vector<std::string> words;
    for (const auto& w : log::get_command())
        if (w.is_string()) words.push_back(w.get<std::string>());
    auto has = [&](const char* word) { return std::find(words.begin(), words.end(), word) != words.end(); };
    if (has("login") || has("LOGIN")) return "login";
    if (has("logout") || has("LOGOUT")) return "logout";
    if (has("chpasswd") || has("CHPASSWD")) return "chpasswd";
    if (has("wipe") || has("WIPE")) return "wipe";
    if (has("-measureonly")) return "measure";
    if (has("-cleanonly")) return "clean";
    if (auto f = std::find(words.begin(), words.end(), "-f"); f != words.end())
        return "build_" + (f + 1 != words.end() ? *(f + 1) : std::string());
    if (has("-regress") || algorithm_type == "REGRESSION") return "build_regress";
    if (has("-classify") || algorithm_type == "CLASSIFICATION") return "build_classify";
    return "build_auto";
}

// Collects facts on the data file from the session for the ping headers. A value that is not in
// the session gets a stand-by text, "-1" or, for the classes, "0". Any other failure gives an
// empty object, so the request still goes out, only without these headers.
Json Zenvolt::get_csv_specs() {
    try {
        const Json& s = log::get_session();
        auto value = [&](const char* name, const char* fallback) {
            auto it = s.find(name);
            return it == s.end() ? std::string(fallback) : text_of(*it);
        };
        Json specs = Json::object();
        specs["file-size-MB"] = value("filesize_in_mb", "-1");
        specs["instances"] = value("instances", "-1");
        specs["attributes"] = value("attributes", "-1");
        auto cm = s.find("class_mapping");
        if (cm == s.end()) {
            specs["classes"] = "0";
        } else if (cm->is_object() || cm->is_array()) {
            specs["classes"] = std::to_string(cm->size());
        } else if (cm->is_string()) {
            // A mapping kept as text is counted in characters, not bytes.
            specs["classes"] = std::to_string(utf8_decode(cm->get<std::string>(),
                                                          Utf8Errors::surrogateescape)
                                                  .size());
        } else {
            throw TypeError("class_mapping has no length");
        }
        logger().debug("csv_specs " + pyjson::dumps(specs));
        return specs;
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception&) {
        logger().error("missing csv_specs");
        return Json::object();
    }
}

// Hashes the last part of the home path without its extension and keeps the first 10 hex digits.
// "/home/ab.cd/" loses its slash, gives "ab.cd" and then "ab". A dot at the start or the end does
// not begin an extension, so ".ab" and "ab." are hashed whole.
std::string Zenvolt::user_hash_of(const std::string& home) {
    std::string_view path = home;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string name = base_name(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) name = name.substr(0, dot);
    if (!utf8_valid(name)) {
        // The decode is called only for the exception it throws, which gives the log the exact
        // reason. The fixed text returned below takes the place of the hash.
        try {
            utf8_decode(name);
        } catch (const std::exception& e) {
            logger().log_exception(logging::WARNING, "UnicodeError hashing " + name, e);
        }
        return "UnicodeError";
    }
    const std::string hash = cloudconnect::password_digest(name).substr(0, 10);
    logger().debug("__get_user_hash() -> " + hash);
    return hash;
}

std::string Zenvolt::get_user_hash() { return user_hash_of(cloudconnect::home_folder()); }

http::Pairs Zenvolt::prepare_server_ping_payload(const Json& seed_headers,
                                                 const std::string& algorithm_type) const {
    std::vector<std::pair<std::string, Json>> set;
    // Sets a header by exact name. A name already there keeps its place and gets the new value, so
    // the order of the calls decides who wins: built-in values first, then the data file's, then
    // the caller's seeds, which can replace any of them.
    auto put = [&](const std::string& name, Json value) {
        for (auto& entry : set)
            if (entry.first == name) {
                entry.second = std::move(value);
                return;
            }
        set.emplace_back(name, std::move(value));
    };
    put("Token", token_);
    put("User-Hash", get_user_hash());
    put("Userid", userid_);
    put("Loggedin", loggedin_ ? "YES" : "NO");
    put("Vgf-Distro", "---");
    put("Vgf-Version", VgfVersion::get_version());
    put("Timestamp", timestamp_text(now_micros()));
    put("Command", get_command(algorithm_type));
    // A null count is sent as "0", which is a text that is not empty and so survives the filter at
    // the end.
    const Json errors = log::get_session_value("errors", nullptr);
    put("Error-Count", errors.is_null() ? std::string("0") : text_of(errors));
    const Json specs = get_csv_specs();
    for (auto it = specs.begin(); it != specs.end(); ++it) put(it.key(), it.value());
    if (seed_headers.is_object())
        for (auto it = seed_headers.begin(); it != seed_headers.end(); ++it) put(it.key(), it.value());

    http::Pairs headers;
    // Empty and null values send no header: before a login neither Token nor Userid appears.
    for (const auto& [name, value] : set)
        if (pyjson::truthy(value)) headers.emplace_back(name, text_of(value));
    return headers;
}

// ---- login requests ----

Zenvolt::LoginReply Zenvolt::server_login_with_token(const std::string&) {
    // The parameter is not used: the token goes out as the Token header, which is filled from
    // token_. keylogin() must therefore have stored the key's values before this runs.
    logger().debug("__server_login_with_token");
    // "000" stands for no answer yet. It is replaced as soon as a response arrives, so the handler
    // can tell an unreachable service from trouble with a reply, and only the first case fills
    // unreachable_.
    std::string status = "000";
    const std::string login_url = url_ + "/login";
    try {
        http::Request r;
        r.url = login_url;
        r.headers = prepare_server_ping_payload(Json{{"activity", "token_login"}}, "");
        r.timeout = kLoginTimeout;
        const http::Response resp = send(r);
        status = std::to_string(resp.status);
        unreachable_.clear();
        return LoginReply{resp.status, parse_reply(resp.body)};
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        // Running out of memory is not a network problem, so it leaves unchanged and is not
        // reported as one.
        if (out_of_memory::memory_failure_under_way()) throw;
        static constexpr LeadTexts warnings{"HTTPError or Timeout failed login connection ",
                                            "TooManyRedirects failed login connection ",
                                            "ConnectionError failed http error login "};
        static constexpr LeadTexts errors{
            "Zenvolt login(): HTTPError or Timeout failed login connection ",
            "Zenvolt login(): HTTP TooManyRedirects accessing server ",
            "Zenvolt login(): Network connection error accessing server "};
        const std::string tail = status + " " + login_url + " with exception " + exception_text(e);
        log::warning(lead_for(e, warnings) + tail, &e);
        if (status == "000") unreachable_ = cloudconnect::unreachable_text(kAccountService, url_, e);
        throw ConnectionError(lead_for(e, errors) + tail);
    }
}

// Sends the e-mail and the digest, and remembers each pair the service answers with 401. A repeat
// of that pair gets the stored reply without a request, so automatic attempts do not add to the
// failed logins. With `asked` set, for a password just typed, the request is always sent.
Zenvolt::LoginReply Zenvolt::server_login_with_email(const std::string& user_email,
                                                     const std::string& md5, bool asked) {
    logger().debug("Zenvolt.__server_login_with_email()");
    const auto credentials = std::make_pair(user_email, md5);
    if (auto it = refused_.find(credentials); it != refused_.end() && !asked) {
        logger().debug("Zenvolt.login(): not sent again, refused before: " + std::to_string(it->second.code));
        return it->second;
    }
    // Set once a response is in hand. A failure after that point still ends as a ConnectionError
    // but does not mark the service as unreachable.
    bool answered = false;
    try {
        http::Request r;
        r.url = url_ + "/login";
        Json seeds = Json::object();
        seeds["login"] = user_email;
        seeds["hash"] = md5;
        seeds["activity"] = "email_login";
        r.headers = prepare_server_ping_payload(seeds, "");
        r.timeout = kLoginTimeout;
        const http::Response resp = send(r);
        answered = true;
        unreachable_.clear();
        auto reply = parse_reply(resp.body);
        logger().debug("Zenvolt.login(): " + std::to_string(resp.status));
        // Thrown before anything is remembered, so a login that was held back can be sent again
        // later. The handler of its own below keeps it from being turned into a ConnectionError.
        if (resp.status == 429) throw LoginHeldBack(retry_after(resp));
        if (resp.status == 401) refused_[credentials] = LoginReply{resp.status, reply};
        return LoginReply{resp.status, std::move(reply)};
    } catch (const ControlException&) {
        throw;
    } catch (const LoginHeldBack&) {
        throw;
    } catch (const std::exception& e) {
        if (out_of_memory::memory_failure_under_way()) throw;
        static constexpr LeadTexts errors{"Zenvolt login(): HTTP error or Timeout accessing server ",
                                          "Zenvolt login(): HTTP TooManyRedirects accessing server ",
                                          "Zenvolt login(): Network connection error accessing server "};
        log::warning(lead_for(e, kUsageWarnings) + exception_text(e), &e);
        if (!answered) unreachable_ = cloudconnect::unreachable_text(kAccountService, url_, e);
        throw ConnectionError(lead_for(e, errors) + url_ + " Error:" + exception_text(e));
    }
}

// ---- key files and prompts ----

namespace {

// A key file is only ever written as a file of its own: a FIFO (which would
// hold the write until someone read the key), a device or a socket in its
// place, a link to one included, is not written into.
void write_key(const std::string& path, const std::string& contents) {
    // The check comes before the write, and the error carries the file's mode so the message can
    // name its kind. A target of the stream kind that stat() cannot find goes on to
    // replace_file_contents(), which reports its own error. Mode 0600 lets only the owner read the
    // key.
    struct stat st {};
    if (output_target(path) == OutputTarget::stream && ::stat(path.c_str(), &st) == 0)
        throw NotARegularFile(path, st.st_mode);
    replace_file_contents(path, contents, 0600);
}

}  // namespace

// Saves the key in the current folder and in the home folder; one copy is enough. A single failure
// goes to the log at info level, and the user is warned only when both fail.
void Zenvolt::write_key_file(const std::string& keyfile_contents) {
    logger().debug("Zenvolt.__write_key_file()");
    bool local_save_error = false;
    try {
        write_key(KEYFN, keyfile_contents);
        logger().debug("writing local key file");
    } catch (const OSError& e) {
        logger().log_exception(logging::INFO, std::string("Could not save file ") + KEYFN, e);
        local_save_error = true;
    }
    // Declared outside the try block so the handler can name the file; it is still empty if
    // finding the home folder was what failed.
    std::string home_path;
    try {
        home_path = cloudconnect::home_keyfn();
        write_key(home_path, keyfile_contents);
        logger().debug("writing home key file");
    } catch (const PyError& e) {
        logger().log_exception(logging::INFO, "Could not save file " + home_path, e);
        if (local_save_error)
            log::warning(
                "Can not write key file to neither local dir nor home dir. Please check your "
                "directory file permissions.");
    }
}

// Removes both copies of the key, and a failure with one does not keep the other from being tried.
// Only files are touched: token_, userid_ and loggedin_ stay as they are. The note appears once at
// the end, and only if a file was really removed.
void Zenvolt::remove_key_file() {
    logger().debug("Zenvolt.__remove_key_file()");
    std::string notes;
    auto remove = [&](const std::string& path) {
        if (!path_exists(path)) return;
        if (::unlink(path.c_str()) != 0) {
            // Saved at once because later calls may change errno. The throw inside the try block
            // turns the number into an OSError that the warning can carry.
            const int err = errno;
            try {
                throw_os_error(err, path);
            } catch (const OSError& e) {
                log::warning("error removing syntaria key file " + path, &e);
            }
            return;
        }
        notes = notes.empty() ? "User logged out." : notes + ".";
    };
    remove(KEYFN);
    std::string home_path;
    try {
        home_path = cloudconnect::home_keyfn();
    } catch (const ValueError& e) {
        log::warning("error removing syntaria key file " + std::string("~/") + KEYFN, &e);
    }
    if (!home_path.empty()) remove(home_path);
    if (!notes.empty()) log::note(notes);
}

void Zenvolt::logout() { remove_key_file(); }

// Sets prompted_ before reading, so a prompt that meets the end of input counts as well; login()
// uses it to avoid asking twice. An empty answer repeats the question, and the end of input leaves
// the loop as EOFError.
std::string Zenvolt::prompt_user_email() {
    prompted_ = true;
    console_->write("Please login on " + server_ + "\n");
    for (;;) {
        std::string answer = console_->read_line(std::string(settings::SERVICE_LABEL) + " user email: ");
        if (!answer.empty()) return answer;
    }
}

// Hands out only the digest, the form in which the login request wants it. Empty input asks again,
// so the digest of an empty password is never returned from here.
std::string Zenvolt::prompt_user_password() {
    prompted_ = true;
    for (;;) {
        std::string answer = console_->read_secret("Password: ");
        if (answer.empty()) continue;
        std::string digest = cloudconnect::password_digest(answer);
        std::fill(answer.begin(), answer.end(), '\0');
        return digest;
    }
}

// Compares with the configured address, not with server_, which an earlier login may have changed.
// A server or port the key does not name never counts as different. No port, port 0 and 443 are
// all the same: a key with 443 fits a client set up without a port.
bool Zenvolt::key_names_other_service(const http::KeyValues& key) const {
    if (key.server && ascii_lower(*key.server) != ascii_lower(configured_server_)) return true;
    auto effective = [](std::optional<int64_t> p) { return p && *p != 0 ? *p : 443; };
    return key.port && effective(key.port) != effective(configured_port_);
}

// ---- login sequence ----

std::vector<std::string> Zenvolt::calculate_autologin_tuple() const {
    // Splits VGFLOGIN at blanks, taking a run of them as one separator; tabs do not separate. A
    // blank at either end adds an empty field: "a b c " gives four fields, which require_three()
    // then refuses. Without the variable, the stock demo account and the current server are used.
    const char* env = std::getenv("VGFLOGIN");
    if (env && *env) {
        logger().debug("using login override VGFLOGIN=");
        std::vector<std::string> fields;
        std::string field;
        bool in_blanks = false;
        for (const char* p = env; *p; ++p) {
            if (*p == ' ') {
                if (!in_blanks) fields.push_back(std::exchange(field, {}));
                in_blanks = true;
            } else {
                field += *p;
                in_blanks = false;
            }
        }
        fields.push_back(field);
        return fields;
    }
    return {settings::STOCK_DEMO_USER, settings::STOCK_DEMO_USER_MD5, server_};
}

namespace {

// The three auto-login fields; the message never shows VGFLOGIN's value.
void require_three(const std::vector<std::string>& fields) {
    if (fields.size() != 3)
        throw ValueError("VGFLOGIN needs 3 fields separated by blanks (e-mail, password digest, "
                         "server), not " +
                         std::to_string(fields.size()));
}

}  // namespace

// Logs in without asking and returns key_. A refusal leaves key_ as it was, so on a fresh client
// the result is empty and login() goes on to its prompts.
std::string Zenvolt::autologin() {
    const auto fields = calculate_autologin_tuple();
    require_three(fields);
    server_ = fields[2];
    const LoginReply r = server_login_with_email(fields[0], fields[1]);
    // The demo account is full: said, then the login goes on as for any refusal.
    if (r.code == 529) log::warning("Too many users using cloud service. Try again later.");
    unpack_login_response(r.code, r.reply);
    return key_;
}

// Looks for a key in a fixed order: VGFLOGIN, the key file of the current folder, that of the home
// folder, then the demo account. disable_demo leaves out the first and the last. An empty result
// means that no key was found or the search failed, and login() then asks the user.
// unreadable_key_ is cleared first so that a later message does not name an old failure.
std::string Zenvolt::read_key_file(bool disable_demo) {
    logger().debug("Zenvolt.__read_key_file()");
    std::string key_path;  // the key file being read
    unreadable_key_.clear();
    try {
        const char* env = std::getenv("VGFLOGIN");
        if (env && *env && !disable_demo) return autologin();
        for (const bool home : {false, true}) {
            std::string path = KEYFN;
            if (home) {
                try {
                    path = cloudconnect::home_keyfn();
                } catch (const ValueError&) {
                    continue;  // no home folder, no home key
                }
            }
            const char* line = home ? "read HOME key file" : "read LOCAL key file";
            if (!path_exists(path)) continue;
            // Not empty only while the file is being read, so the OSError handler can tell a key
            // file that could not be read from any other file error.
            key_path = path;
            std::string text = read_regular_file(path);
            key_path.clear();
            // Line breaks are removed everywhere, not just at the end, so a key wrapped over
            // several lines is joined again.
            std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
            logger().debug(line);
            // An empty file ends the search: neither the home folder's key nor the demo account is
            // tried after it.
            if (text.empty()) return text;
            // A file that holds no key (bytes that are not UTF-8 included) is
            // passed over as a missing one; its content is never shown.
            http::KeyValues key;
            try {
                key = read_key(text);
            } catch (const ValueError&) {
                log::warning("The key file " + path + " holds no key; it was ignored.");
                continue;
            }
            if (key_names_other_service(key)) {
                log::warning("The key file " + path + " is for another service than " +
                             configured_server_ + "; it was ignored.");
                continue;
            }
            return text;
        }
        if (!disable_demo) {
            logger().debug("auto login demo user");
            return autologin();
        }
        logger().debug("forcing user to login");
        return "";
    } catch (const LoginHeldBack&) {
        throw;
    } catch (const ConnectionError& e) {
        // The automatic login's request failed: the service, its address and
        // why, in one line; the login goes on.
        logger().error(unreachable_.empty() ? format_exception_only(e) : unreachable_);
        return "";
    } catch (const OSError& e) {
        // File-system failures: said in one line, the login goes on.
        logger().error("error opening/reading key file: " + format_exception_only(e));
        if (!key_path.empty()) unreadable_key_ = unreadable_key_text(key_path, e);
        return "";
    }
}

// Takes over the identity and address in a key, then has the service confirm the token.
// unpack_login_response() passes skip_verifytoken because its reply has just proved the login, and
// a check would only start another one.
void Zenvolt::keylogin(const std::string& key_contents, bool skip_verifytoken, bool disable_demo) {
    logger().debug("Zenvolt.keylogin()");
    try {
        const http::KeyValues key = read_key(key_contents);
        userid_ = key.userid;
        token_ = key.token;
        if (key.port) port_ = key.port;
        if (key.server) server_ = *key.server;
        // url_ is derived from the server and the port, so it must be rebuilt after either
        // changes; the token check below already goes to the new address.
        url_ = cloudconnect::base_url(server_, port_);
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        log::warning("The saved login key cannot be read.", &e);
        log::warning("Please log in again with the LOGIN command to get a new key.");
        // The key files go too, so the next run does not stumble over the same key. The
        // AuthenticationError that follows is one of those login() lets through to its caller.
        remove_key_file();
        throw AuthenticationError(exception_text(e));
    }
    if (skip_verifytoken || loggedin_) return;
    if (!transport_) {
        log::warning("An HTTPS client is needed to log in: install libcurl with TLS support.");
        log::critical(Exit::LoginLibraryMissing, "Problem: Login required but necessary library not found.");
    }
    verifytoken(token_, disable_demo);
}

// Acts on the answer to a token login. Code 529 and unexpected codes throw. On 400 or 401 an
// automatic login follows, unless disable_demo is set: then it returns with loggedin_ still false,
// and login() asks for the account.
void Zenvolt::verifytoken(const std::string& token, bool disable_demo) {
    const LoginReply r = server_login_with_token(token);
    // Must come before the status tests: it takes over the fields of a good reply and writes the
    // masked text of any other to the log.
    unpack_login_response(r.code, r.reply);
    const std::string code = std::to_string(r.code);
    if (r.code == 200) {
        logger().debug("token login response 200");
        loggedin_ = true;
    } else if (r.code == 529) {
        logger().warning("too many users " + code + " response");
        throw ConnectionError("Too many users using cloud service. Try again later.");
    } else if (r.code == 400 || r.code == 401) {
        if (disable_demo) {
            // An account command never falls back to another account.
            logger().info("token refused, asking for the account");
            return;
        }
        logger().info("auto login demo user");
        const auto fields = calculate_autologin_tuple();
        require_three(fields);
        server_ = fields[2];
        const LoginReply second = server_login_with_email(fields[0], fields[1]);
        unpack_login_response(second.code, second.reply);
    } else {
        logger().warning("verifytoken failed to with code " + code);
        throw ConnectionError("Zenvolt login(): Could not access server wth code " + code + " " +
                              url_);
    }
}

// Turns a good login reply into the client's state. The shape of the reply and both user ids, its
// own and the one inside the key, are checked before the first member changes, so a rejected reply
// leaves the earlier login whole. A quota is compared with kLargestDownload and not with the
// present storage_limit_, so a later login replaces an earlier quota; zero, negative or
// non-integer values are ignored.
void Zenvolt::unpack_login_response(int code, const std::optional<Json>& response) {
    if (code < 200 || code >= 300) {
        // Masked before logging, since even a refusal may repeat credentials. A body that was not
        // JSON shows as None.
        logger().debug("unpack login response error " +
                       (response ? str(from_json(redacted(*response))) : std::string("None")));
        return;
    }
    if (!response || !response->is_object()) throw TypeError("the login reply is not a JSON object");
    if (!response->contains("userid")) throw KeyError("userid");
    const std::string userid = text_of((*response)["userid"]);
    if (!cloudconnect::plain_user_id(userid)) throw ValueError(kNotPlainId);
    const bool has_key = response->contains("key") && !text_of((*response)["key"]).empty();
    if (has_key) {
        // A key that cannot be read is the key login's to report.
        std::optional<http::KeyValues> key;
        try {
            key = http::parse_key(text_of((*response)["key"]));
        } catch (const ValueError&) {
        }
        if (key && !cloudconnect::plain_user_id(key->userid)) throw ValueError(kNotPlainId);
    }
    logger().debug("unpack login successful response userid=" + userid);
    loggedin_ = true;
    if (response->contains("token")) token_ = text_of((*response)["token"]);
    userid_ = userid;
    if (has_key) key_ = text_of((*response)["key"]);
    // A quota the service states may lower the client's bound, never raise it.
    if (auto q = response->find("quota");
        q != response->end() && q->is_number_integer() && q->get<int64_t>() > 0)
        storage_limit_ = std::min(kLargestDownload, q->get<std::uint64_t>());
    if (!has_key) {
        // No key in the reply: the reply's own token and user id stand, and
        // the user's key files are left alone.
        logger().debug("login reply without key");
        return;
    }
    // True unless the id begins with "anonymous"; such a login does not overwrite key files
    // already there.
    if (userid_.rfind("anonymous", 0) != 0) write_key_file(key_);
    // The key has the last word: its user id, token, server and port replace what the reply itself
    // said.
    keylogin(key_, true);
}

// Tries a saved key or an automatic login first, and the given or typed credentials only if that
// leaves the client logged out. Refusals and other answers meant for the user are thrown;
// remaining failures are logged and return false. The e-mail and the password are independent:
// when one is missing, only that one is asked for.
bool Zenvolt::login(const std::optional<std::string>& user_email,
                    const std::optional<std::string>& user_pswd, bool disable_demo) {
    try {
        const bool email_given = user_email && !user_email->empty();
        logger().debug("running Zenvolt.login( " + (email_given ? *user_email : std::string("None")) +
                       ", " + true_false(disable_demo) + ")");
        const std::string key = read_key_file(disable_demo);
        if (!key.empty()) keylogin(key, false, disable_demo);
        if (!loggedin_) {
            const bool pswd_given = user_pswd && !user_pswd->empty();
            // A script's input is asked only once. After the first prompt a further login returns
            // false instead of reading more lines as credentials, unless both were given or a
            // person sits at the terminal.
            if (prompted_ && !(email_given && pswd_given) && !console_->interactive()) {
                logger().debug("login not asked again: standard input is not a terminal");
                return false;
            }
            std::string email, md5;
            try {
                email = email_given ? *user_email : prompt_user_email();
                md5 = pswd_given ? cloudconnect::password_digest(*user_pswd) : prompt_user_password();
            } catch (const EOFError&) {
                console_->write("\n");  // the prompt's line ends
                throw NoLoginPrompt(console_->interactive(), unreachable_, unreadable_key_);
            }
            // A typed password counts as asked and is always sent, so the user may try the same
            // pair again. One given by the caller may be answered from the remembered refusals.
            const LoginReply r = server_login_with_email(email, md5, !pswd_given);
            // Lets the owner of the client tell wrong credentials from other reasons for a false
            // result; the last handler clears it because its failures say nothing about the
            // password.
            login_refused_ = r.code == 401;
            // Given ones cannot be asked for again: their refusal ends the login.
            if (login_refused_ && email_given && pswd_given) throw LoginRefused();
            unpack_login_response(r.code, r.reply);
            logger().debug(std::string("login() returns ") + true_false(loggedin_));
        }
        return loggedin_;
    } catch (const AuthenticationError&) {
        throw;
    } catch (const AccountAnswer&) {
        throw;
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        if (out_of_memory::memory_failure_under_way()) throw;
        logger().error("login error " + exception_text(e));
        login_refused_ = false;
        return false;
    }
}

// ---- usage ping and HTML report ----

void Zenvolt::server_ping(const Json& payload, const std::string& server,
                          std::optional<int64_t> port, const std::string& algorithm_type) {
    // Goes to the server and port passed in, not to url_. The reply's body is not looked at, and a
    // failure ends in the log, so a ping that goes wrong does not stop the work around it.
    logger().debug("Zenvolt.server_ping(" + server + " " + str(from_json(redacted(payload))) + ")");
    try {
        http::Request r;
        r.headers = prepare_server_ping_payload(payload, algorithm_type);
        r.url = "https://" + server;
        if (port && *port != 0) r.url += ":" + std::to_string(*port);
        r.url += std::string(http::API_VERSION) + "/ping";
        // A copy of the headers for the debug log only: Token is left out, and other secret names
        // such as User-Hash are masked. The request keeps the real values.
        Json shown = Json::object();
        for (const auto& [name, value] : r.headers)
            if (name != "Token") shown[name] = is_secret_name(name) ? "*****" : value;
        logger().debug("ping request(" + r.url + ", " + pyjson::dumps(shown) + ")");
        r.timeout = kLoginTimeout;
        const http::Response resp = send(r);
        if (resp.status == 200)
            logger().debug("Zenvolt.server_ping(): " + std::to_string(resp.status));
        else
            logger().error("Zenvolt.server_ping(): " + std::to_string(resp.status) +
                           " error response code");
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        log::warning(lead_for(e, kUsageWarnings) + exception_text(e), &e);
    }
}

void Zenvolt::open_html_report(const Json& report_payload, const std::string& server,
                               int64_t port) {
    // The payload's entries are added after the activity and so can replace it, and as seeds they
    // also replace built-in headers of the same name. Unlike in server_ping(), the port is always
    // written into the address, 0 included.
    logger().debug("Zenvolt.open_html_report()");
    try {
        Json seeds = Json::object();
        seeds["activity"] = "html_report";
        if (report_payload.is_object())
            for (auto it = report_payload.begin(); it != report_payload.end(); ++it)
                seeds[it.key()] = it.value();
        http::Request r;
        r.headers = prepare_server_ping_payload(seeds, "");
        r.url = "https://" + server + ":" + std::to_string(port) + http::API_VERSION + "/htmlreport";
        logger().debug("open_html_report request(" + r.url + ", " + pyjson::dumps(redacted(seeds)) +
                       ")");
        r.timeout = kLoginTimeout;
        const http::Response resp = send(r);
        if (resp.status == 200)
            logger().debug("Zenvolt.open_html_report(): " + std::to_string(resp.status));
        else
            logger().error("Zenvolt.open_html_report(): " + std::to_string(resp.status) +
                           " error response code");
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        log::warning(lead_for(e, kUsageWarnings) + exception_text(e), &e);
    }
}

// ---- files ----

std::optional<std::string> Zenvolt::remote_checksum(const std::string& remotefname) {
    // Keeps two results apart: nullopt for a file the service does not have (404), and an
    // exception for any other status but 200. A caller therefore never takes a server error for a
    // missing file.
    http::Request r = user_request("GET", "crc32");
    r.query = {{"file", remotefname}};
    const http::Response resp = file_request(r, "crc32");
    logger().debug("Zenvolt.crc32(): <" + std::to_string(resp.status) + ">");
    if (resp.status == 404) return std::nullopt;
    if (resp.status != 200)
        throw ConnectionError("Zenvolt.crc32(): connection failed with code: " +
                              std::to_string(resp.status));
    const Json reply = pyjson::loads(resp.body);
    if (!reply.is_object()) throw TypeError("the crc32 reply is not a JSON object");
    if (!reply.contains("crc32")) throw KeyError("crc32");
    return text_of(reply["crc32"]);
}

// Gives a missing file the checksum "00000000", which an empty file has as well. Code that must
// tell the two apart needs remote_checksum().
std::string Zenvolt::remote_crc32(const std::string& remotefname) {
    return remote_checksum(remotefname).value_or("00000000");
}

// True only if the remote file has the same contents. A file of the same name with another
// checksum counts as not present, and a missing local file gives false without a request.
bool Zenvolt::exists(const std::string& fname, const std::string& dirname) {
    if (!is_regular_file(fname)) {
        logger().debug("Zenvolt.exists(): local file " + fname + " not found");
        return false;
    }
    const std::string local = local::file_crc32(fname);
    // A file the service does not hold never counts as present, whatever the
    // local checksum (an empty file's is "00000000" too).
    const auto remote = remote_checksum(remote_name(fname, dirname));
    return remote && *remote == local;
}

// Returns false when the service already holds the same contents, true after a transfer, and
// throws otherwise. The checksum request comes first, so an unchanged file costs one small request
// and not a whole upload.
bool Zenvolt::upload(const std::string& fname, const std::string& dirname) {
    const std::string local = local::file_crc32(fname);
    const int fd = ::open(fname.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, fname);
    // The descriptor must stay open until the request is done, because the upload reads through
    // its /proc/self/fd path. The guard closes it on return and on every exception.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Opening a folder for reading succeeds, so folders have to be refused here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, fname);

    const std::string base = base_name(fname);
    const auto remote = remote_checksum(remote_name(fname, dirname));
    if (remote && *remote == local) {
        logger().warning("Zenvolt.upload(): " + base + " already on server");
        return false;
    }
    http::Request r = user_request("POST", "upload");
    if (!dirname.empty()) r.query = {{"dirname", dirname}};
    http::MultipartFile part;
    part.field = "file";
    part.filename = base;
    // The file opened above, whatever happens to its name meanwhile.
    part.path = "/proc/self/fd/" + std::to_string(fd);
    r.file = std::move(part);
    const http::Response resp = file_request(r, "upload");
    logger().debug("Zenvolt.upload(): <" + std::to_string(resp.status) + ">");
    if (resp.status != 200)
        throw ConnectionError("Zenvolt.upload(): failed with HTTP error code " +
                              std::to_string(resp.status) + refusal_text(resp));
    return true;
}

void Zenvolt::download(const std::string& remotefname, const std::string& localfname) {
    http::Request r = user_request("GET", "download");
    r.query = {{"file", remotefname}};
    const std::string target = localfname.empty() ? base_name(remotefname) : localfname;
    // The file's bytes go to a new file beside the target as they come; it is
    // put in place once whole, and goes when the transfer fails.
    std::optional<ReplacementFile> out;
    // Creates the new file only when the first piece arrives. The lambda holds references to `out`
    // and `target`, which therefore have to outlive the request.
    r.body_sink = [&](std::string_view piece) {
        if (!out) out.emplace(target);
        out->write_or_throw(piece);
    };
    // No file of the user's folder is larger than the storage limit.
    r.max_sunk = storage_limit_;
    http::Response resp;
    try {
        resp = file_request(r, "download");
    } catch (const http::BodyTooLong& e) {
        // Names which bound was passed: the storage limit set for this request, or the length the
        // service itself had announced.
        const std::string why =
            e.past() == http::BodyTooLong::Past::Limit
                ? "it is longer than the storage limit of " + std::to_string(e.bytes()) + " bytes"
                : "the service sent more than the " + std::to_string(e.bytes()) +
                      " bytes it announced";
        log::warning("download " + remotefname + " was cut: " + why);
        throw ConnectionError("Zenvolt.download(): " + remotefname + " was cut: " + why +
                              "; nothing of it was kept");
    }
    const std::string code = std::to_string(resp.status);
    logger().debug("Zenvolt.download(): <" + code + ">");
    // Leaving by this throw skips commit(), so an existing target is not replaced by whatever came
    // with an error status.
    if (resp.status != 200) {
        log::warning("download " + remotefname + " failed with code " + code);
        throw ConnectionError("Zenvolt.download(): failed with HTTP error code " + code);
    }
    // An empty remote file sends no piece, so the sink never ran; the file is made here so that
    // the result is an empty target and not a missing one.
    if (!out) out.emplace(target);
    out->commit();
}

// ---- operation server ----

namespace {

// The service answers startrpc 409 while another run of the user is under way.
class RunUnderWay : public AccountAnswer {
public:
    RunUnderWay()
        : AccountAnswer("Another run of this account is under way at the cloud service. Wait "
                        "for it to end, or end it with the TERMINATE command.") {}
};

}  // namespace

// -1 means that no port is known. The first success is kept and later calls send nothing; after a
// failure the next call tries again.
int64_t Zenvolt::getRPCport() {
    if (rpcport_ == -1) {
        if (!startrpc()) return -1;
    }
    return rpcport_;
}

// Asks the service to start the operation server and stores its port. False means not logged in or
// a status without a rule of its own; a run already under way, a network failure and a malformed
// reply throw.
bool Zenvolt::startrpc() {
    if (!loggedin_) return false;
    try {
        const http::Request r = user_request("GET", "startrpc");
        http::Response resp = send(r);
        logger().debug("Zenvolt.startrpc(): <" + std::to_string(resp.status) + ">");
        if (resp.status == 529) {
            console_->write("Too many users using cloud service. Putting request into queue...");
            // The wait doubles after each busy answer: 1, 2, 4 and so on up to 64 seconds, where
            // it stays. There is no limit on the number of tries; the loop ends with the first
            // status other than 529, or with an exception from the wait or the request.
            double delay = 1;
            while (resp.status == 529) {
                sleep_(delay);
                resp = send(r);
                if (resp.status == 200) {
                    console_->write("my turn!\n");
                } else {
                    console_->write(".");
                    delay = std::min(delay * 2, 64.0);
                }
            }
        }
        // Tested after the queue loop, so a 409 that arrives while waiting is recognised as well.
        if (resp.status == 409) throw RunUnderWay();
        if (resp.status != 200) return false;
        const Json reply = pyjson::loads(resp.body);
        if (!reply.is_object()) throw TypeError("the startrpc reply is not a JSON object");
        if (!reply.contains("rpcport")) throw KeyError("rpcport");
        const Json& port = reply["rpcport"];
        if (!port.is_number_integer()) throw TypeError("rpcport is not an integer");
        rpcport_ = port.get<int64_t>();
        return true;
    } catch (const ControlException&) {
        throw;
    } catch (const RunUnderWay&) {
        throw;
    } catch (const std::exception& e) {
        log::warning("startrpc exception " + exception_text(e), &e);
        throw ConnectionError("startrpc could not access server " + url_);
    }
}

// ---- account actions ----

bool Zenvolt::terminate() {
    try {
        const http::Response resp = send(user_request("GET", "terminate"));
        logger().debug("Zenvolt.terminate(): <" + std::to_string(resp.status) + ">");
        if (resp.status == 200) {
            // Success also ends the login here: startrpc() returns false until the client logs in
            // again.
            loggedin_ = false;
            log::note("Terminate command was sent and success was reported back");
            return true;
        }
        // 400 included: the service did not confirm the end of the processes.
        log::warning("Terminate command failed.");
        return false;
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        log::warning("could not access server " + exception_text(e), &e);
        throw ConnectionError("Zenvolt terminate(): Could not access server " + url_);
    }
}

// Does not return false: a status other than 200 is thrown, and so is a missing answer.
bool Zenvolt::wipe() {
    const http::Response resp = file_request(user_request("GET", "wipe"), "wipe");
    logger().debug("Zenvolt.wipe(): <" + std::to_string(resp.status) + ">");
    if (resp.status == 200) return true;
    throw ConnectionError("Zenvolt.wipe(): failed. Error code=" + std::to_string(resp.status));
}

void Zenvolt::change_passwd() { change_password(); }

// Asks for the old password once and for the new one until it passes, then sends both digests.
// False means only that nobody is logged in; refusals and network failures are thrown. token_ and
// the key files are left as they are.
bool Zenvolt::change_password() {
    if (!loggedin_) return false;
    static const char* const kIntro[] = {
        "Veltrane Syntaria(tm) account change password.",
        "Note: Veltrane does not believe in providing password generation rules as they make "
        "cracking easier.",
        "Instead, we rely on measuring the complexity of a new password. A good password is "
        "complex but easy to remember.",
        "For example, good passwords are the beginning letters of the words of an imaginary "
        "sentence as described here:",
        settings::PASSWORD_GUIDE_LINK,
        "Try to vary upper and lower case and also add special characters or numbers.",
        "The minimum password length is 10 characters.",
        ""};
    for (const char* line : kIntro) console_->write(std::string(line) + "\n");

    // Holds the three typed texts. The destructor overwrites them on every way out, also when a
    // prompt is interrupted.
    struct Wipe {
        std::string text;
        ~Wipe() { std::fill(text.begin(), text.end(), '\0'); }
    } old_pw, new_pw, confirm;
    old_pw.text = console_->read_secret("Enter old password: ");
    const std::string oldmd5 = cloudconnect::password_digest(old_pw.text);
    std::string newmd5;
    for (;;) {
        new_pw.text = console_->read_secret("New password: ");
        // The cheap tests come before the confirmation, so the user repeats only a password that
        // can be accepted. A failed confirmation starts again at the new password, not at the old
        // one. Whether the old one is right is left to the service.
        if (new_pw.text == old_pw.text) {
            console_->write("New password is identical to old one. Please try again.\n");
            continue;
        }
        if (!cloudconnect::check_passwd_complexity(new_pw.text)) {
            console_->write("Please try again.\n");
            continue;
        }
        newmd5 = cloudconnect::password_digest(new_pw.text);
        confirm.text = console_->read_secret("Confirm password: ");
        if (confirm.text == new_pw.text) break;
        console_->write("Given passwords do not match. Please try again.\n");
    }

    http::Request r;
    r.url = url_ + "/login";
    r.headers = {{"token", token_}, {"oldmd5", oldmd5}, {"newmd5", newmd5}};
    // Converts the limit to seconds as a double, the form the request takes, whatever unit the
    // constant has.
    r.timeout = std::chrono::duration<double>(kPasswordChangeTimeout).count();
    http::Response resp;
    try {
        resp = send(r);
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        log::warning("Connection error " + exception_text(e), &e);
        // Only a request that never left surely changed nothing.
        if (const auto* failed = dynamic_cast<const http::RequestError*>(&e); failed && failed->unsent())
            throw ConnectionError("change_password Could not access server " + url_);
        // The request may have arrived although its answer did not, so the outcome is reported as
        // unknown and not as a failure.
        throw PasswordChangeUnanswered(url_, exception_text(e));
    }
    logger().debug("Zenvolt.change_password(): <" + std::to_string(resp.status) + ">");
    if (resp.status == 200) {
        console_->write("Password changed.\n");
        log::note("Password changed.");
        return true;
    }
    // Refused: the old password did not match, or the service says why.
    throw PasswordChangeRefused(resp.status == 400
                                    ? "Old password provided did not match database. Did not change anything."
                                    : "The password was not changed" + refusal_text(resp) + ".");
}

}  // namespace vgf
