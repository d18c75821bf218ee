/*
 * Checks the per-class split and the label helpers on small hand-made tables. Each table carries
 * the row's position in column 0 and its label in column 1, so a part shows both which rows it
 * received and in what class order. Further tests pin down how the split uses the shared
 * generator: it seeds it itself, draws a fixed amount, and agrees with a NumPy script.
 */
#include "engine/split/stratified.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "frame/test_support.h"

namespace vgf::capacity {
namespace {

// Rows (id, label): the id tells which row of the input a part row is.
Table labelled(const std::vector<double>& labels) {
    Table t(static_cast<Eigen::Index>(labels.size()), 2);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        t(static_cast<Eigen::Index>(i), 0) = static_cast<double>(i);
        t(static_cast<Eigen::Index>(i), 1) = labels[i];
    }
    return t;
}

std::vector<double> column(const Table& t, Eigen::Index c) {
    std::vector<double> v(static_cast<std::size_t>(t.rows()));
    for (Eigen::Index i = 0; i < t.rows(); ++i) v[static_cast<std::size_t>(i)] = t(i, c);
    return v;
}

std::vector<double> repeat(std::initializer_list<std::pair<double, int>> runs) {
    std::vector<double> v;
    for (auto [label, count] : runs) v.insert(v.end(), static_cast<std::size_t>(count), label);
    return v;
}

TEST(StratifiedSplit, SizesPerClass) {
    struct Case {
        const char* name;
        std::vector<double> labels;
        double fraction;
        std::vector<double> train_labels, val_labels;
    };
    // Three rows at 0.5 give 1.5, truncated to 1. In the last case the gap at label 1 rules out
    // returning the table as both parts, so each class trains its one row and validation is empty.
    // The input order 2, 0 comes out as 0, 2 because classes are emitted in ascending order.
    const std::vector<Case> cases = {
        {"3 and 5 rows at 0.5", repeat({{1, 5}, {0, 3}}), 0.5, repeat({{0, 1}, {1, 2}}),
         repeat({{0, 2}, {1, 3}})},
        {"single-row class goes to training", repeat({{0, 4}, {1, 1}}), 0.5,
         repeat({{0, 2}, {1, 1}}), repeat({{0, 2}})},
        {"0.7 of 90 truncates to 62", repeat({{0, 90}}), 0.7, repeat({{0, 62}}), repeat({{0, 28}})},
        {"0.5 of 90", repeat({{0, 90}}), 0.5, repeat({{0, 45}}), repeat({{0, 45}})},
        {"fraction 0 keeps one row per class", repeat({{0, 3}, {1, 4}}), 0.0,
         repeat({{0, 1}, {1, 1}}), repeat({{0, 2}, {1, 3}})},
        {"fraction 1 leaves validation empty", repeat({{0, 3}, {1, 2}}), 1.0,
         repeat({{0, 3}, {1, 2}}), {}},
        {"labels 0 and 2 once each", {2, 0}, 0.5, {0, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Table arr = labelled(c.labels);
        const auto [train, val] = stratified_split(arr, c.fraction);
        EXPECT_EQ(column(train, 1), c.train_labels);
        EXPECT_EQ(column(val, 1), c.val_labels);
        EXPECT_EQ(train.cols(), 2);
        EXPECT_EQ(val.cols(), 2);
        // Every input row lands in exactly one part.
        std::vector<double> ids = column(train, 0);
        // Column 0 of the input is already 0, 1, 2, ..., so the sorted ids of both parts equal it
        // exactly when no row is lost or doubled.
        for (double id : column(val, 0)) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, column(arr, 0));
    }
}

TEST(StratifiedSplit, EachLabelOnceReturnsTheTableAsBothParts) {
    const Table arr = labelled({2, 0, 1});
    // A different seed beforehand makes the split's own seeding visible: the next draw must be the
    // first one of seed 0, not of seed 5.
    np_random().seed(5);
    const auto [train, val] = stratified_split(arr, 0.5);
    EXPECT_EQ(train, arr);
    EXPECT_EQ(val, arr);
    NpRandom fresh(0);
    EXPECT_EQ(np_random().random_sample(), fresh.random_sample()) << "seeded, nothing drawn";
}

TEST(StratifiedSplit, SameTableSameSplitWhateverTheGeneratorState) {
    const Table arr = labelled(repeat({{1, 7}, {0, 9}, {2, 5}}));
    np_random().seed(123);
    const auto first = stratified_split(arr, 0.5);
    // Taken right after the split and compared at the end, this draw shows that both calls also
    // leave the generator at the same point.
    const double after_first = np_random().random_sample();
    np_random().seed(456);
    np_random().random_sample();
    const auto second = stratified_split(arr, 0.5);
    EXPECT_EQ(first.first, second.first);
    EXPECT_EQ(first.second, second.second);
    EXPECT_EQ(np_random().random_sample(), after_first);
}

TEST(StratifiedSplit, NegativeLabelFails) {
    EXPECT_THROW(stratified_split(labelled({0, -1, 1}), 0.5), ValueError);
}

// The host's split (seed 0, one permutation per class in ascending label order).
TEST(StratifiedSplit, AgreesWithTheHostsDraws) {
    // Mirrors the split step by step: seed 0, labels ascending, one permutation of each class's
    // row positions, then a cut with a minimum of one. It prints the ids of the training part on
    // the first line and of the validation part on the second.
    const char* script = R"PY(
import sys
import numpy as np
arr = np.loadtxt(sys.argv[1])
np.random.seed(0)
train, val = [], []
for u in np.unique(arr[:, -1]):
    idx = np.random.permutation(np.where(arr[:, -1] == u)[0])
    end = max(1, int(0.5 * len(idx)))
    train += list(idx[:end])
    val += list(idx[end:])
print(' '.join(str(int(arr[i, 0])) for i in train))
print(' '.join(str(int(arr[i, 0])) for i in val))
)PY";
    // Labels come from a separate generator, so making the input does not touch the shared one.
    NpRandom rng(1);
    std::vector<double> labels;
    for (int i = 0; i < 61; ++i) labels.push_back(static_cast<double>(rng.randint(0, 4)));
    const Table arr = labelled(labels);
    std::vector<std::string> input;
    for (Eigen::Index i = 0; i < arr.rows(); ++i)
        input.push_back(py_repr(arr(i, 0)) + " " + py_repr(arr(i, 1)));
    const auto got = testing_support::run_reference_python(script, input);
    const auto [train, val] = stratified_split(arr, 0.5);
    auto ids = [](const Table& t) {
        std::string s;
        for (Eigen::Index i = 0; i < t.rows(); ++i)
            s += (i ? " " : "") + std::to_string(static_cast<int>(t(i, 0)));
        return s;
    };
    // Stops here if the script printed anything but two lines, since both are indexed next.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ids(train), got[0]);
    EXPECT_EQ(ids(val), got[1]);
}

TEST(LabelHelpers, UniqueKeepsFirstAppearance) {
    EXPECT_EQ(unique({2, 0, 2, 1}), (std::vector<double>{2, 0, 1}));
    EXPECT_EQ(unique({}), std::vector<double>{});
    // 0.0 and -0.0 compare equal, so the second counts as a repeat.
    EXPECT_EQ(unique({0.0, -0.0, 1.0}), (std::vector<double>{0.0, 1.0}));
}

TEST(LabelHelpers, Contiguity) {
    struct Case {
        std::vector<double> labels;
        bool contiguous;
    };
    // Truncation is toward zero, so 1.5 counts as 1 and -0.5 as 0. In {0, 0, 1} the second 0
    // stands at position 1 and fails.
    const std::vector<Case> cases = {
        {{2, 0, 1}, true}, {{0, 0, 1}, false}, {{1, 2}, false},   {{0, 2}, false},
        {{}, true},        {{0.0, 1.5}, true}, {{-0.5, 1}, true}, {{-1, 0}, false},
    };
    for (const Case& c : cases) {
        std::string text;
        for (double v : c.labels) text += py_repr(v) + " ";
        EXPECT_EQ(iscontiguous(c.labels), c.contiguous) << text;
    }
}

TEST(LabelHelpers, CleanLabelsRenumbersInPlace) {
    struct Case {
        std::vector<double> labels, expected;
    };
    // Labels are replaced by their rank: in {5, 0, 2, 5} the order 0, 2, 5 turns 5 into 2.
    // Negative labels are accepted here, unlike in the split. The last case is contiguous already
    // and keeps its labels.
    const std::vector<Case> cases = {
        {{1, 2, 3, 1}, {0, 1, 2, 0}},
        {{5, 0, 2, 5}, {2, 0, 1, 2}},
        {{5, -1}, {1, 0}},
        {{2, 0, 1}, {2, 0, 1}},
    };
    for (const Case& c : cases) {
        Table arr = labelled(c.labels);
        Table& back = clean_labels(arr);
        // Compares addresses: the result must be the argument itself, not a copy.
        EXPECT_EQ(&back, &arr);
        EXPECT_EQ(column(arr, 1), c.expected);
        EXPECT_EQ(column(arr, 0), column(labelled(c.labels), 0)) << "attributes untouched";
    }
}

}  // namespace
}  // namespace vgf::capacity
