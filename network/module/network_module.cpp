// Entry point of the network library (libvgf_network.so), opened by
// engine/network_library.cpp on first use.
#include <torch/torch.h>

#include "network/network_torch.h"
#include "network/onnx_graph.h"
#include "network/priming_torch.h"
#include "network/torch_error.h"
#include "engine/network_library.h"

namespace vgf::network {
namespace {

// Moves the network to the device in double precision, runs one row of zeros
// through it (as a trace would), writes the ONNX graph and returns its listing.
std::string export_sequential(torch::nn::Sequential net, const std::string& onnx_file) {
    const torch::Device device =
        torch::cuda::is_available() ? torch::Device(torch::kCUDA, 0) : torch::Device(torch::kCPU);
    // Sequential is a shared handle, so these conversions change the caller's modules too; both
    // callers pass a network built just for this call. Going to float64 also brings layers of
    // differing types to one type, which the forward pass below needs.
    net->to(device);
    net->to(torch::kFloat64);
    // The module at index 0 must be a Linear, since it gives the width of the example row: a
    // network of 12 inputs gets a 1x12 tensor.
    const int64_t in_features = net->ptr(0)->as<torch::nn::Linear>()->options.in_features();
    const torch::Tensor example =
        torch::zeros({1, in_features}, torch::TensorOptions().dtype(torch::kFloat64).device(device));
    {
        torch::NoGradGuard no_grad;
        // The result is dropped; a network that cannot run throws here, before the ONNX file is
        // written.
        net->forward(example);
    }
    // After the conversion above, from_sequential reports Float64 whatever type the model file
    // held.
    const onnx::ModelProto model = export_onnx::build_model(from_sequential(net));
    export_onnx::write_model(model, onnx_file);
    return export_onnx::describe_graph(model);
}

// Every entry point passes LibTorch's errors on without their backtrace.
class TorchNetworkLibrary final : public NetworkLibrary {
public:
    std::string export_onnx(const std::string& model_file, const std::string& onnx_file) override {
        // The vgf:: prefix is needed: plain load_network would find the member below, which
        // returns a NetworkLayout.
        return torch_call([&] { return export_sequential(vgf::load_network(model_file), onnx_file); });
    }

    std::string export_onnx_network(const NetworkLayout& layout, const std::string& onnx_file) override {
        return torch_call([&] { return export_sequential(to_sequential(layout), onnx_file); });
    }

    void manual_seed(uint64_t seed) override {
        torch_call([&] { torch::manual_seed(seed); });
    }

    std::vector<float> xavier_uniform(int64_t rows, int64_t cols) override {
        return torch_call([&] {
            torch::NoGradGuard no_grad;
            torch::Tensor t = torch::empty({rows, cols}, torch::TensorOptions().dtype(torch::kFloat32));
            torch::nn::init::xavier_uniform_(t, 1.0);
            t = t.contiguous();
            // The values are copied out row by row because the tensor's memory goes when the
            // lambda returns.
            const float* p = t.data_ptr<float>();
            return std::vector<float>(p, p + t.numel());
        });
    }

    void save_network(const NetworkLayout& layout, const std::string& path) override {
        torch_call([&] { vgf::save_network(to_sequential(layout), path); });
    }

    NetworkLayout load_network(const std::string& path) override {
        return torch_call([&] { return from_sequential(vgf::load_network(path)); });
    }

    std::unique_ptr<NetworkTrainer> trainer(const NetworkLayout& layout, const TrainerSettings& settings,
                                            TrainerTable train, TrainerTable val) override {
        return priming_torch::make_trainer(layout, settings, std::move(train), std::move(val));
    }

    ParameterReport parameters(const NetworkLayout& layout) override {
        return torch_call([&] { return priming_torch::parameter_report(*to_sequential(layout)); });
    }

    void set_debug_log(std::function<void(const std::string&)> log) override {
        // Without network:: this would call itself without end.
        network::set_debug_log(std::move(log));
    }
};

}  // namespace
}  // namespace vgf::network

extern "C" vgf::network::NetworkLibrary* vgf_network_library() {
    // One instance, built on the first call and shared by later ones; callers borrow the pointer
    // and must not delete it.
    static vgf::network::TorchNetworkLibrary library;
    return &library;
}
