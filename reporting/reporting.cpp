/*
 * Turns a JSON report document into text through Jinja2 in the embedded Python interpreter, then
 * prints it, writes it to a file or hands it back. A render finds the template file for an id,
 * picks the plain or the HTML environment, converts the document to fresh Python values and maps
 * Python errors to the program's own. Document, verbosity and both environments live in the
 * current run's renderer state, so a Reporting object carries nothing itself and a value set
 * through one is seen by the next. A render without its own document needs one bound earlier, by
 * install or a constructor.
 */
#include "reporting/reporting.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "frame/terminal_text.h"
#include "pycompat/logging.h"
#include "frame/python_embed.h"
#include "reporting/context.h"
#include "reporting/filters.h"
#include "reporting/template_loader.h"

namespace py = pybind11;

namespace vgf {

namespace {

// The system meter section reads the session's system_meter alone. Each
// candidate's own document (system_meter_DT, ...) holds confusion matrices
// that grow with the square of the class count: while the section renders
// from the run's document they are set aside (moved, not copied), then put back.
class CandidateMetersAside {
    using Json = Reporting::Json;

public:
    // A null document, or one without a session map, leaves the list empty and the destructor then
    // has nothing to do. Callers use this by passing null when the section renders from a document
    // of its own.
    explicit CandidateMetersAside(Json* document) {
        if (!document || !document->is_object()) return;
        const auto session = document->find("session");
        if (session == document->end() || !session->is_object()) return;
        // The underscore that ends the prefix spares the plain system_meter entry, which the
        // section reads. Entries with the prefix that are not maps stay in place as well.
        for (auto& [key, value] : session->items())
            if (key.rfind("system_meter_", 0) == 0 && value.is_object()) {
                // The address of the slot is kept for the way back, so no key may be added to or
                // removed from the session while this object lives: ordered_json keeps its members
                // in a vector, and such a change could move them.
                aside_.emplace_back(&value, std::move(value));
                // The key stays with a null value, so the order of the session's keys is the same
                // before, during and after the render.
                value = nullptr;
            }
    }
    ~CandidateMetersAside() {
        // Runs when the render throws too, so a failed section does not cost the document its
        // meters.
        for (auto& [slot, value] : aside_) *slot = std::move(value);
    }
    // A copy would hold the same slots and write to them a second time, so copying is ruled out.
    CandidateMetersAside(const CandidateMetersAside&) = delete;
    CandidateMetersAside& operator=(const CandidateMetersAside&) = delete;

private:
    std::vector<std::pair<Json*, Json>> aside_;
};

using Json = Reporting::Json;

logging::Logger& logger() { return logging::get_logger("reporting.reporting"); }

// The renderer's state: the current run's (py::objects must not live in
// static storage, so the environments are held by pointer).
reporting::RendererState& state() { return *reporting::ReportingContext::current().renderer; }

const char* const kHtmlReportFile = "html_report.html.jinja";

const std::vector<std::pair<std::string, std::string>> kTemplateFiles = {
    {"header", "header.txt.jinja"},
    {"messages", "messages.txt.jinja"},
    {"basic_report", "basic_report.txt.jinja"},
    {"attribute_rank", "attribute_rank.txt.jinja"},
    {"data_meter", "data_meter.txt.jinja"},
    {"bias_meter", "bias_meter.txt.jinja"},
    {"system_meter", "system_meter.txt.jinja"},
    {"full_report", "full_report.txt.jinja"},
    {"standard_report", "standard_report.txt.jinja"},
    {"html_report", "html_report.html.jinja"},
    {"test", "test.txt.jinja"},
    {"wip", "wip.txt.jinja"},
    {"predictor", "predictor.jinja"},
    {"predictor-regression", "predictor_regression.jinja"},
    {"classify_summary", "classify_summary.txt.jinja"},
};

// Gives a reference into the static table, which stays valid for the whole run. An id outside the
// table throws KeyError; for example "predictor-regression" is known with a hyphen, although its
// file name has an underscore.
const std::string& template_file_of(const std::string& id) {
    for (const auto& [key, file] : kTemplateFiles)
        if (key == id) return file;
    throw KeyError(id);
}

// ---- values between the document and Python ----

py::object text_to_python(const std::string& s) {
    // surrogatepass lets a lone surrogate through, which strict UTF-8 decoding would refuse. Other
    // malformed bytes still fail here and take the second attempt below.
    PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!u) {
        // The pending Python error must be cleared before the next call into the interpreter. The
        // second decoding puts U+FFFD in place of what it cannot read, so bad bytes in a document
        // do not stop a report.
        PyErr_Clear();
        u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    if (!u) throw py::error_already_set();
    // The decoder returned a new reference; stealing it hands over the ownership without raising
    // the count again.
    return py::reinterpret_steal<py::object>(u);
}

// The way back for rendered text, with the same surrogatepass rule, so a lone surrogate that came
// in through text_to_python can leave again. The length is passed explicitly, which keeps embedded
// NUL characters.
std::string text_from_python(const py::handle& h) {
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// A fresh Python value of the document: dicts keep key order, int and float
// stay apart, non-finite floats stay floats. For a terminal, texts (keys
// too) show their control characters escaped.
py::object to_python(const Json& j, Reporting::Shown shown = Reporting::Shown::AsIs) {
    const auto text = [shown](const std::string& s) {
        return text_to_python(shown == Reporting::Shown::OnTerminal ? terminal_text(s) : s);
    };
    switch (j.type()) {
        case Json::value_t::boolean: return py::bool_(j.get<bool>());
        case Json::value_t::number_integer: return py::int_(j.get<int64_t>());
        // Unsigned numbers have their own case because the largest, 18446744073709551615, does not
        // fit into int64_t.
        case Json::value_t::number_unsigned: return py::int_(j.get<uint64_t>());
        case Json::value_t::number_float: return py::float_(j.get<double>());
        case Json::value_t::string: return text(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list list;
            for (const auto& item : j) list.append(to_python(item, shown));
            return list;
        }
        case Json::value_t::object: {
            py::dict dict;
            for (auto it = j.begin(); it != j.end(); ++it)
                dict[text(it.key())] = to_python(it.value(), shown);
            return dict;
        }
        // JSON null becomes None here, and so does a kind of value that has no case above.
        default: return py::none();
    }
}

// The environment, made on first use: the chosen loader, escaping only for
// .html and .xml names, the program's filters, every other setting default.
py::object& environment() {
    // Callers must hold the GIL. The pointer is stored last, after the filters are registered, so
    // a failure on the way leaves it null and the next call starts afresh.
    if (!state().env) {
        py::module_ jinja2 = py::module_::import("jinja2");
        py::object loader = reporting::make_loader();
        py::object autoescape =
            jinja2.attr("select_autoescape")(py::arg("enabled_extensions") = py::make_tuple("html", "xml"));
        py::object env = jinja2.attr("Environment")(py::arg("loader") = loader,
                                                    py::arg("autoescape") = autoescape);
        reporting::register_filters(env);
        state().env = new py::object(std::move(env));
    }
    return *state().env;
}

// An undefined value that never fails: reading from it, computing with it and
// calling it give it back; comparisons with it are false.
constexpr const char* kLenientUndefinedSource = R"PY(
import jinja2


class LenientUndefined(jinja2.ChainableUndefined):
    __slots__ = ()

    def _same(self, *args, **kwargs):
        return self

    def _false(self, *args, **kwargs):
        return False

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _same
    __truediv__ = __rtruediv__ = __floordiv__ = __rfloordiv__ = _same
    __mod__ = __rmod__ = __pow__ = __rpow__ = __pos__ = __neg__ = _same
    __call__ = _same
    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _false
    __hash__ = jinja2.Undefined.__hash__
)PY";

// Runs the source above in a namespace of its own and returns the class it defines. The source
// assigns __hash__ again because a Python class that defines __eq__ alone loses its hash.
py::object lenient_undefined_class() {
    py::dict ns;
    // The import and class statements find their helpers through __builtins__, and a fresh dict
    // does not have it yet.
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(kLenientUndefinedSource, ns);
    return ns["LenientUndefined"];
}

// The second environment, used for the HTML report alone. It differs from the plain one in two
// ways: a missing value renders leniently instead of failing, and templates can read the global
// report_settings. The GIL and storing rules of environment() hold here too.
py::object& html_environment() {
    if (!state().html_env) {
        py::module_ jinja2 = py::module_::import("jinja2");
        py::object autoescape =
            jinja2.attr("select_autoescape")(py::arg("enabled_extensions") = py::make_tuple("html", "xml"));
        py::object env = jinja2.attr("Environment")(py::arg("loader") = reporting::make_loader(),
                                                    py::arg("autoescape") = autoescape,
                                                    py::arg("undefined") = lenient_undefined_class());
        reporting::register_filters(env);
        py::dict links;
        links["font_host"] = settings::REPORT_FONT_HOST;
        links["font_stylesheet"] = settings::REPORT_FONT_STYLESHEET;
        links["xmlns"] = settings::REPORT_XMLNS;
        links["logo_src"] = settings::REPORT_LOGO_SRC;
        links["logo_alt"] = settings::REPORT_LOGO_ALT;
        // Being a global of the environment, the map is reachable in imported templates as well,
        // which do not see the render's own variables by default.
        env.attr("globals")["report_settings"] = links;
        state().html_env = new py::object(std::move(env));
    }
    return *state().html_env;
}

void write_stdout(const std::string& text) {
    std::cout.clear();  // a failed write elsewhere must not read as this one's failure
    // The stream reports only that it failed. Clearing errno first means that a value found
    // afterwards comes from this write; if none was set, EIO stands in.
    errno = 0;
    std::cout << text << '\n';
    std::cout.flush();
    if (!std::cout) {
        int err = errno ? errno : EIO;
        // The error state is removed again, since a stream left in it would silently drop later
        // output.
        std::cout.clear();
        // The run's end says what the console lost; nobody reads any more
        // (a closed pipe), or the console cannot take it (a full disk).
        log::console_write_failed(err);
    }
}

// Treats an empty name like an absent one: both "" and no value give the fallback, while "out.txt"
// is returned unchanged.
std::optional<std::string> non_empty(const std::optional<std::string>& dest, const char* fallback) {
    if (dest && !dest->empty()) return dest;
    return std::string(fallback);
}

}  // namespace

// Writes to the shared state, and the values stay after the object is gone. An omitted argument
// leaves the earlier value alone. The document is kept as a bare pointer, so the caller must keep
// it alive for as long as renders may use it.
Reporting::Reporting(Json* data, std::optional<int> verbosity) {
    if (data) state().data = data;
    if (verbosity) state().verbosity = *verbosity;
}

void Reporting::set_verbosity_level(int level) { state().verbosity = level; }
int Reporting::verbosity_level() { return state().verbosity; }
Reporting::Json* Reporting::data() { return state().data; }

const std::vector<std::pair<std::string, std::string>>& Reporting::template_files() {
    return kTemplateFiles;
}

std::string Reporting::render_template(const std::string& template_file_id, const Json* print_data,
                                       bool* type_error, Shown shown) {
    if (type_error) *type_error = false;
    // The id is resolved before the document is looked at, so an unknown id throws KeyError even
    // when no document is set, and before anything is logged.
    const std::string& file = template_file_of(template_file_id);
    logger().debug("rendering " + file);
    if (print_data && print_data->is_null()) print_data = nullptr;
    const Json* document = print_data;
    if (!document) {
        // Only the shared document has to be a map. One passed in by the caller may be a list or a
        // text and is rendered as it is.
        if (!state().data || !state().data->is_object()) {
            logger().error("Data not set, cannot render template");
            return "";
        }
        document = state().data;
    }
    logger().debug("printing template " + file);

    // Declared outside the try block so that the lock is still held in the handler, where the
    // Python error is inspected and released.
    python_host::GilGuard gil;
    try {
        py::object env = file == kHtmlReportFile ? html_environment() : environment();
        py::object tmpl = env.attr("get_template")(file);
        // The document is converted anew for each render, so changes made to it since the last one
        // show up, and a template cannot alter the original.
        py::object text = tmpl.attr("render")(
            py::arg("datetime") = py::module_::import("datetime").attr("datetime"),
            py::arg("data") = to_python(*document, shown), py::arg("verbosity_level") = state().verbosity);
        return text_from_python(text);
    } catch (py::error_already_set& e) {
        // Also reached when the template itself exists but one it imports or includes does not;
        // the log line and the exception then name the outer file.
        if (e.matches(py::module_::import("jinja2").attr("TemplateNotFound"))) {
            logger().log(logging::ERROR, "Template FILE " + file + " NOT FOUND",
                         python_host::format_python_error(e));
            throw FileNotFoundError(ENOENT, file);
        }
        // A type failure is turned into ordinary text. print_template therefore prints or writes
        // that line like a report; a caller that must tell the two apart passes type_error.
        if (e.matches(PyExc_TypeError)) {
            logger().log(logging::ERROR, "Error in template " + file,
                         python_host::format_python_error(e));
            if (type_error) *type_error = true;
            return "error in template " + file;
        }
        python_host::throw_as_vgf_error(e);
    }
}

std::optional<std::string> Reporting::print_template(const std::string& template_file_id,
                                                     const Json* print_data,
                                                     const std::optional<std::string>& dest) {
    // Rendering and writing share one handler: a missing template arrives as a FileNotFoundError
    // and ends like a failed write, with a log line and no value. KeyError is not an OSError and
    // passes on.
    try {
        std::string rendered =
            render_template(template_file_id, print_data, nullptr, dest ? Shown::AsIs : Shown::OnTerminal);
        if (!dest) {
            // Verbosity decides about printing alone. At 0 or below the text has still been
            // rendered and is returned.
            if (state().verbosity > 0)
                write_stdout(rendered);
            else
                logger().debug("verbose level prevents output " + template_file_id);
        } else {
            replace_file_contents(*dest, rendered + "\n");
        }
        return rendered;
    } catch (const OSError& e) {
        logger().log_exception(logging::ERROR, "error writing to file " + (dest ? *dest : "None"), e);
        return std::nullopt;
    }
}

std::string Reporting::print_predictor_template(const Json& data, bool regression) {
    python_host::GilGuard gil;
    try {
        // Takes the file name directly instead of a template id, and does not single out a missing
        // template: that failure passes through the general conversion. The shared document and
        // the verbosity play no part.
        py::object tmpl = environment().attr("get_template")(
            regression ? "predictor_regression.jinja" : "predictor.jinja");
        return text_from_python(tmpl.attr("render")(py::arg("data") = to_python(data)));
    } catch (py::error_already_set& e) {
        python_host::throw_as_vgf_error(e);
    }
}

std::string Reporting::print_predictor(const Json* data, bool regression) {
    // A missing argument is rendered as JSON null, so the template sees None under the name data
    // rather than an undefined name.
    static const Json none;
    return print_predictor_template(data ? *data : none, regression);
}

std::optional<std::string> Reporting::print_header(const Json* data) {
    return print_template("header", data);
}
std::optional<std::string> Reporting::print_messages(const Json* data) {
    return print_template("messages", data);
}
std::optional<std::string> Reporting::print_basic(const Json* data) {
    return print_template("basic_report", data);
}
std::optional<std::string> Reporting::print_attribute_rank(const Json* data_meter) {
    return print_template("attribute_rank", data_meter);
}
std::optional<std::string> Reporting::print_data_meter(const Json* data_meter) {
    return print_template("data_meter", data_meter);
}
std::optional<std::string> Reporting::print_bias_meter(const Json* data) {
    return print_template("bias_meter", data);
}
std::optional<std::string> Reporting::print_system_meter(const Json* system_meter) {
    // Must stay declared before the render, so that the meters are away during it and return when
    // the function ends. A document passed in is const and is left alone.
    CandidateMetersAside aside(system_meter ? nullptr : state().data);
    return print_template("system_meter", system_meter);
}
std::optional<std::string> Reporting::print_full_report(const Json* data) {
    return print_template("full_report", data);
}
std::string Reporting::render_system_meter(const Json* system_meter, Shown shown) {
    CandidateMetersAside aside(system_meter ? nullptr : state().data);
    return render_template("system_meter", system_meter, nullptr, shown);
}
std::string Reporting::render_classify_summary(const Json* data, Shown shown) {
    return render_template("classify_summary", data, nullptr, shown);
}
std::optional<std::string> Reporting::print_standard_report(const Json* data,
                                                            const std::optional<std::string>& dest) {
    // The name is never absent here, so the report goes to a file at every verbosity and nothing
    // is printed.
    return print_template("standard_report", data, non_empty(dest, "report.txt"));
}
std::optional<std::string> Reporting::print_html_report(const Json* data,
                                                        const std::optional<std::string>& dest) {
    return print_template("html_report", data, non_empty(dest, "report.html"));
}

void Reporting::compile_templates() {
    logger().info("compiling templates");
    python_host::GilGuard gil;
    try {
        py::object env = environment();
        py::object print = py::module_::import("builtins").attr("print");
        // The templates folder also holds its build file, which is no template.
        py::cpp_function is_template([](const std::string& name) { return name != "CMakeLists.txt"; });
        try {
            env.attr("compile_templates")(".", py::arg("filter_func") = is_template,
                                          py::arg("zip") = py::none(), py::arg("log_function") = print,
                                          py::arg("ignore_errors") = false);
        } catch (py::error_already_set&) {
            // Python buffers its stdout separately from std::cout. Flushing before the error
            // travels on keeps the progress lines ahead of what the caller prints about it.
            py::module_::import("sys").attr("stdout").attr("flush")();
            throw;
        }
        py::module_::import("sys").attr("stdout").attr("flush")();
    } catch (py::error_already_set& e) {
        python_host::throw_as_vgf_error(e);
    }
}

namespace reporting {

RendererState::~RendererState() {
    // Dropping the environments changes Python reference counts and needs the GIL. A run that
    // never rendered has neither and does not touch the interpreter.
    if (env || html_env) {
        python_host::GilGuard gil;
        delete env;
        delete html_env;
    }
}

}  // namespace reporting

namespace reporting {

namespace {
class Handle : public log::ReportRenderer {
public:
    void set_verbosity_level(int level) override { Reporting::set_verbosity_level(level); }
    // A render that failed on input or output has no value; the log module gets an empty text
    // instead.
    std::string print_messages() override { return Reporting().print_messages().value_or(""); }
};
}  // namespace

void install() {
    // Static, because the log module keeps the pointer after install returns. The Reporting object
    // below may be a local, since its constructor puts the document into the shared state.
    static Handle handle;
    Reporting reporting(&log::get_report_output());
    log::set_renderer(&handle);
}

}  // namespace reporting

}  // namespace vgf
