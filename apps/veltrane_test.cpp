// The programs as a user runs them: exit statuses, the JSON report, tool output.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "frame/test_cgroup.h"
#include "frame/test_support.h"

namespace {

namespace fs = std::filesystem;

using Outcome = vgf::testing_support::ProgramRun;

using vgf::testing_support::read_file;

class ProgramTest : public ::testing::Test {
protected:
    // Open to all: one case runs the program as another user.
    void SetUp() override { fs::permissions(dir_, fs::perms::all); }

    // Runs the program in the test folder.
    Outcome run(const std::vector<std::string>& argv) {
        Outcome r = vgf::testing_support::run_program(argv, dir_.string());
        EXPECT_GE(r.status, 0) << argv[0] << ": " << r.err;
        return r;
    }
    vgf::testing_support::ScratchDir scratch_;
    const fs::path& dir_ = scratch_.path();
};

TEST_F(ProgramTest, JsonReportAndItsTargetChecks) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "data.csv");
    Outcome r = run({VELTRANE_BIN, "data.csv", "-measureonly", "-q", "-json", "r.json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
    EXPECT_EQ(read_file(dir_ / "r.json"), vgf::pyjson::dumps(doc, 2));
    EXPECT_EQ(doc["command"], nlohmann::ordered_json({"data.csv", "-measureonly", "-q", "-json", "r.json"}));

    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    fs::create_directory(dir_ / "folder");
    const Case cases[] = {
        {{"data.csv", "-json", ""}, 59, "json parameter missing required filename. Exiting."},
        {{"data.csv", "-json", "r.json"},
         60,
         "json file r.json exists and cannot be overwritten. Specify -y to overwrite file."},
        {{"data.csv", "-json", "folder", "-y"}, 62, "json file cannot be written, folder is directory."},
        {{"data.csv", "-json", "no/r.json"}, 63, "json file <no/r.json> cannot be written."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        Outcome failed = run(argv);
        EXPECT_EQ(failed.status, c.status) << c.message;
        EXPECT_NE(failed.out.find(c.message), std::string::npos) << failed.out;
    }
    // The refused target keeps what it held.
    EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json")), doc);

    Outcome to_stdout = run({VELTRANE_BIN, "data.csv", "-measureonly", "-json", "STDOUT", "-q"});
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(vgf::pyjson::loads(to_stdout.out)["command"][3], "STDOUT");
}

TEST_F(ProgramTest, JsonTargetWithoutPermission) {
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> argv{VELTRANE_BIN, "data.csv", "-json", "locked/r.json"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed as root";
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
    }
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 61) << r.out << r.err;
    EXPECT_NE(r.out.find("json file <locked/r.json> cannot be written, no permission."),
              std::string::npos);
}

TEST_F(ProgramTest, JsonTargetIsNeverAnInputNorWrittenThroughALink) {
    const std::string original = read_file(VGF_SOURCE_DIR "/data/iris.csv");
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "data.csv");
    fs::create_symlink("data.csv", dir_ / "link.csv");
    fs::create_directory(dir_ / "sub");
    const std::vector<std::vector<std::string>> refused{
        {"data.csv", "-json", "data.csv", "-y"},
        {"data.csv", "-json", "./sub/../data.csv", "-y"},
        {"data.csv", "-json", "link.csv", "-y"},
        {"link.csv", "-json", "data.csv"},
        {"data.csv.gz", "-json", "data.csv", "-y"},  // the table it would unpack into
    };
    for (const auto& words : refused) {
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 63) << words[2];
        EXPECT_NE(r.out.find("Error: To prevent potential loss of data, veltrane will not write the json report "
                             "over the input file "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(dir_ / "data.csv"), original);
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
    }

    // A link planted at the report's name is replaced, its target left alone.
    std::ofstream(dir_ / "victim.txt") << "precious";
    fs::create_symlink(dir_ / "victim.txt", dir_ / "r.json");
    Outcome r = run({VELTRANE_BIN, "data.csv", "-measureonly", "-q", "-json", "r.json", "-y"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir_ / "victim.txt"), "precious");
    ASSERT_FALSE(fs::is_symlink(dir_ / "r.json"));
    EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json"))["command"][0], "data.csv");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(dir_ / "r.json").permissions()), 0666 & ~mask);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"data.csv", "link.csv", "r.json", "sub", "victim.txt"}));
}

// A URL whose download stalls after its first bytes, until released.
class StalledServer {
public:
    StalledServer() {
        server_.Get("/stall.csv", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1 << 20, "text/csv", [this](size_t, size_t, httplib::DataSink& sink) {
                sink.write("a,b\n1,2\n", 8);
                ++requests_;
                gate_.wait();
                return false;
            });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~StalledServer() {
        gate_.release();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stall.csv"; }
    // Waits (bounded) until `n` downloads have begun.
    void wait_for_requests(int n) const {
        for (int i = 0; i < 400 && requests_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    std::atomic<int> requests_{0};
    vgf::testing_support::Gate gate_;
};

// A termination request, or any other signal from outside that would end the
// process, ends the run as Ctrl-C does, its cause named.
TEST_F(ProgramTest, TerminationRequestsEndTheRunLikeCtrlC) {
    StalledServer http;
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    int started = 0;
    const std::pair<int, const char*> cases[] = {
        {SIGTERM, "CTRL-C: aborting."},
        {SIGHUP, "CTRL-C: aborting."},
        {SIGINT, "CTRL-C: aborting."},
        {SIGXCPU, "The processor-time limit was reached (SIGXCPU): aborting."},
        {SIGUSR1, "Signal SIGUSR1 was received: aborting."},
        {SIGALRM, "Signal SIGALRM was received: aborting."},
    };
    for (const auto& [sig, line] : cases) {
        vgf::testing_support::RunOptions options;
        options.while_running = [&, sig = sig](pid_t pid) {
            http.wait_for_requests(++started);
            ::kill(pid, sig);
        };
        Outcome r = vgf::testing_support::run_program({VELTRANE_BIN, http.url(), "-json", "r.json", "-y"},
                                                      dir_.string(), "",
                                                      {{"TMPDIR", tmp.string()}, {"no_proxy", "127.0.0.1"}}, options);
        EXPECT_EQ(r.status, 253) << sig << r.out << r.err;  // -3
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
        EXPECT_EQ(doc["session"]["exit_code"], -3) << sig;
        EXPECT_EQ(doc["session"]["messages"].back(), line);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"r.json", "tmp"})) << sig;  // no partial download
        EXPECT_TRUE(fs::is_empty(tmp)) << sig;  // no private working folder
    }
}

// The processor-time limit, reached by the run itself or by a predictor run it
// starts (which inherits the limit), ends the run as a termination request
// does: its line and code, the report written, no copy of the table left in
// the temporary folder.
TEST_F(ProgramTest, TheProcessorTimeLimitEndsTheRunAndLeavesNothingBehind) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    // An interpreter whose predictor runs reach the limit at once.
    vgf::testing_support::ScratchDir bin;
    const fs::path python = bin.path() / "python3";
    std::ofstream(python) << "#!/bin/sh\ncase \"$*\" in *'json.dumps(sys.path)'*) ;; *) kill -XCPU $$ ;; esac\n"
                             "exec /usr/bin/python3 \"$@\"\n";
    fs::permissions(python, fs::perms::owner_all);
    // Whether the run's work folder holds its clean copy of the table.
    const auto copied = [&] {
        std::error_code ec;
        for (const auto& folder : fs::directory_iterator(tmp, ec))
            for (const auto& file : fs::directory_iterator(folder.path(), ec))
                if (file.path().filename().string().rfind("clean", 0) == 0) return true;
        return false;
    };
    const struct {
        const char* label;
        bool predictor;  // else the run reaches the limit itself
    } cases[] = {{"run", false}, {"predictor", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        vgf::testing_support::EnvChanges env{{"TMPDIR", tmp.string()}};
        vgf::testing_support::RunOptions options;
        if (c.predictor) {
            env.push_back({"VGF_PYTHON", python.string()});
        } else {
            options.while_running = [&](pid_t pid) {
                for (int i = 0; i < 6000 && !copied(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                EXPECT_TRUE(copied());
                ::kill(pid, SIGXCPU);
            };
        }
        const Outcome r = vgf::testing_support::run_program(
            {VELTRANE_BIN, "iris.csv", "-f", "DT", "-o", "p.py", "-json", "r.json", "-y"}, dir_.string(), "", env,
            options);
        EXPECT_TRUE(r.status == 253 || r.status == 252) << r.status << r.out << r.err;  // -3, or -4 in training
        const std::string cause = "The processor-time limit was reached (SIGXCPU): ";
        EXPECT_NE(r.out.find(cause), std::string::npos) << r.out;
        const auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
        EXPECT_EQ(doc["session"]["exit_code"], r.status - 256);
        EXPECT_EQ(doc["session"]["messages"].back().get<std::string>().rfind(cause, 0), 0u) << doc["session"]["messages"];
        EXPECT_TRUE(fs::is_empty(tmp));
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"iris.csv", "r.json", "tmp"}));
    }
}

// The system call the process's main thread is blocked in: its number, or
// "running".
std::string blocked_in(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return text.substr(0, text.find(' '));
}

// Waits up to `seconds` for the process to end (a zombie until reaped).
bool ends_within(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A run blocked in a call (opening a FIFO nobody writes) ends on Ctrl-C or a
// termination request as any run does.
TEST_F(ProgramTest, InterruptsEndARunBlockedInACall) {
    const fs::path fifo = dir_ / "table.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        fs::remove(dir_ / "r.json");
        bool ended = false;
        vgf::testing_support::RunOptions options;
        options.while_running = [&](pid_t started) {
            const pid_t pid = vgf::testing_support::run_process(started);
            const std::string opening = std::to_string(SYS_openat);
            // Blocked on the FIFO: still in the same call a while later (on a
            // busy machine another open may be caught on its way).
            const auto blocked = [&] {
                if (blocked_in(pid) != opening) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return blocked_in(pid) == opening;
            };
            for (int i = 0; i < 2000 && !blocked(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(blocked_in(pid), opening);
            ::kill(started, sig);
            ended = ends_within(started, 5.0);
            if (!ended) ::kill(started, SIGKILL);
        };
        Outcome r = vgf::testing_support::run_program({VELTRANE_BIN, "table.csv", "-target", "species", "-json",
                                                       "r.json", "-y"},
                                                      dir_.string(), "", {}, options);
        EXPECT_TRUE(ended);
        EXPECT_EQ(r.status, 253) << r.out << r.err;  // -3
        EXPECT_NE(r.out.find("CTRL-C: aborting."), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
        EXPECT_EQ(doc["session"]["exit_code"], -3);
    }
}

// The bytes a process has read so far (0 once it is gone).
long long bytes_read(pid_t pid) {
    std::istringstream io(read_file("/proc/" + std::to_string(pid) + "/io"));
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar:", 0) == 0) return std::atoll(line.c_str() + 6);
    return 0;
}

// Ctrl-C or a termination request while the run reads a first line of gigabytes
// (a sparse file: no line break anywhere) ends the run as any interrupt does.
TEST_F(ProgramTest, InterruptsEndARunReadingAHugeLine) {
    const fs::path table = dir_ / "table.csv";
    std::ofstream(table).close();
    fs::resize_file(table, std::uintmax_t{8} << 30);
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        bool ended = false;
        vgf::testing_support::RunOptions options;
        options.while_running = [&](pid_t started) {
            const pid_t pid = vgf::testing_support::run_process(started);
            // Well into the line.
            for (int i = 0; i < 3000 && bytes_read(pid) < (200 << 20); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(started, sig);
            ended = ends_within(started, 10.0);
            if (!ended) ::kill(started, SIGKILL);
        };
        const Outcome r = vgf::testing_support::run_program(
            {VELTRANE_BIN, "table.csv", "-json", "r.json", "-y"}, dir_.string(), "", {{"TMPDIR", tmp.string()}},
            options);
        EXPECT_TRUE(ended);
        EXPECT_EQ(r.status, 253) << r.out << r.err;  // -3
        EXPECT_NE(r.out.find("CTRL-C: aborting."), std::string::npos) << r.out;
        EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["exit_code"], -3);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// A console whose reader went away, or that is closed, stops no run: it goes
// on and ends as it would, its predictor written.
TEST_F(ProgramTest, AClosedOutputIsNoCrash) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    using vgf::testing_support::StdoutKind;
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> left;
    } cases[] = {{{"-measureonly"}, {"iris.csv", "r.json"}}, {{"-f", "DT", "-o", "p.py"}, {"iris.csv", "p.py", "r.json"}}};
    for (const auto& c : cases)
        for (StdoutKind kind : {StdoutKind::BrokenPipe, StdoutKind::Closed}) {
            vgf::testing_support::RunOptions options;
            options.stdout_kind = kind;
            std::vector<std::string> argv{VELTRANE_BIN, "iris.csv", "-target", "species", "-json", "r.json", "-y"};
            argv.insert(argv.end(), c.words.begin(), c.words.end());
            Outcome r = vgf::testing_support::run_program(argv, dir_.string(), "", {}, options);
            EXPECT_EQ(r.status, 0) << r.err;
            for (const char* failure : {"error writing", "Naked", "Errno 32", "Errno 9", "Errno 5"})
                EXPECT_EQ(r.err.find(failure), std::string::npos) << r.err;
            auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
            EXPECT_EQ(doc["command"][0], "iris.csv");
            EXPECT_EQ(doc["session"].value("exit_code", 0), 0);
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, c.left);  // temporary files removed
            fs::remove(dir_ / "p.py");
        }
}

// An output whose reader went away is lost: the run ends with that output's
// write failure status and message, never a traceback.
TEST_F(ProgramTest, AnOutputWhoseReaderWentAwayEndsTheRunQuietly) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const struct {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"-json", "/dev/stdout"}, 63},
        {{"-json", "stdout"}, 63},
        {{"-o", "/dev/stdout", "-json", "r.json"}, 74},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "DT", "-y"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        vgf::testing_support::RunOptions options;
        options.stdout_kind = vgf::testing_support::StdoutKind::BrokenPipe;
        Outcome r = vgf::testing_support::run_program(argv, dir_.string(), "", {}, options);
        EXPECT_EQ(r.status, c.status) << c.words[1] << r.err;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    }
    // The report file tells what was lost, and so does standard error, as
    // the console is gone.
    auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
    EXPECT_EQ(doc["session"]["exit_code"], 74);
    EXPECT_EQ(doc["messages"].back()["blurb"],
              "Error: A file could not be written: [Errno 32] Broken pipe: '/dev/stdout'");
}

// A console that cannot be written (a full disk) ends a run that would end 0
// with 74 and one line on standard error, never a traceback; what a failed
// run could not show on a gone console is said on standard error.
TEST_F(ProgramTest, AConsoleThatCannotBeWrittenIsAFailureNamedOnStandardError) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const std::string veltrane = VELTRANE_BIN;
    Outcome r = run({"/bin/sh", "-c", "exec \"$0\" iris.csv -f DT -o q.py -json r.json -y > /dev/full", veltrane});
    EXPECT_EQ(r.status, 74) << r.err;
    EXPECT_EQ(r.err, "Error: The console (standard output) could not be written: [Errno 28] No space left on device\n");
    auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
    EXPECT_EQ(doc["session"]["exit_code"], 74);
    EXPECT_EQ(doc["messages"].back()["blurb"],
              "Error: The console (standard output) could not be written: [Errno 28] No space left on device");

    vgf::testing_support::RunOptions options;
    options.stdout_kind = vgf::testing_support::StdoutKind::BrokenPipe;
    r = vgf::testing_support::run_program({veltrane, "iris.csv", "-f", "DT", "-o", "/dev/stdout", "-y"},
                                          dir_.string(), "", {}, options);
    EXPECT_EQ(r.status, 74);
    EXPECT_EQ(r.err, "Error: A file could not be written: [Errno 32] Broken pipe: '/dev/stdout'\n");
}

