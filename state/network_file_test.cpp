#include "state/network_file.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/errors.h"
#include "frame/test_support.h"
#include "state/network_test_support.h"
#include "state/network_torch.h"

namespace vgf {
namespace {

using testing_support::make_network;
using testing_support::read_file;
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

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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

TEST(NetworkFile, DocumentFormat) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    NetworkLayout layout;
    layout.dtype = NetworkDType::Float32;
    layout.layers = {{LayerKind::Linear, 2, 1, {0.5, static_cast<double>(0.1f)}, {-2.0}}};
    const std::string path = (dir.path() / "model.pt").string();
    write_network_file(path, layout);
    EXPECT_EQ(read_file(path),
              R"({"format": "veltrane-network", "version": 1, "dtype": "float32", "layers": [)"
              R"({"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[0.5, 0.10000000149011612]], "bias": [-2.0]}]})"
              "\n");

    // Written by hand: float32 values are taken as the network holds them.
    write_text(path,
               R"({"format": "veltrane-network", "version": 1, "dtype": "float32", "layers": [)"
               R"({"type": "Linear", "in_features": 2, "out_features": 2, "weight": [[0.1, 1], [2, 3]], "bias": [0.2, 0]},)"
               R"( {"type": "ReLU"}, {"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[1, 1]], "bias": [0]}]})");
    const NetworkLayout read = read_network_file(path);
    ASSERT_EQ(read.layers.size(), 3u);
    EXPECT_EQ(read.layers[0].weight, (std::vector<double>{static_cast<double>(0.1f), 1, 2, 3}));
    EXPECT_EQ(read.layers[0].bias, (std::vector<double>{static_cast<double>(0.2f), 0}));
    EXPECT_EQ(network_repr(read),
              "Sequential(\n"
              "  (0): Linear(in_features=2, out_features=2, bias=True)\n"
              "  (1): ReLU()\n"
              "  (2): Linear(in_features=2, out_features=1, bias=True)\n"
              ")");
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

TEST(NetworkFile, RefusesFilesThatHoldNoSuchNetwork) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string head = R"({"format": "veltrane-network", "version": 1, "dtype": "float64", "layers": )";
    const std::string lin_3_2 = R"({"type": "Linear", "in_features": 3, "out_features": 2, "weight": [[1, 2, 3], [4, 5, 6]], "bias": [1, 2]})";
    const std::string lin_2_1 = R"({"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[1, 2]], "bias": [1]})";
    const std::string relu = R"({"type": "ReLU"})";
    struct Case {
        const char* what;
        std::string content;  // empty: no file at all
        const char* error_type;
    } cases[] = {
        {"missing", "", "FileNotFoundError"},
        {"not JSON", "PK\x03\x04 archive", "ValueError"},
        {"not UTF-8", "{\"format\": \"\xff\"}", "ValueError"},
        {"a list", "[1, 2]", "ValueError"},
        {"other format", R"({"format": "other", "version": 1, "dtype": "float64", "layers": [)" + lin_2_1 + "]}",
         "ValueError"},
        {"newer version", R"({"format": "veltrane-network", "version": 2, "dtype": "float64", "layers": [)" + lin_2_1 + "]}",
         "ValueError"},
        {"unknown dtype", R"({"format": "veltrane-network", "version": 1, "dtype": "int8", "layers": [)" + lin_2_1 + "]}",
         "ValueError"},
        {"no layers", head + "[]}", "ValueError"},
        {"first layer ReLU", head + "[" + relu + ", " + lin_3_2 + ", " + lin_2_1 + "]}", "ValueError"},
        {"two layers", head + "[" + lin_3_2 + ", " + relu + "]}", "ValueError"},
        {"two Linear layers in a row", head + "[" + lin_3_2 + ", " + lin_2_1 + ", " + relu + "]}", "ValueError"},
        {"unknown layer type", head + "[" + lin_3_2 + ", {\"type\": \"Tanh\"}, " + lin_2_1 + "]}", "ValueError"},
        {"widths disagree", head + "[" + lin_3_2 + ", " + relu + ", " + lin_3_2 + "]}", "ValueError"},
        {"short weight row",
         head + R"([{"type": "Linear", "in_features": 3, "out_features": 2, "weight": [[1, 2, 3], [4, 5]], "bias": [1, 2]}]})",
         "ValueError"},
        {"missing weight row",
         head + R"([{"type": "Linear", "in_features": 3, "out_features": 2, "weight": [[1, 2, 3]], "bias": [1, 2]}]})",
         "ValueError"},
        {"long bias",
         head + R"([{"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[1, 2]], "bias": [1, 2]}]})",
         "ValueError"},
        {"no bias", head + R"([{"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[1, 2]]}]})",
         "ValueError"},
        {"text weight",
         head + R"([{"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[1, "2"]], "bias": [1]}]})",
         "ValueError"},
        {"zero width", head + R"([{"type": "Linear", "in_features": 0, "out_features": 1, "weight": [[]], "bias": [1]}]})",
         "ValueError"},
        {"negative width",
         head + R"([{"type": "Linear", "in_features": -2, "out_features": 1, "weight": [[1, 2]], "bias": [1]}]})",
         "ValueError"},
        {"fractional width",
         head + R"([{"type": "Linear", "in_features": 2.0, "out_features": 1, "weight": [[1, 2]], "bias": [1]}]})",
         "ValueError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir.path() / "model.pt").string();
        std::filesystem::remove(path);
        if (!c.content.empty()) write_text(path, c.content);
        try {
            read_network_file(path);
            ADD_FAILURE() << "no error";
        } catch (const PyError& e) {
            EXPECT_EQ(e.type_name(), c.error_type) << e.message();
            EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
        }
        EXPECT_THROW(load_network(path), PyError);
    }
    try {
        read_network_file((dir.path() / "absent.pt").string());
        ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + (dir.path() / "absent.pt").string() + "'");
    }
    EXPECT_THROW(read_network_file(dir.path().string()), IsADirectoryError);
}

TEST(NetworkFile, WritingRefusesBadLayoutsAndBadFolders) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = (dir.path() / "model.pt").string();
    NetworkLayout good;
    good.layers = {{LayerKind::Linear, 2, 1, {1, 2}, {3}}};
    write_network_file(path, good);
    const std::string before = read_file(path);

    NetworkLayout short_weight = good;
    short_weight.layers[0].weight.pop_back();
    NetworkLayer relu;
    relu.kind = LayerKind::ReLU;
    NetworkLayout relu_last = good;
    relu_last.layers.push_back(relu);
    NetworkLayout relu_first = good;
    relu_first.layers.insert(relu_first.layers.begin(), relu);
    for (const NetworkLayout* bad : {&short_weight, &relu_last, &relu_first}) {
        EXPECT_THROW(write_network_file(path, *bad), ValueError);
        EXPECT_THROW(to_sequential(*bad), ValueError);
    }
    EXPECT_EQ(read_file(path), before);  // the old file stays whole
    EXPECT_THROW(write_network_file((dir.path() / "no" / "model.pt").string(), good), FileNotFoundError);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"model.pt"});
}

TEST(NetworkFile, OnlyLinearAndReluNetworksConvert) {
    torch::nn::Sequential tanh_net(torch::nn::Linear(3, 2), torch::nn::Tanh(), torch::nn::Linear(2, 1));
    torch::nn::Sequential no_bias(torch::nn::Linear(torch::nn::LinearOptions(3, 1).bias(false)));
    torch::nn::Sequential mixed(torch::nn::Linear(3, 2), torch::nn::ReLU(), torch::nn::Linear(2, 1));
    mixed[2]->to(torch::kFloat64);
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
