/*
 * Trains and applies two classifiers, a forest of randomised trees and a network with one hidden
 * layer, and rescales table columns by their minimum and maximum. Both fits turn labels into dense
 * codes with encode_labels, which also fills classes_; the models work on codes and predictions
 * index classes_ to give back the caller's label values. A non-empty classes_ is what counts as
 * fitted, so fit clears it first and predictions test it before reading the model. The forest
 * draws its tree seeds up front, grows the trees in parallel and averages their leaf fractions.
 * The network uses the same forward pass for training and prediction.
 */
#include "engine/capacity/learners.h"
#include "engine/capacity/learners_threads.h"

#include <sched.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "pycompat/nprandom.h"

namespace vgf::learners {

namespace {

constexpr const char* kNotFinite32 =
    "Input contains NaN, infinity or a value too large for dtype('float32').";
constexpr const char* kNotFinite64 =
    "Input contains NaN, infinity or a value too large for dtype('float64').";
// Features whose spread in a node is at most this are taken as constant.
constexpr double kFeatureThreshold = 1e-7;
// Stored in Node::feature; real feature indices start at 0, so -1 cannot be mistaken for one.
constexpr int32_t kLeaf = -1;

std::string shape_text(const Matrix& X) {
    return "(shape=(" + std::to_string(X.rows()) + ", " + std::to_string(X.cols()) + "))";
}

void check_shape(const Matrix& X) {
    if (X.rows() < 1)
        throw ValueError("Found array with 0 sample(s) " + shape_text(X) +
                         " while a minimum of 1 is required.");
    if (X.cols() < 1)
        throw ValueError("Found array with 0 feature(s) " + shape_text(X) +
                         " while a minimum of 1 is required.");
}

// The shape test runs first, so a table without columns is reported as empty and not as a mismatch
// with the expected count.
void check_features(const Matrix& X, std::size_t expected, const char* who) {
    check_shape(X);
    if (static_cast<std::size_t>(X.cols()) != expected)
        throw ValueError("X has " + std::to_string(X.cols()) + " features, but " + who +
                         " is expecting " + std::to_string(expected) + " features as input.");
}

void check_finite64(const Matrix& X) {
    if (!X.allFinite()) throw ValueError(kNotFinite64);
}

// Tests only the labels for NaN and infinity. The values of X are left to each fit, because the
// forest judges them after narrowing to float32 and the perceptron judges them as doubles.
void check_fit_input(const Matrix& X, const Labels& y) {
    check_shape(X);
    if (y.size() != X.rows())
        throw ValueError("Found input variables with inconsistent numbers of samples: [" +
                         std::to_string(X.rows()) + ", " + std::to_string(y.size()) + "]");
    if (!y.allFinite()) throw ValueError(kNotFinite64);
}

// The largest float not above t, so that for any float x: x <= t exactly when x <= result.
float float_at_or_below(double t) {
    // The cast rounds to the nearest float, which may lie above t. For t = 0.1 it gives about
    // 0.1000000015, so the next line steps down to about 0.0999999940; t = 0.5 is exact and stays.
    float f = static_cast<float>(t);
    if (static_cast<double>(f) > t) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

}  // namespace

unsigned machine_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this thread may run on, which can be fewer than the machine has when
    // the process is pinned to some of them.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned tree_threads(std::size_t rows, std::size_t cols, std::size_t trees, unsigned jobs) {
    // About 100 trees of 50 rows x 6 columns a thread.
    constexpr std::size_t kCellsPerThread = 30000;
    const std::size_t cells = cells_of(cells_of(rows, cols), trees);
    return threads_for_work(cells, kCellsPerThread, jobs ? jobs : machine_cores());
}

// ---------------------------------------------------------------- Classifier

double Classifier::score(const Matrix& X, const Labels& y) const {
    // Predicting first lets its own checks on X fail before the lengths are compared.
    const Labels pred = predict(X);
    if (pred.size() != y.size())
        throw ValueError("Found input variables with inconsistent numbers of samples: [" +
                         std::to_string(y.size()) + ", " + std::to_string(pred.size()) + "]");
    // Keeps 0 / 0 from turning the score into NaN when a predict override returns an empty result.
    if (y.size() == 0) return 0.0;
    Eigen::Index hits = 0;
    for (Eigen::Index i = 0; i < y.size(); ++i) hits += pred[i] == y[i];
    return static_cast<double>(hits) / static_cast<double>(y.size());
}

// Maps whole-number labels to codes 0..k-1 in ascending label order: labels 5, 2, 5, 9 give
// classes 2, 5, 9 and codes 1, 0, 1, 2. Callers reject NaN and infinity beforehand; infinity
// equals its own truncation and would pass the test here.
std::vector<int> Classifier::encode_labels(const Labels& y) {
    for (Eigen::Index i = 0; i < y.size(); ++i)
        if (y[i] != std::trunc(y[i])) throw ValueError("Unknown label type: 'continuous'");
    std::vector<double> classes(y.data(), y.data() + y.size());
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    std::vector<int> codes(static_cast<std::size_t>(y.size()));
    for (Eigen::Index i = 0; i < y.size(); ++i)
        codes[static_cast<std::size_t>(i)] = static_cast<int>(
            std::lower_bound(classes.begin(), classes.end(), y[i]) - classes.begin());
    // Set last, so a rejected label leaves classes_ untouched. From here on fitted() is true, even
    // though the caller has yet to train its model.
    classes_ = std::move(classes);
    return codes;
}

void Classifier::require_fitted(const char* what) const {
    if (!fitted())
        throw ValueError(std::string("This ") + what +
                         " instance is not fitted yet. Call 'fit' with appropriate arguments "
                         "before using this estimator.");
}

// ---------------------------------------------------------------- extra trees

// Nodes are 12 bytes; the two children of a split are adjacent (left, left + 1).
// A leaf's `child_or_value` is an index into `leaf_values` (k fractions), or
// -(class + 1) for a pure leaf.
struct ExtraTreesClassifier::Tree {
    struct Node {
        int32_t feature;
        // Rows with a value at or below this go left. Not used in a leaf.
        float threshold;
        int32_t child_or_value;
    };
    std::vector<Node> nodes;
    // Each mixed leaf owns k consecutive entries: with 3 classes, the second such leaf starts at
    // index 3.
    std::vector<double> leaf_values;
    std::vector<double> importances;  // per feature, normalised
    int depth = 0;

