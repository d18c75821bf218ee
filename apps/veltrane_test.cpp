// The programs as a user runs them: exit statuses, the JSON report, tool output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "frame/pyjson.h"
#include "frame/test_support.h"

namespace {

namespace fs = std::filesystem;

using Outcome = vgf::testing_support::ProgramRun;

using vgf::testing_support::read_file;

class ProgramTest : public ::testing::Test {
protected:
    // Open to all: one case runs the program as another user.
    void SetUp() override { fs::permissions(dir_, fs::perms::all); }

    // Runs the program in the test folder.
    Outcome run(const std::vector<std::string>& argv) {
        Outcome r = vgf::testing_support::run_program(argv, dir_.string());
        EXPECT_GE(r.status, 0) << argv[0] << ": " << r.err;
        return r;
    }
    vgf::testing_support::ScratchDir scratch_;
    const fs::path& dir_ = scratch_.path();
};

TEST_F(ProgramTest, JsonReportAndItsTargetChecks) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "data.csv");
    Outcome r = run({VELTRANE_BIN, "data.csv", "-measureonly", "-q", "-json", "r.json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto doc = vgf::pyjson::loads(read_file(dir_ / "r.json"));
    EXPECT_EQ(read_file(dir_ / "r.json"), vgf::pyjson::dumps(doc, 2));
    EXPECT_EQ(doc["command"], nlohmann::ordered_json({"data.csv", "-measureonly", "-q", "-json", "r.json"}));

    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    fs::create_directory(dir_ / "folder");
    const Case cases[] = {
        {{"data.csv", "-json", ""}, 59, "json parameter missing required filename. Exiting."},
        {{"data.csv", "-json", "r.json"},
         60,
         "json file r.json exists and cannot be overwritten. Specify -y to overwrite file."},
        {{"data.csv", "-json", "folder", "-y"}, 62, "json file cannot be written, folder is directory."},
        {{"data.csv", "-json", "no/r.json"}, 63, "json file <no/r.json> cannot be written."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{VELTRANE_BIN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        Outcome failed = run(argv);
        EXPECT_EQ(failed.status, c.status) << c.message;
        EXPECT_NE(failed.out.find(c.message), std::string::npos) << failed.out;
    }
    // The refused target keeps what it held.
    EXPECT_EQ(vgf::pyjson::loads(read_file(dir_ / "r.json")), doc);

    Outcome to_stdout = run({VELTRANE_BIN, "data.csv", "-measureonly", "-json", "STDOUT", "-q"});
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(vgf::pyjson::loads(to_stdout.out)["command"][3], "STDOUT");
}

TEST_F(ProgramTest, JsonTargetWithoutPermission) {
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> argv{VELTRANE_BIN, "data.csv", "-json", "locked/r.json"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed as root";
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
    }
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 61) << r.out << r.err;
    EXPECT_NE(r.out.find("json file <locked/r.json> cannot be written, no permission."),
              std::string::npos);
}

TEST_F(ProgramTest, ParseErrorsAndHelp) {
    Outcome none = run({VELTRANE_BIN});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("veltrane: error: the following arguments are required: input"),
              std::string::npos);
    Outcome help = run({VELTRANE_BIN, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: veltrane", 0), 0u);
}

TEST_F(ProgramTest, MeasureOnlyRunLeavesNoTemporaryFiles) {
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
    std::ofstream(dir_ / "mergedfiles.csv") << "mine\n";
    Outcome r = run({VELTRANE_BIN, "iris.csv", "-target", "species", "-measureonly", "-q"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"iris.csv", "mergedfiles.csv"}));
    EXPECT_EQ(read_file(dir_ / "mergedfiles.csv"), "mine\n");

    Outcome kept = vgf::testing_support::run_program(
        {VELTRANE_BIN, "iris.csv", "-target", "species", "-measureonly", "-q"}, dir_.string(), "",
        {{"VGFDEBUG", "1"}});
    EXPECT_EQ(kept.status, 0);
    size_t clean_files = 0;
    for (const auto& entry : fs::directory_iterator(dir_))
        clean_files += entry.path().filename().string().rfind("clean", 0) == 0;
    EXPECT_EQ(clean_files, 1u);
}

TEST_F(ProgramTest, ToolProgram) {
    Outcome version = run({VGF_TOOL_BIN, "backendversion"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.991\n");
    Outcome unknown = run({VGF_TOOL_BIN, "nosuchtool"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("backendversion"), std::string::npos);
}

}  // namespace
