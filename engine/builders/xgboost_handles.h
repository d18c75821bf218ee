// Owning handles over the XGBoost C API: data matrices with labels and a
// booster trained one round at a time. Every call's return code is checked;
// a failure raises XGBoostError with the library's own message. The library's
// log lines go to the logger "xgboost".
#pragma once

#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "frame/table.h"
#include "pycompat/pyerrors.h"

namespace vgf::xgb {

// The library's failures, a kind of ValueError as the host's binding has it.
class XGBoostError : public ValueError {
public:
    explicit XGBoostError(std::string message, std::source_location where = std::source_location::current())
        : ValueError("XGBoostError", std::move(message), where) {}
};

// Threads for training on rows x cols cells: one per 100,000 cells (one for
// tables of a few thousand rows, whose rounds are too short to share), at
// least one, at most `cores` (0 counts as one).
unsigned forest_threads(Eigen::Index rows, Eigen::Index cols, unsigned cores);

// The cores the library may use: the process's CPUs, at most the first count
// of OMP_NUM_THREADS when that is set.
unsigned forest_cores();

// Raises XGBoostError with the library's last error text when `rc` is not 0.
void check(int rc);

// A dense matrix (32-bit floats, NaN missing) with one label per row.
class DMatrix {
public:
    DMatrix(const Table& X, const Vector& y);
    ~DMatrix();
    DMatrix(DMatrix&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    DMatrix& operator=(DMatrix&& other) noexcept;
    DMatrix(const DMatrix&) = delete;
    DMatrix& operator=(const DMatrix&) = delete;

    void* handle() const { return handle_; }
    Eigen::Index rows() const { return rows_; }

private:
    void* handle_ = nullptr;
    Eigen::Index rows_ = 0;
};

// One evaluation result of a round: the set's name and the metric's joined
// ("eval-merror"), and its value.
struct EvalResult {
    std::string name;
    double value = 0.0;
};

// Parses the library's evaluation line "[i]\tname:value\tname:value".
std::vector<EvalResult> parse_eval_line(const std::string& line);

class Booster {
public:
    // A booster whose cache holds the given matrices.
    explicit Booster(const std::vector<const DMatrix*>& cache);
    ~Booster();
    Booster(Booster&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Booster& operator=(Booster&& other) noexcept;
    Booster(const Booster&) = delete;
    Booster& operator=(const Booster&) = delete;

    void set_param(const std::string& name, const std::string& value);
    // The library's thread count for this booster's work ("nthread").
    void set_threads(unsigned threads);
    // One boosting round on `train`.
    void update_one_iter(int iteration, const DMatrix& train);
    // The round's results on each named matrix, in the given order.
    std::vector<EvalResult> eval_one_iter(int iteration,
                                          const std::vector<std::pair<std::string, const DMatrix*>>& sets);
    // Predictions from the trees of rounds [0, rounds) (all trees when 0): one
    // row per matrix row; for "multi:softprob" one class probability a column.
    Table predict(const DMatrix& data, int rounds) const;
    // The default text dump of each tree (no feature map, no statistics), in
    // booster order, without header lines.
    std::vector<std::string> dump_trees() const;
    // Importance scores of the attributes that some split uses, as the library
    // lists them: ("f" + column index, score). `type`: "gain", "weight", ...
    std::vector<std::pair<std::string, double>> feature_scores(const std::string& type) const;

private:
    void* handle_ = nullptr;
};

}  // namespace vgf::xgb
