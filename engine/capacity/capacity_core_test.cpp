/*
 * Checks the capacity measurement, from tables worked by hand to whole results compared with a
 * numpy script. The tests mostly build a small table with labels in the last column, run
 * multiclasscapreq_np_fast and read the result through the pos names. The measurement sums a row's
 * attributes into an energy, puts equal energies into one bin and walks the bins from the highest
 * energy down. Two side effects shape the tests: labels may be renumbered in the caller's table,
 * hence the copies, and the shared generator is reseeded, hence the explicit seeding before forest
 * results are recomputed.
 */
#include "engine/capacity/capacity_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/capacity/trained_capacity.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "frame/test_support.h"

namespace vgf::capacity {
namespace {

// Takes the column count from the first row, so the list needs at least one row and no row may be
// longer than the first. A table without rows has to come from the Table constructor, as in the
// "empty" case further down.
Table make_table(std::initializer_list<std::initializer_list<double>> rows) {
    Table t(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
    Eigen::Index i = 0;
    for (const auto& row : rows) {
        Eigen::Index j = 0;
        for (double v : row) t(i, j++) = v;
        ++i;
    }
    return t;
}

// Row energies are 3, 4, 8, 8, 8 and 19, which makes four bins; the one at 8 mixes two rows of
// class 0 with one of class 2. From the highest energy down the majorities are 2, 0, 1, 1, so the
// class changes twice.
Table six_rows() {
    return make_table({{1, 2, 1}, {1, 3, 1}, {2, 6, 0}, {5, 3, 0}, {4, 4, 2}, {9, 10, 2}});
}

PyValue reals(std::initializer_list<double> v) {
    PyValue::Items items;
    for (double x : v) items.emplace_back(x);
    return PyValue::list(std::move(items));
}

// Items stay int64_t here, while reals would store the same numbers as doubles; an expected list
// needs the kind that the result holds at that position.
PyValue ints(std::initializer_list<int64_t> v) {
    PyValue::Items items;
    for (int64_t x : v) items.emplace_back(x);
    return PyValue::list(std::move(items));
}

// Kind and value of every position, as the worked example lists them.
TEST(CapacityMeasurement, SixRowTableGivesEveryWorkedValue) {
    Table arr = six_rows();
    const Table before = arr;
    const CapacityResult r = multiclasscapreq_np_fast(arr, 3);
    const double third = 1.0 / 3.0;
    // Position 6 can be traced: 2 changes and 1 non-majority row give ceil(log2(2 + 1 + 1)) = 2
    // cuts, and two attributes with three classes give 2 * 3 + 3 * 3 = 15. With no optional
    // measurement switched on, the positions from 23 on hold -1, except the forest risk at 25,
    // which starts at 100.0, and the cuts at 32.
    const std::vector<PyValue> expected = {
        PyValue(2),  PyValue(6), reals({third, third, third}), PyValue(2),
        PyValue(59.999999999999986), PyValue(3), PyValue(15), PyValue(3.96240625180289),
        PyValue(33.33333333333333), PyValue(0.6339850002884625), PyValue(1.3363461010158073),
        ints({2, 2, 2}), PyValue(71.42857142857142), PyValue(3.0), PyValue(false), PyValue(1.0),
        PyValue(0.8333333333333334), PyValue(5.0), PyValue(), reals({1.0, 1.0, 0.5}),
        reals({2.0, 2.0, 1.0}), PyValue(1.584962500721156), reals({1.0, 1.0, 0.0}),
        PyValue(-1), PyValue(-1), PyValue(100.0), PyValue(-1), PyValue(-1), PyValue(-1),
        PyValue(-1), PyValue(-1), PyValue(-1), PyValue(2), PyValue(-1), PyValue(-1),
        PyValue(-1), PyValue(-1), PyValue(-1)};
    // Ends the test on a length mismatch, because the loop below uses the list's length to index
    // the result.
    ASSERT_EQ(expected.size(), CapacityResult::kSize);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(r[i], expected[i]) << "position " << i << ": " << repr(r[i]) << " vs "
                                     << repr(expected[i]);
    EXPECT_EQ(arr, before) << "contiguous labels are left alone";
}

// The cases fill these fields by position inside braces, so reordering the fields here would
// silently shift the expected numbers.
struct EdgeCase {
    const char* name;
    Table table;
    int64_t numclasses;
    int64_t changes;
    std::vector<double> param_count_per_class;
    double collisions, nmc, accuracy;
    int64_t expcuts, capacity;
    double risk_NN, risk_clustering, chancetoguess;
};

TEST(CapacityMeasurement, SmallTablesFromTheWorkedCases) {
    const std::vector<EdgeCase> cases = {
        // Two bins; absmaxcuts 0 makes the chance to guess fail to 0.0.
        {"two rows", make_table({{0, 0}, {1, 1}}), 2, 1, {1.0, 0.0}, 0.0, 0.0, 1.0, 1, 2, 100.0,
         100.0, 0.0},
        // One bin of three rows; risk_clustering above 100 is not capped.
        {"one bin", make_table({{1, 0}, {1, 1}, {1, 1}}), 2, 0, {0.0, 0.0}, 3.0, 1.0, 2.0 / 3.0, 1,
         2, 50.0, 112.5, 25.0},
    };
    // For the one-bin table 1 / (sum of p * (1 - p)) is 2.25, and two rows are correct with no
    // change, so risk_clustering is 100 * 2.25 / 2 = 112.5. Its 1 cut out of at most 1 gives the
    // guess base 2 and the exponent ceil(0.95 * 2) = 2, hence 100 / 4 = 25.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table arr = c.table;
        const CapacityResult r = multiclasscapreq_np_fast(arr, c.numclasses);
        EXPECT_EQ(r.integer(pos::changes), c.changes);
        EXPECT_EQ(r.reals(pos::param_count_per_class), c.param_count_per_class);
        EXPECT_EQ(r.real(pos::collisions), c.collisions);
        EXPECT_EQ(r.real(pos::non_majority_collisions), c.nmc);
        EXPECT_EQ(r.real(pos::accuracy), c.accuracy);
        EXPECT_EQ(r.integer(pos::expcuts), c.expcuts);
        EXPECT_EQ(r.integer(pos::capacity), c.capacity);
        EXPECT_EQ(r.real(pos::risk_NN), c.risk_NN);
        EXPECT_EQ(r.real(pos::risk_clustering), c.risk_clustering);
        EXPECT_EQ(r.real(pos::chancetoguess), c.chancetoguess);
    }
}

TEST(CapacityMeasurement, MixedBinCreditsItsFirstMajorityClass) {
    // One bin with a row of class 0 and one of class 2: class 0 wins the tie.
    Table arr = make_table({{5, 0}, {5, 2}, {1, 1}, {2, 1}});
    // From the top, energy 5 holds classes 0 and 2, then energies 2 and 1 hold class 1. The single
    // change is credited to class 1, the class being entered, and the class 2 row counts as
    // incorrect, so that class has a rate of 0.
    const CapacityResult r = multiclasscapreq_np_fast(arr, 3);
    EXPECT_EQ(r.reals(pos::TPR_per_class), (std::vector<double>{1.0, 1.0, 0.0}));
    EXPECT_EQ(r.reals(pos::num_corrects_per_class), (std::vector<double>{1.0, 2.0, 0.0}));
    EXPECT_EQ(r.reals(pos::param_count_per_class), (std::vector<double>{0.0, 1.0, 0.0}));
}

TEST(CapacityMeasurement, RenumbersLabelsInTheCallersTable) {
    Table arr = make_table({{1, 1}, {2, 2}, {3, 2}, {4, 1}});
    const CapacityResult r = multiclasscapreq_np_fast(arr, 2);
    // Labels 1 and 2 became 0 and 1 in place, keeping their order. A caller that still needs the
    // old labels must copy the table before measuring.
    EXPECT_EQ(arr.col(1), Vector((Vector(4) << 0, 1, 1, 0).finished()));
    EXPECT_EQ(r.integers(pos::num_of_each_class), (std::vector<int64_t>{2, 2}));
}

TEST(CapacityMeasurement, ColumnListChoosesAndOrdersTheEnergy) {
    // Column 0 alone separates the classes; column 1 alone does not.
    const Table base = make_table({{1, 9, 0}, {2, 9, 0}, {3, 9, 1}, {4, 9, 1}});
    struct Case {
        std::vector<Eigen::Index> collist;
        int64_t changes;
        double nmc;
    };
    // An empty list does not mean every column: all rows then share one energy, which gives one
    // bin of four rows, no change and two rows outside the majority, just like the constant column
    // 1. The list {1, 0} gives energies 10 to 13 and separates the classes again.
    for (const Case& c : std::vector<Case>{{{0}, 1, 0.0}, {{1}, 0, 2.0}, {{}, 0, 2.0}, {{1, 0}, 1, 0.0}}) {
        Table arr = base;
        CapacityOptions o;
        o.collist = c.collist;
        const CapacityResult r = multiclasscapreq_np_fast(arr, 2, o);
        EXPECT_EQ(r.integer(pos::changes), c.changes) << c.collist.size();
        EXPECT_EQ(r.real(pos::non_majority_collisions), c.nmc) << c.collist.size();
        EXPECT_EQ(r.integer(pos::numfeats), 2) << "the attribute count ignores the column list";
    }
}

TEST(CapacityMeasurement, TablesThatCannotBeMeasured) {
    struct Case {
        const char* name;
        Table table;
        int64_t numclasses;
        const char* type;
    };
    // A NaN energy ends in IndexError because NaN equals nothing, itself included. In the loop of
    // the Python script below, its bin collects no rows, so the bin index moves on while the row
    // index stands still, until the bin index leaves the count table.
    const std::vector<Case> cases = {
        {"single class", make_table({{1, 0}, {2, 0}, {3, 0}}), 1, "ValueError"},
        {"single class, two expected", make_table({{1, 1}, {2, 1}}), 2, "ValueError"},
        {"empty", Table(0, 3), 2, "ValueError"},
        {"more labels than classes", make_table({{1, 0}, {2, 1}, {3, 2}}), 2, "IndexError"},
        {"NaN energy", make_table({{1, 0}, {NAN, 1}, {3, 1}}), 2, "IndexError"},
    };
    for (const Case& c : cases) {
        Table arr = c.table;
        try {
            multiclasscapreq_np_fast(arr, c.numclasses);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const PyError& e) {
            EXPECT_EQ(e.type_name(), c.type) << c.name << ": " << e.what();
            // The message is compared for ValueError alone; for IndexError the type is enough.
            if (std::string(c.type) == "ValueError") {
                EXPECT_STREQ(e.what(), "Not enough classes") << c.name;
            }
        }
    }
}

TEST(CapacityMeasurement, SubsetLackingAClassIsMeasuredWithTheClassesItHas) {
    // Labels 0 and 2 of three classes: renumbered and measured as two classes.
    Table arr = make_table({{1, 0}, {2, 0}, {3, 2}, {4, 2}});
    // The classes found replace the count passed in. With d = 1 and one cut the two-class formula
    // gives d + 1 = 2, whereas the formula for three classes would give (d + 1) * 3 = 6.
    const CapacityResult r = multiclasscapreq_np_fast(arr, 3);
    EXPECT_EQ(r.integer(pos::numclasses), 2);
    EXPECT_EQ(r.integers(pos::num_of_each_class), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(r.reals(pos::param_count_per_class).size(), 2u);
    EXPECT_EQ(r.integer(pos::capacity), 2) << "two-class bound: expcuts 1 gives d + 1";
    EXPECT_EQ(arr.col(1), Vector((Vector(4) << 0, 0, 1, 1).finished()));
}

// Four rows, two classes, d attributes of which only the first varies: changes 3,
// expcuts 2, absmaxcuts 1, capacity 2(d+1)+3. And sixteen rows split by energy:
// expcuts 1, absmaxcuts 3, capacity d+1, so the base of the power is 2/3.
Table wide_table(int rows, Eigen::Index d, bool alternating) {
    Table t = Table::Zero(rows, d + 1);
    for (int i = 0; i < rows; ++i) {
        // The other attributes stay zero, so a row's energy is its own number and no two rows
        // share a bin. Raising d therefore enlarges the capacity, and with it the exponent,
        // without touching the changes.
        t(i, 0) = i;
        t(i, d) = alternating ? i % 2 : (i < rows / 2 ? 0 : 1);
    }
    return t;
}

TEST(CapacityMeasurement, ChanceToGuessAtTheEdgesOfTheDoubleRange) {
    struct Case {
        const char* name;
        Table table;
        double expected;
    };
    const std::vector<Case> cases = {
        {"overflow", wide_table(4, 2000, true), 0.0},
        {"underflow to zero", wide_table(16, 2000, false), 0.0},
        {"subnormal power", wide_table(16, 1893, false), std::numeric_limits<double>::infinity()},
        {"ordinary", wide_table(16, 20, false), 100.0 / std::pow(2.0 / 3.0, 20.0)},
    };
    // Overflow: base 4 and exponent 3805 exceed the double range, and the failure becomes 0.0.
    // Underflow: (2/3)^1901 is about 1e-335 and rounds to zero, so the division fails and also
    // gives 0.0. Subnormal: d = 1893 gives exponent 1800 and a power near 1e-317, which is not
    // zero, so 100 divided by it is infinity.
    for (const Case& c : cases) {
        Table arr = c.table;
        EXPECT_EQ(multiclasscapreq_np_fast(arr, 2).real(pos::chancetoguess), c.expected) << c.name;
    }
}

// The measurement as the host would run it, on random tables (ties, many
// columns, several classes), compared position by position in repr form.
TEST(CapacityMeasurement, AgreesWithAReferenceOnRandomTables) {
    // Recomputes the measurement with plain loops. Details that must agree are the left-to-right
    // sum of the columns, since rounding decides which energies tie, argmax taking the lowest
    // class on a tie, and the change being credited to the bin entered. The dictionary is printed
    // in insertion order, positions 0 to 22 and then 32, which is the order in which the expected
    // lines are built below.
    const char* script = R"PY(
import sys, math
import numpy as np
def measure(arr, numclasses):
    n, d = arr.shape[0], arr.shape[1] - 1
    labels = arr[:, d]
    uniq = np.unique(labels)
    noec = [int(np.sum(labels == u)) for u in uniq]
    cb = [c / n for c in noec]
    H = -1.0 * sum(p * (math.log(p) / math.log(2)) for p in cb)
    energies = []
    for i in range(n):
        e = arr[i, 0] if d else 0.0
        for c in range(1, d):
            e = e + arr[i, c]
        energies.append(float(e))
    order = np.argsort(np.array(energies), kind='stable')[::-1]
    se = [(energies[j], int(labels[j])) for j in order]
    k = numclasses
    ecc = np.zeros((len(set(energies)), k))
    pcpc = np.zeros(k)
    changes, ptr, i, old = 0, 0, 0, (None, None)
    while i < n:
        e = se[i][0]
        prev = old[1]
        same = 0
        while i + same < n and se[i + same][0] == e:
            ecc[ptr][se[i + same][1]] += 1
            same += 1
        maj = int(np.argmax(ecc[ptr]))
        ptr += 1
        i += same
        if prev != maj and prev is not None:
            pcpc[maj] += 1
            changes += 1
        old = (se[i - 1][0], maj)
    incorrect = np.zeros(k)
    coll = nmc = 0.0
    for row in ecc:
        maj = int(np.argmax(row))
        for c in range(k):
            if c != maj:
                incorrect[c] += row[c]
        if np.sum(row != 0) > 1:
            coll += float(row.sum())
            nmc += float(row.sum() - row[maj])
    corr = np.array(noec, dtype=float) - incorrect
    tpr = corr / np.array(noec)
    acc = (float(n) - nmc) / float(n)
    mackayno = 1.0 / sum(p * (1.0 - p) for p in cb)
    maxclusters = n / mackayno
    expcuts = math.ceil(math.log(changes + 1 + nmc) / math.log(2))
    absmaxcuts = math.ceil(math.log(maxclusters) / math.log(2))
    bestguess = (max(noec) / n) * 100.0
    if k > 2:
        cap = (d + 1) * k if expcuts == 1 else expcuts * (d + 1) + (expcuts + 1) * k
        worst = absmaxcuts * (d + 1) + (absmaxcuts + 1) * k
    else:
        cap = d + 1 if expcuts == 1 else expcuts * (d + 1) + expcuts + 1
        worst = absmaxcuts * (d + 1) + absmaxcuts + 1
    gb = n / math.ceil(cap) * H
    gw = n / math.ceil(worst) * H
    risk_nn = min(100.0 * gw / gb, 100.0)
    gcl = float(n - nmc) / max(float(changes), 1.0) * H
    risk_cl = 100.0 * (mackayno * H) / gcl
    try:
        ctg = 100.0 / (expcuts / absmaxcuts * 2) ** math.ceil(0.95 * math.ceil(cap))
    except Exception:
        ctg = 0.0
    fl = lambda v: [float(x) for x in v]
    res = {0: d, 1: n, 2: cb, 3: changes, 4: risk_cl, 5: k, 6: math.ceil(cap), 7: gcl,
           8: bestguess, 9: gb, 10: ctg, 11: noec, 12: risk_nn, 13: coll, 14: False, 15: nmc,
           16: acc, 17: float(n) - nmc, 18: None, 19: fl(tpr), 20: fl(corr), 21: H,
           22: fl(pcpc), 32: expcuts}
    return [str(p) + ' ' + repr(v) for p, v in res.items()]
lines = open(sys.argv[1]).read().split('\n')
t = 0
while t < len(lines) and lines[t]:
    k, rows = int(lines[t].split()[0]), int(lines[t].split()[1])
    arr = np.array([[float(x) for x in lines[t + 1 + r].split()] for r in range(rows)])
    for line in measure(arr, k):
        print(line)
    t += rows + 1
)PY";

    // A positive level count draws whole numbers below it, to force ties: three attributes with 3
    // levels sum to 0 to 6, so 200 rows fall into at most 7 bins. Real values make ties unlikely
    // and exercise the many-bin path.
    struct Shape {
        int rows, attributes, classes, levels;  // levels 0: real values
    };
    const std::vector<Shape> shapes = {{200, 3, 3, 3}, {300, 2, 2, 4}, {60, 4, 4, 0},
                                     {150, 12, 3, 2}, {40, 12, 5, 0}, {500, 1, 6, 20}};
    NpRandom rng(7);
    std::vector<std::string> input;
    std::vector<std::string> expected_lines;
    for (const Shape& s : shapes) {
        Table arr(s.rows, s.attributes + 1);
        for (int i = 0; i < s.rows; ++i) {
            for (int c = 0; c < s.attributes; ++c)
                arr(i, c) = s.levels ? static_cast<double>(rng.randint(0, s.levels))
                                     : rng.normal(0.0, 3.0);
            arr(i, s.attributes) = static_cast<double>(i % s.classes);  // every class present
        }
        // The header carries the class count and the row count, by which the script finds the next
        // table. The rows are written before the measurement runs because it may rewrite labels,
        // and in repr form so that the script reads back the same doubles.
        input.push_back(std::to_string(s.classes) + " " + std::to_string(s.rows));
        for (int i = 0; i < s.rows; ++i) {
            std::string line;
            for (Eigen::Index c = 0; c < arr.cols(); ++c) line += py_repr(arr(i, c)) + " ";
            input.push_back(line);
        }
        const CapacityResult r = multiclasscapreq_np_fast(arr, s.classes);
        for (std::size_t p = 0; p <= 22; ++p) expected_lines.push_back(std::to_string(p) + " " + repr(r[p]));
        expected_lines.push_back("32 " + repr(r[pos::expcuts]));
    }
    const auto got = testing_support::run_reference_python(script, input);
    // Has to hold before the line-by-line loop, which indexes both lists with one counter.
    ASSERT_EQ(got.size(), expected_lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(expected_lines[i], got[i]) << "line " << i;
}

TEST(CapacityMeasurement, ResultsHoldTheirInvariants) {
    NpRandom rng(3);
    Table arr(400, 4);
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        for (Eigen::Index c = 0; c < 3; ++c) arr(i, c) = static_cast<double>(rng.randint(0, 5));
        arr(i, 3) = static_cast<double>(rng.randint(0, 4));
    }
    // Copied before the first call, so the second measurement starts from the same labels even if
    // the first one renumbers them.
    Table copy = arr;
    const CapacityResult r = multiclasscapreq_np_fast(arr, 4);
    // Every row is either correct or outside its bin's majority, so the two counts add up to the
    // 400 rows. Collisions count all rows of a mixed bin, majority included, and therefore cannot
    // be fewer than the non-majority rows.
    EXPECT_EQ(r.real(pos::ncorrect) + r.real(pos::non_majority_collisions), 400.0);
    EXPECT_EQ(r.real(pos::accuracy), r.real(pos::ncorrect) / 400.0);
    EXPECT_GE(r.real(pos::collisions), r.real(pos::non_majority_collisions));
    double per_class = 0.0;
    for (double v : r.reals(pos::param_count_per_class)) per_class += v;
    EXPECT_EQ(per_class, static_cast<double>(r.integer(pos::changes)));
    int64_t rows = 0;
    for (int64_t v : r.integers(pos::num_of_each_class)) rows += v;
    EXPECT_EQ(rows, 400);
    EXPECT_EQ(multiclasscapreq_np_fast(copy, 4), r) << "the same table gives the same result";
}

TEST(CapacityMeasurement, ReseedsTheSharedGenerator) {
    // Moves the shared generator to a state that seed 0 would not produce. If the measurement did
    // not reseed, or drew numbers after reseeding with default options, the next sample would
    // differ from the first one of a fresh generator.
    np_random().seed(99);
    np_random().random_sample();
    Table arr = six_rows();
    multiclasscapreq_np_fast(arr, 3);
    NpRandom fresh(0);
    EXPECT_EQ(np_random().random_sample(), fresh.random_sample());
}

// ---- optional measurements ----

Table learnable_table(int rows) {
    // A local generator keeps the table repeatable without moving the shared one. One draw per
    // statement fixes the order in which the columns take their numbers.
    NpRandom rng(11);
    Table t(rows, 4);
    for (int i = 0; i < rows; ++i) {
        t(i, 0) = rng.random_sample();
        t(i, 1) = rng.random_sample();
        t(i, 2) = rng.random_sample();
        // The label depends on the first column and weakly on the second: 0.5 and 0.6 give 0.62,
        // class 1, while 0.5 and 0.4 give 0.58, class 0. The third column has no influence.
        t(i, 3) = t(i, 0) + 0.2 * t(i, 1) > 0.6 ? 1.0 : 0.0;
    }
    return t;
}

TEST(CapacityMeasurement, ForestFlagFillsOnlyTheForestPositions) {
    Table arr = learnable_table(120);
    CapacityOptions o;
    o.measure_RF = true;
    const CapacityResult r = multiclasscapreq_np_fast(arr, 2, o);

    // The same two forest measurements, drawn from the generator right after the reseed.
    np_random().seed(0);
    // The order matters, because these calls share one generator: first the forest on the real
    // table, then the random table, then the forest on that one. Swapping them would change the
    // numbers each receives.
    const ForestMeasurement forest = measure_for_RF(arr);
    const Table random = generate_random_data_of_same_classbalance(arr, r.reals(pos::classbalance));
    const int64_t random_mec = measure_for_RF(random).true_MEC;

    EXPECT_EQ(r[pos::RF_MEC], PyValue(forest.true_MEC));
    EXPECT_EQ(r[pos::RF_gen], PyValue(120.0 / static_cast<double>(forest.true_MEC)));
    // The risk is the random table's generalization as a percentage of the real one's, rounded to
    // two places. If the MECs were 4 and 20, the generalizations would be 30 and 6 and the risk
    // 20.0.
    EXPECT_EQ(r[pos::RF_risk],
              PyValue(py_round(120.0 / static_cast<double>(random_mec) /
                                   (120.0 / static_cast<double>(forest.true_MEC)) * 100.0,
                               2)));
    EXPECT_EQ(r[pos::sk_run_dict], from_json(forest.run_dict.to_json()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : r[pos::sk_run_dict].entries()) keys.push_back(k.as_str());
    // Compares a vector, not a set, so the order of the keys is part of the expectation.
    EXPECT_EQ(keys, (std::vector<std::string>{"true_generalization", "train_n_correct", "val_n_correct",
                                              "train_accuracy", "val_accuracy", "features_importance"}));
    for (std::size_t p : {27, 28, 29, 30, 31, 36, 37}) EXPECT_TRUE(r.is_placeholder(p)) << p;
}

TEST(CapacityMeasurement, NetworkFlagFillsOnlyTheNetworkPositions) {
    Table arr = learnable_table(80);
    CapacityOptions o;
    o.post_training_NN = true;
    const CapacityResult r = multiclasscapreq_np_fast(arr, 2, o);
    EXPECT_GE(r.integer(pos::post_training_capacity), 1);
    EXPECT_TRUE(r[pos::post_training_G_best_NN].is_float());
    EXPECT_EQ(r[pos::sk_run_dict_nn].size(), 5u);
    for (std::size_t p : {23, 24, 27, 28, 29, 35, 37}) EXPECT_TRUE(r.is_placeholder(p)) << p;
    // Without the forest flag this position keeps its starting value of 100.0 instead of -1, so a
    // placeholder check would not fit here.
    EXPECT_EQ(r.real(pos::RF_risk), 100.0);
}

// ---- weighted threshold measurement ----

TEST(WeightedThreshold, WeightsFollowTheirOwnColumns) {
    // Column "a" orders the classes (weight 0.5). Column "c" varies, but alone it
    // puts both classes in each of its two bins: its own risk is exactly 100 and
    // its weight 0, so the weighted energy orders the rows as "a" alone does.
    const Table a_c = make_table({{1, 1, 0}, {2, 2, 0}, {3, 1, 1}, {4, 2, 1}});
    Table c_a(a_c.rows(), 3);
    c_a.col(0) = a_c.col(1);
    c_a.col(1) = a_c.col(0);
    c_a.col(2) = a_c.col(2);
    Table a_only(a_c.rows(), 2);
    a_only.col(0) = a_c.col(0);
    a_only.col(1) = a_c.col(2);

    // Alone, "a" makes 1 change with no collision: its risk is 100 * 2 / 4 = 50, hence the weight
    // 0.5. Halving all its values keeps their order and their ties, so the weighted result must
    // equal the unweighted one.
    const RwdtResult w = RWDT_measure(a_c, 2);
    const CapacityResult alone = multiclasscapreq_np_fast(a_only, 2);
    EXPECT_EQ(w.MEC, alone.integer(pos::changes));
    EXPECT_EQ(w.risk, alone.real(pos::risk_clustering));
    EXPECT_EQ(w.gen, alone.real(pos::G_clustering));
    EXPECT_EQ(w.acc, alone.real(pos::accuracy));

    // With the columns exchanged the result may not move. Weights tied to a position instead of a
    // column would give "c" the 0.5 and put both classes into each bin.
    const RwdtResult swapped = RWDT_measure(c_a, 2);
    EXPECT_EQ(swapped.MEC, w.MEC);
    EXPECT_EQ(swapped.risk, w.risk);
}

TEST(WeightedThreshold, TableWithoutAttributesHasOneBin) {
    // With no attribute to add up, the four rows share one bin, whose majority covers two of them:
    // no change and an accuracy of 2 / 4.
    const Table labels_only = make_table({{0}, {1}, {1}, {0}});
    const RwdtResult w = RWDT_measure(labels_only, 2);
    EXPECT_EQ(w.MEC, 0);
    EXPECT_EQ(w.acc, 0.5);
}

TEST(WeightedThreshold, FlagStoresTheFourValues) {
    Table arr = six_rows();
    CapacityOptions o;
    o.RWDT = true;
    const CapacityResult r = multiclasscapreq_np_fast(arr, 3, o);
    const RwdtResult w = RWDT_measure(six_rows(), 3);
    EXPECT_EQ(r[pos::RWDT_MEC], PyValue(w.MEC));
    EXPECT_EQ(r[pos::RWDT_Risk], PyValue(w.risk));
    EXPECT_EQ(r[pos::RWDT_Gen], PyValue(w.gen));
    EXPECT_EQ(r[pos::RWDT_acc], PyValue(w.acc));
    for (std::size_t p : {23, 24, 30, 31, 35, 36}) EXPECT_TRUE(r.is_placeholder(p)) << p;
}

// ---- the result record ----

TEST(CapacityResultRecord, PositionsKeepTheirKinds) {
    Table arr = six_rows();
    const CapacityResult r = multiclasscapreq_np_fast(arr, 3);
    // Valid positions run from 0 to 37. integer and real refuse a value of the other kind, while
    // number takes both and converts, so 2 changes read as 2.0.
    EXPECT_THROW(r[38], IndexError);
    EXPECT_THROW(r.integer(pos::risk_NN), TypeError);
    EXPECT_THROW(r.real(pos::changes), TypeError);
    EXPECT_EQ(r.number(pos::changes), 2.0);
    EXPECT_EQ(r.number(pos::RF_gen), -1.0);
    EXPECT_FALSE(r.is_placeholder(pos::RF_risk));

    const PyValue stored = r.to_pyvalue();
    EXPECT_EQ(stored.size(), 38u);
    EXPECT_EQ(CapacityResult::from_pyvalue(from_json(to_json(stored))), r)
        << "ints and reals survive the state's JSON form";
    // A stored list of the wrong length is refused instead of being filled up with placeholders.
    EXPECT_THROW(CapacityResult::from_pyvalue(PyValue::list({1, 2})), ValueError);
}

TEST(CollisionCount, ListsOfDifferentLengthsFail) {
    // One bin with two class columns meets a list of three entries; the lengths have to agree.
    Table counter(1, 2);
    counter << 1, 1;
    EXPECT_THROW(count_collisions(counter, {1, 1, 1}), ValueError);
}

TEST(HostArithmetic, FailuresTheHostRaises) {
    EXPECT_THROW(log2_host(0.0), ValueError);
    EXPECT_THROW(log2_host(-1.0), ValueError);
    // Expects the quotient of two natural logarithms and not std::log2, because the cuts are the
    // ceiling of such a quotient and a difference in its last digit can add a whole cut.
    EXPECT_EQ(log2_host(8.0), std::log(8.0) / std::log(2.0));
    EXPECT_THROW(ceil_host(INFINITY), OverflowError);
    EXPECT_THROW(ceil_host(NAN), ValueError);
    // The ceiling of -0.5 is negative zero, which becomes the integer 0. The next line takes the
    // smallest double above 2 and still expects 3, so no tolerance is applied.
    EXPECT_EQ(ceil_host(-0.5), 0);
    EXPECT_EQ(ceil_host(2.0000000000000004), 3);
}

}  // namespace
}  // namespace vgf::capacity
