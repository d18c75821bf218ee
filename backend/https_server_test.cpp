// The HTTP server of the two server programs, with small limits, over plain
// HTTP and TLS on loopback: ports not shared, slow clients cut at the
// deadline, clients without a whole head cut and never in the way of a ready
// request, framing refused at once, bodies bounded whatever their encoding
// and within one memory budget that small bodies never wait for, bodies
// below the minimum rate cut, no internal names in replies, waiting clients
// cut at a stop while the request under way is answered.
#include "backend/https_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/tls_test_support.h"

namespace vgf::https_server {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

// `data` gzip-compressed.
std::string gzip_of(const std::string& data) {
    std::string out(data.size() / 2 + 1024, '\0');
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool whole = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(whole ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

// Small limits; each test changes what it is about.
Limits small_limits() {
    Limits limits;
    limits.workers = 2;
    limits.head_timeout = 500ms;
    limits.request_deadline = 500ms;
    limits.read_timeout = 5s;
    limits.write_timeout = 5s;
    limits.keep_alive_timeout = 1s;
    limits.max_body = 1024;
    limits.max_head = 4096;
    limits.max_request_line = 1024;
    return limits;
}

class HttpsServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);  // as the programs do: TLS writes to a closed peer
        pki_ = new ts::TestPki();
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // Serving /ping (GET), /echo (POST and DELETE: the body's size) and what
    // `more` adds, on 127.0.0.1.
    std::unique_ptr<Server> serve(const Limits& limits, bool tls = false,
                                  const std::function<void(Server&)>& more = nullptr) {
        auto server = tls ? std::make_unique<Server>(limits, pki_->path("server.pem"),
                                                     pki_->path("server.key"))
                          : std::make_unique<Server>(limits);
        EXPECT_TRUE(server->is_valid());
        server->Get("/ping", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("pong", "text/plain");
        });
        Server* s = server.get();
        const auto echo = [s](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
            std::string body;
            if (s->read_body(req, res, reader, body)) res.set_content(std::to_string(body.size()), "text/plain");
        };
        server->Post("/echo", echo);
        server->Delete("/echo", echo);
        if (more) more(*server);
        port_ = server->bind("127.0.0.1", 0);
        EXPECT_GT(port_, 0);
        server->start();
        return server;
    }

    // GET `path` by a well-behaved client with generous time-outs.
    httplib::Result get(bool tls, const std::string& path = "/ping") { return client(tls)->Get(path); }

    // A well-behaved client with generous time-outs.
    std::unique_ptr<httplib::ClientImpl> client(bool tls) {
        std::unique_ptr<httplib::ClientImpl> client;
        if (tls) {
            auto ssl = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
            ssl->set_ca_cert_path(pki_->path("ca.pem").c_str());
            ssl->enable_server_certificate_verification(true);
            client = std::move(ssl);
        } else {
            client = std::make_unique<httplib::ClientImpl>("127.0.0.1", port_);
        }
        client->set_connection_timeout(10s);
        client->set_read_timeout(10s);
        client->set_write_timeout(10s);
        return client;
    }

    static ts::TestPki* pki_;
    int port_ = 0;
};
ts::TestPki* HttpsServerTest::pki_ = nullptr;

TEST_F(HttpsServerTest, PortInUseIsRefusedAndFreeAgainAfterAStop) {
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    auto first = serve(small_limits());
    ASSERT_TRUE(get(false));
    Server second(small_limits());
    EXPECT_EQ(second.bind("127.0.0.1", port_), -1);
    // Nor does a socket that asks to share the port get it.
    const int sharer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(sharer, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(sharer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sharer);

    first->stop_and_wait();
    // Connections of the first server may linger; the port is free.
    EXPECT_EQ(second.bind("127.0.0.1", port_), port_);
}

// More trickling clients than workers: each is cut at its deadline, and a
// request of a well-behaved client is answered.
TEST_F(HttpsServerTest, TricklingClientsAreCutAtTheDeadline) {
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    struct Case {
        const char* what;
        bool tls;
        std::string prefix;  // sent at once
        std::string bytes;   // then a byte at a time, never ending
    };
    const Case cases[] = {
        {"request head", false, "", "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4000, 'a')},
        {"body", false, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
         std::string(1000, 'b')},
        {"TLS handshake", true, "", std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, 'c')},
    };
    for (const Case& c : cases) {
        auto server = serve(small_limits(), c.tls);
        // Before a deadline, each would hold a worker as long as it sends.
        ts::Tricklers slow(port_, 3, c.bytes, 100ms, 30s, c.prefix);
        ASSERT_TRUE(slow.all_connected()) << c.what;
        const auto res = get(c.tls);
        ASSERT_TRUE(res) << c.what << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->body, "pong") << c.what;
        EXPECT_TRUE(slow.wait_cut(3, 20s)) << c.what << ": " << slow.cut() << " cut";
    }
}

