// The network model file (model.pt): a small feed-forward network stored as its
// parameters plus a layout record, in a JSON document. Two shapes exist:
// Linear -> ReLU -> Linear, and a single Linear layer. Torch-free; the LibTorch
// side is in network/network_torch.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vgf {

enum class LayerKind { Linear, ReLU };

enum class NetworkDType { Float32, Float64 };

struct NetworkLayer {
    LayerKind kind = LayerKind::Linear;
    // Linear only: weight is out_features x in_features, row-major; bias has out_features entries.
    int64_t in_features = 0;
    int64_t out_features = 0;
    std::vector<double> weight;
    std::vector<double> bias;
    // Linear only: the element type of this layer's parameters when it differs
    // from the network's; a bias of one value held without a dimension.
    std::optional<NetworkDType> dtype;
    bool scalar_bias = false;
};

struct NetworkLayout {
    NetworkDType dtype = NetworkDType::Float32;
    std::vector<NetworkLayer> layers;

    // The element type of layer i: its own, else the network's.
    NetworkDType dtype_of(size_t i) const { return layers[i].dtype.value_or(dtype); }

    // Width of the first layer's input and of the last layer's output (0 when empty).
    int64_t in_features() const;
    int64_t out_features() const;
};

// "float32" / "float64"; dtype_from_name throws ValueError for other names.
std::string dtype_name(NetworkDType dtype);
NetworkDType dtype_from_name(std::string_view name);

// Throws ValueError unless the layout is Linear, or Linear -> ReLU -> Linear, with
// positive sizes that agree with each other and with the parameter counts (a
// scalar bias only on a layer of one output).
void check_network_layout(const NetworkLayout& layout);

// Reads a network model file: only the expected keys; a layer may name its own
// "dtype", and a bias written as a bare number is a scalar bias. A missing or unreadable file gives the OSError of
// its errno (FileNotFoundError, ...); a file that does not hold such a network
// gives ValueError. Float32 parameters come back rounded to float32.
NetworkLayout read_network_file(const std::string& path);

// Checks the layout and writes it through a temporary file in the same folder,
// renamed into place.
void write_network_file(const std::string& path, const NetworkLayout& layout);

// The document that write_network_file writes, and its reading as in
// read_network_file, with `where` naming the source in its ValueError.
nlohmann::ordered_json network_document(const NetworkLayout& layout);
NetworkLayout network_from_document(const nlohmann::ordered_json& doc, const std::string& where);

// The host's printed form of the network:
// "Sequential(\n  (0): Linear(in_features=12, out_features=5, bias=True)\n  (1): ReLU()\n ...)".
std::string network_repr(const NetworkLayout& layout);


}  // namespace vgf
