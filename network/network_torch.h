// The network model file on the LibTorch side: a torch::nn::Sequential of the two
// shapes of state/network_file.h, built from and read into a NetworkLayout.
#pragma once

#include <string>

#include <torch/torch.h>

#include "state/network_file.h"

namespace vgf {

// Builds the Sequential (Linear, or Linear, ReLU, Linear) in the layout's dtype,
// on the CPU. Throws ValueError for a layout of another shape.
torch::nn::Sequential to_sequential(const NetworkLayout& layout);

// Reads the parameters back (from any device); the dtype is that of the parameters,
// float32 or float64. Throws ValueError for other modules, shapes or parameter types.
NetworkLayout from_sequential(const torch::nn::Sequential& net);

// read_network_file + to_sequential; from_sequential + write_network_file.
torch::nn::Sequential load_network(const std::string& path);
void save_network(const torch::nn::Sequential& net, const std::string& path);

// The host's printed form of the network ("Sequential(\n  (0): Linear(in_features=12,
// out_features=5, bias=True)\n  (1): ReLU()\n ...)"), for any Sequential.
std::string network_repr(const torch::nn::Sequential& net);

}  // namespace vgf
