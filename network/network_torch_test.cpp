#include "network/network_torch.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/errors.h"
#include "frame/test_support.h"
#include "network/network_test_support.h"
#include "state/network_test_cases.h"

namespace vgf {
namespace {

using testing_support::BadNetworkFile;
using testing_support::bad_network_files;
using testing_support::bad_network_layouts;
using testing_support::make_network;
using testing_support::ScratchDir;

// Same parameter list, dtypes, shapes and bytes (so -0.0 and NaN payloads count too).
void expect_same_parameters(const torch::nn::Sequential& a, const torch::nn::Sequential& b) {
    const auto pa = a->parameters();
    const auto pb = b->parameters();
    ASSERT_EQ(pa.size(), pb.size());
    for (size_t i = 0; i < pa.size(); ++i) {
        const torch::Tensor x = pa[i].contiguous();
        const torch::Tensor y = pb[i].contiguous();
        ASSERT_EQ(x.scalar_type(), y.scalar_type()) << "parameter " << i;
        ASSERT_EQ(x.sizes(), y.sizes()) << "parameter " << i;
        EXPECT_EQ(std::memcmp(x.data_ptr(), y.data_ptr(), x.nbytes()), 0) << "parameter " << i;
    }
}

using testing_support::folder_entries;
using testing_support::write_text;

TEST(NetworkFile, RoundTripOfBothShapesInBothPrecisions) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        int64_t in, hidden, out;
        torch::Dtype dtype;
    } cases[] = {
        {12, 5, 3, torch::kFloat32},
        {12, 5, 3, torch::kFloat64},
        {7, 0, 4, torch::kFloat32},
        {7, 0, 4, torch::kFloat64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.hidden) + "/" + std::to_string(c.out) +
                     (c.dtype == torch::kFloat32 ? " float32" : " float64"));
        torch::manual_seed(17);
        torch::nn::Sequential net = make_network(c.in, c.hidden, c.out, c.dtype);
        {
            // Values whose text form is easy to get wrong.
            torch::NoGradGuard no_grad;
            auto w = net->parameters()[0].view({-1});
            const bool f32 = c.dtype == torch::kFloat32;
            w[0] = f32 ? 0.1f : 0.1;
            w[1] = -0.0;
            w[2] = f32 ? static_cast<double>(FLT_TRUE_MIN) : 5e-324;
            w[3] = f32 ? static_cast<double>(FLT_MAX) : DBL_MAX;
            w[4] = f32 ? 1.0f / 3.0f : 1.0 / 3.0;
        }
        const std::string path = (dir.path() / "model.pt").string();
        save_network(net, path);

        torch::nn::Sequential loaded = load_network(path);
        expect_same_parameters(net, loaded);
        EXPECT_EQ(network_repr(loaded), network_repr(net));

        const torch::Tensor rows = torch::randn({6, c.in}).to(c.dtype);
        torch::NoGradGuard no_grad;
        EXPECT_TRUE(torch::equal(net->forward(rows), loaded->forward(rows)));

        const NetworkLayout layout = read_network_file(path);
        EXPECT_EQ(layout.dtype, c.dtype == torch::kFloat32 ? NetworkDType::Float32 : NetworkDType::Float64);
        EXPECT_EQ(layout.in_features(), c.in);
        EXPECT_EQ(layout.out_features(), c.out);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"model.pt"});
    }
}

TEST(NetworkFile, LoadingLeavesTheRandomStreamAlone) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = (dir.path() / "model.pt").string();
    save_network(make_network(4, 3, 2, torch::kFloat32), path);
    torch::manual_seed(3);
    const torch::Tensor expected = torch::rand({5});
    torch::manual_seed(3);
    load_network(path);
    EXPECT_TRUE(torch::equal(torch::rand({5}), expected));
}

TEST(NetworkFile, LoadingRefusesWhatTheFileSideRefuses) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const BadNetworkFile& c : bad_network_files()) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir.path() / "model.pt").string();
        std::filesystem::remove(path);
        if (!c.content.empty()) write_text(path, c.content);
        EXPECT_THROW(load_network(path), PyError);
    }
    for (const NetworkLayout& bad : bad_network_layouts()) EXPECT_THROW(to_sequential(bad), ValueError);
}

TEST(NetworkFile, OnlyLinearAndReluNetworksConvert) {
    torch::nn::Sequential tanh_net(torch::nn::Linear(3, 2), torch::nn::Tanh(), torch::nn::Linear(2, 1));
    torch::nn::Sequential no_bias(torch::nn::Linear(torch::nn::LinearOptions(3, 1).bias(false)));
    torch::nn::Sequential mixed(torch::nn::Linear(3, 2), torch::nn::ReLU(), torch::nn::Linear(2, 1));
    mixed[2]->as<torch::nn::Linear>()->bias.set_data(torch::zeros({1}, torch::kFloat64));
    torch::nn::Sequential half(torch::nn::Linear(3, 1));
    half->to(torch::kFloat16);
    torch::nn::Sequential deep(torch::nn::Linear(3, 2), torch::nn::ReLU(), torch::nn::Linear(2, 2),
                               torch::nn::ReLU(), torch::nn::Linear(2, 1));
    for (const auto* net : {&tanh_net, &no_bias, &mixed, &half, &deep})
        EXPECT_THROW(from_sequential(*net), ValueError) << network_repr(*net);

    EXPECT_EQ(network_repr(tanh_net),
              "Sequential(\n"
              "  (0): Linear(in_features=3, out_features=2, bias=True)\n"
              "  (1): Tanh()\n"
              "  (2): Linear(in_features=2, out_features=1, bias=True)\n"
              ")");
    EXPECT_EQ(network_repr(no_bias), "Sequential(\n  (0): Linear(in_features=3, out_features=1, bias=False)\n)");
    EXPECT_EQ(network_repr(torch::nn::Sequential()), "Sequential()");
}

}  // namespace
}  // namespace vgf
