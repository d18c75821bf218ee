// The users file of the account service on disk: its lines, the lock of its
// writers and its one writer.
//
// "EMAIL DIGEST [USERID]" per line; blank lines and lines starting with "#"
// are kept as they are. The file is always replaced whole (temporary copy in
// its folder, flushed, renamed), so its lock is on folders, never on the file:
// the folder of the name given and, when that name is a link, the folder of
// each further link on its chain and of the file at its end. An administrator
// who adds a line under a lock on any of them loses none to a rewrite, and one
// who switches a link under a lock on its folder has the next rewrite go to
// the file the chain names then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/errors.h"

namespace vgf::accountd {

// How long a rewrite waits for the lock that someone else holds: the
// service's own at its start, and a password change's by default.
inline constexpr std::chrono::milliseconds kUsersFileWait{5000};

// The blank-separated fields of a users-file line.
std::vector<std::string> line_fields(std::string line);
// Whether the fields are those of an account (not blank, not a comment).
bool account_line(const std::vector<std::string>& fields);
// A user id kept in a users file: a folder name of its own, never a demo
// session's.
bool valid_userid(std::string_view id);

// The users file stayed locked by someone else for as long as a rewrite waits.
class UsersFileBusy : public OSError {
public:
    explicit UsersFileBusy(const std::string& folder);
};

// Held by whoever rewrites the users file named `path`. The folder of `path`
// is locked first, then the folder of each link its chain goes through and
// that of the file at its end, in the chain's order; the chain is looked up
// again once all are held: when it changed meanwhile, the locks move to the
// new chain's folders. All within `wait`: UsersFileBusy then; OSError when a
// folder cannot be opened. When a folder is locked by someone
// else, `may_wait` (if given) is asked once, before any wait: false is
// UsersFileBusy at once.
class UsersFileLock {
public:
    UsersFileLock(const std::string& path, std::chrono::milliseconds wait,
                  std::function<bool()> may_wait = {});
    ~UsersFileLock();
    UsersFileLock(const UsersFileLock&) = delete;
    UsersFileLock& operator=(const UsersFileLock&) = delete;

    // The file the users file's name stands for while the lock is held.
    const std::string& real() const { return real_; }

private:
    struct Folder {
        int fd = -1;
        dev_t dev{};
        ino_t ino{};
        std::string name;
    };
    // Opens and locks `name` by the deadline, unless one of folders_ is it
    // already; asks may_wait_ as the constructor says.
    Folder lock_folder(const std::string& name, std::chrono::steady_clock::time_point until);
    static void release(Folder& folder);
    void release_from(std::size_t first);

    std::string real_;
    // The folders of the chain, in its order: that of the name given first;
    // one already held earlier on it stays unopened here.
    std::vector<Folder> folders_;
    // Cleared once asked.
    std::function<bool()> may_wait_;
};

// The one writer of a users file, under its lock: the lines of the e-mails in
// `accounts` (e-mail to digest and user id) become "EMAIL DIGEST USERID";
// every other line stays as it is. The whole file (the file a link names) is
// replaced, keeping its owner and private mode. False, and nothing written,
// when no line is of those e-mails.
bool store_accounts(const UsersFileLock& lock,
                    const std::map<std::string, std::pair<std::string, std::string>>& accounts);

// Removes the temporary copies of the users file that a writer ended midway
// (killed) left beside it; how many.
int remove_stale_copies(const std::string& path);

}  // namespace vgf::accountd
