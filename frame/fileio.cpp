#include "frame/fileio.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <system_error>

#include "frame/errors.h"
#include "pycompat/pytext.h"

namespace vgf {

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(a, ea);
    const auto cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

namespace {

// The rest of the open file `fd`, which is closed; the OSError naming `path` otherwise.
std::string read_to_end(int fd, const std::string& path) {
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw_os_error(err, path);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "an unknown kind of file";
}

}  // namespace

std::string read_file_contents(const std::string& path, Links links) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (fd < 0) throw_os_error(errno, path);
    return read_to_end(fd, path);
}

NotARegularFile::NotARegularFile(const std::string& path, mode_t mode)
    : OSError(str_repr(path) + " is " + kind_of(mode) + ", not a regular file"), kind_(kind_of(mode)) {}

std::string read_regular_file(const std::string& path) {
    // Not blocking: a FIFO with no writer would hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw_os_error(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw_os_error(err, path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
        throw NotARegularFile(path, st.st_mode);
    }
    return read_to_end(fd, path);
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

void write_file_contents(const std::string& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw_write_error(errno, path);
    int err = write_all(fd, bytes);
    if (::close(fd) != 0 && !err) err = errno;
    if (err) throw_write_error(err, path);
}

void system_random_bytes(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "");
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

namespace {

// 16 hex digits from the system's random source.
std::string random_tag() {
    unsigned char bytes[8];
    try {
        system_random_bytes(bytes, sizeof bytes);
    } catch (const OSError&) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    static const char* digits = "0123456789abcdef";
    std::string tag;
    for (unsigned char b : bytes) {
        tag += digits[b >> 4];
        tag += digits[b & 15];
    }
    return tag;
}

// The folder part of a path: "." for a bare name.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A link in a /proc file system (/proc/self/fd/N and the like) leads where
// the kernel says, not where its text says.
bool is_proc_link(const std::string& path) {
    struct statfs fs {};
    return ::statfs(folder_of(path).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The kind of target, with the /proc link that decided it (empty when none).
OutputTarget resolve_output(const std::string& path, std::string& proc_link) {
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return OutputTarget::replace;  // new, or a dangling link
        if (!S_ISLNK(st.st_mode))
            return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? OutputTarget::replace : OutputTarget::stream;
        if (is_proc_link(at)) {
            proc_link = at;
            struct stat to {};
            if (::stat(at.c_str(), &to) != 0) return OutputTarget::stream;  // its open reports why
            if (S_ISDIR(to.st_mode)) return OutputTarget::replace;
            return S_ISREG(to.st_mode) ? OutputTarget::append : OutputTarget::stream;
        }
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<size_t>(n) >= link.size()) return OutputTarget::replace;
        link.resize(static_cast<size_t>(n));
        at = link.starts_with('/') ? link : folder_of(at) + "/" + link;
    }
    return OutputTarget::replace;  // a loop of links: the writer reports ELOOP
}

// The descriptor N of this process that /proc/self/fd/N (or /proc/PID/fd/N,
// /dev/fd/N, a thread's fd folder) names; -1 for any other link.
int own_descriptor(const std::string& proc_link) {
    char* real = ::realpath(folder_of(proc_link).c_str(), nullptr);
    if (!real) return -1;
    const std::string folder = real;
    std::free(real);
    const std::string pid = "/proc/" + std::to_string(::getpid());
    const bool own = folder == pid + "/fd" ||
                     (folder.starts_with(pid + "/task/") && folder.ends_with("/fd"));
    const std::string name = proc_link.substr(proc_link.rfind('/') + 1);
    if (!own || name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
        return -1;
    return std::stoi(name);
}

// Gives the new file behind `fd` the permission bits, owner and group of the
// regular file it is to replace (see ReplacementFile).
void take_place_of(int fd, const std::string& path, const struct stat& old, mode_t mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) throw_write_error(errno, path);
    // Owner and group first (a change of owner may clear mode bits); as far as
    // this process may set them: a group of its own, or any owner as root.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid &&
        ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Neither may be set: the new file stays this process's own.
    }
    mode_t wanted = old.st_mode & 0777;
    // A file asked for private stays private; execute permission asked for
    // goes to whoever may read the file.
    if ((mode & 077) == 0) wanted &= 0700;
    wanted |= (wanted & 0444) >> 2 & mode & 0111;
    if ((now.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) throw_write_error(errno, path);
}

}  // namespace

OutputTarget output_target(const std::string& path) {
    std::string proc_link;
    return resolve_output(path, proc_link);
}

