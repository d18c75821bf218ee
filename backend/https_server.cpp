#include "backend/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace vgf::https_server {

namespace {

using Clock = std::chrono::steady_clock;

// After the last reply to a client that was not cut, the connection is read
// on (and the bytes dropped) until the client closes, for at most this long
// and this much: closing over unread request bytes sends a reset, which can
// cost a client that is still sending its body the reply.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// What is left of a declared body that was refused or not read is read and
// dropped after the reply, up to this much and as long as it comes at
// body_rate: a client that sends a body whole before it reads gets the reply.
constexpr std::size_t kMaxDrainBytes = 128 * 1024 * 1024;
// Bytes read from a client at a time.
constexpr std::size_t kReadPiece = 16 * 1024;
// Longest header line, its CRLF included, that cpp-httplib reads (it refuses
// a longer one with 400).
constexpr std::size_t kParserLine = 8192;
// A body's memory starts at this much (or its declared length) and doubles.
constexpr std::size_t kFirstBodyPiece = 64 * 1024;
// After a request whose body took this much, the memory freed is handed back
// to the system (glibc keeps it in the worker's arena otherwise).
constexpr std::size_t kTrimAfter = 1024 * 1024;
// glibc's malloc: blocks from this size are mapped on their own (and so
// unmapped when freed), and free memory past this much at the top of an arena
// is handed back. Fixed, as glibc would otherwise raise both after each large
// block freed, and keep a body's worth in each worker's arena.
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 128 * 1024;
// How long accepting pauses when the process is out of file descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

thread_local Connection* current = nullptr;

bool takes_body(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool has_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return length.find_first_not_of('0') != std::string::npos;
}

SSL_CTX* make_context(const std::string& cert_chain_path, const std::string& key_path) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // A connection that waits holds no read or write buffer.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_chain_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
    return s;
}

// How a request's body is framed, read from the raw bytes of its head (the
// request line through the blank line) as cpp-httplib takes them: lines that
// do not end in CRLF and lines without a colon are no headers to it, and a
// header with an empty value is none either.
struct HeadView {
    // The status that refuses the request before any of its body: 400 for a
    // NUL in a header line, a space before a header's colon, a length that is
    // not plain digits, lengths that differ, a length with a transfer coding,
    // or a transfer coding other than chunked; 411 for a POST, PUT or PATCH
    // with neither; 413 for a declared length over max_body. 0: none.
    int refusal = 0;
    enum class Body { None, Length, Chunked } body = Body::None;
    std::size_t length = 0;  // the declared length (Body::Length)
    // Whether cpp-httplib reads the body of this request (its method takes one).
    bool reads_body = false;
    // The line of an "Expect: 100-continue" cpp-httplib would answer, [begin, end).
    std::size_t expect_begin = 0, expect_end = 0;
};

HeadView view_head(std::string_view head, std::size_t max_body) {
    HeadView view;
    std::size_t pos = head.find('\n') + 1;
    std::string_view method;
    {
        // The request line: three words apart by spaces.
        std::string_view line = head.substr(0, pos - 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> words;
        for (std::size_t at = 0; at <= line.size();) {
            const std::size_t space = std::min(line.find(' ', at), line.size());
            if (const auto word = trim_ows(line.substr(at, space - at)); !word.empty()) words.push_back(word);
            at = space + 1;
        }
        if (words.size() == 3 && (words[2] == "HTTP/1.1" || words[2] == "HTTP/1.0")) method = words[0];
        view.reads_body = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    }
    constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
    std::size_t lengths = 0, codings = 0;
    std::uint64_t length = 0;
    bool expect_seen = false;
    for (std::size_t end; pos < head.size(); pos = end) {
        end = head.find('\n', pos) + 1;
        const std::string_view line = head.substr(pos, end - pos);
        if (line == "\r\n") break;
        if (line.find('\0') != std::string_view::npos) {
            view.refusal = 400;
            return view;
        }
        if (line.size() < 2 || line[line.size() - 2] != '\r') continue;
        std::string_view text = line.substr(0, line.size() - 2);
        while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = text.substr(0, colon);
        if (!name.empty() && is_space_or_tab(name.back())) {
            view.refusal = 400;
            return view;
        }
        const std::string_view value = trim_ows(text.substr(colon + 1));
        if (value.empty()) continue;
        if (same_name(name, "Content-Length")) {
            if (value.find_first_not_of("0123456789") != std::string_view::npos) view.refusal = 400;
            std::uint64_t n = 0;
            for (const char c : value) {
                const auto digit = static_cast<std::uint64_t>(c - '0');
                n = n > (kHuge - digit) / 10 ? kHuge : n * 10 + digit;
            }
            if (lengths++ > 0 && n != length) view.refusal = 400;
            length = n;
        } else if (same_name(name, "Transfer-Encoding")) {
            ++codings;
            if (!same_name(value, "chunked")) view.refusal = 400;
        } else if (same_name(name, "Expect") && !expect_seen) {
            expect_seen = true;
            if (value == "100-continue") {
                view.expect_begin = pos;
                view.expect_end = end;
            }
        }
    }
    if (codings > 0 && (lengths > 0 || codings > 1)) view.refusal = 400;
    if (view.refusal) return view;
    if (codings > 0) {
        view.body = HeadView::Body::Chunked;
    } else if (lengths > 0) {
        view.body = HeadView::Body::Length;
        view.length = static_cast<std::size_t>(
            std::min<std::uint64_t>(length, std::numeric_limits<std::size_t>::max()));
        if (view.length > max_body) view.refusal = 413;
    } else if (view.reads_body && method != "DELETE") {
        view.refusal = 411;
    }
    return view;
}

}  // namespace

