// Networks of the two layouts the network file holds, for the tests. Tests only.
#pragma once

#include "network/network_torch.h"

namespace vgf::testing_support {

// Linear(in, out), or Linear(in, hidden)-ReLU-Linear(hidden, out) when hidden > 0.
inline torch::nn::Sequential make_network(int64_t in, int64_t hidden, int64_t out,
                                          torch::Dtype dtype) {
    torch::nn::Sequential net;
    if (hidden > 0) {
        net->push_back(torch::nn::Linear(in, hidden));
        net->push_back(torch::nn::ReLU());
        net->push_back(torch::nn::Linear(hidden, out));
    } else {
        net->push_back(torch::nn::Linear(in, out));
    }
    net->to(dtype);
    return net;
}

}  // namespace vgf::testing_support
