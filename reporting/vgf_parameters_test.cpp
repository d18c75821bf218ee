// Recorded command lines read word by word against the parameter table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "frame/test_support.h"
#include "pycompat/pyjson.h"
#include "reporting/command_reading_test_support.h"

namespace vgf::reporting::test_support {
namespace {

using testing_support::ScratchDir;
using testing_support::write_text;
using Words = std::vector<std::string>;

// Each case pairs the words of a command line with the lines the reading reports, one line per
// option together with the value it took.
TEST(VgfParametersTest, SampleCommandLinesAreCovered) {
    struct Case {
        Words words;
        Words lines;
    };
    // The short cases at the end fix the edge rules. Dashes in front are optional ("e", "3" reads
    // as "e 3") and may be more than two. An option that needs a value takes the next word even if
    // it starts with a dash ("-json -v"), and "-target" as the last word gets None. "-rank" takes
    // a following "10" but leaves a following "-v" to be read as its own option.
    const std::vector<Case> cases = {
        {{"spectrometer.csv", "--output", "a.py", "--forcemodel", "NN", "-target", "ID-type", "-ignorecolumns",
          "LRS-name,binaryClass", "-rank", "-v", "-json", "report.json", "--yes"},
         {"spectrometer.csv is a data file", "--output a.py", "--forcemodel NN", "-target ID-type",
          "-ignorecolumns LRS-name,binaryClass", "-rank", "-v", "-json report.json", "--yes"}},
        {{"wine.csv", "--output", "a.py", "--forcemodel", "NN", "-headerless", "-json", "report.json", "--yes"},
         {"wine.csv is a data file", "--output a.py", "--forcemodel NN", "-headerless", "-json report.json",
          "--yes"}},
        {{"bank.csv", "--output", "a.py", "--forcemodel", "NN", "-headerless", "-ignorecolumns", "2", "--effort",
          "4", "-json", "report.json", "--yes"},
         {"bank.csv is a data file", "--output a.py", "--forcemodel NN", "-headerless", "-ignorecolumns 2",
          "--effort 4", "-json report.json", "--yes"}},
        {{}, {}},
        {{"yes", "e", "3"}, {"yes", "e 3"}},
        {{"---o", "x.py"}, {"---o x.py"}},
        {{"-rank", "10"}, {"-rank 10"}},
        {{"-attributerank", "10", "t.csv"}, {"-attributerank", "10 is UNKNOWN"}},
        {{"-json", "-v"}, {"-json -v"}},
        {{"-target"}, {"-target None"}},
    };
    for (const Case& c : cases) {
        const Reading r = process_command_array(c.words);
        EXPECT_EQ(r.lines, c.lines);
        // A failure is expected exactly when the last line reports an unknown word. The emptiness
        // test comes first because back() on an empty list is undefined.
        EXPECT_EQ(r.failure.has_value(), !c.lines.empty() && c.lines.back().ends_with(" is UNKNOWN"));
    }
}

// Reading ends at the first word that is not understood: words after it produce no lines, and the
// failure names that word.
TEST(VgfParametersTest, UnknownWordsStopTheReading) {
    // The data file ending is case-sensitive and must close the word, so "t.CSV" and "t.csv.gz"
    // are both unknown. In the "--rank" case the option itself is accepted and the "10" after it
    // is the word reported.
    const std::vector<std::pair<Words, std::string>> cases = {
        {{"-vvv", "-v"}, "-vvv"},
        {{"t.CSV"}, "t.CSV"},
        {{"t.csv.gz"}, "t.csv.gz"},
        {{"--rank", "10", "-v"}, "10"},
        {{"t.csv", "-nosuchoption", "-v"}, "-nosuchoption"},
    };
    for (const auto& [words, word] : cases) {
        const Reading r = process_command_array(words);
        // ASSERT leaves the test here when there is no failure, because the next line dereferences
        // the optional.
        ASSERT_TRUE(r.failure.has_value()) << word;
        EXPECT_EQ(*r.failure, word + " is UNKNOWN parameter");
        EXPECT_EQ(r.lines.back(), word + " is UNKNOWN");
    }
    // Words that cannot be read at all are errors, not unknown words.
    EXPECT_THROW(process_command_array({""}), IndexError);
    EXPECT_THROW(process_command_array({"--"}), IndexError);
    // "-rank" has to look at the next word to decide whether it is a value, so a missing or empty
    // next word is an error. The exception type is left open here.
    EXPECT_ANY_THROW(process_command_array({"-rank"}));
    EXPECT_ANY_THROW(process_command_array({"-rank", ""}));
}

// Builds a small tree with two matching files at different depths, then reads back the command
// stored in each file that was found.
TEST(VgfParametersTest, ReportFilesAreFoundAtAnyDepth) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const auto base = dir.path() / "target";
    std::filesystem::create_directories(base / "a" / "deep");
    std::filesystem::create_directories(base / "empty");
    write_text(base / "report.json", R"({"command": ["t.csv", "-v"]})");
    write_text(base / "a" / "deep" / "report.json", R"({"command": ["t.csv", "-json", "report.json"]})");
    // The whole file name has to match: this one merely ends in "report.json" and must not be
    // found.
    write_text(base / "a" / "old_report.json", R"({"command": ["-bad"]})");
    // A named pipe is neither a folder nor a regular file. The search has to pass it by, since
    // opening a pipe for reading waits for a writer.
    ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);

    std::vector<std::string> found = get_report_json_files(base.string());
    // The order of a directory walk is unspecified. After sorting, "/a/deep/report.json" comes
    // before "/report.json" because 'a' sorts before 'r'.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Words{base.string() + "/a/deep/report.json", base.string() + "/report.json"}));
    for (const std::string& path : found) {
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
        const auto doc = pyjson::loads(testing_support::read_file(path));
        Words command;
        for (const auto& w : doc.at("command")) command.push_back(w.get<std::string>());
        EXPECT_FALSE(process_command_array(command).failure) << path;
    }
    // A base folder that does not exist is an error, which keeps it distinct from a folder without
    // reports.
    EXPECT_THROW(get_report_json_files((dir.path() / "missing").string()), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vgf::reporting::test_support
