/*
 * Checks that networks survive the trip through the model file bit for bit, and that unsuitable
 * files, layouts and modules are refused with the expected error types. The tests build a
 * Sequential or a NetworkLayout, send it through save and load, and compare parameters, printed
 * form and outputs. Others call the network library's interface and compare its seeded draws with
 * LibTorch's own. The random generator is shared by the whole process, so tests that depend on its
 * values seed it right before drawing.
 */
#include "network/network_torch.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/errors.h"
#include "frame/test_support.h"
#include "network/network_test_support.h"
#include "network/torch_error.h"
#include "engine/network_library.h"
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
    // parameters() lists each layer's weight and then its bias, in layer order, so equal positions
    // mean the same parameter.
    const auto pa = a->parameters();
    const auto pb = b->parameters();
    ASSERT_EQ(pa.size(), pb.size());
    for (size_t i = 0; i < pa.size(); ++i) {
        const torch::Tensor x = pa[i].contiguous();
        const torch::Tensor y = pb[i].contiguous();
        // memcmp below reads x.nbytes() from both buffers, so type and shape must match first. A
        // failed ASSERT leaves this helper only; the calling test goes on.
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
    // A hidden width of 0 makes a single Linear, so the last two cases cover the shape without a
    // ReLU.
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
            // The view shares memory with the first layer's weight, so the writes below change net
            // itself. The smallest such weight has 7 * 4 = 28 values, enough for the five indices
            // used.
            auto w = net->parameters()[0].view({-1});
            const bool f32 = c.dtype == torch::kFloat32;
            w[0] = f32 ? 0.1f : 0.1;
            // -0.0 equals 0.0 under ==, so only the byte comparison can notice a lost sign.
            w[1] = -0.0;
            // The smallest subnormal and the largest finite value of each type: careless rounding
            // would turn the first into zero and the second into infinity.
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

        // Reads the file without LibTorch, so a wrong type or width in it cannot be hidden by a
        // matching mistake in the conversion back.
        const NetworkLayout layout = read_network_file(path);
        EXPECT_EQ(layout.dtype, c.dtype == torch::kFloat32 ? NetworkDType::Float32 : NetworkDType::Float64);
        EXPECT_EQ(layout.in_features(), c.in);
        EXPECT_EQ(layout.out_features(), c.out);
        // Saving must leave nothing else beside the model. The later cases save over the file of
        // the one before, so replacing is covered too.
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"model.pt"});
    }
}

TEST(NetworkFile, LoadingLeavesTheRandomStreamAlone) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = (dir.path() / "model.pt").string();
    // Saved before seeding, because make_network itself draws from the generator.
    save_network(make_network(4, 3, 2, torch::kFloat32), path);
    torch::manual_seed(3);
    const torch::Tensor expected = torch::rand({5});
    torch::manual_seed(3);
    // Building these two layers draws 4 * 3 + 3 + 3 * 2 + 2 = 23 initial values. Unless the state
    // is put back, the five numbers drawn next would differ from expected.
    load_network(path);
    EXPECT_TRUE(torch::equal(torch::rand({5}), expected));
}

TEST(NetworkFile, LoadingRefusesWhatTheFileSideRefuses) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const BadNetworkFile& c : bad_network_files()) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir.path() / "model.pt").string();
        // A case with empty content writes no file and so tests a missing one; the previous case's
        // file has to go first.
        std::filesystem::remove(path);
        if (!c.content.empty()) write_text(path, c.content);
        EXPECT_THROW(load_network(path), PyError);
    }
    // Layouts handed over directly, without a file, must be refused by to_sequential itself.
    for (const NetworkLayout& bad : bad_network_layouts()) EXPECT_THROW(to_sequential(bad), ValueError);
}

// The builder's networks: layers of their own element type and a bias of one
// value without a dimension.
TEST(NetworkFile, LayerTypesAndScalarBiasSurviveTheRoundTrip) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    NetworkLayout layout;
    layout.dtype = NetworkDType::Float64;
    // Weights are stored by output: 0.1, 0.2, 0.3 feed the first of the two outputs and 0.4, 0.5,
    // 0.6 the second.
    NetworkLayer hidden{LayerKind::Linear, 3, 2, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {1.0 / 3, -2.0}};
    NetworkLayer relu;
    relu.kind = LayerKind::ReLU;
    // This layer is float32, so its values start as floats. A plain 0.7 would be rounded on the
    // way in and fail the exact comparison below.
    NetworkLayer out{LayerKind::Linear, 2, 1, {static_cast<double>(0.7f), 1.5}, {static_cast<double>(-0.1f)}};
    out.dtype = NetworkDType::Float32;
    out.scalar_bias = true;
    layout.layers = {hidden, relu, out};

    torch::nn::Sequential net = to_sequential(layout);
    const auto first = net[0]->as<torch::nn::Linear>();
    const auto last = net[2]->as<torch::nn::Linear>();
    EXPECT_EQ(first->weight.scalar_type(), torch::kFloat64);
    EXPECT_EQ(last->weight.scalar_type(), torch::kFloat32);
    EXPECT_EQ(last->bias.dim(), 0);
    EXPECT_EQ(first->bias.dim(), 1);
    // The scalar bias has its data swapped after construction and must still be trainable.
    EXPECT_TRUE(last->bias.requires_grad());

    const std::string path = (dir.path() / "model.pt").string();
    save_network(net, path);
    const NetworkLayout back = from_sequential(load_network(path));
    ASSERT_EQ(back.layers.size(), 3u);
    // dtype_of gives the type in force for a layer: layer 0 takes the network's, layer 2 its own.
    EXPECT_EQ(back.dtype_of(0), NetworkDType::Float64);
    EXPECT_EQ(back.dtype_of(2), NetworkDType::Float32);
    EXPECT_TRUE(back.layers[2].scalar_bias);
    EXPECT_FALSE(back.layers[0].scalar_bias);
    EXPECT_EQ(back.layers[0].weight, hidden.weight);
    EXPECT_EQ(back.layers[0].bias, hidden.bias);
    EXPECT_EQ(back.layers[2].weight, out.weight);
    EXPECT_EQ(back.layers[2].bias, out.bias);
    expect_same_parameters(net, load_network(path));

    // Readers convert the whole network; the scalar bias then broadcasts over a batch.
    torch::nn::Sequential loaded = load_network(path);
    // Needed before the forward pass: a float64 layer's output cannot be multiplied by float32
    // weights.
    loaded->to(torch::kFloat32);
    const torch::Tensor y = loaded->forward(torch::ones({4, 3}, torch::kFloat32));
    EXPECT_EQ(y.sizes(), (torch::IntArrayRef{4, 1}));
    EXPECT_EQ(loaded[2]->as<torch::nn::Linear>()->bias.dim(), 0);
}

