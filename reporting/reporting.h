// The report renderer. Its state is class-wide (held by the current run's
// ReportingContext): the document every template renders and the verbosity
// that decides whether anything prints. Templates are
// rendered by the real Jinja2 in the embedded interpreter, through one
// environment made on the first render.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vgf {

class Reporting {
public:
    using Json = nlohmann::ordered_json;
    // A stored document and what kind of document it is: "zenvolt" (a session
    // report), "predictor" (a predictor's validation output, re-shaped),
    // "unknown" or "error" (no document).
    using DataSource = std::pair<std::string, std::optional<Json>>;
    // Whom a render is for: a file or generated source gets the document's
    // texts as they are; a terminal gets them with their control characters
    // shown escaped (frame/terminal_text.h), for they may have come from a
    // server. The template's own text, its bold headers too, stays either way.
    enum class Shown { AsIs, OnTerminal };

    // Each argument given replaces the class-wide value; the document is held, not copied.
    explicit Reporting(Json* data = nullptr, std::optional<int> verbosity = std::nullopt);

    static void set_verbosity_level(int level);
    static int verbosity_level();
    static Json* data();

    // Template id -> template file name, in table order.
    static const std::vector<std::pair<std::string, std::string>>& template_files();

    // Renders the template of `template_file_id` with `datetime`, `data` (print_data,
    // else the class-wide document) and `verbosity_level`. A null or absent
    // print_data selects the class-wide document. Throws KeyError for an unknown
    // id, FileNotFoundError when the template cannot be found; a TypeError while
    // rendering gives "error in template FILE" (and sets *type_error when given);
    // other failures pass on as vgf errors.
    std::string render_template(const std::string& template_file_id,
                                const Json* print_data = nullptr, bool* type_error = nullptr,
                                Shown shown = Shown::AsIs);

    // Renders, then prints the text and a line break when the verbosity is above 0
    // (dest absent; rendered for the terminal) or writes them to `dest` at any
    // verbosity. Absent after an
    // input/output failure (logged).
    std::optional<std::string> print_template(const std::string& template_file_id,
                                              const Json* print_data = nullptr,
                                              const std::optional<std::string>& dest = std::nullopt);

    // Source of a generated predictor, rendered with `data` as the only name.
    std::string print_predictor_template(const Json& data, bool regression = false);
    std::string print_predictor(const Json* data = nullptr, bool regression = false);

    // Report sections; each takes a whole report document (absent: the class-wide one).
    std::optional<std::string> print_header(const Json* data = nullptr);
    std::optional<std::string> print_messages(const Json* data = nullptr);
    std::optional<std::string> print_basic(const Json* data = nullptr);
    std::optional<std::string> print_attribute_rank(const Json* data_meter = nullptr);
    std::optional<std::string> print_data_meter(const Json* data_meter = nullptr);
    std::optional<std::string> print_bias_meter(const Json* data = nullptr);
    std::optional<std::string> print_system_meter(const Json* system_meter = nullptr);
    std::optional<std::string> print_full_report(const Json* data = nullptr);
    std::string render_system_meter(const Json* system_meter = nullptr, Shown shown = Shown::AsIs);
    std::string render_classify_summary(const Json* data = nullptr, Shown shown = Shown::AsIs);
    // Written to `dest` when it is a non-empty text, else to "report.txt" / "report.html".
    std::optional<std::string> print_standard_report(const Json* data = nullptr,
                                                     const std::optional<std::string>& dest = std::nullopt);
    std::optional<std::string> print_html_report(const Json* data = nullptr,
                                                 const std::optional<std::string>& dest = std::nullopt);

    // Reads a JSON document from the file `source` (absent: standard input) and
    // classifies it. A missing file or text that is not JSON gives ("error", absent)
    // and, when `failure` is given, the reason there (its caller reports it, so
    // it is logged at DEBUG only); other failures pass on.
    static DataSource load_data(const std::optional<std::string>& source,
                                std::string* failure = nullptr);
    static DataSource determine_data_source(std::optional<Json> data);

    // Compiles every file of the templates folder into the current folder, one
    // module per template named by its template key. Works only without
    // compiled-in templates; a template that fails to compile throws.
    void compile_templates();
};

namespace reporting {
// Binds the log module's renderer handle to a Reporting over the report document.
void install();
}  // namespace reporting

}  // namespace vgf
