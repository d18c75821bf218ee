/*
 * Checks the log module through its public functions: each test starts from a renewed log state,
 * drives messages, session values, the JSON target or the entry wrapper, and then reads back the
 * report document, the exit code and the files on disk. Errors that end a run arrive as thrown
 * exceptions, so tests catch them and compare their codes. Wrapper tests pass a lambda as the
 * program's main and compare the written report with the document in memory. The test for
 * exhausted memory starts this same program again as a child, where a disabled test acts as the
 * probe.
 */
#include "frame/log.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "frame/errors.h"
#include "frame/out_of_memory.h"
#include "frame/program_file.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"

namespace vgf::log {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override {
        // The state reads VGFDEBUG when it is made, and log_scope_ is made before SetUp runs. The
        // variable therefore goes first and the state is renewed after it; the other order would
        // keep an inherited setting.
        unsetenv("VGFDEBUG");
        log_scope_.renew();
    }
    static std::string read(const fs::path& p) { return testing_support::read_file(p); }
    testing_support::ScratchDir scratch_;
    // Refers into scratch_, so it has to stay declared after it: members are initialized in
    // declaration order.
    const fs::path& dir_ = scratch_.path();
};

// Compares the whole text, so key order counts as well as the zero counters; the ordered JSON type
// keeps keys in the order they were inserted.
TEST_F(LogTest, FreshDocumentIsWrittenInTheHostLayout) {
    EXPECT_EQ(pyjson::dumps(get_report_output(), 2),
              "{\n  \"command\": [],\n  \"limits\": {},\n  \"session\": {\n    \"warnings\": 0,\n"
              "    \"errors\": 0,\n    \"notes\": 0,\n    \"messages\": []\n  },\n  \"messages\": []\n}");
}

TEST_F(LogTest, SessionStoresMergesAndReplaces) {
    struct Case {
        const char* held;  // null: key absent
        const char* stored;
        bool overwrite;
        const char* expected;
    };
    // Objects merge key by key and lists inside them are joined: {"n": [1]} with {"n": [2]} gives
    // [1, 2]. Two lists stored directly under the session key are not joined, the new one replaces
    // the old. An integer meeting a float gives null, while an integer meeting a boolean takes the
    // new value. An empty held value (0, "" or {}) gives way to the stored object, but a non-empty
    // list or text meeting an object ends as null.
    const Case cases[] = {
        {nullptr, R"({"a": 1})", false, R"({"a": 1})"},
        {R"({"a": 1})", R"({"a": 1})", true, R"({"a": 1})"},
        {R"({"a": {"n": [1]}, "b": 1})", R"({"a": {"n": [2]}, "c": 2})", false,
         R"({"a": {"n": [1, 2]}, "b": 1, "c": 2})"},
        {R"({"x": 1})", R"({"x": 1.5})", false, R"({"x": null})"},
        {R"({"x": 1})", R"({"x": true})", false, R"({"x": true})"},
        {R"({"x": "a"})", R"({"x": "b"})", false, R"({"x": "b"})"},
        {R"({"x": 1})", R"({})", false, R"({"x": 1})"},
        {R"({"x": 1})", R"({})", true, R"({})"},
        {R"({})", R"({"a": 1})", false, R"({"a": 1})"},
        {R"(0)", R"({"a": 1})", false, R"({"a": 1})"},
        {R"("")", R"({"a": 1})", false, R"({"a": 1})"},
        {R"([1])", R"({"a": 1})", false, R"(null)"},
        {R"("t")", R"({"a": 1})", false, R"(null)"},
        {R"([1])", R"([2])", false, R"([2])"},
    };
    for (const auto& c : cases) {
        // Without a new state the value of the previous case would still be under "k", and the
        // case with an absent key would not test absence.
        log_scope_.renew();
        // Written straight into the session object, so the held value gets there without the merge
        // that session() is being tested for.
        if (c.held) get_session()["k"] = pyjson::loads(c.held);
        session("k", pyjson::loads(c.stored), c.overwrite);
        EXPECT_EQ(pyjson::dumps(get_session_value("k")), c.expected)
            << (c.held ? c.held : "(absent)") << " + " << c.stored;
    }
}

