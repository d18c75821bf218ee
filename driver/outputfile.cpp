#include "driver/outputfile.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "driver/dataset.h"
#include "driver/intake.h"
#include "driver/startup.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/log.h"

namespace vgf::driver {

namespace {

bool ends_with(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_stream_name(const std::string& name) {
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "stdout" || lower == "stderr";
}

// The tables a run reads: each input word that is no address, and the table a
// ".gz" word unpacks into.
std::vector<std::string> input_tables(const std::vector<std::string>& args_input) {
    std::vector<std::string> tables;
    for (const auto& word : args_input) {
        if (word.find("://") != std::string::npos) continue;
        tables.push_back(word);
        if (ends_with(word, ".gz")) tables.push_back(gunzip_target_name(word));
    }
    return tables;
}

// A path or one of its components is longer than the file system takes.
bool name_too_long(const std::string& path) {
    if (path.size() >= PATH_MAX) return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash - start > NAME_MAX) return true;
        start = slash + 1;
    }
    return false;
}

struct Output {
    std::string option, name;
    bool stream;
};

// Ends the run (46) when `name` could not be written: a folder, a folder that
// does not exist, or no permission. A stream is written in place; a file needs
// its folder (for the new file renamed over it) and, when it exists, its own
// permission. The new file is then made and dropped, as the writer makes it:
// a folder that takes none though permission allows (one removed, /proc,
// /sys) ends the run (74) with the writer's error.
void require_writable(const std::string& name) {
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec))
        log::critical(Exit::OutputNotWritable, "Error: output file " + name + " cannot be written, it is a folder.");
    const std::filesystem::path folder = std::filesystem::path(name).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
        log::critical(Exit::OutputNotWritable, "Error: output file " + name + " cannot be written, its folder does not exist.");
    const bool stream = output_target(name) != OutputTarget::replace;
    const std::string dir = folder.empty() ? std::string(".") : folder.string();
    if (!stream && ::access(dir.c_str(), W_OK) != 0)
        log::critical(Exit::OutputNotWritable, "Error: output file " + name + " cannot be written, its folder cannot be written.");
    if (path_exists(name) && ::access(name.c_str(), W_OK) != 0)
        log::critical(Exit::OutputNotWritable, "Error: output file " + name + " cannot be written, no permission.");
    if (stream) return;  // opened once, when written
    try {
        ReplacementFile trial(name);
    } catch (const OSError& e) {
        log::file_not_written(e);
    }
}

}  // namespace

std::vector<std::string> cleanonly_outputs() { return {cleanfile(), clean_state_file(cleanfile())}; }

void check_cleanonly_outputs() {
    for (const auto& name : cleanonly_outputs()) require_writable(name);
}

std::string calculate_outputfile(const std::string& args_output, bool safe_overwrite, bool args_onnx,
                                 const std::string& args_language) {
    if (args_language == "exe") {
        if (ends_with(args_output, ".py") || ends_with(args_output, ".csv"))
            log::critical(Exit::ExeOutputName, "Error: Executable file cannot end in .py or .csv");
    } else if (args_onnx) {
        if (!ends_with(args_output, ".onnx")) log::critical(Exit::OutputExtension, "Error: The output filename for onnx must be .onnx");
    } else if (ends_with(args_output, ".csv")) {
        log::critical(Exit::OutputExtension, "Error: To prevent potential loss of data, veltrane will not create files ending with csv.");
    }
    // Found now, not after the data meter and the builds.
    require_writable(args_output);
    std::error_code ec;
    const bool stream = output_target(args_output) != OutputTarget::replace;
    if (!safe_overwrite && !stream && args_output != "a.py" && std::filesystem::exists(args_output, ec))
        log::warning("Warning: Overwriting existing output file " + args_output);
    return args_output;
}

void check_json_target(const std::optional<std::string>& args_json, const std::vector<std::string>& args_input) {
    if (!args_json || args_json->empty() || is_stream_name(*args_json)) return;
    for (const auto& table : input_tables(args_input))
        if (same_file(*args_json, table))
            log::critical(Exit::JsonOverInput, "Error: To prevent potential loss of data, veltrane will not write the json "
                              "report over the input file " + table + ".");
}

void check_output_names(const Args& args) {
    check_json_target(args.json, args.input);
    std::vector<Output> outputs;
    if (args.cleanonly) {
        // A clean-only run writes its clean and state files, never -o.
        for (const auto& name : cleanonly_outputs()) outputs.push_back({"-cleanonly", name, false});
    } else {
        outputs.push_back({"-o", args.output, false});
        // An ONNX run also writes the network's Python source beside the graph.
        if (args.onnx)
            outputs.push_back({"-o", std::filesystem::path(args.output).replace_extension(".py").string(), false});
    }
    if (args.json && !args.json->empty() && !is_stream_name(*args.json)) outputs.push_back({"-json", *args.json, false});
    for (auto& out : outputs) {
        if (name_too_long(out.name))
            log::critical(Exit::OutputNameTooLong,
                          "Error: output file " + out.name + " cannot be written, its name is too long.");
        if (is_socket(out.name))
            log::critical(Exit::OutputNotWritable, "Error: output file " + out.name + " cannot be written, it is a socket.");
        out.stream = output_target(out.name) != OutputTarget::replace;
    }
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = i + 1; j < outputs.size(); ++j)
            // Two streams (standard output and error on one terminal) take both.
            if (!(outputs[i].stream && outputs[j].stream) && same_file(outputs[i].name, outputs[j].name))
                log::critical(Exit::OutputsSameFile, "Error: the outputs " + outputs[i].name + " (" + outputs[i].option +
                                                         ") and " + outputs[j].name + " (" + outputs[j].option +
                                                         ") are the same file.");
    // -json over an input was judged above, with its own code.
    const auto tables = input_tables(args.input);
    for (const auto& out : outputs)
        if (out.option != "-json" && !out.stream)
            for (const auto& table : tables)
                if (same_file(out.name, table))
                    log::critical(Exit::OutputOverInput, "Error: To prevent potential loss of data, veltrane will not write "
                                                         "the output file " + out.name + " over the input file " + table + ".");
}

}  // namespace vgf::driver
