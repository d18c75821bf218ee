// The executable predictor: the chosen predictor program packed into one
// executable file by a packer, run in-process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vgf::driver {

// Packs a program as its words say (PyInstaller's options). A packer that
// cannot be loaded throws ImportError or a subclass.
class Packer {
public:
    virtual ~Packer() = default;
    virtual void run(const std::vector<std::string>& words) = 0;
};

// The stand-in packer: a Python zip application (a "#!/usr/bin/env python3"
// line and a zip holding the program as __main__.py), written to the dist
// folder under the --name with its run bits set. Icon, bundle and manifest
// words are taken and have no effect. It writes no build recipe and no work files.
class ZipAppPacker : public Packer {
public:
    void run(const std::vector<std::string>& words) override;
};

// The zip application of a program: the interpreter line, then a zip archive
// with the one entry __main__.py (deflated; offsets count from the file's start).
std::string zip_app(const std::string& main_source);

// The packer's words for the executable `args_output` made from `outputfile`
// with build files in `workpath`, with the words of the resource files that
// exist in the current folder.
std::vector<std::string> packer_words(const std::string& args_output, const std::string& outputfile,
                                      const std::string& workpath);

// Packs `outputfile` into the executable `args_output` in the current folder,
// then removes the packer's build recipe; its work folder is removed whatever
// happens. Failures of the packer and of the clean-up are logged as warnings.
// The packer's failure as a line ("ValueError: ..."); nullopt when it made
// the executable.
std::optional<std::string> create_binary_predictor(const std::string& args_output, const std::string& outputfile,
                                                   Packer& packer);
std::optional<std::string> create_binary_predictor(const std::string& args_output, const std::string& outputfile);

}  // namespace vgf::driver
