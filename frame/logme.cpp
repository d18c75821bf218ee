/*
 * Turns exceptions into one-line JSON records, and reads such records or plain "Type: text" errors
 * back into typed failures. Both readers reduce their input to a Failure, so the errno and limit
 * checks work the same on either form. Errnos and limit kinds travel only as words in the type and
 * text, so writer and reader must agree on the wording. When a tool fails, end_with_failure has
 * print_exception log and print the record, adds its closing records and then throws ToolExit.
 */
#include "frame/logme.h"

#include <nlohmann/json.hpp>

#include "frame/errors.h"
#include "frame/machine_limits.h"
#include "frame/out_of_memory.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"

namespace vgf::logme {

namespace {

std::string error_line(const std::string& type, const std::exception& e) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["error_type"] = type;
    obj["error_msg"] = exception_text(e);
    return pyjson::dumps(obj);
}

}  // namespace

std::string tool_error_line(const std::exception& e) { return error_line(exception_type_name(e), e); }

std::string failure_type(const std::exception& e) {
    return out_of_memory::failure_is_memory() ? std::string("MemoryError") : exception_type_name(e);
}

bool is_memory_error_line(const std::string& line) {
    // This cheap test spares most lines the JSON parse. It can't decide alone, since a line may
    // mention MemoryError only in its error_msg; the comparison of error_type below settles that.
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

struct Failure {
    std::string type, text;
};

// The class name and text of a tool error line; none for another line.
std::optional<Failure> line_failure(const std::string& line) {
    try {
        const auto doc = pyjson::loads(line);
        if (!doc.is_object()) return std::nullopt;
        const auto type = doc.find("error_type"), msg = doc.find("error_msg");
        if (type == doc.end() || msg == doc.end() || !type->is_string() || !msg->is_string()) return std::nullopt;
        return Failure{type->get<std::string>(), msg->get<std::string>()};
    } catch (const ValueError&) {
        return std::nullopt;
    } catch (const RuntimeError&) {
        return std::nullopt;
    }
}

// The class name and text of an uncaught error "Type: text".
std::optional<Failure> error_failure(const std::string& error) {
    // Only the first ": " splits, so the text may hold more of them: "OSError: [Errno 28] a: b"
    // gives type "OSError" and text "[Errno 28] a: b".
    const size_t colon = error.find(": ");
    if (colon == std::string::npos) return std::nullopt;
    return Failure{error.substr(0, colon), error.substr(colon + 2)};
}

// N of an OSError text "[Errno N] ...".
std::optional<int> os_errno(const Failure& f) {
    const std::string& text = f.text;
    if (f.type != "OSError" || !text.starts_with("[Errno ")) return std::nullopt;
    const size_t end = text.find(']');
    // The digits start at index 7, after "[Errno ". An end of 7 means no digits, and the bound of
    // 12 allows at most five, so err can't overflow an int. For "[Errno 28] ..." end is 9 and the
    // loop builds 2, then 28.
    if (end == std::string::npos || end == 7 || end > 12) return std::nullopt;
    int err = 0;
    for (size_t i = 7; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        err = err * 10 + (text[i] - '0');
    }
    return err;
}

std::optional<int> write_failure_errno(const std::optional<Failure>& f, std::string* message) {
    if (!f) return std::nullopt;
    const auto err = os_errno(*f);
    if (!err || !is_write_failure(*err)) return std::nullopt;
    // Written only on a match; otherwise the caller's string keeps its old value.
    if (message) *message = f->text;
    return err;
}

}  // namespace

std::optional<int> write_failure_of_line(const std::string& line, std::string* message) {
    if (line.find("[Errno ") == std::string::npos) return std::nullopt;
    return write_failure_errno(line_failure(line), message);
}

std::optional<int> write_failure_of_error(const std::string& error, std::string* message) {
    return write_failure_errno(error_failure(error), message);
}

void throw_ending_failure(const std::string& error_line, const std::string& error) {
    // The error line comes first, so its failure wins when both name one. An empty `error` has no
    // ": " and is skipped. If nothing matches, the function returns normally and the caller
    // carries on.
    for (const auto& f : {line_failure(error_line), error_failure(error)}) {
        if (!f) continue;
        if (auto limit = machine_limits::limit_error_of(f->type, f->text)) throw *limit;
        const auto err = os_errno(*f);
        if (err && (is_write_failure(*err) || machine_limits::descriptor_limit_text(*err)))
            throw OSError(*err, OSError::Text{f->text});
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
    // The class comes from failure_type, so a failure caused by memory is printed as MemoryError
    // even when `e` is of another class.
    io.out << error_line(failure_type(e), e) << '\n';
    io.out.flush();
}

void end_with_failure(const std::exception& e, ToolIO& io, logging::Logger& log) {
    print_exception(e, io);
    log.error("Processing ended due to: " + exception_text(e));
    log.info("Ending " + program_name());
    throw ToolExit(-1);
}

}  // namespace vgf::logme
