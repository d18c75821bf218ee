// The auto-sizing networks: one hidden layer of thermal perceptrons grown one
// neuron at a time under the capacity bound, an output unit trained on the
// hidden features, their accuracy and the network model file layout they save.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/capacity/capacity_core.h"
#include "engine/builders/thermal_perceptron.h"
#include "frame/table.h"
#include "state/network_file.h"

namespace vgf::autosizing {

// The data meter's measurement of a table for a class count.
using CapacityFn = std::function<capacity::CapacityResult(Table& arr, int64_t numclasses)>;

// What a growth draws on: the initial weights and the capacity measurement.
struct GrowthServices {
    XavierFn xavier;
    CapacityFn capacity;
    // Consecutive rejected attempts after which the growth gives up.
    int max_rejections = 100;
};

// The bound before one is measured: 2^100.
inline constexpr double kNoBound = 1267650600228229401496703205376.0;

// (rows left unlearned by the output unit, wall-clock seconds at the start).
using GrowthResult = std::pair<int64_t, double>;

// Wall-clock seconds since the epoch.
double wall_clock();

// max(1, n ln n): the try budget of a hidden unit shown n rows.
double hidden_budget(Eigen::Index n);

// An attempt whose accuracy on the rows it was shown is at most this is
// rejected: 0.01, or 1 / n_classes above 100 classes.
double rejection_threshold(int64_t n_classes);

// The network of at most two classes: Perceptron units, one output.
class AutoSizingNN {
public:
    AutoSizingNN(int64_t input_dimensionality, GrowthServices services);

    // (k + 1)(d + 1) + (k + 1) + 1 for k hidden units.
    int64_t MEC_if_add_neuron() const;
    // Grows the hidden layer on data_arr (reordered in place) and trains the
    // output unit. ValueError for a training table without rows or when every
    // one of max_rejections attempts in a row is rejected before any unit joined.
    GrowthResult progessive_train(Table& data_arr, const Table& val_arr, bool stop_cond = false,
                                  bool verbose = false, int64_t bias_class = -1);
    // True for class 1. ValueError before growth.
    bool forward(const Eigen::Ref<const Eigen::RowVectorXd>& x) const;
    // (accuracy, 1.0 / 0.0 per row). ZeroDivisionError without rows.
    std::pair<double, std::vector<double>> validate(const Table& data_arr) const;
    // The layout save writes; logs the pruned and the living units. ValueError
    // without hidden units, or when every one of two or more is dead.
    NetworkLayout layout() const;
    // Writes the network model file through the network library.
    void save(const std::string& filename) const;

    int64_t input_dimensionality;
    bool trained = false;
    std::vector<Perceptron> input_layer_perceptrons;
    std::optional<Perceptron> output_perceptron;
    double Upper_Bound_MEC = kNoBound;
    double best_guess_accuracy = 0.5;

private:
    GrowthServices services_;
};

// The network of more than two classes: MultiPerceptron units, n outputs.
class AutoSizingNNMulti {
public:
    AutoSizingNNMulti(int64_t n_classes, int64_t input_dimensionality, GrowthServices services);

    // (k + 1)(d + 1) + ((k + 1) + 1) n for k hidden units.
    int64_t MEC_if_add_neuron() const;
    // As AutoSizingNN's, with the attempt log lines and one capacity measurement
    // per attempt unless dont_log.
    GrowthResult progessive_train(Table& data_arr, const Table& val_arr, bool stop_cond = false,
                                  bool verbose = false, int64_t bias_class = -1, bool dont_log = false);
    int64_t forward(const Eigen::Ref<const Eigen::RowVectorXd>& x) const;
    double validate(const Table& data_arr) const;
    NetworkLayout layout() const;
    void save(const std::string& filename) const;

    int64_t n_classes;
    int64_t input_dimensionality;
    bool trained = false;
    std::vector<MultiPerceptron> input_layer_perceptrons;
    std::optional<MultiPerceptron> output_perceptron;
    double Upper_Bound_MEC = kNoBound;
    double best_guess_accuracy = 0.0;

private:
    GrowthServices services_;
};

// The growth table's header and one row of it (138 characters each).
std::string growth_header();
std::string growth_row(int64_t neurons, double shown_acc, double train_acc, double val_acc, int64_t unlearned);

}  // namespace vgf::autosizing
