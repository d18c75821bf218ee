// The cleaning entry: header, target and kept columns, the checks around the
// writer, the sample table and manual class mappings.
#include <gtest/gtest.h>

#include <algorithm>

#include "cleaning/cleaning.h"
#include "cleaning/csv.h"
#include "cleaning/test_tables.h"
#include "frame/errors.h"
#include "pycompat/pyjson.h"

namespace vgf::cleaning {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Ints = std::vector<int64_t>;

class CleanEntry : public testing_support::TableTest {};

// One call of clean and the columns it should choose. The target's input column is the last entry
// of map, with the attributes before it in output order, so map has one entry more than there are
// attributes.
struct ColumnCase {
    const char* what;
    std::string header;  // first line; "" for headerless five-column rows
    std::string target;
    Strings ignore, use;
    Ints map;  // map_processed_indices_to_originals
    Strings processed_header;
};

TEST_F(CleanEntry, ColumnChoice) {
    // Columns are numbered from 0 in the input. With headerless target 2 of five columns, the
    // target leaves its place and goes last, giving 0, 1, 3, 4, 2. The attributes of a headerless
    // table are then named anew from 0, so ignoring column 1 leaves inputs 0, 2, 3, 4 under the
    // names 0, 1, 2, target.
    const std::vector<ColumnCase> cases = {
        {"empty target is the last column", "a,b,c,d,t", "", {}, {}, {0, 1, 2, 3, 4},
         {"a", "b", "c", "d", "t"}},
        {"headerless, one column ignored", "", "", {"1"}, {}, {0, 2, 3, 4}, {"0", "1", "2", "target"}},
        {"headerless target 2", "", "2", {}, {}, {0, 1, 3, 4, 2}, {"0", "1", "2", "3", "target"}},
        {"headerless ignore entry 03 is column 3", "", "", {"03"}, {}, {0, 1, 2, 4},
         {"0", "1", "2", "target"}},
        {"use list in table order whatever its order", "a,b,c,t", "t", {}, {"c", "a"}, {0, 2, 3},
         {"a", "c", "t"}},
        {"use list naming the target", "a,b,c,t", "t", {}, {"t", "a"}, {0, 3, 3}, {"a", "t", "t"}},
        {"headerless use list in table order", "", "", {}, {"3", "0", "2"}, {0, 2, 3, 4},
         {"0", "1", "2", "target"}},
        {"use list naming a column twice", "a,b,c,t", "", {}, {"b", "b"}, {1, 1, 3}, {"b", "b", "t"}},
        {"use list decides, ignore list unread", "a,b,c,t", "", {"t", "zz"}, {"a"}, {0, 3}, {"a", "t"}},
        {"a repeated name is its first occurrence", "a,b,a,t", "a", {}, {}, {1, 2, 3, 0},
         {"b", "a", "t", "a"}},
        {"a byte-order mark is no part of the first name", "\xEF\xBB\xBF" "a,b,t", "a", {"b"}, {}, {2, 0},
         {"t", "a"}},
    };
    for (const auto& c : cases) {
        log_scope_.renew();
        const bool headerless = c.header.empty();
        const std::size_t width =
            headerless ? 5 : static_cast<std::size_t>(std::count(c.header.begin(), c.header.end(), ',')) + 1;
        std::string input = headerless ? "" : c.header + "\n";
        // A comes twice so that three rows meet at most two classes; with as many classes as rows
        // clean would stop with VeltraneError, as OneInstancePerClassEndsWith67 shows.
        for (const char* label : {"A", "A", "B"}) {
            for (std::size_t i = 0; i + 1 < width; ++i) input += std::to_string(i) + ",";
            input += std::string(label) + "\n";
        }
        const std::string in = table("in.csv", input);
        CleanResult r = clean(in, path("out.csv"), c.target, headerless, c.ignore, c.use);
        EXPECT_EQ(r.map_processed_indices_to_originals, c.map) << c.what;
        EXPECT_EQ(r.processed_header, c.processed_header) << c.what;
        EXPECT_EQ(r.n_attrs, static_cast<int64_t>(c.map.size()) - 1) << c.what;
        // Input cell i holds i, so each written attribute names its input column.
        const std::string written = contents("out.csv");
        const std::string first = written.substr(0, written.find('\n'));
        std::size_t start = 0;
        for (int64_t p = 0; p < r.n_attrs; ++p) {
            // The target follows the attributes, so each of them ends in a comma. The fatal check
            // after this is needed because npos would spoil both the substring and the next start.
            const std::size_t comma = first.find(',', start);
            ASSERT_NE(comma, std::string::npos) << c.what << ": " << first;
            const int64_t column = c.map[static_cast<std::size_t>(p)];
            // The last input column holds letters, which are not written as their column number,
            // so it cannot be checked this way when it serves as an attribute, as with headerless
            // target 2.
            if (column != static_cast<int64_t>(width) - 1) {
                EXPECT_EQ(std::stod(first.substr(start, comma - start)), static_cast<double>(column))
                    << c.what << ": " << first;
            }
            start = comma + 1;
        }
    }
}

TEST_F(CleanEntry, LookupFailuresWriteNothing) {
    const std::string in = table("in.csv", "a,b,c,d,t\n1,2,3,4,A\n1,2,3,4,A\n");
    struct Bad {
        const char* what;
        std::string target;
        Strings ignore, use;
        bool headerless;
        std::string message;
    };
    // Ignore entries of a headerless table are read as integers, so a fails the conversion while
    // ColumnChoice accepts 03 as column 3. Use entries are matched as text against the generated
    // names, so 03 is not found. An ignored target is reported by its index, 4 for t.
    const std::vector<Bad> cases = {
        {"target not in header", "zz", {}, {}, false, "'zz' is not in list"},
        {"ignored column not in header", "", {"zz"}, {}, false, "'zz' is not in list"},
        {"used column not in header", "", {}, {"zz"}, false, "'zz' is not in list"},
        {"target ignored", "t", {"a", "t"}, {}, false,
         "The target column 4 is among those columns being ignored."},
        {"headerless ignore entry not a number", "", {"a"}, {}, true,
         "invalid literal for int() with base 10: 'a'"},
        {"headerless use entry must be a generated name", "", {}, {"03"}, true, "'03' is not in list"},
    };
    for (const auto& c : cases) {
        try {
            clean(in, path("out.csv"), c.target, c.headerless, c.ignore, c.use);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.message) << c.what;
        }
        // The choice of columns must fail before the output is opened, or a useless out.csv would
        // be left behind.
        EXPECT_FALSE(exists("out.csv")) << c.what;
    }
    // A header line without fields: no name for the last column.
    const std::string blank = table("blank.csv", "\n1,A\n");
    // An empty target means the last column, and an empty header has none, hence IndexError.
    EXPECT_THROW(clean(blank, path("out.csv")), IndexError);
    // A named target is searched for in the header instead, so the same file gives ValueError.
    EXPECT_THROW(clean(blank, path("out.csv"), "t"), ValueError);
    // An empty file ends before the header, and the reader's end signal reaches the caller as it
    // is.
    EXPECT_THROW(clean(table("empty.csv", ""), path("out.csv")), csv::StopIteration);
    EXPECT_FALSE(exists("out.csv"));
}

