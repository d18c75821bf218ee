#include "frame/process_group.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace vgf::process_group {
namespace {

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
