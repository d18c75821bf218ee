#include "frame/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "frame/errors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    fs::path at(const std::string& name) const { return dir_.path() / name; }
    // Entries of the folder other than the ones the test made.
    std::vector<std::string> strays(std::initializer_list<std::string> known) const {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) left.push_back(name);
        }
        return left;
    }
    static int error_number_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const OSError& e) {
            return e.error_number();
        }
        return 0;
    }
    testing_support::ScratchDir dir_;
};

TEST_F(ReplaceFile, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
    std::ofstream(at("victim")) << "precious";
    for (const char* link_to : {"victim", "missing"}) {
        fs::remove(at("r.json"));
        fs::create_symlink(at(link_to), at("r.json"));
        replace_file_contents(at("r.json"), "report");
        EXPECT_FALSE(fs::is_symlink(at("r.json"))) << link_to;
        EXPECT_EQ(read_file(at("r.json")), "report");
    }
    EXPECT_EQ(read_file(at("victim")), "precious");
    EXPECT_FALSE(fs::exists(at("missing")));
    EXPECT_EQ(strays({"victim", "r.json"}), std::vector<std::string>{});
}

TEST_F(ReplaceFile, ModeIsTheRequestedOneLessTheUmask) {
    const mode_t old_mask = ::umask(027);
    replace_file_contents(at("report"), "x");
    replace_file_contents(at("key"), "x", 0600);
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(at("report").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(at("key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ReplaceFile, FailuresKeepTheOldContentAndLeaveNoTemporaryFile) {
    std::ofstream(at("old")) << "old";
    {
        ReplacementFile dropped(at("old"));
        dropped.write_or_throw("new, never committed");
    }
    EXPECT_EQ(read_file(at("old")), "old");

    fs::create_directory(at("folder"));
    fs::create_symlink(at("folder"), at("to_folder"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_symlink(at("fifo"), at("to_fifo"));
    EXPECT_EQ(error_number_of([&] { replace_file_contents(at("folder"), "x"); }), EISDIR);
    EXPECT_EQ(error_number_of([&] { replace_file_contents(at("to_folder"), "x"); }), EISDIR);
    EXPECT_EQ(error_number_of([&] { replace_file_contents(at("to_fifo"), "x"); }), EINVAL);
    EXPECT_EQ(error_number_of([&] { replace_file_contents(at("no/such/file"), "x"); }), ENOENT);
    EXPECT_TRUE(fs::is_symlink(at("to_folder")));
    EXPECT_TRUE(fs::is_symlink(at("to_fifo")));
    EXPECT_EQ(strays({"old", "folder", "to_folder", "fifo", "to_fifo"}), std::vector<std::string>{});
}

TEST_F(ReplaceFile, AFifoAtTheNameItselfIsWrittenInPlace) {
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    const int reader = ::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    replace_file_contents(at("fifo"), "through the pipe");
    char buf[64] = {};
    EXPECT_EQ(::read(reader, buf, sizeof buf), 16);
    EXPECT_EQ(std::string(buf), "through the pipe");
    ::close(reader);
    EXPECT_EQ(fs::status(at("fifo")).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace vgf
