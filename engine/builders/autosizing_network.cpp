/*
 * Grows a network with one hidden layer, trains an output unit on the hidden answers and turns the
 * result into layers for the network file. In both classes the rows that one attempt leaves
 * unlearned become the training rows of the next, until a unit reports a stop, the parameter bound
 * is passed or too many attempts in a row are rejected. A network that ends with one hidden unit
 * gets no output unit, and forward and layout treat it as a case of its own. The two-class network
 * feeds 0/1 answers to its output unit and prunes dead units on export, while the multi-class one
 * feeds class indices and averages each hidden unit's class rows.
 */
#include "engine/builders/autosizing_network.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "engine/network_library.h"

namespace vgf::autosizing {

namespace {

logging::Logger& log() { return logging::root(); }

void require_rows(const Table& data_arr) {
    if (data_arr.rows() == 0) throw ValueError("the training table has no rows to grow a network on");
}

[[noreturn]] void no_neuron_accepted(int attempts) {
    throw ValueError("no hidden neuron reached the accuracy needed on its rows in " + std::to_string(attempts) +
                     " attempts in a row");
}

// The numbers listed are positions in the hidden layer counted from 1, as layout collects them.
std::string living_text(const std::vector<int64_t>& living) {
    std::string text = "List of \"living\" neurons: [";
    for (size_t i = 0; i < living.size(); ++i) text += (i ? ", " : "") + std::to_string(living[i]);
    return text + "]";
}

// Rounds to the nearest float32 value but keeps the double type, since layer weights are held as
// doubles whatever the layer's type is.
double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

NetworkDType dtype_for(bool float64) { return float64 ? NetworkDType::Float64 : NetworkDType::Float32; }

NetworkLayer linear(int64_t in, int64_t out, NetworkDType dtype) {
    NetworkLayer l;
    l.kind = LayerKind::Linear;
    l.in_features = in;
    l.out_features = out;
    l.dtype = dtype;
    return l;
}

// A network of its layers; the first layer's type is the network's.
NetworkLayout assemble(std::vector<NetworkLayer> layers) {
    NetworkLayout layout;
    // The list must not be empty and its first layer must carry a type. The type is read before
    // the move empties `layers`.
    layout.dtype = *layers.front().dtype;
    layout.layers = std::move(layers);
    // A linear layer keeps a type of its own only where it differs from the network's. With a
    // Float64 hidden layer and a Float32 output layer, the first is reset and the last stays
    // marked.
    for (NetworkLayer& l : layout.layers)
        if (l.kind == LayerKind::Linear && l.dtype == layout.dtype) l.dtype.reset();
    return layout;
}

NetworkLayer relu() {
    NetworkLayer l;
    l.kind = LayerKind::ReLU;
    return l;
}

}  // namespace

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// For n = 1 the product is 0 and the result 1; for n = 2 it is about 1.386 and kept. For n = 0 it
// is 0 times minus infinity, a NaN, which fails the comparison and so also gives 1.
double hidden_budget(Eigen::Index n) {
    const double nd = static_cast<double>(n);
    const double t = nd * std::log(nd);
    return t > 1.0 ? t : 1.0;
}

double rejection_threshold(int64_t n_classes) { return std::min(0.01, 1.0 / static_cast<double>(n_classes)); }

std::string growth_header() {
    return "# of Neurons     Trained Thus Far  |  Accuracy on Shown TrainSet  |  Accuracy on Full TrainSet  |  "
           "Val Accuracy |  # of unlearned examples";
}

// Accuracies come in as fractions and are rounded as percentages before formatting, so 0.8 prints
// as 80.00%. Counts are passed as doubles because the format uses %f fields. The field widths must
// stay in step with the header's column titles.
std::string growth_row(int64_t neurons, double shown_acc, double train_acc, double val_acc, int64_t unlearned) {
    return cformat("%33.0f  |  %24.2f%%   |  %24.2f%%  |  %10.2f%%  |  %23.0f", static_cast<double>(neurons),
                   py_round(shown_acc * 100, 2), py_round(train_acc * 100, 2), py_round(val_acc * 100, 2),
                   static_cast<double>(unlearned));
}

// ---- two classes ----

AutoSizingNN::AutoSizingNN(int64_t input_dimensionality, GrowthServices services)
    : input_dimensionality(input_dimensionality), services_(std::move(services)) {}

// Counts the network as it would be with one more unit: each hidden unit has d weights and a bias,
// and the output unit has one weight per hidden unit and a bias. With d = 4 and no unit yet this
// is 5 + 1 + 1 = 7.
int64_t AutoSizingNN::MEC_if_add_neuron() const {
    const int64_t k = static_cast<int64_t>(input_layer_perceptrons.size());
    return (k + 1) * (input_dimensionality + 1) + (k + 1) + 1;
}

GrowthResult AutoSizingNN::progessive_train(Table& data_arr, const Table& val_arr, bool stop_cond, bool verbose,
                                            int64_t bias_class) {
    Table unlearned;  // the first unit trains on data_arr itself
    bool first = true;
    const double since = wall_clock();
    log().info(growth_header());
    // Runs after the header is logged, so an empty table still leaves that one line in the log.
    require_rows(data_arr);
    int rejections = 0;
    for (;;) {
        // `shown` is a reference, not a copy. Once `unlearned` is reassigned below, it may name
        // the next attempt's rows, so the accuracy on the shown rows has to be taken before that.
        Table& shown = first ? data_arr : unlearned;
        const double max_tries = hidden_budget(shown.rows());
        Perceptron perceptron(input_dimensionality, services_.xavier);
        TrainResult trained_on = perceptron.train(shown, max_tries, verbose, bias_class);
        const double shown_acc = perceptron.validate(shown);
        first = false;
        // Happens before the rejection check, so a rejected attempt also hands its leftover rows
        // on; the full table is shown to the first attempt alone.
        unlearned = std::move(trained_on.unlearned);
        if (shown_acc <= rejection_threshold(2)) {
            // Running out of attempts is an error only while the hidden layer is empty. With units
            // already accepted, growth ends and the network is finished from those.
            if (++rejections < services_.max_rejections) continue;
            if (input_layer_perceptrons.empty()) no_neuron_accepted(rejections);
            break;
        }
        // Only rejections in a row count, so an accepted unit gives the next one the full number
        // of attempts again.
        rejections = 0;
        input_layer_perceptrons.push_back(perceptron);
        // These two accuracies belong to the new unit by itself on the full tables, not to the
        // network grown so far.
        const double train_acc = perceptron.validate(data_arr);
        const double val_acc = perceptron.validate(val_arr);
        log().info(growth_row(static_cast<int64_t>(input_layer_perceptrons.size()), shown_acc, train_acc, val_acc,
                              unlearned.rows()));
        // Tested after the unit has joined, so a small bound cannot prevent the first one. The
        // comparison is strict: with d = 2 and a bound of 13 the counts after one, two and three
        // units are 9, 13 and 17, so growth stops at three units, whose network has exactly 13
        // parameters.
        if (trained_on.stop || static_cast<double>(MEC_if_add_neuron()) > Upper_Bound_MEC) break;
    }
    // A lone unit is the whole network. `output_perceptron` stays unset, `trained` stays false and
    // the 0 returned does not mean that every row was learned.
    if (input_layer_perceptrons.size() <= 1) return {0, since};
    Table transformed_train_arr = transform_arr(input_layer_perceptrons, data_arr);
    const Table transformed_val_arr = transform_arr(input_layer_perceptrons, val_arr);
    (void)transformed_val_arr;
    (void)stop_cond;
    // Can only be built once growth is over, because its input size is the number of hidden units.
    // From here on forward takes the two-stage path.
    output_perceptron.emplace(static_cast<int64_t>(input_layer_perceptrons.size()), services_.xavier);
    const double N = static_cast<double>(transformed_train_arr.rows());
    // The budget is cut to a whole number: 100 rows give 460.5 and thus 460. Unlike hidden_budget
    // it has no lower limit of 1.
    const double num_to_run = std::trunc(N * std::log(N));
    const TrainResult out = output_perceptron->train(transformed_train_arr, num_to_run, verbose, bias_class);
    trained = true;
    return {out.unlearned.rows(), since};
}

bool AutoSizingNN::forward(const Eigen::Ref<const Eigen::RowVectorXd>& x) const {
    VGF_ASSERT(!input_layer_perceptrons.empty(), "the network has no hidden neuron");
    // Without an output unit the first hidden unit answers directly, which is the state that
    // single-unit growth leaves.
    if (!output_perceptron) return input_layer_perceptrons.front().forward(x);
    // The order of the features must match the order of the hidden units, as the output weights
    // were trained against those positions.
    Eigen::RowVectorXd hidden_feats(static_cast<Eigen::Index>(input_layer_perceptrons.size()));
    for (size_t j = 0; j < input_layer_perceptrons.size(); ++j)
        hidden_feats(static_cast<Eigen::Index>(j)) = input_layer_perceptrons[j].forward(x) ? 1.0 : 0.0;
    return output_perceptron->forward(hidden_feats);
}

std::pair<double, std::vector<double>> AutoSizingNN::validate(const Table& data_arr) const {
    const Eigen::Index d = data_arr.cols() - 1;
    double correct_count = 0, count = 0;
    std::vector<double> correct_per_index;
    for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
        // The last column holds the label, compared exactly with 1.0 or 0.0. A row with another
        // label, such as 3, therefore counts as wrong whatever the network answers.
        const bool ok = (forward(data_arr.row(r).head(d)) ? 1.0 : 0.0) == data_arr(r, d);
        count += 1;
        if (ok) correct_count += 1;
        correct_per_index.push_back(ok ? 1.0 : 0.0);
    }
    // Raised explicitly because 0.0 / 0.0 on doubles would quietly return a NaN accuracy.
    if (count == 0) throw ZeroDivisionError("float division by zero");
    return {correct_count / count, std::move(correct_per_index)};
}

