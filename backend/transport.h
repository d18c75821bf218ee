// The HTTPS exchange of the cloud account service: one request/response shape,
// one transport interface and two transports (libcurl over HTTPS, and an
// in-process one that hands the request to a handler object). The account
// service stand-in serves the same types, so the client code path is the same
// whichever way the service is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/errors.h"

namespace vgf::http {

// Path prefix of the cloud API.
inline constexpr const char* API_VERSION = "/v0";

// Most bytes of a reply body the client keeps by default: the account
// service answers with small JSON objects.
inline constexpr std::size_t MAX_JSON_REPLY = std::size_t{4} << 20;

// A request with a time-out makes no progress while fewer than this many
// bytes a second move either way.
inline constexpr long MIN_PROGRESS_RATE = 64;
// The slowest link a request body must cross whole, in bytes a second: the
// servers cut a slower body. A request body of N bytes may take N / this many
// seconds before its time-out starts to count: bytes already handed to the
// system may still be on their way.
inline constexpr double MIN_BODY_RATE = 32 * 1024;
// The time-out of requests that start no tool and answer at once: file
// transfers, checksums, the operation server's start and end, and the
// operation server's quick calls (about, version, isBusy, lastResult).
inline constexpr double NO_TOOL_TIMEOUT = 30.0;

// Name/value pairs kept in their order (request headers, query values).
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The one part of a multipart/form-data body.
struct MultipartFile {
    std::string field = "file";  // form field name
    std::string filename;        // file name of the part (a base name)
    std::string content;         // the bytes, when `path` is empty
    std::string path;            // a local file to send instead of `content`
};

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    // Scheme, host, optional port and path, without the query:
    // "https://host:8443/v0/users/u1/crc32".
    std::string url;
    Pairs query;    // raw values; the transport percent-encodes them
    Pairs headers;  // sent in this order
    std::optional<MultipartFile> file;
    // A POST body sent as it is (its Content-Type among the headers); not
    // used together with `file`.
    std::optional<std::string> body;
    // Seconds allowed for connecting, and for any stretch without progress
    // (below MIN_PROGRESS_RATE; for a request body, once the time it takes at
    // MIN_BODY_RATE has passed); a Timeout past either. None: no limit.
    std::optional<double> timeout;
    // Most bytes of reply body kept in Response::body: a reply that declares
    // or sends more is refused (ReplyTooLarge) without reading the rest.
    std::size_t max_reply = MAX_JSON_REPLY;
    // When set, the body of a 200 reply goes here piece by piece instead of
    // into Response::body; what it throws ends the exchange.
    std::function<void(std::string_view piece)> body_sink;
    // Most bytes the sink takes: a reply that declares more (Content-Length)
    // is refused before any of it is read, and one that sends more than this
    // or than it declared is cut there (BodyTooLong).
    std::uint64_t max_sunk = UINT64_MAX;

    // Header value by name, case-insensitively; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    // First query value of that name; nullopt when absent.
    std::optional<std::string> query_value(std::string_view name) const;
    // The path part of `url` ("/v0/login").
    std::string path() const;
    // `url` plus "?" and the encoded query when there is one.
    std::string full_url() const;
};

struct Response {
    int status = 0;
    std::string body;
    Pairs headers;  // reply headers as received (may be empty)
};

// ---- failures of an exchange (no reply status at all) ----
// They are the platform's OS-level errors, each shown under its own class name.

enum class FailureKind {
    HttpOrTimeout,     // an HTTP protocol error, or a time-out expired
    TooManyRedirects,  // the redirect limit was reached
    Connection,        // refused, reset, name not resolved, TLS not verified, anything else
};

class RequestError : public OSError {
public:
    RequestError(FailureKind kind, std::string type, std::string message,
                 std::source_location where = std::source_location::current())
        : OSError(std::move(message), where, std::move(type)), kind_(kind) {}
    FailureKind kind() const noexcept { return kind_; }
    // Whether the transport knows that nothing of the request reached the
    // other side (no connection, no TLS session). False when it may have, or
    // when the transport cannot tell.
    bool unsent() const noexcept { return unsent_; }
    void mark_unsent() noexcept { unsent_ = true; }

private:
    FailureKind kind_;
    bool unsent_ = false;
};

class HTTPError : public RequestError {
public:
    explicit HTTPError(std::string message,
                       std::source_location where = std::source_location::current())
        : RequestError(FailureKind::HttpOrTimeout, "HTTPError", std::move(message), where) {}
};

