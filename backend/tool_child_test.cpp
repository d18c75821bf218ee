#include "backend/tool_child.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "frame/process_group.h"
#include "frame/test_support.h"

namespace vgf::tool_child {
namespace {

namespace fs = std::filesystem;
namespace ts = vgf::testing_support;
using Clock = std::chrono::steady_clock;

// A stand-in tool program: the shell, with the "tool name" as its -c option.
Settings shell(int seconds) { return Settings{.program = "/usr/bin/sh", .time_limit = std::chrono::seconds(seconds)}; }

// The child starts with no signal blocked even when its starter blocks
// SIGTERM (as the server's threads do), and one that ignores SIGTERM is
// still ended, with its whole group, at its time limit.
TEST(ToolChildTest, PastItsTimeLimitAToolIsEndedWithItsGroupWhateverItBlocks) {
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &before);
    const std::string script =
        "grep SigBlk /proc/self/status; trap '' TERM; echo started; "
        "(trap '' TERM; while :; do sleep 0.1; done) & while :; do sleep 0.1; done";
    const auto t0 = Clock::now();
    auto tool = start_child(shell(1), {"-c", script}, 2);
    const std::string out = tool->communicate();
    const auto took = Clock::now() - t0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_NE(out.find("SigBlk:\t0000000000000000\nstarted\n"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"error_type": "RuntimeError", "error_msg": "the tool passed its time limit of 1 s and was ended"})"),
              std::string::npos) << out;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(1) + process_group::kStopGrace + std::chrono::seconds(3));
    ASSERT_TRUE(tool->result());
    EXPECT_EQ(tool->result()->end, ToolResult::End::Failed);
    EXPECT_EQ(tool->poll(), 0);
}

// Terminate ends a running tool the same way; a tool that ends by itself
// gives its status and output.
TEST(ToolChildTest, TerminateEndsItAndAnEndedToolKeepsItsOutput) {
    auto tool = start_child(shell(60), {"-c", "trap '' TERM; echo up; while :; do sleep 0.1; done"}, 2);
    EXPECT_FALSE(tool->wait(0.3));
    EXPECT_FALSE(tool->poll());
    const auto t0 = Clock::now();
    tool->terminate();
    EXPECT_TRUE(tool->wait(30));
    EXPECT_LT(Clock::now() - t0, process_group::kStopGrace + std::chrono::seconds(3));
    // Its caller learns why it ended.
    EXPECT_EQ(tool->output(),
              "up\n" R"({"error_type": "RuntimeError", "error_msg": "the server is stopping: the tool was ended"})" "\n");
    ASSERT_TRUE(tool->result());
    EXPECT_EQ(tool->result()->end, ToolResult::End::Failed);

    struct Case {
        const char* script;
        ToolResult::End end;
        int status;
    };
    for (const Case& c : {Case{"echo fine", ToolResult::End::Returned, 0}, Case{"echo no; exit 3", ToolResult::End::Exited, 3},
                          Case{"exit 255", ToolResult::End::Exited, -1}}) {
        auto t = start_child(shell(60), {"-c", c.script}, 2);
        t->communicate();
        ASSERT_TRUE(t->result()) << c.script;
        EXPECT_EQ(t->result()->end, c.end) << c.script;
        EXPECT_EQ(t->result()->status, c.status) << c.script;
    }
}

