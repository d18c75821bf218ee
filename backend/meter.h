// The backend facade: every measurement, build and account action of a run
// goes through these static operations.
//
// Three handles make up the facade's state (kept in the current MeterSession,
// below): the backend object (a MeterBackend: the local backend in local mode,
// the cloud client in cloud mode), the client of the account service (for the
// usage ping) and the operation service (the in-process rpcserver in local
// mode, a proxy to the user's operation server in cloud mode). All start empty;
// a set-up operation binds them for the rest of the session.
//
// A facade operation uploads the file arguments it is given (a file argument
// left empty takes its default base name and is not uploaded: it is expected in
// the user's folder already), then calls the service operation with the token
// first and the base names of the files, through the operation table
// (backend/operations.h). Builds poll the service until it is
// idle. A build or split whose engine tool failed raises ToolFailure.
//
// Kept as facade operations though no program calls them: about, version,
// estimateRigorTime, measuredBalance, printModel, toPythonPredictor, clean,
// exists, download, prepareTemplates and finishTemplates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/operations.h"
#include "backend/rpcserver.h"
#include "frame/errors.h"
#include "frame/settings.h"
#include "pycompat/scoped_current.h"

namespace vgf {

// A login that the account service refuses.
class AuthenticationError : public PyError {
public:
    explicit AuthenticationError(std::string message = {},
                                 std::source_location where = std::source_location::current())
        : PyError("AuthenticationError", std::move(message), where) {}
};

// A build or split whose engine tool failed (error, non-zero exit, tool error
// line, or never finished). Shown as a RuntimeError; its text is the tool error
// line when the tool printed one, else a sentence naming the tool.
class ToolFailure : public RuntimeError {
public:
    ToolFailure(std::string tool, std::string error_line, std::string message,
                std::source_location where = std::source_location::current())
        : RuntimeError("RuntimeError", std::move(message), where),
          tool_(std::move(tool)),
          error_line_(std::move(error_line)) {}
    const std::string& tool() const noexcept { return tool_; }
    // {"error_type": ..., "error_msg": ...}, or "" when the tool printed none.
    const std::string& error_line() const noexcept { return error_line_; }

private:
    std::string tool_;
    std::string error_line_;
};

// What the facade calls on the bound backend object. File names are local
// paths on the caller's side and base names in the user's folder on the
// service's side.
class MeterBackend {
public:
    virtual ~MeterBackend() = default;
    // The session token every operation-service call carries first.
    virtual std::string getToken() const = 0;
    // Puts the file into the user's folder under its base name; false when an
    // identical copy was there already.
    virtual bool upload(const std::string& fname, const std::string& dirname = "") = 0;
    // Copies a file of the user's folder to a local path ("" = its base name
    // in the current folder).
    virtual void download(const std::string& remotefname, const std::string& localfname = "") = 0;
    // Whether the user's folder holds a copy of the local file with the same checksum.
    virtual bool exists(const std::string& fname, const std::string& dirname = "") = 0;
    // Removes the user's files.
    virtual bool wipe() = 0;
    // Stops the user's operation server.
    virtual bool terminate() = 0;
    virtual void change_passwd() = 0;
    virtual void prepareTemplates() = 0;
    virtual void finishTemplates() = 0;
    virtual bool login(const std::optional<std::string>& user_email = std::nullopt,
                       const std::optional<std::string>& user_pswd = std::nullopt,
                       bool disable_demo = false) = 0;
    virtual int64_t getRPCport() = 0;
    virtual std::string getActualServer() = 0;
    // CRC-32 of a file of the user's folder, "00000000" when it is missing.
    virtual std::string remote_crc32(const std::string& remotefname) = 0;
    virtual int64_t getPort() = 0;
};

// The client of the cloud account service: a backend object that also carries
// the usage ping.
class AccountClient : public MeterBackend {
public:
    // Whether the service refused the e-mail and password of the last login
    // that failed (rather than not being reached).
    virtual bool login_refused() const { return false; }
    virtual void server_ping(const nlohmann::ordered_json& payload, const std::string& server,
                             std::optional<int64_t> port, const std::string& algorithm_type) = 0;
};

// The operation service: backend/operations.h.
using ops::OperationService;

// A class of Meter::clean: the text of a class identifier, or the CRC-32 of a
// text label. A text never equals a number.
using MeterClassKey = std::variant<std::string, uint32_t>;

// Class bookkeeping of Meter::clean (the host's Meter.clean.classlist,
// .revmapping and .raw_classlist): emptied by every call, kept after it.
struct MeterCleanState {
    std::vector<MeterClassKey> classlist;                        // in order of first appearance
    std::vector<std::pair<MeterClassKey, std::string>> revmapping;  // key -> label that made it
    std::vector<std::string> raw_classlist;                      // first label text of each class
};

struct MeterCleanResult {
    int64_t n_classes = 0;
    int64_t rowcount = 0;
    int64_t n_attrs = 0;
    bool contiguous = false;
    // Renumbering in order of first appearance (label or identifier text -> 0..n-1);
    // empty when the identifiers are already 0..n-1.
    nlohmann::ordered_json mapping = nlohmann::ordered_json::object();
    std::vector<std::string> header;
    std::vector<std::string> ogheader;
    std::vector<std::string> raw_classlist;
};

// What Meter::attributerank gives back.
struct AttributeRankResult {
    std::string text;                          // the attribute rank document from its first "{"
    std::vector<std::string> ignore_columns;   // names of the ignored columns, trimmed
    std::vector<std::string> use_columns;      // keep list, selected, non-contributing
};

class Meter {
public:
    using OptPath = std::optional<std::string>;

