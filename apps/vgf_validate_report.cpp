// vgf-validate-report: checks stored JSON reports against the report schema.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "frame/report_schema.h"

// Names the program after argv[0], or by a fixed name when argc is 0, and returns the schema
// checker's status for the remaining words.
int main(int argc, char** argv) {
    const std::string prog =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "vgf-validate-report";
    return vgf::report_schema::main(prog, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                    std::cout, std::cerr);
}
