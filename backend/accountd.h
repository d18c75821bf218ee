// The account service of the cloud API ("/v0"), as this program's own
// stand-in: logins (session token, e-mail and password digest, the demo
// account), usage ping, HTML report, password change and, per user, upload,
// download, crc32, startrpc, terminate and wipe.
//
// One handler object serves both ways of reaching it: in process, through
// http::InProcessTransport (the default service of a run), and over HTTPS on
// loopback by the program vgf-accountd. Sessions live in memory; the accounts
// of a users file are kept in it (user ids and password changes); users' files
// live in a private data folder (mode 0700, unpredictable name) made on first
// need and removed with the object. File names in requests must be safe base
// names (a "dir/name" pair of them where the API allows a folder), opened
// without following a link in any of their parts.
//
// Every per-user request ("/v0/users/<userid>/...") must carry the user's
// session token in its "token" header; 401 otherwise. An upload goes to a
// temporary file in the user's folder as it arrives and is renamed into place
// when complete, within the user's storage quota. File work (upload, download,
// crc32, wipe) runs outside the service's lock, so one user's large files hold
// up no other user. Passwords are known only as their MD5 digests; no token,
// digest or key text is ever logged.
//
// Failed e-mail logins, and wrong old passwords of a password change, are
// logged (INFO: e-mail, address, counts) and held back (login_holds.h),
// answered 429 with Retry-After. So guessing is slowed without keeping the
// owner out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/login_holds.h"
#include "backend/transport.h"
#include "backend/users_file.h"

namespace vgf::accountd {

// Storage quota per user when none is set (the operation server's too).
inline constexpr std::uint64_t kDefaultQuotaBytes = std::uint64_t{1} << 30;
// Demo sessions kept at once; a demo login beyond it takes the place of the
// session idle longest among those with no run under way, if that one is idle
// past kDemoSessionIdle, and is refused (529, "demo account full") otherwise.
inline constexpr std::size_t kMaxDemoSessions = 1000;
// A demo session without a request for this long may be dropped, with its
// files, to make room for a new one.
inline constexpr std::chrono::hours kDemoSessionIdle{4};

// A demo session's user id, and so its folder's name: this prefix and 16
// lower-case hexadecimal digits. No account of a users file takes such an id.
inline constexpr std::string_view kDemoUserPrefix = "anonymous-";
bool is_demo_userid(std::string_view id);

// Password changes that may wait at once for the users file's lock that
// someone else holds, per account and in all; a further one is refused at
// once, as one whose wait ran out, so that waiting changes hold few workers.
inline constexpr std::size_t kWaitingChangesPerAccount = 1;
inline constexpr std::size_t kWaitingChanges = 8;

// Addresses remembered per account as ones it logged in from.
inline constexpr std::size_t kKnownAddresses = 16;

using Clock = std::chrono::steady_clock;

struct Options {
    // Folder in which the private data folder is made; empty: the system
    // temporary folder (TMPDIR, else /tmp).
    std::string parent_dir;
    // Written into the key text of a login reply when set; a key without them
    // keeps the client on the server and port it used.
    std::optional<std::string> key_server;
    std::optional<int64_t> key_port;
    // The operation-server port that startrpc reports; unset: startrpc is
    // answered 503 (no operation server here).
    std::optional<int64_t> rpcport;
    // Whether the built-in demo account (settings::STOCK_DEMO_USER) can log in.
    bool demo_enabled = true;
    // Largest upload accepted; larger ones are answered 413.
    std::size_t max_upload_bytes = std::size_t{1} << 30;
    // Most bytes a user may keep in their folder; an upload that would go past
    // it is answered 507 and nothing of it is kept.
    std::uint64_t quota_bytes = kDefaultQuotaBytes;
    // Shared with an operation server on this machine: the folder that holds
    // the users' folders (<users_root>/<userid>, kept when the service ends),
    // and the users file that the service keeps for that server (rewritten,
    // private, whenever a user's operation server is started or terminated;
    // tokens only as digests; locked, by a lock taken before each new file
    // takes its name, for as long as the service lives). Empty: the users'
    // folders stay in the private data folder and no users file is written.
    // Demo sessions live only in the service: with users_root, the folders of
    // demo sessions that an earlier service left there are removed at the
    // start, and the service's own go, with their tokens at the operation
    // server, when it ends.
    std::string users_root;
    std::string opserver_users;
    // The time of session activity; empty: Clock::now (tests set their own).
    std::function<Clock::time_point()> clock;
    // Called with the operation's name before the file work of a download,
    // crc32, wipe or upload, outside the service's lock (for tests).
    std::function<void(std::string_view operation)> before_file_work;
    // How long a password change waits for the users file's lock that someone
    // else holds (the service's other requests go on meanwhile); it is then
    // answered 503 and changes nothing (at once beyond kWaitingChanges).
    std::chrono::milliseconds users_file_wait{kUsersFileWait};
};

// Where the body of an upload goes, part by part: `part` at the start of each
// multipart part (its field name and file name), `data` with its bytes. Each
// returns false to stop the reading.
struct UploadSink {
    std::function<bool(const std::string& field, const std::string& filename)> part;
    std::function<bool(const char* data, std::size_t size)> data;
};
// Reads a request's multipart body into the sink; false when the body ended
// early, was malformed or the sink stopped it.
using BodyReader = std::function<bool(const UploadSink& sink)>;

// A file that a reply's body is read from, piece by piece. It is opened when
// the reply is made: what is sent is that file, whatever happens to its name.
class ReplyFile {
public:
    // Opens `path` for reading, not through a link; OSError otherwise.
    explicit ReplyFile(const std::string& path);
    // Opens `name` ("file" or "dir/file") in the folder `folder`, following a
    // link in none of its parts; OSError otherwise.
    ReplyFile(const std::string& folder, const std::string& name);
    ~ReplyFile();
    ReplyFile(const ReplyFile&) = delete;
    ReplyFile& operator=(const ReplyFile&) = delete;

