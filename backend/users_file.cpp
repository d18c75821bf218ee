#include "backend/users_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "frame/fileio.h"

namespace vgf::accountd {

namespace {

namespace fs = std::filesystem;

// The file a users-file name stands for: the file a link names, so that the
// link stays and the file is replaced in its own folder.
std::string users_file_target(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return ec ? path : real.string();
}

// The folder of the users file `real`, where its copies are made and its lock held.
std::string users_file_folder(const std::string& real) {
    const std::string folder = fs::path(real).parent_path().string();
    return folder.empty() ? "." : folder;
}

// How the temporary copies made while the users file `real` is replaced begin:
// ".NAME.vgf-".
std::string users_file_temp_prefix(const std::string& real) {
    return "." + fs::path(real).filename().string() + ".vgf-";
}

}  // namespace

std::vector<std::string> line_fields(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        const std::size_t end = line.find_first_of(" \t", start);
        fields.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        pos = end == std::string::npos ? line.size() : end;
    }
    return fields;
}

bool account_line(const std::vector<std::string>& fields) {
    return !fields.empty() && fields[0][0] != '#';
}

bool valid_userid(std::string_view id) {
    if (id.empty() || id.size() > 64 || id.starts_with("anonymous")) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return false;
    return true;
}

UsersFileBusy::UsersFileBusy(const std::string& folder)
    : OSError(EWOULDBLOCK, Text{"the folder " + folder + " of the users file is locked by someone else"}) {}

UsersFileLock::UsersFileLock(const std::string& path, std::chrono::milliseconds wait,
                             const std::function<bool()>& may_wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    // Cleared once asked.
    const std::function<bool()>* ask = may_wait ? &may_wait : nullptr;
    try {
        own_ = lock_folder(users_file_folder(path), nullptr, until, ask);
        for (;;) {
            real_ = users_file_target(path);
            target_ = lock_folder(users_file_folder(real_), &own_, until, ask);
            // A link switched while this waited names another file now.
            if (users_file_target(path) == real_) break;
            release(target_);
            if (std::chrono::steady_clock::now() >= until) throw UsersFileBusy(users_file_folder(path));
        }
    } catch (...) {
        release(target_);
        release(own_);
        throw;
    }
}

UsersFileLock::~UsersFileLock() {
    release(target_);
    release(own_);
}

UsersFileLock::Folder UsersFileLock::lock_folder(const std::string& name, const Folder* held,
                                                 std::chrono::steady_clock::time_point until,
                                                 const std::function<bool()>*& may_wait) {
    Folder folder;
    folder.fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) throw_os_error(errno, name);
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0) {
        const int err = errno;
        release(folder);
        throw_os_error(err, name);
    }
    if (held && held->dev == st.st_dev && held->ino == st.st_ino) {
        release(folder);
        return folder;
    }
    folder.dev = st.st_dev;
    folder.ino = st.st_ino;
    folder.name = name;
    while (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        bool refused = false;
        if (err == EWOULDBLOCK && may_wait) {
            refused = !(*may_wait)();
            may_wait = nullptr;
        }
        if ((err != EWOULDBLOCK && err != EINTR) || refused || std::chrono::steady_clock::now() >= until) {
            release(folder);
            if (err != EWOULDBLOCK && err != EINTR) throw_os_error(err, name);
            throw UsersFileBusy(name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return folder;
}

void UsersFileLock::release(Folder& folder) {
    if (folder.fd >= 0) ::close(folder.fd);
    folder.fd = -1;
}

bool store_accounts(const UsersFileLock& lock,
                    const std::map<std::string, std::pair<std::string, std::string>>& accounts) {
    const std::string& real = lock.real();
    std::istringstream in(read_file_contents(real));
    std::string text;
    bool changed = false;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = line_fields(line);
        auto it = account_line(fields) ? accounts.find(fields[0]) : accounts.end();
        if (it == accounts.end()) {
            text += line + "\n";
            continue;
        }
        text += it->first + " " + it->second.first + " " + it->second.second + "\n";
        changed = true;
    }
    if (changed) replace_file_contents(real, text, 0600, users_file_temp_prefix(real));
    return changed;
}

int remove_stale_copies(const std::string& path) {
    UsersFileLock lock(path, kUsersFileWait);
    const std::string& real = lock.real();
    const std::string prefix = users_file_temp_prefix(real);
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(users_file_folder(real), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace vgf::accountd