// Outcome of a step of the poll thread on a connection.
enum class Step { Wait, Ready, Close };

// One accepted connection, read through a buffer; what the limits say is
// checked here, below cpp-httplib's parsing. The poll thread takes it through
// the TLS handshake and its request head (step()); a worker then serves the
// request, waiting on the socket alone.
class Connection final : public httplib::Stream {
public:
    Connection(const Limits& limits, int fd, int stop_fd, const std::atomic<bool>& stopping,
               Clock::time_point accepted)
        : limits_(limits),
          fd_(fd),
          stop_fd_(stop_fd),
          stopping_(stopping),
          due_(accepted + limits.head_timeout),
          requests_left_(limits.keep_alive_max) {}
    ~Connection() override {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // False when TLS cannot be set up.
    bool open(SSL_CTX* ctx) {
        if (!ctx) {
            phase_ = Phase::Head;
            return true;
        }
        ssl_ = SSL_new(ctx);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return true;
    }

    int fd() const { return fd_; }
    short want() const { return want_; }
    Clock::time_point due() const { return due_; }

    // The poll thread's work on the connection once it is ready for want()
    // or at due(): the TLS handshake, then reading up to the end of a head and
    // of its body, or limits_.body_ahead of it (Ready), or draining after the
    // last reply.
    Step step(Clock::time_point now) {
        if (now >= due_) {
            cut_ = true;
            return Step::Close;
        }
        switch (phase_) {
            case Phase::Handshake: {
                ERR_clear_error();
                const int r = SSL_accept(ssl_);
                if (r != 1) return wants(SSL_get_error(ssl_, r)) ? Step::Wait : Step::Close;
                handshaken_ = true;
                phase_ = Phase::Head;
                want_ = POLLIN;
                return read_head(now);
            }
            case Phase::Head:
                return read_head(now);
            case Phase::Body:
                return read_body_ahead(now);
            case Phase::Drain:
                return drain();
        }
        return Step::Close;
    }

    // After a reply, for the poll thread: the next request's head is due
    // within keep_alive_timeout (what the client sent already counts).
    void await_next(Clock::time_point now) {
        in_.erase(0, off_);
        off_ = 0;
        if (in_.empty()) in_.shrink_to_fit();
        idle_ = in_.empty() && !(ssl_ && SSL_has_pending(ssl_));
        due_ = now + (idle_ ? std::chrono::duration_cast<Clock::duration>(limits_.keep_alive_timeout)
                            : std::chrono::duration_cast<Clock::duration>(limits_.head_timeout));
        phase_ = Phase::Head;
        want_ = POLLIN;
        line_start_ = scanned_ = head_end_ = 0;
        view_ = HeadView{};
        streams_ = false;
        rated_ = slow_ = false;
    }

    void begin_request() {
        start_ = Clock::now();
        head_done_ = false;
        head_bytes_ = body_bytes_ = line_ = 0;
        body_hint_ = declared_ = 0;
    }
    // Requests this connection may still carry, this one included.
    std::size_t requests_left() const { return requests_left_; }
    void request_done() { --requests_left_; }
    void head_read() { head_done_ = true; }
    void close_after() { close_after_ = true; }
    bool closing() const { return close_after_; }
    SSL* ssl() const { return ssl_; }
    // The framing of the request, as the poll thread read it from its head.
    const HeadView& view() const { return view_; }
    // Whether the request came to a worker before the end of its body.
    bool streams() const { return streams_; }
    // Body bytes to expect (a declared length of a body not content-encoded), or 0.
    void set_body_hint(std::size_t bytes) { body_hint_ = bytes; }
    // The declared length of the body (0: none).
    void set_declared(std::size_t bytes) { declared_ = bytes; }
    std::size_t body_hint() const { return body_hint_; }
    // Whether the body came too slowly (see Limits::min_body_rate).
    bool too_slow() const { return slow_; }
    // Body memory held within the budget.
    std::size_t reserved = 0;
    // Counted among the stream slots (see Server::stream_slots).
    bool stream_slot = false;

    // Closes for writing; whether to drain the client's bytes before closing
    // (after a reply that was not cut: see kLinger).
    bool finish(bool replied) {
        if (ssl_ && handshaken_ && !tls_failed_ && !stopping_) {
            ERR_clear_error();
            SSL_shutdown(ssl_);  // our close_notify; the client's is not awaited
            ERR_clear_error();
        }
        ::shutdown(fd_, SHUT_WR);
        if (!replied || cut_ || stopping_) return false;
        const std::size_t unread = declared_ > body_bytes_ ? declared_ - body_bytes_ : 0;
        start_drain(Clock::now(), std::clamp(unread, kLingerBytes, kMaxDrainBytes));
        return true;
    }

    bool is_readable() const override { return pending() || await(POLLIN); }
    bool is_writable() const override {
        return wait(POLLOUT, Clock::now() + limits_.write_timeout);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (stopping_) return -1;
        // A request without a length has no body: what follows is not one.
        if (head_done_ && view_.body == HeadView::Body::None) return 0;
        if (off_ == in_.size()) {
            const ssize_t n = fill();
            if (n <= 0) return n;
        }
        const std::size_t k = std::min(size, in_.size() - off_);
        std::memcpy(ptr, in_.data() + off_, k);
        off_ += k;
        if (!head_done_) {
            head_bytes_ += k;
            if (head_bytes_ > limits_.max_head) return refuse();
        } else {
            body_bytes_ += k;
        }
        // cpp-httplib reads lines a byte at a time and keeps them whole.
        if (size == 1) {
            line_ = *ptr == '\n' ? 0 : line_ + 1;
            if (line_ > limits_.max_head) return refuse();
        } else {
            line_ = 0;
        }
        return static_cast<ssize_t>(k);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t sent = 0;
        while (sent < size) {
            if (ssl_) {
                ERR_clear_error();
                std::size_t n = 0;
                if (SSL_write_ex(ssl_, ptr + sent, size - sent, &n) == 1) {
                    sent += n;
                    continue;
                }
                if (!wait_for_tls(SSL_get_error(ssl_, 0), true)) return -1;
            } else {
                const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n >= 0) {
                    sent += static_cast<std::size_t>(n);
                    continue;
                }
                if (errno == EINTR) continue;
                if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                    !wait(POLLOUT, Clock::now() + limits_.write_timeout))
                    return -1;
            }
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address(addr, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    enum class Phase { Handshake, Head, Body, Drain };
    enum class Head { Partial, Whole, LineTooLong, TooLarge };
    enum class Ahead { More, Whole, Enough };
    enum class Chunk { Size, Data, DataEnd, Last };

    static void address(const sockaddr_storage& addr, std::string& ip, int& port) {
        char text[INET6_ADDRSTRLEN] = "";
        if (addr.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
            ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            port = ntohs(in.sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
            ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
            port = ntohs(in6.sin6_port);
        }
        ip = text;
    }

    ssize_t refuse() {
        close_after_ = cut_ = true;
        return -1;
    }

    bool pending() const { return off_ < in_.size() || (ssl_ && SSL_pending(ssl_) > 0); }

    // After a TLS call that did not complete, for the poll thread: whether it
    // can go on once the socket is ready for want_.
    bool wants(int error) {
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) {
            want_ = POLLIN;
            return true;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            want_ = POLLOUT;
            return true;
        }
        if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) tls_failed_ = true;
        return false;
    }

    // One read without waiting: bytes, 0 at the client's end, -1 when it has
    // to wait for want_, -2 on a failure.
    ssize_t try_read(char* to, std::size_t size) {
        for (;;) {
            if (ssl_) {
                ERR_clear_error();
                std::size_t n = 0;
                if (SSL_read_ex(ssl_, to, size, &n) == 1) return static_cast<ssize_t>(n);
                const int error = SSL_get_error(ssl_, 0);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                return wants(error) ? -1 : -2;
            }
            const ssize_t n = ::recv(fd_, to, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
            want_ = POLLIN;
            return -1;
        }
    }

    // Whether in_ holds a whole head (its end then in head_end_): lines end
    // at LF, the first is the request line, and the head ends at the first
    // later line that is CRLF alone (as cpp-httplib reads it). Line lengths
    // count their line end.
    Head scan_head() {
        const std::size_t request_line = std::min(limits_.max_request_line, limits_.max_head);
        const std::size_t header_line = std::min(limits_.max_header_line, kParserLine);
        for (;;) {
            const std::size_t lf = in_.find('\n', scanned_);
            if (lf == std::string::npos) {
                scanned_ = in_.size();
                break;
            }
            const std::size_t line = lf + 1 - line_start_;
            if (line_start_ == 0) {
                if (line > request_line) return Head::LineTooLong;
            } else if (line == 2 && in_[line_start_] == '\r') {
                head_end_ = lf + 1;
                return head_end_ > limits_.max_head ? Head::TooLarge : Head::Whole;
            } else if (line > header_line) {
                return Head::TooLarge;
            }
            line_start_ = scanned_ = lf + 1;
        }
        // A line without its end yet that is as long as the limit passes it.
        const std::size_t partial = in_.size() - line_start_;
        if (line_start_ == 0 && partial >= request_line) return Head::LineTooLong;
        if (line_start_ > 0 && partial >= header_line) return Head::TooLarge;
        return in_.size() > limits_.max_head ? Head::TooLarge : Head::Partial;
    }

    Step read_head(Clock::time_point now) {
        for (;;) {
            switch (scan_head()) {
                case Head::Whole:
                    return head_whole(now);
                case Head::LineTooLong:
                    return reply_and_drain(now, "414 URI Too Long");
                case Head::TooLarge:
                    return reply_and_drain(now, "431 Request Header Fields Too Large");
                case Head::Partial:
                    break;
            }
            char piece[kReadPiece];
            const ssize_t n = try_read(piece, sizeof piece);
            if (n == -1) return Step::Wait;
            if (n <= 0) return Step::Close;
            if (idle_) {
                idle_ = false;
                due_ = now + limits_.head_timeout;
            }
            in_.append(piece, static_cast<std::size_t>(n));
        }
    }

    // A whole head: the body a worker would read is read first (see
    // Limits::body_ahead), with the request's deadline from now.
    Step head_whole(Clock::time_point now) {
        view_ = view_head(std::string_view(in_).substr(0, head_end_), limits_.max_body);
        if (view_.refusal || !view_.reads_body || view_.body == HeadView::Body::None ||
            (view_.body == HeadView::Body::Length && view_.length == 0))
            return Step::Ready;
        if (view_.expect_end > 0) {
            // A client that has sent none of its body waits for this: sent
            // here, and the header dropped so that cpp-httplib sends none.
            if (in_.size() == head_end_ && !send_now("HTTP/1.1 100 Continue\r\n\r\n")) return Step::Close;
            in_.erase(view_.expect_begin, view_.expect_end - view_.expect_begin);
            head_end_ -= view_.expect_end - view_.expect_begin;
            view_.expect_begin = view_.expect_end = 0;
        }
        phase_ = Phase::Body;
        want_ = POLLIN;
        body_start_ = now;
        body_pos_ = head_end_;
        chunk_ = Chunk::Size;
        chunk_left_ = chunk_data_ = 0;
        rated_ = limits_.min_body_rate > 0;
        rate_left_ = limits_.rate_grace;
        rate_got_ = 0;
        rate_mark_ = now;
        count_body(in_.size() - head_end_);
        due_ = body_due(now);
        return read_body_ahead(now);
    }

    // Until the body is whole (or ends early), or body_ahead of it is in;
    // then Ready.
    Step read_body_ahead(Clock::time_point now) {
        if (rated_) {
            rate_left_ -= now - rate_mark_;
            rate_mark_ = now;
        }
        for (;;) {
            switch (scan_body()) {
                case Ahead::Whole:
                    return Step::Ready;
                case Ahead::Enough:
                    streams_ = true;
                    return Step::Ready;
                case Ahead::More:
                    break;
            }
            char piece[kReadPiece];
            const ssize_t n = try_read(piece, sizeof piece);
            if (n == -1) return Step::Wait;
            if (n == 0) return Step::Ready;  // cut short: the worker refuses what came
            if (n < 0) return Step::Close;
            in_.append(piece, static_cast<std::size_t>(n));
            count_body(static_cast<std::size_t>(n));
            due_ = body_due(now);
        }
    }

    // Silence up to read_timeout, the whole body within request_deadline of
    // its head (more for the bytes that came, at body_rate), and the next
    // bytes the minimum rate asks for in time.
    Clock::time_point body_due(Clock::time_point now) const {
        auto end = body_start_ + limits_.request_deadline;
        if (limits_.body_rate > 0)
            end += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(in_.size() - head_end_) / static_cast<double>(limits_.body_rate)));
        if (rated_) end = std::min(end, now + rate_left_);
        return std::min(now + std::chrono::duration_cast<Clock::duration>(limits_.read_timeout), end);
    }

