/*
 * Converts networks between the plain NetworkLayout, whose values are doubles, and a
 * torch::nn::Sequential with float32 or float64 parameters. Loading reads the file into a layout
 * and builds modules from it; saving reads the modules back into a layout and writes that. Both
 * directions run check_network_layout, before building and after reading, so neither hands on a
 * layout it refuses. The printed form stands apart and also accepts modules that the conversion
 * rejects.
 */
#include "network/network_torch.h"

#include <ATen/CPUGeneratorImpl.h>

#include "frame/errors.h"

namespace vgf {

namespace {

torch::Dtype torch_dtype(NetworkDType dtype) {
    return dtype == NetworkDType::Float32 ? torch::kFloat32 : torch::kFloat64;
}

// Parameters of a module as doubles on the CPU, row-major.
std::vector<double> values_of(const torch::Tensor& t) {
    // Widening float32 to double is exact, so a later narrowing gives the same value back. The
    // tensor is kept in a local because the pointer below refers to its memory.
    const torch::Tensor d = t.detach().to(torch::kCPU, torch::kFloat64).contiguous();
    const double* p = d.data_ptr<double>();
    return std::vector<double>(p, p + d.numel());
}

// Linear's constructor draws its initial weights from the default generator; a
// loaded network must not move the random stream, so its state is put back.
class KeepRandomState {
public:
    KeepRandomState() : gen_(at::detail::getDefaultCPUGenerator()) {
        // The lock covers the read alone: Linear's own draws take the same mutex, so holding it
        // for the object's lifetime would deadlock.
        std::lock_guard lock(gen_.mutex());
        state_ = gen_.get_state();
    }
    ~KeepRandomState() {
        std::lock_guard lock(gen_.mutex());
        // gen_ is a handle to the default generator, not a copy, so this rewinds the program's
        // stream. As a destructor it also runs when building a layer throws.
        gen_.set_state(state_);
    }
    KeepRandomState(const KeepRandomState&) = delete;
    KeepRandomState& operator=(const KeepRandomState&) = delete;

private:
    at::Generator gen_;
    torch::Tensor state_;
};

}  // namespace

torch::nn::Sequential to_sequential(const NetworkLayout& layout) {
    // Must come first: from_blob below reads as many doubles as the shape asks for and cannot know
    // the vector's length.
    check_network_layout(layout);
    const auto as_double = torch::TensorOptions().dtype(torch::kFloat64);
    KeepRandomState keep;
    // The parameters require gradients, and autograd refuses an in-place copy_ into such a leaf
    // while gradients are on.
    torch::NoGradGuard no_grad;
    torch::nn::Sequential net;
    for (size_t i = 0; i < layout.layers.size(); ++i) {
        const NetworkLayer& l = layout.layers[i];
        if (l.kind == LayerKind::ReLU) {
            net->push_back(torch::nn::ReLU());
            continue;
        }
        torch::nn::Linear linear(torch::nn::LinearOptions(l.in_features, l.out_features).bias(true));
        // Convert before copying. Values written into the default float32 parameters and widened
        // afterwards would lose bits, so a float64 layer's 0.1 would come back as about
        // 0.100000001.
        linear->to(torch_dtype(layout.dtype_of(i)));
        // from_blob borrows the layout's memory and copy_ only reads it, hence the const_cast. The
        // shape is outputs by inputs: 12 inputs and 5 outputs take 60 values, the first 12 feeding
        // output 0.
        linear->weight.copy_(torch::from_blob(const_cast<double*>(l.weight.data()),
                                              {l.out_features, l.in_features}, as_double));
        linear->bias.copy_(
            torch::from_blob(const_cast<double*>(l.bias.data()), {l.out_features}, as_double));
        // One value without a dimension; the layer's sum broadcasts it.
        if (l.scalar_bias) linear->bias.set_data(linear->bias.detach().reshape({}).clone());
        net->push_back(linear);
    }
    return net;
}

NetworkLayout from_sequential(const torch::nn::Sequential& net) {
    NetworkLayout layout;
    bool dtype_known = false;
    for (size_t i = 0; i < net->size(); ++i) {
        const std::shared_ptr<torch::nn::Module> module = net->ptr(i);
        const std::string where = "layer " + std::to_string(i) + " ";
        NetworkLayer layer;
        if (std::dynamic_pointer_cast<torch::nn::ReLUImpl>(module)) {
            layer.kind = LayerKind::ReLU;
        } else if (auto linear = std::dynamic_pointer_cast<torch::nn::LinearImpl>(module)) {
            if (!linear->bias.defined()) throw ValueError(where + "has no bias");
            NetworkDType dtype;
            switch (linear->weight.scalar_type()) {
                case torch::kFloat32: dtype = NetworkDType::Float32; break;
                case torch::kFloat64: dtype = NetworkDType::Float64; break;
                default:
                    throw ValueError(where + "holds parameters of type " +
                                     std::string(c10::toString(linear->weight.scalar_type())));
            }
            if (linear->bias.scalar_type() != linear->weight.scalar_type())
                throw ValueError(where + "mixes parameter types");
            // The first layer's type is the network's; a later layer of another
            // type names its own.
            if (!dtype_known) layout.dtype = dtype;
            else if (dtype != layout.dtype) layer.dtype = dtype;
            // With a float64 first layer and a float32 last one, layout.dtype is Float64 and just
            // the last layer gets a dtype of its own.
            dtype_known = true;
            layer.kind = LayerKind::Linear;
            layer.in_features = linear->options.in_features();
            layer.out_features = linear->options.out_features();
            // A bias without a dimension counts as scalar for one output only; with two outputs it
            // fails the size test below.
            layer.scalar_bias = linear->bias.dim() == 0 && layer.out_features == 1;
            // Options and tensors can disagree, since a parameter's data can be replaced after
            // construction.
            if (linear->weight.sizes() != torch::IntArrayRef{layer.out_features, layer.in_features} ||
                (!layer.scalar_bias && linear->bias.sizes() != torch::IntArrayRef{layer.out_features}))
                throw ValueError(where + "has parameters of the wrong size");
            layer.weight = values_of(linear->weight);
            layer.bias = values_of(linear->bias);
        } else {
            throw ValueError(where + "is " + module->name() + ", expected Linear or ReLU");
        }
        layout.layers.push_back(std::move(layer));
    }
    // The loop judges modules one at a time; their number and order are judged here. Linear, ReLU,
    // Linear, ReLU, Linear passes the loop and is refused at this point.
    check_network_layout(layout);
    return layout;
}

torch::nn::Sequential load_network(const std::string& path) {
    return to_sequential(read_network_file(path));
}

void save_network(const torch::nn::Sequential& net, const std::string& path) {
    write_network_file(path, from_sequential(net));
}

std::string network_repr(const torch::nn::Sequential& net) {
    if (net->size() == 0) return "Sequential()";
    std::string text = "Sequential(\n";
    for (size_t i = 0; i < net->size(); ++i) {
        const std::shared_ptr<torch::nn::Module> module = net->ptr(i);
        text += "  (" + std::to_string(i) + "): ";
        if (auto linear = std::dynamic_pointer_cast<torch::nn::LinearImpl>(module)) {
            text += "Linear(in_features=" + std::to_string(linear->options.in_features()) +
                    ", out_features=" + std::to_string(linear->options.out_features()) +
                    ", bias=" + (linear->options.bias() ? "True" : "False") + ")";
        } else if (auto relu = std::dynamic_pointer_cast<torch::nn::ReLUImpl>(module)) {
            text += relu->options.inplace() ? "ReLU(inplace=True)" : "ReLU()";
        } else {
            std::string name = module->name();
            // Drops the 11 characters of the namespace and then the Impl suffix:
            // torch::nn::TanhImpl prints as Tanh().
            if (name.rfind("torch::nn::", 0) == 0) name = name.substr(11);
            if (name.size() > 4 && name.ends_with("Impl")) name.resize(name.size() - 4);
            text += name + "()";
        }
        text += "\n";
    }
    return text + ")";
}

}  // namespace vgf
