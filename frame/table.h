// Numeric tables: row-major double matrices, as the engine tools hold CSV data.
#pragma once

#include <Eigen/Dense>

namespace vgf {

using Table = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;

}  // namespace vgf