TEST_F(HttpsServerTest, BodiesAndHeadsStayWithinTheLimits) {
    // 64 KiB of zeros, gzip-compressed to a few hundred bytes.
    const std::string gzip = gzip_of(std::string(64 * 1024, '\0'));
    ASSERT_FALSE(gzip.empty());
    auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n";
    std::string many_headers = ping;
    for (int i = 0; i < 100; ++i) many_headers += "X-Header-" + std::to_string(i) + ": " + std::string(80, 'h') + "\r\n";

    struct Case {
        const char* what;
        std::string request;  // sent whole; the client then waits for the server to close
        std::string reply;    // what the server's reply holds ("" for none)
        int replies;          // status lines it holds
    };
    const Case cases[] = {
        {"chunked within the limit", chunked + chunk(std::string(600, 'a')) + chunk(std::string(400, 'a')) + "0\r\n\r\n",
         "\r\n\r\n1000", 1},
        // The rest of the body never comes: the refusal does not wait for it.
        {"chunked over the limit", chunked + chunk(std::string(600, 'a')) + chunk(std::string(600, 'a')),
         "HTTP/1.1 413", 1},
        {"declared length over the limit", post + "Content-Length: 2048\r\n\r\n" + std::string(2048, 'a'),
         "HTTP/1.1 413", 1},
        {"gzip that inflates past the limit",
         post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip.size()) + "\r\n\r\n" + gzip,
         "HTTP/1.1 413", 1},
        {"endless chunk-size line", chunked + std::string(8192, 'f'), "HTTP/1.1 400", 1},
        {"endless head", many_headers, "HTTP/1.1 431", 1},
        {"endless request line", "GET /" + std::string(100 * 1024, 'a'), "HTTP/1.1 414", 1},
        {"request line over its limit", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414", 1},
        // Framing that two readers could take two ways is refused.
        {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 400", 1},
        {"a length and a transfer coding",
         post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("abcd") + "0\r\n\r\n",
         "HTTP/1.1 400", 1},
        {"a transfer coding other than chunked",
         post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk("abcd") + "0\r\n\r\n", "HTTP/1.1 400", 1},
        {"a length that is no number", post + "Content-Length: 4, 4\r\n\r\nabcd", "HTTP/1.1 400", 1},
        {"the same length twice", post + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nabcd",
         "\r\n\r\n4", 1},
        // Refused without waiting for a body that never comes.
        {"huge declared length", post + "Content-Length: 100000000000000000000\r\n\r\n", "HTTP/1.1 413", 1},
        {"declared length over the limit, body awaited",
         post + "Expect: 100-continue\r\nContent-Length: 2048\r\n\r\n", "HTTP/1.1 413", 1},
        // The body of a GET is not a second request.
        {"GET with a body", ping + "Content-Length: 33\r\n\r\n" + "GET /ping HTTP/1.1\r\nHost: y\r\n\r\n",
         "pong", 1},
        {"body for no handler",
         "POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("a") + "0\r\n\r\n" + ping +
             "\r\n",
         "HTTP/1.1 404", 1},
        {"PRI with a body", "PRI * HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("hello"),
         "HTTP/1.1 400", 1},
        // What a NUL, an escape or a space would let slip past the framing.
        {"a NUL in a transfer coding",
         post + "Transfer-Encoding: chunked" + std::string(1, '\0') + "gzip\r\n\r\n" + chunk("abcd") + "0\r\n\r\n",
         "HTTP/1.1 400", 1},
        {"a NUL in a length", post + "Content-Length: 4" + std::string(1, '\0') + "99\r\n\r\nabcd", "HTTP/1.1 400", 1},
        {"an escaped NUL in a transfer coding",
         post + "Transfer-Encoding: chunked%00gzip\r\n\r\n" + chunk("abcd") + "0\r\n\r\n", "HTTP/1.1 400", 1},
        {"an escaped NUL in another header", post + "X-Token: a%00b\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 400", 1},
        {"an escaped length", post + "Content-Length: %34\r\n\r\nabcd", "HTTP/1.1 400", 1},
        {"a space before the colon", post + "Content-Length : 4\r\n\r\nabcd", "HTTP/1.1 400", 1},
        // A request without a length has no body, and no waiting for one.
        {"POST without a length", post + "\r\n", "HTTP/1.1 411", 1},
        {"POST with an empty length", post + "Content-Length: \r\n\r\n", "HTTP/1.1 411", 1},
        {"DELETE without a length", "DELETE /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "\r\n\r\n0", 1},
    };
    {
        // No waiting out a time-out: each is answered and closed at once.
        Limits limits = small_limits();
        limits.request_deadline = 60s;
        limits.read_timeout = 60s;
        auto server = serve(limits);
        for (const Case& c : cases) {
            const int fd = ts::connect_loopback(port_);
            ASSERT_GE(fd, 0) << c.what;
            ASSERT_TRUE(ts::send_all(fd, c.request)) << c.what;
            bool closed = false;
            const std::string reply = ts::read_until_closed(fd, 10s, &closed);
            ::close(fd);
            EXPECT_TRUE(closed) << c.what << ": " << reply;
            EXPECT_NE(reply.find(c.reply), std::string::npos) << c.what << ": " << reply;
            std::size_t lines = 0;
            for (std::size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1))
                ++lines;
            EXPECT_EQ(lines, static_cast<std::size_t>(c.replies)) << c.what << ": " << reply;
        }
    }
}

// The head limits of the defaults, exactly: a line at its limit passes, a
// byte more is refused.
TEST_F(HttpsServerTest, HeadLimitsAreAppliedAsDocumented) {
    const Limits defaults;
    ASSERT_EQ(defaults.max_header_line, 8192u);
    ASSERT_EQ(defaults.max_request_line, 8192u);
    ASSERT_EQ(defaults.max_head, 65536u);
    // A header line of `size` bytes, its CRLF included.
    auto header = [](std::size_t size, char name = 'a') {
        return std::string("X-") + name + ": " + std::string(size - 7, 'v') + "\r\n";
    };
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // A head of `size` bytes, its blank line included, of lines under the line limit.
    auto head_of = [&](std::size_t size) {
        std::string head = ping;
        for (char name = 'a'; head.size() + 2 + 8000 <= size; ++name) head += header(8000, name);
        return head + header(size - head.size() - 2, 'z') + "\r\n";
    };
    // A request line of `size` bytes, its CRLF included.
    auto request_line = [](std::size_t size) {
        return "GET /" + std::string(size - 16, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"header line at the limit", ping + header(8192) + "\r\n", "HTTP/1.1 200"},
        {"header line a byte over", ping + header(8193) + "\r\n", "HTTP/1.1 431"},
        {"header line of 64 KiB", ping + header(65000) + "\r\n", "HTTP/1.1 431"},
        {"head at the limit", head_of(65536), "HTTP/1.1 200"},
        {"head a byte over", head_of(65537), "HTTP/1.1 431"},
        {"request line at the limit", request_line(8192), "HTTP/1.1 404"},
        {"request line a byte over", request_line(8193), "HTTP/1.1 414"},
    };
    auto server = serve(defaults);
    for (const Case& c : cases) {
        const int fd = ts::connect_loopback(port_);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(ts::send_all(fd, c.request)) << c.what;
        const std::string reply = ts::read_until_closed(fd, 10s);
        ::close(fd);
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << ": " << reply.substr(0, 100);
    }
}

// More clients than workers send a whole head and then withhold or trickle
// the body: none holds a worker, and requests with and without a body are
// answered while they wait. The client's time-outs only keep a hang from
// hanging the test: the waiting clients would hold the workers for minutes.
TEST_F(HttpsServerTest, BodiesThatHaveNotArrivedHoldNoWorker) {
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const std::string length = post + "Content-Length: 100\r\n\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string prefix;   // sent at once
        std::string trickle;  // then a byte at a time ("": nothing more)
        std::size_t body_ahead;
    };
    const Case cases[] = {
        {"withheld", length, "", 64 * 1024},
        {"trickling", length, std::string(100, 'b'), 64 * 1024},
        {"withheld chunks", chunked + "64\r\n" + std::string(50, 'c'), "", 64 * 1024},
        {"trickling chunks", chunked, "1\r\nc\r\n", 64 * 1024},
        {"awaiting 100-continue", post + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n", "", 64 * 1024},
        // Past body_ahead, each takes a worker, but not the last one.
        {"withheld past body_ahead", length + std::string(20, 'b'), "", 16},
    };
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            if (tls && !c.trickle.empty()) continue;
            const std::string what = std::string(c.what) + (tls ? " over TLS" : "");
            Limits limits = small_limits();
            limits.workers = 2;
            limits.request_deadline = 120s;
            limits.read_timeout = 120s;
            limits.body_ahead = c.body_ahead;
            auto server = serve(limits, tls);
            // Six waiting clients: each would hold a worker for 120 s.
            std::vector<std::unique_ptr<ts::TlsClient>> tls_clients;
            std::vector<int> withholders;
            std::unique_ptr<ts::Tricklers> tricklers;
            for (int i = 0; i < 6 && c.trickle.empty(); ++i) {
                if (tls) {
                    tls_clients.push_back(std::make_unique<ts::TlsClient>(port_, pki_->path("ca.pem")));
                    ASSERT_TRUE(tls_clients.back()->send(c.prefix)) << what;
                } else {
                    withholders.push_back(ts::connect_loopback(port_));
                    ASSERT_TRUE(ts::send_all(withholders.back(), c.prefix)) << what;
                }
            }
            if (!c.trickle.empty()) {
                tricklers = std::make_unique<ts::Tricklers>(port_, 6, c.trickle, 100ms, 60s, c.prefix);
                ASSERT_TRUE(tricklers->all_connected()) << what;
            }
            std::this_thread::sleep_for(200ms);  // their heads are in
            const auto res = get(tls);
            ASSERT_TRUE(res) << what << ": " << httplib::to_string(res.error());
            EXPECT_EQ(res->body, "pong") << what;
            // And a body that comes whole is read.
            const auto echo = client(tls)->Post("/echo", std::string(100, 'a'), "text/plain");
            ASSERT_TRUE(echo) << what << ": " << httplib::to_string(echo.error());
            EXPECT_EQ(echo->body, "100") << what;
            server->stop_and_wait();
            for (int w : withholders) ::close(w);
        }
    }
}

