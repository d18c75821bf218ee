// The HTTP server of vgf-opserver and vgf-accountd: cpp-httplib's request
// parsing and routing, with the connections served by this file's code so
// that no client can hold a worker, the memory or the stop for long:
//
// - The listening socket is not shared (no SO_REUSEPORT): a port that another
//   socket listens on is refused.
// - One thread accepts the connections and reads their request heads (TLS
//   handshake included) side by side, with poll; a connection that has not
//   sent a whole head within head_timeout of its accept is cut, however many
//   others wait. After a whole head it reads the body too, until it is whole
//   or body_ahead of it is in, within read_timeout of silence and
//   request_deadline from the head. Only then is the request handed to a
//   worker, so clients still sending a head or a body hold no worker and
//   never keep a ready request waiting. A body longer than body_ahead is read
//   on by its worker; such requests take all workers but a quarter of them
//   (at least one, unless there is only one), which serve the others.
// - Each request has a deadline from the moment a worker takes it up to the
//   end of its body; a client still sending then is cut, however steadily it
//   trickles. Body bytes lengthen it (and the one before the worker) at a
//   minimum rate, so that a large upload at a fair speed arrives whole.
// - A body must also keep up a minimum rate over short windows while it is
//   read (min_body_rate): one that slows below it or stalls, after however
//   fast a start, is cut, and the body memory it held is free at once.
// - Framing, from the head's bytes before any of the body is read: a request
//   line over max_request_line is answered 414, a header line over
//   max_header_line or a head over max_head 431; a NUL in a header line (or
//   "%00" in a value, which cpp-httplib decodes), a space before a header's
//   colon, a Content-Length that is not plain digits, conflicting
//   Content-Length headers, Content-Length with Transfer-Encoding, or a
//   transfer coding other than chunked 400; a POST, PUT or PATCH with neither
//   411 (another request with neither has no body); a declared length over
//   max_body 413. "Expect: 100-continue" is answered by the head reader.
// - Every line of a body (chunk-size lines) is bounded; the body of a request
//   that takes none is never read and the connection is closed after the
//   reply; read_body bounds a body whatever its encoding, and the body memory
//   of all requests at once shares body_budget, but for small bodies
//   (small_body), which never wait for it. A request waits for budget only
//   in one of the workers of bodies longer than body_ahead.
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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vgf::https_server {

struct Limits {
    // Requests served at once; more whole heads wait for a free worker.
    std::size_t workers = 64;
    // Time from a connection's accept (a kept-alive one: from the first byte
    // of its next request) to the end of its request head.
    std::chrono::milliseconds head_timeout{5000};
    // Time allowed for a whole request (see above).
    std::chrono::milliseconds request_deadline{15000};
    // Bytes per second of body that earn more time: each body byte adds
    // 1/body_rate s to the deadline. 0: none. At most min_body_rate, so that
    // a body that keeps to that rate is never cut by the deadline.
    std::size_t body_rate = 32 * 1024;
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
    // Largest request head (request line, headers and the blank line), and
    // longest line of a body (chunk sizes).
    std::size_t max_head = 64 * 1024;
    // Longest request line and longest header line, line ends included; a
    // header line is at most 8 KiB whatever this says (cpp-httplib reads no
    // longer one).
    std::size_t max_request_line = 8 * 1024;
    std::size_t max_header_line = 8 * 1024;
    // Body bytes read with the head, before a worker takes the request up.
    std::size_t body_ahead = 64 * 1024;
    // Body memory of all requests at once (read_body); a request whose body
    // would pass it waits up to budget_wait for others to end, then is
    // answered 503. At least max_body.
    std::size_t body_budget = std::numeric_limits<std::size_t>::max();
    std::chrono::milliseconds budget_wait{2000};
    // Body memory of a request outside body_budget: a body within it never
    // waits for room, so that small calls are answered whoever holds the
    // budget. At most workers * small_body in all.
    std::size_t small_body = 64 * 1024;
    // Slowest body: min_body_rate * rate_window bytes of it within rate_grace
    // of its start, and as many within each rate_window after the last such
    // amount, counting only the time the server waits for them. A slower one
    // is cut (408 when a worker reads it). 0: none.
    std::size_t min_body_rate = 32 * 1024;
    std::chrono::milliseconds rate_window{2000};
    std::chrono::milliseconds rate_grace{4000};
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
    // answered 404 unread. Also raises the process's limit of open files to
    // its ceiling, and makes glibc's malloc hand freed memory back (see
    // kMmapThreshold).
    void start();
    // Takes no more connections, cuts the waiting ones (see above) and
    // returns when every worker is done.
    void stop_and_wait();

    // Reads a request's body into `out`, whatever its transfer or content
    // encoding, stopping as soon as it passes max_body bytes. Its memory past
    // small_body counts into body_budget until the reply is sent. False when
    // it was multipart form data (res.status 415), over the limit (413), over
    // the budget (503), too slow (408), cut short or malformed (400); its
    // memory is then given back, and the connection closed after the reply.
    // A body that came too slowly (under min_body_rate over a window, or past
    // the deadline) is answered 408 with slow_body_text().
    bool read_body(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader, std::string& out);

    // From a handler: the connection is closed after this reply (what is
    // left of the request's body is not a next request).
    static void close_after_reply();
    // From a handler: whether the request's body was cut for coming too slowly.
    static bool body_too_slow();
    // Why such a body was cut, naming the rate it had to keep.
    std::string slow_body_text() const;

    const Limits& limits() const { return limits_; }

private:
    void poll_loop();
    void work();
    // Whether the request was in a stream slot.
    bool serve(std::unique_ptr<Connection> conn);
    // Hands a connection back to the poll thread.
    void give_back(std::unique_ptr<Connection> conn);
    // Sets the body memory `conn` holds within the budget to `bytes`,
    // waiting for room (see budget_wait) if `may_wait`; false when none came.
    bool hold(Connection& conn, std::size_t bytes, bool may_wait = true);
    // Workers that may serve requests with a body longer than body_ahead, or
    // waiting for budget, at once.
    std::size_t stream_slots() const;
    // Counts `conn` among them if it is not yet; false when all are taken.
    bool take_stream_slot(Connection& conn);

    Limits limits_;
    SSL_CTX* ctx_ = nullptr;
    bool valid_ = true;
    int stop_fd_ = -1;  // an eventfd, readable once stopping
    int wake_fd_ = -1;  // an eventfd: connections given back to the poll thread
    std::atomic<bool> stopping_{false};
    std::thread poller_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable ready_cv_;
    std::deque<std::unique_ptr<Connection>> ready_;      // whole heads, for the workers
    std::size_t streaming_ = 0;  // workers in stream slots (see stream_slots)
    std::vector<std::unique_ptr<Connection>> returned_;  // for the poll thread

    std::mutex budget_mutex_;
    std::condition_variable budget_cv_;
    std::size_t budget_used_ = 0;
    bool grower_waits_ = false;  // a request holding body memory waits for more
};

}  // namespace vgf::https_server
