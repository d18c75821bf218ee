#include "frame/version_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "frame/test_support.h"
#include "pycompat/pyerrors.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& w : argv) s += (s.empty() ? "" : " ") + w;
    return s;
}

const std::string MERGE = joined(GIT_DETECT_MERGE_IN_PROGRESS);
const std::string SYMREF = joined(GIT_DETECT_DETACHED_HEAD);
const std::string TAGS = joined(GIT_SHOW_TAGS);
const std::string BRANCH = joined(GIT_SHOW_BRANCH_CMD);

// A git that answers from a table and records what was asked; a command not in
// the table cannot be started.
struct FakeGit {
    std::map<std::string, GitAnswer> answers;
    std::vector<std::string> asked;
    GitRunner runner() {
        return [this](const std::vector<std::string>& argv) {
            asked.push_back(joined(argv));
            auto it = answers.find(asked.back());
            if (it == answers.end()) throw FileNotFoundError(ENOENT, argv[0]);
            return it->second;
        };
    }
};

// Not a checkout: both tests fail and describe prints nothing.
const std::map<std::string, GitAnswer> NOT_A_CHECKOUT{{MERGE, {128, ""}}, {SYMREF, {128, ""}}, {TAGS, {128, ""}}};
const std::map<std::string, GitAnswer> ON_BRANCH(const std::string& name) {
    return {{MERGE, {1, ""}}, {SYMREF, {0, "refs/heads/" + name + "\n"}}, {BRANCH, {0, name + "\n"}}};
}

TEST(VersionIdentity, ComposedFromBranchRunNumberAndUser) {
    using Env = BuildEnvironment;
    const std::nullopt_t unset = std::nullopt;
    const Env tag172{"v2.1", "172", unset, "ann", "/home/ann"};
    struct Case {
        const char* name;
        Env env;
        std::map<std::string, GitAnswer> git;
        std::string branch, full, shortv, pep;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"release tag", tag172, {}, "v2.1", "v2.0-172-prod", "latest", "2.0.172", {}},
        {"tag ref", {"refs-tags-v2.1", "172", unset, "ann", "/home/ann"}, {},
         "refs-tags-v2.1", "v2.0-172-prod", "latest", "2.0.172", {}},
        {"first letter only", {"vendor-fix", "3", unset, "ann", "/home/ann"}, {},
         "vendor-fix", "v2.0-3-prod", "latest", "2.0.3", {}},
        {"master", {"master", "3", unset, "ann", "/home/ann"}, {}, "master", "v2.0-3-beta", "beta", "2.0.3", {}},
        {"case-sensitive", {"Master", "3", unset, "ann", "/home/ann"}, {}, "Master", "v2.0-3-alpha", "alpha",
         "2.0.3", {}},
        {"empty branch name is set", {"", unset, unset, "ann", "/home/ann"}, {}, "", "v2.0-ann-alpha", "alpha",
         "2.0", {}},
        {"no user at all", {"feature-x", unset, unset, unset, "/home/x"}, {}, "feature-x", "v2.0-vgfuser-alpha",
         "alpha", "2.0", {}},
        {"empty run number", {"v2", "", unset, "ann", "/home/ann"}, {}, "v2", "v2.0--prod", "latest", "2.0.", {}},
        {"root home wins", {"beta", unset, "bob", "ann", "/root"}, {}, "beta", "v2.0-root-beta", "beta", "2.0", {}},
        {"sudo user first", {"beta", unset, "bob", "ann", "/home/bob"}, {}, "beta", "v2.0-bob-beta", "beta", "2.0",
         {}},
        {"empty user is set", {"beta", unset, unset, "", "/home/x"}, {}, "beta", "v2.0--beta", "beta", "2.0", {}},
        {"merge", {unset, unset, unset, "ann", "/home/ann"}, {{MERGE, {0, "abc\n"}}}, "MERGE",
         "v2.0-ann-alpha", "alpha", "2.0", {MERGE}},
        {"branch main", {unset, "9", unset, "ann", "/home/ann"}, ON_BRANCH("main"), "main", "v2.0-9-beta", "beta",
         "2.0.9", {MERGE, SYMREF, BRANCH}},
        {"detached on a tag", {unset, unset, unset, "ann", "/home/ann"},
         {{MERGE, {1, ""}}, {SYMREF, {1, ""}}, {TAGS, {0, " v2.0.1\n"}}}, "v2.0.1", "v2.0-ann-prod", "latest",
         "2.0", {MERGE, SYMREF, TAGS}},
        {"not a checkout", {unset, unset, unset, "ann", "/home/ann"}, NOT_A_CHECKOUT, "", "v2.0-ann-alpha",
         "alpha", "2.0", {MERGE, SYMREF, TAGS}},
        {"no git", {unset, unset, unset, "ann", "/home/ann"}, {}, "unknown", "v2.0-ann-alpha", "alpha", "2.0",
         {MERGE}},
        {"output not UTF-8", {unset, unset, unset, "ann", "/home/ann"},
         {{MERGE, {1, ""}}, {SYMREF, {0, ""}}, {BRANCH, {0, "caf\xe9\n"}}}, "unknown", "v2.0-ann-alpha", "alpha",
         "2.0", {MERGE, SYMREF, BRANCH}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGit git{c.git, {}};
        const VersionIdentity id = make_version_identity(c.env, git.runner());
        EXPECT_EQ(id.branch, c.branch);
        EXPECT_EQ(id.release_stage, c.shortv == "latest" ? "prod" : c.shortv);
        EXPECT_EQ(id.run_number, c.env.run_number);
        EXPECT_EQ(id.version_full, c.full);
        EXPECT_EQ(id.version_short, c.shortv);
        EXPECT_EQ(id.version_pep, c.pep);
        EXPECT_EQ(git.asked, c.asked);
    }
}

