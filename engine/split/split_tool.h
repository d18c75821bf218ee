// The training/validation split tool: the random split of regression tables,
// the capacity-based choice of the training share for classification, and the
// `split_trainval` tool that writes train.csv and val.csv and records the split
// in the experiment state.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/capacity/capacity_core.h"
#include "engine/split/clean_file.h"
#include "frame/table.h"
#include "frame/tool.h"

namespace vgf::split_trainval {

// Row positions of the (training part, validation part) of `arr` at a training
// share. The capacity choice needs the same parts for the same call.
using SplitFunc = std::function<std::pair<Rows, Rows>(const Table& arr, double share)>;
// The capacity measurement of a part with a class count; the part is the
// measurement's own (it may renumber its labels).
using MeasureFunc = std::function<capacity::CapacityResult(Table& arr, int64_t numclasses)>;

// The training shares the capacity choice tries, in increasing order:
// 0.5 + i * ((0.5 + 0.1) - 0.5) for i = 0..4, so the last two lie just below
// 0.8 and 0.9.
std::array<double, 5> candidate_shares();

// Permutes the row positions of `arr` with np_random() and cuts the permutation
// after trunc(rows * split_size) positions (a negative cut counts from the end,
// as a slice does). Returns (training rows, validation rows).
std::pair<Rows, Rows> random_split(const Table& arr, double split_size);

// The stratified split of the data meter as a split function.
std::pair<Rows, Rows> stratified_rows(const Table& arr, double split_size);

struct CapacitySplit {
    Rows train;  // positions in the input table
    Rows val;
    capacity::CapacityResult train_result;  // of `train`, as measured during the choice
    double share = 0.0;                     // the chosen training share
};

// Permutes the rows with np_random(), then for each candidate share splits the
// permuted table with `split_func` and measures both parts (class count: the
// distinct labels of the part). Keeps the share whose network parameter counts
// (position 6) differ least; ties go to the later share. The chosen share is
// split once more for the returned rows. `split_func` is given the label column
// of the permuted table (a table of one column). `measure` defaults to the data
// meter's measurement.
CapacitySplit multicapacity_based_train_val_split(const Table& data_np_arr,
                                                  const SplitFunc& split_func,
                                                  const MeasureFunc& measure = {});

// The split of one table, as the tool makes it.
struct Options {
    bool riskoverfit = false;  // both parts are the whole table
    int64_t forcesplit = -1;   // training percentage; -1: by capacity (regression: 70)
    bool regression = false;   // random split, nothing measured
};

struct Result {
    Rows train_rows;  // positions in the input table, in file order
    Rows val_rows;
    std::optional<capacity::CapacityResult> train_result;  // none in regression
    double train_perc = 0.0;  // training rows / input rows
    double test_perc = 0.0;   // validation rows / input rows
};

// Splits `arr` (attributes, then the class index or target value) and measures
// the training part as the options say, drawing from np_random() (the tool seeds
// it first). `arr` may be measured in place; its label column is put back, so it
// is unchanged on return. `measure` defaults to the data meter's measurement.
Result split_table(Table& arr, const Options& options, const MeasureFunc& measure = {});

// The engine tool `split_trainval` (register under that name): parses the
// words, reads the table, calls split_table, records the split in the state
// file beside the input and writes the two parts.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::split_trainval
