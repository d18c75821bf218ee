#include "frame/seccomp_filter.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "frame/confine.h"
#include "frame/fileio.h"

namespace vgf::confine {

namespace {

// Calls refused with EPERM whatever their arguments.
constexpr const char* kRefused[] = {
    // namespaces
    "unshare", "setns",
    // mounts and the root folder
    "mount", "umount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr",
    // the kernel's key store
    "keyctl", "add_key", "request_key",
    // kernel programs and counters
    "bpf", "perf_event_open", "lookup_dcookie",
    // modules, kexec, power, swap, accounting
    "create_module", "init_module", "finit_module", "delete_module", "get_kernel_syms", "query_module",
    "kexec_load", "kexec_file_load", "reboot", "swapon", "swapoff", "acct",
    // the clocks
    "settimeofday", "stime", "clock_settime", "adjtimex", "clock_adjtime",
    // other privileged or obsolete calls
    "userfaultfd", "open_by_handle_at", "name_to_handle_at", "iopl", "ioperm", "quotactl", "quotactl_fd",
    "nfsservctl", "syslog", "vhangup", "uselib", "ustat", "sysfs", "_sysctl", "vm86", "vm86old",
    "fanotify_init"};

// Calls a tracer uses: refused before Linux 4.8, where the tracer of a
// process could change its calls after the filter had seen them.
constexpr const char* kTracing[] = {"ptrace", "process_vm_readv", "process_vm_writev", "kcmp"};

constexpr unsigned long kNewNamespaces[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                            CLONE_NEWUSER, CLONE_NEWPID,   CLONE_NEWNET};

// Personality flags that weaken the address space or change how time and
// inodes look; the personality itself (PER_LINUX, PER_LINUX32) and UNAME26 stay.
constexpr uint32_t kUnsafePersonality[] = {ADDR_NO_RANDOMIZE, FDPIC_FUNCPTRS,  MMAP_PAGE_ZERO,
                                           ADDR_COMPAT_LAYOUT, READ_IMPLIES_EXEC, ADDR_LIMIT_32BIT,
                                           SHORT_INODE,       WHOLE_SECONDS,   STICKY_TIMEOUTS,
                                           ADDR_LIMIT_3GB};
// personality(0xffffffff) only asks; no flag has this bit.
constexpr uint32_t kHighBit = 0x80000000U;

// clone's flags argument (s390 swaps the first two).
#if defined(__s390__) || defined(__s390x__)
constexpr unsigned kCloneFlagsArg = 1;
#else
constexpr unsigned kCloneFlagsArg = 0;
#endif

[[noreturn]] void fail(const std::string& what, int err) {
    throw ConfinementError("uploaded code is not run: this host cannot confine it (system-call filter: " + what +
                           ": " + std::strerror(err) + ")");
}

int resolve(const char* name) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) fail(name, EINVAL);
    return nr;
}

void check(int rc, const std::string& what) {
    if (rc < 0) fail(what, -rc);
}

bool before_linux_4_8() {
    utsname u{};
    int major = 0, minor = 0;
    if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return true;
    return major < 4 || (major == 4 && minor < 8);
}

int memory_file(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) fail("memfd_create", errno);
    return fd;
}

std::string build() {
    const std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
    if (!ctx) fail("seccomp_init", ENOMEM);
    // The filter holds only the native ABI: a call through another one ends the process.
    check(seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), "bad architecture action");
    const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
    for (const char* name : kRefused) check(seccomp_rule_add(ctx.get(), eperm, resolve(name), 0), name);
    if (before_linux_4_8())
        for (const char* name : kTracing) check(seccomp_rule_add(ctx.get(), eperm, resolve(name), 0), name);
    // Threads and processes stay; new namespaces do not.
    for (const unsigned long flag : kNewNamespaces)
        check(seccomp_rule_add(ctx.get(), eperm, resolve("clone"), 1,
                               SCMP_CMP(kCloneFlagsArg, SCMP_CMP_MASKED_EQ, flag, flag)),
              "clone");
    // clone3 passes its flags in memory the filter cannot read: as not there,
    // the C library falls back to clone.
    check(seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), resolve("clone3"), 0), "clone3");
    // One comparison per argument and rule: an unsafe flag without bit 31, or
    // bit 31 with any other bit clear (every value but the question).
    const auto personality = [&](uint32_t mask, uint32_t value) {
        check(seccomp_rule_add(ctx.get(), eperm, resolve("personality"), 1, SCMP_A0_32(SCMP_CMP_MASKED_EQ, mask, value)),
              "personality");
    };
    for (const uint32_t flag : kUnsafePersonality) personality(flag | kHighBit, flag);
    for (int bit = 0; bit < 31; ++bit) personality(kHighBit | (uint32_t{1} << bit), kHighBit);

    const int fd = memory_file("vgf-seccomp");
    std::string program;
    const int rc = seccomp_export_bpf(ctx.get(), fd);
    struct stat st {};
    if (rc == 0 && ::fstat(fd, &st) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
        program.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < program.size()) {
            const ssize_t n = ::read(fd, program.data() + done, program.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        program.resize(done);
    }
    const int err = rc < 0 ? -rc : errno;
    ::close(fd);
    if (rc < 0 || program.empty()) fail("seccomp_export_bpf", err ? err : EIO);
    return program;
}

}  // namespace

const std::string& seccomp_program() {
    static const std::string program = build();
    return program;
}

int seccomp_descriptor() {
    const std::string& program = seccomp_program();
    const int fd = memory_file("vgf-seccomp");
    if (const int err = write_all(fd, program)) {
        ::close(fd);
        fail("write", err);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0 ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        const int err = errno;
        ::close(fd);
        fail("memfd", err);
    }
    return fd;
}

}  // namespace vgf::confine
