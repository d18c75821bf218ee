// Small driver texts: the comment header of generated predictors, the
// decision-tree time estimate and the end of a measure-only run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vgf {
class ToolFailure;
}

namespace vgf::driver {

// The JSON value of an engine tool's output: the text from its first "{"
// decoded whole (JSONDecodeError when there is none or it does not decode).
nlohmann::ordered_json tool_json(const std::string& output);
// "TYPE: message" of a tool's error document ({"error_type": ..., "error_msg": ...}),
// as a user reads it; "" when `doc` is no such document.
std::string tool_error_text(const nlohmann::ordered_json& doc);
// A failed build or split as a user reads it: "TYPE: message" of the tool's
// error line, else the failure's own sentence.
std::string tool_failure_text(const ToolFailure& e);

// Three comment lines: version, invocation, total time and finish date (the
// last line without a line end). `start_time` is in seconds of the system clock.
std::string get_header(double start_time, const std::vector<std::string>& sysargs);
// A command word made safe for one comment line: control characters and bytes
// that are not UTF-8 written as \n, \r, \t or \xNN.
std::string comment_safe_word(const std::string& word);
// The current system clock reading in seconds.
double clock_seconds();

// The coarse decision-tree time estimate for a number of instances.
std::string time_estimate(int64_t n_instances);
// Stores verb + "_time_estimate" in the session's `estimate_decision_tree`.
void estimateMETime(int64_t n_instances, const std::string& verb = "prime");
// Ends a -measureonly run normally (throws VeltraneExit).
[[noreturn]] void finish_measure_only();

}  // namespace vgf::driver
