/*
 * Checks which files the clean-up removes, what holds it back, and how an error in it is reported.
 * The registry lives in the DriverContext that the fixture owns, so names registered by one test
 * do not reach the next. Tests register bare names, create some of them on disk, run the clean-up
 * and then look at both the folder and the captured log records.
 */
#include "driver/tempfiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "driver/startup.h"
#include "driver/run_context_test_support.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "frame/test_support.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;

// Keeps a copy of each record, so a test can inspect the log after the clean-up has returned. It
// sits on the root logger and relies on records of the "veltrane" logger arriving there.
struct LogCapture : logging::Handler {
    std::vector<logging::Record> records;
    void emit(const logging::Record& r) override { records.push_back(r); }
};

// Runs in a scratch folder with VGFDEBUG unset; both restored afterwards.
class TempFilesTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    DriverContext driver_;  // this test's spinner, probes and temporary files
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // Saved before the move. The tests use relative names, which then resolve inside the
        // scratch folder and not where the test program was started.
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        // Copied into a string, because the pointer from getenv may no longer hold the old value
        // once the variable is changed.
        if (const char* v = std::getenv("VGFDEBUG")) old_debug = v;
        ::unsetenv("VGFDEBUG");
        log_scope_.renew();
        // The clean-up error is logged at INFO, which a higher root level could drop.
        logging::root().set_level(logging::DEBUG);
        logging::root().add_handler(capture);
    }
    void TearDown() override {
        if (old_debug)
            ::setenv("VGFDEBUG", old_debug->c_str(), 1);
        else
            ::unsetenv("VGFDEBUG");
        // Leaves the scratch folder before the fixture's members, and with them the folder object,
        // are destroyed.
        fs::current_path(old_cwd);
    }
    static void touch(const std::string& name) { std::ofstream(name) << "x\n"; }
    // Looks at the name itself without following a link, so a dangling link would still count as
    // present.
    static bool present(const std::string& name) { return fs::exists(fs::symlink_status(name)); }

    testing_support::ScratchDir dir;
    fs::path old_cwd;
    std::optional<std::string> old_debug;
    std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
};

TEST_F(TempFilesTest, RemovesOnlyWhatTheRunRegistered) {
    // The user's own merged table and a clean file this run did not write stay.
    for (const std::string& f : {cleanfile(), stubfile(), std::string("mergedfiles.csv"),
                                 std::string("a_SVM.py"), std::string("a_DT.py"),
                                 std::string("a_RF.py"), std::string("a.py")})
        touch(f);
    defer_temp_file(stubfile());
    defer_temp_file("a_SVM.py");
    defer_temp_file("a_DT.py");
    defer_temp_file("a_DT.py");  // twice: deleted once, no error
    defer_temp_file("a_RF.py");
    defer_temp_file("a_NN.py");  // never written
    clean_temp_files();
    for (const std::string& gone : {stubfile(), std::string("a_SVM.py"), std::string("a_DT.py"),
                                    std::string("a_RF.py")})
        EXPECT_FALSE(present(gone)) << gone;
    for (const std::string& kept : {cleanfile(), std::string("mergedfiles.csv"), std::string("a.py")})
        EXPECT_TRUE(present(kept)) << kept;
    // By its second turn a_DT.py is already gone, so it takes the same quiet skip as the never
    // written a_NN.py, and neither may be logged as an error.
    EXPECT_TRUE(capture->records.empty() ||
                capture->records.back().message != "error cleaning temp files");
    // Six counts a_DT.py twice and a_NN.py once, since neither repeats nor missing files are
    // filtered out.
    EXPECT_EQ(deferred_temp_files().size(), 6u);  // the registry stays as it was
}

TEST_F(TempFilesTest, VgfDebugKeepsEverythingUnlessEmpty) {
    // The files kept in the first round are written again and then removed in the second, where
    // the variable is set but empty and so counts as unset.
    for (const auto& [value, kept] : {std::pair<const char*, bool>{"DEBUG", true}, {"", false}}) {
        touch(cleanfile());
        touch("mergedfiles.csv");
        defer_temp_file(cleanfile());
        defer_temp_file("mergedfiles.csv");
        ::setenv("VGFDEBUG", value, 1);
        clean_temp_files();
        EXPECT_EQ(present(cleanfile()), kept) << "VGFDEBUG=" << value;
        EXPECT_EQ(present("mergedfiles.csv"), kept) << "VGFDEBUG=" << value;
        // The clean-up leaves the registry filled, so it is emptied by hand to give the next value
        // only its own two names.
        driver_.temp_files.clear();
    }
}

TEST_F(TempFilesTest, CleanOnlyRunKeepsItsCleanFile) {
    touch(cleanfile());
    touch(stubfile());
    defer_temp_file(cleanfile());
    defer_temp_file(stubfile());
    keep_temp_file(cleanfile());
    // Only the clean file's registration is dropped; the stub stays registered and is removed
    // below.
    EXPECT_EQ(deferred_temp_files(), std::vector<std::string>{stubfile()});
    clean_temp_files();
    EXPECT_TRUE(present(cleanfile()));
    EXPECT_FALSE(present(stubfile()));
}

TEST_F(TempFilesTest, AFileSystemErrorStopsTheCleanUpAndIsLoggedOnly) {
    touch("first.py");
    // A folder passes the existence check but cannot be unlinked, which forces the error. Being
    // registered second, it lets first.py go and keeps after.py from being reached.
    fs::create_directory("blocker");
    touch("after.py");
    defer_temp_file("first.py");
    defer_temp_file("blocker");
    defer_temp_file("after.py");
    EXPECT_NO_THROW(clean_temp_files());
    EXPECT_FALSE(present("first.py"));
    EXPECT_TRUE(present("blocker"));
    EXPECT_TRUE(present("after.py"));
    ASSERT_FALSE(capture->records.empty());
    const logging::Record& r = capture->records.back();
    EXPECT_EQ(r.name, "veltrane");
    EXPECT_EQ(r.level, logging::INFO);
    EXPECT_EQ(r.message, "error cleaning temp files");
    ASSERT_TRUE(r.exc_text.has_value());
    // The logged exception text must name the entry that failed, as the message itself is the same
    // for each failure.
    EXPECT_NE(r.exc_text->find("blocker"), std::string::npos) << *r.exc_text;
    // The failure belongs in the driver log alone and must not appear among the messages reported
    // to the user.
    EXPECT_TRUE(log::get_report_output()["messages"].empty());
}

TEST_F(TempFilesTest, NothingWrittenNothingDone) {
    defer_temp_file(cleanfile());
    // The parent folder is missing too, which must count as "not there" and not as a file-system
    // error.
    defer_temp_file("missing/inside.py");
    EXPECT_NO_THROW(clean_temp_files());
    for (const auto& r : capture->records) EXPECT_NE(r.message, "error cleaning temp files");
}

}  // namespace
}  // namespace vgf::driver
