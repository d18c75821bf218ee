/*
 * Checks the input preparation against small tables whose results can be worked out by hand, and
 * against Eigen's own eigenvectors. A scripted capacity function replaces the network measurement:
 * it returns listed risks in turn and records its calls, so a test decides which component count
 * wins and then sees which widths were tried. Tests that touch experiment state share a fixture
 * with a scratch directory; those on principal axes and balancing need none. Random tables and
 * draws use fixed seeds, so results repeat.
 */
#include "engine/builders/network_preprocess.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <filesystem>

#include "engine/builders/autosizing_test_support.h"
#include "frame/errors.h"
#include "frame/test_support.h"
#include "pycompat/nprandom.h"

namespace vgf::autosizing {
namespace {

using testing_support::capacity_result;
using testing_support::RootLogCapture;
using testing_support::ScratchDir;
using testing_support::ScriptedCapacity;
using testing_support::table_of;

PyValue mapping(std::vector<std::pair<double, int64_t>> entries) {
    PyValue m = PyValue::dict();
    for (auto [k, v] : entries) m.set(PyValue(k), PyValue(v));
    return m;
}

class Preprocess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // The state objects of a test use this one path, which lets a second STXModel load from disk
    // what the first one saved.
    std::string state_path() const { return (dir_.path() / "model.stx").string(); }
    ScratchDir dir_;
};

TEST_F(Preprocess, CodesLargeColumnsAndPlacesValidationValues) {
    stxstate::STXModel stx(state_path());
    // Column 0 reaches 65536 and is coded, small values too; column 1 stops
    // at 65535.5 and is not.
    Table train = table_of({{70000, 65535.5, 0}, {65536, 1, 1}, {70000, 2, 0}, {3, 3, 1}});
    // Between training values the code is interpolated: 5 lies between 3 (code 0) and 65536 (code
    // 1) and becomes (5 - 3) / 65533. 99999 is above the largest training value and takes its
    // code, 2.
    Table val = table_of({{70000, 9, 0}, {99999, 9, 1}, {5, 9, 0}, {99999, 9, 1}});
    ScriptedCapacity cap{{capacity_result(100)}};
    const Preprocessed out = preprocess(train, val, stx, 2, cap.fn());
    EXPECT_EQ(train.col(0), Eigen::Vector4d(2, 1, 2, 0));
    EXPECT_EQ(train.col(1), Eigen::Vector4d(65535.5, 1, 2, 3));
    EXPECT_EQ(out.train, train);
    // Validation values the training never met take the code of their place.
    EXPECT_EQ(out.val.col(0), Eigen::Vector4d(2, 2, 2.0 / 65533, 2));
    EXPECT_FALSE(out.do_pca);
    // Capacity 100 over 2 attributes; as 2 is not above 50, no components are tried and capacity
    // is called once.
    EXPECT_EQ(out.m, 50);
    EXPECT_EQ(stx["list_of_cols_to_normalize"], PyValue::list({PyValue(int64_t{0})}));
    EXPECT_EQ(stx["mappings"][0], mapping({{3, 0}, {65536, 1}, {70000, 2}}));
    stxstate::STXModel saved(state_path());
    saved.load();
    EXPECT_EQ(saved["mappings"][0], mapping({{3, 0}, {65536, 1}, {70000, 2}}));
    EXPECT_EQ(cap.calls->size(), 1u);

    // No column qualifies: two empty lists, saved; validation untouched.
    stxstate::STXModel plain(state_path());
    Table small = table_of({{1, 2, 0}, {3, 4, 1}});
    Table small_val = table_of({{9, 9, 1}});
    const Preprocessed kept = preprocess(small, small_val, plain, 2, cap.fn());
    EXPECT_EQ(kept.val, table_of({{9, 9, 1}}));
    stxstate::STXModel reread(state_path());
    reread.load();
    EXPECT_EQ(reread["list_of_cols_to_normalize"], PyValue::list());
    EXPECT_EQ(reread["mappings"], PyValue::list());

    Table labels_only = table_of({{0}, {1}});
    EXPECT_THROW(preprocess(labels_only, small_val, plain, 2, cap.fn()), ZeroDivisionError);
}

// The rule looks at a column's magnitude: large negative numbers are coded as
// large positive ones; a column within ±65536 is not.
TEST_F(Preprocess, CodesColumnsOfLargeMagnitudeWhateverTheirSign) {
    stxstate::STXModel stx(state_path());
    // Codes follow signed order, not magnitude: -478424 is the smallest value and gets 0, -37189
    // the largest and gets 2.
    Table train = table_of({{-478424, -65535.5, 0}, {-65536, 1, 1}, {-478424, 2, 0}, {-37189, 3, 1}});
    normalize(train, stx);
    EXPECT_EQ(train.col(0), Eigen::Vector4d(0, 1, 0, 2));
    EXPECT_EQ(train.col(1), Eigen::Vector4d(-65535.5, 1, 2, 3));
    EXPECT_EQ(stx["list_of_cols_to_normalize"], PyValue::list({PyValue(int64_t{0})}));
    EXPECT_EQ(stx["mappings"][0], mapping({{-478424, 0}, {-65536, 1}, {-37189, 2}}));
}

TEST_F(Preprocess, ColumnCodesAndEnergyOrder) {
    const auto [codes, m] = columnnorm({70000, 65536, 70000, 3});
    EXPECT_EQ(codes, (std::vector<double>{2, 1, 2, 0}));
    EXPECT_EQ(m, mapping({{3, 0}, {65536, 1}, {70000, 2}}));
    // The attribute sums are 5, 1 and 3. Counting the labels would give 5, 2 and 5 and leave the
    // first row ahead of the third.
    EXPECT_EQ(sort(table_of({{2, 3, 0}, {1, 0, 1}, {0, 3, 2}})), table_of({{1, 0, 1}, {0, 3, 2}, {2, 3, 0}}));
}

// A training table of `rows` rows with `a` attributes.
Table wide_table(Eigen::Index rows, Eigen::Index a) {
    // The fixed seed gives the same table on every run. Values drawn up to 10 stay far below the
    // coding bound, so preprocess leaves the attributes as drawn.
    NpRandom rng(5);
    Table t(rows, a + 1);
    for (Eigen::Index r = 0; r < rows; ++r) {
        for (Eigen::Index j = 0; j < a; ++j) t(r, j) = rng.uniform(0, 10);
        t(r, a) = static_cast<double>(r % 2);
    }
    return t;
}

TEST_F(Preprocess, ComponentSearchBounds) {
    struct Case {
        const char* what;
        Eigen::Index rows, a;
        // With 8 attributes, 64 gives m = 8, which the attributes do not exceed, so no search
        // starts; 7 gives 0 and an empty range; 48 gives 6, already equal to a - 2, so the loop
        // stops before any decomposition.
        int64_t capacity;  // m = capacity / a
        // In "eleven rows" counts 2 to 5 measure 60, 40, 40 and 70: 3 is the first below 50 and
        // the tie at 4 does not replace it, so 3 components plus the label make 4 columns.
        std::vector<double> risks;  // uncoded table first, then each candidate
        // In "few rows" m is 80 / 20 = 4 and counts stop at 10, below the 11 rows, although a - 2
        // is 18; the widths include the label.
        std::vector<int64_t> measured_widths;  // columns of each candidate measured
        bool do_pca;
        Eigen::Index out_cols;
    } cases[] = {
        // 10 rows never try components; 11 may (m = 2: counts 2 .. 5 below a - 2 = 6).
        {"ten rows", 10, 8, 16, {50, 10}, {}, false, 9},
        {"eleven rows", 11, 8, 16, {50, 60, 40, 40, 70}, {3, 4, 5, 6}, true, 4},
        {"a <= m", 11, 8, 64, {50, 10}, {}, false, 9},
        {"m = 0", 11, 8, 7, {50, 10}, {}, false, 9},
        {"m >= a - 2", 11, 8, 48, {50, 10}, {}, false, 9},
        {"no better risk", 11, 8, 16, {50, 50, 60, 50, 70}, {3, 4, 5, 6}, false, 9},
        // Bounded by the row count too.
        {"few rows", 11, 20, 80, {50, 40, 30, 20, 10, 5, 1, 0.5}, {5, 6, 7, 8, 9, 10, 11}, true, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stxstate::STXModel stx(state_path());
        Table train = wide_table(c.rows, c.a);
        Table val = wide_table(3, c.a);
        ScriptedCapacity cap;
        for (double r : c.risks) cap.script.push_back(capacity_result(c.capacity, r));
        RootLogCapture log;
        const Preprocessed out = preprocess(train, val, stx, 2, cap.fn());
        std::vector<int64_t> widths;
        // Call 0 is the uncoded table, so the candidates start at 1.
        for (size_t i = 1; i < cap.calls->size(); ++i) widths.push_back((*cap.calls)[i].second);
        EXPECT_EQ(widths, c.measured_widths);
        EXPECT_EQ(out.do_pca, c.do_pca);
        // One decomposition serves every count of components tried.
        EXPECT_EQ(out.decompositions, c.measured_widths.empty() ? 0 : 1);
        EXPECT_EQ(out.train.cols(), c.out_cols);
        EXPECT_EQ(out.val.cols(), c.out_cols);
        EXPECT_EQ(out.val.rows(), 3);
        EXPECT_EQ(out.m, c.capacity / c.a);
        EXPECT_EQ(log.messages().back(), "Dimensionality after Automatic Preprocessing: " + std::to_string(c.out_cols - 1));
        EXPECT_EQ(out.train.col(out.train.cols() - 1), train.col(c.a));
        if (c.do_pca) {
            EXPECT_EQ(stx["pcatrue"], PyValue(true));
            EXPECT_EQ(stx["n_components"], PyValue(int64_t{c.out_cols - 1}));
            EXPECT_EQ(stx["whiten"], PyValue(false));
        } else {
            EXPECT_FALSE(stx.has("pcatrue") && stx["pcatrue"] == PyValue(true));
        }
    }
}

TEST(Pca, LeadingComponentsReproduceTheProjection) {
    // Column 0 has mean 4 and variance 40 / 4 = 10, column 1 mean 0.4 and variance 1.2 / 4 = 0.3,
    // and column 2 is constant, so a third axis would carry no variance.
    const Table X = table_of({{2, 0, 1}, {0, 0, 1}, {4, 1, 1}, {6, 1, 1}, {8, 0, 1}});
    const Pca pca = leading_components(pca_basis(X), 2);
    EXPECT_EQ(pca.fit.mean, Eigen::Vector3d(4, 0.4, 1));
    // The first axis carries the large spread of column 0.
    EXPECT_NEAR(std::abs(pca.fit.components(0, 0)), 1.0, 1e-2);
    EXPECT_GE(pca.fit.explained_variance(0), pca.fit.explained_variance(1));
    const Table P = pca.transform(X);
    // Projections of centred rows: variance per component as recorded.
    for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(P.col(c).squaredNorm() / 4.0, pca.fit.explained_variance(c), 1e-12);
    EXPECT_NEAR(P.col(0).dot(P.col(1)), 0.0, 1e-12);
    EXPECT_THROW(leading_components(pca_basis(X), 4), ValueError);
    EXPECT_THROW(pca.transform(Table(1, 2)), ValueError);
}

// With fewer rows than columns the axes come from the centred rows, not the
// covariance, and are the covariance's leading eigenvectors all the same:
// the same axes, signs and variances, in the same order.
TEST(Pca, ABasisOfWideRowsIsTheCovariancesLeadingEigenvectors) {
    // Both widths exceed the 6 rows, so pca_basis takes its singular value branch each time.
    for (const Eigen::Index cols : {7, 40}) {
        SCOPED_TRACE(cols);
        NpRandom rng(3);
        Table X(6, cols);
        for (Eigen::Index r = 0; r < X.rows(); ++r)
            for (Eigen::Index j = 0; j < cols; ++j) X(r, j) = rng.uniform(-5, 5) * (1 + j % 3);
        const PcaBasis basis = pca_basis(X);
        ASSERT_EQ(basis.components.rows(), 6);
        const Table centred = X.rowwise() - X.colwise().mean();
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig((centred.transpose() * centred) / 5.0);
        // Five rows of spread: five axes with a variance.
        for (Eigen::Index c = 0; c < 5; ++c) {
            // Eigenvalues ascend, so axis c is read from the end, and its sign is fixed by the
            // rule pca_basis uses; otherwise equal axes could compare as opposites.
            Eigen::VectorXd axis = eig.eigenvectors().col(cols - 1 - c);
            Eigen::Index big = 0;
            axis.cwiseAbs().maxCoeff(&big);
            if (axis(big) < 0) axis = -axis;
            EXPECT_LT((basis.components.row(c).transpose() - axis).cwiseAbs().maxCoeff(), 1e-9) << c;
            EXPECT_NEAR(basis.variance(c), eig.eigenvalues()(cols - 1 - c), 1e-9 * eig.eigenvalues()(cols - 1));
        }
        const Pca three = leading_components(basis, 3);
        EXPECT_EQ(three.fit.components, basis.components.topRows(3));
        EXPECT_THROW(leading_components(basis, 7), ValueError);
    }
}

TEST(Balance, CountsPerClass) {
    struct Case {
        std::vector<int> labels;
        int64_t n_classes;
        // Classes times the smallest count: 10 and 3 rows give 2 * 3 = 6, and a class with no rows
        // gives 0.
        Eigen::Index rows;
        bool unchanged;
    } cases[] = {
        {{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}, 3, 15, true},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}, 2, 6, false},
        {{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2}, 3, 6, false},
        {{0, 0, 0, 0, 2, 2, 2, 2, 2, 2}, 3, 0, false},
        {{0, 0, 1}, 1, 3, true},
        // A label outside 0..n-1 is dropped when subsampling.
        {{0, 0, 0, 1, 7}, 2, 2, false},
        // and kept when the counts are equal.
        {{0, 1, 7}, 2, 3, true},
    };
    for (const Case& c : cases) {
        Table t(static_cast<Eigen::Index>(c.labels.size()), 2);
        // Column 0 holds the row number, so a row of the result can be traced to its input row.
        for (size_t i = 0; i < c.labels.size(); ++i) t.row(static_cast<Eigen::Index>(i)) << static_cast<double>(i), c.labels[i];
        np_random().seed(0);
        const Table b = balance(t, c.n_classes);
        EXPECT_EQ(b.rows(), c.rows);
        EXPECT_EQ(b.cols(), 2);
        if (c.unchanged) {
            EXPECT_EQ(b, t);
            continue;
        }
        std::vector<int64_t> per_class(static_cast<size_t>(c.n_classes));
        for (Eigen::Index r = 0; r < b.rows(); ++r) {
            const double label = b(r, 1);
            // ASSERT, because the label is used as an index next; it also catches a label such as
            // 7 that should have been dropped.
            ASSERT_LT(label, c.n_classes);
            ++per_class[static_cast<size_t>(label)];
            EXPECT_EQ(t(static_cast<Eigen::Index>(b(r, 0)), 1), label);  // a row of the input
        }
        for (int64_t n : per_class) EXPECT_EQ(n, c.rows / c.n_classes);
        // Seeding again replays the same draws, so the second call must give an equal table.
        np_random().seed(0);
        EXPECT_EQ(balance(t, c.n_classes), b);
    }
}

}  // namespace
}  // namespace vgf::autosizing
