// Network capacity count: the memory-equivalent capacity of a layered network
// from its fully connected layers, each bounded by the layer before it.
#pragma once

#include <cstdint>
#include <vector>

#include "state/network_file.h"

namespace vgf::sizer {

// The bound of the first Linear layer (2^31).
inline constexpr int64_t kFirstBound = int64_t{1} << 31;

struct SizerResult {
    int64_t capacity = 0;            // sum of the bounded counts
    std::vector<int64_t> capacities;  // one bounded count per Linear layer, in order

    friend bool operator==(const SizerResult&, const SizerResult&) = default;
};

// For each Linear layer of the layout, in order, counts (in_features + 1) *
// out_features bounded by the previous Linear layer's count (kFirstBound for the
// first); ReLU layers count nothing and parameters are not read. The count over
// a LibTorch module is in network/sizer_torch.h.
SizerResult sizer(const NetworkLayout& layout);

}  // namespace vgf::sizer
