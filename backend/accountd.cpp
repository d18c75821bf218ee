/*
 * Answers the account service's requests: logins, password changes, run start and end, and each
 * user's stored files. handle_streamed routes a request by its path; admit counts it and, for
 * per-user paths, checks the session token under mutex_. File work then runs without that lock, on
 * the account's shared UserFiles, whose own mutex keeps quota sums, renames and wipes in step.
 * accounts_ holds the records by user id; by_email_, by_token_hash_ and demo_sessions_ lead to it
 * and must change with it. Accounts with a run under way are also written to a file for the
 * operation server.
 */
#include "backend/accountd.h"
#include "backend/rpcremote.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include "backend/local.h"
#include "backend/users_file.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/tempdir.h"
#include "frame/settings.h"
#include "frame/out_of_memory.h"

namespace vgf::accountd {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

logging::Logger& logger() { return logging::get_logger("syntaria.accountd"); }

// Two digits a byte, high half first: 0x2f gives 2 and f. Lower case matters, because is_lower_hex
// and the checks built on it refuse capitals.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The text is twice nbytes long: random_hex(8) gives the 16 digits of a user id, random_hex(16) a
// 32-digit session token.
std::string random_hex(std::size_t nbytes) {
    std::vector<unsigned char> bytes(nbytes);
    system_random_bytes(bytes.data(), nbytes);
    return hex(bytes.data(), nbytes);
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EVP_Digest sets n to the digest's length, 32 for SHA-256, so hex reads only the filled part
    // of the larger buffer.
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        out_of_memory::throw_library_failure("SHA-256 failed");
    return hex(digest, n);
}

// Random bytes of a demo session's user id, which shows them in hexadecimal.
constexpr std::size_t kDemoIdBytes = 8;

// Compares in time that depends on the length only.
bool same_secret(std::string_view a, std::string_view b) {
    // The lengths come first because CRYPTO_memcmp reads a.size() bytes of both. Two empty texts
    // count as equal, so admit rules out an empty token itself.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// True for an empty text, so both callers check the length as well.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_md5_text(std::string_view text) { return text.size() == 32 && is_lower_hex(text); }

http::Response json_reply(int status, const ordered_json& body) {
    return {status, pyjson::dumps(body), {{"Content-Type", "application/json"}}};
}

std::string nonempty_header(const http::Request& request, std::string_view name) {
    return request.header(name).value_or("");
}

// "name" or "dir/name" of safe base names; nullopt otherwise.
std::optional<fs::path> remote_name(std::string_view text) {
    // Only the first slash splits: "a/b/c" leaves the name "b/c", which safe_base_name refuses for
    // its slash. A path thus has at most two parts, neither of them empty or "..".
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        if (!safe_base_name(text)) return std::nullopt;
        return fs::path(std::string(text));
    }
    const std::string_view dir = text.substr(0, slash);
    const std::string_view name = text.substr(slash + 1);
    if (!safe_base_name(dir) || !safe_base_name(name)) return std::nullopt;
    return fs::path(std::string(dir)) / std::string(name);
}

// Opens `name`, relative, in the folder `folder` with `flags`, following a
// link in none of its parts; -1 (errno set) otherwise.
int open_in_folder(const std::string& folder, const fs::path& name, int flags) {
    // Goes down one part at a time, opening each relative to the folder just opened. O_NOFOLLOW on
    // a whole path would cover its last part only; this way it covers each part of `name`.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    const std::vector<fs::path> parts(name.begin(), name.end());
    // Without a last part, parts.back() below would be undefined.
    if (parts.empty()) {
        ::close(dir);
        errno = ENOENT;
        return -1;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, so openat's reason is saved before it and put back for the
        // caller, who tells a link from a missing file by it.
        const int err = errno;
        ::close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir = next;
    }
    const int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    errno = err;
    return fd;
}

// An upload's file: written under a temporary name in a folder held open (so
// that a link put in the folder's place later leads it nowhere), flushed and
// renamed into place on commit, removed otherwise.
class UploadFile {
public:
    // `dir` is the open folder (taken over), `folder` its name.
    UploadFile(int dir, const std::string& folder, const std::string& name)
        : dir_(dir), name_(name) {
        // O_EXCL makes a name in use fail with EEXIST, the one error that earns another try with a
        // new random name, up to 100 times.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temp_ = ".vgf-" + random_hex(8) + ".tmp";
            fd_ = ::openat(dir_, temp_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) {
            // No destructor runs for a constructor that throws, so the folder taken over is closed
            // here, after errno is saved.
            const int err = errno;
            ::close(dir_);
            throw_os_error(err, folder + "/" + name);
        }
        temp_path_ = (fs::path(folder) / temp_).string();
    }
    // The temporary name is removed through dir_, so dir_ is closed last. After a commit that name
    // is gone and only the folder is left to close.
    ~UploadFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlinkat(dir_, temp_.c_str(), 0);
        ::close(dir_);
    }
    // A copy would close the same descriptors and remove the same temporary file a second time.
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    void write_or_throw(std::string_view bytes) {
        if (const int err = write_all(fd_, bytes)) throw_os_error(err, temp_path_);
    }
    // Whether something else than a regular file stands at the name.
    bool name_taken_by_other() const {
        // The name itself is looked at, so a link counts as something else even when it leads to a
        // regular file. A missing name gives false: the upload may take it.
        struct stat st {};
        return ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
    }
    // Flushing comes before the rename, so the name never stands for bytes that are not on disk
    // yet. The rename replaces an older file in one step: a reader opens either the old file or
    // the new one.
    void commit() {
        int err = ::fsync(fd_) != 0 ? errno : 0;
        // The first error is the one reported. fd_ becomes -1 even when close fails, so that the
        // destructor does not close the number again.
        if (::close(fd_) != 0 && !err) err = errno;
        fd_ = -1;
        if (!err && ::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) err = errno;
        if (err) throw_os_error(err, temp_path_);
        committed_ = true;
    }
    const std::string& temp_path() const { return temp_path_; }

private:
    int dir_;
    int fd_ = -1;
    std::string name_, temp_, temp_path_;
    bool committed_ = false;
};

// Whether the open of a user's file failed for want of such a file: missing,
// a link on the way, something else than a folder or file.
bool no_such_file(const OSError& e) {
    // EINVAL is what ReplyFile::take raises for anything but a regular file; ELOOP and ENOTDIR
    // come from opening without following links. Other errors, such as EACCES, are not about the
    // name asked for and end as a 500 in handle_streamed.
    const int err = e.error_number();
    return err == ENOENT || err == ELOOP || err == ENOTDIR || err == EINVAL || err == ENXIO ||
           err == EISDIR;
}