    // Its size when it was opened: the length of the body.
    std::uint64_t size() const { return size_; }
    // Up to `n` bytes from `offset`, fewer only at the end of the file; OSError
    // when it cannot be read.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) const;
    // The open file, its offset at the start until read, and its name.
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    void take(int fd);

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The operations as they are named for counting and injected statuses.
// "chpasswd" is the password change, which shares the "/login" path.
inline constexpr std::string_view kOperations[] = {
    "login", "chpasswd", "ping", "htmlreport", "upload", "download",
    "crc32", "startrpc", "terminate", "wipe"};

class AccountService : public http::RequestHandler {
public:
    explicit AccountService(Options options = {});
    // Ends the demo sessions (see Options::users_root) and removes the data
    // folder and everything in it.
    ~AccountService() override;
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // Answers one request; safe to call from several threads at once.
    // Replies carry a JSON object (a download: the file's bytes).
    http::Response handle(const http::Request& request) override;
    // As handle(); a download's file goes to the request's body sink as it is
    // read, never whole in memory.
    http::Response handle_sunk(const http::Request& request) override;

    // As handle(), for a request whose body is read by `read_body`, and only
    // once an upload is authorised: the file's bytes go to disk as they come,
    // so an upload is never held in memory. Other requests leave it unread.
    // With `reply_file`, a download's file is not read either: the reply has
    // no body and *reply_file is the open file to send as its body.
    // `peer` is the client's address (for holding back failed logins); empty
    // in process.
    http::Response handle_streamed(const http::Request& request, const BodyReader& read_body,
                                   std::shared_ptr<ReplyFile>* reply_file = nullptr,
                                   const std::string& peer = {});

    // Adds an account, or sets the digest of an existing one, and returns its
    // user id. ValueError for an empty e-mail, a digest that is not 32
    // lower-case hex digits, or the demo account's e-mail.
    std::string add_user(const std::string& email, const std::string& password_md5);

