// Runs that the kernel ends (a memory cgroup's limit, the hard processor-time
// limit, SIGKILL): the end is named, the report finished and the run's
// private folders removed, here or at the next run's start.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "frame/test_cgroup.h"
#include "frame/test_support.h"
#include "pycompat/pyjson.h"

namespace {

namespace fs = std::filesystem;
using vgf::testing_support::ProgramRun;
using vgf::testing_support::TestCgroup;

class KernelEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir_ / "iris.csv");
        fs::create_directory(tmp_);
    }

    ProgramRun run(const std::vector<std::string>& argv, const vgf::testing_support::RunOptions& options = {}) {
        return vgf::testing_support::run_program(argv, dir_.string(), "",
                                                 {{"TMPDIR", tmp_.string()}, {"PATH", "/usr/bin:/bin"}}, options);
    }

    // The report file holds the run's end, not its placeholder.
    void expect_report_of(int code, const std::string& line) {
        const std::string text = vgf::testing_support::read_file(dir_ / "r.json");
        ASSERT_NE(text, "pending\n");
        const auto doc = vgf::pyjson::loads(text);
        EXPECT_EQ(doc["session"]["exit_code"], code) << text;
        EXPECT_EQ(doc["messages"].back()["blurb"], line) << text;
        EXPECT_EQ(doc["command"][0], "iris.csv");
    }

    // Nothing of the run is left in its temporary folder.
    void expect_no_folders() { EXPECT_EQ(vgf::testing_support::folder_entries(tmp_), std::vector<std::string>{}); }

    // The last line that says something, without its indent.
    static std::string last_line(const std::string& out) {
        const auto lines = vgf::testing_support::split_lines(out);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const std::size_t start = it->find_first_not_of(' ');
            if (start != std::string::npos) return it->substr(start);
        }
        return "";
    }

    vgf::testing_support::ScratchDir scratch_;
    const fs::path& dir_ = scratch_.path();
    const fs::path tmp_ = dir_ / "tmp";
};

TEST_F(KernelEnd, AMemoryCgroupsLimitEndsTheRunAsOutOfMemory) {
    if (!vgf::testing_support::kFailedAllocationsThrow) GTEST_SKIP() << vgf::testing_support::kNoFailedAllocations;
    // The run needs twice as much (its start alone some 25 MB).
    TestCgroup group(TestCgroup::Kind::Memory, 50 << 20);
    if (!group.ok()) GTEST_SKIP() << group.why();
    const ProgramRun r = run(group.wrap({VELTRANE_BIN, "iris.csv", "-target", "species", "-json", "r.json", "-y"}));
    const std::string line = "Error: The run ran out of memory: it reached the memory limit of its control group (50 MB).";
    EXPECT_EQ(r.status, 53) << r.out << r.err;
    EXPECT_GT(group.oom_kills(), 0);
    EXPECT_EQ(last_line(r.out), line) << r.out;
    expect_report_of(53, line);
    expect_no_folders();
}

TEST_F(KernelEnd, TheProcessorTimeLimitEndsTheRunAsSigxcpuDoes) {
    // `ulimit -t` sets the hard limit too; the run needs some 40 s.
    const std::string line = "The processor-time limit was reached (SIGXCPU): aborting.";
    for (const std::string& limit : {"ulimit -t 2", "trap '' XCPU; ulimit -t 2"}) {
        const ProgramRun r = run({"/bin/sh", "-c", limit + "; exec \"$0\" \"$@\"", VELTRANE_BIN, "iris.csv", "-target",
                                  "species", "-f", "NN", "-e", "20", "-json", "r.json", "-y"});
        EXPECT_EQ(r.status, 253) << limit << r.out << r.err;
        EXPECT_EQ(last_line(r.out), line) << limit << r.out;
        expect_report_of(-3, line);
        expect_no_folders();
    }
}

TEST_F(KernelEnd, ARunKilledOutrightIsNamedAndLeavesNothing) {
    vgf::testing_support::RunOptions options;
    options.while_running = [&](pid_t parent) {
        // Once the run holds its folders and its placeholder, its own process is killed.
        pid_t run = 0;
        for (;;) {
            std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
            children >> run;
            const bool ready = run > 0 && fs::exists(dir_ / "r.json") && !fs::is_empty(tmp_);
            if (ready && vgf::testing_support::read_file(dir_ / "r.json") == "pending\n") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(run, SIGKILL);
    };
    const ProgramRun r = run({VELTRANE_BIN, "iris.csv", "-target", "species", "-f", "NN", "-e", "20", "-json", "r.json", "-y"},
                             options);
    EXPECT_EQ(r.status, 253) << r.out << r.err;
    EXPECT_EQ(last_line(r.out), "Signal SIGKILL was received: aborting.");
    expect_report_of(-3, "Signal SIGKILL was received: aborting.");
    expect_no_folders();
}

TEST_F(KernelEnd, ARunRemovesTheFoldersOfRunsThatHaveEnded) {
    // One whose maker ended (its lock free) and one whose maker lives (its lock held).
    const fs::path ended = tmp_ / "vgf-work-ended", living = tmp_ / "vgf-run-living";
    for (const fs::path& folder : {ended, living}) {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        vgf::testing_support::write_text(folder / "train.csv", "a,b\n1,2\n");
    }
    const int lock = ::open(living.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const ProgramRun r = run({VELTRANE_BIN, "iris.csv", "-target", "species", "-cleanonly"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(living / "train.csv"));
    ::close(lock);
}

}  // namespace