// Printable in one log line.
std::string loggable(std::string_view text) {
    // Control characters, line breaks among them, become '?' and the text is cut at 200 bytes;
    // bytes from 0x80 up stay, so a UTF-8 character may be cut in two at the end.
    std::string out;
    for (unsigned char c : text.substr(0, 200)) out += c < 0x20 || c == 0x7f ? '?' : char(c);
    return out;
}

// Makes `dir` (mode 0700) unless it is a folder already; false when something
// else is in its place.
bool make_private_folder(const fs::path& dir) {
    // mkdir first and a look afterwards: a folder that somebody else makes in between is met as
    // EEXIST, not as a failure. An existing folder keeps its mode, and a link to a folder gives
    // false.
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) throw_os_error(errno, dir.string());
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder `mine` and the users' folder it is in; FileExistsError when
// something else stands at its name.
void make_user_folder(const std::string& mine) {
    // mkdir makes one level only, so the parent has to come first.
    make_private_folder(fs::path(mine).parent_path());
    if (!make_private_folder(mine)) throw FileExistsError(EEXIST, mine);
}

// Room for the multipart framing around an upload's bytes.
constexpr std::uint64_t kMultipartOverhead = std::uint64_t{1} << 20;

bool known_operation(std::string_view op) {
    for (std::string_view known : kOperations)
        if (known == op) return true;
    return false;
}

}  // namespace

http::Response error_reply(int status, const std::string& text) {
    return json_reply(status, ordered_json{{"error", text}});
}

// Accepts the prefix and 16 digits, the form email_login builds. Both take the length from
// kDemoIdBytes, so they stay in step.
bool is_demo_userid(std::string_view id) {
    if (!id.starts_with(kDemoUserPrefix)) return false;
    id.remove_prefix(kDemoUserPrefix.size());
    return id.size() == 2 * kDemoIdBytes && is_lower_hex(id);
}

// Refuses whatever could lead out of a folder: "..", ".", an empty name and slashes of both kinds.
// Dots inside a name are fine, as in "a..b", and so are bytes above 0x7f.
bool safe_base_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

