// STAND-IN until the data meter lands: the stage shows its progress step and
// measures nothing.
#include "driver/datameter_stage.h"
#include "driver/spinner.h"

namespace vgf::driver {

void run_data_meter(int64_t, const std::string&) { Spinner step("Pre-training measurements..."); }

void check_attribute_rank(const nlohmann::ordered_json&) {}

}  // namespace vgf::driver
