// vgf-report: the report tool (reporting/generate_report).
#include <iostream>
#include <string>
#include <vector>

#include "reporting/context.h"
#include "reporting/generate_report.h"
#include "reporting/template_loader.h"

int main(int argc, char** argv) {
    vgf::reporting::ReportingContext reporting;  // the compiled templates and the renderer
    vgf::templates::register_compiled_templates();
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vgf::generate_report::main(words, std::cout, std::cerr);
}
