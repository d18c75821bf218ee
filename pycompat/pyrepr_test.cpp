/*
 * Checks PyValue, its printed forms, its literal reader and its JSON conversions in three ways:
 * against tables of expected results, by round trips, and against a Python script that acts as
 * reference. DocMaker supplies random documents to two tests, one sending our repr() through the
 * reference and one reading it back with literal_eval. Texts travel to and from the reader script
 * as hex, one per line, so line breaks and odd characters can't disturb the pairing of input and
 * answer by index. Tests share no changing state; each one that needs random documents seeds its
 * own maker with a fixed number.
 */
#include "pycompat/pyrepr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pycompat/pyerrors.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

using testing_support::hex;
using testing_support::run_reference_python;

// The reference's literal reader, extended by the words nan and inf (each
// occurrence a fresh float, as each one read here is a separate value).
// Prints hex of repr() of what it reads, or "error".
const char* kReferenceReader = R"(
import ast, sys
class Words(ast.NodeTransformer):
    def visit_Name(self, node):
        if node.id in ('nan', 'inf'):
            return ast.copy_location(ast.Constant(float(node.id)), node)
        return node
for line in open(sys.argv[1]):
    text = bytes.fromhex(line.strip()).decode()
    try:
        value = ast.literal_eval(Words().visit(ast.parse(text.strip(), mode='eval')))
        print(repr(value).encode().hex())
    except Exception as e:
        print('error')
)";

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Random documents of every kind the type holds.
class DocMaker {
public:
    // The seed fixes the whole sequence of draws, so a document that fails turns up again when the
    // same build is run again.
    explicit DocMaker(unsigned seed) : rng_(seed) {}

    // Depth bounds the nesting: containers are picked only while it is above 0, and their contents
    // are made with depth - 1. At depth 0 the draw is limited to picks 0 to 4, which are all
    // scalars. Text holds two of the picks and so comes up twice as often as integers or floats.
    PyValue value(int depth) {
        const unsigned pick = rng_() % (depth > 0 ? 8 : 5);
        switch (pick) {
            case 0: return rng_() % 3 ? PyValue(static_cast<bool>(rng_() & 1)) : PyValue();
            case 1: return integer();
            case 2: return real();
            case 3:
            case 4: return text();
            case 5: return PyValue::list(items(depth));
            case 6: return PyValue::tuple(items(depth));
            default: {
                PyValue::Entries entries;
                const int n = static_cast<int>(rng_() % 5);
                // Keys may repeat, also across kinds such as 1 and 1.0. PyValue::dict then merges
                // them, so the finished dict can hold fewer than n entries.
                for (int i = 0; i < n; ++i) entries.emplace_back(key(2), value(depth - 1));
                return PyValue::dict(std::move(entries));
            }
        }
    }

    // Makes only kinds that can serve as dict keys; a list is refused there with TypeError. Tuples
    // may nest, and since they are built from key() itself, no list or dict can slip in at a
    // deeper level.
    PyValue key(int depth) {
        switch (rng_() % 6) {
            case 0: return rng_() % 2 ? PyValue(static_cast<bool>(rng_() & 1)) : PyValue();
            case 1: return integer();
            case 2: return real();
            case 3: {
                PyValue::Items parts;
                // At depth 0 the tuple stays empty, which ends the recursion. From key(2), a tuple
                // can hold tuples that hold only scalars and empty tuples.
                const int n = depth > 0 ? static_cast<int>(rng_() % 3) : 0;
                for (int i = 0; i < n; ++i) parts.push_back(key(depth - 1));
                return PyValue::tuple(std::move(parts));
            }
            default: return text();
        }
    }

private:
    PyValue::Items items(int depth) {
        PyValue::Items out;
        const int n = static_cast<int>(rng_() % 5);
        for (int i = 0; i < n; ++i) out.push_back(value(depth - 1));
        return out;
    }

    // Besides small numbers and products of two draws, half of the picks lie within 2 of either
    // end of int64, where printing and reading are most likely to overflow.
    PyValue integer() {
        switch (rng_() % 4) {
            // The cast comes before the subtraction because unsigned arithmetic would wrap: a
            // remainder of 5 has to give -95. The range is -100 to 99.
            case 0: return PyValue(static_cast<int64_t>(rng_() % 200) - 100);
            case 1: return PyValue(std::numeric_limits<int64_t>::min() + static_cast<int64_t>(rng_() % 3));
            case 2: return PyValue(std::numeric_limits<int64_t>::max() - static_cast<int64_t>(rng_() % 3));
            default: return PyValue(static_cast<int64_t>(rng_() * rng_()));
        }
    }

