// The program's command line: the option table, its help text and the option
// record a parse produces.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "pycompat/argparse.h"
#include "frame/settings.h"

namespace vgf::driver {

// One field per option destination, with the table's defaults.
struct Args {
    std::vector<std::string> input;
    bool headerless = false;
    std::string target;
    std::string ignorecolumns;
    int64_t attributerank = -1;  // -rank alone gives 0, -rank N gives N
    bool measureonly = false;
    std::optional<std::string> forcemodel;
    bool nosplit = false;
    int64_t forcesplit = -1;
    double nsamples = 0;
    std::string ignorelabels;
    std::string importantcolumns;
    std::string output = "a.py";
    int64_t verbosity = 1;
    bool quiet = false;
    bool yes = false;
    bool force_regress = false;
    bool force_classify = false;
    int64_t effort = 1;
    bool biasmeter = false;
    bool novalidation = false;
    bool nofun = false;
    bool modelonly = false;
    std::optional<std::string> json;
    std::string language = "py";
    std::string server = settings::DEFAULT_SERVER;
    std::optional<int64_t> port;
    int64_t nclasses = 0;
    double stopat = 100;
    bool onnx = false;
    bool cleanonly = false;
    std::string classmapping = "{}";
    bool nopriming = false;
    bool balance = false;
    // The -O label text; the class index (an integer) once calculate_optimize ran.
    argparse::Value optimize = "all";
    double regularization_strength = 0.001;
    double lr_regularization_strength = 0.0;
    std::string magic;
    bool riskoverfit = false;
};

// The whole option table with its groups, description and epilog. The help
// width follows the parser's rule (COLUMNS, else the terminal, else 80).
argparse::ArgumentParser build_parser();

// Parses the words after the program name. Help and version print to `out`
// and throw SystemExit(0); a refused command line prints the usage and the
// error to `err` (a LOGIN password masked) and throws SystemExit(2).
Args run_argparse(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// How the option table reads each word (for the command record of the report).
std::function<std::optional<size_t>(const std::string&)> option_value_words();

// The record of a parsed namespace of build_parser().
Args args_from_namespace(const argparse::Namespace& ns);

// The words of a LOGIN command line that are secret: every word after the
// e-mail word (the first non-option word after LOGIN) that is not an option
// word of the table. Empty when there is no LOGIN word.
std::vector<std::string> login_secret_words(const std::vector<std::string>& words);

// `text` with each whole-word occurrence of a secret word replaced by the mask.
std::string mask_secret_words(const std::string& text, const std::vector<std::string>& secrets);

}  // namespace vgf::driver
