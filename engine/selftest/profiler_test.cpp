#include "engine/selftest/profiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "frame/test_support.h"
#include "pycompat/pyerrors.h"

namespace vgf::unit_tests {
namespace {

using testing_support::folder_entries;
using testing_support::ScratchDir;

// std::getline drops the line ends and yields no extra empty line after a final newline, so a
// table of a header and three rows gives exactly four entries.
std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::read_file(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The small grid through the real ranking: six tables of 4 x 4, every run
// measured, within a memory guard far above what the grid needs.
TEST(RankProfiler, SmallGridWritesItsTables) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::ostringstream out;
    rank_mem_and_time_profiler(out, {.small = true, .folder = dir.path(), .memory_guard_bytes = 64u << 20});
    EXPECT_EQ(out.str().find("crashed"), std::string::npos) << out.str();
    // Searching backwards from position 0 can match only at position 0, so this tests a prefix:
    // the progress lines must open the output with nothing before them.
    EXPECT_EQ(out.str().rfind("Beginning Profiling...\nTrying all datasets with 100 rows...\n"
                              "Done with all datasets with 100 rows!!!\nTrying all datasets with 200 rows...\n",
                              0),
              0u);
    EXPECT_NE(out.str().find("Profiling Done!!!\nNote:The x axis is number of columns and y axis is number of "
                             "rows.\nN_classes: 2\nTimes(seconds):\n[['0.0' '10_cols' '100_cols' '500_cols']\n"),
              std::string::npos);
    EXPECT_EQ(folder_entries(dir.path()).size(), 6u);
    for (const char* kind : {"time", "mem"}) {
        for (int n : {2, 5, 10}) {
            const auto lines = file_lines(dir.path() / (std::string(kind) + "_profile_" + std::to_string(n) + "_classes.csv"));
            ASSERT_EQ(lines.size(), 4u);
            EXPECT_EQ(lines[0], "0.0,10_cols,100_cols,500_cols");
            for (int i = 1; i <= 3; ++i) {
                EXPECT_EQ(lines[i].rfind(std::to_string(i * 100) + "_rows,", 0), 0u);
                EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 3);
            }
            // Cells start after a comma, so ",0.0" finds a cell still holding its initial "0.0".
            // It would also match a figure such as 0.05, so the memory cells of the 100-row line
            // must not begin with 0.0 at all.
            if (std::string(kind) == "mem") EXPECT_EQ(lines[1].find(",0.0"), std::string::npos) << lines[1];
        }
    }
}

// A run that fails prints one crash line, keeps "0.0" in its cells and the
// profile goes on; tables above the guard fail without being drawn.
TEST(RankProfiler, FailedRunsPrintTheirCrashLine) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    int runs = 0;
    auto rank = [&](Table& arr, int64_t n, const std::vector<int64_t>& names) {
        // Counted before the throw below, so the forced failure is still a run; a table stopped by
        // the guard never gets here.
        ++runs;
        EXPECT_EQ(static_cast<int64_t>(names.size()), arr.cols() - 1);
        if (n == 5 && arr.rows() == 200 && names.size() == 100) throw ValueError("forced");
    };
    std::ostringstream out;
    // 300 rows of 501 columns need about 1.2 MB: above the guard.
    rank_mem_and_time_profiler(out, {.small = true, .folder = dir.path(), .memory_guard_bytes = 1u << 20, .rank = rank});
    const std::string text = out.str();
    EXPECT_NE(text.find("Trying all datasets with 200 rows...\nRanking crashed with 5 classes, and (rows, columns) of "
                        "(200, 100)\nDone with all datasets with 200 rows!!!\n"),
              std::string::npos)
        << text;
    for (int n : {2, 5, 10})
        EXPECT_NE(text.find("Ranking crashed with " + std::to_string(n) + " classes, and (rows, columns) of (300, 500)\n"),
                  std::string::npos);
    // The grid has 3 x 3 x 3 = 27 runs. The guard stops 300 x 501 x 8 = 1,202,400 bytes, above
    // 1,048,576, for each of the three class counts, while 200 x 501 x 8 = 801,600 bytes still
    // passes.
    EXPECT_EQ(runs, 27 - 3);
    for (const char* kind : {"time", "mem"}) {
        const auto lines = file_lines(dir.path() / (std::string(kind) + "_profile_5_classes.csv"));
        ASSERT_EQ(lines.size(), 4u);
        // Index 0 is the header line and cell 0 the row label, so cells(2)[2] is 200 rows with 100
        // columns.
        const auto cells = [&](int i) {
            std::vector<std::string> c;
            std::istringstream in(lines[i]);
            for (std::string cell; std::getline(in, cell, ',');) c.push_back(cell);
            return c;
        };
        EXPECT_EQ(cells(2)[2], "0.0") << kind;  // 200 rows, 100 columns: forced failure
        EXPECT_EQ(cells(3)[3], "0.0") << kind;  // 300 rows, 500 columns: above the guard
        if (std::string(kind) == "mem") EXPECT_NE(cells(2)[1], "0.0");
    }
}

TEST(RankProfiler, MemorySamplesAndFailuresOfTheOperation) {
    bool ran = false;
    const auto samples = memory_usage([&] { ran = true; });
    EXPECT_TRUE(ran);
    // One sample before and one after the operation are due even when it ends at once.
    ASSERT_GE(samples.size(), 2u);
    for (double s : samples) EXPECT_GT(s, 0.0);
    EXPECT_THROW(memory_usage([] { throw ValueError("x"); }), ValueError);
}

}  // namespace
}  // namespace vgf::unit_tests
