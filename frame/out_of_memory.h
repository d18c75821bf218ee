// Running out of memory. A block set aside at start is given back when an
// allocation first fails, so that what follows the failure (destructors and
// handlers that allocate, the end report, the clean-up) finds memory; the
// allocation that failed still throws std::bad_alloc. Where memory runs out
// and nothing can catch it (std::terminate while a std::bad_alloc or
// MemoryError is under way), the process still ends as a run out of memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vgf::out_of_memory {

inline constexpr std::size_t kReserveBytes = std::size_t{8} << 20;

// Sets `bytes` aside and installs the new-handler that gives them back, the
// terminate handler, and OpenSSL's allocator, which gives them back too and
// tries again once (OpenSSL does not always survive a failed allocation).
// False when the first call could not set the block aside.
bool install(std::size_t bytes = kReserveBytes);
// Gives the block back, as a failed allocation of operator new does first:
// for allocators the new-handler does not see. Whether there was one to give.
bool give_back();
// Calls `allocate`; when it gives nothing, gives the block back and, when
// there was one and `again`, calls it once more (for an allocator whose user
// cannot survive a failure).
template <class Allocate>
void* allocate_or_give_back(Allocate allocate, bool again) {
    if (void* p = allocate()) return p;
    return give_back() && again ? allocate() : nullptr;
}
// Whether the exception under way is memory running out (std::bad_alloc or
// MemoryError): a catch-all passes it on with `throw;`.
bool memory_failure_under_way();
// In a catch block: passes on the exception under way when it is memory
// running out, and throws MemoryError (with its text) for another once memory
// has run out (ran_out()): a library's error that hides a failed allocation.
// Returns otherwise.
void rethrow_if_memory();
// Whether the failure under way is memory running out, as rethrow_if_memory
// tells it.
bool failure_is_memory();
// The failure of a library call that fails for want of memory or for a
// reason of its own (an OpenSSL digest): MemoryError once memory has run out,
// else RuntimeError(what).
[[noreturn]] void throw_library_failure(const std::string& what);
// Sets the block aside again when it was given back and memory allows.
void restore();
// Whether the block was given back and not set aside again.
bool reserve_used();
// Whether memory has run out: the block was given back, or no room for as
// much again is left beside it (libraries that take memory other than
// through operator new may have failed without giving it back).
bool ran_out();

// How the process ends when memory ran out where nothing could catch it. On
// the interrupt thread (see frame/interrupt.h) `end(true)` runs, then the
// process exits with `code`. On another thread the interrupt thread is asked
// to end the run (interrupt::check throws MemoryError there) while this thread
// waits; when the process is still there after `wait_seconds`, `end(false)`
// runs on this thread and the process exits with `code`. Without a last
// resort, or for another exception, std::terminate ends the process as before.
// The same holds for exit() called by a library while a last resort is set:
// the OpenMP runtime ends the process that way when an allocation fails. An
// empty `end` takes the last resort away.
using LastResort = std::function<void(bool on_interrupt_thread)>;
void set_last_resort(LastResort end, int code, double wait_seconds = 10);
// The line of the process limit a library's exit() came of, when it was
// reached then: the OpenMP runtime ends the process so when it cannot make a
// thread. The last resort then ends the run as that limit (its end names it,
// the process exits with Exit::ProcessLimit), not as memory.
std::optional<std::string> exit_limit_line();

}  // namespace vgf::out_of_memory
