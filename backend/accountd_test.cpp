// The account service: request handlers (in memory, with a private data
// folder) and the vgf-accountd program over TLS with a throw-away CA.
#include "backend/accountd.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/local.h"
#include "backend/rpcremote.h"
#include "backend/tls_test_support.h"
#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "frame/settings.h"
#include "frame/test_support.h"

namespace vgf::accountd {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::ScratchDir;

// Digests stand in for passwords: the service never sees anything else.
constexpr const char* kAliceMd5 = "0123456789abcdef0123456789abcdef";
// These digests are 32 lower-case hex digits, the form a login accepts; the same digits in upper
// case are answered 400 in the login table below. The constants differ from one another, so Bob's
// digest can serve as a well-formed but wrong one for Alice, and kNewMd5 shows whether a password
// change took effect.
constexpr const char* kBobMd5 = "fedcba9876543210fedcba9876543210";
constexpr const char* kNewMd5 = "00112233445566778899aabbccddeeff";

// Builds a request that the handlers take directly, with no transport between. The query travels
// as pairs and not inside the URL, so file names with spaces, '&' or '#' need no escaping here;
// the TLS tests, which do put them into a URL, have to call escape() first.
http::Request make_request(std::string method, const std::string& path, http::Pairs headers = {},
                           http::Pairs query = {}) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::string("https://") + settings::DEFAULT_SERVER + path;
    r.headers = std::move(headers);
    r.query = std::move(query);
    return r;
}

// Puts the token in a header and the content in a part named "file", the name the service looks
// for. The streaming tests call it with an empty file name and empty content, because the reader
// they hand to handle_streamed supplies the name and the bytes; what counts then is the path, the
// token and the query.
http::Request upload_request(const std::string& userid, const std::string& token,
                             const std::string& filename, const std::string& content,
                             http::Pairs query = {}) {
    http::Request r = make_request("POST", "/v0/users/" + userid + "/upload",
                                   {{"token", token}}, std::move(query));
    r.file = http::MultipartFile{"file", filename, content, ""};
    return r;
}

// Parses the reply as JSON, so using it also checks that there is JSON to parse. The routing test
// relies on this: it wraps the call in EXPECT_NO_THROW to show that refusals carry a readable body
// as well as successes do.
ordered_json body_of(const http::Response& reply) { return pyjson::loads(reply.body); }

// Uses lstat, so a symbolic link is described itself and not what it leads to. A path that cannot
// be examined gives "missing", which makes a failed comparison readable without a separate
// existence check.
std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    // The mask leaves the permission bits and the three special ones, at most 07777, so four
    // digits and the terminator fit the buffer. A regular file whose st_mode is 0100600 gives
    // 0100600 & 07777 = 0600 and so the text "0600".
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// Collects every log line of every logger.
class CaptureHandler : public logging::Handler {
public:
    // The exception text is kept along with the message, so the searches for secrets and for
    // "Traceback" also cover what a logged exception would print. Lines have the form
    // "logger:message".
    void emit(const logging::Record& r) override {
        text += r.name + ":" + r.message + "\n";
        if (r.exc_text) text += *r.exc_text + "\n";
    }
    std::string text;
};

// Gives a test one service with two accounts that are already logged in. Fixtures derived from it,
// and tests that need other options, start further services over the same parent_ folder, so a
// test that counts what lies in parent_ must know which services have stored files.
class AccountServiceTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the test framework skip the test body, so tests may use dir_
    // without checking it again.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        parent_ = dir_.path() / "data";
        fs::create_directory(parent_);
        Options options;
        options.parent_dir = parent_.string();
        // A configured port is what lets startrpc succeed; the tests expect this number back in
        // the reply. The upload limit of 64 bytes is small enough that a body of 65 bytes shows
        // the refusal without large data.
        options.rpcport = 8081;
        options.max_upload_bytes = 64;
        service_ = std::make_unique<AccountService>(options);
        // These two logins go through the normal handler and are counted by it, which is why a
        // test comparing requests("login") has to add 2 to its own number.
        alice_ = login("alice@example.org", kAliceMd5);
        bob_ = login("bob@example.org", kBobMd5);
    }

    // What a login hands out. The key is left empty where a test builds a session itself and needs
    // just the user id and the token.
    struct Session {
        std::string userid, token, key;
    };

    // Adds the account and logs it in by e-mail.
    Session login(const std::string& email, const std::string& md5) {
        // The id returned here is compared with the one in the login reply below, which ties the
        // account that was added to the session that was opened.
        const std::string userid = service_->add_user(email, md5);
        const http::Response reply =
            service_->handle(make_request("GET", "/v0/login", {{"login", email}, {"hash", md5}}));
        EXPECT_EQ(reply.status, 200) << reply.body;
        const ordered_json body = body_of(reply);
        EXPECT_EQ(body.at("userid"), userid);
        return {userid, body.at("token").get<std::string>(), body.at("key").get<std::string>()};
    }

    // Sends the session's own id and token together. A test of a mismatched pair, such as Alice's
    // path with Bob's token, has to build its request by hand or make up a Session.
    http::Response per_user(const Session& s, const std::string& op, http::Pairs query = {}) {
        return service_->handle(
            make_request("GET", "/v0/users/" + s.userid + "/" + op, {{"token", s.token}}, query));
    }

    // Members are destroyed in reverse order of declaration, so service_ goes before dir_ and can
    // still remove its data folder while the scratch folder exists. Moving dir_ below service_
    // would turn that order round.
    ScratchDir dir_;
    fs::path parent_;
    std::unique_ptr<AccountService> service_;
    Session alice_, bob_;
};

// ---- logins ----

TEST_F(AccountServiceTest, LoginRepliesCarryAKeyThatNamesTheSession) {
    const http::KeyValues key = http::parse_key(alice_.key);
    EXPECT_EQ(key.userid, alice_.userid);
    EXPECT_EQ(key.token, alice_.token);
    EXPECT_FALSE(key.server);  // no server or port configured: the client keeps its own
    EXPECT_FALSE(key.port);
    EXPECT_EQ(alice_.token.size(), 32u);
    EXPECT_NE(alice_.token, bob_.token);
    // rfind with position 0 can match at the start of the text and nowhere else, so npos means
    // that the id does not begin with this prefix. Demo sessions do begin with it, and the demo
    // tests use the same idiom with 0 as the expected result.
    EXPECT_EQ(alice_.userid.rfind("anonymous", 0), std::string::npos);

    // The token login (the "Token" usage header) confirms the same session.
    const http::Response again = service_->handle(make_request(
        "GET", "/v0/login", {{"Token", alice_.token}, {"activity", "token_login"}}));
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(body_of(again).at("userid"), alice_.userid);
    EXPECT_EQ(body_of(again).at("token"), alice_.token);

    // A later e-mail login keeps the token, so key files of earlier logins stay valid.
    const http::Response later = service_->handle(make_request(
        "GET", "/v0/login", {{"login", "alice@example.org"}, {"hash", kAliceMd5}}));
    EXPECT_EQ(body_of(later).at("token"), alice_.token);
}

// Starts a service of its own because the fixture's has no key_server or key_port, in which case
// the key leaves both out. The quota is not set here, so the reply is compared with the default
// that the Options object holds.
TEST_F(AccountServiceTest, KeyNamesTheConfiguredServerAndPort) {
    Options options;
    options.parent_dir = parent_.string();
    options.key_server = "127.0.0.1";
    options.key_port = 8443;
    AccountService service(options);
    service.add_user("carol@example.org", kAliceMd5);
    const http::Response reply = service.handle(
        make_request("GET", "/v0/login", {{"login", "carol@example.org"}, {"hash", kAliceMd5}}));
    const http::KeyValues key = http::parse_key(body_of(reply).at("key").get<std::string>());
    EXPECT_EQ(key.server, "127.0.0.1");
    EXPECT_EQ(key.port, 8443);
    // The user's storage limit, which bounds what the client downloads.
    EXPECT_EQ(body_of(reply).at("quota"), options.quota_bytes);
}

// The table separates malformed from wrong: a digest that is empty, in upper case or not hex is
// answered 400, while a well-formed one that does not fit is answered 401. An unknown e-mail gets
// the same 401 as a wrong digest, so the status does not tell which e-mails have accounts.
TEST_F(AccountServiceTest, LoginRequestsAndTheirStatuses) {
    struct Case {
        const char* what;
        http::Pairs headers;
        int status;
    };
    const std::string demo = settings::STOCK_DEMO_USER;
    const std::string demo_md5 = settings::STOCK_DEMO_USER_MD5;
    // Order is of no concern for these cases, as none changes an account. E-mails are compared
    // with their case, so the capital letter makes another, unknown one. When both a token and an
    // e-mail are sent, the e-mail login decides, and a stale token beside it does no harm.
    const Case cases[] = {
        {"right digest", {{"login", "alice@example.org"}, {"hash", kAliceMd5}}, 200},
        {"wrong digest", {{"login", "alice@example.org"}, {"hash", kBobMd5}}, 401},
        {"digest of another case", {{"login", "alice@example.org"}, {"hash", "0123456789ABCDEF0123456789ABCDEF"}}, 400},
        {"unknown e-mail", {{"login", "nobody@example.org"}, {"hash", kAliceMd5}}, 401},
        {"e-mail in another case", {{"login", "Alice@example.org"}, {"hash", kAliceMd5}}, 401},
        {"e-mail without digest", {{"login", "alice@example.org"}}, 400},
        {"digest without e-mail", {{"hash", kAliceMd5}}, 400},
        {"empty digest", {{"login", "alice@example.org"}, {"hash", ""}}, 400},
        {"digest not hex", {{"login", "alice@example.org"}, {"hash", "not a digest"}}, 400},
        {"e-mail login wins over a stale token",
         {{"Token", "stale"}, {"login", "alice@example.org"}, {"hash", kAliceMd5}}, 200},
        {"unknown token", {{"Token", "ffffffffffffffffffffffffffffffff"}}, 401},
        {"token header in lower case", {{"token", "ffffffffffffffffffffffffffffffff"}}, 401},
        {"no credentials", {{"activity", "token_login"}}, 400},
        {"demo account", {{"login", demo}, {"hash", demo_md5}}, 200},
        {"demo account, wrong digest", {{"login", demo}, {"hash", kAliceMd5}}, 401},
    };
    for (const Case& c : cases) {
        const http::Response reply = service_->handle(make_request("GET", "/v0/login", c.headers));
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        const ordered_json body = body_of(reply);
        // A success must bring the id, the token and the key together. A refusal must carry an
        // error text and no token.
        if (c.status == 200) {
            EXPECT_TRUE(body.contains("userid") && body.contains("token") && body.contains("key"))
                << c.what;
        } else {
            EXPECT_TRUE(body.contains("error")) << c.what;
            EXPECT_FALSE(body.contains("token")) << c.what;
        }
    }
    // Refused requests are counted like answered ones: 15 cases and the 2 logins of SetUp make 17.
    EXPECT_EQ(service_->requests("login"), std::size(cases) + 2);  // the fixture's logins too
}

// Demo logins share one e-mail and digest, yet each gets a user id and token of its own, so two
// people trying the demo do not see each other's files.
TEST_F(AccountServiceTest, EachDemoLoginIsASessionOfItsOwn) {
    auto demo_login = [&] {
        const http::Response reply = service_->handle(
            make_request("GET", "/v0/login", {{"login", settings::STOCK_DEMO_USER},
                                              {"hash", settings::STOCK_DEMO_USER_MD5}}));
        EXPECT_EQ(reply.status, 200);
        const ordered_json body = body_of(reply);
        return Session{body.at("userid").get<std::string>(), body.at("token").get<std::string>(),
                       body.at("key").get<std::string>()};
    };
    // Two logins with the same credentials. For an ordinary account the second would return the
    // token of the first, as the test of the session key shows; here ids and tokens must differ.
    const Session one = demo_login();
    const Session two = demo_login();
    EXPECT_EQ(one.userid.rfind("anonymous", 0), 0u);
    EXPECT_EQ(two.userid.rfind("anonymous", 0), 0u);
    EXPECT_NE(one.userid, two.userid);
    EXPECT_NE(one.token, two.token);
    EXPECT_EQ(http::parse_key(one.key).userid, one.userid);

    // One session's files are not the other's.
    ASSERT_EQ(service_->handle(upload_request(one.userid, one.token, "x.csv", "1,2\n")).status, 200);
    // The same file name is asked for under both sessions: 200 for the one that uploaded it and
    // 404 for the other, although the other's request is properly authorised.
    EXPECT_EQ(per_user(one, "crc32", {{"file", "x.csv"}}).status, 200);
    EXPECT_EQ(per_user(two, "crc32", {{"file", "x.csv"}}).status, 404);

    // The demo account has no password to change.
    const http::Response change = service_->handle(make_request(
        "GET", "/v0/login",
        {{"token", one.token}, {"oldmd5", settings::STOCK_DEMO_USER_MD5}, {"newmd5", kNewMd5}}));
    // The old digest sent is the right one and the token is valid, so neither 400 nor 401 applies;
    // 403 says that this account's password cannot be changed at all.
    EXPECT_EQ(change.status, 403);
}

// With the demo off, its login is answered 401, like that of an unknown e-mail. The name stays
// reserved all the same: add_user throws, so nobody can register an ordinary account under it.
TEST_F(AccountServiceTest, DemoAccountCanBeTurnedOff) {
    Options options;
    options.parent_dir = parent_.string();
    options.demo_enabled = false;
    AccountService service(options);
    const http::Response reply = service.handle(make_request(
        "GET", "/v0/login",
        {{"login", settings::STOCK_DEMO_USER}, {"hash", settings::STOCK_DEMO_USER_MD5}}));
    EXPECT_EQ(reply.status, 401);
    EXPECT_THROW(service.add_user(settings::STOCK_DEMO_USER, kAliceMd5), ValueError);
}

