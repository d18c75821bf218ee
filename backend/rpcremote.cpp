/*
 * Carries the operation table over XML-RPC, at both ends. On the server a request body is parsed,
 * matched by name against the served entries and run; an error is written as a fault whose text
 * starts with its class, and calls refused for their token are counted per peer. A users file maps
 * tokens to accounts, and while an account service holds its lock, its lines also decide which
 * demo folders stay. On the client, RemoteService sends typed calls through a Transport and turns
 * two fault prefixes back into exceptions, so both ends depend on fault_text.
 */
#include "backend/rpcremote.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "backend/accountd.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/interrupt.h"
#include "pycompat/logging.h"
#include "frame/out_of_memory.h"

namespace vgf::rpcremote {

namespace {

using xmlrpc::Value;

using Handler = std::function<Value(const std::vector<Value>&)>;

// The served entries of the operation table, in its order.
const std::vector<std::pair<std::string, Handler>>& methods() {
    static const std::vector<std::pair<std::string, Handler>> table = [] {
        std::vector<std::pair<std::string, Handler>> out;
        ops::for_each([&](const auto& op) {
            if (!op.served) return;
            // Capturing op by reference is sound because for_each passes the namespace-level table
            // entries themselves, which outlive the handlers.
            out.emplace_back(op.name, [&op](const std::vector<Value>& params) {
                return ops::wire::serve(op, params);
            });
        });
        return out;
    }();
    return table;
}

// The client matches this text by prefix: with an empty message it gives "<class
// 'ModuleNotFoundError'>:", which is what RemoteService::exchange looks for.
std::string fault_text(const std::string& type, const std::string& message) {
    return "<class '" + type + "'>:" + message;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        out_of_memory::throw_library_failure("SHA-256 is not available");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        // High half first, so byte 0x3f becomes "3f" and the 32-byte digest becomes 64 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Compares without stopping at the first difference.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differing bits pile up in diff, so the loop runs to the end wherever the strings part; only
    // a length mismatch returns early.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The header of users files written before the quota column.
constexpr std::string_view kHeaderWithoutQuota = "token,userid,userdir,email,key";

std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline yields no field after a final comma, so it is added here: "a,b," gives "a", "b" and
    // "".
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

}  // namespace

const char* const USERS_FILE_HEADER = "token,userid,userdir,email,key,quota";

const std::vector<std::string>& method_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [name, run] : methods()) out.push_back(name);
        return out;
    }();
    return names;
}

namespace {

// dispatch; `refused_token` tells whether the call was refused for its token.
std::string answer_call(const std::string& body, bool& refused_token) {
    try {
        const xmlrpc::Call call = xmlrpc::read_call(body);
        for (const auto& [name, run] : methods())
            if (name == call.method) return xmlrpc::write_response(run(call.params));
        return xmlrpc::write_fault(
            1, fault_text("Exception", "method \"" + call.method + "\" is not supported"));
    } catch (const rpcserver::UnAuthorizedUserException& e) {
        // This handler stays ahead of the broader ones, which would write a fault but leave the
        // flag unset, and dispatch_from would then not count the refusal.
        refused_token = true;
        return xmlrpc::write_fault(1, fault_text(e.type_name(), e.message()));
    } catch (const PyError& e) {
        return xmlrpc::write_fault(1, fault_text(e.type_name(), e.message()));
    } catch (const ControlException&) {
        // Passed on ahead of the std::exception handler, so a control exception leaves the
        // dispatcher instead of becoming a reply.
        throw;
    } catch (const std::exception& e) {
        return xmlrpc::write_fault(1, fault_text("Exception", e.what()));
    }
}

}  // namespace

std::string dispatch(const std::string& body) {
    bool refused_token = false;
    return answer_call(body, refused_token);
}

FailureLimit::Rules token_failure_rules() {
    return {kFreeTokenFailuresPerAddress, accountd::kFirstLoginWait, accountd::kLongestLoginWait,
            accountd::kLoginFailureMemory};
}

HttpReply dispatch_from(const std::string& body, const std::string& peer, FailureLimit& refused) {
    // Taken before the call runs, so both the hold and the failure are judged by arrival time,
    // however long the answer takes.
    const auto now = FailureLimit::Clock::now();
    // A refused token does no work, so the call is answered first: calls that
    // need no token, and right tokens, go on from an address held back.
    bool refused_token = false;
    HttpReply reply{200, answer_call(body, refused_token), 0};
    if (!refused_token) return reply;
    // During a hold the 429 replaces the fault already written, and the return skips fail, so this
    // attempt adds nothing to the count.
    if (const int64_t wait = refused.held_for(peer, now))
        return {429, "too many calls with a refused token; try again in " + std::to_string(wait) + " s\n", wait};
    const int count = refused.fail(peer, now);
    logging::get_logger("syntaria.rpcserver")
        .warning("call with a refused token from " + peer + ": " + std::to_string(count) + " of the address");
    return reply;
}

