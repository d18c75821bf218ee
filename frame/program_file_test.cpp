#include "frame/program_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "frame/test_support.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;

// Run by the test below in a child started through the dynamic loader.
TEST(ProgramFileProbe, DISABLED_Print) { std::cout << "program_file=" << program_file() << '\n'; }

// The program is this test program whether the kernel started it or the
// dynamic loader did (then /proc/self/exe names the loader).
TEST(ProgramFile, NamesTheProgramWhateverStartedIt) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(program_file(), self.string());
    const std::string loader = testing_support::own_loader();
    ASSERT_FALSE(loader.empty());
    const std::vector<std::string> probe = {"--gtest_filter=ProgramFileProbe.DISABLED_Print",
                                            "--gtest_also_run_disabled_tests"};
    for (const std::vector<std::string>& start : {std::vector<std::string>{self.string()},
                                                  std::vector<std::string>{loader, self.string()}}) {
        SCOPED_TRACE(start.front());
        std::vector<std::string> argv = start;
        argv.insert(argv.end(), probe.begin(), probe.end());
        const auto run = testing_support::run_program(argv);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("program_file=" + self.string() + "\n"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace vgf
