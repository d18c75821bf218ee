// The engine self-tests as a program: the checks' lines on standard output,
// status 0 when all pass; the first failure on standard error, status 1.
#include <iostream>

#include "engine/selftest/selftest.h"
#include "pycompat/logging.h"
#include "pycompat/pyerrors.h"

int main() {
    vgf::logging::tool_logging_setup();
    try {
        vgf::unit_tests::run(std::cout);
    } catch (const vgf::PyError& e) {
        std::cout.flush();
        std::cerr << e.type_name() << ": " << e.message() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
