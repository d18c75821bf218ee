// Every engine tool as a program of its own: vgf-tool NAME WORDS...
#include <iostream>
#include <string>
#include <vector>

#include "engine/tools.h"
#include "frame/tool.h"

int main(int argc, char** argv) {
    vgf::set_program_name(argv[0]);
    vgf::engine::register_engine_tools();
    if (argc < 2 || !vgf::find_tool(argv[1])) {
        std::cerr << "usage: vgf-tool NAME WORDS...\n";
        if (argc >= 2) std::cerr << "vgf-tool: error: no tool named " << argv[1] << '\n';
        std::cerr << "tools:";
        for (const auto& name : vgf::tool_names()) std::cerr << ' ' << name;
        std::cerr << '\n';
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    vgf::ToolIO io{std::cout, std::cerr};
    return vgf::run_tool(argv[1], args, io).status;
}
