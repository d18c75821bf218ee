// The system-call filter of confined code, given to bubblewrap (--seccomp FD),
// which applies it just before it runs the confined program. Every call is
// allowed but those that reach namespaces, mounts or other privileged parts of
// the kernel: unshare, setns, clone with a new namespace (clone3, whose flags
// cannot be seen, as not there), the mount calls, chroot, keys, bpf,
// perf_event_open, modules, kexec, reboot, swap, accounting, the clocks,
// userfaultfd, file handles, port I/O, quotas, syslog, vhangup, personality
// flags that weaken the address space, and ptrace before Linux 4.8 (when a
// tracer could undo the filter). Only the native system-call ABI is served: a
// call through another one (the 32-bit x86 one) ends the process.
#pragma once

#include <string>

namespace vgf::confine {

// The filter as a compiled BPF program (struct sock_filter entries), built on
// first use. ConfinementError when it cannot be built.
const std::string& seccomp_program();

// A new close-on-exec descriptor of a sealed memory file that holds the
// program, at its start; the caller closes it. One per run: a descriptor read
// once is at its end. ConfinementError when it cannot be made.
int seccomp_descriptor();

}  // namespace vgf::confine
