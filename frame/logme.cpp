#include "frame/logme.h"

#include <nlohmann/json.hpp>

#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"

namespace vgf::logme {

std::string tool_error_line(const std::exception& e) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["error_type"] = exception_type_name(e);
    obj["error_msg"] = exception_text(e);
    return pyjson::dumps(obj);
}

bool is_memory_error_line(const std::string& line) {
    if (line.find("MemoryError") == std::string::npos) return false;
    try {
        const auto doc = pyjson::loads(line);
        if (!doc.is_object()) return false;
        const auto type = doc.find("error_type");
        return type != doc.end() && type->is_string() && type->get<std::string>() == "MemoryError";
    } catch (const std::exception&) {
        return false;
    }
}

void print_exception(const std::exception& e, ToolIO& io) {
    logging::tool_logging_setup();
    auto& logger = logging::get_logger("logme");
    std::string file = "<unknown>", function = "<unknown>";
    unsigned line = 0;
    if (auto* p = dynamic_cast<const PyError*>(&e)) {
        file = p->where().file_name();
        function = p->where().function_name();
        line = p->where().line();
    }
    // The program carries no source text, so the line text is empty.
    logger.info("EXCEPTION in (" + file + ", line " + std::to_string(line) + " \"\"): " +
                exception_text(e));
    logger.info("Traceback:\nTraceback (most recent call last):\n  File \"" + file + "\", line " +
                std::to_string(line) + ", in " + function + "\n" + format_exception_only(e));
    io.out << tool_error_line(e) << '\n';
    io.out.flush();
}

void end_with_failure(const std::exception& e, ToolIO& io, logging::Logger& log) {
    print_exception(e, io);
    log.error("Processing ended due to: " + exception_text(e));
    log.info("Ending " + program_name());
    throw ToolExit(-1);
}

}  // namespace vgf::logme
