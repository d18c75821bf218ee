// Helpers shared by the tests: running a program with its output captured,
// running a script with the reference interpreter, scratch folders, fake
// tools. Tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/log.h"
#include "frame/logme.h"
#include "frame/out_of_memory.h"
#include "frame/tool.h"

extern char** environ;

namespace vgf::testing_support {

struct ProgramRun {
    int status;  // exit status, 128 + signal when killed, -1 when it could not start
    std::string out, err;
};

// A fresh logger tree, current while the object lives.
class LoggerScope {
public:
    LoggerScope() { renew(); }
    // Ends the held tree and makes a fresh one.
    void renew() {
        tree_.reset();
        tree_.emplace();
    }

private:
    std::optional<logging::LoggingContext> tree_;
};

// A fresh logger tree and log module state (VGFDEBUG read as it is then),
// current while the object lives.
class LogScope {
public:
    LogScope() { log_.emplace(); }
    // Ends the held ones and makes fresh ones.
    void renew() {
        log_.reset();
        loggers_.renew();
        log_.emplace();
    }
    // A fresh logger tree under the same log module state.
    void renew_loggers() { loggers_.renew(); }

private:
    LoggerScope loggers_;
    std::optional<log::LogContext> log_;
};

// Variables set (or replaced) in the child's environment.
using EnvChanges = std::vector<std::pair<std::string, std::string>>;

// A fresh folder under the test temp folder, removed with the object.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "vgf_test_") {
        std::string pattern = ::testing::TempDir() + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the lifetime of
// the object, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A folder made below `base` whose path has exactly `length` bytes, of
// components no longer than 200 (`base` must be two bytes shorter or more).
inline std::filesystem::path folder_of_length(const std::filesystem::path& base, std::size_t length) {
    std::string path = base.string();
    while (path.size() < length) {
        const std::size_t left = length - path.size() - 1;  // after the slash
        std::size_t chunk = std::min<std::size_t>(200, left);
        if (left - chunk == 1) --chunk;  // a lone byte left would need a slash of its own
        path += "/" + std::string(chunk, 'd');
    }
    std::filesystem::create_directories(path);
    return path;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `f` and gives back the PyError it throws (type name and text); fails
// the test when it throws nothing.
template <class F>
std::pair<std::string, std::string> error_of(F&& f) {
    try {
        f();
    } catch (const PyError& e) {
        return {e.type_name(), e.message()};
    }
    ADD_FAILURE() << "no error";
    return {};
}

// A door a fake tool waits at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
    // Bounded, so that a fault that never opens the gate fails instead of hanging.
    void wait() {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
};

// Raises the Ctrl-C flag when it is still in place after a generous bound, so
// that a wait that misses the tool's end fails instead of hanging.
class HangGuard {
public:
    HangGuard()
        : thread_([this] {
              std::unique_lock lock(m_);
              if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; }))
                  interrupt::raise_flag();
          }) {}
    ~HangGuard() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A fake tool that fails as engine tools do: its tool error line, then ToolExit(-1).
inline void failing_fake(const std::vector<std::string>&, ToolIO& io) {
    io.out << "working\n";
    logme::print_exception(ValueError("no rows"), io);
    throw ToolExit(-1);
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// AddressSanitizer ends the process where an allocation fails instead of
// throwing std::bad_alloc, and needs more address space than a low limit leaves:
// tests of memory running out do not run under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFailedAllocationsThrow = false;
#else
inline constexpr bool kFailedAllocationsThrow = true;
#endif
inline constexpr const char* kNoFailedAllocations = "AddressSanitizer ends the process on a failed allocation";

// Memory has run out as the program tells it (the reserve given back) while
// the object lives; the reserve is set aside again at its end.
class MemoryRanOut {
public:
    MemoryRanOut() {
        out_of_memory::install(std::size_t{1} << 20);
        out_of_memory::give_back();
    }
    ~MemoryRanOut() { out_of_memory::restore(); }
    MemoryRanOut(const MemoryRanOut&) = delete;
    MemoryRanOut& operator=(const MemoryRanOut&) = delete;
};

// The dynamic loader named by the running (test) program, to start a program
// as `LOADER PROGRAM`.
inline std::string own_loader() {
    std::string interp;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<std::string*>(data) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
        },
        &interp);
    return interp;
}

// What the child's standard output is: a file (read back into `out`), a pipe
// whose reader is gone, or closed.
enum class StdoutKind { File, BrokenPipe, Closed };

struct RunOptions {
    StdoutKind stdout_kind = StdoutKind::File;
    // Called with the child's id once it runs (to signal it, say).
    std::function<void(pid_t)> while_running;
};

// Runs argv[0] (looked up on PATH) with the given arguments, no shell. Standard
// input comes from `stdin_text`; standard output and error go through files, so
// no pipe can fill up. `cwd` empty keeps the current folder.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                              const std::string& stdin_text = "", const EnvChanges& env = {},
                              const RunOptions& options = {}) {
    ProgramRun result{-1, "", ""};
    if (argv.empty()) {
        result.err = "run_program: empty argument vector";
        return result;
    }
    ScratchDir io("vgf_run_");
    if (!io.ok()) {
        result.err = std::string("run_program: mkdtemp: ") + std::strerror(errno);
        return result;
    }
    const std::string in_path = (io.path() / "stdin").string();
    const std::string out_path = (io.path() / "stdout").string();
    const std::string err_path = (io.path() / "stderr").string();
    std::ofstream(in_path, std::ios::binary) << stdin_text;

    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& change : env) replaced = replaced || change.first == name;
        if (!replaced) env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args_copy(argv);
    std::vector<char*> args;
    for (auto& a : args_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (options.stdout_kind == StdoutKind::File) {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (options.stdout_kind == StdoutKind::Closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
        ::close(pipe_fds[0]);  // no reader from the start
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The child starts with the default signal actions, as from a terminal,
    // whatever this process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (rc != 0) {
        result.err = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    if (options.while_running) options.while_running(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

#ifdef VGF_PYTHON
// The run's own process of a veltrane started as `pid`: the program forks at
// its start and its parent waits for the run. Waits until the child is there;
// 0 when `pid` ended without one.
inline pid_t run_process(pid_t pid) {
    for (;;) {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = 0;
        if (children >> child && child > 0) return child;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos || text.compare(paren + 2, 1, "Z") == 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs `script` with the reference interpreter and returns its output lines.
// With `input_lines`, they are written to a file whose path is sys.argv[1].
// `python_args` go before the script path.
inline std::vector<std::string> run_reference_python(const std::string& script,
                                                     const std::vector<std::string>& input_lines = {},
                                                     const std::vector<std::string>& python_args = {}) {
    ScratchDir dir("vgf_ref_");
    if (!dir.ok()) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return {};
    }
    const std::string script_path = (dir.path() / "check.py").string();
    std::ofstream(script_path, std::ios::binary) << script;
    std::vector<std::string> argv{VGF_PYTHON};
    argv.insert(argv.end(), python_args.begin(), python_args.end());
    argv.push_back(script_path);
    if (!input_lines.empty()) {
        const std::string input_path = (dir.path() / "input.txt").string();
        std::ofstream in(input_path, std::ios::binary);
        for (const std::string& line : input_lines) in << line << '\n';
        argv.push_back(input_path);
    }
    const ProgramRun run = run_program(argv);
    if (run.status != 0)
        ADD_FAILURE() << "reference script failed with status " << run.status << ":\n"
                      << script << "\n--- stderr:\n"
                      << run.err;
    return split_lines(run.out);
}
#endif

// Lower-case hex of each byte.
inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace vgf::testing_support
