/*
 * Fills the tool registry by pairing each command name with the run function of its tool. Once
 * this has been called, run_tool can find a tool by its name, as the test fixture does after its
 * own set-up call.
 */
#include "engine/tools.h"

#include "engine/split/attribute_rank.h"
#include "engine/builders/network_builder.h"
#include "engine/meters/bias_meter.h"
#include "engine/builders/threshold_builder.h"
#include "engine/builders/svm_builder.h"
#include "engine/capacity/datameter_tool.h"
#include "engine/builders/ridge_builder.h"
#include "engine/builders/forest_builder.h"
#include "engine/meters/model_meter.h"
#include "engine/meters/model_print.h"
#include "engine/estimators/build_time.h"
#include "engine/estimators/rigor_time.h"
#include "engine/estimators/priming_time.h"
#include "engine/split/split_tool.h"
#include "engine/meters/system_meter.h"
#include "engine/priming/priming_tool.h"
#include "engine/builders/rigor_tool.h"
#include "frame/backendversion.h"
#include "frame/tool.h"
#include "engine/conversions/onnx_export_tool.h"
#include "engine/conversions/model_info_tool.h"
#include "engine/conversions/predictor_tool.h"

namespace vgf::engine {

// The string is the name callers use, and it can differ from the namespace behind it: "export"
// leads to export_onnx and "train_pytorch_sigmoid" to priming. Renaming a string therefore breaks
// callers even though the code still compiles.
void register_engine_tools() {
    register_tool("attribute_select", attribute_select::run);
    // The lambda offers exactly the two parameters args and io. A function pointer does not carry
    // default arguments, so a run function with further defaulted parameters can be registered
    // only through such a wrapper.
    register_tool("autosizing_thermal_NN", [](const std::vector<std::string>& args, ToolIO& io) {
        autosizing::run(args, io);
    });
    register_tool("backendversion", backendversion::run);
    register_tool("bias_meter", bias_meter::run);
    register_tool("buildMEClassifier", buildMEClassifier::run);
    register_tool("buildSVM", build_svm::run);
    register_tool("capacity", capacity::run);
    register_tool("export", export_onnx::run);
    register_tool("get_model_info", get_model_info::run);
    register_tool("linear_regression", linear_regression::run);
    register_tool("measured_xgboost", measured_xgboost::run);
    register_tool("model_meter_pt", model_meter::run);
    register_tool("printmodel_pt", printmodel::run);
    register_tool("predict_build_time", [](const std::vector<std::string>& args, ToolIO& io) {
        predict_build_time::run(args, io);
    });
    register_tool("predict_rigor_time", [](const std::vector<std::string>& args, ToolIO& io) {
        predict_rigor_time::run(args, io);
    });
    register_tool("predict_sgd_time", [](const std::vector<std::string>& args, ToolIO& io) {
        predict_sgd_time::run(args, io);
    });
    // The split tool catches its ordinary failures itself, but errors from parsing its arguments
    // leave run directly.
    register_tool("split_trainval", split_trainval::run);
    register_tool("system_meter", system_meter::run);
    register_tool("toPythonPredictor", toPythonPredictor::run);
    register_tool("train_pytorch_sigmoid", [](const std::vector<std::string>& args, ToolIO& io) {
        priming::run(args, io);
    });
    register_tool("train_rigor", train_rigor::run);
}

}  // namespace vgf::engine
