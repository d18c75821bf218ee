/*
 * Turns the words after the program name into an Args record by way of an option table that is
 * built afresh for each use. A parse runs the words through the table and then copies the
 * resulting namespace, destination by destination, into the record. Error text is held back until
 * the parse has ended, so that the words after a LOGIN e-mail can be masked before the text
 * reaches the caller's stream. The same table also tells the command record how option words take
 * values. Nothing is kept between calls, but the flag list used for masking is written by hand and
 * has to agree with the table.
 */
#include "driver/options.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "driver/console_codes.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/version.h"
#include "pycompat/pytext.h"

namespace vgf::driver {

namespace {

namespace ap = argparse;

// The pieces are joined with single spaces, so a space also follows each escape code and the
// heading comes out as the bold code, a space and "Examples:". Those spaces are part of the help
// text that the tests compare exactly.
std::string epilog() {
    const std::string bold(BOLD), blu(BLU), noc(NOC);
    const std::string data = settings::SAMPLE_DATA_BASE;
    const std::pair<std::string, std::string> examples[] = {
        {"Measure and build a random forest predictor for titanic\n",
         "\tveltrane " + data + "/data/public/titanic_train.csv \n\n"},
        {"Build a better predictor by ignoring columns:\n",
         "\tveltrane titanic_train.csv -ignorecolumns \"PassengerId,Name\" -target Survived \n\n"},
        {"Automatically select the important columns by using ranking:\n",
         "\tveltrane titanic_train.csv -rank -target Survived \n\n"},
        {"Build a neural network model with effort of 5:\n",
         "\tveltrane titanic_train.csv -f NN -e 5 -target Survived\n\n"},
        {"Measure headerless dataset:\n",
         "\tveltrane " + data + "/data/public/bank.csv -headerless -measureonly\n\n"},
    };
    std::vector<std::string> pieces{bold, "Examples:\n", noc};
    // Only the command line is coloured. The reset code after it brings the next title back to the
    // normal colour.
    for (const auto& [title, line] : examples) {
        pieces.push_back(title);
        pieces.push_back(blu);
        pieces.push_back(line);
        pieces.push_back(noc);
    }
    pieces.push_back(std::string("Full documentation can be found at ") + settings::DOCUMENTATION_LINK);
    return join(pieces, " ");
}

// The escape codes become part of the group title itself, so the colon that the help puts after a
// title lands behind the reset code.
std::string titled(const char* title) { return std::string(BOLD) + title + std::string(NOC); }

// Keeps an option that was not given apart from one given an empty value: None becomes nullopt,
// while `-json ""` gives an engaged optional holding "". Use it for options whose table entry has
// no default.
std::optional<std::string> opt_str(const ap::Namespace& ns, const char* dest) {
    const ap::Value& v = ns.get(dest);
    if (v.is_none()) return std::nullopt;
    return v.as_str();
}

// A word the parser reads as an option word: a dash, then not a negative number.
bool looks_like_option(const std::string& w) {
    // A lone "-" is too short to be an option and counts as an ordinary word.
    if (w.size() < 2 || w[0] != '-') return false;
    char* end = nullptr;
    // strtod leaves `end` at the first character it could not use. For "-2.5" that is the
    // terminator, so the word is a number and not an option; for "-v" nothing is converted, `end`
    // stays on the dash and the word is an option. "--" also ends up as an option.
    std::strtod(w.c_str(), &end);
    return !(end && *end == '\0');
}

// Matches the command in any mix of upper and lower case. The length test comes first, so the loop
// can index five characters without a further check.
bool is_login(const std::string& w) {
    if (w.size() != 5) return false;
    for (size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(w[i])) != "login"[i]) return false;
    return true;
}

// Compares whole words with the exact spellings in the table, long and short. Abbreviations such
// as "-js" do not match, so after a LOGIN e-mail they are masked as well. A flag added to
// build_parser() has to be added here too, or it will be hidden in LOGIN error messages.
bool is_table_flag(const std::string& w) {
    static const char* const flags[] = {
        "-h", "-version", "--version", "-headerless", "-target", "-ignorecolumns", "-rank",
        "-measureonly", "-f", "-nosplit", "-split", "-nsamples", "-ignoreclasses", "-usecolumns",
        "-o", "-v", "-q", "-y", "-regress", "-classify", "-e", "-biasmeter", "-novalidation",
        "-nofun", "-modelonly", "-json", "-l", "--language", "-server", "-port", "-nc",
        "--nclasses", "-stopat", "-onnx", "-cleanonly", "-cm", "--classmapping", "-nopriming",
        "-balance", "-O", "-C", "-alpha", "--help", "-magic", "-riskoverfit"};
    for (const char* f : flags)
        if (w == f) return true;
    return false;
}

// Characters that may stand next to a word in an error message. Quotes are included because a
// message can quote the value, as in 'pw', and "=" because a value can be joined to its option, as
// in -target=pw.
bool word_boundary(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == ':' || c == ',' ||
           c == '[' || c == ']' || c == '=';
}

}  // namespace

