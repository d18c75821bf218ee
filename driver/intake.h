// Input intake and header/column resolution.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame/pyrepr.h"

namespace vgf::driver {

// A table's first row: field texts, or the numbers 0..n-1 for a headerless table.
using Header = std::vector<PyValue>;

// Takes the input words in (files, gzip files, URLs, several joined) and returns
// (inputfile, trainfile): the table the stages read and the data set's label.
std::pair<std::string, std::string> process_inputfiles(const std::vector<std::string>& args_input,
                                                       bool args_headerless);

Header get_csv_file_header(const std::string& input_file, bool is_headerless);

struct ColumnChoice {
    std::string target;
    int64_t target_column = 0;
    std::vector<std::string> ignore_columns_list;
};

ColumnChoice validate_dataset_cols(bool args_headerless, const std::string& args_target,
                                   const std::string& args_ignorecolumns,
                                   const std::string& args_importantcolumns,
                                   int64_t args_attributerank, const Header& csv_header);

}  // namespace vgf::driver
