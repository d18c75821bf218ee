/*
 * Runs the local backend against real files: each fixture test gets a scratch folder with a
 * temporary folder, where working folders are made, beside a user folder holding the files to
 * copy. The tests build LocalMeter directly, without the Meter facade, and compare what its calls
 * return or throw with what is then on disk. Several write into the working folder themselves, to
 * play the part of a tool. The current folder and VGFDEBUG belong to the whole process, so a test
 * that changes them puts them back.
 */
#include "backend/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "frame/errors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;

// Replaces whatever the file held. The stream closes when the function returns, so a size or
// checksum taken next sees the whole content.
void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// The temporary and user folders are siblings, so a test can expect the first to be empty without
// counting the user's own files.
class LocalMeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs on paths
        // without a scratch folder.
        ASSERT_TRUE(dir_.ok());
        tmp_ = dir_.path() / "tmp";
        user_ = dir_.path() / "user";
        fs::create_directories(tmp_);
        fs::create_directories(user_);
    }

    // Returns the path as a string because that is what upload and exists take.
    std::string user(const std::string& name, const std::string& content) {
        write_file(user_ / name, content);
        return (user_ / name).string();
    }

    ScratchDir dir_;
    fs::path tmp_, user_;
};

TEST(FileCrc32, Cases) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string big;
    // The byte pattern repeats every 251 bytes, which does not divide the block size of 65,536:
    // each block starts 25 steps further into the pattern, so the blocks differ. 200,000 bytes
    // make three full blocks and a last one of 3,392.
    for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7 + 3) % 251);
    // The usual check input of CRC-32, whose known result is cbf43926.
    write_file(dir.path() / "digits", "123456789");
    // The checksum of this content is below 0x01000000, so it shows that the text is padded to
    // eight digits: unpadded it would read 1685f0.
    write_file(dir.path() / "leading_zero", "x31");
    write_file(dir.path() / "big", big);  // more than three blocks
    write_file(dir.path() / "empty", "");
    fs::create_directory(dir.path() / "folder");
    // The last three rows share one answer, so a checksum of zeros alone cannot tell an empty file
    // from a missing one or a folder. Callers need a separate check for that.
    const struct {
        const char* name;
        const char* crc;
    } cases[] = {
        {"digits", "cbf43926"},       {"leading_zero", "001685f0"}, {"big", "195dbba6"},
        {"empty", "00000000"},        {"missing", "00000000"},      {"folder", "00000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local::file_crc32((dir.path() / c.name).string()), c.crc) << c.name;
}

TEST_F(LocalMeterTest, WorkingFolderIsFreshPrivateAndOwnedByTheObject) {
    // Both objects live at the same time under the same parent, so their folders must get
    // different names.
    LocalMeter a(tmp_.string(), "tok-a");
    LocalMeter b(tmp_.string(), "tok-b");
    EXPECT_NE(a.workingdir(), b.workingdir());
    for (const LocalMeter* m : {&a, &b}) {
        const fs::path wd = m->workingdir();
        EXPECT_EQ(wd.parent_path(), tmp_);
        // A name built from the process id, such as local4242 for process 4242, could be predicted
        // by others on the machine.
        EXPECT_EQ(wd.filename().string().find("local" + std::to_string(::getpid())),
                  std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(wd.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits; 0700 leaves access to the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::is_empty(wd));
        EXPECT_EQ(m->templatedir(), m->workingdir() + "/templates");
    }
    // The path is fixed at construction, but the folder itself appears only with prepareTemplates.
    EXPECT_FALSE(fs::exists(a.templatedir()));

    // The answers that have no local meaning are fixed; login changes nothing.
    EXPECT_TRUE(a.login());
    EXPECT_TRUE(a.login("someone@example.org", "secret", true));
    EXPECT_EQ(a.getToken(), "tok-a");
    EXPECT_EQ(a.getRPCport(), -1);
    EXPECT_EQ(a.getPort(), -1);
    EXPECT_EQ(a.getActualServer(), "localhost");
    EXPECT_TRUE(fs::is_empty(a.workingdir()));
}

TEST_F(LocalMeterTest, UploadCopiesSoAToolCannotChangeTheUsersFile) {
    LocalMeter m(tmp_.string(), "t");
    const std::string src = user("train.csv", "1,2,0\n3,4,1\n");
    const fs::path copy = fs::path(m.workingdir()) / "train.csv";

    EXPECT_TRUE(m.upload(src));
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_TRUE(fs::is_regular_file(copy));
    EXPECT_EQ(read_file(copy), "1,2,0\n3,4,1\n");
    EXPECT_TRUE(m.exists(src));
    // remote_crc32 takes a name inside the working folder, file_crc32 a path; equal results show
    // that the copy has the source's content.
    EXPECT_EQ(m.remote_crc32("train.csv"), local::file_crc32(src));

    // A tool rewrites its input in the working folder.
    write_file(copy, "preprocessed\n");
    EXPECT_EQ(read_file(src), "1,2,0\n3,4,1\n");
    // The copy still has the right name, so this turns false only because exists compares content.
    EXPECT_FALSE(m.exists(src));

    // The next upload puts the user's content back; an unchanged file is not copied again.
    EXPECT_TRUE(m.upload(src));
    EXPECT_EQ(read_file(copy), "1,2,0\n3,4,1\n");
    EXPECT_FALSE(m.upload(src));

    // A file of the same base name from another folder replaces the copy.
    fs::create_directory(user_ / "other");
    // Copies are keyed by base name alone, so this file and the first train.csv compete for one
    // place. The last upload wins.
    write_file(user_ / "other" / "train.csv", "9,9,1\n");
    EXPECT_TRUE(m.upload((user_ / "other" / "train.csv").string()));
    EXPECT_EQ(read_file(copy), "9,9,1\n");
    EXPECT_EQ(read_file(src), "1,2,0\n3,4,1\n");

    // Only the copies are there: no link, no temporary file.
    std::vector<std::string> names;
    // Comparing the whole listing catches leftovers under unforeseen names. With a single entry
    // expected, the unspecified directory order does not matter.
    for (const auto& e : fs::directory_iterator(m.workingdir())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"train.csv"});
}

TEST_F(LocalMeterTest, UploadCopiesTheFileALinkNames) {
    LocalMeter m(tmp_.string(), "t");
    const std::string real = user("real.csv", "a,b\n");
    fs::create_symlink(real, user_ / "link.csv");
    // The copy takes its name from the link and its content from the target. Copying the link
    // itself would let a tool write through to the user's file.
    EXPECT_TRUE(m.upload((user_ / "link.csv").string()));
    const fs::path copy = fs::path(m.workingdir()) / "link.csv";
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ(read_file(copy), "a,b\n");
}

TEST_F(LocalMeterTest, AnEmptyFileIsUploadedLikeAnyOther) {
    LocalMeter m(tmp_.string(), "t");
    const std::string empty = user("empty.csv", "");
    EXPECT_FALSE(m.exists(empty));  // no copy yet, though both checksums read 00000000
    EXPECT_EQ(m.remote_crc32("empty.csv"), "00000000");
    EXPECT_TRUE(m.upload(empty));
    EXPECT_TRUE(fs::is_regular_file(fs::path(m.workingdir()) / "empty.csv"));
    EXPECT_TRUE(m.exists(empty));
    EXPECT_EQ(m.remote_crc32("empty.csv"), "00000000");
    EXPECT_FALSE(m.upload(empty));

    // A non-empty copy of that name is replaced by the empty file.
    write_file(fs::path(m.workingdir()) / "empty.csv", "old\n");
    EXPECT_TRUE(m.upload(empty));
    // The size is checked rather than the checksum, since 00000000 would also be the answer for an
    // unreadable file.
    EXPECT_EQ(fs::file_size(fs::path(m.workingdir()) / "empty.csv"), 0u);
}

TEST_F(LocalMeterTest, UploadFailures) {
    LocalMeter m(tmp_.string(), "t");
    fs::create_directory(user_ / "folder.csv");
    const std::string missing = (user_ / "missing.csv").string();
    const std::string folder = (user_ / "folder.csv").string();
    // A path that does not exist and one that is a folder must fail alike, with the full path as
    // given in the message.
    for (const std::string& path : {missing, folder}) {
        const auto [type, text] = error_of([&] { m.upload(path); });
        EXPECT_EQ(type, "FileNotFoundError");
        EXPECT_EQ(text, "Zenvolt.upload() file " + path + " not found");
        EXPECT_FALSE(m.exists(path));
    }
    EXPECT_TRUE(fs::is_empty(m.workingdir()));

    // A folder that occupies the target name stays, and the upload fails.
    fs::create_directory(fs::path(m.workingdir()) / "taken.csv");
    const std::string taken = user("taken.csv", "1\n");
    EXPECT_THROW(m.upload(taken), OSError);
    EXPECT_TRUE(fs::is_directory(fs::path(m.workingdir()) / "taken.csv"));
    // One entry, the folder itself, means that the failed upload left no partial copy behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m.workingdir()), fs::directory_iterator()), 1);
}

TEST_F(LocalMeterTest, NamesOutsideTheWorkingFolderAreRefused) {
    LocalMeter m(tmp_.string(), "t");
    // The working folder sits directly in tmp_, so "../outside.csv" would reach this existing
    // file. A ValueError for that name therefore comes from the name check, not from a missing
    // file.
    write_file(tmp_ / "outside.csv", "secret\n");
    for (const std::string name : {"", ".", "..", "/etc/passwd", "../outside.csv", "a/b.csv"}) {
        EXPECT_THROW(m.download(name, (user_ / "got.csv").string()), ValueError) << name;
        EXPECT_THROW(m.remote_crc32(name), ValueError) << name;
    }
    // The file name is fine here; the folder argument alone causes the refusal.
    EXPECT_THROW(m.exists(user("x.csv", "1\n"), "../.."), ValueError);
    EXPECT_FALSE(fs::exists(user_ / "got.csv"));
}

TEST_F(LocalMeterTest, DownloadCopiesOut) {
    LocalMeter m(tmp_.string(), "t");
    write_file(fs::path(m.workingdir()) / "model.pt", "weights");

    const auto [type, text] = error_of([&] { m.download("nothere.pt", (user_ / "x").string()); });
    EXPECT_EQ(type, "FileNotFoundError");
    EXPECT_EQ(text, "Zenvolt: File not found: " + m.workingdir() + "/nothere.pt");
    // A failed download must not leave an empty target behind.
    EXPECT_FALSE(fs::exists(user_ / "x"));

    // The old content has 27 bytes and the new one 7. Writing over it without truncating would
    // leave a tail of 20 old bytes.
    const std::string target = user("target.pt", "an older and longer content");
    m.download("model.pt", target);
    EXPECT_EQ(read_file(target), "weights");

    // No local name: the base name in the current folder.
    const fs::path before = fs::current_path();
    // The default target depends on the process's current folder, so the test enters user_ and
    // goes back before checking.
    fs::current_path(user_);
    m.download("model.pt");
    fs::current_path(before);
    EXPECT_EQ(read_file(user_ / "model.pt"), "weights");

    // Downloading a file onto itself leaves it as it is.
    EXPECT_THROW(m.download("model.pt", m.workingdir() + "/model.pt"), OSError);
    EXPECT_EQ(read_file(fs::path(m.workingdir()) / "model.pt"), "weights");
}

TEST_F(LocalMeterTest, WipeRemovesTheCopiesAndTheFolderNotTheUsersFiles) {
    LocalMeter m(tmp_.string(), "t");
    const std::string src = user("clean.csv", "1,0\n");
    m.upload(src);
    write_file(fs::path(m.workingdir()) / "local.log", "");
    fs::create_directory(fs::path(m.workingdir()) / "__pycache__");
    write_file(fs::path(m.workingdir()) / "__pycache__" / "a.pyc", "x");
    m.prepareTemplates();
    // Leaves the working folder again, so that wipe does not remove the process's current folder.
    m.finishTemplates();

    EXPECT_TRUE(m.wipe());
    EXPECT_FALSE(fs::exists(m.workingdir()));
    EXPECT_EQ(read_file(src), "1,0\n");
    // The folder is gone and cannot be listed, which is the one failure that wipe reports.
    EXPECT_THROW(m.wipe(), FileNotFoundError);

    // Another subfolder keeps the working folder alive.
    LocalMeter n(tmp_.string(), "t");
    fs::create_directory(fs::path(n.workingdir()) / "sub");
    n.upload(src);
    // The result is true although the folder stays: the unknown subfolder blocks its removal, and
    // that single failure is ignored.
    EXPECT_TRUE(n.wipe());
    EXPECT_TRUE(fs::exists(fs::path(n.workingdir()) / "sub"));
    EXPECT_FALSE(fs::exists(fs::path(n.workingdir()) / "clean.csv"));
}

TEST_F(LocalMeterTest, AccountOperationsAreRefused) {
    LocalMeter m(tmp_.string(), "t");
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { m.terminate(); }, "Zenvolt terminate: not available for local version."},
        {[&] { m.change_passwd(); }, "Zenvolt change_password: not available for local version."},
    };
    for (const auto& [call, text] : cases) {
        // Only ConnectionError is caught; another type escapes and fails the test.
        try {
            call();
            ADD_FAILURE() << "no error for " << text;
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.message(), text);
        }
    }
}