TEST_F(ProgramTest, ParseErrorsAndHelp) {
    Outcome none = run({VELTRANE_BIN});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("veltrane: error: the following arguments are required: input"),
              std::string::npos);
    for (const std::string option : {"-o", "-json"}) {
        Outcome no_value = run({VELTRANE_BIN, "data.csv", option + "=--"});
        EXPECT_EQ(no_value.status, 2) << no_value.out;
        EXPECT_TRUE(no_value.err.starts_with("usage: veltrane")) << no_value.err;
        EXPECT_TRUE(no_value.err.ends_with("veltrane: error: argument " + option + ": expected one argument\n"))
            << no_value.err;
    }
    Outcome help = run({VELTRANE_BIN, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: veltrane", 0), 0u);
}

// The program carries the version that the stamp writer gives for the source checkout.
TEST_F(ProgramTest, VersionIsStampedFromTheCheckout) {
    // Only the first word counts.
    const Outcome stamp = vgf::testing_support::run_program({VGF_VERSION_BIN, "-full", "-short"}, VGF_SOURCE_DIR);
    ASSERT_EQ(stamp.status, 0) << stamp.err;
    ASSERT_EQ(stamp.out.find('\n'), stamp.out.size() - 1) << stamp.out;
    EXPECT_EQ(read_file(fs::path(VGF_VERSION_BIN).parent_path() / "veltrane_version.txt"), stamp.out);
    Outcome version = run({VELTRANE_BIN, "-version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("veltrane " + stamp.out, 0), 0u) << version.out;
    EXPECT_EQ(version.err, "");
}

// The files left in the test folder, sorted.
std::vector<std::string> folder_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ProgramTest, MeasureOnlyRunLeavesNoTemporaryFiles) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    std::ofstream(dir_ / "mergedfiles.csv") << "mine\n";
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const std::vector<std::string> words{VELTRANE_BIN, "iris.csv", "-target", "species",
                                         "-measureonly", "-q"};
    Outcome r = vgf::testing_support::run_program(words, dir_.string(), "", {{"TMPDIR", tmp}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"iris.csv", "mergedfiles.csv", "tmp"}));
    EXPECT_EQ(read_file(dir_ / "mergedfiles.csv"), "mine\n");
    EXPECT_TRUE(fs::is_empty(tmp));  // no working folder left behind

    Outcome kept = vgf::testing_support::run_program(words, dir_.string(), "",
                                                     {{"VGFDEBUG", "1"}, {"TMPDIR", tmp}});
    EXPECT_EQ(kept.status, 0);
    // Debugging keeps the private folder, the clean file in it.
    size_t clean_files = 0;
    for (const auto& folder : fs::directory_iterator(tmp)) {
        if (folder.path().filename().string().rfind("vgf-run-", 0) != 0) continue;
        for (const auto& entry : fs::directory_iterator(folder))
            clean_files += entry.path().filename().string().rfind("clean", 0) == 0;
    }
    EXPECT_EQ(clean_files, 1u);
    EXPECT_EQ(folder_files(dir_), (std::vector<std::string>{"iris.csv", "mergedfiles.csv", "tmp"}));
}

// A table of `classes` labels, two close rows each: the documents of the
// measurements grow with the square of the class count.
void write_many_class_table(const fs::path& path, int classes) {
    std::ofstream out(path);
    out << "a,b,c,label\n";
    for (int k = 0; k < classes; ++k)
        for (int r = 0; r < 2; ++r)
            out << (k * 7 % 101) + r * 0.01 << ',' << (k * 13 % 97) - r * 0.01 << ',' << (k % 11) + r * 0.02
                << ",class_" << k << '\n';
}

// A file past the file-size limit is a write error, whether the run itself or
// one of its tools writes it: 74 with the usual line, the report written and
// nothing left in the temporary folder.
TEST_F(ProgramTest, AFileSizeLimitIsAWriteError) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    write_many_class_table(dir_ / "many.csv", 150);
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const struct {
        const char* blocks;  // of 512 bytes, as the shell counts them
        std::vector<std::string> words;
        const char* file;  // the file that grows past the limit
    } cases[] = {
        {"16", {"iris.csv", "-target", "species"}, ".py'"},  // a predictor the run writes
        {"200", {"many.csv", "-target", "label", "-f", "DT"}, "/model.stx'"},  // the state a tool writes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<std::string> argv{"/bin/sh", "-c", std::string("ulimit -f ") + c.blocks + "; exec \"$0\" \"$@\"",
                                      VELTRANE_BIN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        argv.insert(argv.end(), {"-y", "-json", "r.json", "-o", "p.py"});
        Outcome r = vgf::testing_support::run_program(argv, dir_.string(), "", {{"TMPDIR", tmp}});
        EXPECT_EQ(r.status, 74) << r.out << r.err;
        const size_t line = r.out.find("Error: A file could not be written: [Errno 27] File too large: '");
        ASSERT_NE(line, std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(line, r.out.find('\n', line) - line).find(c.file), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["exit_code"], 74);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// What the memory tests run veltrane with: `tmp` as its temporary folder, one
// thread for OpenMP and BLAS and one malloc arena, so that runs stay small
// and alike.
vgf::testing_support::EnvChanges small_run_env(const fs::path& tmp) {
    return {{"TMPDIR", tmp}, {"OMP_NUM_THREADS", "1"}, {"OPENBLAS_NUM_THREADS", "1"}, {"MALLOC_ARENA_MAX", "1"}};
}

// Memory running out anywhere in a run (here under address-space limits, from
// the intake to the validation of the predictor) ends it with 53 and its line,
// the report written and nothing left in the temporary folder. One thread for
// OpenMP and BLAS and one malloc arena keep the runs small and quick.
TEST_F(ProgramTest, MemoryRunningOutEndsWith53) {
    if (!vgf::testing_support::kFailedAllocationsThrow) GTEST_SKIP() << vgf::testing_support::kNoFailedAllocations;
    write_many_class_table(dir_ / "many.csv", 200);
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    int ran_out = 0;
    for (const char* kilobytes : {"90000", "100000", "110000", "115000", "125000"}) {
        SCOPED_TRACE(kilobytes);
        fs::remove(dir_ / "r.json");
        Outcome r = vgf::testing_support::run_program(
            {"/bin/sh", "-c", std::string("ulimit -v ") + kilobytes + "; exec \"$0\" \"$@\"", VELTRANE_BIN, "many.csv",
             "-target", "label", "-f", "DT", "-y", "-json", "r.json", "-o", "p.py"},
            dir_.string(), "", small_run_env(tmp));
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        if (r.status == 0) continue;  // it fit
        ++ran_out;
        EXPECT_EQ(r.status, 53) << r.out << r.err;
        EXPECT_NE(r.out.find("Error: The run ran out of memory."), std::string::npos) << r.out;
        EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["exit_code"], 53);
    }
    EXPECT_GT(ran_out, 0);
}

// Whether `tmp` holds a folder named `prefix`... that holds `file` ("" for the
// folder itself).
bool run_folder_holds(const fs::path& tmp, const std::string& prefix, const std::string& file) {
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(prefix, 0) == 0 && (file.empty() || fs::exists(it->path() / file, ec)))
            return true;
    return false;
}

// The state letter of a process ('R', 'S', 'T' when stopped, ...); 0 when gone.
char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Once `tmp` holds a folder named `prefix`... that holds `file`, the run
// started as `started` is held still (the stop is seen once the kernel says so) while `act` runs.
// Half a minute at the most in all, should the run never get there.
void hold_run_at(pid_t started, const fs::path& tmp, const std::string& prefix, const std::string& file,
                 const std::function<void()>& act) {
    const pid_t pid = vgf::testing_support::run_process(started);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!run_folder_holds(tmp, prefix, file) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(pid, SIGSTOP);
    while (process_state(pid) != 'T' && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    act();
    ::kill(pid, SIGCONT);
}

// The most address space a process has held so far, in KiB; 0 when it is gone.
int64_t peak_kilobytes(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmPeak:", 0) == 0) return std::stoll(line.substr(7));
    return 0;
}

using Clock = std::chrono::steady_clock;

// Runs `words` of veltrane in `dir` under an address-space limit of
// `kilobytes` (none when 0). A run still going after `bound` is taken for a
// hang and killed; `peak` receives the run's peak.
Outcome run_under_address_limit(const fs::path& dir, int64_t kilobytes, const std::vector<std::string>& words,
                                const vgf::testing_support::EnvChanges& env, Clock::duration bound,
                                int64_t* peak = nullptr) {
    const std::string limit = kilobytes > 0 ? "ulimit -v " + std::to_string(kilobytes) + "; " : "";
    vgf::testing_support::RunOptions options;
    options.while_running = [&](pid_t started) {
        const auto end = Clock::now() + bound;
        const pid_t pid = vgf::testing_support::run_process(started);
        for (char state = process_state(pid); state != 0 && state != 'Z'; state = process_state(pid)) {
            if (peak) *peak = std::max(*peak, peak_kilobytes(pid));
            if (Clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::kill(started, SIGKILL);
                return;
            }
            // Often while the peak is watched: it may come just before the end.
            std::this_thread::sleep_for(std::chrono::milliseconds(peak ? 1 : 20));
        }
    };
    std::vector<std::string> argv{"/bin/sh", "-c", limit + "exec \"$0\" \"$@\"", VELTRANE_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    return vgf::testing_support::run_program(argv, dir.string(), "", env, options);
}

// Memory that runs out while the program starts (its embedded Python, the
// local account service's login) ends the run as anywhere else: 53 and its
// line, nothing on standard error, nothing left behind, never a hang. Python
// once looped for ever failing to allocate as it unwound, or ended the
// process while it started; a login's digest or random bytes that memory kept
// from being made was told as an unreachable service, a prompt or a
// traceback; `-version` said memory ran out and ended 0. The limits step by a megabyte up from just above what loading
// the program takes (the start's own peak less 44 MB) to what the start
// needs; a limit the loader cannot load the program under is the loader's.
TEST_F(ProgramTest, MemoryRunningOutAsTheRunStartsEndsItWith53) {
    if (!vgf::testing_support::kFailedAllocationsThrow) GTEST_SKIP() << vgf::testing_support::kNoFailedAllocations;
    write_many_class_table(dir_ / "many.csv", 200);
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const vgf::testing_support::EnvChanges env = small_run_env(tmp);
    int64_t peak = 0;
    ASSERT_EQ(run_under_address_limit(dir_, 0, {"-version"}, env, std::chrono::minutes(5), &peak).status, 0);
    ASSERT_GT(peak, 0);
    for (int64_t kilobytes = peak - 44 * 1024; kilobytes <= peak; kilobytes += 1024) {
        SCOPED_TRACE(kilobytes);
        fs::remove(dir_ / "r.json");
        const Outcome r = run_under_address_limit(
            dir_, kilobytes, {"many.csv", "-target", "label", "-f", "DT", "-y", "-json", "r.json", "-o", "p.py"}, env,
            std::chrono::minutes(1));
        if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) continue;
        EXPECT_EQ(r.status, 53) << r.out << r.err;
        EXPECT_NE(r.out.find("Error: The run ran out of memory."), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(tmp));
        // A version shown, then memory running out for the end, once ended 0.
        if ((peak - kilobytes) % (4 * 1024) != 0) continue;
        const Outcome v = run_under_address_limit(dir_, kilobytes, {"-version"}, env, std::chrono::minutes(1));
        const bool ran_out = v.out.find("Error: The run ran out of memory.") != std::string::npos;
        EXPECT_EQ(v.status, ran_out ? 53 : 0) << v.out << v.err;
        EXPECT_EQ(v.err, "");
    }
}

// Under any address-space limit up to what it needs, a run with a network ends,
// 0 or 53 with its line, and never hangs. LibTorch's thread pool once waited
// forever for the workers (one per processor, each a thread stack) that a
// limit kept from starting, so where that happens depends on the machine: the
// limits step down from the run's own peak past a stack for every processor.
// A run still going after ten times the unlimited run's time is taken for a
// hang and killed. One malloc arena keeps the peak the same from run to run.
TEST_F(ProgramTest, AnyAddressSpaceLimitEndsARunWith0Or53) {
    if (!vgf::testing_support::kFailedAllocationsThrow) GTEST_SKIP() << vgf::testing_support::kNoFailedAllocations;
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    // Runs under `kilobytes` (none when 0); `peak` receives the run's peak.
    const auto run_limited = [&](int64_t kilobytes, Clock::duration bound, int64_t* peak) {
        fs::remove(dir_ / "r.json");
        return run_under_address_limit(dir_, kilobytes,
                                       {"iris.csv", "-target", "species", "-f", "NN", "-y", "-json", "r.json"},
                                       {{"TMPDIR", tmp}, {"OMP_NUM_THREADS", "1"}, {"MALLOC_ARENA_MAX", "1"}},
                                       bound, peak);
    };

    int64_t peak = 0;
    const auto start = Clock::now();
    const Outcome whole = run_limited(0, std::chrono::minutes(10), &peak);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    ASSERT_GT(peak, 0);
    const Clock::duration bound = 10 * (Clock::now() - start);

    pthread_attr_t attr;
    size_t stack = size_t{8} << 20;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    const int64_t processors = std::max<long>(1, ::sysconf(_SC_NPROCESSORS_CONF));
    const int64_t width = (processors + 4) * static_cast<int64_t>(stack >> 10);
    // Steps of (processors + 4) / 16 stacks: two or more fall where the pool's
    // processors - 1 stacks would not all fit, on two processors or more.
    constexpr int kLimits = 16;
    for (int i = 1; i <= kLimits; ++i) {
        const int64_t kilobytes = peak - width * i / kLimits;
        SCOPED_TRACE(kilobytes);
        const Outcome r = run_limited(kilobytes, bound, nullptr);
        ASSERT_TRUE(r.status == 0 || r.status == 53) << "exit status " << r.status << "\n" << r.out << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(tmp));
        if (r.status == 0) continue;
        EXPECT_NE(r.out.find("Error: The run ran out of memory."), std::string::npos) << r.out;
        // A report that memory kept from being written is no report, not a placeholder.
        const std::string report = fs::exists(dir_ / "r.json") ? read_file(dir_ / "r.json") : "";
        EXPECT_NE(report, "pending\n");
        if (!report.empty()) EXPECT_EQ(vgf::pyjson::loads(report)["session"]["exit_code"], 53) << report;
    }
}

