/*
 * Runs the tree ensemble, the perceptron, the min-max scaler and the thread helpers on small
 * tables and checks the results against values that can be worked out beforehand. Generated tables
 * come from a generator seeded inside the test, so a run repeats, and the order of the draws
 * decides the data. Generated labels are either noise, which can only be memorised, or bands of
 * one column, which a model can learn. The thread tests replace the function that starts threads,
 * or the work itself, by one that fails at a chosen point. The tests share helpers but no state.
 */
#include "engine/capacity/learners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "engine/capacity/learners_threads.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"

namespace vgf::learners {
namespace {

// Compared character by character with the error text of the forest, so the wording itself is
// under test.
constexpr const char* kFloat32Message =
    "Input contains NaN, infinity or a value too large for dtype('float32').";

// Draws row by row from the caller's generator and advances it: swapping two calls on one
// generator changes both tables.
Matrix uniform(NpRandom& rng, Eigen::Index n, Eigen::Index d) {
    Matrix X(n, d);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) X(i, j) = rng.random_sample();
    return X;
}

// The draws ignore the table, so a model can get these labels right only by memorising rows.
// Classes are whole numbers held as double.
Labels random_labels(NpRandom& rng, Eigen::Index n, int k) {
    Labels y(n);
    for (Eigen::Index i = 0; i < n; ++i) y[i] = static_cast<double>(rng.randint(0, k));
    return y;
}

// Column `informative` decides the class (three bands); the others are noise.
void banded(NpRandom& rng, Eigen::Index n, Eigen::Index d, Eigen::Index informative, Matrix& X,
            Labels& y) {
    // Both outputs are replaced, so callers may pass them empty. The lower bound of a band belongs
    // to it: 0.29 gives class 0, 0.3 gives class 1 and 0.7 gives class 2.
    X = uniform(rng, n, d);
    y.resize(n);
    for (Eigen::Index i = 0; i < n; ++i)
        y[i] = X(i, informative) < 0.3 ? 0.0 : (X(i, informative) < 0.7 ? 1.0 : 2.0);
}

// ---------------------------------------------------------------- extra trees

struct FitCase {
    // Becomes the suffix of the generated test name, so it has to be unique in the list and made
    // of letters, digits and underscores.
    const char* name;
    Eigen::Index n, d;
    int k;
};

class ExtraTreesMemorises : public ::testing::TestWithParam<FitCase> {};

// Without contradicting rows, unlimited trees end in pure leaves: every training
// row is predicted right, even for labels that carry no signal at all.
TEST_P(ExtraTreesMemorises, TrainingAccuracyIsOne) {
    const FitCase c = GetParam();
    NpRandom rng(7);
    Matrix X = uniform(rng, c.n, c.d);
    Labels y = random_labels(rng, c.n, c.k);
    // Repeated rows with their label (not contradictions) and a whole-number column.
    X.row(1) = X.row(0);
    // The label must be copied with the row. Equal rows with different labels cannot be separated
    // by a split, and their leaf could not be pure.
    y[1] = y[0];
    // Leaves the whole numbers 0 to 4, so many rows tie in this column. With a single column this
    // is skipped: 200 rows on five values would contradict one another.
    if (c.d > 1) X.col(0) = (X.col(0) * 5.0).array().floor().matrix();
    ExtraTreesClassifier clf;
    clf.fit(X, y);
    EXPECT_EQ(clf.score(X, y), 1.0);
    const Matrix proba = clf.predict_proba(X);
    // A tolerance is needed because averaging over the trees rounds.
    for (Eigen::Index i = 0; i < proba.rows(); ++i) EXPECT_NEAR(proba.row(i).sum(), 1.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(ExtraTrees, ExtraTreesMemorises,
                         ::testing::Values(FitCase{"binary", 400, 4, 2},
                                           FitCase{"five_classes", 300, 9, 5},
                                           FitCase{"one_column", 200, 1, 3},
                                           FitCase{"wide", 60, 40, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtraTrees, RandomLabelsGiveChanceOnHeldOutRows) {
    struct Case {
        int k;
        double chance;
    };
    for (const Case c : {Case{2, 0.5}, Case{4, 0.25}}) {
        // Seeded anew for both cases, and the table is drawn before the labels, so both see the
        // same attributes and differ only in the labels.
        NpRandom rng(11);
        const Matrix X = uniform(rng, 4000, 6);
        const Labels y = random_labels(rng, 4000, c.k);
        ExtraTreesClassifier clf;
        clf.fit(X.topRows(2000), y.head(2000));
        // Shows that the trees did memorise the noise, so the chance result below is not the mark
        // of a model that learned nothing.
        EXPECT_EQ(clf.score(X.topRows(2000), y.head(2000)), 1.0);
        const double val = clf.score(X.bottomRows(2000), y.tail(2000));
        // For two classes the standard deviation of the accuracy on 2000 rows is sqrt(0.25 /
        // 2000), about 0.011, so 0.05 leaves more than four of them on either side.
        EXPECT_NEAR(val, c.chance, 0.05) << "k=" << c.k;
    }
}

TEST(ExtraTrees, InformativeColumnHasTopImportanceAndGeneralises) {
    NpRandom rng(3);
    Matrix X;
    Labels y;
    // Column 4 of the seven carries the class, which is the index expected of the largest
    // importance below.
    banded(rng, 3000, 7, 4, X, y);
    ExtraTreesClassifier clf;
    clf.fit(X.topRows(1500), y.head(1500));
    const std::vector<double> imp = clf.feature_importances();
    ASSERT_EQ(imp.size(), 7u);
    EXPECT_EQ(std::max_element(imp.begin(), imp.end()) - imp.begin(), 4);
    EXPECT_NEAR(std::accumulate(imp.begin(), imp.end(), 0.0), 1.0, 1e-12);
    for (double v : imp) EXPECT_GE(v, 0.0);
    EXPECT_GT(clf.score(X.bottomRows(1500), y.tail(1500)), 0.9);
}

TEST(ExtraTrees, SameSeedSameModelWhateverTheThreadCount) {
    NpRandom rng(5);
    const Matrix X = uniform(rng, 500, 5);
    const Labels y = random_labels(rng, 500, 3);
    // Fresh rows are needed for the comparison of seeds: on the training rows unlimited trees
    // return the labels with probability 1, whatever the seed.
    const Matrix probe = uniform(rng, 200, 5);

    ExtraTreesOptions one_thread;
    one_thread.n_jobs = 1;
    ExtraTreesOptions many_threads;
    many_threads.n_jobs = 4;
    ExtraTreesOptions other_seed;
    other_seed.random_state = 1;

    ExtraTreesClassifier a(one_thread), b(many_threads), c(other_seed);
    a.fit(X, y);
    b.fit(X, y);
    c.fit(X, y);
    // Compared without a tolerance. Floating-point addition depends on the order of its terms, so
    // the trees have to be summed in one order however many threads grew them.
    EXPECT_EQ(a.predict_proba(probe), b.predict_proba(probe));
    EXPECT_EQ(a.feature_importances(), b.feature_importances());
    EXPECT_EQ(a.node_count(), b.node_count());
    EXPECT_NE(a.predict_proba(probe), c.predict_proba(probe));

    // Refitting starts afresh: the same data give the same model again.
    a.fit(uniform(rng, 50, 5), random_labels(rng, 50, 2));
    // The fit just before used 50 rows and two classes, so trees, classes or importances left over
    // from it would show up in the comparison with b.
    a.fit(X, y);
    EXPECT_EQ(a.predict_proba(probe), b.predict_proba(probe));
}

// Rows are predicted in blocks, a few side by side; each row must come out as
// if it were predicted alone (same trees summed in the same order), also for a
// row count that fills no block or lane group evenly.
TEST(ExtraTrees, BlockPredictionEqualsRowByRow) {
    NpRandom rng(13);
    Matrix X;
    Labels y;
    banded(rng, 900, 5, 2, X, y);
    // Mirrors every seventh label, 0 to 2 and back, while 1 stays. Together with the depth limit
    // this gives fractional leaf probabilities, whose sum can reveal a changed order of the trees.
    for (Eigen::Index i = 0; i < y.size(); i += 7) y[i] = 2.0 - y[i];  // impure leaves
    ExtraTreesOptions options;
    options.max_depth = 6;
    options.n_estimators = 30;
    ExtraTreesClassifier clf(options);
    clf.fit(X, y);
    // 1037 is 64 * 16 + 13, so groups of 2, 4, 8 or 16 rows all leave a remainder.
    const Matrix probe = uniform(rng, 1037, 5);
    const Matrix proba = clf.predict_proba(probe);
    ASSERT_EQ(proba.rows(), probe.rows());
    for (Eigen::Index i = 0; i < probe.rows(); ++i) {
        // A one-row table cannot share a block with other rows, which makes it the reference for
        // the prediction of the whole table.
        const Matrix alone = clf.predict_proba(probe.row(i));
        ASSERT_EQ(alone, proba.row(i)) << "row " << i;
    }
}

TEST(ExtraTrees, RejectsWhatFloat32CannotHold) {
    struct Case {
        const char* name;
        double value;
        bool rejected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The largest float32 is about 3.4028e38: 3.4e38 still fits, while -3.5e38 and 1e39 are finite
    // as double but would become infinite in the narrower type.
    const Case cases[] = {
        {"nan", std::numeric_limits<double>::quiet_NaN(), true},
        {"inf", inf, true},
        {"minus_inf", -inf, true},
        {"beyond_float32", 1e39, true},
        {"negative_beyond_float32", -3.5e38, true},
        {"float32_max", 3.4e38, false},
        {"huge_but_finite_in_float32", -1e38, false},
    };
    NpRandom rng(1);
    const Matrix X = uniform(rng, 40, 3);
    const Labels y = random_labels(rng, 40, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix bad = X;
        bad(17, 1) = c.value;
        ExtraTreesClassifier clf;
        if (c.rejected) {
            try {
                clf.fit(bad, y);
                // Reached only if fit returns. It records the failure without leaving the test, so
                // the remaining cases still run.
                ADD_FAILURE() << "fit accepted " << c.value;
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), kFloat32Message);
            }
            // Fitting the same object on the unchanged table shows that it stays usable after a
            // failed fit. It also makes sure that the error of predict comes from the value and
            // not from a missing model.
            clf.fit(X, y);
            EXPECT_THROW(clf.predict(bad), ValueError);
        } else {
            clf.fit(bad, y);
            // One extreme but accepted cell must not keep the trees from separating the other
            // rows.
            EXPECT_EQ(clf.score(bad, y), 1.0);
        }
    }
}

TEST(ExtraTrees, DepthLimitAndLeafProbabilities) {
    NpRandom rng(9);
    const Matrix X = uniform(rng, 600, 4);
    const Labels y = random_labels(rng, 600, 2);
    ExtraTreesOptions limited;
    limited.max_depth = 4;
    ExtraTreesClassifier shallow(limited), deep;
    shallow.fit(X, y);
    deep.fit(X, y);
    EXPECT_LE(shallow.max_depth_reached(), 4);
    EXPECT_GT(deep.max_depth_reached(), 4);
    // Four levels of two-way splits give at most 16 leaves, too few to single out 600 rows with
    // random labels.
    EXPECT_LT(shallow.score(X, y), 1.0);
    // Predictions are the class of the largest averaged probability.
    const Matrix proba = shallow.predict_proba(X);
    const Labels pred = shallow.predict(X);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        Eigen::Index best = 0;
        proba.row(i).maxCoeff(&best);
        // The column number is a position in classes(), not a label, so it has to be translated
        // before the comparison.
        EXPECT_EQ(pred[i], shallow.classes()[static_cast<std::size_t>(best)]);
        EXPECT_NEAR(proba.row(i).sum(), 1.0, 1e-12);
    }
}

TEST(ExtraTrees, ClassesAreTheLabelValues) {
    // Labels need not be 0..k-1; predictions come back as the label values.
    Matrix X(6, 1);
    X << 0, 1, 2, 10, 11, 12;
    Labels y(6);
    // The labels are neither consecutive nor in order, one is negative, and 40 occurs once.
    // classes() must list them ascending, and that is also the order of the probability columns.
    y << 7, 7, 7, -3, -3, 40;
    ExtraTreesClassifier clf;
    clf.fit(X, y);
    EXPECT_EQ(clf.classes(), (std::vector<double>{-3, 7, 40}));
    EXPECT_EQ(clf.predict(X), y);
    EXPECT_EQ(clf.predict_proba(X).cols(), 3);
}

TEST(ExtraTrees, ConstantAttributesGiveOneLeafAndZeroImportances) {
    Matrix X = Matrix::Constant(10, 2, 3.0);
    Labels y(10);
    y << 0, 1, 0, 1, 0, 1, 0, 1, 0, 1;
    ExtraTreesClassifier clf;
    clf.fit(X, y);
    // No split can separate equal rows, so a tree consists of its root alone, and the 100 nodes
    // are 100 trees of one leaf.
    EXPECT_EQ(clf.node_count(), 100u);
    // Without splits the importances add up to zero. They must come back as zeros and not as the
    // NaN that dividing by that total would give.
    EXPECT_EQ(clf.feature_importances(), (std::vector<double>{0.0, 0.0}));
    const Matrix proba = clf.predict_proba(X);
    // Five of the ten rows in the single leaf belong to either class.
    EXPECT_DOUBLE_EQ(proba(0, 0), 0.5);
    EXPECT_EQ(clf.predict(X)[3], 0.0);  // tie: the first class
}

TEST(ExtraTrees, InputErrors) {
    Matrix X(4, 2);
    X << 0, 1, 1, 0, 2, 2, 3, 1;
    Labels y(4);
    y << 0, 1, 0, 1;
    ExtraTreesClassifier clf;
    EXPECT_THROW(clf.predict(X), ValueError);  // not fitted
    Labels fractional = y;
    fractional[2] = 0.5;
    // Class labels have to be whole numbers, so one 0.5 rejects the whole fit.
    EXPECT_THROW(clf.fit(X, fractional), ValueError);
    // Four rows against three labels. The next two calls have matching lengths but no rows or no
    // columns.
    EXPECT_THROW(clf.fit(X, y.head(3)), ValueError);
    EXPECT_THROW(clf.fit(Matrix(0, 2), Labels(0)), ValueError);
    EXPECT_THROW(clf.fit(Matrix(4, 0), y), ValueError);
    // Predict needs a model first, otherwise the two checks below would pass for the reason
    // already tested above.
    clf.fit(X, y);
    EXPECT_THROW(clf.predict(Matrix::Zero(2, 3)), ValueError);
    EXPECT_THROW(clf.predict(Matrix(0, 2)), ValueError);
}

// ---------------------------------------------------------------- worker threads

// A starter that starts `real` threads, then fails the way thread creation does.
ThreadStarter failing_after(unsigned real, bool bad_alloc, unsigned& started) {
    // The counter is held by reference and must outlive the starter. A plain integer is enough
    // because parallel_for starts threads from the calling thread only.
    return [real, bad_alloc, &started](std::function<void()> body) {
        if (started == real) {
            if (bad_alloc) throw std::bad_alloc();
            // The error code with which std::thread reports that the system has no resources for
            // another thread.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++started;
        return std::thread(std::move(body));
    };
}

TEST(ParallelFor, TreeThreadsGrowWithTheWorkUpToTheJobs) {
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // The expected count grows with rows * cols * trees: 100 * 6 * 100 = 60000 wants 2 threads and
    // 172 * 6 * 100 = 103200 wants 3, while 600000 is held to the jobs, 8 or 3. The huge cases
    // guard against wrapping: in size_t arithmetic 2 * huge * huge comes out as 2, which would ask
    // for a single thread.
    struct Case {
        std::size_t rows, cols, trees;
        unsigned jobs, threads;
    } cases[] = {
        {0, 0, 100, 8, 1},     {10, 6, 100, 8, 1},   {49, 6, 100, 8, 1},    {100, 6, 100, 8, 2},
        {172, 6, 100, 8, 3},   {1000, 6, 100, 8, 8}, {1000, 6, 100, 3, 3},  {1000, 6, 1, 8, 1},
        {huge, 2, 100, 8, 8},  {2, huge, huge, 5, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tree_threads(c.rows, c.cols, c.trees, c.jobs), c.threads)
            << c.rows << " x " << c.cols << ", " << c.trees << " trees, " << c.jobs << " jobs";
    // Zero jobs stands for the cores of the machine, and this table is large enough to want them
    // all.
    EXPECT_EQ(tree_threads(1000000, 10, 100, 0), machine_cores());
    EXPECT_GE(machine_cores(), 1u);
}

TEST(ParallelFor, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
    struct Case {
        unsigned real;
        bool bad_alloc;
    };
    // Six jobs ask for five new threads. With 0 the calling thread does everything, with 1 and 3 a
    // later start fails, and with 5 the starter is not asked again and nothing fails.
    for (const Case c : {Case{0, false}, Case{1, false}, Case{3, true}, Case{5, false}}) {
        SCOPED_TRACE("threads started: " + std::to_string(c.real));
        unsigned started = 0;
        std::vector<std::atomic<int>> seen(500);
        const unsigned used = parallel_for(
            seen.size(), 6, [&](std::size_t i) { ++seen[i]; }, failing_after(c.real, c.bad_alloc, started));
        // The calling thread counts as well: three started threads make four.
        EXPECT_EQ(used, c.real + 1);
        // An item handed out twice, or lost when a start failed, would show here as 2 or 0.
        for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    }
}

// An error while some workers run and others could not start: the workers are
// joined and the error reaches the caller (the program is not aborted).
TEST(ParallelFor, ErrorWithFewerThreadsIsRethrownAfterTheJoin) {
    unsigned started = 0;
    std::atomic<int> done{0};
    EXPECT_THROW(parallel_for(
                     200, 8,
                     [&](std::size_t i) {
                         if (i == 50) throw ValueError("item 50");
                         // The pause keeps the other threads from working through the remaining
                         // items before they see the stop flag that item 50 raises.
                         std::this_thread::sleep_for(std::chrono::microseconds(200));
                         ++done;
                     },
                     failing_after(2, false, started)),
                 ValueError);
    // The third start fails and ends the starting loop, so three threads work in all: two started
    // ones and the caller.
    EXPECT_EQ(started, 2u);
    // 199 would mean that all items but number 50 ran, that is, that the hand-out went on after
    // the error.
    EXPECT_LT(done.load(), 199);
}

// Items that run out of memory are run again by the calling thread alone after
// the join; running out there too reaches the caller.
TEST(ParallelFor, ItemsShortOfMemoryRunAgainAlone) {
    for (const bool always : {false, true}) {
        SCOPED_TRACE(always ? "short of memory every time" : "short of memory once");
        std::vector<std::atomic<int>> tries(64), done(64);
        // Number of calls of fn in progress at this moment, over all threads.
        std::atomic<int> alive{0};
        // A plain bool is enough: a second attempt happens only after the join, on the calling
        // thread, so no two threads touch it at once.
        bool alone_when_retried = true;
        auto fn = [&](std::size_t i) {
            ++alive;
            const int attempt = ++tries[i];
            if (i % 5 == 0 && (always || attempt == 1)) {
                // Must come before the throw. A failed call that stayed counted would make the
                // later retries look as if they had company.
                --alive;
                throw std::bad_alloc();
            }
            if (attempt > 1 && alive.load() != 1) alone_when_retried = false;
            ++done[i];
            --alive;
        };
        if (always) {
            // The second attempt has no handler around it in parallel_for, so its bad_alloc
            // reaches this line.
            EXPECT_THROW(parallel_for(done.size(), 4, fn), std::bad_alloc);
            continue;
        }
        // A started thread leaves after its first item short of memory, but the calling thread
        // goes on to the end of the queue, so the remaining items are still reached.
        parallel_for(done.size(), 4, fn);
        for (std::size_t i = 0; i < done.size(); ++i) {
            ASSERT_EQ(done[i].load(), 1) << i;
            // The multiples of 5 from 0 to 60, thirteen items, take two tries, and the others take
            // one.
            EXPECT_EQ(tries[i].load(), i % 5 == 0 ? 2 : 1) << i;
        }
        EXPECT_TRUE(alone_when_retried);
    }
}

// ---------------------------------------------------------------- perceptron

TEST(MLP, LearnsSeparableClassesTwoAndMore) {
    struct Case {
        const char* name;
        bool three_classes;
    };
    for (const Case c : {Case{"binary", false}, Case{"three", true}}) {
        SCOPED_TRACE(c.name);
        NpRandom rng(21);
        Matrix X;
        Labels y;
        banded(rng, 600, 3, 1, X, y);
        // Merges the two upper bands, which leaves class 0 below 0.3 and class 1 from there on.
        if (!c.three_classes) y = (y.array() > 0.0).cast<double>().matrix();
        MLPOptions o;
        o.hidden_layer_size = 16;
        o.batch_size = 32;
        MLPClassifier clf(o);
        clf.fit(X, y);
        EXPECT_GT(clf.score(X, y), 0.9);
        const Matrix proba = clf.predict_proba(X);
        // Two classes also give two columns, so that a column number can be looked up in classes()
        // in both cases.
        ASSERT_EQ(proba.cols(), c.three_classes ? 3 : 2);
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            EXPECT_NEAR(proba.row(i).sum(), 1.0, 1e-12);
            Eigen::Index best = 0;
            proba.row(i).maxCoeff(&best);
            // Predicts the row on its own, so this also ties one-row prediction to the
            // probabilities of the whole table.
            EXPECT_EQ(clf.predict(X.row(i))[0], clf.classes()[static_cast<std::size_t>(best)]);
        }
    }
}

TEST(MLP, StopsOnlyAfterElevenEpochsWithoutImprovement) {
    NpRandom rng(4);
    Matrix X;
    Labels y;
    banded(rng, 200, 2, 0, X, y);
    MLPOptions o;
    o.hidden_layer_size = 4;
    o.batch_size = 32;
    MLPClassifier clf(o);
    clf.fit(X, y);
    const auto& curve = clf.loss_curve();
    ASSERT_EQ(static_cast<int>(curve.size()), clf.n_iter());
    ASSERT_LE(clf.n_iter(), 200);
    for (double v : curve) EXPECT_TRUE(std::isfinite(v));
    // A run that used up its 200 epochs did not stop early, so there is nothing to check about the
    // stopping rule.
    if (clf.n_iter() < 200) {
        // The last 11 epochs each failed to beat the best loss before them by tol.
        const std::size_t last = curve.size();
        // At least one epoch that sets a best loss, then the eleven that fail to beat it.
        ASSERT_GE(last, 12u);
        double best = std::numeric_limits<double>::infinity();
        // Takes the best loss before the final stretch: with 40 epochs these are epochs 0 to 28,
        // and 29 to 39 are checked below.
        for (std::size_t i = 0; i < last - 11; ++i) best = std::min(best, curve[i]);
        for (std::size_t i = last - 11; i < last; ++i) {
            // A gain smaller than tol counts as a failure but still lowers the best. With a best
            // of 0.5 and a tol of 0.001, a loss of 0.4995 fails and becomes the new best.
            EXPECT_GT(curve[i], best - o.tol) << "epoch " << i;
            best = std::min(best, curve[i]);
        }
    }
    // An epoch cap stops the run there.
    o.max_iter = 3;
    MLPClassifier capped(o);
    capped.fit(X, y);
    // Three epochs are fewer than the twelve an early stop needs, so only the cap can have ended
    // this run.
    EXPECT_EQ(capped.n_iter(), 3);
}

TEST(MLP, SameSeedSameModel) {
    NpRandom rng(8);
    const Matrix X = uniform(rng, 150, 4);
    const Labels y = random_labels(rng, 150, 3);
    MLPOptions o;
    o.hidden_layer_size = 5;
    o.batch_size = 32;
    MLPClassifier a(o), b(o);
    a.fit(X, y);
    b.fit(X, y);
    EXPECT_EQ(a.loss_curve(), b.loss_curve());
    EXPECT_EQ(a.predict_proba(X), b.predict_proba(X));
    o.random_state = 1;
    MLPClassifier c(o);
    c.fit(X, y);
    EXPECT_NE(a.loss_curve(), c.loss_curve());
}

TEST(MLP, BatchLargerThanTableAndSingleClass) {
    Matrix X(5, 1);
    X << 0, 1, 2, 3, 4;
    // A single class with the label 4: prediction has to return 4 and not the position 0. The
    // batch of 32 also exceeds the five rows.
    Labels y = Labels::Constant(5, 4.0);
    MLPOptions o;
    o.hidden_layer_size = 2;
    o.batch_size = 32;
    MLPClassifier clf(o);
    clf.fit(X, y);
    EXPECT_EQ(clf.predict(X), y);
    EXPECT_EQ(clf.score(X, y), 1.0);
}

TEST(MLP, TrainingErrors) {
    Matrix X(4, 2);
    X << 0, 1, 1, 0, 2, 2, 3, 1;
    Labels y(4);
    y << 0, 1, 0, 1;
    struct Case {
        const char* name;
        int hidden;
        double bad_value;  // placed at (2, 1); 0 leaves the table clean
        const char* message;
    };
    const Case cases[] = {
        {"no_neurons", 0, 0.0, "hidden_layer_sizes must be > 0, got [0]."},
        {"negative_neurons", -2, 0.0, "hidden_layer_sizes must be > 0, got [-2]."},
        {"nan", 3, std::numeric_limits<double>::quiet_NaN(),
         "Input contains NaN, infinity or a value too large for dtype('float64')."},
        {"inf", 3, std::numeric_limits<double>::infinity(),
         "Input contains NaN, infinity or a value too large for dtype('float64')."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix bad = X;
        // NaN compares unequal to 0.0, so it is placed like the infinity, and only the rows about
        // neurons keep the table as it is.
        if (c.bad_value != 0.0) bad(2, 1) = c.bad_value;
        MLPOptions o;
        o.hidden_layer_size = c.hidden;
        MLPClassifier clf(o);
        try {
            clf.fit(bad, y);
            ADD_FAILURE() << "fit succeeded";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A rejected fit must not leave an object that claims to have a model.
        EXPECT_FALSE(clf.fitted());
    }

    // Sums beyond the double range poison the weights.
    NpRandom rng(2);
    // The cells themselves are finite, as the largest double is about 1.797e308, so they pass the
    // check of the input. Adding two cells of 1e308 already gives infinity, which makes training
    // fail later and with another message.
    const Matrix huge = uniform(rng, 60, 3) * 1.7e308;
    MLPOptions o;
    o.hidden_layer_size = 3;
    MLPClassifier clf(o);
    try {
        clf.fit(huge, random_labels(rng, 60, 2));
        ADD_FAILURE() << "fit succeeded";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Solver produced non-finite parameter weights. The input data may contain "
                     "large values and need to be preprocessed.");
    }
}

// ---------------------------------------------------------------- min-max scaling

TEST(MinMaxScaler, MapsEachColumnWithItsFittedExtremes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Matrix X(4, 3);
    // Column 0 has a missing value, column 1 has no range, and the range of column 2, 2e300, is
    // huge but still finite.
    X << -2, 5, 1e300,  //
        0, 5, -1e300,   //
        2, 5, 0,        //
        nan, 5, 1e300;
    // NaN is unequal to itself, so it is replaced by 0 here and in the later comparison; otherwise
    // an unchanged table would not compare equal.
    const Matrix copy = X.array().isNaN().select(0.0, X);
    MinMaxScaler scaler;
    const Matrix out = scaler.fit_transform(X);
    // The NaN in the last row is left out of the extremes instead of spreading to them.
    EXPECT_EQ(scaler.data_min(), (Eigen::RowVector3d(-2, 5, -1e300)));
    EXPECT_EQ(scaler.data_max(), (Eigen::RowVector3d(2, 5, 1e300)));
    EXPECT_EQ(out(0, 0), 0.0);
    // (0 - -2) / (2 - -2) = 0.5.
    EXPECT_EQ(out(1, 0), 0.5);
    EXPECT_EQ(out(2, 0), 1.0);
    EXPECT_TRUE(std::isnan(out(3, 0)));
    // The range is 0, and dividing by it would give NaN. The column maps to 0 instead.
    EXPECT_EQ(out.col(1), Eigen::Vector4d::Zero());  // constant column
    EXPECT_EQ(out(0, 2), 1.0);
    EXPECT_EQ(out(1, 2), 0.0);
    EXPECT_EQ(out(2, 2), 0.5);
    EXPECT_EQ(X.array().isNaN().select(0.0, X), copy);  // input unchanged

    // Other rows use the extremes of the fit, whatever their own range.
    Matrix other(1, 3);
    other << 4, 6, 0;
    // Values outside the fitted range are not clipped: (4 + 2) / 4 = 1.5. The constant column is
    // only shifted, 6 - 5 = 1, and the last cell is 1e300 / 2e300 = 0.5.
    EXPECT_EQ(scaler.transform(other), (Eigen::RowVector3d(1.5, 1.0, 0.5)));
}

TEST(MinMaxScaler, Errors) {
    Matrix X(2, 2);
    X << 0, 1, std::numeric_limits<double>::infinity(), 2;
    MinMaxScaler scaler;
    EXPECT_THROW(scaler.transform(X), ValueError);  // not fitted
    // Unlike NaN, which passes through, an infinity is refused, since it would leave the column
    // without a usable range.
    EXPECT_THROW(scaler.fit(X), ValueError);
    X(1, 0) = 3;
    scaler.fit(X);
    EXPECT_THROW(scaler.transform(Matrix::Zero(2, 3)), ValueError);
    EXPECT_THROW(scaler.transform(Matrix(0, 2)), ValueError);
    X(0, 1) = -std::numeric_limits<double>::infinity();
    // The check applies to transform as well, even though the fitted extremes are finite.
    EXPECT_THROW(scaler.transform(X), ValueError);
}

}  // namespace
}  // namespace vgf::learners