// ---- users file ----

CsvUserDb::CsvUserDb(std::string dbfname, std::string usersdir)
    : dbfname_(std::move(dbfname)), usersdir_(std::move(usersdir)) {}

namespace {

// The users file named `path`, opened; OSError when it cannot be.
std::ifstream open_users_file(const std::string& path) {
    // Cleared first so that an old errno is not reported for this file; if the failed open sets
    // none, ENOENT stands in.
    errno = 0;
    std::ifstream in(path);
    if (!in) throw_os_error(errno ? errno : ENOENT, path);
    return in;
}

// The fields of each user's line of a users file, to `take` until it answers true.
void each_user_line(std::istream& in, const std::function<bool(const std::vector<std::string>&)>& take) {
    std::string line;
    while (std::getline(in, line)) {
        // getline strips only the newline. A carriage return left behind would stick to the last
        // field, and a quota of "500\r" would fail the number check in authenticate_token.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line == USERS_FILE_HEADER || line == kHeaderWithoutQuota) continue;
        const std::vector<std::string> f = split_csv_line(line);
        // Callers index f[0] to f[2] without checking, so a shorter line must never reach them.
        if (f.size() < 3 || f[0].empty()) continue;
        if (take(f)) return;
    }
}

}  // namespace

// Reads the file anew at each call, so a changed line counts from the next call on. The first
// matching line wins. A token that fails any check gets a record with just the token filled in,
// while a file that cannot be opened raises OSError.
rpcserver::UserRecord CsvUserDb::authenticate_token(const std::string& token) {
    rpcserver::UserRecord none;
    none.token = token;
    if (token.empty()) return none;
    std::ifstream in = open_users_file(dbfname_);
    const std::string digest = "sha256:" + sha256_hex(token);
    std::vector<std::string> f;  // the token's line
    each_user_line(in, [&](const std::vector<std::string>& fields) {
        // A digest column is matched by digest only: its text is no token.
        const bool match = fields[0].starts_with("sha256:") ? same_secret(fields[0], digest)
                                                            : same_secret(fields[0], token);
        // Copied because the fields belong to each_user_line and are gone once it moves on; an
        // empty f afterwards means no match.
        if (match) f = fields;
        return match;
    });
    if (f.empty()) return none;
    const std::string& userid = f[1];
    const std::string& userdir = f[2];
    // userdir becomes part of a path below, so both names are checked before any folder is made.
    if (!accountd::safe_base_name(userid) || !accountd::safe_base_name(userdir)) return none;
    rpcserver::UserRecord record;
    record.valid = true;
    record.token = token;
    record.userid = userid;
    record.userdir = usersdir_ + "/" + userdir;
    record.email = f.size() > 3 ? f[3] : "";
    record.key = f.size() > 4 ? f[4] : "";
    // Stands when the quota column is missing or empty, as in files with the older header.
    record.quota_bytes = accountd::kDefaultQuotaBytes;
    if (f.size() > 5 && !f[5].empty()) {
        std::uint64_t quota = 0;
        const char* end = f[5].data() + f[5].size();
        const auto [stop, ec] = std::from_chars(f[5].data(), end, quota);
        // The whole field must be a number that fits: "500" passes, while "500MB" stops at the M,
        // and "-1" or an overflowing value sets ec. A bad quota refuses the login rather than
        // falling back to the default.
        if (ec != std::errc() || stop != end) return none;
        record.quota_bytes = quota;
    }
    ::mkdir(usersdir_.c_str(), 0700);
    // EEXIST is the usual case after a first login. The result for the parent folder can go
    // unchecked, since without a parent this call fails too.
    if (::mkdir(record.userdir.c_str(), 0700) != 0 && errno != EEXIST)
        throw_os_error(errno, record.userdir);
    return record;
}

namespace {

// Whether an account service keeps the users file `path`: someone holds the
// lock on the file its name stands for. A file that went from under its name
// while it was looked at is looked at again.
bool kept_by_a_service(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_NONBLOCK keeps the open from hanging if the name stands for a FIFO.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        // A shared lock is refused while another process holds an exclusive one, yet several
        // checkers can take it at once. Closing the descriptor drops it again.
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            ::close(fd);
            return true;  // held, or not to be told: kept
        }
        struct stat held {}, named {};
        // If the file was replaced between open and flock, the free lock belongs to the old file
        // and says nothing about the new one. Only matching device and inode numbers make the
        // answer count.
        const bool same = ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                          held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        ::close(fd);
        if (same) return false;
    }
    // After 100 changing files the answer is "kept", which makes the caller read the list instead
    // of taking every demo folder as ended.
    return true;
}

}  // namespace