// What a tool leaves running in a session of its own (as a sandbox is) is
// ended and reaped by the time the tool is seen to end, however it ended, and
// even while it holds the tool's output open.
TEST(ToolChildTest, NothingAToolStartedOutlivesItsEnd) {
    struct Case {
        const char* what;
        std::string script;
        int seconds;  // the time limit
        void (*stop)(Tool&);
    };
    const std::string leave = "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!; ";
    const std::vector<Case> cases = {
        {"ended by itself", leave + "exit 0", 60, nullptr},
        {"holding its output", "setsid sleep 600 & echo $!; exit 3", 60, nullptr},
        {"terminated", leave + "exec sleep 600", 60, [](Tool& t) { t.terminate(); }},
        {"killed", leave + "exec sleep 600", 60, [](Tool& t) { t.kill(); }},
        {"past its time limit", leave + "exec sleep 600", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto tool = start_child(shell(c.seconds), {"-c", c.script}, 2);
        pid_t left = 0;
        for (int i = 0; i < 200 && left <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            left = std::atoi(tool->output().c_str());
        }
        ASSERT_GT(left, 0) << tool->output();
        if (c.stop) c.stop(*tool);
        const bool ended = tool->wait(20);
        const bool outlived = ::kill(left, 0) == 0;
        if (outlived) ::kill(left, SIGKILL);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(outlived);
        tool->communicate();
    }
}

// A tool ended by a signal from elsewhere (the out-of-memory killer, say) or
// by one of its own answers with a tool error line naming it.
TEST(ToolChildTest, AToolEndedByASignalSaysSo) {
    struct Case {
        const char* what;
        std::string script;
        bool kill_it;  // SIGKILL from here once it runs
        std::string words;
    };
    const std::vector<Case> cases = {
        {"killed", "echo $$; exec sleep 600", true, "signal 9 (Killed)"},
        {"crashed", "echo up; ulimit -c 0; kill -SEGV $$", false, "signal 11 (Segmentation fault)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto tool = start_child(shell(60), {"-c", c.script}, 2);
        std::string first;
        for (int i = 0; i < 500 && first.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::string out = tool->output();
            if (out.find('\n') != std::string::npos) first = out.substr(0, out.find('\n') + 1);
        }
        ASSERT_FALSE(first.empty());
        if (c.kill_it) ::kill(std::atoi(first.c_str()), SIGKILL);
        EXPECT_EQ(tool->communicate(),
                  first + R"({"error_type": "RuntimeError", "error_msg": "the tool ended by )" + c.words + "\"}\n");
        ASSERT_TRUE(tool->result());
        EXPECT_EQ(tool->result()->end, ToolResult::End::Failed);
        EXPECT_EQ(tool->result()->error, "RuntimeError: the tool ended by " + c.words);
    }
}

// Whether `pid` runs (a zombie has ended); reaped when it is a child of ours.
bool runs(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    const std::string stat = ts::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// A tool dies with the process that started it, and not before: the thread
// that asked for it may end long before the tool.
TEST(ToolChildTest, AToolDiesWithItsServerNotWithTheThreadThatStartedIt) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // The stand-in server: a request thread starts the tool and ends.
        ::close(report[0]);
        std::unique_ptr<Tool> tool;
        std::thread([&tool] { tool = start_child(shell(60), {"-c", "echo $$; exec sleep 600"}, 2); }).join();
        std::string line;
        for (int i = 0; i < 500 && line.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            line = tool->output();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (tool->poll()) line = "ended\n";
        [[maybe_unused]] const ssize_t n = ::write(report[1], line.data(), line.size());
        for (;;) ::pause();
    }
    ::close(report[1]);
    std::string line;
    char buf[64];
    for (ssize_t n; line.find('\n') == std::string::npos && (n = ::read(report[0], buf, sizeof buf)) > 0;)
        line.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    const pid_t tool = std::atoi(line.c_str());
    ::kill(server, SIGKILL);
    int status = 0;
    ::waitpid(server, &status, 0);
    ASSERT_GT(tool, 0) << "the tool did not outlive the thread that started it: " << line;
    bool outlived = true;
    for (int i = 0; i < 500 && (outlived = runs(tool)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (outlived) ::kill(tool, SIGKILL);
    EXPECT_FALSE(outlived);
}

// Each tool has a folder of its own for its temporary files and run folders
// (TMPDIR and VGF_RUNS), which goes with all in it once the tool ended,
// however it ended.
TEST(ToolChildTest, AToolsFolderGoesOnceItEnded) {
    ts::ScratchDir base("vgf_tool_child_");
    ASSERT_TRUE(base.ok());
    const auto folders = std::make_shared<tool_folders::Folders>(base.path().string());
    Settings settings = shell(2);
    settings.folders = folders;
    const fs::path outside = base.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "keep") << "KEEP";
    const std::string make_run = R"(test "$TMPDIR" = "$VGF_RUNS" && echo "$TMPDIR" && mkdir "$TMPDIR/vgf-run-x" && )"
                                 R"(echo x > "$TMPDIR/vgf-run-x/bias_model.py" && ln -s )" + outside.string() +
                                 R"( "$TMPDIR/vgf-run-x/out")";
    for (const std::string end : {"exit 0", "exit 3", "sleep 30"}) {
        auto tool = start_child(settings, {"-c", make_run + " && " + end}, 2);
        const std::string out = tool->communicate();
        const std::string folder = out.substr(0, out.find('\n'));
        EXPECT_EQ(fs::path(folder).parent_path(), fs::path(folders->path())) << out;
        // Removed in the background: a while at most.
        for (int i = 0; i < 100 && fs::exists(fs::symlink_status(folder)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << end;
    }
    folders->finish();
    EXPECT_FALSE(fs::exists(folders->path()));
    EXPECT_EQ(ts::read_file(outside / "keep"), "KEEP");
}

// A tool program that cannot be run: the OSError of its start, and no folder left.
TEST(ToolChildTest, AToolThatCannotStartThrowsAndLeavesNoFolder) {
    ts::ScratchDir base("vgf_tool_child_");
    ASSERT_TRUE(base.ok());
    const auto folders = std::make_shared<tool_folders::Folders>(base.path().string());
    Settings settings = shell(60);
    settings.program = (base.path() / "no-such-program").string();
    settings.folders = folders;
    EXPECT_THROW(start_child(settings, {"-c", "true"}, 2), FileNotFoundError);
    folders->finish();
    EXPECT_FALSE(fs::exists(folders->path()));
    EXPECT_EQ(ts::folder_entries(base.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vgf::tool_child
