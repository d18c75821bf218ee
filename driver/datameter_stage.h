// The data meter stage and the ranking warning.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vgf::driver {

void run_data_meter(int64_t effort, const std::string& clean_file);
void check_attribute_rank(const nlohmann::ordered_json& attribute_rank);

// Estimates how long building (with `numseeds` seeds) and priming the network
// take on train.csv and val.csv, and merges the seconds into the session's
// estimate_neural_net as estimate_build_secs and estimate_priming_sec. An
// estimate that fails is left out.
void estimate_network_time(int64_t numseeds);

}  // namespace vgf::driver
