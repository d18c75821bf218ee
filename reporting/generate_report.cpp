#include "reporting/generate_report.h"

#include <cerrno>
#include <optional>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/argparse.h"
#include "reporting/reporting.h"

namespace vgf::generate_report {

namespace {

namespace ap = argparse;

ap::ArgumentParser make_parser() {
    ap::ArgumentParser parser({.prog = "vgf-report"});
    parser.add_argument({.flags = {"-i", "--input"}, .help = "json input"});
    parser.add_argument({.flags = {"-t", "--template"},
                         .default_value = "standard_report",
                         .help = "template name e.g. standard_report, full_report, basic_report, html_report"});
    parser.add_argument({.flags = {"-o", "--output"}, .help = "output file name"});
    parser.add_argument({.flags = {"-v", "--verbosity"}, .action = ap::Action::Count, .default_value = 1});
    return parser;
}

std::optional<std::string> optional_text(const ap::Namespace& args, const char* dest) {
    if (args.is_none(dest)) return std::nullopt;
    return args.get_str(dest);
}

// What the document lacks for `template_id` to render it, or nothing: every
// template reads the session object, the full report its data meter too (the
// empty one of an undecodable meter output is none). A document that is no
// JSON object comes absent.
std::optional<std::string> lacking(const std::optional<Reporting::Json>& document,
                                   const std::string& template_id) {
    const std::string no_report = "it is not a JSON report of a session ";
    if (!document || !document->is_object()) return no_report + "(it is not a JSON object)";
    const auto session = document->find("session");
    if (session == document->end()) return no_report + "(it holds no \"session\")";
    if (!session->is_object()) return no_report + "(its \"session\" is not an object)";
    if (template_id == "full_report") {
        const auto meter = session->find("data_meter");
        if (meter == session->end() || !meter->is_object() || meter->empty())
            return "it holds no data meter for the template " + template_id;
    }
    return std::nullopt;
}

int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    const ap::Namespace args = make_parser().parse_args(words, out, err);
    const std::optional<std::string> json_input = optional_text(args, "input");
    const std::string template_id = args.get_str("template");
    const std::optional<std::string> output = optional_text(args, "output");
    const int verbosity_level = static_cast<int>(args.get_int("verbosity"));

    // Refused before anything is read or written: the output would replace the input.
    if (json_input && output && same_file(*output, *json_input)) {
        err << "vgf-report: cannot write the output " << *output << ": it is the input file " << *json_input
            << '\n';
        return 1;
    }

    Reporting reporting;
    const std::string input_name = json_input.value_or("(standard input)");
    std::string failure;
    std::optional<Reporting::Json> document;
    try {
        document = Reporting::load_data(json_input, &failure).second;
    } catch (const AttributeError&) {
        // Only a JSON object has a kind; any other value is no document.
    }
    if (!failure.empty()) {
        err << "vgf-report: cannot read the input " << input_name << ": " << failure << '\n';
        return 1;
    }
    if (const std::optional<std::string> lacks = lacking(document, template_id)) {
        err << "vgf-report: cannot render the input " << input_name << ": " << *lacks << '\n';
        return 1;
    }
    Reporting::set_verbosity_level(verbosity_level);

    // Rendered here rather than through print_template, which reports a missing
    // template as an output failure.
    std::string rendered;
    bool template_failed = false;
    try {
        rendered = reporting.render_template(template_id, document ? &*document : nullptr, &template_failed,
                                             output ? Reporting::Shown::AsIs : Reporting::Shown::OnTerminal);
    } catch (const KeyError&) {
        err << "vgf-report: Template not found: " << template_id << '\n';
        return 1;
    } catch (const FileNotFoundError&) {
        err << "vgf-report: Template not found: " << template_id << '\n';
        return 1;
    }
    try {
        if (output) {
            replace_file_contents(*output, rendered + "\n");
        } else {
            out << rendered << '\n';
            out.flush();
            if (!out) throw OSError(EIO, "");
        }
    } catch (const OSError& e) {
        err << "vgf-report: cannot write the output " << output.value_or("(standard output)") << ": "
            << format_exception_only(e) << '\n';
        return 1;
    }
    // The template's failure text stands in for the report, as printed.
    return template_failed ? 1 : 0;
}

}  // namespace

int main(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    try {
        return run(words, out, err);
    } catch (const SystemExit& e) {
        return e.code.value_or(0);
    } catch (const std::exception& e) {
        err << "vgf-report: " << format_exception_only(e) << '\n';
        return 1;
    }
}

}  // namespace vgf::generate_report