    const Node& leaf_for(const float* row) const {
        const Node* node = &nodes[0];
        while (node->feature != kLeaf)
            node = &nodes[static_cast<std::size_t>(node->child_or_value +
                                                   (row[node->feature] <= node->threshold ? 0 : 1))];
        return *node;
    }
};

namespace {

using Tree = ExtraTreesClassifier::Tree;

// Read-only inputs shared by all the trees of one fit. Xc and codes are held by reference and must
// outlive the builder. build is const and keeps its scratch buffers local, so one builder can
// serve several threads at once.
struct TreeBuilder {
    const std::vector<float>& Xc;  // column-major, Xc[f * n + i]
    const std::vector<int>& codes;
    std::size_t n;
    std::size_t d;
    int k;
    int max_features;
    std::optional<int> max_depth;
    int min_samples_split;

    // The counts must add up to total, and total must not be 0. Counts 3 and 1 give 1 - (9 + 1) /
    // 16 = 0.375; a single class gives 0.
    static double gini(const std::vector<double>& counts, double total) {
        double sq = 0.0;
        for (double c : counts) sq += c * c;
        return 1.0 - sq / (total * total);
    }

    // Grows one tree with an explicit stack in place of recursion. samples is a permutation of the
    // row numbers in which each node owns a range [start, end); a split reorders that range in
    // place, so its children own the two adjoining parts and no row list is copied.
    void build(Tree& tree, NpRandom& rng) const {
        std::vector<int> samples(n);
        std::iota(samples.begin(), samples.end(), 0);
        std::vector<int> features(d);
        std::vector<double> counts(static_cast<std::size_t>(k)), left(counts.size()),
            best_left(counts.size());
        std::vector<double> importance(d, 0.0);
        // The node's values of one feature and its rows' classes, side by side.
        std::vector<float> values(n);
        // Both buffers are sized for the root, the largest node; a smaller node uses just the
        // first count slots.
        std::vector<int> node_codes(n);

        // A node still to be decided. It is named by index, since pointers into tree.nodes would
        // dangle once the vector grows.
        struct Pending {
            std::size_t node, start, end;
            int depth;
        };
        std::vector<Pending> stack;
        // Nodes enter the tree as blank leaves and get their final content when their job is
        // popped.
        tree.nodes.push_back({kLeaf, 0.0f, 0});
        stack.push_back({0, 0, n, 0});

        while (!stack.empty()) {
            const Pending job = stack.back();
            stack.pop_back();
            const std::size_t count = job.end - job.start;
            const double total = static_cast<double>(count);
            tree.depth = std::max(tree.depth, job.depth);

            std::fill(counts.begin(), counts.end(), 0.0);
            // The class codes are gathered once per node and then serve each candidate feature.
            for (std::size_t p = job.start; p < job.end; ++p) {
                const int code = codes[static_cast<std::size_t>(samples[p])];
                node_codes[p - job.start] = code;
                counts[static_cast<std::size_t>(code)] += 1.0;
            }
            const double impurity = gini(counts, total);

            // The root has depth 0, so max_depth = 1 allows one split. The count < 2 test still
            // stops single rows when min_samples_split is 0 or 1, and the epsilon lets a pure node
            // count as pure despite rounding.
            bool is_leaf = (max_depth && job.depth >= *max_depth) ||
                           count < static_cast<std::size_t>(min_samples_split) || count < 2 ||
                           impurity <= DBL_EPSILON;

            int best_feature = -1;
            // Starting at minus infinity lets the first usable candidate win whatever its proxy.
            double best_threshold = 0.0, best_proxy = -std::numeric_limits<double>::infinity();
            double best_n_left = 0.0;
            if (!is_leaf) {
                // Features in a random order, without replacement; constant ones count
                // as visited, but the search goes on until one non-constant is tried.
                std::iota(features.begin(), features.end(), 0);
                std::size_t visited = 0, constants = 0;
                for (std::size_t remaining = d; remaining > 0; --remaining) {
                    // With max_features = 2 and two constant features drawn, visited and constants
                    // are both 2 and the search goes on; a third, non-constant draw makes them 3
                    // and 2 and ends it.
                    if (visited >= static_cast<std::size_t>(max_features) && visited > constants)
                        break;
                    const auto pick = static_cast<std::size_t>(rng.interval(remaining - 1));
                    const int f = features[pick];
                    // Moves the drawn feature past the shrinking end of the candidates, so this
                    // node cannot draw it again.
                    std::swap(features[pick], features[remaining - 1]);
                    ++visited;

                    const float* col = &Xc[static_cast<std::size_t>(f) * n];
                    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
                    // One pass collects the node's values and their range, so the split count
                    // below reads a compact array and not scattered rows of the column.
                    for (std::size_t p = job.start; p < job.end; ++p) {
                        const float v = col[samples[p]];
                        values[p - job.start] = v;
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                    // Compared in double because a float sum would lose the small margin: near
                    // 100, neighbouring floats are about 7.6e-6 apart, far more than 1e-7.
                    if (static_cast<double>(hi) <= static_cast<double>(lo) + kFeatureThreshold) {
                        // A constant feature uses no threshold draw. Moving this test below the
                        // draw would shift the random sequence and change the tree grown from a
                        // given seed.
                        ++constants;
                        continue;
                    }
                    // A uniform point of the range: lo = 2, hi = 6 and a draw of 0.25 give 3.
                    double threshold = static_cast<double>(lo) +
                                       (static_cast<double>(hi) - static_cast<double>(lo)) *
                                           rng.random_sample();
                    // Rounding can push the result up to hi, which would send all rows left.
                    // Falling back to lo keeps the rows at lo on the left and those at hi on the
                    // right.
                    if (threshold >= static_cast<double>(hi)) threshold = lo;
                    const float cut = float_at_or_below(threshold);

                    std::fill(left.begin(), left.end(), 0.0);
                    double n_left = 0.0;
                    // Whole counts: adding 0.0 for a right-hand row changes nothing.
                    for (std::size_t q = 0; q < count; ++q) {
                        const double goes_left = values[q] <= cut ? 1.0 : 0.0;
                        left[static_cast<std::size_t>(node_codes[q])] += goes_left;
                        n_left += goes_left;
                    }
                    const double n_right = total - n_left;
                    // An empty side would make a divisor of the proxy zero and create a child
                    // without rows.
                    if (n_left < 1.0 || n_right < 1.0) continue;
                    // Gini proxy: larger is a lower weighted child impurity.
                    double sq_left = 0.0, sq_right = 0.0;
                    for (std::size_t c = 0; c < counts.size(); ++c) {
                        const double r = counts[c] - left[c];
                        sq_left += left[c] * left[c];
                        sq_right += r * r;
                    }
                    // The children's impurities weighted by their row counts add up to total minus
                    // this value, so the largest proxy is the best split. Splitting counts {3, 1}
                    // into {3, 0} and {0, 1} gives 9/3 + 1/1 = 4 and a weighted impurity of 0; {2,
                    // 0} and {1, 1} give 4/2 + 2/2 = 3 and leave 1.
                    const double proxy = sq_left / n_left + sq_right / n_right;
                    // The strict comparison keeps the earliest drawn candidate on a tie.
                    if (proxy > best_proxy) {
                        best_proxy = proxy;
                        best_feature = f;
                        best_threshold = threshold;
                        best_n_left = n_left;
                        // Copied because the next candidate overwrites left.
                        best_left = left;
                    }
                }
                // Reached when no feature varies in the node, for example with equal rows that
                // carry different labels. The leaf is then mixed.
                if (best_feature < 0) is_leaf = true;
            }

            if (is_leaf) {
                auto& node = tree.nodes[job.node];
                node.feature = kLeaf;
                int pure = -1;
                // Exact comparison works here because the counts are whole numbers held in
                // doubles.
                for (std::size_t c = 0; c < counts.size(); ++c)
                    if (counts[c] == total) pure = static_cast<int>(c);
                if (pure >= 0) {
                    // Shifted by one so that class code 0 becomes -1 and stays distinct from
                    // offset 0 into leaf_values; code 2 becomes -3.
                    node.child_or_value = -(pure + 1);
                } else {
                    node.child_or_value = static_cast<int32_t>(tree.leaf_values.size());
                    for (double c : counts) tree.leaf_values.push_back(c / total);
                }
                continue;
            }

            // Rounded just as in the search, so the partition sends exactly best_n_left rows left.
            // The same float is stored in the node, and prediction repeats the comparison with it.
            const float cut = float_at_or_below(best_threshold);
            const float* col = &Xc[static_cast<std::size_t>(best_feature) * n];
            // std::partition may reorder rows within each side; a child's counts and value range
            // do not depend on that order.
            const auto mid = std::partition(samples.begin() + static_cast<std::ptrdiff_t>(job.start),
                                            samples.begin() + static_cast<std::ptrdiff_t>(job.end),
                                            [&](int s) { return col[s] <= cut; });
            const std::size_t split = static_cast<std::size_t>(mid - samples.begin());

            std::vector<double> right(counts.size());
            // The right side follows by subtraction, which saves a second pass over the rows.
            for (std::size_t c = 0; c < counts.size(); ++c) right[c] = counts[c] - best_left[c];
            const double n_right = total - best_n_left;
            // The fall in impurity weighted by rows. Splitting {3, 1} into two pure children adds
            // 4 * 0.375 - 0 - 0 = 1.5 to the chosen feature.
            importance[static_cast<std::size_t>(best_feature)] +=
                total * impurity - best_n_left * gini(best_left, best_n_left) -
                n_right * gini(right, n_right);

            // Taken before the two blank children are appended, so it is the index the left child
            // will get; the right child follows at child + 1.
            const auto child = static_cast<int32_t>(tree.nodes.size());
            {
                // The reference lives only in this block because the push_back calls below may
                // reallocate tree.nodes and invalidate it.
                auto& node = tree.nodes[job.node];
                node.feature = best_feature;
                node.threshold = cut;
                node.child_or_value = child;
            }
            tree.nodes.push_back({kLeaf, 0.0f, 0});
            tree.nodes.push_back({kLeaf, 0.0f, 0});
            // The right child is pushed first so that the left one is popped first. This order
            // decides which node takes the next random draws, so swapping the two lines changes
            // the trees grown from a given seed.
            stack.push_back({static_cast<std::size_t>(child) + 1, split, job.end, job.depth + 1});
            stack.push_back({static_cast<std::size_t>(child), job.start, split, job.depth + 1});
        }

        double sum = 0.0;
        for (double& v : importance) {
            v /= static_cast<double>(n);
            sum += v;
        }
        // A tree without a useful split has a sum of 0 and keeps its zeros.
        if (sum > 0.0)
            for (double& v : importance) v /= sum;
        tree.importances = std::move(importance);
        tree.nodes.shrink_to_fit();
        tree.leaf_values.shrink_to_fit();
    }
};

}  // namespace

ExtraTreesClassifier::ExtraTreesClassifier(ExtraTreesOptions options) : options_(options) {}
// Defined here, where Tree is complete: destroying the unique_ptr<Tree> elements needs the full
// type, which the header only declares.
ExtraTreesClassifier::~ExtraTreesClassifier() = default;

void ExtraTreesClassifier::fit(const Matrix& X, const Labels& y) {
    // The old forest goes before the checks run, so input they reject leaves the classifier
    // unfitted and not still answering with the earlier model.
    trees_.clear();
    classes_.clear();
    n_features_ = 0;
    check_fit_input(X, y);
    if (options_.n_estimators < 1)
        throw ValueError("n_estimators must be an integer greater than 0, got " +
                         std::to_string(options_.n_estimators) + ".");
    if (options_.max_depth && *options_.max_depth < 1)
        throw ValueError("max_depth must be at least 1, got " +
                         std::to_string(*options_.max_depth) + ".");

    const auto n = static_cast<std::size_t>(X.rows());
    const auto d = static_cast<std::size_t>(X.cols());
    std::vector<float> Xc(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t f = 0; f < d; ++f) {
            // Narrowing comes before the finiteness test, so a finite double such as 1e39, beyond
            // float's range, becomes infinite and is rejected too.
            const float v = static_cast<float>(X(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(f)));
            if (!std::isfinite(v)) throw ValueError(kNotFinite32);
            // Stored column by column because the split search reads one feature over many rows.
            Xc[f * n + i] = v;
        }
    std::vector<int> codes = encode_labels(y);

    // By default 10 columns give floor(3.16) = 3 candidates. The clamp below brings a requested
    // value into 1..d.
    int max_features = options_.max_features
                           ? *options_.max_features
                           : static_cast<int>(std::floor(std::sqrt(static_cast<double>(d))));
    max_features = std::clamp(max_features, 1, static_cast<int>(d));

    NpRandom master(options_.random_state);
    // All seeds are drawn here, before any thread starts, so tree t gets the same seed and grows
    // the same way however many threads run.
    const std::vector<int64_t> seeds =
        master.randint(0, std::numeric_limits<int32_t>::max(),
                       static_cast<std::size_t>(options_.n_estimators));

    const TreeBuilder builder{Xc, codes, n, d, static_cast<int>(classes_.size()),
                              max_features, options_.max_depth, options_.min_samples_split};
    std::vector<std::unique_ptr<Tree>> trees(seeds.size());
    // Each task writes only its own slot of trees, so the tasks need no lock. builder, Xc and
    // codes are only read.
    parallel_for(seeds.size(), tree_threads(n, d, seeds.size(), options_.n_jobs), [&](std::size_t t) {
        auto tree = std::make_unique<Tree>();
        NpRandom rng(static_cast<uint32_t>(seeds[t]));
        builder.build(*tree, rng);
        trees[t] = std::move(tree);
    });
    trees_ = std::move(trees);
    n_features_ = d;
}

Matrix ExtraTreesClassifier::predict_proba(const Matrix& X) const {
    require_fitted("ExtraTreesClassifier");
    check_features(X, n_features_, "ExtraTreesClassifier");
    const auto n = static_cast<std::size_t>(X.rows());
    const std::size_t d = n_features_;
    const std::size_t k = classes_.size();
    Matrix proba = Matrix::Zero(X.rows(), static_cast<Eigen::Index>(k));
    // Blocks of rows walk the forest tree by tree, so that one tree stays in cache
    // for the whole block. Each row still sums its trees in tree order.
    const std::size_t chunk = 512;
    // Rounds up: 1000 rows make 2 chunks, the first of 512 rows and the second of 488.
    const std::size_t chunks = (n + chunk - 1) / chunk;
    parallel_for(chunks, options_.n_jobs, [&](std::size_t c) {
        const std::size_t first = c * chunk;
        const std::size_t rows = std::min(n, first + chunk) - first;
        // Laid out row by row, unlike the training copy, because a descent reads several features
        // of one row.
        std::vector<float> block(rows * d);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t f = 0; f < d; ++f) {
                const float v = static_cast<float>(
                    X(static_cast<Eigen::Index>(first + i), static_cast<Eigen::Index>(f)));
                if (!std::isfinite(v)) throw ValueError(kNotFinite32);
                block[i * d + f] = v;
            }
        std::vector<double> acc(rows * k, 0.0);
        // A few rows descend side by side, so that their memory reads overlap.
        constexpr std::size_t kLanes = 8;
        const Tree::Node* at[kLanes];
        for (const auto& tree : trees_) {
            const Tree::Node* nodes = tree->nodes.data();
            for (std::size_t i0 = 0; i0 < rows; i0 += kLanes) {
                const std::size_t lanes = std::min(kLanes, rows - i0);
                // All lanes start at the root, node 0. The last group of a block may have fewer
                // than kLanes rows.
                for (std::size_t l = 0; l < lanes; ++l) at[l] = nodes;
                // Each pass moves the lanes that are not yet at a leaf down one level, and the
                // loop ends after a pass that moves none. Leaves at depths 2, 3 and 0 take 4
                // passes.
                for (bool moved = true; moved;) {
                    moved = false;
                    for (std::size_t l = 0; l < lanes; ++l) {
                        const Tree::Node* node = at[l];
                        if (node->feature == kLeaf) continue;
                        const float x = block[(i0 + l) * d + static_cast<std::size_t>(node->feature)];
                        // The children are adjacent, so the comparison just adds 0 or 1 to the
                        // left child's index.
                        at[l] = nodes + node->child_or_value + (x <= node->threshold ? 0 : 1);
                        moved = true;
                    }
                }
                for (std::size_t l = 0; l < lanes; ++l) {
                    const Tree::Node& leaf = *at[l];
                    double* a = &acc[(i0 + l) * k];
                    if (leaf.child_or_value < 0) {
                        // Undoes the pure-leaf code: -3 means class 2, which gets the tree's whole
                        // vote of 1.
                        a[static_cast<std::size_t>(-leaf.child_or_value - 1)] += 1.0;
                    } else {
                        const double* v = &tree->leaf_values[static_cast<std::size_t>(leaf.child_or_value)];
                        for (std::size_t j = 0; j < k; ++j) a[j] += v[j];
                    }
                }
            }
        }
        const auto trees = static_cast<double>(trees_.size());
        // Each chunk fills only its own rows of proba, so the chunks can write without a lock.
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < k; ++j)
                proba(static_cast<Eigen::Index>(first + i), static_cast<Eigen::Index>(j)) =
                    acc[i * k + j] / trees;
    });
    return proba;
}

