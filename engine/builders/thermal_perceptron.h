// Thermal perceptrons on Eigen: the single-output unit of the two-class network
// and the k-class unit of the multi-class network, trained row by row with the
// thermal rule at temperature 1.5. Rows are shuffled with np_random(); initial
// weights come from the Xavier source the caller hands in (LibTorch's generator
// in the tool).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "frame/table.h"

namespace vgf::autosizing {

// rows x cols float32 values, row-major, uniform on [-a, a] with a = sqrt(6 / (rows + cols)).
using XavierFn = std::function<std::vector<float>(int64_t rows, int64_t cols)>;

// What a training returns: the rows left unlearned in the last pass (whole rows,
// label included) and whether that pass learned every row.
struct TrainResult {
    Table unlearned;
    bool stop = false;
};

// The exp(-|z| / T) step of the thermal rule.
inline constexpr double kTemperature = 1.5;

// One linear threshold unit: weights[0] is the bias, weights[1..d] weigh the inputs.
class Perceptron {
public:
    Perceptron(int64_t input_dimensionality, const XavierFn& xavier);

    int64_t input_dimensionality() const { return static_cast<int64_t>(weights.size()) - 1; }
    // weights . (1, x) >= 0. ValueError for an x of another length.
    bool forward(const Eigen::Ref<const Eigen::RowVectorXd>& x) const;
    // Every weight, the bias included, exactly 0.
    bool is_Dead() const;
    // The thermal rule until a pass without error or more than max_tries counted
    // rows; data_arr is reordered in place. Only rows labelled bias_class take part
    // when it is not -1. `verbose` logs each change ("Amount w changed[...]").
    TrainResult train(Table& data_arr, double max_tries, bool verbose = false, int64_t bias_class = -1);
    // Share of rows whose label equals (score >= 0). ZeroDivisionError without rows.
    double validate(const Table& data_arr) const;

    Vector weights;
    // False while the weights are the float32 start; the first update makes them float64.
    bool float64 = false;
};

// k score rows over d inputs; the class of the highest score (lowest on ties).
class MultiPerceptron {
public:
    MultiPerceptron(int64_t n_classes, int64_t input_dimensionality, const XavierFn& xavier);

    int64_t n_classes() const { return weights.rows(); }
    int64_t input_dimensionality() const { return weights.cols() - 1; }
    int64_t forward(const Eigen::Ref<const Eigen::RowVectorXd>& x) const;
    // Lowers the predicted row and raises the label's row by (1, x) exp(-|s_c| / T),
    // scores taken before the change; nothing when bias_class is set and the label
    // is another. Stored in the weights' element type.
    void update(const Eigen::Ref<const Eigen::RowVectorXd>& input, int64_t prediction, double label,
                int64_t bias_class = -1);
    // Passes until one does not raise the end-of-pass accuracy, one makes no error,
    // or more than max_tries rows were presented; `unlearned` holds distinct rows.
    TrainResult train(Table& data_arr, double max_tries, bool verbose = false, int64_t bias_class = -1);
    double validate(const Table& data_arr) const;
    // Mean over the class rows of every input column exactly 0 (the bias column aside).
    bool is_Dead() const;
    // Replaces the weights by zeros held as float64.
    void zero_weights();

    Table weights;  // k x (d + 1)
    bool float64 = false;
};

// Hidden features of every row: each unit's forward (1.0 / 0.0) in list order, then the label.
Table transform_arr(const std::vector<Perceptron>& input_layer_perceptrons, const Table& arr);

// Indices of the rows of binary_arr (label last) whose features equal `input`,
// other than input_row.
std::vector<int64_t> find_matches(const Table& binary_arr, const Vector& input, int64_t input_row);

// The distinct rows of `rows`, first occurrences in order.
Table distinct_rows(const std::vector<Eigen::RowVectorXd>& rows, Eigen::Index cols);

// Shuffles the rows of `arr` in place with np_random().
void shuffle_rows(Table& arr);

}  // namespace vgf::autosizing
