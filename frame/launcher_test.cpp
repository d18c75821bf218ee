/*
 * Checks launch by what a shell would see of it: the process status and the text on standard
 * error. The cases fork through shell_status, so whatever launch changes in the program's state
 * stays in the child and the test program goes on. Where the text matters, the child's standard
 * error goes to a file in a ScratchDir, which is read back once the child has ended.
 */
#include "frame/launcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "frame/errors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

// The status the shell sees when the launcher runs `main` in a process of its own.
// With `err_file`, its standard error goes to that file.
int shell_status(const log::MainFunction& main, std::vector<std::string> words = {},
                 const std::function<void()>& load = {}, const std::string& err_file = "") {
    pid_t pid = fork();
    if (pid == 0) {
        // None of the tests expects 99, so a failed redirection shows up as a wrong status.
        if (!err_file.empty() && !std::freopen(err_file.c_str(), "w", stderr)) _exit(99);
        std::vector<char*> argv{const_cast<char*>("veltrane")};
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The count leaves out the closing null pointer, as for a real main. _exit skips the exit
        // handlers and the flushing of stdio buffers inherited from the test program, whose
        // pending output could otherwise appear twice.
        _exit(launch(main, static_cast<int>(argv.size() - 1), argv.data(), load));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
}

TEST(LauncherTest, ShellSeesTheLowEightBitsOfMainsCode) {
    // A status keeps code & 0xff: 999 is 3 * 256 + 231, and -3 becomes 256 - 3 = 253.
    const std::pair<int, int> cases[] = {{0, 0}, {999, 231}, {-3, 253}, {-4, 252}, {-1, 255}, {38, 38}};
    for (auto [code, status] : cases)
        EXPECT_EQ(shell_status([code = code](const auto&) { return code; }), status) << code;
}

TEST(LauncherTest, WordsReachMainUnchanged) {
    std::vector<std::string> words{"a b", "'q'", "-x", "LOGIN", ""};
    // The comparison happens in the child, so its result has to travel back as a status: 7 for
    // equal words, 1 otherwise.
    EXPECT_EQ(shell_status([words](const auto& args) { return args == words ? 7 : 1; }, words), 7);
    EXPECT_EQ(shell_status([](const auto& args) { return args.empty() ? 7 : 1; }), 7);
}

TEST(LauncherTest, ExitRequestsAndUnhandledErrors) {
    EXPECT_EQ(shell_status([](const auto&) -> int { throw SystemExit(2); }), 2);
    EXPECT_EQ(shell_status([](const auto&) -> int { throw SystemExit(); }), 0);
    EXPECT_EQ(shell_status([](const auto&) -> int { throw KeyboardInterrupt(); }), 130);
    EXPECT_EQ(shell_status([](const auto&) -> int { throw ValueError("x"); }), 1);
}

// An interrupt ends with 130 and a line naming its cause, unless it is Ctrl-C's own.
TEST(LauncherTest, AnInterruptNamesItsCause) {
    testing_support::ScratchDir dir;
    const std::string err = (dir.path() / "err").string();
    const std::pair<int, std::string> cases[] = {
        {SIGINT, "KeyboardInterrupt\n"},
        {SIGTERM, "KeyboardInterrupt\n"},
        {SIGXCPU, "The processor-time limit was reached (SIGXCPU)\n"},
    };
    for (const auto& [sig, line] : cases) {
        // The file is opened with mode "w" for each case, which empties it, so the text compared
        // is this child's alone.
        EXPECT_EQ(shell_status([sig = sig](const auto&) -> int { throw KeyboardInterrupt(sig); }, {}, {}, err), 130);
        EXPECT_EQ(testing_support::read_file(err), line);
    }
}

TEST(LauncherTest, StartUpRunsFirstAndItsErrorEndsTheProcess) {
    auto main7 = [](const auto&) { return 7; };
    EXPECT_EQ(shell_status(main7, {}, [] {}), 7);

    testing_support::ScratchDir dir;
    const std::string err = (dir.path() / "err").string();
    // The error's own code, -42, does not become the status: launch has no handler for this type,
    // so the general one gives 1. A 7 would mean that main had run after all.
    EXPECT_EQ(shell_status(main7, {}, [] { throw VeltraneError(-42, "cannot lay out"); }, err), 1);
    const std::string text = testing_support::read_file(err);
    EXPECT_EQ(text.rfind("Traceback (most recent call last):\n", 0), 0u) << text;
    EXPECT_NE(text.find("cannot lay out"), std::string::npos) << text;
    EXPECT_EQ(shell_status(main7, {}, [] { throw SystemExit(3); }), 3);
}

TEST(LauncherTest, InternalErrorEndsWith999NamingThePlace) {
    testing_support::ScratchDir dir;
    const std::string err = (dir.path() / "err").string();
    auto broken = [](const auto&) -> int {
        VGF_ASSERT(false, "lost a row");
        return 0;
    };
    // The wrapper throws the error on after finishing its report, so launch still prints the
    // place. 231 tells this end from the 1 of other unhandled errors.
    EXPECT_EQ(shell_status(broken, {}, {}, err), 999 & 0xff);
    const std::string text = testing_support::read_file(err);
    EXPECT_NE(text.find("Traceback (most recent call last):\n  File \""), std::string::npos) << text;
    EXPECT_NE(text.find("frame/launcher_test.cpp\", line "), std::string::npos) << text;
    EXPECT_NE(text.find("\nInternalError: lost a row\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vgf
