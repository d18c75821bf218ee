#include "frame/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "frame/errors.h"
#include "frame/memory_limit.h"

namespace vgf::interrupt {

namespace {

// Process-wide, not run state: a signal is delivered to the process, and the
// signal handler can reach nothing but these.
std::atomic<int> g_signal{0};  // the pending interrupt's signal; 0: none
std::atomic<bool> g_memory_error{false};  // raise_memory_error()
std::thread::id g_main_thread = std::this_thread::get_id();
std::mutex g_mutex;
Handler g_handler;

// The main thread's handle for the waker, and the pipe the signal handler
// writes to; both belong to the process that made them (a forked child makes
// its own).
std::atomic<pthread_t> g_main_handle{pthread_self()};
std::atomic<int> g_wake_pipe{-1};
int g_wake_read_end = -1;
pid_t g_waker_pid = 0;

// SIGXFSZ is ignored by install(), not by whoever started the program.
std::atomic<bool> g_xfsz_ours{false};
// The process that installed the handler (a forked child is not it).
std::atomic<pid_t> g_installed_in{0};

// Sent to the main thread to end a blocking call there: installed without
// SA_RESTART, so the call fails with EINTR and the caller sees the interrupt.
constexpr int kWakeSignal = SIGURG;

// The first signal of a pending interrupt is the one it ends with (the
// processor-time limit sends SIGXCPU again every second).
void note(int sig) {
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
}

extern "C" void on_signal(int sig) {
    const int saved = errno;
    note(sig);
    const int fd = g_wake_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

extern "C" void on_wake(int) {}

// Kicks the main thread out of a blocking call after each interrupt, and again
// every 100 ms while the interrupt waits (it may have come just before the call).
void wake_main_thread(int read_end) {
    char bytes[64];
    for (;;) {
        pollfd p{read_end, POLLIN, 0};
        const bool waiting = pending();
        const int ready = ::poll(&p, 1, waiting ? 100 : -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && ::read(read_end, bytes, sizeof bytes) == 0) return;
        if (pending()) pthread_kill(g_main_handle.load(), kWakeSignal);
    }
}

void start_waker() {
    if (g_waker_pid == ::getpid()) return;
    // A forked child's copy of its parent's pipe.
    if (g_wake_read_end >= 0) {
        ::close(g_wake_pipe.exchange(-1));
        ::close(g_wake_read_end);
        g_wake_read_end = -1;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction wake {};
    wake.sa_handler = on_wake;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;
    sigaction(kWakeSignal, &wake, nullptr);
    // Signals go to the other threads; the waker only watches its pipe.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(wake_main_thread, fds[0]).detach();
    } catch (const std::exception&) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_wake_pipe.store(fds[1]);
    g_wake_read_end = fds[0];
    g_waker_pid = ::getpid();
}

// Signals from outside whose default action ends the process, taken as
// interrupts. Not the ones that come of a fault of the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT): a handler that
// returns cannot mend those.
std::vector<int> ending_signals() {
    std::vector<int> signals{SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

}  // namespace

bool pending() { return g_signal.load() != 0 || g_memory_error.load(); }

void install() {
    {
        std::lock_guard lock(g_mutex);
        g_main_thread = std::this_thread::get_id();
        g_main_handle.store(pthread_self());
        start_waker();
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A request to end (kill, a closed terminal, a batch system's notice, the
    // processor-time limit) ends the run as Ctrl-C does; a signal ignored by
    // whoever started the program (nohup, a background job) stays ignored, and
    // one that already has a handler (a profiler's SIGPROF) keeps it.
    for (int sig : ending_signals()) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            (old.sa_handler != SIG_DFL && old.sa_handler != on_signal))
            continue;
        sigaction(sig, &sa, nullptr);
    }
    g_installed_in.store(::getpid());
    // A reader that went away shows as EPIPE on the write, not as death.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // A write past the file-size limit fails with EFBIG, a write error the run
    // reports, instead of ending the process.
    struct sigaction old {};
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        g_xfsz_ours.store(true);
        sigaction(SIGXFSZ, &ignore, nullptr);
    }
}

sigset_t child_default_signals() {
    sigset_t set;
    sigemptyset(&set);
    if (g_xfsz_ours.load()) sigaddset(&set, SIGXFSZ);
    return set;
}

void restore_child_signals(posix_spawnattr_t& attr) {
    const sigset_t defaults = child_default_signals();
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

void clear() { g_signal.store(0); }
void raise_flag() { note(SIGINT); }

void child_ended(int wait_status) {
    if (g_installed_in.load() != ::getpid()) return;
    if (!WIFSIGNALED(wait_status)) return;
    if (WTERMSIG(wait_status) == SIGXCPU) on_signal(SIGXCPU);
    if (WTERMSIG(wait_status) != SIGKILL) return;
    // In a memory cgroup the kernel's out-of-memory killer ends a process
    // with SIGKILL where an allocation would have failed; no room to look is
    // memory running out too.
    try {
        if (!memory_limit::kernel_ended_one()) return;
        memory_limit::note_ended_by_kernel();
    } catch (const std::bad_alloc&) {
    }
    raise_memory_error();
}

std::string cause(int signal) {
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) return {};
    if (signal == SIGXCPU) return "The processor-time limit was reached (SIGXCPU)";
    std::string name;
    if (signal == SIGRTMIN)
        name = "RTMIN";
    else if (signal > SIGRTMIN && signal <= SIGRTMAX)
        name = "RTMIN+" + std::to_string(signal - SIGRTMIN);
    else if (const char* abbrev = ::sigabbrev_np(signal))
        name = abbrev;
    else
        name = std::to_string(signal);
    return "Signal SIG" + name + " was received";
}

void set_handler(Handler handler) {
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}

void reset_handler() { set_handler(nullptr); }

void check() {
    Handler handler;
    bool memory = false;
    int sig = 0;
    {
        std::lock_guard lock(g_mutex);
        if (std::this_thread::get_id() != g_main_thread) return;
        if (g_memory_error.exchange(false))
            memory = true;
        else if ((sig = g_signal.exchange(0)) == 0)
            return;
        else
            handler = g_handler;
    }
    if (memory) throw MemoryError("memory ran out on another thread");
    if (handler) handler(sig);
    throw KeyboardInterrupt(sig);
}

bool on_interrupt_thread() {
    std::lock_guard lock(g_mutex);
    return std::this_thread::get_id() == g_main_thread;
}

void raise_memory_error() {
    g_memory_error.store(true);
    const int fd = g_wake_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
}

void sleep_for(double seconds) {
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::duration_cast<clock::duration>(
                                  std::chrono::duration<double>(seconds));
    check();
    while (clock::now() < end) {
        auto step = std::min<clock::duration>(end - clock::now(), std::chrono::milliseconds(50));
        std::this_thread::sleep_for(step);
        check();
    }
}

}  // namespace vgf::interrupt
