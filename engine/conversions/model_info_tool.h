// Engine tool get_model_info: prints the model information document of a state file.
#pragma once

#include <string>
#include <vector>

#include "frame/tool.h"

namespace vgf::get_model_info {

void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::get_model_info