    // Output pieces gathered before the facade cleaner writes them out.
    static constexpr int64_t IOBUF = 100000000;
    // Longest pause between two busy questions while a build runs (a local
    // build's wait ends as soon as its tool does).
    static constexpr double HEARTBEATFREQ = 5;

    // ---- probes ----
    static std::string about();
    static double version();

    // ---- measurements: the tool output, unchanged ----

    // Uploads `filename` only when `upload` is true.
    static std::string datameter(const std::string& filename, bool upload = false,
                                 bool json = true);
    // Reads the header row of `filename`; when its field count differs from
    // csvheader's, prints the mismatch line and throws SystemExit(1) before
    // anything is uploaded. Then uploads `filename`, asks for the JSON rank
    // document and maps its positions to column names. `returnjson` is ignored.
    static AttributeRankResult attributerank(
        const std::vector<std::string>& csvheader, const std::string& filename = "clean.csv",
        bool returnjson = false, bool just_rank = false, int64_t topn = 0,
        int64_t optimize_class = -1,
        const std::optional<std::vector<int64_t>>& col_idxs_to_keep = std::nullopt);
    static std::string modelmeter(const OptPath& modelname = std::nullopt, bool json = false);
    // The predictor is uploaded unless model_as_str is given; the data file
    // ("clean.csv" when empty) only when `upload` is true.
    static std::string systemmeter(const std::string& pythonpredictor = "a.py",
                                   const OptPath& modelname = std::nullopt,
                                   const OptPath& cleandata = std::nullopt, bool json = false,
                                   int64_t optimize_class = -1, bool upload = false,
                                   const std::string& model_as_str = "", bool regression = false);
    // The predictor is always uploaded; the model file is uploaded when given
    // but not passed on.
    static std::string biasmeter(const std::string& pythonpredictor = "a.py",
                                 const OptPath& modelname = std::nullopt,
                                 const OptPath& cleandata = std::nullopt, bool json = false);
    static std::string estimateBuildTime(const OptPath& trainfile = std::nullopt,
                                         const OptPath& valfile = std::nullopt, int64_t rigor = 1,
                                         bool json = false);
    static std::string estimateRigorTime(const OptPath& trainfile = std::nullopt,
                                         const OptPath& valfile = std::nullopt, int64_t rigor = 10,
                                         bool json = false);
    // The service offers no such operation: fails after the uploads.
    static std::string measuredBalance(const OptPath& trainprobfile = std::nullopt,
                                       const OptPath& valprobfile = std::nullopt,
                                       const OptPath& trainfile = std::nullopt,
                                       const OptPath& valfile = std::nullopt);
    static std::string estimatePrimingTime(const OptPath& modelfile = std::nullopt,
                                           const OptPath& trainfile = std::nullopt,
                                           const OptPath& valfile = std::nullopt,
                                           bool json = false);

