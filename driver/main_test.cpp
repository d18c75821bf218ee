#include "driver/main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "backend/accountd.h"
#include "backend/cloudconnect.h"
#include "backend/transport.h"
#include "driver/intake.h"
#include "driver/probes.h"
#include "driver/tempfiles.h"
#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/launcher.h"
#include "frame/log.h"
#include "frame/machine_limits.h"
#include "pycompat/pyjson.h"
#include "pycompat/tempdir.h"
#include "frame/settings.h"
#include "frame/test_support.h"
#include "driver/spinner.h"
#include "driver/run_context_test_support.h"

namespace vgf::driver {
namespace {

class RunGuardTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override { log_scope_.renew(); }
    std::ostringstream err_;
    logging::ThreadStderr redirect_{err_};
};

TEST_F(RunGuardTest, OutcomesBecomeExitCodes) {
    EXPECT_EQ(run_guarded([] {}), 0);
    EXPECT_EQ(run_guarded([] { throw VeltraneExit(); }), 0);
    EXPECT_EQ(run_guarded([] { log::critical(Exit::CtrlC, "CTRL-C: aborting."); }), -3);
    EXPECT_EQ(log::get_critical_exit_code(), -3);
    EXPECT_THROW(run_guarded([] { throw SystemExit(2); }), SystemExit);
    EXPECT_THROW(run_guarded([] { throw KeyboardInterrupt(); }), KeyboardInterrupt);
}

TEST_F(RunGuardTest, UnexpectedFailureLeavesAReportThatSaysSo) {
    EXPECT_EQ(run_guarded([] { throw ZeroDivisionError("float division by zero"); }), 999);
    auto rec = log::get_report_output()["messages"].back();
    EXPECT_EQ(rec["mtype"], "ERROR");
    EXPECT_EQ(rec["level"], 999);
    EXPECT_EQ(rec["err"], "float division by zero");
    EXPECT_EQ(log::get_critical_exit_code(), 999);
    EXPECT_EQ(err_.str().rfind("Naked Exception Captured\n", 0), 0u);
    EXPECT_EQ(err_.str().find("  File \""), std::string::npos);  // the place is an internal error's alone
}

// Running out of memory anywhere ends with its own code and line, never the
// internal-error traceback.
TEST_F(RunGuardTest, MemoryExhaustionEndsWith53) {
    const std::vector<std::function<void()>> bodies = {
        [] { throw std::bad_alloc(); },
        [] { throw MemoryError(); },                                   // the embedded interpreter
        [] { throw MemoryError("engine tool split_trainval ran out of memory"); },  // a tool
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        log_scope_.renew();
        err_.str("");
        EXPECT_EQ(run_guarded(bodies[i]), 53) << i;
        EXPECT_EQ(log::get_critical_exit_code(), 53) << i;
        auto rec = log::get_report_output()["messages"].back();
        EXPECT_EQ(rec["mtype"], "CRITICAL") << i;
        EXPECT_EQ(rec["blurb"], "Error: The run ran out of memory.") << i;
        EXPECT_EQ(err_.str().find("Naked Exception"), std::string::npos) << err_.str();
    }
}

// A service that stops answering, or refuses a call, mid-run ends the run
// with 42 and the reason, never the internal-error traceback.
TEST_F(RunGuardTest, AConnectionThatFailsMidRunEndsWith42) {
    const std::vector<std::pair<std::function<void()>, std::string>> bodies = {
        {[] { throw http::Timeout("Operation too slow. Less than 64 bytes/sec transferred the last 30 seconds"); },
         "Operation too slow. Less than 64 bytes/sec transferred the last 30 seconds"},
        {[] { throw http::NetworkError("Connection reset by peer"); }, "Connection reset by peer"},
        {[] { throw ConnectionError("Zenvolt.upload(): failed with HTTP error code 408"); },
         "Zenvolt.upload(): failed with HTTP error code 408"},
    };
    for (const auto& [body, why] : bodies) {
        log_scope_.renew();
        err_.str("");
        EXPECT_EQ(run_guarded(body), 42) << why;
        auto rec = log::get_report_output()["messages"].back();
        EXPECT_EQ(rec["blurb"], "Error: The connection to the service failed: " + why);
        EXPECT_EQ(err_.str().find("Naked Exception"), std::string::npos) << err_.str();
    }
}

// A limit of the machine reached anywhere (a process or thread that could not
// be made, a descriptor that could not be opened, a file a writer could not
// open for it) ends with 44 and its line, never the internal-error traceback
// (999) nor a write error (74).
TEST_F(RunGuardTest, ALimitOfTheMachineEndsWith44NamingIt) {
    const std::string processes = "The process limit was reached (ulimit -u 3): Resource temporarily unavailable.";
    const std::string files = machine_limits::descriptor_limit_text(EMFILE).value();
    const std::vector<std::pair<std::function<void()>, std::string>> bodies = {
        {[&] { throw machine_limits::LimitError(machine_limits::Kind::Processes, processes); }, processes},
        {[] { throw_os_error(EMFILE, "/w/clean.csv"); }, files},
        {[] { throw_write_error(EMFILE, "/w/p.py"); }, files},
        {[] {
             try {
                 throw_write_error(EMFILE, "p.py");
             } catch (const OSError& e) {
                 log::file_not_written(e);  // as the output's check at start does
             }
         },
         files},
        {[] { throw_os_error(ENFILE, "/w/clean.csv"); },
         "The system's limit of open files was reached: Too many open files in system."},
    };
    for (const auto& [body, text] : bodies) {
        log_scope_.renew();
        err_.str("");
        EXPECT_EQ(run_guarded(body), 44) << text;
        EXPECT_EQ(log::get_critical_exit_code(), 44);
        auto rec = log::get_report_output()["messages"].back();
        EXPECT_EQ(rec["mtype"], "CRITICAL");
        EXPECT_EQ(rec["blurb"], "Error: " + text);
        EXPECT_EQ(err_.str().find("Naked Exception"), std::string::npos) << err_.str();
    }
}

TEST_F(RunGuardTest, ATemporaryFolderGoneMidRunEndsWith47) {
    EXPECT_EQ(run_guarded([] { throw NoTempFolderError({"/gone", "/tmp"}); }), 47);
    auto rec = log::get_report_output()["messages"].back();
    EXPECT_EQ(rec["blurb"], "Error: No temporary folder can be written (tried /gone, /tmp). Set TMPDIR to a "
                            "folder this run can write.");
    EXPECT_EQ(err_.str().find("Naked Exception"), std::string::npos) << err_.str();
}

// A temporary folder whose name leaves no room for the run's own names ends
// the run at the start with 47, naming it and the system's reason; so does a
// name below it too long for the system met later. Elsewhere such a name is
// a file that could not be written.
TEST_F(RunGuardTest, ATemporaryFolderOfTooLongANameEndsWith47) {
    testing_support::ScratchDir tmp;
    const std::string tail = "). Set TMPDIR to a folder of a shorter name.";
    for (const std::size_t length : {PATH_MAX - 65, PATH_MAX - 64, PATH_MAX - 10}) {
        SCOPED_TRACE(length);
        const std::string folder = testing_support::folder_of_length(tmp.path(), length).string();
        testing_support::ScopedEnv tmpdir("TMPDIR", folder);
        log_scope_.renew();
        const int status = run_guarded([] { require_temp_folder(); });
        if (length < PATH_MAX - 64) {
            EXPECT_EQ(status, 0);
            continue;
        }
        EXPECT_EQ(status, 47);
        EXPECT_EQ(log::get_report_output()["messages"].back()["blurb"],
                  "Error: The temporary folder " + folder + " cannot hold the run's files: File name too long (its "
                  "name takes " + std::to_string(length) + " of a path's 4095 bytes" + tail);
    }
    testing_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const std::string below = tmp.path().string() + "/vgf-run-x/" + std::string(255, 'n') + ".csv";
    const struct {
        std::string name;
        int status;
        std::string blurb;
    } cases[] = {
        {below, 47,
         "Error: The temporary folder " + tmp.path().string() +
             " cannot hold the run's files: File name too long (vgf-run-x/" + std::string(255, 'n') + ".csv" + tail},
        {"out/" + std::string(256, 'n'), 74,
         "Error: A file could not be written: [Errno 36] File name too long: 'out/" + std::string(256, 'n') + "'"},
    };
    for (const auto& c : cases) {
        log_scope_.renew();
        err_.str("");
        EXPECT_EQ(run_guarded([&] { throw_write_error(ENAMETOOLONG, c.name); }), c.status);
        EXPECT_EQ(log::get_report_output()["messages"].back()["blurb"], c.blurb);
        EXPECT_EQ(err_.str().find("Naked Exception"), std::string::npos) << err_.str();
    }
}

// A failure that comes of the run's private folder being removed by someone
// else ends with 47 naming the folder, whether it escaped, ended the run with
// its own code first, or came after the folder's removal at the end of a step.
TEST_F(RunGuardTest, FailuresOfARemovedRunFolderEndWith47) {
    testing_support::ScratchDir tmp;
    testing_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    testing_support::ScopedEnv debug("VGFDEBUG", std::nullopt);
    const std::vector<std::function<void()>> bodies = {
        [] { throw FileNotFoundError(ENOENT, intake_folder() + "/clean.csv"); },
        [] { log::critical(Exit::NoPredictor, "Error: No candidate model gave a predictor (DT)."); },
        [] {
            remove_intake_folder();
            throw ValueError("the table is gone");
        },
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        log_scope_.renew();
        DriverContext run;
        const std::string folder = intake_folder();
        std::filesystem::remove_all(folder);
        EXPECT_EQ(run_guarded(bodies[i]), 47) << i;
        EXPECT_EQ(log::get_critical_exit_code(), 47) << i;
        EXPECT_EQ(log::get_report_output()["messages"].back()["blurb"],
                  "Error: The run's temporary folder " + folder + " was removed while the run used it.")
            << i;
        EXPECT_EQ(err_.str().find("Naked Exception"), std::string::npos) << err_.str();
    }
    // With the folder there, the failures are what they were.
    log_scope_.renew();
    DriverContext run;
    intake_folder();
    EXPECT_EQ(run_guarded(bodies[1]), 70);
    remove_intake_folder();
}

TEST_F(RunGuardTest, BrokenInvariantEndsWith999NamingThePlace) {
    static unsigned line = 0;
    auto broken = [] {
        line = __LINE__ + 1;
        VGF_ASSERT(2 < 1, "order lost");
    };
    EXPECT_EQ(run_guarded(broken), 999);
    auto rec = log::get_report_output()["messages"].back();
    EXPECT_EQ(rec["level"], 999);
    EXPECT_EQ(rec["err"], "order lost");
    EXPECT_EQ(log::get_critical_exit_code(), 999);
    // The unhandled-error lines, the place added between heading and error.
    const std::string err = err_.str();
    EXPECT_EQ(err.rfind("Naked Exception Captured\nTraceback (most recent call last):\n  File \"", 0), 0u) << err;
    EXPECT_NE(err.find("driver/main_test.cpp\", line " + std::to_string(line) + ", in "), std::string::npos) << err;
    EXPECT_NE(err.find("\nInternalError: order lost"), std::string::npos) << err;
}

// A one-byte note from a child's stage to the parent: the step is under way.
class StepPipe {
public:
    StepPipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~StepPipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    void started() const { (void)!::write(fds_[1], "s", 1); }
    // Bounded, so that a child that never gets there fails instead of hanging.
    bool wait() const {
        pollfd p{fds_[0], POLLIN, 0};
        return ::poll(&p, 1, 20000) == 1;
    }

private:
    int fds_[2];
};

// Runs the launcher around run_main with `stages` in a child process, sends it
// SIGINT once its stage calls `interrupt_at->started()` when one is given, and
// returns the status the shell would see. `prepare` runs in the child first.
int child_status(const std::vector<std::string>& words, const Stages& stages,
                 const StepPipe* interrupt_at = nullptr, const std::function<void()>& prepare = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        if (prepare) prepare();
        std::vector<std::string> all{"veltrane"};
        all.insert(all.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& w : all) argv.push_back(w.data());
        argv.push_back(nullptr);
        _exit(launch([&](const auto& args) { return run_main(args, stages); },
                     static_cast<int>(all.size()), argv.data()));
    }
    if (interrupt_at) {
        EXPECT_TRUE(interrupt_at->wait()) << "the child's step never started";
        kill(pid, SIGINT);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RunMainTest, CtrlCDuringAStepEndsWithMinusThree) {
    testing_support::ScratchDir dir;
    std::string report = (dir.path() / "r.json").string();
    StepPipe step_started;
    auto waiting = [&step_started](Args&, const auto&, double) {
        Spinner step("Waiting...");
        step_started.started();
        interrupt::sleep_for(30);  // ended by the interrupt
    };
    EXPECT_EQ(child_status({"x.csv", "-q", "-json", report}, waiting, &step_started), 253);
    auto doc = pyjson::loads(testing_support::read_file(report));
    EXPECT_EQ(doc["session"]["exit_code"], -3);
    EXPECT_EQ(doc["messages"].back()["blurb"], "CTRL-C: aborting.");
    EXPECT_TRUE(doc["session"]["durations"].contains("waiting"));
}

// The child works in `dir` with its home folder inside it, reads nothing from
// the terminal, and its in-process account service knows `email` with
// `password`.
void account_child(const std::filesystem::path& dir, const std::string& email,
                   const std::string& password) {
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directories(home);
    if (::chdir(dir.c_str()) != 0) _exit(120);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("VGFLOGIN");
    // For the rest of the child.
    static std::optional<cloudconnect::ScopedHomeFolder> home_folder;
    home_folder.emplace(home.string());
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    accountd::in_process_service()->add_user(email, cloudconnect::password_digest(password));
}

// Writes the key of a fresh login of `email` at the in-process service into
// the current folder, as an earlier LOGIN would have.
void store_key(const std::string& email, const std::string& password) {
    http::Request login;
    login.url = std::string("https://") + settings::DEFAULT_SERVER + "/v0/login";
    login.headers = {{"login", email}, {"hash", cloudconnect::password_digest(password)}};
    const http::Response reply = accountd::in_process_service()->handle(login);
    if (reply.status != 200) _exit(121);
    std::ofstream(cloudconnect::KEYFN) << pyjson::loads(reply.body)["key"].get<std::string>();
}

TEST(RunMainTest, AccountWordsAndUnexpectedFailures) {
    testing_support::ScratchDir dir;
    std::string report = (dir.path() / "r.json").string();
    auto never = [](Args&, const auto&, double) { std::abort(); };  // no stage runs
    auto known_account = [&] { account_child(dir.path(), "a@b.example", "s3cret"); };
    EXPECT_EQ(child_status({"login", "a@b.example", "s3cret", "-q", "-json", report}, never, 0,
                           known_account),
              0);
    std::string text = testing_support::read_file(report);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    auto doc = pyjson::loads(text);
    EXPECT_EQ(doc["session"]["messages"], log::Json({"User logged in."}));
    EXPECT_EQ(doc["session"]["compiled_as"], " (local execution)");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / cloudconnect::KEYFN));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "home" / cloudconnect::KEYFN));

    // An account the service does not know: refused, 38, and the refusal is all it says.
    EXPECT_EQ(child_status({"login", "nobody@b.example", "s3cret", "-q", "-json", report, "-y"},
                           never, 0, known_account),
              38);
    doc = pyjson::loads(testing_support::read_file(report));
    EXPECT_EQ(doc["messages"].back()["blurb"], "Error: The login was refused: the e-mail or the password is wrong.");
    EXPECT_EQ(doc["messages"].back()["err"], "None");

    auto failing = [](Args&, const auto&, double) { throw ValueError("boom"); };
    EXPECT_EQ(child_status({"x.csv", "-q", "-json", report, "-y"}, failing), 231);
    doc = pyjson::loads(testing_support::read_file(report));
    EXPECT_EQ(doc["session"]["exit_code"], 999);
}

