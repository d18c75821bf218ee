// Engine tool toPythonPredictor: converts a stored experiment state into predictor text.
#pragma once

#include <string>
#include <vector>

#include "frame/tool.h"

namespace vgf::toPythonPredictor {

void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::toPythonPredictor
