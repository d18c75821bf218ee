// The facade's own cleaner: table checks, cell conversion and class identifiers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "backend/meter.h"
#include "frame/errors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using testing_support::read_file;
using testing_support::split_lines;

// Decimal CRC-32 of the text, which is what the cleaner is expected to write for a field it does
// not read as a number. The attribute table gives the result for "abc" as the literal 891568578,
// so this helper is itself checked against a fixed value.
std::string crc(const std::string& text) {
    return std::to_string(crc32_z(0L, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// A number key of the class list as the tests write it: # and the number.
std::string number_key(uint32_t value) {
    std::string key = "#";
    key += std::to_string(value);
    return key;
}
// The key expected for a text label: its checksum, passed on to the integer overload, so that both
// kinds of number key are spelt in one place.
std::string number_key(const std::string& label) {
    return number_key(static_cast<uint32_t>(
        crc32_z(0L, reinterpret_cast<const Bytef*>(label.data()), label.size())));
}

// Each test cleans in.csv into out.csv inside one scratch folder, and every run overwrites both.
// What a run learned about classes is also read from Meter::clean_state(), which is static: it
// shows the latest call, a failed one included, so it has to be read before the next run.
class MeterClean : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string in(const std::string& bytes) {
        // Binary mode keeps line ends and byte-order marks as the test spelt them. The unnamed
        // stream is closed at the end of its statement, so the bytes are on disk before the path
        // is handed to the cleaner.
        const std::string p = (dir_.path() / "in.csv").string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string out() const { return (dir_.path() / "out.csv").string(); }
    MeterCleanResult run(const std::string& bytes, int64_t rounding = -1, bool headerless = false,
                         const Json& mapping = Json::object()) {
        return Meter::clean(in(bytes), out(), rounding, headerless, mapping);
    }
    // The ValueError text of a failing run ("" when it passes).
    std::string failure(const std::string& bytes, bool headerless = false,
                        const Json& mapping = Json::object()) {
        // Only ValueError is turned into text. Another exception type leaves the helper and fails
        // the test, so an OSError cannot pass for a format message.
        try {
            run(bytes, -1, headerless, mapping);
        } catch (const ValueError& e) {
            return e.message();
        }
        return "";
    }
    // The label column of the clean file.
    Strings ids() const {
        Strings result;
        // The label is the last column, so the text after the last comma is taken: "1,2,3,0" gives
        // "0".
        for (const auto& line : split_lines(read_file(out()))) result.push_back(line.substr(line.rfind(',') + 1));
        return result;
    }
    // A two-column table whose attribute is 1 in each row, so that only the labels vary: {"a",
    // "b"} becomes "x,y", "1,a", "1,b".
    static std::string labels(const Strings& ls) {
        std::string s = "x,y\n";
        for (const auto& l : ls) s += "1," + l + "\n";
        return s;
    }
    static Strings classlist_texts() {
        Strings out;
        // A class is kept either as text or as a 32-bit number. The # in front of numbers keeps
        // the text key "5" apart from the number 5 when lists are compared.
        for (const auto& k : Meter::clean_state().classlist)
            out.push_back(std::holds_alternative<std::string>(k) ? std::get<std::string>(k)
                                                                  : number_key(std::get<uint32_t>(k)));
        return out;
    }

    testing_support::ScratchDir dir_;
};

TEST_F(MeterClean, AutomaticClassIdentifiers) {
    // One label column and what the cleaner should make of it. An empty mapping text marks the one
    // case that is checked only in part.
    struct Case {
        Strings labels;
        Strings ids;
        Strings classlist;  // number keys as #crc
        bool contiguous;
        std::string mapping;
    };
    const std::vector<Case> cases = {
        {{"1", "0", "2", "1"}, {"1", "0", "2", "1"}, {"1", "0", "2"}, true, "{}"},
        {{"1", "2", "1"}, {"1", "2", "1"}, {"1", "2"}, false, R"({"1": 0, "2": 1})"},
        {{"2.7", "2.2", "0"}, {"2", "2", "0"}, {"2", "0"}, false, R"({"2.7": 0, "0": 1})"},
        {{"5", "3", "5", "7"}, {"5", "3", "5", "7"}, {"5", "3", "7"}, false, R"({"5": 0, "3": 1, "7": 2})"},
        {{"-1.5", "-0.5", "-1.5"}, {"-1", "0", "-1"}, {"-1", "0"}, false, R"({"-1.5": 0, "-0.5": 1})"},
        {{"cat", "dog", "cat"}, {"0", "1", "0"}, {number_key("cat"), number_key("dog")}, false,
         R"({"cat": 0, "dog": 1})"},
        {{"cat", "0", "cat"}, {"0", "0", "0"}, {number_key("cat"), "0"}, false, R"({"cat": 0, "0": 1})"},
        {{"nan", "inf", "nan"}, {"0", "1", "0"}, {number_key("nan"), number_key("inf")}, false,
         R"({"nan": 0, "inf": 1})"},
        {{"1e300", "0", "0"}, {"1e300"}, {}, false, ""},  // beyond 64 bits: text path
    };
    for (const auto& c : cases) {
        MeterCleanResult r = run(labels(c.labels));
        // 1e300 has no 64-bit integer part, so its label is treated as text and gets the first
        // index, 0. The ids and classlist fields of this case are not compared.
        if (c.mapping.empty()) {
            EXPECT_EQ(ids()[0], "0") << c.labels[0];
            EXPECT_EQ(r.raw_classlist, (Strings{"1e300", "0"}));
            continue;
        }
        EXPECT_EQ(ids(), c.ids) << c.labels[0];
        EXPECT_EQ(classlist_texts(), c.classlist) << c.labels[0];
        EXPECT_EQ(r.contiguous, c.contiguous) << c.labels[0];
        EXPECT_EQ(r.mapping, Json::parse(c.mapping)) << c.labels[0];
        // Counts classes after merging: 2.7 and 2.2 share the identifier 2, so the labels 2.7, 2.2
        // and 0 give two classes, not three.
        EXPECT_EQ(r.n_classes, static_cast<int64_t>(c.classlist.size()));
    }
    // The first label of a class is the one kept.
    run(labels({"2.7", "2.2", "0"}));
    EXPECT_EQ(Meter::clean_state().raw_classlist, (Strings{"2.7", "0"}));
    ASSERT_EQ(Meter::clean_state().revmapping.size(), 2u);
    EXPECT_EQ(Meter::clean_state().revmapping[0].second, "2.7");

    // Rounding scales on the way but the identifier stays the integer part.
    for (int64_t rounding : {-1, 0, 2, 5}) {
        // 3.999 would become 4 if it were rounded to 0 or 2 places, so an identifier of 3 shows
        // that the digits are cut off.
        Meter::clean(in(labels({"3.999", "1", "3.999"})), out(), rounding);
        EXPECT_EQ(ids(), (Strings{"3", "1", "3"})) << rounding;
    }
}

TEST_F(MeterClean, UserMapping) {
    const Json yes_no = Json::parse(R"({"yes": 1, "no": 0})");
    MeterCleanResult r = run(labels({"yes", "no", "yes"}), -1, false, yes_no);
    // The mapped values 1 and 0 already fill the range from 0, so no second mapping is needed and
    // both mapping and revmapping stay empty.
    EXPECT_EQ(ids(), (Strings{"1", "0", "1"}));
    EXPECT_TRUE(r.contiguous);
    EXPECT_TRUE(r.mapping.empty());
    EXPECT_TRUE(Meter::clean_state().revmapping.empty());

    r = run(labels({"a", "b", "a"}), -1, false, Json::parse(R"({"a": 2.0, "b": 5.0})"));
    // The mapped value is written as its JSON number prints, 2.0 and not 2. As 2 and 5 leave gaps,
    // the result also carries a mapping from the written text to 0 and 1, while raw_classlist
    // keeps the user's own labels.
    EXPECT_EQ(ids(), (Strings{"2.0", "5.0", "2.0"}));
    EXPECT_FALSE(r.contiguous);
    EXPECT_EQ(r.mapping, Json::parse(R"({"2.0": 0, "5.0": 1})"));
    EXPECT_EQ(r.raw_classlist, (Strings{"a", "b"}));

    EXPECT_EQ(failure(labels({"yes", "maybe"}), false, yes_no),
              "Class label 'maybe' encountered in input not defined in user-provided mapping.");
    EXPECT_EQ(failure(labels({"yes", "no"}), false, Json::parse(R"({"yes": 1.5, "no": 0})")),
              "Class labels must be mapped to integer values.");
    // What was recorded before the failing row stays.
    EXPECT_EQ(Meter::clean_state().classlist.size(), 0u);
    // A cell with nothing but brackets counts as having no label. It stands in the second row, so
    // the class of the first row has been recorded by then and the list has one entry.
    EXPECT_EQ(failure(labels({"1", "()"})), "All cells in the target column must contain a class label.");
    EXPECT_EQ(Meter::clean_state().classlist.size(), 1u);
}

TEST_F(MeterClean, AttributeConversion) {
    // field, rounding -1, rounding 2, rounding 0
    const std::vector<std::array<std::string, 4>> cases = {
        {"007", "7", "7", "7"},
        {"+5", "5", "5", "5"},
        {"-0", "0", "0", "0"},
        {"123456789012345678901234567890", "123456789012345678901234567890",
         "123456789012345678901234567890", "123456789012345678901234567890"},
        {" 1_000 ", "1000", "1000", "1000"},
        {"42", "42", "42", "42"},
        {"1e5", "100000.0", "100000.0", "100000.0"},
        {"0.00001", "1e-05", "0.0", "0.0"},
        {"2.50", "2.5", "2.5", "2.0"},
        {"3.14159", "3.14159", "3.14", "3.0"},
        {"-2.71828", "-2.71828", "-2.71", "-2.0"},
        {"3.9", "3.9", "3.9", "3.0"},
        {"inf", "inf", crc("inf"), crc("inf")},
        {"nan", crc("nan"), crc("nan"), crc("nan")},
        {"NaN", crc("NaN"), crc("NaN"), crc("NaN")},
        {"-nan", crc("-nan"), crc("-nan"), crc("-nan")},
        {"", "0", "0", "0"},
        {"abc", "891568578", "891568578", "891568578"},
        {"\"1,5\"", "15", "15", "15"},
        {"(3)", "3", "3", "3"},
        {"'x'", crc("'x'"), crc("'x'"), crc("'x'")},
        {"Ab c", crc("Ab c"), crc("Ab c"), crc("Ab c")},
    };
    std::string table = "v,y\n";
    // Labels alternate from B, so B becomes class 0 and A class 1. Both occur in many rows, which
    // keeps the class checks from ending the run.
    for (std::size_t i = 0; i < cases.size(); ++i) table += cases[i][0] + (i % 2 ? ",A\n" : ",B\n");
    // The order must match the columns of the cases: rounding k is compared with entry k + 1. At 2
    // places digits are cut towards zero, so 3.14159 gives 3.14 and -2.71828 gives -2.71, not
    // -2.72.
    const std::vector<int64_t> roundings = {-1, 2, 0};
    for (std::size_t k = 0; k < roundings.size(); ++k) {
        MeterCleanResult r = run(table, roundings[k]);
        EXPECT_EQ(r.rowcount, static_cast<int64_t>(cases.size()));
        EXPECT_EQ(r.n_attrs, 1);
        const std::string text = read_file(out());
        ASSERT_EQ(text.back(), '\n');
        const Strings lines = split_lines(text);
        ASSERT_EQ(lines.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(lines[i], cases[i][k + 1] + (i % 2 ? ",1" : ",0"))
                << "field " << cases[i][0] << " rounding " << roundings[k];
    }
}

TEST_F(MeterClean, TableShapeChecks) {
    EXPECT_EQ(failure("a,a,y\n1,2,A\n3,4,B\n"),
              "RFC 4180 CSV format violation in header: Each column must have unique name. "
              "Duplicates: ['a']\nHeader:['a', 'a', 'y']");
    // The same repeated name without data rows gives the class message instead, so the order of
    // the checks shows in which error is reported.
    EXPECT_EQ(failure("a,a,y\n"), "Minimum amount classes must be 2.");
    EXPECT_EQ(failure("y\n1\n"), "Table must contain at least 1 input attribute column and 1 label column.");
    // Neither the header nor blank lines count as rows. In the second table below, the long row is
    // the fifth line of the file but still row 3.
    const std::string row3 =
        "RFC 4180 CSV format violation in row 3: Each line must contain the same number of fields "
        "throughout the file.";
    EXPECT_EQ(failure("1,2,A\n3,4,B\n5,6,7,A\n", true), row3);
    EXPECT_EQ(failure("a,b,y\n1,2,A\n3,4,B\n\n5,6,7,A\n"), row3);
    EXPECT_EQ(read_file(out()), "");  // a failed small table leaves nothing written
    EXPECT_EQ(failure("x,y\n1,A\n2,A\n"), "Minimum amount classes must be 2.");
    EXPECT_EQ(read_file(out()), "1,0\n2,0\n");  // complete before the class checks
    // Two classes are enough for the minimum, but here each row has a class of its own, which is
    // taken as a sign of a numeric target.
    EXPECT_EQ(failure("x,y\n1,A\n2,B\n"),
              "This looks like a regression problem. This version can only deal with classification.");
    EXPECT_EQ(read_file(out()), "1,0\n2,1\n");
    EXPECT_THROW(Meter::clean((dir_.path() / "missing.csv").string(), out()), OSError);
    // The byte E9 followed by a comma is not valid UTF-8, and text that cannot be decoded is a
    // ValueError, unlike the file that cannot be opened above.
    EXPECT_THROW(run("x,y\n1,A\n\xe9,B\n"), ValueError);
}

TEST_F(MeterClean, HeadersAndBlankLines) {
    MeterCleanResult r = run("\n1,2,3,A\n\n4,5,6,B\n7,8,9,A\n\n", -1, true);
    // Without a header the columns are named by position. The label column is called target in
    // header but keeps its number, 3, in ogheader.
    EXPECT_EQ(r.header, (Strings{"0", "1", "2", "target"}));
    EXPECT_EQ(r.ogheader, (Strings{"0", "1", "2", "3"}));
    EXPECT_EQ(r.rowcount, 3);
    EXPECT_EQ(r.n_attrs, 3);
    EXPECT_EQ(read_file(out()), "1,2,3,0\n4,5,6,1\n7,8,9,0\n");

    // With a header expected, a blank first line is taken as the header and yields no names. It is
    // not skipped, or "1,A" would be used up as the header and only two rows would be left.
    r = run("\n1,A\n2,B\n3,A\n");
    EXPECT_TRUE(r.header.empty());
    EXPECT_TRUE(r.ogheader.empty());
    EXPECT_EQ(r.rowcount, 3);

    r = run("only_one_name\n1,2,A\n3,4,B\n5,6,A\n");  // the header's width is not checked
    EXPECT_EQ(r.header, Strings{"only_one_name"});
    EXPECT_EQ(r.ogheader, r.header);

    // A byte-order mark is no part of the first field, quoted or not.
    r = run("\xef\xbb\xbf" "5,A\n6,B\n7,A\n", -1, true);
    // If the mark stayed on the field, the 5 would not read as a number and a checksum would be
    // written instead.
    EXPECT_EQ(split_lines(read_file(out()))[0], "5,0");
    // The mark has to go before quotes are handled, or the quote would no longer open the field.
    // Above, the literal is split after the mark because the digit 5 would otherwise be read as
    // part of the hex escape.
    r = run("\xef\xbb\xbf\"y\",x\n5,A\n6,B\n7,A\n");
    EXPECT_EQ(r.header, (Strings{"y", "x"}));
}

}  // namespace
}  // namespace vgf
