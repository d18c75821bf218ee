// The report validator as a user runs it, on its own and on the reports of real runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frame/test_support.h"

namespace {

namespace fs = std::filesystem;
using vgf::testing_support::ProgramRun;
using vgf::testing_support::run_program;
using vgf::testing_support::ScratchDir;
using vgf::testing_support::write_text;

// Covers the three exit statuses: 1 when a file fails, 0 when all pass, 2 when no file is named.
TEST(ValidateReportProgram, ChecksEveryFileAndEndsWithItsStatus) {
    ScratchDir dir;
    const std::string report = R"({"command": [], "limits": {}, "session": {"port": null}, "messages": []})";
    write_text(dir.path() / "a.json", report);
    write_text(dir.path() / "c.json", report);
    // b.json is never written. The PASS for c.json after it shows that a failure does not stop the
    // remaining checks, and the failed file gets no line on standard output.
    ProgramRun r = run_program({VGF_VALIDATE_REPORT_BIN, "a.json", "b.json", "c.json"}, dir.path().string());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "PASS a.json\nPASS c.json\n");

    // Names are echoed as they were given, so "./c.json" keeps its prefix.
    r = run_program({VGF_VALIDATE_REPORT_BIN, "a.json", "./c.json"}, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PASS a.json\nPASS ./c.json\n");

    r = run_program({VGF_VALIDATE_REPORT_BIN}, dir.path().string());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("error: the following arguments are required: json_file"), std::string::npos) << r.err;
}

// A clean-only, a measure-only and a full run on every sample table: each
// report passes the validator.
TEST(ValidateReportProgram, ReportsOfRealRunsPass) {
    ScratchDir dir;
    // Tables whose target has to be named with -target; the others run without that option.
    const std::map<std::string, std::string> target_not_last{{"penguins.csv", "species"}};
    std::vector<std::string> validate{VGF_VALIDATE_REPORT_BIN};
    // Grows in step with the validator's arguments. The folder is listed in no specified order, so
    // the expected lines must be collected in the same loop rather than written out.
    std::string expected;
    for (const auto& entry : fs::directory_iterator(VGF_SOURCE_DIR "/data")) {
        const std::string table = entry.path().filename().string();
        if (entry.path().extension() != ".csv") continue;
        fs::copy_file(entry.path(), dir.path() / table);
        for (const std::string mode : {"-cleanonly", "-measureonly", ""}) {
            // The mode brings its own hyphen: iris.csv gives iris-cleanonly.json,
            // iris-measureonly.json and iris-full.json. Names must differ, as all reports share
            // one folder and -y lets a run overwrite.
            const std::string name = entry.path().stem().string() + (mode.empty() ? "-full" : mode) + ".json";
            std::vector<std::string> argv{VELTRANE_BIN, table, "-json", name, "-y"};
            // An empty mode stands for the full run and must not be passed on as an empty
            // argument.
            if (!mode.empty()) argv.push_back(mode);
            if (target_not_last.count(table)) argv.insert(argv.end(), {"-target", target_not_last.at(table)});
            const ProgramRun run = run_program(argv, dir.path().string());
            EXPECT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
            validate.push_back(name);
            expected += "PASS " + name + "\n";
        }
    }
    // The program plus three reports per table: five tables give 1 + 5 * 3 = 16, four only 13.
    // This keeps a missing or nearly empty data folder from passing unnoticed.
    ASSERT_GE(validate.size(), 16u);  // five tables at least
    const ProgramRun r = run_program(validate, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

}  // namespace
