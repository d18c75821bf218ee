#include "driver/binary_predictor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "driver/probes.h"
#include "driver/spinner.h"
#include "driver/run_context_test_support.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "pycompat/logging.h"
#include "pycompat/tempdir.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_text;

// Records the words it is given, then does what the test asks.
class RecordingPacker : public Packer {
public:
    void run(const std::vector<std::string>& w) override {
        // Stored before the action runs, so the words, and with them the work folder's path, are
        // still known after an action that throws.
        words = w;
        if (action) action(w);
    }
    std::vector<std::string> words;
    std::function<void(const std::vector<std::string>&)> action;
};

// Keeps records of the "veltrane" logger from WARNING upwards; other loggers and lower levels are
// dropped, so an empty list means that this logger gave no warning.
struct LogCapture : logging::Handler {
    std::vector<logging::Record> records;
    void emit(const logging::Record& r) override {
        if (r.name == "veltrane" && r.level >= logging::WARNING) records.push_back(r);
    }
};

class BinaryPredictorTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    DriverContext driver_;  // this test's spinner, probes and temporary files
    void SetUp() override {
        log_scope_.renew();
        logging::root().add_handler(capture_);
        old_cwd_ = fs::current_path();
        // The current folder belongs to the whole process, so the old one is remembered here and
        // put back in TearDown, before dir_ is destroyed.
        fs::current_path(dir_.path());
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
    }
    // The work folder named in the packer's words.
    static std::string workpath(const std::vector<std::string>& words) {
        // The work folder is the third word, after --name and --onefile: "--workpath=/tmp/w" gives
        // "/tmp/w". Fewer than three words give an empty string.
        return words.size() > 2 ? words[2].substr(std::string("--workpath=").size()) : "";
    }

    ScratchDir dir_;
    fs::path old_cwd_;
    std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
};

TEST_F(BinaryPredictorTest, PackerWords) {
    RecordingPacker packer;
    create_binary_predictor("my pred", "my pred", packer);
    const std::string work = workpath(packer.words);
    // A name with a space stays a single word, since the words form a list and are not parsed by a
    // shell. The work folder is different on each run, so its value is taken from the recorded
    // words and checked separately below.
    EXPECT_EQ(packer.words,
              (std::vector<std::string>{"--name=my pred", "--onefile", "--workpath=" + work, "--strip", "-y",
                                        "--clean", "--log-level=WARN", "--distpath=./", "my pred"}));
    EXPECT_TRUE(work.starts_with(gettempdir())) << work;
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(capture_->records.empty());
    EXPECT_TRUE(log::get_session_value("durations").contains("creating_binary_executable_my_pred"));

    // The files are created in another order than the one expected below, which shows that the
    // order of the resource words is fixed by the code. Nine fixed words plus four resource words
    // make 13, and the program stays at index 8, ahead of the resource words.
    for (const char* f : {"Manifest.xml", "icon.icns", "Info.plist", "icon.ico"}) write_text(f, "x");
    create_binary_predictor("a.out", "a.out", packer);
    ASSERT_EQ(packer.words.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(packer.words.begin() + 8, packer.words.end()),
              (std::vector<std::string>{"a.out", "-i=icon.ico", "-i=icon.icns",
                                        "--osx-bundle-identifier=Info.plist", "-m=Manifest.xml"}));

    // A program named like an option is given by its path.
    create_binary_predictor("-rf", "-rf", packer);
    EXPECT_EQ(packer.words[0], "--name=-rf");
    EXPECT_EQ(packer.words[8], "./-rf");
}

