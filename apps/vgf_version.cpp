// vgf-version: the version stamp writer, run by the build in the source checkout.
// With -short, -full, -stage or -pep it prints that version text; otherwise it
// writes the version files into its own folder.
#include <iostream>
#include <string>

#include "frame/version_identity.h"
#include "pycompat/pyerrors.h"

int main(int argc, char** argv) {
    using namespace vgf;
    try {
        const VersionIdentity id = make_version_identity(BuildEnvironment::from_process(), run_git);
        const std::string word = argc > 1 ? argv[1] : "";
        if (word == "-short") {
            std::cout << id.version_short << '\n';
        } else if (word == "-full") {
            std::cout << id.version_full << '\n';
        } else if (word == "-stage") {
            std::cout << id.release_stage << '\n';
        } else if (word == "-pep") {
            std::cout << id.version_pep << '\n';
        } else {
            write_version_files(program_folder(), make_version_identity(BuildEnvironment::from_process(), run_git));
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Traceback (most recent call last):\n" << format_exception_only(e) << '\n';
        return 1;
    }
}
