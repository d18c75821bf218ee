#include "engine/network_library.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "frame/errors.h"
#include "frame/program_file.h"
#include "frame/test_support.h"

namespace vgf::network {
namespace {

// How opening the library ends in a child of this process whose address space
// may grow by `room` bytes at most: 0 opened, 53 MemoryError, 2 another
// error, or minus the signal that ended it. With `preload`, as a run that
// will need it starts it early: 10 when that opened it, else as library()
// then ends.
int open_with_room(std::uint64_t room, bool preload = false) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlim_t limit = address_space_used() + room;
        const rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(3);
        try {
            if (preload) {
                preload_library();
                if (room_to_open() == 0) ::_exit(10);
            }
            library();
            ::_exit(0);
        } catch (const MemoryError&) {
            ::_exit(53);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A limit that leaves room for the mappings but not for what the
// constructors allocate ends the process from inside the loader (exit 127,
// SIGABRT) unless the room is checked first; with room enough it opens.
// The library must not be open yet: DISABLED_RoomToOpenProbe runs in a fresh
// copy of this program (disabled, so the parent asks for it by name).
TEST(NetworkLibraryTest, AnAddressSpaceLimitTooTightToOpenItIsMemoryRunningOut) {
    const auto run = testing_support::run_program(
        {program_file(), "--gtest_filter=NetworkLibraryTest.DISABLED_RoomToOpenProbe", "--gtest_also_run_disabled_tests"},
        "", "", {{"VGF_TEST_ROOM_PROBE", "1"}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

TEST(NetworkLibraryTest, DISABLED_RoomToOpenProbe) {
    if (!std::getenv("VGF_TEST_ROOM_PROBE")) GTEST_SKIP() << "runs in a child process";
    const std::uint64_t need = room_to_open();
    ASSERT_GT(need, std::uint64_t{100} << 20);
    for (std::uint64_t short_by : {std::uint64_t{16} << 20, std::uint64_t{40} << 20, need / 2}) {
        SCOPED_TRACE(short_by);
        EXPECT_EQ(open_with_room(need - short_by), 53);
    }
    EXPECT_EQ(open_with_room(need + (std::uint64_t{256} << 20)), 0);
    // Under a limit the early start opens it there and then, while the room
    // it needs is still there (the run's threads take room as they start);
    // without the room it leaves the load, and what it says, to library().
    EXPECT_EQ(open_with_room(need + (std::uint64_t{256} << 20), true), 10);
    EXPECT_EQ(open_with_room(need / 2, true), 53);

    library();
    EXPECT_EQ(room_to_open(), 0u);
}

}  // namespace
}  // namespace vgf::network