    PyValue real() {
        // Values with a form of their own: nan and the infinities, both zeros, and numbers around
        // the switch to exponent notation, such as 1e15 against 1e16. Random bits would hardly
        // ever hit them.
        static const double specials[] = {kNaN, kInf, -kInf, -0.0, 0.0, 1e-05, 1e16, 1e15, 0.1, 2.5};
        if (rng_() % 3 == 0) return PyValue(specials[rng_() % std::size(specials)]);
        // Two draws fill all 64 bits of a double, which reaches extreme exponents and long digit
        // strings that ordinary arithmetic on small numbers would not produce.
        uint64_t bits = (static_cast<uint64_t>(rng_()) << 32) | rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Bit patterns that happen to be NaN become 1.0, so NaN enters documents only through the
        // table of specials.
        if (std::isnan(d)) d = 1.0;
        // The other branch gives multiples of 1/8 from 0 to 124.875, which a double holds exactly;
        // a draw of 20 gives 2.5.
        return PyValue(rng_() % 2 ? d : std::ldexp(static_cast<double>(rng_() % 1000), -3));
    }

    PyValue text() {
        // Chosen to strain quoting and escaping: both quote marks, the backslash, control
        // characters, invisible and wide code points, and the punctuation of the literal syntax
        // itself, which must stay plain text inside a string.
        static const std::u32string pool =
            U"ab Z09'\"\\\t\n\r\x01\x7f\u00e9\u00a0\u00ad\u2028\u200b\ufeff\u4e2d\U0001F600\U000E0001{}[](),:#";
        // Built as whole code points and encoded at the end, so a random pick can't cut a
        // multi-byte character in two.
        std::u32string s;
        const int n = static_cast<int>(rng_() % 7);
        for (int i = 0; i < n; ++i) s += pool[rng_() % pool.size()];
        return PyValue(utf8_encode(s));
    }

    std::mt19937 rng_;
};

// ---- printed forms ----

TEST(PyReprForms, ReprAndStr) {
    const PyValue doc = PyValue::dict(
        {{"a", 1}, {2.5, PyValue::list({1, 2})}, {PyValue(), PyValue::tuple({1})}});
    // The two expected texts differ only for a bare string, which str() leaves unquoted; strings
    // inside containers keep their quotes in both forms. The lowest int64 is written as a
    // subtraction because its magnitude has no signed 64-bit literal.
    struct Case {
        PyValue v;
        const char* repr_text;
        const char* str_text;
    } cases[] = {
        {doc, "{'a': 1, 2.5: [1, 2], None: (1,)}", "{'a': 1, 2.5: [1, 2], None: (1,)}"},
        {PyValue::tuple(), "()", "()"},
        {PyValue::tuple({"x"}), "('x',)", "('x',)"},
        {PyValue::tuple({1, 2.0}), "(1, 2.0)", "(1, 2.0)"},
        {PyValue::list({true, false, nullptr}), "[True, False, None]", "[True, False, None]"},
        {PyValue::list({kNaN, kInf, -kInf, -0.0, 1e-05, 1e16}),
         "[nan, inf, -inf, -0.0, 1e-05, 1e+16]", "[nan, inf, -inf, -0.0, 1e-05, 1e+16]"},
        {PyValue("it's"), "\"it's\"", "it's"},
        {PyValue::list({"it's", "a\nb"}), "[\"it's\", 'a\\nb']", "[\"it's\", 'a\\nb']"},
        {PyValue::dict({{PyValue::tuple({1, "k"}), PyValue::dict()}}), "{(1, 'k'): {}}",
         "{(1, 'k'): {}}"},
        {PyValue(int64_t{-9223372036854775807 - 1}), "-9223372036854775808",
         "-9223372036854775808"},
        {PyValue(3.0), "3.0", "3.0"},
        {PyValue(), "None", "None"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repr(c.v), c.repr_text);
        EXPECT_EQ(str(c.v), c.str_text);
    }
}

