/*
 * Holds the C++ argument parser to the host's argparse in two ways. A Shape is a parser definition
 * kept as plain data: build() makes an ArgumentParser from it, and shape_json() makes JSON from
 * which a script defines the same parser in Python. run() and run_host() reduce a parse to an
 * Outcome, and expect_same_as_host() compares the two case by case, skipping when the interpreter
 * is not found. The later tests use fixed expectations and need no interpreter. Usage and help
 * width follows the process-wide COLUMNS variable, which Columns objects set and restore.
 */
#include "pycompat/argparse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pycompat/pyerrors.h"
#include "frame/test_support.h"

namespace vgf::argparse {
namespace {

using Words = std::vector<std::string>;
using nlohmann::json;

// ---------------------------------------------------------------- parser shapes
// A shape is built both here and, from its JSON form, by the host's argparse.

struct GroupDef {
    // When true, build() and the host script ignore title and description and add the arguments to
    // the parser itself, so positionals and options land in its two default groups.
    bool builtin = false;  // the parser's own positional/optional groups
    // Unset is not the same as empty: an unset title is left out of the JSON, and the script's
    // g.get("title") then yields None, a group without a heading.
    std::optional<std::string> title = {};
    std::optional<std::string> description = {};
    std::vector<Argument> args = {};
};

// The order of groups and of the arguments in them is part of the definition: it decides the order
// of the usage line, the help listing, the candidates in an ambiguity error and the destinations
// in the parsed record.
struct Shape {
    ParserSettings settings = {};
    std::vector<GroupDef> groups = {};
};

// Defines the arguments in shape order. The shape is only read and its arguments are copied, so
// one shape can be built several times.
ArgumentParser build(const Shape& shape) {
    ArgumentParser p(shape.settings);
    for (const auto& g : shape.groups) {
        if (g.builtin) {
            for (const auto& a : g.args) p.add_argument(a);
        } else {
            // The handle points into p and dies at the end of this loop step. That matters because
            // p is returned afterwards and may move, and a handle must not be used past a move.
            ArgumentGroup group = p.add_argument_group(g.title, g.description);
            for (const auto& a : g.args) group.add_argument(a);
        }
    }
    return p;
}

const std::string BOLD = "\x1b[1m", BLA = "\x1b[1;30m", BLU = "\x1b[1;34m", NOC = "\x1b[0m";

std::string main_epilog() {
    const std::string base = "https://data.example.org";
    std::vector<std::string> pieces = {BOLD, "Examples:\n", NOC};
    const std::vector<std::pair<std::string, std::string>> examples = {
        {"Measure and build a random forest predictor for titanic\n",
         "\tveltrane " + base + "/data/public/titanic_train.csv \n\n"},
        {"Build a better predictor by ignoring columns:\n",
         "\tveltrane titanic_train.csv -ignorecolumns \"PassengerId,Name\" -target Survived \n\n"},
        {"Automatically select the important columns by using ranking:\n",
         "\tveltrane titanic_train.csv -rank -target Survived \n\n"},
        {"Build a neural network model with effort of 5:\n",
         "\tveltrane titanic_train.csv -f NN -e 5 -target Survived\n\n"},
        {"Measure headerless dataset:\n",
         "\tveltrane " + base + "/data/public/bank.csv -headerless -measureonly\n\n"},
    };
    // The pieces of an example are coloured separately: the title stays plain and the command line
    // sits between BLU and NOC. The newlines are part of the pieces, so the epilog has its layout
    // only under a formatter that keeps it as written.
    for (const auto& [title, line] : examples) {
        pieces.push_back(title);
        pieces.push_back(BLU);
        pieces.push_back(line);
        pieces.push_back(NOC);
    }
    pieces.push_back("Full documentation can be found at https://docs.example.org");
    std::string out;
    // Puts one space between neighbouring pieces and none in front of the first. A piece that
    // follows a newline therefore starts its line with a space, and expected help text has to
    // include it.
    for (size_t i = 0; i < pieces.size(); ++i) out += (i ? " " : "") + pieces[i];
    return out;
}

// The main program's option table: raw text, no automatic help, eight groups.
Shape main_shape() {
    // Builds a store_true option. The destination is given explicitly because it often differs
    // from the option word, as with -q and quiet or -regress and force_regress.
    auto flag = [](std::string word, std::string dest, std::string help, bool hidden = false) {
        return Argument{.flags = {std::move(word)}, .action = Action::StoreTrue, .help = std::move(help),
                        .dest = std::move(dest), .hidden = hidden};
    };
    // Builds an option that takes one value. The default is always set, even when it is None:
    // Value() gives a default that holds None and is written to the JSON as null, while "" is an
    // empty text.
    auto text = [](std::vector<std::string> words, std::string dest, Value def, std::string help,
                   bool hidden = false, Type type = Type::Str) {
        // A visible option shows its destination in capitals: -e with destination effort is listed
        // as "-e EFFORT". Hidden options leave the metavar unset, since they appear in neither
        // usage nor help. The cast to unsigned char is required because toupper is undefined for
        // negative char values.
        std::optional<std::string> metavar;
        if (!hidden) {
            metavar = dest;
            for (auto& c : *metavar) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // metavar was copied from dest above, so moving dest here does not empty it. The
        // designated initializers must follow the field order of Argument or the code does not
        // compile.
        return Argument{.flags = std::move(words), .default_value = std::move(def), .type = type,
                        .help = std::move(help), .metavar = metavar, .dest = std::move(dest), .hidden = hidden};
    };
    Shape s;
    // add_help is off because this table defines -h itself in a titled group and --help as a
    // separate hidden option. With the automatic option on, its -h would conflict with the one
    // below.
    s.settings = {.prog = "veltrane",
                  .description = BLA + "Veltrane Grid Forge (tm)  1.4.2" + NOC,
                  .epilog = main_epilog(),
                  .formatter = Formatter::RawText,
                  .add_help = false};
    s.groups.push_back({.title = BOLD + "Required arguments" + NOC,
                        .args = {{.flags = {"input"}, .nargs = '+',
                                  .help = "Table as CSV files and/or URLs or Command above"}}});
    s.groups.push_back({.title = BOLD + "Optional arguments" + NOC,
                        .args = {{.flags = {"-h"}, .action = Action::Help,
                                  .help = "show this help message and exit"},
                                 {.flags = {"-version", "--version"},
                                  .action = Action::Version,
                                  .help = "show program's version number and exit",
                                  .version = "veltrane 1.4.2"}}});
    // In this group -rank has three outcomes because of nargs '?': absent gives the default -1, a
    // bare -rank gives the const 0, and "-rank 3" gives 3. A word after -rank is taken as its
    // value, so "-rank data.csv" fails as an invalid int instead of leaving data.csv to input.
    s.groups.push_back(
        {.title = BOLD + "Basic options" + NOC,
         .args = {flag("-headerless", "headerless", "Headerless CSV input file."),
                  text({"-target"}, "target", "",
                       "Specify target column by name or number. Default: last column of table."),
                  text({"-ignorecolumns"}, "ignorecolumns", "",
                       "Comma-separated list of columns to ignore by name or number."),
                  {.flags = {"-rank"}, .nargs = '?', .const_value = 0, .default_value = -1, .type = Type::Int,
                   .help = "Select the optimal subset of columns for accuracy on held out data\n"
                           "If optional parameter N is given, select the optimal N columns. Works best for DT.",
                   .metavar = "ATTRIBUTERANK", .dest = "attributerank"},
                  flag("-measureonly", "measureonly", "Only output measurements, no predictor is built."),
                  text({"-f"}, "forcemodel", Value(), "Force model type: DT, NN, RF, LR  Default: RF"),
                  flag("-nosplit", "nosplit",
                       "Use all of the data for training. Default: dataset is split between training and "
                       "validation."),
                  text({"-split"}, "forcesplit", -1,
                       "Pass it an integer between 50 and 90 telling our system to use that percent of the data "
                       "for training, and the rest for validation",
                       false, Type::Int)}});
    // The default of -nsamples is the integer 0 although its type is Float. Only text defaults are
    // converted, so the record shows 0, not 0.0. The count option -v adds to its default of 1, so
    // -vv ends at 3.
    s.groups.push_back(
        {.title = BOLD + "Intermediate options" + NOC,
         .args = {text({"-nsamples"}, "nsamples", 0,
                       "Train only on a subset of N random samples of the dataset. Default: entire dataset.",
                       false, Type::Float),
                  text({"-ignoreclasses"}, "ignorelabels", "", "Comma-separated list of classes to ignore."),
                  text({"-usecolumns"}, "importantcolumns", "",
                       "Comma-separated list of columns by name or number used to build the predictor."),
                  text({"-o"}, "output", "a.py", "Predictor filename. Default: a.py"),
                  {.flags = {"-v"}, .action = Action::Count, .default_value = 1, .help = "Verbose output",
                   .dest = "verbosity"},
                  flag("-q", "quiet", "Quiet operation."),
                  flag("-y", "yes", "Answers yes to all overwrite questions."),
                  flag("-regress", "force_regress", "Force regression model types"),
                  flag("-classify", "force_classify", "Force classification model types")}});
    s.groups.push_back(
        {.title = BOLD + "Advanced options" + NOC,
         .args = {text({"-e"}, "effort", 1, "Increase compute time to improve accuracy. 1=<EFFORT<100. Default: 1",
                       false, Type::Int),
                  flag("-biasmeter", "biasmeter", "Measure model bias"),
                  flag("-novalidation", "novalidation", "Do not measure validation scores for created predictor."),
                  flag("-nofun", "nofun", "Stop compilation if there are warnings."),
                  flag("-modelonly", "modelonly", "Perform only the measurements needed to build the model."),
                  text({"-json"}, "json", Value(), "Document the session using json formatting.")}});
    // No title and nothing but a hidden option: the group must leave no trace in the help, not
    // even a blank section.
    s.groups.push_back({.args = {text({"-l", "--language"}, "language", "py", "", true)}});
    // -alpha is the one visible option here, with an empty help text, so the group is listed
    // without a heading and with a bare option line. The hidden words still take part in prefix
    // matching: -nc and -nopriming are among the candidates reported for an ambiguous -n.
    s.groups.push_back(
        {.args = {text({"-server"}, "server", "cloud.example.net", "", true),
                  text({"-port"}, "port", Value(), "", true, Type::Int),
                  text({"-nc", "--nclasses"}, "nclasses", 0, "", true, Type::Int),
                  text({"-stopat"}, "stopat", 100, "", true, Type::Float), flag("-onnx", "onnx", "", true),
                  flag("-cleanonly", "cleanonly", "", true),
                  text({"-cm", "--classmapping"}, "classmapping", "{}", "", true),
                  flag("-nopriming", "nopriming", "", true), flag("-balance", "balance", "", true),
                  text({"-O"}, "optimize", "all", "", true),
                  text({"-C"}, "regularization_strength", 0.001, "", true, Type::Float),
                  text({"-alpha"}, "lr_regularization_strength", 0.0, "", false, Type::Float)}});
    // --help is an option of its own rather than a second word of -h, so it can be hidden while -h
    // stays in the listing. Both print the same help.
    s.groups.push_back({.args = {{.flags = {"--help"}, .action = Action::Help, .hidden = true},
                                 text({"-magic"}, "magic", "", "", true),
                                 flag("-riskoverfit", "riskoverfit", "", true)}});
    return s;
}

// An engine tool: re-flowed texts, automatic -h, positionals with defaults.
Shape tool_shape() {
    Shape s;
    // The epilog contains %(prog)s, so it goes through percent formatting and its 100%% prints as
    // 100%. The uneven spaces and the tab in the description are there to be collapsed, since the
    // default formatter re-flows the text.
    s.settings = {.prog = "split_trainval",
                  .description = "Split a table into a training part and a validation part. The split is "
                                 "stratified by class where the data allow it -- otherwise rows are drawn at "
                                 "random; self-contained,   well-known\trules apply.",
                  .epilog = "See the documentation of %(prog)s for the row-selection rules (100%% reproducible)."};
    // --seed has the text default "7" with type Int, so it must come out as the integer 7 when the
    // option is not given. -q stores the const 0 and has no default, so its destination is None
    // without the option. --seed and --sep share the prefix --se, which makes that abbreviation
    // ambiguous, while --mo is enough for --mode.
    s.groups.push_back(
        {.builtin = true,
         .args = {{.flags = {"input"}, .help = "Input CSV file."},
                  {.flags = {"output"}, .nargs = '?', .default_value = "out.csv",
                   .help = "Output file name (default: %(default)s)."},
                  {.flags = {"-k", "--folds"}, .default_value = 5, .type = Type::Int,
                   .help = "Number of folds. Must be a positive integer; values above twenty are slow."},
                  {.flags = {"--learning-rate"}, .default_value = 0.1, .type = Type::Float,
                   .help = "Step size of the stand-in learner."},
                  {.flags = {"-x", "--exclude"}, .nargs = '*', .help = "Column names to leave out of the split."},
                  {.flags = {"--pair"}, .nargs = 2, .help = "Two columns compared row by row.", .metavar = "COL"},
                  {.flags = {"-q"}, .action = Action::StoreConst, .const_value = 0, .dest = "quietness"},
                  {.flags = {"--seed"}, .default_value = "7", .type = Type::Int,
                   .help = "Random seed (default: %(default)s)."},
                  {.flags = {"--sep"}, .default_value = ",", .help = "Field separator."},
                  {.flags = {"--no-shuffle"}, .action = Action::StoreFalse, .help = "Keep the row order.",
                   .dest = "shuffle"},
                  {.flags = {"--mode"}, .required = true, .help = "Split mode."},
                  {.flags = {"-v", "--verbose"}, .action = Action::Count, .help = "More output."},
                  {.flags = {"--version"}, .action = Action::Version, .version = "%(prog)s 2.1"}}});
    // A group added beside the default ones, with a description under its heading. Its hidden
    // option must not show, yet must still accept a value.
    s.groups.push_back({.title = "selection",
                        .description = "How rows are chosen for the validation part.",
                        .args = {{.flags = {"-r", "--ratio"}, .default_value = 0.8, .type = Type::Float,
                                  .help = "Share of rows for training, a number between zero and one."},
                                 {.flags = {"--hidden-thing"}, .hidden = true}}});
    return s;
}

// A long program name in a narrow window, and an option that looks like a
// negative number (so "-5" is no longer a value).
Shape narrow_shape() {
    Shape s;
    // RawDescription keeps the line break and the indent of the description, while the help texts
    // of the arguments are still re-flowed.
    s.settings = {.prog = "vgf-tool-with-a-long-name",
                  .description = "Line one of the description.\n  Line two, indented as written.",
                  .formatter = Formatter::RawDescription};
    // files takes one or more words and dest exactly one, so the parser has to hold back the last
    // word: "a b c" gives files a and b and dest c. Defining -1 as an option turns words such as
    // -5 and -.5 into option words, so "-n -1" and "--threshold -.5" leave their options without a
    // value.
    s.groups.push_back(
        {.builtin = true,
         .args = {{.flags = {"files"}, .nargs = '+', .help = "Input files, one or more of them, in order."},
                  {.flags = {"dest"}, .help = "Destination."},
                  {.flags = {"-1"}, .action = Action::StoreTrue, .help = "Only one pass.", .dest = "one"},
                  {.flags = {"--threshold"}, .type = Type::Float,
                   .help = "Cut-off value for the scores, as in x-y-z-w-v-u-t-s-r-q-p-o-n-m-l-k or a--b."},
                  {.flags = {"-n", "--number-of-repetitions"}, .default_value = 3, .type = Type::Int,
                   .help = "How many times; default %(default)s."},
                  {.flags = {"--label"}, .help = "Label-of-the-run written into the report.",
                   .metavar = "NAME"}}});
    return s;
}

// Re-flowed texts with the word-splitting corner cases of the host's wrapper.
Shape reflow_shape() {
    Shape s;
    // Leading and trailing whitespace must be trimmed and inner tabs and newlines collapsed before
    // wrapping. The hyphenated words, double dashes, bare dashes and digit pairs differ in where a
    // line may break, and the long run of letters has to be cut when it exceeds the width.
    s.settings = {.prog = "reflow",
                  .description = " \n Rows are drawn at random -- or by class -- and the well-known state-of-the-art "
                                 "self-contained x-y-z-w rules (e.g. a--b, --option, ---, co-op, 12-34) apply;\n\n"
                                 "  this\ttext is long enough to wrap at every width: words-with-hyphens, "
                                 "semi--colons, \"quoted\"--dashes, ends. aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "
                                 "Fit exactly here x and there.\n\t",
                  .epilog = "Program %(prog)s; 50%% done."};
    s.groups.push_back(
        {.builtin = true,
         .args = {{.flags = {"--a-rather-long-option-name"},
                   .help = "A help text that wraps in the help column -- twice or more, with hyphen-ated "
                           "words and re-flowed\nline breaks.",
                   .metavar = "WITH_A_LONG_METAVAR"},
                  {.flags = {"-s"}, .default_value = "x", .help = "Short: %(default)s, %(dest)s, %(prog)s."},
                  {.flags = {"--paren"}, .help = "Brackets in a metavar.", .metavar = "(FILE)"},
                  {.flags = {"files"}, .nargs = '*', .help = "Files."}}});
    return s;
}

// Maps a Value to the JSON kind that Python reads back as the same type: null to None, a boolean
// to bool, a list to a list of str. Integers and reals stay apart, which matters because repr
// prints 0 and 0.0 differently.
json value_json(const Value& v) {
    return std::visit(
        [](const auto& x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else
                return x;
        },
        v.variant());
}

// Writes the shape in the form the host script reads. The keys used for an argument are the
// keyword names of add_argument, apart from flags and hidden, which the script handles itself.
json shape_json(const Shape& s) {
    // Both tables are indexed by the enum's numeric value and must keep the order of Action and
    // Formatter. Action::Count, for instance, is 4 and selects "count". Inserting an enumerator
    // without its string would shift the names after it.
    static const char* const actions[] = {"store", "store_const", "store_true", "store_false",
                                          "count", "help",        "version"};
    static const char* const formatters[] = {"help", "raw_description", "raw_text"};
    json groups = json::array();
    for (const auto& g : s.groups) {
        json args = json::array();
        for (const auto& a : g.args) {
            json j = {{"flags", a.flags}, {"action", actions[static_cast<int>(a.action)]}};
            // Kind::One writes no key because argparse stores a plain value when nargs is absent,
            // whereas nargs=1 stores a list with one item. Exactly is written as a number, so a
            // count of 2 becomes "nargs": 2.
            switch (a.nargs.kind()) {
                case Nargs::Kind::One: break;
                case Nargs::Kind::Optional: j["nargs"] = "?"; break;
                case Nargs::Kind::ZeroOrMore: j["nargs"] = "*"; break;
                case Nargs::Kind::OneOrMore: j["nargs"] = "+"; break;
                case Nargs::Kind::Exactly: j["nargs"] = a.nargs.count(); break;
            }
            // Optional fields are written only when set. argparse rejects keywords that an action
            // does not take, such as const for store_true, so an absent field must stay absent. A
            // default that holds None is still written, as null, and reaches add_argument as
            // default=None.
            if (a.const_value) j["const"] = value_json(*a.const_value);
            if (a.default_value) j["default"] = value_json(*a.default_value);
            if (a.type != Type::Str) j["type"] = a.type == Type::Int ? "int" : "float";
            // Written only when true, because argparse raises TypeError when a positional is given
            // the required keyword at all.
            if (a.required) j["required"] = true;
            // The script turns this into help=argparse.SUPPRESS after copying the other keywords,
            // so it replaces a help text given for the same argument.
            if (a.hidden) j["hidden"] = true;
            if (!a.help.empty()) j["help"] = a.help;
            if (a.metavar) j["metavar"] = *a.metavar;
            if (a.dest) j["dest"] = *a.dest;
            if (!a.version.empty()) j["version"] = a.version;
            args.push_back(j);
        }
        json jg = {{"builtin", g.builtin}, {"args", args}};
        if (g.title) jg["title"] = *g.title;
        if (g.description) jg["description"] = *g.description;
        groups.push_back(jg);
    }
    // width and allow_abbrev are not transferred: the host takes its width from COLUMNS and allows
    // abbreviations by default. A shape meant for the comparison has to leave both at their
    // defaults. The nested braces become a JSON object because every inner pair starts with a
    // string.
    return {{"prog", s.settings.prog},
            {"description", s.settings.description},
            {"epilog", s.settings.epilog},
            {"formatter", formatters[static_cast<int>(s.settings.formatter)]},
            {"add_help", s.settings.add_help},
            {"groups", groups}};
}

// Builds the shape with the host's argparse and runs each word list through it.
// The default group keeps its 3.9 title.
const char* const kHostScript = R"PY(
import argparse, contextlib, io, json, os, sys
layout, cases = json.load(open(sys.argv[1]))
FORMATTERS = {"help": argparse.HelpFormatter,
              "raw_description": argparse.RawDescriptionHelpFormatter,
              "raw_text": argparse.RawTextHelpFormatter}
TYPES = {"int": int, "float": float}
def build():
    p = argparse.ArgumentParser(prog=layout["prog"], description=layout["description"] or None,
                                epilog=layout["epilog"] or None,
                                formatter_class=FORMATTERS[layout["formatter"]],
                                add_help=layout["add_help"])
    p._optionals.title = "optional arguments"
    for g in layout["groups"]:
        target = p if g["builtin"] else p.add_argument_group(g.get("title"), g.get("description"))
        for a in g["args"]:
            kw = {"action": a["action"]}
            for key in ("nargs", "const", "default", "metavar", "dest", "version", "help"):
                if key in a:
                    kw[key] = a[key]
            if "type" in a:
                kw["type"] = TYPES[a["type"]]
            if a.get("required"):
                kw["required"] = True
            if a.get("hidden"):
                kw["help"] = argparse.SUPPRESS
            target.add_argument(*a["flags"], **kw)
    return p
results = []
for columns, words in cases:
    os.environ["COLUMNS"] = str(columns)
    out, err = io.StringIO(), io.StringIO()
    status, ns = None, None
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            ns = repr(build().parse_args(words))
        except SystemExit as e:
            status = e.code
    results.append({"out": out.getvalue(), "err": err.getvalue(), "status": status, "ns": ns})
json.dump(results, sys.stdout)
)PY";

// What one parse shows to the outside, on either side of the comparison. A parse ends in one of
// two ways: status is set and ns is empty, or ns is filled and status is unset.
struct Outcome {
    std::string out, err;
    std::optional<int> status;  // set when the parse ended by SystemExit
    std::string ns;             // repr of the record when it did not
};

// Compares the texts character by character, so a differing line break or trailing space in usage
// or help fails a case.
bool operator==(const Outcome& a, const Outcome& b) {
    return a.out == b.out && a.err == b.err && a.status == b.status && a.ns == b.ns;
}

// Lets the test framework print both outcomes in full when they differ. It is found by argument
// lookup, so it has to stay in the same namespace as Outcome.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "status=" << (o.status ? std::to_string(*o.status) : "none") << "\n--- out:\n"
              << o.out << "\n--- err:\n"
              << o.err << "\n--- ns: " << o.ns;
}

// Runs one parse and records its result. SystemExit is the only exception handled; another one
// passes through and fails the test.
Outcome run(const ArgumentParser& p, const Words& words) {
    std::ostringstream out, err;
    Outcome o;
    try {
        // The repr is compared rather than single values because it also shows the order of the
        // destinations and the kind of each number, which Value's own equality ignores for 3 and
        // 3.0.
        o.ns = p.parse_args(words, out, err).repr();
    } catch (const SystemExit& e) {
        o.status = e.code;
    }
    // Read after the try block so that text written before a SystemExit is kept. For help, version
    // and parse errors that text is the main result.
    o.out = out.str();
    o.err = err.str();
    return o;
}

struct HostCase {
    int columns;
    Words words;
};

// Sends the shape and all its cases to a single interpreter run, which saves a process start per
// case, and returns the outcomes in case order. The result is empty when the script printed
// nothing; the caller has to check the size before indexing.
std::vector<Outcome> run_host(const Shape& shape, const std::vector<HostCase>& cases) {
    json jcases = json::array();
    for (const auto& c : cases) jcases.push_back(json::array({c.columns, c.words}));
    // A two-item array in the order the script unpacks: layout first, then the cases, each of them
    // a pair of columns and words.
    const std::string layout = json::array({shape_json(shape), jcases}).dump();
    std::string text;
    for (const auto& line : testing_support::run_reference_python(kHostScript, {layout})) text += line + "\n";
    std::vector<Outcome> results;
    // json::parse throws on empty input, so a script that printed nothing is reported as an empty
    // result instead.
    if (text.empty()) return results;
    for (const auto& r : json::parse(text)) {
        Outcome o{r["out"], r["err"], std::nullopt, ""};
        // Exactly one of status and ns is null in a result, and converting a null to int or string
        // would throw, so both are tested first.
        if (!r["status"].is_null()) o.status = r["status"].get<int>();
        if (!r["ns"].is_null()) o.ns = r["ns"];
        results.push_back(o);
    }
    return results;
}

// Sets COLUMNS for the life of the object.
class Columns {
public:
    // Copies the old value before calling setenv, because the pointer from getenv may become
    // invalid once the variable changes. The environment belongs to the whole process, so objects
    // whose lives overlap must be nested for the right value to come back.
    explicit Columns(int n) {
        if (const char* old = std::getenv("COLUMNS")) old_ = old;
        ::setenv("COLUMNS", std::to_string(n).c_str(), 1);
    }
    // Puts back what the constructor found. A variable that did not exist is removed, because an
    // empty COLUMNS is not the same state as a missing one.
    ~Columns() {
        if (old_)
            ::setenv("COLUMNS", old_->c_str(), 1);
        else
            ::unsetenv("COLUMNS");
    }

private:
    // Unset when COLUMNS did not exist; an existing but empty value is kept as an empty string.
    std::optional<std::string> old_;
};

// Each case runs with its own COLUMNS, here and in the host.
void expect_same_as_host(const Shape& shape, const std::vector<HostCase>& cases) {
    // The skip returns from this helper, not from the test that called it, so the tests make this
    // call their last statement. The assertion on the size below leaves in the same way.
    if (::access(VGF_PYTHON, X_OK) != 0) GTEST_SKIP() << VGF_PYTHON << " not found";
    const std::vector<Outcome> host = run_host(shape, cases);
    // Guards the host[i] access below: a script that failed gives no results, and a shorter list
    // would be read past its end.
    ASSERT_EQ(host.size(), cases.size()) << "the host's argparse did not run";
    // One parser serves every case and is built before COLUMNS is set, whereas the host builds a
    // new one per case. The results agree only if the parser reads the width while formatting and
    // carries nothing over from an earlier parse.
    const ArgumentParser p = build(shape);
    for (size_t i = 0; i < cases.size(); ++i) {
        Columns env(cases[i].columns);
        std::string shown;
        // The brackets keep empty words and blanks visible in a failure message: the words
        // data.csv, -target and an empty word show as [data.csv] [-target] [].
        for (const auto& w : cases[i].words) shown += "[" + w + "] ";
        EXPECT_EQ(run(p, cases[i].words), host[i]) << "COLUMNS=" << cases[i].columns << " words: " << shown;
    }
}

// For lists in which every case uses the same COLUMNS value; it pairs the words with that value
// and forwards.
void expect_same_as_host(const Shape& shape, const std::vector<Words>& cases, int columns) {
    std::vector<HostCase> with_columns;
    for (const auto& words : cases) with_columns.push_back({columns, words});
    expect_same_as_host(shape, with_columns);
}

// ---------------------------------------------------------------- against the host

TEST(ArgparseHost, MainOptionTableMatchesHost) {
    // The list covers each way a word can be read: unique and ambiguous prefixes, joined flags
    // (-vq), joined values (-e5, -e=7), negative numbers as values, words after "--", and values
    // that int() and float() accept in Python, such as " 7 ", 1_000, 1e3 and inf. Order matters in
    // the last two cases: "-e x -h" fails on the value before help is reached, while "-h -e x"
    // prints help and stops.
    expect_same_as_host(
        main_shape(),
        {
            {},
            {"-h"},
            {"--help"},
            {"-version"},
            {"--version"},
            {"--vers"},
            {"data.csv"},
            {"data.csv", "-rank"},
            {"data.csv", "-rank", "3"},
            {"-rank", "data.csv"},
            {"data.csv", "-rank", "-target", "y"},
            {"data.csv", "-rank=2"},
            {"data.csv", "-vv"},
            {"data.csv", "-vvv", "-v"},
            {"data.csv", "-vq"},
            {"data.csv", "-vx"},
            {"-meas", "data.csv"},
            {"data.csv", "-n"},
            {"data.csv", "-no"},
            {"data.csv", "-c"},
            {"a.csv", "b.csv", "-target", "y"},
            {"a.csv", "-target", "y", "b.csv"},
            {"data.csv", "-O", "-1"},
            {"data.csv", "-split", "-5"},
            {"data.csv", "-split", "5.5"},
            {"data.csv", "-e5"},
            {"data.csv", "-e=7"},
            {"data.csv", "-e", " 7 "},
            {"data.csv", "-e", "1_000"},
            {"data.csv", "-e", "x"},
            {"data.csv", "-e", "3", "-e", "4"},
            {"data.csv", "-target="},
            {"data.csv", "-target", ""},
            {"data.csv", "-target"},
            {"data.csv", "-target", "-1"},
            {"data.csv", "-target", "-x"},
            {"data.csv", "-bogus"},
            {"data.csv", "-headerless=1"},
            {"data.csv", "-headerless", "-headerless"},
            {"--version=3"},
            {"--", "-x.csv"},
            {"data.csv", "--lang", "exe"},
            {"data.csv", "-nc", "3"},
            {"data.csv", "--ncl=4"},
            {"data.csv", "-nsamples", "1e3"},
            {"data.csv", "-nsamples", "inf"},
            {"data.csv", "-nsamples", "abc"},
            {"data.csv", "-stopat=95.5"},
            {"data.csv", "-C", "0.001", "-alpha", "2"},
            {"data.csv", "-f", "XYZ", "-json", "s.json", "-l", "exe"},
            {"LOGIN", "user@example.org", "secret"},
            {"-e", "x", "-h"},
            {"data.csv", "-h", "-e", "x"},
        },
        80);
}

// Adds what the main table lacks: a required option, a positional with a default and exact counts.
// "-vvk 4" counts twice and then lets -k take the next word. "-x c1 a.csv" feeds both words to -x,
// so input is missing. "-r -0.5" is accepted as a value because no option of this shape looks like
// a negative number.
TEST(ArgparseHost, ToolParserMatchesHost) {
    expect_same_as_host(tool_shape(),
                        {
                            {"-h"},
                            {},
                            {"a.csv"},
                            {"a.csv", "--mode", "m"},
                            {"a.csv", "b.csv", "--mode", "m"},
                            {"--mode=m", "a.csv"},
                            {"a.csv", "--mo", "m"},
                            {"a.csv", "--mode", "m", "--se", "1"},
                            {"a.csv", "--mode", "m", "--seed", "11"},
                            {"a.csv", "--mode", "m", "--seed", "x"},
                            {"a.csv", "--mode", "m", "-x", "c1", "c2"},
                            {"a.csv", "-x", "c1", "c2", "--mode", "m"},
                            {"-x", "c1", "a.csv", "--mode", "m"},
                            {"a.csv", "--mode", "m", "--exclude"},
                            {"a.csv", "--mode", "m", "--pair", "a"},
                            {"a.csv", "--mode", "m", "--pair", "a", "b"},
                            {"a.csv", "--mode", "m", "-k3"},
                            {"a.csv", "--mode", "m", "-vvk", "4"},
                            {"a.csv", "--mode", "m", "-vk4"},
                            {"a.csv", "--mode", "m", "-q"},
                            {"a.csv", "--mode", "m", "--no-shuffle"},
                            {"a.csv", "--mode", "m", "--no-shuffle=1"},
                            {"a.csv", "--mode", "m", "--version"},
                            {"a.csv", "--mode", "m", "--", "-b.csv"},
                            {"--mode", "m", "--", "-a.csv", "b"},
                            {"a.csv", "--mode", "m", "-r", "-0.5"},
                            {"a.csv", "--mode", "m", "--learning-rate", "1e-3"},
                            {"a.csv", "--mode", "m", "--hidden-thing", "z"},
                            {"a.csv", "--mode", "m", "extra1", "extra2"},
                        },
                        80);
}

// COLUMNS of 40 leaves a width of 38, too little for the usage on one line after the long program
// name, so error cases check usage wrapping too.
TEST(ArgparseHost, NarrowWindowMatchesHost) {
    expect_same_as_host(narrow_shape(),
                        {
                            {"-h"},
                            {},
                            {"a", "b", "c"},
                            {"a", "-5"},
                            {"-1", "a", "b"},
                            {"a", "b", "-n", "-1"},
                            {"a", "b", "--number", "7", "--threshold", "-.5"},
                        },
                        40);
}

TEST(ArgparseHost, ReflowAtEveryWidthMatchesHost) {
    std::vector<HostCase> cases;
    // Stepping through 91 widths moves each possible break point across the margin at some step.
    // The smallest, 10 columns, leaves a text width of 8, shorter than many of the words.
    for (int columns = 10; columns <= 100; ++columns) cases.push_back({columns, {"-h"}});
    // -s lacks its value here, so this case compares the wrapped usage that precedes an error, not
    // the help.
    cases.push_back({60, {"-s"}});
    expect_same_as_host(reflow_shape(), cases);
}

// ---------------------------------------------------------------- parse results

TEST(ArgparseParse, MainOptionTableValues) {
    // The same parser is used for all cases, so a parse must not change the definitions. The
    // verbosity of 1 expected with -q, right after -vv gave 3, would be wrong if counts added up
    // across parses.
    const ArgumentParser p = build(main_shape());
    std::ostringstream out, err;
    struct Case {
        Words words;
        std::string dest;
        Value expected;
    };
    // Expected values convert implicitly to Value, so "-1" for -O is text while -5 for -split is
    // an integer. Equality goes by number, so both stopat cases would accept either 100 or 100.0;
    // the host comparison tells them apart through repr.
    const std::vector<Case> cases = {
        {{"data.csv"}, "attributerank", -1},
        {{"data.csv", "-rank"}, "attributerank", 0},
        {{"data.csv", "-rank", "3"}, "attributerank", 3},
        {{"data.csv", "-vv"}, "verbosity", 3},
        {{"data.csv", "-q"}, "verbosity", 1},
        {{"data.csv", "-vq"}, "quiet", true},
        {{"-meas", "data.csv"}, "measureonly", true},
        {{"data.csv"}, "measureonly", false},
        {{"data.csv", "-O", "-1"}, "optimize", "-1"},
        {{"data.csv", "-split", "-5"}, "forcesplit", -5},
        {{"data.csv", "-target", ""}, "target", ""},
        {{"data.csv"}, "forcemodel", Value()},
        {{"data.csv", "-f", "XYZ"}, "forcemodel", "XYZ"},
        {{"data.csv", "-stopat", "100"}, "stopat", 100.0},
        {{"data.csv"}, "stopat", 100},
        {{"data.csv", "-nopriming"}, "nopriming", true},
        {{"a.csv", "b.csv", "-target", "y"}, "input", Value::List{"a.csv", "b.csv"}},
        {{"-target", "y", "--", "-a.csv"}, "input", Value::List{"-a.csv"}},
    };
    for (const auto& c : cases) {
        const Namespace ns = p.parse_args(c.words, out, err);
        EXPECT_EQ(ns.get(c.dest), c.expected) << c.dest << " from " << testing::PrintToString(c.words);
    }
    // A successful parse writes to neither stream. Checking once after the loop covers all the
    // cases, since they share the two streams.
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), "");
}

