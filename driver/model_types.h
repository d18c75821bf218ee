// The model types a run can build, and the effort and seed counts of its builds.
#pragma once

#include <string>
#include <vector>

namespace vgf::driver {

extern const std::vector<std::string> CLASSIFICATION_MODEL_TYPES;  // SVM DT RF NN
extern const std::vector<std::string> REGRESS_MODEL_TYPES;         // LR
extern const std::vector<std::string> ALL_MODEL_TYPES;             // SVM DT RF NN LR

inline constexpr int MAXEFFORT = 100;
inline constexpr int numseeds = 2;

}  // namespace vgf::driver
