/*
 * Runs whole command lines through run_argparse() and checks the record, the exit status and the
 * two output streams. A small wrapper turns the parser's SystemExit into a plain result, so a
 * refused line or a help request can be checked like a successful parse. Further tests cover how
 * LOGIN passwords are hidden, both in error text and in the command record. The help tests fix the
 * terminal width through COLUMNS and compare the text with Python's own argparse, set up with a
 * second copy of the option table that has to be changed along with the first.
 */
#include "driver/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "driver/console_codes.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "frame/version.h"

namespace vgf::driver {
namespace {

using Words = std::vector<std::string>;

// The result of one run. When `status` is set the parse did not return, and `args` holds only the
// initialisers of Args, so a test that expects defaults has to check `status` first.
struct Parsed {
    std::optional<int> status;  // set when the parser ended the process
    std::string out, err;
    Args args;
};

// The streams are copied out after the try block, so their text is available whether the parse
// returned or threw.
Parsed parse(const Words& words) {
    Parsed p;
    std::ostringstream out, err;
    try {
        p.args = run_argparse(words, out, err);
    } catch (const SystemExit& e) {
        // A SystemExit without a code counts as status 0.
        p.status = e.code.value_or(0);
    }
    p.out = out.str();
    p.err = err.str();
    return p;
}

// Fixes the help width for the duration of a test.
class OptionsHelp : public ::testing::Test {
protected:
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not stay valid once the variable changes.
    void SetUp() override {
        if (const char* c = std::getenv("COLUMNS")) saved_ = c;
        ::setenv("COLUMNS", "100", 1);
    }
    // A variable that was not set before is removed again and not left as an empty string, so
    // later tests see the environment as it was.
    void TearDown() override {
        if (saved_)
            ::setenv("COLUMNS", saved_->c_str(), 1);
        else
            ::unsetenv("COLUMNS");
    }
    // Empty when COLUMNS was not set before the test.
    std::optional<std::string> saved_;
};

// Checks the defaults in the option table, which args_from_namespace() copies over the
// initialisers of Args. The two sets are written separately and have to agree.
TEST(OptionsParse, DefaultsOfEveryField) {
    const Parsed p = parse({"data.csv"});
    // Without this check a failed parse would go unnoticed, because the untouched record already
    // holds the same defaults.
    ASSERT_FALSE(p.status) << p.err;
    const Args& a = p.args;
    EXPECT_EQ(a.input, Words{"data.csv"});
    EXPECT_FALSE(a.headerless || a.measureonly || a.nosplit || a.quiet || a.yes || a.force_regress ||
                 a.force_classify || a.biasmeter || a.novalidation || a.nofun || a.modelonly || a.onnx ||
                 a.cleanonly || a.nopriming || a.balance || a.riskoverfit);
    EXPECT_EQ(a.target, "");
    EXPECT_EQ(a.ignorecolumns, "");
    EXPECT_EQ(a.attributerank, -1);
    EXPECT_FALSE(a.forcemodel);
    EXPECT_EQ(a.forcesplit, -1);
    EXPECT_EQ(a.nsamples, 0.0);
    EXPECT_EQ(a.ignorelabels, "");
    EXPECT_EQ(a.importantcolumns, "");
    EXPECT_EQ(a.output, "a.py");
    EXPECT_EQ(a.verbosity, 1);
    EXPECT_EQ(a.effort, 1);
    EXPECT_FALSE(a.json);
    EXPECT_EQ(a.language, "py");
    EXPECT_EQ(a.server, settings::DEFAULT_SERVER);
    EXPECT_FALSE(a.port);
    EXPECT_EQ(a.nclasses, 0);
    EXPECT_EQ(a.stopat, 100.0);
    EXPECT_EQ(a.classmapping, "{}");
    EXPECT_EQ(a.optimize, argparse::Value("all"));
    EXPECT_EQ(a.regularization_strength, 0.001);
    EXPECT_EQ(a.lr_regularization_strength, 0.0);
    EXPECT_EQ(a.magic, "");
}

// Each value given differs from its default, so a destination that is wired to the wrong field, or
// to none, shows up. Options with two spellings are given in the long form here. Help and version
// are left out because they would end the parse.
TEST(OptionsParse, EveryOptionReachesItsField) {
    const Parsed p = parse({"a.csv", "-headerless", "-target", "3", "-ignorecolumns", "0,1", "-rank", "2",
                            "-measureonly", "-f", "NN", "-nosplit", "-split", "60", "-nsamples", "50.5",
                            "-ignoreclasses", "x", "-usecolumns", "4", "-o", "m.py", "-q", "-y", "-regress",
                            "-classify", "-e", "5", "-biasmeter", "-novalidation", "-nofun", "-modelonly",
                            "-json", "r.json", "--language", "exe", "-server", "h.example", "-port", "8443",
                            "--nclasses", "3", "-stopat", "90", "-onnx", "-cleanonly", "--classmapping",
                            "{'a': 0}", "-nopriming", "-balance", "-O", "a", "-C", "0.5", "-alpha", "0.25",
                            "-magic", "m", "-riskoverfit"});
    ASSERT_FALSE(p.status) << p.err;
    const Args& a = p.args;
    EXPECT_TRUE(a.headerless && a.measureonly && a.nosplit && a.quiet && a.yes && a.force_regress &&
                a.force_classify && a.biasmeter && a.novalidation && a.nofun && a.modelonly && a.onnx &&
                a.cleanonly && a.nopriming && a.balance && a.riskoverfit);
    EXPECT_EQ(a.target, "3");
    EXPECT_EQ(a.ignorecolumns, "0,1");
    // The number after -rank replaces both the default of -1 and the 0 that -rank alone would
    // give.
    EXPECT_EQ(a.attributerank, 2);
    EXPECT_EQ(a.forcemodel, "NN");
    EXPECT_EQ(a.forcesplit, 60);
    EXPECT_EQ(a.nsamples, 50.5);
    EXPECT_EQ(a.ignorelabels, "x");
    EXPECT_EQ(a.importantcolumns, "4");
    EXPECT_EQ(a.output, "m.py");
    EXPECT_EQ(a.verbosity, 1);  // -q acts in the coercion, not here
    EXPECT_EQ(a.effort, 5);
    EXPECT_EQ(a.json, "r.json");
    EXPECT_EQ(a.language, "exe");
    EXPECT_EQ(a.server, "h.example");
    // Comparing an optional with a plain number also fails when the optional is empty, so no
    // separate test for a value is needed.
    EXPECT_EQ(a.port, 8443);
    EXPECT_EQ(a.nclasses, 3);
    EXPECT_EQ(a.stopat, 90.0);
    // The mapping stays plain text at this stage; the parser does not look inside it.
    EXPECT_EQ(a.classmapping, "{'a': 0}");
    EXPECT_EQ(a.optimize, argparse::Value("a"));
    EXPECT_EQ(a.regularization_strength, 0.5);
    EXPECT_EQ(a.lr_regularization_strength, 0.25);
    EXPECT_EQ(a.magic, "m");
}

// These cases read the record without checking the status. Most expect something other than the
// default, so a refused line would still fail them; the output, -stopat and -C cases check how
// particular values are read.
TEST(OptionsParse, ParserRules) {
    // -rank with and without its value, counts, joined letters, abbreviations,
    // negative-number values, repeated options and the one run of input words.
    EXPECT_EQ(parse({"data.csv", "-rank"}).args.attributerank, 0);
    EXPECT_EQ(parse({"data.csv", "-rank", "3"}).args.attributerank, 3);
    // The word after -rank is an option, so -rank has no value to take and falls back to 0.
    EXPECT_EQ(parse({"-rank", "-target", "y", "data.csv"}).args.attributerank, 0);
    // The count starts at 1, so two letters give 3, and the three separate -v below give 4.
    EXPECT_EQ(parse({"data.csv", "-vv"}).args.verbosity, 3);
    EXPECT_EQ(parse({"data.csv", "-v", "-v", "-v"}).args.verbosity, 4);
    // Joined letters are split into -v and -q: the count goes from 1 to 2 and the quiet flag is
    // set.
    const Parsed vq = parse({"data.csv", "-vq"});
    EXPECT_EQ(vq.args.verbosity, 2);
    EXPECT_TRUE(vq.args.quiet);
    // A prefix is enough when only one option starts with it. "-m" would also fit -modelonly and
    // -magic, but "-meas" fits -measureonly alone.
    EXPECT_TRUE(parse({"data.csv", "-meas"}).args.measureonly);
    EXPECT_EQ(parse({"data.csv", "-tar", "y"}).args.target, "y");
    // "-1" is taken as a value because it reads as a negative number and no option in the table
    // looks like one. It stays text, since -O has no integer type.
    EXPECT_EQ(parse({"data.csv", "-O", "-1"}).args.optimize, argparse::Value("-1"));
    // When an option that stores a value is repeated, the last one wins.
    EXPECT_EQ(parse({"data.csv", "-e", "2", "-e", "3"}).args.effort, 3);
    // An empty word is a real value and replaces the default "a.py".
    EXPECT_EQ(parse({"data.csv", "-o", ""}).args.output, "");
    // The input words may stand before or after the options, as long as they stay together.
    EXPECT_EQ(parse({"a.csv", "b.csv", "-target", "y"}).args.input, (Words{"a.csv", "b.csv"}));
    EXPECT_EQ(parse({"-target", "y", "a.csv", "b.csv"}).args.input, (Words{"a.csv", "b.csv"}));
    EXPECT_EQ(parse({"data.csv", "-stopat", "100"}).args.stopat, 100.0);
    EXPECT_EQ(parse({"data.csv", "-C", "0.001"}).args.regularization_strength, 0.001);
    // To the parser LOGIN is an ordinary input word, so the command, the e-mail and the password
    // all arrive in `input`.
    EXPECT_EQ(parse({"LOGIN", "me@example.org", "pw"}).args.input, (Words{"LOGIN", "me@example.org", "pw"}));
}

// Each case breaks a different rule: missing input, an ambiguous prefix, a value of the wrong
// type, a second run of input words, a missing value and an unknown option. For "-n" only the
// start of the message is compared, so the list of matching options may change without breaking
// the test.
TEST(OptionsParse, RefusedCommandLinesEndWithStatusTwo) {
    const struct {
        Words words;
        std::string says;
    } cases[] = {
        {{}, "the following arguments are required: input"},
        {{"data.csv", "-n"}, "ambiguous option: -n could match"},
        {{"-rank", "data.csv"}, "argument -rank: invalid int value: 'data.csv'"},
        {{"a.csv", "-target", "y", "b.csv"}, "unrecognized arguments: b.csv"},
        {{"data.csv", "-e", "x"}, "argument -e: invalid int value: 'x'"},
        {{"data.csv", "-stopat", "high"}, "argument -stopat: invalid float value: 'high'"},
        {{"data.csv", "-target"}, "argument -target: expected one argument"},
        {{"data.csv", "-bogus"}, "unrecognized arguments: -bogus"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.words);
        ASSERT_EQ(p.status, 2) << ::testing::PrintToString(c.words);
        // rfind with position 0 can only match at the very start, so this checks that the usage
        // comes before the error.
        EXPECT_EQ(p.err.rfind("usage: veltrane ", 0), 0u) << p.err;
        EXPECT_NE(p.err.find("veltrane: error: " + c.says), std::string::npos) << p.err;
        // A refused line must leave standard output empty, so that a script reading it does not
        // take an error for a result.
        EXPECT_EQ(p.out, "");
    }
}

// The cases differ in the case of the LOGIN word, in where an option stands and in whether the
// password starts with a dash. In the third one the three input words are accepted and only
// "-bogus" is refused; it follows the e-mail and is not in the table, so it is masked too, which
// is why the mask is still found.
TEST(OptionsParse, LoginPasswordNeverReachesTheErrorText) {
    const struct {
        Words words;
        std::string secret;
    } cases[] = {
        {{"login", "me@example.org", "-s3cret"}, "-s3cret"},
        {{"LOGIN", "-v", "me@example.org", "hunter2"}, "hunter2"},
        {{"Login", "me@example.org", "hunter2", "-bogus"}, "hunter2"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.words);
        ASSERT_EQ(p.status, 2) << ::testing::PrintToString(c.words);
        // The usage text is searched along with the message, so the secret must not appear
        // anywhere in the error stream.
        EXPECT_EQ(p.err.find(c.secret), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(log::PASSWORD_MASK), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("veltrane: error: "), std::string::npos) << p.err;
    }
    // The e-mail word and option words stay readable.
    EXPECT_EQ(login_secret_words({"login", "-v", "me@example.org", "pw", "-json", "r.json"}),
              (Words{"pw", "r.json"}));
    // Without a LOGIN word nothing is secret, and the error text is passed on unchanged.
    EXPECT_TRUE(login_secret_words({"data.csv", "-v"}).empty());
    // The quotes count as word boundaries, so the quoted "pw" is replaced and its quotes remain,
    // while the longer word "pwd" is left alone.
    EXPECT_EQ(mask_secret_words("unrecognized arguments: pw pwd 'pw'", {"pw"}),
              "unrecognized arguments: ******** pwd '********'");
}

// The record is more exact than the error text: given the table's reading of each word, it keeps
// option values such as "r.json" readable after LOGIN. A password behind "--" is hidden even
// though it starts with a dash. In the last case "login" is the value of -target and not a
// command, so nothing is masked.
TEST(OptionsParse, CommandRecordMasksOnlyTheLoginPassword) {
    const struct {
        Words words, recorded;
    } cases[] = {
        {{"LOGIN", "me@example.org", "hunter2", "-json", "r.json", "-server", "h.example", "-port", "8443"},
         {"LOGIN", "me@example.org", "********", "-json", "r.json", "-server", "h.example", "-port", "8443"}},
        {{"-js", "r.json", "-v", "-y", "login", "me@example.org", "hunter2"},
         {"-js", "r.json", "-v", "-y", "login", "me@example.org", "********"}},
        {{"-json=r.json", "LOGIN", "me@example.org", "--", "-hunter2"},
         {"-json=r.json", "LOGIN", "me@example.org", "--", "********"}},
        {{"LOGIN", "me@example.org"}, {"LOGIN", "me@example.org"}},
        {{"data.csv", "-target", "login", "-o", "x.py"}, {"data.csv", "-target", "login", "-o", "x.py"}},
    };
    for (const auto& c : cases) {
        testing_support::LogScope log_scope;
        // The function comes from the real option table, so the test also covers how the table
        // reads abbreviated and joined forms such as "-js" and "-json=r.json".
        log::command(c.words, option_value_words());
        EXPECT_EQ(log::get_command(), nlohmann::ordered_json(c.recorded)) << ::testing::PrintToString(c.words);
    }
}

// The version action ends the parse as soon as it is met, so "-version" works without the
// otherwise required input word.
TEST(OptionsParse, VersionPrintsAndEndsWithStatusZero) {
    for (const Words& words : {Words{"-version"}, Words{"--version"}, Words{"data.csv", "-version"}}) {
        const Parsed p = parse(words);
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, "veltrane " + VgfVersion::get_version() + "\n");
    }
}

TEST_F(OptionsHelp, HelpShowsTheGroupsAndHidesTheHiddenOptions) {
    const Parsed h = parse({"-h"});
    ASSERT_EQ(h.status, 0);
    // --help is hidden but has to print the same text as -h, and a data file before it makes no
    // difference.
    EXPECT_EQ(parse({"data.csv", "--help"}).out, h.out);
    const std::string& help = h.out;
    const std::string bold(BOLD), noc(NOC);
    // Position of the title found last. Each title has to lie further on than the one before,
    // which checks the order of the groups as well as their presence.
    size_t last = 0;
    for (const char* title : {"Required arguments", "Optional arguments", "Basic options", "Intermediate options",
                              "Advanced options"}) {
        // The line breaks and the colon tie the match to a heading on a line of its own, with the
        // escape codes around the title.
        const size_t at = help.find("\n" + bold + title + noc + ":\n");
        ASSERT_NE(at, std::string::npos) << title;
        EXPECT_GT(at, last) << title;
        last = at;
    }
    // -alpha is visible but belongs to a group without a title, so it has to appear after the last
    // heading and before the epilog. Its placeholder is the destination name in capitals.
    const size_t alpha = help.find("  -alpha LR_REGULARIZATION_STRENGTH\n");
    EXPECT_GT(alpha, last);
    EXPECT_LT(alpha, help.find(bold + " Examples:"));
    // The usage puts each optional argument in square brackets, so searching for "[" and the flag
    // looks only at that part. The two checks after the loop search the whole help.
    for (const char* hidden : {"-server", "-port", "-nc", "-stopat", "-onnx", "-cleanonly", "-cm", "-nopriming",
                               "-balance", "-O", "-C ", "-magic", "-riskoverfit", "--help", "-l ", "--language"})
        EXPECT_EQ(help.find(std::string("[") + hidden), std::string::npos) << hidden;
    EXPECT_EQ(help.find("-cleanonly"), std::string::npos);
    EXPECT_EQ(help.find("--classmapping"), std::string::npos);
    // The inner brackets show that the value of -rank may be left out.
    EXPECT_NE(help.find("[-rank [ATTRIBUTERANK]]"), std::string::npos);
    EXPECT_NE(help.find("input [input ...]"), std::string::npos);
    // Raw layout: the -rank help keeps its own line break.
    EXPECT_NE(help.find("held out data\n"), std::string::npos);
}

// The help matches, byte for byte, the host parser configured with the same table.
TEST_F(OptionsHelp, HelpMatchesTheHostParser) {
    // A raw string, so the backslashes reach Python as written. Any change to an option, help
    // text, default shown in the help or group order in build_parser() has to be made here as
    // well. The script reads four values from the file named by its first argument, in the order
    // version, server, documentation link and sample data base, one to a line. It gives no help
    // text for the version option because argparse supplies its own, which the C++ table spells
    // out.
    const std::string script = R"PY(
import argparse, sys
version, server, docs, data = open(sys.argv[1]).read().split("\n")[:4]
BOLD, BLA, BLU, NOC = "\x1b[01;1m", "\x1b[01;30m", "\x1b[01;34m", "\x1b[0m"
ex = [("Measure and build a random forest predictor for titanic\n", "\tveltrane " + data + "/data/public/titanic_train.csv \n\n"),
      ("Build a better predictor by ignoring columns:\n", "\tveltrane titanic_train.csv -ignorecolumns \"PassengerId,Name\" -target Survived \n\n"),
      ("Automatically select the important columns by using ranking:\n", "\tveltrane titanic_train.csv -rank -target Survived \n\n"),
      ("Build a neural network model with effort of 5:\n", "\tveltrane titanic_train.csv -f NN -e 5 -target Survived\n\n"),
      ("Measure headerless dataset:\n", "\tveltrane " + data + "/data/public/bank.csv -headerless -measureonly\n\n")]
pieces = [BOLD, "Examples:\n", NOC]
for t, c in ex: pieces += [t, BLU, c, NOC]
pieces.append("Full documentation can be found at " + docs)
p = argparse.ArgumentParser(prog="veltrane", description=BLA + "Veltrane Grid Forge (tm)  " + version + NOC,
                            epilog=" ".join(pieces), formatter_class=argparse.RawTextHelpFormatter, add_help=False)
S = argparse.SUPPRESS
g = p.add_argument_group(BOLD + "Required arguments" + NOC)
g.add_argument("input", nargs="+", help="Table as CSV files and/or URLs or Command above")
g = p.add_argument_group(BOLD + "Optional arguments" + NOC)
g.add_argument("-h", action="help", help="show this help message and exit")
g.add_argument("-version", "--version", action="version", version="veltrane " + version)
g = p.add_argument_group(BOLD + "Basic options" + NOC)
g.add_argument("-headerless", action="store_true", help="Headerless CSV input file.")
g.add_argument("-target", default="", help="Specify target column by name or number. Default: last column of table.")
g.add_argument("-ignorecolumns", default="", help="Comma-separated list of columns to ignore by name or number.")
g.add_argument("-rank", dest="attributerank", nargs="?", const=0, default=-1, type=int, help="Select the optimal subset of columns for accuracy on held out data\nIf optional parameter N is given, select the optimal N columns. Works best for DT.")
g.add_argument("-measureonly", action="store_true", help="Only output measurements, no predictor is built.")
g.add_argument("-f", dest="forcemodel", help="Force model type: DT, NN, RF, LR  Default: RF")
g.add_argument("-nosplit", action="store_true", help="Use all of the data for training. Default: dataset is split between training and validation.")
g.add_argument("-split", dest="forcesplit", default=-1, type=int, help="Pass it an integer between 50 and 90 telling our system to use that percent of the data for training, and the rest for validation")
g = p.add_argument_group(BOLD + "Intermediate options" + NOC)
g.add_argument("-nsamples", default=0, type=float, help="Train only on a subset of N random samples of the dataset. Default: entire dataset.")
g.add_argument("-ignoreclasses", dest="ignorelabels", default="", help="Comma-separated list of classes to ignore.")
g.add_argument("-usecolumns", dest="importantcolumns", default="", help="Comma-separated list of columns by name or number used to build the predictor.")
g.add_argument("-o", dest="output", default="a.py", help="Predictor filename. Default: a.py")
g.add_argument("-v", dest="verbosity", action="count", default=1, help="Verbose output")
g.add_argument("-q", dest="quiet", action="store_true", help="Quiet operation.")
g.add_argument("-y", dest="yes", action="store_true", help="Answers yes to all overwrite questions.")
g.add_argument("-regress", dest="force_regress", action="store_true", help="Force regression model types")
g.add_argument("-classify", dest="force_classify", action="store_true", help="Force classification model types")
g = p.add_argument_group(BOLD + "Advanced options" + NOC)
g.add_argument("-e", dest="effort", default=1, type=int, help="Increase compute time to improve accuracy. 1=<EFFORT<100. Default: 1")
g.add_argument("-biasmeter", action="store_true", help="Measure model bias")
g.add_argument("-novalidation", action="store_true", help="Do not measure validation scores for created predictor.")
g.add_argument("-nofun", action="store_true", help="Stop compilation if there are warnings.")
g.add_argument("-modelonly", action="store_true", help="Perform only the measurements needed to build the model.")
g.add_argument("-json", help="Document the session using json formatting.")
g = p.add_argument_group()
g.add_argument("-l", "--language", default="py", help=S)
g = p.add_argument_group()
g.add_argument("-server", default=server, help=S)
g.add_argument("-port", type=int, help=S)
g.add_argument("-nc", "--nclasses", default=0, type=int, help=S)
g.add_argument("-stopat", default=100, type=float, help=S)
g.add_argument("-onnx", action="store_true", help=S)
g.add_argument("-cleanonly", action="store_true", help=S)
g.add_argument("-cm", "--classmapping", default="{}", help=S)
g.add_argument("-nopriming", action="store_true", help=S)
g.add_argument("-balance", action="store_true", help=S)
g.add_argument("-O", dest="optimize", default="all", help=S)
g.add_argument("-C", dest="regularization_strength", default=0.001, type=float, help=S)
g.add_argument("-alpha", dest="lr_regularization_strength", default=0.0, type=float)
g = p.add_argument_group()
g.add_argument("--help", action="help", help=S)
g.add_argument("-magic", default="", help=S)
g.add_argument("-riskoverfit", action="store_true", help=S)
sys.stdout.write(p.format_help().replace("\n", "\\n\n"))
)PY";
    // The script puts a visible backslash and "n" before each real line break, so that blank lines
    // and trailing spaces can be seen in its output. The loop removes those two characters and
    // adds the line break again: a blank help line arrives as the two characters alone and becomes
    // "\n". Each line must therefore be at least two characters long. The values are passed in the
    // order in which the script unpacks them.
    const std::string host = [&] {
        std::string joined;
        for (const auto& line : testing_support::run_reference_python(
                 script, {VgfVersion::get_version(), settings::DEFAULT_SERVER, settings::DOCUMENTATION_LINK,
                          settings::SAMPLE_DATA_BASE}))
            joined += line.substr(0, line.size() - 2) + "\n";
        return joined;
    }();
    // Both sides have to wrap at the same width, which is why this test uses the fixture that sets
    // COLUMNS.
    EXPECT_EQ(parse({"-h"}).out, host);
}

}  // namespace
}  // namespace vgf::driver
