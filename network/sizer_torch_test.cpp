/*
 * Compares the capacity count of small LibTorch networks with totals worked out by hand. A table
 * pairs each network with its expected total and per-layer counts, and one loop runs every case
 * with and without an input size. A separate test passes a bare Linear layer as the network and
 * expects nothing to be counted.
 */
#include "network/sizer_torch.h"

#include <gtest/gtest.h>

namespace vgf::sizer {
namespace {

namespace nn = torch::nn;

nn::Linear linear(int64_t in, int64_t out, bool bias = true) {
    return nn::Linear(nn::LinearOptions(in, out).bias(bias));
}

// A kind derived from Linear counts as Linear.
struct TaggedLinearImpl : nn::LinearImpl {
    using nn::LinearImpl::LinearImpl;
};

TEST(NetworkCapacityCount, SequentialNetworks) {
    struct Case {
        const char* name;
        std::shared_ptr<nn::Module> net;
        SizerResult expected;
    };
    nn::ModuleList nested(linear(6, 4), nn::ModuleList(nn::ReLU(), nn::ModuleList(linear(4, 3))),
                          nn::ReLU(), linear(3, 2));
    // A layer's expected count is in * out + out, held to the count of the layer before it: 4 to 2
    // gives 10, so 2 to 100 gives 10 and not 300. The bias term stays in even for a layer without
    // bias, hence 3 * 5 + 5 = 20.
    const std::vector<Case> cases = {
        {"worked example 1", nn::Sequential(linear(10, 32), nn::ReLU(), linear(32, 2)).ptr(), {418, {352, 66}}},
        {"a wide layer after a narrow one", nn::Sequential(linear(4, 2), linear(2, 100)).ptr(), {20, {10, 10}}},
        {"no Linear layer", nn::Sequential(nn::ReLU(), nn::Tanh()).ptr(), {0, {}}},
        {"Linear without bias", nn::Sequential(linear(3, 5, false)).ptr(), {20, {20}}},
        {"nested containers, depth first", nested.ptr(), {28 + 15 + 8, {28, 15, 8}}},
        {"other kinds count nothing",
         nn::Sequential(linear(2, 3), nn::Dropout(0.5), nn::BatchNorm2d(3), nn::Sigmoid(),
                        nn::Conv2d(nn::Conv2dOptions(1, 1, 1)), linear(3, 4)).ptr(),
         {9 + 9, {9, 9}}},
        {"derived kind", nn::Sequential(std::make_shared<TaggedLinearImpl>(nn::LinearOptions(1, 2))).ptr(),
         {4, {4}}},
    };
    for (const Case& c : cases) {
        const SizerResult r = sizer(*c.net);
        EXPECT_EQ(r, c.expected) << c.name;
        EXPECT_EQ(sizer(*c.net, std::vector<int64_t>{1, 2}), r) << c.name << ": input_size unused";
    }
}

TEST(NetworkCapacityCount, TheNetworkItselfIsNeverALayer) {
    nn::Linear lone = linear(10, 5);
    EXPECT_EQ(sizer(*lone), (SizerResult{0, {}}));
}

}  // namespace
}  // namespace vgf::sizer
