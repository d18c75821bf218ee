/*
 * Turns a caller's token and file names into an engine tool's argument words and runs the tool
 * through a single process slot. An operation authenticates the token, builds its words, and goes
 * through start, which polls until the slot is free, takes a quota snapshot and opens the user's
 * log before filling it. The end of a tool is recorded by whoever sees it first: the call that
 * waited for it, or busy, which runs whenever someone asks about or wants the slot. Both go
 * through record_end, so the quota check and the per-user last run come out the same. The shared
 * state sits behind one mutex, which is not recursive: helpers marked as running with the lock
 * held must not take it, and long waits happen outside it. A database must be set with init before
 * an operation can pass its token check.
 */
#include "backend/rpcserver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/folder_quota.h"
#include "frame/virtualos.h"
#include "frame/backendversion.h"
#include "frame/logme.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyrepr.h"

namespace vgf::rpcserver {

// The user's folder as the tool in the process slot found it, against the quota.
struct QuotaGuard {
    std::string folder;
    std::uint64_t quota = 0;
    // Taken before the tool starts, so that files written afterwards can be told from those the
    // user already had.
    folder_quota::Snapshot before;
};

// A started tool's guard, and what the look after its end found.
struct QuotaCheck {
    QuotaGuard guard;
    // Set by the first look. A second look could come after a later tool of the same user had
    // started, and would then hold that tool's files against this one's snapshot.
    bool checked = false;
    std::string error_line;  // "" while within the quota
};

struct ScopedService::State {
    std::string logdir;
    std::shared_ptr<UserDatabase> database;
    // Shared, because a waiting call keeps its own reference and still needs the tool after
    // another thread has cleared this slot.
    std::shared_ptr<tool_child::Tool> process;  // the tool that runs or ran and was not yet seen to end
    std::string process_user;  // userid of the caller whose tool is in `process`
    std::shared_ptr<QuotaCheck> process_quota;  // of the tool in `process`; null without a quota
    // An entry is replaced with a fresh one when a tool starts and filled in when its end is
    // recorded.
    std::map<std::string, LastRun> last;  // by userid: callers never see another's tool
    // Compared by address only and not dereferenced, as the tool may be gone while its pointer
    // stays here.
    std::map<std::string, const tool_child::Tool*> last_started;  // by userid: whose end `last` records
    // Stops new tools only when `children` is set; start tests both together.
    bool server_terminate = false;
    // Empty in local mode, where start makes virtual processes instead.
    std::optional<tool_child::Settings> children;  // the server's: tools run as child programs
    std::set<std::string> waiting;  // userids of the calls that wait for the tool slot
    // Guards the members above: the server calls the service from many threads.
    std::mutex mutex;
};

namespace {

using Service = ScopedService::State;

// Everything here reaches the state through this function, so an installed ScopedService redirects
// the whole service at once. The fallback is built on first use and lasts as long as the process.
Service& service() {
    if (Service* s = ScopedCurrent<Service>::installed()) return *s;
    static Service process_wide;
    return process_wide;
}

// Process 4321 gives "local4321", which serves as userid, as log file name and, for
// LocalDB(tempdir), as the folder name under tempdir.
std::string local_userid() { return "local" + std::to_string(::getpid()); }

// An append-only stream on a file descriptor, which it closes.
class FdStream : public std::ostream {
public:
    // The base is built before buf_ exists, so it starts with no buffer, which marks the stream
    // bad. Setting the buffer in the body both attaches it and clears that state; without this
    // call every write would fail.
    explicit FdStream(int fd) : std::ostream(nullptr), buf_(fd, std::ios::out) { rdbuf(&buf_); }

private:
    __gnu_cxx::stdio_filebuf<char> buf_;
};

// Gate of each operation, passed before any file name is looked at, so a caller with a bad token
// learns nothing about its other arguments. The record returned supplies the folder, userid and
// quota used from then on.
UserRecord check_token(const std::string& token) {
    auto& s = service();
    if (!s.database) throw RuntimeError("the operation service is not initialised");
    UserRecord record = s.database->authenticate_token(token);
    if (!record.valid) throw UnAuthorizedUserException();
    return record;
}

int open_tool_log(const UserRecord& record) {
    const std::string path = tool_log_path(record);
    // O_APPEND keeps earlier runs' text, O_NOFOLLOW refuses a log path whose last part is a
    // symbolic link, and O_CLOEXEC keeps this descriptor from surviving an exec. A log created
    // here gets at most owner read and write. The caller owns the returned descriptor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_os_error(errno, path);
    return fd;
}

// Calls of different users that may wait at once for the tool slot.
constexpr std::size_t kMaxWaitingCalls = 8;

// Pause between two looks at the user's folder while a waited-for tool runs.
constexpr double kQuotaLookSeconds = 0.25;

std::string quota_text(std::uint64_t used, std::uint64_t quota) {
    return "storage quota exceeded: the user's folder holds " + std::to_string(used) +
           " bytes, over the quota of " + std::to_string(quota) + " bytes; ";
}

// The guard of a tool about to start for `record`; OSError when the user's
// folder is over the quota already.
std::optional<QuotaGuard> quota_guard(const UserRecord& record) {
    // No quota means no guard, and every later quota step is skipped on the null that results.
    if (!record.quota_bytes) return std::nullopt;
    QuotaGuard guard{record.userdir, *record.quota_bytes, folder_quota::snapshot(record.userdir)};
    const std::uint64_t used = folder_quota::total_bytes(guard.before);
    // Holding exactly the quota is allowed: with a quota of 1000 bytes, 1000 passes and 1001 is
    // refused.
    if (used > guard.quota) throw OSError(quota_text(used, guard.quota) + "no tool was started");
    return guard;
}

// The tool error line of a tool that took the folder past the quota, whose
// files were then removed; "" when it stayed within.
std::string undo_over_quota(const QuotaGuard& guard) {
    // Measured before the removal, so the message gives the size that broke the quota and not what
    // is left afterwards.
    const std::uint64_t used = folder_quota::folder_bytes(guard.folder);
    if (used <= guard.quota) return "";
    folder_quota::remove_written_since(guard.folder, guard.before);
    return logme::tool_error_line(
        OSError(quota_text(used, guard.quota) + "the files the tool wrote were removed"));
}

// With the lock held: the user's folder after `quota`'s tool ended, looked at
// once (the first of the waiter and isBusy to see the end does it).
void check_quota(QuotaCheck& quota) {
    if (quota.checked) return;
    quota.checked = true;
    quota.error_line = undo_over_quota(quota.guard);
}

// Puts the line on a line of its own: "abc" becomes "abc\nline\n", while "abc\n" and empty output
// gain no extra break.
void append_line(std::string& output, const std::string& line) {
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += line + "\n";
}

// With the lock held: records how `p` ended as `user`'s last run, unless a
// later tool of that user has started since. A tool that took the folder past
// the quota has had its files removed and fails with the quota's error line.
void record_end(Service& s, const tool_child::Tool& p, const std::string& user,
                const std::shared_ptr<QuotaCheck>& quota) {
    // Comes before the test below, because the files of a tool past the quota must go even when
    // its result is no longer the user's latest.
    if (quota) check_quota(*quota);
    // `p` is alive here, so a newer tool cannot share its address and the comparison is reliable.
    // It keeps a slow waiter from overwriting the record of the user's next tool.
    if (s.last_started[user] != &p) return;
    LastRun& last = s.last[user];
    last.present = true;
    last.tool = p.tool();
    const auto result = p.result();
    last.finished = result.has_value();
    // A tool without a result leaves a default ToolResult here; `finished` is what tells that
    // apart from a real one.
    last.result = result.value_or(ToolResult{});
    last.output = p.output();
    last.error_line = virtualos::find_tool_error_line(last.output);
    if (quota && !quota->error_line.empty()) {
        // Failed as a tool that printed its error line.
        append_line(last.output, quota->error_line);
        // Replaces an error line found in the output, so that the quota is reported as the cause
        // of the failure.
        last.error_line = quota->error_line;
    }
}

// Waits for a tool as communicate does; a tool that takes the user's folder
// past the quota is killed.
std::string communicate_within_quota(tool_child::Tool& p, const QuotaCheck* quota) {
    // Without a quota there is nothing to look at in between, so one plain wait is enough.
    if (!quota) return p.communicate();
    while (!p.wait(kQuotaLookSeconds)) {
        // This look only stops the tool early. Removing files and setting the error line is left
        // to check_quota, which also catches a tool that passed the quota and ended between two
        // looks.
        if (folder_quota::folder_bytes(quota->guard.folder) > quota->guard.quota) {
            p.kill();
            break;
        }
    }
    // Reached after a kill as well, so what the tool printed up to then is still returned.
    return p.communicate();
}

// With the lock held: whether a tool runs; the end of one that has ended is recorded.
bool busy(Service& s) {
    if (!s.process) return false;
    if (!s.process->poll().has_value()) return true;
    record_end(s, *s.process, s.process_user, s.process_quota);
    // Emptying the slot lets the next start go ahead and keeps this end from being recorded again
    // by the next call.
    s.process.reset();
    s.process_quota.reset();
    return false;
}

struct Started {
    std::shared_ptr<tool_child::Tool> tool;
    std::shared_ptr<QuotaCheck> quota;  // null without a quota
};

// Waits until no tool runs (at most the running tool's time limit on the
// server), refuses a user over the quota, then starts this one into the
// service's process slot, its standard error going to the user's tool log.
Started start(const UserRecord& record, const std::vector<std::string>& words) {
    // The loop takes the lock afresh on each round, and a free slot goes to whichever caller gets
    // the lock first, not to the one that waited longest.
    auto& s = service();
    bool counted = false;  // in s.waiting
    struct Uncount {
        Service& s;
        const std::string& user;
        const bool& counted;
        // Covers leaving by an exception while still counted. The object is declared outside the
        // locked block, so the lock is already released when this takes it; inside the block it
        // would deadlock.
        ~Uncount() {
            if (!counted) return;
            std::lock_guard lock(s.mutex);
            s.waiting.erase(user);
        }
    } uncount{s, record.userid, counted};
    for (;;) {
        std::shared_ptr<tool_child::Tool> running;
        {
            std::lock_guard lock(s.mutex);
            // Tested on every round, so calls already waiting give up too once the server is told
            // to stop.
            if (s.server_terminate && s.children) throw RuntimeError("the server is stopping: no tool is started");
            if (!busy(s)) {
                // Uncounted under the same lock that fills the slot, after which the destructor
                // has nothing to do, whether the steps below succeed or throw.
                if (counted) {
                    s.waiting.erase(record.userid);
                    counted = false;
                }
                // Done before the log is opened, so a refusal leaves no descriptor to close. The
                // slot is still empty at this point, and a throw here leaves the user's previous
                // last run untouched.
                std::optional<QuotaGuard> guard = quota_guard(record);
                const int log = open_tool_log(record);
                if (s.children) {
                    try {
                        s.process = tool_child::start_child(*s.children, words, log);
                    } catch (...) {
                        ::close(log);
                        // The descriptor is closed on this side on both paths. In the virtual form
                        // below the FdStream owns it and closes it instead.
                        throw;
                    }
                    ::close(log);
                } else {
                    s.process = tool_child::start_virtual(words, std::make_shared<FdStream>(log));
                }
                // Cleared first, so that a user without a quota does not inherit the check of an
                // earlier tool.
                s.process_quota.reset();
                if (guard) {
                    s.process_quota = std::make_shared<QuotaCheck>();
                    s.process_quota->guard = std::move(*guard);
                }
                s.process_user = record.userid;
                s.last_started[record.userid] = s.process.get();
                // From here until the end is recorded, lastResult shows this tool as present and
                // not finished instead of the user's previous run.
                LastRun& last = s.last[record.userid] = LastRun{};
                last.present = true;
                last.tool = s.process->tool();
                return {s.process, s.process_quota};
            }
            // Each waiting call holds a request worker: a few at most, one per
            // user, so that calls that start no tool always find one.
            if (!counted) {
                // Tested before the total, so a user who already waits gets that reason even when
                // the server is full. With eight users waiting, a ninth is turned away.
                if (s.waiting.count(record.userid))
                    throw RuntimeError("another call of this user already waits for the running tool: "
                                       "no tool is started");
                if (s.waiting.size() >= kMaxWaitingCalls)
                    throw RuntimeError("the server is busy: " + std::to_string(s.waiting.size()) +
                                       " calls already wait for the running tool; try again later");
                s.waiting.insert(record.userid);
                counted = true;
            }
            // A reference of its own, since another thread may empty the slot as soon as the lock
            // is released.
            running = s.process;
        }
        // Outside the lock, so that isBusy, lastResult and terminate can proceed. The short limit
        // bounds how long a stop request goes unnoticed.
        running->wait(0.1);
    }
}

// Waiting form: the tool's output once it has ended.
std::string run_waiting(const UserRecord& record, const std::vector<std::string>& words) {
    // Holding the tool and its check here keeps both usable even if busy sees the end first,
    // records it and gives the slot to another caller.
    const Started p = start(record, words);
    std::string text = communicate_within_quota(*p.tool, p.quota.get());
    auto& s = service();
    // Also covers reading the quota's error line below, which busy may write from another thread.
    std::lock_guard lock(s.mutex);
    record_end(s, *p.tool, record.userid, p.quota);
    // The slot may already hold a different tool; clearing it without this test would drop a
    // running one.
    if (s.process == p.tool) {
        s.process.reset();
        s.process_quota.reset();
    }
    // A tool undone for the quota answers with its output and error line.
    if (p.quota && !p.quota->error_line.empty()) append_line(text, p.quota->error_line);
    return text;
}

// Starting form: the tool runs on; isBusy sees its end.
bool run_starting(const UserRecord& record, const std::vector<std::string>& words) {
    // The returned references can be dropped, as the slot keeps the tool alive. Its quota is
    // looked at when busy records its end.
    start(record, words);
    return true;
}

std::string number(int64_t n) { return std::to_string(n); }

}  // namespace

// ---- user database ----

LocalDB::LocalDB(const std::string& tempdir) : usersdir_(tempdir + "/" + local_userid()) {}

// Uses new because the constructor is private and make_shared could not reach it. The Whole tag
// marks the path as complete, with no process folder appended.
std::shared_ptr<LocalDB> LocalDB::for_folder(const std::string& usersdir) {
    return std::shared_ptr<LocalDB>(new LocalDB(Whole{}, usersdir));
}

UserRecord LocalDB::authenticate_token(const std::string& token) {
    // The last field leaves the quota empty, so local runs are not limited.
    return UserRecord{true, token, local_userid(), usersdir_, LOCAL_EMAIL, "", std::nullopt};
}

void init(const std::string& tempdir) { init(tempdir, std::make_shared<LocalDB>(tempdir)); }

// Replaces only the log folder and the database; last runs, a tool in the slot and the terminate
// flag stay as they are.
void init(const std::string& logdir, std::shared_ptr<UserDatabase> database) {
    std::lock_guard lock(service().mutex);
    service().logdir = logdir;
    service().database = std::move(database);
}

// Takes effect at the next start; a tool already in the slot keeps the form it was started in.
void run_tools_as_children(const tool_child::Settings& settings) {
    std::lock_guard lock(service().mutex);
    service().children = settings;
}

void init_local(const std::string& usersdir, const std::string& logdir) {
    init(logdir, LocalDB::for_folder(usersdir));
}

std::string tool_log_path(const UserRecord& record) {
    return service().logdir + "/" + record.userid + ".log";
}

// A running tool counts as failed, so ask only after its end has been seen. An error line alone is
// enough: a tool that exits with status 0 after printing one has failed.
bool LastRun::failed() const {
    if (!present) return false;
    if (!finished) return true;
    if (result.end == ToolResult::End::Failed) return true;
    if (result.end == ToolResult::End::Exited && result.status != 0) return true;
    return !error_line.empty();
}

bool LastRun::ran_out_of_memory() const {
    // The second test matches only at the start of the error text, so a message that mentions
    // MemoryError further on does not count.
    return logme::is_memory_error_line(error_line) || result.error.rfind("MemoryError", 0) == 0;
}

void LastRun::raise_run_failure() const {
    if (!failed()) return;
    // Tested first, so a shortage of memory surfaces as MemoryError whichever of the two texts
    // revealed it.
    if (ran_out_of_memory()) throw MemoryError("engine tool " + tool + " ran out of memory");
    logme::throw_ending_failure(error_line, result.error);
}

LastRun lastResult(const std::string& token) {
    const UserRecord record = check_token(token);
    auto& s = service();
    std::lock_guard lock(s.mutex);
    busy(s);  // a tool seen to end records its end first
    const auto it = s.last.find(record.userid);
    // A copy, so the caller can read it without the lock. A user with no recorded tool gets a
    // default LastRun, whose failed() is false.
    return it == s.last.end() ? LastRun{} : it->second;
}

std::string path_word(const std::string& userdir, const std::string& name) {
    // With userdir "/u/7", "a.csv" gives "/u/7/a.csv", while "../b" and "/b" fall to the slash
    // test. A NUL is refused because a C string argument would end there and name another file.
    if (name.empty() || name == "." || name == ".." || name.front() == '-' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw ValueError("refused file name " + repr(PyValue(name)) +
                         ": not the name of a file in the user's folder");
    return userdir + "/" + name;
}

NumberWord::NumberWord(double v) : word_(py_repr(v)) {}

std::string as_csl(const std::vector<int64_t>& col_idxs_to_keep) {
    std::string text;
    for (size_t i = 0; i < col_idxs_to_keep.size(); ++i) {
        if (i) text += ',';
        text += number(col_idxs_to_keep[i]);
    }
    return text;
}

// ---- frame ----

bool isBusy() {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    return busy(s);
}

std::size_t waiting_calls() {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    return s.waiting.size();
}

bool waitIdle(double max_seconds) {
    std::shared_ptr<tool_child::Tool> running;
    {
        auto& s = service();
        std::lock_guard lock(s.mutex);
        // Returns without waiting when the slot is free.
        if (!busy(s)) return false;
        running = s.process;
    }
    // The lock is released by now, so other calls can go on during the wait. The answer below may
    // still be true after this tool ended, if another took the slot meanwhile.
    running->wait(max_seconds);
    return isBusy();
}

void terminate() {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    std::cout << "Shutting down RPC server" << std::endl;
    s.server_terminate = true;
    // With no tool in the slot the function returns normally, and the caller has only the flag to
    // go by.
    if (!s.process) return;
    // The tool stays in the slot, so its end can still be seen and recorded. The exception then
    // releases the lock on its way out.
    s.process->terminate();
    throw SystemExit();
}

void kill() {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    std::cout << "Killing RPC server" << std::endl;
    s.server_terminate = true;
    if (!s.process) return;
    // A failing kill must not keep the slot from being cleared or SystemExit from being thrown.
    try {
        s.process->kill();
    } catch (...) {
    }
    // busy can no longer record this tool, so a build's last run stays unfinished. A call waiting
    // for the tool holds its own reference and still records the end.
    s.process.reset();
    throw SystemExit();
}

void signalhandler(int signum) {
    std::cout << "RPCServer got signal: " << signum << std::endl;
    if (signum == 15) terminate();
}

bool server_terminate_requested() {
    std::lock_guard lock(service().mutex);
    return service().server_terminate;
}

double version() { return backendversion::VERSION; }
std::string about() { return backendversion::ABOUT; }

// ---- measurement operations ----

std::string capacity(const std::string& token, const std::string& filename, bool json) {
    const auto u = check_token(token);
    std::vector<std::string> w{"capacity", "-inputfile", path_word(u.userdir, filename)};
    if (json) w.push_back("-json");
    return run_waiting(u, w);
}

std::string modelmeter(const std::string& token, const std::string& filename, bool json) {
    const auto u = check_token(token);
    std::vector<std::string> w{"model_meter_pt", path_word(u.userdir, filename)};
    if (json) w.push_back("-json");
    return run_waiting(u, w);
}

std::string systemmeter(const std::string& token, const std::string& pythonpredictor,
                        const std::string& ptmodel, const std::string& datafile, bool json,
                        int64_t optimize_class, const std::string& model_as_str, bool regression) {
    const auto u = check_token(token);
    std::vector<std::string> w{"system_meter", path_word(u.userdir, pythonpredictor),
                               path_word(u.userdir, ptmodel), path_word(u.userdir, datafile)};
    if (json) w.push_back("-json");
    // Only -1 means no class: class 0 is passed on as "-O" "0".
    if (optimize_class != -1) w.insert(w.end(), {"-O", number(optimize_class)});
    if (!model_as_str.empty()) w.insert(w.end(), {"-model_as_str", model_as_str});
    if (regression) w.push_back("-regression");
    return run_waiting(u, w);
}

std::string biasmeter(const std::string& token, const std::string& pythonpredictor,
                      const std::string& datafile, bool json) {
    const auto u = check_token(token);
    std::vector<std::string> w{"bias_meter", path_word(u.userdir, pythonpredictor),
                               path_word(u.userdir, datafile)};
    if (json) w.push_back("-json");
    return run_waiting(u, w);
}

std::string printModel(const std::string& token, const std::string& filename) {
    const auto u = check_token(token);
    return run_waiting(u, {"printmodel_pt", path_word(u.userdir, filename)});
}

std::string attributeRank(const std::string& token, const std::string& filename, bool json,
                          bool just_rank, int64_t k, int64_t optimize_class,
                          const std::optional<std::vector<int64_t>>& col_idxs_to_keep) {
    const auto u = check_token(token);
    const std::string path = path_word(u.userdir, filename);
    // The same file fills both positional places.
    std::vector<std::string> w{"attribute_select", path, path};
    if (json) w.push_back("-json");
    if (just_rank) w.push_back("-just_rank");
    if (k != 0) w.insert(w.end(), {"-k", number(k)});
    if (optimize_class != -1) w.insert(w.end(), {"-O", number(optimize_class)});
    // An absent list adds nothing, but an empty one still adds "-keep" followed by an empty word.
    // The list {3, 0, 12} travels as "3,0,12".
    if (col_idxs_to_keep) w.insert(w.end(), {"-keep", as_csl(*col_idxs_to_keep)});
    return run_waiting(u, w);
}

std::string estimateRigorTime(const std::string& token, const std::string& trainfile,
                              const std::string& valfile, int64_t rigor, bool json) {
    const auto u = check_token(token);
    std::vector<std::string> w{"predict_rigor_time", path_word(u.userdir, trainfile),
                               path_word(u.userdir, valfile), "-num_seeds", number(rigor)};
    if (json) w.push_back("-json");
    return run_waiting(u, w);
}

std::string estimateBuildTime(const std::string& token, const std::string& trainfile,
                              const std::string& valfile, int64_t rigor, bool json) {
    const auto u = check_token(token);
    std::vector<std::string> w{"predict_build_time", path_word(u.userdir, trainfile),
                               path_word(u.userdir, valfile), "-num_seeds", number(rigor)};
    if (json) w.push_back("-json");
    return run_waiting(u, w);
}

std::string measuredBalance(const std::string& token, const std::string&, const std::string&,
                            const std::string&, const std::string&) {
    // Run for its exceptions only: a caller with a bad token gets the token error, not the missing
    // operation.
    check_token(token);
    throw AttributeError("the operation service has no operation 'measuredBalance'");
}

// ---- build operations ----

namespace {
// The model file comes first in the words although it is the last parameter. For "t.csv", "v.csv"
// and "m" the result is the tool name, then the paths of m, t.csv and v.csv; the arguments are all
// strings, so a swap would compile unnoticed.
std::vector<std::string> three_files(const std::string& tool, const UserRecord& u,
                                     const std::string& trainfile, const std::string& valfile,
                                     const std::string& modelfile) {
    return {tool, path_word(u.userdir, modelfile), path_word(u.userdir, trainfile),
            path_word(u.userdir, valfile)};
}
}  // namespace

bool buildModel(const std::string& token, const std::string& trainfile, const std::string& valfile,
                const std::string& modelfile, int64_t rigor, bool balance) {
    const auto u = check_token(token);
    auto w = three_files("autosizing_thermal_NN", u, trainfile, valfile, modelfile);
    w.insert(w.end(), {"-num_seeds", number(rigor)});
    if (balance) w.push_back("-balance");
    return run_starting(u, w);
}

bool primeModel(const std::string& token, const std::string& trainfile, const std::string& valfile,
                const std::string& modelfile, double target, int64_t favor_class, bool balance) {
    const auto u = check_token(token);
    auto w = three_files("train_pytorch_sigmoid", u, trainfile, valfile, modelfile);
    // A target of 1 is written "1.0", as the double goes through py_repr.
    w.insert(w.end(), {"-stopat", NumberWord(target).word()});
    if (balance) w.push_back("-balance_batches");
    // Any negative class is left out here, whereas the measurement operations leave out only -1.
    if (favor_class >= 0) w.insert(w.end(), {"-O", number(favor_class)});
    return run_starting(u, w);
}

bool buildMEModel(const std::string& token, const std::string& trainfile, const std::string& valfile,
                  const std::string& modelfile, double target, bool, bool) {
    const auto u = check_token(token);
    auto w = three_files("buildMEClassifier", u, trainfile, valfile, modelfile);
    w.insert(w.end(), {"-stopat", NumberWord(target).word()});
    return run_starting(u, w);
}

bool buildXGBModel(const std::string& token, const std::string& trainfile,
                   const std::string& valfile, const std::string& modelfile) {
    const auto u = check_token(token);
    return run_starting(u, three_files("measured_xgboost", u, trainfile, valfile, modelfile));
}

bool buildSVM(const std::string& token, const std::string& trainfile, const std::string& valfile,
              const std::string& modelfile, double C) {
    const auto u = check_token(token);
    auto w = three_files("buildSVM", u, trainfile, valfile, modelfile);
    w.insert(w.end(), {"-C", NumberWord(C).word()});
    return run_starting(u, w);
}

bool buildLRModel(const std::string& token, const std::string& trainfile, const std::string& valfile,
                  const std::string& modelfile, double alpha) {
    const auto u = check_token(token);
    auto w = three_files("linear_regression", u, trainfile, valfile, modelfile);
    w.insert(w.end(), {"-alpha", NumberWord(alpha).word()});
    return run_starting(u, w);
}

bool rigorRun(const std::string& token, const std::string& modelfile, const std::string& cleanfile,
              const NumberWord& rigor, int64_t optimize_class, bool balance, int64_t forcesplit) {
    const auto u = check_token(token);
    // The split value is passed even at its default of -1, unlike the class below. The rigor word
    // goes in unchanged, so a caller's text reaches the tool as written.
    std::vector<std::string> w{"train_rigor",        path_word(u.userdir, modelfile),
                               path_word(u.userdir, cleanfile),
                               "-num_seeds",         rigor.word(),
                               "-backend_dir",       "./",
                               "-forcesplit",        number(forcesplit)};
    if (optimize_class >= 0) w.insert(w.end(), {"-optimize_for_class", number(optimize_class)});
    if (balance) w.push_back("-balance");
    return run_starting(u, w);
}

// ---- split, conversion and estimate operations ----

bool splittrainval(const std::string& token, const std::string& filename,
                   const std::string& trainfile, const std::string& valfile, bool riskoverfit,
                   bool cleanfile, int64_t forcesplit, bool regression) {
    const auto u = check_token(token);
    // The validation file is the positional word; the input and training files follow their own
    // options.
    std::vector<std::string> w{"split_trainval",  path_word(u.userdir, valfile),
                               "-inputfile",      path_word(u.userdir, filename),
                               "-trainfile",      path_word(u.userdir, trainfile)};
    if (riskoverfit) w.push_back("-riskoverfit");
    w.insert(w.end(), {"-forcesplit", number(forcesplit)});
    if (regression) w.push_back("-regression");
    if (cleanfile) w.push_back("--cleanfile");
    // The output is dropped, but the wait matters: the tool has ended and its last run is recorded
    // before true is returned.
    run_waiting(u, w);
    return true;
}

std::string estimatePrimingTime(const std::string& token, const std::string& modelfile,
                                const std::string& trainfile, const std::string& valfile,
                                bool json) {
    const auto u = check_token(token);
    auto w = three_files("predict_sgd_time", u, trainfile, valfile, modelfile);
    if (json) w.push_back("-json");
    return run_waiting(u, w);
}

std::string get_model_info(const std::string& token, const std::string& stxfile) {
    const auto u = check_token(token);
    return run_waiting(u, {"get_model_info", path_word(u.userdir, stxfile)});
}

std::string getONNXModel(const std::string& token, const std::string& modelfile,
                         const std::string& onnxfile) {
    const auto u = check_token(token);
    // The output file is named by the caller too, so it goes through path_word like the input and
    // stays in the user's folder.
    return run_waiting(u, {"export", path_word(u.userdir, modelfile),
                           path_word(u.userdir, onnxfile), "--verbose"});
}

std::string toPythonPredictor(const std::string& token, const std::string& stxfile, bool turbo) {
    const auto u = check_token(token);
    std::vector<std::string> w{"toPythonPredictor", path_word(u.userdir, stxfile)};
    if (turbo) w.push_back("-turbo");
    return run_waiting(u, w);
}

// state_ is declared before installed_, so the state exists before it is installed. Destruction
// runs the other way round and uninstalls it before it is freed; swapping the two members would
// break both.
ScopedService::ScopedService() : state_(std::make_unique<State>()), installed_(state_.get()) {}

// Defined here, where State is complete, because destroying the unique_ptr needs the full type and
// the header only declares it.
ScopedService::~ScopedService() = default;

}  // namespace vgf::rpcserver
