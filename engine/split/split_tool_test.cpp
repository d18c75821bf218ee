/*
 * Exercises the training/validation split from its arithmetic up to the files it writes. The first
 * tests call the candidate shares, the capacity choice, the random split and the row formatter
 * directly, mostly with a fake measurement so that the expected share can be worked out by hand. A
 * middle test runs split_table on a small table, and the SplitTool tests run the whole tool on
 * files in a scratch folder, then read back the two parts and the state file. Row order depends on
 * the shared generator np_random(), so tests that call the split functions directly seed it first.
 * Loops over tool cases remove the state file before each run, so what they read there comes from
 * that run.
 */
#include "engine/split/split_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/split/stratified.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "frame/test_support.h"
#include "state/stxstate.h"
#include "engine/tool_test_support.h"

namespace vgf::split_trainval {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::split_lines;

// Rows (id, label) with `count` rows of each label, labels interleaved.
Table classes(const std::vector<std::pair<double, int>>& runs) {
    std::vector<double> labels;
    // Each run is appended whole and in the order given: {{1, 100}, {0, 10}} makes rows 0 to 99
    // label 1 and rows 100 to 109 label 0. Column 0 then holds the row's own position.
    for (auto [label, count] : runs) labels.insert(labels.end(), static_cast<std::size_t>(count), label);
    Table t(static_cast<Eigen::Index>(labels.size()), 2);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        t(static_cast<Eigen::Index>(i), 0) = static_cast<double>(i);
        t(static_cast<Eigen::Index>(i), 1) = labels[i];
    }
    return t;
}

// Counts by the last column, so it works both on full tables and on the one-column label table a
// split function receives. A label that does not occur gets no key, which lets a test ask for its
// absence with count().
std::map<double, int> label_counts(const Table& t) {
    std::map<double, int> counts;
    for (Eigen::Index i = 0; i < t.rows(); ++i) ++counts[t(i, t.cols() - 1)];
    return counts;
}

// Counts the labels of the listed positions of `t`; a position listed twice counts twice.
std::map<double, int> label_counts(const Table& t, const Rows& rows) {
    std::map<double, int> counts;
    for (Eigen::Index r : rows) ++counts[t(r, t.cols() - 1)];
    return counts;
}

