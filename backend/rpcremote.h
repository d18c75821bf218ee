// The operation service over XML-RPC: the server's dispatch of one request body
// to the service operations, the users file of the server, and the client
// proxy that the facade binds in cloud mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/failure_limit.h"
#include "backend/meter.h"
#include "backend/rpcserver.h"
#include "backend/transport.h"
#include "backend/xmlrpc.h"

namespace vgf::rpcremote {

// The only request path answered.
inline constexpr const char* RPC_PATH = "/RPC2";

// The methods offered, in the order they are registered. The last one is the
// facade's question after a build or split: how the tool of the caller ended.
const std::vector<std::string>& method_names();

// Answers one request body with a response or fault document: a malformed
// body, an unknown method, bad arguments and any failure of the operation
// become faults ("<class 'NAME'>:message", code 1). Calls the operation
// service, which takes calls from many threads at once.
std::string dispatch(const std::string& body);

// Calls refused for their token let through per client address before its
// calls are held back, and the rules of that limit.
inline constexpr int kFreeTokenFailuresPerAddress = 20;
FailureLimit::Rules token_failure_rules();

// An HTTP reply of the server: 200 and a response or fault document, or 429.
struct HttpReply {
    int status = 200;
    std::string body;
    // Seconds for the Retry-After header of a 429.
    int64_t retry_after = 0;
};

// As dispatch, for a call from the address `peer`: a call refused for its
// token counts against the address in `refused` and is logged (address and
// count, never the token); while the address is held back, its calls with a
// refused token are answered 429 (calls that need no token, and right
// tokens, are answered as usual).
HttpReply dispatch_from(const std::string& body, const std::string& peer, FailureLimit& refused);

// The users file of the server: CSV with the header line
// "token,userid,userdir,email,key,quota" (or the same without ",quota") and
// one user per line. The token column holds the token itself or "sha256:" and
// its SHA-256 in lower-case hex. A userdir is a plain folder name under the
// users folder (made, private, on first use); userid names the tool log and is
// a plain name as well. The quota is the bytes the user may keep in the
// folder, tool outputs included; without one, accountd::kDefaultQuotaBytes.
// The file is read again at every check and nothing of it is kept, so users
// added or removed while the server runs count at once.
class CsvUserDb : public rpcserver::UserDatabase {
public:
    CsvUserDb(std::string dbfname, std::string usersdir);
    // A record with valid false for an unknown token, an empty one, or a line
    // whose names or quota are unusable; OSError when the file cannot be read.
    rpcserver::UserRecord authenticate_token(const std::string& token) override;

private:
    std::string dbfname_;
    std::string usersdir_;
};

// Removes the folders of ended demo runs from the users folder `usersdir`:
// each folder named as a demo session (accountd::is_demo_userid) and owned by
// this user, unless the users file `users_file` lists it while an account
// service keeps that file (holds the lock it takes on each file it writes).
// A demo session lives only in the service that made it, so once no service
// keeps the file, none of those runs can go on. Other folders, and links,
// are never touched; while the file is locked but cannot be read nothing is
// (a file that cannot be opened keeps no folder). The count removed.
int remove_ended_demo_folders(const std::string& usersdir, const std::string& users_file);

// One line of a users file for a user whose token is kept only as its digest;
// without a quota, the line has no quota column.
std::string users_file_line(const std::string& token, const std::string& userid,
                            const std::string& userdir, const std::string& email,
                            std::optional<std::uint64_t> quota_bytes = std::nullopt);
extern const char* const USERS_FILE_HEADER;

// How a call reaches the server; tests may hand in their own.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends the request document and returns the reply document; throws on a
    // failed exchange or a reply status other than 200. `timeout` as
    // http::Request's (none: the call may wait as long as its tool runs).
    virtual std::string post(const std::string& document, std::optional<double> timeout) = 0;
};

// Most bytes of an XML-RPC reply the client reads: a tool's whole printed
// output comes back in one, so the bound is the server's own for a request.
inline constexpr std::size_t MAX_RPC_REPLY = std::size_t{64} << 20;

// HTTPS POST to `endpoint` + "/RPC2" through libcurl: certificate and host
// name always verified, one connection per call; a reply past MAX_RPC_REPLY is
// refused (http::ReplyTooLarge) unread. Ctrl-C ends a call at once.
std::shared_ptr<Transport> https_transport(const std::string& endpoint);

// The client proxy: every operation of the service as one XML-RPC call.
class RemoteService : public OperationService {
public:
    // `endpoint` names the server in messages ("https://host:port").
    explicit RemoteService(std::shared_ptr<Transport> transport, std::string endpoint = "");

    // One call; Fault for a fault answer, but ConnectionError when the server
    // refused the token (the account service ended the run). A call that
    // starts no tool is given up after http::NO_TOOL_TIMEOUT without
    // progress; one that starts a tool waits as long as the tool runs (and
    // the tools before it).
    xmlrpc::Value exchange(const std::string& method, const std::vector<xmlrpc::Value>& params,
                           bool starts_tool = true);

    // The server cannot signal a tool's end: sleeps, then asks.
    bool waitIdle(double max_seconds) override;

protected:
    // Sends the arguments given and reads the result back.
    void invoke(ops::PendingCall& call) override;

private:
    std::shared_ptr<Transport> transport_;
    std::string endpoint_;
};

}  // namespace vgf::rpcremote