TEST_F(CleanEntry, OneInstancePerClassEndsWith67) {
    // Both tables have as many classes as rows, 2 of each and 0 of each, so a table with only a
    // header falls under the same check.
    for (const std::string& input : {std::string("x,y\n1,A\n2,B\n"), std::string("x,y\n")}) {
        try {
            clean(table("in.csv", input), path("out.csv"));
            ADD_FAILURE() << "no error for " << input;
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.exit_code, 67);
            EXPECT_EQ(e.message(), "Error: The data has only one instance per class.");
        }
        // Unlike a failed column lookup, this failure shows only after the output has been opened.
        EXPECT_TRUE(exists("out.csv"));  // left in place
    }
    // One class over several rows is the caller's check.
    CleanResult r = clean(table("in.csv", "x,y\n1,A\n2,A\n3,A\n"), path("out.csv"));
    EXPECT_EQ(r.n_classes, 1);
    EXPECT_EQ(r.n_instances, 3);
    EXPECT_EQ(r.all_classes, Strings{"A"});
    // Regression reports no classes, so only a table without rows fails.
    r = clean(table("in.csv", "x,y\n1,5\n"), path("out.csv"), "", false, {}, {}, {}, false, false, true);
    EXPECT_EQ(r.n_classes, 0);
    EXPECT_EQ(r.n_instances, 1);
}

