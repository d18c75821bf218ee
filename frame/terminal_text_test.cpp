#include "frame/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vgf::terminal_text;

TEST(TerminalText, ControlCharactersAreShownEscapedAndAllElseKept) {
    using namespace std::string_literals;
    const struct {
        std::string in, shown;
    } cases[] = {
        {"plain text, 3.5% \\x1b stays", "plain text, 3.5% \\x1b stays"},
        {"two\nlines\tand a tab", "two\nlines\tand a tab"},
        {"\x1b]0;TITLE\x07", "\\x1b]0;TITLE\\x07"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"over\rwrite\b\x7f", "over\\x0dwrite\\x08\\x7f"},
        {"nul\0end"s, "nul\\x00end"},
        // C1 controls as UTF-8, and the first and last code points beside them.
        {"\xc2\x9b" "31m \xc2\x85 \xc2\x80", "\\x9b31m \\x85 \\x80"},
        {"\xc2\x7f \xc2\xa0 \xdf\xbf", "\\xc2\\x7f \xc2\xa0 \xdf\xbf"},
        // Well-formed characters of every length stay.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes outside well-formed UTF-8: lone 8-bit controls, stray and
        // cut sequences, overlong forms, surrogates, past U+10FFFF.
        {"\x9b" "2J \x80 \xff", "\\x9b2J \\x80 \\xff"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\xc0\x9b \xe0\x80\x9b \xf0\x80\x80\x9b", "\\xc0\\x9b \\xe0\\x80\\x9b \\xf0\\x80\\x80\\x9b"},
        {"\xed\xa0\x80 \xf4\x90\x80\x80", "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal_text(c.in), c.shown) << c.in;
}

}  // namespace
