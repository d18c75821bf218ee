#include "driver/outputfile.h"

#include <filesystem>
#include <system_error>

#include "driver/intake.h"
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

}  // namespace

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
    std::error_code ec;
    if (std::filesystem::is_directory(args_output, ec))
        log::critical(Exit::OutputNotWritable, "Error: output file " + args_output + " cannot be written, it is a folder.");
    const std::filesystem::path folder = std::filesystem::path(args_output).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
        log::critical(Exit::OutputNotWritable,
                      "Error: output file " + args_output + " cannot be written, its folder does not exist.");
    if (!safe_overwrite && args_output != "a.py" && std::filesystem::exists(args_output, ec))
        log::warning("Warning: Overwriting existing output file " + args_output);
    return args_output;
}

void check_json_target(const std::optional<std::string>& args_json, const std::vector<std::string>& args_input) {
    if (!args_json || args_json->empty() || is_stream_name(*args_json)) return;
    for (const auto& word : args_input) {
        if (word.find("://") != std::string::npos) continue;
        std::vector<std::string> tables{word};
        if (ends_with(word, ".gz")) tables.push_back(gunzip_target_name(word));
        for (const auto& table : tables)
            if (same_file(*args_json, table))
                log::critical(Exit::JsonOverInput, "Error: To prevent potential loss of data, veltrane will not write the json "
                                  "report over the input file " + table + ".");
    }
}

}  // namespace vgf::driver
