/*
 * Checks the data meter at three levels: the document built from hand-made results, the
 * progression measured on synthetic tables, and the whole tool run on files in a scratch
 * directory. The document tests need no measurement, because the helpers fill a result by position
 * and vary one figure at a time. The progression tests depend on the shared generator np_random(),
 * so they seed it with 0 right before any draw they want to reproduce. The tool tests go through
 * run and then look at its two streams, the state file beside the input and, in one case, the root
 * logger.
 */
#include "engine/capacity/datameter_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"
#include "state/stxstate.h"

namespace vgf::capacity {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::ScratchDir;

PyValue reals(const std::vector<double>& v) {
    PyValue::Items items;
    for (double x : v) items.emplace_back(x);
    return PyValue::list(std::move(items));
}

// Kept apart from reals because the element type survives into the JSON text: a count must print
// as 150, not as 150.0.
PyValue ints(const std::vector<int64_t>& v) {
    PyValue::Items items;
    for (int64_t x : v) items.emplace_back(x);
    return PyValue::list(std::move(items));
}

// The figures of a whole-table result that the document reads.
struct Figures {
    // The entries of per_class must add up to rows, since hand_result divides each by rows to get
    // the class shares. With the default importances the bar for three attributes is 1/3, so only
    // 0.5 lies above it and ranking is recommended.
    int64_t attributes = 3;
    int64_t rows = 200;
    std::vector<int64_t> per_class = {150, 50};
    std::vector<double> importances = {0.5, 0.3, 0.2};
};

// A hand-made capacity result: the positions the document reads, with values
// chosen so that every derived figure is easy to follow.
CapacityResult hand_result(const Figures& f, int64_t expcuts) {
    CapacityResult r;
    std::vector<double> shares;
    // With the defaults this gives 150 / 200 = 0.75 and 50 / 200 = 0.25, the class_balance of the
    // golden text.
    for (int64_t c : f.per_class) shares.push_back(static_cast<double>(c) / static_cast<double>(f.rows));
    r[pos::numfeats] = f.attributes;
    r[pos::numpoints] = f.rows;
    r[pos::classbalance] = reals(shares);
    // The type of each value matters as much as its size: an int64_t appears in the golden text as
    // 8 or 25, a double as 12.5 or 20.0.
    r[pos::changes] = int64_t{8};
    // The risks and the best guess are percentages here and fractions in the document: 45.0
    // becomes 0.45 and 75.0 becomes 0.75. The accuracy below is a fraction already and stays 0.9.
    r[pos::risk_clustering] = 45.0;
    r[pos::numclasses] = static_cast<int64_t>(f.per_class.size());
    r[pos::capacity] = int64_t{25};
    r[pos::G_clustering] = 12.5;
    r[pos::bestguess] = 75.0;
    r[pos::G_best_NN] = 6.5;
    r[pos::num_of_each_class] = ints(f.per_class);
    r[pos::risk_NN] = 60.0;
    r[pos::accuracy] = 0.9;
    r[pos::ncorrect] = 180.0;
    r[pos::RF_MEC] = int64_t{10};
    r[pos::RF_gen] = 20.0;
    r[pos::RF_risk] = 25.0;
    // The one figure that hand_progression varies between entries; the six values together become
    // capacity_progression in the document.
    r[pos::expcuts] = expcuts;
    r[pos::sk_run_dict] = PyValue::dict({{"true_generalization", 9.0},
                                         {"train_n_correct", int64_t{90}},
                                         {"val_n_correct", int64_t{80}},
                                         {"train_accuracy", 0.9},
                                         {"val_accuracy", 0.8},
                                         {"features_importance", reals(f.importances)}});
    return r;
}

// Each entry carries the same figures apart from its expcuts, so a change in the document between
// two such progressions comes from those values alone.
Progression hand_progression(const std::vector<int64_t>& expcuts, const Figures& f = {}) {
    Progression p;
    for (int64_t e : expcuts) p.emplace_back(hand_result(f, e));
    return p;
}

// Mirrors what multi_gen_prog_np returns for a table whose smallest class is under 100 rows. The 7
// has no effect on the expected text, because the document then reports an error in place of the
// progression values.
Progression small_table_progression(const Figures& f = {}) {
    Progression p(5, std::nullopt);
    p.emplace_back(hand_result(f, 7));
    return p;
}

TEST(DataMeterDocument, GoldenTextOfAHandMadeProgression) {
    // Only receives the document in memory; the test never saves it, so the file name is not used.
    stxstate::STXModel stx("unused.stx");
    // The fraction 0.8 shows up in the linear SVM alone: its generalization is 37.5 for the whole
    // table, and 37.5 * 0.8 = 30.0.
    const std::string text = jsonout(hand_progression({4, 5, 6, 7, 7, 7}), stx, 0.8);
    EXPECT_EQ(text,
              "{\"instances\": 200, \"attributes\": 3, \"class_balance\": [0.75, 0.25], "
              "\"decision_tree\": {\"parameters_count\": 8, \"expected_generalization\": 12.5, "
              "\"expected_train_accuracy\": 0.9, \"expected_val_accuracy\": 0.8600000000000001, "
              "\"overfit_risk\": 0.45}, "
              "\"neural_network\": {\"parameters_count\": 25, \"expected_generalization\": 6.5, "
              "\"overfit_risk\": 0.6}, "
              "\"random_forest\": {\"parameters_count\": 10, \"expected_generalization\": 20.0, "
              "\"expected_train_accuracy\": 0.9, \"expected_val_accuracy\": 0.8, "
              "\"overfit_risk\": 0.25}, "
              "\"svm_linear\": {\"parameters_count\": 4, \"expected_generalization\": 30.0, "
              "\"overfit_risk\": 0.08888888888888888}, "
              "\"classes\": 2, \"best_guess\": 0.75, "
              "\"recommended\": {\"model\": \"RF\", \"rank_attributes\": true}, "
              "\"capacity_progression\": {\"value\": [4, 5, 6, 7, 7, 7]}, "
              "\"data_sufficiency\": \"Enough data to generalize. [green]\", "
              "\"recommendations\": {\"notes\": [\"Note: Classes are imbalanced. Collect more data "
              "to equalize class distribution.\"], \"warnings\": []}}");
    // The state holds the same document, keys in the same order.
    EXPECT_EQ(pyjson::dumps(to_json(stx["measurement_dict"])), text);
}

TEST(DataMeterDocument, SufficiencyComparesTheLastThreeProgressionValues) {
    // The values stand for the 10, 20, 40, 50 and 80 % subsets and the whole table, in that order.
    // An 8, 8, 8 ending is green, 8, 9, 9 is yellow because just the last two agree, and 8, 9, 10
    // is red. In the last case 8, 3, 8 is still green: the 50 % value equals the whole-table
    // value, and the dip between them does not count.
    struct Case {
        std::vector<int64_t> expcuts;
        const char* sufficiency;
    };
    const std::vector<Case> cases = {
        {{5, 6, 7, 8, 8, 8}, "Enough data to generalize. [green]"},
        {{5, 6, 7, 8, 9, 9}, "Maybe enough data to generalize. [yellow]"},
        {{5, 6, 7, 8, 9, 10}, "Not enough data to generalize. [red]"},
        {{1, 9, 2, 8, 3, 8}, "Enough data to generalize. [green]"},
    };
    for (const Case& c : cases) {
        const Json doc = data_meter_document(hand_progression(c.expcuts), 1.0);
        EXPECT_EQ(doc["data_sufficiency"], c.sufficiency);
        // Comparing with the full input list shows that all six values are reported in their
        // order, including the early ones that the verdict ignores.
        EXPECT_EQ(doc["capacity_progression"], Json({{"value", c.expcuts}}));
    }
    const Json small = data_meter_document(small_table_progression(), 1.0);
    EXPECT_EQ(small["capacity_progression"], Json({{"error", "Dataset too small"}}));
    EXPECT_EQ(small["data_sufficiency"], "Not enough data to measure sufficiency");
}

TEST(DataMeterDocument, WarningsAndNotesAtTheirBoundaries) {
    const std::string attribute_warning =
        "Warning: Attribute count greater than number of instances. Collect more data to get "
        "better results.";
    const std::string instances_warning =
        "Warning: Measurements restricted due to limited number of instances.";
    const std::string sparse_warning =
        "Warning: Sparse classes with too few instances will result in overfitting.";
    const std::string imbalance_note =
        "Note: Classes are imbalanced. Collect more data to equalize class distribution.";
    // Each case moves the figures to one side of a limit. A table of 100 rows draws no warning and
    // one of 99 does; as many attributes as rows is accepted, while 60 attributes on 50 rows is
    // not. Shares of 0.6 and 0.4 count as balanced, 0.7 and 0.3 do not.
    struct Case {
        const char* name;
        Figures figures;
        std::vector<std::string> warnings;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"100 rows", {3, 100, {50, 50}, {0.5, 0.3, 0.2}}, {}, {}},
        {"99 rows", {3, 99, {50, 49}, {0.5, 0.3, 0.2}}, {instances_warning}, {}},
        {"attributes equal to rows", {200, 200, {100, 100}, {}}, {}, {}},
        {"smallest class 30", {3, 130, {65, 65}, {}}, {}, {}},
        {"smallest class 29", {3, 129, {100, 29}, {}}, {sparse_warning}, {imbalance_note}},
        {"shares 0.6 and 0.4", {3, 200, {120, 80}, {}}, {}, {}},
        {"shares 0.7 and 0.3", {3, 200, {140, 60}, {}}, {}, {imbalance_note}},
        {"all three warnings", {60, 50, {25, 25}, {}}, {attribute_warning, instances_warning, sparse_warning}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The small-table form is enough here, since notes and warnings come from the whole-table
        // entry.
        const Json doc = data_meter_document(small_table_progression(c.figures), 1.0);
        // Lists compare element by element, so the order of the warnings is checked too, as is the
        // presence of both keys when their lists are empty.
        EXPECT_EQ(doc["recommendations"], Json({{"notes", c.notes}, {"warnings", c.warnings}}));
    }
}

TEST(DataMeterDocument, RankingIsRecommendedBelowTenImportantAttributes) {
    // 20 attributes: the bar is 1/20 = 0.05, and an importance equal to it does not count.
    const auto importances = [](int above, int at_bar) {
        std::vector<double> v(20, 0.0);
        std::fill_n(v.begin(), above, 0.06);
        // The entries at the bar follow directly after those above it, so above + at_bar must not
        // exceed 20 or the fill would run past the vector.
        std::fill_n(v.begin() + above, at_bar, 0.05);
        return v;
    };
    struct Case {
        int above, at_bar;
        bool rank;
    };
    // Ten importances of 0.06 switch ranking off. With nine of them and one of exactly 0.05 the
    // count stays at nine, so ranking remains on; twenty at the bar count as none.
    for (const Case& c : {Case{10, 0, false}, Case{9, 1, true}, Case{9, 0, true}, Case{0, 20, true}}) {
        const Figures f{20, 500, {250, 250}, importances(c.above, c.at_bar)};
        const Json doc = data_meter_document(small_table_progression(f), 1.0);
        EXPECT_EQ(doc["recommended"], Json({{"model", "RF"}, {"rank_attributes", c.rank}}))
            << c.above << " above, " << c.at_bar << " at the bar";
    }
}

TEST(DataMeterDocument, LinearSvmFigures) {
    // For K = N the normal formula would give slightly less than 1, as (10 - 5) / 1.58 is about
    // 3.16 deviations, so an exact 1.0 proves that this case is handled separately.
    EXPECT_EQ(TNK(10, 10), 1.0);
    EXPECT_EQ(TNK(10, 11), 1.0);
    EXPECT_EQ(TNK(100, 50), 0.5);
    // The mean is 50 and the deviation sqrt(100) / 2 = 5, so 60 lies two deviations above the
    // mean, where the normal distribution function is about 0.97725.
    EXPECT_NEAR(TNK(100, 60), 0.9772498680518208, 1e-12);
    // The mean is 100 and the deviation about 7.07, which puts 4 more than 13 deviations below the
    // mean.
    EXPECT_LT(TNK(200, 4), 1e-40);

    // attributes + 1 >= rows: the generalization is rows * split / (attributes + 1).
    Json doc = data_meter_document(small_table_progression({9, 10, {5, 5}, {}}), 0.8);
    // Nine attributes plus one give 10 parameters, which equals the row count and so selects the
    // branch under test; 10 * 0.8 / 10 is a generalization of 0.8.
    EXPECT_EQ(doc["svm_linear"]["parameters_count"], 10);
    EXPECT_EQ(doc["svm_linear"]["expected_generalization"], 10 * 0.8 / 10);
    // mackayno 2 over 0.8: the risk is capped at 1.0.
    EXPECT_EQ(doc["svm_linear"]["overfit_risk"], 1.0);

    // Only the linear SVM depends on the training fraction.
    const Json whole = data_meter_document(hand_progression({4, 5, 6, 7, 7, 7}), 1.0);
    doc = data_meter_document(hand_progression({4, 5, 6, 7, 7, 7}), 0.5);
    EXPECT_EQ(doc["svm_linear"]["expected_generalization"], 18.75);
    EXPECT_EQ(whole["svm_linear"]["expected_generalization"], 37.5);
    // Once the one section that may differ is overwritten, equality of the documents proves that
    // no other figure moved with the fraction.
    doc["svm_linear"] = whole["svm_linear"];
    EXPECT_EQ(doc, whole);
}

TEST(DataMeterDocument, IncompleteInputFails) {
    Progression five = hand_progression({1, 2, 3, 4, 5});
    EXPECT_THROW(data_meter_document(five, 1.0), IndexError);
    Progression p = hand_progression({1, 2, 3, 4, 5, 6});
    // Replaces the run dict of the whole-table entry with one that keeps both accuracies but lacks
    // the other keys, among them features_importance.
    PyValue run_dict = PyValue::dict({{"train_accuracy", 0.9}, {"val_accuracy", 0.8}});
    (*p[5])[pos::sk_run_dict] = run_dict;
    EXPECT_THROW(data_meter_document(p, 1.0), KeyError);
}

// ---- progression ----

TEST(CapacityProgression, SubsetIndicesHaveTheirSizeAndAtMostOneRepeat) {
    for (int64_t n : {200, 1000, 4321}) {
        for (int tenths : {1, 2, 4, 5, 8}) {
            np_random().seed(0);
            const std::vector<int64_t> indices = subset_indices(n, tenths, np_random());
            // Integer division gives the same size as the truncation in subset_indices: for 4321
            // rows and one tenth, 43210 tenths-units aside, both yield 432.
            ASSERT_EQ(static_cast<int64_t>(indices.size()), tenths * n / 10) << n << " " << tenths;
            std::map<int64_t, int> seen;
            for (int64_t i : indices) {
                ASSERT_GE(i, 0);
                ASSERT_LT(i, n);
                ++seen[i];
            }
            // One repeat leaves the number of distinct indices one short of the size; two or more
            // repeats would break this bound. At 8 tenths of 200 rows there are 160 draws, so
            // repeats are plentiful and the refill is exercised.
            EXPECT_GE(seen.size() + 1, indices.size()) << n << " " << tenths;
            np_random().seed(0);
            // Seeding again must give the same list, which is what lets other tests predict the
            // rows that multi_gen_prog_np will pick.
            EXPECT_EQ(subset_indices(n, tenths, np_random()), indices);
        }
    }
}

TEST(CapacityProgression, AFirstDrawWithAtMostOneRepeatIsKeptInDrawOrder) {
    int kept_with_a_repeat = 0;
    for (int64_t n = 200; n < 400; ++n) {
        np_random().seed(0);
        // Makes the same first draw that subset_indices makes from this seed, so the two can be
        // compared element by element.
        const std::vector<int64_t> draw = np_random().randint(0, n, static_cast<std::size_t>(n / 10));
        std::vector<int64_t> distinct = draw;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        // With two or more repeats the subset is rebuilt from sorted distinct indices and fresh
        // draws, so draw order is no longer promised and this n is passed over.
        if (distinct.size() + 1 < draw.size()) continue;
        kept_with_a_repeat += distinct.size() + 1 == draw.size();
        np_random().seed(0);
        EXPECT_EQ(subset_indices(n, 1, np_random()), draw) << n;
    }
    // Guards against an empty proof: at least one n must have had exactly one repeat, or the test
    // would have seen only draws without repeats.
    EXPECT_GT(kept_with_a_repeat, 0);
}

// Rows (i, i mod 7, label): labels from `label_of`.
Table labelled_rows(int64_t n, const std::function<double(int64_t)>& label_of) {
    Table t(n, 3);
    for (int64_t i = 0; i < n; ++i) {
        // The two attributes repeat together every 91 rows (13 * 7), so rows 0 and 91 hold the
        // same point and may still differ in label.
        t(i, 0) = static_cast<double>(i % 13);
        t(i, 1) = static_cast<double>(i % 7);
        t(i, 2) = label_of(i);
    }
    return t;
}

// Writes no header and keeps the label in the last column, as the tool expects. Default stream
// precision is enough because these tables hold small whole numbers.
std::string csv_text(const Table& t) {
    std::ostringstream out;
    for (Eigen::Index i = 0; i < t.rows(); ++i) {
        for (Eigen::Index j = 0; j < t.cols(); ++j) out << (j ? "," : "") << t(i, j);
        out << '\n';
    }
    return out.str();
}

TEST(CapacityProgression, FiveSubsetsThenTheWholeTableEvenWhenASubsetLacksAClass) {
    // 1000 rows; class 2 has 100 rows, none of them drawn for the 10 % subset.
    const int64_t n = 1000;
    // multi_gen_prog_np also seeds with 0 and starts with the 10 % subset, so this call foretells
    // exactly which rows that subset will hold.
    np_random().seed(0);
    std::vector<int64_t> drawn = subset_indices(n, 1, np_random());
    std::sort(drawn.begin(), drawn.end());
    int64_t class2 = 0;
    std::vector<double> labels(n);
    for (int64_t i = n - 1; i >= 0; --i) {
        const bool in_subset = std::binary_search(drawn.begin(), drawn.end(), i);
        // Walking from the last row upward, the first 100 rows outside the subset get class 2 and
        // the rest alternate between 0 and 1. The comma expression counts a row and yields its
        // label in one step.
        labels[i] = !in_subset && class2 < 100 ? (++class2, 2.0) : static_cast<double>(i % 2);
    }
    ASSERT_EQ(class2, 100);
    Table arr = labelled_rows(n, [&](int64_t i) { return labels[i]; });
    const Table before = arr;

    const Progression results = multi_gen_prog_np(arr, 3);
    ASSERT_EQ(results.size(), 6u);
    const std::vector<int64_t> sizes = {100, 200, 400, 500, 800, 1000};
    for (std::size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(results[i]) << i;
        EXPECT_EQ(results[i]->integer(pos::numpoints), sizes[i]);
        // Only the whole table is measured with the forest and weighted threshold.
        EXPECT_EQ(results[i]->is_placeholder(pos::RF_MEC), i < 5) << i;
        EXPECT_EQ(results[i]->is_placeholder(pos::RWDT_MEC), i < 5) << i;
    }
    // The 10 % subset never sees class 2, so it reports two class shares although the call asked
    // for three classes.
    EXPECT_EQ(results[0]->reals(pos::classbalance).size(), 2u);
    std::vector<int64_t> per_class(3, 0);
    for (double label : labels) ++per_class[static_cast<std::size_t>(label)];
    EXPECT_EQ(results[5]->integers(pos::num_of_each_class), per_class);
    // The whole table is measured in place rather than copied, so this makes sure that the
    // measurement leaves the caller's rows and their order alone.
    EXPECT_EQ(arr, before);

    // The tool measures the same file the same way and prints its document.
    ScratchDir dir;
    const fs::path clean = dir.path() / "clean.csv";
    std::ofstream(clean) << csv_text(before);
    std::ostringstream out, err;
    ToolIO io{out, err};
    run({"-inputfile", clean.string()}, io);
    const Json doc = pyjson::loads(out.str());
    std::vector<int64_t> expcuts;
    for (const auto& r : results) expcuts.push_back(r->integer(pos::expcuts));
    // The generator has moved on since the direct call, yet the values agree, because the
    // progression seeds it afresh on each call.
    EXPECT_EQ(doc["capacity_progression"], Json({{"value", expcuts}}));
    EXPECT_EQ(doc["classes"], 3);
}

TEST(CapacityProgression, SmallestClassOfNinetyNineRowsGivesPlaceholders) {
    for (int smallest : {100, 99}) {
        // The first rows form class 0 and the other 150 class 1, giving 250 rows and then 249. One
        // row fewer in the smaller class is all that separates five measured subsets from five
        // placeholders.
        Table arr = labelled_rows(150 + smallest, [&](int64_t i) { return i < smallest ? 0.0 : 1.0; });
        const Progression results = multi_gen_prog_np(arr, 2);
        ASSERT_EQ(results.size(), 6u);
        EXPECT_EQ(has_placeholders(results), smallest < 100);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(results[i].has_value(), smallest == 100);
        ASSERT_TRUE(results[5]);
        EXPECT_EQ(results[5]->integer(pos::numpoints), 150 + smallest);
        // The forest measurement of the whole table takes place in both cases; only the subsets
        // are dropped for a small class.
        EXPECT_FALSE(results[5]->is_placeholder(pos::RF_MEC));
    }
}

// ---- the tool ----

class CapacityTool : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // Some cases attach handlers to the root logger: later tests get a fresh one.

