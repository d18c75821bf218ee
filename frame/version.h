// The program's version text at run time.
#pragma once

#include <string>

namespace vgf {

class VgfVersion {
public:
    static constexpr const char* VERSION = "2.0";
    static constexpr const char* vgf_version_filename = "veltrane_version.txt";
    static constexpr const char* version_filename = "version.py";
    static constexpr const char* env_filename = "version.env";

    // The full version text of the running build: the compiled-in stamp when the
    // build carries one, else the version text file beside the program
    // ("unknown-unidentified" without one; a missing file is warned about once).
    static std::string get_version();
    // The version text file beside the program (else "bin/version.py"), trimmed.
    static std::string read_version_file();
    // Folder of the version files: the program file's folder, with a final "/".
    static std::string version_folder();
};

}  // namespace vgf