// Sorting keeps repeated lines, so comparing two results compares the texts as multisets: a lost
// row and a doubled row both show, while row order does not matter.
std::vector<std::string> sorted_lines(const std::string& text) {
    auto lines = split_lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(SplitTrainval, CandidateSharesLieJustBelowEightyAndNinety) {
    const auto shares = candidate_shares();
    // Compared bit for bit, because the shares are multiplied by row counts and truncated. With 10
    // rows the fourth share gives 7, where a plain 0.8 would give 8.
    const std::array<double, 5> expected = {0.5, 0.6, 0.7, 0.7999999999999999, 0.8999999999999999};
    for (std::size_t i = 0; i < shares.size(); ++i) EXPECT_EQ(shares[i], expected[i]) << i;
}

// A measurement stand-in: position 6 from the rule, position 1 the row count.
MeasureFunc fake_measure(std::function<int64_t(const Table&)> capacity_of) {
    // The rule is captured by value, so the returned function stays usable after the argument is
    // gone. The class count is ignored, and just the two positions the tests look at are filled
    // in.
    return [capacity_of](Table& t, int64_t) {
        capacity::CapacityResult r;
        r[capacity::pos::capacity] = capacity_of(t);
        r[capacity::pos::numpoints] = static_cast<int64_t>(t.rows());
        return r;
    };
}

TEST(SplitTrainval, CapacityChoiceTriesEveryShareAndKeepsTheLeastDifference) {
    // Classes of 10, 100 and 1 rows.
    const Table arr = classes({{1, 100}, {0, 10}, {2, 1}});
    struct Case {
        const char* name;
        MeasureFunc measure;
        double chosen;
    };
    // With the row count as capacity, the share 0.5 puts 5 + 50 + 1 = 56 rows in training and 55
    // in validation, a difference of 1; 0.6 already gives 67 against 44. With a constant capacity
    // each difference is 0, so the tie rule alone decides.
    const std::vector<Case> cases = {
        // |train rows - val rows| is least at the 50/50 split.
        {"least difference", fake_measure([](const Table& t) { return int64_t(t.rows()); }), 0.5},
        // Equal differences everywhere: the later, larger share wins.
        {"ties go to the larger share", fake_measure([](const Table&) { return int64_t{7}; }),
         0.8999999999999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<double, std::map<double, int>>> calls;
        // Wraps the real stratified split and notes the share and the training labels of each
        // call. `t` is the permuted label column, not `arr`, so the counts have to be taken here,
        // while that table is at hand.
        SplitFunc recording = [&](const Table& t, double share) {
            auto parts = stratified_rows(t, share);
            calls.emplace_back(share, label_counts(t, parts.first));
            return parts;
        };
        np_random().seed(0);
        CapacitySplit got = multicapacity_based_train_val_split(arr, recording, c.measure);

        // Five candidates, then the chosen one once more.
        ASSERT_EQ(calls.size(), 6u);
        // Truncated products of the rounded shares. The fourth share times 10 rounds to just below
        // 8 and gives 7, but times 100 it rounds to 80. The fifth times 10 rounds to 9, but times
        // 100 it stays below 90 and gives 89.
        const std::vector<int> tens = {5, 6, 7, 7, 9}, hundreds = {50, 60, 70, 80, 89};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(calls[i].second[0], tens[i]) << i;
            EXPECT_EQ(calls[i].second[1], hundreds[i]) << i;
            EXPECT_EQ(calls[i].second[2], 1) << "a single-row class always trains";
        }
        EXPECT_EQ(calls[5].first, c.chosen);
        EXPECT_EQ(got.share, c.chosen);
        // The returned parts are the chosen split, and the result describes its training part.
        EXPECT_EQ(static_cast<Eigen::Index>(got.train.size() + got.val.size()), arr.rows());
        // The fake stores the measured row count, so this tells the training result from the
        // validation one: at share 0.5 they would be 56 and 55.
        EXPECT_EQ(got.train_result.integer(capacity::pos::numpoints),
                  static_cast<int64_t>(got.train.size()));
        // got.train indexes `arr`, whereas the recorded counts were taken on the permuted table.
        // Equal counts show that the positions were mapped back through the permutation.
        EXPECT_EQ(label_counts(arr, got.train), calls[5].second);
    }
}

// Two classes, one of them a single row: every validation part holds one
// class only, which is measured as capacity 0 instead of failing.
TEST(SplitTrainval, SingleRowClassLeavesValidationWithOneClass) {
    // The minimum of one training row per class takes the single row of class 1 at each candidate
    // share, so validation is left with class 0 alone.
    const Table arr = classes({{0, 30}, {1, 1}});
    np_random().seed(0);
    CapacitySplit got = multicapacity_based_train_val_split(arr, stratified_rows);
    EXPECT_EQ(static_cast<Eigen::Index>(got.train.size() + got.val.size()), arr.rows());
    EXPECT_EQ(label_counts(arr, got.train)[1], 1);
    EXPECT_EQ(label_counts(arr, got.val).count(1), 0u);
    EXPECT_EQ(got.train_result.integer(capacity::pos::numpoints), static_cast<int64_t>(got.train.size()));
}

TEST(SplitTrainval, CapacityChoiceLandsOnHalfForRandomLabels) {
    // 10000 rows, 10 uniform attributes, 5 uniform classes: nothing to learn.
    NpRandom rng(7);
    // The data come from a separate generator, so neither the state of np_random() nor its later
    // seeding affects the table.
    Table arr(10000, 11);
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        for (Eigen::Index j = 0; j < 10; ++j) arr(i, j) = rng.random_sample();
        arr(i, 10) = static_cast<double>(rng.randint(0, 5));
    }
    np_random().seed(0);
    CapacitySplit got = multicapacity_based_train_val_split(arr, stratified_rows);
    const double share = static_cast<double>(got.train.size()) / static_cast<double>(arr.rows());
    // Truncation loses less than one row per class, so a choice of 0.5 trains more than 4995 of
    // the 10000 rows and at most 5000. The tolerance of 0.01 covers that and still rejects the
    // next candidate, 0.6.
    EXPECT_NEAR(share, 0.5, 0.01);
    EXPECT_EQ(got.train_result.integer(capacity::pos::numpoints), static_cast<int64_t>(got.train.size()));
}

