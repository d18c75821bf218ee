// The command lines that real runs record in their reports are covered by the
// parameter table: every word is a known parameter, its value or a data file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frame/test_support.h"
#include "pycompat/pyjson.h"
#include "reporting/command_reading_test_support.h"

namespace {

namespace fs = std::filesystem;
using vgf::testing_support::run_program;
using vgf::testing_support::ScratchDir;

// Runs the program once per option list, each in a folder of its own, then gathers the reports
// found below their common parent and reads each recorded command back through the table. Separate
// folders are needed because each run writes the same name, report.json.
TEST(RecordedCommandTest, ReportsOfRealRunsReadAgainstTheTable) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Only the words that vary: the loop puts the table and the -json target before them.
    const std::vector<std::vector<std::string>> runs = {
        {"-y", "-measureonly", "-q"},
        {"-y", "-cleanonly", "-usecolumns", "0,1,2,4", "-ignoreclasses", "setosa"},
        {"-y", "-measureonly", "-split", "60", "-alpha", "0.5"},
        {"-y", "-measureonly", "-nosplit", "-classify", "-C", "0.01"},
        {"-y", "-cleanonly", "-regress", "-headerless", "-target", "4", "-ignorecolumns", "0"},
    };
    const fs::path target = dir.path() / "target";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const fs::path folder = target / ("run" + std::to_string(i));
        fs::create_directories(folder);
        // The words in argv are relative names, so each run's working folder needs its own copy.
        fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", folder / "iris.csv");
        std::vector<std::string> argv{VELTRANE_BIN, "iris.csv", "-json", "report.json"};
        argv.insert(argv.end(), runs[i].begin(), runs[i].end());
        // The status does not matter here, only the recorded command.
        run_program(argv, folder.string());
    }
    const auto files = vgf::reporting::test_support::get_report_json_files(target.string());
    // Catches a run that left no report: the loop below would just check fewer files and still
    // pass.
    EXPECT_EQ(files.size(), runs.size());
    for (const std::string& path : files) {
        const auto doc = vgf::pyjson::loads(vgf::testing_support::read_file(path));
        std::vector<std::string> command;
        for (const auto& word : doc.at("command")) command.push_back(word.get<std::string>());
        // The recorded command starts after the program's name. The shortest list here gives six
        // words, so four is a loose floor against an empty or cut command.
        ASSERT_GE(command.size(), 4u) << path;
        const auto reading = vgf::reporting::test_support::process_command_array(command);
        EXPECT_FALSE(reading.failure) << path << ": " << reading.failure.value_or("");
    }
}

}  // namespace
