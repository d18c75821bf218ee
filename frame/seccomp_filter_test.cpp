/*
 * Tries system calls in forked children that have loaded the compiled filter, and compares what
 * each child reports with the expected result. A loaded filter cannot be taken off again, so
 * in_child gives each attempt its own process and the test program itself stays unfiltered. The
 * remaining tests cover calls through the 32-bit entry and the descriptors that carry the program.
 */
#include "frame/seccomp_filter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace vgf::confine {
namespace {

// Runs `body` in a child under the filter (or none); its exit status, or minus
// the signal that ended it. `body` gives the errno of its call, 0 when it worked.
int in_child(const std::function<int()>& body, bool filtered = true) {
    // Built before the fork, so a ConfinementError is thrown in the test itself and the child
    // finds the program ready in its copy of memory.
    const std::string& program = seccomp_program();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The length counts instructions, not bytes: at 8 bytes each, a program of 800 bytes has
        // length 100.
        sock_fprog prog{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                        reinterpret_cast<sock_filter*>(const_cast<char*>(program.data()))};
        // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
        // process. Status 255 marks a failed set-up, a value no test expects.
        if (filtered && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0))
            ::_exit(255);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit status keeps only 8 bits, enough for EPERM (1) and ENOSYS (38). The minus sign keeps
    // a death by signal apart from an errno.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// errno is read only after a failure, since a call that works may leave an old value there.
int err(long r) { return r == -1 ? errno : 0; }

// A raw clone with `flags`; a child it makes ends at once.
int raw_clone(unsigned long flags) {
    // With a zero stack the child goes on with a copy of the parent's, as after fork. SIGCHLD in
    // the low byte is the exit signal, which lets a plain waitpid see the child.
    const long pid = ::syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) ::_exit(0);
    if (pid < 0) return errno;
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid), &status, 0);
    return 0;
}