// A password change uses the login path and is told from a login by its headers. The cases run
// against one account in turn, so each refusal must leave the old digest valid for the next one.
TEST_F(AccountServiceTest, PasswordChange) {
    struct Case {
        const char* what;
        http::Pairs headers;
        int status;
    };
    // The token is checked first (401), then the old digest (400) and the form of the new one
    // (422). The last case sends oldmd5 without newmd5 and is still taken for a password change,
    // not for a login.
    const Case cases[] = {
        {"no token", {{"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}, 401},
        {"unknown token", {{"token", "0000"}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}, 401},
        {"old digest wrong", {{"token", alice_.token}, {"oldmd5", kBobMd5}, {"newmd5", kNewMd5}}, 400},
        {"new digest malformed", {{"token", alice_.token}, {"oldmd5", kAliceMd5}, {"newmd5", "short"}}, 422},
        {"new digest missing", {{"token", alice_.token}, {"oldmd5", kAliceMd5}}, 422},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(service_->handle(make_request("GET", "/v0/login", c.headers)).status, c.status)
            << c.what;
        EXPECT_TRUE(service_->password_matches("alice@example.org", kAliceMd5)) << c.what;
    }
    // All five refused requests are counted under "chpasswd", which shows that none of them was
    // handled as a login.
    EXPECT_EQ(service_->requests("chpasswd"), std::size(cases));

    // The change is checked in two ways: by asking the service directly, and by logging in with
    // each digest, where the old one must now give 401 and the new one 200.
    const http::Response ok = service_->handle(make_request(
        "GET", "/v0/login", {{"token", alice_.token}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(service_->password_matches("alice@example.org", kNewMd5));
    EXPECT_FALSE(service_->password_matches("alice@example.org", kAliceMd5));
    EXPECT_EQ(service_->handle(make_request("GET", "/v0/login",
                                            {{"login", "alice@example.org"}, {"hash", kAliceMd5}}))
                  .status,
              401);
    EXPECT_EQ(service_->handle(make_request("GET", "/v0/login",
                                            {{"login", "alice@example.org"}, {"hash", kNewMd5}}))
                  .status,
              200);
    // Bob is untouched.
    EXPECT_TRUE(service_->password_matches("bob@example.org", kBobMd5));
}

// ---- routing and the token check ----

TEST_F(AccountServiceTest, RoutesMethodsAndTokenCheck) {
    // One table for routing, methods and the token check. It runs from top to bottom against
    // Alice's single account, so a row can affect later ones: the startrpc row leaves a run under
    // way.
    struct Case {
        const char* what;
        std::string method, path;
        http::Pairs headers;
        int status;
    };
    const std::string a = "/v0/users/" + alice_.userid;
    // An unknown path is 404 and a known path with the wrong method is 405. A missing, empty,
    // foreign or overlong token is 401, and so is a user id that does not exist, so the status
    // does not tell whether an id is in use. Header names match in any case.
    const Case cases[] = {
        {"ping", "GET", "/v0/ping", {}, 200},
        {"html report", "GET", "/v0/htmlreport", {{"activity", "html_report"}}, 200},
        {"unknown path", "GET", "/v0/nothing", {}, 404},
        {"other API version", "GET", "/v1/login", {}, 404},
        {"no version", "GET", "/login", {}, 404},
        {"unknown user operation", "GET", a + "/format", {{"token", alice_.token}}, 404},
        {"user operation without user", "GET", "/v0/users//wipe", {{"token", alice_.token}}, 404},
        {"login by POST", "POST", "/v0/login", {}, 405},
        {"upload by GET", "GET", a + "/upload", {{"token", alice_.token}}, 405},
        {"wipe by POST", "POST", a + "/wipe", {{"token", alice_.token}}, 405},
        {"no token", "GET", a + "/terminate", {}, 401},
        {"empty token", "GET", a + "/terminate", {{"token", ""}}, 401},
        {"another user's token", "GET", a + "/terminate", {{"token", bob_.token}}, 401},
        {"token of another length", "GET", a + "/terminate", {{"token", alice_.token + "0"}}, 401},
        {"unknown user", "GET", "/v0/users/u0000/terminate", {{"token", alice_.token}}, 401},
        {"token header in any case", "GET", a + "/terminate", {{"TOKEN", alice_.token}}, 200},
        {"startrpc", "GET", a + "/startrpc", {{"token", alice_.token}}, 200},
        {"wipe", "GET", a + "/wipe", {{"token", alice_.token}}, 200},
    };
    for (const Case& c : cases) {
        const http::Response reply = service_->handle(make_request(c.method, c.path, c.headers));
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        // Error replies have to be JSON too, whichever check refused the request.
        EXPECT_NO_THROW(body_of(reply)) << c.what;
    }
    // The startrpc row of the table has begun a run. Without this terminate, the startrpc on the
    // next line would be answered 409 instead of giving the port.
    EXPECT_EQ(per_user(alice_, "terminate").status, 200);
    EXPECT_EQ(body_of(per_user(alice_, "startrpc")).at("rpcport"), 8081);
}

// No rpcport is set in these options. The login and the token are good, so the 503 comes from the
// lack of an operation server to name and not from the token check.
TEST_F(AccountServiceTest, StartrpcWithoutOperationServerIs503) {
    Options options;
    options.parent_dir = parent_.string();
    AccountService service(options);
    service.add_user("carol@example.org", kAliceMd5);
    const ordered_json login = body_of(service.handle(
        make_request("GET", "/v0/login", {{"login", "carol@example.org"}, {"hash", kAliceMd5}})));
    const http::Response reply = service.handle(
        make_request("GET", "/v0/users/" + login.at("userid").get<std::string>() + "/startrpc",
                     {{"token", login.at("token").get<std::string>()}}));
    EXPECT_EQ(reply.status, 503);
}

TEST_F(AccountServiceTest, InjectedStatusesAnswerTheNextRequests) {
    // The three injected replies use themselves up: the first three calls give 529 and the fourth
    // is handled normally and starts a run.
    service_->inject_status("startrpc", 529, 3);
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(per_user(alice_, "startrpc").status);
    EXPECT_EQ(seen, (std::vector<int>{529, 529, 529, 200}));
    // Ends the run that the fourth startrpc began, since a further startrpc would otherwise be
    // refused with 409.
    EXPECT_EQ(per_user(alice_, "terminate").status, 200);
    EXPECT_EQ(body_of(per_user(alice_, "startrpc")).at("rpcport"), 8081);
    // Injected replies are counted as requests: four from the loop and one after the terminate
    // make 5.
    EXPECT_EQ(service_->requests("startrpc"), 5);

    service_->inject_status("terminate", 400, 1);
    EXPECT_EQ(per_user(alice_, "terminate").status, 400);
    EXPECT_EQ(per_user(alice_, "terminate").status, 200);

    service_->inject_status("login", 529, 1);
    // A login by token takes an injected "login" status as well, not just one by e-mail and
    // digest.
    const http::Request token_login = make_request("GET", "/v0/login", {{"Token", alice_.token}});
    EXPECT_EQ(service_->handle(token_login).status, 529);
    EXPECT_EQ(service_->handle(token_login).status, 200);

    // A password change is not a login.
    service_->inject_status("login", 500, 1);
    // The injected 500 is still waiting for a login when this arrives. The 200 shows that a
    // password change, though sent to the same path, does not use it up.
    EXPECT_EQ(service_->handle(make_request("GET", "/v0/login", {{"token", alice_.token},
                                                                  {"oldmd5", kAliceMd5},
                                                                  {"newmd5", kNewMd5}}))
                  .status,
              200);

    // An operation name the service does not know is refused with an exception, so a misspelt name
    // in a test cannot pass unnoticed.
    EXPECT_THROW(service_->inject_status("format", 500, 1), ValueError);
}

// ---- files ----

TEST_F(AccountServiceTest, UploadChecksumDownloadAndWipe) {
    // The data folder is made on demand: a service that has answered logins and no uploads has no
    // folder, and datadir() is empty.
    EXPECT_EQ(service_->datadir(), "");  // nothing on disk before a file arrives
    // The length is given because the text holds a zero byte: a, zero, b, carriage return, line
    // feed and 0xff are 6 bytes. Without it the string would end after the first. Line ends and
    // bytes outside ASCII must come back unchanged in the download.
    const std::string binary("a\0b\r\n\xff", 6);
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "check.txt", "123456789"))
                  .status,
              200);
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "bin.dat", binary)).status,
              200);
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "empty.csv", "")).status,
              200);
    // The folder is passed apart from the file name when uploading, but joined to it with a slash
    // when the file is read: dirname "run1" and "train.csv" become "run1/train.csv". The bare
    // "train.csv" is then unknown.
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "train.csv", "x\n",
                                              {{"dirname", "run1"}}))
                  .status,
              200);
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "a b&c#+.csv", "1"))
                  .status,
              200);

    // cbf43926 is the well-known CRC-32 check value of the nine digits "123456789", so the
    // expected number does not come from the code being tested.
    EXPECT_EQ(body_of(per_user(alice_, "crc32", {{"file", "check.txt"}})).at("crc32"), "cbf43926");
    // An empty file is on the server with the empty checksum, not missing.
    const http::Response empty = per_user(alice_, "crc32", {{"file", "empty.csv"}});
    EXPECT_EQ(empty.status, 200);
    // The checksum is padded to eight digits; a zero does not shrink to "0".
    EXPECT_EQ(body_of(empty).at("crc32"), "00000000");
    EXPECT_EQ(per_user(alice_, "crc32", {{"file", "missing.csv"}}).status, 404);
    EXPECT_EQ(per_user(alice_, "crc32", {{"file", "run1/train.csv"}}).status, 200);
    EXPECT_EQ(per_user(alice_, "crc32", {{"file", "train.csv"}}).status, 404);
    EXPECT_EQ(per_user(alice_, "crc32", {{"file", "run1"}}).status, 404);  // a folder

    EXPECT_EQ(per_user(alice_, "download", {{"file", "bin.dat"}}).body, binary);
    EXPECT_EQ(per_user(alice_, "download", {{"file", "run1/train.csv"}}).body, "x\n");
    EXPECT_EQ(per_user(alice_, "download", {{"file", "a b&c#+.csv"}}).body, "1");
    EXPECT_EQ(per_user(alice_, "download", {{"file", "empty.csv"}}).status, 200);
    EXPECT_EQ(per_user(alice_, "download", {{"file", "missing.csv"}}).status, 404);
    // Bob's token is good for Bob's path, where no such file exists. The 404 shows that the lookup
    // stays within the folder of the user in the path.
    EXPECT_EQ(per_user(bob_, "download", {{"file", "check.txt"}}).status, 404);

    // A second upload replaces the file.
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "check.txt", "new"))
                  .status,
              200);
    EXPECT_EQ(per_user(alice_, "download", {{"file", "check.txt"}}).body, "new");

    // Private folders; nothing but the users' files.
    const fs::path data = service_->datadir();
    // The layout is the parent folder, a private folder of the service, "users", then the user id.
    // Folders are 0700 and files 0600, including the folder that an upload made through dirname.
    EXPECT_EQ(data.parent_path(), parent_);
    EXPECT_EQ(mode_of(data), "0700");
    const fs::path mine = data / "users" / alice_.userid;
    EXPECT_EQ(mode_of(mine), "0700");
    EXPECT_EQ(mode_of(mine / "run1"), "0700");
    EXPECT_EQ(mode_of(mine / "check.txt"), "0600");
    std::vector<std::string> names;
    // The iterator gives names in no fixed order, so they are sorted before the comparison. The
    // comparison is exact, so a temporary file left by one of the uploads would show up as an
    // extra name.
    for (const auto& e : fs::directory_iterator(mine)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a b&c#+.csv", "bin.dat", "check.txt", "empty.csv",
                                               "run1"}));

    EXPECT_EQ(per_user(alice_, "wipe").status, 200);
    EXPECT_EQ(per_user(alice_, "crc32", {{"file", "check.txt"}}).status, 404);
    // A wipe removes the user's folder itself and not just what is in it. The second wipe then
    // finds nothing and is still answered 200, so a client may repeat it.
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_EQ(per_user(alice_, "wipe").status, 200);  // nothing left: still fine

    // Destroying the service removes its data folder. The path was copied into `data` beforehand,
    // because datadir() cannot be asked once the service is gone.
    service_.reset();
    EXPECT_FALSE(fs::exists(data));
    EXPECT_TRUE(fs::is_empty(parent_));
}

// For a server that sends a download as it reads it: the reply comes with
// the open file instead of its bytes.
TEST_F(AccountServiceTest, DownloadCanComeAsTheOpenFile) {
    const std::string content = "0123456789abcdefghij";
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "f.csv", content)).status,
              200);
    // A download has no request body, so this reader reports success without giving the sink
    // anything.
    const auto no_body = [](const UploadSink&) { return true; };
    // Passing the address of `file` is what asks for the open file. The same request through
    // handle() brings the bytes in the body, as the test above uses it.
    auto download = [&](const Session& s, const std::string& name,
                        std::shared_ptr<ReplyFile>& file) {
        return service_->handle_streamed(make_request("GET", "/v0/users/" + s.userid + "/download",
                                                      {{"token", s.token}}, {{"file", name}}),
                                         no_body, &file);
    };
    std::shared_ptr<ReplyFile> file;
    const http::Response reply = download(alice_, "f.csv", file);
    EXPECT_EQ(reply.status, 200);
    // The body stays empty because the content is to be read from the file. The content type is
    // the one header in the reply; the size has to be asked of the file.
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers, (http::Pairs{{"Content-Type", "application/octet-stream"}}));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), content.size());
    // Replacing and wiping the name changes nothing of what is sent.
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "f.csv", "new")).status, 200);
    EXPECT_EQ(per_user(alice_, "wipe").status, 200);
    std::string piece(8, '\0');
    // Reads at positions in a file of 20 bytes: 8 from position 0, the remaining 4 from position
    // 16, and 0 from position 20, which is the end. A short read leaves the rest of `piece` as it
    // was, so the second check looks at its first 4 characters alone.
    EXPECT_EQ(file->read_at(0, piece.data(), 8), 8u);
    EXPECT_EQ(piece, "01234567");
    EXPECT_EQ(file->read_at(16, piece.data(), 8), 4u);
    EXPECT_EQ(piece.substr(0, 4), "ghij");
    EXPECT_EQ(file->read_at(20, piece.data(), 8), 0u);

    // Refusals are as ever, and come without a file.
    struct Case {
        const char* what;
        Session session;
        std::string name;
        int status;
    };
    // The file was wiped above, so its plain name is now 404. A refusal must leave the pointer
    // null, since a caller takes a set pointer to mean that there is content to send.
    const Case cases[] = {{"gone", alice_, "f.csv", 404},
                          {"bad name", alice_, "../f.csv", 400},
                          {"wrong token", {alice_.userid, "nope", ""}, "f.csv", 401}};
    for (const Case& c : cases) {
        std::shared_ptr<ReplyFile> none;
        EXPECT_EQ(download(c.session, c.name, none).status, c.status) << c.what;
        EXPECT_FALSE(none) << c.what;
    }
}

TEST_F(AccountServiceTest, UnsafeOrBadFileRequestsAreRefused) {
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "ok.csv", "1")).status,
              200);
    // A name may have one folder in front at most, so "a/b/c" is refused, as are an empty part
    // before or after the slash, dot names, backslashes and control characters. The string with
    // the zero byte needs its length given, and 256 characters is one more than the longest name
    // accepted.
    const std::string bad_names[] = {"", ".", "..", "../ok.csv", "/etc/passwd", "a/b/c",
                                     "run1/", "/ok.csv", "a\\b", std::string("a\0b", 3),
                                     "line\nbreak", std::string(256, 'x')};
    // Every name is tried in the four places a client can put one: the checksum, the download, the
    // file name of an upload and its folder name. An empty text is refused in three of them; as a
    // folder name it means that no folder was asked for.
    for (const std::string& name : bad_names) {
        EXPECT_EQ(per_user(alice_, "crc32", {{"file", name}}).status, 400) << name;
        EXPECT_EQ(per_user(alice_, "download", {{"file", name}}).status, 400) << name;
        EXPECT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, name, "x")).status,
                  400)
            << name;
        EXPECT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "f.csv", "x",
                                                  {{"dirname", name}}))
                      .status,
                  name.empty() ? 200 : 400)  // an empty folder name means none
            << name;
    }
    EXPECT_EQ(per_user(alice_, "crc32").status, 400);  // no file query at all

    // Too large, no file part, a part of another name, a folder in the way.
    EXPECT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "big.csv",
                                              std::string(65, 'x')))
                  .status,
              413);
    // First there is no part at all, then a part with a good file name whose own name is "data"
    // and not "file". Both are 400, as neither request contains an upload.
    http::Request no_part = make_request("POST", "/v0/users/" + alice_.userid + "/upload",
                                         {{"token", alice_.token}});
    EXPECT_EQ(service_->handle(no_part).status, 400);
    no_part.file = http::MultipartFile{"data", "x.csv", "1", ""};
    EXPECT_EQ(service_->handle(no_part).status, 400);
    // Sets up the two clashes that follow: uploading a file under the name of the existing folder
    // run1, and using the existing file ok.csv as a folder. Both are answered 409 and not by
    // replacing what is there.
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "x.csv", "1",
                                              {{"dirname", "run1"}}))
                  .status,
              200);
    EXPECT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "run1", "1")).status,
              409);
    EXPECT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "x.csv", "1",
                                              {{"dirname", "ok.csv"}}))
                  .status,
              409);

    // Nothing escaped the data folder.
    std::vector<std::string> outside;
    // Walks the whole scratch folder and not just the service's part of it, so a file written by
    // way of "../" would be found. The parent folder is exempt, being the one entry outside the
    // data folder that the fixture made itself.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
        if (e.path().string().rfind(service_->datadir(), 0) != 0 && e.path() != parent_)
            outside.push_back(e.path());
    EXPECT_TRUE(outside.empty());
}

// Links are put into Alice's folder directly on disk, since a client has no request for it. The
// test then tries to reach Bob's folder through them by reading, uploading and wiping.
TEST_F(AccountServiceTest, LinksInAnyPartOfANameAreNotFollowed) {
    ASSERT_EQ(service_->handle(upload_request(bob_.userid, bob_.token, "secret.csv", "b")).status,
              200);
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "own.csv", "a",
                                              {{"dirname", "run"}}))
                  .status,
              200);
    const fs::path users = fs::path(service_->datadir()) / "users";
    const fs::path mine = users / alice_.userid;
    // Three places for a link: the folder part of a name, the file itself, and a file inside a
    // real folder. Relative targets count from the folder the link lies in, which is why the one
    // inside "run" needs a second "..".
    fs::create_directory_symlink("../" + bob_.userid, mine / "d");
    fs::create_symlink("../" + bob_.userid + "/secret.csv", mine / "f.csv");
    fs::create_symlink("../../" + bob_.userid + "/secret.csv", mine / "run" / "g.csv");
    for (const char* name : {"d/secret.csv", "f.csv", "run/g.csv"}) {
        EXPECT_EQ(per_user(alice_, "download", {{"file", name}}).status, 404) << name;
        EXPECT_EQ(per_user(alice_, "crc32", {{"file", name}}).status, 404) << name;
        std::shared_ptr<ReplyFile> file;
        EXPECT_EQ(service_->handle_streamed(
                          make_request("GET", "/v0/users/" + alice_.userid + "/download",
                                       {{"token", alice_.token}}, {{"file", name}}),
                          [](const UploadSink&) { return true; }, &file)
                      .status,
                  404)
            << name;
        EXPECT_FALSE(file) << name;
    }
    // The folder "run" is a real one, so its ordinary file is still served beside the refused
    // link. The refusals above therefore come from the links and not from the folder.
    EXPECT_EQ(per_user(alice_, "download", {{"file", "run/own.csv"}}).body, "a");
    EXPECT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "x.csv", "a",
                                              {{"dirname", "d"}}))
                  .status,
              409);
    // An upload goes to the folder it opened, whatever takes that folder's name meanwhile.
    const BodyReader swapped = [&](const UploadSink& sink) {
        // The sink opens the target when the part begins. Only after that does this reader rename
        // the folder and put a link to Bob's folder in its place, so the bytes sent next show
        // whether the service kept to the folder it had opened or looked the name up again.
        if (!sink.part("file", "x.csv")) return false;
        fs::rename(mine / "run", mine / "run-before");
        fs::create_directory_symlink("../" + bob_.userid, mine / "run");
        return sink.data("xyz", 3);
    };
    EXPECT_EQ(service_->handle_streamed(upload_request(alice_.userid, alice_.token, "x.csv", "",
                                                       {{"dirname", "run"}}),
                                        swapped)
                  .status,
              200);
    // The file must turn up in the renamed folder, the one that was opened, and not in Bob's, to
    // which the name "run" now leads.
    EXPECT_EQ(testing_support::read_file(mine / "run-before" / "x.csv"), "xyz");
    EXPECT_FALSE(fs::exists(users / bob_.userid / "x.csv"));
    // A wipe takes the links, not what they lead to.
    EXPECT_EQ(per_user(alice_, "wipe").status, 200);
    // symlink_status does not follow links, so anything left under Alice's id would be seen, even
    // a link that leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));
    EXPECT_EQ(per_user(bob_, "download", {{"file", "secret.csv"}}).body, "b");
}

