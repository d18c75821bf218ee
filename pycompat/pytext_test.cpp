/*
 * Checks the text functions against fixed tables of expected results and, where the rules are
 * broad, against a Python interpreter started through run_reference_python. Byte strings go to the
 * scripts as hex, one per line, and come back as hex, so that newlines, NUL and bytes that are not
 * UTF-8 survive a line-based exchange. The C++ side computes its own answers for the same inputs
 * in the same order, asserts that the number of lines agrees, then compares by index. Failures
 * come out in the printed form of Python's exceptions, so an error can be compared as plain text
 * like a value.
 */
#include "pycompat/pytext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pycompat/pyerrors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

using testing_support::hex;
using testing_support::run_reference_python;

// Result of a call in the host's printed form: the value, or "Type: message".
template <class F>
std::string outcome(F&& f) {
    // Only PyError and what derives from it becomes text; any other exception leaves here and
    // fails the test.
    try {
        return f();
    } catch (const PyError& e) {
        // Must keep the form the Python script prints with type(e).__name__ + ': ' + str(e), since
        // the two texts are compared byte for byte.
        return e.type_name() + ": " + e.message();
    }
}

// ---- UTF-8 ----

TEST(PyTextUtf8, StrictErrorsCarryTheHostMessage) {
    // A sequence that breaks is reported up to its last acceptable byte. E0 needs A0..BF next, so
    // in E0 80 only E0 is named, as a bad continuation, while E0 A0 is a good beginning and both
    // bytes are named as positions 0-1 with an unexpected end. After "a", F0 9F 98 followed by 'A'
    // gives positions 1-3.
    struct Case {
        std::string bytes, message;
    } cases[] = {
        {"\xff", "byte 0xff in position 0: invalid start byte"},
        {"ab\xc0\x80", "byte 0xc0 in position 2: invalid start byte"},
        {"\xe2\x28\xa1", "byte 0xe2 in position 0: invalid continuation byte"},
        {"\xf0\x9f\x98", "bytes in position 0-2: unexpected end of data"},
        {"\xe0", "byte 0xe0 in position 0: unexpected end of data"},
        {"\xe0\x80", "byte 0xe0 in position 0: invalid continuation byte"},
        {"\xe0\xa0", "bytes in position 0-1: unexpected end of data"},
        {"\xed\xa0\x80", "byte 0xed in position 0: invalid continuation byte"},
        {"a\xf0\x9f\x98\x41", "bytes in position 1-3: invalid continuation byte"},
        {"\xf4\x90\x80\x80", "byte 0xf4 in position 0: invalid continuation byte"},
    };
    for (const Case& c : cases) {
        try {
            utf8_decode(c.bytes);
            // ADD_FAILURE records the failure without throwing or returning, so the remaining
            // cases still run.
            ADD_FAILURE() << "no error for " << hex(c.bytes);
        } catch (const UnicodeDecodeError& e) {
            EXPECT_EQ(e.message(), "'utf-8' codec can't decode " + c.message) << hex(c.bytes);
        }
        // The yes/no check has to refuse exactly what the strict decoder throws on.
        EXPECT_FALSE(utf8_valid(c.bytes));
    }
}

