// The name of the file that receives the chosen predictor.
#pragma once

#include <string>

namespace vgf::driver {

// Validates the -o name for the requested output form and warns before an
// existing entry (other than "a.py") is overwritten without -y. Returns the
// name unchanged; refused names end the run with code 45 or 46.
std::string calculate_outputfile(const std::string& args_output, bool safe_overwrite, bool args_onnx,
                                 const std::string& args_language);

}  // namespace vgf::driver
