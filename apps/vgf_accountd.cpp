// vgf-accountd: the account service of the cloud API over HTTPS, for the
// cloud-mode tests and for anyone who wants a shared service. The requests are
// answered by the same handlers as the in-process service (backend/accountd.h).
//
// Binds 127.0.0.1 unless told otherwise; with port 0 the system picks the
// port. Once listening, the port number is printed alone on the first line of
// standard output. Runs until SIGINT, SIGTERM or SIGHUP, then cuts the open
// connections and removes its data folder. Status 1 when the certificate,
// key, users file or address cannot be used; 2 for bad options.
//
// Each connection has a worker of its own (up to kWorkers) and a read
// time-out, so idle or slow clients hold up neither others nor the stop.
// Request bodies are streamed: an upload goes to disk as it arrives.
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/accountd.h"
#include "backend/transport.h"
#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "pycompat/logging.h"

namespace {

namespace ap = vgf::argparse;
namespace http = vgf::http;

// Connections served at once; more wait for a free worker.
constexpr std::size_t kWorkers = 64;
// Seconds a connection may stay silent while a request is due, and may take
// to accept a part of the reply.
constexpr time_t kReadTimeout = 10;
constexpr time_t kWriteTimeout = 10;
// Seconds an idle kept-alive connection is kept.
constexpr time_t kKeepAliveTimeout = 5;

ap::ArgumentParser make_parser() {
    ap::ArgumentParser parser(
        {.prog = "vgf-accountd",
         .description = "Serves the account service of the cloud API over HTTPS. Prints the "
                        "port it listens on as the first line of standard output."});
    parser.add_argument({.flags = {"--port"}, .default_value = 0, .type = ap::Type::Int,
                         .help = "port to listen on; 0 lets the system choose"});
    parser.add_argument({.flags = {"--bind"}, .default_value = "127.0.0.1",
                         .help = "address to listen on"});
    parser.add_argument({.flags = {"--cert"}, .required = true,
                         .help = "server certificate chain (PEM)"});
    parser.add_argument({.flags = {"--key"}, .required = true, .help = "server private key (PEM)"});
    parser.add_argument({.flags = {"--users"},
                         .help = "users file: one 'EMAIL MD5-OF-PASSWORD' pair per line; "
                                 "refused unless private to its owner (chmod 600)"});
    parser.add_argument({.flags = {"--datadir"},
                         .help = "folder in which the private data folder is made "
                                 "(default: the system temporary folder)"});
    parser.add_argument({.flags = {"--rpcport"}, .type = ap::Type::Int,
                         .help = "operation-server port reported by startrpc "
                                 "(default: startrpc is answered 503)"});
    parser.add_argument({.flags = {"--usersdir"},
                         .help = "folder of the users' folders, shared with vgf-opserver "
                                 "(default: inside the private data folder)"});
    parser.add_argument({.flags = {"--opserver-users"},
                         .help = "users file kept for vgf-opserver: the users whose operation "
                                 "server was started"});
    parser.add_argument({.flags = {"--quota-mb"}, .default_value = 1024, .type = ap::Type::Int,
                         .help = "storage quota per user, in MiB (default: 1024)"});
    parser.add_argument({.flags = {"--busy"}, .default_value = 0, .type = ap::Type::Int,
                         .help = "answer this many startrpc requests with 529 (service full)"});
    parser.add_argument({.flags = {"--key-server"},
                         .help = "server name written into the key of a login reply"});
    parser.add_argument({.flags = {"--key-port"}, .type = ap::Type::Int,
                         .help = "port written into the key of a login reply"});
    parser.add_argument({.flags = {"--no-demo"}, .action = ap::Action::StoreTrue,
                         .help = "refuse logins to the built-in demo account"});
    parser.add_argument({.flags = {"-v", "--verbose"}, .action = ap::Action::Count,
                         .default_value = 0,
                         .help = "log each request (method, path, status) on standard error"});
    return parser;
}

http::Request to_request(const httplib::Request& req, const std::string& authority) {
    http::Request out;
    out.method = req.method;
    out.url = "https://" + authority + req.path;
    for (const auto& [name, value] : req.params) out.query.emplace_back(name, value);
    for (const auto& [name, value] : req.headers) {
        // cpp-httplib's own entries, not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT")
            continue;
        out.headers.emplace_back(name, value);
    }
    return out;
}

// Shuts down every connection accepted on `port`, so that workers waiting on
// a client return at once.
void cut_connections(int port) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        int fd = -1;
        try {
            fd = std::stoi(it->path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        int local = 0;
        if (addr.ss_family == AF_INET)
            local = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
        else if (addr.ss_family == AF_INET6)
            local = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
        if (local == port) ::shutdown(fd, SHUT_RDWR);
    }
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

void to_reply(const http::Response& reply, httplib::Response& res) {
    res.status = reply.status;
    std::string content_type = "application/json";
    for (const auto& [name, value] : reply.headers) {
        if (same_name(name, "Content-Type"))
            content_type = value;
        else if (!same_name(name, "Content-Length"))
            res.set_header(name, value);
    }
    res.set_content(reply.body, content_type);
}

int run(const std::vector<std::string>& words) {
    const ap::Namespace args = make_parser().parse_args(words, std::cout, std::cerr);

    if (args.get_int("verbose") > 0) {
        vgf::logging::root().add_handler(std::make_shared<vgf::logging::StderrHandler>());
        vgf::logging::get_logger("syntaria.accountd").set_level(vgf::logging::DEBUG);
    }

    vgf::accountd::Options options;
    if (!args.is_none("datadir")) options.parent_dir = args.get_str("datadir");
    if (!args.is_none("usersdir")) options.users_root = args.get_str("usersdir");
    if (!args.is_none("opserver_users")) options.opserver_users = args.get_str("opserver_users");
    if (!args.is_none("rpcport")) options.rpcport = args.get_int("rpcport");
    if (!args.is_none("key_server")) options.key_server = args.get_str("key_server");
    if (!args.is_none("key_port")) options.key_port = args.get_int("key_port");
    options.demo_enabled = !args.get_bool("no_demo");
    const int64_t port = args.get_int("port");
    if (port < 0 || port > 65535) {
        std::cerr << "vgf-accountd: bad port " << port << '\n';
        return 2;
    }
    const int64_t quota_mb = args.get_int("quota_mb");
    if (quota_mb < 0 || quota_mb > (int64_t{1} << 43)) {
        std::cerr << "vgf-accountd: bad quota " << quota_mb << " MiB\n";
        return 2;
    }
    options.quota_bytes = static_cast<std::uint64_t>(quota_mb) << 20;

    auto service = std::make_shared<vgf::accountd::AccountService>(options);
    if (!args.is_none("users")) service->load_users_file(args.get_str("users"));
    if (args.get_int("busy") > 0)
        service->inject_status("startrpc", 529, static_cast<int>(args.get_int("busy")));

    // Signals are taken by sigwait below: blocked here, before any thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string cert = args.get_str("cert");
    const std::string key = args.get_str("key");
    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) {
        std::cerr << "vgf-accountd: cannot use the certificate " << cert << " and key " << key
                  << '\n';
        return 1;
    }
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_read_timeout(kReadTimeout, 0);
    server.set_write_timeout(kWriteTimeout, 0);
    server.set_keep_alive_timeout(kKeepAliveTimeout);

    const std::string bind = args.get_str("bind");
    int bound = 0;
    if (port == 0)
        bound = server.bind_to_any_port(bind.c_str());
    else if (server.bind_to_port(bind.c_str(), static_cast<int>(port)))
        bound = static_cast<int>(port);
    if (bound <= 0) {
        std::cerr << "vgf-accountd: cannot listen on " << bind << " port " << port << '\n';
        return 1;
    }
    const std::string authority =
        (bind.find(':') != std::string::npos ? "[" + bind + "]" : bind) + ":" +
        std::to_string(bound);

    auto serve = [service, authority](const httplib::Request& req, httplib::Response& res) {
        to_reply(service->handle(to_request(req, authority)), res);
    };
    // Bodies are read only as far as the service asks, straight to disk.
    auto serve_body = [service, authority](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& content_reader) {
        bool read_all = false;
        const vgf::accountd::BodyReader read_body = [&](const vgf::accountd::UploadSink& sink) {
            if (!req.is_multipart_form_data()) return true;  // no file part
            read_all = content_reader(
                [&](const httplib::MultipartFormData& part) {
                    return sink.part(part.name, part.filename);
                },
                [&](const char* data, std::size_t size) { return sink.data(data, size); });
            return read_all;
        };
        to_reply(service->handle_streamed(to_request(req, authority), read_body), res);
        // What is left of the body is not a next request.
        if (!read_all) res.set_header("Connection", "close");
    };
    server.Get(".*", serve);
    server.Post(".*", serve_body);
    server.Put(".*", serve_body);
    server.Patch(".*", serve_body);
    server.Delete(".*", serve_body);
    server.Delete(".*", serve);  // one without a body

    std::promise<void> stopped;
    std::future<void> listening_ended = stopped.get_future();
    std::thread listener([&server, &stopped] {
        server.listen_after_bind();
        stopped.set_value();
    });
    // A stop before the accept loop runs would be lost.
    while (!server.is_running() &&
           listening_ended.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    std::cout << bound << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    // Until the workers are done: connections of the moment, and of the
    // queue, end without waiting for their clients.
    do cut_connections(bound);
    while (listening_ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    listener.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        return run(words);
    } catch (const vgf::SystemExit& e) {
        return e.code.value_or(0);
    } catch (const std::exception& e) {
        std::cerr << "vgf-accountd: " << vgf::format_exception_only(e) << '\n';
        return 1;
    }
}
