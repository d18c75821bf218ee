/*
 * Picks a folder for temporary files by probing: each candidate is turned into an absolute,
 * normalized path, and a file is created, written and unlinked in it. The first folder that passes
 * all three steps is returned, and a list in which none passes ends in an exception that carries
 * the candidates.
 */
#include "pycompat/tempdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "pycompat/pyrepr.h"
#include "pycompat/pytext.h"

namespace vgf {

namespace {

// posixpath.normpath.
std::string normpath(const std::string& path) {
    if (path.empty()) return ".";
    // POSIX lets exactly two leading slashes have a meaning of their own, so "//a" keeps both
    // while "///a" comes out as "/a".
    int initial_slashes = path[0] == '/' ? 1 : 0;
    if (initial_slashes && path.compare(0, 2, "//") == 0 && path.compare(0, 3, "///") != 0)
        initial_slashes = 2;
    std::vector<std::string> comps;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string comp = path.substr(start, end - start);
        start = end + 1;
        if (comp.empty() || comp == ".") continue;
        // A ".." stays only where a relative path has nothing left to cancel: "../a" is kept,
        // "a/../b" becomes "b", and "/../a" becomes "/a" because the root has no parent.
        if (comp != ".." || (!initial_slashes && comps.empty()) || (!comps.empty() && comps.back() == ".."))
            comps.push_back(comp);
        else if (!comps.empty())
            comps.pop_back();
    }
    std::string out(static_cast<size_t>(initial_slashes), '/');
    for (size_t i = 0; i < comps.size(); ++i) out += (i ? "/" : "") + comps[i];
    return out.empty() ? "." : out;
}

// posixpath.abspath; the name as given when the current folder has none.
std::string abspath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return normpath(path);
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return normpath(path);
    return normpath(std::string(cwd) + "/" + path);
}

// Eight characters of the host's random name alphabet.
std::string random_name(std::mt19937& rng) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    // The bounds are inclusive and sizeof counts the terminating null, so the last letter is at
    // sizeof - 2.
    std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
    std::string name;
    for (int i = 0; i < 8; ++i) name += letters[pick(rng)];
    return name;
}

// Whether a file can be made in `dir`: created exclusively, written and removed.
bool takes_a_file(const std::string& dir, std::mt19937& rng) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = dir + "/" + random_name(rng);
        // O_EXCL refuses a name that exists, so the probe cannot write to or unlink a file it did
        // not make.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;  // no point trying more names here
        }
        // All three steps run before the verdict, so a failed write still closes and removes the
        // file.
        const bool written = ::write(fd, "blat", 4) == 4;
        const bool closed = ::close(fd) == 0;
        const bool removed = ::unlink(name.c_str()) == 0;
        return written && closed && removed;
    }
    return false;
}

}  // namespace

// The base class is initialized first, so its message is built from the list before tried_ takes
// it over.
NoTempFolderError::NoTempFolderError(std::vector<std::string> tried, std::source_location where)
    : OSError("[Errno 2] No usable temporary directory found in " + list_repr(tried), where,
              "FileNotFoundError"),
      tried_(std::move(tried)) {}

std::vector<std::string> temp_folder_candidates() {
    std::vector<std::string> dirs;
    for (const char* name : {"TMPDIR", "TEMP", "TMP"})
        if (const char* value = std::getenv(name); value && *value) dirs.emplace_back(value);
    for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) dirs.emplace_back(dir);
    char cwd[PATH_MAX];
    dirs.emplace_back(::getcwd(cwd, sizeof cwd) ? cwd : ".");
    return dirs;
}

std::string first_usable_folder(const std::vector<std::string>& candidates) {
    std::mt19937 rng(std::random_device{}());
    for (const std::string& candidate : candidates) {
        const std::string dir = candidate == "." ? candidate : abspath(candidate);
        if (takes_a_file(dir, rng)) return dir;
    }
    throw NoTempFolderError(candidates);
}

std::string gettempdir() { return first_usable_folder(temp_folder_candidates()); }

}  // namespace vgf
