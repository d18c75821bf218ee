// Field conversion and type flags of the cleaner.
#include <gtest/gtest.h>

#include <utility>

#include "cleaning/cleaning.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/pyformat.h"
#include "frame/test_support.h"

namespace vgf::cleaning {
namespace {

// Several tests read the critical exit code kept by the log, so its state is renewed before each
// test and nothing carries over from the one before.
class CleaningFields : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override { log_scope_.renew(); }
};

TEST_F(CleaningFields, ConvertField) {
    // Number texts come back in the form of Python's repr of a float, other texts as a decimal
    // checksum. Quotes are dropped before the number is read but commas are not: 1"5 becomes 15.0,
    // while 1,5 is no number and is coded as the text 15. The empty text gives "0", its checksum,
    // and not "0.0".
    const std::vector<std::pair<std::string, std::string>> cases = {
        // code texts: CRC-32 of the text without " , ( ) '
        {"abc", "891568578"},
        {"(abc)", "891568578"},
        {"\"abc\"", "891568578"},
        {"'abc'", "891568578"},
        {"a,b", code_text("ab")},
        {"1,5", code_text("15")},
        {"0x10", code_text("0x10")},
        {"", "0"},
        {"red", "4200685455"},
        {"blue", "2654390964"},
        {"x", "2363233923"},
        // number texts
        {"3", "3.0"},
        {" 2", "2.0"},
        {"1e3", "1000.0"},
        {"1_000", "1000.0"},
        {"-0", "-0.0"},
        {"1e16", "1e+16"},
        {"1e15", "1000000000000000.0"},
        {"0.00001", "1e-05"},
        {"0.0001", "0.0001"},
        {"1.5e-05", "1.5e-05"},
        {"12345678901234567890", "1.2345678901234567e+19"},
        {"0.1", "0.1"},
        {"5e-324", "5e-324"},
        {"'7'", "7.0"},
        {"\"7\"", "7.0"},
        {"1\"5", "15.0"},
        {"\xd9\xa3", "3.0"},  // ARABIC-INDIC DIGIT THREE
        {"5.", "5.0"},
        {".5", "0.5"},
        {"1 2", code_text("1 2")},
        {"12abc", code_text("12abc")},
    };
    for (const auto& [field, text] : cases) EXPECT_EQ(convert_field(field), text) << field;
}

// The number reading rule is the host's float(), fast path included.
TEST_F(CleaningFields, ReadNumberMatchesReference) {
    // Mixes accepted spellings with near misses such as "1__0" and "infin". Some literals are
    // split, as in "\x1c" "8", because the hex escape would otherwise take in the digit after it.
    const std::vector<std::string> texts = {
        "1", " -2.5e3 ", "+.5", "5.", ".", "e5", "1e", "1_000", "1__0", "_1", "1_", "inf", "-Infinity",
        "  iNfInItY", "nan", "+NaN", "infin", "in", "0x10", "1,5", "abc", "", "   ", "\t7\n",
        "\x1c" "8\x1f", "\xd9\xa3", "\xe3\x80\x80" "9", "1e400", "-1e-400", "12abc", "fan", "tiny", "--1",
        "1-", "1 2", "yen"};
    std::vector<std::string> lines;
    // The texts travel as hex because some hold tabs, line breaks or nothing at all, which would
    // not survive being passed one per line.
    for (const auto& t : texts) lines.push_back(testing_support::hex(t));
    const auto expected = testing_support::run_reference_python(R"(
import sys
for line in open(sys.argv[1]):
    t = bytes.fromhex(line.strip()).decode()
    try:
        print(repr(float(t)))
    except ValueError:
        print("-")
)",
                                                                  lines);
    // The loop below indexes expected by the position in texts, so a differing length has to stop
    // the test here.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto v = read_number(texts[i]);
        // Comparing the printed forms lets nan match nan and tells -0.0, the result of "-1e-400",
        // from 0.0. A refused text is "-" on both sides, which is not the repr of any float.
        EXPECT_EQ(v ? py_repr(*v) : "-", expected[i]) << testing_support::hex(texts[i]);
    }
}

