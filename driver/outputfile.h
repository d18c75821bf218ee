// The name of the file that receives the chosen predictor.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vgf::driver {

// Validates the -o name for the requested output form and warns before an
// existing entry (other than "a.py") is overwritten without -y. Returns the
// name unchanged; refused names end the run with code 45 or 46.
std::string calculate_outputfile(const std::string& args_output, bool safe_overwrite, bool args_onnx,
                                 const std::string& args_language);

// Refuses a -json file that is one of the input tables (or the table a ".gz"
// input unpacks into): the same file by device and inode, through any path or
// link, or the same path when one of them does not exist yet. Ends the run
// with 63 before anything is written.
void check_json_target(const std::optional<std::string>& args_json, const std::vector<std::string>& args_input);

}  // namespace vgf::driver
