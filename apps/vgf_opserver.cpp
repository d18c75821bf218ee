// vgf-opserver: the operation service as an XML-RPC server over HTTPS (plain
// HTTP with -nossl, on loopback only). Answers POST requests on /RPC2; every
// other path is 404. Request heads and bodies are read side by side, and a
// request goes to a worker once its body is in (a body over 64 KiB: once that
// much of it is in), with a read time-out and a deadline for the whole
// request (see backend/https_server.h); a connection is closed after its one
// request. Requests are
// served at once, side by side; one tool runs at a time, as a child program
// (vgf-tool beside this program) in a process group of its own that is ended
// when it passes -toolseconds, so a call that starts a tool waits at most that
// long for the one before. Predictor code a user uploaded runs confined (see
// frame/confine.h); a host that cannot confine refuses to run it.
//
// Users come from the users file (see backend/rpcremote.h): the file named by
// RPCSERVER_USERDB, else users.csv of the -pemdir folder. SIGTERM stops
// taking requests and cuts the connections that wait on their client; a tool
// still running is ended with its group (SIGTERM, SIGKILL after a grace), the
// requests under way are finished (a call whose tool was ended gets a tool
// error line saying so), and the server exits with status 1 when it ended a
// tool. Each tool's temporary files, its run folders among them, lie in a
// folder of its own that is removed once the tool ended (see
// backend/tool_folders.h). A tool dies with the server; a server started
// after a killed one ends what its runs left running before it removes their
// folders, and then the users' folders of demo runs that have ended.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backend/https_server.h"
#include "backend/tool_folders.h"
#include "backend/rpcremote.h"
#include "backend/rpcserver.h"
#include "engine/tools.h"
#include "frame/backendversion.h"
#include "frame/confine.h"
#include "frame/errors.h"
#include "frame/program_file.h"
#include "pycompat/argparse.h"
#include "pycompat/pyformat.h"

