/*
 * Holds the parts of the wire layer that need no template: writing a LastRun as an XML-RPC struct
 * for the server, reading it back for the client, and raising the argument-count error that serve
 * reports before it decodes anything.
 */
#include "backend/operations.h"

namespace vgf::ops::wire {

namespace {

const char* end_name(ToolResult::End e) {
    switch (e) {
        case ToolResult::End::Returned: return "returned";
        case ToolResult::End::Exited: return "exited";
        default: return "failed";
    }
}

}  // namespace

Value result(const rs::LastRun& r) {
    return Value(xmlrpc::Struct{{"present", Value(r.present)},
                                {"tool", Value(r.tool)},
                                {"finished", Value(r.finished)},
                                {"end", Value(end_name(r.result.end))},
                                {"status", Value(int64_t{r.result.status})},
                                {"error", Value(r.result.error)},
                                {"output", Value(r.output)},
                                {"error_line", Value(r.error_line)}});
}

rs::LastRun read(const Value& v, Kind<rs::LastRun>) {
    // The keys are the ones result writes, so the two functions must change together.
    rs::LastRun r;
    r.present = v.at("present").as_bool();
    r.tool = v.at("tool").as_string();
    r.finished = v.at("finished").as_bool();
    const std::string& end = v.at("end").as_string();
    // A word other than these two reads as Failed, mirroring the default case of end_name.
    r.result.end = end == "returned" ? ToolResult::End::Returned
                   : end == "exited" ? ToolResult::End::Exited
                                     : ToolResult::End::Failed;
    r.result.status = static_cast<int>(v.at("status").as_int());
    r.result.error = v.at("error").as_string();
    r.output = v.at("output").as_string();
    r.error_line = v.at("error_line").as_string();
    return r;
}

// The range shows only when some arguments are optional: ("capacity", 2, 3, 1) gives "capacity()
// takes 2 to 3 positional arguments but 1 were given".
void wrong_count(const std::string& method, size_t required, size_t most, size_t given) {
    throw TypeError(method + "() takes " + std::to_string(required) +
                    (most > required ? " to " + std::to_string(most) : std::string()) +
                    " positional arguments but " + std::to_string(given) + " were given");
}

}  // namespace vgf::ops::wire