TEST(SplitTrainval, RandomSplitCutsOnePermutation) {
    struct Case {
        int rows;
        double share;
        int train;
    };
    // The cut is trunc(rows * share), limited to the table: 1.5 * 10 = 15 is held to 10, and 0.7 *
    // 1 truncates to 0, since this split has no minimum of one training row. For -0.5 the cut is
    // -5, which leaves 10 - 5 = 5 rows in training.
    const std::vector<Case> cases = {
        {100, 0.57, 56},  // 0.57 * 100 lies just below 57
        {10, 0.7, 7},  {10, 0.0, 0}, {10, 1.0, 10}, {10, 1.5, 10},
        {1, 0.7, 0},
        {10, -0.5, 5},  // a negative cut counts from the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows at " + py_repr(c.share));
        const Table arr = classes({{0, c.rows}});
        np_random().seed(0);
        auto [train, val] = random_split(arr, c.share);
        // Seeding again replays the same permutation. The comparison holds as long as random_split
        // draws one permutation of the row count and nothing before it.
        np_random().seed(0);
        const std::vector<int64_t> order = np_random().permutation(c.rows);
        ASSERT_EQ(train.size(), static_cast<std::size_t>(c.train));
        ASSERT_EQ(val.size(), static_cast<std::size_t>(c.rows - c.train));
        for (int i = 0; i < c.rows; ++i) {
            // Training followed by validation must spell out the permutation in its drawn order,
            // so neither part may be sorted by random_split.
            const Eigen::Index row = i < c.train ? train[static_cast<std::size_t>(i)]
                                                 : val[static_cast<std::size_t>(i - c.train)];
            EXPECT_EQ(row, order[static_cast<std::size_t>(i)]) << i;
        }
    }
}

TEST(SplitTrainval, RowsAreWrittenInTheShortestForm) {
    Table t(2, 5);
    // The values sit on both sides of the switch to exponent form: 0.0001 is written out while
    // 1e-05 is not. They also cover a negative zero, which keeps its sign, and the non-finite
    // values.
    t << 0.0, 1.0, -3.0, 1e-05, 2.5e16,  //
        0.0001, 123.45, std::nan(""), -INFINITY, -0.0;
    EXPECT_EQ(format_rows(t), "0.0,1.0,-3.0,1e-05,2.5e+16\n0.0001,123.45,nan,-inf,-0.0\n");
    EXPECT_EQ(format_rows(Table(0, 3)), "");
    // Rows are written in the order listed, and a repeated position is written again.
    EXPECT_EQ(format_rows(t, {1, 0, 1}),
              "0.0001,123.45,nan,-inf,-0.0\n0.0,1.0,-3.0,1e-05,2.5e+16\n0.0001,123.45,nan,-inf,-0.0\n");
    // An empty list selects no rows; it is not taken to mean the whole table.
    EXPECT_EQ(format_rows(t, {}), "");
}