// The order of the groups, and of the options within them, is the order in which the help shows
// them. A destination set with `dest` is the key that args_from_namespace() looks up, so renaming
// one means changing both places. The type of a default also has to suit the getter used there.
argparse::ArgumentParser build_parser() {
    const std::string version = VgfVersion::get_version();
    // Automatic help is off because -h and --help are registered by hand in different groups, the
    // first shown and the second hidden. RawText keeps the line breaks written in the help strings
    // and the epilog.
    ap::ArgumentParser parser({
        .prog = "veltrane",
        .description = std::string(BLA) + "Veltrane Grid Forge (tm)  " + version +
                       std::string(NOC),
        .epilog = epilog(),
        .formatter = ap::Formatter::RawText,
        .add_help = false,
    });

    // '+' takes one or more words, but only as a single unbroken run: in "a.csv -target y b.csv"
    // the last word is left over and the parse is refused.
    parser.add_argument_group(titled("Required arguments"))
        .add_argument({.flags = {"input"}, .nargs = '+',
                       .help = "Table as CSV files and/or URLs or Command above"});

    parser.add_argument_group(titled("Optional arguments"))
        .add_argument({.flags = {"-h"}, .action = ap::Action::Help,
                       .help = "show this help message and exit"})
        .add_argument({.flags = {"-version", "--version"}, .action = ap::Action::Version,
                       .help = "show program's version number and exit",
                       .version = "veltrane " + version});

    // attributerank has three cases: -1 when -rank is absent, 0 when it stands alone, and N when a
    // number follows. Because the value is optional, -rank tries to take the next ordinary word,
    // so "-rank data.csv" fails on the integer conversion. forcemodel has no default and stays
    // None when -f is not given.
    parser.add_argument_group(titled("Basic options"))
        .add_argument({.flags = {"-headerless"}, .action = ap::Action::StoreTrue,
                       .help = "Headerless CSV input file."})
        .add_argument({.flags = {"-target"}, .default_value = "",
                       .help = "Specify target column by name or number. Default: last column of table."})
        .add_argument({.flags = {"-ignorecolumns"}, .default_value = "",
                       .help = "Comma-separated list of columns to ignore by name or number."})
        .add_argument({.flags = {"-rank"}, .nargs = '?', .const_value = 0, .default_value = -1,
                       .type = ap::Type::Int,
                       .help = "Select the optimal subset of columns for accuracy on held out data\n"
                               "If optional parameter N is given, select the optimal N columns. "
                               "Works best for DT.",
                       .dest = "attributerank"})
        .add_argument({.flags = {"-measureonly"}, .action = ap::Action::StoreTrue,
                       .help = "Only output measurements, no predictor is built."})
        .add_argument({.flags = {"-f"}, .help = "Force model type: DT, NN, RF, LR  Default: RF",
                       .dest = "forcemodel"})
        .add_argument({.flags = {"-nosplit"}, .action = ap::Action::StoreTrue,
                       .help = "Use all of the data for training. Default: dataset is split between "
                               "training and validation."})
        .add_argument({.flags = {"-split"}, .default_value = -1, .type = ap::Type::Int,
                       .help = "Pass it an integer between 50 and 90 telling our system to use that "
                               "percent of the data for training, and the rest for validation",
                       .dest = "forcesplit"});

    // Counting starts from the default of 1, so one -v gives 2 and -vv gives 3. -q sets a flag of
    // its own and leaves the count alone.
    parser.add_argument_group(titled("Intermediate options"))
        .add_argument({.flags = {"-nsamples"}, .default_value = 0.0, .type = ap::Type::Float,
                       .help = "Train only on a subset of N random samples of the dataset. Default: "
                               "entire dataset."})
        .add_argument({.flags = {"-ignoreclasses"}, .default_value = "",
                       .help = "Comma-separated list of classes to ignore.", .dest = "ignorelabels"})
        .add_argument({.flags = {"-usecolumns"}, .default_value = "",
                       .help = "Comma-separated list of columns by name or number used to build the "
                               "predictor.",
                       .dest = "importantcolumns"})
        .add_argument({.flags = {"-o"}, .default_value = "a.py",
                       .help = "Predictor filename. Default: a.py", .dest = "output"})
        .add_argument({.flags = {"-v"}, .action = ap::Action::Count, .default_value = 1,
                       .help = "Verbose output", .dest = "verbosity"})
        .add_argument({.flags = {"-q"}, .action = ap::Action::StoreTrue, .help = "Quiet operation.",
                       .dest = "quiet"})
        .add_argument({.flags = {"-y"}, .action = ap::Action::StoreTrue,
                       .help = "Answers yes to all overwrite questions.", .dest = "yes"})
        .add_argument({.flags = {"-regress"}, .action = ap::Action::StoreTrue,
                       .help = "Force regression model types", .dest = "force_regress"})
        .add_argument({.flags = {"-classify"}, .action = ap::Action::StoreTrue,
                       .help = "Force classification model types", .dest = "force_classify"});

    parser.add_argument_group(titled("Advanced options"))
        .add_argument({.flags = {"-e"}, .default_value = 1, .type = ap::Type::Int,
                       .help = "Increase compute time to improve accuracy. 1=<EFFORT<100. Default: 1",
                       .dest = "effort"})
        .add_argument({.flags = {"-biasmeter"}, .action = ap::Action::StoreTrue,
                       .help = "Measure model bias"})
        .add_argument({.flags = {"-novalidation"}, .action = ap::Action::StoreTrue,
                       .help = "Do not measure validation scores for created predictor."})
        .add_argument({.flags = {"-nofun"}, .action = ap::Action::StoreTrue,
                       .help = "Stop compilation if there are warnings."})
        .add_argument({.flags = {"-modelonly"}, .action = ap::Action::StoreTrue,
                       .help = "Perform only the measurements needed to build the model."})
        .add_argument({.flags = {"-json"}, .help = "Document the session using json formatting."});

    // A group without a title adds no heading, and with its one option hidden it adds nothing to
    // the help.
    parser.add_argument_group()  // experimental
        .add_argument({.flags = {"-l", "--language"}, .default_value = "py", .hidden = true});

    // -alpha is the one entry here that is not hidden, so it appears in the help below the titled
    // groups and without a heading. -port has no default, which lets the record tell "not given"
    // from a number.
    parser.add_argument_group()  // hidden
        .add_argument({.flags = {"-server"}, .default_value = settings::DEFAULT_SERVER, .hidden = true})
        .add_argument({.flags = {"-port"}, .type = ap::Type::Int, .hidden = true})
        .add_argument({.flags = {"-nc", "--nclasses"}, .default_value = 0, .type = ap::Type::Int,
                       .hidden = true})
        .add_argument({.flags = {"-stopat"}, .default_value = 100.0, .type = ap::Type::Float,
                       .hidden = true})
        .add_argument({.flags = {"-onnx"}, .action = ap::Action::StoreTrue, .hidden = true})
        .add_argument({.flags = {"-cleanonly"}, .action = ap::Action::StoreTrue, .hidden = true})
        .add_argument({.flags = {"-cm", "--classmapping"}, .default_value = "{}", .hidden = true})
        .add_argument({.flags = {"-nopriming"}, .action = ap::Action::StoreTrue, .hidden = true})
        .add_argument({.flags = {"-balance"}, .action = ap::Action::StoreTrue, .hidden = true})
        .add_argument({.flags = {"-O"}, .default_value = "all", .dest = "optimize", .hidden = true})
        .add_argument({.flags = {"-C"}, .default_value = 0.001, .type = ap::Type::Float,
                       .dest = "regularization_strength", .hidden = true})
        .add_argument({.flags = {"-alpha"}, .default_value = 0.0, .type = ap::Type::Float,
                       .dest = "lr_regularization_strength"});

    // These words are still accepted so that command lines using them parse, although the help
    // does not list them. --help does the same as -h.
    parser.add_argument_group()  // deprecated
        .add_argument({.flags = {"--help"}, .action = ap::Action::Help, .hidden = true})
        .add_argument({.flags = {"-magic"}, .default_value = "", .hidden = true})
        .add_argument({.flags = {"-riskoverfit"}, .action = ap::Action::StoreTrue, .hidden = true});

    return parser;
}

