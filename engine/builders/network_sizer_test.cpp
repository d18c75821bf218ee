/*
 * Checks layer counts on hand-built layouts, where a layer keeps its default kind, Linear, unless
 * set otherwise.
 */
#include "engine/builders/network_sizer.h"

#include <gtest/gtest.h>

namespace vgf::sizer {
namespace {

TEST(NetworkCapacityCount, LayoutsAndTheFirstBound) {
    auto layer = [](int64_t in, int64_t out) {
        NetworkLayer l;
        l.in_features = in;
        l.out_features = out;
        return l;
    };
    NetworkLayer relu;
    relu.kind = LayerKind::ReLU;
    NetworkLayout relu_between;
    relu_between.layers = {layer(10, 32), relu, layer(32, 2)};
    // (10 + 1) * 32 = 352 and (32 + 1) * 2 = 66; the ReLU layer adds no entry.
    EXPECT_EQ(sizer(relu_between), (SizerResult{418, {352, 66}}));

    // (65535 + 1) * 65536 = 2^32 is bounded by 2^31, and so is what follows.
    NetworkLayout huge;
    huge.layers = {layer(65535, 65536), layer(65536, 65536)};
    EXPECT_EQ(sizer(huge), (SizerResult{2 * kFirstBound, {kFirstBound, kFirstBound}}));

    NetworkLayout exact;
    // (1 + 1) * 2^30 meets the bound exactly, and the smaller count after it stands as (1 + 1) * 3
    // = 6.
    exact.layers = {layer(1, int64_t{1} << 30), layer(1, 3)};
    EXPECT_EQ(sizer(exact), (SizerResult{kFirstBound + 6, {kFirstBound, 6}}));
}

}  // namespace
}  // namespace vgf::sizer
