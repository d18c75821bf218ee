/*
 * Runs virtual processes over small fake tools and checks what their callers see: words, output,
 * standard error, poll values and the recorded end. The fixture registers the fakes and clears the
 * debugging variable and the interrupt flag before a test; afterwards it clears them again and
 * joins tool threads that were left behind. To catch a tool in mid-run, a test holds it at a Gate,
 * looks at the process, then opens the gate and yields until running() turns false. A gate that
 * stayed shut would block the final join_all for ever.
 */
#include "frame/virtualos.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "pycompat/logging.h"
#include "frame/logme.h"
#include "frame/test_support.h"

namespace vgf::virtualos {
namespace {

using testing_support::Gate;
using testing_support::HangGuard;

// Written on a tool thread and read on the test thread, so both sides lock.
std::mutex g_words_mutex;
std::vector<std::string> g_words;

// Fake tools under names of their own, so no engine tool is replaced.
void register_fakes(ScopedTools& tools) {
    // The words go to g_words as they came, and only their count goes to the output, so a test can
    // compare both without undoing any quoting.
    tools.add("vos_words", [](const std::vector<std::string>& args, ToolIO& io) {
        {
            std::lock_guard lock(g_words_mutex);
            g_words = args;
        }
        io.out << "{\"n\": " << args.size() << "}\n";
    });
    // Reports its own error: the JSON line lands on the output after "partial", then ToolExit
    // carries the status -1.
    tools.add("vos_fail_line", [](const std::vector<std::string>&, ToolIO& io) {
        io.out << "partial\n";
        logme::print_exception(ValueError("bad table"), io);
        throw ToolExit(-1);
    });
    // Lets an ordinary error escape instead of a ToolExit, which has to be recorded as Failed, not
    // Exited.
    tools.add("vos_throw", [](const std::vector<std::string>&, ToolIO& io) {
        io.err << "to stderr\n";
        throw ValueError("escaped");
    });
    // Leaving through ToolExit counts as Exited even with code 0; only a plain return is Returned.
    tools.add("vos_exit0", [](const std::vector<std::string>&, ToolIO& io) {
        io.out << "done\n";
        throw ToolExit(0);
    });
}

class VirtualosTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An inherited VGFDEBUG would send the tools' standard error away from the private buffer,
        // and error_text() would come back empty.
        register_fakes(tools_);
        ::unsetenv("VGFDEBUG");
        // The test thread is the one that acts on Ctrl-C.
        interrupt::install();
        interrupt::reset_handler();
        // A flag still set here would make the first wait of the test throw KeyboardInterrupt.
        interrupt::clear();
    }
    void TearDown() override {
        interrupt::clear();
        ::unsetenv("VGFDEBUG");
        // Runs while tools_ still exists, so no abandoned tool thread outlives the fixture's
        // registrations.
        join_all();
    }

    // A tool that prints `before`, waits at the gate, then prints `after`.
    std::shared_ptr<Gate> gated_tool(const std::string& name) {
        // Owned by the test and the tool together, so the gate stays valid for a tool thread that
        // is still waiting at it.
        auto gate = std::make_shared<Gate>();
        tools_.add(name, [gate](const std::vector<std::string>&, ToolIO& io) {
            io.out << "before\n";
            // This text has to show in output() while the tool is held, because a test polls for
            // it before acting.
            io.out.flush();
            gate->wait();
            io.out << "after\n";
        });
        return gate;
    }

    ScopedTools tools_;  // the fakes, gone with the test
};

