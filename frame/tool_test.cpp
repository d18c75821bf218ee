/*
 * Tests the tool registry, the runner, the multi-call program and the backend version conversions
 * by running small fake tools and comparing what they write. Most tests register their fakes
 * through the fixture's tools_, run them with run_tool on the fixture's string streams, and check
 * the ToolResult along with the captured text. The streams gather text across runs within a test,
 * so a test that checks several runs either clears them or expects the joined text. Environment,
 * loggers and program name are shared state, which the fixture or the test itself resets.
 */
#include "frame/tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "frame/backendversion.h"
#include "frame/context.h"
#include "frame/errors.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "frame/logme.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

// Clears VGFDEBUG before and after each test, so a level set by one test does not reach the next.
// io_ holds references to out_ and err_ and is therefore declared after them. tools_ comes last
// and is destroyed first, so the fakes are unregistered while the streams they may write to still
// exist.
class ToolTest : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        unsetenv("VGFDEBUG");
        logger_scope_.renew();
    }
    void TearDown() override {
        unsetenv("VGFDEBUG");
    }
    std::ostringstream out_, err_;
    ToolIO io_{out_, err_};
    ScopedTools tools_;
};

// A tool in the usual shape: its failure handler prints the tool error line and exits -1.
void failing_tool(const std::vector<std::string>& args, ToolIO& io) {
    // The throws sit inside the try so that each one goes through the handler below. Any first
    // word other than "zero" or "text" gives the VeltraneError with an empty message.
    try {
        if (args.at(0) == "zero") throw ZeroDivisionError("float division by zero");
        if (args.at(0) == "text") throw ValueError("quote \" back \\ line\n caf\xc3\xa9");
        throw VeltraneError(3, "");
    } catch (const std::exception& e) {
        logme::print_exception(e, io);
        throw ToolExit(-1);
    }
}

TEST_F(ToolTest, FailingToolPrintsOneErrorLineAndEndsWithMinusOne) {
    tools_.add("failing", failing_tool);
    const std::pair<const char*, const char*> cases[] = {
        {"zero", R"({"error_type": "ZeroDivisionError", "error_msg": "float division by zero"})"},
        {"text", R"({"error_type": "ValueError", "error_msg": "quote \" back \\ line\n caf\u00e9"})"},
        {"empty", R"({"error_type": "VeltraneError", "error_msg": ""})"},
    };
    // Both streams are emptied for each case, since the comparisons below are on the whole text.
    for (auto [arg, line] : cases) {
        out_.str("");
        err_.str("");
        ToolResult r = run_tool("failing", {arg}, io_);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(out_.str(), std::string(line) + "\n");
        EXPECT_EQ(err_.str(), "");  // default level ERROR hides the INFO records
    }
}

// A failure that came once memory ran out (a library's error that hides a
// refused allocation) is reported as memory running out, with its own text.
TEST_F(ToolTest, AFailureOnceMemoryRanOutIsAMemoryErrorLine) {
    tools_.add("failing", failing_tool);
    // Stays alive through the run, so the tool fails in the out-of-memory state: the reported type
    // changes from ZeroDivisionError to MemoryError while the message stays.
    testing_support::MemoryRanOut ran_out;
    const ToolResult r = run_tool("failing", {"zero"}, io_);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(out_.str(), "{\"error_type\": \"MemoryError\", \"error_msg\": \"float division by zero\"}\n");
    // The last character is the line break, which is cut off because the check takes the line
    // alone.
    EXPECT_TRUE(logme::is_memory_error_line(out_.str().substr(0, out_.str().size() - 1)));
}

TEST_F(ToolTest, DebugLevelShowsWhereTheFailureArose) {
    // Must come before run_tool, which sets up the tool logging for the run.
    setenv("VGFDEBUG", "INFO", 1);
    tools_.add("failing", failing_tool);
    run_tool("failing", {"zero"}, io_);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err_.str().rfind("INFO:logme:EXCEPTION in (", 0), 0u);
    // The line number itself is left open, so edits higher up in this source do not break the
    // test.
    EXPECT_NE(err_.str().find("tool_test.cpp, line "), std::string::npos);
    EXPECT_NE(err_.str().find(" \"\"): float division by zero\nINFO:logme:Traceback:\n"),
              std::string::npos);
}

