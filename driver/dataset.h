// The cleaning stage, the clean-only end and the attribute ranking stage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/intake.h"

namespace vgf::driver {

struct CleanResult {
    std::vector<int64_t> column_index_map;  // header position of each clean-file column
    std::vector<std::string> ignorelabels;
    std::string clean_file;
    int64_t n_attrs = 0;
    int64_t n_classes = 0;
    int64_t n_instances = 0;
    bool preprocessesed = false;
    Header processed_header;
    nlohmann::ordered_json remapping = nlohmann::ordered_json::object();  // label -> class index
    bool subsampled = false;
    // Regression, per clean-file column: whether its cells are numbers, and
    // the value its missing cells took.
    std::vector<bool> expected_numeric_cols;
    std::vector<double> col_means;
};

// Sub-samples and cleans the input table into the run's clean file, checks the
// classes (67, 59, 68) and a manual class mapping (54), records the header,
// column map and size figures in the session. Value errors end the run with 54,
// memory exhaustion with 53. The clean file is cleanfile() in the current
// folder for a clean-only run (its result), else private_clean_file().
CleanResult process_dataset_to_clean(const std::string& args_target, bool args_headerless,
                                     double args_nsamples, const std::string& args_ignorelabels,
                                     const std::string& args_classmapping,
                                     const std::vector<std::string>& ignore_columns_list,
                                     const std::vector<std::string>& args_use_columns,
                                     const std::string& inputfile, bool regression,
                                     bool cleanonly = false);

// The clean-only report: the `clean_report` record and state-file lines 4 to 7.
struct CleanReport {
    nlohmann::ordered_json clean_report = nlohmann::ordered_json::object();
    std::string mappingstr;
    std::string targetstr;
    std::string ignorelabelstr;
    std::string ignorecolumnstr;
};

// The cleaning state file of a clean file: its extension replaced by ".state".
std::string clean_state_file(const std::string& clean_file);

// Writes the cleaning state file beside the clean file (clean_state_file),
// notes both files and returns the record and lines 4 to 7. The texts in the
// file cannot break its seven-line layout: the target is a JSON string, the
// lists are Python literals and line breaks in the class-map text become blanks.
CleanReport get_clean_report(const std::string& inputfile, const std::string& args_classmapping,
                             const std::string& classmap, const nlohmann::ordered_json& remapping,
                             const std::vector<std::string>& ignorelabels,
                             const std::vector<std::string>& igncol, int64_t n_classes,
                             int64_t n_attrs, const std::string& target);

// Writes the cleaning state file, prints the data meter section and ends the run
// normally; the clean file stays after the run.
[[noreturn]] void finish_cleanonly_mode(const std::string& args_classmapping,
                                        const std::string& inputfile, const std::string& classmap,
                                        const std::vector<std::string>& igncol,
                                        const std::vector<std::string>& ignorelabels,
                                        int64_t n_attrs, int64_t n_classes,
                                        const nlohmann::ordered_json& remapping,
                                        const std::string& target);

struct RankResult {
    nlohmann::ordered_json attribute_rank;  // the attribute rank document
    std::vector<std::string> ignore_columns_list;
    std::vector<std::string> important_columns_list;
};

RankResult run_attribute_rank(bool args_measureonly, int64_t args_attributerank,
                              int64_t args_optimize, bool args_headerless,
                              const std::vector<int64_t>& col_idxs_to_keep,
                              const std::vector<int64_t>& column_index_map,
                              const std::vector<std::string>& igncol, const std::string& inputfile,
                              const Header& processed_header);

}  // namespace vgf::driver
