/*
 * Trains linear threshold units, one alone or one per class, with a mistake-driven rule whose step
 * shrinks as the score moves away from zero. Tables carry the label in the last column, and weight
 * 0 of each unit is its bias. Each train reorders the caller's table in place, corrects the
 * weights row by row using forward, and returns the rows it got wrong with a flag for a pass
 * without mistakes. transform_arr turns the outputs of several units into a new table of the same
 * form, which can feed another unit.
 */
#include "engine/builders/thermal_perceptron.h"

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"

namespace vgf::autosizing {

namespace {

// Eigen checks sizes only through assertions, so a mismatch is turned into an exception before any
// product is formed.
void check_width(Eigen::Index got, Eigen::Index want) {
    if (got != want)
        throw ValueError("shapes (" + std::to_string(got) + ",) and (" + std::to_string(want) +
                         ",) not aligned: " + std::to_string(got) + " (dim 0) != " + std::to_string(want) +
                         " (dim 0)");
}

// d attributes plus the label make d + 1 columns, which is also the number of weights per unit,
// because the bias takes the place of the label.
void check_table(const Table& data_arr, int64_t d) {
    if (data_arr.cols() != d + 1)
        throw ValueError("shapes (" + std::to_string(data_arr.rows()) + "," + std::to_string(data_arr.cols()) +
                         ") and (" + std::to_string(d + 1) + ",) not aligned: " +
                         std::to_string(data_arr.cols()) + " (dim 1) != " + std::to_string(d + 1) + " (dim 0)");
}

// The leading 1 lines up with the bias weight, so one dot product or one update covers bias and
// attributes together.
Eigen::RowVectorXd augmented(const Eigen::Ref<const Eigen::RowVectorXd>& x) {
    Eigen::RowVectorXd a(x.size() + 1);
    a(0) = 1.0;
    a.tail(x.size()) = x;
    return a;
}

// Scores of every row: a column of ones before the attributes, times w^T.
Table scores_of(const Table& data_arr, const Table& weights) {
    const Eigen::Index d = data_arr.cols() - 1;
    // The product leaves the bias out; column 0 of the weights is then added to each row of
    // scores.
    return (data_arr.leftCols(d) * weights.rightCols(d).transpose()).rowwise() +
           weights.col(0).transpose();
}

// The strict comparison returns the first of equal maxima, so ties go to the lowest class.
Eigen::Index argmax(const Eigen::Ref<const Eigen::RowVectorXd>& s) {
    Eigen::Index best = 0;
    for (Eigen::Index c = 1; c < s.size(); ++c)
        if (s(c) > s(best)) best = c;
    return best;
}

double share(double correct, Eigen::Index n) {
    if (n == 0) throw ZeroDivisionError("division by zero");
    return correct / static_cast<double>(n);
}

std::string vector_text(const Eigen::RowVectorXd& v) {
    std::string text = "[";
    for (Eigen::Index i = 0; i < v.size(); ++i) text += (i ? ", " : "") + py_repr(v(i));
    return text + "]";
}

// The round trip through float drops the digits that single precision can't hold.
double as_float32(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

// Swaps rows within the caller's table and draws from the shared generator, so the order depends
// on the seed and on every draw made before.
void shuffle_rows(Table& arr) {
    np_random().shuffle_by(static_cast<std::size_t>(arr.rows()), [&](std::size_t i, std::size_t j) {
        arr.row(static_cast<Eigen::Index>(i)).swap(arr.row(static_cast<Eigen::Index>(j)));
    });
}

// Keeps the first copy of each row in order of appearance: a, b, a gives a, b. The width is passed
// in so that an empty result still has the right number of columns.
Table distinct_rows(const std::vector<Eigen::RowVectorXd>& rows, Eigen::Index cols) {
    std::set<std::vector<double>> seen;
    // Points into rows instead of copying; this holds because rows is not changed before the copy
    // below.
    std::vector<const Eigen::RowVectorXd*> keep;
    for (const auto& r : rows)
        if (seen.insert(std::vector<double>(r.data(), r.data() + r.size())).second) keep.push_back(&r);
    Table out(static_cast<Eigen::Index>(keep.size()), cols);
    for (size_t i = 0; i < keep.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = *keep[i];
    return out;
}

// ---- Perceptron ----

Perceptron::Perceptron(int64_t input_dimensionality, const XavierFn& xavier) {
    const std::vector<float> w = xavier(1, input_dimensionality + 1);
    weights.resize(input_dimensionality + 1);
    for (Eigen::Index i = 0; i < weights.size(); ++i) weights(i) = static_cast<double>(w[static_cast<size_t>(i)]);
}

bool Perceptron::forward(const Eigen::Ref<const Eigen::RowVectorXd>& x) const {
    check_width(x.size(), input_dimensionality());
    // A score of exactly 0 counts as true, and validate uses the same threshold.
    return weights(0) + x.dot(weights.tail(x.size()).transpose()) >= 0.0;
}

// The bias counts here too: a unit with only a bias weight is not dead.
bool Perceptron::is_Dead() const { return (weights.array() == 0.0).all(); }

TrainResult Perceptron::train(Table& data_arr, double max_tries, bool verbose, int64_t bias_class) {
    check_table(data_arr, input_dimensionality());
    const Eigen::Index d = data_arr.cols() - 1;
    auto& log = logging::root();
    // Counts rows examined, not passes, and rows skipped by bias_class are left out. The limit is
    // tested only after a full pass: with 10 rows and max_tries 25, training stops after the third
    // pass, at 30.
    int64_t count = 0;
    for (;;) {
        std::vector<Eigen::RowVectorXd> unlearned;
        shuffle_rows(data_arr);
        for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
            const auto x = data_arr.row(r).head(d);
            const double label = data_arr(r, d);
            // -1 switches the filter off; any other value restricts learning to rows with that
            // label.
            if (bias_class != -1 && label != static_cast<double>(bias_class)) continue;
            const bool y = forward(x);
            // Only labels 0 and 1 can count as mistakes; a row with another label never changes
            // the weights.
            const bool false_positive = y && label == 0.0;
            const bool false_negative = !y && label == 1.0;
            if (false_positive || false_negative) {
                const Eigen::RowVectorXd a = augmented(x);
                const double z = a.dot(weights.transpose());
                // The step is largest near the boundary: factor 1 at z = 0 and about 0.37 once |z|
                // equals kTemperature. A false positive is pushed down, a false negative up.
                const Eigen::RowVectorXd change = a * (std::exp(-std::abs(z) / kTemperature) *
                                                       (false_positive ? -1.0 : 1.0));
                weights += change.transpose();
                float64 = true;
                if (verbose) log.info("Amount w changed" + vector_text(change));
                unlearned.push_back(data_arr.row(r));
            }
            ++count;
        }
        // No mistakes means no updates, so the same weights were right on every row examined in
        // this pass.
        if (unlearned.empty()) return {Table(0, data_arr.cols()), true};
        // The returned rows were wrong when visited; later updates in the same pass may have
        // corrected some of them.
        if (static_cast<double>(count) > max_tries) {
            Table out(static_cast<Eigen::Index>(unlearned.size()), data_arr.cols());
            for (size_t i = 0; i < unlearned.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = unlearned[i];
            return {std::move(out), false};
        }
    }
}

double Perceptron::validate(const Table& data_arr) const {
    check_table(data_arr, input_dimensionality());
    const Eigen::Index d = data_arr.cols() - 1;
    const Vector s = (data_arr.leftCols(d) * weights.tail(d)).array() + weights(0);
    double correct = 0;
    for (Eigen::Index r = 0; r < data_arr.rows(); ++r)
        if ((s(r) >= 0.0 ? 1.0 : 0.0) == data_arr(r, d)) correct += 1;
    return share(correct, data_arr.rows());
}

// ---- MultiPerceptron ----

MultiPerceptron::MultiPerceptron(int64_t n_classes, int64_t input_dimensionality, const XavierFn& xavier) {
    const std::vector<float> w = xavier(n_classes, input_dimensionality + 1);
    weights.resize(n_classes, input_dimensionality + 1);
    // The initial weights come as one flat list, class after class: with three weights per class,
    // the bias of class 1 is element 3.
    for (Eigen::Index r = 0; r < weights.rows(); ++r)
        for (Eigen::Index c = 0; c < weights.cols(); ++c)
            weights(r, c) = static_cast<double>(w[static_cast<size_t>(r * weights.cols() + c)]);
}

int64_t MultiPerceptron::forward(const Eigen::Ref<const Eigen::RowVectorXd>& x) const {
    check_width(x.size(), input_dimensionality());
    const Eigen::RowVectorXd s =
        (weights.rightCols(x.size()) * x.transpose()).transpose() + weights.col(0).transpose();
    return argmax(s);
}

void MultiPerceptron::update(const Eigen::Ref<const Eigen::RowVectorXd>& input, int64_t prediction, double label,
                             int64_t bias_class) {
    check_width(input.size(), input_dimensionality());
    const Eigen::RowVectorXd a = augmented(input);
    // All scores are taken before any row changes, so each step size rests on the weights that
    // gave the prediction.
    const Vector dotty = weights * a.transpose();
    if (bias_class != -1 && label != static_cast<double>(bias_class)) return;
    for (Eigen::Index c = 0; c < weights.rows(); ++c) {
        const double step = std::exp((-1.0 * std::abs(dotty(c))) / kTemperature);
        bool changed = false;
        Eigen::RowVectorXd row = weights.row(c);
        // A mistake touches two rows: the wrongly predicted class moves away from the input and
        // the true class moves towards it, each scaled by its own score.
        if (c == prediction) {
            row -= a * step;
            changed = true;
        }
        if (static_cast<double>(c) == label) {
            row += a * step;
            changed = true;
        }
        if (!changed) continue;
        // Until float64 is set, updated rows are rounded to single precision, so the weights stay
        // exactly representable as floats.
        if (!float64) row = row.unaryExpr(&as_float32);
        weights.row(c) = row;
    }
}

TrainResult MultiPerceptron::train(Table& data_arr, double max_tries, bool verbose, int64_t bias_class) {
    check_table(data_arr, input_dimensionality());
    const Eigen::Index d = data_arr.cols() - 1;
    int64_t count = 0;
    double best_accuracy = 0.0;
    for (;;) {
        std::vector<Eigen::RowVectorXd> unlearned_temp;
        shuffle_rows(data_arr);
        for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
            const auto x = data_arr.row(r).head(d);
            const double label = data_arr(r, d);
            const int64_t prediction = forward(x);
            // The row is listed as unlearned even if bias_class makes update leave the weights
            // alone.
            if (static_cast<double>(prediction) != label) {
                update(x, prediction, label, bias_class);
                unlearned_temp.push_back(data_arr.row(r));
            }
            ++count;
        }
        // Measured with the weights as they stand after the pass, whereas the unlearned rows were
        // judged while the weights were still changing.
        const double new_accuracy = validate(data_arr);
        Table unlearned = distinct_rows(unlearned_temp, data_arr.cols());
        // Training goes on only while accuracy strictly improves: 0.8 followed by 0.8 stops. As
        // the best value starts at 0, a first pass that ends with nothing right stops as well.
        if (new_accuracy <= best_accuracy) {
            if (unlearned_temp.empty()) return {Table(0, data_arr.cols()), true};
            return {std::move(unlearned), false};
        }
        best_accuracy = new_accuracy;
        if (unlearned_temp.empty()) return {Table(0, data_arr.cols()), true};
        if (static_cast<double>(count) > max_tries) return {std::move(unlearned), false};
    }
}

double MultiPerceptron::validate(const Table& data_arr) const {
    check_table(data_arr, input_dimensionality());
    const Eigen::Index d = data_arr.cols() - 1;
    const Table S = scores_of(data_arr, weights);
    double correct = 0;
    for (Eigen::Index r = 0; r < data_arr.rows(); ++r)
        if (static_cast<double>(argmax(S.row(r))) == data_arr(r, d)) correct += 1;
    return share(correct, data_arr.rows());
}

bool MultiPerceptron::is_Dead() const {
    // Starts at column 1, so unlike in Perceptron::is_Dead the bias has no say.
    for (Eigen::Index j = 1; j < weights.cols(); ++j)
        if (weights.col(j).mean() != 0.0) return false;
    return true;
}

void MultiPerceptron::zero_weights() {
    weights.setZero();
    // With the flag set, later updates skip the rounding to single precision.
    float64 = true;
}

// ---- hidden features ----

Table transform_arr(const std::vector<Perceptron>& input_layer_perceptrons, const Table& arr) {
    const Eigen::Index k = static_cast<Eigen::Index>(input_layer_perceptrons.size());
    const Eigen::Index d = arr.cols() - 1;
    // Each row becomes k outputs of 0 or 1 followed by the old label: 3 units and a 100 by 5 table
    // give 100 by 4.
    Table out(arr.rows(), k + 1);
    for (Eigen::Index r = 0; r < arr.rows(); ++r) {
        for (Eigen::Index j = 0; j < k; ++j)
            out(r, j) = input_layer_perceptrons[static_cast<size_t>(j)].forward(arr.row(r).head(d)) ? 1.0 : 0.0;
        out(r, k) = arr(r, d);
    }
    return out;
}

// Looks for other rows with the same attributes, whatever their label. input_row is the input's
// own position and is skipped so that it does not match itself; exact equality suits the 0 and 1
// values from transform_arr.
std::vector<int64_t> find_matches(const Table& binary_arr, const Vector& input, int64_t input_row) {
    const Eigen::Index d = binary_arr.cols() - 1;
    check_width(input.size(), d);
    std::vector<int64_t> found;
    for (Eigen::Index i = 0; i < binary_arr.rows(); ++i)
        if (i != input_row && (binary_arr.row(i).head(d).transpose().array() == input.array()).all())
            found.push_back(i);
    return found;
}

}  // namespace vgf::autosizing
