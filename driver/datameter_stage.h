// The data meter stage and the ranking warning.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vgf::driver {

void run_data_meter(int64_t effort, const std::string& clean_file);
void check_attribute_rank(const nlohmann::ordered_json& attribute_rank);

}  // namespace vgf::driver