// Only the end of a text is stripped: the two leading spaces stay, and a text inside a list keeps
// its blank and newline.
TEST_F(LogTest, SessionStripsTrailingWhiteSpaceOfTextOnly) {
    session("t", "  padded \n");
    EXPECT_EQ(get_session_value("t"), "  padded");
    session("l", ordered_json::array({"a \n"}));
    EXPECT_EQ(get_session_value("l")[0], "a \n");
    EXPECT_TRUE(get_session_value("absent").is_null());
    EXPECT_EQ(get_session_value("absent", 7), 7);
}

// The names logged are Python's (int, float, list, dict), left operand first. Each failed merge
// yields null and one line on standard error rather than an exception.
TEST_F(LogTest, MergeOfUnlikeKindsLogsTheHostTypeNames) {
    std::ostringstream err;
    logging::ThreadStderr redirect(err);
    EXPECT_TRUE(deep_merge(ordered_json(1), ordered_json(1.5)).is_null());
    EXPECT_TRUE(deep_merge(ordered_json::array(), ordered_json::object()).is_null());
    EXPECT_EQ(err.str(), "deep merging two things.. int float\ndeep merging two things.. list dict\n");
}

TEST_F(LogTest, CommandMasksTheLoginPassword) {
    // A parser with the value options -json and -server and the optional-value -rank.
    const OptionValueWords reader = [](const std::string& w) -> std::optional<size_t> {
        // Follows the OptionValueWords contract: 1 means the option also reads the next word, 0
        // means it reads none, nullopt marks a value word. "-12345" falls through to nullopt, as a
        // negative number is a value, and so would a lone "-".
        if (w == "-json" || w == "-server" || w == "-rank") return 1;
        if (w.size() > 1 && w[0] == '-' && w != "-12345") return 0;
        return std::nullopt;
    };
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> recorded;
        bool with_reader;
    };
    const Case cases[] = {
        {{"LOGIN", "a@b.c", "secret"}, {"LOGIN", "a@b.c", "********"}, false},
        {{"login", "a@b.c", "secret"}, {"login", "a@b.c", "********"}, true},
        {{"LOGIN", "a@b.c", "secret", "more"}, {"LOGIN", "a@b.c", "********", "more"}, true},
        {{"-json", "r.json", "LOGIN", "a@b.c", "secret", "-server", "h.example"},
         {"-json", "r.json", "LOGIN", "a@b.c", "********", "-server", "h.example"}, true},
        {{"LOGIN", "-json", "r.json", "a@b.c", "secret"},
         {"LOGIN", "-json", "r.json", "a@b.c", "********"}, true},
        {{"LOGIN", "a@b.c", "-rank", "secret"}, {"LOGIN", "a@b.c", "-rank", "secret"}, true},
        {{"LOGIN", "a@b.c", "-12345"}, {"LOGIN", "a@b.c", "********"}, true},
        {{"LOGIN", "a@b.c", "-12345"}, {"LOGIN", "a@b.c", "********"}, false},
        {{"LOGIN", "a@b.c", "-v"}, {"LOGIN", "a@b.c", "-v"}, true},
        {{"LOGIN", "a@b.c", "--", "-secret", "--"}, {"LOGIN", "a@b.c", "--", "********", "--"}, true},
        {{"-server", "h", "--", "LOGIN", "a@b.c", "-json"},
         {"-server", "h", "--", "LOGIN", "a@b.c", "********"}, true},
        {{"-json", "login", "data.csv", "x"}, {"-json", "login", "data.csv", "x"}, true},
        {{"LOGOUT", "x", "y"}, {"LOGOUT", "x", "y"}, true},
        {{"data.csv", "-target", "y"}, {"data.csv", "-target", "y"}, false},
    };
    for (const auto& c : cases) {
        log_scope_.renew();
        // An empty function selects the built-in rule, by which a dash starts an option unless the
        // word is a negative number.
        command(c.words, c.with_reader ? reader : OptionValueWords{});
        EXPECT_EQ(get_command(), ordered_json(c.recorded)) << ordered_json(c.words).dump();
    }
    log_scope_.renew();
    // A second call extends the recorded command instead of replacing it.
    command({"a"});
    command({"b", "c"});
    EXPECT_EQ(get_command(), ordered_json({"a", "b", "c"}));
}

