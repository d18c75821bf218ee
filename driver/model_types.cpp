/*
 * Defines the model codes that -f is checked against, in total and by problem type.
 */
#include "driver/model_types.h"

namespace vgf::driver {

const std::vector<std::string> CLASSIFICATION_MODEL_TYPES{"SVM", "DT", "RF", "NN"};
const std::vector<std::string> REGRESS_MODEL_TYPES{"LR"};
const std::vector<std::string> ALL_MODEL_TYPES{"SVM", "DT", "RF", "NN", "LR"};

}  // namespace vgf::driver
