#include "network/sizer_torch.h"

#include <memory>

namespace vgf::sizer {

namespace {

// Every descendant without children of its own, depth first, children in order.
void remove_sequential(const torch::nn::Module& network,
                       std::vector<std::shared_ptr<torch::nn::Module>>& all_layers) {
    for (const auto& child : network.children()) {
        if (child->children().empty())
            all_layers.push_back(child);
        else
            remove_sequential(*child, all_layers);
    }
}

}  // namespace

SizerResult sizer(const torch::nn::Module& model, const std::optional<std::vector<int64_t>>&) {
    std::vector<std::shared_ptr<torch::nn::Module>> all_layers;
    remove_sequential(model, all_layers);
    NetworkLayout linear_layers;  // sizes only: the count reads no parameters
    for (const auto& layer : all_layers) {
        if (const auto* linear = dynamic_cast<const torch::nn::LinearImpl*>(layer.get())) {
            NetworkLayer l;
            l.in_features = linear->options.in_features();
            l.out_features = linear->options.out_features();
            linear_layers.layers.push_back(std::move(l));
        }
    }
    return sizer(linear_layers);
}

}  // namespace vgf::sizer