TEST_F(VirtualosTest, WordsReachTheToolUnchangedAndOnlyTheLastComponentOfTheToolWordCounts) {
    struct Case {
        std::vector<std::string> cmd;
        std::vector<std::string> expected;
    };
    // Empty words, quotes, backslashes and line breaks must arrive as they are: the words travel
    // as a vector and are never joined into one command line.
    const std::vector<Case> cases = {
        {{"vos_words", "-inputfile", "/tmp/a b/c \"q\".csv"}, {"-inputfile", "/tmp/a b/c \"q\".csv"}},
        {{"./vos_words", "x"}, {"x"}},
        {{"/some/dir/vos_words", "", "-O", "-1"}, {"", "-O", "-1"}},
        {{"vos_words"}, {}},
        {{"vos_words", "a\\b", "line\nbreak", "--json"}, {"a\\b", "line\nbreak", "--json"}},
    };
    for (const auto& c : cases) {
        Process p(c.cmd);
        const std::string out = p.communicate();
        // An empty word counts as well: "", "-O" and "-1" give {"n": 3}.
        EXPECT_EQ(out, "{\"n\": " + std::to_string(c.expected.size()) + "}\n");
        // Released at the end of the round, before the next round's tool needs the mutex.
        std::lock_guard lock(g_words_mutex);
        EXPECT_EQ(g_words, c.expected) << c.cmd[0];
        EXPECT_EQ(p.tool(), "vos_words");
    }
}

TEST_F(VirtualosTest, UnknownToolFailsAtCreation) {
    // The name is the text after the last slash, so "dir/" names the empty tool just as "" does,
    // and an empty command has no first word at all. Each must throw from the constructor.
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"no_such_tool", "x"}, std::vector<std::string>{""},
          std::vector<std::string>{"dir/"}, std::vector<std::string>{}}) {
        EXPECT_THROW(Process p(cmd), ModuleNotFoundError);
    }
    try {
        Popen({"no_such_tool"});
    } catch (const ModuleNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "No module named 'no_such_tool'");
    }
}

TEST_F(VirtualosTest, OutputIsCapturedNotWrittenToTheProcessStandardOutput) {
    std::ostringstream console;
    // Anything a tool leaks to the process's own output now lands in console. The inner block ends
    // the Process, and so joins its thread, before the buffer is put back.
    auto* saved = std::cout.rdbuf(console.rdbuf());
    std::string out;
    {
        Process p({"vos_words", "a"});
        out = p.communicate();
    }
    // Must happen before console is destroyed, or std::cout would keep a pointer to a dead buffer.
    std::cout.rdbuf(saved);
    EXPECT_EQ(out, "{\"n\": 1}\n");
    EXPECT_EQ(console.str(), "");
}

TEST_F(VirtualosTest, TheProcessRecordsHowItsToolEnded) {
    {
        Process p({"vos_words"});
        p.communicate();
        // result() is empty until the tool has ended. communicate() has waited for that, and the
        // ASSERT stops the test before an empty result is read.
        ASSERT_TRUE(p.result());
        EXPECT_EQ(p.result()->end, ToolResult::End::Returned);
        EXPECT_EQ(p.result()->status, 0);
    }
    {
        Process p({"vos_fail_line"});
        const std::string out = p.communicate();
        EXPECT_EQ(out,
                  "partial\n{\"error_type\": \"ValueError\", \"error_msg\": \"bad table\"}\n");
        ASSERT_TRUE(p.result());
        EXPECT_EQ(p.result()->end, ToolResult::End::Exited);
        EXPECT_EQ(p.result()->status, -1);
        // The line comes back without its line break, and the "partial" line before it is passed
        // over.
        EXPECT_EQ(find_tool_error_line(out),
                  "{\"error_type\": \"ValueError\", \"error_msg\": \"bad table\"}");
    }
    {
        Process p({"vos_throw"});
        // An escaped error adds no JSON line to the output, which stays empty because the tool
        // wrote only to its standard error.
        EXPECT_EQ(p.communicate(), "");
        ASSERT_TRUE(p.result());
        EXPECT_EQ(p.result()->end, ToolResult::End::Failed);
        // The error report goes to the tool's standard error, here the private buffer.
        EXPECT_NE(p.error_text().find("to stderr\n"), std::string::npos);
        EXPECT_NE(p.error_text().find("ValueError: escaped"), std::string::npos);
    }
    {
        Process p({"vos_exit0"});
        EXPECT_EQ(p.communicate(), "done\n");
        EXPECT_EQ(p.result()->end, ToolResult::End::Exited);
        EXPECT_EQ(p.result()->status, 0);
    }
}