TEST(PyReprForms, ListsOfTextsAndWholeNumbers) {
    EXPECT_EQ(list_repr(std::vector<std::string>{}), "[]");
    EXPECT_EQ(list_repr(std::vector<std::string>{"it's", "a\nb", ""}), "[\"it's\", 'a\\nb', '']");
    EXPECT_EQ(list_repr(std::vector<int64_t>{0, -3, 9223372036854775807}), "[0, -3, 9223372036854775807]");
}

// The host parses our text and prints it again, so equality shows that the text is both readable
// to the host and exactly what the host would have printed.
TEST(PyReprForms, ReferenceReadsBackTheSameForm) {
    DocMaker maker(11);
    std::vector<std::string> ours, input;
    for (int i = 0; i < 400; ++i) {
        ours.push_back(repr(maker.value(4)));
        input.push_back(hex(ours.back()));
    }
    const auto ref = run_reference_python(kReferenceReader, input);
    // Has to stop the test on a mismatch, because the loop below indexes ref by the positions of
    // ours.
    ASSERT_EQ(ref.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ref[i], hex(ours[i])) << ours[i];
}

// ---- literal reader ----

TEST(PyReprLiteralEval, AgreesWithReferenceReader) {
    // Mixes readable and refused texts. The expected results come from the reference, so a new
    // case needs only its text, provided both readers are meant to agree on it. For example, {1:
    // 'a', 1.0: 'b', True: 'c'} has three equal keys and comes out as {1: 'c'}.
    const std::vector<std::string> texts = {
        "1", "  (1, 2,) ", "1,", "1, 2", "()", "(1)", "((1,),)", "[]", "[1, [2, (3,)], {'k': {}}]",
        "{}", "{'a': 1,}", "{1: 'a', 1.0: 'b', True: 'c'}", "{'k': 1, 'k': 2, 'j': 3}",
        "'a' \"b\" r'\\n'", "'''x\ny'''", "\"\"\"a\"b\"\"\"", "'''a''b'''", "-1", "+1.5", "- 2",
        "1_000", "1e3", "1E-3", ".5", "5.", "0", "00", "0.0_1", "-0.0", "1.5e+300", "1e400",
        "nan", "-inf", "+inf", "[inf, -nan]", "True", "False", "None",
        "'\\x41\\u00e9\\U0001F600\\101\\0\\777'", "'\\q\\d'", "r'\\''", "R\"\\\"\"", "u'x'",
        "'\\a\\b\\f\\n\\r\\t\\v\\\\'", "[1,\n 2]", "[1, # note\n 2]", "'a\\\nb'", "r'a\\\nb'", "(\n1\n)",
        "9223372036854775807", "-9223372036854775808", "{(1, 'a'): [None]}", "'\\ud800'",
        "'caf\xc3\xa9'", "[1, 2][0]", "x", "f(1)", "1 + 2", "[1, 2", "'abc", "'''abc",
        "{'a' 1}", "--1", "-True", "-'a'", "f'x'", "007", "1__0", "1_", "[1,,2]",
        "(,)", "1\n2", "'a\nb'", "{[1]: 2}", "{(1, [2]): 3}", "'\\x4'", "'\\u12'",
        "'\\U00110000'", "__import__('os')", "()()", "", "   ", "[", "]", "{'a': }",
        "1 2", "[1 2]", "True False", "None.x", "1.2.3", "1e", "1e+", ".", "..5",
        "1._5", "1_.5", "'a' 'b' c", "(1,)(2,)", "Nan", "Inf", "infinity",
    };
    std::vector<std::string> input, ours;
    for (const std::string& t : texts) {
        input.push_back(hex(t));
        try {
            ours.push_back(hex(repr(literal_eval(t))));
        } catch (const ValueError&) {
            ours.push_back("error");
        } catch (const TypeError&) {
            // Raised for keys that can't be hashed, as in {[1]: 2}. The script prints the same
            // word for every exception, so this table checks that a text is refused but not with
            // which error type.
            ours.push_back("error");
        }
    }
    const auto ref = run_reference_python(kReferenceReader, input);
    ASSERT_EQ(ref.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(ours[i], ref[i]) << "literal_eval(" << str_repr(texts[i]) << ")";
    }
}

