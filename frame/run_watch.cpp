#include "frame/run_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "frame/exit_codes.h"
#include "frame/fileio.h"
#include "frame/interrupt.h"
#include "frame/memory_limit.h"
#include "frame/run_folders.h"
#include "pycompat/pyjson.h"

namespace vgf::run_watch {

namespace {

using Json = nlohmann::ordered_json;

// Process-wide: the channel and the child belong to the process that forked.
std::atomic<int> g_channel{-1};  // in the run: its end of the channel to the parent
std::mutex g_send_mutex;
std::atomic<pid_t> g_run{0};     // in the parent: the run
std::atomic<int> g_child_pipe{-1};  // in the parent: written when a child ends

constexpr char kFolder = 'F', kReport = 'R', kEnded = 'E';

// Signals from outside whose default action ends the process; the parent
// passes them on to the run.
std::vector<int> passed_on_signals() {
    std::vector<int> signals{SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,  SIGPWR,  SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

bool is_fault(int signal) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP, SIGABRT})
        if (sig == signal) return true;
    return false;
}

void send(char kind, std::string_view payload) {
    const int fd = g_channel.load();
    if (fd < 0) return;
    std::string frame(1, kind);
    const auto size = static_cast<std::uint32_t>(payload.size());
    frame.append(reinterpret_cast<const char*>(&size), sizeof size);
    frame.append(payload);
    std::lock_guard lock(g_send_mutex);
    for (std::size_t done = 0; done < frame.size();) {
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the parent is gone: nothing to tell
        done += static_cast<std::size_t>(n);
    }
}

// ---- the parent ----

extern "C" void pass_on(int sig, siginfo_t* info, void*) {
    // What the kernel sends (a terminal's Ctrl-C, its hang-up; SIGXCPU for the
    // parent's own processor time, which is nearly none) reaches the run too.
    if (info && info->si_code == SI_KERNEL) return;
    const pid_t run = g_run.load();
    if (run > 0) ::kill(run, sig);
}

extern "C" void on_child(int) {
    const int saved = errno;
    const int fd = g_child_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// What the run told its parent.
struct Told {
    std::vector<std::string> folders;
    std::string report_target, report_document;
    std::optional<int> ended;
};

void take(Told& told, char kind, std::string payload) {
    if (kind == kFolder) {
        told.folders.push_back(std::move(payload));
    } else if (kind == kReport) {
        const std::size_t cut = payload.find('\0');
        if (cut == std::string::npos) return;
        told.report_target = payload.substr(0, cut);
        told.report_document = payload.substr(cut + 1);
    } else if (kind == kEnded) {
        told.ended = std::atoi(payload.c_str());
    }
}

// Reads what is there on the channel into `buffer`; false once it is closed.
bool read_channel(int fd, std::string& buffer, Told& told) {
    char chunk[16384];
    bool open = true;
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            open = false;
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    for (;;) {
        constexpr std::size_t head = 1 + sizeof(std::uint32_t);
        if (buffer.size() < head) break;
        std::uint32_t size = 0;
        std::memcpy(&size, buffer.data() + 1, sizeof size);
        if (buffer.size() < head + size) break;
        take(told, buffer[0], buffer.substr(head, size));
        buffer.erase(0, head + size);
    }
    return open;
}

// This process's children, from /proc (the run's left processes come to it).
std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string stat;
        try {
            stat = read_file_contents(std::string("/proc/") + e->d_name + "/stat");
        } catch (const std::exception&) {
            continue;  // gone meanwhile
        }
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        // ") S PPID ..."
        const long ppid = std::strtol(stat.c_str() + paren + 4, nullptr, 10);
        if (ppid == self) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Ends what the run left running (its children and theirs, which come to
// this process as it is their subreaper) and waits for them.
void end_what_is_left() {
    for (;;) {
        const std::vector<pid_t> left = own_children();
        if (left.empty()) break;
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        for (const pid_t pid : left)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Reaps the run's orphans that have ended, never the run itself.
void reap_orphans(pid_t run) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == run)
            return;
        ::waitpid(info.si_pid, nullptr, 0);
    }
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The report as the run began it, with its end: written where the run's
// placeholder still stands (a report the run wrote stays).
void finish_report(const Told& told, const Ending& ending) {
    if (told.report_target.empty() || ending.line.empty()) return;
    try {
        Json doc = pyjson::loads(told.report_document);
        Json message = Json::object();
        message["mtype"] = "CRITICAL";
        message["blurb"] = ending.line;
        message["level"] = ending.code;
        message["err"] = "None";
        doc["messages"].push_back(std::move(message));
        Json& session = doc["session"];
        session["errors"] = session.value("errors", 0) + 1;
        session["messages"].push_back(ending.line);
        session["exit_code"] = ending.code;
        session["end_time"] = now_seconds();
        const auto write = [&](const std::function<void(std::string_view)>& sink) { pyjson::dump(doc, sink, 2); };
        if (told.report_target == "stdout" || told.report_target == "stderr") {
            const int fd = told.report_target == "stdout" ? STDOUT_FILENO : STDERR_FILENO;
            write([fd](std::string_view piece) { write_all(fd, piece); });
            return;
        }
        struct stat st {};
        if (::stat(told.report_target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            read_file_contents(told.report_target) != "pending\n")
            return;
        ReplacementFile out(told.report_target);
        write([&out](std::string_view piece) { out.write_or_throw(piece); });
        out.commit();
    } catch (const std::exception&) {
        // No report then (the placeholder goes); the line still says the end.
        if (told.report_target != "stdout" && told.report_target != "stderr") {
            struct stat st {};
            if (::stat(told.report_target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                read_file_contents(told.report_target) == "pending\n")
                ::unlink(told.report_target.c_str());
        }
    }
}

// Runs `step`; what it throws (memory that ran out, say) leaves the rest to do.
template <class Step>
void attempt(const Step& step) {
    try {
        step();
    } catch (...) {
    }
}

[[noreturn]] void end_as(const Told& told, const Ending& ending) {
    attempt(end_what_is_left);
    for (const std::string& folder : told.folders)
        attempt([&] {
            if (run_folders::is_abandoned(folder)) remove_tree(folder);
        });
    // The run may have left its console mid-line (a step under way).
    if (!ending.line.empty()) attempt([&] { write_all(STDOUT_FILENO, "\n" + ending.line + "\n"); });
    attempt([&] { finish_report(told, ending); });
    if (ending.fault_signal != 0) {
        ::signal(ending.fault_signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, ending.fault_signal);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(ending.fault_signal);
    }
    ::_exit(ending.code & 0xff);
}

[[noreturn]] void watch(pid_t run, int channel, int child_pipe) {
    Told told;
    std::string buffer;
    bool channel_open = true;
    int status = 0;
    rusage usage{};
    for (;;) {
        pollfd fds[2] = {{child_pipe, POLLIN, 0}, {channel_open ? channel : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (channel_open && fds[1].revents) channel_open = read_channel(channel, buffer, told);
        char drain[64];
        while (::read(child_pipe, drain, sizeof drain) > 0) {
        }
        const pid_t ended = ::wait4(run, &status, WNOHANG, &usage);
        if (ended == run) break;
        if (ended < 0 && errno != EINTR) ::_exit(as_int(Exit::Unexpected) & 0xff);
        reap_orphans(run);
    }
    g_run.store(0);
    while (channel_open) channel_open = read_channel(channel, buffer, told);
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (!WIFSIGNALED(status)) ::_exit(as_int(Exit::Unexpected) & 0xff);
    if (told.ended) end_as(told, Ending{*told.ended, "", 0});
    rlimit cpu{};
    ::getrlimit(RLIMIT_CPU, &cpu);
    const double cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    end_as(told, ending_of(WTERMSIG(status), cpu_seconds, cpu.rlim_max, memory_limit::kernel_ended_one()));
}

// Raises this process's out-of-memory score by a tenth of the scale (any
// process may raise its own).
void raise_oom_score() {
    const int fd = ::open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    char buf[16] = {};
    if (::read(fd, buf, sizeof buf - 1) > 0) {
        const int raised = std::min(1000, std::atoi(buf) + 100);
        const std::string text = std::to_string(raised);
        [[maybe_unused]] ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    }
    ::close(fd);
}

// A soft processor-time limit as high as the hard one ends the run by
// SIGKILL: set below it, SIGXCPU comes first, and the run ends as it does on
// that signal, its report written, with processor time left for it.
void lower_soft_cpu_limit() {
    rlimit cpu{};
    if (::getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max < 2) return;
    const rlim_t margin = std::min<rlim_t>(30, std::max<rlim_t>(1, cpu.rlim_max / 20));
    if (cpu.rlim_cur != RLIM_INFINITY && cpu.rlim_cur + margin <= cpu.rlim_max) return;
    cpu.rlim_cur = cpu.rlim_max - margin;
    ::setrlimit(RLIMIT_CPU, &cpu);
}

}  // namespace

Ending ending_of(int signal, double cpu_seconds, rlim_t cpu_hard_limit, bool kernel_ended_for_memory) {
    const auto aborting = [](int sig) {
        const std::string cause = interrupt::cause(sig);
        return (cause.empty() ? std::string("CTRL-C") : cause) + ": aborting.";
    };
    const int ctrl_c = as_int(Exit::CtrlC);
    if (signal == SIGKILL && kernel_ended_for_memory) {
        memory_limit::note_ended_by_kernel();
        return {as_int(Exit::OutOfMemory), memory_limit::out_of_memory_line()};
    }
    const bool cpu_limit = cpu_hard_limit != RLIM_INFINITY && cpu_seconds + 1 >= static_cast<double>(cpu_hard_limit);
    if (signal == SIGXCPU || (signal == SIGKILL && cpu_limit)) return {ctrl_c, aborting(SIGXCPU)};
    if (signal == SIGKILL) return {ctrl_c, aborting(SIGKILL)};
    if (signal == SIGPIPE) return {128 + signal, "", signal};
    if (is_fault(signal))
        return {128 + signal, std::string("Error: The run ended by signal SIG") + ::sigabbrev_np(signal) + " (" +
                                  ::sigdescr_np(signal) + ").",
                signal};
    return {ctrl_c, aborting(signal)};
}

bool split() {
    lower_soft_cpu_limit();
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return false;
    int child_pipe[2];
    if (::pipe2(child_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return false;
    }
    // Nothing is handled until each side has its own handlers.
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t run = ::fork();
    if (run < 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        for (int fd : {channel[0], channel[1], child_pipe[0], child_pipe[1]}) ::close(fd);
        return false;
    }
    if (run == 0) {
        ::close(channel[0]);
        ::close(child_pipe[0]);
        ::close(child_pipe[1]);
        g_channel.store(channel[1]);
        // A parent killed outright takes the run with it, as SIGTERM ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The kernel's out-of-memory killer ends the run, not its small parent.
        raise_oom_score();
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        if (::getppid() != parent) ::kill(::getpid(), SIGTERM);
        return true;
    }
    ::close(channel[1]);
    g_run.store(run);
    g_child_pipe.store(child_pipe[1]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {};
    sa.sa_sigaction = pass_on;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : passed_on_signals()) {
        struct sigaction was {};
        // One ignored by whoever started the program stays ignored.
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_DFL && !(was.sa_flags & SA_SIGINFO))
            ::sigaction(sig, &sa, nullptr);
    }
    struct sigaction child {};
    child.sa_handler = on_child;
    sigemptyset(&child.sa_mask);
    child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &child, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    watch(run, channel[0], child_pipe[0]);
}

void folder_made(const std::string& path) { send(kFolder, path); }

void report_started(const std::string& target, const std::string& document) {
    std::string payload = target;
    payload.push_back('\0');
    payload += document;
    send(kReport, payload);
}

void run_ended(int code) { send(kEnded, std::to_string(code)); }

}  // namespace vgf::run_watch
