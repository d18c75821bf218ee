#include "frame/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <tuple>
#include <vector>

#include "frame/errors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The host's class name and errno of a failed read, or "ok".
std::string read_failure(const std::string& path, Links links = Links::follow) {
    try {
        read_file_contents(path, links);
        return "ok";
    } catch (const OSError& e) {
        return e.type_name() + " " + std::to_string(e.error_number());
    }
}

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        old_mask_ = ::umask(022);
    }
    void TearDown() override { ::umask(old_mask_); }
    std::string at(const char* name) const { return (dir_.path() / name).string(); }

    testing_support::ScratchDir dir_;
    mode_t old_mask_ = 0;
};

TEST_F(FileIoTest, ReadFailuresCarryTheHostsErrorClass) {
    fs::create_directory(at("folder"));
    EXPECT_EQ(read_failure(at("missing")), "FileNotFoundError " + std::to_string(ENOENT));
    EXPECT_EQ(read_failure(at("folder")), "IsADirectoryError " + std::to_string(EISDIR));
}

TEST_F(FileIoTest, ARefusedLinkIsNotRead) {
    write_file_contents(at("target"), "secret\n");
    fs::create_symlink(at("target"), at("link"));
    EXPECT_EQ(read_file_contents(at("link")), "secret\n");
    EXPECT_EQ(read_failure(at("link"), Links::refuse), "OSError " + std::to_string(ELOOP));
    EXPECT_EQ(read_file_contents(at("target"), Links::refuse), "secret\n");
}

TEST_F(FileIoTest, LookupsFollowLinks) {
    write_file_contents(at("file"), "");
    fs::create_directory(at("folder"));
    fs::create_symlink(at("file"), at("to_file"));
    fs::create_symlink(at("gone"), at("dangling"));
    const std::vector<std::tuple<const char*, bool, bool>> cases = {
        {"file", true, true}, {"folder", true, false}, {"to_file", true, true},
        {"dangling", false, false}, {"missing", false, false}};
    for (const auto& [name, exists, regular] : cases) {
        EXPECT_EQ(path_exists(at(name)), exists) << name;
        EXPECT_EQ(is_regular_file(at(name)), regular) << name;
    }
}

TEST_F(FileIoTest, WritesKeepTheirModes) {
    write_file_contents(at("plain"), "a");
    write_file_contents(at("private"), "b", 0600);
    EXPECT_EQ(mode_of(at("plain")), 0644u);
    EXPECT_EQ(mode_of(at("private")), 0600u);

    // A replaced file gets the asked mode, whatever it had, and no temporary file stays.
    write_file_contents(at("key"), "old", 0644);
    replace_file_contents(at("key"), std::string("new\0bytes", 9), 0600);
    EXPECT_EQ(read_file_contents(at("key")), std::string("new\0bytes", 9));
    EXPECT_EQ(mode_of(at("key")), 0600u);
    replace_file_contents(at("report"), "r");
    EXPECT_EQ(mode_of(at("report")), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace vgf