// The typed core on its own, with a measurement stand-in that renumbers the
// labels in place as the real one does for labels that are not 0..k-1.
TEST(SplitTrainval, CoreSplitsMeasuresAndLeavesTheTableAsGiven) {
    // Labels 3 and 7 are not 0..k-1, so clean_labels really rewrites them to 0 and 1. With labels
    // 0 and 1 the check that the table comes back unchanged would prove nothing.
    Table arr = classes({{3, 20}, {7, 10}});
    const Table given = arr;
    std::vector<std::pair<Eigen::Index, int64_t>> measured;  // rows, class count
    MeasureFunc renumbering = [&](Table& t, int64_t numclasses) {
        measured.emplace_back(t.rows(), numclasses);
        capacity::clean_labels(t);
        capacity::CapacityResult r;
        r[capacity::pos::capacity] = int64_t{5};
        r[capacity::pos::numpoints] = static_cast<int64_t>(t.rows());
        return r;
    };
    struct Case {
        const char* name;
        Options options;
        std::size_t train, val;
        std::vector<std::pair<Eigen::Index, int64_t>> measured;
    };
    // Per share the capacity choice measures the training part, then the validation part. For 20
    // and 10 rows the share 0.5 gives 10 + 5 = 15 and 15, and the fourth share gives 15 + 7 = 22
    // and 8. The chosen share adds no eleventh measurement, as its result is kept from the loop. A
    // forced share measures the training part alone, and regression measures nothing.
    const std::vector<Case> cases = {
        {"no split", {.riskoverfit = true}, 30, 30, {{30, 2}}},
        {"forced 50", {.forcesplit = 50}, 15, 15, {{15, 2}}},
        {"by capacity: ties go to the last share", {}, 27, 3,
         {{15, 2}, {15, 2}, {18, 2}, {12, 2}, {21, 2}, {9, 2}, {22, 2}, {8, 2}, {27, 2}, {3, 2}}},
        {"regression", {.regression = true}, 21, 9, {}},
        {"regression, no split", {.riskoverfit = true, .regression = true}, 30, 30, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        measured.clear();
        np_random().seed(0);
        const Result got = split_table(arr, c.options, renumbering);
        // The cases share `arr`, so labels left renumbered by one case would also change the input
        // of the next. Without a split the measured part is the whole table, which makes putting
        // the labels back matter most there.
        EXPECT_EQ(arr, given);
        EXPECT_EQ(got.train_rows.size(), c.train);
        EXPECT_EQ(got.val_rows.size(), c.val);
        // Despite the names these are fractions, not percentages: 27 of 30 training rows give 0.9,
        // and without a split both are 1.0.
        EXPECT_EQ(got.train_perc, static_cast<double>(c.train) / 30.0);
        EXPECT_EQ(got.test_perc, static_cast<double>(c.val) / 30.0);
        EXPECT_EQ(measured, c.measured);
        EXPECT_EQ(got.train_result.has_value(), !c.options.regression);
        if (got.train_result) {
            EXPECT_EQ(got.train_result->integer(capacity::pos::numpoints), static_cast<int64_t>(c.train));
        }
        // Without a split each row is in both parts, so the check that the parts are disjoint
        // applies to the other cases alone.
        if (!c.options.riskoverfit) {
            // The sizes checked above add up to 30, so a sorted union equal to 0, 1, 2, ... means
            // that each input row landed in exactly one part.
            std::vector<Eigen::Index> every = got.train_rows;
            every.insert(every.end(), got.val_rows.begin(), got.val_rows.end());
            std::sort(every.begin(), every.end());
            for (std::size_t i = 0; i < every.size(); ++i) ASSERT_EQ(every[i], static_cast<Eigen::Index>(i));
        }
    }
}

// The tool run on files in a scratch folder.
class SplitTool : public testing_support::ToolFolderTest {
protected:
    ToolResult run_split(const std::vector<std::string>& words) { return tool("split_trainval", words); }
    // The standard words: val.csv, -inputfile clean.csv, -trainfile train.csv, then `more`.
    ToolResult split(const std::vector<std::string>& more) {
        std::vector<std::string> w = {P("val.csv"), "-inputfile", P("clean.csv"), "-trainfile",
                                      P("train.csv")};
        w.insert(w.end(), more.begin(), more.end());
        return run_split(w);
    }
};

// A clean file of three classes (40, 30 and 20 rows) with two attributes.
std::string clean_text() {
    std::string text;
    for (int i = 0; i < 90; ++i) {
        // Rows 0 to 29 all get label 0; from row 30 on the labels cycle through 0, 1, 2. That
        // gives 30 + 20 = 50 rows of class 0 and 20 each of classes 1 and 2.
        const int label = i % 3 == 0 || i < 30 ? 0 : (i % 3 == 1 ? 1 : 2);
        // The attribute pair repeats after 77 rows, so rows 1 and 78 are identical lines. Checks
        // on the written files therefore have to count copies rather than compare sets.
        text += std::to_string((i * 37) % 11) + "," + std::to_string((i * 13) % 7) + ".5," +
                std::to_string(label) + "\n";
    }
    return text;
}

TEST_F(SplitTool, EveryModeSplitsEveryRowOnceAndRecordsTheSplit) {
    const std::string clean = clean_text();
    // The file must be written before it is read, so one initializer does both and `arr` can stay
    // const.
    const Table arr = [&] {
        write("clean.csv", clean);
        return read_table(P("clean.csv"));
    }();
    const std::map<double, int> per_class = label_counts(arr);
    ASSERT_EQ(per_class, (std::map<double, int>{{0, 50}, {1, 20}, {2, 20}}));
    // Formatted from the parsed table rather than taken from the input text, because the tool
    // writes numbers in its own form: an input field 4 comes out as 4.0.
    const std::string all_rows = format_rows(arr);

    struct Case {
        const char* name;
        std::vector<std::string> words;
        // Training rows per class; empty: chosen by capacity.
        std::map<double, int> train_per_class;
        bool both_whole = false;
    };
    // Forced shares follow the per-class rule: 0.57 * 50 = 28.5 gives 28 and 0.57 * 20 = 11.4
    // gives 11. Shares of 0 and -50 percent both fall back to the minimum of one row per class. In
    // the last case -riskoverfit wins over the forced 30.
    const std::vector<Case> cases = {
        {"capacity choice", {}, {}},
        {"capacity choice, --cleanfile ignored", {"--cleanfile"}, {}},
        {"forced 57", {"-forcesplit", "57"}, {{0, 28}, {1, 11}, {2, 11}}},
        {"forced 100", {"-forcesplit", "100"}, per_class},
        {"forced 0: one row per class", {"-forcesplit", "0"}, {{0, 1}, {1, 1}, {2, 1}}},
        {"negative value taken as a value", {"-forcesplit", "-50"}, {{0, 1}, {1, 1}, {2, 1}}},
        {"no split", {"-riskoverfit", "-forcesplit", "30"}, per_class, true},
    };
    // Filled by the first case and compared in the second, so the case without words has to stay
    // ahead of the --cleanfile case.
    std::string capacity_choice_train;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(P("model.stx"));
        const ToolResult r = split(c.words);
        ASSERT_EQ(r.end, ToolResult::End::Returned) << out_.str() << err_.str();
        EXPECT_EQ(out_.str(), "");
        const std::string train = read_file(P("train.csv")), val = read_file(P("val.csv"));
        if (c.both_whole) {
            EXPECT_EQ(train, all_rows);
            EXPECT_EQ(val, all_rows);
        } else {
            std::vector<std::string> together = sorted_lines(train + val);
            EXPECT_EQ(together, sorted_lines(all_rows));
        }
        const Table train_arr = train.empty() ? Table(0, 3) : read_table(P("train.csv"));
        if (!c.train_per_class.empty()) {
            EXPECT_EQ(label_counts(train_arr), c.train_per_class);
        }
        // Grouped by class in ascending label order.
        for (Eigen::Index i = 1; i < train_arr.rows() && !c.both_whole; ++i)
            EXPECT_LE(train_arr(i - 1, 2), train_arr(i, 2));

        stxstate::STXModel stx = state();
        const double n = 90.0;
        EXPECT_EQ(stx["train_perc"], PyValue(c.both_whole ? 1.0 : train_arr.rows() / n));
        EXPECT_EQ(stx["test_perc"],
                  PyValue(c.both_whole ? 1.0 : (n - static_cast<double>(train_arr.rows())) / n));
        const auto result = capacity::CapacityResult::from_pyvalue(stx["train_capacity_result"]);
        // The recorded measurement belongs to the training part, so its row count matches
        // train.csv. It sees all three classes at any share, because each class trains at least
        // one row.
        EXPECT_EQ(result.integer(capacity::pos::numpoints), train_arr.rows());
        EXPECT_EQ(result.integer(capacity::pos::numclasses), 3);

        if (c.words.empty()) capacity_choice_train = train;
        if (c.words == std::vector<std::string>{"--cleanfile"}) {
            EXPECT_EQ(train, capacity_choice_train) << "runs repeat, --cleanfile changes nothing";
        }
    }
    // Still the output of the last case, the run without a split, so this line depends on that
    // case staying last.
    EXPECT_EQ(read_file(P("val.csv")), all_rows);
}