// On a tie the lowest class wins, since classes_ is ascending: probabilities 0.5 and 0.5 for
// classes 2 and 5 predict 2.
Labels ExtraTreesClassifier::predict(const Matrix& X) const {
    const Matrix proba = predict_proba(X);
    Labels out(proba.rows());
    for (Eigen::Index i = 0; i < proba.rows(); ++i) {
        Eigen::Index best = 0;
        proba.row(i).maxCoeff(&best);  // first maximum
        out[i] = classes_[static_cast<std::size_t>(best)];
    }
    return out;
}

std::vector<double> ExtraTreesClassifier::feature_importances() const {
    require_fitted("ExtraTreesClassifier");
    std::vector<double> mean(n_features_, 0.0);
    std::size_t used = 0;
    for (const auto& tree : trees_) {
        // A lone root made no split, so it counts neither in the sum nor in the divisor. Two
        // splitting trees with {1, 0} and {0.5, 0.5} average to {0.75, 0.25}.
        if (tree->nodes.size() <= 1) continue;
        ++used;
        for (std::size_t f = 0; f < n_features_; ++f) mean[f] += tree->importances[f];
    }
    if (used == 0) return mean;
    double sum = 0.0;
    for (double& v : mean) {
        v /= static_cast<double>(used);
        sum += v;
    }
    // Trees that split without lowering impurity anywhere leave all zeros.
    if (sum > 0.0)
        for (double& v : mean) v /= sum;
    return mean;
}

