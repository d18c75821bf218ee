/*
 * Sends an HTTPS request and gives back its reply, either over libcurl or by calling a handler in
 * the same process, with the same limits on reply length and the same refusal of other schemes.
 * The URL and query helpers at the top serve both paths. Over libcurl, one Reading per hop is
 * shared by the body, header and progress callbacks. They note why they stopped a transfer, and
 * send() turns that note into an exception once libcurl has returned. Redirects are followed by
 * send() itself, one fresh handle per hop, so that each target is checked before it is requested.
 */
#include "backend/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "frame/fileio.h"
#include "frame/interrupt.h"
#include "frame/out_of_memory.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"

namespace vgf::http {

namespace {

// Compares without regard to case, as header names need. The casts to unsigned char matter:
// std::tolower is undefined for a negative char, which a byte over 127 may be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives -1 for anything but a hex digit, which percent_decode tests before it uses the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Headers whose values are credentials: redirects carrying them stay on the
// origin.
bool is_credential_header(std::string_view name) {
    for (const char* n : {"token", "hash", "login", "oldmd5", "newmd5"})
        if (iequals(name, n)) return true;
    return false;
}

int effective_port(const UrlParts& u) { return u.port != 0 ? u.port : 443; }

}  // namespace

// ---- request helpers ----

std::optional<std::string> Request::header(std::string_view name) const {
    // The first match wins when a name is repeated.
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

// Unlike header(), this compares names exactly, case included.
std::optional<std::string> Request::query_value(std::string_view name) const {
    for (const auto& [n, v] : query)
        if (n == name) return v;
    return std::nullopt;
}

std::string Request::path() const { return parse_url(url).path; }

std::string Request::full_url() const {
    // The "?" is added here, so a request with query pairs keeps its url free of a query of its
    // own.
    return query.empty() ? url : url + "?" + encode_query(query);
}

BodyTooLong::BodyTooLong(Past past, std::uint64_t bytes, std::source_location where)
    : HTTPError(past == Past::Limit
                    ? "the reply is longer than " + std::to_string(bytes) +
                          " bytes, the most accepted; it was cut there"
                    : "the reply is longer than the " + std::to_string(bytes) +
                          " bytes it announced; it was cut there",
                where),
      past_(past),
      bytes_(bytes) {}

// An exception that is not a RequestError counts as a connection failure.
FailureKind failure_kind(const std::exception& e) {
    if (auto* r = dynamic_cast<const RequestError*>(&e)) return r->kind();
    return FailureKind::Connection;
}

// ---- URL text ----

std::string percent_encode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that the shift gives an index from 0 to 15: byte 0xE9 gives
    // digits 14 and 9, written "%E9". A space becomes "%20" and a plus "%2B", so percent_decode
    // gives both back unchanged.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Does not fail on malformed text: a "%" without two hex digits after it is kept as it stands, so
// "5%" stays "5%". "%41" gives 4 * 16 + 1 = 65, the letter A.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits; the loop's own step passes the "%".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string encode_query(const Pairs& query) {
    std::string out;
    for (const auto& [name, value] : query) {
        // Every pair adds at least "=", so an empty result can only mean that this is the first
        // pair.
        if (!out.empty()) out += '&';
        out += percent_encode(name) + "=" + percent_encode(value);
    }
    return out;
}

// Splits before it decodes, so an encoded "&" or "=" stays inside its name or value.
// "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, "x=y"): empty items are dropped, and only the
// first "=" divides.
Pairs decode_query(std::string_view query) {
    Pairs out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(percent_decode(item), "");
            else
                out.emplace_back(percent_decode(item.substr(0, eq)),
                                 percent_decode(item.substr(eq + 1)));
        }
        // The loop must end here: npos + 1 wraps to 0, so removing that prefix would leave the
        // text as it is and repeat the last item forever.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

UrlParts parse_url(std::string_view url) {
    UrlParts u;
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) throw ValueError("not an absolute URL");
    u.scheme = std::string(url.substr(0, sep));
    u.scheme = ascii_lower(u.scheme);
    std::string_view rest = url.substr(sep + 3);
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.find('@') != std::string_view::npos)
        throw ValueError("URLs with user information are not accepted");
    // From here `authority` is reduced step by step to the text of the port, while `host` keeps
    // the part in front of it.
    std::string_view host = authority;
    // A bracketed IPv6 host holds colons itself, so its end is found by the bracket. "[::1]:8443"
    // gives the host "[::1]", brackets kept, and leaves "8443".
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) throw ValueError("bad IPv6 host in URL");
        host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') throw ValueError("bad URL authority");
        if (!authority.empty()) authority.remove_prefix(1);
        else authority = {};
    } else {
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        authority = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
    }
    if (host.empty()) throw ValueError("URL without a host");
    u.host = ascii_lower(host);
    if (!authority.empty()) {
        int port = 0;
        for (char c : authority) {
            // Testing the port before each multiplication keeps it from overflowing however many
            // digits follow: it is at most 65535 here, so at most 655359 after the step. The last
            // digit's result is tested after the loop, which is where "70000" is refused.
            if (c < '0' || c > '9' || port > 65535) throw ValueError("bad port in URL");
            port = port * 10 + (c - '0');
        }
        if (port > 65535) throw ValueError("bad port in URL");
        u.port = port;
    }
    return u;
}

