/*
 * Measures how well a tree ensemble and a network with one hidden layer carry over from one half
 * of a table to the other, and turns that into a capacity figure. The last column of a table holds
 * the labels. A measurement shuffles the rows, splits them, fits on one part, counts hits on both
 * and passes the counts to post_training_mec. If the learner fails, both parts are rescaled and
 * the fit is tried once more. Shuffles and random tables draw from the shared generator
 * np_random(), so the order of calls affects the results.
 */
#include "engine/capacity/trained_capacity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/capacity/learners.h"
#include "engine/split/stratified.h"
#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"

namespace vgf::capacity {

namespace {

using learners::Labels;
using learners::Matrix;

// The limit itself is still unrestricted: 1500000 rows give no depth limit, 1500001 rows give
// depth 4.
constexpr std::size_t kDepthLimitRows = 1500000;

Matrix attributes(const Table& t) { return t.leftCols(t.cols() - 1); }
Labels labels(const Table& t) { return t.col(t.cols() - 1); }

Table shuffled_rows(const Table& array) {
    // Entry i names the source row of output row i: {2, 0, 1} puts row 2 first. The draw advances
    // the shared generator, so a second call gives a new order.
    const std::vector<int64_t> perm = np_random().permutation(array.rows());
    Table out(array.rows(), array.cols());
    for (Eigen::Index i = 0; i < array.rows(); ++i)
        out.row(i) = array.row(static_cast<Eigen::Index>(perm[static_cast<std::size_t>(i)]));
    return out;
}

std::string shape_text(const Table& t) {
    std::string out = "(";
    out += std::to_string(t.rows());
    out += ", ";
    out += std::to_string(t.cols());
    out += ')';
    return out;
}

// Rows of True/False in the numeric library's printed form; beyond 1000 cells only
// the first and last three rows and columns are shown.
template <class Pred>
std::string mask_text(const Table& t, Pred pred) {
    // Decided by the number of cells, then applied to rows and columns separately. A 2000 x 5
    // table has 10000 cells: rows 0 to 2 and 1997 to 1999 are shown, but all five columns, since
    // six or fewer are not cut.
    const bool summarise = t.size() > 1000;
    const auto shown = [&](Eigen::Index count) {
        std::vector<Eigen::Index> idx;
        for (Eigen::Index i = 0; i < count; ++i)
            if (!summarise || count <= 6 || i < 3 || i >= count - 3) idx.push_back(i);
        return idx;
    };
    const std::vector<Eigen::Index> rows = shown(t.rows()), cols = shown(t.cols());
    std::string out = "[";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // A jump in the row numbers marks the place where rows were left out.
        if (r > 0) out += rows[r] != rows[r - 1] + 1 ? "\n ...\n [" : "\n [";
        else out += '[';
        for (std::size_t c = 0; c < cols.size(); ++c) {
            if (c > 0) out += cols[c] != cols[c - 1] + 1 ? " ... " : " ";
            // The leading blank gives both words the same width, so the columns line up.
            out += pred(t(rows[r], cols[c])) ? " True" : "False";
        }
        out += ']';
    }
    return out + "]";
}

// Predictions against labels: the count of matches with the truncated labels and
// the mean accuracy against the labels as they are.
struct Hits {
    double n_correct;
    double accuracy;
};

Hits hits(const Labels& preds, const Labels& y) {
    double n_correct = 0.0, exact = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        // The two counts differ for fractional labels: a prediction of 2 for the label 2.7 counts
        // here but not in the exact count below.
        n_correct += preds[i] == std::trunc(y[i]);
        exact += preds[i] == y[i];
    }
    // An empty part gives accuracy 0 instead of the NaN of 0 / 0.
    const double accuracy = y.size() ? exact / static_cast<double>(y.size()) : 0.0;
    return {n_correct, accuracy};
}

// Replaces the attribute columns of `part` by their rescaled values.
void rescale_attributes(const learners::MinMaxScaler& scaler, Table& part) {
    // The scaler must already be fitted. The label column is left as it is.
    part.leftCols(part.cols() - 1) = scaler.transform(attributes(part));
}

}  // namespace

