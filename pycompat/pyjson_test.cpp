/*
 * Checks the JSON writer and reader in two ways: against texts spelled out here, and against a
 * reference Python run on the same inputs. For the second way the inputs go out hex-coded, one per
 * line, because documents hold line breaks and bytes beyond ASCII. The script's lines come back in
 * input order and are compared by index, so the loops that collect results here and the loops
 * inside the scripts must stay in step.
 */
#include "pycompat/pyjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "pycompat/pyerrors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

using json = nlohmann::ordered_json;

using testing_support::hex;
using testing_support::run_reference_python;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(PyJsonDumps, FreshReportDocumentWithIndentTwo) {
    const json doc = pyjson::loads(
        R"({"command": [], "limits": {}, "session": {"warnings": 0, "errors": 0, "notes": 0, "messages": []}, "messages": []})");
    EXPECT_EQ(pyjson::dumps(doc, 2),
              "{\n"
              "  \"command\": [],\n"
              "  \"limits\": {},\n"
              "  \"session\": {\n"
              "    \"warnings\": 0,\n"
              "    \"errors\": 0,\n"
              "    \"notes\": 0,\n"
              "    \"messages\": []\n"
              "  },\n"
              "  \"messages\": []\n"
              "}");
    EXPECT_EQ(pyjson::dumps(doc),
              R"({"command": [], "limits": {}, "session": {"warnings": 0, "errors": 0, "notes": 0, "messages": []}, "messages": []})");
}