TEST_F(SplitTool, RegressionSplitsAtRandomWithoutMeasuring) {
    struct Case {
        int rows;
        std::vector<std::string> words;
        int train;
    };
    // The default share is 70 percent. 57 percent of 100 rows gives 56, as the product lies just
    // below 57, and a table of one row trains nothing. Unlike the stratified split, a share of 0
    // leaves training empty.
    const std::vector<Case> cases = {
        {10, {"-regression"}, 7},
        {100, {"-regression", "-forcesplit", "57"}, 56},
        {1, {"-regression"}, 0},
        {10, {"-regression", "-forcesplit", "0"}, 0},
        {10, {"-regression", "-riskoverfit"}, 10},
    };
    for (const Case& c : cases) {
        // The last word both labels the case and, further down, tells whether the run made no
        // split, so -riskoverfit has to come last in its word list.
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + c.words.back());
        std::string text;
        for (int i = 0; i < c.rows; ++i) text += std::to_string(i) + ",0.25," + std::to_string(i * 3) + "\n";
        write("clean.csv", text);
        fs::remove(P("model.stx"));
        ASSERT_EQ(split(c.words).end, ToolResult::End::Returned) << out_.str() << err_.str();
        const auto train = split_lines(read_file(P("train.csv")));
        const auto val = split_lines(read_file(P("val.csv")));
        EXPECT_EQ(train.size(), static_cast<std::size_t>(c.train));
        EXPECT_EQ(val.size(), static_cast<std::size_t>(c.words.back() == "-riskoverfit" ? c.rows : c.rows - c.train));
        stxstate::STXModel stx = state();
        // The field is none because regression skips the measurement; there are no classes to
        // count.
        EXPECT_TRUE(stx["train_capacity_result"].is_none());
        if (c.words.back() != "-riskoverfit") {
            EXPECT_EQ(stx["train_perc"], PyValue(static_cast<double>(c.train) / c.rows));
        }
    }
}

