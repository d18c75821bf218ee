/*
 * Checks the search for a cgroup folder on fixed texts, and the climb over its limits on real
 * cgroups. The first test needs nothing of the machine. The second needs a memory cgroup it can
 * create, and is skipped where TestCgroup reports that it has none.
 */
#include "frame/memory_limit.h"

#include <gtest/gtest.h>

#include "frame/test_cgroup.h"

namespace vgf::memory_limit {
namespace {

// The memory controller sits in a v1 hierarchy here, so the cgroup2 mount beside it must not be
// chosen.
constexpr const char* kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CgroupFolder, FindsTheControllersFolderInEachLayout) {
    struct Case {
        const char* name;
        const char* mountinfo;
        const char* cgroup;
        std::optional<std::string> path;
        bool v2;
    };
    const Case cases[] = {
        {"v1 beside an empty unified hierarchy", kHybridMounts,
         "4:memory:/batch/job7\n1:cpu:/\n0::/\n", "/sys/fs/cgroup/memory/batch/job7", false},
        {"v1 at the root", kHybridMounts, "4:memory:/\n0::/\n", "/sys/fs/cgroup/memory", false},
        {"v2 alone", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/user.slice/run-1.scope\n",
         "/sys/fs/cgroup/user.slice/run-1.scope", true},
        {"v2 mounted from a cgroup of its own (a container)",
         "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/docker/abc/inner\n",
         "/sys/fs/cgroup/inner", true},
        {"no memory controller", "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "1:cpu:/\n",
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto found = cgroup_folder(c.mountinfo, c.cgroup, "memory");
        // Stops the test on a mismatch, so below a found folder always has an expected path to
        // compare with.
        ASSERT_EQ(found.has_value(), c.path.has_value()) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->path, *c.path) << c.name;
        EXPECT_EQ(found->v2, c.v2) << c.name;
    }
}

TEST(CgroupLimit, TakesTheLeastLimitOfTheChain) {
    testing_support::TestCgroup outer(testing_support::TestCgroup::Kind::Memory, 300 << 20);
    if (!outer.ok()) GTEST_SKIP() << outer.why();
    // The child's 400 MiB is looser than its parent's 300 MiB, so the right answer comes only from
    // climbing. The kernel removes no cgroup that still has children, hence the rmdir at the end.
    const std::string inner = outer.path() + "/inner";
    ASSERT_TRUE(std::filesystem::create_directory(inner));
    {
        std::ofstream(inner + "/memory.limit_in_bytes") << (400 << 20);
    }
    const std::string mount = "/sys/fs/cgroup/memory";
    // A cgroup file system lets no new file be made, so under v2 the write above fails quietly and
    // the v1 file stays absent.
    const bool v2 = !std::filesystem::exists(inner + "/memory.limit_in_bytes");
    if (v2) std::ofstream(inner + "/memory.max") << (400 << 20);
    const CgroupFolder folder{inner, v2 ? "/sys/fs/cgroup" : mount, v2};
    // 1 TiB as the machine's memory keeps both limits in play; the 200 MiB below rules both out.
    EXPECT_EQ(least_limit(folder, std::uint64_t{1} << 40), std::uint64_t{300} << 20);
    // A limit at or above the machine's memory is no limit.
    EXPECT_EQ(least_limit(folder, std::uint64_t{200} << 20), std::nullopt);
    ::rmdir(inner.c_str());
}

}  // namespace
}  // namespace vgf::memory_limit