TEST_F(CleaningFields, NanEndsTheRunWith107) {
    for (const char* field : {"nan", "NaN", "NAN", "-nan", "'nan'", " nan "}) {
        // The exception is caught by hand because its exit code and message are checked too;
        // ADD_FAILURE reports a field that converts without throwing.
        try {
            convert_field(field);
            ADD_FAILURE() << field << " converted";
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.exit_code, 107) << field;
            EXPECT_EQ(e.message(), "Error: The data cannot contain NaNs.");
        }
    }
    // The code must also be recorded in the log state, not only carried by the exception.
    EXPECT_EQ(log::get_critical_exit_code(), 107);
}

// Infinite numbers, however spelled, are refused as NaN is.
TEST_F(CleaningFields, InfinityEndsTheRunWith107) {
    // 1e400 is too large for a double and reads as infinity, so it gets this message and not the
    // one about the largest value.
    for (const char* field : {"inf", "-inf", "Infinity", "-INFINITY", "1e400", "-1e400", "'inf'", " +Inf "}) {
        try {
            convert_field(field);
            ADD_FAILURE() << field << " converted";
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.exit_code, 107) << field;
            EXPECT_EQ(e.message(), "Error: The data cannot contain infinite values.") << field;
        }
    }
    EXPECT_EQ(log::get_critical_exit_code(), 107);
    // Texts that merely contain "inf" pass.
    EXPECT_EQ(convert_field("info"), code_text("info"));
}

// Numbers up to half the largest 32-bit float pass; beyond it they end the run
// as infinities do, naming the bound.
TEST_F(CleaningFields, NumbersBeyondTheBoundEndTheRunWith107) {
    EXPECT_EQ(kLargestValue, 1.7014117331926443e+38);
    // The bound is inclusive for both signs: the exact value passes, and the first refused values
    // below differ from it only in the last digit.
    const std::pair<const char*, const char*> inside[] = {{"1.7014117331926443e38", "1.7014117331926443e+38"},
                                                          {"-1.7014117331926443e+38", "-1.7014117331926443e+38"},
                                                          {"'1e38'", "1e+38"}};
    for (const auto& [field, text] : inside) EXPECT_EQ(convert_field(field), text) << field;
    // 9e307 and -1.797e308 are still finite doubles, so they must be refused by the bound and not
    // as infinities.
    for (const char* field : {"1.7014117331926445e38", "-1.7014117331926445e38", "3.4028234663852886e38", "9e307",
                              "-1.797e308", "'2e38'"}) {
        try {
            convert_field(field);
            ADD_FAILURE() << field << " converted";
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.exit_code, 107) << field;
            EXPECT_EQ(e.message(), "Error: The data cannot contain numbers larger in magnitude than "
                                   "1.7014117331926443e+38 (half the largest 32-bit float).")
                << field;
        }
    }
}

