#include "frame/interrupt.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "frame/errors.h"

namespace vgf::interrupt {

namespace {

// Process-wide, not run state: a signal is delivered to the process, and the
// signal handler can reach nothing but these.
std::atomic<bool> g_flag{false};
std::thread::id g_main_thread = std::this_thread::get_id();
std::mutex g_mutex;
Handler g_handler;

extern "C" void on_signal(int) { g_flag.store(true); }

}  // namespace

void install() {
    {
        std::lock_guard lock(g_mutex);
        g_main_thread = std::this_thread::get_id();
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A request to end (kill, a closed terminal) ends the run as Ctrl-C does;
    // a signal ignored by whoever started the program (nohup, a background
    // job) stays ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    // A reader that went away shows as EPIPE on the write, not as death.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool pending() { return g_flag.load(); }
void clear() { g_flag.store(false); }
void raise_flag() { g_flag.store(true); }

void set_handler(Handler handler) {
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}

void reset_handler() { set_handler(nullptr); }

void check() {
    Handler handler;
    {
        std::lock_guard lock(g_mutex);
        if (std::this_thread::get_id() != g_main_thread) return;
        if (!g_flag.exchange(false)) return;
        handler = g_handler;
    }
    if (handler) handler();
    throw KeyboardInterrupt();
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
