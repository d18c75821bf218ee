// Engine tool `export`: writes the network of a network model file as an ONNX graph
// in double precision (Gemm per Linear, Relu per ReLU, one output "f(x)"). The
// graph is made by the network library (engine/network_library.h).
#pragma once

#include <string>
#include <vector>

#include "frame/tool.h"

namespace vgf::export_onnx {

// export MODELFILE ONNXFILE [--verbose]
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::export_onnx
