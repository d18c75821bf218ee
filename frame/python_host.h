// Owner of the embedded Python interpreter. The interpreter starts on first use
// and is never finalized. Code that touches Python objects holds a GilGuard;
// the Python API itself is in frame/python_embed.h, which only the few users
// that need it include.
#pragma once

#include <string>
#include <vector>

#include "frame/errors.h"

namespace vgf::python_host {

// The interpreter could not start, or lacks Jinja2 3.x or numpy: anything but
// memory running out (a MemoryError then). Its text is one line.
class StartFailure : public RuntimeError {
public:
    explicit StartFailure(std::string message)
        : RuntimeError("RuntimeError", std::move(message), std::source_location::current()) {}
};

// Starts the interpreter once (thread-safe; later calls return at once), extends
// its module search path with that of the configured interpreter (the environment
// variable VGF_PYTHON, else the one the build found; never the first `python3` on
// PATH) and checks that Jinja2 3.x and numpy import. The interpreter is the
// program's own: the user's PYTHON* variables and user site folder do not reach
// it. Throws StartFailure (or MemoryError, or the machine_limits::LimitError
// of the limit of open files) when it does not start, on this and every later
// call. On return no thread holds the GIL on our behalf.
void ensure_started();

// Asks the configured interpreter for its module search path, once per process
// (the interpreter start reuses the answer). False when the query failed: it
// could not be run or printed no list of paths; the reason goes to `why`.
// Throws the machine_limits::LimitError of a process or descriptor limit that
// kept it from being run.
bool query_search_path(std::string* why = nullptr);

// The configured interpreter's program: VGF_PYTHON when that is set and not
// empty, else the one the build found. Never the first `python3` on PATH, which
// may be a slow version-manager shim or lack numpy.
std::string configured_python();

// The command line that runs the configured interpreter for the program's own
// purposes (the search path query, the predictors run to measure them): its
// program and -I, so that the user's PYTHON* variables, user site folder and
// current folder play no part.
std::vector<std::string> python_command();

// True once ensure_started has succeeded.
bool started();

// Holds the GIL for its lifetime, starting the interpreter first if needed.
// Usable from any thread and nestable.
class GilGuard {
public:
    GilGuard();
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    int state_;  // PyGILState_STATE
};

}  // namespace vgf::python_host