// A client that waits for "100 Continue" gets it once, then its reply.
TEST_F(HttpsServerTest, ExpectContinueIsAnsweredOnce) {
    auto server = serve(small_limits());
    const int fd = ts::connect_loopback(port_);
    ASSERT_TRUE(ts::send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                 "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
    std::string interim;
    char c = 0;
    while (interim.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) interim += c;
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(ts::send_all(fd, std::string(10, 'e')));
    const std::string reply = ts::read_until_closed(fd, 10s);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n10"), std::string::npos) << reply;
}

// Clients that have not sent a whole head are cut at head_timeout though
// every worker is busy, and a ready request is served while they wait.
TEST_F(HttpsServerTest, ClientsWithoutAWholeHeadHoldNoWorker) {
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    for (const bool tls : {false, true}) {
        Limits limits = small_limits();
        limits.workers = 1;
        limits.head_timeout = 1s;
        limits.request_deadline = 120s;  // a worker would wait these out
        limits.read_timeout = 120s;
        std::unique_ptr<Server> server;
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        server = serve(limits, tls, [&entered, released](Server& s) {
            s.Get("/slow", [&entered, released](const httplib::Request&, httplib::Response& res) {
                entered.set_value();
                released.wait();
                res.set_content("done", "text/plain");
            });
        });
        const std::string head_bytes =
            tls ? std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, 'c')
                : "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4000, 'a');
        auto silent_clients = [this] {
            std::vector<int> fds;
            for (int i = 0; i < 20; ++i) fds.push_back(ts::connect_loopback(port_));
            return fds;
        };

        auto under_way = std::async(std::launch::async, [this, tls] { return get(tls, "/slow"); });
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready) << tls;
        {
            // The one worker is busy.
            const std::vector<int> silent = silent_clients();
            ts::Tricklers slow(port_, 20, head_bytes, 100ms, 60s);
            ASSERT_TRUE(slow.all_connected()) << tls;
            const auto until = std::chrono::steady_clock::now() + 20s;
            for (int fd : silent) {
                ASSERT_GE(fd, 0);
                bool closed = false;
                const auto left = std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now());
                ts::read_until_closed(fd, std::max(left, std::chrono::seconds(1)), &closed);
                EXPECT_TRUE(closed) << tls;
                ::close(fd);
            }
            EXPECT_TRUE(slow.wait_cut(20, 10s)) << tls << ": " << slow.cut() << " cut";
        }
        release.set_value();
        const auto done = under_way.get();
        ASSERT_TRUE(done) << tls << ": " << httplib::to_string(done.error());
        EXPECT_EQ(done->body, "done") << tls;
        {
            const std::vector<int> silent = silent_clients();
            ts::Tricklers slow(port_, 20, head_bytes, 100ms, 60s);
            const auto res = get(tls);
            ASSERT_TRUE(res) << tls << ": " << httplib::to_string(res.error());
            EXPECT_EQ(res->body, "pong") << tls;
            for (int fd : silent)
                if (fd >= 0) ::close(fd);
        }
    }
}