    // Body bytes that came: once the minimum rate's amount is in, the next
    // is due within rate_window.
    void count_body(std::size_t bytes) const {
        if (!rated_) return;
        rate_got_ += bytes;
        const auto window = std::chrono::duration_cast<std::chrono::duration<double>>(limits_.rate_window);
        if (static_cast<double>(rate_got_) >= static_cast<double>(limits_.min_body_rate) * window.count()) {
            rate_got_ = 0;
            rate_left_ = limits_.rate_window;
        }
    }

    // Whether the body in in_ is whole as cpp-httplib reads it, or has an end
    // it stops at (a malformed chunk, max_body passed): Whole; whether
    // body_ahead of it is in: Enough.
    Ahead scan_body() {
        const std::size_t ahead = in_.size() - head_end_;
        if (view_.body == HeadView::Body::Length) {
            if (ahead >= view_.length) return Ahead::Whole;
            return ahead >= limits_.body_ahead ? Ahead::Enough : Ahead::More;
        }
        // Chunked: size lines as strtoul reads them, data, a CRLF after each
        // chunk's data, and after the last (size 0) one more line.
        for (;;) {
            if (chunk_data_ > limits_.max_body) return Ahead::Whole;
            if (chunk_ == Chunk::Data) {
                const std::size_t take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(chunk_left_, in_.size() - body_pos_));
                body_pos_ += take;
                chunk_left_ -= take;
                chunk_data_ += take;
                if (chunk_left_ > 0) break;
                chunk_ = Chunk::DataEnd;
                continue;
            }
            // read() refuses a line longer than max_head.
            const std::size_t lf = in_.find('\n', body_pos_);
            if (std::min(lf, in_.size()) - body_pos_ > limits_.max_head) return Ahead::Whole;
            if (lf == std::string::npos) break;
            const std::string line = in_.substr(body_pos_, lf + 1 - body_pos_);
            body_pos_ = lf + 1;
            if (chunk_ == Chunk::Last) return Ahead::Whole;
            if (chunk_ == Chunk::DataEnd) {
                if (line != "\r\n") return Ahead::Whole;
                chunk_ = Chunk::Size;
                continue;
            }
            char* end = nullptr;
            const unsigned long size = std::strtoul(line.c_str(), &end, 16);
            if (end == line.c_str() || size == ULONG_MAX) return Ahead::Whole;
            chunk_left_ = size;
            chunk_ = size == 0 ? Chunk::Last : Chunk::Data;
        }
        return ahead >= limits_.body_ahead ? Ahead::Enough : Ahead::More;
    }

    // A short write without waiting; false when it did not go whole.
    bool send_now(std::string_view bytes) {
        if (ssl_) {
            ERR_clear_error();
            std::size_t n = 0;
            const bool sent = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
            if (!sent) tls_failed_ = true;
            ERR_clear_error();
            return sent;
        }
        return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // A refusal written at once (it is short), then the connection drained.
    Step reply_and_drain(Clock::time_point now, const char* status) {
        const std::string reply = std::string("HTTP/1.1 ") + status +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (ssl_) {
            ERR_clear_error();
            std::size_t n = 0;
            if (SSL_write_ex(ssl_, reply.data(), reply.size(), &n) != 1) tls_failed_ = true;
            if (!tls_failed_) SSL_shutdown(ssl_);
            ERR_clear_error();
        } else {
            [[maybe_unused]] const ssize_t n =
                ::send(fd_, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        ::shutdown(fd_, SHUT_WR);
        start_drain(now, kLingerBytes);
        return drain();
    }

    void start_drain(Clock::time_point now, std::size_t bytes) {
        phase_ = Phase::Drain;
        want_ = POLLIN;
        drain_start_ = now;
        due_ = now + kLinger;
        drained_ = 0;
        drain_bytes_ = bytes;
        in_.clear();
        in_.shrink_to_fit();
        off_ = 0;
    }

    // Reads and drops what the client still sends, until it closes.
    Step drain() {
        char sink[kReadPiece];
        while (drained_ < drain_bytes_) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0) return Step::Close;
            if (n > 0) {
                drained_ += static_cast<std::size_t>(n);
                if (limits_.body_rate > 0)
                    due_ = drain_start_ + kLinger +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                               static_cast<double>(drained_) / static_cast<double>(limits_.body_rate)));
                continue;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Wait : Step::Close;
        }
        return Step::Close;
    }

    // The request's deadline, lengthened by the body bytes so far.
    Clock::time_point deadline() const {
        auto end = start_ + limits_.request_deadline;
        if (limits_.body_rate > 0)
            end += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(body_bytes_) / static_cast<double>(limits_.body_rate)));
        return end;
    }
    Clock::time_point read_until() const {
        return std::min(Clock::now() + limits_.read_timeout, deadline());
    }

    // Until the socket is ready for `events`: false at `until`, at a stop or
    // on an error.
    bool wait(short events, Clock::time_point until) const {
        for (;;) {
            if (stopping_) return false;
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) {
                cut_ = true;
                return false;
            }
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
            const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 60000)));
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) continue;
            if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return false;
            if ((fds[0].revents & (events | POLLERR | POLLHUP)) != 0) return true;
        }
    }

    // After a TLS call that did not complete, in a worker: waits for what it wants.
    bool wait_for_tls(int error, bool writing) {
        const auto write_until = Clock::now() + limits_.write_timeout;
        if (error == SSL_ERROR_WANT_READ) return wait(POLLIN, writing ? write_until : read_until());
        if (error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, write_until);
        if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) tls_failed_ = true;
        ERR_clear_error();
        return false;
    }

    // In a worker, until the client's bytes can be read (or the socket is
    // ready for `events`, which TLS may want): false at a time-out, a stop or
    // on an error. Waits for body bytes count against the minimum rate.
    bool await(short events) const {
        if (events != POLLIN) return wait(events, Clock::now() + limits_.write_timeout);
        const auto from = Clock::now();
        const bool ready = wait(POLLIN, rated_ ? std::min(read_until(), from + rate_left_) : read_until());
        if (rated_) rate_left_ -= Clock::now() - from;
        // Behind the rate over a window, or over the whole body (its deadline).
        if (!ready && !stopping_ &&
            ((rated_ && rate_left_ <= Clock::duration::zero()) || Clock::now() >= deadline()))
            slow_ = true;
        return ready;
    }

    // In a worker, one read from the client into the emptied buffer: bytes,
    // 0 at its end, -1 on a failure, a time-out or a stop.
    ssize_t fill() {
        in_.resize(kReadPiece);
        off_ = 0;
        ssize_t n = -2;
        while (!stopping_) {
            n = try_read(in_.data(), in_.size());
            if (n != -1) break;
            if (!await(want_)) {
                n = -2;
                break;
            }
        }
        in_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0) count_body(static_cast<std::size_t>(n));
        return n < 0 ? -1 : n;
    }

    const Limits& limits_;
    const int fd_;
    const int stop_fd_;
    const std::atomic<bool>& stopping_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
    bool tls_failed_ = false;
    mutable bool cut_ = false;  // timed out or over a limit

    // Read and not yet taken: a head read by the poll thread, then what a
    // worker reads.
    std::string in_;
    std::size_t off_ = 0;

    // The poll thread's side.
    Phase phase_ = Phase::Handshake;
    short want_ = POLLIN;
    Clock::time_point due_;
    bool idle_ = false;  // kept alive, no byte of the next request yet
    std::size_t line_start_ = 0, scanned_ = 0;
    std::size_t head_end_ = 0;  // of a whole head in in_
    HeadView view_;
    bool streams_ = false;
    // Reading a body ahead: from when, how far in_ is scanned, and where in
    // its chunks that is.
    Clock::time_point body_start_{};
    std::size_t body_pos_ = 0;
    Chunk chunk_ = Chunk::Size;
    std::uint64_t chunk_left_ = 0, chunk_data_ = 0;
    Clock::time_point drain_start_{};
    std::size_t drained_ = 0, drain_bytes_ = 0;
    // The minimum body rate, from the head's end to the body's (the poll
    // thread's, then a worker's): whether it applies, the time left for the
    // amount it asks, the bytes of it in, when the poll thread last looked;
    // whether the body was cut for it.
    bool rated_ = false;
    mutable Clock::duration rate_left_{};
    mutable std::size_t rate_got_ = 0;
    Clock::time_point rate_mark_{};
    mutable bool slow_ = false;

    // The worker's side.
    std::size_t requests_left_;
    Clock::time_point start_{};
    bool head_done_ = false;
    bool close_after_ = false;
    std::size_t head_bytes_ = 0, body_bytes_ = 0, line_ = 0;
    std::size_t body_hint_ = 0, declared_ = 0;
};