NetworkLayout AutoSizingNN::layout() const {
    const int64_t d = input_dimensionality;
    const auto& hidden = input_layer_perceptrons;
    if (hidden.empty()) throw ValueError("the network has no hidden neuron to save");
    if (hidden.size() == 1) {
        const Perceptron& p = hidden.front();
        NetworkLayer l = linear(d, 1, dtype_for(p.float64));
        // Element 0 of a unit's weight vector is its bias and the input weights follow, hence the
        // offset of 1.
        l.weight.assign(p.weights.data() + 1, p.weights.data() + p.weights.size());
        l.bias = {p.weights(0)};
        return assemble({std::move(l)});
    }
    VGF_ASSERT(output_perceptron, "the network has no output neuron to save");
    std::vector<int64_t> not_deadlist;
    bool any64 = false;
    for (size_t j = 0; j < hidden.size(); ++j) {
        // Positions count from 1 so that the same number serves the log and the output unit's
        // weight vector, where index 0 is the bias.
        const int64_t p = static_cast<int64_t>(j) + 1;
        if (hidden[j].is_Dead()) {
            log().info("Pruning neuron " + std::to_string(p) + " which is \"Dead\"");
            continue;
        }
        not_deadlist.push_back(p);
        // Reached for living units only, so a dead float64 unit does not widen the layer's type.
        any64 = any64 || hidden[j].float64;
    }
    if (not_deadlist.empty()) throw ValueError("every hidden neuron of the network is dead; nothing to save");
    const int64_t h = static_cast<int64_t>(not_deadlist.size());
    NetworkLayer in = linear(d, h, dtype_for(any64));
    for (int64_t p : not_deadlist) {
        const Vector& w = hidden[static_cast<size_t>(p - 1)].weights;
        // Weights are appended unit after unit, giving h rows of d values. Bias and weights must
        // be added in the same unit order.
        in.weight.insert(in.weight.end(), w.data() + 1, w.data() + w.size());
        in.bias.push_back(w(0));
    }
    log().info(living_text(not_deadlist));
    const Perceptron& o = *output_perceptron;
    NetworkLayer out = linear(h, 1, dtype_for(o.float64));
    // A pruned unit loses its output weight as well, or the two linear layers would disagree in
    // size. With living units 1 and 3 the output keeps o.weights(1) and o.weights(3).
    for (int64_t p : not_deadlist) out.weight.push_back(o.weights(p));
    out.bias = {o.weights(0)};
    out.scalar_bias = true;
    return assemble({std::move(in), relu(), std::move(out)});
}

