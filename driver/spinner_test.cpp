/*
 * Checks the spinner's text functions directly and its steps through captured output and log
 * records. The fixture gives each test its own log state and DriverContext, points the console at
 * a LockedSink and starts with the terminal flag off; use_terminal() turns it on for steps built
 * afterwards. Tests with a drawing thread wait on the sink for text instead of sleeping. Final
 * text is read after the step's scope closes, since the destructor joins the thread.
 */
#include "driver/spinner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "driver/options.h"
#include "driver/run_context_test_support.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "frame/test_support.h"

namespace vgf::driver {
namespace {

using Clock = std::chrono::system_clock;

// Debug records of every logger.
struct LogCapture : logging::Handler {
    std::mutex m;
    std::vector<logging::Record> records;
    void emit(const logging::Record& r) override {
        std::lock_guard lock(m);
        records.push_back(r);
    }
    // Compares the level and the whole message, so "Cleaning..." does not match "Cleaning...
    // done".
    bool has(int level, const std::string& message) {
        std::lock_guard lock(m);
        for (const auto& r : records)
            if (r.level == level && r.message == message) return true;
        return false;
    }
};

// Standard output as the drawing thread sees it: every write under a lock, so
// the test can read, or wait for more text, while the thread draws.
class LockedSink : public std::streambuf {
public:
    std::string text() {
        std::lock_guard lock(m_);
        return text_;
    }
    // Bounded, so that a thread that never draws fails instead of hanging.
    bool wait_longer_than(std::size_t size) {
        std::unique_lock lock(m_);
        // Text already there counts: the wait returns true at once when enough was written before
        // the call.
        return grew_.wait_for(lock, std::chrono::seconds(10), [&] { return text_.size() > size; });
    }

protected:
    int_type overflow(int_type c) override {
        // An eof argument carries no character; not_eof reports success without adding to the
        // text.
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        std::lock_guard lock(m_);
        text_ += static_cast<char>(c);
        grew_.notify_all();
        return c;
    }
    // Appends a whole block under one lock, so a reader does not see half of a multi-byte glyph
    // written as one block.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(m_);
        text_.append(s, static_cast<std::size_t>(n));
        grew_.notify_all();
        return n;
    }

private:
    std::mutex m_;
    std::condition_variable grew_;
    std::string text_;
};

class SpinnerTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    DriverContext driver_;  // this test's spinner, probes and temporary files
    void SetUp() override {
        log_scope_.renew();
        // Steps log at debug level; with a higher root level the capture would miss their start
        // and done lines.
        logging::root().set_level(logging::DEBUG);
        logging::root().add_handler(capture);
        set_console_out(&out, false);
    }
    // A step reads the terminal flag when it is built, so this has to come before the step to get
    // a drawing thread.
    void use_terminal() { set_console_out(&out, true); }
    // Waits until the drawing thread has drawn its first glyph.
    void wait_for_glyph(const std::string& prefix) {
        // A failed ASSERT leaves just this helper, and the calling test goes on to its own checks.
        ASSERT_TRUE(sink.wait_longer_than(prefix.size())) << "no glyph drawn";
    }
    log::Json durations() { return log::get_session_value("durations"); }

    std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
    LockedSink sink;
    std::ostream out{&sink};
};