namespace {

// The status that refuses the request of the connection under way before its
// body (see HeadView), 400 for a header value that holds a NUL once decoded
// (cpp-httplib decodes "%00" in values), or 0.
int refusal(const httplib::Request& req) {
    if (current && current->view().refusal) return current->view().refusal;
    for (const auto& header : req.headers)
        if (header.second.find('\0') != std::string::npos) return 400;
    return 0;
}

struct Serving {
    explicit Serving(Connection& conn) { current = &conn; }
    ~Serving() { current = nullptr; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
};

}  // namespace

Server::Server(const Limits& limits) : limits_(limits) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    valid_ = stop_fd_ >= 0 && wake_fd_ >= 0;
    // SO_REUSEADDR alone: restarts reuse the port, but two servers never share it.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_keep_alive_timeout(limits_.keep_alive_timeout.count());
    set_keep_alive_max_count(limits_.keep_alive_max);
    set_payload_max_length(limits_.max_body);
    // A body refused for its framing is refused before the client sends it.
    set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
        const int refused = refusal(req);
        if (refused == 0) return 100;
        res.status = refused;
        close_after_reply();
        return refused;
    });
    // A handler that throws is answered 500 without the error's text.
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.headers.clear();
        res.body.clear();
        res.status = 500;
        close_after_reply();
    });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        Connection* conn = current;
        if (conn) conn->head_read();
        // The one method besides these that cpp-httplib reads a body for.
        if (req.method == "PRI") {
            res.status = 400;
            if (conn) conn->close_after();
            return HandlerResponse::Handled;
        }
        const int refused = refusal(req);
        const std::size_t length = conn ? conn->view().length : 0;
        if (conn) conn->set_declared(length);
        if (refused) {
            res.status = refused;
            if (conn) conn->close_after();
            return HandlerResponse::Handled;
        }
        if (conn && !req.has_header("Content-Encoding")) conn->set_body_hint(length);
        // A body that no handler reads is not a next request.
        if (!takes_body(req.method) && has_body(req) && conn) conn->close_after();
        return HandlerResponse::Unhandled;
    });
}