    // Adds the accounts of a users file: "EMAIL DIGEST [USERID]" per line,
    // blank lines and lines starting with "#" skipped. From then on the file
    // keeps those accounts: a line without a user id gets one, written back at
    // once, and a password change is written to it before it is answered
    // (always by replacing the whole file, which stays private, under a lock
    // on the folder of `path` and on that of the file a link names; a change
    // that cannot take them within users_file_wait is answered 503). The OSError of
    // the open or the write, ValueError naming the file when others than its
    // owner may read or write it, or ValueError naming the line number (never
    // the line) of a bad line (a user id must be 1 to 64 letters, digits, "-"
    // or "_", not start with "anonymous" and not be another account's).
    void load_users_file(const std::string& path);

    // The next `times` requests of `operation` (one of kOperations) are
    // answered with `status` and no other effect; 529 on "startrpc" is the
    // "service full" answer of the queue. ValueError for an unknown operation.
    void inject_status(std::string_view operation, int status, int times);

    // Requests seen for `operation` (injected answers and refusals included).
    int64_t requests(std::string_view operation) const;

    // Headers of the latest request of `operation`, as received, secrets
    // included: for tests that check what a client sent. Empty when none came.
    http::Pairs last_headers(std::string_view operation) const;

    // Whether `email` is an account whose digest is `password_md5`.
    bool password_matches(const std::string& email, const std::string& password_md5) const;

    // The private data folder; empty until a request needed it.
    std::string datadir() const;

private:
    // The file work of one user: uploads, wipes and the quota's sums run under
    // its lock, never under the service's.
    struct UserFiles {
        std::mutex mutex;
        // Temporary files of the uploads under way.
        std::set<std::string> uploads_under_way;
    };
    struct Account {
        std::string email;
        std::string md5;  // empty for demo sessions
        std::string userid;
        std::string token;
        bool demo = false;
        // From startrpc to terminate: a run of the user is under way, and
        // another startrpc is refused (409).
        bool rpc_running = false;
        Clock::time_point last_active{};
        std::shared_ptr<UserFiles> files = std::make_shared<UserFiles>();
        // Addresses of its latest right logins, the latest last.
        std::vector<std::string> known_addresses;
    };
    struct Injected {
        int status = 0;
        int times = 0;
    };
    // A password change whose old password matched: kept in the users file
    // (its lock awaited without the service's), then applied.
    struct PasswordChange {
        std::string userid, email, oldmd5, newmd5, users_file;
    };

    // Counts the request and answers it when it needs no user's folder: an
    // injected status, a login, ping or report, a refused token, a password
    // change refused. Otherwise nullopt and `account` is the user's, or, for a
    // password change, `change` is to be kept. Called with the lock held.
    std::optional<http::Response> admit(const http::Request& request, const std::string& op,
                                        const std::string& userid, const std::string& peer,
                                        Account*& account, PasswordChange* change = nullptr);
    http::Response answer(const http::Request& request, const std::string& op,
                          const std::string& userid, std::shared_ptr<ReplyFile>* reply_file,
                          const std::string& peer);
    http::Response login(const http::Request& request, const std::string& peer);
    http::Response email_login(const std::string& email, const std::string& md5,
                               const std::string& peer);
    // A right login of `account` from `peer`: the failures of the pair are
    // forgotten and the address remembered.
    void right_login(Account& account, const std::string& peer);
    bool logged_in_from(const std::string& email, const std::string& peer) const;
    // Whose e-mail `email` is, for the holds.
    LoginHolds::Kind kind_of(const std::string& email) const;
    // The 429 reply when logins of `email` from `peer` are held back.
    std::optional<http::Response> held_back(const std::string& email, const std::string& peer);
    // Counts and logs a failure of `email` from `peer`; `what` names it.
    void count_failed_login(const std::string& email, const std::string& peer, const char* what = "login");
    http::Response token_login(const std::string& token);
    std::optional<http::Response> change_password(const http::Request& request, const std::string& peer,
                                                  PasswordChange& change);
    // Keeps `change` in the users file and applies it; called without the lock.
    http::Response keep_password(const PasswordChange& change);
    http::Response run_control(std::string_view op, Account& account);
    http::Response upload(const http::Request& request, const std::string& userid,
                          const BodyReader& read_body);
    http::Response download(const http::Request& request, const std::string& mine,
                            std::shared_ptr<ReplyFile>* reply_file);
    http::Response crc32(const http::Request& request, const std::string& mine);
    http::Response wipe(const std::string& mine, UserFiles& files);