// ---- key text ----

std::string format_key(const KeyValues& key) {
    // The ordered object writes the fields in the order they are set here. An absent server or
    // port is left out rather than written as null; parse_key takes both forms as absent.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["userid"] = key.userid;
    j["token"] = key.token;
    if (key.server) j["server"] = *key.server;
    if (key.port) j["port"] = *key.port;
    return pyjson::dumps(j);
}

KeyValues parse_key(std::string_view text) {
    // The messages never quote the text: it holds the token.
    nlohmann::ordered_json j;
    try {
        // The parser's error is replaced by a fixed message, because its own might quote part of
        // the text.
        j = pyjson::loads(text);
    } catch (const PyError&) {
        throw ValueError("the key text is not a JSON object");
    }
    if (!j.is_object()) throw ValueError("the key text is not a JSON object");
    // Reads a field as text. Missing and null both give nullopt, and an integer is accepted as its
    // digits, so a userid of 12 reads as "12". Other kinds throw, naming the field but not its
    // value.
    auto text_of = [&](const char* name) -> std::optional<std::string> {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) return std::nullopt;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
        throw ValueError(std::string("the key's ") + name + " is not a text");
    };
    KeyValues key;
    auto userid = text_of("userid");
    auto token = text_of("token");
    if (!userid) throw ValueError("the key has no userid");
    if (!token) throw ValueError("the key has no token");
    key.userid = *userid;
    key.token = *token;
    key.server = text_of("server");
    auto it = j.find("port");
    if (it != j.end() && !it->is_null()) {
        // The port has to be a JSON integer; the text "443" is refused.
        if (!it->is_number_integer()) throw ValueError("the key's port is not an integer");
        key.port = it->get<int64_t>();
    }
    return key;
}

// ---- libcurl ----

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_global() {
    // A function's static is initialised once even when several threads arrive together, so
    // libcurl's global set-up runs a single time, before the first handle is made.
    static CurlGlobal global;
}

// Owns what one hop hands to libcurl and frees it on every way out of the hop, exceptions
// included. It must not be copied, since two copies would free the same pointers.
struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    ~Easy() {
        if (mime) curl_mime_free(mime);
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

// Whether a request with a time-out still makes progress: MIN_PROGRESS_RATE
// bytes a second, either way, over every stretch of the time-out. A request
// body is given the time it takes at MIN_BODY_RATE first, since the bytes
// libcurl handed to the system may still be crossing a slow link.
class ProgressWatch {
public:
    using Clock = std::chrono::steady_clock;
    // The clock starts with construction, so time spent connecting counts towards the window too.
    explicit ProgressWatch(double seconds)
        : window_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))),
          start_(Clock::now()), mark_(start_) {}
    // False once it has stalled.
    bool moving(curl_off_t moved, curl_off_t body) {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(window_).count();
        // The mark moves only when enough bytes came since it was last set, and counting then
        // starts afresh. With a 10 s window, 10 * MIN_PROGRESS_RATE bytes are needed. Bytes that
        // come sooner move the mark sooner, but a surplus earns no extra time.
        if (static_cast<double>(moved - mark_moved_) >= MIN_PROGRESS_RATE * seconds) {
            mark_ = now;
            mark_moved_ = moved;
        }
        const auto crossing = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(std::max<curl_off_t>(body, 0)) / MIN_BODY_RATE));
        // Both conditions must hold. If a body would take 60 s at MIN_BODY_RATE and the window is
        // 10 s, no stall is declared in the first 70 s, even when the mark is older than 10 s. The
        // result is kept so that send() can tell a time-out from other aborts.
        stalled_ = now - mark_ >= window_ && now - start_ >= crossing + window_;
        return !stalled_;
    }
    bool stalled() const { return stalled_; }
    double seconds() const { return std::chrono::duration<double>(window_).count(); }

