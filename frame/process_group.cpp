/*
 * Starts child programs by fork and exec, polls for their end, and kills whole process groups. Two
 * pipes tie parent and child together while a child starts: one holds the child back until the
 * caller's hook has returned, the other carries the errno of a failed step back to the parent. The
 * pids of started children sit in one mutex-guarded set; reaping takes them out, and the clean-up
 * of adopted processes reads the set to tell them from strangers. A child must therefore be reaped
 * through the functions here, or its pid stays in the set.
 */
#include "frame/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "frame/machine_limits.h"
#include "pycompat/pyerrors.h"

extern char** environ;

namespace vgf::process_group {

namespace {

// Descriptors the parent hands on are first moved at or above this number, so
// that no dup2 onto a child's number overwrites a source still to be moved.
constexpr int kHighFd = 100;

// In the forked child: only async-signal-safe calls. Reports the failing
// step's errno on `report` and ends.
[[noreturn]] void fail(int report, int err) {
    // An int is far below PIPE_BUF, so the write is atomic and the parent reads the whole errno or
    // nothing.
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The children start() made that are not reaped yet: a child of this process
// outside its group and not among them was adopted.
struct Started {
    std::mutex mutex;
    std::unordered_set<pid_t> pids;
};

Started& started() {
    static Started s;
    return s;
}

// Called after the child is reaped, since the system may then give its number to another process.
// Erasing a pid that is not in the set does nothing.
void forget(pid_t pid) {
    std::lock_guard lock(started().mutex);
    started().pids.erase(pid);
}

void close_from(int first) {
#ifdef SYS_close_range
    // Where the kernel lacks or refuses the call, the loop below closes the numbers one by one.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (most > 0 ? most : 65536); ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

std::vector<std::string> inherited_env() {
    // The comparison includes the equals sign, so a variable such as VGFLOGINX is kept.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "VGFLOGIN=", 9) != 0) env.emplace_back(*e);
    return env;
}

pid_t start(const Launch& launch) {
    if (launch.argv.empty()) throw ValueError("no program to start");
    // Both pointer arrays are built before the fork, because the child may not allocate. They
    // point into the strings of `launch`, which must stay unchanged until the exec.
    std::vector<char*> argv, envp;
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // One past the highest target, and at least 3 so that standard output and error stay open when
    // not given. With targets 1 and 9 it is 10: the child then closes 3 to 8, and everything from
    // 10 up.
    int targets_end = 3;
    for (const auto& [from, to] : launch.fds) targets_end = std::max(targets_end, to + 1);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw_os_error(errno, launch.argv[0]);
    int go[2] = {-1, -1};  // one byte once on_fork has returned
    if (launch.on_fork && ::pipe2(go, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw_os_error(err, launch.argv[0]);
    }
    const pid_t parent = ::getpid();
    // Counted as started before anyone can see it as a child.
    std::unique_lock counting(started().mutex);
    const pid_t pid = ::fork();
    if (pid > 0) started().pids.insert(pid);
    // The child's copy of the lock stays held, which does no harm: the child never touches the set
    // and leaves only by exec or _exit.
    if (pid != 0) counting.unlock();
    if (pid < 0) {
        // Saved first, since the closes below may change errno.
        const int err = errno;
        for (const int fd : {report[0], report[1], go[0], go[1]})
            if (fd >= 0) ::close(fd);
        machine_limits::throw_if_process_limit(err);
        throw_os_error(err, launch.argv[0]);
    }
    if (pid == 0) {
        // The child drops its own copy of the write end; otherwise it would never see end of file
        // if the parent went away without sending the byte.
        if (go[0] >= 0) {
            ::close(go[1]);
            char byte = 0;
            ssize_t got;
            while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
            }
            if (got != 1) ::_exit(127);
            ::close(go[0]);
        }
        // The report pipe and the sources move above every target number.
        int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, kHighFd + 64);
        // Until the moved copy exists, a failure can only be told on the original descriptor.
        if (out < 0) fail(report[1], errno);
        int moved[64];
        const std::size_t count = std::min<std::size_t>(launch.fds.size(), 64);
        for (std::size_t i = 0; i < count; ++i) {
            moved[i] = ::fcntl(launch.fds[i].first, F_DUPFD_CLOEXEC, kHighFd);
            if (moved[i] < 0) fail(out, errno);
        }
        bool stdin_given = false;
        for (std::size_t i = 0; i < count; ++i) {
            // The copy dup2 makes has no close-on-exec flag, so it survives the exec, unlike the
            // moved source.
            if (::dup2(moved[i], launch.fds[i].second) < 0) fail(out, errno);
            if (launch.fds[i].second == 0) stdin_given = true;
        }
        if (!stdin_given) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null < 0 || ::dup2(null, 0) < 0) fail(out, errno);
            // When 0 was closed, open may return 0 itself; closing it then would take standard
            // input away again.
            if (null != 0) ::close(null);
        }
        for (std::size_t i = 0; i < count; ++i) ::close(moved[i]);
        // So does any number below the last target that was not given.
        for (int fd = 3; fd < targets_end; ++fd) {
            bool given = false;
            for (std::size_t i = 0; i < count; ++i) given = given || launch.fds[i].second == fd;
            if (!given) ::close(fd);
        }
        // Everything else goes, but the report pipe (closed by the exec).
        for (int fd = targets_end; fd < out; ++fd) ::close(fd);
        close_from(out + 1);

        if (::setpgid(0, 0) != 0) fail(out, errno);
        if (launch.die_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(out, errno);
            // The death signal covers only a parent that ends after the prctl; a changed parent
            // pid shows that it ended before.
            if (::getppid() != parent) ::_exit(127);  // gone already
        }
        // Ignored signals and the signal mask outlast an exec, so both are reset here. The calls
        // for SIGKILL and SIGSTOP fail, which is harmless.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Limits come last: a low descriptor limit set earlier would make the moves to high
        // numbers fail.
        for (const auto& [resource, soft, hard] : launch.limits) {
            const rlimit l{soft, hard};
            if (::setrlimit(resource, &l) != 0) fail(out, errno);
        }
        ::execve(argv[0], argv.data(), envp.data());
        fail(out, errno);
    }
    ::close(report[1]);
    if (go[0] >= 0) {
        ::close(go[0]);
        try {
            launch.on_fork(pid);
        } catch (...) {
            ::close(go[1]);
            ::close(report[0]);
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught or blocked, so this wait ends even though the child is
            // still held at the pipe.
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            forget(pid);
            throw;
        }
        const char byte = 1;
        while (::write(go[1], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(go[1]);
    }
    // A successful exec closes the child's end and the read gives 0 bytes; a full int is the errno
    // of a failed step. By then the child has also made its group, so the caller can signal it.
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        forget(pid);
        throw_os_error(err, launch.argv[0]);
    }
    return pid;
}

std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    // The pauses double from 1 ms up to 32 and then stay at 50, so short-lived children are
    // noticed quickly and long waits cost little. The status is looked at before the deadline, so
    // a deadline already past still gives one check.
    auto pause = milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            forget(pid);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            forget(pid);
            return -SIGKILL;  // reaped elsewhere: gone
        }
        const auto now = steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, milliseconds(50));
    }
}

