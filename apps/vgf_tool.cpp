// Every engine tool as a program of its own: vgf-tool NAME WORDS...
// The operation server starts its tools as vgf-tool --confine=LIMITS NAME WORDS...:
// predictor code the tool runs is then confined (see frame/confine.h).
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/tools.h"
#include "frame/confine.h"
#include "frame/context.h"
#include "frame/tool.h"

int main(int argc, char** argv) {
    const std::string confine_word = vgf::confine::kToolWord;
    // While the program has one thread: its run folders are mounted in a
    // namespace of its own and go with it. Where the system refuses, a run
    // folder says why.
    if (argc > 1 && std::string(argv[1]).rfind(confine_word, 0) == 0) {
        try {
            vgf::confine::own_mounts();
        } catch (const vgf::confine::ConfinementError&) {
        }
    }
    vgf::FrameContext frame;  // holds the tool registry
    vgf::engine::register_engine_tools();
    vgf::ToolIO io{std::cout, std::cerr};
    const std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "vgf-tool";
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!words.empty() && words[0].rfind(confine_word, 0) == 0) {
        try {
            frame.confinement = vgf::confine::parse(words[0].substr(confine_word.size()));
        } catch (const std::exception& e) {
            std::cerr << prog << ": " << e.what() << '\n';
            return 2;
        }
        words.erase(words.begin());
    }
    return vgf::run_multi_call(prog, words, io);
}
