#include "engine/tools.h"

#include "frame/backendversion.h"
#include "frame/tool.h"
#include "state/export.h"
#include "state/get_model_info.h"
#include "state/toPythonPredictor.h"

namespace vgf::engine {

void register_engine_tools() {
    register_tool("backendversion", backendversion::run);
    register_tool("export", export_onnx::run);
    register_tool("get_model_info", get_model_info::run);
    register_tool("toPythonPredictor", toPythonPredictor::run);
}

}  // namespace vgf::engine
