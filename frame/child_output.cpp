/*
 * Starts a program with its standard output on a pipe, reads that pipe to its end, then reaps the
 * child and returns the text with its status.
 */
#include "frame/child_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "pycompat/pyerrors.h"

namespace vgf {

ChildOutput run_for_output(const std::vector<std::string>& argv, OtherStreams others) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, argv.at(0));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (others == OtherStreams::closed) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipe ends are close-on-exec; the duplicate on descriptor 1 is not, so it alone survives
    // into the program.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (others == OtherStreams::closed) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "VGFLOGIN=", 9) != 0) env.push_back(*e);
    env.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    interrupt::restore_child_signals(attr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before reading, or the pipe would never report its end.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw_spawn_error(rc, argv[0]);
    }

    ChildOutput result;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    // Waiting comes after reading, because a child blocked on a full pipe would never exit.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    interrupt::child_ended(status);
    // Exit code 3 gives 3, and an end by SIGKILL gives -9.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

}  // namespace vgf
