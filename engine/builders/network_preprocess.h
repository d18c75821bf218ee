// Input preparation of the auto-sizing network builder: rank coding of
// large-valued columns (recorded in the experiment state), the principal
// component search by network overfit risk, and class balancing by subsampling.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/builders/autosizing_network.h"
#include "frame/table.h"
#include "pycompat/pyrepr.h"
#include "state/stxstate.h"

namespace vgf::autosizing {

// Columns whose largest magnitude is at least this are rank-coded, large
// negative numbers as large positive ones.
inline constexpr double kCodedColumnMin = 65536.0;

// Rank codes of a column (0 for its smallest distinct value, ...) and the mapping
// value -> code as a dict.
std::pair<std::vector<double>, PyValue> columnnorm(const std::vector<double>& column);

// Codes every qualifying column of data_arr in place (the class column is not
// exempt), records the column list and mappings in `stx` and saves it.
void normalize(Table& data_arr, stxstate::STXModel& stx);

// The rows in ascending order of the sum of their attribute columns (stable).
Table sort(const Table& data_arr);

// Centring plus projection on the k leading principal axes (no whitening).
struct Pca {
    stxstate::PcaFit fit;
    // Projects attribute rows (one column per input attribute).
    Table transform(const Table& X) const;
};
// Every principal axis of the rows of X at once, min(rows, cols) of them:
// largest variance first, each with its largest entry positive. With fewer
// rows than columns they come from the thin SVD of the centred rows.
struct PcaBasis {
    Eigen::VectorXd mean;
    Table components;  // one row per axis
    Eigen::VectorXd variance;
};
PcaBasis pca_basis(const Table& X);
// The first k axes of `basis`. ValueError when k is outside 1..its axes.
Pca leading_components(const PcaBasis& basis, int64_t k);

struct Preprocessed {
    Table train;
    Table val;
    double preprocess_time_elapsed = 0.0;
    int64_t m = 0;  // the count where the component search starts
    bool do_pca = false;
    int64_t decompositions = 0;  // of the attributes into principal axes, for every count tried
};

// Codes both tables (train in place, saving the state once), and replaces the
// attributes by the principal components of lowest network risk when one beats
// the uncoded table's. `stx` receives the mappings (and the projection).
Preprocessed preprocess(Table& train_tensor, Table& val_tensor, stxstate::STXModel& stx, int64_t n_classes,
                        const CapacityFn& capacity);

// Cuts every class 0..n_classes-1 to the smallest class's count at random and
// shuffles the result; the table unchanged when all counts are equal. Draws
// from np_random().
Table balance(const Table& arr, int64_t n_classes);

}  // namespace vgf::autosizing
