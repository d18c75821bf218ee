#include "frame/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/context.h"
#include "frame/test_support.h"
#include "pycompat/logging.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;

// The version file is the fall-back one when no version file lies beside the test program.
bool from_fallback_file() {
    return !fs::exists(VgfVersion::version_folder() + VgfVersion::vgf_version_filename);
}

// Runs in a scratch folder, with standard error captured.
class VersionTest : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
        logger_scope_.renew();
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
    }
    FrameContext context_;  // a fresh one warns again about a missing version file
    testing_support::ScratchDir dir_;
    fs::path old_cwd_;
    std::ostringstream err_;
    logging::ThreadStderr redirect_{err_};
};

TEST_F(VersionTest, MissingVersionFileIsOneWarningLine) {
    if (!from_fallback_file()) GTEST_SKIP() << "a version file lies beside the test program";
    EXPECT_EQ(VgfVersion::read_version_file(), "unknown-unidentified");
    EXPECT_EQ(VgfVersion::read_version_file(), "unknown-unidentified");
    EXPECT_EQ(err_.str(), "bin/version.py not available\n");
}

TEST_F(VersionTest, FallBackFileIsReadAndTrimmed) {
    if (!from_fallback_file()) GTEST_SKIP() << "a version file lies beside the test program";
    fs::create_directory("bin");
    std::ofstream("bin/version.py") << " v2.0-5-beta\n";
    EXPECT_EQ(VgfVersion::read_version_file(), "v2.0-5-beta");
    // A version file that cannot be read is an error, with its cause.
    fs::remove("bin/version.py");
    fs::create_directory("bin/version.py");
    EXPECT_EQ(VgfVersion::read_version_file(), "unknown-unidentified");
    EXPECT_NE(err_.str().find("bin/version.py not available\nTraceback"), std::string::npos) << err_.str();
}

}  // namespace
}  // namespace vgf
