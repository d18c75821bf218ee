// Where the renderer's templates come from: the compiled template modules that
// a program registers at start (found by template key through PrebuiltLoader),
// or, without them, the template sources of the templates folder.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pybind11 {
class object;
}

namespace vgf::reporting {

// One compiled template: its name, its key and the module source that the
// template engine's compile step wrote for it.
struct CompiledTemplate {
    std::string_view name;
    std::string_view key;
    std::string_view source;
};

// "tmpl_" + the lower-case hex SHA-1 of the name's UTF-8 bytes.
std::string template_key(std::string_view name);

// Adds the table to the current run's compiled templates (an entry replaces one of the same
// key); from then on the renderer's environment, made on its first render,
// loads through PrebuiltLoader. The table's storage must outlive every render.
void register_compiled_templates(std::span<const CompiledTemplate> table);
bool has_compiled_templates();
// The module source stored under `key`, if any.
std::optional<std::string_view> compiled_template_source(std::string_view key);
// Every registered template, in registration order.
std::vector<CompiledTemplate> compiled_templates();

// The environment's loader: a PrebuiltLoader when compiled templates are
// registered, else a FileSystemLoader on the templates folder. Needs the GIL.
pybind11::object make_loader();

}  // namespace vgf::reporting

namespace vgf::templates {
// Registers the templates compiled by the build (defined in the generated
// source of the vgf_templates library).
void register_compiled_templates();
}  // namespace vgf::templates