TEST_F(ToolTest, UncaughtErrorsAndUnknownNames) {
    tools_.add("raw", [](const auto&, ToolIO&) { throw KeyError("k"); });
    ToolResult r = run_tool("raw", {}, io_);
    EXPECT_EQ(r.end, ToolResult::End::Failed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(err_.str(), "Traceback (most recent call last):\nKeyError: 'k'\n");
    // The lookup fails before run_tool enters its try block, so this KeyError reaches the caller,
    // whereas the one thrown by the tool above became a Failed result.
    EXPECT_THROW(run_tool("no-such-tool", {}, io_), KeyError);
}

TEST_F(ToolTest, UncaughtInternalErrorNamesItsPlace) {
    // Static, so the lambda can set it without a capture.
    static unsigned line = 0;
    tools_.add("broken", [](const auto&, ToolIO&) {
        // Holds only while the assertion stands on the very next line; anything put between the
        // two makes the expected line number wrong.
        line = __LINE__ + 1;
        VGF_ASSERT(1 + 1 == 3, "sums disagree");
    });
    ToolResult r = run_tool("broken", {}, io_);
    EXPECT_EQ(r.end, ToolResult::End::Failed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, "InternalError: sums disagree");
    const std::string err = err_.str();
    EXPECT_EQ(err.rfind("Traceback (most recent call last):\n  File \"", 0), 0u) << err;
    EXPECT_NE(err.find("frame/tool_test.cpp\", line " + std::to_string(line) + ", in "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\nInternalError: sums disagree\n")) << err;
}

TEST_F(ToolTest, MultiCallListsTheToolsAndRunsOneUnderItsName) {
    tools_.add("backendversion", backendversion::run);
    // The parser is built when the tool runs, not when it is registered, so it picks up the
    // program name that run_multi_call has just set.
    tools_.add("usage_of", [](const std::vector<std::string>& args, ToolIO& io) {
        argparse::ArgumentParser({.prog = program_base_name()}).parse_args(args, io.out, io.err);
    });
    // A copy, because program_name() returns a reference to the string that the runs below
    // overwrite.
    const std::string saved = program_name();
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out_starts, err_starts;
    };
    // Help counts only as the first word: "--help x" lists the tools, while "nosuch -h" is an
    // unknown tool with status 2. After a known name, "-h" belongs to the tool and prints the
    // tool's own usage.
    const Case cases[] = {
        {{"-h"}, 0, "usage: vgf-tool [-h] NAME [WORDS ...]\n", ""},
        {{"--help", "x"}, 0, "usage: vgf-tool [-h] NAME [WORDS ...]\n", ""},
        {{}, 2, "", "usage: vgf-tool [-h] NAME [WORDS ...]\nvgf-tool: error: the following arguments are required: NAME\ntools:\n"},
        {{"nosuch", "-h"}, 2, "", "usage: vgf-tool [-h] NAME [WORDS ...]\nvgf-tool: error: no tool named nosuch\ntools:\n"},
        {{"usage_of", "-h"}, 0, "usage: usage_of [-h]\n", ""},
        {{"usage_of", "-x"}, 2, "", "usage: usage_of [-h]\nusage_of: error: unrecognized arguments: -x\n"},
    };
    for (const auto& c : cases) {
        out_.str("");
        err_.str("");
        EXPECT_EQ(run_multi_call("vgf-tool", c.words, io_), c.status) << ::testing::PrintToString(c.words);
        EXPECT_EQ(out_.str().rfind(c.out_starts, 0), 0u) << out_.str();
        EXPECT_EQ(err_.str().rfind(c.err_starts, 0), 0u) << err_.str();
        // An empty expected start matches any text in the prefix tests above, so silence on a
        // stream has to be checked separately.
        if (c.out_starts.empty()) {
            EXPECT_EQ(out_.str(), "");
        }
        if (c.err_starts.empty()) {
            EXPECT_EQ(err_.str(), "");
        }
        // These cases reach the tool itself, so no listing is printed.
        if (!c.words.empty() && c.words[0] == "usage_of") continue;
        // The listing names every registered tool.
        const std::string listing = c.status == 0 ? out_.str() : err_.str();
        for (const auto& name : tool_names()) {
            // The line breaks on both sides make the name match a whole line, not part of a longer
            // name.
            EXPECT_NE(listing.find("\n  " + name + "\n"), std::string::npos) << name;
        }
    }
    set_program_name(saved);
}

// A scoped registration puts back what the name held before, or nothing; a
// run under way keeps the tool it started with.
TEST_F(ToolTest, ScopedRegistrationsPutBackWhatTheNameHeld) {
    // The text is captured by value because the returned tool outlives this call.
    const auto says = [](std::string text) {
        return [text](const std::vector<std::string>&, ToolIO& io) { io.out << text; };
    };
    const auto output_of = [this](const std::string& name) {
        out_.str("");
        run_tool(name, {}, io_);
        return out_.str();
    };
    // The checks after the block expect the name to be gone, which holds only if nothing held it
    // beforehand.
    ASSERT_EQ(find_tool("scoped_probe"), nullptr);
    {
        ScopedTool outer("scoped_probe", says("outer"));
        EXPECT_EQ(output_of("scoped_probe"), "outer");
        {
            // Leaving this block undoes the latest first: "second fake" gives way to "first fake",
            // and that to "outer". The other order would leave a fake in place.
            ScopedTools fakes;
            fakes.add("scoped_probe", says("first fake"));
            fakes.add("scoped_probe", says("second fake"));
            fakes.add("scoped_other", says("other"));
            EXPECT_EQ(output_of("scoped_probe"), "second fake");
            EXPECT_EQ(output_of("scoped_other"), "other");
        }
        EXPECT_EQ(output_of("scoped_probe"), "outer");
        EXPECT_EQ(find_tool("scoped_other"), nullptr);

        // Replaced while it runs: the run goes on with the tool it started with.
        std::optional<ScopedTool> inner;
        // The first run prints "started" although its entry is replaced midway, because run_tool
        // works on its own copy; the second run finds the replacement.
        tools_.add("scoped_replacing", [&](const std::vector<std::string>&, ToolIO& io) {
            inner.emplace("scoped_replacing", says("replacement"));
            io.out << "started";
        });
        EXPECT_EQ(output_of("scoped_replacing"), "started");
        EXPECT_EQ(output_of("scoped_replacing"), "replacement");
        // Undone before the fixture's tools_ drops its own registration of this name, so the two
        // unwind in reverse order.
        inner.reset();
    }
    EXPECT_EQ(find_tool("scoped_probe"), nullptr);
    const std::vector<std::string> names = tool_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "scoped_probe"), 0);
}