TEST_F(LogTest, MessagesKeepRecordsCountersAndTexts) {
    note("x");
    EXPECT_EQ(pyjson::dumps(get_report_output()["messages"].back()),
              R"({"mtype": "NOTE", "blurb": "x", "level": 0, "err": "None"})");
    EXPECT_EQ(get_session()["notes"], 1);
    // The attached exception's text becomes the record's "err"; without one the field holds the
    // text "None", not null.
    ValueError bad("bad");
    error("e", &bad);
    EXPECT_EQ(get_report_output()["messages"].back()["err"], "bad");
    EXPECT_EQ(get_session()["errors"], 1);
    try {
        // critical() records its message before it throws, so the record, the counter and the exit
        // code can still be read after the catch.
        critical(Exit::CloudUnreachable, "c");
        FAIL();
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, 42);
        EXPECT_EQ(e.message(), "c");
    }
    EXPECT_EQ(get_report_output()["messages"].back()["mtype"], "CRITICAL");
    EXPECT_EQ(get_report_output()["messages"].back()["level"], 42);
    EXPECT_EQ(get_critical_exit_code(), 42);
    // The latest critical code wins: -3 replaces the 42 recorded before.
    EXPECT_THROW(critical(Exit::CtrlC, "CTRL-C"), VeltraneError);
    EXPECT_EQ(get_critical_exit_code(), -3);
    // Critical messages count as errors too: one error() and two critical() calls make 3.
    EXPECT_EQ(get_session()["errors"], 3);
    EXPECT_EQ(get_session()["messages"], ordered_json({"x", "e", "c", "CTRL-C"}));
}

// In nofun mode a warning is recorded and counted first, then the nofun line is added and the run
// ends by an exception with code 99. That exception carries the warning's own text, not the nofun
// line, and the session gets no "exit_code" here.
TEST_F(LogTest, NofunStopsAtWarningsAndErrorsButNotNotes) {
    EXPECT_FALSE(get_critical_exit_code());
    configure_log(2, true);
    EXPECT_EQ(get_verbosity_level(), 2);
    note("n");
    try {
        warning("w");
        FAIL();
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, 99);
        EXPECT_EQ(e.message(), "w");
    }
    EXPECT_EQ(get_session()["warnings"], 1);
    EXPECT_EQ(get_session()["messages"], ordered_json({"n", "w", NOFUN_MESSAGING}));
    EXPECT_FALSE(get_session().contains("exit_code"));
    EXPECT_THROW(error("e"), VeltraneError);
}

TEST_F(LogTest, VerbosityIsZeroUntilConfigured) {
    EXPECT_EQ(get_verbosity_level(), 0);
    // A negative level is kept as given, not raised to zero.
    configure_log(-1, false);
    EXPECT_EQ(get_verbosity_level(), -1);
    EXPECT_FALSE(nofun());
}

TEST_F(LogTest, DebugSettingChoosesTheDevelopmentConfiguration) {
    EXPECT_EQ(logging::root().level(), logging::WARNING);
    EXPECT_FALSE(debug_on());
    // Set but empty differs from unset: it selects the development log levels, yet debug_on()
    // stays false because it asks for a non-empty text. The state must be renewed for the change
    // to be seen.
    setenv("VGFDEBUG", "", 1);
    log_scope_.renew();
    EXPECT_EQ(logging::root().level(), logging::DEBUG);
    EXPECT_EQ(logging::get_logger("syntaria.meter").level(), logging::INFO);
    EXPECT_EQ(logging::get_logger("vgf").level(), logging::DEBUG);
    EXPECT_FALSE(debug_on());  // an empty value counts as off for the messages
    // The environment belongs to the whole process, so the variable would otherwise outlive this
    // test.
    unsetenv("VGFDEBUG");
}