#ifdef VGF_PYTHON
// The script permutes whole rows while the tool permutes row positions. Equal output shows that
// both use up the seeded generator in the same way. Of the 23 rows, 16 train, since 0.7 * 23 =
// 16.1.
TEST_F(SplitTool, RegressionRowOrderMatchesTheReferenceGenerator) {
    std::string text;
    for (int i = 0; i < 23; ++i) text += std::to_string(i) + "," + std::to_string(i % 4) + "\n";
    write("clean.csv", text);
    ASSERT_EQ(split({"-regression"}).end, ToolResult::End::Returned);
    const auto expected = testing_support::run_reference_python(
        "import sys\nimport numpy as np\n"
        "arr = np.loadtxt(sys.argv[1], delimiter=',', ndmin=2)\n"
        "np.random.seed(0)\nnp.random.seed(0)\n"
        "p = np.random.permutation(arr)\ncut = int(len(arr) * (70 / 100))\n"
        "for part in (p[cut:], p[:cut]):\n"
        "    for row in part: print(','.join(repr(float(v)) for v in row))\n",
        split_lines(text));
    // The script prints the validation part first, so the two files are joined in that order.
    EXPECT_EQ(split_lines(read_file(P("val.csv")) + read_file(P("train.csv"))), expected);
}
#endif

TEST_F(SplitTool, KeepsOtherStateFieldsAndWritesTrainingRowsToStandardOutput) {
    write("clean.csv", "1,0\n2,1\n3,0\n4,1\n5,0\n6,1\n");
    // An existing state file with unrelated fields: the tool has to add its own fields to it, not
    // start a new one.
    stxstate::STXModel before(P("model.stx"));
    before.set("MEC", PyValue(int64_t{12}));
    before.set("errors", PyValue::list({"training_error"}));
    before.save();

    // Without -trainfile the training rows go to standard output and no train.csv appears. Half of
    // the three rows per class is 1.5, truncated to 1, so 2 rows train and 4 validate.
    ASSERT_EQ(run_split({P("val.csv"), "-inputfile", P("clean.csv"), "-forcesplit", "50"}).end,
              ToolResult::End::Returned);
    // One of the three rows of each class trains.
    EXPECT_EQ(split_lines(out_.str()).size(), 2u);
    EXPECT_EQ(split_lines(read_file(P("val.csv"))).size(), 4u);
    EXPECT_FALSE(fs::exists(P("train.csv")));
    for (const auto& line : split_lines(out_.str())) EXPECT_TRUE(line.ends_with(".0")) << line;

    stxstate::STXModel stx = state();
    EXPECT_EQ(stx["MEC"], PyValue(int64_t{12}));
    EXPECT_EQ(stx["errors"], PyValue::list({"training_error"}));
    EXPECT_EQ(stx["train_perc"], PyValue(2.0 / 6.0));
}