// A run's context holds its own tools and program name: a context made inside
// another starts empty, takes the registrations made while it is current, and
// the outer one is current again, unchanged, when it ends.
TEST_F(ToolTest, ContextHoldsItsOwnToolsAndPutsBackTheOneBefore) {
    FrameContext outer;
    register_tool("ctx_tool", [](const std::vector<std::string>&, ToolIO& io) { io.out << "outer"; });
    set_program_name("outer-prog");
    {
        FrameContext inner;
        EXPECT_EQ(&FrameContext::current(), &inner);
        // A lookup does not fall back to the outer context.
        EXPECT_EQ(find_tool("ctx_tool"), nullptr);
        EXPECT_TRUE(tool_names().empty());
        EXPECT_EQ(program_name(), "veltrane");
        {
            // Registers in the inner context, so "ctx_tool" of the outer one stays as it was. Its
            // output remains in out_ for the last check.
            ScopedTool fake("ctx_tool", [](const std::vector<std::string>&, ToolIO& io) { io.out << "fake"; });
            EXPECT_EQ(run_tool("ctx_tool", {}, io_).status, 0);
        }
        EXPECT_EQ(find_tool("ctx_tool"), nullptr);
        register_tool("inner_only", [](const std::vector<std::string>&, ToolIO&) {});
        set_program_name("inner-prog");
    }
    EXPECT_EQ(&FrameContext::current(), &outer);
    EXPECT_EQ(find_tool("inner_only"), nullptr);
    EXPECT_EQ(program_name(), "outer-prog");
    EXPECT_EQ(run_tool("ctx_tool", {}, io_).status, 0);
    // "fake" from the inner run, then "outer" from the run after the inner context ended.
    EXPECT_EQ(out_.str(), "fakeouter");
}

TEST_F(ToolTest, EngineVersion) {
    tools_.add("backendversion", backendversion::run);
    ToolResult r = run_tool("backendversion", {}, io_);
    EXPECT_EQ(r.end, ToolResult::End::Returned);
    EXPECT_EQ(out_.str(), "0.991\n");
}

TEST(BackendVersionTest, TripleAndFloatConversions) {
    using T = std::array<int64_t, 3>;
    // The first decimal digit is the middle number and the digits after it are the last: 10.123
    // gives 10, 1, 23. A missing part counts as 0, and leading zeros vanish, so 1.205 and 1.25
    // give the same triple. The sign of -0.5 is lost.
    const std::pair<double, T> numbers[] = {
        {0.991, {0, 9, 91}}, {0.99, {0, 9, 9}},   {0.9, {0, 9, 0}},  {1.0, {1, 0, 0}},
        {10.123, {10, 1, 23}}, {1.25, {1, 2, 5}}, {1.205, {1, 2, 5}}, {-0.5, {0, 5, 0}}};
    for (auto [v, t] : numbers) EXPECT_EQ(backendversion::totriple(v), t) << v;
    // Text after a second point does not count, so the last number is 0 here, not 3.
    EXPECT_EQ(backendversion::totriple("1.2.3"), (T{1, 2, 0}));
    EXPECT_THROW(backendversion::totriple(1e-05), ValueError);
    EXPECT_THROW(backendversion::totriple(1.5e-07), ValueError);
    EXPECT_THROW(backendversion::totriple("2."), IndexError);

    EXPECT_DOUBLE_EQ(backendversion::tofloat({1, 2, 3}), 1.23);
    // The parts are added as 0 + 0.9 + 0.91, so tofloat does not turn the triple of 0.991 back
    // into 0.991.
    EXPECT_DOUBLE_EQ(backendversion::tofloat({0, 9, 91}), 1.81);
    // Numbers after the third are ignored, while fewer than three throw.
    EXPECT_EQ(backendversion::tofloat({2, 0, 0, 7}), 2.0);
    EXPECT_THROW(backendversion::tofloat({1, 2}), IndexError);
}

}  // namespace
}  // namespace vgf
