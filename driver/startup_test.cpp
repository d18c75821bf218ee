/*
 * Checks the model type lists, the stamp with its file names, and the packed folder layout. The
 * layout tests work on real files in a scratch folder and mostly go through startup, so the test
 * for the path marker is covered together with the copying.
 */
#include "driver/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "driver/model_types.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(DriverConstants, ModelTypesAndNames) {
    EXPECT_EQ(CLASSIFICATION_MODEL_TYPES, (Words{"SVM", "DT", "RF", "NN"}));
    EXPECT_EQ(REGRESS_MODEL_TYPES, (Words{"LR"}));
    EXPECT_EQ(ALL_MODEL_TYPES, (Words{"SVM", "DT", "RF", "NN", "LR"}));
    // Bounds the hour to 00-23 and the minute and second to 00-59, and leaves six free digits for
    // the microseconds.
    EXPECT_TRUE(std::regex_match(timestamp(), std::regex(R"(([01]\d|2[0-3])[0-5]\d[0-5]\d\d{6})")))
        << timestamp();
    EXPECT_EQ(cleanfile(), "clean" + timestamp() + ".csv");
    EXPECT_EQ(stubfile(), "stub" + timestamp() + ".py");
    // Fixed inputs prove the zero padding, which the real clock would show only at some times of
    // day: 9 becomes 09 and 42117 becomes 042117.
    EXPECT_EQ(format_timestamp(9, 30, 15, 42117), "093015042117");
    EXPECT_EQ(format_timestamp(0, 0, 0, 0), "000000000000");
    EXPECT_EQ(format_timestamp(23, 59, 59, 999999), "235959999999");
}

class PackedLayoutTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its folder.
        ASSERT_TRUE(dir.ok());
        log_scope_.renew();
    }
    testing_support::ScratchDir dir;
};

TEST_F(PackedLayoutTest, CopiesThePresentUnitsIntoAFreshFolder) {
    // The program file is never created; only the text of its path matters, and here the marker
    // sits in the file name.
    const fs::path prog = dir.path() / "veltrane.staticx.bin";
    std::ofstream(dir.path() / "meter.so") << "meter";
    std::ofstream(dir.path() / "templates.so") << "templates";
    startup(prog.string());
    const fs::path pkg = dir.path() / "syntaria";
    ASSERT_TRUE(fs::is_directory(pkg));
    EXPECT_EQ(testing_support::read_file(pkg / "meter.so"), "meter");
    EXPECT_EQ(testing_support::read_file(pkg / "templates.so"), "templates");
    // Exactly two entries: units that are absent beside the program are skipped and leave no empty
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(pkg), fs::directory_iterator{}), 2);

    // A second layout finds the folder there and stops the start-up.
    try {
        layout_packed_folder(prog.string());
        FAIL() << "no error";
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, -42);
        EXPECT_EQ(e.message(), PACKED_LAYOUT_ERROR);
    }
}

TEST_F(PackedLayoutTest, OnlyTheExactMarkerAnywhereInThePathCounts) {
    const fs::path marked = dir.path() / "a.staticx" / "bin";
    fs::create_directories(marked);
    startup((marked / "veltrane").string());  // the marker in a folder name counts
    EXPECT_TRUE(fs::is_directory(marked / "syntaria"));

    // The search is case-sensitive, so the upper-case spelling must not create a package folder.
    const fs::path plain = dir.path() / "b.STATICX";
    fs::create_directories(plain);
    startup((plain / "veltrane").string());
    EXPECT_FALSE(fs::exists(plain / "syntaria"));
}

TEST_F(PackedLayoutTest, StartupWithAPython3OnThePathRecordsNoWarning) {
    // Needs a host where the interpreter query succeeds. The loop also passes when no message was
    // recorded at all.
    startup((dir.path() / "veltrane").string());
    for (const auto& m : log::get_report_output()["messages"])
        EXPECT_NE(m["blurb"], PYTHON3_WARNING);
}

}  // namespace
}  // namespace vgf::driver