// Text checked in chunks fails or passes as the whole text decodes, wherever it is cut.
TEST(PyTextUtf8, CheckerInChunksAgreesWithTheWholeText) {
    // Twenty plain bytes on either side move the faults away from the start. In the text ending in
    // E9, 20 + 10 + 20 bytes come first, so the error must name position 50 wherever the cuts
    // fall.
    const std::string ascii = "0123456789abcdefghij";
    const std::vector<std::string> texts = {
        "\xff", "ab\xc0\x80", "\xe2\x28\xa1", "\xf0\x9f\x98", "\xe0", "\xe0\x80", "\xe0\xa0", "\xed\xa0\x80",
        "a\xf0\x9f\x98\x41", "\xf4\x90\x80\x80", ascii + "caf\xc3\xa9 \xf0\x9f\x98\x80" + ascii + "\xe9",
        ascii + "\xe2\x82\xac" + ascii, "", "plain", "\xf0\x9f\x98\x80\xf0\x9f\x98"};
    // The expected outcome: "ok" or the message of a one-piece strict decode.
    auto whole = [](const std::string& text) -> std::string {
        try {
            utf8_decode(text);
            return "ok";
        } catch (const UnicodeDecodeError& e) {
            return e.message();
        }
    };
    for (const std::string& text : texts) {
        // Every pair a <= b gives three chunks, empty ones included. A text of 4 bytes has 15 such
        // pairs. F0 9F 98 cut at 1 and 2 arrives one byte per feed, so the pending sequence has to
        // grow across calls.
        for (size_t a = 0; a <= text.size(); ++a)
            for (size_t b = a; b <= text.size(); ++b) {
                std::string got = "ok";
                try {
                    // A new checker per cut, because an error leaves the loop body before finish()
                    // can end the text.
                    Utf8Checker checker;
                    checker.feed(std::string_view(text).substr(0, a));
                    checker.feed(std::string_view(text).substr(a, b - a));
                    checker.feed(std::string_view(text).substr(b));
                    // A text that stops inside a sequence can only be refused here: feed() cannot
                    // know that no more bytes follow.
                    checker.finish();
                } catch (const UnicodeDecodeError& e) {
                    got = e.message();
                }
                ASSERT_EQ(got, whole(text)) << hex(text) << " cut at " << a << ", " << b;
            }
    }
    // After finish() a new text starts at position 0.
    Utf8Checker checker;
    // These three bytes are counted; if finish() kept the count, the next error would name
    // position 3 instead of 0.
    checker.feed("abc");
    checker.finish();
    try {
        checker.feed("\xff");
        ADD_FAILURE() << "no error";
    } catch (const UnicodeDecodeError& e) {
        EXPECT_EQ(e.message(), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
    }
}

TEST(PyTextUtf8, ReplaceAndSurrogateEscapeModes) {
    // Only E2 is replaced: 28 cannot continue it, so decoding resumes there and keeps the '('. The
    // stray A1 is a second bad sequence.
    EXPECT_EQ(utf8_decode("\xe2\x28\xa1", Utf8Errors::replace), U"\uFFFD(\uFFFD");
    // Three bytes that begin a valid sequence count as one bad sequence and give a single U+FFFD.
    // The literal is split because 'A' is a hex digit and would otherwise be read as part of \x98.
    EXPECT_EQ(utf8_decode("a\xf0\x9f\x98" "A", Utf8Errors::replace), U"a\uFFFDA");
    // ED may not be followed by A0, so no two of these bytes belong together and there are three
    // replacements.
    EXPECT_EQ(utf8_decode("\xed\xa0\x80", Utf8Errors::replace), U"\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(utf8_decode("a\xf0\x9f\x98" "A", Utf8Errors::surrogateescape),
              (std::u32string{U'a', 0xDCF0, 0xDC9F, 0xDC98, U'A'}));
    // Lone surrogates round-trip through their 3-byte form when allowed.
    std::string wtf8;
    utf8_append(wtf8, 0xD800);
    EXPECT_EQ(wtf8, "\xed\xa0\x80");
    EXPECT_EQ(utf8_decode(wtf8, Utf8Errors::strict, true), (std::u32string{0xD800}));
    EXPECT_THROW(utf8_decode(wtf8), UnicodeDecodeError);
}

TEST(PyTextUtf8, EncodeDecodeRoundTripOverAllCodePoints) {
    // Surrogates are left out since their 3-byte form is not strict UTF-8 and would make both
    // checks below fail. That leaves 1,114,112 - 2,048 = 1,112,064 code points.
    std::u32string all;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
        if (cp < 0xD800 || cp > 0xDFFF) all += cp;
    const std::string bytes = utf8_encode(all);
    EXPECT_TRUE(utf8_valid(bytes));
    EXPECT_EQ(utf8_decode(bytes), all);
    std::string out;
    EXPECT_THROW(utf8_append(out, 0x110000), ValueError);
}

// ---- repr of str ----

TEST(PyTextRepr, QuotesAndEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {std::string("\0\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
        {"\xc2\x85\xc2\xa0\xc2\xad", "'\\x85\\xa0\\xad'"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'"},
        {"\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf\xe3\x80\x80", "'\\u200b\\u2028\\ufeff\\u3000'"},
        {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", "'\\U000e0001\\U0010ffff'"},
        {"bad\xff", "'bad\\udcff'"},
        {"\xed\xa0\x80", "'\\ud800'"},
    };
    for (const Case& c : cases) EXPECT_EQ(str_repr(c.in), c.out) << hex(c.in);
}

// Printability over the whole code space, and repr() of random strings,
// against the reference interpreter. The reference may know a newer Unicode
// than the host version whose table we carry: code points it calls printable
// and we do not are allowed, in bounded number (newly assigned characters).
TEST(PyTextRepr, MatchesReferenceInterpreter) {
    // The script prints runs of non-printable code points as "first last". It counts one past
    // U+10FFFF, where p is false, so that a run reaching the last code point is closed and printed
    // too.
    const auto ranges = run_reference_python(R"(
import sys
start = None
for c in range(0x80, 0x110001):
    p = c <= 0x10ffff and not chr(c).isprintable()
    if p and start is None: start = c
    if not p and start is not None:
        print(start, c - 1); start = None
)");
    ASSERT_FALSE(ranges.empty());
    // Starts out as printable because the script lists only the exceptions.
    std::vector<bool> ref_printable(0x110000, true);
    // The script begins at 0x80, so ASCII is filled in here: 0x20 to 0x7E are printable.
    for (char32_t c = 0; c < 0x80; ++c) ref_printable[c] = c >= 0x20 && c < 0x7F;
    for (const std::string& line : ranges) {
        unsigned long lo = 0, hi = 0;
        std::sscanf(line.c_str(), "%lu %lu", &lo, &hi);
        for (unsigned long c = lo; c <= hi; ++c) ref_printable[c] = false;
    }
    size_t newer_only = 0;
    std::vector<char32_t> agreed;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool ours = py_isprintable(c);
        // The two directions differ: a character printable only here is an error, one printable
        // only in the reference is merely counted.
        if (ours && !ref_printable[c]) ADD_FAILURE() << "printable only here: " << std::hex << static_cast<unsigned>(c);
        if (!ours && ref_printable[c]) ++newer_only;
        else agreed.push_back(c);
    }
    EXPECT_LT(newer_only, 1000u);

    // The fixed seed and the plain use of % give the same strings on every run, so a failing input
    // can be reproduced.
    std::mt19937 rng(7);
    const std::u32string specials = U"'\"\\\t\n\r\x7f\u00a0\u00ad\u2028\u200b\ufeff\U0001F600";
    std::vector<std::string> inputs, expected;
    for (int i = 0; i < 3000; ++i) {
        std::u32string s;
        // 0 to 7 characters, so the empty string comes up as well.
        const int len = static_cast<int>(rng() % 8);
        for (int k = 0; k < len; ++k) {
            char32_t c;
            // Four sources with equal chances: 0x20..0x7F, the special characters, 0..0xFF, and
            // the agreed code points. The last source leaves out characters that only the
            // reference calls printable, whose repr would rightly differ.
            switch (rng() % 4) {
                case 0: c = static_cast<char32_t>(0x20 + rng() % 0x60); break;
                case 1: c = specials[rng() % specials.size()]; break;
                case 2: c = static_cast<char32_t>(rng() % 0x100); break;
                default: c = agreed[rng() % agreed.size()]; break;
            }
            // The agreed list can hold surrogates, and the script's strict decode() would raise on
            // them.
            if (c < 0xD800 || c > 0xDFFF) s += c;
        }
        const std::string utf8 = utf8_encode(s);
        inputs.push_back(hex(utf8));
        expected.push_back(hex(str_repr(utf8)));
    }
    const auto got = run_reference_python(R"(
import sys
for line in open(sys.argv[1]):
    print(repr(bytes.fromhex(line.strip()).decode()).encode().hex())
)",
                                inputs);
    // Has to stop the test on a mismatch, because the loop below indexes got by the size of
    // expected.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i], got[i]) << "input " << inputs[i];
}

// ---- white space and strip ----

TEST(PyTextSpace, IsSpaceMatchesReference) {
    // One line with the decimal code points in ascending order; the loop below builds the same
    // text, so a missing or an extra character shows up. Unlike printability, no difference is
    // tolerated.
    const auto ref = run_reference_python(
        "print(' '.join(str(c) for c in range(0x110000) if chr(c).isspace()))\n");
    ASSERT_EQ(ref.size(), 1u);
    std::string ours;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (!py_isspace(c)) continue;
        if (!ours.empty()) ours += ' ';
        ours += std::to_string(c);
    }
    EXPECT_EQ(ours, ref[0]);
}

TEST(PyTextSpace, Strip) {
    // Stripping works on whole characters: the 3-byte U+3000 goes, but an incomplete E3 80 is no
    // white space and stops it, so the spaces behind it stay. In the last case the trailing E2 80
    // likewise protects the U+00A0 before it. 1C and 1F count as white space.
    struct Case {
        std::string in, both, left, right;
    } cases[] = {
        {"", "", "", ""},
        {" \t\n ", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\x1c" "x\x1f", "x", "x\x1f", "\x1c" "x"},
        {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xc2\x85", "x", "x\xe2\x80\xa8\xc2\x85",
         "\xc2\xa0\xe3\x80\x80x"},
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b",
         "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is not white space
        {" \xff ", "\xff", "\xff ", " \xff"},
        {"\xe3\x80 a b \xe3\x80", "\xe3\x80 a b \xe3\x80", "\xe3\x80 a b \xe3\x80", "\xe3\x80 a b \xe3\x80"},
        {" \xe3\x80\x80" "a\xc2\xa0\xe2\x80", "a\xc2\xa0\xe2\x80", "a\xc2\xa0\xe2\x80",
         " \xe3\x80\x80" "a\xc2\xa0\xe2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip(c.in), c.both) << hex(c.in);
        EXPECT_EQ(lstrip(c.in), c.left) << hex(c.in);
        EXPECT_EQ(rstrip(c.in), c.right) << hex(c.in);
    }
}

// ---- int() and float() of text ----

const std::vector<std::string> kNumberTexts = {
    "0", "7", "-7", "+7", " 42 ", "\t\n42\r\v\f", "1_000", "1__000", "_1", "1_", "+_1", "- 1",
    "0_0", "00012", "-0", "", " ", "abc", "1.5", "1e3", "1E+03", "1.", ".5", ".", "5e", "1_e5",
    "1e1_0", "1._5", "1_0.5_5", "inf", "-Infinity", "+INF", "iNfInItY", "nan", "-NaN", "in",
    "infinit", "0x10", "1 2", "\x1c" "1", "1\x1f", "\xc2\x85 7", "\xc2\xa0" "7\xe3\x80\x80",
    "\xd9\xa1\xd9\xa2", "\xef\xbc\x93.\xef\xbc\x95", "\xe2\x80\x8b" "1",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808",
    "-9223372036854775809", "99999999999999999999999x", "1e400", "-1e400", "1e-400",
    "4.9e-324", "2.4703282292062328e-324", "2.4703282292062327e-324",
    "1.7976931348623157e308", "1.7976931348623159e308", "0.1", "123456789012345678901234567890",
    "3.14159265358979323846264338327950288", "1" + std::string(250, 'x'),
    std::string("1\0", 2), "\xff" "1",
};

TEST(PyTextNumbers, IntAndFloatMatchReference) {
    std::vector<std::string> inputs;
    for (const std::string& t : kNumberTexts) inputs.push_back(hex(t));
    // Per text two lines, int() then float(), as hex of the printed outcome.
    const auto ref = run_reference_python(R"(
import sys
def show(f, s):
    try:
        v = f(s)
        return str(v) if f is int else 'nan' if v != v else '%.17g' % v
    except Exception as e:
        return type(e).__name__ + ': ' + str(e)
for line in open(sys.argv[1]):
    s = bytes.fromhex(line.strip()).decode('utf-8', 'surrogateescape')
    for f in (int, float):
        print(show(f, s).encode('utf-8', 'surrogateescape').hex())
)",
                                inputs);
    ASSERT_EQ(ref.size(), 2 * kNumberTexts.size());
    for (size_t i = 0; i < kNumberTexts.size(); ++i) {
        const std::string& text = kNumberTexts[i];
        const std::string as_int = outcome([&] { return std::to_string(py_int(text)); });
        // py_int is limited to int64 while Python's int is not, so here the reference must only
        // have succeeded. A long run of digits ending in 'x' must therefore be a ValueError, not
        // an overflow.
        if (as_int.rfind("OverflowError", 0) == 0) {
            // The host reads it as a big int.
            EXPECT_EQ(ref[2 * i].find(hex("Error")), std::string::npos) << hex(text);
        } else {
            EXPECT_EQ(hex(as_int), ref[2 * i]) << "int(" << hex(text) << ") gave " << as_int;
        }
        const std::string as_float = outcome([&] {
            const double d = py_float(text);
            // The C library may print a negative NaN as "-nan"; the script prints "nan" for either
            // sign.
            if (std::isnan(d)) return std::string("nan");
            char buf[64];
            // 17 significant digits tell any two doubles apart, so equal text means equal value,
            // the sign of zero included. The longest result has 24 characters.
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return std::string(buf);
        });
        EXPECT_EQ(hex(as_float), ref[2 * i + 1]) << "float(" << hex(text) << ") gave " << as_float;
    }
}

TEST(PyTextNumbers, ValuesAndErrorKinds) {
    EXPECT_EQ(py_int(" -1_234 "), -1234);
    // The magnitude is one more than INT64_MAX, so it cannot be read as a positive int64 and then
    // negated.
    EXPECT_EQ(py_int("-9223372036854775808"), INT64_MIN);
    EXPECT_THROW(py_int("9223372036854775808"), OverflowError);
    EXPECT_THROW(py_int("1e3"), ValueError);
    try {
        // The repr is 302 characters with its quotes; the first 200 are the opening quote and 199
        // x's, so the message has no closing quote.
        py_int(std::string(300, 'x'));
        ADD_FAILURE();
    } catch (const ValueError& e) {
        // The host cuts the repr to 200 characters.
        EXPECT_EQ(e.message(), "invalid literal for int() with base 10: '" + std::string(199, 'x'));
    }
    EXPECT_EQ(py_float(" 1_0.5e1 "), 105.0);
    // Looks at the sign bit because -0.0 == 0.0 would hold either way.
    EXPECT_TRUE(std::signbit(py_float("-0")));
    EXPECT_TRUE(std::isnan(py_float("-nan")));
    EXPECT_EQ(py_float("-inf"), -HUGE_VAL);
    EXPECT_EQ(py_float("0.1"), 0.1);
    try {
        py_float("1,5");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "could not convert string to float: '1,5'");
    }
}

// ---- paths ----

TEST(PyTextPaths, SplitextAndBasenameMatchReference) {
    // Dots that lead the last component start no extension ("..a", ".bashrc"), and a dot in a
    // directory name does not count ("a.b/c").
    const std::vector<std::string> paths = {
        "", "a", "a.txt", "a.tar.gz", ".bashrc", "..", "...", "..a", "a/.b.c", "x.", "a.b/c",
        "a.b/c.d", "/a/b.c", "dir/", "dir/.", "a..b", "./x", "../x.y", ".a.b", "a/..b.c",
        "caf\xc3\xa9.csv", "/", "a.b.",
    };
    std::vector<std::string> inputs, ours;
    for (const std::string& p : paths) {
        inputs.push_back(hex(p));
        const auto [root, ext] = splitext(p);
        // One row carries the three results; an empty path gives "||".
        ours.push_back(root + "|" + ext + "|" + base_name(p));
    }
    const auto ref = run_reference_python(R"(
import sys, posixpath
for line in open(sys.argv[1]):
    p = bytes.fromhex(line.strip()).decode()
    r, e = posixpath.splitext(p)
    print((r + '|' + e + '|' + posixpath.basename(p)).encode().hex())
)",
                                inputs);
    ASSERT_EQ(ref.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(hex(ours[i]), ref[i]) << "splitext and basename of " << paths[i];
    EXPECT_EQ(splitext(".bashrc"), (std::pair<std::string, std::string>{".bashrc", ""}));
    EXPECT_EQ(splitext("a/.b.c"), (std::pair<std::string, std::string>{"a/.b", ".c"}));
    EXPECT_EQ(splitext("x."), (std::pair<std::string, std::string>{"x", "."}));
    EXPECT_EQ(base_name("a/b/c.csv"), "c.csv");
}

// A file name's bytes as the host's os.fsdecode gives them, lone surrogates
// in their 3-byte form.
TEST(PyTextPaths, FsdecodeMatchesReference) {
    // ED B3 BF is the 3-byte form of U+DCFF, yet as a file name it is three bad bytes. Each is
    // escaped by itself, which gives nine bytes and not the same three again.
    const std::vector<std::string> names = {
        "/tmp/plain", "caf\xc3\xa9", "odd\xff\xfe", "\xed\xb3\xbf", "a\xf0\x9f\x98" "b",
        "\xc3", "\xf0\x9f\x98\x80\x80", "\x80x\xc0\xaf",
    };
    std::vector<std::string> inputs;
    for (const std::string& n : names) inputs.push_back(hex(n));
    // surrogatepass writes the lone surrogates in their 3-byte form; a strict encode would raise
    // on them.
    const auto ref = run_reference_python(R"(
import sys, os
for line in open(sys.argv[1]):
    print(os.fsdecode(bytes.fromhex(line.strip())).encode('utf-8', 'surrogatepass').hex())
)",
                                inputs);
    ASSERT_EQ(ref.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(hex(fsdecode(names[i])), ref[i]) << hex(names[i]);
}

TEST(PyTextPaths, PurePathMatchesReference) {
    // Exactly two leading slashes are kept, while three become one. ".." stays, since dropping
    // "a/.." could change the meaning when a is a symbolic link: "./a/../b" gives "a/../b".
    const std::vector<std::string> paths = {
        "", ".", "./", "a", "a/", "a//b", "a/./b/.", "./a/../b", "/", "//", "///", "//a/", "///a//b",
        "/./a", "..", "a/..", "~/x", "a b/ c",
    };
    std::vector<std::string> ours;
    for (const std::string& p : paths) ours.push_back(hex(pure_path(p)));
    std::vector<std::string> inputs;
    for (const std::string& p : paths) inputs.push_back(hex(p));
    const auto ref = run_reference_python(R"(
import sys, pathlib
for line in open(sys.argv[1]):
    print(str(pathlib.PurePosixPath(bytes.fromhex(line.strip()).decode())).encode().hex())
)",
                                          inputs);
    ASSERT_EQ(ref.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(ours[i], ref[i]) << "pure path of '" << paths[i] << "'";
}

// ---- case and joining ----

TEST(PyTextWords, AsciiCaseChangesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_upper("login Wipe-9_z"), "LOGIN WIPE-9_Z");
    // '@', '[', '`' and '{' are the direct neighbours of A-Z and a-z. A range one too wide would
    // turn '@' into '`' or '[' into '{'.
    EXPECT_EQ(ascii_lower("STDOUT Ab@[`{"), "stdout ab@[`{");
    // Non-ASCII bytes (here the UTF-8 of e-acute) are left as they are.
    EXPECT_EQ(ascii_upper("caf\xc3\xa9"), "CAF\xc3\xa9");
    EXPECT_EQ(ascii_lower("CAF\xc3\x89"), "caf\xc3\x89");
}

TEST(PyTextWords, JoinLikeTheHost) {
    // n items get n - 1 separators, and empty items count: two empty strings give one separator,
    // no items give an empty text.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""}, {{"a"}, "a"}, {{"a", "", "b"}, "a, , b"}, {{"", ""}, ", "}};
    for (const auto& [items, joined] : cases) EXPECT_EQ(join(items, ", "), joined);
    EXPECT_EQ(join({"x", "y"}, ""), "xy");
}

}  // namespace
}  // namespace vgf
