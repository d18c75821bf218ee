// The attribute ranking profiler: time and memory of the ranking over a grid of
// table sizes, written as tables per class count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

#include "frame/table.h"

namespace vgf::unit_tests {

// Runs `op` and returns the process's resident memory in megabytes, sampled
// before, every few milliseconds during and after it; op's failure passes on.
std::vector<double> memory_usage(const std::function<void()>& op);

struct ProfileOptions {
    bool small = false;                      // rows 100..300, columns 10..500
    std::filesystem::path folder = ".";      // where the six tables are written
    std::size_t memory_guard_bytes = 0;      // larger tables fail their run; 0: no guard
    // The ranking that is timed; absent: attribute ranking for the best test accuracy.
    std::function<void(Table& data_arr, int64_t n_classes, const std::vector<int64_t>& column_names)> rank;
};

// Times attribute ranking and samples its memory over a grid of table sizes for
// 2, 5 and 10 classes; writes time_profile_N_classes.csv and mem_profile_N_classes.csv
// after every column count and prints the tables at the end. A failed run prints
// its crash line and the profile goes on.
void rank_mem_and_time_profiler(std::ostream& out, const ProfileOptions& options = {});

}  // namespace vgf::unit_tests