ReplacementFile::ReplacementFile(const std::string& path, mode_t mode, std::string_view temp_prefix) : path_(path) {
    std::string proc_link;
    const OutputTarget target = resolve_output(path, proc_link);
    if (target != OutputTarget::replace) {
        // The stream may be this program's own output: what it printed comes first.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        // A file behind this process's own descriptor is written where that
        // descriptor stands (sharing its offset), another at its end.
        const int own = target == OutputTarget::append ? own_descriptor(proc_link) : -1;
        fd_ = own >= 0 ? ::fcntl(own, F_DUPFD_CLOEXEC, 0)
                       : ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (target == OutputTarget::append ? O_APPEND : 0));
        if (fd_ < 0) throw_write_error(errno, path);
        return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        struct stat to = st;
        // A dangling link is replaced like a missing file.
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &to) != 0) to.st_mode = S_IFREG;
        if (S_ISDIR(to.st_mode)) throw_write_error(EISDIR, path);
        if (!S_ISREG(to.st_mode)) throw_write_error(EINVAL, path);
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = folder + std::string(temp_prefix) + random_tag() + ".tmp";
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) break;
        if (errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int err = errno;
        temp_.clear();
        throw_write_error(err, path);
    }
    struct stat old {};
    try {
        if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) take_place_of(fd_, path, old, mode);
    } catch (...) {
        ::close(fd_);
        ::unlink(temp_.c_str());
        throw;
    }
}


ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    // A large file given up (a download cut by Ctrl-C) goes without waiting for its blocks.
    if (!committed_ && !temp_.empty()) unlink_promptly(temp_);
}

bool ReplacementFile::write(const char* data, size_t size) {
    const int err = write_all(fd_, std::string_view(data, size));
    if (err) errno = err;
    return err == 0;
}

void ReplacementFile::write_or_throw(std::string_view bytes) {
    if (!write(bytes.data(), bytes.size())) throw_write_error(errno, path_);
}

void ReplacementFile::commit() {
    int err = 0;
    if (!temp_.empty() && ::fsync(fd_) != 0) err = errno;
    if (::close(fd_) != 0 && !err) err = errno;
    fd_ = -1;
    if (!err && !temp_.empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err) throw_write_error(err, path_);
    committed_ = true;
}

void replace_file_contents(const std::string& path, std::string_view bytes, mode_t mode,
                           std::string_view temp_prefix) {
    ReplacementFile out(path, mode, temp_prefix);
    out.write_or_throw(bytes);
    out.commit();
}

namespace {

// Files from this size on are handed to a holder by unlink_promptly.
constexpr off_t kLargeFile = off_t{64} << 20;

// Starts a child that keeps `fd` open until this process ends: the child is
// cat reading a pipe whose write end only this process holds (never closed, so
// the exit of this process, however it ends, is the child's end of input).
bool hand_to_holder(int fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char name[] = "cat";
    char* argv[] = {name, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/cat", &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (rc != 0) {
        ::close(ends[1]);
        return false;
    }
    return true;
}

}  // namespace

int unlink_promptly(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kLargeFile) hand_to_holder(fd);
    const int err = ::unlink(path.c_str()) == 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return err;
}

namespace {

// Folders below this depth are moved up to the top of the tree being removed.
constexpr int kTreeDepth = 16;

// Gives the folder `name` in `parent` (never a link) its owner's full access
// when it lacks it.
void open_up(int parent, const char* name) {
    const int p = ::openat(parent, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (p < 0) return;
    struct stat st {};
    if (::fstat(p, &st) == 0 && (st.st_mode & 0700) != 0700)
        ::chmod(("/proc/self/fd/" + std::to_string(p)).c_str(), (st.st_mode & 07777) | 0700);
    ::close(p);
}

// The folder `name` in `parent` opened for reading, with its owner's full
// access; -1 when it is no folder (or a link) or cannot be opened.
int open_folder(int parent, const char* name) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, flags);
    if (fd < 0 && errno == EACCES) {
        open_up(parent, name);
        fd = ::openat(parent, name, flags);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) ::fchmod(fd, (st.st_mode & 07777) | 0700);
    return fd;
}

// Removes what the folder `fd` holds, `depth` levels below `top`; a folder
// too deep is moved into `top` instead. True when one was moved.
bool empty_folder(int top, int fd, int depth, unsigned& moved_count) {
    const int listed = ::dup(fd);
    if (listed < 0) return false;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return false;
    }
    ::rewinddir(dir);  // the offset is shared with `fd`, read to its end by an earlier pass
    bool moved = false;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) continue;
        if (depth + 1 >= kTreeDepth) {
            open_up(fd, name);  // a folder that changes parent needs its own write access
            for (;;) {
                const std::string up = ".vgf-deep-" + std::to_string(++moved_count);
                if (::renameat2(fd, name, top, up.c_str(), RENAME_NOREPLACE) == 0) {
                    moved = true;
                    break;
                }
                if (errno != EEXIST) break;
            }
            continue;
        }
        const int sub = open_folder(fd, name);
        if (sub < 0) continue;
        moved = empty_folder(top, sub, depth + 1, moved_count) || moved;
        ::close(sub);
        ::unlinkat(fd, name, AT_REMOVEDIR);
    }
    ::closedir(dir);
    return moved;
}

}  // namespace

bool remove_tree(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    const std::string base = p.filename().string();
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : ".";
    const int up = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return false;
    const int top = open_folder(up, base.c_str());
    if (top >= 0) {
        unsigned moved_count = 0;
        while (empty_folder(top, top, 0, moved_count)) {
        }
        ::close(top);
    }
    const bool gone = ::unlinkat(up, base.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    ::close(up);
    return gone;
}

void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace vgf