// Turns the exception of a refused target into its exit code; 0 means the target was accepted.
int json_target_code(const std::optional<std::string>& name, bool overwrite) {
    try {
        set_json_out(name, overwrite);
        return 0;
    } catch (const VeltraneError& e) {
        return e.exit_code;
    }
}

TEST_F(LogTest, JsonTargetChecks) {
    EXPECT_EQ(json_target_code(std::nullopt, false), 0);
    EXPECT_FALSE(json_output());
    EXPECT_EQ(json_target_code("", false), 59);
    EXPECT_EQ(get_report_output()["messages"].back()["blurb"],
              "json parameter missing required filename. Exiting.");
    // A stream name is accepted as the target without making a file of that name.
    EXPECT_EQ(json_target_code("STDERR", false), 0);
    EXPECT_EQ(json_output(), "STDERR");
    EXPECT_FALSE(fs::exists("STDERR"));

    fs::path existing = dir_ / "report.json";
    std::ofstream(existing) << "old";
    // A refused target also clears the one held before: "STDERR" was set above, and json_output()
    // is empty afterwards. The existing file keeps its contents.
    EXPECT_EQ(json_target_code(existing.string(), false), 60);
    EXPECT_FALSE(json_output());
    EXPECT_EQ(read(existing), "old");
    EXPECT_EQ(get_report_output()["messages"].back()["blurb"],
              "json file " + existing.string() +
                  " exists and cannot be overwritten. Specify -y to overwrite file.");
    // With overwriting allowed the file is replaced at once by the placeholder, long before a
    // report exists.
    EXPECT_EQ(json_target_code(existing.string(), true), 0);
    EXPECT_EQ(read(existing), "pending\n");

    // Permission to overwrite does not extend to a directory, which has a code of its own, 62; a
    // path in a missing folder gives 63.
    EXPECT_EQ(json_target_code(dir_.string(), true), 62);
    EXPECT_EQ(get_report_output()["messages"].back()["blurb"],
              "json file cannot be written, " + dir_.string() + " is directory.");
    std::string missing = (dir_ / "nofolder" / "r.json").string();
    EXPECT_EQ(json_target_code(missing, false), 63);
    EXPECT_EQ(get_report_output()["messages"].back()["blurb"],
              "json file <" + missing + "> cannot be written.");
    EXPECT_FALSE(json_output());
}

// A report nobody could write leaves no placeholder; a written one stays.
TEST_F(LogTest, AReportNeverWrittenLeavesNoPlaceholder) {
    const fs::path target = dir_ / "r.json";
    EXPECT_EQ(json_target_code(target.string(), true), 0);
    EXPECT_EQ(read(target), "pending\n");
    drop_report_placeholder();
    EXPECT_FALSE(fs::exists(target));

    EXPECT_EQ(json_target_code(target.string(), true), 0);
    // Written behind the module's back, so it can only tell from the file itself that the
    // placeholder is gone and the file must stay.
    std::ofstream(target) << "{}";
    drop_report_placeholder();
    EXPECT_EQ(read(target), "{}");
}

TEST_F(LogTest, WrapperWritesTheReportAndReturnsTheResult) {
    fs::path target = dir_ / "r.json";
    int result = reporter_main(
        [&](const std::vector<std::string>& args) {
            command(args);
            set_json_out(target.string(), false);
            return 0;
        },
        {"a.csv"});
    EXPECT_EQ(result, 0);
    auto doc = pyjson::loads(read(target));
    EXPECT_EQ(doc["command"], ordered_json({"a.csv"}));
    EXPECT_LE(doc["session"]["start_time"].get<double>(), doc["session"]["end_time"].get<double>());
    // Holds only if nothing changes the document after the report is written; a message or time
    // added later would make the two differ.
    EXPECT_EQ(read(target), pyjson::dumps(get_report_output(), 2));
}

// Reads `path` (opened blocking) to its end on a thread of its own.
struct StreamReader {
    explicit StreamReader(const std::string& path)
        : thread([this, path] { text = testing_support::read_file(path); }) {}
    // The text may be read only after the thread has ended. Call this before the object goes away,
    // since destroying a std::thread that is still joinable terminates the program.
    std::string join() {
        thread.join();
        return text;
    }
    // Must stay declared before `thread`: the thread starts as soon as that member is built and
    // assigns to this string, which has to exist by then.
    std::string text;
    std::thread thread;
};