private:
    Clock::duration window_;
    Clock::time_point start_, mark_;
    curl_off_t mark_moved_ = 0;
    bool stalled_ = false;
};

// One reply as it is read: its status line's code, and where its body goes.
struct Reading {
    // Both pointers are borrowed from send(), which keeps the objects alive for the whole
    // transfer.
    const Request* request = nullptr;
    Response* response = nullptr;
    int status = 0;
    bool too_large = false;
    // An exception must not travel through libcurl's C frames, so the callbacks store it here and
    // send() rethrows it after the transfer.
    std::exception_ptr sink_failure;
    std::optional<std::uint64_t> declared;  // a sunk reply's Content-Length
    std::uint64_t sunk_bytes = 0;
    std::optional<ProgressWatch> progress;  // with a time-out

    // Only the body of a 200 goes to the sink. Bodies of errors and redirects are collected in the
    // response, so the sink does not receive them as content.
    bool sunk() const { return request->body_sink && status == 200; }
};

// Returning less than it was given ends the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Reading*>(user);
    const size_t bytes = size * n;
    if (r->sunk()) {
        // libcurl stops at a Content-Length it reads by, not at one a chunked
        // body comes with.
        const std::uint64_t limit = std::min(r->request->max_sunk, r->declared.value_or(UINT64_MAX));
        // Written as a subtraction because a sum could wrap. sunk_bytes does not pass the limit,
        // so the difference stays valid. With a limit of 10 and 8 bytes sunk, a piece of 3 is
        // refused whole and none of it reaches the sink.
        if (bytes > limit - r->sunk_bytes) {
            // A declared length past max_sunk was refused with the headers.
            r->sink_failure = std::make_exception_ptr(
                r->declared ? BodyTooLong(BodyTooLong::Past::Announced, *r->declared)
                            : BodyTooLong(BodyTooLong::Past::Limit, r->request->max_sunk));
            return 0;
        }
        r->sunk_bytes += bytes;
        try {
            r->request->body_sink(std::string_view(data, bytes));
        } catch (...) {
            r->sink_failure = std::current_exception();
            return 0;
        }
        return bytes;
    }
    // The stored body stays within max_reply, so this subtraction cannot wrap either.
    if (bytes > r->request->max_reply - r->response->body.size()) {
        r->too_large = true;
        return 0;
    }
    r->response->body.append(data, bytes);
    return bytes;
}

// A Content-Length of digits over `limit` (however many digits).
bool declares_more_than(std::string_view value, std::uint64_t limit) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return false;  // not a length: libcurl refuses it
    std::uint64_t length = 0;
    for (char c : value) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so no number of digits can overflow. With a limit of 25, "30"
        // stops at its second digit because 3 > 25 / 10. "26" reaches 20 and stops because 6 > 25
        // - 20, and "25" passes as equal to the limit.
        if (length > limit / 10) return true;
        length *= 10;
        if (digit > limit - length) return true;
        length += digit;
    }
    return false;
}