class Timeout : public RequestError {
public:
    explicit Timeout(std::string message,
                     std::source_location where = std::source_location::current())
        : RequestError(FailureKind::HttpOrTimeout, "Timeout", std::move(message), where) {}
};

class TooManyRedirects : public RequestError {
public:
    explicit TooManyRedirects(std::string message,
                              std::source_location where = std::source_location::current())
        : RequestError(FailureKind::TooManyRedirects, "TooManyRedirects", std::move(message),
                       where) {}
};

// A reply body past the request's max_reply; the rest of it was not read.
class ReplyTooLarge : public HTTPError {
public:
    explicit ReplyTooLarge(std::size_t limit,
                           std::source_location where = std::source_location::current())
        : HTTPError("the reply is larger than " + std::to_string(limit) +
                        " bytes, the most accepted; it was not read",
                    where) {}
};

// A sunk body past the request's max_sunk or its own Content-Length; the
// rest of it was not read.
class BodyTooLong : public HTTPError {
public:
    enum class Past {
        Limit,     // declared or sent past max_sunk
        Announced  // sent past its own Content-Length
    };
    BodyTooLong(Past past, std::uint64_t bytes,
                std::source_location where = std::source_location::current());
    Past past() const noexcept { return past_; }
    // max_sunk, or the length announced.
    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    Past past_;
    std::uint64_t bytes_;
};

// Named like the host HTTP library's own class; not vgf::ConnectionError.
class NetworkError : public RequestError {
public:
    explicit NetworkError(std::string message,
                          std::source_location where = std::source_location::current())
        : RequestError(FailureKind::Connection, "ConnectionError", std::move(message), where) {}
};

// The failure class of any exception met during an exchange: a RequestError's
// own kind, Connection for everything else.
FailureKind failure_kind(const std::exception& e);

// ---- transports ----

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Sends the request and returns the reply, whatever its status; throws a
    // RequestError when no reply arrives (marked unsent when the transport
    // knows the request never left).
    virtual Response send(const Request& request) = 0;
};

// The server side: what the account service does with one request.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // `request.file`, when present, always has its bytes in `content`.
    virtual Response handle(const Request& request) = 0;
    // As handle(), for a caller that takes a 200 reply's body through
    // `request.body_sink`: a handler may send it there piece by piece (a file
    // never read whole) and return the reply without it.
    virtual Response handle_sunk(const Request& request) { return handle(request); }
};

// libcurl over HTTPS only. Certificate and host name are always verified; the
// trust store is libcurl's default, or SSL_CERT_FILE / SSL_CERT_DIR when set.
// Redirects are followed (at most 30) only to https; while the request carries
// a credential header (token, hash, login, oldmd5, newmd5) only to the same
// host and port.
class CurlTransport : public HttpTransport {
public:
    Response send(const Request& request) override;
};

// Hands every request to a handler in this process. A multipart `path` is read
// into `content` first; a handler's own RequestError passes through, any other
// failure of the handler becomes a 500 reply. The reply body is bounded and
// sunk as over HTTPS (a request with a sink goes to handle_sunk).
class InProcessTransport : public HttpTransport {
public:
    explicit InProcessTransport(std::shared_ptr<RequestHandler> handler);
    Response send(const Request& request) override;
    const std::shared_ptr<RequestHandler>& handler() const { return handler_; }

private:
    std::shared_ptr<RequestHandler> handler_;
};

// ---- helpers shared by client and service ----

// RFC 3986 percent-encoding: letters, digits and "-._~" stay, all else is %XX.
std::string percent_encode(std::string_view text);
// "%XX" decoded and "+" read as a blank (form encoding); bad escapes kept as they are.
std::string percent_decode(std::string_view text);
// "a=1&b=x%20y"
std::string encode_query(const Pairs& query);
Pairs decode_query(std::string_view query);

// Parts of an absolute URL. `port` is 0 when the URL names none.
struct UrlParts {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;   // "/" when empty
    std::string query;  // without "?"
};
// ValueError for text that is not scheme://host[:port][/path][?query].
UrlParts parse_url(std::string_view url);

// The key text of an accepted login: one line of JSON holding "userid" and
// "token", and "server" and "port" when the service names them. The client
// stores it in the key files and reads it back; it is data, never code.
struct KeyValues {
    std::string userid;
    std::string token;
    std::optional<std::string> server;
    std::optional<int64_t> port;
};
std::string format_key(const KeyValues& key);
// ValueError when the text is not such an object or lacks userid or token.
KeyValues parse_key(std::string_view text);

}  // namespace vgf::http
