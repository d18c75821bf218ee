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
    } catch (const ValueError&) {
        return false;
    } catch (const RuntimeError&) {
        return false;
    }
}

namespace {

// N of an OSError text "[Errno N] ..." when N is a write failure.
std::optional<int> write_failure_errno(const std::string& type, const std::string& text) {
    if (type != "OSError" || !text.starts_with("[Errno ")) return std::nullopt;
    const size_t end = text.find(']');
    if (end == std::string::npos || end == 7 || end > 12) return std::nullopt;
    int err = 0;
    for (size_t i = 7; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        err = err * 10 + (text[i] - '0');
    }
    if (!is_write_failure(err)) return std::nullopt;
    return err;
}

}  // namespace

std::optional<int> write_failure_of_line(const std::string& line, std::string* message) {
    if (line.find("[Errno ") == std::string::npos) return std::nullopt;
    try {
        const auto doc = pyjson::loads(line);
        if (!doc.is_object()) return std::nullopt;
        const auto type = doc.find("error_type"), msg = doc.find("error_msg");
        if (type == doc.end() || msg == doc.end() || !type->is_string() || !msg->is_string()) return std::nullopt;
        const auto err = write_failure_errno(type->get<std::string>(), msg->get<std::string>());
        if (err && message) *message = msg->get<std::string>();
        return err;
    } catch (const ValueError&) {
        return std::nullopt;
    } catch (const RuntimeError&) {
        return std::nullopt;
    }
}

std::optional<int> write_failure_of_error(const std::string& error, std::string* message) {
    const size_t colon = error.find(": ");
    if (colon == std::string::npos) return std::nullopt;
    const std::string text = error.substr(colon + 2);
    const auto err = write_failure_errno(error.substr(0, colon), text);
    if (err && message) *message = text;
    return err;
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