// A process limit ends the run with 44 and a line naming it, wherever no
// process or thread could be made: the search-path query of the program's
// own Python at start, a tool's thread, a predictor run a tool starts, an
// OpenMP worker of a forest's training (whose runtime then calls exit). They
// ended 0 after a warning that Python is missing, 53 as memory run out, 70 as
// a candidate that failed, and 53 again. The report says 44; nothing is left
// in the temporary folder. A pids cgroup holds root to its limit too (the run
// and its parent count); RLIMIT_NPROC holds a user who is not root.
TEST_F(ProgramTest, AProcessLimitEndsTheRunWith44NamingIt) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    {
        // Enough cells for the forest to train on two threads or more.
        std::ofstream wide(dir_ / "wide.csv");
        for (int c = 0; c < 20; ++c) wide << 'c' << c << ',';
        wide << "y\n";
        vgf::NpRandom random(0);
        for (int r = 0; r < 30000; ++r) {
            double first_two = 0;
            for (int c = 0; c < 20; ++c) {
                const double x = random.random_sample();
                if (c < 2) first_two += x;
                wide << vgf::py_repr(x) << ',';
            }
            wide << (first_two > 1 ? "a" : "b") << '\n';
        }
    }
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::all);
    const std::string reason = "): Resource temporarily unavailable.\n";
    const auto ends_with_limit = [&](const Outcome& r, const std::string& line, bool report) {
        EXPECT_EQ(r.status, 44) << r.out << r.err;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        if (report) EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["exit_code"], 44);
        EXPECT_TRUE(fs::is_empty(tmp));
    };
    const struct {
        const char* label;
        int pids;
        std::vector<std::string> words;
    } cases[] = {
        {"the search-path query", 2, {"-version"}},
        {"a tool's thread", 4, {"iris.csv", "-target", "species"}},
        {"a predictor run", 4, {"iris.csv", "-target", "species", "-f", "RF"}},
        {"an OpenMP worker", 5, {"wide.csv", "-target", "y", "-f", "RF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.pids == 5 && std::thread::hardware_concurrency() < 2) continue;  // a forest of one thread
        const vgf::testing_support::TestCgroup group(vgf::testing_support::TestCgroup::Kind::Pids, c.pids);
        if (!group.ok()) GTEST_SKIP() << group.why();
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const bool report = c.words.size() > 1;
        if (report) argv.insert(argv.end(), {"-json", "r.json", "-y"});
        fs::remove(dir_ / "r.json");
        const Outcome r = vgf::testing_support::run_program(group.wrap(argv), dir_.string(), "", {{"TMPDIR", tmp}});
        ends_with_limit(r, "Error: The process limit of the control group was reached (pids.max " +
                               std::to_string(c.pids) + reason, report);
    }
    std::vector<std::string> as_user{"/bin/bash", "-c", "ulimit -u 1 && exec \"$0\" \"$@\"", VELTRANE_BIN, "-version"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed as root";
        as_user.insert(as_user.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const Outcome r = run(as_user);
    ends_with_limit(r, "Error: The process limit was reached (ulimit -u 1" + reason, false);
    EXPECT_EQ(r.out.find("Python"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// A hard limit of open files or of the stack below what the run needs is
// refused at start with 44 and a line naming it, nothing written; a soft one
// below it is raised within the hard one, and the run works. They ended 43 as
// a Python that did not start, and by a stack overflow (139) in LibTorch's
// workers (whose stacks took the soft limit) or in the program itself, the
// report left "pending" and copies of the table behind.
TEST_F(ProgramTest, LimitsOfOpenFilesAndOfTheStackAreRaisedOrRefusedAtStart) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const struct {
        const char* limit;
        const char* refusal;  // the line's start; none when the run works
    } cases[] = {
        {"ulimit -n 8", "Error: The limit of open files (ulimit -n 8) is below the "},
        {"ulimit -s 128", "Error: The stack limit (ulimit -s 128) is below the "},
        {"ulimit -s 32", "Error: The stack limit (ulimit -s 32) is below the "},
        {"ulimit -Sn 8", nullptr},
        {"ulimit -Ss 128", nullptr},
        {"ulimit -Ss 64", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        fs::remove(dir_ / "r.json");
        const Outcome r = vgf::testing_support::run_program(
            {"/bin/sh", "-c", std::string(c.limit) + " && exec \"$0\" \"$@\"", VELTRANE_BIN, "iris.csv", "-target",
             "species", "-f", "NN", "-json", "r.json", "-y"},
            dir_.string(), "", {{"TMPDIR", tmp}});
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(tmp));
        if (!c.refusal) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"].contains("system_meter_NN")) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 44) << r.out;
        EXPECT_EQ(r.out.rfind(c.refusal, 0), 0u) << r.out;
        EXPECT_TRUE(r.out.ends_with(" the run needs.\n")) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_FALSE(fs::exists(dir_ / "r.json"));
    }
}

// A table of `rows` rows of 28 numbers f0..f27 and a class f28 (0 or 1) that
// follows the first two: the predictor run that measures a candidate on it
// takes more room than the run itself.
void write_wide_table(const fs::path& path, int rows) {
    vgf::NpRandom rng(7);
    std::ofstream out(path);
    for (int j = 0; j <= 28; ++j) out << (j ? "," : "") << 'f' << j;
    out << '\n';
    for (int i = 0; i < rows; ++i) {
        double sum = 0;
        for (int j = 0; j < 28; ++j) {
            const double v = std::round(rng.random_sample() * 2e5) / 1e4 - 10;
            if (j < 2) sum += v;
            out << v << ',';
        }
        out << (sum > 0 ? 1 : 0) << '\n';
    }
}

// Memory that runs out for the predictor run that measures a candidate, under
// the address-space limit it inherits, ends the run with 53 and its line, not
// as a candidate without a predictor (70): the predictor ended as it does on
// an error, having printed nothing. The limits step up from the run's own
// peak (the predictor run needs more) until a run fits.
TEST_F(ProgramTest, MemoryRunningOutForAPredictorRunEndsTheRunWith53) {
    if (!vgf::testing_support::kFailedAllocationsThrow) GTEST_SKIP() << vgf::testing_support::kNoFailedAllocations;
    write_wide_table(dir_ / "wide.csv", 20000);
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const vgf::testing_support::EnvChanges env = small_run_env(tmp);
    const std::vector<std::string> words{"wide.csv", "-target", "f28", "-f", "LR", "-y", "-json", "r.json", "-o", "p.py"};
    int64_t peak = 0;
    const Outcome whole = run_under_address_limit(dir_, 0, words, env, std::chrono::minutes(5), &peak);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    ASSERT_GT(peak, 0);
    int ran_out = 0;
    for (int64_t kilobytes = peak; kilobytes < peak + 128 * 1024; kilobytes += 2 * 1024) {
        SCOPED_TRACE(kilobytes);
        fs::remove(dir_ / "r.json");
        const Outcome r = run_under_address_limit(dir_, kilobytes, words, env, std::chrono::minutes(2));
        EXPECT_TRUE(fs::is_empty(tmp));
        if (r.status == 0) break;  // it fit
        ++ran_out;
        EXPECT_EQ(r.status, 53) << r.out << r.err;
        EXPECT_NE(r.out.find("Error: The run ran out of memory."), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["exit_code"], 53);
    }
    EXPECT_LT(ran_out, 64);  // some limit fit
}

// A network run fits under an address-space limit a fifth above what it takes
// with one malloc arena: its threads' arenas, which each reserve room as the
// threads first allocate, are let go where the limit leaves none, so the
// network library must be loaded before them. Loaded late, it was refused.
TEST_F(ProgramTest, ANetworkRunThatFitsAnAddressSpaceLimitRuns) {
    if (!vgf::testing_support::kFailedAllocationsThrow) GTEST_SKIP() << vgf::testing_support::kNoFailedAllocations;
    write_wide_table(dir_ / "wide.csv", 20000);
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const std::vector<std::string> words{"wide.csv", "-target", "f28", "-f", "NN", "-y", "-json", "r.json", "-o", "p.py"};
    int64_t peak = 0;
    const Outcome one_arena = run_under_address_limit(dir_, 0, words, {{"TMPDIR", tmp}, {"MALLOC_ARENA_MAX", "1"}},
                                                      std::chrono::minutes(5), &peak);
    ASSERT_EQ(one_arena.status, 0) << one_arena.out << one_arena.err;
    ASSERT_GT(peak, 0);
    const Outcome r =
        run_under_address_limit(dir_, peak + peak / 5, words, {{"TMPDIR", tmp}}, std::chrono::minutes(5));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A predictor run that the kernel ended for want of memory in the run's
// memory cgroup (SIGKILL, which the run did not send) is memory running out:
// 53 and the line naming the cgroup's limit, not a candidate without a
// predictor (70). The limits step down from well above the run's resident
// peak (where the kernel ends the run itself, its parent says the same).
TEST_F(ProgramTest, APredictorRunTheKernelEndedForMemoryEndsTheRunWith53) {
    write_wide_table(dir_ / "wide.csv", 20000);
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const vgf::testing_support::EnvChanges env = small_run_env(tmp);
    const std::vector<std::string> words{VELTRANE_BIN, "wide.csv", "-target", "f28", "-f", "DT", "-y", "-json",
                                         "r.json", "-o", "p.py"};
    int64_t resident = 0;  // KiB
    vgf::testing_support::RunOptions watch;
    watch.while_running = [&](pid_t started) {
        const pid_t pid = vgf::testing_support::run_process(started);
        for (char state = process_state(pid); state != 0 && state != 'Z'; state = process_state(pid)) {
            std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmHWM:", 0) == 0) resident = std::max<int64_t>(resident, std::stoll(line.substr(6)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const Outcome whole = vgf::testing_support::run_program(words, dir_.string(), "", env, watch);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    ASSERT_GT(resident, 0);
    int ran_out = 0;
    for (int tenths = 16; tenths >= 10; --tenths) {
        const int64_t bytes = (resident * 1024 * tenths / 10) >> 20 << 20;  // whole MiB, as the line names it
        SCOPED_TRACE(bytes);
        vgf::testing_support::TestCgroup cgroup(vgf::testing_support::TestCgroup::Kind::Memory, bytes);
        if (!cgroup.ok()) GTEST_SKIP() << cgroup.why();
        fs::remove(dir_ / "r.json");
        const Outcome r = vgf::testing_support::run_program(cgroup.wrap(words), dir_.string(), "", env);
        EXPECT_TRUE(fs::is_empty(tmp));
        if (r.status == 0) continue;
        ++ran_out;
        EXPECT_EQ(r.status, 53) << r.out << r.err;
        const std::string line = "Error: The run ran out of memory: it reached the memory limit of its control group (" +
                                 std::to_string(bytes >> 20) + " MB).";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    }
    EXPECT_GT(ran_out, 0);
}

// The run's temporary folders removed by someone else at several steps of the
// run (the run held still meanwhile) end it with 47, naming the folder.
TEST_F(ProgramTest, ARunWhoseTemporaryFoldersAreRemovedEndsWith47) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const struct {
        const char* prefix;
        const char* file;
    } moments[] = {
        {"vgf-work-", ""},           // the working folder is made
        {"vgf-work-", "train.csv"},  // the table is split
        {"vgf-work-", "model.pt"},   // a candidate is built
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(std::string(m.prefix) + m.file);
        bool removed = false;
        vgf::testing_support::RunOptions options;
        options.while_running = [&](pid_t pid) {
            // Held still while its folders go.
            hold_run_at(pid, tmp, m.prefix, m.file, [&] {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(tmp, ec)) fs::remove_all(entry.path(), ec);
                removed = fs::is_empty(tmp);
            });
        };
        Outcome r = vgf::testing_support::run_program(
            {VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "DT", "-y", "-json", "r.json", "-o", "p.py"},
            dir_.string(), "", {{"TMPDIR", tmp}}, options);
        ASSERT_TRUE(removed);
        EXPECT_EQ(r.status, 47) << r.out << r.err;
        EXPECT_NE(r.out.find("Error: The run's temporary folder " + tmp.string() + "/vgf-"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" was removed while the run used it."), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["exit_code"], 47);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

TEST_F(ProgramTest, ModelRunsWriteTheChosenPredictor) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const vgf::testing_support::EnvChanges env{{"TMPDIR", tmp}};

    // One forced model with its bias measured.
    Outcome r = vgf::testing_support::run_program(
        {VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "DT", "-biasmeter", "-json", "r.json"},
        dir_.string(), "", env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Predictor:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Model bias:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Writing DT predictor file a.py"), std::string::npos) << r.out;
    EXPECT_EQ(folder_files(dir_), (std::vector<std::string>{"a.py", "iris.csv", "r.json", "tmp"}));
    EXPECT_TRUE(fs::is_empty(tmp));
    auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
    EXPECT_EQ(doc["session"]["algorithm"], "DT");
    EXPECT_EQ(doc["session"]["system_meter"]["classifier_type"], "DT");
    EXPECT_TRUE(doc["session"]["bias_meter"].contains("model_bias"));

    // Every candidate: the summary, the scores, a predictor for the feature rows.
    r = vgf::testing_support::run_program({VELTRANE_BIN, "iris.csv", "-target", "species", "-y", "-json", "r.json"},
                                          dir_.string(), "", env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("AutoML Summary:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chosen as best model out of"), std::string::npos) << r.out;
    doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
    EXPECT_TRUE(doc["session"]["auto_ml_scores"].contains("accuracy")) << doc["session"].dump();
    std::ifstream table(dir_ / "iris.csv");
    std::ofstream features(dir_ / "features.csv");
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        features << line.substr(0, line.rfind(',')) << "\n";
        ++rows;
    }
    features.close();
    const Outcome predicted = vgf::testing_support::run_program({VGF_PYTHON, "a.py", "features.csv"}, dir_.string());
    ASSERT_EQ(predicted.status, 0) << predicted.err;
    EXPECT_EQ(std::count(predicted.out.begin(), predicted.out.end(), '\n'), rows + 1);  // header, rows, empty line

    // A forced forest: its predictor validates the table it was built from.
    fs::copy_file(VGF_SOURCE_DIR "/data/wine.csv", dir_ / "wine.csv");
    r = vgf::testing_support::run_program({VELTRANE_BIN, "wine.csv", "-target", "cultivar", "-f", "RF", "-o", "w.py"},
                                          dir_.string(), "", env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Outcome forest =
        vgf::testing_support::run_program({VGF_PYTHON, "w.py", "wine.csv", "-validate", "-json"}, dir_.string());
    ASSERT_EQ(forest.status, 0) << forest.err;
    const auto validated = vgf::pyjson::loads(forest.out);
    EXPECT_EQ(validated["classifier_type"], "RF");
    EXPECT_GT(validated["accuracy"]["model_accuracy"].get<double>(), 0.9) << forest.out;

    // A regression table gives the ridge predictor.
    fs::copy_file(VGF_SOURCE_DIR "/data/diabetes.csv", dir_ / "diabetes.csv");
    r = vgf::testing_support::run_program({VELTRANE_BIN, "diabetes.csv", "-target", "progression", "-o", "d.py"},
                                          dir_.string(), "", env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Writing LR predictor file d.py"), std::string::npos) << r.out;
    EXPECT_NE(read_file(dir_ / "d.py").find("regression_type = 'LR'"), std::string::npos);
}

// The program's own Python, the embedded one and the predictors it runs to
// measure them, is apart from the user's Python settings: under each of them
// a run measures what it measures without them.
TEST_F(ProgramTest, TheUsersPythonSettingsLeaveARunAsItIs) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    // Look-alikes of what the program imports, on a PYTHONPATH and in a user site folder.
    const fs::path site = dir_ / "site", home = dir_ / "home";
    const Outcome user_site = vgf::testing_support::run_program(
        {VGF_PYTHON, "-c", "import site; print(site.getusersitepackages())"}, "", "", {{"HOME", home}});
    ASSERT_EQ(user_site.status, 0) << user_site.err;
    for (const fs::path& folder : {site, fs::path(user_site.out.substr(0, user_site.out.find('\n')))})
        for (const char* package : {"json", "numpy", "jinja2"}) {
            fs::create_directories(folder / package);
            std::ofstream(folder / package / "__init__.py") << "raise ImportError('look-alike')\n";
        }
    const auto measured = [&](const vgf::testing_support::EnvChanges& settings) {
        vgf::testing_support::EnvChanges env = settings;
        env.emplace_back("TMPDIR", tmp);
        const Outcome r = vgf::testing_support::run_program(
            {VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "DT", "-biasmeter", "-y", "-json", "r.json",
             "-o", "p.py"},
            dir_.string(), "", env);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(tmp));
        if (r.status != 0) {
            ADD_FAILURE() << "exit status " << r.status << "\n" << r.out;
            return std::pair<nlohmann::ordered_json, nlohmann::ordered_json>{};
        }
        auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
        auto& system = doc["session"]["system_meter"];
        for (const char* time : {"start_time", "end_time"}) system.erase(time);
        return std::pair{system, doc["session"]["bias_meter"]};
    };
    const auto plain = measured({});
    ASSERT_TRUE(plain.first.contains("accuracy")) << plain.first.dump();
    const vgf::testing_support::EnvChanges settings[] = {
        {{"PYTHONHOME", "/nonexistent"}}, {{"PYTHONIOENCODING", "bogus-enc"}}, {{"PYTHONPATH", site}},
        {{"PYTHONHASHSEED", "bogus"}},    {{"PYTHONMALLOC", "bogus"}},         {{"HOME", home}},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting[0].first + "=" + setting[0].second);
        EXPECT_EQ(measured(setting), plain);
    }
}

// Where the program's own Python cannot start (its installation lacks the
// standard library's encodings or Jinja2, or holds a numpy that fails with a
// text of many lines), a run ends with 43 and the cause on one line, whatever
// it was asked, and leaves nothing behind.
TEST_F(ProgramTest, AnOwnPythonThatCannotStartEndsTheRunWith43OnOneLine) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    // The build's interpreter library, standard library, site folder below a
    // prefix "@" and Jinja2's packages; a copy of the library on
    // LD_LIBRARY_PATH heads each installation.
    const Outcome where = vgf::testing_support::run_program(
        {VGF_PYTHON, "-c",
         "import os, site, sysconfig as s, jinja2, markupsafe\n"
         "print(s.get_config_var('LIBDIR') + '/' + s.get_config_var('INSTSONAME'))\n"
         "print(s.get_paths()['stdlib']); print(site.getsitepackages(['@'])[0])\n"
         "for m in (jinja2, markupsafe): print(os.path.dirname(m.__file__))"});
    ASSERT_EQ(where.status, 0) << where.err;
    const auto lines = vgf::testing_support::split_lines(where.out);
    ASSERT_EQ(lines.size(), 5u) << where.out;
    const fs::path library = lines[0], stdlib = lines[1];
    const auto installation = [&](const std::string& name) {
        const fs::path lib = dir_ / name / "lib";
        fs::create_directories(lib / stdlib.filename());
        fs::copy_file(library, lib / library.filename());
        return lib;
    };
    const auto with_stdlib = [&](const std::string& name) {
        const fs::path lib = installation(name);
        for (const auto& entry : fs::directory_iterator(stdlib))
            if (entry.path().filename() != "site-packages" && entry.path().filename() != "dist-packages")
                fs::create_symlink(entry.path(), lib / stdlib.filename() / entry.path().filename());
        return lib;
    };
    const fs::path broken = installation("broken");
    std::ofstream(broken / stdlib.filename() / "os.py") << "";
    const fs::path bare = with_stdlib("bare");
    const fs::path odd_numpy = with_stdlib("odd_numpy");
    const fs::path site = (dir_ / "odd_numpy").string() + lines[2].substr(1);
    fs::create_directories(site / "numpy");
    for (const fs::path package : {lines[3], lines[4]}) fs::create_symlink(package, site / package.filename());
    std::ofstream(site / "numpy" / "__init__.py")
        << "raise ImportError('\\n\\nIMPORTANT: broken\\n\\n    a second line\\n')\n";
    const fs::path nothing_more = dir_ / "python3";
    std::ofstream(nothing_more) << "#!/bin/sh\necho '[]'\n";
    fs::permissions(nothing_more, fs::perms::owner_all);

    struct Case {
        fs::path lib;
        std::string line_start;
    };
    const Case cases[] = {
        {broken, "Error: the embedded Python did not start: the standard library in " +
                     (broken / stdlib.filename()).string() + " lacks its encodings package\n"},
        {bare, "Error: the embedded Python needs Jinja2 3.x: install python3-jinja2 ("},
        {odd_numpy, "Error: the embedded Python needs numpy: install python3-numpy (ImportError: IMPORTANT: broken a "
                    "second line )\n"},
    };
    for (const auto& c : cases)
        for (const auto& words : {std::vector<std::string>{VELTRANE_BIN, "-version"},
                                  std::vector<std::string>{VELTRANE_BIN, "iris.csv", "-f", "DT", "-json", "r.json",
                                                           "-o", "p.py"}}) {
            SCOPED_TRACE(c.lib.string() + " " + words[1]);
            const Outcome r = vgf::testing_support::run_program(
                words, dir_.string(), "",
                {{"LD_LIBRARY_PATH", c.lib}, {"VGF_PYTHON", nothing_more}, {"TMPDIR", tmp}});
            EXPECT_EQ(r.status, 43) << r.out << r.err;
            EXPECT_EQ(r.out.rfind(c.line_start, 0), 0u) << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(folder_files(dir_),
                      (std::vector<std::string>{"bare", "broken", "iris.csv", "odd_numpy", "python3", "tmp"}));
            EXPECT_TRUE(fs::is_empty(tmp));
        }
}

// The iris table without its target column, for running a predictor.
void write_iris_features(const fs::path& to) {
    std::ifstream table(VGF_SOURCE_DIR "/data/iris.csv");
    std::ofstream features(to);
    for (std::string line; std::getline(table, line);) features << line.substr(0, line.rfind(',')) << "\n";
}

TEST_F(ProgramTest, ACandidateThatFailsLeavesTheOthersTheirChance) {
    // A copy of the program without the network library beside it: the network
    // candidate fails, the others do not.
    fs::create_directory(dir_ / "bin");
    fs::copy_file(VELTRANE_BIN, dir_ / "bin" / "veltrane");
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    Outcome r = vgf::testing_support::run_program({(dir_ / "bin" / "veltrane").string(), "iris.csv", "-target",
                                                   "species"},
                                                  dir_.string(), "", {{"TMPDIR", tmp}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The NN model could not be built and is skipped: ImportError:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chosen as best model out of 4"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir_ / "a.py"));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Numbers up to half the largest 32-bit float are measured and modelled like
// any others; beyond it the table is refused at cleaning, naming the bound.
TEST_F(ProgramTest, NumbersBeyondTheLargestMeasurableValueAreRefusedAtCleaning) {
    const double B = 1.7014117331926443e+38;
    const auto write_table = [&](const fs::path& path, double top) {
        std::ofstream table(path);
        table << "a,b,t\n";
        for (int i = 0; i < 40; ++i) {
            const int cls = i % 2;
            const double a[] = {top, -top, B / 2, -B / 2};
            const double b = i % 3 ? (cls ? B / 2 : B) : (cls ? -B / 3 : -B);
            table << vgf::py_repr(a[i % 4]) << "," << vgf::py_repr(b) << "," << "xy"[cls] << "\n";
        }
    };
    write_table(dir_ / "inside.csv", B);
    Outcome inside = run({VELTRANE_BIN, "inside.csv", "-target", "t", "-o", "c.py"});
    ASSERT_EQ(inside.status, 0) << inside.out << inside.err;
    EXPECT_EQ(inside.out.find("skipped"), std::string::npos) << inside.out;
    EXPECT_NE(inside.out.find("chosen as best model out of 4"), std::string::npos) << inside.out;
    Outcome regression = run({VELTRANE_BIN, "inside.csv", "-target", "a", "-regress", "-o", "r.py"});
    EXPECT_EQ(regression.status, 0) << regression.out << regression.err;

    for (const double top : {std::nextafter(B, 1e300), 9e307, 1.797e308}) {
        SCOPED_TRACE(vgf::py_repr(top));
        write_table(dir_ / "outside.csv", top);
        // The cell refused is an attribute, then a regression label.
        for (const std::vector<std::string>& target : {std::vector<std::string>{"-target", "t"},
                                                       std::vector<std::string>{"-target", "a", "-regress"}}) {
            std::vector<std::string> argv{VELTRANE_BIN, "outside.csv", "-y"};
            argv.insert(argv.end(), target.begin(), target.end());
            Outcome r = run(argv);
            EXPECT_EQ(r.status, 107) << r.out << r.err;
            EXPECT_NE(r.out.find("Error: The data cannot contain numbers larger in magnitude than "
                                 "1.7014117331926443e+38 (half the largest 32-bit float)."),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ProgramTest, AnUnprimedNetworkIsAPredictor) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    Outcome r = run({VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "NN", "-nopriming", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    write_iris_features(dir_ / "features.csv");
    const Outcome predicted = vgf::testing_support::run_program({VGF_PYTHON, "a.py", "features.csv"}, dir_.string());
    ASSERT_EQ(predicted.status, 0) << predicted.err;
    EXPECT_EQ(std::count(predicted.out.begin(), predicted.out.end(), '\n'), 152);  // header, rows, empty line
}

// A run and its predictor read a line break inside quotes alike, whatever the
// file's line ends: in a text feature that decides the class, and in the target.
TEST_F(ProgramTest, ARunAndItsPredictorReadQuotedLineBreaksAlike) {
    for (const std::string eol : {"\r\n", "\r", "\n"}) {
        SCOPED_TRACE(vgf::testing_support::hex(eol));
        std::ofstream table(dir_ / "t.csv", std::ios::binary);
        table << "note,num,label" << eol;
        for (int i = 0; i < 60; ++i) {
            const std::string k(1, static_cast<char>('q' + i % 3));
            table << "\"n" << eol << k << "\"," << (i * 7) % 10 << ",\"p" << eol << k << eol << "\"" << eol;
        }
        table.close();
        fs::remove(dir_ / "p.py");
        const Outcome r = run({VELTRANE_BIN, "t.csv", "-target", "label", "-f", "DT", "-o", "p.py", "-q", "-y"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const Outcome validated =
            vgf::testing_support::run_program({VGF_PYTHON, "p.py", "t.csv", "-validate", "-json"}, dir_.string());
        ASSERT_EQ(validated.status, 0) << validated.err;
        const auto doc = vgf::pyjson::loads(validated.out);
        EXPECT_EQ(doc["instance_count"], 60);
        EXPECT_EQ(doc["accuracy"]["model_accuracy"], 1.0) << validated.out;
    }
}

// A number with its thousands written with commas, as "1,234".
std::string with_commas(int n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// A run and its predictor read each cell alike: numbers written with commas
// or parentheses (the cleaner reads them as text), and a regression column
// whose first cell is empty (numeric for both). The predictor's -validate on
// the training table gives the figures the run reports, read whole and in
// blocks of one row.
TEST_F(ProgramTest, ARunAndItsPredictorReadEveryCellAlike) {
    struct Case {
        const char* what;
        std::string table;
        std::string model;
        bool regression;
    };
    std::string thousands = "x,y\n", decimal = "x,z,y\n", ridge = "x,w,y\n", empty_first = "x,y\n,1\n14,2\n13,3\n";
    for (int i = 0; i < 5; ++i) thousands += "\"" + with_commas(1000 + 100 * i) + "\",a\n";
    for (int i = 0; i < 5; ++i) thousands += "\"" + with_commas(2000 + 100 * i) + "\",b\n";
    for (int i = 0; i < 30; ++i)
        decimal += "\"" + std::to_string(i % 3) + "," + std::to_string(i % 7) + "\",(" + std::to_string(i % 5) +
                   ")," + "pqr"[i % 3] + "\n";
    for (int i = 0; i < 40; ++i) {
        const int x = 1000 + 97 * i, w = (i * 7) % 30;
        ridge += "\"" + with_commas(x) + "\",(" + std::to_string(w) + "),\"" +
                 with_commas(2 * x + 7 * w + (i * 13) % 21) + "\"\n";
    }
    for (int i = 0; i < 20; ++i) {
        const int x = 5 + (i * 7) % 16;
        empty_first += (i == 9 ? std::string() : std::to_string(x)) + "," + std::to_string(x / 4 + i % 3) + "\n";
    }
    const std::vector<Case> cases = {
        {"thousands with commas, DT", thousands, "DT", false},
        {"decimal commas and parentheses, RF", decimal, "RF", false},
        {"decimal commas and parentheses, DT", decimal, "DT", false},
        {"commas in features and target, LR", ridge, "LR", true},
        {"an empty first cell, LR", empty_first, "LR", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir_ / "t.csv") << c.table;
        fs::remove(dir_ / "p.py");
        const Outcome r = run({VELTRANE_BIN, "t.csv", "-target", "y", "-f", c.model, "-o", "p.py", "-json", "r.json",
                               "-q", "-y"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto reported = vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["system_meter"];
        std::string program = read_file(dir_ / "p.py");
        const std::string blocks = "\nBLOCK_ROWS = 50000\n";
        ASSERT_NE(program.find(blocks), std::string::npos);
        std::ofstream(dir_ / "p1.py") << program.replace(program.find(blocks), blocks.size(), "\nBLOCK_ROWS = 1\n");
        for (const char* predictor : {"p.py", "p1.py"}) {
            SCOPED_TRACE(predictor);
            const Outcome v = vgf::testing_support::run_program(
                {VGF_PYTHON, predictor, "t.csv", "-validate", "-json"}, dir_.string());
            ASSERT_EQ(v.status, 0) << v.err;
            const auto validated = vgf::pyjson::loads(v.out);
            EXPECT_EQ(validated["instance_count"], reported["instance_count"]);
            if (!c.regression) {
                EXPECT_EQ(validated["number_correct"], reported["number_correct"]);
                continue;
            }
            for (const char* key : {"root_mean_squared_error", "mean_absolute_error", "r_squared",
                                    "relative_squared_error", "relative_absolute_error"}) {
                const double want = reported[key].get<double>();
                EXPECT_NEAR(validated[key].get<double>(), want, 1e-9 * std::max(1.0, std::fabs(want))) << key;
            }
        }
    }
}

// A ridge predictor fills a missing cell with the mean its run used, whatever
// else the file holds: each row gets the answer it gets alone.
TEST_F(ProgramTest, ARidgePredictorGivesEachRowTheAnswerItGetsAlone) {
    std::string table = "x,y\n";
    for (int x = 1; x <= 8; ++x) table += std::to_string(x) + "," + std::to_string(10 * x) + "\n";
    std::ofstream(dir_ / "lin.csv") << table;
    const Outcome r = run({VELTRANE_BIN, "lin.csv", "-f", "LR", "-o", "lin.py", "-q", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const struct {
        std::string rows, predictions;
    } cases[] = {
        {"NA\n2\n3\n", "NA,45.0\n2,20.0\n3,30.0\n"},
        {"2\nNA\n3\n", "2,20.0\nNA,45.0\n3,30.0\n"},
        {"NA\n", "NA,45.0\n"},
        {"\"\"\n", ",45.0\n"},
        {"?\n7\nabc\n", "?,45.0\n7,70.0\nabc,45.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        std::ofstream(dir_ / "new.csv") << "x\n" << c.rows;
        const Outcome p = vgf::testing_support::run_program({VGF_PYTHON, "lin.py", "new.csv"}, dir_.string());
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, "x,Prediction\n" + c.predictions + "\n");
    }
}

// A network reads a number its training never met by its place among the
// training values, in the run's validation and in its predictor alike, also
// in a column that a missing cell's checksum put into rank coding.
// A predictor reads a user's file as its run reads one: what the run refuses
// it refuses with a named exit and one line naming the file, the row and the
// column, for every model kind; a file it cannot read or an output it cannot
// write is named too, never "An unknown exception".
class PredictorProgramTest : public ProgramTest {
protected:
    struct Kind {
        std::string model, table, target;
    };
    // Every model kind and the sample table it is built on (the target last in both tables).
    const std::vector<Kind> kinds_ = {{"DT", "iris.csv", "species"}, {"RF", "iris.csv", "species"},
                                      {"NN", "iris.csv", "species"}, {"SVM", "iris.csv", "species"},
                                      {"LR", "diabetes.csv", "progression"}};
};

TEST_F(PredictorProgramTest, EveryFailureOnAUsersFileIsNamed) {
    for (const char* table : {"iris.csv", "diabetes.csv"}) fs::copy_file(VGF_SOURCE_DIR "/data/" + std::string(table), dir_ / table);
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "empty.csv").flush();
    const std::string veltrane = VELTRANE_BIN;
    for (const Kind& k : kinds_) {
        SCOPED_TRACE(k.model);
        const Outcome built = run({veltrane, k.table, "-target", k.target, "-f", k.model, "-o", k.model + ".py",
                                   "-novalidation", "-q", "-y"});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        // The table's rows, and its feature rows (the target last in both tables).
        std::vector<std::string> rows;
        {
            std::istringstream in(read_file(dir_ / k.table));
            for (std::string line; std::getline(in, line);) rows.push_back(line);
        }
        const auto features = [](const std::string& row) { return row.substr(0, row.rfind(',')); };
        const auto rest = [](const std::string& row) { return row.substr(row.find(',')); };  // all but the first cell
        const std::string first = "'" + rows[0].substr(0, rows[0].find(',')) + "'";
        const std::string header = features(rows[0]) + "\n", row = features(rows[1]);
        const bool regression = k.model == "LR";
        struct Case {
            const char* what;
            std::string bytes;  // the file's content; "-" for none written
            std::string file;
            std::vector<std::string> args;
            int status;
            std::string err;
        };
        std::string all;
        for (const auto& r : rows) all += r + "\n";
        const std::string numbers_past = "The data cannot contain infinite values or numbers beyond "
                                         "1.7014117331926443e+38 in magnitude.";
        const std::vector<Case> cases = {
            {"a label the training never met", all + features(rows[1]) + (regression ? ",abc\n" : ",setosa2\n"), "l.csv",
             {"-validate"}, 2,
             regression ? "At row " + std::to_string(rows.size()) + ", column 'progression': Labels must be valid "
                          "numbers for a regression task; the label given is abc"
                        : "Label setosa2 key does not exist (row " + std::to_string(rows.size()) + ")"},
            {"no such file", "-", "missing.csv", {}, 7, "Cannot read missing.csv: there is no such file."},
            {"a folder", "-", "folder", {"-validate"}, 7, "Cannot read folder: it is a folder."},
            {"an empty file", "-", "empty.csv", {}, 7, "Cannot read empty.csv: it holds no rows."},
            {"/dev/null", "-", "/dev/null", {"-validate"}, 7, "Cannot read /dev/null: it holds no rows."},
            {"a number of 309 digits", header + std::string(309, '9') + rest(row) + "\n", "big.csv", {}, 1,
             "At row 1, column " + first + ": " + numbers_past},
            {"inf", header + row + "\n-inf" + rest(row) + "\n", "inf.csv", {}, 1,
             "At row 2, column " + first + ": " + numbers_past},
            {"a NaN cell", header + row + "\nnan" + rest(row) + "\n", "nan.csv", {}, 1,
             "At row 2, column " + first + ": NaN value found. Aborting."},
            {"Windows-1252 text", header + row + "\ncaf\xe9" + rest(row) + "\n", "w.csv", {}, 7,
             "Cannot read w.csv: line 3: 'utf-8' codec can't decode byte 0xe9 in position 3: invalid continuation "
             "byte"},
            {"UTF-16 text", std::string("\xff\xfe", 2) + "a", "u.csv", {}, 7,
             "Cannot read u.csv: line 1: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
            {"a NUL character", header + "1" + std::string(1, '\0') + rest(row) + "\n", "nul.csv", {}, 7,
             "At row 1, field 1 holds a NUL character; a table cannot hold NUL characters."},
            {"a quote that opens the last cell and never closes",
             header + row + "\n" + row.substr(0, row.rfind(',') + 1) + "\"" + row.substr(row.rfind(',') + 1) + "\n",
             "q.csv", {}, 7, "At row 2, a double quote opens a field that is never closed."},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.bytes != "-") std::ofstream(dir_ / c.file, std::ios::binary) << c.bytes;
            std::vector<std::string> argv{VGF_PYTHON, k.model + ".py", c.file};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const Outcome r = vgf::testing_support::run_program(argv, dir_.string());
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err, c.err + "\n");
            EXPECT_EQ(r.out, "");
        }
        // Predictions and a report that cannot be written.
        std::ofstream(dir_ / "f.csv") << header << row << "\n";
        std::ofstream(dir_ / "v.csv") << rows[0] << "\n" << rows[1] << "\n";
        for (const char* words : {" f.csv", " v.csv -validate"}) {
            SCOPED_TRACE(words);
            const Outcome full = run({"/bin/sh", "-c", "exec \"$0\" " + k.model + ".py" + words + " > /dev/full", VGF_PYTHON});
            EXPECT_EQ(full.status, 8);
            EXPECT_EQ(full.err, "Cannot write the predictions: No space left on device.\n");
        }
    }
}

// The main thread of process `pid` waits in read() on its descriptor of `path`.
bool reading(pid_t pid, const fs::path& path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream call(read_file(proc + "/syscall"));
    std::string number, fd;
    call >> number >> fd;
    std::error_code ec;
    return number == std::to_string(SYS_read) && !fd.empty() &&
           fs::read_symlink(proc + "/fd/" + std::to_string(std::stoul(fd, nullptr, 16)), ec) == path;
}

// Opens the FIFO `path` for writing once process `pid` opened it for reading
// and writes `text` into it: all of it but a pipe's worth is then read. The
// descriptor stays open for the caller to close (-1: the process never opened
// the FIFO, or ended).
int feed(pid_t pid, const fs::path& path, const std::string& text) {
    int fd = -1;
    for (int i = 0; i < 6000 && fd < 0; ++i)
        if ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && ends_within(pid, 0.01)) break;
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, 0);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return fd;
}

// The processes whose working folder is `dir`.
std::vector<std::string> processes_in(const fs::path& dir) {
    std::vector<std::string> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec))
        if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) &&
            fs::read_symlink(entry.path() / "cwd", ec) == dir)
            pids.push_back(entry.path().filename());
    return pids;
}

// A predictor's own process: started without standard error or standard
// output, under a locale that cannot hold its labels and names, or stopped by
// Ctrl-C wherever that falls (its imports, its reading, its work), it ends as
// listed. Its answers are the ones it writes otherwise, in UTF-8; answers it
// cannot write end with 8 and their line; Ctrl-C ends with 130 and at most one
// line, never a traceback, and no process it started is left.
TEST_F(PredictorProgramTest, ClosedStreamsLocalesAndCtrlCEndAsListed) {
    std::string iris = read_file(VGF_SOURCE_DIR "/data/iris.csv");
    for (size_t at = 0; (at = iris.find("setosa", at)) != std::string::npos;) iris.replace(at, 6, "s\u00e9tosa");
    std::ofstream(dir_ / "iris.csv", std::ios::binary) << iris;
    fs::copy_file(VGF_SOURCE_DIR "/data/diabetes.csv", dir_ / "diabetes.csv");
    // A numpy whose import holds until Ctrl-C, having said so.
    fs::create_directories(dir_ / "held" / "numpy");
    std::ofstream(dir_ / "held" / "numpy" / "__init__.py")
        << "import os\nimport time\n"
           "open(os.path.join(os.path.dirname(__file__), 'importing'), 'w').close()\ntime.sleep(60)\n";
    // A numpy that cannot be imported.
    fs::create_directories(dir_ / "broken" / "numpy");
    std::ofstream(dir_ / "broken" / "numpy" / "__init__.py") << "raise ImportError('no numpy here')\n";
    const fs::path here = fs::canonical(dir_), fifo = here / "t.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct IgnoredSigpipe {  // a predictor gone while it is fed
        void (*old)(int) = ::signal(SIGPIPE, SIG_IGN);
        ~IgnoredSigpipe() { ::signal(SIGPIPE, old); }
    } sigpipe;
    const vgf::testing_support::EnvChanges ascii = {{"PYTHONIOENCODING", "ascii"}};
    const vgf::testing_support::EnvChanges c_locale = {{"LC_ALL", "C"}, {"PYTHONUTF8", "0"}, {"PYTHONCOERCECLOCALE", "0"}};
    const vgf::testing_support::EnvChanges no_numpy = {{"PYTHONPATH", (here / "broken").string()}};
    for (const Kind& k : kinds_) {
        SCOPED_TRACE(k.model);
        const std::string predictor = k.model + ".py";
        const Outcome built = run({VELTRANE_BIN, k.table, "-target", k.target, "-f", k.model, "-o", predictor,
                                   "-novalidation", "-q", "-y"});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const std::vector<std::string> rows = vgf::testing_support::split_lines(read_file(dir_ / k.table));
        const auto features = [](const std::string& row) { return row.substr(0, row.rfind(',')); };
        // A column name and (from the classifiers) labels beyond ASCII.
        const std::string header = "\u00fc" + features(rows[0]) + "\n";
        std::string table = header, labelled;
        for (size_t i = 1; i <= 3; ++i) table += features(rows[i]) + "\n";
        for (const std::string& row : rows) labelled += row + "\n";
        std::ofstream(dir_ / "f.csv") << table;
        std::ofstream(dir_ / "v.csv") << labelled;
        std::ofstream(dir_ / "l.csv") << labelled << features(rows[1]) << ",s\u00e9tosa2\n";
        const Outcome answers = vgf::testing_support::run_program({VGF_PYTHON, predictor, "f.csv"}, dir_.string());
        ASSERT_EQ(answers.status, 0) << answers.err;
        EXPECT_NE(answers.out.find(k.model == "LR" ? "\u00fc" : "s\u00e9tosa"), std::string::npos);
        const Outcome report = vgf::testing_support::run_program({VGF_PYTHON, predictor, "v.csv", "-validate"}, dir_.string());
        ASSERT_EQ(report.status, 0) << report.err;
        const std::string unwritable = "Cannot write the predictions: Bad file descriptor.\n";
        const std::string unknown_label =
            k.model == "LR" ? "At row " + std::to_string(rows.size()) + ", column 'progression': Labels must be valid "
                              "numbers for a regression task; the label given is s\\xe9tosa2\n"
                            : "Label s\\xe9tosa2 key does not exist (row " + std::to_string(rows.size()) + ")\n";
        const struct {
            const char* what;
            std::string words;  // the predictor's arguments and redirections
            vgf::testing_support::EnvChanges env;
            int status;
            std::string out, err;
        } cases[] = {
            {"a closed standard error", " f.csv 2>&-", {}, 0, answers.out, ""},
            {"a closed standard error and a file it cannot read", " missing.csv 2>&-", {}, 7, "", ""},
            {"a closed standard output", " f.csv >&-", {}, 8, "", unwritable},
            {"a closed standard output and a JSON report", " -validate -json v.csv >&-", {}, 8, "", unwritable},
            {"an ASCII output encoding", " f.csv", ascii, 0, answers.out, ""},
            {"the C locale", " f.csv", c_locale, 0, answers.out, ""},
            {"the C locale and a report", " v.csv -validate", c_locale, 0, report.out, ""},
            {"the C locale and a label it cannot score", " l.csv -validate", c_locale, 2, "", unknown_label},
            {"a standard error that takes no line", " f.csv 2>/dev/full", {}, 0, answers.out, ""},
            {"a standard error that takes no line and a file it cannot read", " missing.csv 2>/dev/full", {}, 7, "", ""},
            {"no numpy", " f.csv", no_numpy, 9, "",
             "This predictor requires the Numpy library. Please run 'python3 -m pip install numpy'.\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Outcome r = vgf::testing_support::run_program(
                {"/bin/sh", "-c", "exec \"$0\" " + predictor + c.words, VGF_PYTHON}, dir_.string(), "", c.env);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }

        // Ctrl-C once each moment is reached.
        std::string rows_of_blocks = header;
        for (int i = 0; i < 125000; ++i) rows_of_blocks += features(rows[1 + i % (rows.size() - 1)]) + "\n";
        const struct {
            const char* what;
            std::string file;
            vgf::testing_support::EnvChanges env;
            std::function<int(pid_t)> reach;  // waits for the moment; a descriptor to close after, or -1
        } moments[] = {
            {"its imports", "f.csv", {{"PYTHONPATH", (dir_ / "held").string()}},
             [&](pid_t pid) {
                 for (int i = 0; i < 6000 && !fs::exists(dir_ / "held" / "numpy" / "importing"); ++i)
                     if (ends_within(pid, 0.01)) break;
                 EXPECT_TRUE(fs::exists(dir_ / "held" / "numpy" / "importing"));
                 return -1;
             }},
            {"its reading", fifo.filename(), {},
             [&](pid_t pid) {
                 const int fd = feed(pid, fifo, header + features(rows[1]) + "\n");
                 for (int i = 0; i < 6000 && !reading(pid, fifo); ++i)
                     if (ends_within(pid, 0.01)) break;
                 EXPECT_TRUE(reading(pid, fifo));
                 return fd;
             }},
            {"its work on blocks of rows", fifo.filename(), {}, [&](pid_t pid) { return feed(pid, fifo, rows_of_blocks); }},
        };
        for (const auto& m : moments) {
            SCOPED_TRACE(m.what);
            fs::remove(dir_ / "held" / "numpy" / "importing");
            int fd = -1;
            vgf::testing_support::RunOptions options;
            options.while_running = [&](pid_t pid) {
                fd = m.reach(pid);
                ::kill(pid, SIGINT);
            };
            const Outcome r =
                vgf::testing_support::run_program({VGF_PYTHON, predictor, m.file}, dir_.string(), "", m.env, options);
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(r.status, 130) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "CTRL-C: aborting.\n");
            EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
            for (int i = 0; i < 6000 && !processes_in(here).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(processes_in(here), std::vector<std::string>{});
        }
    }
}

TEST_F(ProgramTest, ANetworkPlacesANumberItNeverMetAmongItsTrainingValues) {
    std::ofstream(dir_ / "m.csv") << "x,y\n1,s\n2,s\n3,s\n4,s\nNA,s\n5,b\n6,b\n7,b\n8,b\n";
    Outcome r = run({VELTRANE_BIN, "m.csv", "-f", "NN", "-nosplit", "-o", "m.py", "-q", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ofstream(dir_ / "new.csv") << "x\n2\n2.5\n3\n7\n7.5\n8\n";
    Outcome p = vgf::testing_support::run_program({VGF_PYTHON, "m.py", "new.csv"}, dir_.string());
    EXPECT_EQ(p.out, "x,Prediction\n2,s\n2.5,s\n3,s\n7,b\n7.5,b\n8,b\n\n") << p.err;
    EXPECT_EQ(p.err, "");

    // Incomes from 20,000 to 200,000 (rank-coded), hi above 100,000: the
    // validation rows and new incomes between the training ones are read
    // where they lie.
    std::string table = "income,age,y\n", fresh = "income,age\n";
    for (int i = 0; i < 200; ++i) {
        const int income = 20000 + 900 * i + (i * 37) % 500, age = 20 + (i * 13) % 50;
        table += std::to_string(income) + "," + std::to_string(age) + (income > 100000 ? ",hi\n" : ",lo\n");
        fresh += std::to_string(income) + ".5," + std::to_string(age) + "\n";
    }
    std::ofstream(dir_ / "income.csv") << table;
    std::ofstream(dir_ / "fresh.csv") << fresh;
    r = run({VELTRANE_BIN, "income.csv", "-f", "NN", "-o", "i.py", "-json", "r.json", "-q", "-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto meter = vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["system_meter"];
    EXPECT_GE(meter["validation_stats"]["accuracy"].get<double>(), 0.9) << meter.dump();
    p = vgf::testing_support::run_program({VGF_PYTHON, "i.py", "fresh.csv"}, dir_.string());
    ASSERT_EQ(p.status, 0) << p.err;
    std::istringstream lines(p.out);
    std::string line;
    int right = 0;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty())
        right += (std::stod(line) > 100000) == line.ends_with(",hi");
    EXPECT_GE(right, 180) << p.out;
}

// A column's kind comes from its cells: a ridge table whose first cells hold
// a missing marker or any stray text keeps its numeric columns, as with
// blanks there.
TEST_F(ProgramTest, AStrayTextInTheFirstRowDecidesNoKind) {
    // The first row's a cell and, where given, its b cell; each case is
    // compared with blanks in the same cells.
    const std::vector<std::pair<std::string, std::optional<std::string>>> firsts = {
        {"", {}},        {"NA", {}}, {"?", {}},  {"-", {}},   {".", {}}, {"#VALUE!", {}}, {"n.a.", {}},
        {"unknown", {}}, {"", ""},   {"-", "-"}, {"--", "N.A."}};
    std::map<bool, std::string> blank_meter;  // by whether b's cell is blanked too
    for (const auto& [first_a, first_b] : firsts) {
        SCOPED_TRACE("first cells: " + first_a + " and " + first_b.value_or("(a number)"));
        std::string table = "a,b,y\n";
        for (int i = 0; i < 200; ++i) {
            const double a = (i * 7) % 50 / 5.0, b = (i * 13) % 30 / 3.0;
            table += (i == 0 ? first_a : vgf::py_repr(a)) + "," +
                     (i == 0 && first_b ? *first_b : vgf::py_repr(b)) + "," +
                     vgf::py_repr(2 * a + 3 * b + ((i * 17) % 11 - 5) / 10.0) + "\n";
        }
        std::ofstream(dir_ / "r.csv") << table;
        const Outcome r = run({VELTRANE_BIN, "r.csv", "-target", "y", "-f", "LR", "-o", "r.py", "-json", "r.json",
                               "-q", "-y"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto meter = vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["system_meter"];
        EXPECT_GE(meter["r_squared"].get<double>(), 0.95) << meter.dump();
        meter.erase("start_time");
        meter.erase("end_time");
        if (!blank_meter.count(first_b.has_value())) blank_meter[first_b.has_value()] = vgf::pyjson::dumps(meter);
        EXPECT_EQ(vgf::pyjson::dumps(meter), blank_meter[first_b.has_value()]);
        EXPECT_NE(read_file(dir_ / "r.py").find("expected_numeric_cols = [True, True]"), std::string::npos);
        std::ofstream(dir_ / "new.csv") << "a,b\n4,1\n";
        const Outcome p = vgf::testing_support::run_program({VGF_PYTHON, "r.py", "new.csv"}, dir_.string());
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_NEAR(std::stod(p.out.substr(p.out.rfind(',', p.out.size() - 3) + 1)), 11.0, 0.5) << p.out;
    }
}

// The network rank-codes a column of large negative numbers as it does its
// positive twin: x1 decides the class, x2 is noise of six digits, and moving
// x2 past zero by a constant changes nothing.
TEST_F(ProgramTest, ANetworkCodesLargeNegativeNumbersAsLargePositiveOnes) {
    vgf::NpRandom rng(3);
    std::string negative = "x1,x2,y\n", positive = negative;
    for (int i = 0; i < 200; ++i) {
        const int64_t x1 = rng.randint(0, 101), x2 = rng.randint(-478424, -37188);
        const std::string label = x1 > 50 ? "hi" : "lo";
        negative += std::to_string(x1) + "," + std::to_string(x2) + "," + label + "\n";
        positive += std::to_string(x1) + "," + std::to_string(x2 + 600000) + "," + label + "\n";
    }
    std::optional<std::string> positive_meter;
    for (const auto& [name, table] : {std::pair{"positive", positive}, std::pair{"negative", negative}}) {
        SCOPED_TRACE(name);
        std::ofstream(dir_ / "n.csv") << table;
        const Outcome r = run({VELTRANE_BIN, "n.csv", "-f", "NN", "-o", "n.py", "-json", "r.json", "-q", "-y"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto meter = vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["system_meter"];
        EXPECT_GE(meter["validation_stats"]["accuracy"].get<double>(), 0.85) << meter.dump();
        EXPECT_NE(read_file(dir_ / "n.py").find("list_of_cols_to_normalize = [1]"), std::string::npos);
        meter.erase("start_time");
        meter.erase("end_time");
        if (!positive_meter) positive_meter = vgf::pyjson::dumps(meter);
        EXPECT_EQ(vgf::pyjson::dumps(meter), *positive_meter);
    }
}

// A table without its last column (the target), for running a predictor.
void write_features(const fs::path& from, const fs::path& to) {
    std::ifstream table(from);
    std::ofstream features(to);
    for (std::string line; std::getline(table, line);) features << line.substr(0, line.rfind(',')) << "\n";
}

// Each model is built on its columns in table order, the order its predictor
// feeds them in: the order of -usecolumns changes no prediction, and the
// predictor scores its own table as the run reported. With -rank the
// "Columns selected" line names the columns the predictor reads.
TEST_F(ProgramTest, UsedColumnsInAnyOrderGiveOnePredictorThatAgreesWithTheReport) {
    const std::vector<std::string> iris_header = {"sepal_length_(cm)", "sepal_width_(cm)", "petal_length_(cm)",
                                                  "petal_width_(cm)"};
    const struct Case {
        std::string table;
        std::string model;
        std::vector<std::string> orders;  // -usecolumns texts naming the same columns
        bool rank;
    } cases[] = {
        {"iris", "RF", {"petal_length_(cm),sepal_width_(cm)", "sepal_width_(cm),petal_length_(cm)"}, false},
        {"iris", "NN", {"petal_length_(cm),sepal_width_(cm)", "sepal_width_(cm),petal_length_(cm)"}, false},
        {"iris", "SVM", {"petal_length_(cm),sepal_width_(cm)", "sepal_width_(cm),petal_length_(cm)"}, false},
        {"iris", "RF", {"sepal_width_(cm)"}, true},
        {"iris", "SVM", {"sepal_width_(cm),sepal_length_(cm)", "sepal_length_(cm),sepal_width_(cm)"}, true},
        {"diabetes", "LR", {"bmi,age", "age,bmi"}, false},
    };
    for (const std::string table : {"iris", "diabetes"}) {
        fs::copy_file(VGF_SOURCE_DIR "/data/" + table + ".csv", dir_ / (table + ".csv"));
        write_features(dir_ / (table + ".csv"), dir_ / (table + "_features.csv"));
    }
    for (const Case& c : cases) {
        std::optional<std::string> first_predictions;
        for (const std::string& order : c.orders) {
            SCOPED_TRACE(c.model + " -usecolumns " + order + (c.rank ? " -rank" : ""));
            fs::remove(dir_ / "p.py");
            std::vector<std::string> argv{VELTRANE_BIN, c.table + ".csv", "-f", c.model, "-usecolumns", order,
                                          "-json", "r.json", "-o", "p.py", "-y"};
            if (c.rank) argv.push_back("-rank");
            const Outcome r = run(argv);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const auto reported = vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"]["system_meter"];
            const Outcome validated =
                vgf::testing_support::run_program({VGF_PYTHON, "p.py", c.table + ".csv", "-validate", "-json"},
                                                  dir_.string());
            ASSERT_EQ(validated.status, 0) << validated.err;
            const auto own = vgf::pyjson::loads(validated.out);
            if (c.model == "LR") {
                const double rmse = reported["root_mean_squared_error"].get<double>();
                EXPECT_NEAR(own["root_mean_squared_error"].get<double>(), rmse, 1e-9 * rmse) << validated.out;
            } else {
                EXPECT_EQ(own["number_correct"], reported["number_correct"]) << validated.out;
            }

            const Outcome predicted = vgf::testing_support::run_program(
                {VGF_PYTHON, "p.py", c.table + "_features.csv"}, dir_.string());
            ASSERT_EQ(predicted.status, 0) << predicted.err;
            if (first_predictions)
                EXPECT_TRUE(predicted.out == *first_predictions) << "the predictions differ from those of the first order";
            else
                first_predictions = predicted.out;

            if (!c.rank) continue;
            const std::string label = "Columns selected:";
            const size_t at = r.out.find(label);
            ASSERT_NE(at, std::string::npos) << r.out;
            const size_t end = r.out.find('\n', at);
            std::vector<int64_t> named;
            std::stringstream names(r.out.substr(at + label.size(), end - at - label.size()));
            for (std::string name; std::getline(names, name, ',');) {
                name = name.substr(name.find_first_not_of(' '));
                const auto position = std::find(iris_header.begin(), iris_header.end(), name);
                ASSERT_NE(position, iris_header.end()) << name;
                named.push_back(position - iris_header.begin());
            }
            std::sort(named.begin(), named.end());
            std::string read;
            for (size_t i = 0; i < named.size(); ++i) read += (i ? ", " : "") + std::to_string(named[i]);
            EXPECT_NE(read_file(dir_ / "p.py").find("\nimportant_idxs = [" + read + "]\n"), std::string::npos)
                << r.out;
        }
    }
}

TEST_F(ProgramTest, OutputsThatCannotBeWrittenEndWithTheirOwnStatus) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        int status;
        std::string message;
    };
    const std::string veltrane = VELTRANE_BIN;
    // A file size limit fails writes as a full disk does, even for root.
    const std::string limited = "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"";
    const std::vector<Case> cases = {
        {"no such folder", {veltrane, "iris.csv", "-target", "species", "-o", "no/a.py"}, 46,
         "Error: output file no/a.py cannot be written, its folder does not exist."},
        {"a folder", {veltrane, "iris.csv", "-target", "species", "-o", "."}, 46,
         "Error: output file . cannot be written, it is a folder."},
        {"a full output", {veltrane, "iris.csv", "-target", "species", "-f", "DT", "-o", "/dev/full"}, 74,
         "Error: A file could not be written: [Errno 28] No space left on device: '/dev/full'"},
        {"a full disk while cleaning", {"/bin/sh", "-c", limited, veltrane, "iris.csv", "-target", "species"}, 74,
         "Error: A file could not be written: [Errno 27] File too large: '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = run(c.argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit code:            " + std::to_string(c.status)), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "a.py"));
    }
}

// An output whose new file the system refuses though permission allows (a
// removed current folder, /proc as root) is found at start: 74 with the
// writer's line naming it and the reason, in the report too, before the table
// is read, and nothing left in the temporary folder.
TEST_F(ProgramTest, AnOutputTheSystemRefusesEndsWith74AtStart) {
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const std::string report = (dir_ / "r.json").string();
    const std::string in_removed_folder = "mkdir g && cd g && rmdir ../g && exec \"$0\" \"$@\"";
    const std::string veltrane = VELTRANE_BIN, iris = VGF_SOURCE_DIR "/data/iris.csv";
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string line;  // its start: a clean file's name holds the time
    };
    std::vector<Case> cases = {
        {"a removed current folder", {"/bin/sh", "-c", in_removed_folder, veltrane, iris},
         "Error: A file could not be written: [Errno 2] No such file or directory: 'a.py'"},
        {"a clean-only run there", {"/bin/sh", "-c", in_removed_folder, veltrane, iris, "-cleanonly"},
         "Error: A file could not be written: [Errno 2] No such file or directory: 'clean"},
    };
    // Only root's permission lets /proc pass (anyone else's run ends 46 for it).
    if (geteuid() == 0)
        cases.push_back({"/proc", {veltrane, iris, "-o", "/proc/x.py"},
                         "Error: A file could not be written: [Errno 2] No such file or directory: '/proc/x.py'"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.argv.insert(c.argv.end(), {"-target", "species", "-f", "DT", "-y", "-json", report});
        Outcome r = vgf::testing_support::run_program(c.argv, dir_.string(), "", {{"TMPDIR", tmp}});
        EXPECT_EQ(r.status, 74) << r.out << r.err;
        const size_t at = r.out.find(c.line);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Cleaning..."), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        const auto doc = vgf::pyjson::loads(read_file(report));
        EXPECT_EQ(doc["session"]["exit_code"], 74);
        EXPECT_EQ(doc["session"]["errors"], 1);
        EXPECT_EQ(doc["messages"].back()["blurb"], r.out.substr(at, r.out.find('\n', at) - at));
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// An output's folder removed while the run works (the run held still
// meanwhile) loses that output alone, named with the reason: the predictor
// ends the run with 74, the report with its own 63; never a traceback, and
// nothing left in the temporary folder.
TEST_F(ProgramTest, AnOutputFolderRemovedWhileTheRunWorksIsAWriteFailure) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp", out = dir_ / "out";
    fs::create_directory(tmp);
    const struct {
        std::vector<std::string> words;
        int status;
        std::string line;
        const char* report;  // the one left, in the test folder
    } cases[] = {
        {{"-o", "out/p.py", "-json", "r.json"}, 74,
         "Error: A file could not be written: [Errno 2] No such file or directory: 'out/p.py'", "r.json"},
        {{"-o", "p.py", "-json", "out/r.json"}, 63,
         "Error writing json output [Errno 2] No such file or directory: 'out/r.json'", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fs::create_directory(out);
        bool removed = false;
        vgf::testing_support::RunOptions options;
        options.while_running = [&](pid_t pid) {
            // The table is split: the outputs were judged at start.
            hold_run_at(pid, tmp, "vgf-work-", "train.csv", [&] {
                std::error_code ec;
                removed = fs::remove_all(out, ec) > 0;
            });
        };
        std::vector<std::string> argv{VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "DT", "-y"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        Outcome r = vgf::testing_support::run_program(argv, dir_.string(), "", {{"TMPDIR", tmp}}, options);
        ASSERT_TRUE(removed);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Exit code:            " + std::to_string(c.status)), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        if (c.report) {
            const auto doc = vgf::pyjson::loads(read_file(dir_ / c.report));
            EXPECT_EQ(doc["session"]["exit_code"], c.status);
            EXPECT_EQ(doc["session"]["errors"], 1);
            EXPECT_EQ(doc["messages"].back()["blurb"], c.line);
        }
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// iris.csv with another first line (and what comes before it).
void write_iris_with_header(const fs::path& to, const std::string& header) {
    const std::string table = read_file(VGF_SOURCE_DIR "/data/iris.csv");
    std::ofstream(to, std::ios::binary) << header << table.substr(table.find('\n'));
}

TEST_F(ProgramTest, InputsThatWouldMisleadAreRefusedAtIntake) {
    write_iris_with_header(dir_ / "dup.csv", "a,a,c,d,species");
    write_iris_with_header(dir_ / "blank.csv", "w,,,z,species");
    fs::create_directory(dir_ / "tables");
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"dup.csv", "-target", "species", "-f", "DT", "-y"},
         "Error: The column name \"a\" appears more than once in the header of dup.csv (columns 1 and 2)."},
        {{"blank.csv", "-target", "species", "-f", "DT", "-y"},
         "Error: The column name \"\" appears more than once in the header of blank.csv (columns 2 and 3)."},
        {{"tables", "-target", "species"}, "Error: The input tables is a folder, not a table."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 49) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "a.py"));
    }

    // After a byte-order mark the first column is found by its name.
    write_iris_with_header(dir_ / "bom.csv", "\xEF\xBB\xBFsepal_length_(cm),sepal_width_(cm),petal_length_(cm),"
                                             "petal_width_(cm),species");
    Outcome r = run({VELTRANE_BIN, "bom.csv", "-ignorecolumns", "sepal_length_(cm)", "-cleanonly", "-q"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A table without a feature column, a list of features that holds the
// target taken by default, or an input the user may not read is refused at
// intake by name, and nothing is built.
TEST_F(ProgramTest, TablesWithoutFeaturesAndUnreadableInputsAreRefusedByName) {
    const std::string iris = read_file(VGF_SOURCE_DIR "/data/iris.csv");
    std::string semicolons = iris, tabs = iris, target_only = "species\n";
    std::replace(semicolons.begin(), semicolons.end(), ',', ';');
    std::replace(tabs.begin(), tabs.end(), ',', '\t');
    for (int i = 0; i < 50; ++i) target_only += i % 2 ? "a\n" : "b\n";
    std::ofstream(dir_ / "semi.csv") << semicolons;
    std::ofstream(dir_ / "tab.csv") << tabs;
    std::ofstream(dir_ / "y.csv") << target_only;
    std::ofstream(dir_ / "iris.csv") << iris;
    std::ofstream(dir_ / "mine.csv") << iris;
    fs::permissions(dir_ / "mine.csv", fs::perms::none);
    const std::string single = "Error: The table @ has a single column: it holds no feature column to learn the "
                               "target from.";
    const std::string separated = " Its first row holds @: the table seems to be separated by @, while veltrane "
                                  "reads tables separated by commas.";
    const auto with = [](std::string text, const std::string& what) {
        for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, what);
        return text;
    };
    const struct {
        std::vector<std::string> words;
        int status;
        std::string message;
    } cases[] = {
        {{"semi.csv", "-y"}, 51, with(single, "semi.csv") + with(separated, "semicolons")},
        {{"semi.csv", "-f", "DT", "-modelonly", "-y"}, 51, with(single, "semi.csv") + with(separated, "semicolons")},
        {{"tab.csv", "-f", "DT", "-y"}, 51, with(single, "tab.csv") + with(separated, "tabs")},
        {{"y.csv", "-f", "DT", "-y"}, 51, with(single, "y.csv")},
        {{"iris.csv", "-usecolumns", "species", "-f", "DT", "-y"}, 54,
         "The target species cannot be in the set of columns to use as features ['species']."},
        {{"iris.csv", "-usecolumns", "species,petal_width_(cm)", "-rank", "-f", "DT", "-y"}, 54,
         "The target species cannot be in the set of columns to use as features ['species', 'petal_width_(cm)']."},
        {{"mine.csv", "-f", "DT", "-y"}, 49, "Error: The input mine.csv cannot be read: Permission denied."},
        {{"/dev/null", "-f", "DT", "-y"}, 49, "Error: The input table /dev/null holds no rows."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // Permissions bind root only as another user.
        if (c.words[0] == "mine.csv" && ::geteuid() == 0) {
            if (::access("/usr/bin/setpriv", X_OK) != 0) continue;
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        Outcome r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "a.py"));
    }
}

// A pipe or a FIFO gives its table once: the run reads it once, and works as
// on a file.
TEST_F(ProgramTest, ATableFromAPipeOrAFifoIsReadOnce) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const std::string run_words = " -target species -f DT -o p.py -json r.json -y -q";
    const std::string veltrane = "timeout 120 \"$0\"";
    const struct {
        const char* what;
        std::string command;
    } cases[] = {
        {"a pipe", "cat iris.csv | " + veltrane + " /dev/stdin" + run_words},
        {"a FIFO", "rm -f f && mkfifo f && { cat iris.csv > f & } && " + veltrane + " f" + run_words},
        {"a process substitution", veltrane + " <(cat iris.csv)" + run_words},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "r.json");
        Outcome r = run({"/bin/bash", "-c", c.command, VELTRANE_BIN});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
        EXPECT_EQ(doc["session"]["system_meter"]["instance_count"], 150) << doc["session"].dump();
    }
}

// A table of `rows` rows "x,z,label" (headerless: without the header) whose
// label follows x, so that a tree gets every row right; `row_text` may change a
// row's text (0 for the first data row).
std::string xz_table(int rows, bool headerless = false,
                     const std::function<std::string(int, std::string)>& row_text = {}) {
    std::string text = headerless ? "" : "x,z,label\n";
    for (int i = 0; i < rows; ++i) {
        std::string row = std::to_string(i) + ",t" + std::to_string(i % 3) + "," + (i < rows / 2 ? "A" : "B");
        text += (row_text ? row_text(i, row) : row) + "\n";
    }
    return text;
}

// The predictor's -validate report of `table` (with more words for it).
nlohmann::ordered_json validated(const fs::path& dir, const std::string& predictor, const std::string& table,
                                 const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{VGF_PYTHON, predictor, table, "-validate", "-json"};
    argv.insert(argv.end(), more.begin(), more.end());
    const Outcome r = vgf::testing_support::run_program(argv, dir.string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0 ? vgf::pyjson::loads(r.out) : nlohmann::ordered_json();
}

// The correct count a run reported in r.json: training plus validation.
int64_t reported_correct(const fs::path& dir) {
    const auto doc = vgf::pyjson::loads(read_file(dir / "r.json"));
    const auto& meter = doc["session"]["system_meter"];
    return meter["training_stats"]["number_correct"].get<int64_t>() +
           meter["validation_stats"]["number_correct"].get<int64_t>();
}

// A row of another width than the header's, or a NUL character, would be read
// otherwise by the predictor: the run refuses it at intake, naming the row,
// on every path to the cleaner.
TEST_F(ProgramTest, RowsThePredictorWouldReadOtherwiseAreRefusedAtIntake) {
    using namespace std::string_literals;
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    };
    write("every.csv", xz_table(40, false, [](int, std::string row) { return row + ","; }));
    write("tenth.csv", xz_table(40, false, [](int i, std::string row) { return i % 10 == 3 ? row + "," : row; }));
    write("extra.csv", xz_table(40, false, [](int i, std::string row) { return i == 5 ? row + ",x" : row; }));
    write("short.csv", xz_table(40, false, [](int i, std::string row) { return i == 7 ? row.substr(0, row.rfind(',')) : row; }));
    write("nul.csv", xz_table(40, false, [](int i, std::string row) {
              return i % 3 == 1 ? std::to_string(i) + ",u\0v"s + (i < 20 ? ",A" : ",B") : row;
          }));
    write("nul_label.csv", xz_table(40, false, [](int i, std::string row) { return i == 9 ? row + "\0"s : row; }));
    write("good.csv", xz_table(40));
    write("headerless.csv", xz_table(40, true, [](int i, std::string row) { return i == 30 ? row + "," : row; }));
    write("spaces.csv", xz_table(40) + "   \n");
    const std::string header = " where the header has 3.";
    const struct {
        std::vector<std::string> words;
        std::string line;
    } cases[] = {
        {{"every.csv", "-f", "DT"}, "The row on line 2 has 4 fields" + header},
        {{"tenth.csv", "-f", "DT"}, "The row on line 5 has 4 fields" + header},
        {{"extra.csv", "-f", "DT"}, "The row on line 7 has 4 fields" + header},
        {{"short.csv", "-f", "DT"}, "The row on line 9 has 2 fields" + header},
        {{"nul.csv", "-f", "DT"}, "The row on line 3 holds a NUL character (in field 2); a table cannot hold NUL characters."},
        {{"nul_label.csv", "-f", "DT"},
         "The row on line 11 holds a NUL character (in field 3); a table cannot hold NUL characters."},
        // A sample that may leave the row out, several inputs, a headerless table, a regression.
        {{"tenth.csv", "-f", "DT", "-nsamples", "3"}, "The row on line 5 has 4 fields" + header},
        {{"good.csv", "tenth.csv", "-f", "DT"}, "The row on line 5 of tenth.csv has 4 fields" + header},
        // a line of spaces is a row of one field, alone or joined
        {{"spaces.csv", "-f", "DT"}, "The row on line 42 has 1 field" + header},
        {{"good.csv", "spaces.csv", "-f", "DT"}, "The row on line 42 of spaces.csv has 1 field" + header},
        {{"headerless.csv", "-f", "DT", "-headerless"}, "The row on line 31 has 4 fields where the first row has 3."},
        {{"headerless.csv", "-f", "DT", "-headerless", "-nsamples", "3"},
         "The row on line 31 has 4 fields where the first row has 3."},
        {{"tenth.csv", "-target", "x", "-f", "LR"}, "The row on line 5 has 4 fields" + header},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        argv.push_back("-y");
        SCOPED_TRACE(::testing::PrintToString(argv));
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 54) << r.out << r.err;
        EXPECT_NE(r.out.find("ValueError: " + c.line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "a.py"));
    }
    // Blank lines stay skipped, by the run and by its predictor.
    write("blank.csv", xz_table(40, false, [](int i, std::string row) { return i % 10 == 3 ? "\n" + row : row; }));
    Outcome r = run({VELTRANE_BIN, "blank.csv", "-f", "DT", "-y", "-q", "-json", "r.json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto doc = validated(dir_, "a.py", "blank.csv");
    EXPECT_EQ(doc["instance_count"], 40);
    EXPECT_EQ(doc["number_correct"], reported_correct(dir_)) << doc.dump();
}

// A ranking keeps every feature that varies: one that keeps none (every
// feature holds a single value) ends with its own status and says why.
TEST_F(ProgramTest, ARankingThatKeepsNoColumnIsRefused) {
    std::ofstream(dir_ / "c4.csv") << "x,y\n7,a\n7,b\n7,a\n7,b\n";
    std::ofstream(dir_ / "c5.csv") << "x,z,y\n7,1,a\n7,2,b\n7,1,a\n7,2,b\n";
    const std::vector<std::vector<std::string>> cases = {
        {"c4.csv", "-rank"},
        {"c4.csv", "-rank", "1"},
        {"c4.csv", "-f", "DT", "-rank"},
        {"c4.csv", "-f", "RF", "-rank", "1", "-e", "3"},
        {"c5.csv", "-ignorecolumns", "z", "-rank"},
    };
    for (const auto& words : cases) {
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.push_back("-y");
        SCOPED_TRACE(::testing::PrintToString(argv));
        const Outcome r = run(argv);
        EXPECT_EQ(r.status, 51) << r.out << r.err;
        EXPECT_NE(r.out.find("Error: Attribute ranking kept no column: every feature column holds a single value, "
                             "so none can tell the classes apart.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Data meter failed"), std::string::npos) << r.out;
    }
}

// A byte-order mark before a quoted first name is no part of the name, for the
// run, for joining tables and for the predictor.
TEST_F(ProgramTest, AByteOrderMarkBeforeAQuotedFirstName) {
    const std::string rows = xz_table(40).substr(std::string("x,z,label\n").size());
    std::string swapped;  // the label first
    for (size_t at = 0; at < rows.size();) {
        const size_t end = rows.find('\n', at);
        const std::string row = rows.substr(at, end - at);
        swapped += row.substr(row.rfind(',') + 1) + "," + row.substr(0, row.rfind(',')) + "\n";
        at = end + 1;
    }
    std::ofstream(dir_ / "bom.csv", std::ios::binary) << "\xEF\xBB\xBF\"y\",x,z\n" << swapped;
    std::ofstream(dir_ / "plain.csv", std::ios::binary) << "y,x,z\n" << swapped;
    std::ofstream(dir_ / "both.csv", std::ios::binary) << "\xEF\xBB\xBF\"y\",x,z\n" << swapped << swapped;
    const std::vector<std::string> runs[] = {
        {"bom.csv", "-target", "y"},
        {"bom.csv", "-usecolumns", "y", "-target", "z"},
        {"bom.csv", "plain.csv", "-target", "y"},
    };
    for (const auto& words : runs) {
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-f", "DT", "-y", "-q", "-json", "r.json"});
        SCOPED_TRACE(::testing::PrintToString(argv));
        Outcome r = run(argv);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto doc = validated(dir_, "a.py", words[1] == "plain.csv" ? "both.csv" : "bom.csv");
        EXPECT_EQ(doc["instance_count"], words[1] == "plain.csv" ? 80 : 40);
        EXPECT_EQ(doc["number_correct"], reported_correct(dir_)) << doc.dump();
    }
}

// A headerless -ignorecolumns entry counts from the end when negative: naming
// a column twice that way is refused, and one entry leaves a predictor that
// reads the training table.
TEST_F(ProgramTest, NegativeHeaderlessColumnEntries) {
    std::ofstream(dir_ / "t.csv", std::ios::binary)
        << xz_table(40, true, [](int i, std::string row) { return std::to_string(i % 7) + ",9," + row; });
    Outcome r = run({VELTRANE_BIN, "t.csv", "-headerless", "-target", "4", "-ignorecolumns=0,-5", "-f", "DT", "-y"});
    EXPECT_EQ(r.status, 49) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: The column 0 is named more than once in -ignorecolumns (entries 1 and 2)."),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "a.py"));

    // An index reads alike in every option: "04" is 4, -1 the last column.
    const std::vector<std::vector<std::string>> columns = {
        {"-target", "4", "-ignorecolumns=-5"},   {"-target", "4", "-ignorecolumns=-2,-4"},
        {"-target", "4", "-usecolumns=00,+1,-3"}, {"-target", "04", "-ignorecolumns=01"},
        {"-target", "-1", "-usecolumns=0,1,2,-2"}};
    for (const auto& words : columns) {
        SCOPED_TRACE(words[1] + " " + words[2]);
        std::vector<std::string> argv{VELTRANE_BIN, "t.csv", "-headerless"};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-f", "DT", "-y", "-q", "-json", "r.json"});
        r = run(argv);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto doc = validated(dir_, "a.py", "t.csv", {"-headerless"});
        EXPECT_EQ(doc["instance_count"], 40);
        EXPECT_EQ(doc["number_correct"], reported_correct(dir_)) << doc.dump();
    }
}

// Options that a regression run cannot honour are refused at its start.
TEST_F(ProgramTest, ClassificationOptionsOnARegressionRunAreRefused) {
    std::string table = "x,y\n";
    for (int i = 1; i <= 8; ++i) table += std::to_string(i) + "," + std::to_string(i * 10) + "." + std::to_string(i) + "\n";
    std::ofstream(dir_ / "r.csv", std::ios::binary) << table;
    const std::string rank = "Error: -rank cannot be used with a regression run; add -classify to rank the columns of "
                             "a classification run.";
    const struct {
        std::vector<std::string> words;
        std::string line;
    } cases[] = {
        {{"-rank"}, rank},  // a regression the table decides
        {{"-f", "LR", "-rank"}, rank},
        {{"-regress", "-rank"}, rank},
        {{"-f", "LR", "-biasmeter", "-novalidation"},
         "Error: cannot specify both -f LR and -biasmeter at the same time (-biasmeter makes the run a "
         "classification run)."},
        {{"-f", "LR", "-rank", "1"},
         "Error: cannot specify both -f LR and -rank 1 at the same time (-rank 1 makes the run a classification "
         "run)."},
        {{"-regress", "-ignoreclasses", "10.1"},
         "Error: cannot specify both -regress and -ignoreclasses at the same time (-ignoreclasses makes the run a "
         "classification run)."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{VELTRANE_BIN, "r.csv", "-y"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(::testing::PrintToString(argv));
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 99) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "a.py"));
    }
}

// Runs `argv` as root in a mount namespace of its own, after the shell commands
// of `setup` (with $1 = `arg`); nullopt where that cannot be done.
std::optional<Outcome> run_with_mounts(const std::string& setup, const std::string& arg,
                                       const std::vector<std::string>& argv, const fs::path& cwd,
                                       const vgf::testing_support::EnvChanges& env) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) return std::nullopt;
    const std::vector<std::string> unshare{"/usr/bin/unshare", "-m", "--propagation", "private"};
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"/bin/sh", "-c", "mount -t tmpfs tmpfs \"$1\"", "sh", cwd.string()});
    if (vgf::testing_support::run_program(probe).status != 0) return std::nullopt;
    std::vector<std::string> words = unshare;
    words.insert(words.end(), {"/bin/sh", "-c", "set -e; " + setup + "; shift; exec \"$@\"", "sh", arg});
    words.insert(words.end(), argv.begin(), argv.end());
    return vgf::testing_support::run_program(words, cwd.string(), "", env);
}

TEST_F(ProgramTest, TheTemporaryFolderIsTheFirstThatTakesAFile) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    fs::create_directory(dir_ / "ro");
    const std::string mount_ro = "mount -t tmpfs -o ro tmpfs \"$1\"";
    const std::vector<std::string> clean_only{VELTRANE_BIN, "iris.csv", "-target", "species", "-cleanonly"};

    // A read-only TMPDIR is passed over, as are an empty one, a missing folder and a file.
    for (const std::string& tmpdir : {(dir_ / "ro").string(), std::string(), (dir_ / "missing").string(),
                                      (dir_ / "iris.csv").string()}) {
        SCOPED_TRACE("TMPDIR=" + tmpdir);
        const auto r = run_with_mounts(mount_ro, (dir_ / "ro").string(), clean_only, dir_, {{"TMPDIR", tmpdir}});
        if (!r) GTEST_SKIP() << "needs root and mount namespaces";
        EXPECT_EQ(r->status, 0) << r->out << r->err;
        EXPECT_EQ(r->err.find("Traceback"), std::string::npos) << r->err;
    }

    // No folder takes a file: a clear end before any login. The folders are made
    // read-only in place, not hidden, so a program that lives under one still runs.
    const std::string none =
        "mount --bind \"$1\" \"$1\"; mount -o remount,ro,bind \"$1\"; cd \"$1\"; "
        "for d in /tmp /var/tmp /usr/tmp; do if [ -d $d ]; then mount --rbind $d $d; mount -o remount,ro,bind $d; fi; "
        "done";
    const auto r = run_with_mounts(none, dir_.string(), clean_only, dir_, {{"TMPDIR", ""}, {"TEMP", ""}, {"TMP", ""}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 47) << r->out << r->err;
    EXPECT_NE(r->out.find("Error: No temporary folder can be written (tried /tmp, /var/tmp, /usr/tmp, " +
                          dir_.string() + ")."),
              std::string::npos)
        << r->out;
    EXPECT_EQ(r->out.find("Could not authorize"), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find("Traceback"), std::string::npos) << r->err;
}

// A temporary folder of an odd name: one whose name leaves no room for the
// run's own ends the run at the start, naming it; one whose name is not UTF-8
// serves the run as any other, the predictor's measuring runs included.
TEST_F(ProgramTest, TemporaryFoldersOfOddNames) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const std::vector<std::string> words{VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "DT", "-o", "p.py"};
    const fs::path deep = vgf::testing_support::folder_of_length(dir_ / "deep", 4086);
    Outcome r = vgf::testing_support::run_program(words, dir_.string(), "", {{"TMPDIR", deep.string()}});
    EXPECT_EQ(r.status, 47) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: The temporary folder " + deep.string() + " cannot hold the run's files: File name "
                         "too long"),
              std::string::npos)
        << r.out;
    for (const char* wrong : {"Traceback", "Could not authorize"}) EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos) << wrong;
    EXPECT_FALSE(fs::exists(dir_ / "p.py"));

    const fs::path odd = dir_ / "odd\xff\xfe";
    fs::create_directory(odd);
    r = vgf::testing_support::run_program(words, dir_.string(), "", {{"TMPDIR", odd.string()}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir_ / "p.py"));
    EXPECT_TRUE(fs::is_empty(odd));
}

// The run's own files (an unpacked input, the clean file) live in its private
// folder: a read-only current folder is no obstacle, and nothing is left.
TEST_F(ProgramTest, ARunWritesNothingInTheCurrentFolderButItsOutputs) {
    const fs::path inputs = dir_ / "inputs", out = dir_ / "out", tmp = dir_ / "tmp";
    for (const fs::path& d : {inputs, out, tmp}) fs::create_directory(d);
    ASSERT_EQ(vgf::testing_support::run_program({"/bin/sh", "-c", "gzip -c \"$0\" > iris.csv.gz", VGF_SOURCE_DIR "/data/iris.csv"},
                                                inputs.string())
                  .status,
              0);
    const std::string read_only = "mount --bind \"$1\" \"$1\"; mount -o remount,ro,bind \"$1\"; cd \"$1\"";
    const auto r = run_with_mounts(read_only, inputs.string(),
                                   {VELTRANE_BIN, "iris.csv.gz", "-target", "species", "-f", "DT", "-y", "-o",
                                    (out / "a.py").string(), "-json", (out / "r.json").string()},
                                   inputs, {{"TMPDIR", tmp.string()}});
    if (!r) GTEST_SKIP() << "needs root and mount namespaces";
    EXPECT_EQ(r->status, 0) << r->out << r->err;
    EXPECT_EQ(folder_files(inputs), std::vector<std::string>{"iris.csv.gz"});
    EXPECT_EQ(folder_files(out), (std::vector<std::string>{"a.py", "r.json"}));
    EXPECT_TRUE(fs::is_empty(tmp));

    // The same in a writable folder leaves no unpacked table beside the packed one.
    Outcome plain = vgf::testing_support::run_program(
        {VELTRANE_BIN, "iris.csv.gz", "-target", "species", "-f", "DT", "-y", "-o", (out / "a.py").string()},
        inputs.string(), "", {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_EQ(folder_files(inputs), std::vector<std::string>{"iris.csv.gz"});
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(ProgramTest, OutputNamesAreJudgedBeforeTheTableIsRead) {
    const std::string table = read_file(VGF_SOURCE_DIR "/data/iris.csv");
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "data.txt");
    fs::create_symlink("data.txt", dir_ / "link.txt");
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    const std::string veltrane = VELTRANE_BIN;
    const std::string too_long(300, 'm');
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"data.txt", "-o", "m.py", "-json", "m.py"}, "Error: the outputs m.py (-o) and m.py (-json) are the same file."},
        {{"data.txt", "-o", "data.txt"},
         "Error: To prevent potential loss of data, veltrane will not write the output file data.txt over the input "
         "file data.txt."},
        {{"link.txt", "-o", "data.txt", "-l", "exe"}, "over the input file link.txt."},
        {{"data.txt", "-o", too_long}, "Error: output file " + too_long + " cannot be written, its name is too long."},
    };
    // A folder its user may not write (root writes anywhere, so it runs as nobody).
    std::vector<std::string> as_nobody;
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0)
        as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (geteuid() != 0 || !as_nobody.empty())
        cases.push_back({{"data.txt", "-o", "locked/a.py"},
                         "Error: output file locked/a.py cannot be written, its folder cannot be written."});
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.words == cases.back().words ? as_nobody : std::vector<std::string>{};
        argv.push_back(veltrane);
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        argv.insert(argv.end(), {"-target", "species", "-f", "DT"});
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 46) << c.message << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // Refused before the table was read.
        EXPECT_EQ(r.out.find("Cleaning..."), std::string::npos) << r.out;
        EXPECT_EQ(read_file(dir_ / "data.txt"), table);
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
        EXPECT_FALSE(fs::exists(dir_ / "m.py"));
    }
}