// Not blocking: a name that turned into a pipe is refused, not waited on.
ReplyFile::ReplyFile(const std::string& path) : path_(path) {
    take(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

ReplyFile::ReplyFile(const std::string& folder, const std::string& name)
    : path_((fs::path(folder) / name).string()) {
    // Unlike the constructor from one path, which refuses a link in the last part only, this one
    // refuses it in each part of `name`.
    take(open_in_folder(folder, name, O_RDONLY | O_NONBLOCK));
}

// Takes over fd, or throws with the errno that the open left, so nothing may come between the open
// and this call. It runs inside a constructor: after a throw no destructor closes fd, hence the
// close by hand.
void ReplyFile::take(int fd) {
    fd_ = fd;
    if (fd_ < 0) throw_os_error(errno, path_);
    struct stat st {};
    // fstat asks the descriptor, not the name, so the file checked is the very one that is read
    // later.
    const int err = ::fstat(fd_, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        ::close(fd_);
        fd_ = -1;
        throw_os_error(err, path_);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

ReplyFile::~ReplyFile() {
    if (fd_ >= 0) ::close(fd_);
}

// pread may give less than asked, so it is repeated until n bytes are in or the file ends; a
// result below n means that the end was reached. It leaves the descriptor's position alone, so
// pieces may be read in any order.
std::size_t ReplyFile::read_at(std::uint64_t offset, char* buffer, std::size_t n) const {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, buffer + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw_os_error(errno, path_);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// accounts_ is still empty, so the operation server's file is written with its header alone. Only
// then do old demo folders go, as a token still listed there could make one again. Without
// users_root, the data folder is made on first use.
AccountService::AccountService(Options options) : options_(std::move(options)) {
    if (!options_.users_root.empty()) make_private_folder(options_.users_root);
    // Nobody's run is under way yet: the operation server takes no token of
    // an earlier service, and the folders of that one's demo sessions go.
    if (!options_.opserver_users.empty()) write_opserver_users();
    if (options_.users_root.empty()) return;
    if (const int removed = rpcremote::remove_ended_demo_folders(options_.users_root, options_.opserver_users))
        logger().info("removed " + std::to_string(removed) + " folders of demo sessions in " +
                      options_.users_root + " that an earlier run left");
}

// Rewrites the whole file from accounts_, so callers change the account first and, outside the
// constructor, hold mutex_. Only accounts with both a run and a token are listed. The text goes to
// a temporary file that is renamed over the old one: a reader sees one complete list or the other.
void AccountService::write_opserver_users() const {
    if (options_.opserver_users.empty()) return;
    std::string text = std::string(rpcremote::USERS_FILE_HEADER) + "\n";
    for (const auto& [userid, account] : accounts_)
        if (account.rpc_running && !account.token.empty())
            text += rpcremote::users_file_line(account.token, userid, userid, account.email,
                                               options_.quota_bytes) +
                    "\n";
    std::string tmp = options_.opserver_users + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, options_.opserver_users);
    // Locked before it takes the name, so that the file the name stands for
    // is always seen kept while the service lives.
    const bool written = ::flock(fd, LOCK_EX) == 0 && ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before rename can change errno; e below then takes the error of the step that failed.
    const int err = errno;
    if (!written || ::rename(tmp.c_str(), options_.opserver_users.c_str()) != 0) {
        const int e = written ? errno : err;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw_os_error(e, options_.opserver_users);
    }
    // The old descriptor, and the lock with it, goes once the new file has the name. The new one
    // stays open for the service's life, because closing it would release its lock.
    if (opserver_users_fd_ >= 0) ::close(opserver_users_fd_);
    opserver_users_fd_ = fd;
}

// Demo sessions end while this service still holds the operation server's file locked. datadir_ is
// set only for a folder this service made, so users_root is never removed here.
AccountService::~AccountService() {
    end_demo_sessions();
    if (opserver_users_fd_ >= 0) ::close(opserver_users_fd_);
    if (datadir_.empty()) return;
    std::error_code ec;
    fs::remove_all(datadir_, ec);
}

void AccountService::end_demo_sessions() noexcept {
    // Without users_root their folders go with the data folder.
    if (options_.users_root.empty()) return;
    // Paths are collected before the accounts are erased, because user_path needs the account. The
    // removal itself waits until mutex_ is free, and happens even when the operation server's file
    // could not be written.
    std::vector<std::string> folders;
    try {
        std::lock_guard lock(mutex_);
        if (demo_sessions_.empty()) return;
        for (const std::string& userid : demo_sessions_) {
            const auto it = accounts_.find(userid);
            if (it == accounts_.end()) continue;
            folders.push_back(user_path(it->second));
            by_token_hash_.erase(sha256_hex(it->second.token));
            accounts_.erase(it);
        }
        demo_sessions_.clear();
        // First at the operation server, so that no call of theirs makes a
        // folder again.
        write_opserver_users();
    } catch (const std::exception& e) {
        logger().warning("the end of the demo sessions was not written to " + options_.opserver_users + ": " +
                         e.what());
    }
    // A tool of theirs that writes meanwhile may keep one from going at once.
    for (const std::string& folder : folders)
        for (int attempt = 0; attempt < 3 && !remove_tree(folder); ++attempt) {
        }
}

std::string AccountService::datadir() const {
    std::lock_guard lock(mutex_);
    return datadir_;
}

// Called with mutex_ held. mkdtemp writes the real name into pattern and gives the folder mode
// 0700; datadir_ is set only after it succeeds, so a failed call can be repeated.
std::string AccountService::ensure_datadir() {
    if (!datadir_.empty()) return datadir_;
    const std::string parent =
        options_.parent_dir.empty() ? gettempdir() : options_.parent_dir;
    std::string pattern = parent + "/vgf-accountd-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw_os_error(errno, parent);
    datadir_ = pattern;
    logger().debug("data folder " + datadir_);
    return datadir_;
}

// Makes nothing on disk. "" means that no data folder exists yet: download and crc32 then answer
// 404, stored_bytes counts 0 and wipe has nothing to do.
std::string AccountService::user_path(const Account& account) const {
    if (!options_.users_root.empty()) return (fs::path(options_.users_root) / account.userid).string();
    if (datadir_.empty()) return {};
    return (fs::path(datadir_) / "users" / account.userid).string();
}

// Makes the data folder when needed, but not the user's own folder, which upload makes with
// make_user_folder. Needs mutex_, as datadir_ may be set.
std::string AccountService::user_folder(const Account& account) {
    if (options_.users_root.empty()) ensure_datadir();
    return user_path(account);
}

Clock::time_point AccountService::now() const {
    return options_.clock ? options_.clock() : Clock::now();
}

// A known e-mail gets the new digest and keeps its user id; a new one gets a random id. The
// account lives in memory only, no users file is written.
std::string AccountService::add_user(const std::string& email, const std::string& password_md5) {
    if (email.empty()) throw ValueError("an account needs an e-mail");
    if (!is_md5_text(password_md5))
        throw ValueError("a password digest is 32 lower-case hexadecimal digits");
    if (email == settings::STOCK_DEMO_USER)
        throw ValueError("the demo account is built in");
    std::lock_guard lock(mutex_);
    if (auto it = by_email_.find(email); it != by_email_.end()) {
        accounts_[it->second].md5 = password_md5;
        return it->second;
    }
    std::string userid;
    // Drawn again while taken: two accounts with one id would share a folder.
    do userid = "u" + random_hex(8);
    while (accounts_.count(userid));
    accounts_[userid] = Account{email, password_md5, userid, "", false, false};
    by_email_[email] = userid;
    return userid;
}

void AccountService::load_users_file(const std::string& path) {
    // Like a private key: refused when others than its owner may read or write it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
    // 077 covers the rights of group and others: mode 0640 leaves 040 and is refused, 0600 leaves
    // 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw ValueError("the users file " + path + " is open to other users (mode " + mode +
                         "); make it private with: chmod 600 " + path);
    }
    if (const int removed = remove_stale_copies(path); removed > 0)
        logger().info("removed " + std::to_string(removed) + " temporary copies of the users file " + path +
                      " that an earlier run left");
    struct Entry {
        std::string email, md5, userid;
        int number = 0;
    };
    std::istringstream in(read_file_contents(path));
    std::vector<Entry> entries;
    std::string line;
    // number also counts the lines that are skipped, so a message names the line as an editor
    // shows it.
    for (int number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> fields = line_fields(line);
        if (!account_line(fields)) continue;
        if (fields.size() < 2 || fields.size() > 3 || !is_md5_text(fields[1]) ||
            fields[0] == settings::STOCK_DEMO_USER || (fields.size() == 3 && !valid_userid(fields[2])))
            throw ValueError(path + ", line " + std::to_string(number) +
                             ": expected an e-mail, a 32-digit lower-case MD5 digest and "
                             "optionally a user id");
        // A line without a user id gets an empty third field, which the loops below take as an id
        // still to be found.
        fields.resize(3);
        entries.push_back({fields[0], fields[1], fields[2], number});
    }
    auto bad_line = [&path](int number, const std::string& why) {
        return ValueError(path + ", line " + std::to_string(number) + ": " + why);
    };
    std::lock_guard lock(mutex_);
    // Every account's id first; all or nothing: a bad line adds no account.
    std::map<std::string, std::string> owner_of_id;  // user id to e-mail
    // Ids already in memory count too, so that no line can take the id, and thereby the folder, of
    // another account.
    for (const auto& [userid, account] : accounts_) owner_of_id[userid] = account.email;
    std::set<std::string> emails;
    bool assigned = false;
    for (Entry& entry : entries) {
        if (!emails.insert(entry.email).second)
            throw bad_line(entry.number, "the e-mail of an earlier line");
        const auto known = by_email_.find(entry.email);
        if (known != by_email_.end() && !entry.userid.empty() && entry.userid != known->second)
            throw bad_line(entry.number, "the account has another user id");
        if (known != by_email_.end() && entry.userid.empty()) {
            entry.userid = known->second;
            assigned = true;
        }
        if (entry.userid.empty()) continue;
        // emplace does not overwrite: fresh is false when the id has an owner already, which is
        // fine only for the same e-mail, as when a file is loaded twice.
        const auto [it, fresh] = owner_of_id.emplace(entry.userid, entry.email);
        if (!fresh && it->second != entry.email)
            throw bad_line(entry.number, "the user id of another account");
    }
    // A pass of its own, once every id written in the file is known: an id drawn earlier could
    // clash with one on a later line.
    for (Entry& entry : entries) {
        if (!entry.userid.empty()) continue;
        do entry.userid = "u" + random_hex(8);
        while (owner_of_id.count(entry.userid));
        owner_of_id.emplace(entry.userid, entry.email);
        assigned = true;
    }
    // The new ids are kept before any account can be used.
    if (assigned) {
        // An id drawn anew at each start would part users from their folders under users_root. The
        // file's lock is a temporary that lasts until store_accounts returns; a failure throws
        // before accounts_ has changed.
        std::map<std::string, std::pair<std::string, std::string>> lines;
        for (const Entry& entry : entries) lines[entry.email] = {entry.md5, entry.userid};
        store_accounts(UsersFileLock(path, kUsersFileWait), lines);
    }
    for (const Entry& entry : entries) {
        if (by_email_.count(entry.email)) {
            accounts_[entry.userid].md5 = entry.md5;
            continue;
        }
        accounts_[entry.userid] = Account{entry.email, entry.md5, entry.userid, "", false, false};
        by_email_[entry.email] = entry.userid;
    }
    // Password changes are written to this file from now on; after several loads, to the last one.
    users_file_ = path;
}

// The next `times` requests of the operation get `status`, counted down in admit before
// credentials are looked at. A second call for the same operation replaces the first.
void AccountService::inject_status(std::string_view operation, int status, int times) {
    if (!known_operation(operation))
        throw ValueError("unknown operation '" + std::string(operation) + "'");
    std::lock_guard lock(mutex_);
    injected_[std::string(operation)] = Injected{status, times};
}

// Refused requests count too, since admit counts before it checks; those answered 404 or 405 while
// routing do not.
int64_t AccountService::requests(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(operation);
    return it == counts_.end() ? 0 : it->second;
}

http::Pairs AccountService::last_headers(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    auto it = last_headers_.find(operation);
    return it == last_headers_.end() ? http::Pairs{} : it->second;
}

bool AccountService::password_matches(const std::string& email,
                                      const std::string& password_md5) const {
    std::lock_guard lock(mutex_);
    auto it = by_email_.find(email);
    return it != by_email_.end() && same_secret(accounts_.at(it->second).md5, password_md5);
}

// Called with mutex_ held, and the pointer may be used only as long as it is.
AccountService::Account* AccountService::by_token(const std::string& token) {
    if (token.empty()) return nullptr;
    auto it = by_token_hash_.find(sha256_hex(token));
    if (it == by_token_hash_.end()) return nullptr;
    auto acc = accounts_.find(it->second);
    return acc == accounts_.end() ? nullptr : &acc->second;
}

http::Response AccountService::handle(const http::Request& request) {
    // The bytes of the one part, as a body read in one piece.
    const BodyReader in_memory = [&request](const UploadSink& sink) {
        // With no file the body counts as complete but empty, and upload answers that a part named
        // file is required.
        if (!request.file) return true;
        return sink.part(request.file->field, request.file->filename) &&
               sink.data(request.file->content.data(), request.file->content.size());
    };
    return handle_streamed(request, in_memory);
}

// Routing takes no lock and reads no body: unknown paths get 404 and wrong methods 405 before any
// counter moves. reply_file, when given, receives a download's open file in place of content in
// the reply; an empty peer means a call in process.
http::Response AccountService::handle_streamed(const http::Request& request,
                                               const BodyReader& read_body,
                                               std::shared_ptr<ReplyFile>* reply_file,
                                               const std::string& peer) {
    std::string path;
    try {
        path = request.path();
    } catch (const PyError&) {
        return error_reply(400, "bad request URL");
    }

    // Route: the operation and, for per-user paths, the user id.
    std::string_view rest = path;
    std::string op;
    std::string userid;
    const std::string_view prefix = http::API_VERSION;
    if (rest.substr(0, prefix.size()) == prefix) {
        rest.remove_prefix(prefix.size());
        if (rest == "/login") {
            // One path serves two operations: either digest header makes it a password change, so
            // a request with just one of them is not taken for a login.
            op = request.header("oldmd5") || request.header("newmd5") ? "chpasswd" : "login";
        } else if (rest == "/ping" || rest == "/htmlreport") {
            op = std::string(rest.substr(1));
        } else if (rest.substr(0, 7) == "/users/") {
            // "/users/u1/crc32" leaves "u1/crc32": the id before the first slash, the operation
            // after it. An empty id or text behind the operation leaves op empty and ends in 404.
            rest.remove_prefix(7);
            const std::size_t slash = rest.find('/');
            if (slash != std::string_view::npos && slash > 0) {
                const std::string_view name = rest.substr(slash + 1);
                if (name == "upload" || name == "download" || name == "crc32" ||
                    name == "startrpc" || name == "terminate" || name == "wipe") {
                    op = std::string(name);
                    userid = std::string(rest.substr(0, slash));
                }
            }
        }
    }
    if (op.empty()) {
        logger().debug(request.method + " " + path + " -> 404");
        return error_reply(404, "not found");
    }
    const std::string wanted_method = op == "upload" ? "POST" : "GET";
    if (request.method != wanted_method) {
        logger().debug(request.method + " " + path + " -> 405");
        http::Response reply = error_reply(405, "method not allowed");
        reply.headers.emplace_back("Allow", wanted_method);
        return reply;
    }

    http::Response reply;
    try {
        reply = op == "upload" ? upload(request, userid, read_body)
                               : answer(request, op, userid, reply_file, peer);
    } catch (const std::exception& e) {
        // In process, memory running out ends the program's run as anywhere else.
        if (peer.empty() && out_of_memory::memory_failure_under_way()) throw;
        // The client is told only that the service failed; the exception's text goes to the log.
        logger().log_exception(logging::ERROR, request.method + " " + path + " failed", e);
        reply = error_reply(500, "the service failed");
    }
    logger().debug(request.method + " " + path + " -> " + std::to_string(reply.status));
    return reply;
}

// Admission and run control happen under mutex_, file and password work after it. account points
// into accounts_, where another request may erase it once the lock is gone, so the path and the
// UserFiles pointer are copied out first.
http::Response AccountService::answer(const http::Request& request, const std::string& op,
                                      const std::string& userid,
                                      std::shared_ptr<ReplyFile>* reply_file,
                                      const std::string& peer) {
    std::unique_lock lock(mutex_);
    Account* account = nullptr;
    PasswordChange change;
    std::optional<http::Response> reply = admit(request, op, userid, peer, account, &change);
    if (!reply && (op == "startrpc" || op == "terminate")) reply = run_control(op, *account);
    // chpasswd comes in here even without a reply: then change is filled in and keep_password
    // carries it out.
    if (reply || op == "chpasswd") {
        const bool after = !dropped_folders_.empty() || !pending_log_.empty();
        lock.unlock();
        if (after) finish_outside_lock();
        return reply ? std::move(*reply) : keep_password(change);
    }
    const std::string mine = user_path(*account);
    const std::shared_ptr<UserFiles> files = account->files;
    lock.unlock();
    // The file work, outside the lock: other users' requests go on meanwhile.
    if (options_.before_file_work) options_.before_file_work(op);
    if (op == "download") return download(request, mine, reply_file);
    if (op == "crc32") return crc32(request, mine);
    return wipe(mine, *files);
}

// The swaps empty both lists in one short hold of the lock. Log lines and the removal of folder
// trees can take long and would otherwise stop other requests.
void AccountService::finish_outside_lock() {
    std::vector<std::string> folders, lines;
    {
        std::lock_guard lock(mutex_);
        folders.swap(dropped_folders_);
        lines.swap(pending_log_);
    }
    for (const std::string& line : lines) logger().info(line);
    for (const std::string& folder : folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

// Called with mutex_ held. An empty result means go on: account is set for a per-user operation,
// *change for chpasswd, which therefore needs a non-null change.
std::optional<http::Response> AccountService::admit(const http::Request& request,
                                                    const std::string& op,
                                                    const std::string& userid,
                                                    const std::string& peer, Account*& account,
                                                    PasswordChange* change) {
    ++counts_[op];
    last_headers_[op] = request.headers;
    if (auto it = injected_.find(op); it != injected_.end() && it->second.times > 0) {
        --it->second.times;
        const int status = it->second.status;
        return error_reply(status, status == 529 ? "service full" : "refused");
    }
    if (op == "login") return login(request, peer);
    if (op == "chpasswd") return change_password(request, peer, *change);
    if (op == "ping" || op == "htmlreport") return json_reply(200, ordered_json{{"status", "ok"}});

    auto it = accounts_.find(userid);
    const std::string token = nonempty_header(request, "token");
    // The empty check must stay: a request without a token would otherwise equal the empty token
    // of an account that has no session. All three cases share one reply, so it does not tell
    // whether the id exists.
    if (it == accounts_.end() || it->second.token.empty() || !same_secret(token, it->second.token))
        return error_reply(401, "not authorised");
    account = &it->second;
    account->last_active = now();
    return std::nullopt;
}

// E-mail and digest go before a token: once either header is there, the token is not looked at. A
// malformed digest gets 400 and is not counted as a failed login.
http::Response AccountService::login(const http::Request& request, const std::string& peer) {
    const std::string email = nonempty_header(request, "login");
    const std::string md5 = nonempty_header(request, "hash");
    if (request.header("login") || request.header("hash")) {
        if (email.empty() || md5.empty()) return error_reply(400, "login and hash are both required");
        if (!is_md5_text(md5)) return error_reply(400, "hash is not a password digest");
        return email_login(email, md5, peer);
    }
    const std::string token = nonempty_header(request, "token");
    if (!token.empty()) return token_login(token);
    return error_reply(400, "no credentials");
}

// Called with mutex_ held. The hold is asked for before any digest is compared, so a held login
// gets 429 whatever its password. An unknown e-mail and a wrong password both end in refuse, with
// the same reply.
http::Response AccountService::email_login(const std::string& email, const std::string& md5,
                                           const std::string& peer) {
    if (auto reply = held_back(email, peer)) return std::move(*reply);
    auto refuse = [&] {
        count_failed_login(email, peer);
        return error_reply(401, "invalid credentials");
    };
    if (email == settings::STOCK_DEMO_USER) {
        if (!options_.demo_enabled || !same_secret(md5, settings::STOCK_DEMO_USER_MD5))
            return refuse();
        // A live session is never dropped for a new one.
        if (demo_sessions_.size() >= kMaxDemoSessions && !drop_idle_demo_session())
            return error_reply(529, "demo account full: " + std::to_string(kMaxDemoSessions) +
                                        " demo sessions are in use; try again later");
        // Every demo login is a session of its own, with its own folder.
        Account session;
        session.email = email;
        session.demo = true;
        do session.userid = std::string(kDemoUserPrefix) + random_hex(kDemoIdBytes);
        while (accounts_.count(session.userid));
        session.token = random_hex(16);
        session.last_active = now();
        // Both lines read session, so they come before it is moved into accounts_.
        by_token_hash_[sha256_hex(session.token)] = session.userid;
        demo_sessions_.insert(session.userid);
        const Account& stored = accounts_[session.userid] = std::move(session);
        return accepted_login(stored);
    }
    auto it = by_email_.find(email);
    if (it == by_email_.end()) return refuse();
    Account& account = accounts_.at(it->second);
    if (!same_secret(md5, account.md5)) return refuse();
    right_login(account, peer);
    // One session token per account: key files of earlier logins stay valid.
    if (account.token.empty()) {
        account.token = random_hex(16);
        by_token_hash_[sha256_hex(account.token)] = account.userid;
    }
    account.last_active = now();
    return accepted_login(account);
}

// Erasing and appending moves peer to the end, so the front is the address unused for longest.
// With room for three, a b c becomes b c a after a login from a, then c a d after one from d.
void AccountService::right_login(Account& account, const std::string& peer) {
    holds_.right_login(account.email, peer);
    auto& known = account.known_addresses;
    std::erase(known, peer);
    if (known.size() >= kKnownAddresses) known.erase(known.begin());
    known.push_back(peer);
}

// The demo account has no entry in by_email_ and would come out as unknown, so it is tested first.
LoginHolds::Kind AccountService::kind_of(const std::string& email) const {
    if (email == settings::STOCK_DEMO_USER) return LoginHolds::Kind::demo;
    return by_email_.count(email) ? LoginHolds::Kind::registered : LoginHolds::Kind::unknown;
}

bool AccountService::logged_in_from(const std::string& email, const std::string& peer) const {
    auto it = by_email_.find(email);
    if (it == by_email_.end()) return false;
    const auto& known = accounts_.at(it->second).known_addresses;
    return std::find(known.begin(), known.end(), peer) != known.end();
}

std::optional<http::Response> AccountService::held_back(const std::string& email,
                                                        const std::string& peer) {
    const int64_t wait = holds_.held_for(email, kind_of(email), peer, logged_in_from(email, peer), now());
    if (wait == 0) return std::nullopt;
    logger().debug("login of " + loggable(email) + " from " +
                   (peer.empty() ? "in process" : loggable(peer)) + " held back for " +
                   std::to_string(wait) + " s");
    http::Response reply = error_reply(429, "too many failed logins; try again in " +
                                                std::to_string(wait) + " s");
    reply.headers.emplace_back("Retry-After", std::to_string(wait));
    return reply;
}

// Put on pending_log_ because mutex_ is held here; finish_outside_lock writes the line once it is
// free.
void AccountService::count_failed_login(const std::string& email, const std::string& peer, const char* what) {
    const std::string counts = holds_.fail(email, kind_of(email), peer, now());
    pending_log_.push_back(std::string("failed ") + what + " of " + loggable(email) + " from " +
                           (peer.empty() ? "in process" : loggable(peer)) + ": " + counts);
}

http::Response AccountService::token_login(const std::string& token) {
    Account* account = by_token(token);
    if (!account) return error_reply(401, "unknown token");
    account->last_active = now();
    return accepted_login(*account);
}

http::Response AccountService::accepted_login(const Account& account) const {
    http::KeyValues key{account.userid, account.token, options_.key_server, options_.key_port};
    return json_reply(200, ordered_json{{"userid", account.userid},
                                        {"token", account.token},
                                        {"key", http::format_key(key)},
                                        {"quota", options_.quota_bytes}});
}

// Looks for the longest idle session without a run. If even that one has been idle for less than
// kDemoSessionIdle, no other qualifies; false then makes email_login answer 529.
bool AccountService::drop_idle_demo_session() {
    auto idlest = accounts_.end();
    for (const std::string& userid : demo_sessions_) {
        auto it = accounts_.find(userid);
        // A session with a run under way is live, however long its build
        // keeps it away from this service.
        if (it != accounts_.end() && !it->second.rpc_running &&
            (idlest == accounts_.end() || it->second.last_active < idlest->second.last_active))
            idlest = it;
    }
    if (idlest == accounts_.end() || now() - idlest->second.last_active < kDemoSessionIdle)
        return false;
    const Account& gone = idlest->second;
    // gone refers to the entry itself, so its token, path and id are used before accounts_ drops
    // it. The folder is only noted here and removed once mutex_ is free.
    by_token_hash_.erase(sha256_hex(gone.token));
    if (const std::string folder = user_path(gone); !folder.empty())
        dropped_folders_.push_back(folder);
    demo_sessions_.erase(gone.userid);
    accounts_.erase(idlest);
    return true;
}

// Checks only; keep_password makes the change after mutex_ is released. oldmd5 travels along in
// change, so that it can see whether the password is still the one proved here.
std::optional<http::Response> AccountService::change_password(const http::Request& request,
                                                              const std::string& peer, PasswordChange& change) {
    Account* account = by_token(nonempty_header(request, "token"));
    if (!account) return error_reply(401, "not authorised");
    if (account->demo) return error_reply(403, "the demo account's password cannot be changed");
    const std::string oldmd5 = nonempty_header(request, "oldmd5");
    const std::string newmd5 = nonempty_header(request, "newmd5");
    if (!is_md5_text(oldmd5) || !is_md5_text(newmd5))
        return error_reply(422, "oldmd5 and newmd5 must be password digests");
    // The old password is guessed as a login's would be.
    if (auto reply = held_back(account->email, peer)) return reply;
    if (!same_secret(oldmd5, account->md5)) {
        count_failed_login(account->email, peer, "password change");
        return error_reply(400, "old password does not match");
    }
    holds_.right_login(account->email, peer);
    change = {account->userid, account->email, oldmd5, newmd5, users_file_};
    return std::nullopt;
}

// Runs with mutex_ free. The order is fixed: lock the users file, compare under mutex_, write the
// file, change memory. Memory comes last, so a failed write leaves the old password in force.
http::Response AccountService::keep_password(const PasswordChange& change) {
    // Kept before it is answered; a failed write changes nothing. The file's
    // lock is awaited without the service's: other requests go on meanwhile.
    std::optional<UsersFileLock> file;
    // A users file that cannot be written is one line in the log, as the
    // other failures are.
    const auto not_written = [&change](const OSError& e) {
        logger().error("password change of " + loggable(change.email) + " not made: the users file " +
                       change.users_file + " was not written: " + e.what());
        return error_reply(500, "the service failed");
    };
    if (!change.users_file.empty()) {
        // It waits for the lock only while few other changes do (see
        // kWaitingChanges), and is refused at once otherwise.
        struct WaitingChange {
            AccountService& service;
            const std::string& userid;
            // Set only when this change has a place in waiting_changes_; a refused one must not
            // give up the place of another change of the same user.
            bool waits = false;
            bool take() {
                // Test and insert share one hold of the lock, so two changes at once cannot both
                // take the last place.
                std::lock_guard lock(service.mutex_);
                auto& waiting = service.waiting_changes_;
                if (waiting.size() >= kWaitingChanges || waiting.count(userid) >= kWaitingChangesPerAccount)
                    return false;
                waiting.insert(userid);
                return waits = true;
            }
            ~WaitingChange() {
                if (!waits) return;
                std::lock_guard lock(service.mutex_);
                // Erasing by iterator gives up one place; erasing by user id would give up each
                // place the user holds.
                service.waiting_changes_.erase(service.waiting_changes_.find(userid));
            }
        } waiting{*this, change.userid};
        try {
            file.emplace(change.users_file, options_.users_file_wait, [&waiting] { return waiting.take(); });
        } catch (const UsersFileBusy& e) {
            // Rounded up and at least 1: a wait of 1500 ms is told as 2 s and one of 0 as 1 s, so
            // the client never hears 0.
            const auto wait = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(options_.users_file_wait).count());
            logger().warning("password change of " + loggable(change.email) + " not made: " + e.what());
            http::Response reply =
                error_reply(503, "the users file is locked by someone else; try again in " + std::to_string(wait) + " s");
            reply.headers.emplace_back("Retry-After", std::to_string(wait));
            return reply;
        } catch (const OSError& e) {
            return not_written(e);
        }
    }
    // Another change of the account, made while this one waited, changed the
    // password this one was asked to replace.
    std::unique_lock lock(mutex_);
    auto it = accounts_.find(change.userid);
    if (it == accounts_.end() || !same_secret(change.oldmd5, it->second.md5))
        return error_reply(409, "the password was changed meanwhile; it was not changed again");
    // Without a users file the lock stays held from the comparison on and only memory changes.
    if (file) {
        // No other change comes between: each holds the file's lock.
        lock.unlock();
        try {
            if (!store_accounts(*file, {{change.email, {change.newmd5, change.userid}}}))
                return error_reply(409, "the account is no longer in the users file; the password was not changed");
        } catch (const OSError& e) {
            return not_written(e);
        }
        lock.lock();
    }
    // Looked up again, since other requests could change accounts_ while the file was written.
    Account& account = accounts_.at(change.userid);
    account.md5 = change.newmd5;
    // Sessions of the old password end with it.
    end_session(account);
    return json_reply(200, ordered_json{{"status", "password changed"}});
}

// Called with mutex_ held. The hash is computed from the token, so its entry goes before the token
// is cleared.
void AccountService::end_session(Account& account) {
    if (account.token.empty()) return;
    by_token_hash_.erase(sha256_hex(account.token));
    account.token.clear();
    // The operation server no longer takes it either; a run under way still
    // counts until its terminate.
    if (account.rpc_running) write_opserver_users();
}

// Called with mutex_ held. terminate does not ask whether a run was under way, so a repeated one
// gets 200 as well.
http::Response AccountService::run_control(std::string_view op, Account& account) {
    if (op == "terminate") {
        account.rpc_running = false;
        write_opserver_users();
        return json_reply(200, ordered_json{{"status", "terminated"}});
    }
    // startrpc
    if (!options_.rpcport) return error_reply(503, "no operation server");
    // Two runs of a user would share one folder: the second waits for the
    // first's end (its terminate).
    if (account.rpc_running)
        return error_reply(409, "another run of this user is under way; wait for its end, or end "
                                "it with the TERMINATE command");
    // Set before the write, because write_opserver_users lists only accounts with this flag. If
    // the write fails it is taken back; otherwise the next startrpc would meet a 409 for a run
    // that never began.
    account.rpc_running = true;
    try {
        write_opserver_users();
    } catch (...) {
        account.rpc_running = false;
        throw;
    }
    return json_reply(200, ordered_json{{"rpcport", *options_.rpcport}});
}

// The body streams into a temporary file, with mutex_ held only for short looks at the account.
// Quota and name are checked when the file part begins and again at the end, just before the
// rename. temp and forget clear up however the call ends.
http::Response AccountService::upload(const http::Request& request, const std::string& userid,
                                      const BodyReader& read_body) {
    auto over_quota = [this](std::uint64_t stored) {
        return error_reply(507, "storage quota exceeded: a user may keep " +
                                    std::to_string(options_.quota_bytes) + " bytes, " +
                                    std::to_string(stored) +
                                    " are in use; the file was not stored");
    };
    std::string mine;
    std::shared_ptr<UserFiles> files;
    {
        std::lock_guard lock(mutex_);
        Account* account = nullptr;
        if (auto reply = admit(request, "upload", userid, "", account)) return std::move(*reply);
        mine = user_path(*account);
        files = account->files;
    }
    // The user's folder, the data folder made when missing; "" once the account
    // is gone (a dropped demo session keeps no files).
    auto folder_of_user = [&]() -> std::string {
        std::lock_guard lock(mutex_);
        auto it = accounts_.find(userid);
        // The pointer comparison tells this account from a later one that happens to have the same
        // id.
        if (it == accounts_.end() || it->second.files != files) return "";
        return user_folder(it->second);
    };
    const std::string dirname = request.query_value("dirname").value_or("");
    if (!dirname.empty() && !safe_base_name(dirname)) return error_reply(400, "bad folder name");
    if (options_.before_file_work) options_.before_file_work("upload");
    // A body far larger than the largest file, or than the quota, is refused unread.
    if (const auto length = request.header("Content-Length")) {
        // A quick refusal only: a missing or unreadable length passes, since the sink counts what
        // really arrives. The number must use up the whole header, so "12x" is not taken as 12.
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        if (ec == std::errc() && end == length->data() + length->size()) {
            if (n > options_.max_upload_bytes + kMultipartOverhead)
                return error_reply(413, "file too large");
            if (n > options_.quota_bytes + kMultipartOverhead) {
                std::lock_guard lock(files->mutex);
                return over_quota(stored_bytes(mine, *files, ""));
            }
        }
    }

    // The callbacks cannot answer the request themselves: they leave a reply or an exception here
    // and return false to stop the reading. No exception passes through the body reader.
    std::optional<http::Response> refusal;
    std::exception_ptr failure;
    std::unique_ptr<UploadFile> temp;
    // The temporary file leaves the quota's sight with this call, kept or not.
    struct Forget {
        UserFiles& files;
        std::string path;
        // Takes files.mutex itself. That works because the lock at the end of upload is declared
        // after forget and so is released before this runs.
        ~Forget() {
            if (path.empty()) return;
            std::lock_guard lock(files.mutex);
            files.uploads_under_way.erase(path);
        }
    } forget{*files, ""};
    fs::path target;
    bool seen = false;
    bool in_file = false;
    // size counts this upload's bytes, stored those of the user's other files; their sum is held
    // against the quota.
    std::uint64_t size = 0;
    std::uint64_t stored = 0;

    const UploadSink sink{
        [&](const std::string& field, const std::string& filename) {
            // Cleared for each part, so that the bytes of other parts are passed over by the data
            // callback.
            in_file = false;
            if (field != "file" || seen) return true;  // only the first part named file
            seen = true;
            if (!safe_base_name(filename)) {
                refusal = error_reply(400, "bad file name");
                return false;
            }
            try {
                mine = folder_of_user();
                if (mine.empty()) {
                    refusal = error_reply(401, "not authorised");
                    return false;
                }
                // Keeps a wipe or another upload of the user out while the folder and file are
                // made and the bytes summed. It is released before data arrives, so a slow body
                // blocks nobody.
                std::lock_guard lock(files->mutex);
                make_user_folder(mine);
                fs::path folder = mine;
                int dir = -1;
                if (dirname.empty()) {
                    dir = ::open(mine.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                } else {
                    folder /= dirname;
                    // Made where missing; opened without following a link.
                    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                        throw_os_error(errno, folder.string());
                    dir = open_in_folder(mine, dirname, O_RDONLY | O_DIRECTORY);
                    if (dir < 0 && (errno == ELOOP || errno == ENOTDIR)) {
                        refusal = error_reply(409, "not a folder: " + dirname);
                        return false;
                    }
                }
                if (dir < 0) throw_os_error(errno, folder.string());
                target = folder / filename;
                // temp owns dir from here on and closes it, also when its constructor throws.
                temp = std::make_unique<UploadFile>(dir, folder.string(), filename);
                if (temp->name_taken_by_other()) {
                    refusal = error_reply(409, "not a file: " + filename);
                    return false;
                }
                // The file to be replaced is left out: with a quota of 100 bytes and 60 stored, 30
                // of them in the old file, stored is 30 and the new file may have 70.
                stored = stored_bytes(mine, *files, target.string());
                forget.path = temp->temp_path();
                files->uploads_under_way.insert(forget.path);
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            in_file = true;
            return true;
        },
        [&](const char* data, std::size_t n) {
            if (!in_file) return true;
            // Counted and checked before the write, so the temporary file never grows past either
            // limit.
            size += n;
            if (size > options_.max_upload_bytes) {
                refusal = error_reply(413, "file too large");
                return false;
            }
            if (stored + size > options_.quota_bytes) {
                refusal = over_quota(stored);
                return false;
            }
            try {
                temp->write_or_throw({data, n});
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        }};
    const bool complete = read_body(sink);
    // A callback that stopped the reading can make the body incomplete too, so its exception or
    // refusal is looked at before complete.
    if (failure) std::rethrow_exception(failure);
    if (refusal) return std::move(*refusal);
    if (!complete) return error_reply(400, "the upload was cut short or malformed");
    if (!seen) return error_reply(400, "a multipart part named file is required");

    if (folder_of_user().empty()) return error_reply(401, "not authorised");
    std::lock_guard lock(files->mutex);
    // Other uploads of the user may have ended meanwhile.
    stored = stored_bytes(mine, *files, target.string());
    if (stored + size > options_.quota_bytes) return over_quota(stored);
    if (temp->name_taken_by_other())
        return error_reply(409, "not a file: " + target.filename().string());
    temp->commit();
    return json_reply(200, ordered_json{{"status", "ok"}});
}

// Called with files.mutex held. Links are not counted, and neither are `replaced` and unfinished
// uploads. Those are matched as text, so callers must build their paths from the same `mine`.
std::uint64_t AccountService::stored_bytes(const std::string& mine, const UserFiles& files,
                                           const std::string& replaced) {
    if (mine.empty()) return 0;
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(mine, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (path == replaced || files.uploads_under_way.count(path) ||
            ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

http::Response AccountService::download(const http::Request& request, const std::string& mine,
                                        std::shared_ptr<ReplyFile>* reply_file) {
    // A missing file value becomes "", which remote_name refuses: 400, not 404.
    const auto name = remote_name(request.query_value("file").value_or(""));
    if (!name) return error_reply(400, "bad file name");
    if (mine.empty()) return error_reply(404, "no such file");
    std::shared_ptr<ReplyFile> file;
    try {
        file = std::make_shared<ReplyFile>(mine, name->string());
    } catch (const OSError& e) {
        if (no_such_file(e)) return error_reply(404, "no such file");
        throw;
    }
    // The caller reads the file itself; the open descriptor goes on serving the same file even if
    // its name is replaced or removed meanwhile.
    if (reply_file) {
        *reply_file = std::move(file);
        return {200, "", {{"Content-Type", "application/octet-stream"}}};
    }
    // The file may have shrunk since it was opened, so the string is cut to the bytes really read.
    std::string content(static_cast<std::size_t>(file->size()), '\0');
    content.resize(file->read_at(0, content.data(), content.size()));
    return {200, std::move(content), {{"Content-Type", "application/octet-stream"}}};
}

http::Response AccountService::crc32(const http::Request& request, const std::string& mine) {
    const auto name = remote_name(request.query_value("file").value_or(""));
    if (!name) return error_reply(400, "bad file name");
    if (mine.empty()) return error_reply(404, "no such file");
    std::optional<ReplyFile> file;
    try {
        file.emplace(mine, name->string());
    } catch (const OSError& e) {
        if (no_such_file(e)) return error_reply(404, "no such file");
        throw;
    }
    // Reads the descriptor already opened and checked, not the name, so the sum belongs to that
    // very file.
    const std::optional<std::string> crc = local::fd_crc32(file->fd());
    if (!crc) throw_os_error(errno, file->path());
    return json_reply(200, ordered_json{{"crc32", *crc}});
}

// The user's folder goes too; the next upload makes it again. The lock keeps uploads from creating
// or renaming files during the removal.
http::Response AccountService::wipe(const std::string& mine, UserFiles& files) {
    if (!mine.empty()) {
        std::lock_guard lock(files.mutex);
        // Links in the folder go, never what they lead to.
        if (!remove_tree(mine)) throw_os_error(ENOTEMPTY, mine);
    }
    return json_reply(200, ordered_json{{"status", "wiped"}});
}

http::Response AccountService::handle_sunk(const http::Request& request) {
    // Bytes of a download's file read at a time for a caller that sinks them.
    constexpr std::size_t kSunkPiece = std::size_t{1} << 20;
    const BodyReader in_memory = [&request](const UploadSink& sink) {
        if (!request.file) return true;
        return sink.part(request.file->field, request.file->filename) &&
               sink.data(request.file->content.data(), request.file->content.size());
    };
    std::shared_ptr<ReplyFile> file;
    http::Response reply = handle_streamed(request, in_memory, &file);
    if (!file || reply.status != 200 || !request.body_sink) return reply;
    std::string piece;
    for (std::uint64_t offset = 0; offset < file->size();) {
        // At most 1 MiB at a time: a file of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSunkPiece, file->size() - offset)));
        piece.resize(file->read_at(offset, piece.data(), piece.size()));
        // If the file shrank, offset would stay below size() and the loop would never end.
        if (piece.empty()) throw http::NetworkError("the file was cut short while it was sent");
        request.body_sink(piece);
        offset += piece.size();
    }
    return reply;
}

namespace {
std::mutex process_service_mutex;
// Shared ownership lets a caller finish its work on a service that has been swapped out meanwhile.
std::shared_ptr<AccountService> process_service;
}  // namespace

// The lock spans the test and the making, so two first callers cannot end up with two services and
// separate accounts.
std::shared_ptr<AccountService> in_process_service() {
    std::lock_guard lock(process_service_mutex);
    if (!process_service) process_service = std::make_shared<AccountService>();
    return process_service;
}

// Sets the current service aside, so that in_process_service makes a new one on its next call.
// Nested objects must end in reverse order, as each puts back what it found.
ScopedInProcessService::ScopedInProcessService() {
    std::lock_guard lock(process_service_mutex);
    previous_ = std::move(process_service);
    process_service.reset();
}

ScopedInProcessService::~ScopedInProcessService() {
    // Declared outside the locked block: if this is the last reference, the service's destructor,
    // which removes folders, runs after the mutex is free.
    std::shared_ptr<AccountService> own;
    {
        std::lock_guard lock(process_service_mutex);
        own = std::exchange(process_service, std::move(previous_));
    }
}

}  // namespace vgf::accountd
