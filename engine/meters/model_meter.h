// The model meter tool `model_meter_pt`: the capacity of a saved network in bits
// and its bits per trainable parameter, as two text lines or one JSON line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/tool.h"
#include "state/network_file.h"
#include "engine/network_library.h"

namespace vgf::model_meter {

struct Measurement {
    int64_t model_cap = 0;
    std::vector<int64_t> layer_capacities;
    network::ParameterReport parameters;
    std::vector<std::string> layer_shapes;  // "(in, out)" per top-level module that is not a ReLU
    // model_cap / the parameter count; ZeroDivisionError without parameters.
    double efficiency() const;
};

Measurement measure(const NetworkLayout& layout, const network::ParameterReport& parameters);

// {"model_capacity":37.0, "architecture_efficiency":1.0}
std::string json_line(const Measurement& m);

// The tool: MODELFILE [-json]. A failure prints the tool error line and ends
// with status -1.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::model_meter
