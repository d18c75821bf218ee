#include "engine/tools.h"

#include "frame/backendversion.h"
#include "frame/tool.h"

namespace vgf::engine {

void register_engine_tools() {
    register_tool("backendversion", backendversion::run);
}

}  // namespace vgf::engine
