/*
 * Checks the driver's small texts through what a run shows of them: values stored in the log
 * session, the generated comment header and the report's messages. The fixture renews the log
 * state before each test, because estimates and messages land in a session reached through free
 * functions. The header is checked twice, as exact lines and by running Python on it, and the word
 * escaping it relies on has a table of its own.
 */
#include "driver/text_helpers.h"

#include <gtest/gtest.h>

#include <regex>

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "frame/version.h"

namespace vgf::driver {
namespace {

class TextHelpersTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override { log_scope_.renew(); }
};

TEST_F(TextHelpersTest, TimeEstimateBounds) {
    // Cases come in pairs around each limit: 9999 is still "a few seconds" and 10000 already "less
    // than a minute". The last count exceeds 32 bits, so a narrowed argument would show.
    const std::vector<std::pair<int64_t, std::string>> cases{
        {0, "a few seconds"},        {9999, "a few seconds"},
        {10000, "less than a minute"}, {999999, "less than a minute"},
        {1000000, "a few minutes"},  {9999999, "a few minutes"},
        {10000000, "hours"},         {5000000000LL, "hours"},
    };
    for (const auto& [n, text] : cases) {
        log_scope_.renew();
        estimateMETime(n);
        EXPECT_EQ(log::get_session_value("estimate_decision_tree"),
                  log::Json({{"prime_time_estimate", text}}))
            << n;
    }
}

TEST_F(TextHelpersTest, EstimatesAccumulatePerVerb) {
    estimateMETime(500);
    estimateMETime(1000000);
    // The second "prime" estimate replaces the first. Comparing dumped text also fixes the key
    // order, with "prime" before "train".
    EXPECT_EQ(log::get_session_value("estimate_decision_tree").dump(),
              R"({"prime_time_estimate":"a few minutes"})");
    estimateMETime(20000, "train");
    EXPECT_EQ(log::get_session_value("estimate_decision_tree").dump(),
              R"({"prime_time_estimate":"a few minutes","train_time_estimate":"less than a minute"})");
}

TEST_F(TextHelpersTest, HeaderLines) {
    const std::string header =
        get_header(clock_seconds() - 65.5, {"veltrane", "data.csv", "-target", "class"});
    const auto lines = testing_support::split_lines(header);
    ASSERT_EQ(lines.size(), 3u) << header;
    EXPECT_EQ(lines[0], "# Output of Veltrane " + VgfVersion::get_version() + ".");
    EXPECT_EQ(lines[1], "# Invocation: veltrane data.csv -target class");
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(R"(# Total compiler execution time: 0:01:05\.[5-9]\d\. Finished on: )"
                             R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d-\d{4} )"
                             R"(\d\d:\d\d:\d\d\.)")))
        << lines[2];
    EXPECT_NE(header.back(), '\n');
}

TEST_F(TextHelpersTest, CommentSafeWords) {
    // The explicit length 5 keeps the NUL inside the string. The bytes c2 85 are valid UTF-8 for
    // one control character, hence a single \x85. Backslashes are not doubled, so the escaping
    // cannot be undone.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "plain"},
        {"a\nimport os", "a\\nimport os"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[2K\x7f", "\\x1b[2K\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad\xff\xc3", "bad\\xff\\xc3"},
        {"\xc2\x85next", "\\x85next"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [word, safe] : cases) EXPECT_EQ(comment_safe_word(word), safe);
}

// No invocation word can end its comment line or break the predictor's source.
TEST_F(TextHelpersTest, HeaderStaysACommentInGeneratedSource) {
    const std::string header = get_header(
        clock_seconds(), {"veltrane", "x.csv\nprint('escaped')", "a\rprint('cr')",
                          "\xff\xfe", "\x0c\x0b", "t\xc2\x85z", "caf\xc3\xa9"});
    EXPECT_EQ(testing_support::split_lines(header).size(), 3u);
    // The caller supplies the line end after the header. A word that broke out of its comment
    // would print an extra line or stop Python from parsing the source.
    const auto out = testing_support::run_reference_python(header + "\nprint('ok')\n");
    EXPECT_EQ(out, std::vector<std::string>{"ok"});
}

TEST_F(TextHelpersTest, FinishMeasureOnlyEndsNormallyWithoutAMessage) {
    log::note("before");
    EXPECT_THROW(finish_measure_only(), VeltraneExit);
    const auto& messages = log::get_report_output()["messages"];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["blurb"], "before");
}

}  // namespace
}  // namespace vgf::driver
