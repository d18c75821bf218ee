#include "backend/tool_folders.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "frame/test_support.h"

namespace vgf::tool_folders {
namespace {

namespace fs = std::filesystem;
namespace ts = vgf::testing_support;

// A server's folder as a killed one leaves it: its lock file held by no one,
// a tool's run folder inside.
fs::path killed_servers_folder(const fs::path& base, const std::string& name) {
    const fs::path folder = base / name;
    fs::create_directories(folder / "tool1-x" / "vgf-run-y");
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(folder / "lock") << "";
    std::ofstream(folder / "tool1-x" / "vgf-run-y" / "bias_model.py") << "import time\n";
    return folder;
}

// At start the folders of killed servers go; a live server's, a folder of the
// kind without its lock file and other programs' files stay. Each tool's
// folder goes when handed back, and the server's own at its finish.
TEST(ToolFoldersTest, LeftoversOfKilledServersGoAndNothingElse) {
    ts::ScratchDir base("vgf_tool_folders_");
    ASSERT_TRUE(base.ok());
    const fs::path dead = killed_servers_folder(base.path(), std::string(kPrefix) + "dead01");
    const fs::path unlocked = base.path() / (std::string(kPrefix) + "nolock");
    fs::create_directory(unlocked);
    fs::permissions(unlocked, fs::perms::owner_all);
    const fs::path other_run = base.path() / "vgf-run-other";
    fs::create_directory(other_run);
    std::ofstream(base.path() / (std::string(kPrefix) + "file")) << "x";
    // A folder of the kind that others may enter is not one a server made.
    const fs::path open_one = killed_servers_folder(base.path(), std::string(kPrefix) + "open01");
    fs::permissions(open_one, fs::perms::all);

    Folders live(base.path().string());
    const std::string tool = live.make();
    EXPECT_EQ(fs::path(tool).parent_path(), fs::path(live.path()));
    struct stat st {};
    ASSERT_EQ(::stat(tool.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(fs::path(tool) / "f") << "x";
    {
        Folders later(base.path().string());
        later.finish();
        EXPECT_FALSE(fs::exists(later.path()));
    }
    EXPECT_TRUE(fs::exists(fs::path(tool) / "f"));
    live.remove(tool);
    live.finish();
    EXPECT_FALSE(fs::exists(tool));
    EXPECT_FALSE(fs::exists(live.path()));
    // Handed back after the finish: gone at once.
    const fs::path late = base.path() / "late";
    fs::create_directories(late / "x");
    live.remove(late.string());
    EXPECT_FALSE(fs::exists(late));
    EXPECT_FALSE(fs::exists(dead));
    for (const fs::path& kept : {unlocked, other_run, open_one, base.path() / (std::string(kPrefix) + "file")})
        EXPECT_TRUE(fs::exists(kept)) << kept;
}

// `sleep 600` with TMPDIR and VGF_RUNS set to `folder`, as a tool's process.
pid_t run_in(const std::string& folder) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string tmpdir = "TMPDIR=" + folder, runs = "VGF_RUNS=" + folder;
        char* const argv[] = {const_cast<char*>("/usr/bin/sleep"), const_cast<char*>("600"), nullptr};
        char* const envp[] = {const_cast<char*>(tmpdir.c_str()), const_cast<char*>(runs.c_str()), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    return pid;
}

// The status of child `pid` once it ended within a few seconds, else nullopt.
std::optional<int> ended(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// What a killed server's tool left running in its folder is ended before the
// folder goes; processes of a live server's tools, or of a folder whose name
// merely starts the same, run on.
TEST(ToolFoldersTest, WhatKilledServersLeftRunningIsEnded) {
    ts::ScratchDir base("vgf_tool_folders_");
    ASSERT_TRUE(base.ok());
    Folders live(base.path().string());
    const fs::path dead = killed_servers_folder(base.path(), std::string(kPrefix) + "dead02");
    const pid_t leftover = run_in((dead / "tool1-x").string());
    const pid_t kept[] = {run_in(live.make()), run_in(dead.string() + "x/tool1-x")};
    // Running (past the exec) before the next server starts.
    for (const pid_t pid : {leftover, kept[0], kept[1]})
        for (int i = 0; i < 300 && ts::read_file("/proc/" + std::to_string(pid) + "/comm") != "sleep\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Folders later(base.path().string());
    const std::optional<int> status = ended(leftover);
    if (!status) ::kill(leftover, SIGKILL);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    for (const pid_t pid : kept) {
        int st = 0;
        EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    later.finish();
    EXPECT_FALSE(fs::exists(dead));
}

}  // namespace
}  // namespace vgf::tool_folders
