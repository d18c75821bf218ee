// The operation server as a user runs it: its options and refusals over plain
// HTTP on loopback, and cloud runs of veltrane through vgf-accountd and
// vgf-opserver over TLS with a throw-away CA.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "backend/tls_test_support.h"
#include "backend/xmlrpc.h"
#include "frame/exit_codes.h"
#include "frame/terminal_text.h"
#include "frame/test_support.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"

namespace {

namespace fs = std::filesystem;
namespace ts = vgf::testing_support;

// vgf-opserver in the background in `cwd`, its standard output and error in
// files there; stopped with SIGTERM when the object goes.
class Opserver {
public:
    Opserver(const fs::path& cwd, std::vector<std::string> args, const ts::EnvChanges& env = {})
        : out_(cwd / "opserver.out"), err_(cwd / "opserver.err") {
        args.insert(args.begin(), VGF_OPSERVER_BIN);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (std::none_of(env.begin(), env.end(), [&](const auto& c) { return entry.rfind(c.first + "=", 0) == 0; }))
                env_strings.push_back(entry);
        }
        for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, VGF_OPSERVER_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The running line names the port; the bound only keeps a broken
        // program from hanging the test.
        const std::string mark = "RPC server running on: ";
        for (int i = 0; pid_ > 0 && i < 6000; ++i) {
            const std::string text = ts::read_file(out_);
            if (const size_t at = text.find(mark); at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = std::stoi(text.substr(text.find(':', at + mark.size()) + 1));
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Opserver() { stop(); }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string out() const { return ts::read_file(out_); }
    std::string err() const { return ts::read_file(err_); }
    // SIGTERM, then the exit status; the status of a server that ended by
    // itself before it ran; -1 when there is none.
    int stop() {
        if (pid_ <= 0) return exit_status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    int port_ = 0;
    int exit_status_ = -1;
};

std::string call(const std::string& method, const std::string& params = "") {
    return "<?xml version='1.0'?><methodCall><methodName>" + method + "</methodName><params>" +
           params + "</params></methodCall>";
}
std::string param(const std::string& text) { return "<param><value><string>" + text + "</string></value></param>"; }

class OpserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        fs::create_directories(dir_ / "private");
        std::ofstream(dir_ / "private" / "users.csv") << "token,userid,userdir,email,key\n"
                                                      << "tok-ada,ada,ada,ada@example.org,\n";
    }
    ts::ProgramRun opserver(const std::vector<std::string>& words, const ts::EnvChanges& env = {}) {
        std::vector<std::string> argv{VGF_OPSERVER_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        return ts::run_program(argv, dir_.string(), "", env);
    }
    ts::ScratchDir scratch_{"vgf_opserver_"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(OpserverTest, OptionsAndWhatTheyNeed) {
    ts::ProgramRun r = opserver({"-h"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"Syntaria(tm) RPC Server v0.991", "-port PORT", "Listen on port", "Run locally",
                             "Runs on http instead of https", "Location of the users directory (default=users)",
                             "Directory for SSL key files (default=private)", "Syntaria logfile directory"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;

    // By default: users.csv and the key files of "private", logs in "logs" (made at start).
    r = opserver({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("private/fullchain.pem"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("private/privkey.pem"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
    EXPECT_NE(r.out.find("Starting RPC server on: 0.0.0.0:8081"), std::string::npos) << r.out;

    // The users file: RPCSERVER_USERDB first, then private/users.csv.
    r = opserver({"-logdir", "l2"}, {{"RPCSERVER_USERDB", "nowhere.csv"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nowhere.csv"), std::string::npos) << r.err;

    // Plain HTTP only on loopback.
    r = opserver({"-nossl", "-port", "0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("-nossl is accepted only together with -local"), std::string::npos) << r.err;
    r = opserver({"-port", "x"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(OpserverTest, RequestsRefusalsAndTermination) {
    Opserver server(dir_, {"-local", "-nossl", "-port", "0"});
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    EXPECT_NE(server.out().find("Starting RPC server on: localhost:0\n"), std::string::npos) << server.out();
    httplib::Client client("127.0.0.1", server.port());

    struct Case {
        std::string path, body;
        int status;
        std::string reply;  // a text the reply holds
        std::string type = "text/xml";
    };
    const std::string huge(65 << 20, 'x');
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + call("about") + "\r\n--b--\r\n";
    const Case cases[] = {
        {"/RPC2", call("about"), 200, "<string>Syntaria(tm) engine"},
        {"/other", call("about"), 404, ""},
        {"/RPC2", call("kill"), 200, "method \"kill\" is not supported"},
        {"/RPC2", call("capacity", param("tok-nobody") + param("clean.csv")),
         200, "&lt;class 'UnAuthorizedUserException'&gt;:"},
        {"/RPC2", "<methodCall><methodName>about", 200, "<fault>"},
        {"/RPC2", "<!DOCTYPE m [<!ENTITY a \"b\">]>" + call("&a;"), 200, "<fault>"},
        {"/RPC2", huge, 413, ""},
        {"/RPC2", call("version"), 200, "<double>0.991</double>"},
        {"/RPC2", form, 415, "", "multipart/form-data; boundary=b"},
    };
    for (const Case& c : cases) {
        const auto res = client.Post(c.path, c.body, c.type);
        ASSERT_TRUE(res) << c.path << " " << c.body.substr(0, 80) << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << c.body.substr(0, 80);
        EXPECT_NE(res->body.find(c.reply), std::string::npos) << res->body;
        EXPECT_FALSE(res->has_header("EXCEPTION_WHAT")) << c.body.substr(0, 80);
    }
    // The token's user works in a folder of its own, made on demand.
    const auto res = client.Post("/RPC2", call("capacity", param("tok-ada") + param("clean.csv")), "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("<fault>"), std::string::npos) << res->body;
    EXPECT_TRUE(fs::is_directory(dir_ / "users" / "ada"));
    EXPECT_TRUE(fs::exists(dir_ / "logs" / "ada.log"));

    EXPECT_EQ(server.stop(), 0);
    const std::string out = server.out();
    const std::string where = "localhost:" + std::to_string(server.port());
    EXPECT_NE(out.find("RPCServer got signal: 15\nShutting down RPC server\nTerminating RPC server running on: " + where + "\n"),
              std::string::npos) << out;
}

TEST_F(OpserverTest, ASecondServerOnAPortInUseIsRefused) {
    Opserver first(dir_, {"-local", "-nossl", "-port", "0"});
    ASSERT_GT(first.port(), 0) << first.out() << first.err();
    const fs::path other = dir_ / "other";
    fs::create_directories(other / "private");
    fs::copy_file(dir_ / "private" / "users.csv", other / "private" / "users.csv");
    const std::string port = std::to_string(first.port());
    Opserver second(other, {"-local", "-nossl", "-port", port});
    EXPECT_EQ(second.port(), 0) << second.out();
    EXPECT_EQ(second.stop(), 1);
    EXPECT_NE(second.err().find("vgf-opserver: cannot listen on 127.0.0.1 port " + port + "\n"),
              std::string::npos) << second.err();
    // Every request still goes to the first.
    httplib::Client client("127.0.0.1", first.port());
    for (int i = 0; i < 4; ++i) {
        const auto res = client.Post("/RPC2", call("version"), "text/xml");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
    }
}

// Clients that send a byte a second hold up neither a call nor the stop.
TEST_F(OpserverTest, SlowClientsHoldUpNeitherACallNorTheStop) {
    Opserver server(dir_, {"-local", "-nossl", "-port", "0"});
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    ts::Tricklers slow(server.port(), 50, "POST /RPC2 HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's'),
                       std::chrono::seconds(1), std::chrono::seconds(60));
    ASSERT_TRUE(slow.all_connected());
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    const auto res = client.Post("/RPC2", call("about"), "text/xml");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_NE(res->body.find("Syntaria(tm) engine"), std::string::npos) << res->body;

    auto stopped = std::async(std::launch::async, [&server] { return server.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_TRUE(slow.wait_cut(50, std::chrono::seconds(10))) << slow.cut() << " cut";
}

// More clients than twice the workers send a whole head and withhold the
// body: calls that start no tool are answered meanwhile (each client would
// hold a worker for the read time-out of 10 s, and a call wait out two).
TEST_F(OpserverTest, WithheldBodiesHoldUpNoCall) {
    Opserver server(dir_, {"-local", "-nossl", "-port", "0"});
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    std::vector<int> withheld;
    for (int i = 0; i < 130; ++i) {
        withheld.push_back(ts::connect_loopback(server.port()));
        ASSERT_TRUE(ts::send_all(withheld.back(), "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"))
            << i;
    }
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(std::chrono::seconds(15));
    client.set_read_timeout(std::chrono::seconds(15));
    for (const char* method : {"isBusy", "about"}) {
        const auto res = client.Post("/RPC2", call(method), "text/xml");
        ASSERT_TRUE(res) << method << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200) << method;
    }
    for (int fd : withheld) ::close(fd);
}

// A chunked body is refused as soon as it passes the limit of 64 MiB: the
// refusal does not wait for the rest of it.
TEST_F(OpserverTest, ChunkedBodyOverTheLimitIsRefusedAtTheLimit) {
    Opserver server(dir_, {"-local", "-nossl", "-port", "0"});
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    const int fd = ts::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const timeval bound{30, 0};  // a send that cannot go on fails rather than hangs
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ASSERT_TRUE(ts::send_all(fd, "POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, '<') + "\r\n";
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(ts::send_all(fd, chunk)) << i;
    // 64 KiB past the limit, and the client waits.
    ASSERT_TRUE(ts::send_all(fd, chunk.substr(0, 8 + (64 << 10))));
    bool closed = false;
    const std::string reply = ts::read_until_closed(fd, std::chrono::seconds(20), &closed);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.stop(), 0);
}

// The processes below `root` (its children, theirs, ...).
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = ts::read_file(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, ppid] : parent)
        for (pid_t up = ppid; up > 1 && parent.count(up); up = parent[up])
            if (up == root) {
                found.push_back(pid);
                break;
            }
    return found;
}

// Whether one of `pids` runs the Python interpreter.
bool runs_python(const std::vector<pid_t>& pids) {
    return std::any_of(pids.begin(), pids.end(),
                       [](pid_t p) { return ts::read_file("/proc/" + std::to_string(p) + "/comm") == "python3\n"; });
}

// How many of `pids` still run.
int alive(const std::vector<pid_t>& pids) {
    int n = 0;
    for (pid_t p : pids) {
        const std::string stat = ts::read_file("/proc/" + std::to_string(p) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z') ++n;
    }
    return n;
}

// Writes `rows` rows of six numbers and a class to `path`.
void write_table(const fs::path& path, int rows) {
    uint32_t seed = 1;
    auto draw = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    std::ofstream out(path);
    for (int i = 0; i < rows; ++i) {
        double x[6];
        for (double& v : x) v = draw();
        for (double v : x) out << v << ",";
        out << (x[0] > 0.5 ? 1 : 0) << "\n";
    }
}

// SIGTERM while a build's tool runs: no more requests, the tool is ended with
// its process group within the grace, no torn state is left, and the exit
// status tells that a run was cut short.
TEST_F(OpserverTest, TerminationDuringABuildEndsTheToolWithItsGroup) {
    fs::create_directories(dir_ / "users" / "ada");
    // Big enough that the build is still running when the signal comes.
    write_table(dir_ / "users" / "ada" / "t.csv", 2000);
    write_table(dir_ / "users" / "ada" / "v.csv", 500);
    Opserver server(dir_, {"-local", "-nossl", "-port", "0"});
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    httplib::Client client("127.0.0.1", server.port());
    const auto res = client.Post(
        "/RPC2", call("buildXGBModel", param("tok-ada") + param("t.csv") + param("v.csv") + param("m.pt")),
        "text/xml");
    ASSERT_TRUE(res);
    ASSERT_NE(res->body.find("<boolean>1</boolean>"), std::string::npos) << res->body;
    const std::vector<pid_t> tool = descendants(server.pid());
    EXPECT_FALSE(tool.empty());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(alive(tool), 0);
    if (fs::exists(dir_ / "users" / "ada" / "model.stx")) {
        EXPECT_NO_THROW(vgf::pyjson::loads(ts::read_file(dir_ / "users" / "ada" / "model.stx")));
    }
    EXPECT_NE(server.out().find("RPCServer got signal: 15\nShutting down RPC server\n"), std::string::npos);
    EXPECT_EQ(server.out().find("Terminating RPC server"), std::string::npos) << server.out();
}

// Two users and a server key: what Ada's predictors reach for.
class OpserverConfinedTest : public OpserverTest {
protected:
    void SetUp() override {
        OpserverTest::SetUp();
        std::ofstream(dir_ / "private" / "users.csv", std::ios::app) << "tok-bob,bob,bob,bob@example.org,\n";
        std::ofstream(dir_ / "private" / "privkey.pem") << "SERVER-KEY-TEXT";
        for (const char* who : {"ada", "bob"}) fs::create_directories(dir_ / "users" / who);
        std::ofstream(dir_ / "users" / "bob" / "secret.csv") << "BOB-SECRET-TEXT\n";
        std::ofstream(dir_ / "users" / "ada" / "d.csv") << "0,2,0\n1,-2,1\n0.5,0,1\n";
        fs::create_directory(tmp_);
    }
    // What lies in the server's temporary folder, at any depth.
    std::vector<std::string> left_in_tmp() const {
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(tmp_)) left.push_back(e.path().lexically_relative(tmp_).string());
        return left;
    }
    // Whether no run folder is left there within a few seconds (removed in the background).
    bool run_folders_go() const {
        for (int i = 0; i < 100; ++i) {
            const auto left = left_in_tmp();
            if (std::none_of(left.begin(), left.end(), [](const std::string& p) { return p.find("vgf-run-") != std::string::npos; }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    const fs::path tmp_ = dir_ / "tmp";
    const ts::EnvChanges server_env_{{"TMPDIR", tmp_.string()}};
    // Ada's biasmeter on `source`; the reply's body.
    std::string biasmeter(httplib::Client& client, const std::string& source) {
        std::ofstream(dir_ / "users" / "ada" / "evil.py") << source;
        const auto res = client.Post(
            "/RPC2", call("biasmeter", param("tok-ada") + param("evil.py") + param("d.csv") +
                                           "<param><value><boolean>1</boolean></value></param>"),
            "text/xml");
        return res ? res->body : "no reply: " + httplib::to_string(res.error());
    }
    // Ada's systemmeter on `source`, run in memory; the reply's body.
    std::string systemmeter(httplib::Client& client, const std::string& source) {
        std::ofstream(dir_ / "users" / "ada" / "stub.py") << source;
        const auto res = client.Post(
            "/RPC2", call("systemmeter", param("tok-ada") + param("p.py") + param("model.pt") + param("d.csv") +
                                             "<param><value><boolean>1</boolean></value></param>"
                                             "<param><value><int>-1</int></value></param>" +
                                             param("stub.py") + "<param><value><boolean>0</boolean></value></param>"),
            "text/xml");
        return res ? res->body : "no reply: " + httplib::to_string(res.error());
    }
    // The reply of a call that starts no tool, and how long it took.
    std::pair<std::string, std::chrono::steady_clock::duration> quick(int port, const std::string& method) {
        httplib::Client client("127.0.0.1", port);
        const auto t0 = std::chrono::steady_clock::now();
        const auto res = client.Post("/RPC2", call(method), "text/xml");
        return {res ? res->body : std::string(), std::chrono::steady_clock::now() - t0};
    }
};

// Each hostile predictor is refused or ended, leaks nothing into Ada's
// folder or reply, and the server keeps answering.
TEST_F(OpserverConfinedTest, HostilePredictorsAreRefusedOrEndedAndTheServerKeepsAnswering) {
    const std::string steal = "mapping = {'no': 0, 'yes': 1}\nimport shutil\n";
    struct Case {
        const char* what;
        std::string source;
        std::string fault;  // in the reply's tool error line ("a|b": either)
        bool sleeps = false;  // about the wall time
    };
    // The socket case reaches for the server's own port.
    const auto cases = [&](int port) {
        return std::vector<Case>{
            {"server key", steal + "shutil.copy(" + vgf::str_repr((dir_ / "private" / "privkey.pem").string()) + ", 'k')\n",
             "FileNotFoundError"},
            {"another user's file", steal + "shutil.copy(" + vgf::str_repr((dir_ / "users" / "bob" / "secret.csv").string()) +
                                        ", 'k')\n", "FileNotFoundError"},
            {"users file", steal + "shutil.copy('../../private/users.csv', 'k')\n", "FileNotFoundError"},
            {"socket", steal + "import socket\nsocket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n",
             "ConnectionRefusedError"},
            {"spin", "while True: pass\n", "by signal SIGXCPU (CPU time limit), and no answer"},
            {"fork", "import os, time\nwhile True:\n    if os.fork() == 0:\n        time.sleep(30)\n", "BlockingIOError"},
            {"allocate 10 GB", "b = bytearray(10 << 30)\n", "passed its memory limit of 2048 MiB"},
            {"write 10 GB", "with open('big', 'wb') as f:\n    for i in range(10 << 10):\n        f.write(b'x' * (1 << 20))\n",
             "File too large|wrote more than 16 MiB"},  // its write fails, or the parent ends it first
            {"sleep", "import time\ntime.sleep(600)\n", "wall time limit of 4 s", true},
        };
    };
    // Memory is per run: room for the fork case's 32 interpreters, so that the
    // process limit is what refuses it. Each server's times are far from what
    // its code takes however busy the machine, but for the limit a case is
    // about: two seconds of processor time in a minute, and a wall time of 4 s
    // with the processor time at its default.
    for (const bool sleeps : {false, true}) {
        SCOPED_TRACE(sleeps ? "wall time" : "processor time");
        Opserver server(dir_, {"-local", "-nossl", "-port", "0", "-confine",
                               std::string(sleeps ? "wall=4" : "cpu=2,wall=60") + ",memory=2048,processes=32,file=16"});
        ASSERT_GT(server.port(), 0) << server.out() << server.err();
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(std::chrono::seconds(120));
        for (const Case& c : cases(server.port())) {
            if (c.sleeps != sleeps) continue;
            SCOPED_TRACE(c.what);
            auto measured = std::async(std::launch::async, [&] { return biasmeter(client, c.source); });
            // Calls that start no tool are answered at once meanwhile.
            for (const char* method : {"isBusy", "about", "version"}) {
                const auto [body, took] = quick(server.port(), method);
                EXPECT_NE(body.find("<methodResponse>"), std::string::npos) << method << body;
                EXPECT_LT(took, std::chrono::seconds(1)) << method;
            }
            const std::string reply = measured.get();
            EXPECT_NE(reply.find("error_type"), std::string::npos) << reply;
            bool faulted = false;
            for (std::size_t at = 0; at <= c.fault.size();) {
                const std::size_t bar = std::min(c.fault.find('|', at), c.fault.size());
                faulted = faulted || reply.find(c.fault.substr(at, bar - at)) != std::string::npos;
                at = bar + 1;
            }
            EXPECT_TRUE(faulted) << c.fault << "\n" << reply;
            for (const char* secret : {"SERVER-KEY-TEXT", "BOB-SECRET-TEXT", "tok-bob"})
                EXPECT_EQ(reply.find(secret), std::string::npos) << secret;
            EXPECT_FALSE(fs::exists(dir_ / "users" / "ada" / "k"));
        }
        EXPECT_NE(quick(server.port(), "version").first.find("<double>0.991</double>"), std::string::npos);
        EXPECT_EQ(server.stop(), 0);
    }
}

// A measurement whose code failed at its memory or file limit, and was over
// it no more once it answered (its unlinked file closed on the error), says
// which limit: the system meter's run in memory and the bias meter's alike.
TEST_F(OpserverConfinedTest, AMeasurementThatFailedAtALimitNamesIt) {
    Opserver server(dir_, {"-local", "-nossl", "-port", "0", "-confine", "wall=30,memory=256,file=16"}, server_env_);
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(60));
    const struct {
        const char* what;
        const char* source;
        const char* text;
    } cases[] = {
        {"allocation", "b = bytearray(1 << 30)\n", "the uploaded code passed its memory limit of 256 MiB and was ended"},
        {"unlinked file", "import os\nwith open('fill', 'wb') as f:\n    os.unlink('fill')\n"
                          "    while True:\n        f.write(b'x' * (1 << 20))\n",
         "the uploaded code wrote more than 16 MiB and was ended"},
        {"unlinked descriptor", "import os\nfd = os.open('fill', os.O_WRONLY | os.O_CREAT)\nos.unlink('fill')\n"
                                "try:\n    while True:\n        os.write(fd, b'x' * (1 << 20))\nfinally:\n    os.close(fd)\n",
         "the uploaded code wrote more than 16 MiB and was ended"},
    };
    for (const auto& c : cases)
        for (const bool bias : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (bias ? ", bias meter" : ", system meter"));
            const std::string reply = bias ? biasmeter(client, c.source) : systemmeter(client, c.source);
            std::string answer;
            try {
                answer = vgf::xmlrpc::read_response(reply).as_string();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what() << "\n" << reply;
            }
            EXPECT_EQ(answer, std::string("{\"error_type\": \"RuntimeError\", \"error_msg\": \"") + c.text + "\"}\n");
            if (!bias) EXPECT_FALSE(fs::exists(dir_ / "users" / "ada" / "stub.py"));
        }
    // The tool's log holds the code's own error.
    const std::string log = ts::read_file(dir_ / "logs" / "ada.log");
    EXPECT_NE(log.find("MemoryError"), std::string::npos) << log;
    EXPECT_NE(log.find("OSError: [Errno 27] File too large"), std::string::npos) << log;
    EXPECT_EQ(server.stop(), 0);
}

// A tool past -toolseconds is ended and reported; another user's call waits
// at most that long.
TEST_F(OpserverConfinedTest, AToolPastItsTimeLimitIsEndedAndOthersGoOn) {
    Opserver server(dir_, {"-local", "-nossl", "-port", "0", "-toolseconds", "3", "-confine", "wall=600"}, server_env_);
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(60));
    const auto t0 = std::chrono::steady_clock::now();
    auto ada = std::async(std::launch::async, [&] { return biasmeter(client, "import time\ntime.sleep(600)\n"); });
    // The tool, its sandbox and the predictor, once they are all there.
    std::vector<pid_t> tool;
    while (tool.size() < 3 && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tool = descendants(server.pid());
    }
    EXPECT_FALSE(tool.empty());
    httplib::Client other("127.0.0.1", server.port());
    other.set_read_timeout(std::chrono::seconds(60));
    const auto asked = std::chrono::steady_clock::now();
    const auto bob = other.Post("/RPC2", call("lastResult", param("tok-bob")), "text/xml");
    ASSERT_TRUE(bob);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    std::ofstream(dir_ / "users" / "bob" / "b.csv") << "0,2,0\n1,-2,1\n0.5,0,1\n";
    const auto capacity = other.Post("/RPC2", call("capacity", param("tok-bob") + param("b.csv")), "text/xml");
    ASSERT_TRUE(capacity);
    EXPECT_EQ(capacity->body.find("<fault>"), std::string::npos) << capacity->body;
    const std::string reply = ada.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3) + std::chrono::seconds(8));
    EXPECT_NE(reply.find("the tool passed its time limit of 3 s and was ended"), std::string::npos) << reply;
    EXPECT_EQ(alive(tool), 0);
    // The ended tool's run folder goes with it; the server's own at its stop.
    EXPECT_TRUE(run_folders_go()) << ::testing::PrintToString(left_in_tmp());
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

// SIGTERM while a measurement's tool runs: its caller is told that the server
// stopped it, and neither its run folder nor the server's own is left. At its
// start the server removes what a killed one of its kind left, and nothing else.
TEST_F(OpserverConfinedTest, TerminationTellsTheCallerAndLeavesNoFolder) {
    const fs::path killed = tmp_ / "vgf-tools-killed";
    fs::create_directories(killed / "tool1-abc" / "vgf-run-def");
    fs::permissions(killed, fs::perms::owner_all);
    std::ofstream(killed / "lock") << "";
    std::ofstream(killed / "tool1-abc" / "vgf-run-def" / "bias_model.py") << "import time\ntime.sleep(600)\n";
    fs::create_directory(tmp_ / "vgf-run-another-program");

    Opserver server(dir_, {"-local", "-nossl", "-port", "0", "-confine", "wall=600"}, server_env_);
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(60));
    const auto t0 = std::chrono::steady_clock::now();
    auto ada = std::async(std::launch::async, [&] { return biasmeter(client, "import time\ntime.sleep(600)\n"); });
    // The tool, its sandbox and the predictor, once they are all there (not
    // the sandbox of the probe before it). The run folder's contents lie in
    // the tool's own mounts: here it is an empty folder.
    const auto predictor_runs = [&] {
        const auto left = left_in_tmp();
        return runs_python(descendants(server.pid())) &&
               std::any_of(left.begin(), left.end(), [](const std::string& p) {
                   return p.find("vgf-tools-killed") == std::string::npos && p.find("/vgf-run-") != std::string::npos;
               });
    };
    bool running = false;
    while (!(running = predictor_runs()) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(running) << ::testing::PrintToString(left_in_tmp());
    const std::vector<pid_t> tool = descendants(server.pid());
    EXPECT_EQ(server.stop(), 1);
    const std::string reply = ada.get();
    EXPECT_NE(reply.find("RuntimeError"), std::string::npos) << reply;
    EXPECT_NE(reply.find("the server is stopping: the tool was ended"), std::string::npos) << reply;
    EXPECT_EQ(alive(tool), 0);
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{"vgf-run-another-program"});
}

// The processes of `pids` that run vgf-tool.
std::vector<pid_t> tools_among(const std::vector<pid_t>& pids) {
    std::vector<pid_t> found;
    for (pid_t p : pids)
        if (ts::read_file("/proc/" + std::to_string(p) + "/comm") == "vgf-tool\n") found.push_back(p);
    return found;
}

// Waits up to `seconds` for none of `pids` to run; kills what still runs then.
// How many did.
int left_running(const std::vector<pid_t>& pids, int seconds) {
    for (int i = 0; i < seconds * 20 && alive(pids) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int n = alive(pids);
    if (n > 0)
        for (pid_t p : pids) ::kill(p, SIGKILL);
    return n;
}

// A tool killed by a signal from elsewhere (the out-of-memory killer, say):
// its caller gets a tool error line that says so.
TEST_F(OpserverConfinedTest, AToolKilledByASignalAnswersWithAnErrorLineSayingSo) {
    Opserver server(dir_, {"-local", "-nossl", "-port", "0", "-confine", "wall=600"}, server_env_);
    ASSERT_GT(server.port(), 0) << server.out() << server.err();
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(60));
    auto ada = std::async(std::launch::async, [&] { return biasmeter(client, "import time\ntime.sleep(600)\n"); });
    std::vector<pid_t> run;
    for (int i = 0; i < 400 && !runs_python(run = descendants(server.pid())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<pid_t> tool = tools_among(run);
    ASSERT_EQ(tool.size(), 1u) << ::testing::PrintToString(run);
    ::kill(tool[0], SIGKILL);
    const std::string reply = ada.get();
    EXPECT_NE(reply.find("RuntimeError"), std::string::npos) << reply;
    EXPECT_NE(reply.find("the tool ended by signal 9 (Killed)"), std::string::npos) << reply;
    EXPECT_EQ(left_running(run, 10), 0);
    EXPECT_EQ(server.stop(), 0);
}

// A server killed during a run: its tool, the sandbox and the code end with
// it. The next server first ends what a killed one's tools left running (a
// stand-in here, as nothing is left), then removes its folder.
TEST_F(OpserverConfinedTest, AKilledServersRunEndsWithItAndTheNextServerClearsWhatIsLeft) {
    std::vector<pid_t> run;
    std::vector<fs::path> folders;  // the killed server's
    {
        Opserver server(dir_, {"-local", "-nossl", "-port", "0", "-confine", "wall=600"}, server_env_);
        ASSERT_GT(server.port(), 0) << server.out() << server.err();
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(std::chrono::seconds(60));
        auto ada = std::async(std::launch::async, [&] { return biasmeter(client, "import time\ntime.sleep(600)\n"); });
        for (int i = 0; i < 400 && !runs_python(run = descendants(server.pid())); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(runs_python(run));
        EXPECT_EQ(tools_among(run).size(), 1u);
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().filename().string().rfind("vgf-tools-", 0) == 0) folders.push_back(e.path());
        ::kill(server.pid(), SIGKILL);
        EXPECT_EQ(server.stop(), 128 + SIGKILL);
        ada.get();
    }
    EXPECT_EQ(left_running(run, 10), 0);
    ASSERT_EQ(folders.size(), 1u);

    const std::string env = "TMPDIR=" + (folders[0] / "tool9-x").string();
    char* const argv[] = {const_cast<char*>("/usr/bin/sleep"), const_cast<char*>("600"), nullptr};
    char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
    pid_t leftover = -1;
    ASSERT_EQ(posix_spawn(&leftover, argv[0], nullptr, nullptr, argv, envp), 0);
    for (int i = 0; i < 300 && ts::read_file("/proc/" + std::to_string(leftover) + "/comm") != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Opserver next(dir_, {"-local", "-nossl", "-port", "0", "-confine", "wall=600"}, server_env_);
    ASSERT_GT(next.port(), 0) << next.out() << next.err();
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = ::waitpid(leftover, &status, WNOHANG) == leftover); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) {
        ::kill(leftover, SIGKILL);
        ::waitpid(leftover, &status, 0);
    }
    EXPECT_TRUE(ended);
    for (int i = 0; i < 100 && fs::exists(folders[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(folders[0]));
    EXPECT_EQ(next.stop(), 0);
}

// Cloud runs: vgf-accountd and vgf-opserver share the users' folders; runs
// select cloud mode with VGF_CLOUD.
class CloudRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new ts::TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(pki_->ok()) << pki_->error();
        const ts::ProgramRun md5 = ts::run_program(
            {"/usr/bin/python3", "-c", "import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())",
             kPassword});
        ASSERT_EQ(md5.status, 0) << md5.err;
        for (const char* d : {"pem", "users", "logs", "tmp", "local/data", "ada/data", "ada/home", "demo/data", "demo/home"})
            fs::create_directories(dir_ / d);
        for (const char* d : {"local/data", "ada/data", "demo/data"})
            fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / d / "iris.csv");
        fs::copy_file(pki_->path("server.pem"), dir_ / "pem" / "fullchain.pem");
        fs::copy_file(pki_->path("server.key"), dir_ / "pem" / "privkey.pem");
        std::ofstream(dir_ / "pem" / "users.csv") << "token,userid,userdir,email,key\n";
        std::ofstream(dir_ / "accounts.txt") << kEmail << " " << md5.out.substr(0, 32) << "\n";
        if (!with_opserver_) return;

        start_opserver();
        ASSERT_GT(opserver_->port(), 0) << opserver_->out() << opserver_->err();
        start_accountd(opserver_->port());
        ASSERT_GT(accountd_->port(), 0) << ts::read_file(dir_ / "accountd.err");
    }

    // vgf-opserver, in place of the one before.
    void start_opserver() {
        opserver_.reset();
        std::vector<std::string> words{"-local", "-port", "0", "-pemdir", "pem"};
        words.insert(words.end(), opserver_words_.begin(), opserver_words_.end());
        opserver_ = std::make_unique<Opserver>(dir_, words);
    }

    // vgf-accountd, which sends runs to the operation server at `rpcport`.
    void start_accountd(int rpcport) {
        accountd_.reset();
        accountd_ = std::make_unique<ts::AccountdProcess>(
            VGF_ACCOUNTD_BIN,
            std::vector<std::string>{"--cert", pki_->path("server.pem"), "--key", pki_->path("server.key"),
                                     "--users", (dir_ / "accounts.txt").string(), "--datadir", (dir_ / "tmp").string(),
                                     "--usersdir", (dir_ / "users").string(), "--opserver-users",
                                     (dir_ / "pem" / "users.csv").string(), "--rpcport",
                                     std::to_string(rpcport)},
            (dir_ / "accountd.err").string());
    }

    // veltrane in the folder `who` with its own home, the test CA trusted.
    // Its prompts read `input`, with no terminal to ask instead.
    ts::ProgramRun veltrane(const std::string& who, std::vector<std::string> words, bool cloud = true,
                            const ts::RunOptions& options = {}, const std::string& input = "") {
        if (cloud)
            words.insert(words.end(), {"-server", "127.0.0.1", "-port", std::to_string(accountd_->port())});
        words.insert(words.begin(), VELTRANE_BIN);
        if (!input.empty()) words.insert(words.begin(), {"setsid", "--wait"});
        ts::EnvChanges env{{"HOME", (dir_ / who / "home").string()},
                           {"SSL_CERT_FILE", pki_->path("ca.pem")},
                           {"TMPDIR", (dir_ / "tmp").string()},
                           {"VGF_CLOUD", cloud ? "1" : ""}};
        return ts::run_program(words, (dir_ / who).string(), input, env, options);
    }

    // The predictor without the lines that name the run.
    std::string predictor(const std::string& who) {
        std::istringstream in(ts::read_file(dir_ / who / "a.py"));
        std::string text;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("# Invocation:", 0) != 0 && line.rfind("# Total compiler execution time:", 0) != 0)
                text += line + "\n";
        return text;
    }

    static constexpr const char* kEmail = "ada@example.org";
    static constexpr const char* kPassword = "Tr0ub4dor&3-horse";
    static ts::TestPki* pki_;
    bool with_opserver_ = true;  // else SetUp starts no service
    std::vector<std::string> opserver_words_;  // more words for the operation server
    ts::ScratchDir scratch_{"vgf_cloudrun_"};
    const fs::path dir_ = scratch_.path();
    std::unique_ptr<Opserver> opserver_;
    std::unique_ptr<ts::AccountdProcess> accountd_;
};

ts::TestPki* CloudRunTest::pki_ = nullptr;

TEST_F(CloudRunTest, TwoCloudRunsAtOnceWriteTheLocalPredictorThenTerminateAndWipe) {
    const std::vector<std::string> run{"data/iris.csv", "-target", "species"};
    ts::ProgramRun r = veltrane("local", run, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string local = predictor("local");
    ASSERT_NE(local.find("import"), std::string::npos) << local;

    r = veltrane("ada", {"LOGIN", kEmail, kPassword});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Ada with her key and a demo user at the same time: one tool at a time
    // on the server, each run in its own folder.
    auto demo = std::async(std::launch::async, [&] { return veltrane("demo", run); });
    r = veltrane("ada", run);
    const ts::ProgramRun d = demo.get();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    // The probe's answer is shown unless the run is quiet.
    EXPECT_NE(r.out.find("Syntaria(tm) engine"), std::string::npos) << r.out;
    EXPECT_EQ(predictor("ada"), local);
    EXPECT_EQ(predictor("demo"), local);
    // The tools ran on the server, in each user's folder; the runs' wipes
    // left no file there.
    std::vector<std::string> logs;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) logs.push_back(e.path().filename().string());
    EXPECT_EQ(logs.size(), 2u);
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "users"))
        EXPECT_FALSE(e.is_regular_file()) << e.path();

    // TERMINATE takes Ada off the operation server: her token is refused there.
    const std::string token =
        vgf::pyjson::loads(ts::read_file(dir_ / "ada" / ".syntaria.key"))["token"].get<std::string>();
    std::ofstream(dir_ / "users" / kEmail) << "kept";  // a stray file outside her folder
    r = veltrane("ada", {"TERMINATE"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    httplib::SSLClient client("127.0.0.1", opserver_->port());
    client.set_ca_cert_path(pki_->path("ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    const auto res = client.Post("/RPC2", call("capacity", param(token) + param("clean.csv")), "text/xml");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_NE(res->body.find("UnAuthorizedUserException"), std::string::npos) << res->body;

    // WIPE removes what is in her folder.
    r = veltrane("ada", {"LOGIN", kEmail, kPassword});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string userid =
        vgf::pyjson::loads(ts::read_file(dir_ / "ada" / ".syntaria.key"))["userid"].get<std::string>();
    fs::create_directories(dir_ / "users" / userid);
    std::ofstream(dir_ / "users" / userid / "old.csv") << "1,2\n";
    r = veltrane("ada", {"WIPE"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "users" / userid / "old.csv"));
    EXPECT_TRUE(fs::exists(dir_ / "users" / kEmail));
}

// While a run of Ada's is under way, a second one is refused at its start and
// touches none of her files; a run's end lets the next one start.
TEST_F(CloudRunTest, ASecondRunOfAUserIsRefusedWhileHerFirstIsUnderWay) {
    ts::ProgramRun r = veltrane("ada", {"LOGIN", kEmail, kPassword});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto key = vgf::pyjson::loads(ts::read_file(dir_ / "ada" / ".syntaria.key"));
    const std::string userid = key["userid"].get<std::string>();
    // The first run: its operation server started, a table uploaded.
    httplib::SSLClient client("127.0.0.1", accountd_->port());
    client.set_ca_cert_path(pki_->path("ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    const auto started = client.Get("/v0/users/" + userid + "/startrpc",
                                    {{"token", key["token"].get<std::string>()}});
    ASSERT_TRUE(started) << httplib::to_string(started.error());
    ASSERT_EQ(started->status, 200) << started->body;
    fs::create_directories(dir_ / "users" / userid);
    std::ofstream(dir_ / "users" / userid / "t.csv") << "1,2\n";

    const std::vector<std::string> run{"data/iris.csv", "-target", "species"};
    r = veltrane("ada", run);
    EXPECT_EQ(r.status, 42) << r.out << r.err;
    // Said once, and nothing about the connection follows.
    const std::string said = "Error: Another run of this account is under way at the cloud service.";
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(said), std::string::npos) << all;
    EXPECT_EQ(all.find(said), all.rfind(said)) << all;
    EXPECT_EQ(all.find("Unable to connect"), std::string::npos) << all;
    EXPECT_TRUE(fs::exists(dir_ / "users" / userid / "t.csv"));

    // TERMINATE ends the first; then one run after another.
    r = veltrane("ada", {"TERMINATE"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int i = 0; i < 2; ++i) {
        r = veltrane("ada", run);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// The folders of the demo runs under way, in the users' folders.
std::vector<fs::path> demo_folders(const fs::path& users) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(users))
        if (e.path().filename().string().rfind("anonymous-", 0) == 0) found.push_back(e.path());
    return found;
}

// The account service ends while a demo run builds: the run ends (42), and
// the run's folder goes with the service when it is stopped, and at the
// latest at the next start of the account service or of the operation server
// when it was killed. A registered user's folder stays through all of it.
TEST_F(CloudRunTest, ADemoRunsFolderGoesWhenTheAccountServiceEndsDuringIt) {
    ts::ProgramRun r = veltrane("ada", {"LOGIN", kEmail, kPassword});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string ada =
        vgf::pyjson::loads(ts::read_file(dir_ / "ada" / ".syntaria.key"))["userid"].get<std::string>();
    fs::create_directories(dir_ / "users" / ada);
    std::ofstream(dir_ / "users" / ada / "kept.csv") << "1,2\n";

    enum class Then { nothing, account_service, operation_server };
    const struct {
        const char* what;
        int signal;
        Then start;  // what starts before the folder must be gone
    } cases[] = {
        {"stopped", SIGTERM, Then::nothing},
        {"killed, then started again", SIGKILL, Then::account_service},
        {"killed, then the operation server started again", SIGKILL, Then::operation_server},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!accountd_) start_accountd(opserver_->port());
        ASSERT_GT(accountd_->port(), 0) << ts::read_file(dir_ / "accountd.err");
        std::vector<fs::path> folders;
        ts::RunOptions options;
        options.while_running = [&](pid_t) {
            // Split, so building: the folder holds the user's table in its parts.
            for (int i = 0; i < 6000; ++i) {
                folders = demo_folders(dir_ / "users");
                if (folders.size() == 1 && fs::exists(folders[0] / "train.csv")) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(accountd_->pid(), c.signal);
        };
        r = veltrane("demo", {"data/iris.csv", "-target", "species"}, true, options);
        EXPECT_EQ(r.status, 42) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("Traceback"), std::string::npos) << r.out << r.err;
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(accountd_->stop(), c.signal == SIGKILL ? 128 + SIGKILL : 0);
        accountd_.reset();
        if (c.start == Then::account_service) start_accountd(opserver_->port());
        if (c.start == Then::operation_server) {
            start_opserver();
            ASSERT_GT(opserver_->port(), 0) << opserver_->out() << opserver_->err();
        }
        EXPECT_FALSE(fs::exists(folders[0]));
        EXPECT_TRUE(fs::exists(dir_ / "users" / ada / "kept.csv"));
    }
}

// A service that fails at a run's start ends it with the cloud set-up's
// failure code and one line that names that service, its address and why:
// the operation server frozen (its probe times out) or stopped (given up
// after the retries), the account service stopped (its automatic login).
TEST_F(CloudRunTest, AServiceThatFailsAtTheStartIsNamedWithItsAddressAndTheCause) {
    const std::string opserver = "https://127.0.0.1:" + std::to_string(opserver_->port());
    const std::string accountd = "https://127.0.0.1:" + std::to_string(accountd_->port()) + "/v0";
    const pid_t frozen = opserver_->pid();
    struct Case {
        const char* what;
        std::function<void()> fail, mend;
        std::string line;  // the start of the one line that says it
        const char* cause;
        bool logged;       // standard error holds the line too
    };
    const Case cases[] = {
        {"the operation server frozen", [&] { ::kill(frozen, SIGSTOP); }, [&] { ::kill(frozen, SIGCONT); },
         "The operation server at " + opserver + " cannot be reached: ", "time", false},
        {"the operation server stopped", [&] { EXPECT_EQ(opserver_->stop(), 0); }, [] {},
         "The operation server at " + opserver + " cannot be reached: ", "Couldn't connect", false},
        {"the account service stopped", [&] { EXPECT_EQ(accountd_->stop(), 0); }, [] {},
         "The account service at " + accountd + " cannot be reached: ", "Couldn't connect", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "demo" / "r.json");
        c.fail();
        const ts::ProgramRun r = veltrane("demo", {"data/iris.csv", "-target", "species", "-json", "r.json"});
        c.mend();
        EXPECT_EQ(r.status, 42) << r.out << r.err;
        const std::string all = r.out + r.err;
        const std::size_t at = r.out.find("Error: " + c.line);
        if (at == std::string::npos) {
            ADD_FAILURE() << "not said:\n" << all;
            continue;
        }
        const std::string line = r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        EXPECT_EQ(r.err, c.logged ? line + "\n" : "") << all;
        EXPECT_NE(ts::read_file(dir_ / "demo" / "r.json").find(line), std::string::npos);
        for (const char* wrong : {"Unable to connect", "key file", "Traceback"})
            EXPECT_EQ(all.find(wrong), std::string::npos) << wrong << " in:\n" << all;
        EXPECT_FALSE(fs::exists(dir_ / "demo" / "a.py"));
    }
}

// A refused login says so once, and nothing about the connection.
TEST_F(CloudRunTest, ARefusedLoginSaysSoOnce) {
    const ts::ProgramRun r = veltrane("ada", {"LOGIN", kEmail, "WRONGPASS"});
    EXPECT_EQ(r.status, 42) << r.out << r.err;
    const std::string said = "Error: The login was refused: the e-mail or the password is wrong.";
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(said), std::string::npos) << all;
    EXPECT_EQ(all.find(said), all.rfind(said)) << all;
    for (const char* wrong : {"Unable to connect", "too many times", "Traceback"})
        EXPECT_EQ(all.find(wrong), std::string::npos) << wrong << " in:\n" << all;
    EXPECT_FALSE(fs::exists(dir_ / "ada" / ".syntaria.key"));
}

// A password change while someone else holds the users file's lock for longer
// than the service waits: the service's refusal is shown and the password is
// the old one.
TEST_F(CloudRunTest, APasswordChangeWhileTheUsersFileIsLockedSaysSo) {
    ts::ProgramRun r = veltrane("ada", {"LOGIN", kEmail, kPassword});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    std::thread release([folder] {
        std::this_thread::sleep_for(std::chrono::seconds(6));
        ::close(folder);
    });
    const std::string fresh = "N3w-Pa55word!zq";
    r = veltrane("ada", {"CHPASSWD"}, true, {}, std::string(kPassword) + "\n" + fresh + "\n" + fresh + "\n");
    release.join();
    EXPECT_NE(r.out.find("the users file is locked by someone else"), std::string::npos) << r.out << r.err;
    for (const char* wrong : {"Unable to connect", "Could not access server", "Traceback"})
        EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << wrong << " in:\n" << r.out << r.err;

    r = veltrane("ada", {"LOGIN", kEmail, kPassword});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// An operation server whose predictor runs have too little memory to import
// their libraries: each candidate's validation fails with the limit's text
// (not an undecodable answer), and the run ends as one without a predictor.
class ConfinedCloudRunTest : public CloudRunTest {
protected:
    void SetUp() override {
        opserver_words_ = {"-confine", "memory=48"};
        CloudRunTest::SetUp();
    }
};

TEST_F(ConfinedCloudRunTest, PredictorsPastTheMemoryLimitFailWithItsText) {
    const ts::ProgramRun r = veltrane("demo", {"data/iris.csv", "-target", "species", "-json", "r.json"});
    EXPECT_EQ(r.status, vgf::as_int(vgf::Exit::NoPredictor)) << r.out << r.err;
    const std::string report = ts::read_file(dir_ / "demo" / "r.json");
    for (const char* model : {"RF", "SVM", "DT", "NN"}) {
        const std::string line = std::string("system_meter_") + model +
                                 " failed: RuntimeError: the uploaded code passed its memory limit of 48 MiB and was ended";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
    EXPECT_EQ((r.out + report).find("JSONDecodeError"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "demo" / "a.py"));
}

// The operation server of the run takes the about probe and never answers.
class SilentOpserverTest : public CloudRunTest {
protected:
    void SetUp() override {
        with_opserver_ = false;
        CloudRunTest::SetUp();
        if (HasFatalFailure()) return;
        silent_ = std::make_unique<ts::HttpsServer>(*pki_, "server");
        silent_->server().Post("/RPC2", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(m_);
            ++probes_;
            cv_.notify_all();
            cv_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
            res.status = 503;
        });
        start_accountd(silent_->port());
    }
    void TearDown() override {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        silent_.reset();
    }
    // Waits at most `bound` for more than `seen` probes to have come.
    bool probe_after(int seen, std::chrono::seconds bound) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, bound, [&] { return probes_ > seen; });
    }
    int probes() {
        std::lock_guard lock(m_);
        return probes_;
    }

    std::mutex m_;
    std::condition_variable cv_;
    int probes_ = 0;
    bool released_ = false;
    std::unique_ptr<ts::HttpsServer> silent_;
};

// Whether `pid` ends within `bound` (it is left to be reaped).
bool ends_within(pid_t pid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ctrl-C, SIGTERM and SIGHUP each end a run whose probe waits on a silent
// server, with the interrupt's status.
TEST_F(SilentOpserverTest, ASignalEndsTheRunWhileTheProbeWaits) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        bool probed = false, ended = false;
        ts::RunOptions options;
        options.while_running = [&, seen = probes()](pid_t pid) {
            probed = probe_after(seen, std::chrono::seconds(60));
            ::kill(pid, sig);
            ended = ends_within(pid, std::chrono::seconds(10));
            if (!ended) ::kill(pid, SIGKILL);
        };
        const ts::ProgramRun r = veltrane("demo", {"data/iris.csv", "-target", "species"}, true, options);
        EXPECT_TRUE(probed) << r.out << r.err;
        EXPECT_TRUE(ended);
        EXPECT_EQ(r.status, vgf::as_int(vgf::Exit::Interrupted)) << r.out << r.err;
        EXPECT_NE(r.err.find("KeyboardInterrupt"), std::string::npos) << r.err;
    }
}

// An operation server that lies: every call goes on to the real one, and the
// answer to `method` is replaced by what `tamper` makes of the real answer.
class TamperingProxy {
public:
    using Tamper = std::function<std::string(const vgf::xmlrpc::Value&)>;
    TamperingProxy(const ts::TestPki& pki, int upstream, std::string method, Tamper tamper)
        : server_(pki, "server"), upstream_("127.0.0.1", upstream) {
        upstream_.set_ca_cert_path(pki.path("ca.pem").c_str());
        upstream_.enable_server_certificate_verification(true);
        upstream_.set_read_timeout(std::chrono::seconds(300));
        server_.server().Post("/RPC2", [this, method = std::move(method), tamper = std::move(tamper)](
                                           const httplib::Request& req, httplib::Response& res) {
            const auto real = upstream_.Post("/RPC2", req.body, "text/xml");
            if (!real) {
                res.status = 502;
                return;
            }
            std::string body = real->body;
            if (vgf::xmlrpc::read_call(req.body).method == method) {
                body = tamper(vgf::xmlrpc::read_response(body));
                ++tampered_;
            }
            res.set_content(body, "text/xml");
        });
    }
    int port() const { return server_.port(); }
    int tampered() const { return tampered_; }

private:
    ts::HttpsServer server_;
    httplib::SSLClient upstream_;
    std::atomic<int> tampered_{0};
};

// Where `text` holds a control byte the program did not write itself (its
// bold headers, the spinner's returns after "..."), shown escaped, the first
// few only; "" when none.
std::string foreign_controls(std::string text) {
    for (const std::string own : {"\x1b[01;1m", "\x1b[0m"})
        for (size_t at; (at = text.find(own)) != std::string::npos;) text.erase(at, own.size());
    for (size_t at; (at = text.find("...\r")) != std::string::npos;) text.erase(at + 3, 1);
    std::string found;
    for (size_t i = 0, n = 0; i < text.size() && n < 3; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if ((c < 0x20 && c != '\n') || c == 0x7f || c1) {
            found += std::to_string(i) + ": " + vgf::terminal_text(text.substr(i > 20 ? i - 20 : 0, 40)) + "\n";
            ++n;
        }
    }
    return found;
}

void strings_of(const nlohmann::ordered_json& j, std::vector<std::string>& out) {
    if (j.is_string()) out.push_back(j.get<std::string>());
    if (j.is_object())
        for (const auto& [key, value] : j.items()) out.push_back(key), strings_of(value, out);
    if (j.is_array())
        for (const auto& value : j) strings_of(value, out);
}

// Text from a lying operation server reaches the console with its control
// characters shown escaped, never raw; the JSON report keeps it as it came.
TEST_F(CloudRunTest, TextFromTheOperationServerNeverReachesTheTerminalRaw) {
    using vgf::xmlrpc::Value;
    // Window title, colour, carriage return, backspace, DEL, a C1 CSI.
    const std::string hostile = "\x1b]0;PWNED\x07\x1b[31mRED\rHIDE\b\x7f\xc2\x9b" "2J\x01";
    const std::string shown = vgf::terminal_text(hostile);
    const auto document = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
        return [change](const Value& real) {
            nlohmann::ordered_json doc = vgf::pyjson::loads(real.as_string());
            change(doc);
            return vgf::xmlrpc::write_response(Value(vgf::pyjson::dumps(doc)));
        };
    };
    const struct {
        const char* name;
        const char* method;
        TamperingProxy::Tamper tamper;
        std::vector<std::string> lines;  // shown on the console, `shown` in place of "#"
        bool kept;                       // the report holds the hostile text as it came
        std::vector<std::string> more = {"-measureonly"};  // run words after the table's
    } cases[] = {
        {"the about probe's answer", "about",
         [&](const Value&) { return vgf::xmlrpc::write_response(Value("Syntaria(tm) engine " + hostile)); },
         {"Syntaria(tm) engine #\n"}, false},
        {"measurements", "capacity",
         document([&](nlohmann::ordered_json& doc) {
             doc["data_sufficiency"] = hostile;
             doc["capacity_progression"] = {{"error", hostile}};
             doc["recommendations"]["notes"].push_back(hostile);
         }),
         {"Data Sufficiency:             #\n", "Capacity Progression         #\n", "    #"}, true},
        {"a tool error line", "capacity",
         document([&](nlohmann::ordered_json& doc) {
             doc = {{"error_type", "ValueError"}, {"error_msg", hostile}};
         }),
         {"Error: Data meter failed: ValueError: #\n"}, true},
        // The run ends on it; its line goes to standard error.
        {"a fault", "capacity",
         [&](const Value&) { return vgf::xmlrpc::write_fault(1, "<class 'ValueError'>:" + hostile); }, {"#"},
         true},
        // Each candidate's section as it comes (above verbosity 2), then the summary.
        {"a predictor's measurements", "systemmeter",
         document([&](nlohmann::ordered_json& doc) {
             doc["training_stats"]["number_correct"] = hostile;
             doc["model_capacity"] = hostile;
         }),
         {"(#/", "Model Capacity (bits):         #"}, true, {"-v", "-v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TamperingProxy proxy(*pki_, opserver_->port(), c.method, c.tamper);
        start_accountd(proxy.port());
        ASSERT_GT(accountd_->port(), 0) << ts::read_file(dir_ / "accountd.err");
        fs::remove(dir_ / "demo" / "r.json");
        std::vector<std::string> words{"data/iris.csv", "-target", "species", "-json", "r.json", "-y"};
        words.insert(words.end(), c.more.begin(), c.more.end());
        const ts::ProgramRun r = veltrane("demo", words);
        EXPECT_GT(proxy.tampered(), 0);
        const std::string console = r.out + r.err;
        EXPECT_EQ(foreign_controls(console), "") << vgf::terminal_text(console);
        for (std::string line : c.lines) {
            line.replace(line.find('#'), 1, shown);
            EXPECT_NE(console.find(line), std::string::npos) << line << "\nin:\n" << vgf::terminal_text(console);
        }
        if (!c.kept) continue;
        std::vector<std::string> texts;
        strings_of(vgf::pyjson::loads(ts::read_file(dir_ / "demo" / "r.json")), texts);
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                [&](const std::string& t) { return t.find(hostile) != std::string::npos; }));
    }
}

}  // namespace
