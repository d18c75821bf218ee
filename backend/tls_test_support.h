// Shared pieces of the tests that speak TLS on loopback: a throw-away PKI made
// with the openssl command, the account service program vgf-accountd started
// in the background, and an HTTPS server in this process. Tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/test_support.h"

namespace vgf::testing_support {

// Two throw-away CAs, each with a server certificate for localhost and
// 127.0.0.1: "ca" signs "server", "other-ca" signs "stranger". Files are
// NAME.pem and NAME.key in a scratch folder that goes with the object.
class TestPki {
public:
    TestPki() {
        ok_ = dir_.ok() && make_ca("ca") && make_server("server", "ca") && make_ca("other-ca") &&
              make_server("stranger", "other-ca");
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    bool ok() const { return ok_; }
    // What openssl said when a step failed.
    const std::string& error() const { return error_; }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

private:
    bool run(const std::vector<std::string>& argv) {
        const ProgramRun r = run_program(argv, dir_.path().string());
        if (r.status != 0) error_ += argv[0] + " " + argv[1] + ": " + r.err;
        return r.status == 0;
    }
    bool make_ca(const std::string& name) {
        return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key", "-out",
                    name + ".pem", "-days", "2", "-subj", "/CN=vgf throw-away test " + name,
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
    }
    bool make_server(const std::string& name, const std::string& ca) {
        std::ofstream(dir_.path() / "server.ext")
            << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
        return run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key", "-out",
                    name + ".csr", "-subj", "/CN=localhost"}) &&
               run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                    ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", "server.ext",
                    "-out", name + ".pem"});
    }

    ScratchDir dir_{"vgf_pki_"};
    bool ok_ = false;
    std::string error_;
};

// The account service program in the background, stopped with SIGTERM when
// the object goes. Standard error goes to `stderr_path` when one is given. The
// users file named by "--users" is made private first (mode 0600): the program
// refuses one that others may read.
class AccountdProcess {
public:
    AccountdProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& stderr_path = "") {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--users") ::chmod(args[i + 1].c_str(), 0600);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (!stderr_path.empty())
            posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool started =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, cargs.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (!started) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        // The port on the first line; the poll bound only keeps a broken
        // program from hanging the test.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 60000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (!line.empty() && line.size() < 6 &&
            line.find_first_not_of("0123456789") == std::string::npos)
            port_ = std::stoi(line);
    }
    ~AccountdProcess() {
        if (pid_ > 0) stop();
    }
    AccountdProcess(const AccountdProcess&) = delete;
    AccountdProcess& operator=(const AccountdProcess&) = delete;

    // 0 when the program did not start or printed no port.
    int port() const { return port_; }
    // -1 when it is not running.
    pid_t pid() const { return pid_; }
    // SIGTERM, then the exit status (128 + signal when killed); -1 when it
    // is not running.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// An HTTPS server in this process on 127.0.0.1 at a port the system picks,
// serving with the PKI's certificate NAME from a thread of its own.
class HttpsServer {
public:
    HttpsServer(const TestPki& pki, const std::string& name)
        : server_(pki.path(name + ".pem").c_str(), pki.path(name + ".key").c_str()) {
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Bound and listening already: connections wait in the backlog.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HttpsServer() {
        server_.stop();
        thread_.join();
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::SSLServer& server() { return server_; }
    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_);
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

// ---- raw TCP clients on loopback, for what no well-behaved client sends ----

// A connection to 127.0.0.1:port; -1 when refused.
inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A TLS client on loopback that trusts `ca` and sends what it is given: for
// what no well-behaved client sends over TLS.
class TlsClient {
public:
    TlsClient(int port, const std::string& ca) : fd_(connect_loopback(port)) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (fd_ < 0 || !ctx_ || SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1) return;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set1_host(ssl_, "127.0.0.1");
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool send(const std::string& bytes) {
        std::size_t n = 0;
        return ok_ && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
    }

private:
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// What the server sends until it closes the connection (then *closed is
// true) or until `bound` has passed; the bound only keeps a broken server
// from hanging the test.
inline std::string read_until_closed(int fd, std::chrono::seconds bound, bool* closed = nullptr) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + bound;
    if (closed) *closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return text;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Clients that each send `prefix` at once and then `bytes` one byte at a
// time, one every `every`, for at most `bound`; each stops when the server
// cuts its connection.
class Tricklers {
public:
    Tricklers(int port, int count, std::string bytes, std::chrono::milliseconds every,
              std::chrono::seconds bound, const std::string& prefix = "")
        : bytes_(std::move(bytes)) {
        for (int i = 0; i < count; ++i) {
            fds_.push_back(connect_loopback(port));
            if (fds_.back() >= 0 && !send_all(fds_.back(), prefix)) {
                ::close(fds_.back());
                fds_.back() = -1;
            }
        }
        cut_.assign(fds_.size(), false);
        thread_ = std::thread([this, every, bound] { run(every, bound); });
    }
    ~Tricklers() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Tricklers(const Tricklers&) = delete;
    Tricklers& operator=(const Tricklers&) = delete;

    bool all_connected() const {
        for (int fd : fds_)
            if (fd < 0) return false;
        return true;
    }
    // Clients whose connection the server has cut so far.
    int cut() const { return cut_count_; }
    // Waits until `count` are cut, or at most `bound`; whether they were.
    bool wait_cut(int count, std::chrono::seconds bound) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (cut_count_ < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return cut_count_ >= count;
    }

private:
    void run(std::chrono::milliseconds every, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (std::size_t sent = 0; !stop_ && std::chrono::steady_clock::now() < until; ++sent) {
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] < 0 || cut_[i]) continue;
                char c = 0;
                const ssize_t peek = ::recv(fds_[i], &c, 1, MSG_PEEK | MSG_DONTWAIT);
                const bool gone = peek == 0 || (peek < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (gone || ::send(fds_[i], &bytes_[sent % bytes_.size()], 1, MSG_NOSIGNAL) != 1) {
                    cut_[i] = true;
                    ++cut_count_;
                }
            }
            for (auto slept = std::chrono::milliseconds(0); slept < every && !stop_;
                 slept += std::chrono::milliseconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string bytes_;
    std::vector<int> fds_;
    std::vector<bool> cut_;
    std::atomic<int> cut_count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vgf::testing_support
