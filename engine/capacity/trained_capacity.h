// Post-training capacity of a forest and of a small classical network: train on a
// stratified half of the table, check on the other half, and count the training
// rows learnt beyond what the validation accuracy explains.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/table.h"

namespace vgf::capacity {

// The record of one measurement run. features_importance is set by the forest
// measurement only.
struct RunDict {
    double true_generalization = 0.0;
    int64_t train_n_correct = 0;
    int64_t val_n_correct = 0;
    double train_accuracy = 0.0;
    double val_accuracy = 0.0;
    std::optional<std::vector<double>> features_importance;

    // Keys true_generalization, train_n_correct, val_n_correct, train_accuracy,
    // val_accuracy[, features_importance], in that order; the two counts as integers.
    nlohmann::ordered_json to_json() const;
};

struct ForestMeasurement {
    int64_t true_MEC = 1;  // at least 1
    RunDict run_dict;
};

struct NetworkMeasurement {
    int64_t true_MEC = 1;  // at least 1
    double true_generalization = 0.0;
    RunDict run_dict;  // without features_importance
};

// Tree depth limit of the forest measurement: 4 beyond 1,500,000 rows, else none.
std::optional<int> forest_max_depth(std::size_t n_rows);

// max(ceil(train_n_correct * (1.0 - val_accuracy / train_accuracy)), 1), formed in
// that order in double precision. ZeroDivisionError when train_accuracy is 0.
int64_t post_training_mec(double train_n_correct, double train_accuracy, double val_accuracy);

// Forest capacity of `array` (n x (d + 1), label last; read, never changed).
// Shuffles the rows with the shared generator, splits them 50/50 with
// stratified_split, trains extra trees (random state 0) and retries once on
// min-max rescaled halves when the first training or validation prediction fails.
ForestMeasurement measure_for_RF(const Table& array);

// n x (d + 2): an n x (d + 1) block of uniform [0, 1) draws from the shared
// generator, then one class index per row drawn with the probabilities `classbalance`.
Table generate_random_data_of_same_classbalance(const Table& arr,
                                                const std::vector<double>& classbalance);

// m * (1 + 1/2 + ... + 1/K) with K = trunc(m + 2) - 1.
double RF_MEC_given_sk_DT_MEC(double sk_DT_MEC);

// Capacity of a one-hidden-layer perceptron of `num_neurons` (batch 32, random
// state 0) after training on a stratified half; up to five attempts while the
// training accuracy is exactly 0, each retrying once on min-max rescaled halves
// when the first training fails.
NetworkMeasurement measure_SK_MLP(const Table& array, int64_t num_neurons);

}  // namespace vgf::capacity
