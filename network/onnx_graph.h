// The ONNX graph of a network layout (Gemm per Linear, Relu per ReLU, one output
// "f(x)", double precision), as the export tool writes it.
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

#include "state/network_file.h"

namespace vgf::export_onnx {

// The graph of a network: input "input" of shape [1, in_features], double
// initializers "<i>.weight" / "<i>.bias", output "f(x)" of shape [1, out_features].
onnx::ModelProto build_model(const NetworkLayout& layout);

// Serialises the model to a temporary file next to `path` and renames it into place.
void write_model(const onnx::ModelProto& model, const std::string& path);

// Readable listing of the graph: inputs and initializers with type and shape, one
// line per node, the outputs.
std::string describe_graph(const onnx::ModelProto& model);

}  // namespace vgf::export_onnx