// The layout is built anew on every call, so its pruning and living-unit lines are logged with
// each save.
void AutoSizingNN::save(const std::string& filename) const { network::library().save_network(layout(), filename); }

// ---- more classes ----

AutoSizingNNMulti::AutoSizingNNMulti(int64_t n_classes, int64_t input_dimensionality, GrowthServices services)
    : n_classes(n_classes), input_dimensionality(input_dimensionality), services_(std::move(services)) {}

// A hidden unit counts as d + 1 parameters although it holds a weight row per class, because
// layout averages those rows into one when there are two or more units. The output has a row of
// weights and a bias for each class: d = 4, 3 classes and no unit yet give 5 + 2 * 3 = 11.
int64_t AutoSizingNNMulti::MEC_if_add_neuron() const {
    const int64_t k = static_cast<int64_t>(input_layer_perceptrons.size());
    return (k + 1) * (input_dimensionality + 1) + ((k + 1) + 1) * n_classes;
}

GrowthResult AutoSizingNNMulti::progessive_train(Table& data_arr, const Table& val_arr, bool stop_cond,
                                                 bool verbose, int64_t bias_class, bool dont_log) {
    const double since = wall_clock();
    const auto info = [&](const std::string& m) {
        if (!dont_log) log().info(m);
    };
    info(growth_header());
    require_rows(data_arr);
    Table unlearned;
    bool first_attempt = true;
    std::vector<Eigen::RowVectorXd> unsolveds;
    int fail_counter = 0;
    const double threshold = rejection_threshold(n_classes);
    for (;;) {
        Table& shown = first_attempt ? data_arr : unlearned;
        first_attempt = false;
        const double max_tries = hidden_budget(shown.rows());
        MultiPerceptron perceptron(n_classes, input_dimensionality, services_.xavier);
        // From the third attempt in a row the start is zero instead of the drawn weights.
        // Accepting a unit resets the counter, so the next unit begins with drawn weights again.
        if (fail_counter >= 2) {
            info("Tried too many times... switching from xavier init to zero init.");
            perceptron.zero_weights();
        }
        const std::string so_far = std::to_string(input_layer_perceptrons.size());
        info("Starting Training of Perceptron " + so_far);
        TrainResult result = perceptron.train(shown, max_tries, verbose, bias_class);
        info("Done Training Perceptron " + so_far);
        // Rows are collected from rejected attempts too, and this must precede the move of
        // `result.unlearned` below. They serve only the count logged after growth.
        for (Eigen::Index r = 0; r < result.unlearned.rows(); ++r) unsolveds.push_back(result.unlearned.row(r));
        info("Starting Validation of Perceptron " + so_far);
        // `shown` still holds the rows this attempt was shown.
        const double shown_acc = perceptron.validate(shown);
        info("Done Validating Perceptron " + so_far);
        if (!dont_log) {
            // The measurement feeds nothing but the log line, so a quiet run skips it and its cost
            // altogether.
            const std::vector<double> balance = services_.capacity(data_arr, n_classes).reals(capacity::pos::classbalance);
            const double worst = balance.empty() ? 0.0 : *std::min_element(balance.begin(), balance.end());
            info("Worst Guess Accuracy" + py_repr(worst * 100.0) + "%");
        }
        unlearned = std::move(result.unlearned);
        // Equality rejects. The rejected unit is dropped, but its leftover rows have already
        // become the next attempt's training rows.
        if (shown_acc <= threshold) {
            ++fail_counter;
            info("Neuron Creation Failed!");
            info("Accuracy on Data Shown to Perceptron:" + py_repr(100.0 * shown_acc) + "%");
            info("Retrying...");
            if (fail_counter < services_.max_rejections) continue;
            if (input_layer_perceptrons.empty()) no_neuron_accepted(fail_counter);
            break;
        }
        input_layer_perceptrons.push_back(perceptron);
        fail_counter = 0;
        const double train_acc = perceptron.validate(data_arr);
        const double val_acc = perceptron.validate(val_arr);
        info(growth_row(static_cast<int64_t>(input_layer_perceptrons.size()), shown_acc, train_acc, val_acc,
                        unlearned.rows()));
        if (result.stop || static_cast<double>(MEC_if_add_neuron()) > Upper_Bound_MEC) break;
    }
    if (input_layer_perceptrons.size() <= 1) return {0, since};
    // A row left over by one attempt is shown to the next and can be left over again, so
    // duplicates are removed before counting.
    const Table unique_unsolveds = distinct_rows(unsolveds, data_arr.cols());
    const Eigen::Index k = static_cast<Eigen::Index>(input_layer_perceptrons.size());
    const Eigen::Index d = data_arr.cols() - 1;
    Table transformed_train_arr(data_arr.rows(), k + 1);
    const auto transform = [&](const Table& arr, Table& out) {
        out.resize(arr.rows(), k + 1);
        for (Eigen::Index r = 0; r < arr.rows(); ++r) {
            // Each hidden feature is the class index the unit answers, as a real number, and the
            // label moves to column k. With two units answering 2 and 0 for a row of class 1, the
            // new row is (2, 0, 1).
            for (Eigen::Index j = 0; j < k; ++j)
                out(r, j) = static_cast<double>(input_layer_perceptrons[static_cast<size_t>(j)].forward(arr.row(r).head(d)));
            out(r, k) = arr(r, arr.cols() - 1);
        }
    };
    transform(data_arr, transformed_train_arr);
    info(cformat("Number of Unsolved Examples Passed to the ONueron: %.0f",
                 static_cast<double>(unique_unsolveds.rows())));
    Table transformed_val_arr;
    transform(val_arr, transformed_val_arr);
    info("Finished Transforming into Hidden Feature Space");
    (void)stop_cond;
    output_perceptron.emplace(n_classes, k, services_.xavier);
    const double N = static_cast<double>(data_arr.rows());
    const double num_to_run = std::trunc(N * std::log(N));
    const TrainResult out = output_perceptron->train(transformed_train_arr, num_to_run, verbose, bias_class);
    trained = true;
    return {out.unlearned.rows(), since};
}