TEST(SeccompFilterTest, RefusesNamespacesMountsAndPrivilegedCalls) {
    struct Case {
        const char* what;
        std::function<int()> call;
        int err;
    };
    // The filter answers before the kernel looks at the arguments, so null pointers and a missing
    // path will do. unshare(0) would otherwise succeed, so its EPERM comes from the filter. For
    // 0x80000000 with READ_IMPLIES_EXEC, the rule for bit 31 set and bit 0 clear matches;
    // 0xffffffff has no clear bit and passes.
    const Case cases[] = {
        {"unshare user", [] { return err(::unshare(CLONE_NEWUSER)); }, EPERM},
        {"unshare nothing", [] { return err(::unshare(0)); }, EPERM},
        {"setns", [] { return err(::setns(0, CLONE_NEWNET)); }, EPERM},
        {"clone user", [] { return raw_clone(CLONE_NEWUSER); }, EPERM},
        {"clone mounts", [] { return raw_clone(CLONE_NEWNS); }, EPERM},
        {"clone user+mounts", [] { return raw_clone(CLONE_NEWUSER | CLONE_NEWNS); }, EPERM},
        {"clone pids", [] { return raw_clone(CLONE_NEWPID); }, EPERM},
        {"clone network", [] { return raw_clone(CLONE_NEWNET); }, EPERM},
        {"clone ipc", [] { return raw_clone(CLONE_NEWIPC); }, EPERM},
        {"clone uts", [] { return raw_clone(CLONE_NEWUTS); }, EPERM},
        {"clone cgroup", [] { return raw_clone(CLONE_NEWCGROUP); }, EPERM},
        {"clone3", [] { return err(::syscall(SYS_clone3, nullptr, 0)); }, ENOSYS},
        {"mount", [] { return err(::mount("none", "/nonexistent-vgf", "tmpfs", 0, nullptr)); }, EPERM},
        {"umount2", [] { return err(::umount2("/nonexistent-vgf", 0)); }, EPERM},
        {"pivot_root", [] { return err(::syscall(SYS_pivot_root, "/", "/")); }, EPERM},
        {"chroot", [] { return err(::chroot("/")); }, EPERM},
        {"fsopen", [] { return err(::syscall(SYS_fsopen, "tmpfs", 0)); }, EPERM},
        {"open_tree", [] { return err(::syscall(SYS_open_tree, AT_FDCWD, "/", 0)); }, EPERM},
        {"keyctl", [] { return err(::syscall(SYS_keyctl, 0, -3, 0)); }, EPERM},
        {"bpf", [] { return err(::syscall(SYS_bpf, 0, nullptr, 0)); }, EPERM},
        {"perf_event_open", [] { return err(::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0)); }, EPERM},
        {"init_module", [] { return err(::syscall(SYS_init_module, nullptr, 0, "")); }, EPERM},
        {"settimeofday", [] { return err(::syscall(SYS_settimeofday, nullptr, nullptr)); }, EPERM},
        {"userfaultfd", [] { return err(::syscall(SYS_userfaultfd, 0)); }, EPERM},
        {"open_by_handle_at", [] { return err(::syscall(SYS_open_by_handle_at, AT_FDCWD, nullptr, 0)); }, EPERM},
        {"personality no-randomize", [] { return err(::personality(ADDR_NO_RANDOMIZE)); }, EPERM},
        {"personality high bit", [] { return err(::personality(0x80000000U | READ_IMPLIES_EXEC)); }, EPERM},
        // What programs and their libraries need stays.
        {"personality asked", [] { return err(::personality(0xffffffffU)); }, 0},
        {"personality linux", [] { return err(::personality(PER_LINUX)); }, 0},
        {"plain clone", [] { return raw_clone(0); }, 0},
        {"fork", [] {
             const pid_t p = ::fork();
             if (p == 0) ::_exit(0);
             // The comma expression reaps the child and then yields 0.
             return p < 0 ? errno : (::waitpid(p, nullptr, 0), 0);
         }, 0},
        {"thread", [] {
             int ran = 0;
             // A C library that tries clone3 first gets ENOSYS here and has to fall back to clone
             // for the thread to start.
             std::thread([&] { ran = 1; }).join();
             return ran ? 0 : 1;
         }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(in_child(c.call), c.err) << c.what;
}

#if defined(__x86_64__)
// getpid through the 32-bit x86 entry.
int getpid_32() {
    // The number belongs to the 32-bit table; the 64-bit table has writev at 20.
    long r = 20;  // the 32-bit getpid
    // The entry may not preserve r8 to r11, so they are listed as clobbered; otherwise the
    // compiler could keep live values in them.
    asm volatile("int $0x80" : "+a"(r) : : "memory", "r8", "r9", "r10", "r11");
    return r > 0 ? 0 : 1;
}

TEST(SeccompFilterTest, EndsCallsThroughAnotherAbi) {
    // The unfiltered try comes first, so that a kernel without this entry skips the test instead
    // of failing it.
    if (in_child(getpid_32, false) != 0) GTEST_SKIP() << "no 32-bit system calls on this kernel";
    EXPECT_EQ(in_child(getpid_32), -SIGSYS);
}
#endif

// Each descriptor holds the whole program from its start and cannot be changed.
TEST(SeccompFilterTest, EachDescriptorHoldsTheProgram) {
    const std::string& program = seccomp_program();
    ASSERT_GT(program.size(), 0u);
    // in_child divides by this size, so a remainder would mean a cut instruction.
    EXPECT_EQ(program.size() % sizeof(sock_filter), 0u);
    // The second round shows that reading one descriptor to its end does not move the next one.
    for (int i = 0; i < 2; ++i) {
        const int fd = seccomp_descriptor();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // One spare byte, so that a file longer than the program shows up as a larger count.
        std::string read(program.size() + 1, '\0');
        EXPECT_EQ(::read(fd, read.data(), read.size()), static_cast<ssize_t>(program.size()));
        read.resize(program.size());
        EXPECT_EQ(read, program);
        // The write seal makes this fail although the descriptor is open for writing.
        EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
        ::close(fd);
    }
}

}  // namespace
}  // namespace vgf::confine