TEST(ArgparseParse, ErrorsGoToErrStreamWithStatus2) {
    const ArgumentParser p = build(main_shape());
    struct Case {
        Words words;
        std::string last_line;
    };
    // The candidates for -n are listed in definition order, and --nclasses is absent because a
    // single-dash prefix cannot match a word with two dashes. In the -rank case the failed
    // conversion is reported before the missing input is noticed.
    const std::vector<Case> cases = {
        {{}, "veltrane: error: the following arguments are required: input"},
        {{"-rank", "data.csv"}, "veltrane: error: argument -rank: invalid int value: 'data.csv'"},
        {{"a.csv", "-target", "y", "b.csv"}, "veltrane: error: unrecognized arguments: b.csv"},
        {{"data.csv", "-n"},
         "veltrane: error: ambiguous option: -n could match -nosplit, -nsamples, -novalidation, -nofun, -nc, "
         "-nopriming"},
        {{"data.csv", "-e", "x"}, "veltrane: error: argument -e: invalid int value: 'x'"},
        {{"data.csv", "-target"}, "veltrane: error: argument -target: expected one argument"},
        // "--" after "=" is no value either (the host's 3.11 stores an empty list).
        {{"data.csv", "-o=--"}, "veltrane: error: argument -o: expected one argument"},
        {{"data.csv", "-json=--"}, "veltrane: error: argument -json: expected one argument"},
        {{"data.csv", "-o", "--"}, "veltrane: error: argument -o: expected one argument"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        try {
            p.parse_args(c.words, out, err);
            // Reached only when parse_args returned normally, which none of these word lists may
            // do.
            ADD_FAILURE() << "no error for " << testing::PrintToString(c.words);
        } catch (const SystemExit& e) {
            EXPECT_EQ(e.code, 2);
        }
        EXPECT_EQ(out.str(), "");
        // rfind with position 0 can match only at the start, so this is a prefix test. No width is
        // set in this shape, so the 45 characters of the prefix have to fit on the first usage
        // line at the current COLUMNS.
        EXPECT_EQ(err.str().rfind("usage: veltrane [-h] [-version] [-headerless]", 0), 0u) << err.str();
        // The newlines on both sides make the message a complete line of its own, not a part of a
        // longer one.
        EXPECT_NE(err.str().find("\n" + c.last_line + "\n"), std::string::npos) << err.str();
        EXPECT_EQ(err.str().back(), '\n');
    }
}

TEST(ArgparseParse, HelpAndVersionGoToOutStreamWithStatus0) {
    const ArgumentParser p = build(main_shape());
    // The expected help is formatted by the same parser in the same environment, so the comparison
    // does not depend on the window width.
    const std::string help = p.format_help(), version = "veltrane 1.4.2\n";
    ASSERT_EQ(help.rfind("usage: veltrane", 0), 0u);
    const std::vector<std::pair<Words, std::string>> cases = {
        {{"-h"}, help}, {{"--help"}, help}, {{"-version"}, version}, {{"data.csv", "--vers"}, version}};
    for (const auto& [words, expected] : cases) {
        std::ostringstream out, err;
        try {
            p.parse_args(words, out, err);
            ADD_FAILURE() << "no exit for " << testing::PrintToString(words);
        } catch (const SystemExit& e) {
            EXPECT_EQ(e.code, 0);
        }
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(out.str(), expected);
    }
}

TEST(ArgparseHelp, HiddenOptionsWorkButAreNotShown) {
    const ArgumentParser p = build(main_shape());
    std::ostringstream out, err;
    const Namespace ns = p.parse_args({"data.csv", "-nopriming", "-port", "8443"}, out, err);
    EXPECT_TRUE(ns.get_bool("nopriming"));
    EXPECT_EQ(ns.get_int("port"), 8443);
    const std::string help = p.format_help();
    // The trailing space makes a match end at the end of the word, so that "-l" is not found at
    // the start of a longer word.
    for (const char* word : {"-nopriming", "-port", "-server", "--help", "-magic", "-l", "--language"})
        EXPECT_EQ(help.find(std::string(word) + " "), std::string::npos) << word;
    EXPECT_EQ(p.format_usage().find("-nopriming"), std::string::npos);
    // -alpha is listed (no help text) in an untitled group: no heading line before it
    EXPECT_NE(help.find("Document the session using json formatting.\n\n  -alpha LR_REGULARIZATION_STRENGTH\n\n"),
              std::string::npos)
        << help;
}

TEST(ArgparseHelp, GroupsWithoutTitleOrVisibleOptions) {
    ArgumentParser p({.prog = "t", .add_help = false, .width = 78});
    // The heading must vanish along with its only, hidden option, so "Hidden only" does not occur
    // in the expected text.
    p.add_argument_group("Hidden only").add_argument({.flags = {"-a"}, .hidden = true});
    // add_argument returns the group, which allows chaining on the temporary handle; the handle
    // lives until the end of the statement.
    p.add_argument_group().add_argument({.flags = {"-b"}, .help = "bee"}).add_argument({.flags = {"-c"}});
    p.add_argument_group("Titled", "About these.").add_argument({.flags = {"-d"}, .help = "dee"});
    // The help column follows from the longest entry: an indent of 2, the 4 characters of "-b B"
    // and a gap of 2 put "bee" at offset 8. The line for -c has no help text and must not end in
    // padding.
    EXPECT_EQ(p.format_help(),
              "usage: t [-b B] [-c C] [-d D]\n"
              "\n"
              "  -b B  bee\n"
              "  -c C\n"
              "\n"
              "Titled:\n"
              "  About these.\n"
              "\n"
              "  -d D  dee\n");
}

TEST(ArgparseHelp, WidthComesFromColumnsUnlessSet) {
    // Builds a new parser per call, so a result depends only on the width given or, with nullopt,
    // on COLUMNS at that moment.
    auto help_at = [](std::optional<int> width) {
        Shape shape = tool_shape();
        shape.settings.width = width;
        return build(shape).format_help();
    };
    std::string at50, at100;
    {
        Columns env(50);
        at50 = help_at(std::nullopt);
    }
    {
        Columns env(100);
        at100 = help_at(std::nullopt);
    }
    // COLUMNS is reduced by 2 while an explicit width is used as it is, so 50 columns equal a
    // width of 48 and 100 equal 98.
    EXPECT_EQ(at50, help_at(48));
    EXPECT_EQ(at100, help_at(98));
    // Makes sure the two widths really give different text; without that the comparisons above
    // would prove little.
    EXPECT_NE(at50, at100);
    {
        Columns env(0);  // not a width: the terminal's, or 80 when there is none
        const std::string fallback = help_at(std::nullopt);
        // On a terminal the width depends on the window, so the fixed result of 80 less 2 is
        // checked only when standard output is not one.
        if (!::isatty(STDOUT_FILENO)) {
            EXPECT_EQ(fallback, help_at(78));
        }
    }
}

TEST(ArgparseHelp, LongWordsBreakAtTheColumnAsIn39) {
    // 3.9's textwrap cuts an over-long word at the width (later versions look for a hyphen).
    ArgumentParser p({.prog = "t", .description = "x 1234567890-1234567890-1234567890-1234", .add_help = false,
                      .width = 30});
    // The hyphens stand between digits and are no break points, so the 37 characters form one
    // word. After "x " there is room for 28 of them on the 30-wide line, and the remaining 9 go to
    // the next.
    EXPECT_EQ(p.format_help(),
              "usage: t\n"
              "\n"
              "x 1234567890-1234567890-123456\n"
              "7890-1234\n");
}

// ---------------------------------------------------------------- record and definitions

TEST(ArgparseNamespace, TypedAccessAndChanges) {
    Namespace ns;
    ns.set("effort", 1);
    ns.set("stopat", 100);
    ns.set("C", 0.001);
    ns.set("target", "");
    ns.set("input", Value::List{"a.csv"});
    ns.set("json", Value());
    ns.set("quiet", false);
    EXPECT_EQ(ns.get_int("effort"), 1);
    EXPECT_EQ(ns.get_double("stopat"), 100.0);  // integers read as reals
    EXPECT_EQ(ns.get_double("C"), 0.001);
    EXPECT_EQ(ns.get_str("target"), "");
    EXPECT_FALSE(ns.is_none("target"));
    EXPECT_TRUE(ns.is_none("json"));
    EXPECT_EQ(ns.get_list("input"), Value::List{"a.csv"});
    EXPECT_FALSE(ns.get_bool("quiet"));
    // Only integers widen to reals. A real read as an integer throws instead of being rounded, and
    // None read as text throws instead of giving an empty string.
    EXPECT_THROW(ns.get_int("C"), TypeError);
    EXPECT_THROW(ns.get_str("json"), TypeError);
    EXPECT_THROW(ns.get("nosuch"), AttributeError);
    ns.set("verbosity", -1);
    // Replacing a value keeps its place, so effort is still first in the repr below, while
    // verbosity, set for the first time, goes to the end.
    ns.set("effort", 7);
    EXPECT_EQ(ns.get_int("effort"), 7);
    EXPECT_EQ(ns.repr(),
              "Namespace(effort=7, stopat=100, C=0.001, target='', input=['a.csv'], json=None, quiet=False, "
              "verbosity=-1)");
    EXPECT_EQ(Value(100), Value(100.0));
    EXPECT_FALSE(Value("1") == Value(1));
}

TEST(ArgparseDefinition, InvalidDefinitionsAreRefused) {
    struct Case {
        const char* what;
        std::vector<Argument> args;
    };
    // The conflict in the first case shows up only when the second argument is added, which is why
    // a case holds a list. An option with nargs 0 could never receive a value, and a const has no
    // use unless nargs is '?' or the action stores it.
    const std::vector<Case> cases = {
        {"conflicting option word", {{.flags = {"-a"}}, {.flags = {"-b", "-a"}}}},
        {"store with nargs 0", {{.flags = {"-a"}, .nargs = 0}}},
        {"const without '?'", {{.flags = {"-a"}, .const_value = 1}}},
        {"option word without dash", {{.flags = {"-a", "b"}}}},
        {"positional given required", {{.flags = {"x"}, .required = true}}},
        {"flag with nargs", {{.flags = {"-a"}, .action = Action::StoreTrue, .nargs = '?'}}},
        {"list of ints", {{.flags = {"-a"}, .nargs = '+', .type = Type::Int}}},
        {"no dest from dashes", {{.flags = {"--"}}}},
    };
    for (const auto& c : cases) {
        // A new parser per case, because the option words repeat between cases and would otherwise
        // conflict with each other.
        ArgumentParser p({.prog = "t"});
        // PyError is the expected type because a refused definition may raise either ValueError or
        // TypeError, and a base type matches both.
        EXPECT_THROW(
            {
                for (const auto& a : c.args) p.add_argument(a);
            },
            PyError)
            << c.what;
    }
    EXPECT_THROW(Nargs('x'), ValueError);
}

TEST(ArgparseDefinition, DestinationsAreDerivedAsTheHostDoes) {
    ArgumentParser p({.prog = "t"});
    p.add_argument({.flags = {"-target"}})
        .add_argument({.flags = {"-nc", "--nclasses"}})
        .add_argument({.flags = {"-x", "--dry-run"}, .action = Action::StoreTrue})
        .add_argument({.flags = {"in-file"}});
    std::ostringstream out, err;
    const Namespace ns = p.parse_args({"f"}, out, err);
    // A "--" word wins over an earlier short one, and dashes inside it become underscores: -x with
    // --dry-run gives dry_run. A positional keeps its name as written, and in-file is not a valid
    // identifier, so repr shows it in the **{...} form.
    EXPECT_EQ(ns.repr(), "Namespace(target=None, nclasses=None, dry_run=False, **{'in-file': 'f'})");
}

TEST(ArgparseError, ErrorHelpersPrintUsageAndMessage) {
    ArgumentParser p({.prog = "tool", .width = 78});
    p.add_argument({.flags = {"x"}});
    std::ostringstream err;
    // Writes the same text as error() but returns the status, for callers that want to end the
    // program themselves.
    EXPECT_EQ(p.print_error("bad -e value", err), 2);
    EXPECT_EQ(err.str(), "usage: tool [-h] x\ntool: error: bad -e value\n");
    std::ostringstream err2;
    try {
        // error() is declared noreturn, so nothing may follow it inside the try block.
        p.error("again", err2);
    } catch (const SystemExit& e) {
        EXPECT_EQ(e.code, 2);
    }
    EXPECT_EQ(err2.str(), "usage: tool [-h] x\ntool: error: again\n");
}

TEST(ArgparseParse, ParseKnownArgsReturnsLeftovers) {
    ArgumentParser p({.prog = "t"});
    p.add_argument({.flags = {"x"}}).add_argument({.flags = {"-k"}, .type = Type::Int});
    std::ostringstream out, err;
    auto [ns, rest] = p.parse_known_args({"a", "-z", "b", "-k", "2", "--k2"}, out, err);
    EXPECT_EQ(ns.get_str("x"), "a");
    EXPECT_EQ(ns.get_int("k"), 2);
    // x takes a single word, so once it has "a" the later "b" is left over. --k2 begins with two
    // dashes and is therefore an unknown option, not -k with a joined 2. The leftovers keep their
    // order on the command line.
    EXPECT_EQ(rest, (Words{"-z", "b", "--k2"}));
}

// A value word "--" after "=" leaves the option without its value: an error
// where the option needs one, no value where it may take none.
TEST(ArgparseParse, ADoubleDashAfterEqualsIsNoValue) {
    ArgumentParser p({.prog = "t"});
    // One option per kind of nargs. -one and -single both need one value but differ in wording:
    // the default says "expected one argument" and the explicit count 1 says "expected 1
    // argument".
    p.add_argument({.flags = {"-one"}})
        .add_argument({.flags = {"-some"}, .nargs = '+'})
        .add_argument({.flags = {"-single"}, .nargs = 1})
        .add_argument({.flags = {"-many"}, .nargs = '*'})
        .add_argument({.flags = {"-rank"}, .nargs = '?', .const_value = 0});
    const std::pair<std::string, std::string> refused[] = {
        {"-one=--", "t: error: argument -one: expected one argument\n"},
        {"-some=--", "t: error: argument -some: expected at least one argument\n"},
        {"-single=--", "t: error: argument -single: expected 1 argument\n"},
    };
    for (const auto& [word, message] : refused) {
        std::ostringstream out, err;
        try {
            p.parse_args({word}, out, err);
            ADD_FAILURE() << "no error for " << word;
        } catch (const SystemExit& e) {
            EXPECT_EQ(e.code, 2);
        }
        // The usage comes first and its wrapping depends on the width, so only the end of the text
        // is compared.
        EXPECT_TRUE(err.str().ends_with(message)) << err.str();
    }
    std::ostringstream out, err;
    const Namespace ns = p.parse_args({"-many=--", "-rank=--"}, out, err);
    // '*' accepts no words and yields an empty list, not None; '?' without a value word yields its
    // const, here 0.
    EXPECT_EQ(ns.get("many"), Value(Value::List{}));
    EXPECT_EQ(ns.get("rank"), Value(0));
}

TEST(ArgparseParse, OptionValueWordsReadsWordsAsTheParserDoes) {
    ArgumentParser p({.prog = "t"});
    p.add_argument({.flags = {"x"}, .nargs = '+'})
        .add_argument({.flags = {"-json"}})
        .add_argument({.flags = {"-rank"}, .nargs = '?', .const_value = 0})
        .add_argument({.flags = {"-pair"}, .nargs = 2})
        .add_argument({.flags = {"-many"}, .nargs = '*'})
        .add_argument({.flags = {"-v"}, .action = Action::Count})
        .add_argument({.flags = {"-nofun"}, .action = Action::StoreTrue})
        .add_argument({.flags = {"-nsamples"}});
    // -12345 and -1.5 count as values because no option here looks like a negative number, and "-a
    // b" because an unknown word with a blank in it is no option. -js is a unique prefix of -json
    // and so expects one value word. -n fits both -nofun and -nsamples; it stays an option word
    // but reads no values.
    const std::pair<std::string, std::optional<size_t>> cases[] = {
        {"me@example.org", std::nullopt}, {"-12345", std::nullopt}, {"-1.5", std::nullopt},
        {"-", std::nullopt}, {"-a b", std::nullopt},
        {"-json", 1}, {"-js", 1}, {"-json=r.json", 0}, {"-rank", 1}, {"-pair", 2},
        {"-many", SIZE_MAX}, {"-h", 0}, {"--help", 0}, {"-v", 0}, {"-vv", 0},
        {"-nofun", 0}, {"-s3cret", 0}, {"-n", 0} /* ambiguous */,
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(p.option_value_words(word), expected) << word;
}

}  // namespace
}  // namespace vgf::argparse
