/*
 * Works out a build's version names from the environment and git, and writes them to the version
 * files. BuildEnvironment::from_process takes the variables once; make_version_identity combines
 * them with the git branch into the full, short and package versions; write_version_files stores
 * the result. Git is reached only through the GitRunner passed in, so a caller can supply its own
 * answers.
 */
#include "frame/version_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "frame/program_file.h"
#include "frame/version.h"
#include "pycompat/logging.h"
#include "pycompat/pyerrors.h"
#include "pycompat/pytext.h"

extern char** environ;

namespace vgf {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane_version"); }

// A variable set to nothing gives an empty string, not nullopt, so the callers treat it as given.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> read_if_present(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

void write_if_changed(const std::string& path, const std::string& text) {
    // A missing or unreadable file gives nullopt, which equals no text, so it is written. A file
    // that already holds the text is not opened for writing and keeps its modification time.
    if (read_if_present(path) == text) return;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw_os_error(errno, path);
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may change errno.
    const int write_errno = errno;
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // can also fail by itself when it flushes buffered bytes, and then its own errno is reported.
    if (std::fclose(f) != 0 || !written) throw_os_error(written ? errno : write_errno, path);
}

}  // namespace

GitAnswer run_git(const std::vector<std::string>& argv) { return run_for_output(argv); }

BuildEnvironment BuildEnvironment::from_process() {
    BuildEnvironment env;
    env.branch_name = env_value("BRANCH_NAME");
    env.run_number = env_value("GITHUB_RUN_NUMBER");
    env.sudo_user = env_value("SUDO_USER");
    env.user = env_value("USER");
    // "~" expands to HOME, else to the password entry's home folder, else stays "~".
    const passwd* pw = nullptr;
    const char* home = std::getenv("HOME");
    // The password entry is looked up only when HOME is unset; an empty HOME is kept.
    if (!home && (pw = getpwuid(getuid()))) home = pw->pw_dir;
    env.home = home ? home : "~";
    return env;
}

// A given branch name wins and git is not asked. Otherwise a merge in progress gives "MERGE", a
// detached head gives the tag output, and an ordinary checkout gives the branch. Any standard
// exception, or output that is not UTF-8, gives "unknown", which release_stage maps to "alpha".
std::string git_branch(const std::optional<std::string>& branch_name, const GitRunner& git) {
    std::string branch;
    try {
        if (branch_name) {
            branch = *branch_name;
        } else if (git(GIT_DETECT_MERGE_IN_PROGRESS).status == 0) {
            branch = "MERGE";
        } else {
            const bool detached = git(GIT_DETECT_DETACHED_HEAD).status != 0;
            const std::string out = git(detached ? GIT_SHOW_TAGS : GIT_SHOW_BRANCH_CMD).out;
            if (!utf8_valid(out)) return "unknown";
            branch = strip(out);
        }
    } catch (const std::exception&) {
        return "unknown";
    }
    logger().debug("git branch is " + branch);
    return branch;
}

// The "v" test looks at the first letter alone, while the beta names must match in full: "main" is
// beta, "main-2" is alpha.
std::string release_stage(std::string_view branch) {
    if (branch.starts_with("v") || branch.starts_with("refs-tags-v")) return "prod";
    if (branch == "main" || branch == "master" || branch == "beta") return "beta";
    return "alpha";
}

// The home folder is tested first, so "/root" gives "root" even when SUDO_USER is set.
std::string build_user(const BuildEnvironment& env) {
    std::string user;
    if (env.home == "/root") {
        user = "root";
    } else if (env.sudo_user) {
        user = *env.sudo_user;
    } else if (env.user) {
        user = *env.user;
    } else {
        user = "vgfuser";
    }
    logger().debug("user is " + user);
    return user;
}

// The branch must be known before the stage, and stage and user before the full version. With
// version 2.0, branch "main" and run number 57 the results are "v2.0-57-beta", "beta" and
// "2.0.57". Without a run number, user "root" gives "v2.0-root-beta" and the package version stays
// "2.0". A prod stage has the short name "latest".
VersionIdentity make_version_identity(const BuildEnvironment& env, const GitRunner& git) {
    const std::string version = VgfVersion::VERSION;
    VersionIdentity id;
    id.branch = git_branch(env.branch_name, git);
    id.release_stage = release_stage(id.branch);
    id.run_number = env.run_number;
    logger().debug("run number is " + id.run_number.value_or("None"));
    id.user = build_user(env);
    id.version_full = "v" + version + "-" + id.run_number.value_or(id.user) + "-" + id.release_stage;
    logger().info("current version is " + id.version_full);
    id.version_short = id.release_stage == "prod" ? "latest" : id.release_stage;
    logger().debug("current version is " + id.version_short);
    id.version_pep = id.run_number ? version + "." + *id.run_number : version;
    logger().debug("VgfVersion initialized " + id.version_full + " " + id.version_short);
    return id;
}

// The order here is the order of the lines in both generated files.
std::vector<std::pair<std::string, std::string>> version_values(const VersionIdentity& id) {
    const std::string prefix = VGF_SRV_TAG_PREFIX;
    return {
        {"VGF_FULL_VERSION", id.version_full},
        {"VGF_SHORT_VERSION", id.version_short},
        {"VGF_STAGE", id.release_stage},
        {"VGF_PEP", id.version_pep},
        {"VGF_SRV_FULL_TAG", prefix + ":" + id.version_full},
        {"VGF_SRV_SHORT_TAG", prefix + ":" + id.version_short},
    };
}

// File names are appended to `folder` directly, so it must end in "/", as program_folder() returns
// it. A failed write throws, and the files after it are left as they were.
void write_version_files(const std::string& folder, const VersionIdentity& id) {
    const auto values = version_values(id);
    std::string py;
    std::string env;
    for (const auto& [key, value] : values) {
        py += key + " = \"" + value + "\"\n";
        env += key + "=" + value + "\n";
    }
    write_if_changed(folder + VgfVersion::vgf_version_filename, id.version_full + "\n");
    write_if_changed(folder + VgfVersion::version_filename, py);
    write_if_changed(folder + VgfVersion::env_filename, env);
}

// When the program file is not known the result is "./", the working folder.
std::string program_folder() {
    const std::string self = program_file();
    return (self.empty() ? std::string(".") : std::filesystem::path(self).parent_path().string()) + "/";
}

}  // namespace vgf
