// vgf-report: renders a stored JSON report (or a predictor's validation output)
// through any template of the renderer's table, to standard output or a file.
// Ends with status 1 and a message on standard error when the input cannot be
// read or parsed, the output cannot be written or the rendering fails.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "reporting/reporting.h"
#include "reporting/template_loader.h"

namespace {

namespace ap = vgf::argparse;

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

int run(const std::vector<std::string>& words) {
    const ap::Namespace args = make_parser().parse_args(words, std::cout, std::cerr);
    const std::optional<std::string> json_input = optional_text(args, "input");
    const std::string template_id = args.get_str("template");
    const std::optional<std::string> output = optional_text(args, "output");
    const int verbosity_level = static_cast<int>(args.get_int("verbosity"));

    vgf::Reporting reporting;
    std::string failure;
    auto [kind, document] = vgf::Reporting::load_data(json_input, &failure);
    if (!failure.empty()) {
        std::cerr << "vgf-report: cannot read the input " << json_input.value_or("(standard input)")
                  << ": " << failure << '\n';
        return 1;
    }
    vgf::Reporting::set_verbosity_level(verbosity_level);
    if (!reporting.print_template(template_id, document ? &*document : nullptr, output)) {
        std::cerr << "vgf-report: cannot write the output " << output.value_or("(standard output)")
                  << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vgf::templates::register_compiled_templates();
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        return run(words);
    } catch (const vgf::SystemExit& e) {
        return e.code.value_or(0);
    } catch (const std::exception& e) {
        std::cerr << "vgf-report: " << vgf::format_exception_only(e) << '\n';
        return 1;
    }
}