// A clean-only run writes its clean and state files in the current folder and
// never -o: those are judged at start, -o is not.
TEST_F(ProgramTest, ACleanOnlyRunJudgesTheFilesItWritesNotTheOutput) {
    // Root writes anywhere, so the runs are nobody's.
    std::vector<std::string> as_nobody;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed as root";
        as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    auto argv = [&](std::initializer_list<std::string> words) {
        std::vector<std::string> all = as_nobody;
        all.push_back(VELTRANE_BIN);
        all.insert(all.end(), words);
        return all;
    };
    for (const auto& words : {argv({"../iris.csv", "-cleanonly", "-o", "../a.py"}), argv({"../iris.csv", "-cleanonly"})}) {
        Outcome r = vgf::testing_support::run_program(words, (dir_ / "locked").string());
        EXPECT_EQ(r.status, 46) << r.out << r.err;
        const size_t at = r.out.find("Error: output file clean");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with(".csv cannot be written, its folder cannot be written.")) << line;
        EXPECT_EQ(r.out.find("Cleaning..."), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    }
    // Where it may write, an -o it could not write is no matter.
    Outcome r = run(argv({"iris.csv", "-cleanonly", "-o", "locked/a.py"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.path().filename().string().starts_with("clean")) made.push_back(entry.path().extension());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{".csv", ".state"}));
}

