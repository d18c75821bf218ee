// The model print tool `printmodel_pt`: the layers of a saved network in the
// host's printed form of a Sequential.
#pragma once

#include <string>
#include <vector>

#include "frame/tool.h"

namespace vgf::printmodel {

// The tool: MODELFILE. A failure is only logged (no tool error line) and ends
// with status -1.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::printmodel
