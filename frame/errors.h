// Exceptions of the program: the host's exceptions plus the run's own ends.
#pragma once

#include <source_location>
#include <string>

#include "frame/exit_codes.h"
#include "pycompat/pyerrors.h"

namespace vgf {

// Abnormal end of a run, carrying the process exit code. Its text form is the message only.
class VeltraneError : public PyError {
public:
    VeltraneError(int exit_code, std::string message,
                  std::source_location where = std::source_location::current())
        : PyError("VeltraneError", std::move(message), where), exit_code(exit_code) {}
    VeltraneError(Exit code, std::string message,
                  std::source_location where = std::source_location::current())
        : VeltraneError(as_int(code), std::move(message), where) {}
    int exit_code;
};

// Normal end of a run from deep within it.
class VeltraneExit : public PyError {
public:
    explicit VeltraneExit(std::source_location where = std::source_location::current())
        : PyError("VeltraneExit", "", where) {}
};

// `sys.exit(n)` inside an engine tool.
using ToolExit = SystemExit;

}  // namespace vgf