// The bodies of all requests at once share one budget: past it a request
// waits for room, and is answered 503 when none comes in time.
TEST_F(HttpsServerTest, BodiesShareOneMemoryBudget) {
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n";
    const std::string body(1024, 'b');
    for (const bool room_comes : {false, true}) {
        Limits limits = small_limits();
        limits.workers = 4;
        limits.request_deadline = 60s;
        limits.read_timeout = 60s;
        limits.body_budget = 2048;  // two bodies
        limits.body_ahead = 0;      // read by the workers, within the budget
        limits.small_body = 0;
        limits.min_body_rate = 0;   // the holders pause as long as the test needs
        limits.budget_wait = room_comes ? 20s : 200ms;
        auto server = serve(limits);
        // Two bodies under way, a part of each sent.
        std::vector<int> holders;
        for (int i = 0; i < 2; ++i) {
            holders.push_back(ts::connect_loopback(port_));
            ASSERT_TRUE(ts::send_all(holders.back(), head + body.substr(0, 1000))) << room_comes;
        }
        std::this_thread::sleep_for(500ms);  // both read by now
        const int third = ts::connect_loopback(port_);
        ASSERT_TRUE(ts::send_all(third, head + body)) << room_comes;
        auto third_reply = std::async(std::launch::async, [third] {
            return ts::read_until_closed(third, 30s);
        });
        if (room_comes)
            std::this_thread::sleep_for(500ms);  // the third waits meanwhile
        else
            ASSERT_EQ(third_reply.wait_for(20s), std::future_status::ready);
        // One holder ends: its room is free again.
        ASSERT_TRUE(ts::send_all(holders[0], body.substr(1000))) << room_comes;
        EXPECT_NE(ts::read_until_closed(holders[0], 10s).find("\r\n\r\n1024"), std::string::npos) << room_comes;
        const std::string reply = third_reply.get();
        EXPECT_NE(reply.find(room_comes ? "\r\n\r\n1024" : "HTTP/1.1 503"), std::string::npos)
            << room_comes << ": " << reply;
        // And a next body is read.
        const int next = ts::connect_loopback(port_);
        ASSERT_TRUE(ts::send_all(next, head + body)) << room_comes;
        EXPECT_NE(ts::read_until_closed(next, 10s).find("\r\n\r\n1024"), std::string::npos) << room_comes;
        for (int fd : {holders[0], holders[1], third, next}) ::close(fd);
    }
}

