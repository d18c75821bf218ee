#include "pycompat/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frame/test_support.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// Runs in a scratch folder holding a usable folder, a file, a dangling link
// and a relative folder; puts the current folder back at the end.
class TempFolderRule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
        fs::create_directories("good/sub");
        fs::create_directory("rel");
        std::ofstream("file") << "x";
        fs::create_symlink("gone", "dangling");
    }
    void TearDown() override { fs::current_path(old_cwd_); }

    // The host's answer with the three variables set as given ("" counts as unset there).
    std::string host_answer(const std::string& tmpdir, const std::string& temp, const std::string& tmp) {
        const auto run = testing_support::run_program(
            {VGF_PYTHON, "-c", "import tempfile; print(tempfile.gettempdir())"}, dir_.path().string(), "",
            {{"TMPDIR", tmpdir}, {"TEMP", temp}, {"TMP", tmp}});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.substr(0, run.out.find('\n'));
    }

    testing_support::ScratchDir dir_;
    fs::path old_cwd_;
};

TEST_F(TempFolderRule, PicksTheFolderTheHostPicks) {
    const std::string good = (dir_.path() / "good").string();
    const struct {
        std::string tmpdir, temp, tmp;
    } cases[] = {
        {good, "", ""},
        {"", good, ""},                     // an empty TMPDIR is no candidate
        {"missing", "", good},              // a folder that does not exist
        {"file", good, ""},                 // a file
        {"dangling", "", good},             // a link to nothing
        {"rel/./", "", ""},                 // relative: made absolute and normalized
        {"nowhere/../good/sub/", "", ""},   // ".." taken away by the name alone
        {"missing", "file", "dangling"},    // on to /tmp
        {good + "//sub/.", "", ""},
    };
    for (const auto& c : cases) {
        const std::string expected = host_answer(c.tmpdir, c.temp, c.tmp);
        ScopedEnv a("TMPDIR", c.tmpdir), b("TEMP", c.temp), d("TMP", c.tmp);
        EXPECT_EQ(gettempdir(), expected) << c.tmpdir << " | " << c.temp << " | " << c.tmp;
    }
    // Nothing is left in the folders tried.
    EXPECT_TRUE(fs::is_empty("good/sub"));
    EXPECT_TRUE(fs::is_empty("rel"));
}

TEST_F(TempFolderRule, CandidatesInTheHostOrder) {
    ScopedEnv a("TMPDIR", "t1"), b("TEMP", ""), c("TMP", "t3");
    EXPECT_EQ(temp_folder_candidates(),
              (std::vector<std::string>{"t1", "t3", "/tmp", "/var/tmp", "/usr/tmp", fs::current_path().string()}));
}

TEST_F(TempFolderRule, NoUsableFolderNamesEveryCandidate) {
    const std::vector<std::string> tried{"missing", "file", "dangling", "file/below"};
    try {
        first_usable_folder(tried);
        FAIL() << "no folder takes a file";
    } catch (const NoTempFolderError& e) {
        EXPECT_EQ(e.tried(), tried);
        EXPECT_EQ(e.type_name(), "FileNotFoundError");
        // The host's own text for the same list.
        const auto run = testing_support::run_program(
            {VGF_PYTHON, "-c",
             "import tempfile\n"
             "tempfile._candidate_tempdir_list = lambda: ['missing', 'file', 'dangling', 'file/below']\n"
             "try:\n    tempfile._get_default_tempdir()\nexcept FileNotFoundError as e:\n    print(e)\n"},
            dir_.path().string());
        EXPECT_EQ(e.message() + "\n", run.out);
    }
    EXPECT_THROW(first_usable_folder({}), NoTempFolderError);
}

}  // namespace
}  // namespace vgf