namespace {

namespace ap = vgf::argparse;
namespace rs = vgf::rpcserver;

// 64 workers read and serve requests (one tool runs at a time); 10 s of
// silence while a request is due, 15 s for a whole request (more for a large
// body), 60 s to take a part of the reply; one request per connection; bodies
// up to 64 MiB (a predictor's source travels in one), 128 MiB of them at once
// (a request's values take a few times its body), waiting up to 10 s for room;
// bodies up to 64 KiB (calls such as isBusy) never wait for it, and a body
// slower than 32 KiB/s over 2 s is cut (the defaults of Limits).
const vgf::https_server::Limits kLimits{.workers = 64,
                                        .request_deadline = std::chrono::seconds(15),
                                        .read_timeout = std::chrono::seconds(10),
                                        .write_timeout = std::chrono::seconds(60),
                                        .keep_alive_timeout = std::chrono::seconds(10),
                                        .keep_alive_max = 1,
                                        .max_body = std::size_t{64} << 20,
                                        .body_budget = std::size_t{128} << 20,
                                        .budget_wait = std::chrono::seconds(10)};

ap::ArgumentParser make_parser() {
    ap::ArgumentParser parser({.prog = "vgf-opserver",
                               .description = "Syntaria(tm) RPC Server v" +
                                              vgf::py_repr(vgf::backendversion::VERSION)});
    parser.add_argument({.flags = {"-port"}, .default_value = 8081, .type = ap::Type::Int,
                         .help = "Listen on port"});
    parser.add_argument({.flags = {"-local"}, .action = ap::Action::StoreTrue, .help = "Run locally"});
    parser.add_argument({.flags = {"-nossl"}, .action = ap::Action::StoreTrue,
                         .help = "Runs on http instead of https"});
    parser.add_argument({.flags = {"-usersdir"}, .default_value = "users",
                         .help = "Location of the users directory (default=users)"});
    parser.add_argument({.flags = {"-pemdir"}, .default_value = "private",
                         .help = "Directory for SSL key files (default=private)"});
    parser.add_argument({.flags = {"-logdir"}, .default_value = "logs",
                         .help = "Syntaria logfile directory"});
    parser.add_argument({.flags = {"-toolseconds"}, .default_value = vgf::tool_child::kToolSeconds.count(),
                         .type = ap::Type::Int, .help = "Wall time limit of each tool in seconds"});
    parser.add_argument({.flags = {"-confine"}, .default_value = vgf::confine::format(vgf::confine::parse("on")),
                         .help = "Limits of uploaded predictor code: cpu=S,wall=S,memory=MB,processes=N,file=MB"});
    return parser;
}

// The tool program beside this one.
std::string tool_program() {
    return (std::filesystem::path(vgf::program_file()).parent_path() / "vgf-tool").string();
}

std::string users_db(const std::string& pemdir) {
    if (const char* env = std::getenv("RPCSERVER_USERDB"); env && *env) return env;
    return pemdir + "/users.csv";
}

int run(const std::vector<std::string>& words) {
    vgf::engine::register_engine_tools();
    ap::ArgumentParser parser = make_parser();
    const ap::Namespace args = parser.parse_args(words, std::cout, std::cerr);
    const bool local = args.get_bool("local");
    const bool nossl = args.get_bool("nossl");
    // Plain HTTP never leaves the machine.
    if (nossl && !local) return parser.print_error("-nossl is accepted only together with -local", std::cerr);
    const int64_t port = args.get_int("port");
    if (port < 0 || port > 65535) return parser.print_error("bad port " + std::to_string(port), std::cerr);

    const std::string logdir = args.get_str("logdir");
    std::filesystem::create_directories(logdir);
    const std::string myip = local ? "localhost" : "0.0.0.0";
    const std::string bind_address = local ? "127.0.0.1" : "0.0.0.0";

    // Only SIGTERM is handled, by sigwait below: blocked before any thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string usersdb = users_db(args.get_str("pemdir"));
    if (std::ifstream probe(usersdb); !probe) {
        std::cerr << "vgf-opserver: cannot read the users file " << usersdb << '\n';
        return 1;
    }
    vgf::tool_child::Settings tools{.program = tool_program()};
    const int64_t tool_seconds = args.get_int("toolseconds");
    if (tool_seconds <= 0) return parser.print_error("bad -toolseconds " + std::to_string(tool_seconds), std::cerr);
    tools.time_limit = std::chrono::seconds(tool_seconds);
    try {
        tools.confinement = vgf::confine::parse(args.get_str("confine"));
    } catch (const vgf::ValueError& e) {
        return parser.print_error(e.message(), std::cerr);
    }
    if (::access(tools.program.c_str(), X_OK) != 0) {
        std::cerr << "vgf-opserver: cannot run the tool program " << tools.program << '\n';
        return 1;
    }
    // What a killed server's runs left in their cgroups ends first; then the
    // folders of killed servers go (see tool_folders.h).
    vgf::confine::end_groups_of_ended_makers();
    // Each tool's temporary files in a folder of its own, removed once it ended.
    const auto folders = std::make_shared<vgf::tool_folders::Folders>();
    tools.folders = folders;
    // With nothing of theirs running, the folders of demo runs that ended
    // with their account service go (see rpcremote.h).
    vgf::rpcremote::remove_ended_demo_folders(args.get_str("usersdir"), usersdb);
    rs::init(logdir, std::make_shared<vgf::rpcremote::CsvUserDb>(usersdb, args.get_str("usersdir")));
    rs::run_tools_as_children(tools);

    std::cout << "Starting RPC server on: " << myip << ":" << port << std::endl;
    std::unique_ptr<vgf::https_server::Server> server;
    if (nossl) {
        server = std::make_unique<vgf::https_server::Server>(kLimits);
    } else {
        const std::string pemdir = args.get_str("pemdir");
        const std::string cert = pemdir + "/fullchain.pem", key = pemdir + "/privkey.pem";
        server = std::make_unique<vgf::https_server::Server>(kLimits, cert, key);
        if (!server->is_valid()) {
            std::cerr << "vgf-opserver: cannot use the certificate chain " << cert << " and key "
                      << key << '\n';
            return 1;
        }
    }

    // Guessed tokens are held back per client address.
    vgf::FailureLimit refused_tokens(vgf::rpcremote::token_failure_rules());
    // The body is read here, within the limit whatever its encoding.
    server->Post(vgf::rpcremote::RPC_PATH, [&](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& content_reader) {
        std::string body;
        if (!server->read_body(req, res, content_reader, body)) return;
        const vgf::rpcremote::HttpReply reply =
            vgf::rpcremote::dispatch_from(body, req.remote_addr, refused_tokens);
        res.status = reply.status;
        if (reply.status != 200) {
            res.set_header("Retry-After", std::to_string(reply.retry_after));
            res.set_content(reply.body, "text/plain");
            return;
        }
        res.set_content(reply.body, "text/xml");
    });

    const int bound = server->bind(bind_address, static_cast<int>(port));
    if (bound <= 0) {
        std::cerr << "vgf-opserver: cannot listen on " << bind_address << " port " << port << '\n';
        return 1;
    }
    const std::string where = myip + ":" + std::to_string(bound);

    server->start();
    std::cout << "RPC server running on: " << where << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // The running tool is ended first, so that no request waits on it.
    const bool running = rs::isBusy();
    bool cut = false;
    try {
        rs::signalhandler(signal_number);
    } catch (const vgf::SystemExit&) {
        cut = running;  // its caller never learns the end: a cut run
    }
    server->stop_and_wait();
    while (rs::waitIdle(1.0)) {
    }
    folders->finish();
    if (cut) return 1;
    std::cout << "Terminating RPC server running on: " << where << std::endl;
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
        std::cerr << "vgf-opserver: " << vgf::format_exception_only(e) << '\n';
        return 1;
    }
}
