/*
 * Reduces a network to its Linear layers and sums their bounded counts into one capacity. One
 * entry point flattens a live module tree into its leaves and the other reads a layout's list, but
 * both feed the same accumulator. A running bound is handed from layer to layer, so the counts
 * never rise along the network and reordering layers can change the result.
 */
#include "engine/sizer.h"

#include <algorithm>
#include <memory>

#include <torch/torch.h>

namespace vgf::sizer {

namespace {

// Every descendant without children of its own, depth first, children in order.
void remove_sequential(const torch::nn::Module& network,
                       std::vector<std::shared_ptr<torch::nn::Module>>& all_layers) {
    for (const auto& child : network.children()) {
        // An empty container lands here too; it is collected as a leaf but matches no Linear cast
        // later.
        if (child->children().empty())
            all_layers.push_back(child);
        else
            remove_sequential(*child, all_layers);
    }
}

// (in + 1) * out, bounded by the previous count; wide products do not wrap.
void add_linear(SizerResult& r, int64_t& bound, int64_t in_features, int64_t out_features) {
    // Layers 10 to 4 and 4 to 100 give 11 * 4 = 44, then 5 * 100 = 500 cut to 44: capacity 88.
    const __int128 count = static_cast<__int128>(in_features + 1) * out_features;
    const int64_t b = count < bound ? static_cast<int64_t>(count) : bound;
    r.capacities.push_back(b);
    r.capacity += b;
    bound = b;
}

}  // namespace

SizerResult sizer(const torch::nn::Module& model, const std::optional<std::vector<int64_t>>&) {
    std::vector<std::shared_ptr<torch::nn::Module>> all_layers;
    remove_sequential(model, all_layers);
    SizerResult r;
    int64_t bound = kFirstBound;
    for (const auto& layer : all_layers) {
        if (dynamic_cast<const torch::nn::ReLUImpl*>(layer.get())) continue;
        if (dynamic_cast<const torch::nn::BatchNorm2dImpl*>(layer.get())) continue;
        if (const auto* linear = dynamic_cast<const torch::nn::LinearImpl*>(layer.get()))
            add_linear(r, bound, linear->options.in_features(), linear->options.out_features());
    }
    return r;
}

SizerResult sizer(const NetworkLayout& layout) {
    SizerResult r;
    int64_t bound = kFirstBound;
    for (const NetworkLayer& layer : layout.layers)
        if (layer.kind == LayerKind::Linear) add_linear(r, bound, layer.in_features, layer.out_features);
    return r;
}

}  // namespace vgf::sizer
