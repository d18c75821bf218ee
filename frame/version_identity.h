// The build's version identity, worked out at build time from the checkout
// (git) and the build environment, and the version files that carry it.
// Used by vgf-version; the running program only reads what it wrote.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/child_output.h"

namespace vgf {

// The service container image name; the image tags add ":" and a version.
inline constexpr const char* VGF_SRV_TAG_PREFIX = "veltrane/opserver";

// The git queries, as argument vectors.
inline const std::vector<std::string> GIT_DETECT_MERGE_IN_PROGRESS{"git", "rev-parse", "-q", "--verify",
                                                                   "MERGE_HEAD"};
inline const std::vector<std::string> GIT_DETECT_DETACHED_HEAD{"git", "symbolic-ref", "-q", "HEAD"};
inline const std::vector<std::string> GIT_SHOW_TAGS{"git", "describe", "--tags"};
inline const std::vector<std::string> GIT_SHOW_BRANCH_CMD{"git", "rev-parse", "--abbrev-ref", "HEAD"};

// What a git command answered: its exit status and standard output.
using GitAnswer = ChildOutput;
// Runs a git command; throws when it cannot be started.
using GitRunner = std::function<GitAnswer(const std::vector<std::string>& argv)>;

// Runs argv in the current folder (no shell), standard error discarded.
// Throws OSError when the program cannot be started.
GitAnswer run_git(const std::vector<std::string>& argv);

// The environment values the identity depends on (unset is nullopt; empty counts as set).
struct BuildEnvironment {
    std::optional<std::string> branch_name;  // BRANCH_NAME
    std::optional<std::string> run_number;   // GITHUB_RUN_NUMBER
    std::optional<std::string> sudo_user;    // SUDO_USER
    std::optional<std::string> user;         // USER
    std::string home;                        // the expansion of "~"

    static BuildEnvironment from_process();
};

struct VersionIdentity {
    std::string branch;
    std::string release_stage;          // "prod", "beta" or "alpha"
    std::optional<std::string> run_number;
    std::string user;
    std::string version_full;           // "v2.0-172-prod"
    std::string version_short;          // "latest" or the stage
    std::string version_pep;            // "2.0.172"
};

// The branch or tag: BRANCH_NAME when set, else from git; "unknown" when git fails.
std::string git_branch(const std::optional<std::string>& branch_name, const GitRunner& git);
std::string release_stage(std::string_view branch);
std::string build_user(const BuildEnvironment& env);

// The whole identity; git runs only when BRANCH_NAME is unset.
VersionIdentity make_version_identity(const BuildEnvironment& env, const GitRunner& git);

// The six named version values of version.py and version.env, in file order.
std::vector<std::pair<std::string, std::string>> version_values(const VersionIdentity& id);

// Writes veltrane_version.txt, version.py and version.env into `folder` (ending
// in "/"), one after the other. A file whose content would not change is left
// untouched, so an unchanged checkout rebuilds nothing. Throws OSError.
void write_version_files(const std::string& folder, const VersionIdentity& id);

// The folder of the running program file, with a final "/" ("./" when unknown).
std::string program_folder();

}  // namespace vgf
