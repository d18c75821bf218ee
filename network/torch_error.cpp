/*
 * Turns a caught LibTorch error into an exception of the program: the full text goes to a
 * replaceable log callback, the short message into the exception. The callback is shared state, so
 * setting and reading it take the same mutex.
 */
#include "network/torch_error.h"

#include <mutex>

#include "frame/errors.h"
#include "pycompat/logging.h"

namespace vgf::network {

namespace {

std::mutex g_mutex;

std::function<void(const std::string&)>& debug_log() {
    static std::function<void(const std::string&)> log = [](const std::string& text) {
        logging::get_logger("network").debug(text);
    };
    return log;
}

}  // namespace

void set_debug_log(std::function<void(const std::string&)> log) {
    std::lock_guard lock(g_mutex);
    debug_log() = std::move(log);
}

void throw_torch_error(const c10::Error& e) {
    // Copied under the lock and called after its release, so a log that itself calls set_debug_log
    // does not deadlock.
    std::function<void(const std::string&)> log;
    {
        std::lock_guard lock(g_mutex);
        log = debug_log();
    }
    if (log) log(std::string("LibTorch error: ") + e.what());
    const std::string text = e.what_without_backtrace();
    // The CPU allocator's refusal is memory running out, as a failed new is.
    if (text.find("DefaultCPUAllocator: can't allocate memory") != std::string::npos) throw MemoryError(text);
    throw RuntimeError(text);
}

}  // namespace vgf::network