int remove_ended_demo_folders(const std::string& usersdir, const std::string& users_file) {
    // Stays empty when no service keeps the file, and then every demo folder counts as ended,
    // whatever the file lists.
    std::set<std::string> listed;
    if (!users_file.empty() && kept_by_a_service(users_file)) {
        try {
            std::ifstream in = open_users_file(users_file);
            each_user_line(in, [&](const std::vector<std::string>& f) {
                listed.insert(f[2]);
                // Answering false keeps the reading going, since all lines are needed here.
                return false;
            });
        } catch (const OSError&) {
            // Without the list, live folders cannot be told from ended ones, so nothing is
            // removed.
            return 0;
        }
    }
    const int dir_fd = ::open(usersdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR* dir = ::fdopendir(dir_fd);
    // On success the DIR owns dir_fd and closedir closes it; only on this failure must it be
    // closed by hand.
    if (!dir) {
        ::close(dir_fd);
        return 0;
    }
    // Names are collected first and removed after closedir, so the folder does not change while it
    // is being read.
    std::vector<std::string> ended;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        // A folder qualifies only if its name is a demo userid, it is not listed, it is a real
        // directory rather than a symbolic link, and it belongs to the effective user.
        if (accountd::is_demo_userid(name) && !listed.count(name) &&
            ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid())
            ended.push_back(name);
    }
    ::closedir(dir);
    int removed = 0;
    // Counts only the folders remove_tree reports as removed.
    for (const std::string& name : ended) removed += remove_tree(usersdir + "/" + name) ? 1 : 0;
    return removed;
}

std::string users_file_line(const std::string& token, const std::string& userid,
                            const std::string& userdir, const std::string& email,
                            std::optional<std::uint64_t> quota_bytes) {
    // The comma after email leaves the key column empty. Without a quota the line has five fields,
    // with one it has six, matching the order authenticate_token reads.
    std::string line = "sha256:" + sha256_hex(token) + "," + userid + "," + userdir + "," + email + ",";
    if (quota_bytes) line += "," + std::to_string(*quota_bytes);
    return line;
}

// ---- client ----

namespace {

class HttpsTransport : public Transport {
public:
    explicit HttpsTransport(std::string endpoint) : url_(std::move(endpoint) + RPC_PATH) {}
    std::string post(const std::string& document, std::optional<double> timeout) override {
        http::Request request;
        request.method = "POST";
        request.url = url_;
        request.headers = {{"Content-Type", "text/xml"}};
        request.body = document;
        request.max_reply = MAX_RPC_REPLY;
        request.timeout = timeout;
        const http::Response reply = http::CurlTransport().send(request);
        // Faults written by the dispatcher arrive with status 200 and pass through here; the 429
        // of dispatch_from ends as this error.
        if (reply.status != 200)
            throw OSError("ProtocolError for " + url_ + ": " + std::to_string(reply.status), 
                          std::source_location::current(), "ProtocolError");
        return reply.body;
    }

private:
    std::string url_;
};

}  // namespace

std::shared_ptr<Transport> https_transport(const std::string& endpoint) {
    return std::make_shared<HttpsTransport>(endpoint);
}

RemoteService::RemoteService(std::shared_ptr<Transport> transport, std::string endpoint)
    : transport_(std::move(transport)), endpoint_(std::move(endpoint)) {}

Value RemoteService::exchange(const std::string& method, const std::vector<Value>& params,
                              bool starts_tool) {
    // A call that starts a tool may run for long, so it is sent with no timeout value; the others
    // get NO_TOOL_TIMEOUT.
    const std::string reply =
        transport_->post(xmlrpc::write_call(method, params),
                         starts_tool ? std::nullopt : std::optional<double>(http::NO_TOOL_TIMEOUT));
    try {
        return xmlrpc::read_response(reply);
    } catch (const xmlrpc::Fault& f) {
        // A tool the server lacks is told apart as it is in local mode.
        static const std::string missing = fault_text("ModuleNotFoundError", "");
        // The prefix is cut off so that only the server's message remains: "<class
        // 'ModuleNotFoundError'>:abc" is raised with "abc".
        if (f.text().starts_with(missing))
            throw ModuleNotFoundError(f.text().substr(missing.size()));
        // No run can go on without its token.
        static const std::string refused = fault_text("UnAuthorizedUserException", "");
        if (f.text().starts_with(refused))
            throw ConnectionError("the operation server" + (endpoint_.empty() ? "" : " at " + endpoint_) +
                                  " no longer takes the run's login: the account service ended the run");
        // Any other fault reaches the caller as the Fault it is.
        throw;
    }
}

// Nothing tells the client when the tool ends, so it sleeps the full time and then asks the server
// once.
bool RemoteService::waitIdle(double max_seconds) {
    interrupt::sleep_for(max_seconds);
    return isBusy();
}

void RemoteService::invoke(ops::PendingCall& call) {
    // take stores the decoded reply that OperationService::call then fetches with result(). If
    // exchange throws, call is left before that fetch, so an empty result is not read.
    call.take(exchange(call.name(), call.params(), call.starts_tool()));
}

}  // namespace vgf::rpcremote
