// Reading a stored JSON document and telling what kind of document it is.
#include <iostream>
#include <iterator>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "reporting/reporting.h"

namespace vgf {

namespace {

using Json = Reporting::Json;

// Text from a file or standard input is parsed and then classified into a pair of kind name and
// optional document. load_data turns a missing file or a parse error into the kind "error" without
// a document, and hands whatever parses to determine_data_source. That step tests "session" before
// "instance_count", moves the document into the result and logs the kind, a line that the failure
// returns of load_data never reach.
logging::Logger& logger() { return logging::get_logger("reporting.reporting"); }

// Present and not null, false, zero, empty text, empty array or empty object.
bool is_set(const Json& doc, const char* member) {
    auto it = doc.find(member);
    return it != doc.end() && pyjson::truthy(*it);
}

// Gives the Python type name for the exception text, so 5 is "int" whether stored signed or
// unsigned. Null and objects would fall to the default, but the caller rules both out first.
const char* kind_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        default: return "object";
    }
}

}  // namespace

Reporting::DataSource Reporting::load_data(const std::optional<std::string>& source,
                                           std::string* failure) {
    std::string text;
    if (!source) {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        try {
            text = read_file_contents(*source);
        } catch (const FileNotFoundError& e) {
            // A caller that passes failure receives the reason itself, so the log entry drops from
            // WARNING to DEBUG. Other exceptions from the read pass through to the caller.
            logger().log_exception(failure ? logging::DEBUG : logging::WARNING,
                                   "handled load data file error " + *source, e);
            if (failure) *failure = e.message();
            return {"error", std::nullopt};
        }
    }
    Json doc;
    try {
        doc = pyjson::loads(text);
    } catch (const JSONDecodeError& e) {
        logger().log_exception(failure ? logging::DEBUG : logging::ERROR, "handled parsing json data error", e);
        if (failure) *failure = e.message();
        return {"error", std::nullopt};
    }
    return determine_data_source(std::move(doc));
}

Reporting::DataSource Reporting::determine_data_source(std::optional<Json> data) {
    DataSource result;
    if (!data || data->is_null()) {
        result = {"error", std::nullopt};
    } else if (!data->is_object()) {
        throw AttributeError("'" + std::string(kind_name(*data)) + "' object has no attribute 'get'");
    } else if (is_set(*data, "session")) {
        result = {"zenvolt", std::move(data)};
    } else if (is_set(*data, "instance_count")) {
        Json session = Json::object();
        // The whole document moves two levels down: {"instance_count": 3} becomes {"session":
        // {"system_meter": {"instance_count": 3}}}.
        session["system_meter"] = std::move(*data);
        Json reshaped = Json::object();
        reshaped["session"] = std::move(session);
        result = {"predictor", std::move(reshaped)};
    } else {
        result = {"unknown", std::move(data)};
    }
    logger().info("data loaded - " + result.first);
    return result;
}

}  // namespace vgf
