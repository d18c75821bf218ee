// Ctrl-C (and SIGTERM, SIGHUP, and every other signal from outside whose
// default action ends the process: SIGXCPU, SIGUSR1, ...): the signal handler
// only notes the signal; the main thread acts on it at its next check, so every
// wait sleeps in short steps and checks. A call the main thread is blocked in
// (opening a FIFO, a read) is ended with EINTR by a signal a helper thread
// sends it, so the failure that follows can be taken for the interrupt
// (pending() still holds).
#pragma once

#include <signal.h>
#include <spawn.h>

#include <functional>
#include <string>

namespace vgf::interrupt {

// Installs the noting handler for SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and
// the real-time signals (each one still at its default action: one ignored by
// whoever started the program, or handled by a profiler, keeps its action) and
// ignores SIGPIPE and SIGXFSZ; the calling thread becomes the one that acts on
// interrupts (and the one woken from blocking calls).
void install();
// The signals install() ignores for this program alone (SIGXFSZ, unless the
// program was started ignoring it): a child program gets their default action
// back (posix_spawnattr_setsigdefault).
sigset_t child_default_signals();
// Marks those signals in `attr` (initialised) for their default action in the child.
void restore_child_signals(posix_spawnattr_t& attr);
// An interrupt (or a memory error of another thread) waits for check().
bool pending();
void clear();
// Notes an interrupt as SIGINT would (tests).
void raise_flag();

// A child of this program ended with `wait_status` (as waitpid gives it). One
// that the processor-time limit it inherited ended (SIGXCPU) interrupts the
// run as that signal to this program does; one ended by SIGKILL once the
// kernel ended a process for want of memory (memory_limit::kernel_ended_one)
// is memory running out, as raise_memory_error() says, and the out-of-memory
// line names the limit (memory_limit::note_ended_by_kernel). Only in a program
// that installed the handler; a child this program killed itself is not
// passed on.
void child_ended(int wait_status);

// What ended the run, for its last line, when `signal` is none of Ctrl-C's
// family (SIGINT, SIGTERM, SIGHUP; empty for those): "The processor-time limit
// was reached (SIGXCPU)", "Signal SIGUSR1 was received".
std::string cause(int signal);

// What a pending interrupt does on the main thread, given the signal that
// raised it. The default throws KeyboardInterrupt; the driver installs its own
// (which ends the run with a code).
using Handler = std::function<void(int signal)>;
void set_handler(Handler handler);
void reset_handler();

// On the main thread: when an interrupt is pending, clears it and calls the
// handler, then throws KeyboardInterrupt with its signal. Elsewhere it does
// nothing.
void check();

// Whether the calling thread is the one that acts on interrupts.
bool on_interrupt_thread();
// Memory ran out on another thread where nothing could catch it: the next
// check() on the main thread throws MemoryError (the main thread is woken
// from a blocking call as for an interrupt).
void raise_memory_error();

// Sleeps `seconds` in steps of at most 50 ms, calling check() between steps.
void sleep_for(double seconds);

}  // namespace vgf::interrupt