// The parser is built once and shared by the returned function and its copies, so it lives as long
// as the last of them, well past this call.
std::function<std::optional<size_t>(const std::string&)> option_value_words() {
    auto parser = std::make_shared<const ap::ArgumentParser>(build_parser());
    return [parser](const std::string& word) { return parser->option_value_words(word); };
}

// Looks values up by destination and not by flag, so -f is read as "forcemodel" and -e as
// "effort". The namespace has to come from build_parser(), which gives each of these names a value
// or None.
Args args_from_namespace(const argparse::Namespace& ns) {
    Args a;
    a.input = ns.get_list("input");
    a.headerless = ns.get_bool("headerless");
    a.target = ns.get_str("target");
    a.ignorecolumns = ns.get_str("ignorecolumns");
    a.attributerank = ns.get_int("attributerank");
    a.measureonly = ns.get_bool("measureonly");
    // None when -f was not given, which leaves the field empty.
    a.forcemodel = opt_str(ns, "forcemodel");
    a.nosplit = ns.get_bool("nosplit");
    a.forcesplit = ns.get_int("forcesplit");
    a.nsamples = ns.get_double("nsamples");
    a.ignorelabels = ns.get_str("ignorelabels");
    a.importantcolumns = ns.get_str("importantcolumns");
    a.output = ns.get_str("output");
    a.verbosity = ns.get_int("verbosity");
    a.quiet = ns.get_bool("quiet");
    a.yes = ns.get_bool("yes");
    a.force_regress = ns.get_bool("force_regress");
    a.force_classify = ns.get_bool("force_classify");
    a.effort = ns.get_int("effort");
    a.biasmeter = ns.get_bool("biasmeter");
    a.novalidation = ns.get_bool("novalidation");
    a.nofun = ns.get_bool("nofun");
    a.modelonly = ns.get_bool("modelonly");
    a.json = opt_str(ns, "json");
    a.language = ns.get_str("language");
    a.server = ns.get_str("server");
    // Without -port the value is None, and the field keeps the empty optional from its
    // initialiser.
    if (!ns.is_none("port")) a.port = ns.get_int("port");
    a.nclasses = ns.get_int("nclasses");
    a.stopat = ns.get_double("stopat");
    a.onnx = ns.get_bool("onnx");
    a.cleanonly = ns.get_bool("cleanonly");
    a.classmapping = ns.get_str("classmapping");
    a.nopriming = ns.get_bool("nopriming");
    a.balance = ns.get_bool("balance");
    // Copied as a generic value and not as a string, because the field may later hold an integer.
    a.optimize = ns.get("optimize");
    a.regularization_strength = ns.get_double("regularization_strength");
    a.lr_regularization_strength = ns.get_double("lr_regularization_strength");
    a.magic = ns.get_str("magic");
    a.riskoverfit = ns.get_bool("riskoverfit");
    return a;
}