TEST_F(LocalMeterTest, TemplatesEnterTheWorkingFolderAndFinishReturns) {
    const fs::path start = fs::current_path();
    LocalMeter m(tmp_.string(), "t");
    // Moving after the construction makes the two candidate folders differ: a finishTemplates that
    // returned to the folder prepareTemplates was called from would end in user_, not in start.
    fs::current_path(user_);  // finishTemplates goes back to the folder of construction
    m.prepareTemplates();
    EXPECT_TRUE(fs::is_directory(m.templatedir()));
    EXPECT_EQ(fs::current_path(), fs::path(m.workingdir()));
    m.finishTemplates();
    EXPECT_EQ(fs::current_path(), start);
}

TEST(CheckLibraries, OnlyImportErrorsCountAsMissing) {
    auto ok = [] {};
    // ModuleNotFoundError must count as an ImportError, as in Python.
    auto missing = [] { throw ModuleNotFoundError("No module named 'x'"); };
    auto broken = [] { throw RuntimeError("half installed"); };
    using P = local::LibraryProbe;
    EXPECT_EQ(local::checkLibraries({P{"numpy", ok}, P{"torch", ok}, P{"scikit-learn", ok}}),
              std::vector<std::string>{});
    // Both missing packages are reported in probe order, so the check does not stop at the first
    // one.
    EXPECT_EQ(local::checkLibraries({P{"numpy", ok}, P{"torch", missing},
                                     P{"scikit-learn", missing}}),
              (std::vector<std::string>{"torch", "scikit-learn"}));
    // A library that is present but fails otherwise is not listed as missing; its error reaches
    // the caller.
    EXPECT_THROW(local::checkLibraries({P{"numpy", ok}, P{"torch", broken}}), RuntimeError);

    // The engine's own libraries are built in.
    EXPECT_EQ(local::checkLibraries(), std::vector<std::string>{});
}

TEST_F(LocalMeterTest, WorkingFoldersAreRemovedUnlessDebugging) {
    {
        // The inner scope limits the debug setting to the first removal, which must leave the
        // folder in place.
        ScopedEnv debug("VGFDEBUG", "DEBUG");
        LocalMeter kept(tmp_.string(), "t");
        local::remove_working_folders();
        EXPECT_TRUE(fs::exists(kept.workingdir()));
    }
    ScopedEnv debug("VGFDEBUG", "");
    LocalMeter m(tmp_.string(), "t");
    m.upload(user("in.csv", "1\n"));
    // A subfolder like this keeps wipe from removing the working folder; remove_working_folders
    // must take the whole tree.
    fs::create_directory(fs::path(m.workingdir()) / "sub");
    local::remove_working_folders();
    EXPECT_TRUE(fs::is_empty(tmp_));  // the kept one went at the next removal
    EXPECT_EQ(read_file(user_ / "in.csv"), "1\n");
    local::remove_working_folders();  // a second call finds nothing to do
}

}  // namespace
}  // namespace vgf