// The length a Content-Length value states; nullopt when it is none.
std::optional<std::uint64_t> declared_length(std::string_view value) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The bound of UINT64_MAX - 1 lets the plain loop below run without an overflow check, and
    // keeps the largest value free for on_body, where it stands for no declared length.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos ||
        declares_more_than(value, UINT64_MAX - 1))
        return std::nullopt;
    std::uint64_t length = 0;
    for (char c : value) length = length * 10 + static_cast<std::uint64_t>(c - '0');
    return length;
}

// Called by libcurl for each header line, status lines and the closing blank line included. The
// blank line matches neither branch and is simply accepted.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Reading*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Pairs* headers = &r->response->headers;
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new reply (after 100 Continue, say)
        // The status stays 0 unless three digits follow the first blank, and with 0 nothing is
        // sunk. In "HTTP/1.1 200 OK" the blank is at 8 and the code takes positions 9 to 11.
        r->status = 0;
        r->declared.reset();
        const size_t blank = line.find(' ');
        if (blank != std::string_view::npos && line.size() >= blank + 4) {
            const std::string_view code = line.substr(blank + 1, 3);
            if (code.find_first_not_of("0123456789") == std::string_view::npos)
                r->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // A body declared too long is refused before any of it is read.
        if (iequals(line.substr(0, colon), "Content-Length") && r->status >= 200 && !r->sunk() &&
            declares_more_than(value, r->request->max_reply)) {
            // Returning 0 makes libcurl give a write error, so the flag is what lets send() report
            // the real reason.
            r->too_large = true;
            return 0;
        }
        if (iequals(line.substr(0, colon), "Content-Length") && r->sunk()) {
            if (declares_more_than(value, r->request->max_sunk)) {
                r->sink_failure = std::make_exception_ptr(
                    BodyTooLong(BodyTooLong::Past::Limit, r->request->max_sunk));
                return 0;
            }
            // Kept for on_body, which holds the body to this length.
            r->declared = declared_length(value);
        }
        headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The full size is returned, not that of the trimmed line; any other number would end the
    // transfer.
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    // A result other than 0 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. send() then asks
    // the interrupt state and the watch which of them was the cause.
    if (interrupt::pending()) return 1;
    auto* r = static_cast<Reading*>(user);
    return r->progress && !r->progress->moving(dlnow + ulnow, ultotal) ? 1 : 0;
}

const char* env_text(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as unset, so libcurl's default certificates stay in
    // use.
    return v && *v ? v : nullptr;
}

// Throws `e`, marked unsent when nothing of the request left.
template <class Error>
[[noreturn]] void throw_failure(Error e, bool unsent) {
    // The error is passed by its own type, so throwing the copy keeps that type and a caller can
    // still catch a Timeout, for example.
    if (unsent) e.mark_unsent();
    throw e;
}

[[noreturn]] void throw_curl_failure(CURLcode rc, const char* errbuf, bool unsent) {
    // The handle's error buffer usually says more than the general text for the code; it is empty
    // when libcurl wrote nothing to it.
    std::string message = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            throw_failure(Timeout(message), unsent);
        case CURLE_TOO_MANY_REDIRECTS:
            throw_failure(TooManyRedirects(message), unsent);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP_RETURNED_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
            throw_failure(HTTPError(message), unsent);
        default:
            throw_failure(NetworkError(message), unsent);
    }
}

// Whether libcurl sent no byte of the request on this handle: it counts the
// request's bytes once they are written to the connection.
bool nothing_sent(CURL* h) {
    long bytes = 0;
    // If libcurl cannot tell, the answer is false: a request is called unsent only when that is
    // known.
    return curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &bytes) == CURLE_OK && bytes == 0;
}

constexpr int kMaxRedirects = 30;

}  // namespace

