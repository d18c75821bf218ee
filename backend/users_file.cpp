/*
 * Finds the real users file behind a name that may be a symbolic link, locks the folders on the
 * way to it, and rewrites it as a whole. A UsersFileLock resolves the name, locks, then resolves
 * again until the chain of links holds still; its real() is then the file to work on.
 * store_accounts needs such a lock from its caller, while remove_stale_copies takes one itself, so
 * it cannot delete the temporary copy of a writer at work. Both build the prefix of those copies
 * with the same helper, which is how leftovers are recognised.
 */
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
    // canonical fails for a file that does not exist; the name is then used as given, and the
    // failure is left to whoever opens the file.
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return ec ? path : real.string();
}

// The folder of the users file `real`, where its copies are made and its lock held.
std::string users_file_folder(const std::string& real) {
    // A bare name such as "users" has no parent path, and an empty string could not be opened as a
    // folder, hence ".".
    const std::string folder = fs::path(real).parent_path().string();
    return folder.empty() ? "." : folder;
}

// The folders a rewrite of the users file named `path` locks, in the chain's
// order: that of `path`, that of each link its chain goes through, and that
// of `real`, the file at its end.
std::vector<std::string> users_file_chain(const std::string& path, const std::string& real) {
    // For a plain file the result names one folder twice, first for the path and then for the real
    // file; lock_folder copes with such repeats.
    std::vector<std::string> folders{users_file_folder(path)};
    fs::path name = path;
    // As many links as the system follows in one name.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        const fs::path next = fs::read_symlink(name, ec);
        // read_symlink fails on a name that is not a link, which is the normal end of the chain.
        if (ec) break;
        // A relative link target counts from the folder of the link, not from the working
        // directory: /a/users -> ../b/users becomes /a/../b/users.
        name = next.is_absolute() ? next : name.parent_path() / next;
        const fs::path folder = fs::canonical(name.parent_path().empty() ? "." : name.parent_path(), ec);
        folders.push_back(ec ? users_file_folder(name.string()) : folder.string());
    }
    folders.push_back(users_file_folder(real));
    return folders;
}

// How the temporary copies made while the users file `real` is replaced begin:
// ".NAME.vgf-".
std::string users_file_temp_prefix(const std::string& real) {
    return "." + fs::path(real).filename().string() + ".vgf-";
}

}  // namespace

std::vector<std::string> line_fields(std::string line) {
    // Lines cut at the newline of a CRLF file still end in a carriage return, which would
    // otherwise stick to the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        const std::size_t end = line.find_first_of(" \t", start);
        // When no blank follows, end is npos, and as a length that takes the rest of the line.
        fields.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        pos = end == std::string::npos ? line.size() : end;
    }
    return fields;
}

bool account_line(const std::vector<std::string>& fields) {
    // line_fields yields no empty field, so the first character exists once there is a field.
    return !fields.empty() && fields[0][0] != '#';
}

bool valid_userid(std::string_view id) {
    // The allowed characters below include neither a dot nor a slash, so an id can be neither ".."
    // nor a path of several parts.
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
                             std::function<bool()> may_wait)
    : may_wait_(std::move(may_wait)) {
    // One deadline covers all folders and all rounds, so a chain that keeps changing cannot extend
    // the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    try {
        real_ = users_file_target(path);
        std::vector<std::string> chain = users_file_chain(path, real_);
        for (;;) {
            // folders_ runs parallel to chain by index, so after a partial release the loop goes
            // on at the first folder not held.
            while (folders_.size() < chain.size())
                folders_.push_back(lock_folder(chain[folders_.size()], until));
            // A link switched while this waited makes another chain now.
            real_ = users_file_target(path);
            std::vector<std::string> now = users_file_chain(path, real_);
            if (now == chain) break;
            if (std::chrono::steady_clock::now() >= until) throw UsersFileBusy(users_file_folder(path));
            // Folders before the first difference stay locked. With chain A, B, C and now A, D, C,
            // same is 1: B and C are released, then D and C are locked, which keeps the chain's
            // order.
            std::size_t same = 0;
            while (same < now.size() && same < chain.size() && now[same] == chain[same]) ++same;
            release_from(same);
            chain = std::move(now);
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the folders locked so far are
        // released here.
        release_from(0);
        throw;
    }
}

UsersFileLock::~UsersFileLock() { release_from(0); }

UsersFileLock::Folder UsersFileLock::lock_folder(const std::string& name,
                                                 std::chrono::steady_clock::time_point until) {
    Folder folder;
    // A flock belongs to the open file description; without O_CLOEXEC a program started meanwhile
    // would inherit it and keep the folder locked.
    folder.fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) throw_os_error(errno, name);
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0) {
        const int err = errno;
        release(folder);
        throw_os_error(err, name);
    }
    // A second open of a folder already held would conflict with this object's own lock and wait
    // until the deadline. Device and inode tell it apart whatever its spelling, and the entry
    // returned has fd -1.
    for (const Folder& other : folders_)
        if (other.fd >= 0 && other.dev == st.st_dev && other.ino == st.st_ino) {
            release(folder);
            return folder;
        }
    folder.dev = st.st_dev;
    folder.ino = st.st_ino;
    folder.name = name;
    // A blocking flock could not keep to the deadline, so the lock is tried every 20 ms. The first
    // try comes before the clock is looked at, so even a zero wait gets a free folder.
    while (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        bool refused = false;
        if (err == EWOULDBLOCK && may_wait_) {
            refused = !may_wait_();
            // Emptied after the first question, so that neither later tries nor other folders ask
            // again.
            may_wait_ = nullptr;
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

// Closing the descriptor gives up its flock; the -1 makes a repeated release do nothing.
void UsersFileLock::release(Folder& folder) {
    if (folder.fd >= 0) ::close(folder.fd);
    folder.fd = -1;
}

// A repeated folder relies on an earlier entry for its lock, so cutting from the end leaves no
// entry without its holder.
void UsersFileLock::release_from(std::size_t first) {
    for (std::size_t i = first; i < folders_.size(); ++i) release(folders_[i]);
    if (first < folders_.size()) folders_.resize(first);
}

// E-mails that have no line in the file are not added, and one that has several lines gets each of
// them rewritten.
bool store_accounts(const UsersFileLock& lock,
                    const std::map<std::string, std::pair<std::string, std::string>>& accounts) {
    const std::string& real = lock.real();
    std::istringstream in(read_file_contents(real));
    std::string text;
    bool changed = false;
    for (std::string line; std::getline(in, line);) {
        // line_fields works on a copy, so a kept line goes out with its own blanks and carriage
        // return; a last line without a newline gains one.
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
    // With ec given, a folder that cannot be opened gives an empty listing, and the result is 0.
    for (const auto& entry : fs::directory_iterator(users_file_folder(real), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        struct stat st {};
        // lstat does not follow links, so a link or folder that happens to have a matching name is
        // left alone.
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace vgf::accountd