Server::Server(const Limits& limits, const std::string& cert_chain_path, const std::string& key_path)
    : Server(limits) {
    ctx_ = make_context(cert_chain_path, key_path);
    if (!ctx_) valid_ = false;
}

Server::~Server() {
    stop_and_wait();
    if (ctx_) SSL_CTX_free(ctx_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Server::is_valid() const { return valid_; }

int Server::bind(const std::string& address, int port) {
    const int bound = port == 0 ? bind_to_any_port(address) : bind_to_port(address, port) ? port : -1;
    if (bound <= 0) return -1;
    // cpp-httplib's backlog of 5 drops the connections of a burst for a second.
    ::listen(svr_sock_, SOMAXCONN);
    return bound;
}

void Server::start() {
    const HandlerWithContentReader unknown = [](const httplib::Request&, httplib::Response& res,
                                                const httplib::ContentReader&) {
        res.status = 404;
        close_after_reply();
    };
    Post(".*", unknown);
    Put(".*", unknown);
    Patch(".*", unknown);
    Delete(".*", unknown);
    // Every connection waiting for its head holds a descriptor: as many as
    // the system lets this process have.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (const socket_t sock = svr_sock_; sock != INVALID_SOCKET)
        ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    for (std::size_t i = 0; i < std::max<std::size_t>(limits_.workers, 1); ++i)
        workers_.emplace_back([this] { work(); });
    poller_ = std::thread([this] { poll_loop(); });
}

void Server::stop_and_wait() {
    if (!stopping_.exchange(true) && stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    }
    {
        std::lock_guard lock(mutex_);
        ready_cv_.notify_all();
    }
    {
        std::lock_guard lock(budget_mutex_);
        budget_cv_.notify_all();
    }
    if (poller_.joinable()) poller_.join();
    for (std::thread& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
    if (const socket_t sock = svr_sock_.exchange(INVALID_SOCKET); sock != INVALID_SOCKET) ::close(sock);
    std::lock_guard lock(mutex_);
    ready_.clear();
    returned_.clear();
}

void Server::poll_loop() {
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<std::unique_ptr<Connection>> fresh;
    std::vector<pollfd> fds;
    auto accept_from = Clock::time_point::min();
    for (;;) {
        fds.clear();
        fds.push_back({stop_fd_, POLLIN, 0});
        fds.push_back({wake_fd_, POLLIN, 0});
        auto now = Clock::now();
        const bool accepting = now >= accept_from;
        fds.push_back({accepting ? svr_sock_.load() : -1, POLLIN, 0});
        auto next = accepting ? Clock::time_point::max() : accept_from;
        for (const auto& conn : conns) {
            fds.push_back({conn->fd(), conn->want(), 0});
            next = std::min(next, conn->due());
        }
        int timeout = -1;
        if (next != Clock::time_point::max())
            timeout = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60000));
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);  // out of memory
            continue;
        }
        if (stopping_ || fds[0].revents != 0) break;
        now = Clock::now();

        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
            std::lock_guard lock(mutex_);
            for (auto& conn : returned_) fresh.push_back(std::move(conn));
            returned_.clear();
        }
        if (fds[2].revents != 0) {
            for (;;) {
                const int fd = ::accept4(svr_sock_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        accept_from = now + kAcceptPause;
                    break;
                }
                auto conn = std::make_unique<Connection>(limits_, fd, stop_fd_, stopping_, now);
                if (conn->open(ctx_)) fresh.push_back(std::move(conn));
            }
        }

        std::vector<std::unique_ptr<Connection>> ready;
        auto settle = [&](std::unique_ptr<Connection>& conn, Step step) {
            if (step == Step::Ready)
                ready.push_back(std::move(conn));
            else if (step == Step::Close)
                conn.reset();
        };
        for (std::size_t i = 0; i < conns.size(); ++i) {
            const short events = fds[3 + i].revents;
            if (events != 0 || now >= conns[i]->due()) settle(conns[i], conns[i]->step(now));
        }
        for (auto& conn : fresh) {
            settle(conn, conn->step(now));
            if (conn) conns.push_back(std::move(conn));
        }
        fresh.clear();
        std::erase_if(conns, [](const auto& conn) { return !conn; });
        if (!ready.empty()) {
            std::lock_guard lock(mutex_);
            for (auto& conn : ready) ready_.push_back(std::move(conn));
            ready_cv_.notify_all();
        }
    }
}