nlohmann::ordered_json RunDict::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["true_generalization"] = true_generalization;
    out["train_n_correct"] = train_n_correct;
    out["val_n_correct"] = val_n_correct;
    out["train_accuracy"] = train_accuracy;
    out["val_accuracy"] = val_accuracy;
    // Written only when set, as measure_for_RF does. The network measurement leaves it unset, so
    // its object lacks the key.
    if (features_importance) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (double v : *features_importance) list.push_back(v);
        out["features_importance"] = std::move(list);
    }
    return out;
}

std::optional<int> forest_max_depth(std::size_t n_rows) {
    if (n_rows > kDepthLimitRows) return 4;
    return std::nullopt;
}

// Scales the training hits by the relative loss of accuracy, rounded up and at least 1. With 100
// hits, training accuracy 1.0 and validation accuracy 0.75 the result is 100 * (1 - 0.75) = 25. If
// validation does as well or better, the product is zero or negative and the result is 1, so
// callers can divide by it.
int64_t post_training_mec(double train_n_correct, double train_accuracy, double val_accuracy) {
    if (train_accuracy == 0.0) throw ZeroDivisionError("float division by zero");
    const double r = val_accuracy / train_accuracy;
    const double p = train_n_correct * (1.0 - r);
    const double c = std::ceil(p);
    // Has to precede the cast, because converting NaN to an integer is undefined.
    if (std::isnan(c)) throw ValueError("cannot convert float NaN to integer");
    return c < 1.0 ? 1 : static_cast<int64_t>(c);
}

ForestMeasurement measure_for_RF(const Table& array) {
    auto& log = logging::root();
    learners::ExtraTreesOptions options;
    options.random_state = 0;
    options.max_depth = forest_max_depth(static_cast<std::size_t>(array.rows()));
    learners::ExtraTreesClassifier clf(options);

    const Table shuffled = shuffled_rows(array);
    auto [train, val] = stratified_split(shuffled, 0.5);

    if (train.rows() < 10) {
        log.info("Size of trainset used to measure RF:" + shape_text(train));
        log.info("Size of valset used to measure RF:" + shape_text(val));
    }
    // The level is checked first because the mask texts are costly to build and would be thrown
    // away.
    if (!train.allFinite() && log.is_enabled_for(logging::INFO)) {
        log.info("Indices with NaN" + mask_text(train, [](double v) { return std::isnan(v); }));
        log.info("Indices with indices" + mask_text(train, [](double v) { return std::isinf(v); }));
    }

    Labels val_preds;
    try {
        clf.fit(attributes(train), labels(train));
        val_preds = clf.predict(attributes(val));
    } catch (const ControlException&) {
        // This handler stands before the general one so that a ControlException ends the
        // measurement instead of being answered with a second fit.
        throw;
    } catch (const std::exception&) {
        learners::MinMaxScaler scaler;
        // Fitted on the whole shuffled table, so that both parts are mapped with the same
        // extremes. This brings a value such as 1e39 into the range the forest accepts. A NaN
        // survives the scaling, so the second fit fails too and its error goes to the caller.
        scaler.fit(attributes(shuffled));
        rescale_attributes(scaler, train);
        rescale_attributes(scaler, val);
        clf.fit(attributes(train), labels(train));
        val_preds = clf.predict(attributes(val));
    }
    // Predicted only now because train may have been rescaled above, and the model must see the
    // values it was fitted on.
    const Labels train_preds = clf.predict(attributes(train));

    const Hits on_train = hits(train_preds, labels(train));
    const Hits on_val = hits(val_preds, labels(val));

    ForestMeasurement result;
    result.true_MEC = post_training_mec(on_train.n_correct, on_train.accuracy, on_val.accuracy);
    RunDict& run = result.run_dict;
    run.true_generalization = on_train.n_correct / static_cast<double>(result.true_MEC);
    run.train_n_correct = static_cast<int64_t>(on_train.n_correct);
    run.val_n_correct = static_cast<int64_t>(on_val.n_correct);
    run.train_accuracy = on_train.accuracy;
    run.val_accuracy = on_val.accuracy;
    run.features_importance = clf.feature_importances();
    return result;
}