TEST_F(ProgramTest, StreamsGetTheirOutputOnceAndStayWhatTheyAre) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const std::vector<std::string> dt = {VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "DT", "-y"};
    auto with = [&](std::initializer_list<std::string> words) {
        std::vector<std::string> argv = dt;
        argv.insert(argv.end(), words);
        return argv;
    };
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    const std::string report_key = "\"session\": {";
    const std::string predictor_key = "classifier_type = ";

    // The report through a link to the run's own standard output (a pipe here).
    fs::create_symlink("/proc/self/fd/1", dir_ / "L");
    Outcome r = run(with({"-json", "L"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, report_key), 1u) << r.out;
    EXPECT_TRUE(fs::is_symlink(dir_ / "L"));
    EXPECT_EQ(fs::read_symlink(dir_ / "L"), "/proc/self/fd/1");

    // The predictor to /dev/stdout.
    r = run(with({"-o", "/dev/stdout"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, predictor_key), 1u) << r.out;
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));

    // A FIFO read by another: the predictor and the report each once.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0666), 0);
    for (const std::string option : {"-o", "-json"}) {
        std::string got;
        std::thread reader([&] { got = read_file(dir_ / "fifo"); });
        r = run(with({option, "fifo"}));
        // A run that never opened the FIFO leaves the reader waiting: release it.
        const int release = ::open((dir_ / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (release >= 0) ::close(release);
        reader.join();
        EXPECT_EQ(r.status, 0) << option << r.out << r.err;
        EXPECT_EQ(count(got, option == "-o" ? predictor_key : report_key), 1u) << option << got;
        EXPECT_FALSE(got.starts_with("pending")) << got;
        EXPECT_EQ(fs::status(dir_ / "fifo").type(), fs::file_type::fifo);
    }
}

TEST_F(ProgramTest, AnExecutableNamedLikeAnOptionIsMade) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    Outcome r = vgf::testing_support::run_program(
        {VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "DT", "-l", "exe", "-o=-rf"}, dir_.string(), "",
        {{"TMPDIR", tmp}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir_ / "-rf").starts_with("#!/usr/bin/env python3\nPK")) << r.out;
    EXPECT_NE(fs::status(dir_ / "-rf").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(ProgramTest, ToolProgram) {
    Outcome version = run({VGF_TOOL_BIN, "backendversion"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.991\n");
    Outcome unknown = run({VGF_TOOL_BIN, "nosuchtool"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("\n  backendversion\n"), std::string::npos);

    // Every listed tool's usage line names the tool.
    Outcome help = run({VGF_TOOL_BIN, "-h"});
    EXPECT_EQ(help.status, 0);
    const size_t list = help.out.find("\ntools:\n");
    ASSERT_NE(list, std::string::npos) << help.out;
    std::istringstream names(help.out.substr(list + 8));
    size_t with_usage = 0;
    for (std::string name; names >> name;) {
        Outcome tool_help = run({VGF_TOOL_BIN, name, "-h"});
        EXPECT_EQ(tool_help.status, 0) << name;
        if (tool_help.out.rfind("usage: ", 0) != 0) continue;  // a tool without options
        ++with_usage;
        EXPECT_EQ(tool_help.out.rfind("usage: " + name + " [-h]", 0), 0u) << tool_help.out;
    }
    EXPECT_GE(with_usage, 6u);
}

// The programs that carry the OpenMP runtime start it with idle threads that
// wait passively (the runtime shows its settings on standard error).
TEST_F(ProgramTest, OpenMPThreadsWaitPassively) {
    if (std::getenv("OMP_WAIT_POLICY")) GTEST_SKIP() << "OMP_WAIT_POLICY is set here";
    const std::vector<std::vector<std::string>> programs = {
        {VELTRANE_BIN, "-version"}, {VGF_TOOL_BIN, "backendversion"}, {VGF_OPSERVER_BIN, "-h"}};
    for (const auto& argv : programs) {
        const Outcome r = vgf::testing_support::run_program(argv, dir_.string(), "", {{"OMP_DISPLAY_ENV", "verbose"}});
        EXPECT_EQ(r.status, 0) << argv[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("GOMP_SPINCOUNT = '0'"), std::string::npos) << argv[0] << "\n" << r.err;
    }
}

const std::string kBold = "\x1b[01;1m", kReset = "\x1b[0m";

TEST_F(ProgramTest, MessageListEndsEveryRun) {
    fs::create_directory(dir_ / "data");
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "data" / "iris.csv");
    Outcome r = run({VELTRANE_BIN, "data/iris.csv", "-target", "species", "-e", "0"});
    EXPECT_EQ(r.status, 22) << r.err;
    EXPECT_EQ(r.out.rfind(kBold + "Messages:" + kReset + "\n    Error: Effort must be > 0.\n\n", 0), 0u)
        << r.out;
    const std::string end = "\nExit code:            22\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), end.size())), end) << r.out;
}

// The account is unknown to the service, so the login is refused.
TEST_F(ProgramTest, PasswordNeverRendered) {
    Outcome r = run({VELTRANE_BIN, "LOGIN", "me@example.org", "hunter2", "-json", "r.json"});
    EXPECT_EQ(r.status, 38) << r.err;
    EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json"))["command"],
              nlohmann::ordered_json({"LOGIN", "me@example.org", "********", "-json", "r.json"}));
    EXPECT_EQ(read_file(dir_ / "r.json").find("hunter2"), std::string::npos);
    EXPECT_EQ(r.out.rfind(kBold + "Veltrane Grid Forge ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(kBold + "Command:" + kReset + "\n    veltrane LOGIN me@example.org ******** -json r.json\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos);
}

// A login with nothing to read its e-mail and password from says so once,
// and how to give them, never a traceback.
TEST_F(ProgramTest, ALoginWithNothingToAskSaysHowToGiveIt) {
    Outcome r = run({VELTRANE_BIN, "LOGIN"});
    EXPECT_EQ(r.status, 38) << r.err;
    EXPECT_NE(r.out.find("    Error: No terminal to ask for the login's e-mail and password: standard input holds no "
                         "more lines. Give them on the command line (veltrane LOGIN EMAIL PASSWORD) or in VGFLOGIN"),
              std::string::npos)
        << r.out;
    for (const char* bad : {"Traceback", "EOFError", "dontconnect", "too many times"})
        EXPECT_EQ((r.out + r.err).find(bad), std::string::npos) << bad << ":\n" << r.err;
}

class ReportToolTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        std::ofstream(dir_ / "report.json") << R"J({"command": ["iris.csv"], "session": {
            "messages": ["Defaulted to classification problem."], "vgf_version": "1.4.2",
            "compiled_as": " (local execution)", "start_time": 0.5, "end_time": 60.5, "exit_code": 0,
            "score": NaN}})J";
    }
    Outcome tool(const std::vector<std::string>& words, const std::string& input = "") {
        std::vector<std::string> argv{VGF_REPORT_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        Outcome r = vgf::testing_support::run_program(argv, dir_.string(), input, {{"TZ", "UTC"}});
        EXPECT_GE(r.status, 0) << r.err;
        return r;
    }
    const std::string header_ = kBold + "Veltrane Grid Forge 1.4.2" + kReset +
                                "\nLocal key. Not connecting to the cloud.\n\n" + kBold + "Command:" + kReset +
                                "\n    veltrane iris.csv\n\nStart Time:                 01/01/1970, 00:00 UTC\n"
                                "Runtime duration:           1m ";
    const std::string messages_ = kBold + "Messages:" + kReset +
                                  "\n    Defaulted to classification problem.\n\n"
                                  "End Time:           01/01/1970, 00:01 UTC\nRuntime Duration:   1m\n";
};