void Server::give_back(std::unique_ptr<Connection> conn) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // closed here
        returned_.push_back(std::move(conn));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

std::size_t Server::stream_slots() const {
    const std::size_t workers = std::max<std::size_t>(limits_.workers, 1);
    return workers == 1 ? 1 : workers - std::max<std::size_t>(workers / 4, 1);
}

bool Server::take_stream_slot(Connection& conn) {
    if (conn.stream_slot) return true;
    std::lock_guard lock(mutex_);
    if (streaming_ >= stream_slots()) return false;
    ++streaming_;
    conn.stream_slot = true;
    return true;
}

void Server::work() {
    const std::size_t streams = stream_slots();
    for (;;) {
        std::unique_ptr<Connection> conn;
        {
            std::unique_lock lock(mutex_);
            auto next = ready_.end();
            ready_cv_.wait(lock, [&] {
                next = std::find_if(ready_.begin(), ready_.end(), [&](const auto& c) {
                    return !c->streams() || streaming_ < streams;
                });
                return stopping_ || next != ready_.end();
            });
            if (stopping_) return;
            conn = std::move(*next);
            ready_.erase(next);
            if (conn->streams()) {
                ++streaming_;
                conn->stream_slot = true;
            }
        }
        if (serve(std::move(conn))) {
            std::lock_guard lock(mutex_);
            --streaming_;
            ready_cv_.notify_all();
        }
    }
}

