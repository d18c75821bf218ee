// The class map text, the -nc class-count check and the candidate model list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vgf::driver {

// The class map text: "{}", the -cm text as typed, or - when the cleaning made
// a remapping - the remapping as the host prints a dict ("{'a': 0, 'b': 1}").
// Records the run's class mapping as the session key class_mapping.
std::string process_classmap(const std::string& args_classmapping, const nlohmann::ordered_json& remapping);

// Ends the run with code 51 (after printing the data meter section) when -nc
// is positive and differs from the class count of the cleaned data.
void check_args_nclasses(int64_t args_nclasses, int64_t n_classes);

// The model codes to build, in order: the forced one, LR for regression, else
// the classifiers with the data meter's recommendation first (RF dropped
// without the forest library). Recorded as the session key algorithms.
std::vector<std::string> calculate_algorithms(const std::optional<std::string>& force_model,
                                              const std::string& algorithm_type);

}  // namespace vgf::driver
