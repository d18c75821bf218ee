// Random tables of the self-tests and the rank profiler, drawn from np_random().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/table.h"
#include "pycompat/nprandom.h"

namespace vgf::unit_tests {

// Attributes first, then the labels, each drawn row by row from np_random().
inline Table join(const Table& features, const std::vector<int64_t>& labels) {
    Table t(features.rows(), features.cols() + 1);
    t.leftCols(features.cols()) = features;
    for (Eigen::Index i = 0; i < t.rows(); ++i) t(i, features.cols()) = static_cast<double>(labels[i]);
    return t;
}

inline Table uniform_features(Eigen::Index rows, Eigen::Index cols) {
    Table t(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) t(i, j) = np_random().random_sample();
    return t;
}

inline std::vector<int64_t> labels(std::size_t n, int64_t high) { return np_random().randint(0, high, n); }

}  // namespace vgf::unit_tests
