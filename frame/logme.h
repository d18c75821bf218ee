// What engine tools share for reporting a failure: the tool error line.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "frame/tool.h"

namespace vgf::logging {
class Logger;
}

namespace vgf::logme {

// The one-line JSON object {"error_type": ..., "error_msg": ...} for `e`, without line end.
std::string tool_error_line(const std::exception& e);

// The class name a tool reports its failure `e` under (in a catch block):
// MemoryError when it is memory running out, or came once memory ran out (see
// out_of_memory::failure_is_memory), else e's own.
std::string failure_type(const std::exception& e);

// Whether `line` is a tool error line whose error_type is MemoryError.
bool is_memory_error_line(const std::string& line);

// The errno of a write the file system refused (is_write_failure) that a tool
// reports: its error line, or its uncaught error "OSError: [Errno N] ...", is
// an OSError whose text starts "[Errno N] ". The text goes to `message`.
std::optional<int> write_failure_of_line(const std::string& line, std::string* message = nullptr);
std::optional<int> write_failure_of_error(const std::string& error, std::string* message = nullptr);

// Throws the failure that ends the run whatever the tool was for, other than
// memory, that a tool reports in its error line or its uncaught error ("Type:
// text"): the LimitError it names, or the OSError of a write the file system
// refused or of a descriptor a limit kept from being made (EMFILE, ENFILE).
void throw_ending_failure(const std::string& error_line, const std::string& error = {});

// Logs where the failure arose (two INFO records on the logger "logme") and
// prints the tool error line on io.out, of failure_type(e). Call it from the
// tool's failure handler.
void print_exception(const std::exception& e, ToolIO& io);

// The failure handler the tools share: print_exception, the closing records
// on `log`, then the tool's status -1 (ToolExit).
[[noreturn]] void end_with_failure(const std::exception& e, ToolIO& io, logging::Logger& log);

// Kept for the tools that call it; does nothing.
inline void logme(bool verbose = false, const std::string& logfile = "") {}

}  // namespace vgf::logme
