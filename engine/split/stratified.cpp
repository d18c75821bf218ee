/*
 * Divides a table into training and validation rows class by class, and renumbers class labels to
 * 0..k-1. The split works on row positions: it checks and counts the labels, groups the rows by
 * label, shuffles each group with the shared generator and cuts it. The table version copies the
 * rows those positions name. Renumbering collects the distinct labels and rewrites the column only
 * if they are not contiguous already.
 */
#include "engine/split/stratified.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <unordered_set>

#include "frame/errors.h"
#include "pycompat/nprandom.h"

namespace vgf::capacity {

namespace {

Table take_rows(const Table& arr, const std::vector<Eigen::Index>& rows) {
    Table out(static_cast<Eigen::Index>(rows.size()), arr.cols());
    for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = arr.row(rows[i]);
    return out;
}

// Truncation toward zero with the host's failures for NaN and infinities.
int64_t truncate_label(double v) {
    // Both checks must precede the cast, since converting NaN or an infinity to an integer is
    // undefined in C++.
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
    return static_cast<int64_t>(std::trunc(v));
}

}  // namespace

std::pair<std::vector<Eigen::Index>, std::vector<Eigen::Index>> stratified_split_rows(
    const Table& arr, double train_size) {
    np_random().seed(0);
    if (arr.cols() < 1) throw IndexError("index -1 is out of bounds for axis 1 with size 0");
    const Eigen::Index last = arr.cols() - 1;

    // Rows per label 0..max; one of each means the table is both parts.
    std::vector<int64_t> counts;
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        const int64_t label = truncate_label(arr(i, last));
        if (label < 0) throw ValueError("'list' argument must have no negative elements");
        if (static_cast<std::size_t>(label) >= counts.size()) counts.resize(static_cast<std::size_t>(label) + 1, 0);
        ++counts[static_cast<std::size_t>(label)];
    }
    // A gap counts as 0 and blocks this shortcut: labels 0 and 2 give counts 1, 0, 1. An empty
    // table passes and yields two empty parts.
    if (std::all_of(counts.begin(), counts.end(), [](int64_t c) { return c == 1; })) {
        std::vector<Eigen::Index> all(static_cast<std::size_t>(arr.rows()));
        std::iota(all.begin(), all.end(), Eigen::Index{0});
        return {all, all};
    }

    // Row positions of each distinct label value, ascending.
    std::map<double, std::vector<Eigen::Index>> by_label;
    // Keys are the untruncated values, so 1.2 and 1.7 form two groups although they share a count.
    // NaN, which would break the map's ordering, has already thrown above.
    for (Eigen::Index i = 0; i < arr.rows(); ++i) by_label[arr(i, last)].push_back(i);

    std::vector<Eigen::Index> train_idxs, val_idxs;
    for (auto& [label, indices] : by_label) {
        np_random().shuffle(indices);
        // For 90 rows at 0.7 the product lies just below 63, so 62 train. The clamp keeps at least
        // one row and, for shares above 1, no more than the class has.
        const int64_t t = truncate_label(train_size * static_cast<double>(indices.size()));
        const auto train_end = std::min(static_cast<std::size_t>(std::max<int64_t>(1, t)), indices.size());
        train_idxs.insert(train_idxs.end(), indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(train_end));
        val_idxs.insert(val_idxs.end(), indices.begin() + static_cast<std::ptrdiff_t>(train_end), indices.end());
    }
    return {std::move(train_idxs), std::move(val_idxs)};
}

std::pair<Table, Table> stratified_split(const Table& arr, double train_size) {
    const auto [train, val] = stratified_split_rows(arr, train_size);
    return {take_rows(arr, train), take_rows(arr, val)};
}

std::vector<double> unique(const std::vector<double>& sequence) {
    std::vector<double> out;
    std::unordered_set<double> seen;
    for (double v : sequence) {
        if (std::isnan(v)) {  // NaN equals nothing, itself included
            out.push_back(v);
            continue;
        }
        if (seen.insert(v).second) out.push_back(v);
    }
    return out;
}

std::vector<double> unique_column(const Table& arr, Eigen::Index col) {
    std::vector<double> values(static_cast<std::size_t>(arr.rows()));
    for (Eigen::Index i = 0; i < arr.rows(); ++i) values[static_cast<std::size_t>(i)] = arr(i, col);
    return unique(values);
}

bool iscontiguous(const std::vector<double>& labels) {
    std::vector<double> sorted = labels;
    // Checked before sorting, because NaN breaks the ordering std::sort requires.
    for (double v : sorted)
        if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (truncate_label(sorted[i]) != static_cast<int64_t>(i)) return false;
    return true;
}

Table& clean_labels(Table& arr) {
    if (arr.cols() < 1) return arr;
    const Eigen::Index last = arr.cols() - 1;
    std::vector<double> labels = unique_column(arr, last);
    if (iscontiguous(labels)) return arr;
    std::sort(labels.begin(), labels.end());
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        // The lookup finds an exact match, as the sorted list was collected before the first
        // rewrite: with labels 5, 0, 2 it is 0, 2, 5, so 5 becomes 2.
        const auto at = std::lower_bound(labels.begin(), labels.end(), arr(i, last));
        arr(i, last) = static_cast<double>(at - labels.begin());
    }
    return arr;
}

}  // namespace vgf::capacity