// Holds what the comparison with the reference can't cover: literals that the host reads and this
// reader refuses, the exact error types, and the wording of a message.
TEST(PyReprLiteralEval, Details) {
    // Sets, bytes, complex numbers and ints outside 64 bits are not read;
    // errors name the position.
    EXPECT_THROW(literal_eval("{1, 2}"), ValueError);
    EXPECT_THROW(literal_eval("b'x'"), ValueError);
    EXPECT_THROW(literal_eval("1j"), ValueError);
    // One above the int64 maximum. The same digits with a minus sign are in the table above and
    // must be read, so the range check has to take the sign into account.
    EXPECT_THROW(literal_eval("9223372036854775808"), ValueError);
    EXPECT_THROW(literal_eval("{[1]: 2}"), TypeError);
    try {
        literal_eval("[1,\n  foo]");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "malformed node or string: name 'foo' is not a literal (line 2, column 3)");
    }
    // Repeated keys: the later value in the first key's place.
    EXPECT_EQ(repr(literal_eval("{1: 'a', 2: 'b', 1.0: 'c'}")), "{1: 'c', 2: 'b'}");
    // Lone surrogates come back in their 3-byte form.
    EXPECT_EQ(literal_eval("'\\udcff'").as_str(), "\xed\xb3\xbf");
    // Compares the sign bit because -0.0 == 0.0 holds for doubles and would hide a lost sign.
    EXPECT_TRUE(std::signbit(literal_eval("-0.0").as_float()));
    EXPECT_TRUE(literal_eval(" 1.0 ").is_float());
    EXPECT_TRUE(literal_eval("1").is_int());
    // Deep nesting is refused, not a crash.
    EXPECT_THROW(literal_eval(std::string(5000, '[') + std::string(5000, ']')), ValueError);
}

TEST(PyReprLiteralEval, ReadsBackEveryRepr) {
    DocMaker maker(5);
    for (int i = 0; i < 2000; ++i) {
        const PyValue doc = maker.value(5);
        const std::string text = repr(doc);
        PyValue back;
        ASSERT_NO_THROW(back = literal_eval(text)) << text;
        // Uses the strict operator==, which takes NaN as equal to NaN. With py_equal, each
        // document containing a NaN would fail, while a changed kind such as 1 for 1.0 would pass.
        EXPECT_EQ(back, doc) << text;
        EXPECT_EQ(repr(back), text);
    }
    const PyValue keys = PyValue::dict({{kNaN, 1}, {kInf, 2}, {-kInf, 3}, {0.5, 4}, {-0.0, 5}});
    EXPECT_EQ(repr(keys), "{nan: 1, inf: 2, -inf: 3, 0.5: 4, -0.0: 5}");
    EXPECT_EQ(literal_eval(repr(keys)), keys);
}

// ---- the value type ----

TEST(PyReprValue, AccessAndErrors) {
    PyValue doc = PyValue::dict({{"name", "x"}, {"n", 3}, {"items", PyValue::list({1.5})}});
    EXPECT_EQ(doc["name"].as_str(), "x");
    EXPECT_EQ(doc["n"].as_int(), 3);
    EXPECT_EQ(doc["items"][0].as_float(), 1.5);
    // to_double converts an int, whereas as_float on the same entry throws TypeError further down.
    EXPECT_EQ(doc["n"].to_double(), 3.0);
    EXPECT_EQ(doc.size(), 3u);
    try {
        (void)doc["missing"];
        ADD_FAILURE();
    } catch (const KeyError& e) {
        // The message is the repr of the key, so the quotes belong to it.
        EXPECT_EQ(e.message(), "'missing'");
    }
    EXPECT_THROW((void)doc["items"][1], IndexError);
    EXPECT_THROW((void)doc["n"].as_float(), TypeError);
    EXPECT_THROW((void)doc["name"].as_int(), TypeError);
    EXPECT_THROW(doc["n"].append(1), TypeError);
    EXPECT_THROW((void)PyValue(true).as_int(), TypeError);
    // The largest unsigned value that still fits int64; one more has to throw in the constructor
    // instead of turning into a negative number.
    EXPECT_EQ(PyValue(uint64_t{9223372036854775807u}).as_int(), INT64_MAX);
    EXPECT_THROW(PyValue(uint64_t{9223372036854775808u}), OverflowError);

    // operator[] hands out a reference into the dict, so the append changes doc itself. Replacing
    // n keeps its place, while the new key 7 goes to the end.
    doc["items"].append("y");
    doc.set("n", 4);
    doc.set(7, "seven");
    EXPECT_EQ(repr(doc), "{'name': 'x', 'n': 4, 'items': [1.5, 'y'], 7: 'seven'}");
    // The int key 7 is found under 7.0 because lookup uses the host's equality; the text "7" is a
    // different key.
    ASSERT_NE(doc.find(7.0), nullptr);
    EXPECT_EQ(doc.find(7.0)->as_str(), "seven");
    EXPECT_FALSE(doc.contains("7"));
    EXPECT_THROW(doc.set(PyValue::list(), 1), TypeError);
}

