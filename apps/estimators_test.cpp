// The time estimator tools as a user starts them: in the folder of the tables,
// with the network library and the data meter of the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "frame/test_support.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"

namespace {

namespace fs = std::filesystem;
namespace ts = vgf::testing_support;

// Rows of three attributes; the class follows the first.
std::string table_text(int rows, uint32_t seed) {
    vgf::NpRandom rng(seed);
    std::string text;
    for (int i = 0; i < rows; ++i) {
        const double a = rng.random_sample(), b = rng.random_sample(), c = rng.random_sample();
        text += std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
                (a > 0.5 ? "1" : "0") + "\n";
    }
    return text;
}

class EstimatorProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ts::write_text((dir_.path() / "train.csv").string(), table_text(150, 1));
        ts::write_text((dir_.path() / "val.csv").string(), table_text(40, 2));
    }
    ts::ProgramRun tool(std::vector<std::string> words) {
        words.insert(words.begin(), VGF_TOOL_BIN);
        return ts::run_program(words, dir_.path().string());
    }
    ts::ScratchDir dir_;
};

TEST_F(EstimatorProgram, BuildTimeLeavesTheFolderAsItWas) {
    const ts::ProgramRun text = tool({"predict_build_time", "train.csv", "val.csv"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_match(text.out, std::regex(R"(\d+d \d+h \d+m \d+s\n)"))) << text.out;

    const ts::ProgramRun json = tool({"predict_build_time", "train.csv", "val.csv", "-num_seeds", "3", "-json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const auto doc = vgf::pyjson::loads(json.out);
    ASSERT_EQ(doc.size(), 1u) << json.out;
    EXPECT_GT(doc.at("estimate_build_secs").get<double>(), 0.0);

    EXPECT_EQ(ts::folder_entries(dir_.path()), (std::vector<std::string>{"train.csv", "val.csv"}));
}

TEST_F(EstimatorProgram, RigorTimeWithoutAStateGivesTheErrorLine) {
    // A training file named without a folder: its state is looked for in the current folder.
    const ts::ProgramRun r = tool({"predict_rigor_time", "train.csv", "val.csv", "-json"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "{\"error_type\": \"ValueError\", \"error_msg\": \"Could not find STXState.\"}\n");
    EXPECT_NE(r.err.find("Processing ended due to: Could not find STXState."), std::string::npos) << r.err;
    EXPECT_EQ(ts::folder_entries(dir_.path()), (std::vector<std::string>{"train.csv", "val.csv"}));
}

}  // namespace