// Names in a user's folder, temporary files included.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(fs::relative(it->path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(AccountServiceTest, StreamedUploadGoesToDiskAndACutOneKeepsTheOldFile) {
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "t.csv", "old")).status,
              200);
    const fs::path mine = fs::path(service_->datadir()) / "users" / alice_.userid;
    // The file part is empty because the readers below provide the name. This request is reused
    // and copied for the cases further down.
    const http::Request request = upload_request(alice_.userid, alice_.token, "", "");

    // The bytes are on disk, under another name, while the body arrives; a
    // body that ends early leaves nothing and keeps the old file.
    std::vector<std::string> during;
    // The sink writes as it is called, so the reader can look at the folder in the middle of an
    // upload. It gathers the names other than t.csv, with their sizes, and then returns false,
    // which tells the service that the body broke off.
    const http::Response cut = service_->handle_streamed(request, [&](const UploadSink& sink) {
        EXPECT_TRUE(sink.part("file", "t.csv"));
        EXPECT_TRUE(sink.data("new ", 4));
        EXPECT_TRUE(sink.data("bytes", 5));
        for (const std::string& name : names_in(mine))
            if (name != "t.csv")
                during.push_back(name + ":" + std::to_string(fs::file_size(mine / name)));
        return false;
    });
    EXPECT_EQ(cut.status, 400) << cut.body;
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".vgf-", 0), 0u) << during[0];
    // "new " and "bytes" are 4 + 5 = 9 bytes, and all of them have reached the disk before the
    // upload is finished.
    EXPECT_EQ(during[0].substr(during[0].find(':')), ":9");
    EXPECT_EQ(per_user(alice_, "download", {{"file", "t.csv"}}).body, "old");
    EXPECT_EQ(names_in(mine), (std::vector<std::string>{"t.csv"}));

    // Other parts are skipped; the first part named file is the upload.
    const http::Response whole = service_->handle_streamed(request, [](const UploadSink& sink) {
        return sink.part("note", "n.txt") && sink.data("skipped", 7) &&
               sink.part("file", "t.csv") && sink.data("new ", 4) && sink.data("bytes", 5) &&
               sink.part("file", "u.csv") && sink.data("skipped", 7);
    });
    EXPECT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(per_user(alice_, "download", {{"file", "t.csv"}}).body, "new bytes");
    EXPECT_EQ(names_in(mine), (std::vector<std::string>{"t.csv"}));

    // A refused request reads no body; a refusal stops the reading.
    struct Case {
        const char* what;
        http::Request request;
        int status;
        int parts_read;
    };
    // Three requests that can be judged from the head alone: a foreign token, a bad folder name
    // and an announced length of 2 to the power of 40 bytes. For these the reader must not be
    // called at all.
    http::Request wrong_token = request;
    wrong_token.headers = {{"token", bob_.token}};
    http::Request bad_folder = request;
    bad_folder.query = {{"dirname", ".."}};
    http::Request huge = request;
    huge.headers.emplace_back("Content-Length", std::to_string(std::uint64_t{1} << 40));
    const Case cases[] = {
        {"token of another user", wrong_token, 401, 0},
        {"bad folder name", bad_folder, 400, 0},
        {"body far over the largest file", huge, 413, 0},
        {"bad file name", request, 400, 1},  // the part's name is "../t.csv"
    };
    for (const Case& c : cases) {
        // Counts the calls of the reader, not the parts it sends. A bad file name is known only
        // once the part's head has been read, so that case alone expects 1.
        int parts = 0;
        const http::Response reply =
            service_->handle_streamed(c.request, [&](const UploadSink& sink) {
                ++parts;
                return sink.part("file", "../t.csv") && sink.data("x", 1);
            });
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_EQ(parts, c.parts_read) << c.what;
    }
    int chunks = 0;
    const http::Response too_large =
        service_->handle_streamed(request, [&](const UploadSink& sink) {
            if (!sink.part("file", "big.csv")) return false;
            // Each piece has 16 bytes and the limit is 64. Four pieces fit exactly; the fifth is
            // refused and the function returns before the counter goes up, so `chunks` stays at 4
            // though 100 were ready.
            for (int i = 0; i < 100; ++i, ++chunks)
                if (!sink.data("0123456789abcdef", 16)) return false;
            return true;
        });
    EXPECT_EQ(too_large.status, 413);  // over the fixture's 64 bytes
    EXPECT_EQ(chunks, 4);
    EXPECT_EQ(names_in(mine), (std::vector<std::string>{"t.csv"}));
}

// Walks two users through a row of uploads against a quota of 100 bytes. After each step the file
// is read back, so the test checks not just the status but also what the service kept.
TEST_F(AccountServiceTest, UploadsStayWithinEachUsersQuota) {
    Options options;
    options.parent_dir = parent_.string();
    options.quota_bytes = 100;
    AccountService service(options);
    Session users[2];
    const char* emails[] = {"carol@example.org", "dave@example.org"};
    for (int i = 0; i < 2; ++i) {
        service.add_user(emails[i], kAliceMd5);
        const ordered_json body = body_of(service.handle(
            make_request("GET", "/v0/login", {{"login", emails[i]}, {"hash", kAliceMd5}})));
        users[i] = {body.at("userid"), body.at("token"), ""};
    }
    // One upload: which of the two users sends it, its name, size and folder, and the expected
    // status.
    struct Step {
        const char* what;
        int user;
        std::string name;
        std::size_t size;
        std::string dirname;
        int status;
    };
    // User 0's use runs 60; then 60 + 50 is refused; replacing 60 by 90 gives 90; 101 is refused;
    // 90 + 10 in a folder reaches 100; one byte more is refused; an empty file still fits. User 1
    // starts from 0 and can use the full 100.
    const Step steps[] = {
        {"first file", 0, "a.csv", 60, "", 200},
        {"second file past the quota", 0, "b.csv", 50, "", 507},
        {"a replaced file counts once", 0, "a.csv", 90, "", 200},
        {"a refused replacement keeps the old file", 0, "a.csv", 101, "", 507},
        {"files in folders count", 0, "c.csv", 10, "run1", 200},
        {"quota reached", 0, "d.csv", 1, "", 507},
        {"an empty file still fits", 0, "e.csv", 0, "", 200},
        {"the quota is per user", 1, "b.csv", 100, "", 200},
        {"one file over the quota", 1, "f.csv", 101, "", 507},
    };
    // The expected state, changed only by accepted steps. After the refused replacement it still
    // says 90 for a.csv, so the download must return the 90 old bytes and not the 101 refused
    // ones, nor a 404.
    std::map<std::string, std::size_t> kept;  // user and file: size
    for (const Step& s : steps) {
        const Session& u = users[s.user];
        http::Pairs query;
        if (!s.dirname.empty()) query = {{"dirname", s.dirname}};
        const http::Response reply = service.handle(
            upload_request(u.userid, u.token, s.name, std::string(s.size, 'x'), query));
        EXPECT_EQ(reply.status, s.status) << s.what << ": " << reply.body;
        const std::string file = s.dirname.empty() ? s.name : s.dirname + "/" + s.name;
        if (s.status == 200) kept[u.userid + ":" + file] = s.size;
        const http::Response got = service.handle(make_request(
            "GET", "/v0/users/" + u.userid + "/download", {{"token", u.token}}, {{"file", file}}));
        const auto it = kept.find(u.userid + ":" + file);
        EXPECT_EQ(got.status, it == kept.end() ? 404 : 200) << s.what;
        if (it != kept.end()) {
            EXPECT_EQ(got.body.size(), it->second) << s.what;
        }
        if (s.status == 507) {
            // The refusal must say that the quota is the reason and name its size, so the user can
            // tell it from a file that is too large for other reasons.
            const std::string text = body_of(reply).at("error");
            EXPECT_NE(text.find("quota"), std::string::npos) << text;
            EXPECT_NE(text.find("100 bytes"), std::string::npos) << text;
        }
    }
    const fs::path mine = fs::path(service.datadir()) / "users" / users[0].userid;
    EXPECT_EQ(names_in(mine), (std::vector<std::string>{"a.csv", "e.csv", "run1", "run1/c.csv"}));

    // A body announced far past the quota is refused unread.
    http::Request announced = upload_request(users[1].userid, users[1].token, "", "");
    // 2 << 20 is 2 MiB, far over the 100 bytes. The reader sets `read` as it returns, so the flag
    // staying false shows that the refusal came from the announced length alone.
    announced.headers.emplace_back("Content-Length", std::to_string(2 << 20));
    bool read = false;
    const http::Response unread =
        service.handle_streamed(announced, [&](const UploadSink&) { return read = true; });
    EXPECT_EQ(unread.status, 507);
    EXPECT_FALSE(read);

    // A wipe gives the room back.
    EXPECT_EQ(service.handle(make_request("GET", "/v0/users/" + users[0].userid + "/wipe",
                                          {{"token", users[0].token}}))
                  .status,
              200);
    // A full 100 bytes are accepted after the wipe, so nothing of the old files is still counted.
    EXPECT_EQ(service.handle(upload_request(users[0].userid, users[0].token, "b.csv",
                                            std::string(100, 'x')))
                  .status,
              200);
}

