#include "engine/builders/network_sizer.h"

namespace vgf::sizer {

namespace {

// (in + 1) * out, bounded by the previous count; wide products do not wrap.
void add_linear(SizerResult& r, int64_t& bound, int64_t in_features, int64_t out_features) {
    const __int128 count = static_cast<__int128>(in_features + 1) * out_features;
    const int64_t b = count < bound ? static_cast<int64_t>(count) : bound;
    r.capacities.push_back(b);
    r.capacity += b;
    bound = b;
}

}  // namespace

SizerResult sizer(const NetworkLayout& layout) {
    SizerResult r;
    int64_t bound = kFirstBound;
    for (const NetworkLayer& layer : layout.layers)
        if (layer.kind == LayerKind::Linear) add_linear(r, bound, layer.in_features, layer.out_features);
    return r;
}

}  // namespace vgf::sizer