TEST_F(ReportToolTest, RendersToStandardOutputOrAFile) {
    Outcome standard = tool({}, read_file(dir_ / "report.json"));
    EXPECT_EQ(standard.status, 0) << standard.err;
    EXPECT_EQ(standard.out.rfind("\n" + header_ + "\n", 0), 0u) << standard.out;
    EXPECT_EQ(standard.out.substr(standard.out.size() - messages_.size() - 1), messages_ + "\n");

    Outcome to_file = tool({"-i", "report.json", "-o", "out.txt"});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(read_file(dir_ / "out.txt"), standard.out);

    // Each -v adds one to the verbosity of 1; from 2 on an exit code of 0 shows.
    EXPECT_EQ(tool({"-i", "report.json", "-t", "messages"}).out, messages_ + "\n");
    EXPECT_EQ(tool({"--input", "report.json", "--template", "messages", "-vv"}).out,
              messages_ + "Exit code:            0\n");
    EXPECT_EQ(tool({"-t", "basic_report", "-i", "report.json", "-v"}).out, header_ + "\n");
}

// A document that is no session report, or a full report without a data
// meter, is refused in one line naming what it lacks, and nothing is written;
// a session that holds nothing, or a predictor's validation output, renders.
TEST_F(ReportToolTest, DocumentsLackingWhatTheTemplateReadsAreRefused) {
    const std::string no_report = "it is not a JSON report of a session ";
    const std::string not_object = no_report + "(it is not a JSON object)";
    const std::string no_session = no_report + "(it holds no \"session\")";
    const std::string bad_session = no_report + "(its \"session\" is not an object)";
    const std::string no_meter = "it holds no data meter for the template full_report";
    struct Case {
        const char* what;
        std::string document, template_id;
        std::string lacks;  // empty: rendered
    };
    const Case cases[] = {
        {"null", "null", "standard_report", not_object},
        {"a list", "[]", "html_report", not_object},
        {"a number", "5", "wip", not_object},
        {"an empty object", "{}", "html_report", no_session},
        {"another program's document", R"J({"name": "x", "version": 2})J", "basic_report", no_session},
        {"a session that is a number", R"J({"session": 5})J", "standard_report", bad_session},
        {"a session that is a list", R"J({"session": [{}]})J", "html_report", bad_session},
        {"a session that is null", R"J({"command": [], "session": null})J", "full_report", bad_session},
        {"no data meter", R"J({"session": {"start_time": 0, "end_time": 1}})J", "full_report", no_meter},
        {"the empty data meter of an undecodable output", R"J({"session": {"data_meter": {}}})J", "full_report",
         no_meter},
        {"a data meter that is a number", R"J({"session": {"data_meter": 3}})J", "full_report", no_meter},
        {"an empty session", R"J({"command": [], "limits": {}, "session": {}, "messages": []})J",
         "standard_report", ""},
        {"a predictor's validation output", R"J({"instance_count": 3, "classes": 2})J", "standard_report", ""},
    };
    for (const auto& c : cases) {
        std::ofstream(dir_ / "doc.json", std::ios::trunc) << c.document;
        fs::remove(dir_ / "out.txt");
        Outcome r = tool({"-i", "doc.json", "-t", c.template_id, "-o", "out.txt"});
        EXPECT_EQ(r.out, "") << c.what;
        if (c.lacks.empty()) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_TRUE(fs::exists(dir_ / "out.txt")) << c.what;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "vgf-report: cannot render the input doc.json: " + c.lacks + "\n") << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "out.txt")) << c.what;
    }
    Outcome piped = tool({}, "null");
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "vgf-report: cannot render the input (standard input): " + not_object + "\n");
    EXPECT_EQ(piped.out, "");
}