Table generate_random_data_of_same_classbalance(const Table& arr,
                                                const std::vector<double>& classbalance) {
    const Eigen::Index n = arr.rows(), cols = arr.cols();
    NpRandom& rng = np_random();
    // Only the shape of arr is used. All its columns count as attributes, and the label is added
    // as one more.
    Table out(n, cols + 1);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) out(i, j) = rng.random_sample();
    // Drawn after all attributes; swapping the two steps would change the table for a given
    // generator state. The classes are positions in classbalance: {0.25, 0.75} gives labels 0 and
    // 1, with 1 about three times as frequent.
    const std::vector<int64_t> classes =
        rng.choice(static_cast<int64_t>(classbalance.size()), n, classbalance);
    for (Eigen::Index i = 0; i < n; ++i)
        out(i, cols) = static_cast<double>(classes[static_cast<std::size_t>(i)]);
    return out;
}

double RF_MEC_given_sk_DT_MEC(double sk_DT_MEC) {
    const double m = sk_DT_MEC;
    // Number of terms of the harmonic sum. For m = 3 it is 4, so H = 1 + 1/2 + 1/3 + 1/4 = 2.0833
    // and the result is 6.25. A fraction is cut off here but kept in the product: m = 2.5 gives 3
    // terms and about 4.58.
    const long long K = static_cast<long long>(std::trunc(m + 2.0)) - 1;
    double H = 0.0;
    for (long long k = 1; k <= K; ++k) H += 1.0 / static_cast<double>(k);
    return m * H;
}

NetworkMeasurement measure_SK_MLP(const Table& array, int64_t num_neurons) {
    auto& log = logging::root();
    double train_accuracy = 0.0;
    int n_attempts = 0;
    Hits on_train{0.0, 0.0}, on_val{0.0, 0.0};

    // Tries again only when no training row was right, at most five times. The seed of the learner
    // is fixed, so what changes between attempts is the shuffle.
    while (train_accuracy == 0.0 && n_attempts < 5) {
        learners::MLPOptions options;
        // Clamped because a plain cast could turn a very large count into an unrelated one. Zero
        // and negative counts pass through and are refused by fit.
        options.hidden_layer_size = static_cast<int>(std::clamp<int64_t>(
            num_neurons, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        options.batch_size = 32;
        options.random_state = 0;
        learners::MLPClassifier clf(options);
        ++n_attempts;
        log.info("Fitting classical network (attempt " + std::to_string(n_attempts) + ")");

        const Table shuffled = shuffled_rows(array);
        auto [train, val] = stratified_split(shuffled, 0.5);
        try {
            clf.fit(attributes(train), labels(train));
        } catch (const ControlException&) {
            throw;
        } catch (const std::exception&) {
            log.info("Rescaling the data: the classical learner reported an error while "
                     "training the network");
            learners::MinMaxScaler scaler;
            scaler.fit(attributes(shuffled));
            rescale_attributes(scaler, train);
            rescale_attributes(scaler, val);
            // Not guarded: an error here leaves the function and does not lead to another attempt.
            clf.fit(attributes(train), labels(train));
        }
        const Labels val_preds = clf.predict(attributes(val));
        const Labels train_preds = clf.predict(attributes(train));
        on_train = hits(train_preds, labels(train));
        on_val = hits(val_preds, labels(val));
        train_accuracy = on_train.accuracy;
    }

    NetworkMeasurement result;
    // If all five attempts ended with accuracy 0, this throws ZeroDivisionError and no result is
    // returned.
    result.true_MEC = post_training_mec(on_train.n_correct, on_train.accuracy, on_val.accuracy);
    result.true_generalization = on_train.n_correct / static_cast<double>(result.true_MEC);
    RunDict& run = result.run_dict;
    run.true_generalization = result.true_generalization;
    run.train_n_correct = static_cast<int64_t>(on_train.n_correct);
    run.val_n_correct = static_cast<int64_t>(on_val.n_correct);
    run.train_accuracy = on_train.accuracy;
    run.val_accuracy = on_val.accuracy;
    return result;
}

}  // namespace vgf::capacity
