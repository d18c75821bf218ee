// The table of engine tools, by command name.
#pragma once

namespace vgf::engine {

// Registers every engine tool with the tool registry; safe to call more than once.
void register_engine_tools();

}  // namespace vgf::engine