    fs::path write(const std::string& text, const std::string& name = "clean.csv") {
        const fs::path p = dir_.path() / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // The tool derives this path from the directory of its input, so the tests can prepare a state
    // before a run and inspect it afterwards.
    fs::path state() const { return dir_.path() / "model.stx"; }

    // Runs the tool; returns its standard output.
    std::string run_tool(const std::vector<std::string>& args) {
        // Both streams are emptied first, so they describe the latest run only. They are members
        // so that their text can still be read when run leaves by an exception.
        out_.str("");
        err_.str("");
        ToolIO io{out_, err_};
        run(args, io);
        return out_.str();
    }

    // 60 rows of two classes, 24 and 36 rows.
    static std::string sixty_rows(double second_label = 1.0) {
        // The labels follow i % 5: twelve groups of five rows give 24 rows labelled 0 and 36 with
        // second_label. Both classes are far below 100 rows, so the tool reports no progression
        // for this table.
        std::ostringstream t;
        for (int i = 0; i < 60; ++i)
            t << i % 11 << ',' << (i * 7) % 5 << ',' << (i % 5 < 2 ? 0.0 : second_label) << '\n';
        return t.str();
    }

    ScratchDir dir_;
    std::ostringstream out_, err_;
};

TEST_F(CapacityTool, TablesThatFailTheirChecks) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // the error that leaves run; empty: exit status -1
        std::string err_text;
    };
    // The cases also pin the order of the checks. One row with label 3 fails on its label, while
    // one row with label 0 passes that check and fails on the row count. A single class passes
    // both and is rejected only later, by the measurement.
    const std::vector<Case> cases = {
        {"labels 1 and 2", "1,1\n2,2\n3,1\n", "Data_meter requires the labels to be contiguous.", ""},
        {"labels 0 and 2", "1,0\n2,2\n", "Data_meter requires the labels to be contiguous.", ""},
        {"one row, label 3", "1,2,3\n", "Data_meter requires the labels to be contiguous.", ""},
        {"one row, label 0", "1,2,0\n", "", "Not enough instances!\n"},
        {"empty file", "", "", "Not enough instances!\n"},
        {"one column", "0\n1\n", "", "Not enough input dimensions!\n"},
        {"a single class", "1,0\n2,0\n3,0\n", "Not enough classes", ""},
        {"a field that is no number", "1,0\nx,1\n", "could not convert string to float: 'x'", ""},
        {"rows of unequal length", "1,0\n1,2,1\n", "Wrong number of columns at line 2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clean = write(c.text);
        try {
            run_tool({"-inputfile", clean.string()});
            ADD_FAILURE() << "no failure";
        } catch (const ToolExit& e) {
            // A ToolExit is right only for the cases without an error text; the size checks
            // explain themselves on the error stream instead.
            EXPECT_TRUE(c.error.empty());
            EXPECT_EQ(e.code, -1);
        } catch (const PyError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        EXPECT_EQ(err_.str(), c.err_text);
        EXPECT_EQ(out_.str(), "");
        // A failed run must leave no state behind, so the file may only be written after the table
        // has been read and measured.
        EXPECT_FALSE(fs::exists(state()));
    }
    EXPECT_THROW(run_tool({"-inputfile", (dir_.path() / "missing.csv").string()}), FileNotFoundError);
}

TEST_F(CapacityTool, CommandLine) {
    try {
        // The input file itself is valid, so the extra word is the sole reason for the exit with
        // status 2.
        run_tool({"-inputfile", write(sixty_rows()).string(), "extra"});
        ADD_FAILURE() << "an extra word was accepted";
    } catch (const ToolExit& e) {
        EXPECT_EQ(e.code, 2);
        EXPECT_NE(err_.str().find("unrecognized arguments: extra"), std::string::npos) << err_.str();
    }
    try {
        run_tool({"-inputfile"});
        ADD_FAILURE() << "-inputfile without a value was accepted";
    } catch (const ToolExit& e) {
        EXPECT_EQ(e.code, 2);
    }
    try {
        run_tool({"-h"});
        ADD_FAILURE() << "no help";
    } catch (const ToolExit& e) {
        EXPECT_EQ(e.code, 0);
        EXPECT_NE(out_.str().find("System meter"), std::string::npos) << out_.str();
        EXPECT_NE(out_.str().find("Use inputfile rather than stdin"), std::string::npos);
        EXPECT_NE(out_.str().find("report measurements as json"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(state()));

    // help writes straight to the stream without run_tool, which would have emptied it, so the
    // text of the earlier runs has to be removed here.
    err_.str("");
    // The usage text begins with the program name, so it is set to make the expected text
    // independent of how the test program is called.
    set_program_name("capacity");
    try {
        help(err_);
        ADD_FAILURE() << "help returned";
    } catch (const ToolExit& e) {
        EXPECT_EQ(e.code, -1);
    }
    EXPECT_EQ(err_.str(),
              "Usage:\ncapacity<preprocessed_data_file_name> [-report] [-log]\n"
              "Calculates capacity measurements on a number-only, headerless, binary-target class "
              "in right-most column CSV file. Input is stdin. Input is stdin. Output is stdout\n"
              "NOT IMPLEMENTED -report report measurements to server\n");
}

// Messages of the process-wide (root) logger at information level and above
// while `on`; the handler stays attached, so it is switched off when done.
struct RootLogLines : logging::Handler {
    bool on = true;
    std::vector<std::string> messages;
    void emit(const logging::Record& r) override {
        // A root handler can also receive records passed up from other loggers; the name check
        // keeps just those logged on the root itself.
        if (on && r.name == logging::root().name()) messages.push_back(r.message);
    }
};

struct RootLevel {
    explicit RootLevel(int level) { logging::root().set_level(level); }
    ~RootLevel() { logging::root().set_level(saved); }
    // Read by its initializer before the constructor body runs, so it holds the level from before
    // the change, which the destructor restores.
    int saved = logging::root().level();
};

TEST_F(CapacityTool, PrintsTheDocumentAndKeepsItInTheState) {
    const std::string clean = write(sixty_rows()).string();
    auto log = std::make_shared<RootLogLines>();
    logging::root().add_handler(log);
    std::string text;
    {
        // The level is raised for this one run, and the handler is switched off in the same block,
        // so the later run adds nothing to the compared messages.
        RootLevel info(logging::INFO);
        text = run_tool({"-inputfile", clean, "-json"});
        log->on = false;
    }
    const std::string rule(100, '#'), indent(50, ' ');
    EXPECT_EQ(log->messages,
              (std::vector<std::string>{"\n", rule, indent + "Starting Capacity.", rule,
                                        "minority_instances: 24",
                                        "Saving STXState with filename: " + state().string(),
                                        "Reported data measurements in machine-readable format.",
                                        rule, indent + "Ending Capacity.", rule}));
    ASSERT_FALSE(text.empty());
    // The first line break is also the last character, which means the document is one line and
    // nothing follows it.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    const Json doc = pyjson::loads(text);
    EXPECT_EQ(doc["instances"], 60);
    EXPECT_EQ(doc["attributes"], 2);
    EXPECT_EQ(doc["classes"], 2);
    EXPECT_EQ(doc["capacity_progression"], Json({{"error", "Dataset too small"}}));
    EXPECT_EQ(doc["recommendations"]["warnings"],
              Json({"Warning: Measurements restricted due to limited number of instances.",
                    "Warning: Sparse classes with too few instances will result in overfitting."}));

    // A fresh state: the document, every other field at its default.
    ASSERT_TRUE(fs::exists(state()));
    stxstate::STXModel saved(state().string());
    // Without load the object would hold defaults, just like `fresh` below, which is deliberately
    // left unloaded to supply the values for comparison.
    saved.load();
    stxstate::STXModel fresh(state().string());
    EXPECT_EQ(pyjson::dumps(to_json(saved["measurement_dict"])), text.substr(0, text.size() - 1));
    for (const auto& [name, value] : fresh.fields()) {
        if (name == "measurement_dict") continue;
        EXPECT_EQ(saved[name], value) << name;
    }

    // The same output without -json, and on every run.
    EXPECT_EQ(run_tool({"-inputfile", clean}), text);
}

TEST_F(CapacityTool, TrainingFractionComesFromTheState) {
    const std::string clean = write(sixty_rows()).string();
    // No state file exists yet, so this run uses the fraction 1.0 and gives the figure that the
    // later ones are scaled from.
    const Json whole = pyjson::loads(run_tool({"-inputfile", clean}));
    const double svm_whole = whole["svm_linear"]["expected_generalization"].get<double>();

    for (double train_perc : {0.8, 0.0}) {
        SCOPED_TRACE(train_perc);
        // Starts from defaults without loading, so saving replaces whatever the previous round
        // left in the file.
        stxstate::STXModel stx(state().string());
        stx.set("train_perc", train_perc);
        // Differs from the two classes of the table on purpose: finding 7 again after the run
        // shows that the tool keeps fields it does not own.
        stx.set("n_classes", int64_t{7});
        stx.save();
        const Json doc = pyjson::loads(run_tool({"-inputfile", clean}));
        // A stored fraction of 0.0 stands for the whole table; used as it is, it would make the
        // expected generalization zero.
        const double split = train_perc == 0.0 ? 1.0 : train_perc;
        EXPECT_DOUBLE_EQ(doc["svm_linear"]["expected_generalization"].get<double>(), svm_whole * split);
        stxstate::STXModel saved(state().string());
        saved.load();
        EXPECT_EQ(saved["train_perc"], PyValue(train_perc));
        EXPECT_EQ(saved["n_classes"], PyValue(int64_t{7}));
    }
}

TEST_F(CapacityTool, FractionalLabelsTruncateToTheirClass) {
    // The label 1.5 truncates to 1, so the labels pass as contiguous and the shares are 24 / 60 =
    // 0.4 and 36 / 60 = 0.6.
    const Json doc = pyjson::loads(run_tool({"-inputfile", write(sixty_rows(1.5)).string()}));
    EXPECT_EQ(doc["classes"], 2);
    EXPECT_EQ(doc["class_balance"], Json({0.4, 0.6}));
}

}  // namespace
}  // namespace vgf::capacity