std::vector<std::string> login_secret_words(const std::vector<std::string>& words) {
    std::vector<std::string> secrets;
    size_t i = 0;
    while (i < words.size() && !is_login(words[i])) ++i;
    if (i == words.size()) return secrets;
    // Step past the LOGIN word itself, so that the next loop starts with what follows it.
    ++i;
    while (i < words.size() && looks_like_option(words[i])) ++i;  // up to the e-mail word
    // The first ++i skips the e-mail word, which stays readable. If the line ended before an
    // e-mail, i passes the size and the loop does not run. Empty words must be dropped, because
    // mask_secret_words() would find an empty string at every position and might not advance.
    for (++i; i < words.size(); ++i)
        if (!is_table_flag(words[i]) && !words[i].empty()) secrets.push_back(words[i]);
    return secrets;
}

// Each secret must be non-empty. For "pw", the text "pw pwd 'pw'" loses its first and last word
// but keeps "pwd", because the "d" after the match is not a boundary. An empty list returns the
// text unchanged.
std::string mask_secret_words(const std::string& text, const std::vector<std::string>& secrets) {
    const std::string mask = log::PASSWORD_MASK;
    std::string out = text;
    for (const std::string& secret : secrets) {
        size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos) {
            const size_t end = pos + secret.size();
            const bool starts = pos == 0 || word_boundary(out[pos - 1]);
            const bool ends = end == out.size() || word_boundary(out[end]);
            if (starts && ends) {
                out.replace(pos, secret.size(), mask);
                // Continue behind the inserted mask, so that this secret is not searched for
                // inside it.
                pos += mask.size();
            } else {
                pos = end;
            }
        }
    }
    return out;
}

// Help and version text goes straight to `out`; error text takes the detour through `captured`.
// Only SystemExit is caught, so any other exception passes through without its captured text being
// written.
Args run_argparse(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    const ap::ArgumentParser parser = build_parser();
    std::ostringstream captured;
    try {
        return args_from_namespace(parser.parse_args(words, out, captured));
    } catch (const SystemExit&) {
        // The secrets are worked out only on this path. After help or version nothing was captured
        // for `err`, so an empty text is written.
        err << mask_secret_words(captured.str(), login_secret_words(words));
        err.flush();
        // Rethrown as it is, so the caller still sees the parser's exit status.
        throw;
    }
}

}  // namespace vgf::driver