Response CurlTransport::send(const Request& request) {
    curl_global();
    const UrlParts origin = parse_url(request.url);
    if (origin.scheme != "https")
        throw_failure(NetworkError("only https URLs are requested: " + request.url), true);
    // Worked out once from the request's headers, since the same headers go out on every hop.
    bool credentials = false;
    for (const auto& [name, value] : request.headers)
        credentials = credentials || is_credential_header(name);

    // These three change from hop to hop as redirects are followed; the request itself stays as
    // the caller gave it.
    std::string method = request.method;
    bool send_file = request.file.has_value();
    std::string url = request.full_url();

    for (int hop = 0;; ++hop) {
        Easy easy;
        if (!easy.h) throw_failure(NetworkError("cannot start an HTTPS exchange"), true);
        CURL* h = easy.h;
        // Starts empty so that throw_curl_failure can see whether libcurl wrote a message.
        char errbuf[CURL_ERROR_SIZE] = {0};
        Response response;

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        if (const char* file = env_text("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file);
        if (const char* dir = env_text("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
        // libcurl must not follow redirects by itself, or the scheme and host checks below would
        // be bypassed.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its time-outs, which would not work in a program
        // with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        Reading reading{&request, &response};
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reading);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &reading);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &reading);
        // libcurl does not call the progress function unless this is set to 0; interrupts and
        // stalls would then go unnoticed.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        if (request.timeout) {
            // Connecting (TLS included), and then any stretch of silence or of
            // a trickle, whichever way the bytes go (ProgressWatch).
            const double t = std::max(*request.timeout, 0.001);
            // The floor of 1 ms matters because libcurl reads 0 as its own default time-out, not
            // as no wait. A time-out of 0.25 gives 250 ms here and a progress window of 1 s below;
            // 2.3 gives 2300 ms and 3 s.
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(t * 1000)));
            reading.progress.emplace(std::max(1.0, std::ceil(t)));
        }

        for (const auto& [name, value] : request.headers) {
            // A line break would let a value begin a header of its own, and a colon in the name
            // would move the point where the name ends.
            if (name.find_first_of("\r\n:") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos)
                throw ValueError("Invalid header: a name or value holds a line break");
            // "Name;" is how libcurl sends a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            easy.headers = curl_slist_append(easy.headers, line.c_str());
        }
        // A name with nothing after the colon removes libcurl's own header. Without this, a larger
        // POST could wait for a "100 Continue" before its body is sent.
        easy.headers = curl_slist_append(easy.headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "POST" && send_file) {
            const MultipartFile& f = *request.file;
            easy.mime = curl_mime_init(h);
            curl_mimepart* part = curl_mime_addpart(easy.mime);
            curl_mime_name(part, f.field.c_str());
            if (!f.path.empty()) {
                if (curl_mime_filedata(part, f.path.c_str()) != CURLE_OK)
                    throw_failure(NetworkError("cannot read the file to send"), true);
            } else {
                curl_mime_data(part, f.content.data(), f.content.size());
            }
            // Set after the file's data, because curl_mime_filedata puts the path's last part in
            // as the file name and this replaces it.
            curl_mime_filename(part, f.filename.c_str());
            curl_easy_setopt(h, CURLOPT_MIMEPOST, easy.mime);
        } else if (method == "POST" && request.body) {
            // libcurl does not copy this body; it reads from the request, which outlives the
            // transfer. The explicit size lets the body hold NUL bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body->size()));
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (method == "POST") {
                // A POST without a body still has to state an empty one, so that a length of 0 is
                // sent.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
            }
        }

        const CURLcode rc = curl_easy_perform(h);
        // The order of these checks matters. A stop asked for by a callback also shows up as a
        // libcurl error, so the specific reasons are tested first and the general mapping of `rc`
        // comes last.
        if (rc == CURLE_ABORTED_BY_CALLBACK && interrupt::pending()) {
            interrupt::check();
            // Reached only if check() returns; the aborted transfer must not be taken for a reply.
            throw KeyboardInterrupt();
        }
        if (rc == CURLE_ABORTED_BY_CALLBACK && reading.progress && reading.progress->stalled())
            throw_failure(Timeout("Operation too slow. Less than " + std::to_string(MIN_PROGRESS_RATE) +
                                  " bytes/sec transferred the last " +
                                  std::to_string(static_cast<long>(reading.progress->seconds())) + " seconds"),
                          nothing_sent(h));
        if (reading.sink_failure) std::rethrow_exception(reading.sink_failure);
        if (reading.too_large) throw ReplyTooLarge(request.max_reply);
        if (rc != CURLE_OK) throw_curl_failure(rc, errbuf, nothing_sent(h));

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 ||
                               status == 308) &&
                              location && *location;
        // A redirect status without a location is handed to the caller like any other reply.
        if (!redirect) return response;

        // The first request is hop 0, so 30 redirects are followed, which makes 31 requests at
        // most; the next redirect throws.
        if (hop + 1 > kMaxRedirects)
            throw TooManyRedirects("Exceeded " + std::to_string(kMaxRedirects) + " redirects.");
        // The location belongs to the handle, which is freed at the end of this hop, so it is
        // copied.
        const std::string target = location;
        UrlParts next;
        try {
            next = parse_url(target);
        } catch (const ValueError&) {
            throw NetworkError("refused a redirect to an unusable URL");
        }
        if (next.scheme != "https") throw NetworkError("refused a redirect away from https: " + target);
        if (credentials &&
            (next.host != origin.host || effective_port(next) != effective_port(origin)))
            throw NetworkError("refused a redirect to another host while credentials are sent: " +
                               target);
        // A 303 turns every method into GET, and 301 or 302 only a POST; the body and file are
        // then dropped. After 307 or 308 the same method and body are sent again.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            send_file = false;
        }
        // The target is used as it stands; the request's query pairs went out with the first URL
        // and are not added again.
        url = target;
    }
}