TEST(VersionIdentity, EnvironmentValuesAreReadSetEmptyOrUnset) {
    testing_support::ScopedEnv branch("BRANCH_NAME", "");
    testing_support::ScopedEnv run("GITHUB_RUN_NUMBER", "41");
    testing_support::ScopedEnv sudo("SUDO_USER", std::nullopt);
    testing_support::ScopedEnv user("USER", "ann");
    testing_support::ScopedEnv home("HOME", "/home/ann");
    const BuildEnvironment env = BuildEnvironment::from_process();
    EXPECT_EQ(env.branch_name, "");
    EXPECT_EQ(env.run_number, "41");
    EXPECT_EQ(env.sudo_user, std::nullopt);
    EXPECT_EQ(env.user, "ann");
    EXPECT_EQ(env.home, "/home/ann");
}

// The real git queries on a scratch repository, from the current folder.
class GitCheckoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(old_cwd_); }
    void git(std::vector<std::string> words) {
        words.insert(words.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"});
        auto r = run_git(words);
        ASSERT_EQ(r.status, 0) << joined(words);
    }
    testing_support::ScratchDir dir_;
    fs::path old_cwd_;
    // Neither the user's git set-up nor a checkout around the scratch folder counts.
    testing_support::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
    testing_support::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
    testing_support::ScopedEnv git_dir_{"GIT_DIR", std::nullopt};
    testing_support::ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", dir_.path().parent_path().string()};
};

TEST_F(GitCheckoutTest, BranchOrTagOfTheCurrentFolder) {
    EXPECT_EQ(git_branch(std::nullopt, run_git), "") << "not a checkout";
    git({"init", "-q"});
    git({"commit", "-q", "--allow-empty", "-m", "one"});
    git({"checkout", "-q", "-b", "feature-x"});
    EXPECT_EQ(git_branch(std::nullopt, run_git), "feature-x");
    git({"tag", "v2.0.1"});
    git({"checkout", "-q", "--detach"});
    EXPECT_EQ(git_branch(std::nullopt, run_git), "v2.0.1");
    git({"commit", "-q", "--allow-empty", "-m", "two"});
    git({"tag", "-d", "v2.0.1"});
    EXPECT_EQ(git_branch(std::nullopt, run_git), "") << "detached, no tag";

    EXPECT_THROW(run_git({"/nonexistent/git", "status"}), FileNotFoundError);
    const GitRunner missing = [](const std::vector<std::string>& argv) {
        std::vector<std::string> words(argv);
        words[0] = "/nonexistent/git";
        return run_git(words);
    };
    EXPECT_EQ(git_branch(std::nullopt, missing), "unknown");
}

TEST(VersionFiles, SixValuesInThreeFilesRewrittenOnlyWhenChanged) {
    testing_support::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string folder = dir.path().string() + "/";
    VersionIdentity id{"v2.1", "prod", "172", "ann", "v2.0-172-prod", "latest", "2.0.172"};
    write_version_files(folder, id);
    EXPECT_EQ(read_file(folder + "veltrane_version.txt"), "v2.0-172-prod\n");
    EXPECT_EQ(read_file(folder + "version.py"),
              "VGF_FULL_VERSION = \"v2.0-172-prod\"\n"
              "VGF_SHORT_VERSION = \"latest\"\n"
              "VGF_STAGE = \"prod\"\n"
              "VGF_PEP = \"2.0.172\"\n"
              "VGF_SRV_FULL_TAG = \"veltrane/opserver:v2.0-172-prod\"\n"
              "VGF_SRV_SHORT_TAG = \"veltrane/opserver:latest\"\n");
    EXPECT_EQ(read_file(folder + "version.env"),
              "VGF_FULL_VERSION=v2.0-172-prod\n"
              "VGF_SHORT_VERSION=latest\n"
              "VGF_STAGE=prod\n"
              "VGF_PEP=2.0.172\n"
              "VGF_SRV_FULL_TAG=veltrane/opserver:v2.0-172-prod\n"
              "VGF_SRV_SHORT_TAG=veltrane/opserver:latest\n");

    // Unchanged files keep their time, so nothing that depends on them rebuilds.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"veltrane_version.txt", "version.py", "version.env"})
        fs::last_write_time(folder + name, old_time);
    write_version_files(folder, id);
    for (const char* name : {"veltrane_version.txt", "version.py", "version.env"})
        EXPECT_EQ(fs::last_write_time(folder + name), old_time) << name;
    // A changed identity rewrites them.
    id = {"feature", "alpha", std::nullopt, "ann", "v2.0-ann-alpha", "alpha", "2.0"};
    write_version_files(folder, id);
    EXPECT_EQ(read_file(folder + "veltrane_version.txt"), "v2.0-ann-alpha\n");
    EXPECT_EQ(read_file(folder + "version.py").substr(0, 36), "VGF_FULL_VERSION = \"v2.0-ann-alpha\"\n");

    // No folder is created.
    EXPECT_THROW(write_version_files(folder + "_version/", id), FileNotFoundError);
    EXPECT_FALSE(fs::exists(folder + "_version"));
}

}  // namespace
}  // namespace vgf
