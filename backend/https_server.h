// The HTTP server of vgf-opserver and vgf-accountd: cpp-httplib's request
// parsing and routing, with the connections served by this file's code so
// that no client can hold a worker, the memory or the stop for long:
//
// - The listening socket is not shared (no SO_REUSEPORT): a port that another
//   socket listens on is refused.
// - Each request has a deadline from the moment a worker takes it up (for a
//   kept-alive connection: the end of the previous reply) to the end of its
//   body, TLS handshake included; a client still sending then is cut, however
//   steadily it trickles. Body bytes lengthen it at a minimum rate, so that a
//   large upload at a fair speed arrives whole.
// - The request head and every line (chunk-size lines too) are bounded; the
//   body of a request that takes none is never read and the connection is
//   closed after the reply; read_body bounds a body whatever its encoding.
// - A stop cuts every connection that waits on its client (for request bytes,
//   for the next request, or to take reply bytes it does not take at once);
//   a handler under way ends first.
//
// Sockets are non-blocking; every wait is a poll that a stop ends at once.
// TLS writes may raise SIGPIPE: programs that use this ignore it.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>

namespace vgf::https_server {

struct Limits {
    // Connections served at once; more wait for a free worker.
    std::size_t workers = 64;
    // Time allowed for a whole request (see above).
    std::chrono::milliseconds request_deadline{15000};
    // Bytes per second of body that earn more time: each body byte adds
    // 1/body_rate s to the deadline. 0: none.
    std::size_t body_rate = 64 * 1024;
    // Longest silence of a client while its request is due, and longest wait
    // for it to take a part of the reply.
    std::chrono::milliseconds read_timeout{10000};
    std::chrono::milliseconds write_timeout{10000};
    // Longest wait for the next request of a kept-alive connection, and the
    // requests a connection may carry.
    std::chrono::seconds keep_alive_timeout{5};
    std::size_t keep_alive_max = 5;
    // Largest request body, after its transfer and content decoding.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
    // Largest request head (request line and headers), and longest line.
    std::size_t max_head = 64 * 1024;
};

class Connection;

class Server : public httplib::Server {
public:
    // Plain HTTP.
    explicit Server(const Limits& limits);
    // HTTPS with the certificate chain and private key of these PEM files;
    // is_valid() tells whether they could be used.
    Server(const Limits& limits, const std::string& cert_chain_path, const std::string& key_path);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool is_valid() const override;

    // Listens on `address` at `port` (0: a port the system picks). The port,
    // or -1 when it cannot be had (in use, bad address).
    int bind(const std::string& address, int port);
    // Takes connections in a thread of its own from now on. Handlers are
    // registered before; requests with a body that no handler takes are
    // answered 404 unread.
    void start();
    // Takes no more connections, cuts the waiting ones (see above) and
    // returns when every worker is done.
    void stop_and_wait();

    // Reads a request's body into `out`, whatever its transfer or content
    // encoding, stopping as soon as it passes max_body bytes. False when it
    // was over the limit (res.status 413), cut short or malformed (400); the
    // connection is then closed after the reply.
    bool read_body(httplib::Response& res, const httplib::ContentReader& reader,
                   std::string& out) const;

    // From a handler: the connection is closed after this reply (what is
    // left of the request's body is not a next request).
    static void close_after_reply();

    const Limits& limits() const { return limits_; }

private:
    bool process_and_close_socket(socket_t sock) override;

    Limits limits_;
    SSL_CTX* ctx_ = nullptr;
    bool valid_ = true;
    int stop_fd_ = -1;  // an eventfd, readable once stopping
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listen_ended_{false};
    std::thread listener_;
};

}  // namespace vgf::https_server
