#include "engine/tools.h"

#include "engine/attribute_select.h"
#include "engine/autosizing_thermal_NN.h"
#include "engine/bias_meter.h"
#include "engine/buildMEClassifier.h"
#include "engine/buildSVM.h"
#include "engine/capacity.h"
#include "engine/linear_regression.h"
#include "engine/measured_xgboost.h"
#include "engine/model_meter_pt.h"
#include "engine/printmodel_pt.h"
#include "engine/predict_build_time.h"
#include "engine/predict_rigor_time.h"
#include "engine/predict_sgd_time.h"
#include "engine/split_trainval.h"
#include "engine/system_meter.h"
#include "engine/train_pytorch_sigmoid.h"
#include "engine/train_rigor.h"
#include "frame/backendversion.h"
#include "frame/tool.h"
#include "state/export.h"
#include "state/get_model_info.h"
#include "state/toPythonPredictor.h"

namespace vgf::engine {

void register_engine_tools() {
    register_tool("attribute_select", attribute_select::run);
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
    register_tool("split_trainval", split_trainval::run);
    register_tool("system_meter", system_meter::run);
    register_tool("toPythonPredictor", toPythonPredictor::run);
    register_tool("train_pytorch_sigmoid", [](const std::vector<std::string>& args, ToolIO& io) {
        priming::run(args, io);
    });
    register_tool("train_rigor", train_rigor::run);
}

}  // namespace vgf::engine