int end(pid_t leader, std::chrono::milliseconds grace) {
    using namespace std::chrono;
    // SIGTERM goes to the whole group, and SIGCONT wakes a stopped leader so that it can act on
    // it.
    if (grace.count() > 0) {
        ::kill(-leader, SIGTERM);
        ::kill(leader, SIGCONT);
        const auto status = wait_until(leader, steady_clock::now() + grace);
        // The rest of the group does not outlive the grace either.
        ::kill(-leader, SIGKILL);
        if (status) return *status;
    } else {
        ::kill(-leader, SIGKILL);
    }
    ::kill(leader, SIGKILL);
    // With no real deadline the wait returns only with a status, so the optional is never empty
    // here.
    return *wait_until(leader, steady_clock::time_point::max());
}

bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void end_adopted() {
    const pid_t self = ::getpid(), own_group = ::getpgrp();
    for (;;) {
        // Each round reaps what the last one ended; their children are ours by then.
        std::vector<pid_t> adopted;
        {
            // Held for the whole scan, so that no child can be forked and seen in /proc before its
            // pid is in the set.
            std::lock_guard lock(started().mutex);
            DIR* proc = ::opendir("/proc");
            if (!proc) return;
            while (const dirent* e = ::readdir(proc)) {
                char* end = nullptr;
                const long pid = std::strtol(e->d_name, &end, 10);
                // Skips entries that are not plain numbers, and children made by start(), which
                // their callers reap.
                if (pid <= 0 || *end != '\0' || started().pids.count(static_cast<pid_t>(pid))) continue;
                char path[64], line[512];
                std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
                const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                const ssize_t n = ::read(fd, line, sizeof line - 1);
                ::close(fd);
                // The process may have ended since the folder was read.
                if (n <= 0) continue;
                line[n] = '\0';
                // "pid (name) state ppid pgrp ...": the name may hold anything.
                const char* close = std::strrchr(line, ')');
                char state = 0;
                long ppid = 0, group = 0;
                if (close && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &group) == 3 && ppid == self &&
                    group != own_group)
                    adopted.push_back(static_cast<pid_t>(pid));
            }
            ::closedir(proc);
        }
        if (adopted.empty()) return;
        // All are killed before the first wait, so that none runs on while another is being
        // reaped.
        for (const pid_t pid : adopted) ::kill(pid, SIGKILL);
        for (const pid_t pid : adopted) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

// Takes the sign convention of wait_until: 3 gives "exit status 3", -9 gives "signal SIGKILL", and
// a signal without a name here gives its number, as "signal 1" for -1.
std::string describe_status(int status) {
    if (status >= 0) return "exit status " + std::to_string(status);
    const int sig = -status;
    const char* name = sig == SIGKILL   ? "SIGKILL"
                       : sig == SIGXCPU ? "SIGXCPU (CPU time limit)"
                       : sig == SIGXFSZ ? "SIGXFSZ (file size limit)"
                       : sig == SIGSEGV ? "SIGSEGV"
                       : sig == SIGTERM ? "SIGTERM"
                       : sig == SIGABRT ? "SIGABRT"
                                        : nullptr;
    return "signal " + (name ? std::string(name) : std::to_string(sig));
}

}  // namespace vgf::process_group