// TERMINATE and WIPE act only in cloud mode: the probes say the local backend
// is missing, and the account service of the default endpoint (in process)
// answers as injected.
TEST(RunMainTest, CloudAccountCommandsEndAsTheServiceAnswers) {
    static constexpr const char* kNothingToAsk =
        "Error: No terminal to ask for the login's e-mail and password: standard input holds no more lines. Give "
        "them on the command line (veltrane LOGIN EMAIL PASSWORD) or in VGFLOGIN (the e-mail, the MD5 digest of "
        "the password and the server, separated by blanks).";
    struct Case {
        const char* word;
        const char* injected_operation;  // nullptr: none
        int injected_status;
        bool key_stored;
        int code;
        const char* last_message;
    };
    const Case cases[] = {
        {"TERMINATE", nullptr, 0, true, 0, "All cloud processes terminated."},
        {"terminate", "terminate", 400, true, 40, "Error: Cannot run terminate. Try again."},
        {"TERMINATE", "terminate", 500, true, 40, "Error: Cannot run terminate. Try again."},
        {"WIPE", nullptr, 0, true, 0, "All cloud files wiped."},
        {"WIPE", "terminate", 400, true, 41, "Error: Cannot run wipe. Try again."},
        {"WIPE", "wipe", 500, true, 41, "Error: Cannot run wipe. Try again."},
        // No key and nothing to read: never the shared demo account, and the
        // run says how to give the login.
        {"TERMINATE", nullptr, 0, false, 42, kNothingToAsk},
        {"WIPE", nullptr, 0, false, 42, kNothingToAsk},
    };
    auto never = [](Args&, const auto&, double) { std::abort(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + (c.injected_operation ? c.injected_operation : "") +
                     " " + std::to_string(c.injected_status));
        testing_support::ScratchDir dir;
        const std::string report = (dir.path() / "r.json").string();
        auto cloud_child = [&] {
            account_child(dir.path(), "a@b.example", "s3cret");
            if (c.key_stored) store_key("a@b.example", "s3cret");
            if (c.injected_operation)
                accountd::in_process_service()->inject_status(c.injected_operation,
                                                              c.injected_status, 1);
            ProbeLoaders loaders;
            loaders.local_backend = [] { throw ImportError("No module named 'syntaria.local'"); };
            use_probe_loaders(loaders);
        };
        EXPECT_EQ(child_status({c.word, "-q", "-json", report}, never, 0, cloud_child),
                  c.code & 255);
        const auto doc = pyjson::loads(testing_support::read_file(report));
        EXPECT_EQ(doc["session"]["compiled_as"], " (cloud)");
        EXPECT_EQ(doc["messages"].back()["blurb"], c.last_message);
    }
}

}  // namespace
}  // namespace vgf::driver