TEST_F(LogTest, AStreamGetsTheReportOnceAndNoPlaceholder) {
    // A FIFO, and a link to the pipe behind /proc/self/fd/N.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const fs::path link = dir_ / "L";
    fs::create_symlink("/proc/self/fd/" + std::to_string(pipe_fds[1]), link);
    // The link comes first and the FIFO second; each gets a new state, so each report is compared
    // with its own document.
    for (const fs::path& target : {link, fifo}) {
        log_scope_.renew();
        std::string got;
        if (target == fifo) {
            // The reader starts before the run because opening a FIFO for writing needs a reader
            // at the other end.
            StreamReader reader(fifo.string());
            EXPECT_EQ(reporter_main([&](const auto&) { set_json_out(target.string(), false); return 0; }, {}), 0);
            got = reader.join();
        } else {
            // Nobody reads during this run, so the report has to fit in the pipe's buffer.
            EXPECT_EQ(reporter_main([&](const auto&) { set_json_out(target.string(), false); return 0; }, {}), 0);
            ::close(pipe_fds[1]);
            char buf[4096];
            // read() returns 0 only when no write end is open, so without the close above this
            // loop would wait forever.
            for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        }
        // An exact match rules out both a leading "pending" line and a second copy of the report.
        EXPECT_EQ(got, pyjson::dumps(get_report_output(), 2)) << target;
    }
    // The stream was written through, not replaced by a regular file, and the link still stands.
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_symlink(link));
    ::close(pipe_fds[0]);
}

TEST_F(LogTest, WrapperNotesExitRequestsAndFailures) {
    // The wrapper lets the exit request pass on to its caller after noting it as a DEBUG record
    // whose level is the requested status.
    EXPECT_THROW(reporter_main([](const auto&) -> int { throw SystemExit(2); }, {}), SystemExit);
    auto rec = get_report_output()["messages"].back();
    EXPECT_EQ(rec["mtype"], "DEBUG");
    EXPECT_EQ(rec["blurb"], EXITING);
    EXPECT_EQ(rec["level"], 2);
    EXPECT_FALSE(get_session().contains("exit_code"));

    // An exit request without a status is recorded with a null level, while a keyboard interrupt
    // is recorded with 0.
    EXPECT_THROW(reporter_main([](const auto&) -> int { throw SystemExit(); }, {}), SystemExit);
    EXPECT_TRUE(get_report_output()["messages"].back()["level"].is_null());
    EXPECT_THROW(reporter_main([](const auto&) -> int { throw KeyboardInterrupt(); }, {}),
                 KeyboardInterrupt);
    EXPECT_EQ(get_report_output()["messages"].back()["level"], 0);

    std::ostringstream err;
    logging::ThreadStderr redirect(err);
    EXPECT_THROW(reporter_main([](const auto&) -> int { throw ValueError("boom"); }, {}),
                 ValueError);
    rec = get_report_output()["messages"].back();
    EXPECT_EQ(rec["mtype"], "ERROR");
    EXPECT_EQ(rec["blurb"], ABNORMAL_EXIT);
    EXPECT_EQ(rec["level"], 99);
    EXPECT_EQ(rec["err"], "boom");
    EXPECT_EQ(get_session()["exit_code"], 99);
    // The record of an escaped exception has type ERROR and sets "exit_code", but does not raise
    // the error counter.
    EXPECT_EQ(get_session()["errors"], 0);
    EXPECT_NE(err.str().find("vgf exiting abnormally with uncaught exception"), std::string::npos);
}

