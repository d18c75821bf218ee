// STAND-IN until the split tool lands: no columns are kept for ranking and no
// split is made.
#include "driver/split.h"

namespace vgf::driver {

std::vector<int64_t> calculate_cols_idxs_to_keep(const std::string&, int64_t, bool,
                                                 const std::vector<int64_t>&, const Header&) {
    return {};
}

void run_split_train_val(bool, int64_t, int64_t, bool) {}

}  // namespace vgf::driver