// The limit is 255 bytes, which fit where 256 do not. Bytes of UTF-8 letters and characters
// special to URLs are fine, and so is "...", which unlike "." and ".." has no meaning of its own
// in a path. Slashes, backslashes and control characters, 0x7f among them, are refused.
TEST(SafeBaseName, Cases) {
    const std::pair<std::string, bool> cases[] = {
        {"train.csv", true}, {".hidden", true}, {"a b&c#+%.csv", true}, {"...", true},
        {std::string(255, 'x'), true}, {"\xc3\xa9t\xc3\xa9.csv", true},
        {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false},
        {std::string("a\0b", 3), false}, {"tab\there", false}, {"del\x7f", false},
        {std::string(256, 'x'), false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(safe_base_name(name), ok) << name;
}

// While one user's file work is under way, other requests go on: a ping, a
// login and another user's own file work.
TEST_F(AccountServiceTest, FileWorkHoldsUpNoOtherRequest) {
    // One round for each kind of file work, with a new service each time. The round stops Alice's
    // request in the middle of its work and then sends other requests from the test's own thread;
    // if one of those needed something that Alice's request holds, it could not be answered here.
    for (const std::string op : {"crc32", "download", "wipe", "upload"}) {
        SCOPED_TRACE(op);
        Options options;
        options.parent_dir = parent_.string();
        testing_support::Gate gate;
        std::promise<void> entered;
        std::atomic<bool> armed{true};
        // The hook stops one call of the chosen kind. The exchange turns `armed` off in the same
        // step that tests it, so a later request of the same kind, such as Bob's upload in the
        // upload round, passes, and the promise is not set twice.
        options.before_file_work = [&](std::string_view what) {
            if (what != op || !armed.exchange(false)) return;
            entered.set_value();
            gate.wait();
        };
        AccountService service(options);
        auto session = [&](const std::string& email, const char* md5) {
            service.add_user(email, md5);
            const ordered_json body = body_of(service.handle(
                make_request("GET", "/v0/login", {{"login", email}, {"hash", md5}})));
            return Session{body.at("userid").get<std::string>(), body.at("token").get<std::string>(), ""};
        };
        const Session alice = session("alice@example.org", kAliceMd5);
        const Session bob = session("bob@example.org", kBobMd5);
        auto file_request = [&](const Session& s, const std::string& what) {
            if (what == "upload") return upload_request(s.userid, s.token, "f.csv", "1,2\n");
            return make_request("GET", "/v0/users/" + s.userid + "/" + what, {{"token", s.token}},
                                {{"file", "f.csv"}});
        };
        // The files have to exist before the round begins. The hook is off meanwhile, or in the
        // upload round the first of these uploads would wait at the gate with nobody left to open
        // it.
        armed = false;
        for (const Session& s : {alice, bob})
            ASSERT_EQ(service.handle(file_request(s, "upload")).status, 200);
        armed = true;

        std::atomic<bool> done{false};
        int status = 0;
        std::thread work([&] {
            status = service.handle(file_request(alice, op)).status;
            done = true;
        });
        // Returns once Alice's request is inside its file work. Without this wait the requests
        // below could run before hers and would prove nothing.
        entered.get_future().wait();
        EXPECT_EQ(service.handle(make_request("GET", "/v0/ping")).status, 200);
        EXPECT_EQ(service.handle(make_request("GET", "/v0/login", {{"login", "bob@example.org"},
                                                                    {"hash", kBobMd5}}))
                      .status,
                  200);
        EXPECT_EQ(service.handle(file_request(bob, "crc32")).status, 200);
        EXPECT_EQ(service.handle(file_request(bob, "upload")).status, 200);
        // Her request must still be waiting after the five answers above; otherwise they would not
        // have been given during the file work.
        EXPECT_FALSE(done) << "answered only after the file work";
        gate.release();
        // `status` is a plain int written by the thread, so it may be read only after the join.
        work.join();
        EXPECT_EQ(status, 200);
    }
}

// A second startrpc of a user is refused while the first run is under way
// (until its terminate): the second run never wipes the first one's files.
TEST_F(AccountServiceTest, ASecondRunOfAUserIsRefusedWhileTheFirstIsUnderWay) {
    // The run begins before the upload, as the refusal depends on the run alone. The file is read
    // back after the second startrpc to show that the refused request did not touch it.
    ASSERT_EQ(per_user(alice_, "startrpc").status, 200);
    ASSERT_EQ(service_->handle(upload_request(alice_.userid, alice_.token, "t.csv", "1,2\n")).status,
              200);
    const http::Response second = per_user(alice_, "startrpc");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(body_of(second).at("error"),
              "another run of this user is under way; wait for its end, or end it with the "
              "TERMINATE command");
    EXPECT_EQ(per_user(alice_, "download", {{"file", "t.csv"}}).body, "1,2\n");
    // Other users start theirs.
    EXPECT_EQ(per_user(bob_, "startrpc").status, 200);

    // A terminate ends the run, after which the same user may start another.
    EXPECT_EQ(per_user(alice_, "terminate").status, 200);
    EXPECT_EQ(per_user(alice_, "startrpc").status, 200);
}

// Demo logins past the limit never drop a session in use: they take the place
// of one idle past kDemoSessionIdle, or are refused. A dropped session's
// token goes from the operation server's users file at once.
TEST_F(AccountServiceTest, DemoLoginsDropOnlySessionsIdlePastTheLimit) {
    // The service takes its time from this variable through the clock option, so the test moves
    // hours forward by adding to it and does not have to wait.
    Clock::time_point now{};
    Options options;
    options.parent_dir = parent_.string();
    options.rpcport = 8081;
    // The users' folders and the operation server's users file lie outside the data folder, where
    // the test can look at them directly. The odd quota of 12345 is there to be recognised in the
    // record that the operation server reads.
    options.users_root = (dir_.path() / "users").string();
    options.opserver_users = (dir_.path() / "opserver.csv").string();
    options.quota_bytes = 12345;
    options.clock = [&] { return now; };
    AccountService service(options);
    // Reads the same users file that the service writes, the way the operation server does, so a
    // token dropped by the service can be seen to fail on this side too.
    rpcremote::CsvUserDb opserver(options.opserver_users, (dir_.path() / "opusers").string());

    // Returns the reply along with the session, because some of these logins are expected to be
    // refused; the session is then empty.
    auto demo_login = [&] {
        const http::Response reply = service.handle(
            make_request("GET", "/v0/login", {{"login", settings::STOCK_DEMO_USER},
                                              {"hash", settings::STOCK_DEMO_USER_MD5}}));
        if (reply.status != 200) return std::make_pair(reply, Session{});
        const ordered_json body = body_of(reply);
        return std::make_pair(reply, Session{body.at("userid").get<std::string>(),
                                             body.at("token").get<std::string>(), ""});
    };
    auto request = [&](const Session& s, const std::string& op, http::Pairs query = {}) {
        return service.handle(
            make_request("GET", "/v0/users/" + s.userid + "/" + op, {{"token", s.token}}, query));
    };
    // Three sessions with a run under way and a file each; one's run ends.
    const Session live = demo_login().second;
    const Session idle = demo_login().second;
    const Session running = demo_login().second;
    for (const Session& s : {live, idle, running}) {
        ASSERT_EQ(request(s, "startrpc").status, 200);
        ASSERT_EQ(service.handle(upload_request(s.userid, s.token, "d.csv", "1,2\n")).status, 200);
        const rpcserver::UserRecord record = opserver.authenticate_token(s.token);
        EXPECT_TRUE(record.valid);
        EXPECT_EQ(record.quota_bytes, 12345u);
    }
    // The one whose run goes on is the idlest of all.
    now += std::chrono::seconds(1);
    // This terminate comes one second after the last request of `running`, so `idle` has been idle
    // for less time than `running`. If the choice went by idle time alone, `running` would be
    // dropped first.
    ASSERT_EQ(request(idle, "terminate").status, 200);
    now += std::chrono::minutes(1);
    // Starts at 3 for the sessions above and fills the table to its limit. These logins come a
    // minute after the terminate, so `idle` is the oldest session without a run.
    for (std::size_t i = 3; i < kMaxDemoSessions; ++i) ASSERT_EQ(demo_login().first.status, 200);

    // Full, and nobody idle long enough.
    const http::Response full = demo_login().first;
    EXPECT_EQ(full.status, 529);
    EXPECT_EQ(body_of(full).at("error"),
              "demo account full: 1000 demo sessions are in use; try again later");

    now += kDemoSessionIdle / 2;
    // `live` makes a request halfway. When the second half has passed it has been idle for half
    // the limit, while the sessions from the loop have reached the limit and `idle` is a minute
    // past it.
    EXPECT_EQ(request(live, "crc32", {{"file", "d.csv"}}).status, 200);
    now += kDemoSessionIdle / 2;
    // The session idle longest with no run under way, past the limit, makes room.
    EXPECT_EQ(demo_login().first.status, 200);
    // Dropping a session undoes all of it: its token is refused here, it is no longer valid at the
    // operation server, and its folder is gone from users_root.
    EXPECT_EQ(request(idle, "download", {{"file", "d.csv"}}).status, 401);
    EXPECT_FALSE(opserver.authenticate_token(idle.token).valid);
    EXPECT_FALSE(fs::exists(fs::path(options.users_root) / idle.userid));
    // The live one keeps its files, and its token at the operation server.
    EXPECT_EQ(request(live, "download", {{"file", "d.csv"}}).body, "1,2\n");
    EXPECT_TRUE(opserver.authenticate_token(live.token).valid);
    // The others were idle for as long: each further login takes one's place.
    EXPECT_EQ(demo_login().first.status, 200);
    // These sessions logged in a minute after `idle` was last used, so their idle time has just
    // reached the limit; that is enough to be replaced.
    EXPECT_EQ(demo_login().first.status, 200);
    // A run under way keeps its session, idle as long as any.
    EXPECT_TRUE(opserver.authenticate_token(running.token).valid);
    EXPECT_EQ(request(running, "download", {{"file", "d.csv"}}).body, "1,2\n");
    EXPECT_EQ(request(live, "crc32", {{"file", "d.csv"}}).status, 200);
}

// ---- accounts ----

TEST_F(AccountServiceTest, UsersFile) {
    const fs::path users = dir_.path() / "users.txt";
    // The loader accepts comment lines, empty lines, spaces or tabs around the fields, and line
    // ends with a carriage return. The permissions are set afterwards because a file open to the
    // group or others would be refused before its content mattered.
    std::ofstream(users) << "# accounts of the test\n\n"
                         << "carol@example.org " << kAliceMd5 << "\r\n"
                         << "  dave@example.org\t" << kBobMd5 << "  \n";
    fs::permissions(users, fs::perms::owner_read | fs::perms::owner_write);
    service_->load_users_file(users.string());
    EXPECT_TRUE(service_->password_matches("carol@example.org", kAliceMd5));
    EXPECT_TRUE(service_->password_matches("dave@example.org", kBobMd5));
    EXPECT_EQ(service_->handle(make_request("GET", "/v0/login",
                                            {{"login", "dave@example.org"}, {"hash", kBobMd5}}))
                  .status,
              200);

    // A bad line names its number, never its content, and adds nothing.
    const std::string bad_lines[] = {
        std::string("erin@example.org ") + kAliceMd5 + "\nfrank@example.org s3cret-password\n",
        std::string("erin@example.org ") + kAliceMd5 + "\nfrank@example.org\n",
        std::string("erin@example.org ") + kAliceMd5 + "\nfrank@example.org " + kBobMd5 + " x y\n",
        std::string("erin@example.org ") + kAliceMd5 + "\nfrank@example.org " + kBobMd5 + " ../x\n",
        std::string("erin@example.org ") + kAliceMd5 + "\nfrank@example.org " + kBobMd5 +
            " anonymous-0011\n",
        std::string("erin@example.org ") + kAliceMd5 + " u1\nfrank@example.org " + kBobMd5 + " u1\n",
        std::string("erin@example.org ") + kAliceMd5 + "\nerin@example.org " + kBobMd5 + "\n",
        std::string("erin@example.org ") + kAliceMd5 + "\nfrank@example.org " + kBobMd5 + " " +
            "frank-\x01\n",
        std::string("erin@example.org ") + kAliceMd5 + "\nfrank@example.org " + kBobMd5 + " " +
            alice_.userid + "\n",
        std::string("erin@example.org ") + kAliceMd5 + "\n" + settings::STOCK_DEMO_USER + " " +
            kBobMd5 + "\n",
    };
    for (const std::string& content : bad_lines) {
        std::ofstream(users, std::ios::trunc) << content;
        try {
            service_->load_users_file(users.string());
            ADD_FAILURE() << "accepted: " << content;
        } catch (const ValueError& e) {
            // The message is examined, which is why the exception is caught here and not just
            // expected. It must give the line number and none of the e-mail, password or digest of
            // that line.
            const std::string text = e.what();
            EXPECT_NE(text.find("line 2"), std::string::npos) << text;
            EXPECT_EQ(text.find("frank"), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
            EXPECT_EQ(text.find(kBobMd5), std::string::npos) << text;
        }
        // The good first line must not have been added either: the file counts as a whole or not
        // at all. If it were added, the next text would also no longer start from the same state.
        EXPECT_FALSE(service_->password_matches("erin@example.org", kAliceMd5));
    }
    EXPECT_THROW(service_->load_users_file((dir_.path() / "none.txt").string()),
                 FileNotFoundError);
}

TEST_F(AccountServiceTest, UsersFileOpenToOthersIsRefused) {
    const fs::path users = dir_.path() / "users.txt";
    std::ofstream(users) << "carol@example.org " << kAliceMd5 << "\n";
    // Any permission for the group or others is refused, be it to read or to write. The owner's
    // own bits do not matter, so 0400 and 0700 are as good as 0600.
    const std::pair<unsigned, bool> modes[] = {{0600, true}, {0400, true}, {0700, true},
                                               {0644, false}, {0640, false}, {0604, false},
                                               {0620, false}, {0602, false}};
    for (const auto& [mode, accepted] : modes) {
        ASSERT_EQ(::chmod(users.c_str(), mode), 0);
        if (accepted) {
            EXPECT_NO_THROW(service_->load_users_file(users.string())) << std::oct << mode;
            continue;
        }
        try {
            service_->load_users_file(users.string());
            ADD_FAILURE() << "accepted mode " << std::oct << mode;
        } catch (const ValueError& e) {
            // The message has to name the file and the command that puts it right, without showing
            // a digest from it.
            const std::string text = e.what();
            EXPECT_NE(text.find(users.string()), std::string::npos) << text;
            EXPECT_NE(text.find("chmod 600"), std::string::npos) << text;
            EXPECT_EQ(text.find(kAliceMd5), std::string::npos) << text;
        }
    }
}

// A service of a users file, its users' folders kept outside it, and the
// service that takes its place after a restart.
class UsersFileStoreTest : public AccountServiceTest {
protected:
    // A service keeping the users file `users` (default users_).
    std::unique_ptr<AccountService> start(const fs::path& users = {},
                                          std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        // Services started here share the users file, the users' folders and the operation
        // server's file, so a second call stands for a restart. The users' folders are set apart
        // from the data folder, which a service removes when it ends.
        Options options;
        options.parent_dir = parent_.string();
        options.users_root = (dir_.path() / "users").string();
        options.rpcport = 8081;
        options.opserver_users = opserver_users_.string();
        options.users_file_wait = wait;
        auto service = std::make_unique<AccountService>(options);
        service->load_users_file((users.empty() ? users_ : users).string());
        return service;
    }
    static http::Response login_to(AccountService& service, const std::string& email,
                                   const std::string& md5) {
        return service.handle(make_request("GET", "/v0/login", {{"login", email}, {"hash", md5}}));
    }
    static http::Response per_user_of(AccountService& service, const Session& s,
                                      const std::string& op) {
        return service.handle(
            make_request("GET", "/v0/users/" + s.userid + "/" + op, {{"token", s.token}}));
    }
    // Returns the line without its end, or an empty text if the e-mail has none. The space added
    // to the e-mail keeps it from matching a longer word that begins alike. If the last line has
    // no line end, the length becomes very large and substr cuts it at the end of the text.
    static std::string user_line(const std::string& text, const std::string& email) {
        const std::size_t at = text.find(email + " ");
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }
    // Rewrites the file in place as an administrator's editor might, and sets 0600, without which
    // the service would refuse to load it.
    void write_users(const std::string& text) {
        std::ofstream(users_, std::ios::trunc) << text;
        fs::permissions(users_, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The lock an administrator's `flock FOLDER ...` holds, while it lives.
    struct FolderLock {
        // flock belongs to the opened folder and not to the process, so this lock also holds
        // against a folder that the service opens itself, although both run in one process here.
        explicit FolderLock(const fs::path& folder) : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        }
        // Closing the one descriptor of this opening lets the lock go, so the end of the scope is
        // the moment when a waiting change may proceed.
        ~FolderLock() { ::close(fd); }
        int fd;
    };
    // Carol's password change, started while `folder` is locked.
    static std::future<http::Response> change_of(AccountService& service, const std::string& token) {
        // Runs on a thread of its own, as the call is expected to block. The service is captured
        // by reference and must outlive the future; the token is copied. The future's destructor
        // waits for the thread to finish.
        return std::async(std::launch::async, [&service, token] {
            return service.handle(
                make_request("GET", "/v0/login", {{"token", token}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}));
        });
    }
    // Carol's change while `folder` is locked, and a line for Erin appended to
    // the users file meanwhile: the change must wait for the lock, and both
    // are kept in `file`.
    void expect_change_and_append_kept(AccountService& service, const std::string& token, const fs::path& folder,
                                       const fs::path& file) {
        // Declared outside the block that holds the lock, so the lock is let go first whichever
        // way the block is left. The other way round, the future's destructor would wait for a
        // change that is itself waiting for the lock.
        std::future<http::Response> change;
        {
            FolderLock lock(folder);
            change = change_of(service, token);
            EXPECT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
                << "the change did not wait for the lock";
            // The line is appended while the change is waiting. Had the change read the file
            // before it got the lock, its rewritten copy would lack this line.
            std::ofstream(users_, std::ios::app) << "erin@example.org " << kBobMd5 << "\n";
        }
        EXPECT_EQ(change.get().status, 200);
        const std::string text = testing_support::read_file(file);
        // Expects Carol's line to carry the id "carol", so callers must write it into the file
        // beforehand. Erin's line must come out as it was appended, without an id, since the
        // change alters the one line it is for.
        EXPECT_EQ(user_line(text, "carol@example.org"), std::string("carol@example.org ") + kNewMd5 + " carol");
        EXPECT_EQ(user_line(text, "erin@example.org"), std::string("erin@example.org ") + kBobMd5);
    }

    // These paths can use dir_ because the members of the base class are initialised before those
    // of the derived one.
    const fs::path users_ = dir_.path() / "users.txt";
    const fs::path opserver_users_ = dir_.path() / "opserver.csv";
};

TEST_F(UsersFileStoreTest, IdsPasswordChangesAndFilesOutliveARestart) {
    // Carol's line has no id and the service must choose one; Dave's has one that must be kept.
    // The comment line stands for everything else in the file that a rewrite must carry over.
    write_users(std::string("# kept as it is\n") + "carol@example.org " + kAliceMd5 + "\n" +
                "dave@example.org " + kBobMd5 + " dave-1\n");
    auto service = start();
    // Carol's new id is in the file at once; Dave keeps his; the rest stays.
    const std::string text = testing_support::read_file(users_);
    EXPECT_EQ(text.rfind("# kept as it is\n", 0), 0u) << text;
    EXPECT_EQ(user_line(text, "dave@example.org"), std::string("dave@example.org ") + kBobMd5 + " dave-1");
    const std::string carol_line = user_line(text, "carol@example.org");
    ASSERT_EQ(carol_line.rfind(std::string("carol@example.org ") + kAliceMd5 + " u", 0), 0u) << text;
    // The id is the last field, whatever comes after the last space. It is read from the file and
    // then compared with the reply of the login, so both must agree.
    const std::string carol_id = carol_line.substr(carol_line.rfind(' ') + 1);
    EXPECT_EQ(mode_of(users_), "0600");

    http::Response reply = login_to(*service, "carol@example.org", kAliceMd5);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Session carol{carol_id, body_of(reply).at("token").get<std::string>(), ""};
    EXPECT_EQ(body_of(reply).at("userid"), carol_id);
    ASSERT_EQ(service->handle(upload_request(carol_id, carol.token, "x.csv", "1,2\n")).status, 200);
    EXPECT_EQ(body_of(login_to(*service, "dave@example.org", kBobMd5)).at("userid"), "dave-1");
    // Starting a run is what brings Carol's token to the operation server's file, so that its
    // removal by the password change can be checked below.
    ASSERT_EQ(per_user_of(*service, carol, "startrpc").status, 200);
    rpcremote::CsvUserDb opserver(opserver_users_.string(), (dir_.path() / "opusers").string());
    EXPECT_TRUE(opserver.authenticate_token(carol.token).valid);

    // The change is in the file when it is answered, and ends the session,
    // at the operation server too.
    reply = service->handle(make_request(
        "GET", "/v0/login", {{"token", carol.token}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(user_line(testing_support::read_file(users_), "carol@example.org"),
              std::string("carol@example.org ") + kNewMd5 + " " + carol_id);
    EXPECT_EQ(mode_of(users_), "0600");
    // Tries the old token in both uses, as a login and for a file request. It is called twice,
    // since the token must fail right after the change and must not come back with the restart.
    const auto old_token_refused = [&](AccountService& s, const char* when) {
        EXPECT_EQ(s.handle(make_request("GET", "/v0/login", {{"token", carol.token}})).status, 401)
            << when;
        EXPECT_EQ(s.handle(make_request("GET", "/v0/users/" + carol_id + "/crc32",
                                        {{"token", carol.token}}, {{"file", "x.csv"}}))
                      .status,
                  401)
            << when;
    };
    old_token_refused(*service, "after the change");
    EXPECT_FALSE(opserver.authenticate_token(carol.token).valid);

    // The new service is built before the old one is destroyed, as the assignment needs its value
    // first. The end of the old one must therefore leave the users file and the users' folders
    // alone, or the checks below would fail.
    service = start();
    EXPECT_EQ(login_to(*service, "carol@example.org", kAliceMd5).status, 401);
    reply = login_to(*service, "carol@example.org", kNewMd5);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply).at("userid"), carol_id);
    const std::string token = body_of(reply).at("token").get<std::string>();
    // Carol's file was uploaded to the service before. It is found again because her id came back
    // from the users file and her folder lies under users_root.
    reply = service->handle(make_request("GET", "/v0/users/" + carol_id + "/download",
                                         {{"token", token}}, {{"file", "x.csv"}}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "1,2\n");
    old_token_refused(*service, "after the restart");
    EXPECT_EQ(body_of(login_to(*service, "dave@example.org", kBobMd5)).at("userid"), "dave-1");
}

TEST_F(UsersFileStoreTest, AChangeThatCannotBeKeptIsNotMade) {
    write_users(std::string("carol@example.org ") + kAliceMd5 + " carol\n");
    auto service = start();
    const http::Response reply = login_to(*service, "carol@example.org", kAliceMd5);
    ASSERT_EQ(reply.status, 200);
    const std::string token = body_of(reply).at("token").get<std::string>();
    // A folder in the place of the users file cannot be replaced by a file, so writing the change
    // must fail. The 500 has to leave the old digest and the session in force, because the file
    // would still give the old digest at the next start.
    fs::remove(users_);
    fs::create_directory(users_);  // no file to replace
    EXPECT_EQ(service->handle(make_request("GET", "/v0/login",
                                           {{"token", token}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}))
                  .status,
              500);
    EXPECT_TRUE(service->password_matches("carol@example.org", kAliceMd5));
    EXPECT_EQ(service->handle(make_request("GET", "/v0/login", {{"token", token}})).status, 200);
}

// A users file named through a link: the file the link names is replaced in
// its own folder, the link kept, so a service started from either name
// finds what the last one wrote.
TEST_F(UsersFileStoreTest, AUsersFileLinkStaysAndTheFileItNamesIsKept) {
    const fs::path real = dir_.path() / "real";
    fs::create_directory(real);
    const fs::path target = real / "users";
    // The line has no id, so the start itself has to write through the link; the password change
    // is then the second write.
    std::ofstream(target) << "carol@example.org " << kAliceMd5 << "\n";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, users_);
    auto service = start();
    const std::string carol_line = user_line(testing_support::read_file(target), "carol@example.org");
    ASSERT_FALSE(carol_line.empty());
    const std::string carol_id = carol_line.substr(carol_line.rfind(' ') + 1);
    const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
    ASSERT_EQ(in.status, 200);
    const std::string token = body_of(in).at("token").get<std::string>();
    ASSERT_EQ(service->handle(make_request("GET", "/v0/login",
                                           {{"token", token}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}))
                  .status,
              200);
    EXPECT_TRUE(fs::is_symlink(users_));
    // The link must be the same as before, and the real folder must hold the one file, with no
    // copy left from the writing. Replacing the link by a file would leave the target with the old
    // digest.
    EXPECT_EQ(fs::read_symlink(users_), target);
    EXPECT_EQ(user_line(testing_support::read_file(target), "carol@example.org"),
              std::string("carol@example.org ") + kNewMd5 + " " + carol_id);
    EXPECT_EQ(mode_of(target), "0600");
    EXPECT_EQ(testing_support::folder_entries(real), std::vector<std::string>{"users"});

    Options options;
    options.parent_dir = parent_.string();
    // Started from the target's own path and not from the link. It must find both the new digest
    // and the id that the first service chose.
    AccountService from_target(options);
    from_target.load_users_file(target.string());
    EXPECT_TRUE(from_target.password_matches("carol@example.org", kNewMd5));
    EXPECT_EQ(body_of(login_to(from_target, "carol@example.org", kNewMd5)).at("userid"), carol_id);
}

// A password change whose account's line an administrator removed is not
// answered 200: it is refused and changes nothing.
TEST_F(UsersFileStoreTest, AChangeForAnAccountGoneFromTheFileIsRefused) {
    write_users(std::string("carol@example.org ") + kAliceMd5 + " carol\n" + "dave@example.org " + kBobMd5 + "\n");
    auto service = start();
    const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
    ASSERT_EQ(in.status, 200);
    const std::string token = body_of(in).at("token").get<std::string>();
    // Dave's line is taken as the service wrote it, with the id it added, so that the file
    // rewritten below differs from the service's own by Carol's missing line and nothing else.
    const std::string dave = user_line(testing_support::read_file(users_), "dave@example.org");
    write_users(dave + "\n");
    const http::Response reply = service->handle(
        make_request("GET", "/v0/login", {{"token", token}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}));
    // The token and the old digest are both right, so 409 says that the account in the file no
    // longer matches. The file must stay exactly as the administrator left it, without Carol's
    // line being put back.
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_TRUE(service->password_matches("carol@example.org", kAliceMd5));
    EXPECT_EQ(testing_support::read_file(users_), dave + "\n");
}

// Whoever writes the users file holds the lock on its folder: a line added
// under it while a change waits is kept; copies of the file that a killed
// service left go at the next start, and other files stay.
TEST_F(UsersFileStoreTest, LinesAddedUnderTheLockAreKeptAndLeftCopiesGo) {
    write_users(std::string("carol@example.org ") + kAliceMd5 + " carol\n");
    // The first name contains that of the users file and is taken for a left copy. The second has
    // the same ending but no file name in it, so it could belong to another program and has to
    // stay.
    std::ofstream(dir_.path() / ".users.txt.vgf-abcdefgh.tmp") << "carol@example.org " << kAliceMd5 << " carol\n";
    std::ofstream(dir_.path() / ".vgf-abcdefgh.tmp") << "another program's\n";
    auto service = start();
    EXPECT_FALSE(fs::exists(dir_.path() / ".users.txt.vgf-abcdefgh.tmp"));
    EXPECT_TRUE(fs::exists(dir_.path() / ".vgf-abcdefgh.tmp"));
    const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
    ASSERT_EQ(in.status, 200);
    const std::string token = body_of(in).at("token").get<std::string>();
    expect_change_and_append_kept(*service, token, dir_.path(), users_);
}

// A change that waits for the users file's lock holds up no other request,
// and one whose wait runs out says the file is locked and changes nothing.
TEST_F(UsersFileStoreTest, AChangeWaitingForTheUsersFileHoldsUpNoOne) {
    write_users(std::string("carol@example.org ") + kAliceMd5 + " carol\n" + "dave@example.org " + kBobMd5 +
                " dave\n");
    auto service = start();
    const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
    ASSERT_EQ(in.status, 200);
    const std::string token = body_of(in).at("token").get<std::string>();
    const std::string before = testing_support::read_file(users_);

    http::Response reply;
    {
        // The lock is held for the whole block, and the change is collected inside it. The change
        // therefore runs out of its wait of 5 s, the default of start(), and cannot succeed late.
        FolderLock lock(dir_.path());
        auto change = change_of(*service, token);
        ASSERT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // Answered while the change waits.
        EXPECT_EQ(service->handle(make_request("GET", "/v0/ping")).status, 200);
        EXPECT_EQ(login_to(*service, "dave@example.org", kBobMd5).status, 200);
        // Checked after the ping and Dave's login: the change is still waiting, so both were
        // answered during the wait and not after it.
        EXPECT_EQ(change.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        reply = change.get();
    }
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_NE(reply.body.find("the users file is locked by someone else"), std::string::npos) << reply.body;
    // The client is told when to try again; the 5 here is the configured wait in seconds.
    EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(), std::pair<std::string, std::string>("Retry-After", "5")),
              reply.headers.end());
    EXPECT_EQ(testing_support::read_file(users_), before);
    EXPECT_TRUE(service->password_matches("carol@example.org", kAliceMd5));
    // The old digest, the file and the session are all as before, so the user can simply send the
    // same change again.
    EXPECT_EQ(service->handle(make_request("GET", "/v0/login", {{"token", token}})).status, 200);
}

// However many password changes come while the users file is locked, only a
// few wait for it (per account and in all): the others are refused at once,
// before the lock is let go, and other users are answered meanwhile.
TEST_F(UsersFileStoreTest, FewChangesWaitForALockedUsersFileAndTheOthersAreRefusedAtOnce) {
    struct Case {
        // How many accounts there are, how many changes each sends at once, and how many of these
        // changes may wait for the lock.
        std::size_t accounts, changes_each, waiting;
    };
    // The first case sends three changes for a single account and meets the limit per account. The
    // second sends one each for two accounts more than the overall limit, so the limit per account
    // plays no part and two changes must be refused.
    for (const Case c : {Case{1, 3, kWaitingChangesPerAccount}, Case{kWaitingChanges + 2, 1, kWaitingChanges}}) {
        SCOPED_TRACE(c.accounts);
        std::string text = std::string("bystander@example.org ") + kBobMd5 + " bystander\n";
        for (std::size_t i = 0; i < c.accounts; ++i)
            text += "user" + std::to_string(i) + "@example.org " + kAliceMd5 + " user" + std::to_string(i) + "\n";
        write_users(text);
        // A wait far longer than the test: a change answered is one refused at once.
        auto service = start({}, std::chrono::minutes(10));
        std::vector<std::string> tokens;
        for (std::size_t i = 0; i < c.accounts; ++i) {
            const http::Response in = login_to(*service, "user" + std::to_string(i) + "@example.org", kAliceMd5);
            ASSERT_EQ(in.status, 200);
            tokens.push_back(body_of(in).at("token").get<std::string>());
        }
        // Declared before the futures, so they are destroyed after them. The futures' destructors
        // wait for threads that use the mutex, the condition and the counter, which must exist
        // until then.
        std::mutex mutex;
        std::condition_variable answer;
        std::size_t answered = 0;
        std::vector<std::future<http::Response>> changes;
        {
            FolderLock lock(dir_.path());
            for (const std::string& token : tokens)
                for (std::size_t n = 0; n < c.changes_each; ++n)
                    changes.push_back(std::async(std::launch::async, [&, token] {
                        // The call is made before the mutex is taken; with the mutex held, the
                        // changes would queue here and not at the service.
                        http::Response reply = service->handle(make_request(
                            "GET", "/v0/login", {{"token", token}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}));
                        std::lock_guard guard(mutex);
                        ++answered;
                        answer.notify_all();
                        return reply;
                    }));
            std::unique_lock guard(mutex);
            // Waits until the changes beyond the limit are answered. With a wait of ten minutes at
            // the service, an answer within these 30 s is a refusal that did not wait.
            ASSERT_TRUE(answer.wait_for(guard, std::chrono::seconds(30),
                                        [&] { return answered >= changes.size() - c.waiting; }))
                << "the changes beyond those that may wait waited too";
            // The mutex is released for the login, so that any further answers could be counted
            // meanwhile. The exact comparison afterwards would then show a waiting change that was
            // answered although the folder is still locked.
            guard.unlock();
            EXPECT_EQ(login_to(*service, "bystander@example.org", kBobMd5).status, 200);
            guard.lock();
            EXPECT_EQ(answered, changes.size() - c.waiting);
        }
        std::size_t made = 0;
        for (auto& change : changes) {
            // The lock is gone by now, so the changes that were allowed to wait are made and
            // return 200; the others must be the early refusals. Their advice of 600 s is the ten
            // minutes given to start().
            const http::Response reply = change.get();
            if (reply.status == 200) {
                ++made;
                continue;
            }
            EXPECT_EQ(reply.status, 503) << reply.body;
            EXPECT_NE(reply.body.find("the users file is locked by someone else; try again in 600 s"),
                      std::string::npos)
                << reply.body;
            EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(),
                                std::pair<std::string, std::string>("Retry-After", "600")),
                      reply.headers.end());
        }
        EXPECT_EQ(made, c.waiting);
        std::size_t changed = 0;
        // Counts the accounts whose password did change, which must equal the 200 replies. With
        // one account this can be 1 at most, so the first case also requires
        // kWaitingChangesPerAccount to be 1.
        for (std::size_t i = 0; i < c.accounts; ++i)
            changed += service->password_matches("user" + std::to_string(i) + "@example.org", kNewMd5);
        EXPECT_EQ(changed, c.waiting);
    }
}

// A users file given as a link into another folder: a change waits for a lock
// on the link's folder as on the folder of the file it names, so a line added
// under either lock is kept.
TEST_F(UsersFileStoreTest, ALineAddedUnderALockOnTheLinksFolderIsKept) {
    const fs::path real = dir_.path() / "real";
    fs::create_directory(real);
    const fs::path target = real / "users";
    std::ofstream(target) << "carol@example.org " << kAliceMd5 << " carol\n";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, users_);
    auto service = start();
    const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
    ASSERT_EQ(in.status, 200);
    const std::string token = body_of(in).at("token").get<std::string>();
    // The lock is taken on the folder of the link, not on "real", where the file lies. The line
    // for Erin is appended through the link, so it reaches the target, and both changes are looked
    // for there.
    expect_change_and_append_kept(*service, token, dir_.path(), target);
    EXPECT_TRUE(fs::is_symlink(users_));
}

// A link switched (as `ln -sfn` does) under a lock on its folder while a
// change waits: the change goes to the file the link names when it is
// written, so it outlives a restart.
TEST_F(UsersFileStoreTest, AChangeGoesToTheFileTheLinkNamesOnceTheLockIsHeld) {
    const std::string carol = std::string("carol@example.org ") + kAliceMd5 + " carol\n";
    // Both folders hold the same text, so the service cannot notice the switch by the content.
    // Which of the files has the new digest tells where the change went.
    for (const char* folder : {"real", "real2"}) {
        fs::create_directory(dir_.path() / folder);
        std::ofstream(dir_.path() / folder / "users") << carol;
        fs::permissions(dir_.path() / folder / "users", fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::create_symlink("real/users", users_);
    auto service = start();
    const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
    ASSERT_EQ(in.status, 200);
    std::future<http::Response> change;
    {
        FolderLock lock(dir_.path());
        change = change_of(*service, body_of(in).at("token").get<std::string>());
        ASSERT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        // The new link is made under another name and renamed over the old one, so the users
        // file's name exists at every moment.
        fs::create_symlink("real2/users", dir_.path() / "switch");
        fs::rename(dir_.path() / "switch", users_);
    }
    ASSERT_EQ(change.get().status, 200);
    // The first target must be untouched, although the link still named it when the change began
    // to wait. Settling on the target before having the lock would write the change to a file that
    // the next start does not read.
    EXPECT_EQ(testing_support::read_file(dir_.path() / "real" / "users"), carol);
    EXPECT_EQ(user_line(testing_support::read_file(dir_.path() / "real2" / "users"), "carol@example.org"),
              std::string("carol@example.org ") + kNewMd5 + " carol");
    service.reset();
    EXPECT_TRUE(start()->password_matches("carol@example.org", kNewMd5));
}

// An administrator who takes both locks, the link's folder's first and then
// that of the file it names (as the README says), is never in a change's way:
// the change waits for the first and is made once both are let go.
TEST_F(UsersFileStoreTest, BothLocksTakenInTheReadmesOrderHoldAChangeOnlyWhileHeld) {
    // Folders made in either order, so that no order of theirs on disk helps.
    for (const bool links_first : {true, false}) {
        SCOPED_TRACE(links_first);
        const fs::path base = dir_.path() / (links_first ? "a" : "b");
        // The link lies in folder "1" and the file in "2", or the other way round, and the folders
        // are created in that order. A service that took its locks by name or by age of the folder
        // would fail in one of the two rounds.
        const fs::path links = base / (links_first ? "1" : "2"), files = base / (links_first ? "2" : "1");
        fs::create_directories(links_first ? links : files);
        fs::create_directories(links_first ? files : links);
        std::ofstream(files / "users") << "carol@example.org " << kAliceMd5 << " carol\n";
        fs::permissions(files / "users", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink(files / "users", links / "users");
        auto service = start(links / "users", std::chrono::seconds(2));
        const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
        ASSERT_EQ(in.status, 200);
        std::future<http::Response> change;
        {
            // The change meets this lock first and waits. The second lock is then taken on the
            // file's folder, which works only if the waiting change does not hold it; if it did,
            // both sides would wait for each other until the change gave up after its 2 s.
            FolderLock first(links);
            change = change_of(*service, body_of(in).at("token").get<std::string>());
            ASSERT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
            FolderLock second(files);
            // Written with both locks held. They are let go in reverse order at the end of the
            // block, and the change then has to read the file afresh to keep this line.
            std::ofstream(files / "users", std::ios::app) << "erin@example.org " << kBobMd5 << "\n";
        }
        const http::Response reply = change.get();
        EXPECT_EQ(reply.status, 200) << reply.body;
        const std::string text = testing_support::read_file(files / "users");
        EXPECT_EQ(user_line(text, "carol@example.org"), std::string("carol@example.org ") + kNewMd5 + " carol");
        EXPECT_EQ(user_line(text, "erin@example.org"), std::string("erin@example.org ") + kBobMd5);
    }
}

// A users file named through a chain of two links, the inner one switched
// (as `ln -sfn` does) under a lock on its folder while a change waits: the
// change waits for that lock, then goes to the file the chain names; while
// the lock stays held it is refused after its wait and changes nothing.
TEST_F(UsersFileStoreTest, AChangeWaitsForTheLockOfEachLinkOnTheChain) {
    const std::string carol = std::string("carol@example.org ") + kAliceMd5 + " carol\n";
    // Whether someone else holds the lock on `folder` now.
    const auto locked = [](const fs::path& folder) {
        // Tries the lock without waiting. Failure means that someone else holds it; if the attempt
        // succeeds, closing the descriptor lets the lock go again at once.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    };
    // Two rounds. In the first the inner link is switched and the lock let go, so the change must
    // succeed; in the second the lock stays held until the change gives up.
    for (const bool switched : {true, false}) {
        SCOPED_TRACE(switched);
        const fs::path base = dir_.path() / (switched ? "switched" : "held");
        for (const char* folder : {"conf", "mid", "real", "real2"}) fs::create_directories(base / folder);
        for (const char* folder : {"real", "real2"}) {
            std::ofstream(base / folder / "users.txt") << carol;
            fs::permissions(base / folder / "users.txt", fs::perms::owner_read | fs::perms::owner_write);
        }
        // The chain runs from conf/ulink to mid/l2 to real/users.txt, each step relative to the
        // folder of its link. The service is given the outermost name, and the lock that matters
        // is on the folder in the middle.
        fs::create_symlink("../real/users.txt", base / "mid" / "l2");
        fs::create_symlink("../mid/l2", base / "conf" / "ulink");
        // The round that switches the link allows a long wait so that a slow machine does not turn
        // it into a refusal. The other round has to run into its limit, so that is short.
        auto service = start(base / "conf" / "ulink", switched ? std::chrono::seconds(60) : std::chrono::seconds(1));
        const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
        ASSERT_EQ(in.status, 200);
        std::future<http::Response> change;
        http::Response reply;
        {
            FolderLock inner(base / "mid");
            change = change_of(*service, body_of(in).at("token").get<std::string>());
            // Without a switch the reply is collected here, with the lock on "mid" still held, so
            // that the wait is sure to run out.
            if (!switched) reply = change.get();
            // Holding the lock of the name given, the change waits for the inner link's.
            while (switched && !locked(base / "conf") &&
                   change.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                std::this_thread::yield();
            if (switched) {
                // By this point the loop above has seen the lock on "conf" taken, so the change
                // has started down the chain and cannot pass "mid". The inner link is switched
                // during exactly that wait.
                fs::create_symlink("../real2/users.txt", base / "mid" / "switch");
                fs::rename(base / "mid" / "switch", base / "mid" / "l2");
            }
        }
        if (switched) reply = change.get();
        const std::string real = testing_support::read_file(base / "real" / "users.txt");
        const std::string real2 = testing_support::read_file(base / "real2" / "users.txt");
        // Holds in both rounds: after the switch the change belongs to real2, and without it
        // nothing is written anywhere.
        EXPECT_EQ(real, carol);
        if (switched) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(user_line(real2, "carol@example.org"), std::string("carol@example.org ") + kNewMd5 + " carol");
            service.reset();
            EXPECT_TRUE(start(base / "conf" / "ulink")->password_matches("carol@example.org", kNewMd5));
        } else {
            EXPECT_EQ(reply.status, 503) << reply.body;
            EXPECT_EQ(real2, carol);
            EXPECT_TRUE(service->password_matches("carol@example.org", kAliceMd5));
        }
    }
}

// A users file that cannot be written: the change is not made, and the log
// has one line naming the file and the cause, no traceback.
TEST_F(UsersFileStoreTest, AUsersFileThatCannotBeWrittenIsOneLineInTheLog) {
    struct Case {
        const char* what;
        // With 240 characters the name itself is allowed. A copy is called a dot, the name,
        // ".vgf-", eight characters and ".tmp", which makes 1 + 240 + 5 + 8 + 4 = 258, over the
        // limit of 255 that common Linux file systems have.
        std::string name;   // of the users file in its own folder
        bool writable;      // whether its folder stays writable
        const char* cause;
    };
    // The copy of a users file with a name this long has one the system refuses.
    const std::vector<Case> cases = {
        {"a folder the service cannot write", "users.txt", false, "Permission denied"},
        {"a copy's name too long", std::string(240, 'u'), true, "File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Root writes any folder.
        if (!c.writable && ::geteuid() == 0) continue;
        const fs::path folder = dir_.path() / (c.writable ? "long" : "readonly");
        fs::create_directory(folder);
        const fs::path users = folder / c.name;
        // The line already has an id, so the start has none to add. That matters for the long
        // name, where a rewrite at the start would meet the same error as the change.
        std::ofstream(users) << "carol@example.org " << kAliceMd5 << " carol\n";
        fs::permissions(users, fs::perms::owner_read | fs::perms::owner_write);
        auto service = start(users);
        const http::Response in = login_to(*service, "carol@example.org", kAliceMd5);
        ASSERT_EQ(in.status, 200);
        // Writing is taken away only after the service has started, so the change is the first to
        // meet the folder without it.
        if (!c.writable) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        // The scope keeps the changes to the root logger to this round. It is reset right after
        // the request, which puts the loggers back before the checks.
        std::optional<testing_support::LoggerScope> loggers(std::in_place);
        auto capture = std::make_shared<CaptureHandler>();
        logging::root().add_handler(capture);
        logging::root().set_level(logging::INFO);
        const http::Response reply = service->handle(make_request(
            "GET", "/v0/login",
            {{"token", body_of(in).at("token").get<std::string>()}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}));
        loggers.reset();
        // Put back before the checks, since a folder that cannot be written could not be emptied
        // when the scratch folder is removed, even if a check below ends the test.
        fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_TRUE(service->password_matches("carol@example.org", kAliceMd5));
        EXPECT_EQ(capture->text.find("Traceback"), std::string::npos) << capture->text;
        std::vector<std::string> lines;
        std::istringstream text(capture->text);
        // Picks out the lines that name the users file. There must be exactly one, saying that the
        // change was not made and giving the system's reason.
        for (std::string line; std::getline(text, line);)
            if (line.find(users.string()) != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << capture->text;
        EXPECT_NE(lines[0].find("not made"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
    }
}

// ---- failed logins ----

// Failed logins are held back so that guessing slows down, never so that the
// owner is kept out: per e-mail and address, per address, and per e-mail from
// anywhere only past many failures, briefly, and not from where it logged in.
class FailedLoginTest : public AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        Options options;
        options.parent_dir = parent_.string();
        // The service reads t_ at every look at the clock, so adding to t_ ends a hold at once.
        options.clock = [this] { return t_; };
        held_service_ = std::make_unique<AccountService>(options);
        held_service_->add_user("alice@example.org", kAliceMd5);
        held_service_->add_user("bob@example.org", kBobMd5);
        // Carol is registered with kNewMd5, so for her that is the right digest and kAliceMd5 or
        // kBobMd5 a wrong one.
        held_service_->add_user("carol@example.org", kNewMd5);
        loggers_.emplace();
        logging::root().add_handler(capture_);
        logging::root().set_level(logging::INFO);
    }
    // Hides the fixture's own login(), which takes no address and adds the account first. This one
    // only logs in, at held_service_, and returns the reply as it is, because most calls here
    // expect a refusal.
    http::Response login(const std::string& email, const std::string& md5, const std::string& peer) {
        return held_service_->handle_streamed(make_request("GET", "/v0/login", {{"login", email}, {"hash", md5}}),
                                              [](const UploadSink&) { return true; }, nullptr, peer);
    }
    // The new digest is the same in each call; what the tests vary is the old one and the address.
    http::Response change(const std::string& token, const std::string& oldmd5, const std::string& peer) {
        return held_service_->handle_streamed(
            make_request("GET", "/v0/login", {{"token", token}, {"oldmd5", oldmd5}, {"newmd5", kNewMd5}}),
            [](const UploadSink&) { return true; }, nullptr, peer);
    }
    // An empty text means that the reply has no such header.
    static std::string retry_after(const http::Response& reply) {
        for (const auto& [name, value] : reply.headers)
            if (name == "Retry-After") return value;
        return "";
    }
    // The captured log, the loggers put back.
    std::string log_text() {
        loggers_.reset();
        return capture_->text;
    }

    Clock::time_point t_{};
    std::unique_ptr<AccountService> held_service_;
    std::optional<testing_support::LoggerScope> loggers_;
    std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
    const std::string guesser_ = "192.0.2.1", owner_ = "198.51.100.7";
};

TEST_F(FailedLoginTest, OneEmailFromOneAddressAndOneAddress) {
    // A few failures are answered 401, then that address's logins of the
    // e-mail wait, longer after each further failure; the owner's right login
    // from elsewhere goes on, and so does another account from that address.
    for (int i = 0; i < kFreeFailuresPerAccountAndAddress; ++i)
        EXPECT_EQ(login("alice@example.org", kBobMd5, guesser_).status, 401) << i;
    // The digest is right, yet the reply is 429: while a hold lasts, the digest does not decide. A
    // guesser therefore learns nothing from tries made during the wait.
    http::Response held = login("alice@example.org", kAliceMd5, guesser_);
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(retry_after(held), "1");
    EXPECT_EQ(login("alice@example.org", kAliceMd5, owner_).status, 200);
    EXPECT_EQ(login("bob@example.org", kBobMd5, guesser_).status, 200);
    t_ += std::chrono::seconds(1);
    // After one second a try is let through again and judged. As it fails, the next hold is twice
    // as long, 2 s instead of 1 s.
    EXPECT_EQ(login("alice@example.org", kBobMd5, guesser_).status, 401);
    held = login("alice@example.org", kBobMd5, guesser_);
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(retry_after(held), "2");
    t_ += std::chrono::seconds(2);
    EXPECT_EQ(login("alice@example.org", kAliceMd5, guesser_).status, 200);
    // The right login starts the count of the e-mail and address again.
    EXPECT_EQ(login("alice@example.org", kBobMd5, guesser_).status, 401);
    EXPECT_EQ(login("alice@example.org", kAliceMd5, guesser_).status, 200);

    // Guesses spread over e-mails hold the address back, for every e-mail.
    int failures = kFreeFailuresPerAccountAndAddress + 2;
    for (int i = 0; failures < kFreeFailuresPerAddress; ++i, ++failures)
        EXPECT_EQ(login("user" + std::to_string(i) + "@example.org", kAliceMd5, guesser_).status, 401);
    // Bob's e-mail has no failure of its own, and the digest is right. The hold comes from the
    // address alone, which is why the same login from another address succeeds two lines down.
    held = login("bob@example.org", kBobMd5, guesser_);
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(retry_after(held), "1");
    EXPECT_EQ(login("bob@example.org", kBobMd5, "203.0.113.9").status, 200);
    t_ += std::chrono::seconds(1);
    EXPECT_EQ(login("bob@example.org", kBobMd5, guesser_).status, 200);

    // Each failure is logged with its e-mail, address and counts, never a digest.
    const std::string text = log_text();
    EXPECT_NE(text.find("failed login of alice@example.org from 192.0.2.1: 1 failures of the e-mail from "
                        "the address, 1 of the address, 1 of the e-mail"),
              std::string::npos)
        << text;
    // This is the first guess of the loop, so it is the address's failure number
    // kFreeFailuresPerAccountAndAddress + 3, counting the two that came after the free ones. The
    // counts of the e-mail itself start at 1.
    EXPECT_NE(text.find("failed login of user0@example.org from 192.0.2.1: 1 failures of the e-mail from "
                        "the address, " +
                        std::to_string(kFreeFailuresPerAccountAndAddress + 3) + " of the address, 1 of the e-mail"),
              std::string::npos)
        << text;
    for (const char* secret : {kAliceMd5, kBobMd5})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(FailedLoginTest, OneEmailFromEverywhereWaitsBrieflyAndNeverWhereItLoggedIn) {
    // This login makes the owner's address known for Carol. It has to come before the guesses,
    // because the exemption tested below applies to an address from which the account has logged
    // in.
    ASSERT_EQ(login("carol@example.org", kNewMd5, owner_).status, 200);
    // Guesses from ever new addresses, each once: past kFreeFailuresPerAccount
    // the e-mail waits, from new addresses, at most kLongestAccountWait, as
    // often as the guessing goes on; from the address it logged in from, never.
    int address = 0;
    // Gives a different address at each call, so no address reaches a limit of its own and just
    // the count of the e-mail from anywhere can cause a hold.
    const auto fresh = [&address] { return "10.1." + std::to_string(++address); };
    for (int i = 0; i < kFreeFailuresPerAccount; ++i)
        EXPECT_EQ(login("carol@example.org", kAliceMd5, fresh()).status, 401) << i;
    // Each round shows the hold for a new address, lets the owner in, waits as long as told and
    // fails once more. The owner's successful login does not clear the count: the next round
    // starts with a 429 again.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const http::Response held = login("carol@example.org", kNewMd5, fresh());
        ASSERT_EQ(held.status, 429);
        // stoi throws if the header is missing, so a 429 without a waiting time fails the test as
        // well.
        const int wait = std::stoi(retry_after(held));
        EXPECT_LE(wait, kLongestAccountWait.count());
        EXPECT_EQ(login("carol@example.org", kNewMd5, owner_).status, 200);
        t_ += std::chrono::seconds(wait);
        EXPECT_EQ(login("carol@example.org", kAliceMd5, fresh()).status, 401);
    }
    // After twelve rounds the wait has grown to its upper bound and stays there, so constant
    // guessing cannot shut out new addresses for longer than 60 s at a time.
    EXPECT_EQ(retry_after(login("carol@example.org", kNewMd5, fresh())), "60");
    // Alice, from any of those addresses, is not held back.
    EXPECT_EQ(login("alice@example.org", kAliceMd5, "10.1.1").status, 200);
}

// The demo account's password is no secret: wrong demo logins hold back no
// demo login, but count against their address.
TEST_F(FailedLoginTest, TheDemoAccountIsHeldBackOnlyWithItsAddress) {
    // Two more failures than an ordinary account allows from one address, and still 401 and not
    // 429: for the demo account there is no count per e-mail.
    for (int i = 0; i < kFreeFailuresPerAccountAndAddress + 2; ++i)
        EXPECT_EQ(login(settings::STOCK_DEMO_USER, kAliceMd5, guesser_).status, 401) << i;
    EXPECT_EQ(login(settings::STOCK_DEMO_USER, settings::STOCK_DEMO_USER_MD5, guesser_).status, 200);
    EXPECT_EQ(login(settings::STOCK_DEMO_USER, settings::STOCK_DEMO_USER_MD5, owner_).status, 200);
    // Carries on from the number reached above up to the limit of the address. The successful demo
    // login in between has not set that count back, or the 429 below would not come yet.
    for (int i = kFreeFailuresPerAccountAndAddress + 2; i < kFreeFailuresPerAddress; ++i)
        EXPECT_EQ(login(settings::STOCK_DEMO_USER, kAliceMd5, guesser_).status, 401) << i;
    EXPECT_EQ(login(settings::STOCK_DEMO_USER, settings::STOCK_DEMO_USER_MD5, guesser_).status, 429);
    EXPECT_EQ(login(settings::STOCK_DEMO_USER, settings::STOCK_DEMO_USER_MD5, owner_).status, 200);
    // The log line for a demo failure gives the count of the address alone, as no count is kept
    // for the e-mail.
    EXPECT_NE(log_text().find(std::string("failed login of ") + settings::STOCK_DEMO_USER +
                              " from 192.0.2.1: 1 failures of the address"),
              std::string::npos);
}

// A wrong old password of a password change is a failed login: counted, held
// back and logged; a token (as a key file holds) is no way around the holds.
TEST_F(FailedLoginTest, WrongOldPasswordsAreHeldBackLikeFailedLogins) {
    const http::Response in = login("alice@example.org", kAliceMd5, owner_);
    ASSERT_EQ(in.status, 200);
    const std::string token = body_of(in).at("token").get<std::string>();
    // A wrong old digest is answered 400 here, where a failed login gives 401, but it counts
    // towards the same holds.
    for (int i = 0; i < kFreeFailuresPerAccountAndAddress; ++i)
        EXPECT_EQ(change(token, kBobMd5, guesser_).status, 400) << i;
    // The old digest is right this time and must still be held. The check after it makes sure that
    // the password was not changed behind the 429.
    const http::Response held = change(token, kAliceMd5, guesser_);
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(retry_after(held), "1");
    EXPECT_TRUE(held_service_->password_matches("alice@example.org", kAliceMd5));
    t_ += std::chrono::seconds(1);
    EXPECT_EQ(change(token, kBobMd5, guesser_).status, 400);
    EXPECT_EQ(retry_after(change(token, kAliceMd5, guesser_)), "2");
    // The owner, where the guesses do not come from, changes it.
    EXPECT_EQ(change(token, kAliceMd5, owner_).status, 200);
    EXPECT_TRUE(held_service_->password_matches("alice@example.org", kNewMd5));
    const std::string text = log_text();
    EXPECT_NE(text.find("failed password change of alice@example.org from 192.0.2.1: 1 failures of the e-mail "
                        "from the address, 1 of the address, 1 of the e-mail"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kBobMd5), std::string::npos);
}

// A flood of failures from ever new addresses for ever new e-mails, past what
// the tables keep of keys that name no account: the counts against registered
// accounts stay, so a guesser one failure short of a hold is held at the next,
// and so is an account one failure short of its hold from anywhere.
TEST_F(FailedLoginTest, AFloodForgetsNoCountAgainstARegisteredAccount) {
    ASSERT_EQ(login("carol@example.org", kNewMd5, owner_).status, 200);
    // Stops one failure short of the limit for Alice from one address, and then for Carol from
    // many. If the flood made the tables forget either count, the tries after it would start from
    // zero and no 429 would follow.
    for (int i = 0; i < kFreeFailuresPerAccountAndAddress - 1; ++i)
        ASSERT_EQ(login("alice@example.org", kBobMd5, guesser_).status, 401);
    for (int i = 0; i < kFreeFailuresPerAccount - 1; ++i)
        ASSERT_EQ(login("carol@example.org", kBobMd5, "10.9.0." + std::to_string(i)).status, 401);
    loggers_.reset();  // the flood's lines are not kept
    // More new keys than the tables keep for names without an account, with a margin of 6000, so
    // older entries have to make room.
    const int flood = static_cast<int>(kMostFailureKeys) + 6000;
    for (int i = 0; i < flood; ++i) {
        t_ += std::chrono::milliseconds(10);
        const std::string n = std::to_string(i);
        // Spreads the number over three parts of the address, so no two rounds share one: 70000
        // gives 70000 >> 16 = 1, (70000 >> 8) & 255 = 17 and 70000 & 255 = 112. With one failure
        // per address and e-mail, each reply is a 401.
        ASSERT_EQ(login("u" + n + "@example.net", kBobMd5, "10." + std::to_string(i >> 16) + "." +
                                                              std::to_string((i >> 8) & 255) + "." +
                                                              std::to_string(i & 255))
                      .status,
                  401);
    }
    // The failure that completes the free ones is still answered 401; the next try, though its
    // digest is right, is held. Both counts therefore outlived the flood.
    EXPECT_EQ(login("alice@example.org", kBobMd5, guesser_).status, 401);
    EXPECT_EQ(login("alice@example.org", kAliceMd5, guesser_).status, 429);
    EXPECT_EQ(login("carol@example.org", kBobMd5, "10.9.1.1").status, 401);
    EXPECT_EQ(login("carol@example.org", kNewMd5, "10.9.1.2").status, 429);
    // The owners where they log in from are not held back.
    EXPECT_EQ(login("alice@example.org", kAliceMd5, owner_).status, 200);
    EXPECT_EQ(login("carol@example.org", kNewMd5, owner_).status, 200);
}

// The same history for a registered and an unknown e-mail, then a flood past
// what the tables keep of keys that name no account: each goes on from its
// count, so the answers after the flood are alike and tell neither apart. Per
// e-mail from one address (one failure short of its hold) and per e-mail from
// anywhere (one short of that hold).
TEST_F(FailedLoginTest, AfterAFloodRegisteredAndUnknownEmailsAreAnsweredAlike) {
    struct Probe {
        std::string email;
        int failures;  // before the flood, each from an address of its own when `spread`
        bool spread;
    };
    // Two pairs, each of a registered and an unknown e-mail with the same history. The first pair
    // fails from one address, the second from a new address each time, and each stops one failure
    // short of its limit.
    const std::vector<Probe> probes = {
        {"alice@example.org", kFreeFailuresPerAccountAndAddress - 1, false},
        {"nobody@example.org", kFreeFailuresPerAccountAndAddress - 1, false},
        {"bob@example.org", kFreeFailuresPerAccount - 1, true},
        {"nobody-else@example.org", kFreeFailuresPerAccount - 1, true},
    };
    int address = 0;
    // Numbers addresses through two parts, as more than 255 may be needed: 300 gives 300 >> 8 = 1
    // and 300 & 255 = 44.
    const auto fresh = [&address] {
        ++address;
        return "10.8." + std::to_string(address >> 8) + "." + std::to_string(address & 255);
    };
    std::vector<std::string> from;
    for (const Probe& probe : probes) {
        // Each probe gets an address of its own, even where `spread` then uses new ones, so the
        // probes do not add to one another's counts by address.
        from.push_back(fresh());
        for (int i = 0; i < probe.failures; ++i)
            ASSERT_EQ(login(probe.email, kNewMd5, probe.spread ? fresh() : from.back()).status, 401);
    }
    loggers_.reset();  // the flood's lines are not kept
    const int flood = static_cast<int>(kMostFailureKeys) + 6000;
    for (int i = 0; i < flood; ++i) {
        t_ += std::chrono::milliseconds(10);
        ASSERT_EQ(login("u" + std::to_string(i) + "@example.net", kBobMd5,
                        "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                            std::to_string(i & 255))
                      .status,
                  401);
    }
    for (std::size_t p = 0; p < probes.size(); ++p) {
        SCOPED_TRACE(probes[p].email);
        // A probe without spread must come back from the address of its earlier failures, since
        // the count belongs to the pair of e-mail and address. The others take a new address
        // again.
        const auto where = [&] { return probes[p].spread ? fresh() : from[p]; };
        // kNewMd5 is wrong for all four. The registered and the unknown e-mail of a pair must give
        // the same two replies: 401 for the last free failure and 429 after it.
        EXPECT_EQ(login(probes[p].email, kNewMd5, where()).status, 401);
        EXPECT_EQ(login(probes[p].email, kNewMd5, where()).status, 429);
    }
}

TEST_F(AccountServiceTest, AddUserChecksItsArguments) {
    EXPECT_THROW(service_->add_user("", kAliceMd5), ValueError);
    EXPECT_THROW(service_->add_user("x@example.org", "plain password"), ValueError);
    EXPECT_THROW(service_->add_user("x@example.org", "0123456789ABCDEF0123456789ABCDEF"),
                 ValueError);
    // Adding an existing e-mail sets its digest and keeps its user id and session.
    EXPECT_EQ(service_->add_user("alice@example.org", kNewMd5), alice_.userid);
    EXPECT_TRUE(service_->password_matches("alice@example.org", kNewMd5));
    EXPECT_EQ(per_user(alice_, "terminate").status, 200);
}

// ---- secrets stay out of the log ----

TEST_F(AccountServiceTest, LogLinesCarryNoSecrets) {
    // Declared before the handler is added, so the root logger is restored by the reset below. The
    // level is DEBUG so that the most detailed lines are searched too.
    std::optional<testing_support::LoggerScope> loggers(std::in_place);
    auto capture = std::make_shared<CaptureHandler>();
    logging::root().add_handler(capture);
    logging::root().set_level(logging::DEBUG);

    // From here the requests cover logins by digest and by token, refused ones, the demo account,
    // a failed and a successful password change, an upload and a wrong token, so each kind of
    // secret passes through the service at least once.
    const Session carol = login("carol@example.org", kAliceMd5);
    service_->handle(make_request("GET", "/v0/login", {{"Token", carol.token}}));
    service_->handle(make_request("GET", "/v0/login", {{"login", "carol@example.org"}, {"hash", kBobMd5}}));
    service_->handle(make_request("GET", "/v0/login", {{"login", settings::STOCK_DEMO_USER},
                                                       {"hash", settings::STOCK_DEMO_USER_MD5}}));
    service_->handle(make_request("GET", "/v0/login",
                                  {{"token", carol.token}, {"oldmd5", kBobMd5}, {"newmd5", kNewMd5}}));
    service_->handle(make_request("GET", "/v0/login",
                                  {{"token", carol.token}, {"oldmd5", kAliceMd5}, {"newmd5", kNewMd5}}));
    service_->handle(upload_request(carol.userid, carol.token, "x.csv", "1"));
    per_user(carol, "crc32", {{"file", "x.csv"}});
    per_user(carol, "wipe");
    service_->handle(make_request("GET", "/v0/users/" + carol.userid + "/wipe", {{"token", "wrong"}}));
    loggers.reset();

    // Makes sure that request lines were captured at all. With an empty log the searches below
    // would find no secret and pass without meaning.
    EXPECT_NE(capture->text.find("/v0/login -> 200"), std::string::npos) << capture->text;
    for (const std::string& secret : {carol.token, carol.key, std::string(kAliceMd5),
                                      std::string(kBobMd5), std::string(kNewMd5),
                                      std::string(settings::STOCK_DEMO_USER_MD5)})
        EXPECT_EQ(capture->text.find(secret), std::string::npos) << secret;
}

// ---- the service of this process ----

TEST(InProcessService, OneServicePerProcessThatWritesNothingForALoginAndPing) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const char* old_tmp = std::getenv("TMPDIR");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable. The variable is restored at the end, or unset if it was not there before.
    const std::string saved = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    std::optional<ScopedInProcessService> scope;
    // The scope is opened after TMPDIR points to the scratch folder, which the test then watches
    // for anything the service writes.
    scope.emplace();

    fs::path data;
    {
        std::shared_ptr<AccountService> service = in_process_service();
        // Asking twice gives the same service, so parts of a program that ask for it separately
        // share accounts and files.
        EXPECT_EQ(in_process_service(), service);
        http::InProcessTransport transport(service);
        http::Request login =
            make_request("GET", "/v0/login", {{"login", settings::STOCK_DEMO_USER},
                                              {"hash", settings::STOCK_DEMO_USER_MD5},
                                              {"activity", "email_login"}});
        login.timeout = 5;
        const http::Response reply = transport.send(login);
        ASSERT_EQ(reply.status, 200);
        const ordered_json session = pyjson::loads(reply.body);
        const std::string userid = session.at("userid");
        EXPECT_EQ(userid.rfind("anonymous", 0), 0u);
        EXPECT_EQ(transport.send(make_request("GET", "/v0/ping")).status, 200);
        // The count is read from the service itself, which shows that the transport reached this
        // one and not another.
        EXPECT_EQ(service->requests("ping"), 1);
        EXPECT_EQ(service->datadir(), "");
        EXPECT_TRUE(fs::is_empty(dir.path()));

        // Files go under the system temporary folder, and leave with the service.
        ASSERT_EQ(transport.send(upload_request(userid, session.at("token"), "x.csv", "1")).status,
                  200);
        data = service->datadir();
        EXPECT_EQ(data.parent_path(), dir.path());

        // Opening a new scope makes in_process_service() give another service. The local pointer
        // keeps the old one alive, and with it the data folder.
        scope.emplace();
        EXPECT_NE(in_process_service(), service);
        EXPECT_TRUE(fs::exists(data));  // still held by this block
    }
    scope.reset();
    // The block has ended, so the pointer and the transport that held the service are gone, and
    // its folder with them.
    EXPECT_FALSE(fs::exists(data));

    if (old_tmp)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// ---- vgf-accountd over TLS ----

const std::string kAccountd = std::string(VGF_BINARY_DIR) + "/bin/vgf-accountd";

// The status stays 0 if no HTTP reply came, for example when the TLS handshake failed; `code` then
// tells why.
struct CurlReply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl calls this for each piece of a reply, so it appends. It has to return the full number of
// bytes, as any other value makes libcurl stop the transfer with an error.
size_t collect(char* data, size_t size, size_t n, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * n);
    return size * n;
}

// A plain libcurl request that trusts what SSL_CERT_FILE names.
CurlReply curl_get(const std::string& url, const std::vector<std::string>& headers = {},
                   const std::optional<std::pair<std::string, std::string>>& upload = {},
                   long timeout = 60) {
    CurlReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_mime* mime = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // Read anew for each request, so a call of trust() takes effect with the next one. The CA
    // folder is set to null so that certificates installed on the system do not count.
    curl_easy_setopt(curl, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    if (upload) {
        // Setting a MIME body turns the request into a POST; without one it is a GET. The size is
        // passed with the data, so content with zero bytes is sent whole.
        mime = curl_mime_init(curl);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, "file");
        curl_mime_filename(part, upload->first.c_str());
        curl_mime_data(part, upload->second.data(), upload->second.size());
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    }
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The MIME body and the header list must exist until the transfer is over, so they are freed
    // after it. Both calls accept the null pointer of a request that has none.
    curl_mime_free(mime);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// Escapes slashes too, so "run1/t.csv" arrives as one query value. The text belongs to libcurl and
// is copied before it is freed.
std::string escape(const std::string& text) {
    char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out = e;
    curl_free(e);
    return out;
}

// Runs the real program for each test and talks to it over TLS. The client side trusts whatever CA
// the variable SSL_CERT_FILE names, so a test chooses between accepting and refusing the server's
// certificate by calling trust().
class AccountdTls : public ::testing::Test {
protected:
    // The certificates are made once and shared by the tests of the suite, which just read them.
    static void SetUpTestSuite() { certs_ = new testing_support::TestPki(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(certs_->ok()) << certs_->error();
        ASSERT_TRUE(dir_.ok());
        if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
        trust("ca.pem");
        fs::create_directory(dir_.path() / "data");
        std::ofstream(dir_.path() / "users.txt") << "alice@example.org " << kAliceMd5 << "\n";
    }
    // The variable belongs to the whole test process, so it is put back as it was, or removed if
    // it was not set, before another test runs.
    void TearDown() override {
        if (saved_)
            ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }
    void trust(const std::string& ca) {
        ::setenv("SSL_CERT_FILE", certs_->path(ca).c_str(), 1);
    }
    // Port 0 lets the system choose a free port, which the test then asks of the process. The port
    // must remain the second argument, because the test of a port in use replaces args[1].
    std::vector<std::string> server_args() const {
        return {"--port", "0", "--cert", certs_->path("server.pem"), "--key",
                certs_->path("server.key"), "--users",
                (dir_.path() / "users.txt").string(), "--datadir",
                (dir_.path() / "data").string()};
    }

    static testing_support::TestPki* certs_;
    ScratchDir dir_;
    std::optional<std::string> saved_;
};
testing_support::TestPki* AccountdTls::certs_ = nullptr;

TEST_F(AccountdTls, ServesTheApiOnLoopback) {
    std::vector<std::string> args = server_args();
    // "--busy 1" makes the first startrpc answer 529 and the next one succeed, which a client that
    // tries again has to cope with. The port 9999 is only reported back; nothing in this test
    // connects to it.
    for (const char* extra : {"--rpcport", "9999", "--busy", "1"}) args.push_back(extra);
    testing_support::AccountdProcess server(kAccountd, args);
    ASSERT_GT(server.port(), 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "/v0";

    const CurlReply ping = curl_get(base + "/ping");
    ASSERT_EQ(ping.code, CURLE_OK) << curl_easy_strerror(ping.code);
    EXPECT_EQ(ping.status, 200);
    // The certificate names localhost too.
    EXPECT_EQ(curl_get("https://localhost:" + std::to_string(server.port()) + "/v0/ping").status,
              200);

    const CurlReply login = curl_get(
        base + "/login", {"login: alice@example.org", std::string("hash: ") + kAliceMd5,
                          "activity: email_login"});
    ASSERT_EQ(login.status, 200) << login.body;
    const ordered_json session = pyjson::loads(login.body);
    const std::string userid = session.at("userid");
    const std::string token = "token: " + session.at("token").get<std::string>();
    EXPECT_EQ(http::parse_key(session.at("key").get<std::string>()).userid, userid);
    EXPECT_EQ(curl_get(base + "/login", {"Token: " + session.at("token").get<std::string>()}).status,
              200);
    EXPECT_EQ(curl_get(base + "/login", {"login: alice@example.org", "hash: " + std::string(kBobMd5)})
                  .status,
              401);

    const std::string user = base + "/users/" + userid;
    const std::string name = "a b&c#+.csv";
    const CurlReply up = curl_get(user + "/upload", {token}, std::make_pair(name, std::string("123456789")));
    EXPECT_EQ(up.status, 200) << up.body;
    // Here the folder is part of the URL's query and the file name part of the MIME body, the two
    // places from which the service puts the path together.
    const CurlReply up_dir = curl_get(user + "/upload?dirname=run1", {token},
                                      std::make_pair(std::string("t.csv"), std::string("x")));
    EXPECT_EQ(up_dir.status, 200) << up_dir.body;
    const CurlReply crc = curl_get(user + "/crc32?file=" + escape(name), {token});
    ASSERT_EQ(crc.status, 200) << crc.body;
    EXPECT_EQ(pyjson::loads(crc.body).at("crc32"), "cbf43926");
    EXPECT_EQ(curl_get(user + "/download?file=" + escape(name), {token}).body, "123456789");
    EXPECT_EQ(curl_get(user + "/download?file=" + escape("run1/t.csv"), {token}).body, "x");
    // The slash and the dots are escaped in the URL, so the service sees them only after decoding.
    // The 400 shows that the name is checked in its decoded form.
    EXPECT_EQ(curl_get(user + "/download?file=" + escape("../users.txt"), {token}).status, 400);
    EXPECT_EQ(curl_get(user + "/download?file=" + escape(name), {"token: wrong"}).status, 401);

    EXPECT_EQ(curl_get(user + "/startrpc", {token}).status, 529);
    const CurlReply rpc = curl_get(user + "/startrpc", {token});
    ASSERT_EQ(rpc.status, 200);
    EXPECT_EQ(pyjson::loads(rpc.body).at("rpcport"), 9999);
    EXPECT_EQ(curl_get(user + "/terminate", {token}).status, 200);
    EXPECT_EQ(curl_get(user + "/wipe", {token}).status, 200);
    EXPECT_EQ(curl_get(user + "/crc32?file=" + escape(name), {token}).status, 404);
    EXPECT_EQ(curl_get(base + "/login", {token, "oldmd5: " + std::string(kAliceMd5),
                                         "newmd5: " + std::string(kNewMd5)})
                  .status,
              200);

    // A stop removes the data folder.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(fs::is_empty(dir_.path() / "data"));
}

TEST_F(AccountdTls, CertificateOfAnotherCaIsRefused) {
    testing_support::AccountdProcess server(kAccountd, server_args());
    ASSERT_GT(server.port(), 0);
    // Changed after the server has started, so the server is the same as in the other tests and
    // only the client's trust differs.
    trust("other-ca.pem");
    const CurlReply reply = curl_get("https://127.0.0.1:" + std::to_string(server.port()) + "/v0/ping");
    EXPECT_EQ(reply.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(reply.code);
    // No HTTP status at all: the client gave up during the handshake, before sending a request.
    EXPECT_EQ(reply.status, 0);
}

// A TCP connection to the service that sends `bytes` and then waits.
int silent_client(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(AccountdTls, SilentClientsHoldUpNeitherOthersNorTheStop) {
    testing_support::AccountdProcess server(kAccountd, server_args());
    ASSERT_GT(server.port(), 0);
    // More than a worker per core; half of them stop within a TLS hello.
    std::vector<int> clients;
    // Even numbers connect and send nothing; odd ones send the first 4 bytes of a TLS record and
    // stop, so the server waits within the record's head.
    for (int i = 0; i < 24; ++i) {
        const std::string hello_start("\x16\x03\x01\x02", 4);
        clients.push_back(silent_client(server.port(), i % 2 ? hello_start : ""));
        ASSERT_GE(clients.back(), 0) << i;
    }
    // Each holds a worker up to the read time-out of 10 s; a request is
    // answered well within a time-out of 5 s, and so is a stop.
    const CurlReply ping =
        curl_get("https://127.0.0.1:" + std::to_string(server.port()) + "/v0/ping", {}, {}, 5);
    EXPECT_EQ(ping.code, CURLE_OK) << curl_easy_strerror(ping.code);
    EXPECT_EQ(ping.status, 200);

    // The silent connections are still open here and are closed only after the measurement, so the
    // stop has to deal with them by itself.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (int fd : clients) ::close(fd);
}

// Whether a server's peak memory shows what it holds: AddressSanitizer keeps
// freed memory in quarantine, so under it the bounds are not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryTells = false;
#else
constexpr bool kPeakMemoryTells = true;
#endif

// Peak resident memory of a process, in KiB; -1 when unknown.
long peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Sends a multipart upload of `content` but stops after `cut` bytes of the body.
CURLcode cut_upload(const std::string& url, const std::string& token_header,
                    const std::string& filename, const std::string& content, std::size_t cut) {
    // The multipart body is written by hand, as libcurl's own MIME support would send it to the
    // end. The feed holds the text, the position reached and the position at which to stop.
    struct Feed {
        std::string body;
        std::size_t pos, cut;
    } feed{"--vgfcut\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
               "\r\n--vgfcut--\r\n",
           0, 0};
    feed.cut = cut;
    auto read = [](char* buffer, size_t size, size_t n, void* data) -> size_t {
        Feed& f = *static_cast<Feed*>(data);
        // Once `cut` bytes have gone out, the callback breaks off the transfer, and
        // curl_easy_perform returns CURLE_ABORTED_BY_CALLBACK, the result the caller expects. The
        // last piece is shortened so that not one byte more is sent.
        if (f.pos >= f.cut) return CURL_READFUNC_ABORT;
        const std::size_t k = std::min(size * n, f.cut - f.pos);
        std::memcpy(buffer, f.body.data() + f.pos, k);
        f.pos += k;
        return k;
    };
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    // The empty "Expect:" header keeps libcurl from asking for permission before it sends the
    // body. The boundary has to match the one in the hand-written body.
    for (const std::string& h : {token_header, std::string("Expect:"),
                                std::string("Content-Type: multipart/form-data; boundary=vgfcut")})
        list = curl_slist_append(list, h.c_str());
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Announces the full length although fewer bytes will come, so the server can tell that the
    // body was cut and not complete.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(feed.body.size()));
    // The plus sign turns the lambda into a plain function pointer, which an argument of this
    // variadic function has to be.
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, +read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &feed);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return code;
}

TEST_F(AccountdTls, UploadsGoToDiskAsTheyArriveWithinTheQuota) {
    std::vector<std::string> args = server_args();
    for (const char* extra : {"--quota-mb", "40"}) args.push_back(extra);
    testing_support::AccountdProcess server(kAccountd, args);
    ASSERT_GT(server.port(), 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "/v0";
    const CurlReply login =
        curl_get(base + "/login", {"login: alice@example.org", std::string("hash: ") + kAliceMd5});
    ASSERT_EQ(login.status, 200) << login.body;
    const ordered_json session = pyjson::loads(login.body);
    const std::string userid = session.at("userid");
    const std::string token = "token: " + session.at("token").get<std::string>();
    const std::string user = base + "/users/" + userid;
    // Gives the checksum, or the status as text if there is none, so one comparison covers both
    // results, as with "404" further down.
    auto crc_of = [&](const std::string& name) {
        const CurlReply r = curl_get(user + "/crc32?file=" + name, {token});
        return r.status == 200 ? pyjson::loads(r.body).at("crc32").get<std::string>()
                               : std::to_string(r.status);
    };

    // 32 MiB arrive while the service's peak memory grows by far less.
    std::string big(std::size_t{32} << 20, '\0');
    // Fills the file with lower-case letters by a fixed rule, so that parts lost or put in the
    // wrong order are likely to change the checksum. Position 0 gives 'a'; position 1 gives 7919 %
    // 26 = 15 and so 'p'.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    std::ofstream(dir_.path() / "big.csv", std::ios::binary) << big;
    const std::string big_crc = local::file_crc32((dir_.path() / "big.csv").string());
    const long before = peak_rss_kib(server.pid());
    ASSERT_GT(before, 0);
    const CurlReply up =
        curl_get(user + "/upload", {token}, std::make_pair(std::string("big.csv"), big));
    ASSERT_EQ(up.status, 200) << up.body;
    // The bound is 16 MiB, half the size of the upload. A service that gathered the 32 MiB in
    // memory before writing would exceed it.
    if (kPeakMemoryTells) EXPECT_LT(peak_rss_kib(server.pid()) - before, 16 * 1024);
    EXPECT_EQ(crc_of("big.csv"), big_crc);
    // And back: a download is read from its file as it is sent.
    const long before_download = peak_rss_kib(server.pid());
    const CurlReply down = curl_get(user + "/download?file=big.csv", {token});
    ASSERT_EQ(down.status, 200);
    // Compared inside EXPECT_TRUE, so a failure prints the number of bytes and not 32 MiB of text.
    EXPECT_TRUE(down.body == big) << down.body.size() << " bytes came";
    if (kPeakMemoryTells) EXPECT_LT(peak_rss_kib(server.pid()) - before_download, 16 * 1024);

    fs::path mine;
    // The service picks the name of its private folder, so the test finds it by looking. There is
    // one service using "data", and so one folder in it.
    for (const auto& e : fs::directory_iterator(dir_.path() / "data"))
        mine = e.path() / "users" / userid;
    ASSERT_TRUE(fs::is_directory(mine));

    // A replacement cut short: the old file stays and the part that came goes.
    const std::string other(std::size_t{2} << 20, 'o');
    EXPECT_EQ(cut_upload(user + "/upload", token, "big.csv", other, 1 << 20),
              CURLE_ABORTED_BY_CALLBACK);
    std::vector<std::string> names;
    // The client knows of the cut before the server does, so the partial file may still be there
    // for a while. The loop looks up to 500 times, 20 ms apart, about 10 s in all, until one name
    // is left.
    for (int i = 0; i < 500; ++i) {
        names = names_in(mine);
        if (names.size() == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"big.csv"}));
    EXPECT_EQ(crc_of("big.csv"), big_crc);

    // Past the quota of 40 MiB: refused with the reason, nothing kept.
    const CurlReply over = curl_get(user + "/upload", {token},
                                    std::make_pair(std::string("more.csv"),
                                                   std::string(std::size_t{16} << 20, 'm')));
    EXPECT_EQ(over.status, 507) << over.body;
    EXPECT_NE(over.body.find("storage quota exceeded"), std::string::npos) << over.body;
    EXPECT_EQ(crc_of("more.csv"), "404");
    EXPECT_EQ(names_in(mine), (std::vector<std::string>{"big.csv"}));
    // Still within it: accepted.
    const CurlReply small = curl_get(user + "/upload", {token},
                                     std::make_pair(std::string("small.csv"), std::string("s")));
    EXPECT_EQ(small.status, 200) << small.body;
}

TEST_F(AccountdTls, APortInUseIsRefused) {
    testing_support::AccountdProcess first(kAccountd, server_args());
    ASSERT_GT(first.port(), 0);
    const std::string port = std::to_string(first.port());
    std::vector<std::string> args = server_args();
    // Takes the port that the first server was given by the system, which is sure to be in use.
    args[1] = port;  // after "--port"
    const fs::path err = dir_.path() / "second.err";
    testing_support::AccountdProcess second(kAccountd, args, err.string());
    // A port of 0 means that the second server did not come up. Its exit status is 1, and the
    // message must name the port; the first server has to go on answering.
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(second.stop(), 1);
    EXPECT_NE(testing_support::read_file(err).find("vgf-accountd: cannot listen on 127.0.0.1 port " +
                                                   port + "\n"),
              std::string::npos)
        << testing_support::read_file(err);
    EXPECT_EQ(curl_get("https://127.0.0.1:" + port + "/v0/ping").status, 200);
}

// More clients than workers trickle their requests: each is cut at the
// deadline, and a request of a well-behaved client is answered meanwhile.
TEST_F(AccountdTls, TricklingClientsAreCutAtTheDeadline) {
    std::vector<std::string> args = server_args();
    for (const char* extra : {"--request-deadline", "1"}) args.push_back(extra);
    testing_support::AccountdProcess server(kAccountd, args);
    ASSERT_GT(server.port(), 0);
    // The first 5 bytes are the head of a TLS record that announces 0x0200 = 512 bytes, and the
    // 512 letters after it make up that length. Sent slowly, the record looks unfinished but not
    // wrong, so the deadline of 1 s has to end it.
    testing_support::Tricklers slow(server.port(), 70,
                                    std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, 'c'),
                                    std::chrono::milliseconds(200), std::chrono::seconds(60));
    ASSERT_TRUE(slow.all_connected());
    const CurlReply ping =
        curl_get("https://127.0.0.1:" + std::to_string(server.port()) + "/v0/ping", {}, {}, 30);
    EXPECT_EQ(ping.code, CURLE_OK) << curl_easy_strerror(ping.code);
    EXPECT_EQ(ping.status, 200);
    // All 70 connections must have been cut, not just enough of them to free a worker for the
    // ping.
    EXPECT_TRUE(slow.wait_cut(70, std::chrono::seconds(30))) << slow.cut() << " cut";
    EXPECT_EQ(server.stop(), 0);
}

// More upload clients than twice the workers send a whole head and withhold
// the body: a ping and a login are answered meanwhile (each upload would hold
// a worker for the read time-out of 10 s, and a request wait out two).
TEST_F(AccountdTls, WithheldUploadsHoldUpNoRequest) {
    testing_support::AccountdProcess server(kAccountd, server_args());
    ASSERT_GT(server.port(), 0);
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "/v0";
    const std::vector<std::string> alice = {"login: alice@example.org", std::string("hash: ") + kAliceMd5};
    const CurlReply login = curl_get(base + "/login", alice);
    ASSERT_EQ(login.status, 200) << login.body;
    const ordered_json session = pyjson::loads(login.body);
    // A complete and valid head with a good token, which announces 100 bytes of body that are not
    // sent. The service has no reason to refuse it and has to wait for the rest.
    const std::string head = "POST /v0/users/" + session.at("userid").get<std::string>() +
                             "/upload HTTP/1.1\r\nHost: x\r\ntoken: " + session.at("token").get<std::string>() +
                             "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 100\r\n\r\n";
    std::vector<std::unique_ptr<testing_support::TlsClient>> withheld;
    for (int i = 0; i < 130; ++i) {
        // The clients are kept in the vector so that their connections stay open while the ping
        // and the login are sent.
        withheld.push_back(std::make_unique<testing_support::TlsClient>(server.port(), certs_->path("ca.pem")));
        ASSERT_TRUE(withheld.back()->send(head)) << i;
    }
    // The limit of 15 s lies below the 20 s that two read time-outs in a row would take, so a
    // request that had to wait for two rounds of withheld uploads would fail.
    const CurlReply ping = curl_get(base + "/ping", {}, {}, 15);
    EXPECT_EQ(ping.code, CURLE_OK) << curl_easy_strerror(ping.code);
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(curl_get(base + "/login", alice, {}, 15).status, 200);
}

// What follows the head of a GET is neither read into memory nor taken for
// a next request.
TEST_F(AccountdTls, TheBodyOfAGetIsNotRead) {
    testing_support::AccountdProcess server(kAccountd, server_args());
    ASSERT_GT(server.port(), 0);
    const std::string ping = "https://127.0.0.1:" + std::to_string(server.port()) + "/v0/ping";
    const long before = peak_rss_kib(server.pid());
    ASSERT_GT(before, 0);
    const std::string body(std::size_t{32} << 20, 'g');  // one endless line
    CURL* curl = curl_easy_init();
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, ping.c_str());
    // Setting a body makes libcurl send a POST, so the method's name is put back to GET. libcurl
    // does not copy the body given on the next line, and it must exist until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_perform(curl);  // the reply may come, or the cut before it
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (kPeakMemoryTells) EXPECT_LT(peak_rss_kib(server.pid()) - before, 16 * 1024);
    // The service still answers after the unread body. The memory bound before it is half the size
    // of what the client offered.
    EXPECT_EQ(curl_get(ping).status, 200);
}

TEST_F(AccountdTls, BadStartsEndWithAMessage) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string cert = certs_->path("server.pem");
    const std::string key = certs_->path("server.key");
    std::ofstream(dir_.path() / "bad-users.txt") << "alice@example.org secret-password\n";
    // The file is closed to others, so it passes the check of its permissions and is refused for
    // its content. The other file has good content and is refused for being readable by the group
    // and others.
    fs::permissions(dir_.path() / "bad-users.txt", fs::perms::owner_read | fs::perms::owner_write);
    const std::string open_users = (dir_.path() / "open-users.txt").string();
    std::ofstream(open_users) << "alice@example.org " << kAliceMd5 << "\n";
    fs::permissions(open_users, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
    // Wrong or missing arguments end with status 2, as the command line alone shows them. Status 1
    // is for what comes up when the files and the address are used: the certificate, the key, the
    // users file and the listening.
    const Case cases[] = {
        {"no certificate", {"--key", key}, 2, "the following arguments are required: --cert"},
        {"missing certificate", {"--cert", "/nonexistent.pem", "--key", key}, 1, "cannot use the certificate"},
        {"key is not a key", {"--cert", cert, "--key", cert}, 1, "cannot use the certificate"},
        {"bad users file", {"--cert", cert, "--key", key, "--users", (dir_.path() / "bad-users.txt").string()}, 1, "line 1"},
        {"bad address", {"--cert", cert, "--key", key, "--bind", "256.0.0.1"}, 1, "cannot listen"},
        {"bad port", {"--cert", cert, "--key", key, "--port", "70000"}, 2, "bad port"},
        {"bad quota", {"--cert", cert, "--key", key, "--quota-mb", "-1"}, 2, "bad quota"},
        {"bad deadline", {"--cert", cert, "--key", key, "--request-deadline", "0"}, 2, "bad request deadline"},
        {"users file open to others", {"--cert", cert, "--key", key, "--users", open_users}, 1,
         "chmod 600 " + open_users},
    };
    for (const Case& c : cases) {
        // Each program is expected to end by itself, so it is run to its end and not as a server.
        // The reason must be on the error output and nothing on the standard output, and the
        // password in the bad users file must not be repeated.
        std::vector<std::string> argv = {kAccountd};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = testing_support::run_program(argv);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(run.err.find("secret-password"), std::string::npos) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
    }
}

}  // namespace
}  // namespace vgf::accountd