TEST(PyJsonDumps, ScalarsAndStrings) {
    struct Case {
        json v;
        const char* text;
    } cases[] = {
        {json(3.0), "3.0"},
        {json(3), "3"},
        {json(-0.0), "-0.0"},
        {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {json(1e16), "1e+16"},
        {json(1e15), "1000000000000000.0"},
        {json(1e-05), "1e-05"},
        {json(0.1 + 0.2), "0.30000000000000004"},
        {json(kNaN), "NaN"},
        {json(kInf), "Infinity"},
        {json(-kInf), "-Infinity"},
        {json(nullptr), "null"},
        {json(true), "true"},
        {json("a\"b\\c/\n\r\t\b\f\x01\x1f\x7f"), R"("a\"b\\c/\n\r\t\b\f\u0001\u001f\u007f")"},
        {json("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), R"("\u00e9\u20ac\ud83d\ude00")"},
        {json("bad\xff\xe2\x28"), R"("bad\ufffd\ufffd(")"},
        {json("\xed\xa0\x80"), R"("\ud800")"},
        {json::array(), "[]"},
        {json::object(), "{}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pyjson::dumps(c.v), c.text);
        EXPECT_EQ(pyjson::dumps(c.v, 2), c.text);
    }
}

// Indent 0 still breaks lines, unlike the default of -1, and merely adds no blanks. An empty
// container stays "[]" or "{}" on one line at any depth.
TEST(PyJsonDumps, Layouts) {
    const json doc = pyjson::loads(R"({"a": [1, 2.5], "b": {}, "c": {"d": [[]]}})");
    EXPECT_EQ(pyjson::dumps(doc), R"({"a": [1, 2.5], "b": {}, "c": {"d": [[]]}})");
    EXPECT_EQ(pyjson::dumps(doc, 0), "{\n\"a\": [\n1,\n2.5\n],\n\"b\": {},\n\"c\": {\n\"d\": [\n[]\n]\n}\n}");
    EXPECT_EQ(pyjson::dumps(doc, 4),
              "{\n    \"a\": [\n        1,\n        2.5\n    ],\n    \"b\": {},\n"
              "    \"c\": {\n        \"d\": [\n            []\n        ]\n    }\n}");
}


// A large document reaches the sink in bounded pieces that make up dumps' text.
TEST(PyJsonDump, PiecesMakeTheSameTextAndStayBounded) {
    // 360,000 numbers of at least one digit, each with about two characters of separator, come to
    // over a million bytes, enough to need more than one piece.
    json matrix = json::array();
    for (int i = 0; i < 600; ++i) {
        json row = json::array();
        for (int j = 0; j < 600; ++j) row.push_back(i * j);
        matrix.push_back(std::move(row));
    }
    // A braced list of pairs that start with a string becomes an object in nlohmann's library, not
    // an array of arrays.
    const json doc = {{"confusion", matrix}, {"name", "x"}, {"empty", json::object()}};
    for (const int indent : {-1, 2}) {
        std::string joined;
        size_t pieces = 0, largest = 0;
        pyjson::dump(doc, [&](std::string_view piece) {
            joined += piece;
            ++pieces;
            largest = std::max(largest, piece.size());
        }, indent);
        EXPECT_EQ(joined, pyjson::dumps(doc, indent)) << indent;
        EXPECT_GT(pieces, 1u) << indent;
        // The bound is 2,097,152 bytes, about twice the usual piece, so a piece may run somewhat
        // past a MiB but the whole text may not pile up.
        EXPECT_LT(largest, size_t{2} << 20) << indent;
    }
    // A text far shorter than one piece must still reach the sink by the time dump returns.
    std::string small;
    pyjson::dump(json::array(), [&](std::string_view piece) { small += piece; });
    EXPECT_EQ(small, "[]");
}
// Documents read and written again, in every layout, against the reference.
TEST(PyJsonRoundTrip, MatchesReference) {
    // Among the corners covered are doubles that overflow (1e400), repeated keys, both ends of
    // int64 and uint64, loose blanks, and surrogates that are alone or in reverse order. The
    // second document leaves its raw literal for a moment because \x escapes do not work inside
    // one.
    const std::vector<std::string> docs = {
        R"({"command": [], "limits": {}, "session": {"warnings": 0, "errors": 0, "notes": 0, "messages": []}, "messages": []})",
        R"({"name": "caf\u00e9 \u20ac \ud83d\ude00", "raw": ")" "na\xc3\xafve \xe4\xb8\xad \xf0\x9f\x98\x80"
        R"(", "esc": "\"\\\/\b\f\n\r\t\u0000\u001f\u007f"})",
        R"([NaN, Infinity, -Infinity, 1e16, 1E-5, 1.5e300, 1e400, -1e400, 0.1, -0.0, -0, 3, 3.0, 1.0e2])",
        R"({"k": 1, "j": 2, "k": 3, "j": {"x": [true, false, null]}})",
        R"([9223372036854775807, -9223372036854775808, 9223372036854775808, 18446744073709551615])",
        R"({"deep": [[[[[[[[[[{"a": [{"b": [{}]}]}]]]]]]]]]]})",
        " \n\t {\r\n \"spaced\" :\n[ 1 ,2 ] } \n",
        R"("\ud800 lone \udc00 pair \ud83d\ude00 rev \ude00\ud83d")",
        R"({"": "", "a b": [""]})",
        "123.456e-7",
        "\"\"",
        "[]",
    };
    std::vector<std::string> input, ours;
    for (const std::string& d : docs) {
        input.push_back(hex(d));
        const json v = pyjson::loads(d);
        // Three layouts per document, in the same order as the script's (None, 0, 2). Index 7
        // below is thus document 2, layout 1.
        ours.push_back(pyjson::dumps(v));
        ours.push_back(pyjson::dumps(v, 0));
        ours.push_back(pyjson::dumps(v, 2));
    }
    const auto ref = run_reference_python(R"(
import json, sys
for line in open(sys.argv[1]):
    v = json.loads(bytes.fromhex(line.strip()).decode())
    for indent in (None, 0, 2):
        print(json.dumps(v, indent=indent).encode().hex())
)",
                                input);
    // A fatal check, since the loop below indexes ref by the positions of ours.
    ASSERT_EQ(ref.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(hex(ours[i]), ref[i]) << "document " << i / 3 << ", layout " << i % 3 << ":\n"
                                        << ours[i];
}

TEST(PyJsonLoads, ErrorsMatchReference) {
    // Positions in the messages count characters, not bytes: in the text with an accented letter
    // and a euro sign, the stray x is character 7 but byte 10.
    const std::vector<std::string> bad = {
        "", " ", "[", "]", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{", "[1 2]", "1.", "01",
        "-", "-NaN", "nul", "nan", "+1", ".5", "1e", "1e+", "1.e5", "[1]x", "{1:2}", "{'a': 1}",
        "'a'", "\"abc", "\"a\\", "\"a\nb\"", "\"a\tb\"", "\"\\q\"", "\"\\u12\"", "\"\\u1234",
        "\"\\u12", "\"\\ud800\\u12\"", "\"\\ud800\\uzzzz\"", "\"\\ud800\\\"", "\"\\ud800\\udc00",
        "\"\\u+123\"", "\" \n [1,\n x]", "\xef\xbb\xbf[]", "[\"\xc3\xa9\xe2\x82\xac\", x]",
        "{\"\xf0\x9f\x98\x80\": 1 2}", "[1,\n2,\n\n]", "{\"a\": [1, {\"b\": tru}]}", "1 2",
        "[\"a\" \"b\"]", "{\"a\":1 \"b\":2}", "[-]", "[--1]", "Infinity1", "[NaN,", "{\"a\"",
        "{\"a\":", "[1,", "\"\x01\"", "truex", "[1]\n\n ]",
    };
    std::vector<std::string> input, ours;
    for (const std::string& t : bad) {
        input.push_back(hex(t));
        try {
            // A text that is accepted is recorded with "ok " as in the script, so a disagreement
            // on whether it is bad shows up as a plain mismatch.
            ours.push_back("ok " + pyjson::dumps(pyjson::loads(t)));
        } catch (const PyError& e) {
            // Type name and message together, so a right message under the wrong exception type
            // fails too.
            ours.push_back(e.type_name() + ": " + e.message());
        }
    }
    const auto ref = run_reference_python(R"(
import json, sys
for line in open(sys.argv[1]):
    try:
        print('ok ' + json.dumps(json.loads(bytes.fromhex(line.strip()).decode())))
    except Exception as e:
        print(type(e).__name__ + ': ' + str(e))
)",
                                input);
    ASSERT_EQ(ref.size(), bad.size());
    for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(ours[i], ref[i]) << hex(bad[i]);
}

TEST(PyJsonLoads, KindsAndValues) {
    const json v = pyjson::loads(
        R"({"i": 3, "f": 3.0, "big": 9223372036854775808, "huge": 123456789012345678901234567890,
            "neg": -9223372036854775809, "k": 1, "x": 0, "k": 2})");
    // is_number_integer is also true for unsigned numbers, hence the second half of the check.
    EXPECT_TRUE(v["i"].is_number_integer() && !v["i"].is_number_unsigned());
    EXPECT_TRUE(v["f"].is_number_float());
    // This is 2^63, one more than int64 can hold, so it moves to uint64. "neg" is one below the
    // int64 minimum and has no such way out, so it becomes a double.
    EXPECT_TRUE(v["big"].is_number_unsigned());
    EXPECT_EQ(v["big"].get<uint64_t>(), 9223372036854775808ULL);
    EXPECT_TRUE(v["huge"].is_number_float());
    EXPECT_EQ(v["huge"].get<double>(), 1.2345678901234568e29);
    EXPECT_TRUE(v["neg"].is_number_float());
    // The last value wins, in the first one's place.
    EXPECT_EQ(pyjson::dumps(v), R"({"i": 3, "f": 3.0, "big": 9223372036854775808, "huge": 1.2345678901234568e+29, "neg": -9.223372036854776e+18, "k": 2, "x": 0})");
    EXPECT_TRUE(std::isnan(pyjson::loads("NaN").get<double>()));
    EXPECT_EQ(pyjson::loads("\"\\ud800\"").get<std::string>(), "\xed\xa0\x80");
    // A high and a low escape in a row join into one four-byte character, while the lone one above
    // keeps its three-byte form.
    EXPECT_EQ(pyjson::loads("\"\\ud83d\\ude00\"").get<std::string>(), "\xf0\x9f\x98\x80");
    EXPECT_THROW(pyjson::loads("\"\xff\""), UnicodeDecodeError);
    // Nesting this deep must end in an exception rather than exhaust the stack.
    EXPECT_THROW(pyjson::loads(std::string(5000, '[') + std::string(5000, ']')), RuntimeError);
}

}  // namespace
}  // namespace vgf