std::size_t ExtraTreesClassifier::node_count() const {
    std::size_t total = 0;
    for (const auto& tree : trees_) total += tree->nodes.size();
    return total;
}

int ExtraTreesClassifier::max_depth_reached() const {
    int depth = 0;
    for (const auto& tree : trees_) depth = std::max(depth, tree->depth);
    return depth;
}

// ---------------------------------------------------------------- perceptron

namespace {

void relu_inplace(Eigen::MatrixXd& A) { A = A.cwiseMax(0.0); }

// For a very negative z the exponential overflows to infinity and the result is 0, not NaN.
void logistic_inplace(Eigen::MatrixXd& A) {
    A = A.unaryExpr([](double z) { return 1.0 / (1.0 + std::exp(-z)); });
}

void softmax_inplace(Eigen::MatrixXd& A) {
    for (Eigen::Index i = 0; i < A.rows(); ++i) {
        // Subtracting the row maximum makes the largest exponent 0. Without it a row {1000, 1000}
        // would become infinity over infinity, which is NaN; with it the result is {0.5, 0.5}.
        const double top = A.row(i).maxCoeff();
        A.row(i) = (A.row(i).array() - top).exp().matrix();
        A.row(i) /= A.row(i).sum();
    }
}

// Mean log loss with probabilities clipped to [eps, 1 - eps].
double log_loss(const Eigen::MatrixXd& Y, const Eigen::MatrixXd& P, bool binary) {
    // Clipping keeps the logarithms finite when a probability reaches exactly 0 or 1.
    constexpr double eps = std::numeric_limits<double>::epsilon();
    double sum = 0.0;
    for (Eigen::Index i = 0; i < P.rows(); ++i)
        for (Eigen::Index j = 0; j < P.cols(); ++j) {
            const double p = std::clamp(P(i, j), eps, 1.0 - eps);
            const double y = Y(i, j);
            if (y != 0.0) sum += y * std::log(p);
            // A single logistic column holds only the probability of class code 1, so the other
            // class needs its own term: y = 0 with p = 0.2 costs -log(0.8), about 0.223. With
            // softmax the other columns cover this.
            if (binary && y != 1.0) sum += (1.0 - y) * std::log(1.0 - p);
        }
    return -sum / static_cast<double>(P.rows());
}

// Draws row by row although the storage is column-major. The loop order decides which weight gets
// which draw, so changing it changes the model for a given seed.
Eigen::MatrixXd uniform_matrix(NpRandom& rng, double bound, Eigen::Index rows, Eigen::Index cols) {
    Eigen::MatrixXd M(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) M(i, j) = rng.uniform(-bound, bound);
    return M;
}

// Running averages of one parameter's gradient (m) and squared gradient (v). Both start at zero
// and so are too small at first; the caller makes up for it through lr_t.
struct AdamState {
    Eigen::MatrixXd m, v;
    void init(Eigen::Index r, Eigen::Index c) {
        m = Eigen::MatrixXd::Zero(r, c);
        v = Eigen::MatrixXd::Zero(r, c);
    }
    // A template so that it updates both weight matrices and bias row vectors in place.
    template <class Param>
    void step(Param& param, const Eigen::MatrixXd& grad, double lr_t) {
        constexpr double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
        m = beta1 * m + (1.0 - beta1) * grad;
        v = beta2 * v + (1.0 - beta2) * grad.cwiseProduct(grad);
        // For a first gradient of 2, m = 0.2 and v = 0.004, so their ratio is about 3.16. lr_t is
        // then about 0.316 times the base rate, so the step is about the base rate itself,
        // whatever the gradient's size.
        param += (-lr_t * m.array() / (v.array().sqrt() + eps)).matrix();
    }
};

}  // namespace

