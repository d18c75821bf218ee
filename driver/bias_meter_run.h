// The bias measurement of a candidate's predictor under -biasmeter.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vgf::driver {

using Json = nlohmann::ordered_json;

// Runs the bias meter on the model's own predictor file and returns its
// document with `algorithm` set to the model code: {"error": "bias out decode
// error"} (and a warning) when the output does not decode, nullopt when it is
// empty. A tool error line comes back as the document, with a warning.
std::optional<Json> create_bias_meter(const std::string& outputfile, const std::string& algorithm);

// Keeps a candidate's bias document in the session ("bias_meter_" + code) and,
// above verbosity 1, as the interim `bias_meter` with its printed line.
void record_bias_meter(const std::string& algorithm, const std::optional<Json>& result);

}  // namespace vgf::driver
