// vgf-accountd: the account service of the cloud API over HTTPS, for the
// cloud-mode tests and for anyone who wants a shared service. The requests are
// answered by the same handlers as the in-process service (backend/accountd.h).
//
// Binds 127.0.0.1 unless told otherwise; with port 0 the system picks the
// port. Once listening, the port number is printed alone on the first line of
// standard output. Runs until SIGINT, SIGTERM or SIGHUP, then cuts the open
// connections, ends its demo sessions (their folders under --usersdir go) and
// removes its data folder. Status 1 when the certificate,
// key, users file or address cannot be used; 2 for bad options. Failed logins
// are logged on standard error (e-mail, address, counts; never a password).
//
// Request heads are read side by side and cut a few seconds after the accept,
// and so are bodies up to 64 KiB (the first 64 KiB of a longer one); then the
// request goes to a worker (up to kLimits.workers), with a read time-out and a
// deadline for the rest of the request (backend/https_server.h), so idle or
// slow clients hold up neither others nor the stop. Bodies are streamed: an
// upload goes to disk as it arrives, a download is read from its file as it
// is sent.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/accountd.h"
#include "backend/https_server.h"
#include "backend/transport.h"
#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "pycompat/logging.h"

namespace {

namespace ap = vgf::argparse;
namespace http = vgf::http;

// 64 workers; 10 s of silence while a request is due (the whole request
// has --request-deadline), 10 s to take a part of the reply; an idle
// kept-alive connection is kept 5 s.
const vgf::https_server::Limits kLimits{.workers = 64,
                                        .read_timeout = std::chrono::seconds(10),
                                        .write_timeout = std::chrono::seconds(10),
                                        .keep_alive_timeout = std::chrono::seconds(5)};
// Bytes of a download read from its file at a time.
constexpr std::size_t kDownloadPiece = 64 * 1024;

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
                         .help = "users file: 'EMAIL MD5-OF-PASSWORD [USERID]' per line; "
                                 "refused unless private to its owner (chmod 600); user ids "
                                 "and password changes are written to it"});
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
                         .help = "storage quota per user, in MiB, tool outputs at the "
                                 "operation server included (default: 1024)"});
    parser.add_argument({.flags = {"--busy"}, .default_value = 0, .type = ap::Type::Int,
                         .help = "answer this many startrpc requests with 529 (service full)"});
    parser.add_argument({.flags = {"--request-deadline"}, .default_value = 15,
                         .type = ap::Type::Int,
                         .help = "seconds a client has for a whole request, TLS handshake and "
                                 "body included (a large body earns more); default: 15"});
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

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The reply; its body is read from `file` as it is sent, when there is one.
void to_reply(const http::Response& reply, httplib::Response& res,
              const std::shared_ptr<vgf::accountd::ReplyFile>& file = nullptr) {
    res.status = reply.status;
    std::string content_type = "application/json";
    for (const auto& [name, value] : reply.headers) {
        if (same_name(name, "Content-Type"))
            content_type = value;
        else if (!same_name(name, "Content-Length"))
            res.set_header(name, value);
    }
    if (!file) {
        res.set_content(reply.body, content_type);
        return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(file->size()), content_type,
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::string piece(std::min(length, kDownloadPiece), '\0');
            try {
                piece.resize(file->read_at(offset, piece.data(), piece.size()));
            } catch (const std::exception&) {
                return false;
            }
            // A file cut short since it was opened ends the reply early.
            return !piece.empty() && sink.write(piece.data(), piece.size());
        });
}

int run(const std::vector<std::string>& words) {
    const ap::Namespace args = make_parser().parse_args(words, std::cout, std::cerr);

    // Failed logins always; each request with -v.
    vgf::logging::root().add_handler(std::make_shared<vgf::logging::StderrHandler>());
    vgf::logging::get_logger("syntaria.accountd")
        .set_level(args.get_int("verbose") > 0 ? vgf::logging::DEBUG : vgf::logging::INFO);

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
    vgf::https_server::Limits limits = kLimits;
    const int64_t deadline = args.get_int("request_deadline");
    if (deadline < 1 || deadline > 86400) {
        std::cerr << "vgf-accountd: bad request deadline " << deadline << " s\n";
        return 2;
    }
    limits.request_deadline = std::chrono::seconds(deadline);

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
    vgf::https_server::Server server(limits, cert, key);
    if (!server.is_valid()) {
        std::cerr << "vgf-accountd: cannot use the certificate " << cert << " and key " << key
                  << '\n';
        return 1;
    }

    const std::string bind = args.get_str("bind");
    const int bound = server.bind(bind, static_cast<int>(port));
    if (bound <= 0) {
        std::cerr << "vgf-accountd: cannot listen on " << bind << " port " << port << '\n';
        return 1;
    }
    const std::string authority =
        (bind.find(':') != std::string::npos ? "[" + bind + "]" : bind) + ":" +
        std::to_string(bound);

    // Without a body; a download's file is sent as it is read.
    auto serve = [service, authority](const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<vgf::accountd::ReplyFile> file;
        const http::Response reply = service->handle_streamed(
            to_request(req, authority), [](const vgf::accountd::UploadSink&) { return true; },
            &file, req.remote_addr);
        to_reply(reply, res, file);
    };
    // Bodies are read only as far as the service asks, straight to disk; one
    // cut for coming too slowly is answered 408, naming the rate.
    auto serve_body = [service, authority, slow = server.slow_body_text()](
                          const httplib::Request& req, httplib::Response& res,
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
        http::Response reply =
            service->handle_streamed(to_request(req, authority), read_body, nullptr, req.remote_addr);
        if (!read_all && vgf::https_server::Server::body_too_slow()) reply = vgf::accountd::error_reply(408, slow);
        to_reply(reply, res);
        // What is left of the body is not a next request.
        if (!read_all) {
            res.set_header("Connection", "close");
            vgf::https_server::Server::close_after_reply();
        }
    };
    server.Get(".*", serve);
    server.Post(".*", serve_body);
    server.Put(".*", serve_body);
    server.Patch(".*", serve_body);
    server.Delete(".*", serve_body);
    server.Delete(".*", serve);  // one without a body

    server.start();
    std::cout << bound << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // Connections of the moment, and of the queue, end without waiting for
    // their clients.
    server.stop_and_wait();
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
