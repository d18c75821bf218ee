/*
 * Checks in a scratch directory which folders count as abandoned, that removal takes just those,
 * and that a missing base raises OSError. Makers and searches share one process here, which works
 * because each search opens the folder itself and so meets the lock that make() still holds.
 */
#include "frame/run_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "frame/test_support.h"

namespace vgf::run_folders {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

bool listed(const std::vector<std::string>& found, const std::string& path) {
    return std::find(found.begin(), found.end(), path) != found.end();
}

TEST(RunFolders, OnlyFoldersWhoseMakerLetTheirLockGoAreAbandoned) {
    ScratchDir base;
    const std::string dir = base.path().string();
    const std::string held = make(dir, kWorkPrefix);
    const std::string released = make(dir, kIntakePrefix);
    const std::string kept = make(dir, kBiasPrefix);
    // Content makes the later removal deal with a folder that is not empty.
    testing_support::write_text(fs::path(released) / "train.csv", "a,b\n1,2\n");
    release(released);
    keep(kept);
    // A folder open to others, a file, a link to an abandoned folder, another prefix.
    const std::string open_folder = dir + "/vgf-work-open";
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    testing_support::write_text(dir + "/vgf-estimate-file", "");
    fs::create_directory_symlink(released, dir + "/vgf-pack-link");
    const std::string other = make(dir, "someone-else-");
    // Its lock is free, so its prefix alone keeps it off the list.
    release(other);

    // No entry of the folders' own: they are as mkdtemp makes them.
    EXPECT_TRUE(fs::is_empty(held));
    EXPECT_EQ(fs::status(held).permissions(), fs::perms::owner_all);
    const auto found = abandoned(dir, kRunPrefixes);
    EXPECT_EQ(found, std::vector<std::string>{released});
    // Still true after abandoned() has tried this lock, since the search let it go again.
    EXPECT_TRUE(is_abandoned(released));
    EXPECT_FALSE(is_abandoned(held));
    EXPECT_FALSE(is_abandoned(kept));

    remove_abandoned(dir, kRunPrefixes);
    EXPECT_FALSE(fs::exists(released));
    for (const std::string& stays : {held, kept, open_folder, other})
        EXPECT_TRUE(fs::exists(stays)) << stays;
    // Letting the lock go is the one change to this folder, so the lock alone had kept it off the
    // list.
    release(held);
    EXPECT_TRUE(listed(abandoned(dir, kRunPrefixes), held));
}

TEST(RunFolders, AFolderThatCannotBeMadeIsAnOSError) {
    ScratchDir base;
    // The folder's parent does not exist, so mkdtemp fails and nothing is left to clear up.
    EXPECT_THROW(make(base.path().string() + "/missing", kWorkPrefix), OSError);
}

}  // namespace
}  // namespace vgf::run_folders
