/*
 * Helpers for tools that keep a state file beside their data: a log banner, opening the state,
 * adding and clearing its training errors, and declaring shared positional arguments. Changes to
 * the errors follow one path: load, change, save.
 */
#include "engine/tool_state.h"

#include <filesystem>

namespace vgf::engine {

void log_banner(logging::Logger& log, const std::string& title, int level) {
    const std::string rule(100, '#');
    log.log(level, rule);
    log.log(level, std::string(50, ' ') + title);
    log.log(level, rule);
}

stxstate::STXModel open_state(const std::string& state_path) {
    stxstate::STXModel stx(state_path);
    if (std::filesystem::exists(state_path)) stx.load();
    return stx;
}

void record_training_error(const std::string& state_path) {
    stxstate::STXModel stx = open_state(state_path);
    stx["errors"].append("training_error");
    stx.save();
}

void clear_training_errors(const std::string& state_path) {
    // Returning here keeps a missing state file missing; saving a fresh state would create it.
    if (!std::filesystem::exists(state_path)) return;
    stxstate::STXModel stx(state_path);
    stx.load();
    // Only an empty list counts as nothing to clear; a value of another type is replaced by an
    // empty list and saved.
    if (stx["errors"].is_list() && stx["errors"].size() == 0) return;
    stx.set("errors", PyValue::list());
    stx.save();
}

void add_data_file_arguments(argparse::ArgumentParser& parser) {
    parser.add_argument(
        {.flags = {"TRAININGFILE"}, .help = "Cleaned training data as CSV (produced by Syntaria(tm))"});
    parser.add_argument({.flags = {"VALFILE"}, .help = "Cleaned validation data as CSV (produced by Syntaria(tm))"});
}

void add_model_file_arguments(argparse::ArgumentParser& parser) {
    parser.add_argument(
        {.flags = {"MODELFILE"}, .help = "Filename of model to save to (by default saves as Python)"});
    add_data_file_arguments(parser);
}

}  // namespace vgf::engine
