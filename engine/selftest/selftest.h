// The engine self-tests: fixed-data and random-data checks of the capacity
// measurement, threshold cuts, network growth, attribute ranking, the
// capacity-based split, the forest build and the ridge fit, called in-process.
// A check passes by returning and fails with AssertionError carrying its message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/capacity/capacity_core.h"

namespace vgf::unit_tests {

inline constexpr const char* kSeparator = "#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*#*";

void capacity_unit_tests();
void nn_build_unit_tests();
void buildME_unit_tests();
void basicrank_unit_tests();
void Orank_unit_tests();
void split_trainval_unit_tests();
void xgboost_unit_tests();
void lin_reg_test();

// The requirements of the checks, on the figures the engine gave.
void require_capacity(const capacity::CapacityResult& result);
void require_cuts(const std::vector<double>& cuts, const std::vector<double>& classes);
void require_network_within(int64_t parameter_count, int64_t bound);
void require_even_split(std::size_t train_rows, std::size_t val_rows);
void require_only_column(const std::vector<int64_t>& chosen, int64_t column);

// k × (d + 1) + (k + 1) × c.
int64_t network_parameter_count(int64_t k, int64_t d, int64_t c);

struct Check {
    std::function<void()> test;
    std::string desc;
};
// The seven checks the runner runs, in order.
std::vector<Check> tests();

// A private folder (0700) under the system temporary folder, removed with
// everything in it when the object goes.
class PrivateFolder {
public:
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Seeds np_random() with 0, prints the separator, then each check's line, runs
// it in a private working folder and prints "Passed!!!" and the separator.
// The first failure propagates.
void run(std::ostream& out, const std::vector<Check>& checks = tests());

}  // namespace vgf::unit_tests