// Covers the cut of fractions, the skipping of units with no count and both meanings of m: 60
// seconds and 2592000 seconds each print as 1m.
TEST(SpinnerText, FormatDurationExact) {
    const std::vector<std::pair<double, std::string>> cases{
        {0.5, "< 1s"},          {0.0, "< 1s"},          {-5.0, "< 1s"},
        {1.0, "1s"},            {1.7, "1s"},            {60, "1m"},
        {61, "1m 1s"},          {90.9, "1m 30s"},       {3601, "1h 1s"},
        {86399.99, "23h 59m 59s"}, {93991, "1d 2h 6m 31s"}, {2592000, "1m"},
        {31536061, "1y 1m 1s"},    {31536000 + 2592000 + 86400 + 3600 + 60 + 1, "1y 1m 1d 1h 1m 1s"},
        {std::nan(""), "--------"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(Spinner::formatDurationExact(seconds), text) << py_repr(seconds);
}

TEST(SpinnerText, FormatDurationOfNoNumberLogsTheWarningLine) {
    testing_support::LogScope log_scope;
    auto capture = std::make_shared<LogCapture>();
    logging::root().add_handler(capture);
    EXPECT_EQ(Spinner::formatDurationExact(std::nan("")), "--------");
    EXPECT_TRUE(capture->has(logging::WARNING, "formatTime timestamp error 'nan'"));
}

// Decimals are cut, not rounded (0.004 gives .00), and are absent for whole seconds. Negative
// spans borrow days: -90000 is -2 days plus 82800 seconds, which is 23:00:00.
TEST(SpinnerText, SecondsToStr) {
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0:00:00"},          {5, "0:00:05"},          {5.123456, "0:00:05.12"},
        {5.999999, "0:00:05.99"}, {0.004, "0:00:00.00"},  {3725.5, "1:02:05.50"},
        {90061.25, "1 day, 1:01:01.25"}, {200000, "2 days, 7:33:20"}, {-1, "-1 day, 23:59:59"},
        {65.5, "0:01:05.50"},    {-90000, "-2 days, 23:00:00"},
    };
    for (const auto& [elapsed, text] : cases) EXPECT_EQ(seconds_to_str(elapsed), text) << elapsed;
}

// Half-microsecond ties and float noise against the host's own time spans.
TEST(SpinnerText, SecondsToStrAgreesWithTheHost) {
    const std::vector<double> values{0.0000005, 0.0000015, 0.0000025, 1.0000035, 2.675, 0.1 + 0.2,
                                     59.999999, 59.9999995, 86399.9999996, -0.0000005,
                                     -2.5, 123456.789012, 1e-7, 7.0000125};
    std::string script = "import datetime\nfor v in [";
    for (double v : values) script += py_repr(v) + ",";
    // The script cuts Python's text the way seconds_to_str does, five characters from the seconds,
    // so the lines compare directly.
    script +=
        "]:\n    s = str(datetime.timedelta(seconds=v)).split(':')\n"
        "    print(':'.join(s[:2]) + ':' + s[2][:5])\n";
    const auto expected = testing_support::run_reference_python(script);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(seconds_to_str(values[i]), expected[i]) << py_repr(values[i]);
}

TEST(SpinnerText, CalculateDurationSecCountsMicrosecondsBothWays) {
    const Clock::time_point then = Clock::time_point{} + std::chrono::hours(24 * 400);
    // 49 hours go past one day, and the odd last microsecond shows that none is lost on the way to
    // a double.
    const auto later = then + std::chrono::hours(49) + std::chrono::microseconds(1500001);
    EXPECT_DOUBLE_EQ(Spinner::calulate_duration_sec(later, then), 49 * 3600 + 1.500001);
    EXPECT_DOUBLE_EQ(Spinner::calulate_duration_sec(then, later), -(49 * 3600 + 1.500001));
}

TEST(SpinnerText, DurationKey) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Pre-training measurements...", "pre-training_measurements"},
        {"Compiling DT predictor...", "compiling_dt_predictor"},
        {"Splitting into training and validation...", "splitting_into_training_and_validation"},
        {"A.b C", "ab_c"},
    };
    for (const auto& [msg, key] : cases) EXPECT_EQ(Spinner::duration_key(msg), key);
}

TEST_F(SpinnerTest, SilentStepWritesNothingButLogsAndRecordsItsDuration) {
    const auto before = Clock::now();
    {
        // No verbosity was set: the test relies on a new DriverContext being silent.
        Spinner step("Cleaning...");
        EXPECT_GE(step.start_time(), before);
        EXPECT_LE(step.start_time(), Clock::now());
        use_terminal();  // silent wins over a terminal
    }
    EXPECT_EQ(sink.text(), "");
    EXPECT_TRUE(capture->has(logging::DEBUG, "Cleaning..."));
    EXPECT_TRUE(capture->has(logging::DEBUG, "Cleaning... done"));
    const log::Json d = durations();
    ASSERT_TRUE(d.is_object());
    ASSERT_TRUE(d.contains("cleaning"));
    EXPECT_TRUE(d["cleaning"].is_number_float());
    EXPECT_GE(d["cleaning"].get<double>(), 0.0);
}

TEST_F(SpinnerTest, VerboseStepOnAFileWritesOnlyTheMessageAndCarriageReturn) {
    // Without a terminal no drawing thread starts, and the destructor writes a last line just for
    // a step that has one, so even level 2 prints no done line.
    for (int level : {1, 2}) {
        Spinner::set_verbose_level(level);
        { Spinner step("Cleaning..."); }
    }
    EXPECT_EQ(sink.text(), "Cleaning...\rCleaning...\r");
}

TEST_F(SpinnerTest, TerminalAtVerbosityOneClearsTheLine) {
    Spinner::set_verbose_level(1);
    use_terminal();
    {
        Spinner step("Cleaning...", 0.01);
        wait_for_glyph("Cleaning...\r");
    }
    // The step's scope has closed, so its thread is joined and the text is complete.
    const std::string text = sink.text();
    ASSERT_EQ(text.rfind("Cleaning...\r\u28FE", 0), 0u) << testing_support::hex(text);
    const std::string tail = " \x1b[2K";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Between them only pixel glyphs and backspaces, each glyph taken back.
    std::string middle = text.substr(12, text.size() - 12 - tail.size());
    // The 12 bytes skipped at the front are the 11 of "Cleaning..." and the carriage return.
    int glyphs = 0, backspaces = 0;
    // A backspace is one byte; a pixel glyph is three bytes of UTF-8 starting with 0xE2, hence the
    // step of 3.
    for (std::size_t i = 0; i < middle.size();) {
        if (middle[i] == '\b') {
            ++backspaces, ++i;
        } else {
            ASSERT_EQ(static_cast<unsigned char>(middle[i]), 0xE2) << testing_support::hex(middle);
            ++glyphs, i += 3;
        }
    }
    // The counts match because the last glyph is taken back either by the thread or by the
    // destructor's cleanup.
    EXPECT_EQ(glyphs, backspaces);
    EXPECT_EQ(text.find("done"), std::string::npos);
}