TEST_F(CleaningFields, IsNumericAndMissingFlags) {
    // Being numeric is wider than being convertible: infinities and the overflowing 1E400 count as
    // numeric here although convert_field refuses them, while nan does not count.
    for (const char* yes : {"inf", "-Infinity", " 4 ", "'3'", "1e3", "1_0", "5.", ".5", "-0", "+1e-5", "1E400"})
        EXPECT_TRUE(is_numeric(yes)) << yes;
    for (const char* no : {"nan", "abc", "", "1,5", "1__0", "_1", ".", "-", "+", "1e", "e5", "1.2.3", "--1", "1e+",
                           "-.", "1-"})
        EXPECT_FALSE(is_numeric(no)) << no;

    // Surrounding spaces and quotes are ignored, but letter case is not: "NA" and "na" are markers
    // and "nA" is none, just as "None" is one and "none" is not. "nan" is no marker either.
    for (const char* marker : {"", "  ", "NA", "na", " 'NA' ", "\"?\"", "N/A", "n/a", "#N/A", "<NA>", "NULL", "null",
                               "Null", "None"})
        EXPECT_TRUE(missing_marker(marker)) << marker;
    for (const char* value : {"0", "nan", "NAN", "nA", "none", "None of", "N/A/", "-", "??", "abc"})
        EXPECT_FALSE(missing_marker(value)) << value;

    // A field is marked only under a true flag: "x" is, the empty text under false is not. The
    // result is as long as the fields, so surplus flags are ignored, but a field without a flag
    // raises IndexError.
    EXPECT_EQ(missing_value_idxs({"1", "x", ""}, {true, true, false}),
              (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(missing_value_idxs({}, {true}).empty());
    EXPECT_EQ(missing_value_idxs({"a"}, {true, false, true}), std::vector<bool>{true});
    EXPECT_THROW(missing_value_idxs({"1", "2"}, {true}), IndexError);
}

TEST_F(CleaningFields, CharacterFiltersAndLabels) {
    // The two filters differ on the same input: the first also drops commas and parentheses, the
    // second only the quotes of both kinds.
    EXPECT_EQ(remove_bad_chars("\"a,(b)'c\""), "abc");
    EXPECT_EQ(remove_quotes("\"a,(b)'c\""), "a,(b)c");
    // Labels lose spaces and quotes at their ends only, in any mixture. The apostrophe inside
    // "it's" stays, and so do tabs.
    EXPECT_EQ(strip_label(" \" cat\"  "), "cat");
    EXPECT_EQ(strip_label("\"it's\""), "it's");
    EXPECT_EQ(strip_label("\tcat\t"), "\tcat\t");
    EXPECT_EQ(strip_label("'\" '"), "");
}

TEST_F(CleaningFields, CodeTextMatchesZlibReference) {
    // The doubled backslash leaves the escape for Python to read. Encoding there yields the bytes
    // c3 a9 that the C++ literal below spells out, so both checksums run over the same UTF-8 text.
    const auto out = testing_support::run_reference_python(
        "import zlib\nfor t in ['abc', '', 'caf\\u00e9', 'Adelie']: print(zlib.crc32(t.encode()))\n");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(code_text("abc"), out[0]);
    EXPECT_EQ(code_text(""), out[1]);
    EXPECT_EQ(code_text("caf\xc3\xa9"), out[2]);
    EXPECT_EQ(code_text("Adelie"), out[3]);
}

TEST_F(CleaningFields, ManualClassMappingParse) {
    EXPECT_EQ(parse_class_mapping("{}"), std::nullopt);
    EXPECT_EQ(parse_class_mapping(R"({"b": 1, "a\"q\\": 0})"),
              (ClassMapping{{"b", 1}, {"a\"q\\", 0}}));
    // The values must be the integers from 0 up to one less than the number of classes, each used
    // once. These break that by a missing 0, a repeat, a gap, a negative number, a value of
    // another type, or a top level that is no object.
    for (const char* bad : {R"({"a": 1})", R"({"a": 0, "b": 0})", R"({"a": 0, "b": 2})",
                            R"({"a": 0.0})", R"({"a": "0"})", R"({"a": true})", "[0]",
                            R"({"a": -1})"}) {
        try {
            parse_class_mapping(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), CLASS_MAPPING_MESSAGE) << bad;
        }
    }
    // Single quotes are not valid JSON, so this fails in parsing, before the rules on the values
    // apply.
    EXPECT_THROW(parse_class_mapping("{'a': 0}"), JSONDecodeError);
    // Only the default text means "no mapping"; an empty object is a mapping of nothing.
    EXPECT_EQ(parse_class_mapping(" {} "), ClassMapping{});
}

}  // namespace
}  // namespace vgf::cleaning
