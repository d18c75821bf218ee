/*
 * Runs a Python source file as a module through importlib's separate steps: a loader, a spec, an
 * empty module and then its execution.
 */
#include "frame/load_module.h"

#include <string_view>

#include "pycompat/pytext.h"

namespace py = pybind11;

namespace vgf {

pybind11::object load_module(const std::string& path, const std::string& name,
                             const std::string& injection_var,
                             std::optional<pybind11::object> injection) {
    // Declared outside the try block so that the GIL outlives the Python objects in it and is
    // still held in the handler.
    python_host::GilGuard gil;
    try {
        std::string module_name = name;
        if (module_name.empty()) {
            module_name = splitext(base_name(path)).first;
        }
        py::module_ util = py::module_::import("importlib.util");
        py::object loader =
            py::module_::import("importlib.machinery").attr("SourceFileLoader")(module_name, path);
        py::object module_spec = util.attr("spec_from_loader")(module_name, loader);
        py::object module = util.attr("module_from_spec")(module_spec);
        if (!injection_var.empty()) {
            py::object value = injection ? *injection : py::none();
            // Set between creation and execution, so the top-level code already finds the global.
            module.attr(injection_var.c_str()) = value;
        }
        loader.attr("exec_module")(module);
        return module;
    } catch (const py::error_already_set& e) {
        python_host::throw_as_vgf_error(e);
    }
}

}  // namespace vgf
