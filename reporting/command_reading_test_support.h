// Test support: reads a recorded command line word by word against the
// parameter table, and finds stored report documents below a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pycompat/logging.h"
#include "pycompat/pyerrors.h"
#include "reporting/parameters.h"

namespace vgf::reporting::test_support {

// Every leading hyphen goes; IndexError once nothing is left to inspect.
inline std::string strip_leading_hyphens(std::string word) {
    for (;;) {
        if (word.empty()) throw IndexError("string index out of range");
        if (word[0] != '-') return word;
        word.erase(0, 1);
    }
}

struct Reading {
    std::vector<std::string> lines;      // one per group of words
    std::optional<std::string> failure;  // "WORD is UNKNOWN parameter"
};

// Groups the words as the table says (flag, parameter and value, optional
// value, data file) and stops at the first unknown word.
inline Reading process_command_array(const std::vector<std::string>& command_array) {
    Reading r;
    const std::size_t n = command_array.size();
    std::size_t i = 0;
    while (i < n) {
        const std::string& word = command_array[i];
        const std::optional<std::string> next =
            i + 1 < n ? std::optional<std::string>(command_array[i + 1]) : std::nullopt;
        const auto& table = parameters();
        const auto entry = table.find(strip_leading_hyphens(word));
        if (entry != table.end()) {
            bool alone = entry->second.is_simple == "yes";
            if (entry->second.is_simple != "yes" && entry->second.is_simple != "no")
                alone = decode_maybe_param(FilterArg(word), next ? FilterArg(*next) : FilterArg());
            if (alone) {
                r.lines.push_back(word);
                i += 1;
            } else {
                r.lines.push_back(word + " " + (next ? *next : "None"));
                i += 2;
            }
        } else if (word.size() >= 4 && word.compare(word.size() - 4, 4, ".csv") == 0) {
            r.lines.push_back(word + " is a data file");
            i += 1;
        } else {
            r.lines.push_back(word + " is UNKNOWN");
            r.failure = word + " is UNKNOWN parameter";
            return r;
        }
    }
    return r;
}

// Files named exactly `filename_filter` at any depth, depth first, in listing
// order; entries that are neither files nor folders are logged and skipped.
inline void get_report_json_files(const std::string& base_dir, std::vector<std::string>& out,
                                  const std::string& filename_filter = "report.json") {
    for (const auto& entry : std::filesystem::directory_iterator(base_dir)) {
        const std::string name = entry.path().filename().string();
        const std::string path = base_dir + "/" + name;
        if (entry.is_regular_file()) {
            if (name == filename_filter) out.push_back(path);
        } else if (entry.is_directory()) {
            get_report_json_files(path, out, filename_filter);
        } else {
            logging::get_logger("reporting.test_vgf_parameters")
                .warning("Neither a file, nor a dir: " + entry.path().string());
        }
    }
}

inline std::vector<std::string> get_report_json_files(const std::string& base_dir,
                                                      const std::string& filename_filter = "report.json") {
    std::vector<std::string> out;
    get_report_json_files(base_dir, out, filename_filter);
    return out;
}

}  // namespace vgf::reporting::test_support