bool Server::serve(std::unique_ptr<Connection> conn) {
    bool served = false, closed = false, slot = false;
    std::size_t body_memory = 0;
    {
        Serving serving(*conn);
        conn->begin_request();
        const bool last = conn->requests_left() <= 1;
        served = process_request(*conn, last, closed, [&conn](httplib::Request& req) {
            req.ssl = conn->ssl();
        });
        conn->request_done();
        body_memory = conn->reserved;
        hold(*conn, 0);
        slot = std::exchange(conn->stream_slot, false);
        if (served && !closed && !last && !conn->closing() && !stopping_) {
            conn->await_next(Clock::now());
            give_back(std::move(conn));
        }
    }
    if (conn && conn->finish(served)) give_back(std::move(conn));
    conn.reset();
    if (body_memory >= kTrimAfter) ::malloc_trim(0);
    return slot;
}

bool Server::hold(Connection& conn, std::size_t bytes, bool may_wait) {
    if (limits_.body_budget == std::numeric_limits<std::size_t>::max() || bytes == conn.reserved) {
        conn.reserved = bytes;
        return true;
    }
    std::unique_lock lock(budget_mutex_);
    if (bytes < conn.reserved) {
        budget_used_ -= conn.reserved - bytes;
        conn.reserved = bytes;
        budget_cv_.notify_all();
        return true;
    }
    // A request that holds body memory and waits for more keeps what it holds
    // meanwhile: one such at a time, or two could wait for each other. Those
    // holding none wait behind it.
    const std::size_t more = bytes - conn.reserved;
    const bool growing = conn.reserved > 0;
    const auto room = [&] { return more <= limits_.body_budget - budget_used_; };
    if (!may_wait && !(room() && (growing || !grower_waits_))) return false;
    const bool waits_holding = growing && !room();
    if (waits_holding) {
        if (grower_waits_) return false;
        grower_waits_ = true;
    }
    const bool got = budget_cv_.wait_until(lock, Clock::now() + limits_.budget_wait, [&] {
        return stopping_ || (room() && (growing || !grower_waits_));
    });
    if (waits_holding) {
        grower_waits_ = false;
        budget_cv_.notify_all();
    }
    if (!got || stopping_) return false;
    budget_used_ += more;
    conn.reserved = bytes;
    return true;
}