// A request on /hold reads its body, tells `entered` and answers once
// `released` is ready: its body memory is held meanwhile.
std::function<void(Server&)> holding_route(std::promise<void>& entered, std::shared_future<void> released) {
    return [&entered, released](Server& s) {
        s.Post("/hold", [&s, &entered, released](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
            std::string body;
            if (!s.read_body(req, res, reader, body)) return;
            entered.set_value();
            released.wait();
            res.set_content(std::to_string(body.size()), "text/plain");
        });
    };
}

// Sends a byte every 100 ms on `fd` until it is cut or the object goes.
class ByteTrickle {
public:
    explicit ByteTrickle(int fd)
        : thread_([this, fd] {
              while (!stop_ && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
                  for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(10ms);
          }) {}
    ~ByteTrickle() {
        stop_ = true;
        thread_.join();
    }
    ByteTrickle(const ByteTrickle&) = delete;
    ByteTrickle& operator=(const ByteTrickle&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Limits whose minimum body rate (4 KiB/s: 2 KiB within each half second,
// the first within a second) is the only bound a slow body meets in a test.
Limits rate_limits() {
    Limits limits = small_limits();
    limits.workers = 4;
    limits.request_deadline = 60s;
    limits.read_timeout = 60s;
    limits.max_body = 40000;
    limits.body_budget = 40000;
    limits.small_body = 0;
    limits.budget_wait = 60s;
    limits.min_body_rate = 4096;
    limits.rate_window = 500ms;
    limits.rate_grace = 1000ms;
    return limits;
}

// A body that slows below the minimum rate after a fast start, or never
// reaches it, is cut however steadily it trickles: answered 408 once a
// worker reads it (closed unanswered before), and the budget it held is free
// for the next body at once.
TEST_F(HttpsServerTest, SlowBodiesAreCutAndGiveBackTheirMemory) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const std::string whole = post + "Connection: close\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'w');
    struct Case {
        const char* what;
        std::size_t body_ahead;
        std::string sent;   // at once, then a byte every 100 ms
        const char* reply;  // "" for none
    };
    const Case cases[] = {
        {"fast start, then a trickle, in a worker", 0,
         post + "Content-Length: 40000\r\n\r\n" + std::string(30000, 'a'), "HTTP/1.1 408"},
        {"a trickle from the start, in a worker", 0, post + "Content-Length: 40000\r\n\r\n", "HTTP/1.1 408"},
        {"chunks, fast, then a trickle, in a worker", 0,
         post + "Transfer-Encoding: chunked\r\n\r\n7530\r\n" + std::string(30000, 'c'), "HTTP/1.1 408"},
        {"fast start, then a trickle, before a worker", 64 * 1024,
         post + "Content-Length: 40000\r\n\r\n" + std::string(30000, 'a'), ""},
    };
    for (const Case& c : cases) {
        Limits limits = rate_limits();
        limits.body_ahead = c.body_ahead;
        auto server = serve(limits);
        const int slow = ts::connect_loopback(port_);
        ASSERT_TRUE(ts::send_all(slow, c.sent)) << c.what;
        bool closed = false;
        std::string reply;
        {
            ByteTrickle trickle(slow);
            std::this_thread::sleep_for(100ms);  // its memory is held
            // A body that needs all the budget: it waits until the slow one is cut.
            const int next = ts::connect_loopback(port_);
            ASSERT_TRUE(ts::send_all(next, whole)) << c.what;
            reply = ts::read_until_closed(slow, 10s, &closed);
            const std::string next_reply = ts::read_until_closed(next, 10s);
            EXPECT_NE(next_reply.find("\r\n\r\n40000"), std::string::npos) << c.what << ": " << next_reply;
            ::close(next);
        }
        ::close(slow);
        EXPECT_TRUE(closed) << c.what;
        if (*c.reply)
            EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.what << ": " << reply;
        else
            EXPECT_EQ(reply, "") << c.what;
    }
}

// Bodies above the minimum rate arrive whole: sent in pieces, and one that
// waits for budget room meanwhile (that wait is the server's, not the
// client's).
TEST_F(HttpsServerTest, BodiesAtAFairRateAreNotCut) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Limits limits = rate_limits();
    limits.body_ahead = 0;
    auto server = serve(limits, false, holding_route(entered, released));
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 40000\r\n\r\n";

    // Ten pieces of 4000 bytes, 20 ms apart.
    int fd = ts::connect_loopback(port_);
    ASSERT_TRUE(ts::send_all(fd, head));
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(ts::send_all(fd, std::string(4000, 'p'))) << i;
    }
    std::string reply = ts::read_until_closed(fd, 10s);
    EXPECT_NE(reply.find("\r\n\r\n40000"), std::string::npos) << reply;
    ::close(fd);

    // The whole budget held: the next body waits for room, longer than the
    // minimum rate would let a client be silent, and then comes on.
    const int holder = ts::connect_loopback(port_);
    ASSERT_TRUE(ts::send_all(holder, "POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 39000\r\n\r\n" +
                                         std::string(39000, 'h')));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    fd = ts::connect_loopback(port_);
    ASSERT_TRUE(ts::send_all(fd, head + std::string(100, 'p')));
    std::this_thread::sleep_for(2500ms);
    release.set_value();
    EXPECT_NE(ts::read_until_closed(holder, 10s).find("\r\n\r\n39000"), std::string::npos);
    ASSERT_TRUE(ts::send_all(fd, std::string(39900, 'p')));
    reply = ts::read_until_closed(fd, 10s);
    EXPECT_NE(reply.find("\r\n\r\n40000"), std::string::npos) << reply;
    for (int f : {holder, fd}) ::close(f);
}

// A request's deadline grows with its body at no more than the minimum rate,
// so a body that keeps to that rate is never cut by it; one that falls behind
// its deadline is answered 408 naming the rate, as one below the minimum rate is.
TEST_F(HttpsServerTest, ABodyBehindItsDeadlineIsAnswered408NamingTheRate) {
    EXPECT_LE(Limits{}.body_rate, Limits{}.min_body_rate);
    Limits limits = small_limits();
    limits.request_deadline = 1s;
    limits.read_timeout = 60s;
    limits.max_body = 40000;
    limits.body_ahead = 0;
    limits.min_body_rate = 0;  // the deadline alone
    limits.body_rate = 4096;
    auto server = serve(limits);
    const int slow = ts::connect_loopback(port_);
    ASSERT_TRUE(ts::send_all(slow, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" +
                                       std::string(2000, 'a')));
    std::string reply;
    {
        ByteTrickle trickle(slow);
        reply = ts::read_until_closed(slow, 10s);
    }
    ::close(slow);
    EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
    EXPECT_NE(reply.find("the request body came slower than 4 KiB/s and was cut"), std::string::npos) << reply;
}

// Bodies within small_body never wait for the budget: they are answered
// while another request holds all of it. One past it that would wait does so
// only in a worker of the long bodies, and with none free is refused at once,
// so that it never holds the workers the small ones need.
TEST_F(HttpsServerTest, SmallBodiesAreAnsweredWhileTheBudgetIsHeld) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Limits limits = rate_limits();
    limits.workers = 2;  // one for long bodies, one for the others
    limits.body_ahead = 1024;
    limits.small_body = 512;
    limits.max_body = 4096;
    limits.body_budget = 4096;
    limits.min_body_rate = 0;
    auto server = serve(limits, false, holding_route(entered, released));
    // Its body comes in two parts: the first past body_ahead takes it to the
    // worker of long bodies.
    const int holder = ts::connect_loopback(port_);
    ASSERT_TRUE(ts::send_all(holder, "POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4000\r\n\r\n" +
                                         std::string(2000, 'h')));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(ts::send_all(holder, std::string(2000, 'h')));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::string gzip = gzip_of(std::string(2000, 'z'));
    ASSERT_FALSE(gzip.empty());
    struct Case {
        const char* what;
        std::string request;
        const char* reply;
    };
    const Case cases[] = {
        {"a body that inflates past small_body", post + "Content-Encoding: gzip\r\nContent-Length: " +
                                                      std::to_string(gzip.size()) + "\r\n\r\n" + gzip,
         "HTTP/1.1 503"},
        {"a small body", post + "Content-Length: 100\r\n\r\n" + std::string(100, 's'), "\r\n\r\n100"},
        {"a small body in chunks", post + "Transfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 's') + "\r\n0\r\n\r\n",
         "\r\n\r\n100"},
    };
    for (const Case& c : cases) {
        const int fd = ts::connect_loopback(port_);
        ASSERT_TRUE(ts::send_all(fd, c.request)) << c.what;
        const std::string reply = ts::read_until_closed(fd, 10s);
        ::close(fd);
        EXPECT_NE(reply.find(c.reply), std::string::npos) << c.what << ": " << reply;
    }
    release.set_value();
    EXPECT_NE(ts::read_until_closed(holder, 10s).find("\r\n\r\n4000"), std::string::npos);
    ::close(holder);
}

