#include "backend/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vgf::https_server {

namespace {

using Clock = std::chrono::steady_clock;

// After the last reply to a client that was not cut, the connection is read
// on (and the bytes dropped) until the client closes, for at most this long
// and this much: closing over unread request bytes sends a reset, which can
// cost a client that is still sending its body the reply.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;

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
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_chain_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

// One accepted connection, read through a buffer; what the limits say is
// checked here, below cpp-httplib's parsing.
class Connection final : public httplib::Stream {
public:
    Connection(const Limits& limits, int fd, int stop_fd, const std::atomic<bool>& stopping)
        : limits_(limits), fd_(fd), stop_fd_(stop_fd), stopping_(stopping) {}
    ~Connection() override {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Non-blocking from now on; the TLS handshake counts into the first request.
    bool open(SSL_CTX* ctx) {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return false;
        begin_request();
        if (!ctx) return true;
        ssl_ = SSL_new(ctx);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        for (;;) {
            ERR_clear_error();
            const int r = SSL_accept(ssl_);
            if (r == 1) return handshaken_ = true;
            if (!wait_for_tls(SSL_get_error(ssl_, r), false)) return false;
        }
    }

    void begin_request() {
        start_ = Clock::now();
        head_done_ = false;
        head_bytes_ = body_bytes_ = line_ = 0;
    }
    // Whether a next request starts within `wait`.
    bool next_request_within(Clock::duration wait) {
        return pending() || this->wait(POLLIN, Clock::now() + wait);
    }
    void head_read() { head_done_ = true; }
    void close_after() { close_after_ = true; }
    bool closing() const { return close_after_; }
    SSL* ssl() const { return ssl_; }

    // Closes; after a reply, lingers (see kLinger).
    void finish(bool replied) {
        if (ssl_ && handshaken_ && !tls_failed_ && !stopping_) {
            ERR_clear_error();
            SSL_shutdown(ssl_);  // our close_notify; the client's is not awaited
            ERR_clear_error();
        }
        ::shutdown(fd_, SHUT_WR);
        if (!replied || cut_) return;
        const auto until = Clock::now() + kLinger;
        std::size_t drained = 0;
        char sink[4096];
        while (drained < kLingerBytes) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) {
                drained += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, until)) break;
        }
    }

    bool is_readable() const override {
        return pending() || wait(POLLIN, read_until());
    }
    bool is_writable() const override {
        return wait(POLLOUT, Clock::now() + limits_.write_timeout);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (stopping_) return -1;
        if (off_ == len_) {
            const ssize_t n = fill();
            if (n <= 0) return n;
            off_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const std::size_t k = std::min(size, len_ - off_);
        std::memcpy(ptr, buf_.data() + off_, k);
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

    bool pending() const { return off_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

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

    // After a TLS call that did not complete: waits for what it wants.
    bool wait_for_tls(int error, bool writing) {
        const auto write_until = Clock::now() + limits_.write_timeout;
        if (error == SSL_ERROR_WANT_READ) return wait(POLLIN, writing ? write_until : read_until());
        if (error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, write_until);
        if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) tls_failed_ = true;
        ERR_clear_error();
        return false;
    }

    // One read from the client into the buffer: bytes, 0 at its end, -1 on
    // a failure, a time-out or a stop.
    ssize_t fill() {
        for (;;) {
            if (stopping_) return -1;
            if (ssl_) {
                ERR_clear_error();
                std::size_t n = 0;
                if (SSL_read_ex(ssl_, buf_.data(), buf_.size(), &n) == 1)
                    return static_cast<ssize_t>(n);
                const int error = SSL_get_error(ssl_, 0);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                if (!wait_for_tls(error, false)) return -1;
            } else {
                const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
                if (n >= 0) return n;
                if (errno == EINTR) continue;
                if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, read_until()))
                    return -1;
            }
        }
    }

    const Limits& limits_;
    const int fd_;
    const int stop_fd_;
    const std::atomic<bool>& stopping_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
    bool tls_failed_ = false;
    mutable bool cut_ = false;  // timed out or over a limit
    std::array<char, 16384> buf_{};
    std::size_t off_ = 0, len_ = 0;
    Clock::time_point start_{};
    bool head_done_ = false;
    bool close_after_ = false;
    std::size_t head_bytes_ = 0, body_bytes_ = 0, line_ = 0;
};

Server::Server(const Limits& limits) : limits_(limits) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    valid_ = stop_fd_ >= 0;
    new_task_queue = [workers = limits_.workers] { return new httplib::ThreadPool(workers); };
    // SO_REUSEADDR alone: restarts reuse the port, but two servers never share it.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_read_timeout(limits_.read_timeout);
    set_write_timeout(limits_.write_timeout);
    set_keep_alive_timeout(limits_.keep_alive_timeout.count());
    set_keep_alive_max_count(limits_.keep_alive_max);
    set_payload_max_length(limits_.max_body);
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        Connection* conn = current;
        if (conn) conn->head_read();
        // The one method besides these that cpp-httplib reads a body for.
        if (req.method == "PRI") {
            res.status = 400;
            if (conn) conn->close_after();
            return HandlerResponse::Handled;
        }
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
    listener_ = std::thread([this] {
        listen_after_bind();
        listen_ended_ = true;
    });
    // A stop before the accept loop runs would be lost.
    while (!is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop_and_wait() {
    if (!stopping_.exchange(true) && stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    }
    if (is_running()) {
        stop();
    } else if (!listener_.joinable()) {
        // Bound, never served.
        if (const socket_t sock = svr_sock_.exchange(INVALID_SOCKET); sock != INVALID_SOCKET)
            ::close(sock);
    }
    if (listener_.joinable()) listener_.join();
}

bool Server::read_body(httplib::Response& res, const httplib::ContentReader& reader,
                       std::string& out) const {
    bool over = false;
    const bool read = reader([&](const char* data, std::size_t size) {
        if (size > limits_.max_body - out.size()) {
            over = true;
            return false;
        }
        out.append(data, size);
        return true;
    });
    if (read) return true;
    // cpp-httplib answers a declared length over the limit with 413 itself.
    if (over || res.status == 413)
        res.status = 413;
    else
        res.status = 400;
    close_after_reply();
    return false;
}

void Server::close_after_reply() {
    if (current) current->close_after();
}

bool Server::process_and_close_socket(socket_t sock) {
    Connection conn(limits_, sock, stop_fd_, stopping_);
    bool served = false;
    if (!stopping_ && conn.open(ctx_)) {
        struct Current {
            explicit Current(Connection& conn) { current = &conn; }
            ~Current() { current = nullptr; }
        } serving(conn);
        for (std::size_t left = limits_.keep_alive_max; left > 0 && !stopping_; --left) {
            if (left != limits_.keep_alive_max) {
                conn.begin_request();
                if (!conn.next_request_within(limits_.keep_alive_timeout)) break;
            }
            bool closed = false;
            served = process_request(conn, left == 1, closed, [&conn](httplib::Request& req) {
                req.ssl = conn.ssl();
            });
            if (!served || closed || conn.closing()) break;
        }
    }
    conn.finish(served);
    return true;
}

}  // namespace vgf::https_server