bool Server::read_body(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader, std::string& out) {
    Connection* conn = current;
    // cpp-httplib hands the parts of multipart form data to a reader of parts only.
    if (req.is_multipart_form_data()) {
        res.status = 415;
        close_after_reply();
        return false;
    }
    const std::size_t hint = conn ? conn->body_hint() : 0;
    bool over = false, busy = false;
    const bool read = reader([&](const char* data, std::size_t size) {
        if (size > limits_.max_body - out.size()) {
            over = true;
            return false;
        }
        const std::size_t need = out.size() + size;
        if (need > out.capacity()) {
            std::size_t grown = std::max({need, 2 * out.capacity(), kFirstBodyPiece});
            if (hint >= need) grown = std::min(grown, hint);
            grown = std::min(grown, limits_.max_body);
            // A body without a length fills small_body before it takes budget.
            if (need <= limits_.small_body) grown = std::min(grown, limits_.small_body);
            // While the body moves, the old and the new buffer both count.
            // Past small_body a request holds budget, and one that waits for
            // it does so in a stream slot, never in a worker the others need.
            const std::size_t moving = (out.empty() ? 0 : out.capacity()) + grown;
            if (conn && moving > limits_.small_body && !hold(*conn, moving, false) &&
                (!take_stream_slot(*conn) || !hold(*conn, moving))) {
                busy = true;
                return false;
            }
            out.reserve(grown);
            if (conn && conn->reserved > 0)
                hold(*conn, out.capacity() > limits_.small_body ? out.capacity() : 0);
        }
        out.append(data, size);
        return true;
    });
    if (read) return true;
    std::string().swap(out);
    if (conn) hold(*conn, 0);
    // cpp-httplib answers a declared length over the limit with 413 itself.
    if (busy)
        res.status = 503;
    else if (over || res.status == 413)
        res.status = 413;
    else if (conn && conn->too_slow())
        res.status = 408;
    else
        res.status = 400;
    if (res.status == 408) res.set_content(slow_body_text() + "\n", "text/plain");
    close_after_reply();
    return false;
}

void Server::close_after_reply() {
    if (current) current->close_after();
}

bool Server::body_too_slow() { return current && current->too_slow(); }

std::string Server::slow_body_text() const {
    const std::size_t rate = limits_.min_body_rate > 0 ? limits_.min_body_rate : limits_.body_rate;
    return "the request body came slower than " + std::to_string(rate / 1024) + " KiB/s and was cut";
}

}  // namespace vgf::https_server
