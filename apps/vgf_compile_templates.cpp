// vgf-compile-templates: the build step that compiles every template of the
// source tree's templates folder into the current folder, one module per
// template named by its template key. Ends with status 1 when a template does
// not compile.
#include <iostream>

#include "frame/errors.h"
#include "reporting/reporting.h"

int main() {
    try {
        vgf::Reporting().compile_templates();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vgf-compile-templates: " << vgf::format_exception_only(e) << '\n';
        return 1;
    }
}