TEST_F(LogTest, WrapperEndsABrokenInvariantWith999NamingThePlace) {
    std::ostringstream err;
    logging::ThreadStderr redirect(err);
    // A failed VGF_ASSERT throws InternalError, which the wrapper records as 999, apart from the
    // 99 of other uncaught exceptions.
    EXPECT_THROW(reporter_main([](const auto&) -> int { VGF_ASSERT(false, "broken"); return 0; }, {}),
                 InternalError);
    auto rec = get_report_output()["messages"].back();
    EXPECT_EQ(rec["blurb"], ABNORMAL_EXIT);
    EXPECT_EQ(rec["level"], 999);
    EXPECT_EQ(rec["err"], "broken");
    EXPECT_EQ(get_session()["exit_code"], 999);
    EXPECT_NE(err.str().find("  File \""), std::string::npos) << err.str();
    // Only the end of the path is matched, as what precedes it depends on how the program was
    // built.
    EXPECT_NE(err.str().find("frame/log_test.cpp\", line "), std::string::npos) << err.str();
}

TEST_F(LogTest, WrapperReportsAReportFileItCannotWrite) {
    // The run's own status gives way to the report's failure, which is among the messages.
    fs::path target = dir_ / "r.json";
    const int result = reporter_main(
        [&](const auto&) {
            // The target passes its check while it is still a plain file; putting a directory in
            // its place makes the write at the run's end fail. The function's own result, 0, then
            // becomes 63.
            set_json_out(target.string());
            fs::remove(target);
            fs::create_directory(target);
            return 0;
        },
        {});
    EXPECT_EQ(result, 63);
    EXPECT_EQ(get_session()["exit_code"], 63);
    EXPECT_EQ(get_session()["messages"].back(),
              "Error writing json output [Errno 21] Is a directory: '" + target.string() + "'");
}

TEST_F(LogTest, AReportTooLargeToWriteLeavesNoPlaceholder) {
    // A file size limit refuses the report as a full disk would, even to root.
    fs::path target = dir_ / "r.json";
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ would kill the test program; when it is ignored, the write
    // fails with "File too large" instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    const int result = reporter_main(
        [&](const auto&) {
            set_json_out(target.string());
            EXPECT_EQ(read(target), "pending\n");
            struct rlimit small = saved;
            // Set only after the placeholder, which is shorter than 64 bytes, is in place, so the
            // report is what hits the limit. Only the soft limit is lowered, which lets the
            // process raise it again afterwards.
            small.rlim_cur = 64;
            setrlimit(RLIMIT_FSIZE, &small);
            return 0;
        },
        {"a long enough command line to pass the limit of sixty-four bytes"});
    // The limit holds for the whole process, so it is lifted before the checks and any later test
    // write files.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, 63);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_NE(get_session()["messages"].back().get<std::string>().find("File too large"), std::string::npos);
}

// Memory that runs out while the report is written ends the run as out of
// memory: the report is written once more and says so, or, when even the
// memory set aside at start does not make room for it, no placeholder stays.
// LogTest.DISABLED_ReportOutOfMemoryProbe runs only in a fresh child copy of
// this program (so it is disabled, and the parent asks for it by name): under
// an address-space limit that leaves VGF_TEST_ROOM_MIB beside a report with a
// 16 MiB text, which takes about three times that to write (the text and its
// growing buffer), it writes VGF_TEST_REPORT and prints what came of it.
TEST_F(LogTest, DISABLED_ReportOutOfMemoryProbe) {
    const char* room = std::getenv("VGF_TEST_ROOM_MIB");
    const char* target = std::getenv("VGF_TEST_REPORT");
    if (!room || !target) GTEST_SKIP() << "runs in a child process";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Large blocks come from the system each time, so that the limit holds them.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    out_of_memory::install();
    // Made before the limit is set and moved into the session below; a copy there would take
    // another 16 MiB.
    std::string big(16 * kMiB, 'a');
    struct rlimit saved {};
    getrlimit(RLIMIT_AS, &saved);
    // With VGF_TEST_FILL the run takes all memory left before it ends (the
    // memory set aside at start given back on the way), so its end finds none.
    std::vector<std::unique_ptr<char[]>> filled;
    // Room for the pointers is taken now, so that emplace_back never has to grow the vector under
    // the limit. The capacity also bounds the filling loop.
    filled.reserve(1 << 20);
    const int result = reporter_main(
        [&](const auto&) {
            set_json_out(target);
            get_session()["text"] = std::move(big);
            // The first number in statm is the process's total size in pages. The limit becomes
            // that size in bytes plus the room asked for, so memory already mapped does not use up
            // the room.
            std::ifstream statm("/proc/self/statm");
            std::size_t pages = 0;
            statm >> pages;
            struct rlimit low = saved;
            low.rlim_cur = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + std::stoul(room) * kMiB;
            setrlimit(RLIMIT_AS, &low);
            const char* fill = std::getenv("VGF_TEST_FILL");
            // The parent passes an empty text for cases without filling, so empty counts the same
            // as unset.
            if (!fill || !*fill) return 0;
            // Each size is taken until allocation fails, then a quarter of it is tried: 1 MiB, 256
            // KiB and so on down to 16 bytes, so that even small gaps are used up.
            for (std::size_t block = kMiB; block >= 16; block /= 4)
                try {
                    while (filled.size() < filled.capacity()) filled.emplace_back(new char[block]);
                } catch (const std::bad_alloc&) {
                }
            if (std::string(fill) == "throw") throw std::bad_alloc();
            return 0;
        },
        {});
    // Gives the memory back before the result is printed and the report parsed, both of which
    // allocate.
    filled.clear();
    setrlimit(RLIMIT_AS, &saved);
    // The parent looks for this marker and compares the rest of the line, so its wording has to
    // match the expected texts there.
    std::cout << "PROBE " << result << " ";
    if (!fs::exists(target)) {
        std::cout << "no report\n";
    } else {
        const auto report = pyjson::loads(read(target));
        const auto& messages = report["session"]["messages"];
        std::cout << pyjson::dumps(report["session"]["exit_code"]) << " "
                  << (messages.empty() ? "no message" : messages.back().get<std::string>()) << "\n";
    }
}

