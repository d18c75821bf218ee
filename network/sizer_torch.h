// The network capacity count (engine/builders/network_sizer.h) over a LibTorch module.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <torch/torch.h>

#include "engine/builders/network_sizer.h"

namespace vgf::sizer {

// Walks the module's descendants depth first (the module itself is never taken
// as a layer; any container is looked through) and counts their Linear layers as
// sizer(NetworkLayout) does. ReLU, BatchNorm2d and every other kind count nothing.
// `input_size` is accepted and not read.
SizerResult sizer(const torch::nn::Module& model,
                  const std::optional<std::vector<int64_t>>& input_size = std::nullopt);

}  // namespace vgf::sizer
