// STAND-IN until table cleaning and attribute selection land: the "clean file"
// is the input's data rows copied unchanged, classes are not counted, and the
// ranking keeps every column.
#include <fstream>

#include "driver/constants.h"
#include "driver/dataset.h"
#include "driver/tempfiles.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "reporting/reporting.h"

namespace vgf::driver {

// Keeps the target column out of both the column map and the processed header, while the data rows
// are copied whole. With header x,t and target t, column_index_map is {0} and n_attrs is 1. Class
// counts, remapping and the regression fields stay at their defaults.
CleanResult process_dataset_to_clean(const std::string& args_target, bool args_headerless, double,
                                     const std::string&, const std::string&,
                                     const std::vector<std::string>&,
                                     const std::vector<std::string>&, const std::string& inputfile,
                                     bool) {
    CleanResult r;
    Header header = get_csv_file_header(inputfile, args_headerless);
    int64_t target_column = validate_dataset_cols(args_headerless, args_target, "", "", -1, header).target_column;
    for (int64_t i = 0; i < static_cast<int64_t>(header.size()); ++i)
        if (i != target_column) {
            r.column_index_map.push_back(i);
            r.processed_header.push_back(header[static_cast<size_t>(i)]);
        }
    r.clean_file = cleanfile();
    std::ifstream in(inputfile);
    std::ofstream out(r.clean_file);
    // Registers the clean file for removal at the end of the run; finish_cleanonly_mode lifts this
    // again for the file it is given.
    defer_temp_file(r.clean_file);
    std::string line;
    // The header line is read and dropped, so it is neither copied nor counted as an instance.
    if (!args_headerless) std::getline(in, line);
    while (std::getline(in, line))
        if (!line.empty()) {
            // Blank lines are skipped, so the rows 1,a then a blank line then 2,b count as two
            // instances.
            out << line << '\n';
            ++r.n_instances;
        }
    r.n_attrs = static_cast<int64_t>(r.column_index_map.size());
    return r;
}

void finish_cleanonly_mode(const std::string&, const std::string& inputfile, const std::string&,
                           const std::vector<std::string>&, const std::vector<std::string>&,
                           int64_t, int64_t, const nlohmann::ordered_json&, const std::string&) {
    // Must come before the throw, which leaves the function with the file still due for removal
    // otherwise.
    keep_temp_file(inputfile);
    log::session("clean_report", nlohmann::ordered_json::object());
    Reporting().print_data_meter();
    // Ending by exception keeps the [[noreturn]] promise of the declaration.
    throw VeltraneExit();
}

RankResult run_attribute_rank(bool, int64_t, int64_t, bool, const std::vector<int64_t>&,
                              const std::vector<int64_t>&, const std::vector<std::string>& igncol,
                              const std::string&, const Header& processed_header) {
    RankResult r;
    r.attribute_rank = nlohmann::ordered_json::object();
    r.ignore_columns_list = igncol;
    // The important columns follow the processed header's order, which has no target column.
    for (const auto& h : processed_header) r.important_columns_list.push_back(str(h));
    return r;
}

}  // namespace vgf::driver
