// The operation service: one plain function per operation. Each tool-running
// operation checks the caller's token, forms the tool's argument vector in the
// user's folder, waits until no engine tool runs and starts the tool as a
// virtual process. Measurement and conversion operations wait for the tool and
// return its captured output; build operations return true at once and leave
// the tool running (see isBusy).
//
// Arguments: the token first, then base names of files in the user's folder,
// then options. A file name is refused with ValueError when it is empty, ".",
// "..", absolute or holds a "/" (it must name a file directly in the folder).
// Every value travels as exactly one word of the argument vector; nothing is
// joined into a command text or run through a shell.
//
// A tool failure never fails an operation. To learn whether a tool failed, ask
// lastResult once the operation has returned (waiting operations) or once
// isBusy has answered false (build operations).
//
// Safe to call from many threads at once (the server's request workers); one
// tool runs at a time, and a call that starts one waits for the running one
// to end. Calls that start no tool answer at once. In local mode tools are
// virtual processes; the server runs them as child programs with a time limit
// (run_tools_as_children).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "backend/tool_child.h"
#include "frame/errors.h"
#include "frame/tool.h"
#include "pycompat/scoped_current.h"

namespace vgf::rpcserver {

// Raised, without a message, when the user database does not accept a token.
class UnAuthorizedUserException : public PyError {
public:
    explicit UnAuthorizedUserException(std::source_location where = std::source_location::current())
        : PyError("UnAuthorizedUserException", "", where) {}
};

// What a user database answers for a token.
struct UserRecord {
    bool valid = false;
    std::string token;
    std::string userid;   // names the user's tool log
    std::string userdir;  // the user's folder: every path word starts with it
    std::string email;
    std::string key;
    // Bytes the user may keep in userdir, tool outputs included; none: no quota.
    // A tool is not started while the folder holds more; a tool that takes it
    // past the quota fails (OSError "storage quota exceeded") and the files it
    // wrote are removed.
    std::optional<std::uint64_t> quota_bytes;
};

class UserDatabase {
public:
    virtual ~UserDatabase() = default;
    virtual UserRecord authenticate_token(const std::string& token) = 0;
};

// The local user database: one user, every token accepted.
class LocalDB : public UserDatabase {
public:
    // Users folder tempdir + "/local" + process number.
    explicit LocalDB(const std::string& tempdir);
    // Users folder given whole (the private working folder of the local backend).
    static std::shared_ptr<LocalDB> for_folder(const std::string& usersdir);

