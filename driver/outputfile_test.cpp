#include "driver/outputfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"

namespace vgf::driver {
namespace {

// Runs in a scratch folder holding the file "old.py" and the folder "outdir".
class OutputFile : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override {
        log_scope_.renew();
        ASSERT_TRUE(dir_.ok());
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::ofstream("old.py") << "x";
        std::ofstream("a.py") << "x";
        std::filesystem::create_directory("outdir");
    }
    void TearDown() override {
        std::filesystem::current_path(saved_);
    }

    struct Outcome {
        std::optional<int> code;
        std::string text;  // the error message, or the warnings joined
    };
    static Outcome run(const std::string& name, bool yes, bool onnx, const std::string& language) {
        try {
            EXPECT_EQ(calculate_outputfile(name, yes, onnx, language), name);
        } catch (const VeltraneError& e) {
            return {e.exit_code, e.message()};
        }
        std::string warnings;
        for (const auto& m : log::get_report_output()["messages"])
            if (m["mtype"] == "WARNING") warnings += m["blurb"].get<std::string>();
        return {std::nullopt, warnings};
    }

    testing_support::ScratchDir dir_;
    std::filesystem::path saved_;
};

TEST_F(OutputFile, NamesFormsAndOverwriteWarning) {
    const std::string exe_msg = "Error: Executable file cannot end in .py or .csv";
    const std::string onnx_msg = "Error: The output filename for onnx must be .onnx";
    const std::string csv_msg =
        "Error: To prevent potential loss of data, veltrane will not create files ending with csv.";
    const std::string overwrite = "Warning: Overwriting existing output file ";
    const struct {
        std::string name;
        bool yes, onnx;
        std::string language;
        std::optional<int> code;
        std::string text;
    } cases[] = {
        {"a.py", false, false, "py", {}, ""},  // the default never warns, even when present
        {"new.py", false, false, "py", {}, ""},
        {"table.csv", false, false, "py", 46, csv_msg},
        {"table.CSV", false, false, "py", {}, ""},  // case matters
        {"table.csv", false, false, "exe", 45, exe_msg},
        {"tool.py", false, false, "exe", 45, exe_msg},
        {"out/.py", false, false, "exe", 45, exe_msg},
        {"a.out", false, false, "exe", {}, ""},
        {"net.onnx", false, true, "py", {}, ""},
        {"net.py", false, true, "py", 46, onnx_msg},
        {"net.csv", false, true, "py", 46, onnx_msg},
        {"net.onnx", false, true, "exe", {}, ""},  // with exe only the exe rule applies
        {"old.py", false, false, "py", {}, overwrite + "old.py"},
        {"old.py", true, false, "py", {}, ""},
        // Outputs that could never be written are refused before any work.
        {"outdir", false, false, "py", 46, "Error: output file outdir cannot be written, it is a folder."},
        {".", true, false, "py", 46, "Error: output file . cannot be written, it is a folder."},
        {"no/a.py", false, false, "py", 46,
         "Error: output file no/a.py cannot be written, its folder does not exist."},
        {"old.py/a.py", false, false, "py", 46,
         "Error: output file old.py/a.py cannot be written, its folder does not exist."},
        {"outdir/new.py", false, false, "py", {}, ""},
    };
    for (const auto& c : cases) {
        log_scope_.renew();
        const Outcome got = run(c.name, c.yes, c.onnx, c.language);
        EXPECT_EQ(got.code, c.code) << c.name << " " << c.language;
        EXPECT_EQ(got.text, c.text) << c.name << " " << c.language;
    }
}

TEST_F(OutputFile, OverwriteWarningEndsANoFunRun) {
    log::configure_log(1, true);
    try {
        calculate_outputfile("old.py", false, false, "py");
        ADD_FAILURE() << "no failure";
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, 99);
    }
}

}  // namespace
}  // namespace vgf::driver
