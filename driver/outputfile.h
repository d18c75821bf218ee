// The name of the file that receives the chosen predictor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/options.h"

namespace vgf::driver {

// Validates the -o name for the requested output form and warns before an
// existing file (other than "a.py") is overwritten without -y. Returns the
// name unchanged; refused names end the run with code 45 or 46, as does an
// output that cannot be written (its folder, or the file when it exists); one
// whose new file the system refuses all the same ends it with 74.
std::string calculate_outputfile(const std::string& args_output, bool safe_overwrite, bool args_onnx,
                                 const std::string& args_language);

// Refuses a -json file that is one of the input tables (or the table a ".gz"
// input unpacks into): the same file by device and inode, through any path or
// link, or the same path when one of them does not exist yet. Ends the run
// with 63 before anything is written.
void check_json_target(const std::optional<std::string>& args_json, const std::vector<std::string>& args_input);

// The files a clean-only run writes instead of a predictor: the clean file
// and its state file, in the current folder.
std::vector<std::string> cleanonly_outputs();

// Ends the run (46, 74) as calculate_outputfile does when one of the
// cleanonly_outputs() could not be written.
void check_cleanonly_outputs();

// The checks of every output name of the run (-o and the ONNX source made
// from it, or the cleanonly_outputs() of a clean-only run; -json) before
// anything is read or built: -json over an input as check_json_target; then
// code 46 for a name or component too long, for a socket (a path or link that
// leads to one), for two outputs that are the same file (unless both are
// streams), and for an output other than -json that is an input table (any
// name, link or hard link).
void check_output_names(const Args& args);

}  // namespace vgf::driver
