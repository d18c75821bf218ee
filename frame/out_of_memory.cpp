#include "frame/out_of_memory.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "frame/exit_codes.h"
#include "frame/interrupt.h"
#include "frame/machine_limits.h"
#include "pycompat/pyerrors.h"

namespace vgf::out_of_memory {

namespace {

// Process-wide, not run state: the new-handler and the terminate handler can
// reach nothing else. The block is mapped, not taken from the heap, so that
// setting it aside and giving it back leave the heap's own thresholds alone;
// untouched, it costs address space only.
std::atomic<void*> g_block{nullptr};
std::atomic<std::size_t> g_bytes{0};
std::terminate_handler g_previous = nullptr;

std::mutex g_mutex;  // guards the last resort
LastResort g_end;
int g_code = 1;
double g_wait_seconds = 10;
std::atomic<bool> g_ending{false};
std::optional<std::string> g_exit_limit;  // guarded by g_mutex

void* map_block(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void on_failed_allocation() {
    give_back();
    throw std::bad_alloc();
}

void* crypto_malloc(size_t bytes, const char*, int) {
    if (bytes == 0) return nullptr;
    return allocate_or_give_back([bytes] { return std::malloc(bytes); }, true);
}

void* crypto_realloc(void* block, size_t bytes, const char*, int) {
    if (bytes == 0) {
        std::free(block);
        return nullptr;
    }
    return allocate_or_give_back([block, bytes] { return std::realloc(block, bytes); }, true);
}

void crypto_free(void* block, const char*, int) { std::free(block); }

}  // namespace

bool memory_failure_under_way() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return false;
    try {
        std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const MemoryError&) {
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Ends the process by the last resort when one is set; returns when none is.
void end_by_last_resort() {
    LastResort end;
    int code = 1;
    double wait_seconds = 0;
    {
        std::lock_guard lock(g_mutex);
        if (!g_end) return;
        // A copy may need memory: the reserve is there for it.
        try {
            end = g_end;
        } catch (...) {
            return;
        }
        code = g_exit_limit ? as_int(Exit::ProcessLimit) : g_code;
        wait_seconds = g_wait_seconds;
    }
    // Another thread is ending the process already.
    if (g_ending.exchange(true)) park();
    if (interrupt::on_interrupt_thread()) {
        try {
            end(true);
        } catch (...) {
        }
        std::_Exit(code & 0xff);
    }
    interrupt::raise_memory_error();
    std::this_thread::sleep_for(std::chrono::duration<double>(wait_seconds));
    try {
        end(false);
    } catch (...) {
    }
    std::_Exit(code & 0xff);
}

[[noreturn]] void on_terminate() {
    // The exception under way when std::terminate was called.
    if (memory_failure_under_way()) end_by_last_resort();
    if (g_previous) g_previous();
    std::abort();
}

}  // namespace

bool install(std::size_t bytes) {
    if (g_bytes.load() == 0 && bytes > 0) {
        g_bytes.store(bytes);
        g_block.store(map_block(bytes));
        std::set_new_handler(on_failed_allocation);
        g_previous = std::set_terminate(on_terminate);
        // Refused once OpenSSL has allocated: its own allocator stays then.
        CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free);
        return g_block.load() != nullptr;
    }
    return true;
}

void restore() {
    const std::size_t bytes = g_bytes.load();
    if (bytes == 0 || g_block.load()) return;
    void* block = map_block(bytes);
    void* none = nullptr;
    if (block && !g_block.compare_exchange_strong(none, block)) ::munmap(block, bytes);
}

bool give_back() {
    void* block = g_block.exchange(nullptr);
    if (block) ::munmap(block, g_bytes.load());
    return block != nullptr;
}

bool failure_is_memory() { return memory_failure_under_way() || ran_out(); }

void rethrow_if_memory() {
    if (memory_failure_under_way()) throw;
    if (!ran_out()) return;
    try {
        throw;
    } catch (const ControlException&) {
        return;  // an interrupt or an exit request stays what it is
    } catch (const std::exception& e) {
        throw MemoryError(exception_text(e));
    } catch (...) {
        throw MemoryError("memory ran out");
    }
}

void throw_library_failure(const std::string& what) {
    if (ran_out()) throw MemoryError(what);
    throw RuntimeError(what);
}

bool reserve_used() { return g_bytes.load() > 0 && !g_block.load(); }

bool ran_out() {
    if (reserve_used()) return true;
    const std::size_t bytes = g_bytes.load() > 0 ? g_bytes.load() : kReserveBytes;
    void* probe = map_block(bytes);
    if (!probe) return true;
    ::munmap(probe, bytes);
    return false;
}

void set_last_resort(LastResort end, int code, double wait_seconds) {
    std::lock_guard lock(g_mutex);
    g_end = std::move(end);
    g_code = code;
    g_wait_seconds = wait_seconds;
}

std::optional<std::string> exit_limit_line() {
    std::lock_guard lock(g_mutex);
    return g_exit_limit;
}

namespace {

// Notes the process limit a library's exit() came of, when a last resort is set.
void note_exit_limit() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_end || g_exit_limit) return;
    }
    std::optional<std::string> line;
    try {
        line = machine_limits::process_limit_line(EAGAIN);
    } catch (...) {
        return;  // no memory to tell
    }
    std::lock_guard lock(g_mutex);
    if (g_end) g_exit_limit = std::move(line);
}

}  // namespace

}  // namespace vgf::out_of_memory

// exit() of a library, while a last resort is set (see set_last_resort). The
// program's own end returns from main, which the C library ends without this.
extern "C" __attribute__((visibility("default"), noreturn)) void exit(int status) {
    vgf::out_of_memory::note_exit_limit();
    vgf::out_of_memory::end_by_last_resort();
    using Exit = void (*)(int);
    static const Exit next = reinterpret_cast<Exit>(::dlsym(RTLD_NEXT, "exit"));
    if (next) next(status);
    std::_Exit(status);
}
