#include "frame/process_group.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vgf::process_group {
namespace {

// A descriptor left open (no close-on-exec) at a number below the child's
// last one but not given to it does not reach the child.
TEST(ProcessGroupTest, OnlyTheGivenDescriptorsReachTheChild) {
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::string gap = std::to_string(leak), given = std::to_string(leak + 1);
    Launch launch;
    launch.argv = {"/bin/sh", "-c",
                   "for n in " + gap + " " + given + "; do [ -e /proc/self/fd/$n ] && echo $n open || echo $n closed; done"};
    launch.fds = {{ends[1], 1}, {ends[1], leak + 1}};
    const pid_t pid = start(launch);
    ::close(ends[1]);
    ::close(leak);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(ends[0]);
    EXPECT_EQ(wait_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0);
    EXPECT_EQ(out, gap + " closed\n" + given + " open\n");
}

namespace fs = std::filesystem;

// on_fork sees the child before it executes the program (it is still this
// program), and what it throws ends the child and passes on.
TEST(ProcessGroupTest, OnForkRunsBeforeTheProgram) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    Launch launch;
    launch.argv = {"/usr/bin/true"};
    fs::path seen;
    launch.on_fork = [&](pid_t pid) { seen = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"); };
    const pid_t pid = start(launch);
    EXPECT_EQ(seen, self);
    EXPECT_EQ(wait_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0);

    launch.on_fork = [&](pid_t pid) {
        seen = std::to_string(pid);
        throw std::runtime_error("refused");
    };
    EXPECT_THROW(start(launch), std::runtime_error);
    EXPECT_EQ(::waitpid(std::stoi(seen.string()), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vgf::process_group
