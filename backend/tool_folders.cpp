#include "backend/tool_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/run_folders.h"
#include "pycompat/tempdir.h"

namespace vgf::tool_folders {

namespace {

constexpr const char* kLock = "lock";
// A removal that leaves something (a sandbox process not yet gone) is tried
// again this often, a second apart.
constexpr int kRemovalTries = 5;
// Looks for what killed servers' tools left running, 10 ms apart, and the
// most of a process's environment read.
constexpr int kLeftoverRounds = 500;
constexpr std::size_t kMostEnvironment = std::size_t{1} << 20;

// The folders of this kind in `base` that belong to this user and whose lock
// file's lock is free.
std::vector<std::string> abandoned(const std::string& base) {
    return run_folders::own_private_folders(base, {kPrefix}, [](int folder) {
        const int lock = ::openat(folder, kLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat lst {};
        const bool free = lock >= 0 && ::fstat(lock, &lst) == 0 && S_ISREG(lst.st_mode) &&
                          lst.st_uid == ::geteuid() && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (lock >= 0) ::close(lock);
        return free;
    });
}

// `path` without doubled or trailing separators, "." or "..".
std::string plain(std::string_view path) {
    std::string text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Whether the environment `env` ("NAME=value" entries, each ended by a NUL)
// names a folder in one of `folders` as TMPDIR or VGF_RUNS.
bool names_one_of(const std::string& env, const std::vector<std::string>& folders) {
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        const std::string_view entry(env.data() + at, end - at);
        at = end + 1;
        for (const std::string_view name : {std::string_view("TMPDIR="), std::string_view("VGF_RUNS=")}) {
            if (entry.substr(0, name.size()) != name) continue;
            const std::string value = plain(entry.substr(name.size()));
            for (const std::string& folder : folders)
                if (value.compare(0, folder.size(), folder) == 0 &&
                    (value.size() == folder.size() || value[folder.size()] == '/'))
                    return true;
        }
    }
    return false;
}

// Ends (SIGKILL) what the tools of killed servers left running in `folders`:
// the processes of this user whose environment names one of them (a tool's
// TMPDIR and VGF_RUNS, which what it starts inherits), until none is left.
void end_leftovers(const std::vector<std::string>& abandoned) {
    if (abandoned.empty()) return;
    std::vector<std::string> folders;
    for (const std::string& folder : abandoned) folders.push_back(plain(folder));
    const pid_t self = ::getpid();
    for (int round = 0; round < kLeftoverRounds; ++round) {
        std::vector<pid_t> found;
        DIR* proc = ::opendir("/proc");
        if (!proc) return;
        while (const dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == self) continue;
            const std::string path = std::string("/proc/") + e->d_name + "/environ";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            std::string env;
            if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
                char buf[8192];
                ssize_t n;
                while (env.size() < kMostEnvironment && (n = ::read(fd, buf, sizeof buf)) > 0)
                    env.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
            if (names_one_of(env, folders)) found.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(proc);
        // A process that has ended (a zombie) shows no environment.
        if (found.empty()) return;
        for (const pid_t pid : found) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

Folders::Folders(const std::string& base_given) {
    const std::string base = base_given.empty() ? gettempdir() : base_given;
    // What still runs there goes first: a tool that outlived its server would
    // lose its folder under it.
    std::vector<std::string> old = abandoned(base);
    end_leftovers(old);
    for (std::string& folder : old) queue_.push_back(std::move(folder));

    std::string pattern = base + "/" + kPrefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) throw_os_error(errno, base);
    path_ = pattern;
    // Locked before it takes its name, so that no starting server sees it free.
    const std::string fresh = path_ + "/" + kLock + ".new";
    lock_ = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0 || ::rename(fresh.c_str(), (path_ + "/" + kLock).c_str()) != 0) {
        const int err = errno;
        if (lock_ >= 0) ::close(lock_);
        remove_tree(path_);
        throw_os_error(err, path_);
    }
    remover_ = std::thread([this] { work(); });
}

Folders::~Folders() { finish(); }

std::string Folders::make() {
    std::string pattern;
    {
        std::lock_guard lock(mutex_);
        pattern = path_ + "/tool" + std::to_string(++made_) + "-XXXXXX";
    }
    if (!::mkdtemp(pattern.data())) throw_os_error(errno, path_);
    return pattern;
}

void Folders::remove(const std::string& folder) {
    {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            queue_.push_back(folder);
            cv_.notify_all();
            return;
        }
    }
    remove_tree(folder);
}

void Folders::finish() {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finishing_ = true;
        cv_.notify_all();
    }
    remover_.join();
    std::lock_guard lock(mutex_);
    finished_ = true;
    remove_tree(path_);
    ::close(lock_);
}

void Folders::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // finishing, all done
        const std::string folder = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        for (int i = 0; !remove_tree(folder) && i + 1 < kRemovalTries; ++i)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        lock.lock();
    }
}

}  // namespace vgf::tool_folders