TEST(PyReprValue, StrictAndHostEquality) {
    // strict is the result expected of operator==, host that of py_equal. The pair around
    // 9007199254740992 (2 to the 53rd) needs an exact comparison: converting the int
    // 9007199254740993 to double would round it to its partner and make them look equal.
    struct Case {
        PyValue a, b;
        bool strict, host;
    } cases[] = {
        {1, 1, true, true},
        {1, 1.0, false, true},
        {1, true, false, true},
        {0.0, -0.0, false, true},
        {kNaN, kNaN, true, false},
        {int64_t{9007199254740993}, 9007199254740992.0, false, false},
        {PyValue::list({1}), PyValue::tuple({1}), false, false},
        {PyValue::dict({{"a", 1}, {"b", 2}}), PyValue::dict({{"b", 2}, {"a", 1}}), false, true},
        {PyValue::dict({{"a", 1}}), PyValue::dict({{"a", 1.0}}), false, true},
        {"a", "a", true, true},
        {"1", 1, false, false},
        {PyValue(), PyValue(), true, true},
        {PyValue(), false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.strict) << repr(c.a) << " vs " << repr(c.b);
        EXPECT_EQ(py_equal(c.a, c.b), c.host) << repr(c.a) << " vs " << repr(c.b);
    }
}

// ---- JSON forms ----

TEST(PyReprJson, KeysAndKindsAsTheHostWritesThem) {
    // True equals the key 1, so nine entries become eight: the key 1 keeps its place and takes the
    // value "c". Float keys use JSON's spellings NaN and Infinity, not the nan and inf of repr().
    const PyValue doc = PyValue::dict({{1, "a"}, {2.5, "b"}, {true, "c"}, {PyValue(), "d"},
                                       {kNaN, "e"}, {kInf, "f"}, {-kInf, "g"}, {1e16, "h"},
                                       {"s", PyValue::tuple({1, 2.0, PyValue::list()})}});
    const std::string ours = pyjson::dumps(to_json(doc));
    EXPECT_EQ(ours,
              "{\"1\": \"c\", \"2.5\": \"b\", \"null\": \"d\", \"NaN\": \"e\", \"Infinity\": \"f\", "
              "\"-Infinity\": \"g\", \"1e+16\": \"h\", \"s\": [1, 2.0, []]}");
    const auto ref = run_reference_python(R"(
import json
print(json.dumps({1: 'a', 2.5: 'b', True: 'c', None: 'd', float('nan'): 'e', float('inf'): 'f',
                  float('-inf'): 'g', 1e16: 'h', 's': (1, 2.0, [])}))
)");
    ASSERT_EQ(ref.size(), 1u);
    EXPECT_EQ(ours, ref[0]);
    EXPECT_THROW(to_json(PyValue::dict({{PyValue::tuple({1}), 1}})), TypeError);
}

TEST(PyReprJson, FromJsonKeepsKinds) {
    const auto j = pyjson::loads(
        R"({"i": 3, "f": 3.0, "u": 9223372036854775807, "n": null, "b": false, "l": [1, "x", NaN], "o": {}})");
    const PyValue v = from_json(j);
    EXPECT_EQ(repr(v), "{'i': 3, 'f': 3.0, 'u': 9223372036854775807, 'n': None, 'b': False, "
                       "'l': [1, 'x', nan], 'o': {}}");
    // Holds because the document has only str keys and no tuples; a tuple would come back as a
    // list, and a key such as 1 as the text "1".
    EXPECT_EQ(from_json(to_json(v)), v);
    EXPECT_THROW(from_json(pyjson::loads("18446744073709551615")), OverflowError);
}

}  // namespace
}  // namespace vgf
