// The Python API for the few places that work with Python objects (report
// rendering, predictor runs, load_module). Everything here needs the GIL:
// hold a python_host::GilGuard, also while py::objects are destroyed.
// Never keep py::objects in static storage: the interpreter is not finalized
// and such objects would be released without the GIL at exit.
#pragma once

#include <pybind11/embed.h>

#include <string>

#include "frame/python_host.h"

namespace vgf::python_host {

// "Type: message" of a caught Python exception ("Type" alone when the message
// is empty); Type is the bare class name.
std::string format_python_error(const pybind11::error_already_set& e);

// The full traceback text of a caught Python exception, as the host prints it.
std::string format_python_traceback(const pybind11::error_already_set& e);

// Throws the vgf exception whose class name matches the Python exception's
// (ValueError, FileNotFoundError, SyntaxError, ...), keeping its message; SystemExit
// and KeyboardInterrupt become their vgf counterparts; any other class becomes
// vgf::RuntimeError with "Type: message".
[[noreturn]] void throw_as_vgf_error(const pybind11::error_already_set& e);

}  // namespace vgf::python_host
