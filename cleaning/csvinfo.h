// The CSV inspector: a table's fingerprint (size, field count, header digest,
// target column) and its class report (row counts, classes in order of first
// appearance, their populations, an optional sample of the first lines).
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vgf::csvinfo {

// No target (the last column), a column name, or a 0-based column index.
using Target = std::variant<std::monostate, std::string, int64_t>;

struct Params {
    int vebosity = 0;  // 1 adds the column names as "header"
    std::string input_file;  // the path the handle was opened through
    bool headerless = false;
    Target target_field_name;
    int64_t sample_data_rows = 0;  // lines quoted by the class report, header included
};

// Reads the table through `in`, which stays the caller's. A target that names
// no column, or an index past the last one, gives ValueError from either method.
class CSVinfo {
public:
    CSVinfo(std::istream& in, Params params) : in_(in), p_(std::move(params)) {}

    nlohmann::ordered_json fingerprint_file();
    nlohmann::ordered_json class_report();

private:
    std::vector<std::vector<std::string>> read_all();
    nlohmann::ordered_json fingerprint(const std::vector<std::vector<std::string>>& records,
                                       std::size_t& target_index);

    std::istream& in_;
    Params p_;
};

}  // namespace vgf::csvinfo