MLPClassifier::MLPClassifier(MLPOptions options) : options_(options) {}

Eigen::MatrixXd MLPClassifier::forward(const Eigen::MatrixXd& X, Eigen::MatrixXd* hidden) const {
    Eigen::MatrixXd H = X * W1_;
    H.rowwise() += b1_;
    relu_inplace(H);
    Eigen::MatrixXd out = H * W2_;
    out.rowwise() += b2_;
    // A softmax over one column would give 1 for any input, so a single output takes the logistic
    // function.
    if (out.cols() == 1)
        logistic_inplace(out);
    else
        softmax_inplace(out);
    // Training passes a matrix to receive the hidden activations it needs for the gradients. H is
    // moved out only after out has been computed from it.
    if (hidden) *hidden = std::move(H);
    return out;
}

void MLPClassifier::fit(const Matrix& Xin, const Labels& y) {
    classes_.clear();
    n_iter_ = 0;
    loss_curve_.clear();
    const MLPOptions& o = options_;
    if (o.hidden_layer_size <= 0)
        throw ValueError("hidden_layer_sizes must be > 0, got [" +
                         std::to_string(o.hidden_layer_size) + "].");
    if (o.max_iter <= 0)
        throw ValueError("max_iter must be > 0, got " + std::to_string(o.max_iter) + ".");
    check_fit_input(Xin, y);
    check_finite64(Xin);
    const std::vector<int> codes = encode_labels(y);

    const Eigen::Index n = Xin.rows(), d = Xin.cols();
    const auto k = static_cast<Eigen::Index>(classes_.size());
    // One class also gets a single output. Its targets are all 0, and predictions return that
    // class without using the output.
    const Eigen::Index outputs = k <= 2 ? 1 : k;
    const Eigen::Index h = o.hidden_layer_size;
    const Eigen::MatrixXd X = Xin;  // column-major copy for the products

    Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(n, outputs);
    for (Eigen::Index i = 0; i < n; ++i) {
        const int c = codes[static_cast<std::size_t>(i)];
        if (outputs == 1) {
            Y(i, 0) = c == 1 ? 1.0 : 0.0;
        } else {
            Y(i, c) = 1.0;
        }
    }

    // Glorot-uniform start (factor 6 for ReLU), weights then biases, layer by layer.
    NpRandom rng(o.random_state);
    const double bound1 = std::sqrt(6.0 / static_cast<double>(d + h));
    // Biases are drawn from the same range as their layer's weights; with d = 6 and h = 100 that
    // is about -0.238 to 0.238. The four draws share one generator, so their order matters.
    W1_ = uniform_matrix(rng, bound1, d, h);
    b1_ = uniform_matrix(rng, bound1, 1, h);
    const double bound2 = std::sqrt(6.0 / static_cast<double>(h + outputs));
    W2_ = uniform_matrix(rng, bound2, h, outputs);
    b2_ = uniform_matrix(rng, bound2, 1, outputs);

    AdamState aW1, ab1, aW2, ab2;
    aW1.init(d, h);
    ab1.init(1, h);
    aW2.init(h, outputs);
    ab2.init(1, outputs);
    // Counts mini-batches over the whole fit and is not reset between epochs.
    long long t = 0;

    // A batch size above n means one full batch per epoch. The lower bound of 1 is what makes the
    // batch loop advance.
    const Eigen::Index batch = std::clamp<Eigen::Index>(o.batch_size, 1, n);
    std::vector<int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    double best_loss = std::numeric_limits<double>::infinity();
    int no_improvement = 0;

    Eigen::MatrixXd Xb, Yb, H;
    for (int epoch = 0; epoch < o.max_iter; ++epoch) {
        interrupt::check();
        // Shuffles the order left by the previous epoch, with the generator that also drew the
        // starting weights.
        if (o.shuffle) rng.shuffle(order);
        double accumulated = 0.0;
        for (Eigen::Index start = 0; start < n; start += batch) {
            // The last batch takes what is left: 450 rows in batches of 200 give 200, 200 and 50.
            const Eigen::Index m = std::min(batch, n - start);
            Xb.resize(m, d);
            Yb.resize(m, outputs);
            for (Eigen::Index r = 0; r < m; ++r) {
                const auto src = static_cast<Eigen::Index>(order[static_cast<std::size_t>(start + r)]);
                Xb.row(r) = X.row(src);
                Yb.row(r) = Y.row(src);
            }
            const Eigen::MatrixXd P = forward(Xb, &H);
            const double md = static_cast<double>(m);
            double loss = log_loss(Yb, P, outputs == 1);
            // Only weights are penalised, not biases. The factor 0.5 is what makes the matching
            // gradient term below simply alpha * W.
            loss += 0.5 * o.alpha * (W1_.squaredNorm() + W2_.squaredNorm()) / md;
            // Weighted by batch size so that the epoch loss is a mean over rows and a short last
            // batch does not count too much.
            accumulated += loss * md;

            // Softmax/logistic with log loss: output delta is P - Y.
            const Eigen::MatrixXd delta2 = P - Yb;
            const Eigen::MatrixXd gW2 = (H.transpose() * delta2 + o.alpha * W2_) / md;
            const Eigen::MatrixXd gb2 = delta2.colwise().mean();
            // Uses W2_ as it was in the forward pass, which is why no parameter is updated until
            // all four gradients exist.
            Eigen::MatrixXd delta1 = delta2 * W2_.transpose();
            // ReLU passes no gradient where it cut a unit to 0, so those entries are blanked
            // before W1_ and b1_ get their gradients.
            for (Eigen::Index i = 0; i < delta1.rows(); ++i)
                for (Eigen::Index j = 0; j < delta1.cols(); ++j)
                    if (H(i, j) == 0.0) delta1(i, j) = 0.0;
            const Eigen::MatrixXd gW1 = (Xb.transpose() * delta1 + o.alpha * W1_) / md;
            const Eigen::MatrixXd gb1 = delta1.colwise().mean();

            // Must come before the rate is computed: with t = 0 the divisor 1 - 0.9^0 would be 0.
            ++t;
            const double lr_t = o.learning_rate_init *
                                std::sqrt(1.0 - std::pow(0.999, static_cast<double>(t))) /
                                (1.0 - std::pow(0.9, static_cast<double>(t)));
            aW1.step(W1_, gW1, lr_t);
            aW2.step(W2_, gW2, lr_t);
            ab1.step(b1_, gb1, lr_t);
            ab2.step(b2_, gb2, lr_t);
        }
        ++n_iter_;
        const double epoch_loss = accumulated / static_cast<double>(n);
        loss_curve_.push_back(epoch_loss);
        // Progress smaller than tol still counts as none. With a best loss of 0.5 and tol 1e-4, a
        // loss of 0.49995 becomes the new best below and yet raises the counter.
        if (epoch_loss > best_loss - o.tol)
            ++no_improvement;
        else
            no_improvement = 0;
        if (epoch_loss < best_loss) best_loss = epoch_loss;
        // Strictly greater, so a setting of 10 stops at the 11th such epoch in a row.
        if (no_improvement > o.n_iter_no_change) break;
    }

    if (!W1_.allFinite() || !W2_.allFinite() || !b1_.allFinite() || !b2_.allFinite()) {
        // encode_labels set classes_ before training, so it is cleared again to make the
        // classifier read as unfitted.
        classes_.clear();
        throw ValueError(
            "Solver produced non-finite parameter weights. The input data may contain large "
            "values and need to be preprocessed.");
    }
}