TEST_F(VirtualosTest, FindToolErrorLine) {
    struct Case {
        std::string output, expected;
    };
    // A line counts only when it parses as a JSON object holding both keys. One key alone, broken
    // JSON or plain text naming both keys gives "", and a last line without a line break is still
    // found.
    const std::vector<Case> cases = {
        {"", ""},
        {"{\"capacity\": 3}\n", ""},
        {"{\"error_type\": \"KeyError\"}\n", ""},
        {"noise\n{\"error_type\": \"E\", \"error_msg\": \"m\"}\nmore\n",
         "{\"error_type\": \"E\", \"error_msg\": \"m\"}"},
        {"{\"error_type\": \"E\", \"error_msg\": \"m\"}", "{\"error_type\": \"E\", \"error_msg\": \"m\"}"},
        {"{not json error_type error_msg\n", ""},
        {"text mentioning \"error_type\" and \"error_msg\"\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(find_tool_error_line(c.output), c.expected) << c.output;
}

// The process's address space now, in bytes (VmSize).
size_t address_space() {
    // The line looks like "VmSize:   2048 kB". Dropping its 7 leading characters leaves the
    // number, stoull skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Output that no longer fits in memory is no result: it becomes the tool error
// line of a memory error, and the tool a failed one (in a child whose address
// space is limited).
TEST_F(VirtualosTest, OutputThatDoesNotFitInMemoryIsAMemoryError) {
    // The memory error can only arise where a failed allocation throws, so other builds skip the
    // test.
    if (!testing_support::kFailedAllocationsThrow) GTEST_SKIP() << testing_support::kNoFailedAllocations;
    tools_.add("vos_flood", [](const std::vector<std::string>&, ToolIO& io) {
        const std::string chunk(1 << 20, '0');
        // Up to 4096 chunks of 1 MiB make 4 GiB, far beyond the 256 MiB the child may add. A
        // failed write sets the stream's error state, which ends the loop early.
        for (int i = 0; i < 4096 && io.out; ++i) io.out << chunk;
        io.out << "\n";
    });
    // The limit holds for a whole process, so it is set in a child and the test program keeps its
    // own memory.
    const pid_t child = ::fork();
    if (child == 0) {
        // Counted from the space already mapped, since a fixed limit could lie below what the
        // child uses from the start.
        const rlimit limit{address_space() + (size_t{256} << 20), RLIM_INFINITY};
        // The child reports through its exit code, as a failed expectation there would not reach
        // the parent: 10 for the limit, 11 for the output, 12 for the recorded end, 13 for the
        // error text. _exit skips the exit handlers inherited from the parent.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        Process p({"vos_flood"});
        const std::string out = p.communicate();
        // The whole output must be the error line; the chunks that did fit are gone.
        if (out != "{\"error_type\": \"MemoryError\", \"error_msg\": \"the tool's output did not fit in memory\"}\n")
            _exit(11);
        if (!p.result() || p.result()->end != ToolResult::End::Failed) _exit(12);
        if (p.result()->error.rfind("MemoryError", 0) != 0) _exit(13);
        _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // False when a signal ended the child; the exit code below has a meaning only after a normal
    // exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(VirtualosTest, PollIsEmptyWhileTheToolRunsThenZero) {
    auto gate = gated_tool("vos_gated");
    Process p({"vos_gated"});
    EXPECT_FALSE(p.poll().has_value());
    EXPECT_TRUE(p.running());
    EXPECT_FALSE(p.result());
    gate->release();
    while (p.running()) std::this_thread::yield();
    // Asked twice, because a first answer must not use up the status.
    EXPECT_EQ(p.poll(), 0);
    EXPECT_EQ(p.poll(), 0);
    EXPECT_EQ(p.output(), "before\nafter\n");
}

TEST_F(VirtualosTest, TerminateEndsTheWaitWithTheOutputSoFarWhileTheToolRunsOn) {
    auto gate = gated_tool("vos_gated");
    Process p({"vos_gated"});
    while (p.output().empty()) std::this_thread::yield();
    // "before" has been captured by now, so the output so far is a fixed text and not a race with
    // the tool.
    p.terminate();
    EXPECT_EQ(p.communicate(), "before\n");
    // poll() answers for the flagged process and running() for the thread, so 0 and true hold at
    // the same time while the tool is at the gate.
    EXPECT_EQ(p.poll(), 0);
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.error_text(), "virtualos.terminate()\n");
    gate->release();
    while (p.running()) std::this_thread::yield();
    EXPECT_EQ(p.output(), "before\nafter\n");
}

TEST_F(VirtualosTest, KillMakesPollMinusNineAndCommunicateKilled) {
    auto gate = gated_tool("vos_gated");
    Process p({"vos_gated"});
    // No need to wait for "before" here: a killed process answers "killed" whatever its tool has
    // written.
    p.kill();
    EXPECT_EQ(p.poll(), -9);
    EXPECT_EQ(p.communicate(), "killed");
    EXPECT_EQ(p.error_text(), "virtualos.kill()\n");
    gate->release();
    while (p.running()) std::this_thread::yield();
    // The kill outlasts the tool's normal end; the status does not turn into 0.
    EXPECT_EQ(p.poll(), -9);
}

TEST_F(VirtualosTest, StandardErrorGoesToTheLogOrStaysOnTheConsoleWhenDebugging) {
    // Given log stream, no debugging.
    auto log = std::make_shared<std::ostringstream>();
    {
        Process p({"vos_throw"}, log);
        p.communicate();
        EXPECT_EQ(p.error_text(), "");
    }
    EXPECT_NE(log->str().find("to stderr\n"), std::string::npos);

    // Debugging: the creating thread's standard error, not the log.
    ::setenv("VGFDEBUG", "1", 1);
    std::ostringstream console;
    auto other_log = std::make_shared<std::ostringstream>();
    {
        // Must be in place before the Process is created, since the tool takes the standard error
        // of its creating thread. Declared first, it also outlives p.
        logging::ThreadStderr redirect(console);
        Process p({"vos_throw"}, other_log);
        p.communicate();
    }
    ::unsetenv("VGFDEBUG");
    EXPECT_NE(console.str().find("to stderr\n"), std::string::npos);
    EXPECT_EQ(other_log->str(), "");
}

TEST_F(VirtualosTest, NestedProcessLeavesTheOuterCaptureIntact) {
    tools_.add("vos_outer", [](const std::vector<std::string>&, ToolIO& io) {
        io.out << "outer before\n";
        // The inner tool writes to a capture of its own, and its text reaches the outer output
        // only through `text`: two words, so {"n": 2} with its line break.
        Process inner({"./vos_words", "x", "y"});
        const std::string text = inner.communicate();
        io.out << "inner said " << text;
        io.out << "outer after\n";
    });
    Process p({"vos_outer"});
    EXPECT_EQ(p.communicate(), "outer before\ninner said {\"n\": 2}\nouter after\n");
    EXPECT_EQ(p.result()->end, ToolResult::End::Returned);
}

TEST_F(VirtualosTest, AnAbandonedRunningProcessLeavesNothingDangling) {
    auto gate = std::make_shared<Gate>();
    // Set after the tool's last write, so it proves that the tool got through all its writes after
    // its Process was gone.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tools_.add("vos_abandoned", [gate, finished](const std::vector<std::string>&, ToolIO& io) {
        gate->wait();
        // Writes after its Process object is gone.
        for (int i = 0; i < 1000; ++i) io.out << "line " << i << '\n';
        io.err << "still here\n";
        *finished = true;
    });
    {
        // The block ends with the tool still at the gate, so the destructor cannot join it and
        // hands the thread on to join_all.
        auto p = Popen({"vos_abandoned"});
        EXPECT_TRUE(p->running());
    }
    // Has to come before join_all, which would otherwise wait for a tool that cannot go on.
    gate->release();
    join_all();
    EXPECT_TRUE(*finished);
}

TEST_F(VirtualosTest, CtrlCInterruptsTheWait) {
    auto gate = gated_tool("vos_gated");
    Process p({"vos_gated"});
    // Raised before the wait begins, so communicate() meets it although the tool is held and the
    // process is not flagged.
    interrupt::raise_flag();
    EXPECT_THROW(p.communicate(), KeyboardInterrupt);
    // The throw uses up the flag. That lets the second communicate() below run to the end and
    // return the full output.
    EXPECT_FALSE(interrupt::pending());
    gate->release();
    EXPECT_EQ(p.communicate(), "before\nafter\n");
}

// Ctrl-C that ends the tool too (its child took it as well) still ends the wait.
TEST_F(VirtualosTest, CtrlCThatEndsTheToolToo) {
    tools_.add("vos_interrupted", [](const std::vector<std::string>&, ToolIO& io) {
        io.out << "cut short\n";
        interrupt::raise_flag();
    });
    // The loop below lets the tool end first, so communicate() starts with both a finished output
    // and a pending interrupt; the interrupt must win.
    Process p({"vos_interrupted"});
    while (p.running()) std::this_thread::yield();
    EXPECT_THROW(p.communicate(), KeyboardInterrupt);
    EXPECT_FALSE(interrupt::pending());
}

TEST_F(VirtualosTest, WaitEndsWhenTheToolDoesOrWhenItsTimeRunsOut) {
    auto gate = gated_tool("vos_gated");
    Process p({"vos_gated"});
    // With no time to spend, wait() is a plain check.
    EXPECT_FALSE(p.wait(0));
    EXPECT_FALSE(p.wait(0.01));
    EXPECT_TRUE(p.running());
    std::thread opener([gate] { gate->release(); });
    try {
        HangGuard guard;
        // 1e12 seconds are 1e21 nanoseconds, more than a signed 64-bit count can hold (about
        // 9.2e18), so such a time must neither overflow nor run out at once.
        EXPECT_TRUE(p.wait(1e12));  // ends with the tool, not after its time
    } catch (const KeyboardInterrupt&) {
        ADD_FAILURE() << "the wait did not end with the tool";
    }
    // A std::thread destroyed while still joinable ends the program.
    opener.join();
    EXPECT_FALSE(p.running());
    EXPECT_TRUE(p.wait(1e12));
    EXPECT_EQ(p.output(), "before\nafter\n");
}

TEST_F(VirtualosTest, WaitGivesUpOnATerminatedOrKilledProcessAndOnCtrlC) {
    struct Case {
        const char* label;
        std::function<void(Process&)> act;
        bool interrupts;
    };
    const std::vector<Case> cases = {
        {"terminate", [](Process& p) { p.terminate(); }, false},
        {"kill", [](Process& p) { p.kill(); }, false},
        {"ctrl-c", [](Process&) { interrupt::raise_flag(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Registered anew in each round with a gate of its own, since the gate of the round before
        // is already open.
        auto gate = gated_tool("vos_gated");
        Process p({"vos_gated"});
        c.act(p);
        try {
            HangGuard guard;
            // A flagged process makes wait() return true with its tool still at the gate. Ctrl-C
            // leaves by exception instead, so each case may reach only one of the two checks on
            // c.interrupts.
            EXPECT_TRUE(p.wait(1e12));
            EXPECT_FALSE(c.interrupts);
        } catch (const KeyboardInterrupt&) {
            EXPECT_TRUE(c.interrupts);
        }
        EXPECT_FALSE(interrupt::pending());
        EXPECT_TRUE(p.running());  // the tool runs on
        gate->release();
        while (p.running()) std::this_thread::yield();
    }
}

}  // namespace
}  // namespace vgf::virtualos
