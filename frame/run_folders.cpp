/*
 * Creates private folders under a base directory, keeps the descriptor that holds each one's lock
 * in a process-wide map, and finds and removes folders whose lock is free. make() locks, renames
 * and records a folder; release() and keep() close its descriptor, which lets the lock go. The
 * searches open each candidate anew and try the lock without waiting, so a folder still in the map
 * counts as in use even within this process.
 */
#include "frame/run_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/run_watch.h"

namespace vgf::run_folders {

namespace {

// Process-wide: a lock lives as long as its descriptor, which belongs to the process.
std::mutex g_mutex;
// Callers hold g_mutex while they use the map. It is never destroyed, so code that runs during
// process exit can still reach it.
std::map<std::string, int>& held() {
    static auto* locks = new std::map<std::string, int>();
    return *locks;
}

// Whether the folder open as `folder` is this user's and private, and no
// file system of its own (a confined run's folder, mounted where its maker
// runs) on device `base_device`.
bool own_private(int folder, dev_t base_device) {
    struct stat st {};
    // Mode 0700 passes; 0755 leaves 055 under the mask and fails.
    return ::fstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
           st.st_dev == base_device;
}

// Takes the lock of the folder open as `folder` when it is not kept and its lock is free.
bool take_free_lock(int folder) {
    if (::faccessat(folder, kKeptMark, F_OK, AT_SYMLINK_NOFOLLOW) == 0) return false;
    // The lock belongs to this open of the folder, so it goes again when the caller closes
    // `folder`.
    return ::flock(folder, LOCK_EX | LOCK_NB) == 0;
}

// Six characters of a name from the kernel's random source.
std::string random_suffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    system_random_bytes(bytes, sizeof bytes);
    std::string suffix;
    // sizeof counts the closing NUL, so 62 characters are left to pick from.
    for (unsigned char b : bytes) suffix += kChars[b % (sizeof kChars - 1)];
    return suffix;
}

bool starts_with_one_of(const std::string& name, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes)
        if (name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

void close_held(const std::string& path) {
    std::lock_guard lock(g_mutex);
    const auto it = held().find(path);
    // A second call for the same path stops here, so it cannot close a descriptor number that has
    // since been reused.
    if (it == held().end()) return;
    ::close(it->second);
    held().erase(it);
}

}  // namespace

std::string make(const std::string& base, const std::string& prefix) {
    // Made under a name no run looks at, locked, then given its name.
    std::string fresh = base + "/.vgf-new-XXXXXX";
    if (!::mkdtemp(fresh.data())) throw_os_error(errno, base);
    // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and holding
    // the lock after its maker has ended.
    const int lock = ::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        const int err = errno;
        if (lock >= 0) ::close(lock);
        ::rmdir(fresh.c_str());
        throw_os_error(err, fresh);
    }
    // With prefix "vgf-work-", ".vgf-new-a1B2c3" becomes "vgf-work-a1B2c3". The lock is on the
    // folder, not its name, so it outlasts the rename.
    std::string path = base + "/" + prefix + fresh.substr(fresh.size() - 6);
    for (int tries = 0;; ++tries) {
        // A plain rename would replace an empty folder that already has this name. Here that gives
        // EEXIST and a new suffix, for at most 17 names in all.
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) break;
        const int err = errno;
        if (err == EEXIST && tries < 16) {
            path = base + "/" + prefix + random_suffix();
            continue;
        }
        ::close(lock);
        ::rmdir(fresh.c_str());
        throw_os_error(err, path);
    }
    {
        std::lock_guard guard(g_mutex);
        held()[path] = lock;
    }
    run_watch::folder_made(path);
    return path;
}

void release(const std::string& path) { close_held(path); }

void keep(const std::string& path) {
    // The mark is made before the lock goes; the other way round, a search in between could take
    // the folder for abandoned.
    const int mark = ::open((path + "/" + kKeptMark).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark >= 0) ::close(mark);
    close_held(path);
}

std::vector<std::string> own_private_folders(const std::string& base, const std::vector<std::string>& prefixes,
                                             const std::function<bool(int folder)>& take) {
    std::vector<std::string> found;
    const int dir_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return found;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return found;
    }
    struct stat base_st {};
    if (::fstat(dir_fd, &base_st) != 0) {
        ::closedir(dir);
        return found;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!starts_with_one_of(name, prefixes)) continue;
        const int folder = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        // Closing `folder` below also drops a lock that `take` got, so the list tells what held at
        // that moment and reserves nothing.
        if (own_private(folder, base_st.st_dev) && take(folder)) found.push_back(base + "/" + name);
        ::close(folder);
    }
    ::closedir(dir);
    return found;
}

std::vector<std::string> abandoned(const std::string& base, const std::vector<std::string>& prefixes) {
    return own_private_folders(base, prefixes, take_free_lock);
}

bool is_abandoned(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    struct stat base_st {};
    // "/tmp/vgf-run-a1B2c3" is compared with the device of "/tmp", and "/x" with that of "/"; a
    // path without a slash is never abandoned.
    if (cut == std::string::npos || ::stat(cut == 0 ? "/" : path.substr(0, cut).c_str(), &base_st) != 0) return false;
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    const bool free = own_private(folder, base_st.st_dev) && take_free_lock(folder);
    ::close(folder);
    return free;
}

void remove_abandoned(const std::string& base, const std::vector<std::string>& prefixes) {
    for (const std::string& folder : abandoned(base, prefixes)) remove_tree(folder);
}

}  // namespace vgf::run_folders