TEST_F(BinaryPredictorTest, FailuresAreLoggedAndTheRunGoesOn) {
    struct Case {
        const char* what;
        std::function<void(const std::vector<std::string>&)> action;
        std::string warning;
        // attached: the log record carries the exception's text. recipe_stays: the recipe is still
        // there afterwards. made: the call returned nullopt, which can be true even when a
        // clean-up warning was logged.
        bool attached, recipe_stays, made;
    };
    const std::string loading = "pyinstaller not loaded. Please run pip install pyinstaller";
    const std::string removing = "error removing binary .spec file";
    const std::string recipe = "a.out.spec";  // the packer's build recipe
    const std::vector<Case> cases = {
        {"recipe written", [&](auto&) { write_text(recipe, "recipe"); }, "", false, false, true},
        {"missing module", [](auto&) { throw ModuleNotFoundError("No module named 'PyInstaller'"); }, loading,
         false, false, false},
        {"missing distribution", [](auto&) { throw PackageNotFoundError("pyinstaller"); }, loading, false, false,
         false},
        {"packer's own error",
         [&](auto&) {
             // The recipe is written before the throw to show that it is removed only after a
             // successful pack; here it stays.
             write_text(recipe, "recipe");
             throw RuntimeError("bad bundle");
         },
         "misc. error returned by pyinstaller", true, true, false},
        {"recipe cannot be removed", [&](auto&) { fs::create_directories(recipe + "/inner"); }, removing, true,
         true, true},
        {"file error inside the packer", [](auto& w) { fs::remove_all(workpath(w)); throw FileNotFoundError(2, "x"); },
         removing, true, false, false},
        {"work folder left full", [](auto& w) { write_text(workpath(w) + "/build.log", "x"); throw ValueError("no"); },
         "misc. error returned by pyinstaller", true, false, false},
    };
    // Two rows share the removal warning for different reasons. A non-empty folder in the recipe's
    // place defeats the clean-up after a successful pack, so made is true; a FileNotFoundError
    // from the packer itself gives the same text with made false.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture_->records.clear();
        RecordingPacker packer;
        packer.action = c.action;
        const auto failure = create_binary_predictor("a.out", "a.out", packer);
        EXPECT_EQ(!failure, c.made) << failure.value_or("");
        if (c.warning.empty()) {
            EXPECT_TRUE(capture_->records.empty());
        } else {
            ASSERT_EQ(capture_->records.size(), 1u);
            EXPECT_EQ(capture_->records[0].level, logging::WARNING);
            EXPECT_EQ(capture_->records[0].message, c.warning);
            EXPECT_EQ(capture_->records[0].exc_text.has_value(), c.attached);
        }
        EXPECT_EQ(fs::exists(recipe), c.recipe_stays);
        // The work folder goes on every path.
        EXPECT_FALSE(fs::exists(workpath(packer.words)));
        // Some cases leave the recipe behind on purpose; without this it would still be there when
        // the next case checks recipe_stays.
        fs::remove_all(recipe);
        fs::remove_all(workpath(packer.words));
    }
    // No report message was recorded.
    EXPECT_EQ(log::get_session_value("warnings"), 0);

    // An interrupt passes on; the spinner still records the step.
    RecordingPacker packer;
    packer.action = [](auto&) { throw KeyboardInterrupt(); };
    EXPECT_THROW(create_binary_predictor("b.out", "b.out", packer), KeyboardInterrupt);
    // The step's key drops the dot of "b.out", while the space in "my pred" became an underscore
    // in the first test.
    EXPECT_TRUE(log::get_session_value("durations").contains("creating_binary_executable_bout"));
    EXPECT_FALSE(fs::exists(workpath(packer.words)));

    // So does a broken invariant: it is no packer failure.
    packer.action = [](auto&) { throw InternalError("lost the recipe"); };
    EXPECT_THROW(create_binary_predictor("b.out", "b.out", packer), InternalError);
    EXPECT_FALSE(fs::exists(workpath(packer.words)));

    // And a write the file system refused: the run's write error.
    packer.action = [](auto&) { throw_os_error(EFBIG, "b.out"); };
    // Unlike the FileNotFoundError in the table, which is logged and returned as a line, this file
    // error leaves the call.
    EXPECT_THROW(create_binary_predictor("b.out", "b.out", packer), OSError);
    EXPECT_FALSE(fs::exists(workpath(packer.words)));
}

TEST_F(BinaryPredictorTest, StandInPackerWritesARunnableZipApplication) {
    write_text("a.out", "import sys\nprint('packed', sys.argv[1:])\n");
    create_binary_predictor("a.out", "a.out");
    EXPECT_TRUE(capture_->records.empty());
    const std::string packed = read_file("a.out");
    // The zip's first entry header has to follow the interpreter line's newline directly.
    EXPECT_TRUE(packed.starts_with("#!/usr/bin/env python3\nPK\x03\x04")) << packed.substr(0, 40);
    struct stat st {};
    ASSERT_EQ(::stat("a.out", &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    // Nothing but the executable is left: no recipe, and no work files in this folder.
    EXPECT_EQ(testing_support::folder_entries("."), std::vector<std::string>{"a.out"});

    // Run through its interpreter line, and read by the host's zip reader.
    const auto run = testing_support::run_program({"./a.out", "x y"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "packed ['x y']\n");
    const auto check = testing_support::run_program(
        {VGF_PYTHON, "-c", "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.testzip(), z.namelist())",
         "a.out"});
    // testzip() returns None when every entry's checksum matches, hence the leading "None".
    EXPECT_EQ(check.out, "None ['__main__.py']\n") << check.err;

    // A program that cannot be read is a file error of the packer.
    EXPECT_EQ(create_binary_predictor("c.out", "missing.py"),
              "FileNotFoundError: [Errno 2] No such file or directory: 'missing.py'");
    ASSERT_EQ(capture_->records.size(), 1u);
    EXPECT_EQ(capture_->records[0].message, "error removing binary .spec file");
    EXPECT_FALSE(fs::exists("c.out"));

    // A name the packer could take for an option.
    write_text("-rf", "print('packed')\n");
    EXPECT_EQ(create_binary_predictor("-rf", "-rf"), std::nullopt);
    EXPECT_TRUE(read_file("-rf").starts_with("#!/usr/bin/env python3\nPK\x03\x04"));
    EXPECT_EQ(testing_support::run_program({"./-rf"}).out, "packed\n");
}

}  // namespace
}  // namespace vgf::driver