    // ---- split and builds: nothing back; ToolFailure when the tool failed ----

    // Uploads `filename` ("clean.csv" when empty) only when `upload` is true;
    // with `download` fetches the two outputs to trainfile and valfile.
    static void splitTrainVal(const OptPath& filename = std::nullopt,
                              const std::string& trainfile = "train.csv",
                              const std::string& valfile = "val.csv", bool download = false,
                              bool riskoverfit = false, bool cleanfile = false,
                              bool upload = false, int64_t forcesplit = -1,
                              bool regression = false);
    // The builds start their tool, poll until the service is idle (interruptible)
    // and fetch the model file to `targetfile` when one is given.
    static void buildModel(const OptPath& modelfile = std::nullopt,
                           const OptPath& trainfile = std::nullopt,
                           const OptPath& valfile = std::nullopt,
                           const OptPath& targetfile = std::nullopt, int64_t rigor = 1,
                           bool balance = false);
    static void buildMEModel(const OptPath& modelfile = std::nullopt,
                             const OptPath& trainfile = std::nullopt,
                             const OptPath& valfile = std::nullopt,
                             const OptPath& targetfile = std::nullopt, double target = 1.0);
    static void buildXGBModel(const OptPath& modelfile = std::nullopt,
                              const OptPath& trainfile = std::nullopt,
                              const OptPath& valfile = std::nullopt);
    static void buildSVM(const OptPath& modelfile = std::nullopt,
                         const OptPath& trainfile = std::nullopt,
                         const OptPath& valfile = std::nullopt, double C = 0.001);
    static void buildLRModel(const OptPath& modelfile = std::nullopt,
                             const OptPath& trainfile = std::nullopt,
                             const OptPath& valfile = std::nullopt, double alpha = 0.0);
    // The clean file ("clean.csv" when empty) is uploaded only when `upload` is
    // true. A keyboard interrupt during the polling ends it quietly: the model
    // file is fetched as it is and the tool's outcome is not judged.
    static void rigorRun(const OptPath& modelfile = std::nullopt,
                         const OptPath& cleanfile = std::nullopt,
                         const OptPath& targetfile = std::nullopt, int64_t rigor = 10,
                         int64_t optimize_class = -1, bool balance = false, bool upload = false,
                         int64_t forcesplit = -1);
    static void primeModel(const OptPath& modelfile = std::nullopt,
                           const OptPath& trainfile = std::nullopt,
                           const OptPath& valfile = std::nullopt,
                           const OptPath& targetfile = std::nullopt, double target = 1.0,
                           int64_t favor_class = -1, bool balance = false);

    // ---- conversions ----

    // Prints the network's text form on standard output.
    static void printModel(const OptPath& modelfile = std::nullopt);
    // Converts the network into the ONNX file's base name in the user's folder
    // and downloads it to `onnxfile`; prints the exporter's text when `visualize`.
    static void getONNXModel(const std::string& onnxfile, const OptPath& modelfile = std::nullopt,
                             bool visualize = false);
    static void toPythonPredictor(const OptPath& stxfile = std::nullopt, bool turbo = false);
    // The model info document of "model.stx" in the user's folder.
    static std::string get_model_info();

    // The facade's own cleaner: the last column is the label, every row must have
    // the first data row's field count, attributes become numbers or CRC-32 codes
    // and labels class identifiers. `mapping` (label -> integer id) replaces the
    // automatic identifiers. ValueError on the table checks.
    static MeterCleanResult clean(const std::string& filename, const std::string& outfile,
                                  int64_t rounding = -1, bool headerless = false,
                                  const nlohmann::ordered_json& mapping =
                                      nlohmann::ordered_json::object());
    static const MeterCleanState& clean_state();

