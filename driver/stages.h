// The data stages of a run, in their fixed order, up to the candidate model list.
#pragma once

#include <string>
#include <vector>

#include "driver/options.h"

namespace vgf::driver {

void run_stages(Args& ARGS, const std::vector<std::string>& sysargs, double starttime);

}  // namespace vgf::driver