// The perceptrons' start: LibTorch's Xavier-uniform draw from its seeded
// generator, reached through the library.
// LibTorch's CPU allocator that finds no memory is memory running out; its
// other errors are runtime errors, without their backtrace.
TEST(NetworkLibrary, LibTorchErrorsAsTheProgramsOwn) {
    // Where a failed allocation does not throw, there is no error to translate, so the whole test
    // is skipped.
    if (!testing_support::kFailedAllocationsThrow) GTEST_SKIP() << testing_support::kNoFailedAllocations;
    using network::torch_call;
    // 2^40 doubles are 8 TiB, a request meant to fail at allocation.
    EXPECT_THROW(torch_call([] { return torch::empty({int64_t{1} << 40}, torch::kFloat64); }), MemoryError);
    try {
        // The inner sizes 3 and 2 do not match, so this fails on shape and not on memory.
        torch_call([] { return torch::ones({2, 3}).matmul(torch::ones({2, 3})); });
        ADD_FAILURE() << "no error";
    } catch (const MemoryError&) {
        ADD_FAILURE() << "a shape error as memory";
    } catch (const RuntimeError& e) {
        // LibTorch starts the backtrace part of its message with these words, so their absence
        // shows that it was cut off.
        EXPECT_EQ(e.message().find("Exception raised from"), std::string::npos) << e.message();
    }
}

TEST(NetworkLibrary, SeededXavierStart) {
    network::NetworkLibrary& lib = network::library();
    for (auto [rows, cols] : {std::pair<int64_t, int64_t>{1, 5}, {3, 4}}) {
        lib.manual_seed(0);
        const std::vector<float> drawn = lib.xavier_uniform(rows, cols);
        // Seeding again puts the generator back where the library's draw began, so both draws use
        // the same random numbers.
        torch::manual_seed(0);
        // The Xavier bound with gain 1: a 1x5 matrix gives sqrt(6 / 6) = 1, a 3x4 matrix sqrt(6 /
        // 7), about 0.926.
        const double a = std::sqrt(6.0 / static_cast<double>(rows + cols));
        const torch::Tensor want = torch::empty({rows, cols}, torch::kFloat32).uniform_(-a, a).contiguous();
        ASSERT_EQ(drawn.size(), static_cast<size_t>(rows * cols));
        EXPECT_EQ(std::memcmp(drawn.data(), want.data_ptr<float>(), drawn.size() * sizeof(float)), 0);
        // The next draw goes on with the stream.
        EXPECT_NE(lib.xavier_uniform(rows, cols), drawn);
    }
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    NetworkLayout layout;
    // 0.5, 0.25 and 1.0 are exact in float32 and float64 alike, so the weight comparison holds in
    // either type.
    layout.layers = {{LayerKind::Linear, 2, 1, {0.5, 0.25}, {1.0}}};
    layout.layers[0].scalar_bias = true;
    const std::string path = (dir.path() / "model.pt").string();
    lib.save_network(layout, path);
    const NetworkLayout back = lib.load_network(path);
    EXPECT_EQ(back.layers[0].weight, layout.layers[0].weight);
    EXPECT_TRUE(back.layers[0].scalar_bias);
}

TEST(NetworkFile, OnlyLinearAndReluNetworksConvert) {
    torch::nn::Sequential tanh_net(torch::nn::Linear(3, 2), torch::nn::Tanh(), torch::nn::Linear(2, 1));
    torch::nn::Sequential no_bias(torch::nn::Linear(torch::nn::LinearOptions(3, 1).bias(false)));
    torch::nn::Sequential mixed(torch::nn::Linear(3, 2), torch::nn::ReLU(), torch::nn::Linear(2, 1));
    // The weight stays float32 while the bias becomes float64, which sets off the check for mixed
    // types within one layer.
    mixed[2]->as<torch::nn::Linear>()->bias.set_data(torch::zeros({1}, torch::kFloat64));
    torch::nn::Sequential half(torch::nn::Linear(3, 1));
    // float16 is a floating type, yet NetworkDType has no counterpart that from_sequential could
    // report.
    half->to(torch::kFloat16);
    // Each module here is acceptable alone; the network is refused for its length.
    torch::nn::Sequential deep(torch::nn::Linear(3, 2), torch::nn::ReLU(), torch::nn::Linear(2, 2),
                               torch::nn::ReLU(), torch::nn::Linear(2, 1));
    for (const auto* net : {&tanh_net, &no_bias, &mixed, &half, &deep})
        EXPECT_THROW(from_sequential(*net), ValueError) << network_repr(*net);

    // network_repr also has to print networks that cannot be converted, since the failure messages
    // above use it.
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