    // ---- files and account ----
    static bool exists(const std::string& localfile);
    static void upload(const std::string& filename);
    static void download(const std::string& remotefilename, const std::string& localfilename = "");
    static void prepareTemplates();
    static void finishTemplates();
    // False on any failure, an unbound backend included.
    static bool wipe();
    // False when the backend's terminate fails (always so for the local backend).
    static bool terminate(const std::string& server = settings::DEFAULT_SERVER,
                          std::optional<int64_t> port = std::nullopt);
    static void chpasswd(const std::string& server = settings::DEFAULT_SERVER,
                         std::optional<int64_t> port = std::nullopt);
    static void logout();

    // ---- set-up ----

    // Local mode: logs in to the account service, then binds a local backend
    // with a fresh private working folder under the system temporary folder and
    // the in-process operation service for that folder (its tool log inside it).
    static void dontconnect(const std::string& server = settings::DEFAULT_SERVER,
                            std::optional<int64_t> port = std::nullopt, bool quiet = false);
    // Account commands: a fresh login of a new account client, demo account refused.
    static void lightconnect(const std::string& server = settings::DEFAULT_SERVER,
                             std::optional<int64_t> port = std::nullopt,
                             const std::optional<std::string>& user_email = std::nullopt,
                             const std::optional<std::string>& user_pswd = std::nullopt);
    // Cloud mode: logs in and binds the user's remote operation service.
    static void connect(const std::string& server = settings::DEFAULT_SERVER,
                        std::optional<int64_t> port = std::nullopt, bool quiet = false);
    // The usage ping of the run, through the account client.
    static void server_ping(const std::string& server, std::optional<int64_t> port,
                            const std::string& algorithm_type);

    // Removes the local working folders made by this process, unless debugging
    // (VGFDEBUG non-empty) is on. Safe to call more than once and from an exit
    // handler; also registered with std::atexit when the first folder is made.
    static void cleanup();

    // ---- handles (of the current MeterSession) ----
    static void bind(std::shared_ptr<MeterBackend> backend,
                     std::shared_ptr<AccountClient> account,
                     std::shared_ptr<OperationService> service);
    static std::shared_ptr<MeterBackend> backend();
    static std::shared_ptr<AccountClient> account();
    static std::shared_ptr<OperationService> service();
};

// The state the facade works on: the three handles, the longest pause between
// busy questions and the class bookkeeping of Meter::clean. The facade uses the
// current session: the process's own one, or the latest session made in a scope
// that has not ended (a session installs itself when made and puts the one
// before it back when it ends). Sessions are made and ended on one thread.
class MeterSession {
public:
    MeterSession();
    MeterSession(const MeterSession&) = delete;
    MeterSession& operator=(const MeterSession&) = delete;

    static MeterSession& current();

    std::shared_ptr<MeterBackend> backend;   // the backend object
    std::shared_ptr<AccountClient> account;  // the account client (usage ping)
    std::shared_ptr<OperationService> service;  // the operation service
    double heartbeat = Meter::HEARTBEATFREQ;
    MeterCleanState clean;

private:
    struct ProcessWide {};
    explicit MeterSession(ProcessWide) {}
    // Empty for the process's own session.
    std::optional<ScopedCurrent<MeterSession>> installed_;
};

// The account-service side of the set-up (backend/login.cpp).
namespace account {
// A new client of the account service for `server` and `port`, not logged in.
std::shared_ptr<AccountClient> new_client(const std::string& server, std::optional<int64_t> port);
// Which set-up runs the login loop: they differ in how a refused account and
// an ordinary login error are handled.
enum class LoginVariant { Local, Account, Cloud };
// Logs the client in, retrying errors and counting refusals; ConnectionError
// when it cannot be done; Ctrl-C prints "CTRL-C" and ends the process with -3.
void login_loop(AccountClient& client, const std::optional<std::string>& user_email,
                const std::optional<std::string>& user_pswd, bool disable_demo,
                LoginVariant variant);
// Removes the stored key files of the account.
void logout();
}  // namespace account

namespace local {
// Install names of the libraries the local engine tools need and cannot load
// (backend/local.h).
std::vector<std::string> checkLibraries();
}  // namespace local

}  // namespace vgf