// ---- in process ----

InProcessTransport::InProcessTransport(std::shared_ptr<RequestHandler> handler)
    : handler_(std::move(handler)) {}

Response InProcessTransport::send(const Request& request) {
    if (!handler_) throw_failure(NetworkError("no account service in this process"), true);
    const UrlParts origin = parse_url(request.url);
    if (origin.scheme != "https")
        throw_failure(NetworkError("only https URLs are requested: " + request.url), true);
    interrupt::check();
    // The copy lets the file be loaded and the sink be wrapped without touching the caller's
    // request. The handler gets a file's content and an empty path.
    Request copy = request;
    if (copy.file && !copy.file->path.empty()) {
        copy.file->content = read_file_contents(copy.file->path);
        copy.file->path.clear();
    }
    // The sink takes at most max_sunk bytes, as over HTTPS.
    std::uint64_t sunk = 0;
    auto deliver = [&request, &sunk](std::string_view piece) {
        // Compared by subtraction, as in on_body, so that the count cannot wrap.
        if (piece.size() > request.max_sunk - sunk)
            throw BodyTooLong(BodyTooLong::Past::Limit, request.max_sunk);
        sunk += piece.size();
        request.body_sink(piece);
    };
    // A failure of the sink is the caller's own, never a failure of the handler.
    std::exception_ptr sink_failure;
    if (copy.body_sink)
        copy.body_sink = [&deliver, &sink_failure](std::string_view piece) {
            try {
                deliver(piece);
            } catch (...) {
                // Noted as well as thrown, because the handler may catch the exception, or it may
                // end up in the general catch below. The note lets the sink's own failure win over
                // a 500 in both cases.
                sink_failure = std::current_exception();
                throw;
            }
        };
    Response reply;
    try {
        reply = copy.body_sink ? handler_->handle_sunk(copy) : handler_->handle(copy);
    } catch (const RequestError&) {
        throw;
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception&) {
        // A memory failure is passed on instead of being answered with a 500.
        if (out_of_memory::memory_failure_under_way()) throw;
        if (sink_failure) std::rethrow_exception(sink_failure);
        // The handler's own message is left out of the reply.
        nlohmann::ordered_json body = {{"error", "internal service error"}};
        reply = Response{500, pyjson::dumps(body), {}};
    }
    // Also when the handler took the sink's failure for the end of its reply.
    if (sink_failure) std::rethrow_exception(sink_failure);
    // A handler may return the body whole even though there is a sink. It is then delivered here
    // under the same count as earlier pieces, and cleared, so the caller sees an empty body as it
    // does over HTTPS.
    if (request.body_sink && reply.status == 200) {
        if (!reply.body.empty()) deliver(reply.body);
        reply.body.clear();
    } else if (reply.body.size() > request.max_reply) {
        throw ReplyTooLarge(request.max_reply);
    }
    return reply;
}

}  // namespace vgf::http