TEST_F(CleanEntry, Latin1InputIsValueError) {
    // The byte 0xE9 opens a three-byte sequence in UTF-8, and the comma after it cannot continue
    // one, so decoding fails.
    const std::string in = table("latin1.csv", "name,y\nJos\xe9,A\nAnn,B\nBo,A\n");
    try {
        clean(in, path("out.csv"));
        FAIL() << "accepted";
    } catch (const ValueError& e) {
        // The error arrives under the ValueError type, so callers catching that need no extra
        // case; type_name tells the exact kind.
        EXPECT_EQ(e.type_name(), "UnicodeDecodeError");
    }
}

// The penguins table cleaned on species, checked against an independent
// conversion by the reference interpreter.
TEST_F(CleanEntry, PenguinsBySpecies) {
    const std::string in = std::string(VGF_SOURCE_DIR) + "/data/penguins.csv";
    CleanResult r = clean(in, path("clean.csv"), "species");
    EXPECT_EQ(r.n_classes, 3);
    EXPECT_EQ(r.n_instances, 344);
    EXPECT_EQ(r.n_attrs, 7);
    // Class numbers follow first appearance in the table. Json is the ordered type, so the order
    // of the keys is compared as well.
    EXPECT_EQ(r.mapping, Json::parse(R"({"Adelie": 0, "Gentoo": 1, "Chinstrap": 2})"));
    EXPECT_EQ(r.class_counts, Json::parse(R"({"Adelie": 152, "Gentoo": 124, "Chinstrap": 68})"));
    EXPECT_EQ(r.processed_header,
              (Strings{"island", "bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g",
                       "sex", "year", "species"}));
    EXPECT_EQ(r.map_processed_indices_to_originals, (Ints{1, 2, 3, 4, 5, 6, 7, 0}));

    // A cell that float accepts without its quotes is printed by repr; another becomes the CRC-32
    // of its text without quotes, commas and parentheses. setdefault numbers the labels as they
    // first appear. The script takes the table's path from the text of the file named by its first
    // argument.
    const auto expected = testing_support::run_reference_python(R"(
import csv, sys, zlib
rows = list(csv.reader(open(open(sys.argv[1]).read().strip(), encoding="utf-8")))
classes = {}
for row in rows[1:]:
    cells = []
    for v in row[1:]:
        try:
            cells.append(repr(float(v.replace('"', '').replace("'", ''))))
        except ValueError:
            t = v
            for ch in '",()\'':
                t = t.replace(ch, '')
            cells.append(str(zlib.crc32(t.encode())))
    label = row[0].strip('"\' ')
    classes.setdefault(label, len(classes))
    print(",".join(cells + [str(classes[label])]))
)",
                                                                {in});
    const auto lines = testing_support::split_lines(contents("clean.csv"));
    ASSERT_EQ(lines.size(), 344u);
    EXPECT_EQ(lines, expected);
    const std::string na = code_text("NA");
    // Fourth data row: the island code, five NA cells (four measurements and sex), the year as a
    // float, then class 0 for Adelie.
    EXPECT_EQ(lines[3], code_text("Torgersen") + "," + na + "," + na + "," + na + "," + na + "," + na +
                            ",2007.0,0")
        << "the NA row: in a classification every NA is the code text of NA";
}

// Regression on the same table: the NA cells of numeric columns are missing
// and take their column's average.
TEST_F(CleanEntry, PenguinsRegressionAveragesMissingValues) {
    const std::string in = std::string(VGF_SOURCE_DIR) + "/data/penguins.csv";
    CleanResult r = clean(in, path("clean.csv"), "year", false, {"species", "island", "sex"}, {}, {},
                          false, false, true);
    EXPECT_EQ(r.n_instances, 344);
    EXPECT_TRUE(r.mapping.empty());
    const auto lines = testing_support::split_lines(contents("clean.csv"));
    ASSERT_EQ(lines.size(), 344u);
    // The two rows with missing cells come last, every cell the column average.
    const auto averages = testing_support::run_reference_python(R"(
import csv, sys
rows = list(csv.reader(open(open(sys.argv[1]).read().strip(), encoding="utf-8")))[1:]
cols = [2, 3, 4, 5]
avg = []
for c in cols:
    vals = [float(r[c]) for r in rows if r[c] != "NA"]
    s = 0.0
    for v in vals: s += v
    avg.append(repr(s / len(vals)))
print(",".join(avg))
)",
                                                                {in});
    ASSERT_EQ(averages.size(), 1u);
    EXPECT_EQ(lines[342], averages[0] + ",2007.0");
    EXPECT_EQ(lines[343], averages[0] + ",2009.0");
    EXPECT_EQ(messages(), Strings{"We detected missing values in the following features: "
                                  "bill_length_mm, bill_depth_mm, flipper_length_mm, body_mass_g.\n"
                                  " Missing values will be averaged across each feature."});
}