Matrix MLPClassifier::predict_proba(const Matrix& X) const {
    require_fitted("MLPClassifier");
    check_features(X, static_cast<std::size_t>(W1_.rows()), "MLPClassifier");
    check_finite64(X);
    const Eigen::MatrixXd out = forward(X, nullptr);
    const auto k = static_cast<Eigen::Index>(classes_.size());
    // With a single class the network output carries no choice, so each row gets probability 1.
    if (k == 1) return Matrix::Ones(X.rows(), 1);
    if (out.cols() == 1) {
        Matrix proba(X.rows(), 2);
        // The one output is the probability of the second class; 0.3 becomes the row {0.7, 0.3}.
        proba.col(0) = (1.0 - out.col(0).array()).matrix();
        proba.col(1) = out.col(0);
        return proba;
    }
    return out;
}

Labels MLPClassifier::predict(const Matrix& X) const {
    require_fitted("MLPClassifier");
    check_features(X, static_cast<std::size_t>(W1_.rows()), "MLPClassifier");
    check_finite64(X);
    const Eigen::MatrixXd out = forward(X, nullptr);
    Labels pred(X.rows());
    for (Eigen::Index i = 0; i < out.rows(); ++i) {
        if (classes_.size() == 1) {
            pred[i] = classes_[0];
        } else if (out.cols() == 1) {
            // An output of exactly 0.5 goes to the lower class, as a tie does in the softmax
            // branch.
            pred[i] = classes_[out(i, 0) > 0.5 ? 1 : 0];
        } else {
            Eigen::Index best = 0;
            out.row(i).maxCoeff(&best);
            pred[i] = classes_[static_cast<std::size_t>(best)];
        }
    }
    return pred;
}