TEST_F(SplitTool, ANewSplitDropsTheCopiesOfAnEarlierOne) {
    // The network builder's copies of an earlier table's split.
    write("clean.csv", "1,0\n2,1\n3,0\n4,1\n5,0\n6,1\n");
    // Both copies lie beside the outputs and hold rows that are not in clean.csv. If they survived
    // the run, they would no longer match the new train.csv and val.csv.
    write("train_unchanged.csv", "9.0,9.0\n");
    write("val_unchanged.csv", "8.0,8.0\n");
    ASSERT_EQ(run_split({P("val.csv"), "-inputfile", P("clean.csv"), "-trainfile", P("train.csv")}).end,
              ToolResult::End::Returned);
    EXPECT_TRUE(fs::exists(P("train.csv")));
    EXPECT_FALSE(fs::exists(P("train_unchanged.csv")));
    EXPECT_FALSE(fs::exists(P("val_unchanged.csv")));
}

TEST_F(SplitTool, FailuresEndWithTheToolErrorLineOrTheUsage) {
    struct Case {
        const char* name;
        const char* clean;  // nullptr: no input file
        std::vector<std::string> words;
        int status;
        std::string out;       // expected standard output (tool error line)
        std::string err_part;  // a piece of standard error
    };
    const std::string missing = P("clean.csv");
    // Two kinds of failure: errors while reading or measuring end with status -1 and one JSON line
    // on standard output, while bad arguments end with status 2, nothing on standard output and
    // the message on standard error.
    const std::vector<Case> cases = {
        {"missing input", nullptr, {}, -1,
         R"({"error_type": "FileNotFoundError", "error_msg": "[Errno 2] No such file or directory: ')" +
             missing + "'\"}\n",
         "ERROR:root:Processing ended due to: [Errno 2]"},
        {"field not a number", "1,0\n2,x\n", {}, -1,
         R"({"error_type": "ValueError", "error_msg": "could not convert string to float: 'x'"})" "\n",
         ""},
        {"rows of unequal length", "1,0\n2,1,1\n", {}, -1,
         R"({"error_type": "ValueError", "error_msg": "Wrong number of columns at line 2"})" "\n", ""},
        {"no rows", "\n", {}, -1,
         R"({"error_type": "ValueError", "error_msg": "the input file )" + missing + " holds no rows\"}\n", ""},
        {"one class", "1,0\n2,0\n3,0\n", {"-forcesplit", "50"}, -1,
         R"({"error_type": "ValueError", "error_msg": "Not enough classes"})" "\n", ""},
        {"-forcesplit not an integer", "1,0\n2,1\n", {"-forcesplit", "5x"}, 2, "",
         "error: argument -forcesplit: invalid int value: '5x'"},
        {"no -inputfile", "1,0\n2,1\n", {}, 2, "",
         "error: the following arguments are required: -inputfile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so the case without an input does not find the file of an earlier case.
        fs::remove(P("clean.csv"));
        if (c.clean) write("clean.csv", c.clean);
        // Marker contents show that a failing run leaves earlier outputs alone: reading, splitting
        // and measuring must all succeed before a file is opened for writing.
        write("train.csv", "old train\n");
        write("val.csv", "old val\n");
        fs::remove(P("model.stx"));
        // This case is recognised by its name, because split() would add the very option it leaves
        // out. Renaming the case means changing this string too.
        const bool bare = std::string(c.name) == "no -inputfile";
        const ToolResult r = bare ? run_split({P("val.csv"), "-trainfile", P("train.csv")}) : split(c.words);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(out_.str(), c.out);
        EXPECT_NE(err_.str().find(c.err_part), std::string::npos) << err_.str();
        EXPECT_EQ(read_file(P("train.csv")), "old train\n");
        EXPECT_EQ(read_file(P("val.csv")), "old val\n");
        EXPECT_FALSE(fs::exists(P("model.stx")));
    }
}

}  // namespace
}  // namespace vgf::split_trainval
