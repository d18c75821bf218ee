// Every engine tool as a program of its own: vgf-tool NAME WORDS...
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/tools.h"
#include "frame/context.h"
#include "frame/tool.h"

int main(int argc, char** argv) {
    vgf::FrameContext frame;  // holds the tool registry
    vgf::engine::register_engine_tools();
    vgf::ToolIO io{std::cout, std::cerr};
    const std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "vgf-tool";
    return vgf::run_multi_call(prog, std::vector<std::string>(argv + 1, argv + argc), io);
}
