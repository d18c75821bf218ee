// STAND-IN until input intake lands: one local file, its first line cut at
// commas as the header, the target by name or number; nothing downloaded,
// unpacked or joined, no column options resolved.
#include <filesystem>
#include <fstream>

#include "driver/constants.h"
#include "driver/intake.h"
#include "frame/log.h"
#include "frame/pytext.h"

namespace vgf::driver {

std::pair<std::string, std::string> process_inputfiles(const std::vector<std::string>& args_input,
                                                       bool) {
    // The whole word list goes into the session before the check below, so the record is complete
    // even when a missing file ends the run.
    log::Json words = log::Json::array();
    for (const auto& w : args_input) words.push_back(w);
    log::session("input_files", words);
    for (const auto& w : args_input)
        if (!std::filesystem::exists(w)) log::critical(49, "File not found: " + w);
    // The label is the last path component: "dir/t.csv" gives "t.csv". An empty word list makes
    // at() throw std::out_of_range.
    std::string label = std::filesystem::path(args_input.at(0)).filename().string();
    trainfile() = label;
    return {args_input.at(0), label};
}

Header get_csv_file_header(const std::string& input_file, bool is_headerless) {
    std::ifstream in(input_file);
    std::string line;
    std::getline(in, line);
    // getline removes the "\n" alone, so on a CRLF table the "\r" would otherwise stay in the last
    // column's name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Header header;
    size_t start = 0, n = 0;
    for (;;) {
        // For "a,b" the first comma is at 1: "a" is cut, start becomes 2, no comma follows, "b" is
        // cut and the loop ends. An empty line still yields one field, so the header has at least
        // one entry, which the default target (n - 1) relies on.
        size_t comma = line.find(',', start);
        std::string field = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        header.push_back(is_headerless ? PyValue(static_cast<int64_t>(n)) : PyValue(field));
        ++n;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return header;
}

ColumnChoice validate_dataset_cols(bool args_headerless, const std::string& args_target,
                                   const std::string&, const std::string&, int64_t,
                                   const Header& csv_header) {
    ColumnChoice choice;
    auto n = static_cast<int64_t>(csv_header.size());
    choice.target_column = n - 1;
    if (!args_target.empty()) {
        // -1 marks "not found yet"; its test in the loop keeps the first match, so "x" in x,x,y
        // gives 0.
        choice.target_column = -1;
        for (int64_t i = 0; i < n; ++i)
            if (choice.target_column < 0 && str(csv_header[static_cast<size_t>(i)]) == args_target)
                choice.target_column = i;
        if (choice.target_column < 0)
            log::critical(50, "Error: Target column " + args_target + " not found in header.");
    }
    choice.target = str(csv_header[static_cast<size_t>(choice.target_column)]);
    (void)args_headerless;
    return choice;
}

}  // namespace vgf::driver
