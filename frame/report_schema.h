// The JSON Schema (draft-07) of the stored report and the validator program
// that checks report files against it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vgf {

// The schema and its named parts, each built once. Where the schema names a
// part, the same part serves at every such place. Never instantiated.
class SyntariaReportSchema {
public:
    using Json = nlohmann::ordered_json;
    SyntariaReportSchema() = delete;

    static const Json& limits();
    static const Json& messages();
    static const Json& data_meter();
    static const Json& confusion_matrix_schema();
    static const Json& system_meter();
    static const Json& bias_meter();
    static const Json& session();
    // The whole schema, used for validation.
    static const Json& report_output();
};

namespace report_schema {

// Checks the report file `filename` against `schema` and prints one line on
// `out`: "PASS NAME", "CORRUPT JSON NAME  PARSER MESSAGE" or "ValidationError
// DESCRIPTION". Returns whether it passed. A missing file gives false and no
// line. A file that cannot be read as UTF-8 text (a folder, no permission,
// other bytes) throws the error of the read.
bool validate_file(const std::string& filename, const nlohmann::ordered_json& schema, std::ostream& out);

// The validator program `prog` with the words after its name: every file is
// checked in order. Returns 0 when all passed, 1 otherwise, 2 for a command
// line the parser refuses; after a read failure the remaining files are not
// checked, the error goes to `err` and the status is 1.
int main(const std::string& prog, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err);

}  // namespace report_schema
}  // namespace vgf
