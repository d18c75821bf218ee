// STAND-IN until table cleaning lands: every table counts as a classification table.
#include "cleaning/autodetection.h"

namespace vgf {

bool is_dataset_regression(const std::string&, bool, int64_t) { return false; }

}  // namespace vgf