// ---------------------------------------------------------------- min-max scaling

void MinMaxScaler::fit(const Matrix& X) {
    // Stays false if infinity is met midway, so half-computed bounds cannot be used by transform.
    fitted_ = false;
    check_shape(X);
    const Eigen::Index d = X.cols();
    // NaN stands for "no value seen yet". A column holding nothing but NaN keeps it, and transform
    // then gives NaN throughout that column.
    min_.setConstant(d, std::numeric_limits<double>::quiet_NaN());
    max_.setConstant(d, std::numeric_limits<double>::quiet_NaN());
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        for (Eigen::Index c = 0; c < d; ++c) {
            const double v = X(i, c);
            if (std::isnan(v)) continue;
            if (std::isinf(v))
                throw ValueError("Input contains infinity or a value too large for dtype('float64').");
            // The isnan test lets the first number in, since any comparison with NaN is false.
            if (std::isnan(min_[c]) || v < min_[c]) min_[c] = v;
            if (std::isnan(max_[c]) || v > max_[c]) max_[c] = v;
        }
    fitted_ = true;
}

Matrix MinMaxScaler::transform(const Matrix& X) const {
    if (!fitted_)
        throw ValueError("This MinMaxScaler instance is not fitted yet. Call 'fit' with appropriate "
                         "arguments before using this estimator.");
    check_features(X, static_cast<std::size_t>(min_.size()), "MinMaxScaler");
    Matrix out(X.rows(), X.cols());
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        double range = max_[c] - min_[c];
        // Avoids 0 / 0 for a constant column: if all fitted values were 5, then 5 maps to 0 and a
        // new value of 7 maps to 2.
        if (range == 0.0) range = 1.0;
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            const double v = X(i, c);
            if (std::isinf(v))
                throw ValueError("Input contains infinity or a value too large for dtype('float64').");
            // Nothing is clamped, so values outside the fitted range leave [0, 1]: with bounds 10
            // and 20, 25 gives 1.5.
            out(i, c) = (v - min_[c]) / range;
        }
    }
    return out;
}

Matrix MinMaxScaler::fit_transform(const Matrix& X) {
    fit(X);
    return transform(X);
}

}  // namespace vgf::learners