TEST_F(SpinnerTest, TerminalAtVerbosityTwoWritesTheDoneLineAlsoOnAnException) {
    Spinner::set_verbose_level(2);
    use_terminal();
    // Unwinding runs the step's destructor, which is what writes the done line and records the
    // duration.
    EXPECT_THROW(
        {
            Spinner step("Compiling DT predictor...", 0.01, "no such set");
            wait_for_glyph("Compiling DT predictor...\r");
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    const std::string text = sink.text();
    // An unknown set draws from the plain spinner glyphs.
    EXPECT_EQ(text.rfind("Compiling DT predictor...\r-", 0), 0u) << text;
    const std::string done = "Compiling DT predictor... done. < 1s\n";
    ASSERT_GE(text.size(), done.size());
    EXPECT_EQ(text.substr(text.size() - done.size()), done);
    EXPECT_TRUE(durations().contains("compiling_dt_predictor"));
}

TEST_F(SpinnerTest, SameMessageTwiceKeepsTheLaterDuration) {
    log::session("durations", log::Json{{"other", 1.5}});
    { Spinner step("Cleaning..."); }
    log::Json d = durations();
    d["cleaning"] = 1234.5;  // a long first step
    log::session("durations", d, true);
    { Spinner step("Cleaning..."); }
    d = durations();
    // These are "cleaning" and "other": the second step replaced its key instead of adding one.
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d["other"], 1.5);
    EXPECT_LT(d["cleaning"].get<double>(), 1234.5);
}

// The printed field leaves out the step's own message, which the test adds for verbosity 1 and up.
struct AskCase {
    int verbosity;
    bool always_yes;
    bool input_is_terminal;
    std::string input;
    bool answer;
    std::string printed;
    std::size_t left_unread;  // bytes of the input not read
};

TEST_F(SpinnerTest, Ask) {
    const std::string q = "Overwrite?";
    const std::string not_asked = " no (specify -y or run in an interactive terminal)\n";
    {  // the option named there is the command line's yes switch
        // Cuts out the word after "specify " up to the next blank, here -y, and parses it as a
        // real option, so the hint and the command line cannot drift apart unnoticed.
        const size_t from = not_asked.find("specify ") + 8;
        const std::string named = not_asked.substr(from, not_asked.find(' ', from) - from);
        std::ostringstream out, err;
        EXPECT_TRUE(run_argparse({"data.csv", named}, out, err).yes) << named;
    }
    // The rows show the order of the checks: always_yes beats silence, silence beats a terminal
    // input, and input that is not a terminal is not read. Rows answered without reading leave
    // their 2 bytes; "Yes\nmore\n" leaves the 5 of "more\n".
    const std::vector<AskCase> cases{
        {0, true, true, "n\n", true, "", 2},
        {1, true, true, "n\n", true, q + " yes\n", 2},
        {0, false, true, "y\n", false, "", 2},
        {1, false, true, "y\n", true, q, 0},
        {1, false, true, "Yes\nmore\n", true, q, 5},
        {1, false, true, "yup\n", true, q, 0},
        {1, false, true, "n\n", false, q, 0},
        {1, false, true, "\n", false, q, 0},
        {1, false, true, " y\n", false, q, 0},
        {1, false, true, "", false, q, 0},
        {1, false, false, "y\n", false, q + not_asked, 2},
    };
    for (const AskCase& c : cases) {
        SCOPED_TRACE("input '" + c.input + "' verbosity " + std::to_string(c.verbosity));
        Spinner::set_verbose_level(c.verbosity);
        Spinner::set_always_yes(c.always_yes);
        std::istringstream in(c.input);
        set_console_in(&in, c.input_is_terminal);
        LockedSink local;
        std::ostream local_out(&local);
        set_console_out(&local_out, false);
        bool answer = false;
        {
            Spinner step("Step");
            answer = step.ask(q);
        }
        EXPECT_EQ(answer, c.answer);
        const std::string prefix = c.verbosity >= 1 ? "Step\r" : "";
        EXPECT_EQ(local.text(), prefix + c.printed);
        in.clear();
        // Collects what ask() left in the buffer; getline takes the newline along with the line,
        // so a single line that was read leaves 0.
        const std::string rest(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(rest.size(), c.left_unread);
    }
}

TEST_F(SpinnerTest, AskOnATerminalKeepsDrawingAfterTheQuestion) {
    Spinner::set_verbose_level(1);
    use_terminal();
    std::istringstream in("y\n");
    set_console_in(&in, true);
    Spinner step("Step", 0.01);
    wait_for_glyph("Step\r");
    EXPECT_TRUE(step.ask("Go?"));
    // text() gives up the sink's lock before the wait takes it. Growth after the answer shows that
    // ask() lifted the silence it put on the thread.
    EXPECT_TRUE(sink.wait_longer_than(sink.text().size())) << "no drawing after the question";
}

}  // namespace
}  // namespace vgf::driver