int64_t AutoSizingNNMulti::forward(const Eigen::Ref<const Eigen::RowVectorXd>& x) const {
    VGF_ASSERT(!input_layer_perceptrons.empty(), "the network has no hidden neuron");
    if (!output_perceptron) return input_layer_perceptrons.front().forward(x);
    Eigen::RowVectorXd hidden_feats(static_cast<Eigen::Index>(input_layer_perceptrons.size()));
    // Must build the same features as the transform used in training: class indices in unit order,
    // not 0/1 flags.
    for (size_t j = 0; j < input_layer_perceptrons.size(); ++j)
        hidden_feats(static_cast<Eigen::Index>(j)) = static_cast<double>(input_layer_perceptrons[j].forward(x));
    return output_perceptron->forward(hidden_feats);
}

double AutoSizingNNMulti::validate(const Table& data_arr) const {
    const Eigen::Index d = data_arr.cols() - 1;
    double correct_count = 0, count = 0;
    for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
        count += 1;
        // The label is compared as a double with the class index, so a fractional or out-of-range
        // label counts as an error.
        if (static_cast<double>(forward(data_arr.row(r).head(d))) == data_arr(r, d)) correct_count += 1;
    }
    if (count == 0) throw ZeroDivisionError("float division by zero");
    return correct_count / count;
}

