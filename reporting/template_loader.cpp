/*
 * Serves the template engine either from template modules registered in advance or from a folder
 * of template sources. register_compiled_templates fills the registry of the current
 * ReportingContext, and make_loader then looks at that registry to choose the kind of loader. The
 * prebuilt kind is a Python class created from embedded source, which calls back into C++ to turn
 * a name into a key and a key into module source. The functions that read or change the registry
 * hold its mutex while they do so.
 */
#include "reporting/template_loader.h"

#include <openssl/sha.h>

#include <map>
#include <mutex>

#include <pybind11/stl.h>

#include "pycompat/logging.h"
#include "frame/python_embed.h"
#include "reporting/context.h"
#include "reporting/filters.h"

namespace py = pybind11;

namespace vgf::reporting {
namespace {

logging::Logger& logger() { return logging::get_logger("reporting.reporting"); }

using Registry = CompiledTemplates;

// The registry belongs to the current context, so a new ReportingContext starts without compiled
// templates.
Registry& registry() { return ReportingContext::current().templates; }

// The loader class, defined once per environment set-up in a fresh namespace.
// `lookup` returns a module source by key or raises KeyError; `log` writes on
// the renderer's logger; `key_of` is template_key.
constexpr const char* kLoaderSource = R"PY(
import jinja2
from jinja2.utils import internalcode


def make_loader_class(lookup, log, key_of):
    class PrebuiltLoader(jinja2.BaseLoader):
        get_template_key = staticmethod(key_of)

        @internalcode
        def load(self, environment, name, globals=None):
            key = self.get_template_key(name)
            log(10, "Prebuilt loading template " + name + " as " + key, None)
            try:
                source = lookup(key.split("/")[-1])
            except KeyError as e:
                message = name + " as " + key + " not found."
                log(40, message, "KeyError: " + str(e))
                raise jinja2.TemplateNotFound(message) from e
            namespace = {"__name__": key, "__file__": key}
            exec(compile(source, key, "exec"), namespace)
            if globals is None:
                globals = {}
            return environment.template_class.from_module_dict(environment, namespace, globals)

    return PrebuiltLoader
)PY";

// The Python callbacks capture nothing: each load asks the registry current at that moment, not
// one remembered from when the loader was made.
py::object prebuilt_loader() {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(kLoaderSource, ns);
    py::cpp_function lookup([](const std::string& key) {
        auto source = compiled_template_source(key);
        // The Python side catches just KeyError and turns it into TemplateNotFound, so a missing
        // key has to surface as that type.
        if (!source) throw py::key_error(key);
        // Strict decoding makes malformed UTF-8 raise UnicodeDecodeError, which load does not
        // catch, so it is not mistaken for a missing template.
        PyObject* text = PyUnicode_DecodeUTF8(source->data(), static_cast<Py_ssize_t>(source->size()),
                                              "strict");
        if (!text) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    });
    py::cpp_function log([](int level, const std::string& message,
                            std::optional<std::string> details) {
        logger().log(level, message, details);
    });
    py::cpp_function key_of([](const std::string& name) { return template_key(name); });
    py::object cls = ns["make_loader_class"](lookup, log, key_of);
    return cls();
}

}  // namespace

std::string template_key(std::string_view name) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string key = "tmpl_";
    // Two digits per byte, high half first: byte 0xcb gives "cb". The 20 digest bytes and the
    // five-character prefix make 45 characters.
    for (unsigned char c : digest) {
        key += hex[c >> 4];
        key += hex[c & 15];
    }
    return key;
}

void register_compiled_templates(std::span<const CompiledTemplate> table) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Set even when the table is empty, so registering an empty table also switches make_loader to
    // the prebuilt loader.
    r.compiled = true;
    for (const auto& t : table) {
        auto [it, added] = r.by_key.insert_or_assign(std::string(t.key), t);
        if (added) {
            r.order.push_back(t);
        } else {
            // A replaced entry keeps its first position: registering A, B and then a new A leaves
            // the new A before B. Both containers hold a copy of the entry, so both are updated.
            for (auto& o : r.order)
                if (o.key == t.key) o = t;
        }
    }
}

bool has_compiled_templates() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.compiled;
}

std::optional<std::string_view> compiled_template_source(std::string_view key) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.by_key.find(key);
    if (it == r.by_key.end()) return std::nullopt;
    // The view points into the storage of the registered table, not into the registry, so it stays
    // valid after the lock is released for as long as that table lives.
    return it->second.source;
}

std::vector<CompiledTemplate> compiled_templates() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.order;
}

py::object make_loader() {
    if (has_compiled_templates()) return prebuilt_loader();
    logger().debug("reporting template_dir=" + template_dir());
    return py::module_::import("jinja2").attr("FileSystemLoader")(template_dir());
}

}  // namespace vgf::reporting