    const std::string& usersdir() const { return usersdir_; }
    // valid true, the token, userid "local<pid>", userdir, the contact address, key "".
    UserRecord authenticate_token(const std::string& token) override;

private:
    struct Whole {};
    LocalDB(Whole, std::string usersdir) : usersdir_(std::move(usersdir)) {}
    std::string usersdir_;
};

// The contact address of the local user record.
inline constexpr const char* LOCAL_EMAIL = "local@localhost";

// LOGDIR = tempdir, database = LocalDB(tempdir).
void init(const std::string& tempdir);
// LOGDIR = logdir and the given database (server form, or a local folder of any name).
void init(const std::string& logdir, std::shared_ptr<UserDatabase> database);
// Server form: tools run as child programs of `settings.program`, each ended
// with its process group past `settings.time_limit` or when the service is
// terminated; predictor code they run is confined as `settings.confinement` says.
void run_tools_as_children(const tool_child::Settings& settings);
// Local mode with the backend's own working folder as the user's folder; the
// per-user tool log (logdir + "/local<pid>.log") goes in logdir.
void init_local(const std::string& usersdir, const std::string& logdir);

// The per-user tool log of a record: LOGDIR + "/" + userid + ".log".
std::string tool_log_path(const UserRecord& record);

// How the last started tool ended, as far as the service has seen it.
struct LastRun {
    bool present = false;      // a tool has been started since init
    std::string tool;          // its name
    bool finished = false;     // its thread has ended (false while running, terminated or killed)
    ToolResult result;         // returned / ToolExit code / error, when finished
    std::string output;        // everything it printed on its standard output
    std::string error_line;    // its first tool error line ({"error_type": .., "error_msg": ..}), or ""
    // Not finished, ended by an error or a non-zero ToolExit, or printed a tool error line.
    bool failed() const;
    // Failed for want of memory: its error line or its uncaught error is a MemoryError.
    bool ran_out_of_memory() const;
    // Failures that end the run whatever the tool was for: MemoryError when it
    // ran out of memory, else what logme::throw_ending_failure throws for its
    // error line or uncaught error (a limit of the machine, a refused write).
    void raise_run_failure() const;
};

// Token checked; the last tool started for that user (another user's tool never
// shows). For a build: call after isBusy has answered false; while the
// tool still runs the answer has `finished` false. Waiting operations record
// theirs before they return.
LastRun lastResult(const std::string& token);

// ---- frame ----
bool isBusy();
// The calls now waiting for the running tool to end before they start theirs:
// at most a few, one per user; a call past them is refused (RuntimeError).
std::size_t waiting_calls();
// Waits at most `max_seconds` for the running tool to end (woken by its end,
// checking for Ctrl-C on the main thread), then answers as isBusy.
bool waitIdle(double max_seconds);
// Server form: prints "Shutting down RPC server", sets SERVERTERMINATE; with a
// tool recorded, flags it (the thread runs on) and throws SystemExit().
void terminate();
// As terminate, but kills the recorded tool (flag only) and clears it.
void kill();
// Prints "RPCServer got signal: N"; 15 calls terminate.
void signalhandler(int signum);
bool server_terminate_requested();

double version();
std::string about();

// ---- measurement operations (wait, return the tool output) ----
std::string capacity(const std::string& token, const std::string& filename, bool json = false);
std::string modelmeter(const std::string& token, const std::string& filename, bool json = false);
std::string systemmeter(const std::string& token, const std::string& pythonpredictor,
                        const std::string& ptmodel, const std::string& datafile, bool json = false,
                        int64_t optimize_class = -1, const std::string& model_as_str = "",
                        bool regression = false);
std::string biasmeter(const std::string& token, const std::string& pythonpredictor,
                      const std::string& datafile, bool json = false);
std::string printModel(const std::string& token, const std::string& filename);
std::string attributeRank(const std::string& token, const std::string& filename, bool json = false,
                          bool just_rank = false, int64_t k = 0, int64_t optimize_class = -1,
                          const std::optional<std::vector<int64_t>>& col_idxs_to_keep = std::nullopt);
std::string estimateRigorTime(const std::string& token, const std::string& trainfile,
                              const std::string& valfile, int64_t rigor = 10, bool json = false);
std::string estimateBuildTime(const std::string& token, const std::string& trainfile,
                              const std::string& valfile, int64_t rigor = 1, bool json = false);
// Not offered by the service: raises AttributeError after the token check.
std::string measuredBalance(const std::string& token, const std::string& trainprobfile,
                            const std::string& valprobfile, const std::string& trainfile,
                            const std::string& valfile);

// ---- build operations (start the tool, return true at once) ----

// A number argument as its one word: whole numbers in decimal, reals in the
// shortest round-trip form ("1.0", "0.001", "1e-05"), text unchanged.
class NumberWord {
public:
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    NumberWord(T v) : word_(std::to_string(v)) {}
    NumberWord(double v);
    NumberWord(std::string text) : word_(std::move(text)) {}
    NumberWord(const char* text) : word_(text) {}
    const std::string& word() const { return word_; }

private:
    std::string word_;
};

bool buildModel(const std::string& token, const std::string& trainfile, const std::string& valfile,
                const std::string& modelfile, int64_t rigor = 1, bool balance = false);
bool primeModel(const std::string& token, const std::string& trainfile, const std::string& valfile,
                const std::string& modelfile, double target, int64_t favor_class = -1,
                bool balance = false);
// w_rand and w_z are accepted and change nothing.
bool buildMEModel(const std::string& token, const std::string& trainfile, const std::string& valfile,
                  const std::string& modelfile, double target = 1.0, bool w_rand = false,
                  bool w_z = false);
bool buildXGBModel(const std::string& token, const std::string& trainfile,
                   const std::string& valfile, const std::string& modelfile);
bool buildSVM(const std::string& token, const std::string& trainfile, const std::string& valfile,
              const std::string& modelfile, double C = 0.001);
bool buildLRModel(const std::string& token, const std::string& trainfile, const std::string& valfile,
                  const std::string& modelfile, double alpha = 0.0);
bool rigorRun(const std::string& token, const std::string& modelfile, const std::string& cleanfile,
              const NumberWord& rigor = 10, int64_t optimize_class = -1, bool balance = false,
              int64_t forcesplit = -1);

// ---- split, conversion and estimate operations (wait) ----

// Returns true whatever the tool did; see lastResult for a failed split.
bool splittrainval(const std::string& token, const std::string& filename,
                   const std::string& trainfile, const std::string& valfile,
                   bool riskoverfit = false, bool cleanfile = false, int64_t forcesplit = -1,
                   bool regression = false);
std::string estimatePrimingTime(const std::string& token, const std::string& modelfile,
                                const std::string& trainfile, const std::string& valfile,
                                bool json = false);
std::string get_model_info(const std::string& token, const std::string& stxfile);
std::string getONNXModel(const std::string& token, const std::string& modelfile,
                         const std::string& onnxfile);
std::string toPythonPredictor(const std::string& token, const std::string& stxfile,
                              bool turbo = false);

// The kept-column list: the indices in decimal joined by "," ("3,0,12"; "" when empty).
std::string as_csl(const std::vector<int64_t>& col_idxs_to_keep);

// The path word of a base name in the user's folder: userdir + "/" + name.
// Throws ValueError for a name that is not a plain name in that folder.
std::string path_word(const std::string& userdir, const std::string& name);

// The service's state: its user database and log folder, the tool that runs
// or ran, the last run of each user. The process has its own; a ScopedService
// stands in for it, fresh (no database, no process, no last run), from its
// making to its end, and then puts back the one it replaced. A running tool is
// left to finish on its own. Made and ended on the thread that calls the service.
class ScopedService {
public:
    ScopedService();
    ~ScopedService();
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
    ScopedCurrent<State> installed_;
};

}  // namespace vgf::rpcserver