NetworkLayout AutoSizingNNMulti::layout() const {
    const int64_t d = input_dimensionality;
    const int64_t c = n_classes;
    const auto& hidden = input_layer_perceptrons;
    if (hidden.empty()) throw ValueError("the network has no hidden neuron to save");
    if (hidden.size() == 1) {
        const MultiPerceptron& p = hidden.front();
        NetworkLayer l = linear(d, c, dtype_for(p.float64));
        // Rows of the weight matrix are classes and column 0 holds the biases. The layer gets c
        // outputs, one score per class, with the weights laid out class by class.
        for (Eigen::Index r = 0; r < p.weights.rows(); ++r) {
            for (Eigen::Index j = 1; j <= d; ++j) l.weight.push_back(p.weights(r, j));
            l.bias.push_back(p.weights(r, 0));
        }
        return assemble({std::move(l)});
    }
    VGF_ASSERT(output_perceptron, "the network has no output neuron to save");
    const int64_t k = static_cast<int64_t>(hidden.size());
    bool any64 = false;
    for (const MultiPerceptron& p : hidden) any64 = any64 || p.float64;
    NetworkLayer in = linear(d, k, dtype_for(any64));
    std::vector<int64_t> not_deadlist;
    for (int64_t j = 0; j < k; ++j) {
        // No unit is pruned here, so the list always names every hidden unit, including one whose
        // weights are all zero.
        not_deadlist.push_back(j + 1);
        const MultiPerceptron& p = hidden[static_cast<size_t>(j)];
        const auto keep = [&](double v) { return any64 ? v : f32(v); };
        // The file's hidden layer has one output per unit, so the unit's class rows are reduced to
        // their mean: a column of 2, 4 and 6 becomes 4. The mean is computed in double and may not
        // fit a float32, which is why `keep` rounds it when no unit is float64.
        for (Eigen::Index col = 1; col <= d; ++col) in.weight.push_back(keep(p.weights.col(col).mean()));
        in.bias.push_back(keep(p.weights.col(0).mean()));
    }
    log().info(living_text(not_deadlist));
    const MultiPerceptron& o = *output_perceptron;
    NetworkLayer out = linear(k, c, dtype_for(o.float64));
    for (Eigen::Index r = 0; r < o.weights.rows(); ++r) {
        // `p` counts from 1 and so addresses the column of hidden unit p directly, past the bias
        // in column 0.
        for (int64_t p : not_deadlist) out.weight.push_back(o.weights(r, p));
        out.bias.push_back(o.weights(r, 0));
    }
    return assemble({std::move(in), relu(), std::move(out)});
}

void AutoSizingNNMulti::save(const std::string& filename) const {
    network::library().save_network(layout(), filename);
}

}  // namespace vgf::autosizing