TEST_F(LogTest, MemoryRunningOutWhileTheReportIsWrittenEndsTheRun) {
    if (!testing_support::kFailedAllocationsThrow) GTEST_SKIP() << testing_support::kNoFailedAllocations;
    // Writing the report takes about 48 MiB, three times its 16 MiB text. With 44 MiB the first
    // try fails, and the memory set aside at start makes the second succeed with the out-of-memory
    // message. With 8 MiB both fail and the file is removed. The filling cases use up the
    // set-aside memory as well, so 44 MiB ends the same way. The status is 53 throughout.
    const struct {
        const char* room;  // MiB
        const char* want;  // the status, and what the report file holds
        const char* fill;  // "end": the run leaves no memory for its end; "throw": and then fails for memory
    } cases[] = {{"44", "53 53 Error: The run ran out of memory.", ""},
                 {"8", "53 no report", ""},
                 {"44", "53 no report", "end"},
                 {"44", "53 no report", "throw"}};
    const fs::path target = dir_ / "r.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        // A report left by the case before would otherwise pass for this one's.
        fs::remove(target);
        const auto run = testing_support::run_program(
            {program_file(), "--gtest_filter=LogTest.DISABLED_ReportOutOfMemoryProbe",
             "--gtest_also_run_disabled_tests"},
            "", "", {{"VGF_TEST_ROOM_MIB", c.room}, {"VGF_TEST_REPORT", target.string()}, {"VGF_TEST_FILL", c.fill}});
        const std::size_t probe = run.out.find("PROBE ");
        ASSERT_NE(probe, std::string::npos) << run.out << run.err;
        // Skips the six characters of the marker and stops at the line's end: "PROBE 53 no report"
        // yields "53 no report". The test framework's own output surrounds that line.
        EXPECT_EQ(run.out.substr(probe + 6, run.out.find('\n', probe) - probe - 6), c.want);
    }
}

TEST_F(LogTest, WrapperWritesToStdoutAfterTheMessages) {
    testing::internal::CaptureStdout();
    reporter_main(
        [](const auto&) {
            // Stream names are matched without regard to letter case, so this means standard
            // output and not a file called "Stdout".
            set_json_out("Stdout");
            return 3;
        },
        {});
    std::string out = testing::internal::GetCapturedStdout();
    // The captured text has to be the report and nothing else, so other output on this stream
    // would fail the test.
    EXPECT_EQ(out, pyjson::dumps(get_report_output(), 2));
}

}  // namespace
}  // namespace vgf::log
