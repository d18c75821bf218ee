// Regression detection from the label column.
#include "cleaning/autodetection.h"

#include <gtest/gtest.h>

#include "cleaning/test_tables.h"

namespace vgf {
namespace {

// detect writes the text to a table file, runs the detection on it and turns the outcome into one
// letter. Only UnableToDetectError becomes U; other exceptions pass through, which
// EarlyAnswerAndFailures depends on.
class RegressionDetection : public testing_support::TableTest {
protected:
    // "R" regression, "C" classification, "U" undecided.
    std::string detect(const std::string& input, bool headerless = false, int64_t target_col = 1) {
        try {
            return is_dataset_regression(table("in.csv", input), headerless, target_col) ? "R" : "C";
        } catch (const UnableToDetectError&) {
            return "U";
        }
    }
    // Repeats the whole range of labels, so each label occurs equally often. rows(12, 5) gives 60
    // rows over 12 labels, a ratio of exactly 5.0, which is not above 5 and stays undecided.
    static std::string rows(int labels, int each) {
        std::string s = "x,y\n";
        for (int r = 0; r < each; ++r)
            for (int l = 0; l < labels; ++l) s += "1," + std::to_string(l) + "\n";
        return s;
    }
};

TEST_F(RegressionDetection, Rule) {
    // 999 zeros and a single 1 have the ratio 1000 / 2 = 500, which alone would mean
    // classification; the singleton is looked at first and wins.
    std::string mostly_zero = "x,y\n";
    for (int i = 0; i < 999; ++i) mostly_zero += "1,0\n";
    mostly_zero += "1,1\n";
    struct Case {
        const char* what;
        std::string input;
        bool headerless;
        const char* answer;
    };
    // The six spellings to be cleaned all become 3, so 6 / 1 = 6 gives C. The two cases with
    // header 5,7 differ only in headerless: counting the 7 adds a singleton and turns C into R.
    const std::vector<Case> cases = {
        {"a text label", "x,y\n1,1\n1,a\n1,1\n", false, "C"},
        {"a singleton", "x,y\n1,1\n1,1\n1,2\n", false, "R"},
        {"a singleton among a thousand rows", mostly_zero, false, "R"},
        {"12 labels x 5 rows: ratio 5.0", rows(12, 5), false, "U"},
        {"12 labels x 6 rows: ratio 6.0", rows(12, 6), false, "C"},
        {"the header is not looked at", "x,label\n1,1\n1,1\n1,2\n", false, "R"},
        {"a numeric header is not a singleton", "5,7\n1,1\n1,1\n1,1\n1,1\n1,1\n1,1\n", false, "C"},
        {"headerless: the numeric first row counts", "5,7\n1,1\n1,1\n1,1\n1,1\n1,1\n1,1\n", true, "R"},
        {"headerless: the first row is data", "x,label\n1,1\n1,1\n", true, "C"},
        {"blank lines skipped", "x,y\n\n1,1\n\n1,2\n", false, "R"},
        {"a row of empty fields has an empty label", "x,y\n1,1\n1,1\n,\n", false, "C"},
        {"cleaned labels count together", "x,y\n1,(3)\n1,\"3\"\n1,\"3,\"\n1,3\n1,3\n1,3\n", false, "C"},
        {"1 and 1.0 are two labels", "x,y\n1,1\n1,1.0\n", false, "R"},
        {"nan and inf are numbers", "x,y\n1,nan\n1,inf\n1,nan\n1,inf\n", false, "U"},
        {"no data rows", "x,y\n", false, "U"},
        {"empty file", "", false, "U"},
        {"a row without the label field", "x,y\n1,1\n1\n", false, "C"},
        {"a late text label", "x,y\n1,1\n1,2\n1,z\n", false, "C"},
    };
    for (const auto& c : cases) EXPECT_EQ(detect(c.input, c.headerless), c.answer) << c.what;

    // A byte-order mark is no part of the first field of the first data row.
    EXPECT_EQ(detect("\xef\xbb\xbf" "1,x\n1,x\n", true, 0), "U");
    // Here the mark stands before an opening quote, which must still be taken as one, so that both
    // rows give label 1 and 2 / 1 = 2 stays undecided.
    EXPECT_EQ(detect("\xef\xbb\xbf" "\"1\",x\n1,x\n", true, 0), "U");
    EXPECT_EQ(detect("1,x\n1,x\n", true, 0), "U");
}

TEST_F(RegressionDetection, EarlyAnswerAndFailures) {
    // The first data row's text label ends the detection before the bad bytes.
    EXPECT_EQ(detect("x,y\n1,a\n1,\xe9\n"), "C");
    // The numeric first label keeps the reading going, so the undecodable byte in the second row
    // is reached.
    EXPECT_THROW(detect("x,y\n1,1\n1,\xe9\n"), ValueError);
    EXPECT_THROW(is_dataset_regression(path("missing.csv"), false, 1), OSError);
}

}  // namespace
}  // namespace vgf
