// The clean-file writer: label numbering, ignored labels, regression averaging.
#include <gtest/gtest.h>

#include <tuple>
#include <utility>

#include "cleaning/cleaning.h"
#include "cleaning/csv.h"
#include "cleaning/test_tables.h"
#include "frame/errors.h"
#include "pycompat/pyformat.h"

namespace vgf::cleaning {
namespace {

using Json = nlohmann::ordered_json;

// Each test runs the writer on a table given as a string and compares the written file, the
// returned counts and the logged messages with exact values. Every write goes to the same out.csv,
// so a test must read contents() before it writes again.
class CleanWriter : public testing_support::TableTest {
protected:
    // cols and target_column are positions in the input table, counted from 0. A target of -1
    // means the last column, which lets tables of different widths share one call.
    WriterResult write(const std::string& input, const std::vector<int64_t>& cols,
                       int64_t target_column, bool regression = false, bool headerless = false,
                       const std::vector<std::string>& ignorelabels = {}) {
        // The target comes last but one here, after the ignored labels and the kept columns, while
        // write takes it right after cols. The output name is fixed, so contents("out.csv") finds
        // the result of the latest write.
        return preprocess_with_reader(table("in.csv", input), path("out.csv"), "", headerless, {},
                                      ignorelabels, cols, target_column, regression);
    }
    // The VeltraneError a write ends with.
    VeltraneError critical_of(const std::string& input, const std::vector<int64_t>& cols,
                              int64_t target_column, bool regression, bool headerless = false) {
        // Only a VeltraneError is caught. An exception that does not derive from it, such as the
        // ValueError for a malformed row, passes through and fails the test, so the tests for
        // those have their own try blocks.
        try {
            write(input, cols, target_column, regression, headerless);
        } catch (const VeltraneError& e) {
            return e;
        }
        ADD_FAILURE() << "no critical error for " << input;
        return VeltraneError(0, "");
    }
};

TEST_F(CleanWriter, LabelsNumberedInOrderOfFirstAppearance) {
    const std::string input = "x,label\n1,B\n2,A\n3,B\n4,C\n";
    WriterResult r = write(input, {0}, 1);
    // ordered_json objects compare their keys in order too, so this checks that B, A and C were
    // entered by first appearance and not just that their numbers are right. Row 3 repeats B and
    // reuses 0, which gives the last fields 0, 1, 0, 2 in the file.
    EXPECT_EQ(r.mapping, Json::parse(R"({"B": 0, "A": 1, "C": 2})"));
    EXPECT_EQ(r.all_classes, (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(r.class_counts, Json::parse(R"({"B": 2, "A": 1, "C": 1})"));
    EXPECT_EQ(r.n_classes, 3);
    EXPECT_EQ(r.n_instances, 4);
    EXPECT_EQ(contents("out.csv"), "1.0,0\n2.0,1\n3.0,0\n4.0,2\n");

    // An ignored label that comes first does not take the index 0.
    r = write(input, {0}, 1, false, false, {"B"});
    EXPECT_EQ(r.mapping, Json::parse(R"({"A": 0, "C": 1})"));
    // all_classes still lists the ignored B, whereas mapping, class_counts and the written rows
    // leave it out. Code that takes its length for the number of numbered classes would be off by
    // one here.
    EXPECT_EQ(r.all_classes, (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(r.class_counts, Json::parse(R"({"A": 1, "C": 1})"));
    EXPECT_EQ(r.n_instances, 2);
    EXPECT_EQ(contents("out.csv"), "2.0,0\n4.0,1\n");

    // Quotes and blanks around a label do not make another class.
    r = write("x,label\n1,cat\n2, \"cat\"\n3,'cat' \n", {0}, -1);
    // The three spellings are a bare cat, a double-quoted one after a blank and a single-quoted
    // one before a blank. All are reduced to the same text before the label is looked up, hence
    // one class with a count of 3.
    EXPECT_EQ(r.mapping, Json::parse(R"({"cat": 0})"));
    EXPECT_EQ(r.class_counts, Json::parse(R"({"cat": 3})"));
}

// A table the writer refuses, and the refusal's text.
struct Refusal {
    // The same struct serves two tests: one expects a VeltraneError and the other a ValueError. It
    // holds only the text, since the exit code is checked in the loop.
    std::string input;
    std::vector<int64_t> cols;
    int64_t target;
    // Initialisers fill regression first and headerless second, so "false, true" in a case is a
    // classification without a header.
    bool regression, headerless;
    // Compared as a whole, so a change of wording, number or final full stop breaks the case.
    std::string message;
};

// One input with the exact file and warnings it must produce. The text in what is added to failure
// output, because the loop would otherwise not tell which case broke.
struct FileCase {
    const char* what;
    std::string input;
    std::vector<int64_t> cols;
    int64_t target_column;
    bool regression;
    bool headerless;
    std::string clean_file;
    std::string warning;  // empty: no warning
    // Cases that leave this out get an empty string, which the loop reads as a single expected
    // warning. It is looked at only when warning is not empty.
    std::string kinds;    // the warning that names columns of mixed kinds, after it
};

TEST_F(CleanWriter, CleanFiles) {
    // Begins with the full stop that closes the list of names, so a case supplies only the names,
    // such as "a, b", between the opening words and this tail.
    const std::string averaged = ".\n Missing values will be averaged across each feature.";
    // In a regression, rows without a gap are written first and the others follow in input order,
    // each gap filled with the mean of its column's numbers. With a = 1, blank, 3, 5 and b = 2, 4,
    // x, 6 the means are 3 and 4, so the rows labelled 10 and 40 come first, then 3.0,4.0,20.0 and
    // 3.0,4.0,30.0. A column with nothing but blanks or markers has no mean: it is written as 0,
    // without a warning and without reordering.
    const std::vector<FileCase> cases = {
        {"text hashed, numbers as number texts", "x,c,label\n1,red,A\n2.5,blue,B\n3,red,A\n", {0, 1}, 2,
         false, false, "1.0,4200685455,0\n2.5,2654390964,1\n3.0,4200685455,0\n", ""},
        {"classification: empty cell is 0, text in a numeric column hashed",
         "a,y\n1,A\n,B\nabc,A\n", {0}, 1, false, false, "1.0,0\n0,1\n891568578,0\n", ""},
        {"regression labels", "x,y\n1,1e30\n2,\"1,000\"\n3,(5)\n4,2.50\n", {0}, 1, true, false,
         "1.0,1e+30\n2.0,1000.0\n3.0,5.0\n4.0,2.5\n", ""},
        {"regression rows with missing cells last, averaged",
         "a,b,y\n1,2,10\n,4,20\n3,x,30\n5,6,40\n", {0, 1}, 2, true, false,
         "1.0,2.0,10.0\n5.0,6.0,40.0\n3.0,4.0,20.0\n3.0,4.0,30.0\n",
         "We detected missing values in the following features: a, b" + averaged,
         "Numeric columns holding text cells, read as missing: 'b' (1 text cell, such as 'x', and 3 numbers)."},
        {"regression text column: numbers are missing",
         "a,y\nx,1\n2,2\nz,3\n", {0}, 1, true, false,
         code_text("x") + ",1.0\n" + code_text("z") + ",3.0\n" +
             py_repr((std::stod(code_text("x")) + std::stod(code_text("z"))) / 2) + ",2.0\n",
         "We detected missing values in the following features: a" + averaged,
         "Columns read as text although they hold numbers: 'a' (2 text cells, such as 'x', and 1 number). A column "
         "is read as numbers when at least half of its cells are plain numbers, without thousands separators or "
         "percent signs; a number in a column of text is a missing cell."},
        {"regression: a blank decides no kind", "a,y\n,1\n2,2\n4,3\n", {0}, 1, true,
         false, "2.0,2.0\n4.0,3.0\n3.0,1.0\n",
         "We detected missing values in the following features: a" + averaged},
        {"regression: text in a column of mostly numbers is a missing cell, half of them are enough",
         "a,b,c,y\n-,.,#VALUE!,1\n2,4,7,2\n4,n.a.,8,3\n6,8,9,4\n", {0, 1, 2}, 3, true, false,
         "2.0,4.0,7.0,2.0\n6.0,8.0,9.0,4.0\n4.0,6.0,8.0,1.0\n4.0,6.0,8.0,3.0\n",
         "We detected missing values in the following features: a, b, c" + averaged,
         "Numeric columns holding text cells, read as missing: 'a' (1 text cell, such as '-', and 3 numbers), "
         "'b' (2 text cells, such as '.', and 2 numbers), 'c' (1 text cell, such as '#VALUE!', and 3 numbers)."},
        {"regression: missing markers decide no kind and are averaged",
         "a,b,c,y\nNA,?,\"null\",1\n2,N/A, None ,2\n4,5,#N/A,3\n6,7,8,4\n", {0, 1, 2}, 3, true, false,
         "6.0,7.0,8.0,4.0\n4.0,6.0,8.0,1.0\n2.0,6.0,8.0,2.0\n4.0,5.0,8.0,3.0\n",
         "We detected missing values in the following features: a, b, c" + averaged},
        {"regression: a marker in a text column reads as a blank", "a,b,y\nx,1,1\nNA,2,2\n' ',3,3\n", {0, 1}, 2,
         true, false, code_text("x") + ",1.0,1.0\n0,2.0,2.0\n0,3.0,3.0\n", ""},
        {"regression: a column of markers only is a column of blanks", "a,b,y\nNA,1,1\n?,2,2\n", {0, 1}, 2,
         true, false, "0,1.0,1.0\n0,2.0,2.0\n", ""},
        {"regression without missing cells keeps the order", "a,y\n3,1\n1,2\n2,3\n", {0}, 1, true,
         false, "3.0,1.0\n1.0,2.0\n2.0,3.0\n", ""},
        {"headerless regression names kept positions", "5,1,2\n6,3,\n7,4,9\n", {1, 2}, 0, true, true,
         "1.0,2.0,5.0\n4.0,9.0,7.0\n3.0,5.5,6.0\n",
         "We detected missing values in the following columns: 1" + averaged},
        {"header names the input column of a kept position", "t,a,b\n5,1,2\n6,3,\n7,4,9\n", {1, 2}, 0,
         true, false, "1.0,2.0,5.0\n4.0,9.0,7.0\n3.0,5.5,6.0\n",
         "We detected missing values in the following features: b" + averaged},
        {"no kept columns: the label alone", "a,y\n1,A\n2,B\n", {}, 1, false, false, "0\n1\n", ""},
        {"kept column twice", "a,b,y\n1,2,A\n3,4,B\n", {1, 1}, 2, false, false, "2.0,2.0,0\n4.0,4.0,1\n", ""},
        {"empty lines write nothing", "a,y\n\n1,A\n\n2,A\n", {0}, 1, false, false, "1.0,0\n2.0,0\n", ""},
        {"a byte-order mark is no part of the first field", "\xef\xbb\xbf" "5,A\n5,B\n", {0}, 1, false, true,
         "5.0,0\n5.0,1\n", ""},
        {"a byte-order mark is no part of the first quoted field", "\xef\xbb\xbf\"(5)\",A\n5,B\n", {0}, 1, false,
         true, code_text("5") + ",0\n5.0,1\n", ""},
        {"no data rows", "a,y\n", {0}, 1, true, false, "", ""},
    };
    for (const auto& c : cases) {
        // The loop compares the whole list of messages, so the capture must start afresh for each
        // case, or warnings from an earlier table would count against this one.
        log_scope_.renew();
        write(c.input, c.cols, c.target_column, c.regression, c.headerless);
        EXPECT_EQ(contents("out.csv"), c.clean_file) << c.what;
        const auto msgs = messages();
        if (c.warning.empty()) {
            EXPECT_TRUE(msgs.empty()) << c.what << ": " << (msgs.empty() ? "" : msgs[0]);
        } else if (c.kinds.empty()) {
            EXPECT_EQ(msgs, std::vector<std::string>{c.warning}) << c.what;
        } else {
            // The order matters: the warning about missing values comes before the one about mixed
            // kinds.
            EXPECT_EQ(msgs, (std::vector<std::string>{c.warning, c.kinds})) << c.what;
        }
        // Checked after each case and not once at the end, so that a leftover is reported with the
        // table that caused it.
        EXPECT_EQ(temp_files(), 0u) << c.what << ": side file left behind";
    }
}

TEST_F(CleanWriter, NoRowsGivesEmptyResults) {
    // A header without rows is valid input and gives empty results. A file without even a header
    // is a different matter: InputFailures expects StopIteration for it.
    WriterResult r = write("a,y\n", {0}, 1);
    EXPECT_TRUE(r.mapping.empty());
    EXPECT_EQ(r.n_classes, 0);
    EXPECT_EQ(r.n_instances, 0);
    EXPECT_TRUE(r.all_classes.empty());
    EXPECT_TRUE(r.class_counts.empty());
    EXPECT_EQ(contents("out.csv"), "");
}

TEST_F(CleanWriter, MissingValueWarningNamesAtMostTwentyCells) {
    const std::string averaged = ".\n Missing values will be averaged across each feature.";
    // (cells missing in a, then in b): names
    const std::vector<std::tuple<int, int, std::string>> cases = {
        {20, 0, "a"}, {21, 0, "a, ..."}, {20, 1, "a, ..."}, {19, 1, "a, b"}};
    // The limit counts missing cells, not columns. Twenty cells in a give just "a", while a
    // twenty-first gives "a, ..." wherever it lies. With 20 in a and 1 in b, the cell in b is the
    // twenty-first, so b is never named; with 19 and 1 both fit.
    for (const auto& [in_a, in_b, names] : cases) {
        log_scope_.renew();
        std::string input = "a,b,y\n";
        // These 25 rows keep both columns numeric. In the worst case a has 25 numbers against 21
        // texts, still at least half; with fewer rows it would turn into a text column and the x
        // cells would no longer be the missing ones.
        for (int i = 0; i < 25; ++i) input += "1,1,0\n";  // numeric columns
        for (int i = 0; i < in_a; ++i) input += "x,1," + std::to_string(i) + "\n";
        // Added after the rows with gaps in a, so that the cell in b is the last one met and falls
        // on the far side of the limit when in_a is 20.
        for (int i = 0; i < in_b; ++i) input += "1,x,99\n";
        write(input, {0, 1}, 2, true);
        // A row with x in one column has a number in the other, so a holds 25 + in_b numbers and b
        // holds 25 + in_a. For 19 and 1 that makes 26 and 44. The plural "text cells" is fixed
        // because in_a is at least 19.
        std::string kinds = "Numeric columns holding text cells, read as missing: 'a' (" + std::to_string(in_a) +
                            " text cells, such as 'x', and " + std::to_string(25 + in_b) + " numbers)";
        // This warning has no share in the limit of twenty cells: for 20 and 1 it still names b,
        // though the warning about missing values stops before it.
        if (in_b) kinds += ", 'b' (1 text cell, such as 'x', and " + std::to_string(25 + in_a) + " numbers)";
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                  "We detected missing values in the following features: " + names + averaged,
                                  kinds + "."}));
    }
}

// A regression column of one kind whose cells are partly of the other is
// named among the warnings, with the count of each kind and one text cell, so
// that its numbers are not lost without a word.
TEST_F(CleanWriter, ColumnsOfMixedKindsAreNamed) {
    const std::string missing = "We detected missing values in the following features: ";
    const std::string averaged = ".\n Missing values will be averaged across each feature.";
    const std::string as_text = "Columns read as text although they hold numbers: ";
    const std::string as_text_end =
        ". A column is read as numbers when at least half of its cells are plain numbers, without thousands "
        "separators or percent signs; a number in a column of text is a missing cell.";
    const std::string with_text = "Numeric columns holding text cells, read as missing: ";
    std::string accents;
    // Each character takes two bytes, so the cell is 90 bytes long. The expected example is its
    // first 80 bytes, which are 40 whole characters, and the dots stand after the closing quote.
    for (int i = 0; i < 45; ++i) accents += "\xc3\xa9";  // U+00E9
    std::string wide, wide_row, listed;
    std::vector<int64_t> all_21;
    // Builds a table of 21 text columns, c0 to c20, one more than a warning names. Both strings
    // end in a comma, so that the label column can be appended directly.
    for (int i = 0; i < 21; ++i) {
        wide += "c" + std::to_string(i) + ",";
        wide_row += "5%,";
        all_21.push_back(i);
        // c20 is left out of the expected list, because the twenty-first column shows up only as
        // the ", ..." added in the case itself.
        if (i < 20)
            listed += (i ? ", 'c" : "'c") + std::to_string(i) + "' (2 text cells, such as '5%', and no numbers)";
    }
    // There is no target field: the label is the last column in each of these tables, and the loop
    // passes -1.
    struct Case {
        const char* what;
        std::string input;
        std::vector<int64_t> cols;
        bool regression, headerless;
        // The full list in the order of logging. An empty list means that the table must log
        // nothing, not that the messages go unchecked.
        std::vector<std::string> warnings;
    };
    // A column with fewer than half plain numbers is text, and its numbers become missing cells.
    // The amount column has 1 number in 4 cells, so it gets both the missing-value warning and the
    // text warning. The rate column has no plain number, hence nothing missing, but its cells look
    // like numbers and it is still named. Paris and Rome alone give no warning.
    const std::vector<Case> cases = {
        {"numbers with thousands separators make a text column", "amount,b,y\n\"2,403.82\",1,1\n\"1,200.50\",2,2\n"
         "15.5,3,3\n\"3,001.00\",4,4\n", {0, 1}, true, false,
         {missing + "amount" + averaged, as_text + "'amount' (3 text cells, such as '2,403.82', and 1 number)" +
                                             as_text_end}},
        {"percentages: text without a number", "rate,y\n12%,1\n3.5%,2\n40 %,3\n", {0}, true, false,
         {as_text + "'rate' (3 text cells, such as '12%', and no numbers)" + as_text_end}},
        {"a number among names, the first name the example", "city,y\nParis,1\nRome,2\n7,3\n", {0}, true, false,
         {missing + "city" + averaged, as_text + "'city' (2 text cells, such as 'Paris', and 1 number)" + as_text_end}},
        {"a text cell that reads as a number when plain is the example", "city,y\nParis,1\n\"1,000\",2\nRome,3\n", {0},
         true, false, {as_text + "'city' (3 text cells, such as '1,000', and no numbers)" + as_text_end}},
        {"text in a numeric column", "a,b,y\n1,#VALUE!,1\n2,5,2\n3,n.a.,3\n4,6,4\n5,7,5\n", {0, 1}, true, false,
         {missing + "b" + averaged, with_text + "'b' (2 text cells, such as '#VALUE!', and 3 numbers)."}},
        {"both kinds, each column named once", "a,b,c,y\nx,1,2%,1\n2,z,3%,2\nw,3,4,3\n", {0, 1, 2}, true, false,
         {missing + "a, b, c" + averaged,
          as_text + "'a' (2 text cells, such as 'x', and 1 number), 'c' (2 text cells, such as '2%', and 1 number)" +
              as_text_end,
          with_text + "'b' (1 text cell, such as 'z', and 2 numbers)."}},
        {"markers and blanks are no text", "a,y\n1,1\nNA,2\n,3\n4,4\n", {0}, true, false,
         {missing + "a" + averaged}},
        {"names only", "city,y\nParis,1\nRome,2\n", {0}, true, false, {}},
        {"headerless: columns by index", "1,12%,5\n2,7%,6\n3,x,7\n", {0, 1}, true, true,
         {as_text + "1 (3 text cells, such as '12%', and no numbers)" + as_text_end}},
        {"a long cell is cut", "c,y\n" + accents + ",1\n" + accents + ",2\n7,3\n", {0}, true, false,
         {missing + "c" + averaged,
          as_text + "'c' (2 text cells, such as '" + accents.substr(0, 80) + "'..., and 1 number)" + as_text_end}},
        {"twenty columns named at most", wide + "y\n" + wide_row + "1\n" + wide_row + "2\n", all_21, true, false,
         {as_text + listed + ", ..." + as_text_end}},
        {"classification has no kinds", "amount,y\n\"2,403.82\",A\n15.5,B\n\"1,200.50\",A\n", {0}, false, false,
         {}},
    };
    for (const auto& c : cases) {
        log_scope_.renew();
        write(c.input, c.cols, -1, c.regression, c.headerless);
        EXPECT_EQ(messages(), c.warnings) << c.what;
        EXPECT_EQ(temp_files(), 0u) << c.what;
    }
}

TEST_F(CleanWriter, RegressionLabelFailures) {
    VeltraneError e = critical_of("x,y\n1,10\n2,abc\n", {0}, 1, true);
    EXPECT_EQ(e.exit_code, 108);
    // The row is counted from 0 at the first data row, so the second data row is row 1. The
    // messages for infinite values further down count the header as row 0 and call the same place
    // row 2.
    EXPECT_EQ(e.message(),
              "Error: Labels must be valid numbers for a regression task. At row 1, the label given is abc");
    // The empty line counts.
    e = critical_of("x,y\n1,10\n\n2,abc\n", {0}, 1, true);
    EXPECT_NE(e.message().find("At row 2, the label given is abc"), std::string::npos);
    e = critical_of("x,y\n1,10\n2,nan\n", {0}, 1, true);
    // A nan label is refused as not being a valid number, with 108, whereas an infinite label gets
    // 107 below. The two checks must not be merged into one code.
    EXPECT_EQ(e.exit_code, 108);
    EXPECT_NE(e.message().find("the label given is nan"), std::string::npos);

    // nan in a kept cell stops the run even where the cell counts as missing.
    e = critical_of("x,y\n1,10\nnan,20\n", {0}, 1, true);
    EXPECT_EQ(e.exit_code, 107);
    // An infinite cell or regression label stops it too.
    for (const auto& [input, place] : {std::pair{"x,y\n1,10\ninf,20\n", "row 2, column 'x'"},
                                       std::pair{"x,y\n1,10\n2,-1e400\n", "row 2, column 'y'"},
                                       std::pair{"x,y\n1,10\n2,Infinity\n", "row 2, column 'y'"}}) {
        // -1e400 is beyond the range of a double and is therefore reported as infinite, although
        // its text is an ordinary number.
        e = critical_of(input, {0}, 1, true);
        EXPECT_EQ(e.exit_code, 107) << input;
        EXPECT_EQ(e.message(), std::string("Error: The data cannot contain infinite values. At ") + place + ".")
            << input;
    }
    // So does a cell or regression label beyond the largest value the measurements hold.
    for (const char* input : {"x,y\n1,10\n2e38,20\n", "x,y\n1,10\n2,-9e307\n"}) {
        // Both numbers are finite, so they get the message about size instead. 2e38 would even fit
        // a 32-bit float, whose largest value is about 3.4e38, but the limit is half of that.
        e = critical_of(input, {0}, 1, true);
        EXPECT_EQ(e.exit_code, 107) << input;
        EXPECT_NE(e.message().find("larger in magnitude than 1.7014117331926443e+38"), std::string::npos) << input;
    }
    // A failed small table leaves the clean file empty and no side file.
    EXPECT_EQ(contents("out.csv"), "");
    EXPECT_EQ(temp_files(), 0u);
}

// A cell the data cannot hold is refused naming its place as the predictor
// names it: the row counted from 0 with the header (empty lines count), and
// the table's column by its name's repr, or by its index without a header.
TEST_F(CleanWriter, RefusedCellsNameTheirRowAndColumn) {
    const std::string nans = "Error: The data cannot contain NaNs.";
    const std::string infinite = "Error: The data cannot contain infinite values.";
    const std::string large = "Error: The data cannot contain numbers larger in magnitude than "
                              "1.7014117331926443e+38 (half the largest 32-bit float).";
    // Parentheses are needed: with braces, 40 would be taken as a character code and the string
    // would have two characters. Forty nines are about 1e40, above the limit of about 1.7e38.
    const std::string forty(40, '9');
    // A cell is judged by how it reads, even in a column of names: Nan is refused in city, where
    // Paris passes. With columns 1 and 2 kept from t,a,b, the bad cell is in the second kept
    // column but is named b, its name in the table. The name it's appears in double quotes, as
    // Python's repr writes a text that contains a single quote.
    const Refusal cases[] = {
        // A city named Nan.
        {"city,x,y\nParis,1,a\nNan,2,b\n", {0, 1}, 2, false, false, nans + " At row 2, column 'city'."},
        // Nan, then inf, in a regression's text column; inf there is a missing cell.
        {"city,x,y\nParis,1,1\nRome,2,2\nNan,3,3\n", {0, 1}, 2, true, false, nans + " At row 3, column 'city'."},
        {"city,x,y\nParis,1,1\nRome,2,2\ninf,3,3\n", {0, 1}, 2, true, false,
         infinite + " At row 3, column 'city'."},
        // 40 digits after an empty line, which counts.
        {"city,x,y\nParis,1,a\n\n" + forty + ",2,b\n", {0, 1}, 2, false, false, large + " At row 3, column 'city'."},
        // A record over two lines counts once.
        {"a,b,y\n\"1\n2\",3,A\n4,-inf,B\n", {0, 1}, 2, false, false, infinite + " At row 2, column 'b'."},
        // Kept columns are named as the table's columns; a name as its repr.
        {"t,a,b\nA,1,2\nB,3,nan\n", {1, 2}, 0, false, false, nans + " At row 2, column 'b'."},
        {"it's,y\n1,A\n1e39,B\n", {0}, 1, false, false, large + " At row 2, column \"it's\"."},
        // Headerless: the column's index from 0, a regression label's too.
        {"a,1,x\nb,2,y\n3,NaN,x\n", {0, 1}, 2, false, true, nans + " At row 2, column 1."},
        {"1,5\n2,inf\n", {0}, 1, true, true, infinite + " At row 1, column 1."},
    };
    for (const auto& c : cases) {
        log_scope_.renew();
        const VeltraneError e = critical_of(c.input, c.cols, c.target, c.regression, c.headerless);
        EXPECT_EQ(e.exit_code, 107) << c.input;
        EXPECT_EQ(e.message(), c.message) << c.input;
        // The refusal is logged once with the same text that is thrown, and nothing else is
        // logged. In the regression cases this also means that no warning about missing values or
        // mixed kinds comes before it.
        EXPECT_EQ(messages(), std::vector<std::string>{c.message}) << c.input;
        EXPECT_EQ(temp_files(), 0u) << c.input;
    }
}

// A row of another field count than the header's (a headerless table's first
// row's), a NUL character in any field, or a quote never closed, is a
// ValueError naming the row's lines.
TEST_F(CleanWriter, RowsOfAnotherWidthNulsAndOpenQuotesNameTheLine) {
    using namespace std::string_literals;
    const Refusal cases[] = {
        {"a,b,y\n1,2,A\n3,B\n", {0, 1}, 2, false, false, "The row on line 3 has 2 fields where the header has 3."},
        {"a,b,y\n1,2,10\n3,4,20\n5,6\n", {0, 1}, 2, true, false,
         "The row on line 4 has 2 fields where the header has 3."},
        {"y,a,b\nA,1,2\n\nB,3\n", {1, 2}, 0, false, false, "The row on line 4 has 2 fields where the header has 3."},
        {"1,2,A\n3\n", {0, 1}, 2, false, true, "The row on line 2 has 1 field where the first row has 3."},
        {"\n1,2,A\n3,4,B,\n", {0, 1}, 2, false, true, "The row on line 3 has 4 fields where the first row has 3."},
        {"a,b,y\n\"1\n2\",3\n", {0, 1}, 2, false, false, "The row on lines 2 to 3 has 2 fields where the header has 3."},
        // Longer rows, as a trailing comma makes them, even beyond the columns read.
        {"a,b,y\n1,2,A,\n3,4,B,\n", {0, 1}, 2, false, false, "The row on line 2 has 4 fields where the header has 3."},
        {"a,b,y\n1,2,A\n3,4,B,x\n", {0}, 2, false, false, "The row on line 3 has 4 fields where the header has 3."},
        {"a,b,y\n1,2,10\n3,4,20,\n", {0, 1}, 2, true, false, "The row on line 3 has 4 fields where the header has 3."},
        {"a,b,y\n1,2,A\n   \n", {0, 1}, 2, false, false, "The row on line 3 has 1 field where the header has 3."},
        // A NUL character in any field, read or not, and in the header.
        {"a,b,y\nu,2,A\nu\0,2,B\n"s, {0}, 2, false, false,
         "The row on line 3 holds a NUL character (in field 1); a table cannot hold NUL characters."},
        {"a,b,y\n1,2,A\n1,\"\0\n\",B\n"s, {0}, 2, false, false,
         "The row on lines 3 to 4 holds a NUL character (in field 2); a table cannot hold NUL characters."},
        {"a,b,y\n1,2,10\n1,2,1\0\n"s, {0, 1}, 2, true, false,
         "The row on line 3 holds a NUL character (in field 3); a table cannot hold NUL characters."},
        {"a,b\0,y\n1,2,A\n"s, {0}, 2, false, false,
         "The row on line 1 holds a NUL character (in field 2); a table cannot hold NUL characters."},
        {"1,2,A\n3,4\0,B\n"s, {0}, 2, false, true,
         "The row on line 2 holds a NUL character (in field 2); a table cannot hold NUL characters."},
        {"a,b,y\n1,2,A\n3,\"4,B\n5,6,A\n", {0, 1}, 2, false, false,
         "The row on line 3 opens a double quote that is never closed."},
        {"a,b,y\n1,2,A\n3,4,\"B\n", {0, 1}, 2, false, false,
         "The row on line 3 opens a double quote that is never closed."},
    };
    for (const auto& c : cases) {
        // These refusals are of type ValueError, which critical_of does not catch, so the loop has
        // its own try block. ADD_FAILURE lets the remaining cases run after a table is wrongly
        // accepted.
        try {
            write(c.input, c.cols, c.target, c.regression, c.headerless);
            ADD_FAILURE() << "accepted: " << c.input;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.message) << c.input;
        }
        EXPECT_EQ(temp_files(), 0u) << c.input;
    }
    // Rows of the header's width pass, however many columns are read.
    EXPECT_EQ(write("a,b,y\n1,2,A\n\n3,4,B\n", {0}, -1).n_instances, 2);
}

// A row whose label field is there but empty: in classification the empty
// text is a class like any other, in a regression it is no number (108).
TEST_F(CleanWriter, EmptyLabels) {
    // An empty field and a quoted empty field are the same label, so rows 2 and 4 share index 1
    // and the class counts 2.
    WriterResult r = write("x,y\n1,A\n2,\n3,A\n4,\"\"\n", {0}, 1);
    EXPECT_EQ(r.mapping, Json::parse(R"({"A": 0, "": 1})"));
    EXPECT_EQ(r.class_counts, Json::parse(R"({"A": 2, "": 2})"));
    EXPECT_EQ(contents("out.csv"), "1.0,0\n2.0,1\n3.0,0\n4.0,1\n");
    const VeltraneError e = critical_of("x,y\n1,10\n2,\n", {0}, 1, true);
    EXPECT_EQ(e.exit_code, 108);
    // The message ends in a blank, because the offending label is printed as it is and here it has
    // no characters.
    EXPECT_EQ(e.message(),
              "Error: Labels must be valid numbers for a regression task. At row 1, the label given is ");
}

TEST_F(CleanWriter, InputFailures) {
    // With a header expected, the first read finds no record and StopIteration comes out. The
    // headerless call on the next line needs no header and accepts the same empty file.
    EXPECT_THROW(write("", {0}, 1), csv::StopIteration);
    EXPECT_NO_THROW(write("", {0}, 1, false, true));
    try {
        write("a,y\n1,A\ncaf\xe9,B\n", {0}, 1);
        FAIL() << "Latin-1 accepted";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.type_name(), "UnicodeDecodeError");
        // The position counts bytes from 0 within the line, not the file: c, a and f are 0 to 2,
        // so 0xe9 is at 3. That byte announces a longer UTF-8 sequence, and the comma after it
        // cannot continue one.
        EXPECT_EQ(e.message(), "line 3: 'utf-8' codec can't decode byte 0xe9 in position 3: invalid continuation byte");
    }
    try {
        // Called directly, since write would create the input first. The output has a name of its
        // own, so the check that it exists cannot be met by an out.csv left from the write above.
        preprocess_with_reader(path("missing.csv"), path("out2.csv"), "", false, {}, {}, {0}, 1, false);
        FAIL() << "missing input accepted";
    } catch (const OSError& e) {
        EXPECT_EQ(e.type_name(), "FileNotFoundError");
    }
    EXPECT_TRUE(exists("out2.csv"));  // created before the input is opened
    EXPECT_EQ(temp_files(), 0u);
}

}  // namespace
}  // namespace vgf::cleaning
