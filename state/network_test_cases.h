// Network model files and layouts that the file side refuses, shared by the
// tests of the file reader and of the LibTorch side. Tests only.
#pragma once

#include <string>
#include <vector>

#include "state/network_file.h"

namespace vgf::testing_support {

// One file the reader must refuse. `what` labels the case in the test output, and `error_type` is
// the Python exception name to compare with PyError::type_name().
struct BadNetworkFile {
    const char* what;
    std::string content;  // empty: no file at all
    const char* error_type;
};

// Builds the cases by joining JSON fragments, so each entry shows little more than the part that
// is wrong. Only the case without a file expects FileNotFoundError; content that can be read but
// is not acceptable gives ValueError.
inline std::vector<BadNetworkFile> bad_network_files() {
    // Stops just before the layer list, so each case that uses it supplies the list and the
    // closing brace of the document.
    const std::string head = R"({"format": "veltrane-network", "version": 1, "dtype": "float64", "layers": )";
    // Weights hold one row per output: 2 rows of 3 numbers here, with 2 biases. Followed by a ReLU
    // and lin_2_1 the widths agree, 3 to 2 to 1; ending with lin_3_2 again feeds 2 values into 3
    // inputs, which is the "widths disagree" case.
    const std::string lin_3_2 = R"({"type": "Linear", "in_features": 3, "out_features": 2, "weight": [[1, 2, 3], [4, 5, 6]], "bias": [1, 2]})";
    const std::string lin_2_1 = R"({"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[1, 2]], "bias": [1]})";
    const std::string relu = R"({"type": "ReLU"})";
    // The width cases cover zero, a negative number and 2.0, which is refused although its value
    // is whole: a width must be written as a JSON integer.
    return {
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
}

// Layouts of the wrong shape: a short weight, ReLU last, ReLU first.
inline std::vector<NetworkLayout> bad_network_layouts() {
    // A valid layout of 2 inputs and 1 output, hence 2 weights and 1 bias. Each bad layout is a
    // copy of it with a single change, so a refusal can be traced to that change.
    NetworkLayout good;
    good.layers = {{LayerKind::Linear, 2, 1, {1, 2}, {3}}};
    NetworkLayout short_weight = good;
    // Leaves 1 weight where 2 x 1 = 2 are needed.
    short_weight.layers[0].weight.pop_back();
    // A ReLU has no weights or widths to fill in, so the kind is all that is set.
    NetworkLayer relu;
    relu.kind = LayerKind::ReLU;
    NetworkLayout relu_last = good;
    relu_last.layers.push_back(relu);
    NetworkLayout relu_first = good;
    relu_first.layers.insert(relu_first.layers.begin(), relu);
    return {short_weight, relu_last, relu_first};
}

}  // namespace vgf::testing_support
