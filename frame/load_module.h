// Loading a Python source file as a module of its own.
#pragma once

#include <optional>
#include <string>

#include "frame/python_embed.h"

namespace vgf {

// Loads the source file at `path` as a fresh module and returns it. The module
// is named `name`, or when that is empty the file name without its last
// extension. It is not entered into sys.modules, so every call gives a new,
// independent module. When `injection_var` is non-empty, that global is set to
// `injection` (None when absent) before the code runs. Python failures (missing
// file, syntax error, errors of the top-level code) are thrown as the vgf
// exception of the same class (see python_host::throw_as_vgf_error).
// Takes the GIL itself; the caller holds a GilGuard while it uses or drops the result.
pybind11::object load_module(const std::string& path, const std::string& name = "",
                             const std::string& injection_var = "",
                             std::optional<pybind11::object> injection = std::nullopt);

}  // namespace vgf