    http::Response accepted_login(const Account& account) const;
    Account* by_token(const std::string& token);
    std::string ensure_datadir();
    // Where the user's folder is, the data folder made when missing (the
    // user's folder itself is made by make_user_folder, outside the lock).
    std::string user_folder(const Account& account);
    // Where the user's folder is or would be; empty before the data folder exists.
    std::string user_path(const Account& account) const;
    // Bytes kept in the folder `mine`, leaving out `replaced` and the temporary
    // files of uploads under way. Called with files.mutex held.
    static std::uint64_t stored_bytes(const std::string& mine, const UserFiles& files,
                                      const std::string& replaced);
    Clock::time_point now() const;
    // Drops the demo session idle longest, of those with no run under way, when
    // it has been idle past kDemoSessionIdle; false when there is none such.
    bool drop_idle_demo_session();
    // Removes the folders of dropped sessions and writes the log lines kept
    // for after the lock; called without the lock.
    void finish_outside_lock();
    // Writes options_.opserver_users from the users whose server runs; the
    // new file is locked before it takes the name, and kept locked.
    void write_opserver_users() const;
    // Drops every demo session, at the operation server too, and removes its
    // folder under options_.users_root. Never throws.
    void end_demo_sessions() noexcept;
    // Ends the session of `account`: its token is refused from then on.
    void end_session(Account& account);

    Options options_;
    mutable std::mutex mutex_;
    std::string datadir_;
    // Keyed by user id.
    std::map<std::string, Account> accounts_;
    // E-mail to user id, for real accounts.
    std::map<std::string, std::string> by_email_;
    // SHA-256 of a session token (hex) to user id.
    std::map<std::string, std::string> by_token_hash_;
    // User ids of the demo sessions.
    std::set<std::string> demo_sessions_;
    // Folders of dropped sessions, to be removed outside the lock.
    std::vector<std::string> dropped_folders_;
    // Lines for the log (INFO), written outside the lock.
    std::vector<std::string> pending_log_;
    std::map<std::string, Injected, std::less<>> injected_;
    std::map<std::string, int64_t, std::less<>> counts_;
    std::map<std::string, http::Pairs, std::less<>> last_headers_;
    // The users file that keeps the accounts; empty: none.
    std::string users_file_;
    // User ids of the password changes waiting for its lock, one per change.
    std::multiset<std::string> waiting_changes_;
    LoginHolds holds_;
    // The open users file of the operation server, locked; -1 before the first.
    mutable int opserver_users_fd_ = -1;
};

// Whether `name` may name a file in a user's folder: not empty, not "." or
// "..", at most 255 bytes, no "/", "\\", control character or NUL.
bool safe_base_name(std::string_view name);

// A refusal as the service answers it: {"error": TEXT}.
http::Response error_reply(int status, const std::string& text);

// The service of this process, made on first use with default options (data
// folder under the system temporary folder, made only when a request needs it).
std::shared_ptr<AccountService> in_process_service();
// While it lives, in_process_service() answers a service of its own (made
// fresh on first use); at its end the one before comes back and its own goes
// (with its data folder, once nobody holds it).
class ScopedInProcessService {
public:
    ScopedInProcessService();
    ~ScopedInProcessService();
    ScopedInProcessService(const ScopedInProcessService&) = delete;
    ScopedInProcessService& operator=(const ScopedInProcessService&) = delete;

private:
    std::shared_ptr<AccountService> previous_;
};

}  // namespace vgf::accountd