TEST_F(CleanEntry, ManualClassMapping) {
    const std::string in = std::string(VGF_SOURCE_DIR) + "/data/penguins.csv";
    CleanResult r = clean(in, path("clean.csv"), "species", false, {}, {}, {}, false, false, false,
                          parse_class_mapping(R"({"Gentoo": 0, "Chinstrap": 1, "Adelie": 2})"));
    // The mapping comes back in the order it was given, whereas the counts checked next stay in
    // order of first appearance.
    EXPECT_EQ(r.mapping, Json::parse(R"({"Gentoo": 0, "Chinstrap": 1, "Adelie": 2})"));
    EXPECT_EQ(r.class_counts, Json::parse(R"({"Adelie": 152, "Gentoo": 124, "Chinstrap": 68})"));
    const auto lines = testing_support::split_lines(contents("clean.csv"));
    ASSERT_EQ(lines.size(), 344u);
    EXPECT_EQ(lines.front().back(), '2');  // Adelie
    // With 152 Adelie rows first and 124 Gentoo rows after them, Gentoo takes the indices 152 to
    // 275, and 200 lies among them.
    EXPECT_EQ(lines[200].back(), '0');     // Gentoo
    EXPECT_EQ(lines.back().back(), '1');   // Chinstrap

    // Labels with quotes and backslashes survive the JSON text.
    const std::string odd = table("odd.csv", "x,y\n1,\"say \"\"hi\"\" now\"\n2,back\\slash\n3,back\\slash\n");
    // The CSV doubles its quotes and the JSON escapes with backslashes, and both must come down to
    // the same label, back\slash with a single backslash for one. That label occurs twice, which
    // keeps three rows over two classes and so clear of the one-instance check.
    r = clean(odd, path("out.csv"), "", false, {}, {}, {}, false, false, false,
              parse_class_mapping(R"({"back\\slash": 0, "say \"hi\" now": 1})"));
    EXPECT_EQ(contents("out.csv"), "1.0,1\n2.0,0\n3.0,0\n");
    EXPECT_EQ(r.mapping.dump(), R"({"back\\slash":0,"say \"hi\" now":1})");

    struct Bad {
        const char* what;
        std::string cm;
        Strings ignorelabels;
    };
    // The mapping must name exactly the labels that remain in the data: none missing, none extra,
    // and none whose rows ignorelabels drops. An empty mapping differs from giving none, where the
    // classes are numbered automatically.
    const std::vector<Bad> bad = {
        {"a label missing", R"({"Adelie": 0, "Gentoo": 1})", {}},
        {"a label the data lacks", R"({"Adelie": 0, "Gentoo": 1, "Chinstrap": 2, "Emperor": 3})", {}},
        {"an ignored label", R"({"Adelie": 0, "Gentoo": 1, "Chinstrap": 2})", {"Gentoo"}},
        {"an empty mapping", " {} ", {}},
    };
    for (const auto& c : bad) {
        try {
            clean(in, path("clean.csv"), "species", false, {}, {}, c.ignorelabels, false, false, false,
                  parse_class_mapping(c.cm));
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), "Manual class mapping must be onto contiguous integers from 0 to n.")
                << c.what;
        }
    }
    // A regression run takes no class mapping.
    r = clean(table("reg.csv", "x,y\n1,5\n2,6\n"), path("out.csv"), "", false, {}, {}, {}, false, false,
              true, parse_class_mapping(R"({"A": 0})"));
    // A does not occur among the labels 5 and 6, so a classification would refuse this mapping.
    EXPECT_TRUE(r.mapping.empty());
    EXPECT_EQ(contents("out.csv"), "1.0,5.0\n2.0,6.0\n");
}

}  // namespace
}  // namespace vgf::cleaning
