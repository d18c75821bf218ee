// Network capacity count: the memory-equivalent capacity of a layered network
// from its fully connected layers, each bounded by the layer before it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "state/network_file.h"

namespace torch::nn {
class Module;
}

namespace vgf::sizer {

// The bound of the first Linear layer (2^31).
inline constexpr int64_t kFirstBound = int64_t{1} << 31;

struct SizerResult {
    int64_t capacity = 0;            // sum of the bounded counts
    std::vector<int64_t> capacities;  // one bounded count per Linear layer, in order

    friend bool operator==(const SizerResult&, const SizerResult&) = default;
};

// Walks the module's descendants depth first (the module itself is never taken
// as a layer; any container is looked through) and, for each Linear layer,
// counts (in_features + 1) * out_features bounded by the previous Linear
// layer's count (kFirstBound for the first). ReLU, BatchNorm2d and every other
// kind count nothing. `input_size` is accepted and not read.
SizerResult sizer(const torch::nn::Module& model,
                  const std::optional<std::vector<int64_t>>& input_size = std::nullopt);

// The same count over a network layout (the model file's form).
SizerResult sizer(const NetworkLayout& layout);

}  // namespace vgf::sizer