TEST_F(ReportToolTest, FailuresEndWithANonZeroStatus) {
    struct Case {
        std::vector<std::string> words;
        std::string input, error;
    };
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "bad.json") << "{not json";
    std::ofstream(dir_ / "list.json") << "[1, 2]";
    const Case cases[] = {
        {{"-i", "missing.json"}, "", "vgf-report: cannot read the input missing.json"},
        {{"-i", "bad.json"}, "", "vgf-report: cannot read the input bad.json"},
        {{}, "{not json", "vgf-report: cannot read the input (standard input)"},
        {{"-i", "list.json"}, "", "vgf-report: "},
        {{"-i", "report.json", "-o", ""}, "", "vgf-report: cannot write the output"},
        {{"-i", "report.json", "-o", "folder"}, "", "vgf-report: cannot write the output folder"},
        {{"-i", "report.json", "-t", "nosuch"}, "", "vgf-report: Template not found: nosuch"},
        {{"-i", "folder"}, "", "vgf-report: IsADirectoryError"},
    };
    for (const auto& c : cases) {
        Outcome r = tool(c.words, c.input);
        EXPECT_EQ(r.status, 1) << c.error;
        // One line, no traceback before it.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "") << c.error;
    }
    Outcome usage = tool({"-i"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage: vgf-report"), std::string::npos) << usage.err;
}

// The full report of a real measure-only run: every section it can print, a
// line for the missing system meter; without its data meter the tool refuses
// it and names what is missing.
TEST_F(ReportToolTest, FullReportOfAMeasureOnlyRun) {
    fs::create_directory(dir_ / "data");
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "data" / "iris.csv");
    Outcome measured = run({VELTRANE_BIN, "data/iris.csv", "-target", "species", "-measureonly", "-json", "r.json"});
    ASSERT_EQ(measured.status, 0) << measured.err;

    Outcome r = tool({"-t", "full_report", "-i", "r.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string top =
        "\n\n\n\n\n\nthis is a full report\n\nCommand\n-------\n"
        "data/iris.csv -target species -measureonly -json r.json \n"
        "\nInput Files\n-----------\ndata/iris.csv\nvgf session report: \n    VGF Version:    ";
    EXPECT_EQ(r.out.rfind(top, 0), 0u) << r.out;
    for (const char* piece : {
             " (local execution)\n    Server:         ",
             "\n    Warnings:       None\n    Errors:         None\n    Start Time:     ",
             "\n    Class Mapping:  {'setosa': 0, 'versicolor': 1, 'virginica': 2}\n    Algorithm:      \n\n"
             "Data Meter \n----------\n\n    Instances:      150\n    Attributes:     4\n    Classes:        3\n\n"
             "    Class Balance:  0:33.33% 1:33.33% 2:33.33% \n\n    Best Guess:     33.33%\n",
             "\n\n\nDecision Tree:\n    Learnability:            ",
             "\n    Est. Build Time:         \n\n\nNeural Network:\n    Learnability:   ",
             "\n\nRecommendations:\n    If predictor accuracy is insufficient, try using the effort option -e with"
             " a value of 5 or more to increase training time.\n    \n\n\n\n"
             "No system meter in this report.\n\nMessages\n--------\n\n"}) {
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\nin:\n" << r.out;
    }
    EXPECT_EQ(r.out.substr(r.out.size() - 20), "\nMessages\n--------\n\n");

    std::string report = read_file(dir_ / "r.json");
    const size_t at = report.find("\"data_meter\"");
    ASSERT_NE(at, std::string::npos);
    report.replace(at, 12, "\"no_data_meter\"");
    std::ofstream(dir_ / "r.json", std::ios::trunc) << report;
    Outcome failed = tool({"-t", "full_report", "-i", "r.json"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "vgf-report: cannot render the input r.json: it holds no data meter for the template "
                          "full_report\n");
}

// A table named *.gz reads, in each model's predictor and in its load_data, as
// the file it unpacks to reads: the same predictions, reports and refusals; a
// file that cannot be unpacked is refused by name with 7.
TEST_F(PredictorProgramTest, AGzipTableReadsAsTheFileItUnpacksTo) {
    for (const char* table : {"iris.csv", "diabetes.csv"}) fs::copy_file(VGF_SOURCE_DIR "/data/" + std::string(table), dir_ / table);
    const auto gzip = [&](const std::string& bytes) {
        const Outcome r = vgf::testing_support::run_program({"/bin/sh", "-c", "exec gzip -cn"}, dir_.string(), bytes);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    };
    const auto predict = [&](const std::string& model, const std::string& file, const std::vector<std::string>& args) {
        std::vector<std::string> argv{VGF_PYTHON, model + ".py", file};
        argv.insert(argv.end(), args.begin(), args.end());
        return vgf::testing_support::run_program(argv, dir_.string());
    };
    for (const Kind& k : kinds_) {
        SCOPED_TRACE(k.model);
        const Outcome built = run({VELTRANE_BIN, k.table, "-target", k.target, "-f", k.model, "-o", k.model + ".py",
                                   "-novalidation", "-q", "-y"});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        // The table and its feature columns (the target is last in both tables).
        const std::vector<std::string> rows = vgf::testing_support::split_lines(read_file(dir_ / k.table));
        const auto features = [](const std::string& row) { return row.substr(0, row.rfind(',')); };
        std::string all, feats, first_half;
        for (size_t i = 0; i < rows.size(); ++i) {
            all += rows[i] + "\n";
            feats += features(rows[i]) + "\n";
            if (i == rows.size() / 2) first_half = all;
        }
        const std::string header = features(rows[0]) + "\n", row = features(rows[1]);
        const std::string rest = row.substr(row.find(','));  // all but the first cell
        const std::string open_quote = header + row + "\n" + row.substr(0, row.rfind(',') + 1) + "\"" +
                                       row.substr(row.rfind(',') + 1) + "\n";
        const std::string packed_all = gzip(all);
        struct Case {
            const char* what;
            std::string plain;
            std::vector<std::string> args;
            int status;  // of the plain file
            std::string packed = "";  // gzip bytes that unpack to `plain`; its gzip when empty
        };
        const std::vector<Case> cases = {
            {"predictions", feats, {}, 0},
            {"a report", all, {"-validate"}, 0},
            {"a JSON report", all, {"-validate", "-json"}, 0},
            {"two members and bytes after the last", all, {"-validate"}, 0,
             gzip(first_half) + gzip(all.substr(first_half.size())) + "end"},
            {"a NaN cell", header + row + "\nnan" + rest + "\n", {}, 1},
            {"Windows-1252 text", header + row + "\ncaf\xe9" + rest + "\n", {}, 7},
            {"a quote that opens the last cell and never closes", open_quote, {}, 7},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            write("t.csv", c.plain);
            write("t.csv.gz", c.packed.empty() ? gzip(c.plain) : c.packed);
            const Outcome plain = predict(k.model, "t.csv", c.args), packed = predict(k.model, "t.csv.gz", c.args);
            EXPECT_EQ(plain.status, c.status) << plain.err;
            EXPECT_EQ(packed.status, plain.status) << packed.err;
            EXPECT_EQ(packed.out, plain.out);
            std::string err = plain.err;
            for (size_t at = 0; (at = err.find("t.csv:", at)) != std::string::npos; at += 9) err.replace(at, 6, "t.csv.gz:");
            EXPECT_EQ(packed.err, err);
        }
        std::string damaged = packed_all;
        damaged[damaged.size() - 8] ^= 1;  // its data check
        const std::vector<std::pair<std::string, std::string>> refused = {
            {packed_all.substr(0, packed_all.size() / 2), "it ends before the end of its compressed data"},
            {all, "it is not a gzip file"},
            {"", "it is not a gzip file"},
            {damaged, "its compressed data is damaged (incorrect data check)"},
        };
        for (const auto& [bytes, reason] : refused) {
            SCOPED_TRACE(reason);
            write("r.csv.gz", bytes);
            const Outcome r = predict(k.model, "r.csv.gz", {"-validate"});
            EXPECT_EQ(r.status, 7);
            EXPECT_EQ(r.err, "Cannot read r.csv.gz: " + reason + ".\n");
            EXPECT_EQ(r.out, "");
        }
        write("f.csv", feats);
        write("f.csv.gz", gzip(feats));
        write("v.csv", all);
        write("v.csv.gz", packed_all);
        const Outcome loaded = vgf::testing_support::run_program(
            {VGF_PYTHON, "-c",
             "import importlib, os, sys\n"
             "import numpy as np\n"
             "sys.dont_write_bytecode = True\n"
             "sys.path.insert(0, os.getcwd())\n"
             "predictor = importlib.import_module(os.path.splitext(sys.argv[1])[0])\n"
             "for name, validate in (('f.csv', False), ('v.csv', True)):\n"
             "    plain = predictor.load_data(name, False, validate)\n"
             "    packed = predictor.load_data(name + '.gz', False, validate)\n"
             "    assert len(plain[0]) > 0\n"
             "    for a, b in zip(plain, packed):\n"
             "        assert (a is None and b is None) or (a.dtype == b.dtype and np.array_equal(a, b)), (name, a, b)\n",
             k.model + ".py"},
            dir_.string());
        EXPECT_EQ(loaded.status, 0) << loaded.err;
    }
}

}  // namespace
