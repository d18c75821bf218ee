// Kept columns and the training/validation split.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/intake.h"

namespace vgf::driver {

// Returned values count columns of the clean file, not of the header; an empty result keeps none.
std::vector<int64_t> calculate_cols_idxs_to_keep(const std::string& important_columns,
                                                 int64_t attribute_rank, bool headerless,
                                                 const std::vector<int64_t>& column_index_map,
                                                 const Header& csv_header);

// attribute_rank and force_split share a type, so swapped arguments would still compile.
void run_split_train_val(bool risk_overfit, int64_t attribute_rank, int64_t force_split,
                         bool regression);

}  // namespace vgf::driver
