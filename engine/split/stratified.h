// Stratified training/validation split and the label helpers of the data meter.
#pragma once

#include <utility>
#include <vector>

#include "frame/table.h"

namespace vgf::capacity {

// Splits `arr` (attributes first, whole-number class label last) per class:
// of each class, max(1, trunc(train_size * rows of the class)) rows go to the
// training part and the rest to the validation part. Seeds np_random() with 0,
// then draws one permutation per distinct label, in ascending label order, to
// order that class's rows. Both parts keep all columns, grouped by class in
// ascending label order. When each label 0..max occurs exactly once, the table
// itself is returned as both parts and nothing is drawn.
// A negative label raises ValueError. `arr` is not changed.
// Returns (training part, validation part).
std::pair<Table, Table> stratified_split(const Table& arr, double train_size);
// The same split as row positions of `arr` (training, validation), in part order.
// Only the last column is read.
std::pair<std::vector<Eigen::Index>, std::vector<Eigen::Index>> stratified_split_rows(
    const Table& arr, double train_size);

// Distinct values in order of first appearance (compared by ==).
std::vector<double> unique(const std::vector<double>& sequence);
// Distinct values of column `col` of `arr` in order of first appearance.
std::vector<double> unique_column(const Table& arr, Eigen::Index col);

// True when the labels, sorted ascending and each truncated toward zero, are
// exactly 0, 1, 2, ... (a repeated label gives false; an empty list is true).
bool iscontiguous(const std::vector<double>& labels);

// Renumbers the last column of `arr` in place when its distinct labels are not
// contiguous: the k-th smallest label becomes k. Returns `arr` itself.
Table& clean_labels(Table& arr);

}  // namespace vgf::capacity
