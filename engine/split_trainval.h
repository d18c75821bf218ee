// The training/validation split tool: the random split of regression tables,
// the capacity-based choice of the training share for classification, and the
// `split_trainval` tool that writes train.csv and val.csv and records the split
// in the experiment state.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/capacity_core.h"
#include "frame/table.h"
#include "frame/tool.h"

namespace vgf::split_trainval {

// (training part, validation part) of `arr` at a training share; both parts keep
// every column. The capacity choice needs the same parts for the same call.
using SplitFunc = std::function<std::pair<Table, Table>(const Table& arr, double share)>;
// The capacity measurement of a part with a class count.
using MeasureFunc = std::function<capacity::CapacityResult(Table& arr, int64_t numclasses)>;

// The training shares the capacity choice tries, in increasing order:
// 0.5 + i * ((0.5 + 0.1) - 0.5) for i = 0..4, so the last two lie just below
// 0.8 and 0.9.
std::array<double, 5> candidate_shares();

// Permutes the rows with np_random() and cuts the permuted table after
// trunc(rows * split_size) rows (a negative cut counts from the end, as a
// slice does). Returns (training part, validation part).
std::pair<Table, Table> random_split(const Table& arr, double split_size);

struct CapacitySplit {
    Table train;
    Table val;
    capacity::CapacityResult train_result;  // of `train`, as measured during the choice
    double share = 0.0;                     // the chosen training share
};

// Permutes the rows with np_random(), then for each candidate share splits the
// permuted table with `split_func` and measures both parts (class count: the
// distinct labels of the part). Keeps the share whose network parameter counts
// (position 6) differ least; ties go to the later share. The chosen share is
// split once more for the returned parts. `measure` defaults to the data
// meter's measurement; the parts are measured as copies.
CapacitySplit multicapacity_based_train_val_split(const Table& data_np_arr,
                                                  const SplitFunc& split_func,
                                                  const MeasureFunc& measure = {});

// One row per line, fields by py_repr joined with ",", each line ended by "\n";
// an empty table gives "".
std::string format_rows(const Table& arr);

// Reads a headerless numeric CSV file into a table (the data meter's reader):
// ValueError for a bad field, rows of unequal length or no rows; OSError
// subclasses for a file that cannot be read.
Table read_table(const std::string& path);

// The engine tool `split_trainval` (register under that name).
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::split_trainval