// No reply names what went wrong inside: a multipart body where a whole one
// is read, and a handler that throws.
TEST_F(HttpsServerTest, RepliesToInternalFaultsNameNothingInside) {
    auto server = serve(small_limits(), false, [](Server& s) {
        s.Get("/throws", [](const httplib::Request&, httplib::Response&) -> void {
            throw std::runtime_error("secret internal detail");
        });
    });
    const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--b--\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"multipart body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: " + std::to_string(multipart.size()) + "\r\n\r\n" + multipart,
         "HTTP/1.1 415"},
        {"handler that throws", "GET /throws HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500"},
    };
    for (const Case& c : cases) {
        const int fd = ts::connect_loopback(port_);
        ASSERT_TRUE(ts::send_all(fd, c.request)) << c.what;
        const std::string reply = ts::read_until_closed(fd, 10s);
        ::close(fd);
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << ": " << reply;
        for (const char* inside : {"EXCEPTION_WHAT", "bad_function_call", "secret"})
            EXPECT_EQ(reply.find(inside), std::string::npos) << c.what << ": " << reply;
    }
}

// A stop cuts the clients that keep the server waiting, those in the queue
// too, and answers the request under way.
TEST_F(HttpsServerTest, StopCutsWaitingClientsAndAnswersTheRequestUnderWay) {
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    for (const bool tls : {false, true}) {
        Limits limits = small_limits();
        limits.workers = 3;
        limits.head_timeout = 120s;
        limits.request_deadline = 120s;
        limits.read_timeout = 120s;
        std::unique_ptr<Server> server;  // goes last: a handler left waiting is released first
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        server = serve(limits, tls, [&entered, released](Server& s) {
            s.Get("/slow", [&entered, released](const httplib::Request&, httplib::Response& res) {
                entered.set_value();
                released.wait();
                res.set_content("done", "text/plain");
            });
        });
        auto under_way = std::async(std::launch::async, [this, tls] { return get(tls, "/slow"); });
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready) << tls;
        // Silent clients: two hold the other workers, two wait in the queue.
        std::vector<int> silent;
        for (int i = 0; i < 4; ++i) silent.push_back(ts::connect_loopback(port_));

        auto stopped = std::async(std::launch::async, [&server] { server->stop_and_wait(); });
        std::this_thread::sleep_for(100ms);  // the stop is under way, or soon
        release.set_value();
        // Before the silent clients' 120 s are up.
        ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << tls;
        const auto res = under_way.get();
        ASSERT_TRUE(res) << tls << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->body, "done") << tls;
        for (int fd : silent) {
            ASSERT_GE(fd, 0);
            bool closed = false;
            ts::read_until_closed(fd, 10s, &closed);
            EXPECT_TRUE(closed) << tls;
            ::close(fd);
        }
    }
}

}  // namespace
}  // namespace vgf::https_server
