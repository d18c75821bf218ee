/*
 * Drives the account client through logins, key files, usage headers, file transfers, the
 * operation-server start, account actions and the password change, first against handlers and
 * failing transports in this process, then with libcurl over HTTPS on loopback. The fixture moves
 * the process into a scratch folder, captures log records and builds clients that share one
 * scripted service and one scripted console. A test sets the service's answers and the console's
 * script, runs the client, and then reads the traces it left: recorded requests, key files, log
 * and report, prompts. Because the clients of a test share these objects, loops clear requests,
 * prompts and records between cases. Current folder, home folder, environment and log state belong
 * to the whole process, so the fixture puts them back and two such tests must not run at once in
 * one process.
 */
#include "backend/cloudconnect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "backend/accountd.h"
#include "backend/local.h"
#include "backend/meter.h"
#include "backend/rpcremote.h"
#include "backend/tls_test_support.h"
#include "backend/transport.h"
#include "frame/errors.h"
#include "frame/interrupt.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "frame/settings.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;
using Strings = std::vector<std::string>;

// ---- test doubles ----

// Keeps every log record of every logger.
struct Capture : logging::Handler {
    // Guards records in emit() and text(), since a record may come from another thread, such as
    // the one that runs a download. Code that touches records directly, as the login cases do when
    // they clear it, bypasses the lock and must run while nothing logs.
    std::mutex m;
    std::vector<logging::Record> records;
    void emit(const logging::Record& r) override {
        std::lock_guard lock(m);
        records.push_back(r);
    }
    // Renders each record as "LEVEL:logger:message" plus its traceback text, so one substring
    // search can pin level, logger and wording together, as in
    // "ERROR:syntaria.cloudconnect:missing csv_specs". A test that wants no traceback searches the
    // same text for "Traceback".
    std::string text() {
        std::lock_guard lock(m);
        std::string all;
        for (const auto& r : records) {
            all += logging::level_name(r.level) + ":" + r.name + ":" + r.message + "\n";
            if (r.exc_text) all += *r.exc_text + "\n";
        }
        return all;
    }
};

// Answers the prompts from a script and keeps everything shown.
struct ScriptedConsole : cloudconnect::Console {
    // Used up from the front, one answer per prompt, whether the prompt is for visible or hidden
    // input. Answers left over stay for the next client on this console, so a test that loops
    // assigns the whole script anew.
    std::deque<std::string> answers;
    Strings prompts;
    // Holds prompts and written text in the order they appeared, but not the scripted answers. A
    // password found here was therefore printed by the client and did not come from the typing.
    std::string shown;
    void write(const std::string& text) override { shown += text; }
    // The prompt is recorded before the script is checked, so a login that meets end of input
    // still shows which question it stopped at. An empty script throws EOFError, which is how the
    // console interface reports end of input.
    std::string next(const std::string& prompt) {
        prompts.push_back(prompt);
        shown += prompt;
        if (answers.empty()) throw EOFError("EOF when reading a line");
        std::string a = answers.front();
        answers.pop_front();
        return a;
    }
    std::string read_line(const std::string& prompt) override { return next(prompt); }
    std::string read_secret(const std::string& prompt) override { return next(prompt); }
    // The answer of interactive(). With false, a client that has prompted once does not prompt
    // again, however many answers are left in the script.
    bool terminal = true;
    bool interactive() override { return terminal; }
};

const std::string kUserEmail = "user@x.test";
const std::string kUserPassword = "Correct-Horse-9";
// Constants of one source file are initialised from top to bottom, so this line must stay below
// kUserPassword, and the keys further down must stay below key_of's inputs.
const std::string kUserDigest = cloudconnect::password_digest(kUserPassword);
const std::string kDemoDigest = settings::STOCK_DEMO_USER_MD5;

// Builds a key text with the client's own formatter, so the tests don't fix its layout by hand.
// Without a server or port the key names no service, and a client of any service takes it; a key
// naming another host or port is passed over when read from a file.
std::string key_of(const std::string& userid, const std::string& token,
                   std::optional<std::string> server = std::nullopt,
                   std::optional<int64_t> port = std::nullopt) {
    return http::format_key({userid, token, std::move(server), port});
}

// The keys of u42 differ in their token, which makes the source of a login visible: the Token
// header tells which file was read (SECRET or HOMEFILE), and a key file's content afterwards tells
// whether the service's renewed key (RENEWED) was saved.
const std::string kUserKey = key_of("u42", "tok-u42-SECRET", "svc.test");
const std::string kUserKeyNew = key_of("u42", "tok-u42-RENEWED", "svc.test");
const std::string kOtherKey = key_of("u42", "tok-u42-HOMEFILE");
const std::string kDemoKey = key_of("anonymous-7", "tok-demo-SECRET");

http::Response reply(int status, const Json& body) { return {status, pyjson::dumps(body), {}}; }

// A small account service: one user, the demo account, token logins answered
// as configured, per-user requests by a hook.
struct FakeService : http::RequestHandler {
    // Holds each request in arrival order, those answered by the hook included, because handle()
    // records before it decides. Tests count these to prove that something was not sent.
    std::vector<http::Request> requests;
    bool demo_ok = true;
    int token_code = 200;
    // Sent as raw text with token_code, so a case can answer with something that is no JSON or
    // lacks a field. Unset, the answer is a well-formed reply with the renewed key, whatever
    // token_code says.
    std::optional<std::string> token_body;  // default: the user's renewed key
    std::string user_reply_key = kUserKey;
    // Asked before the fixed answers. Returning nullopt hands the request on to them, so a hook
    // can replace one answer, say the demo account's, and leave the other logins working.
    std::function<std::optional<http::Response>(const http::Request&)> hook;

    // Answers in a fixed order: record, hook, path check, token login, then e-mail and digest. A
    // path other than /v0/login that the hook leaves alone gets 404, so tests of transfers and
    // account actions must install a hook.
    http::Response handle(const http::Request& r) override {
        requests.push_back(r);
        if (hook)
            if (auto resp = hook(r)) return *resp;
        if (r.path() != "/v0/login") return reply(404, Json{{"error", "no such path"}});
        const std::string activity = r.header("activity").value_or("");
        // A token login is told apart by its activity header and is answered from the
        // configuration alone; the token itself is not compared. Tests check the token through
        // logins().
        if (activity == "token_login") {
            if (token_body) return {token_code, *token_body, {}};
            return reply(token_code, Json{{"userid", "u42"},
                                          {"token", "tok-u42-RENEWED"},
                                          {"key", kUserKeyNew}});
        }
        // Anything that is no token login is judged by its login and hash headers together. The
        // user's e-mail with the digest of "wrong" matches neither account and falls through to
        // the 401 below.
        const std::string login = r.header("login").value_or("");
        const std::string hash = r.header("hash").value_or("");
        if (login == kUserEmail && hash == kUserDigest)
            return reply(200, Json{{"userid", "u42"}, {"token", "tok-u42-SECRET"}, {"key", user_reply_key}});
        if (demo_ok && login == settings::STOCK_DEMO_USER && hash == kDemoDigest)
            return reply(200,
                         Json{{"userid", "anonymous-7"}, {"token", "tok-demo-SECRET"}, {"key", kDemoKey}});
        // A refusal that echoes what it got: the client's log line must hide it.
        return reply(401, Json{{"error", "refused"}, {"hash", hash}, {"token", "tok-refused-SECRET"}});
    }

    // "token:<Token header>" and "email:<login header>" for each login request.
    Strings logins() const {
        // Reduces the recorded traffic to the login attempts, in order. Requests to other paths
        // are skipped, and so is a request to /v0/login without one of the two activity words,
        // such as a password change, which carries token, oldmd5 and newmd5 instead.
        Strings out;
        for (const auto& r : requests) {
            if (r.path() != "/v0/login") continue;
            const std::string activity = r.header("activity").value_or("");
            if (activity == "token_login") out.push_back("token:" + r.header("Token").value_or(""));
            if (activity == "email_login") out.push_back("email:" + r.header("login").value_or(""));
        }
        return out;
    }
};

// A transport that fails every exchange with the given error; a request
// error is marked unsent when `unsent` is set.
template <class Error>
struct FailingTransport : http::HttpTransport {
    // Counts the attempts, also the failed ones, so a test can tell a request that was repeated
    // from one that was answered from memory.
    int calls = 0;
    bool unsent = false;
    http::Response send(const http::Request&) override {
        ++calls;
        Error e("simulated failure");
        // mark_unsent() exists on request errors but not on an error such as RuntimeError. The
        // check at compile time drops the call for those types; a plain if would not compile for
        // them. For them `unsent` has no effect.
        if constexpr (std::is_base_of_v<http::RequestError, Error>)
            if (unsent) e.mark_unsent();
        throw e;
    }
};

// A fresh report, every log line captured, the current folder and the home
// folder inside a scratch folder, VGFLOGIN unset.
class CloudTest : public ::testing::Test {
protected:
    // Declared before the other members, so it is built first and destroyed last: the log state is
    // put back only after the capture handler, the console and the home folder of the test are
    // gone.
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // Remembered before the folder is changed, since TearDown needs it to leave the scratch
        // folder. From here on relative names such as ".syntaria.key" or "x.csv" land in work.
        old_cwd = fs::current_path();
        fs::create_directories(dir.path() / "work");
        fs::create_directories(dir.path() / "home");
        fs::current_path(dir.path() / "work");
        home_.emplace((dir.path() / "home").string());
        fresh_report();
    }
    // A fresh report document, and every log line captured again.
    void fresh_report() {
        log_scope_.renew();
        // The root accepts everything from DEBUG up and the two loggers set no level of their own,
        // so debug and info lines reach the capture too. Tests look for both kinds, for instance
        // the INFO line about a key file that could not be saved.
        logging::root().set_level(logging::DEBUG);
        logging::root().add_handler(capture);
        for (logging::Logger* l : {&cloudconnect::logger(), &log::logger()}) {
            l->set_disabled(false);
            l->set_level(logging::NOTSET);
        }
    }
    void TearDown() override {
        // The process leaves the scratch folder here, before the member `dir` is destroyed, so the
        // folder is not the current one when it goes away. Resetting home_ then brings back the
        // home folder that stood before the test.
        fs::current_path(old_cwd);
        home_.reset();
    }

    // Each call gives a new client on the shared service and console, so it starts without
    // remembered refusals or an earlier prompt, as a new run does. Queue waits are written to
    // sleeps instead of being waited out, and the callback holds `this`, so a client must not
    // outlive its test.
    std::unique_ptr<Zenvolt> client(std::optional<int64_t> port = std::nullopt) {
        auto z = std::make_unique<Zenvolt>("svc.test", port,
                                           std::make_shared<http::InProcessTransport>(service), console);
        z->set_sleep([this](double s) { sleeps.push_back(s); });
        return z;
    }
    // A client logged in with the user's key, without any request.
    std::unique_ptr<Zenvolt> logged_in_client() {
        auto z = client();
        // With the verification skipped, the key supplies token and user id but leaves the client
        // not logged in, as the usage-header test shows with "Loggedin" at "NO". The reply applied
        // next turns the flag on. Without that second step startrpc and change_password would give
        // up at once.
        z->keylogin(kUserKey, true);
        Json ok = {{"userid", "u42"}};
        z->unpack_login_response(200, ok);  // sets the flag; no key, so no key login
        service->requests.clear();
        return z;
    }

    fs::path local_key() const { return dir.path() / "work" / ".syntaria.key"; }
    fs::path home_key() const { return dir.path() / "home" / ".syntaria.key"; }
    static void put(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    // A missing file gives nullopt and an empty file gives an empty string, so comparing with an
    // expected optional checks presence and content in one step.
    static std::optional<std::string> content(const fs::path& p) {
        if (!fs::exists(p)) return std::nullopt;
        return read_file(p);
    }
    std::string logs() { return capture->text(); }
    // The report's messages as "TYPE:text".
    Strings messages() {
        // Collects the report's messages in their order. These are what the user gets to see, in
        // contrast to the log lines of logs(); a test that finds this list empty proves that a
        // failure was logged but not reported.
        Strings out;
        for (const auto& m : log::get_report_output()["messages"])
            out.push_back(m["mtype"].get<std::string>() + ":" + m["blurb"].get<std::string>());
        return out;
    }

    ScratchDir dir{"vgf_cloud_"};
    fs::path old_cwd;
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<ScriptedConsole> console = std::make_shared<ScriptedConsole>();
    std::vector<double> sleeps;
    // Keeps a VGFLOGIN of the surrounding environment from steering the logins, as it would come
    // before the key files and the demo account. A test that needs one sets it with a ScopedEnv of
    // its own, which ends first and restores the unset state.
    ScopedEnv no_login{"VGFLOGIN", std::nullopt};
    // Optional so that a test can move the home folder midway. emplace() destroys the old scope
    // before it builds the new one, so the folder before it is restored first and the scopes never
    // overlap.
    std::optional<cloudconnect::ScopedHomeFolder> home_;
};

// ---- conventions ----

TEST(CloudconnectUrl, BaseUrlAndPortPart) {
    // Port 0 counts as no port, like nullopt, while -1 is written out as it is. A caller that uses
    // -1 for "none", as getPort() does, must not pass that value back in here.
    struct Case {
        std::optional<int64_t> port;
        const char* url;
    } cases[] = {{std::nullopt, "https://svc.test/v0"},
                 {0, "https://svc.test/v0"},
                 {8081, "https://svc.test:8081/v0"},
                 {-1, "https://svc.test:-1/v0"}};
    for (const auto& c : cases) {
        EXPECT_EQ(cloudconnect::base_url("svc.test", c.port), c.url);
        // A client over a null transport is enough here: construction sends nothing, and url() is
        // already formed by then. This also checks that the constructor and base_url agree.
        Zenvolt z("svc.test", c.port, nullptr);
        EXPECT_EQ(z.url(), c.url);
    }
}

TEST(CloudconnectTransport, QueryTextAndUrlParts) {
    // Letters, digits and "-._~" stay as they are and everything else becomes %XX, the slash
    // included, so "run 1/x&y.csv" travels as one query value and cannot be split at its "/" or
    // "&".
    EXPECT_EQ(http::percent_encode("a b&c#d+e/f~g.h-i_j"), "a%20b%26c%23d%2Be%2Ff~g.h-i_j");
    EXPECT_EQ(http::encode_query({{"file", "run 1/x&y.csv"}, {"dirname", "d"}}),
              "file=run%201%2Fx%26y.csv&dirname=d");
    // The encoder writes a blank as %20, while the decoder takes both %20 and "+", as "b+c"
    // turning into "b c" shows. The two are inverse for text the encoder made, and the pairs keep
    // their order.
    EXPECT_EQ(http::decode_query("file=run%201%2Fx%26y.csv&a=b+c"),
              (http::Pairs{{"file", "run 1/x&y.csv"}, {"a", "b c"}}));
    const auto u = http::parse_url("HTTPS://Svc.Test:8443/v0/login?x=1");
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.host, "svc.test");
    EXPECT_EQ(u.port, 8443);
    EXPECT_EQ(u.path, "/v0/login");
    EXPECT_EQ(u.query, "x=1");
    EXPECT_EQ(http::parse_url("https://[::1]/").host, "[::1]");
    // One fault each: no scheme, no host, a port beyond 65535, and a user part in front of the
    // host. Each is a ValueError before anything could be sent.
    for (const char* bad : {"svc.test/v0", "https://", "https://h:99999/", "https://u@h/"})
        EXPECT_THROW(http::parse_url(bad), ValueError) << bad;
}

TEST(CloudconnectTransport, KeyTextRoundTripAndErrorsNeverQuoteIt) {
    const http::KeyValues k = http::parse_key(key_of("u1", "t1", "h.test", 8443));
    EXPECT_EQ(k.userid, "u1");
    EXPECT_EQ(k.token, "t1");
    EXPECT_EQ(k.server, "h.test");
    EXPECT_EQ(k.port, 8443);
    EXPECT_EQ(kUserKey.find('\n'), std::string::npos);
    // Each text is refused for a different reason: no JSON, an array in place of an object, no
    // user id, a port that is not a number. The marker sits inside the text itself, so an error
    // that quoted its input would show it.
    for (const char* bad : {"not a key SECRETX", "[\"SECRETX\"]", "{\"token\": \"SECRETX\"}",
                            "{\"userid\": \"u\", \"token\": \"SECRETX\", \"port\": \"x\"}"}) {
        try {
            http::parse_key(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()).find("SECRETX"), std::string::npos) << e.what();
        }
    }
}

TEST(CloudconnectUserId, PlainNamesOnly) {
    // The bound is inclusive: 255 letters pass, and the same name with one more is refused below.
    // "..." passes because only exactly "." and ".." are special as path segments.
    const std::string longest(cloudconnect::MAX_USER_ID, 'u');
    for (const std::string& good : {std::string("u42"), std::string("anonymous-7"),
                                    std::string("A.b_c~d-9"), std::string("..."), longest})
        EXPECT_TRUE(cloudconnect::plain_user_id(good)) << good;
    // These would change the meaning of a URL path or a header: separators, percent escapes, "?",
    // "#", blanks and line ends. The length 3 in the NUL case matters: built from the literal
    // alone, the string would end at the NUL and be the valid name "u".
    for (const std::string& bad :
         {std::string(""), std::string("."), std::string(".."), std::string("../../etc"),
          std::string("a/b"), std::string("a\\b"), std::string("%2e%2e"), std::string("u 42"),
          std::string("u?x=1"), std::string("u#x"), std::string("u\nx"), std::string("u\0x", 3),
          std::string("caf\xc3\xa9"), longest + "u"})
        EXPECT_FALSE(cloudconnect::plain_user_id(bad)) << bad;
}

// Answers every request with `body` under `status`.
struct FixedReply : http::RequestHandler {
    int status = 200;
    std::string body;
    http::Response handle(const http::Request&) override { return {status, body, {}}; }
};

TEST(CloudconnectTransport, InProcessRepliesAreBoundedOrSunk) {
    auto handler = std::make_shared<FixedReply>();
    http::InProcessTransport transport(handler);
    const size_t limit = http::MAX_JSON_REPLY;
    // Two bounds work side by side. max_reply limits a body kept in memory; max_sunk limits one
    // handed to the sink, and the sink gets the body of a 200 but not of a 404. So 404 with 11
    // bytes and max_reply 10 is refused even with a sink, while 404 with 11 bytes and max_sunk 10
    // is kept.
    struct Case {
        int status;
        size_t size;
        std::optional<size_t> max_reply;  // the default when unset
        bool sink;
        const char* outcome;  // "kept", "sunk", "refused" or "cut"
        std::optional<size_t> max_sunk = std::nullopt;
    } cases[] = {{200, limit, std::nullopt, false, "kept"},
                 {200, limit + 1, std::nullopt, false, "refused"},
                 {404, limit + 1, std::nullopt, false, "refused"},
                 {200, 11, 10, false, "refused"},
                 {200, 10, 10, false, "kept"},
                 {200, limit + 1, std::nullopt, true, "sunk"},
                 {404, 11, 10, true, "refused"},
                 {404, 10, 10, true, "kept"},
                 {200, 11, std::nullopt, true, "cut", 10},
                 {200, 10, std::nullopt, true, "sunk", 10},
                 {404, 11, std::nullopt, true, "kept", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.size));
        handler->status = c.status;
        handler->body.assign(c.size, 'x');
        http::Request r;
        r.url = "https://svc.test/v0/users/u42/download";
        if (c.max_reply) r.max_reply = *c.max_reply;
        std::string sunk;
        if (c.sink) r.body_sink = [&](std::string_view piece) { sunk += piece; };
        if (c.max_sunk) r.max_sunk = *c.max_sunk;
        const std::string outcome = c.outcome;
        if (outcome == "refused") {
            EXPECT_THROW(transport.send(r), http::ReplyTooLarge);
            continue;
        }
        if (outcome == "cut") {
            EXPECT_THROW(transport.send(r), http::BodyTooLong);
            // In this process the body's full length is known before the first piece goes out, so
            // a body that is too long is turned away with the sink still empty. A receiver need
            // not undo anything.
            EXPECT_EQ(sunk, "");
            continue;
        }
        const http::Response reply = transport.send(r);
        EXPECT_EQ(reply.status, c.status);
        // A body ends up in exactly one place: in the reply when kept, in the sink when sunk. The
        // other side must be empty, or large downloads would sit in memory a second time.
        EXPECT_EQ(reply.body.size(), outcome == "kept" ? c.size : 0);
        EXPECT_EQ(sunk.size(), outcome == "sunk" ? c.size : 0);
    }
}

TEST(CloudconnectChecksum, Crc32OfTheCheckString) {
    ScratchDir d;
    ASSERT_TRUE(d.ok());
    std::ofstream(d.path() / "check.txt", std::ios::binary) << "123456789";
    // "123456789" is the customary check input of CRC-32, so this pins the variant of the checksum
    // as well as its form: eight lower-case hex digits, which is the text the service's answer is
    // compared with.
    EXPECT_EQ(local::file_crc32((d.path() / "check.txt").string()), "cbf43926");
}

// Standard input replaced by a pipe for the test's life.
class PipedStdin {
public:
    PipedStdin() {
        // The real standard input is kept under another descriptor, so the destructor can put it
        // back on 0. Then the pipe's reading end becomes descriptor 0, and its writing end stays
        // here as the test's keyboard.
        saved_ = ::dup(0);
        int fds[2];
        if (::pipe(fds) == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            writer_ = fds[1];
        }
    }
    // The writing end is closed unless close_writer() did so already; the saved descriptor then
    // replaces the pipe on 0.
    ~PipedStdin() {
        if (writer_ >= 0) ::close(writer_);
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    // Meaningful right after construction. Once close_writer() has run, writer_ is -1 and this
    // gives false although the replacement still stands.
    bool ok() const { return writer_ >= 0 && saved_ >= 0; }
    // Nobody reads while this writes, so the text has to fit into the pipe's buffer; the few bytes
    // used here do, a very long text would block the test.
    void write(const std::string& text) { EXPECT_EQ(::write(writer_, text.data(), text.size()), ssize_t(text.size())); }
    void close_writer() {
        ::close(writer_);
        // Marks the end as closed, so the destructor does not close the same number again, which
        // by then could belong to another open file. Closing it is what makes the reader see end
        // of input.
        writer_ = -1;
    }

private:
    int saved_ = -1;
    int writer_ = -1;
};

TEST(CloudconnectConsole, TerminalLinesEndOfInputAndCtrlC) {
    auto console = cloudconnect::terminal_console();
    {
        PipedStdin in;
        ASSERT_TRUE(in.ok());
        // A pending Ctrl-C leaves the prompt at once, with no input waiting.
        interrupt::raise_flag();
        // The flag is used up by this throw: the reads below work without a clear() in between.
        // The pipe is still empty at this point, so a read that ignored the flag would wait
        // forever.
        EXPECT_THROW(console->read_line(""), KeyboardInterrupt);
        // Three kinds of line in one text: a normal one, one of blanks that must come back
        // untrimmed, and a last one without a line end. "last" is still delivered as a line, and
        // only the read after it reports end of input.
        in.write("user@x.test\n  \nlast");
        in.close_writer();
        EXPECT_EQ(console->read_line(""), "user@x.test");
        EXPECT_EQ(console->read_line(""), "  ");
        EXPECT_EQ(console->read_line(""), "last");
        EXPECT_THROW(console->read_line(""), EOFError);
        EXPECT_FALSE(console->interactive());
    }
    interrupt::clear();
}

// ---- usage headers ----

TEST_F(CloudTest, UsageHeadersInTheirOrderWithSeedsMerged) {
    log::command({"data.csv", "-target", "y"});
    // The size is stored as text and the counts as numbers, and both must come out as header text.
    // The class mapping gives its number of entries, here three, as the "classes" header.
    log::session("filesize_in_mb", "0.0123");
    log::session("instances", 150);
    log::session("attributes", 4);
    log::session("class_mapping", Json{{"a", 0}, {"b", 1}, {"c", 2}});
    log::get_session()["errors"] = 2;
    auto z = client();
    // Applies the key without verifying it, so the token and user id are known while the client is
    // not logged in. That is why Token and Userid are sent next to "Loggedin: NO" further down.
    z->keylogin(kUserKey, true);

    // The three seeds take the three ways of merging: a name that exists already is replaced where
    // it stands, an empty value removes the header, and a new name is appended at the end.
    Json seeds = Json::object();
    seeds["Command"] = "custom";  // replaces in place
    seeds["login"] = "";          // empty: not sent
    seeds["activity"] = "token_login";
    const http::Pairs h = z->prepare_server_ping_payload(seeds, "REGRESSION");
    Strings names;
    for (const auto& [n, v] : h) names.push_back(n);
    // The order is compared on the pair list itself. The map built next sorts its names and serves
    // for looking up values only.
    EXPECT_EQ(names, (Strings{"Token", "User-Hash", "Userid", "Loggedin", "Vgf-Distro", "Vgf-Version",
                              "Timestamp", "Command", "Error-Count", "file-size-MB", "instances",
                              "attributes", "classes", "activity"}));
    std::map<std::string, std::string> v(h.begin(), h.end());
    EXPECT_EQ(v["Token"], "tok-u42-SECRET");
    EXPECT_EQ(v["Userid"], "u42");
    EXPECT_EQ(v["Loggedin"], "NO");
    EXPECT_EQ(v["Vgf-Distro"], "---");
    EXPECT_EQ(v["Command"], "custom");
    EXPECT_EQ(v["Error-Count"], "2");
    EXPECT_EQ(v["file-size-MB"], "0.0123");
    EXPECT_EQ(v["instances"], "150");
    EXPECT_EQ(v["attributes"], "4");
    EXPECT_EQ(v["classes"], "3");
    EXPECT_EQ(v["User-Hash"], Zenvolt::user_hash_of((dir.path() / "home").string()));
    EXPECT_EQ(logs().find("tok-u42-SECRET"), std::string::npos);
}

TEST_F(CloudTest, UsageHeadersBeforeLoginAndBeforeTheDataIsMeasured) {
    auto z = client();
    // Without a key the token and user id are empty and drop out. The specs of data that has not
    // been measured are sent as -1, and the number of classes as 0, so the service always finds
    // these headers.
    const http::Pairs h = z->prepare_server_ping_payload(Json::object(), "");
    std::map<std::string, std::string> v(h.begin(), h.end());
    EXPECT_EQ(v.count("Token"), 0u);
    EXPECT_EQ(v.count("Userid"), 0u);
    EXPECT_EQ(v["Loggedin"], "NO");
    EXPECT_EQ(v["Error-Count"], "0");
    EXPECT_EQ(v["file-size-MB"], "-1");
    EXPECT_EQ(v["instances"], "-1");
    EXPECT_EQ(v["attributes"], "-1");
    EXPECT_EQ(v["classes"], "0");
    EXPECT_EQ(v["Command"], "build_auto");

    // A class mapping without a length: the four specs are left out.
    log::session("class_mapping", 7);
    // A number has no length to count, so the specs come back as an empty object. The headers are
    // still formed without them and the cause goes to the log, so a malformed session does not
    // stop the ping.
    const http::Pairs h2 = z->prepare_server_ping_payload(Json::object(), "");
    for (const auto& [n, value] : h2) EXPECT_NE(n, "classes");
    EXPECT_NE(logs().find("ERROR:syntaria.cloudconnect:missing csv_specs"), std::string::npos);
}

TEST_F(CloudTest, ActivityWordFromCommandWords) {
    // The cases show an order of precedence. Account words count in capitals or small letters, but
    // "Login" does not and TERMINATE is not one of them. -measureonly and -cleanonly beat a forced
    // model; a forced model keeps its spelling, and the first -f wins, so "-f RF -f NN" gives
    // build_RF. The given problem type beats -classify.
    struct Case {
        Strings words;
        const char* type;
        const char* word;
    } cases[] = {
        {{"LOGIN", "a@b"}, "", "login"},
        {{"logout"}, "", "logout"},
        {{"CHPASSWD"}, "", "chpasswd"},
        {{"x.csv", "wipe"}, "", "wipe"},
        {{"Login"}, "", "build_auto"},
        {{"TERMINATE"}, "", "build_auto"},
        {{"d.csv", "-measureonly", "-f", "RF"}, "", "measure"},
        {{"d.csv", "-cleanonly", "-regress"}, "", "clean"},
        {{"d.csv", "-f", "rf"}, "", "build_rf"},
        {{"d.csv", "-f", "RF", "-f", "NN"}, "", "build_RF"},
        {{"d.csv"}, "REGRESSION", "build_regress"},
        {{"d.csv", "-regress"}, "", "build_regress"},
        {{"d.csv"}, "CLASSIFICATION", "build_classify"},
        {{"d.csv", "-classify"}, "REGRESSION", "build_regress"},
        {{"d.csv"}, "", "build_auto"},
    };
    for (const auto& c : cases) {
        // The accessor hands out the stored array itself, so each case empties it and fills in its
        // own words. Without this the words of the case before would still count.
        log::get_command() = Json::array();
        for (const auto& w : c.words) log::get_command().push_back(w);
        EXPECT_EQ(Zenvolt::get_command(c.type), c.word) << c.words.back();
    }
}

TEST_F(CloudTest, UserHashAndTimestampForms) {
    // Borrows the password digest as a plain MD5 helper, because the user hash is the first ten
    // digits of that same function over a different text.
    auto md5_10 = [](const std::string& s) { return cloudconnect::password_digest(s).substr(0, 10); };
    // Only the last path part counts, less its extension: "/home/john.doe" and the same with a
    // slash at its end both hash "john". A leading dot starts no extension, a dot at the end
    // removes nothing, and "/" leaves the empty name.
    EXPECT_EQ(Zenvolt::user_hash_of("/home/john.doe"), md5_10("john"));
    EXPECT_EQ(Zenvolt::user_hash_of("/home/john.doe/"), md5_10("john"));
    EXPECT_EQ(Zenvolt::user_hash_of("/home/.hidden"), md5_10(".hidden"));
    EXPECT_EQ(Zenvolt::user_hash_of("/home/trail."), md5_10("trail."));
    EXPECT_EQ(Zenvolt::user_hash_of("/"), md5_10(""));
    // A name that is not UTF-8 gives this fixed word in place of a hash and a log line, and no
    // exception, so the usage headers can still be formed.
    EXPECT_EQ(Zenvolt::user_hash_of("/home/bad\xff"), "UnicodeError");
    EXPECT_NE(logs().find("UnicodeError hashing "), std::string::npos);

    // The text is in local time, so the zone has to be fixed for the expected hour to hold.
    // tzset() makes the C library read the changed variable.
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    const int64_t t = 1614870367LL * 1000000;  // 2021-03-04 15:06:07 UTC
    EXPECT_EQ(Zenvolt::timestamp_text(t), "2021-03-04-15:06:07");
    EXPECT_EQ(Zenvolt::timestamp_text(t + 250000), "2021-03-04-15:06:07.250000");
    // The fraction has six digits once there is one: 7 microseconds give ".000007". Without the
    // zeros the value would read as seven tenths of a second.
    EXPECT_EQ(Zenvolt::timestamp_text(t + 7), "2021-03-04-15:06:07.000007");
}

// ---- the login sequence ----

struct LoginCase {
    // The cases name their fields with designated initialisers, which must follow the order of
    // declaration; moving a field here breaks every case that names it on the wrong side of
    // another. Fields left out describe a service that accepts, no key files and a login that
    // succeeds.
    const char* name;
    std::optional<std::string> local_key = std::nullopt;  // "<dir>": a folder in its place
    std::optional<std::string> home_key = std::nullopt;
    std::optional<std::string> vgflogin = std::nullopt;
    bool disable_demo = false;
    std::optional<std::string> email = std::nullopt;
    std::optional<std::string> pswd = std::nullopt;
    int token_code = 200;
    std::optional<std::string> token_body = std::nullopt;
    bool demo_ok = true;
    // The key inside the service's reply to the e-mail login, which is what the client saves.
    // Changing it lets a case feed in a key with a bad user id while the e-mail and digest are
    // still accepted.
    std::string user_reply_key = kUserKey;
    Strings input = {};
    // expected
    int result = 1;  // 1 true, 0 false, -1 AuthenticationError, -2 NoLoginPrompt, -3 LoginRefused
    Strings logins = {};
    Strings prompts = {};
    // Unset demands that the file does not exist afterwards. A case that starts with a key file
    // and changes nothing must therefore repeat its content here.
    std::optional<std::string> local_after = std::nullopt;
    std::optional<std::string> home_after = std::nullopt;
    // The empty default is found in any log, so a case that leaves it out asks nothing of the log.
    const char* log_has = "";
};

const char* kEmailPrompt = "Veltrane Syntaria(tm) user email: ";
const char* kPasswordPrompt = "Password: ";
// The form VGFLOGIN takes: e-mail, digest and server with blanks between them. The password itself
// is not part of it.
const std::string kUserTriple = kUserEmail + " " + kUserDigest + " svc.test";

// Together the cases fix the order in which a login looks for its means: VGFLOGIN, the current
// folder's key, the home key, the demo account, the given e-mail and password, and last the
// prompts. disable_demo takes VGFLOGIN and the demo account out of that list but leaves the key
// files in.
std::vector<LoginCase> login_cases() {
    const std::string demo = std::string("email:") + settings::STOCK_DEMO_USER;
    const std::string user = "email:" + kUserEmail;
    // Two rules explain most expectations. A token answered 400 or 401 counts as refused and the
    // login goes on to other means, while 500 or 529 ends it with false. A key in an accepted
    // reply is saved to both places, the demo account's never, and a reply without a key leaves
    // both files as they were.
    return {
        {.name = "key accepted: token login only, renewed key saved, credentials unused",
         .local_key = kUserKey, .email = kUserEmail, .pswd = "wrong",
         .logins = {"token:tok-u42-SECRET"},
         .local_after = kUserKeyNew, .home_after = kUserKeyNew, .log_has = "token login response 200"},
        {.name = "no key file: demo login, key applied and not saved",
         .logins = {demo}, .log_has = "auto login demo user"},
        {.name = "disable_demo ignores VGFLOGIN and uses the given credentials",
         .vgflogin = kUserTriple, .disable_demo = true, .email = kUserEmail, .pswd = kUserPassword,
         .logins = {user}, .local_after = kUserKey, .home_after = kUserKey,
         .log_has = "forcing user to login"},
        {.name = "VGFLOGIN of two fields", .vgflogin = "a@b.test abc", .result = 0,
         .log_has = "login error VGFLOGIN needs 3 fields"},
        {.name = "VGFLOGIN of four fields", .vgflogin = "a b c d", .result = 0,
         .log_has = "login error VGFLOGIN needs 3 fields"},
        {.name = "VGFLOGIN with a leading blank", .vgflogin = " a b c", .result = 0,
         .log_has = "login error VGFLOGIN needs 3 fields"},
        {.name = "VGFLOGIN wins over key files", .local_key = kUserKey, .vgflogin = kUserTriple,
         .logins = {user}, .local_after = kUserKey, .home_after = kUserKey,
         .log_has = "using login override VGFLOGIN="},
        {.name = "VGFLOGIN with disable_demo: the key files are read", .local_key = kUserKey,
         .vgflogin = kUserTriple, .disable_demo = true, .logins = {"token:tok-u42-SECRET"},
         .local_after = kUserKeyNew, .home_after = kUserKeyNew},
        {.name = "token refused 401, demo refused too: prompts follow", .local_key = kUserKey,
         .token_code = 401, .token_body = "{\"error\": \"expired\"}", .demo_ok = false,
         .input = {kUserEmail, kUserPassword},
         .logins = {"token:tok-u42-SECRET", demo, user}, .prompts = {kEmailPrompt, kPasswordPrompt},
         .local_after = kUserKey, .home_after = kUserKey, .log_has = "auto login demo user"},
        {.name = "token refused 400 with disable_demo: no demo fallback, key files stay",
         .local_key = kUserKey, .home_key = kOtherKey, .disable_demo = true, .email = kUserEmail,
         .pswd = "wrong password", .token_code = 400, .token_body = "{}", .result = -3,
         .logins = {"token:tok-u42-SECRET", user}, .local_after = kUserKey, .home_after = kOtherKey},
        {.name = "token login answered 500", .local_key = kUserKey, .token_code = 500,
         .token_body = "{}", .result = 0, .logins = {"token:tok-u42-SECRET"},
         .local_after = kUserKey,
         .log_has = "login error Zenvolt login(): Could not access server wth code 500 "
                    "https://svc.test/v0"},
        {.name = "token login answered 529", .local_key = kUserKey, .token_code = 529,
         .token_body = "{}", .result = 0, .logins = {"token:tok-u42-SECRET"},
         .local_after = kUserKey,
         .log_has = "login error Too many users using cloud service. Try again later."},
        {.name = "a key file holding no key is passed over: the home key logs in",
         .local_key = "not a key", .home_key = kUserKey, .logins = {"token:tok-u42-SECRET"},
         .local_after = kUserKeyNew, .home_after = kUserKeyNew,
         .log_has = "The key file .syntaria.key holds no key; it was ignored."},
        {.name = "a key file of bytes that are not UTF-8 is passed over: the demo account",
         .local_key = "\xff\xfe{\x80", .logins = {demo}, .local_after = "\xff\xfe{\x80",
         .log_has = "The key file .syntaria.key holds no key; it was ignored."},
        {.name = "accepted reply without key keeps the key files", .local_key = kUserKey,
         .home_key = kOtherKey,
         .token_body = "{\"userid\": \"u42\", \"token\": \"tok-u42-SECRET\"}",
         .logins = {"token:tok-u42-SECRET"}, .local_after = kUserKey, .home_after = kOtherKey},
        {.name = "accepted reply without userid", .local_key = kUserKey,
         .token_body = "{\"token\": \"t\", \"key\": \"k\"}", .result = 0,
         .logins = {"token:tok-u42-SECRET"}, .local_after = kUserKey,
         .log_has = "login error 'userid'"},
        {.name = "accepted reply that is not JSON", .local_key = kUserKey, .token_body = "<html>",
         .result = 0, .logins = {"token:tok-u42-SECRET"}, .local_after = kUserKey,
         .log_has = "login error the login reply is not a JSON object"},
        {.name = "empty e-mail and password arguments are asked for", .disable_demo = true,
         .email = "", .pswd = "", .input = {kUserEmail, kUserPassword}, .logins = {user},
         .prompts = {kEmailPrompt, kPasswordPrompt}, .local_after = kUserKey,
         .home_after = kUserKey},
        {.name = "empty answers are asked again", .disable_demo = true,
         .input = {"", kUserEmail, "", kUserPassword}, .logins = {user},
         .prompts = {kEmailPrompt, kEmailPrompt, kPasswordPrompt, kPasswordPrompt},
         .local_after = kUserKey, .home_after = kUserKey},
        {.name = "the current folder's key comes before the home one", .local_key = kUserKey,
         .home_key = kOtherKey, .logins = {"token:tok-u42-SECRET"}, .local_after = kUserKeyNew,
         .home_after = kUserKeyNew, .log_has = "read LOCAL key file"},
        {.name = "the home key when the current folder has none", .home_key = kOtherKey,
         .logins = {"token:tok-u42-HOMEFILE"}, .local_after = kUserKeyNew,
         .home_after = kUserKeyNew, .log_has = "read HOME key file"},
        {.name = "an empty current-folder key file: home not consulted, no demo",
         .local_key = "\r\n\n", .home_key = kOtherKey, .email = kUserEmail, .pswd = kUserPassword,
         .logins = {user}, .local_after = kUserKey, .home_after = kUserKey},
        {.name = "a folder in the key file's place", .local_key = "<dir>", .home_key = kOtherKey,
         .email = kUserEmail, .pswd = kUserPassword, .logins = {user}, .home_after = kUserKey,
         .log_has = "error opening/reading key file"},
        {.name = "a key file with CR LF line ends", .local_key = kUserKey + "\r\n",
         .logins = {"token:tok-u42-SECRET"}, .local_after = kUserKeyNew, .home_after = kUserKeyNew},
        {.name = "a key file for another host is ignored", .local_key = key_of("u9", "tok-planted", "evil.test"),
         .logins = {demo}, .local_after = key_of("u9", "tok-planted", "evil.test"),
         .log_has = "is for another service than svc.test"},
        {.name = "a key file for another port is ignored",
         .home_key = key_of("u9", "tok-planted", "svc.test", 9999), .logins = {demo},
         .home_after = key_of("u9", "tok-planted", "svc.test", 9999),
         .log_has = "is for another service than svc.test"},
        {.name = "end of input at a prompt: nothing to ask", .disable_demo = true, .result = -2,
         .prompts = {kEmailPrompt}},
        {.name = "end of input at the password's prompt: nothing to ask", .disable_demo = true,
         .input = {kUserEmail}, .result = -2, .prompts = {kEmailPrompt, kPasswordPrompt}},
        {.name = "a reply's user id that is not a plain name: refused, key files kept",
         .local_key = kUserKey,
         .token_body = "{\"userid\": \"../../etc\", \"token\": \"t\", \"key\": " +
                       pyjson::dumps(Json(key_of("../../etc", "t"))) + "}",
         .result = 0, .logins = {"token:tok-u42-SECRET"}, .local_after = kUserKey,
         .log_has = "login error the service gave a user id that is not a plain name"},
        {.name = "a reply's key naming a user id that is not a plain name: refused",
         .disable_demo = true, .email = kUserEmail, .pswd = kUserPassword,
         .user_reply_key = key_of("u42/../../etc", "tok-u42-SECRET"), .result = 0,
         .logins = {user},
         .log_has = "login error the service gave a user id that is not a plain name"},
        {.name = "a key file naming a user id that is not a plain name: passed over, kept until a login",
         .local_key = key_of("..", "tok-planted"), .home_key = kUserKey, .logins = {"token:tok-u42-SECRET"},
         .local_after = kUserKeyNew, .home_after = kUserKeyNew,
         .log_has = "The key file .syntaria.key holds no key; it was ignored."},
    };
}

TEST_F(CloudTest, LoginSequenceCases) {
    for (const LoginCase& c : login_cases()) {
        SCOPED_TRACE(c.name);
        // remove_all and not remove, because a case may have put a folder in the key file's place.
        // Files left by the case before would otherwise decide this one.
        fs::remove_all(local_key());
        fs::remove_all(home_key());
        if (c.local_key == "<dir>")
            fs::create_directory(local_key());
        else if (c.local_key)
            put(local_key(), *c.local_key);
        if (c.home_key) put(home_key(), *c.home_key);
        // Lives for one round of the loop, so the variable is back to unset before the next case
        // sets its own or none.
        ScopedEnv env("VGFLOGIN", c.vgflogin);
        service->requests.clear();
        // All the service's settings are assigned anew, also those the case leaves at their
        // defaults, so that no case depends on the one before it.
        service->token_code = c.token_code;
        service->token_body = c.token_body;
        service->demo_ok = c.demo_ok;
        service->user_reply_key = c.user_reply_key;
        console->prompts.clear();
        console->answers.assign(c.input.begin(), c.input.end());
        // Without this, log_has could be satisfied by a line from an earlier case, and the check
        // for "ERROR" below could fail because of one.
        capture->records.clear();

        // A new client for each case, since a client keeps the e-mail and digest pairs that were
        // refused and whether it has prompted, and both change its later logins.
        auto z = client();
        int result = 0;
        // Turns the four ways a login can end into one number. An exception of another type is not
        // caught and fails the test, as login() is meant to log other failures and give false.
        try {
            result = z->login(c.email, c.pswd, c.disable_demo) ? 1 : 0;
        } catch (const AuthenticationError&) {
            result = -1;
        } catch (const NoLoginPrompt&) {
            result = -2;
        } catch (const LoginRefused&) {
            result = -3;
        }
        EXPECT_EQ(result, c.result) << logs();
        if (result == -2 || result == -3)
            EXPECT_EQ(logs().find("ERROR"), std::string::npos) << "said once, by the caller: " << logs();
        EXPECT_EQ(service->logins(), c.logins);
        EXPECT_EQ(console->prompts, c.prompts);
        // A folder has no content to read, so the comparison is skipped for it. That the folder
        // itself stays is checked in the test on files that are no regular files.
        if (c.local_key != "<dir>") {
            EXPECT_EQ(content(local_key()), c.local_after);
        }
        EXPECT_EQ(content(home_key()), c.home_after);
        EXPECT_NE(logs().find(c.log_has), std::string::npos) << logs();
        // Also holds when VGFLOGIN or a key names a server: the login request goes to the service
        // the client was built for.
        for (const auto& r : service->requests) EXPECT_EQ(r.full_url(), "https://svc.test/v0/login");
    }
}

// Input that is no terminal is asked for a login once, whatever it answered;
// the loop then ends as it does after refusals. A terminal is asked each time.
// Input that ends at a prompt ends the login at once, saying how to give it.
TEST_F(CloudTest, InputThatIsNoTerminalIsAskedForALoginOnce) {
    const std::string refused = "Login failed too many times. Contact Veltrane's support for help.";
    const std::string give = " Give them on the command line (veltrane LOGIN EMAIL PASSWORD) or in VGFLOGIN (the "
                             "e-mail, the MD5 digest of the password and the server, separated by blanks).";
    struct Case {
        bool terminal;
        std::vector<std::string> input;
        // Expected number of e-mail prompts, which is also the number of times the login banner is
        // shown.
        std::size_t asked;
        std::string message;
    };
    const Case cases[] = {
        {false, {}, 1, "No terminal to ask for the login's e-mail and password: standard input holds no more lines." + give},
        {false, {kUserEmail, "wrong password", kUserEmail, kUserPassword}, 1, refused},
        {true, {kUserEmail, "wrong password", kUserEmail, "wrong", kUserEmail, "wrong"}, 3, refused},
        {true, {}, 1, "The login's e-mail and password were not given: standard input ended at the prompt." + give},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.terminal) + " " + std::to_string(c.input.size()));
        // In the second case the script holds a wrong pair and then a correct one. The first
        // attempt uses the wrong pair; after that the client does not prompt again on input that
        // is no terminal, so the correct pair stays unread and the loop ends as refused, with one
        // prompt counted.
        console->terminal = c.terminal;
        console->prompts.clear();
        console->shown.clear();
        console->answers.assign(c.input.begin(), c.input.end());
        auto z = client();
        try {
            // The loop makes the attempts and the client makes one per call. At a terminal three
            // wrong passwords are asked for, one per attempt, which is why that case scripts six
            // answers. End of input leaves the loop at the first attempt.
            account::login_loop(*z, std::nullopt, std::nullopt, true, account::LoginVariant::Local);
            ADD_FAILURE() << "logged in";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(std::count(console->prompts.begin(), console->prompts.end(), kEmailPrompt),
                  static_cast<std::ptrdiff_t>(c.asked));
        // Counts the banner by searching on from one past the last hit. It must appear once for
        // each time of asking: a later attempt that is not allowed to prompt must not show it
        // either.
        std::size_t said = 0;
        for (std::size_t at = console->shown.find("Please login on"); at != std::string::npos;
             at = console->shown.find("Please login on", at + 1))
            ++said;
        EXPECT_EQ(said, c.asked);
    }
}

// An e-mail and digest that the service refused are sent once in a run, so a
// mistyped VGFLOGIN or password counts one failure, not one per attempt; a
// terminal that asks anew may try again.
TEST_F(CloudTest, ARefusedDigestIsSentOnceUnlessAskedAnew) {
    struct Case {
        const char* what;
        std::optional<std::string> vgflogin, email, password;
        bool terminal;
        std::vector<std::string> answers;
        // Requests that really reached the service for this e-mail. The loop may try more often: a
        // repeated attempt with a refused pair is answered from the client's memory.
        long sent;
    };
    const std::string wrong = cloudconnect::password_digest("wrong");
    const Case cases[] = {
        {"VGFLOGIN", kUserEmail + " " + wrong + " svc.test", std::nullopt, std::nullopt, false, {}, 1},
        {"the command line", std::nullopt, kUserEmail, "wrong", false, {}, 1},
        {"a terminal's prompts", std::nullopt, std::nullopt, std::nullopt, true,
         {kUserEmail, "wrong", kUserEmail, "wrong", kUserEmail, "wrong"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env("VGFLOGIN", c.vgflogin);
        console->terminal = c.terminal;
        console->answers.assign(c.answers.begin(), c.answers.end());
        service->requests.clear();
        auto z = client();
        // The third argument is disable_demo, which also switches VGFLOGIN off. It must be false
        // in the VGFLOGIN case, or the variable would not be read at all.
        EXPECT_THROW(account::login_loop(*z, c.email, c.password, !c.vgflogin, account::LoginVariant::Local),
                     ConnectionError);
        const Strings sent = service->logins();
        // The terminal case types the same wrong password three times and all three are sent,
        // since each was asked for anew. Given in the variable or as an argument, the same pair is
        // sent once, so the service counts a single failed login.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "email:" + kUserEmail), c.sent);
    }
}

// A refused e-mail and password that were given end the login at once, saying
// so: there is nothing to ask again. Asked at a terminal, they are asked up to
// the third refusal. Either way the text says all (an AccountAnswer: no line
// about the connection follows); a service out of reach is no refusal.
TEST_F(CloudTest, ARefusedLoginSaysSoOnce) {
    using V = account::LoginVariant;
    const std::string refused = "The login was refused: the e-mail or the password is wrong.";
    const std::string too_many = "Login failed too many times. Contact Veltrane's support for help.";
    struct Case {
        const char* what;
        std::optional<std::string> email, password;
        std::vector<std::string> answers;
        V variant;
        std::string error;
        // Doubles as the expected number of e-mail prompts in the case without given credentials,
        // as each prompt leads to one request.
        long sent;  // login requests of the user's e-mail
    };
    const Case cases[] = {
        {"given to LOGIN", kUserEmail, "wrong", {}, V::Account, refused, 1},
        {"given to a local run's set-up", kUserEmail, "wrong", {}, V::Local, refused, 1},
        {"asked at a terminal", std::nullopt, std::nullopt,
         {kUserEmail, "wrong", kUserEmail, "wrong", kUserEmail, "wrong"}, V::Account, too_many, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console->terminal = true;
        console->prompts.clear();
        console->answers.assign(c.answers.begin(), c.answers.end());
        service->requests.clear();
        auto z = client();
        try {
            account::login_loop(*z, c.email, c.password, true, c.variant);
            ADD_FAILURE() << "logged in";
        } catch (const AccountAnswer& e) {
            EXPECT_EQ(e.message(), c.error);
            // Both endings are an AccountAnswer, but only refused credentials that were given as
            // arguments are a LoginRefused. After prompts the loop ends with its own text about
            // too many tries.
            EXPECT_EQ(dynamic_cast<const LoginRefused*>(&e) != nullptr, c.error == refused);
        } catch (const ConnectionError& e) {
            ADD_FAILURE() << "said as a connection failure: " << e.message();
        }
        const Strings sent = service->logins();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "email:" + kUserEmail), c.sent);
        EXPECT_EQ(std::count(console->prompts.begin(), console->prompts.end(), kEmailPrompt),
                  c.email ? 0 : c.sent);
    }

    // No service to answer: the same loop ends as a connection failure.
    auto t = std::make_shared<FailingTransport<http::NetworkError>>();
    Zenvolt unreachable("svc.test", std::nullopt, t, console);
    try {
        account::login_loop(unreachable, kUserEmail, "wrong", true, V::Account);
        ADD_FAILURE() << "logged in";
    } catch (const ConnectionError& e) {
        // The wording matches that of three refusals, so the type has to carry the difference: a
        // plain ConnectionError lets the caller add its line about the connection, an
        // AccountAnswer does not.
        EXPECT_EQ(e.message(), too_many);
        EXPECT_EQ(dynamic_cast<const AccountAnswer*>(&e), nullptr);
    }
    // A request without an answer is not remembered as a refusal, so the loop really tries three
    // times with the same pair. After a 401 this count would be 1.
    EXPECT_EQ(t->calls, 3);
}

TEST_F(CloudTest, DemoLoginAppliesTheKeyAndSavesNothing) {
    auto z = client();
    ASSERT_TRUE(z->login());
    EXPECT_EQ(z->getToken(), "tok-demo-SECRET");
    EXPECT_EQ(z->userid(), "anonymous-7");
    EXPECT_FALSE(fs::exists(local_key()));
    EXPECT_FALSE(fs::exists(home_key()));
    // The next run does the same again.
    auto again = client();
    ASSERT_TRUE(again->login());
    // The demo key was applied but not saved, so the second client finds no file and asks the
    // service again. Two runs make two demo logins.
    EXPECT_EQ(service->logins().size(), 2u);
}

// A full demo account is said; the login then goes on as for a refusal.
TEST_F(CloudTest, FullDemoAccountIsSaid) {
    service->hook = [](const http::Request& r) -> std::optional<http::Response> {
        if (r.header("login").value_or("") != settings::STOCK_DEMO_USER) return std::nullopt;
        return reply(529, Json{{"error", "demo account full"}});
    };
    auto z = client();
    // With 529 for the demo account the login moves on to the prompts, and the empty script ends
    // it there. The single e-mail prompt below shows how far it came.
    EXPECT_THROW(z->login(), NoLoginPrompt);  // no answer at the prompt that follows
    EXPECT_EQ(messages(), (Strings{"WARNING:Too many users using cloud service. Try again later."}));
    EXPECT_EQ(console->prompts, (Strings{kEmailPrompt}));
}

// A login the service holds back (429) ends the login at once, saying so and
// for how long, the demo account's and a user's alike.
TEST_F(CloudTest, AHeldBackLoginSaysHowLongToWait) {
    service->hook = [](const http::Request& r) -> std::optional<http::Response> {
        // Held back are logins that carry an e-mail, the demo account's among them. A token login
        // has no login header and would pass.
        if (r.path() != "/v0/login" || !r.header("login")) return std::nullopt;
        http::Response held = reply(429, Json{{"error", "too many failed logins; try again in 37 s"}});
        held.headers.emplace_back("Retry-After", "37");
        return held;
    };
    for (const bool demo : {true, false}) {
        SCOPED_TRACE(demo ? "demo" : "user");
        auto z = client();
        try {
            // The demo round passes nothing and lets the client choose the demo account; the user
            // round disables the demo so that the given pair is the first thing sent.
            if (demo)
                z->login();
            else
                z->login(kUserEmail, kUserPassword, true);
            ADD_FAILURE() << "the login was not ended";
        } catch (const LoginHeldBack& e) {
            EXPECT_EQ(e.message(),
                      "The account service holds logins back after too many failed ones; try again in 37 seconds.");
        }
        // One request each: a held-back demo login does not go on to prompts or other credentials,
        // unlike one answered 529. More attempts would only add to what the service is counting.
        EXPECT_EQ(service->logins().size(), 1u);
        service->requests.clear();
    }
}

// A key in a login reply that cannot be read: both key files (the one just
// written included) are removed, with the warnings and the note.
TEST_F(CloudTest, UnreadableReplyKeyRemovesBothFilesWithNotesAndWarnings) {
    service->user_reply_key = "garbage";
    auto z = client();
    // An unreadable key is the one login failure that leaves as AuthenticationError and is not
    // turned into false. At this point the reply's key had already been written to both places,
    // and so both have to be removed again.
    EXPECT_THROW(z->login(kUserEmail, kUserPassword, true), AuthenticationError);
    EXPECT_FALSE(fs::exists(local_key()));
    EXPECT_FALSE(fs::exists(home_key()));
    const Strings m = messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "WARNING:The saved login key cannot be read.");
    EXPECT_EQ(m[1], "WARNING:Please log in again with the LOGIN command to get a new key.");
    // The full stops count the files removed. Two here prove that both had been written before the
    // key was found unreadable.
    EXPECT_EQ(m[2], "NOTE:User logged out..");
    // The next login finds no key file and takes the demo account.
    EXPECT_TRUE(client()->login());
}

// A key file, of the current or the home folder, that holds no key is named
// and passed over as a missing one; it stays, and nothing of it is shown.
TEST_F(CloudTest, KeyFileThatHoldsNoKeyIsNamedAndPassedOver) {
    const std::string demo = std::string("email:") + settings::STOCK_DEMO_USER;
    // Four ways to hold no usable key: no JSON, bytes that are not UTF-8, a user id that is no
    // plain name, and a missing token. Each carries the marker, so a message quoting the file
    // would be caught.
    const std::string contents[] = {
        "not a key SECRETX",
        "\x8e\xff SECRETX \xc3",
        key_of("../../etc", "SECRETX"),
        "{\"userid\": \"u42\", \"server\": \"SECRETX\"}",
    };
    for (const bool home : {false, true})
        for (const std::string& text : contents) {
            SCOPED_TRACE(std::string(home ? "home: " : "current folder: ") + text);
            const fs::path file = home ? home_key() : local_key();
            fs::remove(local_key());
            fs::remove(home_key());
            put(file, text);
            // Inside the loop, as the comparison below expects exactly one message; those of the
            // round before would add up.
            fresh_report();
            service->requests.clear();
            EXPECT_TRUE(client()->login()) << logs();
            EXPECT_EQ(service->logins(), Strings{demo});
            // The current folder's file is named as the client opened it, by its relative name,
            // and the home one by its full path, so the user can tell which of the two to look at.
            EXPECT_EQ(messages(), Strings{"WARNING:The key file " + (home ? file.string() : std::string(".syntaria.key")) +
                                          " holds no key; it was ignored."});
            EXPECT_EQ(content(file), text);
            EXPECT_EQ((logs() + pyjson::dumps(log::get_report_output())).find("SECRETX"), std::string::npos)
                << logs();
        }
}

// Anything but a regular file in a key file's place is refused at once (a
// FIFO is not waited on), as a key file that cannot be read: no other key, no
// demo account; a login that cannot be asked for names the file.
TEST_F(CloudTest, KeyFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
    struct Case {
        const char* what;
        bool home;
        // Puts the unusual entry in place. The assertion within it ends only this function, not
        // the test, so a failed mkfifo shows as a failure and the case runs on.
        std::function<void(const fs::path&)> make;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a FIFO", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is a FIFO, not a regular file"},
        {"a FIFO at home", true, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is a FIFO, not a regular file"},
        {"a link to a device", false, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "it is a character device, not a regular file"},
        {"a folder at home", true, [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
    };
    // Without a terminal and with an empty script the login ends in NoLoginPrompt, whose text is
    // where the unreadable key file is named.
    console->terminal = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = c.home ? home_key() : local_key();
        fs::remove_all(local_key());
        fs::remove_all(home_key());
        c.make(file);
        // A good key waits in the home folder whenever the current folder's entry is the bad one.
        // The empty list of logins below proves that it was not used as a way around the bad
        // entry.
        if (!c.home) put(home_key(), kOtherKey);
        service->requests.clear();
        try {
            client()->login();
            ADD_FAILURE() << "a login was made: " << logs();
        } catch (const NoLoginPrompt& e) {
            const std::string name = c.home ? file.string() : ".syntaria.key";
            EXPECT_TRUE(e.message().starts_with("The key file " + name + " cannot be read: " + c.why +
                                                ". No terminal to ask for the login's e-mail and password"))
                << e.message();
        }
        EXPECT_EQ(service->logins(), Strings{});
        EXPECT_NE(logs().find("error opening/reading key file"), std::string::npos) << logs();
        // Given an e-mail and a password, the login is made with them; the new
        // key is not written into what stands in the key file's place.
        const auto kind = fs::symlink_status(file).type();
        EXPECT_TRUE(client()->login(kUserEmail, kUserPassword));
        EXPECT_EQ(service->logins(), Strings{"email:" + kUserEmail});
        // symlink_status looks at the entry itself, so the link to a device still has to be a link
        // afterwards. Together with the log line this shows that saving a key replaces a link to a
        // regular place, but leaves these entries standing.
        EXPECT_EQ(fs::symlink_status(file).type(), kind);
        EXPECT_NE(logs().find("Could not save file " + (c.home ? file.string() : std::string(".syntaria.key"))),
                  std::string::npos)
            << logs();
        // The two places are written independently: the one that is blocked costs only a log line,
        // and the other still receives the key.
        EXPECT_EQ(content(c.home ? local_key() : home_key()), kUserKey);
    }
}

TEST_F(CloudTest, TokenLoginAnswered201IsAppliedThenReportedAsFailure) {
    put(local_key(), kUserKey);
    // 201 falls between two rules. As a 2xx reply it is applied, so the client is logged in and
    // the renewed key is saved; but the verification accepts no code other than 200, so login()
    // reports failure.
    service->token_code = 201;
    auto z = client();
    EXPECT_FALSE(z->login());
    EXPECT_TRUE(z->loggedin());
    EXPECT_EQ(content(local_key()), kUserKeyNew);
    EXPECT_NE(logs().find("verifytoken failed to with code 201"), std::string::npos);
    service->requests.clear();
    // Logged in already: the key is applied without a second token login.
    EXPECT_TRUE(z->login());
    EXPECT_TRUE(service->logins().empty());
}

TEST_F(CloudTest, AutoLoginServerFromVgfloginAndKeyPort) {
    // The login goes to the constructed URL; the accepted key (no server of
    // its own) makes the third field the server.
    service->user_reply_key = key_of("u42", "tok-u42-SECRET", std::nullopt, 8443);
    ScopedEnv env("VGFLOGIN", kUserEmail + " " + kUserDigest + " other.test");
    auto z = client();
    ASSERT_TRUE(z->login());
    EXPECT_EQ(service->requests.at(0).url, "https://svc.test/v0/login");
    EXPECT_EQ(z->getActualServer(), "other.test");
    // The address comes from two sources: the host from VGFLOGIN's third field, since the key
    // names none, and the port 8443 from the key. The login itself had already gone to the service
    // the client was built with.
    EXPECT_EQ(z->url(), "https://other.test:8443/v0");
    EXPECT_EQ(z->getPort(), 8443);
}

TEST_F(CloudTest, NetworkFailureDuringAutoLoginIsLoggedAndLoginFails) {
    auto t = std::make_shared<FailingTransport<http::NetworkError>>();
    Zenvolt z("svc.test", std::nullopt, t, console);
    EXPECT_FALSE(z.login(kUserEmail, kUserPassword));
    // One request for the demo account and one for the given pair. The first failure is logged and
    // does not stop the login from trying the credentials it was given.
    EXPECT_EQ(t->calls, 2);
    const std::string l = logs();
    // The service, its address and why: no key file is at fault.
    EXPECT_NE(l.find("ERROR:syntaria.cloudconnect:The account service at https://svc.test/v0 cannot be reached: "
                     "simulated failure.\n"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("key file"), std::string::npos) << l;
    EXPECT_NE(l.find("login error Zenvolt login(): Network connection error accessing server "
                     "https://svc.test/v0 Error:simulated failure"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("Traceback"), std::string::npos) << l;

    // With nothing to ask for another login, the run is told the service is out of reach.
    Zenvolt asked("svc.test", std::nullopt, t, console);
    try {
        asked.login();
        ADD_FAILURE() << "logged in";
    } catch (const NoLoginPrompt& e) {
        // The prompt found no answer, but the request before it had failed to reach the service,
        // and that is the more useful reason. The text therefore names the service and says
        // nothing of the missing input.
        EXPECT_EQ(e.message(), "The account service at https://svc.test/v0 cannot be reached: simulated failure.");
    }
}

TEST_F(CloudTest, LoginRequestFailureTextsByClass) {
    struct Case {
        // The case holds a maker and not a transport, because the transports are templates on
        // their error and have different types; the maker gives them back behind the common base.
        std::function<std::shared_ptr<http::HttpTransport>()> make;
        const char* token_warning;
        const char* token_error;
        const char* email_warning;
        const char* email_error;
    } cases[] = {
        {[] { return std::make_shared<FailingTransport<http::Timeout>>(); },
         "HTTPError or Timeout failed login connection 000 https://svc.test/v0/login with exception simulated failure",
         "Zenvolt login(): HTTPError or Timeout failed login connection 000 https://svc.test/v0/login with exception simulated failure",
         "HTTPError or Timeout failed login connection with exception simulated failure",
         "Zenvolt login(): HTTP error or Timeout accessing server https://svc.test/v0 Error:simulated failure"},
        {[] { return std::make_shared<FailingTransport<http::TooManyRedirects>>(); },
         "TooManyRedirects failed login connection 000 https://svc.test/v0/login with exception simulated failure",
         "Zenvolt login(): HTTP TooManyRedirects accessing server 000 https://svc.test/v0/login with exception simulated failure",
         "TooManyRedirects failed login connection with exception simulated failure",
         "Zenvolt login(): HTTP TooManyRedirects accessing server https://svc.test/v0 Error:simulated failure"},
        {[] { return std::make_shared<FailingTransport<RuntimeError>>(); },
         "ConnectionError failed http error login 000 https://svc.test/v0/login with exception simulated failure",
         "Zenvolt login(): Network connection error accessing server 000 https://svc.test/v0/login with exception simulated failure",
         "ConnectionError failed http error login with exception simulated failure",
         "Zenvolt login(): Network connection error accessing server https://svc.test/v0 Error:simulated failure"},
    };
    for (const auto& c : cases) {
        fresh_report();
        Zenvolt z("svc.test", std::nullopt, c.make(), console);
        try {
            // Called directly, verifytoken() lets its ConnectionError out. login() below catches
            // the same kind of failure itself, so its text can only be found in the log.
            z.verifytoken("tok");
            ADD_FAILURE() << "no error";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(std::string(e.what()), c.token_error);
        }
        try {
            // The demo account is disabled so that a single request is made and the report holds
            // one warning for it, next to the one from verifytoken().
            z.login(kUserEmail, kUserPassword, true);
        } catch (...) {
            ADD_FAILURE() << "login raised";
        }
        EXPECT_EQ(messages(), (Strings{std::string("WARNING:") + c.token_warning,
                                       std::string("WARNING:") + c.email_warning}));
        EXPECT_NE(logs().find(std::string("login error ") + c.email_error), std::string::npos);
    }
}

TEST_F(CloudTest, NoHttpsClientEndsTheKeyLoginWithCritical55) {
    put(local_key(), kUserKey);
    Zenvolt z("svc.test", std::nullopt, nullptr, console);
    EXPECT_FALSE(z.login());
    // The null transport shows up when the stored key has to be verified. The problem is critical
    // and sets the exit code, yet login() still returns false and does not throw.
    EXPECT_EQ(log::get_critical_exit_code(), 55);
    EXPECT_NE(logs().find("login error Problem: Login required but necessary library not found."),
              std::string::npos);
}

// ---- key files ----

TEST_F(CloudTest, KeyFilesAreWrittenPrivateThroughRename) {
    ::umask(022);
    auto z = client();
    ASSERT_TRUE(z->login(kUserEmail, kUserPassword, true));
    for (const fs::path& p : {local_key(), home_key()}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // With the umask at 022 a plainly created file would come out as 0644. 0600 therefore
        // shows that the mode is set on purpose and does not depend on the user's umask.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
        EXPECT_EQ(read_file(p), kUserKey);
    }
    // No temporary file is left behind, and a link at the key's name is
    // replaced, not followed.
    for (const auto& e : fs::directory_iterator(dir.path() / "work"))
        EXPECT_EQ(e.path().filename(), ".syntaria.key");
    fs::remove(local_key());
    fs::remove(home_key());
    fs::create_symlink(dir.path() / "elsewhere.txt", local_key());
    ASSERT_TRUE(client()->login(kUserEmail, kUserPassword, true));
    // The key's name was a link to this path. A writer that opened the name would have followed
    // the link and created the file here; a rename replaces the link itself, so the key cannot be
    // led to another place.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.txt"));
    EXPECT_FALSE(fs::is_symlink(local_key()));
}

TEST_F(CloudTest, KeyWriteFailures) {
    // The current folder gone: only the info line, the home file is written.
    fs::create_directory(dir.path() / "gone");
    // The process stands in a folder that is then removed. Creating a file by a relative name
    // fails there for any user, root included, which permissions alone would not achieve.
    fs::current_path(dir.path() / "gone");
    fs::remove(dir.path() / "gone");
    ASSERT_TRUE(client()->login(kUserEmail, kUserPassword, true));
    EXPECT_EQ(content(home_key()), kUserKey);
    EXPECT_NE(logs().find("INFO:syntaria.cloudconnect:Could not save file .syntaria.key"),
              std::string::npos);
    // One place failing stays out of the report as long as the other was written. Only when
    // neither can be written does the user get the warning checked below.
    EXPECT_TRUE(messages().empty());
    // Both gone: one warning, and the login stands.
    home_.emplace((dir.path() / "no-home").string());
    EXPECT_TRUE(client()->login(kUserEmail, kUserPassword, true));
    EXPECT_EQ(messages(), (Strings{"WARNING:Can not write key file to neither local dir nor home "
                                   "dir. Please check your directory file permissions."}));
}

TEST_F(CloudTest, LogoutRemovesKeyFiles) {
    // The note ends in one full stop per file removed, so its text tells how many there were; with
    // none there is no note.
    struct Case {
        bool local, home;
        Strings messages;
    } cases[] = {{false, false, {}},
                 {true, false, {"NOTE:User logged out."}},
                 {false, true, {"NOTE:User logged out."}},
                 {true, true, {"NOTE:User logged out.."}}};
    for (const auto& c : cases) {
        fresh_report();
        if (c.local) put(local_key(), kUserKey);
        if (c.home) put(home_key(), kUserKey);
        Zenvolt::logout();
        EXPECT_FALSE(fs::exists(local_key()));
        EXPECT_FALSE(fs::exists(home_key()));
        EXPECT_EQ(messages(), c.messages);
    }
    // The current folder is the home folder: one file, one full stop.
    fresh_report();
    home_.emplace((dir.path() / "work").string());
    put(local_key(), kUserKey);
    Zenvolt::logout();
    // Both names lead to the same file here. The first removal takes it and the second finds
    // nothing, which must count as one file and must not be an error.
    EXPECT_EQ(messages(), (Strings{"NOTE:User logged out."}));
}

// ---- secrets ----

TEST_F(CloudTest, SecretsNeverReachLogsConsoleReportOrErrors) {
    const std::string typed = "Typed-Pass-77";
    const std::string typed_digest = cloudconnect::password_digest(typed);
    ScopedEnv debug("VGFDEBUG", "1");
    fresh_report();
    // Texts of exceptions, which a caller would show to the user. They are searched together with
    // log, console and report.
    Strings errors;
    {
        // A refused e-mail login whose reply echoes the digest and a token.
        console->answers = {kUserEmail, typed};
        EXPECT_FALSE(client()->login(std::nullopt, std::nullopt, true));
        // A login with the password given, saving a key; then a key login.
        EXPECT_TRUE(client()->login(kUserEmail, kUserPassword, true));
        // This client logs in with the key saved one step before and is kept for the ping and the
        // password change, so its real token is in use while those lines are logged.
        auto z = client();
        EXPECT_TRUE(z->login());
        z->server_ping(Json{{"token", "payload-token-SECRET"}}, "svc.test", std::nullopt, "");
        // VGFLOGIN login with too few fields, then a wrong token's failure.
        ScopedEnv env("VGFLOGIN", "vgflogin-user@x.test vgflogin-SECRET");
        fs::remove(local_key());
        fs::remove(home_key());
        EXPECT_FALSE(client()->login());
        // A password change, refused by the service.
        service->hook = [](const http::Request& r) -> std::optional<http::Response> {
            if (r.header("newmd5")) return reply(400, Json{{"error", "no"}});
            return std::nullopt;
        };
        console->answers = {typed, "Zq8#mV2!xR5@", "Zq8#mV2!xR5@"};
        // The two passwords typed at the prompts pass through the whole dialogue before the
        // service refuses, so their plain text and digests are all in play when the output is
        // searched.
        EXPECT_THROW(z->change_password(), PasswordChangeRefused);
        // Failing requests carry their errors.
        auto failing = std::make_shared<FailingTransport<http::NetworkError>>();
        Zenvolt dead("svc.test", std::nullopt, failing, console);
        dead.keylogin(kUserKey, true);
        // Each of these fails at the transport while holding a token: one passed as an argument,
        // the others taken from the key applied just before.
        for (auto action : std::vector<std::function<void()>>{[&] { dead.verifytoken("x"); },
                                                               [&] { dead.terminate(); },
                                                               [&] { dead.wipe(); }}) {
            try {
                action();
            } catch (const std::exception& e) {
                errors.push_back(e.what());
            }
        }
    }
    std::string everything = logs() + "\n" + console->shown + "\n" +
                             pyjson::dumps(log::get_report_output());
    for (const auto& e : errors) everything += "\n" + e;
    // Guards the search itself. If the refused login had left no line, the output would trivially
    // hold no secret and the loop below would prove nothing.
    ASSERT_NE(everything.find("unpack login response error"), std::string::npos);
    for (const std::string& secret :
         {typed, typed_digest, kUserPassword, kUserDigest, std::string("tok-u42-SECRET"),
          std::string("tok-u42-RENEWED"), std::string("tok-refused-SECRET"),
          std::string("tok-demo-SECRET"), std::string("payload-token-SECRET"),
          std::string("vgflogin-SECRET"), kUserKey, kDemoKey, std::string(kDemoDigest),
          cloudconnect::password_digest("Zq8#mV2!xR5@"), std::string("Zq8#mV2!xR5@")})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

// ---- files ----

TEST_F(CloudTest, UploadComparesChecksumsFirst) {
    auto z = logged_in_client();
    fs::create_directory("data");
    put("data/train.csv", "a,b\n1,2\n");
    put("data/empty.csv", "");
    const std::string crc = local::file_crc32("data/train.csv");
    // What the service claims to hold. The hook captures it by reference, so changing the map
    // between calls changes the service's answers at once.
    std::map<std::string, std::string> remote;  // name -> crc32
    std::vector<std::pair<std::string, http::MultipartFile>> posted;
    service->hook = [&](const http::Request& r) -> std::optional<http::Response> {
        // The whole header list is compared, so a transfer carries the token and nothing else; the
        // usage headers do not go along.
        EXPECT_EQ(r.headers, (http::Pairs{{"token", "tok-u42-SECRET"}}));
        // Transfers start no tool: a stalled one is given up.
        EXPECT_EQ(r.timeout, http::NO_TOOL_TIMEOUT);
        if (r.path() == "/v0/users/u42/crc32") {
            auto it = remote.find(*r.query_value("file"));
            if (it == remote.end()) return reply(404, Json{{"error", "no file"}});
            return reply(200, Json{{"crc32", it->second}});
        }
        if (r.path() == "/v0/users/u42/upload" && r.method == "POST") {
            posted.emplace_back(r.full_url(), *r.file);
            return reply(200, Json::object());
        }
        return reply(500, Json::object());
    };

    // upload() first asks for the checksum. The 404 means the service has no such file, so the
    // POST follows; with an equal checksum it is left out and the call gives false.
    EXPECT_TRUE(z->upload("data/train.csv"));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, "https://svc.test/v0/users/u42/upload");
    EXPECT_EQ(posted[0].second.field, "file");
    EXPECT_EQ(posted[0].second.filename, "train.csv");
    EXPECT_EQ(posted[0].second.content, "a,b\n1,2\n");
    EXPECT_EQ(service->requests[0].full_url(), "https://svc.test/v0/users/u42/crc32?file=train.csv");

    EXPECT_TRUE(z->upload("data/train.csv", "run 1"));
    // The target folder travels in the query, percent-encoded, while the multipart name stays the
    // bare file name without the local folder "data".
    EXPECT_EQ(posted.back().first, "https://svc.test/v0/users/u42/upload?dirname=run%201");
    EXPECT_EQ(posted.back().second.filename, "train.csv");

    remote["train.csv"] = crc;
    EXPECT_FALSE(z->upload("data/train.csv"));
    EXPECT_NE(logs().find("WARNING:syntaria.cloudconnect:Zenvolt.upload(): train.csv already on server"),
              std::string::npos);
    EXPECT_TRUE(z->exists("data/train.csv"));
    // With a folder name the client asks for a different file, which the map does not hold, so the
    // equal content of train.csv at the top level does not count.
    EXPECT_FALSE(z->exists("data/train.csv", "run1"));

    // An empty file's checksum "00000000" does not read as "not on the server".
    EXPECT_FALSE(z->exists("data/empty.csv"));
    EXPECT_TRUE(z->upload("data/empty.csv"));
    EXPECT_EQ(posted.back().second.content, "");
    remote["empty.csv"] = "00000000";
    EXPECT_TRUE(z->exists("data/empty.csv"));
    EXPECT_FALSE(z->upload("data/empty.csv"));
    // A file that is absent and a file that is empty both read "00000000" here. exists() and
    // upload() must therefore go by whether the service knows the file, as the checks on empty.csv
    // above show, and not by this value.
    EXPECT_EQ(z->remote_crc32("nothing.csv"), "00000000");

    // The local file is examined before anything is sent. A missing file is a plain false for
    // exists() but an error for upload(), a folder is an error, and the request count stays where
    // it was.
    const size_t before = service->requests.size();
    EXPECT_FALSE(z->exists("data/missing.csv"));
    EXPECT_THROW(z->upload("data/missing.csv"), FileNotFoundError);
    EXPECT_THROW(z->upload("data"), IsADirectoryError);
    EXPECT_EQ(service->requests.size(), before);
}

TEST_F(CloudTest, TransferStatusFailures) {
    auto z = logged_in_client();
    put("x.csv", "1\n");
    put("model.pt", "old");
    // One status for each operation, read by the hook at call time, so the test steers single
    // steps by assigning to these.
    int crc_code = 500, upload_code = 413, download_code = 404;
    service->hook = [&](const http::Request& r) -> std::optional<http::Response> {
        if (r.path().ends_with("/crc32")) return http::Response{crc_code, "{\"crc32\": \"ffffffff\"}", {}};
        if (r.path().ends_with("/upload")) return http::Response{upload_code, "", {}};
        if (r.path().ends_with("/download")) return http::Response{download_code, "new bytes", {}};
        return std::nullopt;
    };
    // Gives a fixed text when nothing was thrown, so a missing error shows up as a readable
    // mismatch. Exceptions of other types pass through and fail the test.
    auto error_text = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const ConnectionError& e) {
            return e.what();
        }
        return "no ConnectionError";
    };
    EXPECT_EQ(error_text([&] { z->remote_crc32("x.csv"); }),
              "Zenvolt.crc32(): connection failed with code: 500");
    // The checksum request has to answer 404, as with 500 the upload would already end there and
    // never reach the POST whose 413 is being tested.
    crc_code = 404;
    EXPECT_EQ(error_text([&] { z->upload("x.csv"); }),
              "Zenvolt.upload(): failed with HTTP error code 413");
    EXPECT_EQ(error_text([&] { z->download("model.pt"); }),
              "Zenvolt.download(): failed with HTTP error code 404");
    // The refused download had a body, "new bytes", and it must not land in the target: the status
    // is judged before the local file is replaced.
    EXPECT_EQ(read_file("model.pt"), "old");
    EXPECT_EQ(messages(), (Strings{"WARNING:download model.pt failed with code 404"}));

    download_code = 200;
    // Without a local name the file goes into the current folder under the last part of the remote
    // name, so results/model.pt replaces model.pt.
    z->download("results/model.pt");
    EXPECT_EQ(read_file("model.pt"), "new bytes");
    fs::create_directory("out");
    z->download("model.pt", "out/best.pt");
    EXPECT_EQ(read_file("out/best.pt"), "new bytes");
    EXPECT_EQ(service->requests.back().full_url(),
              "https://svc.test/v0/users/u42/download?file=model.pt");
    // The service would answer 200 here, so the failure is purely local and keeps its own type.
    // Reported as a ConnectionError it would send the user looking at the network.
    EXPECT_THROW(z->download("model.pt", "no/such/folder/x"), FileNotFoundError);

    // No reply at all (refused, reset, timed out) is a ConnectionError that
    // names the operation and why.
    for (const bool timeout : {false, true}) {
        Zenvolt dead("svc.test", std::nullopt,
                     timeout ? std::shared_ptr<http::HttpTransport>(std::make_shared<FailingTransport<http::Timeout>>())
                             : std::make_shared<FailingTransport<http::NetworkError>>(),
                     console);
        EXPECT_EQ(error_text([&] { dead.remote_crc32("x"); }),
                  "Zenvolt.crc32(): no answer from https://svc.test/v0: simulated failure");
        // The error names crc32 because comparing checksums is the first request an upload makes;
        // the upload itself was never tried.
        EXPECT_EQ(error_text([&] { dead.upload("x.csv"); }),
                  "Zenvolt.crc32(): no answer from https://svc.test/v0: simulated failure");
        EXPECT_EQ(error_text([&] { dead.download("x"); }),
                  "Zenvolt.download(): no answer from https://svc.test/v0: simulated failure");
        EXPECT_EQ(error_text([&] { dead.wipe(); }), "Zenvolt.wipe(): no answer from https://svc.test/v0: simulated failure");
    }
}

TEST_F(CloudTest, UserIdsThatAreNotPlainNamesGetNoRequest) {
    for (const std::string bad : {"../../etc", "..", "", "a/b", "u?x", "u#x", "u 42"}) {
        SCOPED_TRACE(bad);
        service->requests.clear();
        service->hook = [&](const http::Request& r) -> std::optional<http::Response> {
            // Only the login is answered with the bad id. Other paths fall through to the fixed
            // 404, but would still be recorded, and the check further down expects none.
            if (r.path() != "/v0/login") return std::nullopt;
            return reply(200, Json{{"userid", bad}, {"token", "tok-evil-SECRET"},
                                   {"key", key_of(bad, "tok-evil-SECRET")}});
        };
        auto z = client();
        // The reply says 200 and its token looks usable, yet nothing of it may take effect: no
        // flag, no key file, no request to a user path. The check thus has to come before the
        // first assignment and the first write.
        EXPECT_FALSE(z->login(kUserEmail, kUserPassword, true));
        EXPECT_FALSE(z->loggedin());
        EXPECT_EQ(z->getRPCport(), -1);
        EXPECT_FALSE(fs::exists(local_key()));
        EXPECT_FALSE(fs::exists(home_key()));
        for (const auto& r : service->requests) EXPECT_EQ(r.path(), "/v0/login");

        // The same id given by a reply that needs no login flag.
        auto w = logged_in_client();
        // The client already holds a good id and token, which makes a half-applied reply visible:
        // had the token been copied before the id was checked, the two comparisons below would
        // differ.
        EXPECT_THROW(w->unpack_response(200, Json{{"userid", bad}, {"token", "tok-evil-SECRET"}}),
                     ValueError);
        EXPECT_EQ(w->userid(), "u42");
        EXPECT_EQ(w->getToken(), "tok-u42-SECRET");
    }
}

TEST_F(CloudTest, InProcessDownloadIsSunkPieceByPiece) {
    accountd::Options options;
    options.parent_dir = dir.path().string();
    auto svc = std::make_shared<accountd::AccountService>(options);
    svc->add_user(kUserEmail, kUserDigest);
    Zenvolt z("svc.test", std::nullopt, std::make_shared<http::InProcessTransport>(svc), console);
    ASSERT_TRUE(z.login(kUserEmail, kUserPassword, true)) << logs();
    // Three whole MiB and five bytes more, so the last piece is a short one. The four pieces
    // counted below are three of 1 MiB and one of 5 bytes.
    std::string bytes((size_t{3} << 20) + 5, '\0');
    // The bytes change from one to the next and the pattern shifts by one every 4096 bytes, so
    // bytes lost or doubled within a piece show up in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    put("big.bin", bytes);
    ASSERT_TRUE(z.upload("big.bin"));

    // The service hands the file over in pieces, never as one body.
    http::InProcessTransport transport(svc);
    // Sent past the client, straight through the transport, because the client's download() does
    // not reveal how the body reached it.
    http::Request r;
    r.url = z.url() + "/users/" + z.userid() + "/download";
    r.headers = {{"token", z.getToken()}};
    r.query = {{"file", "big.bin"}};
    std::vector<size_t> pieces;
    std::string got;
    r.body_sink = [&](std::string_view piece) {
        pieces.push_back(piece.size());
        got += piece;
    };
    const http::Response reply = transport.send(r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(pieces.size(), 4u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 3 MiB each.
    EXPECT_TRUE(got == bytes);

    z.download("big.bin", "back.bin");
    EXPECT_TRUE(read_file("back.bin") == bytes);
    // A target that cannot be written fails as itself, not as the service's failure.
    EXPECT_THROW(z.download("big.bin", "no/such/folder/x"), FileNotFoundError);
}

// ---- ping ----

TEST_F(CloudTest, UsagePingUrlHeadersAndFailures) {
    // The command words feed the Command header: with the problem type REGRESSION and no account
    // word it becomes "build_regress", which is checked for each URL.
    log::command({"d.csv"});
    auto z = logged_in_client();
    int code = 200;
    service->hook = [&](const http::Request&) -> std::optional<http::Response> {
        return http::Response{code, "", {}};
    };
    struct Case {
        std::optional<int64_t> port;
        const char* url;
    } cases[] = {{std::nullopt, "https://ping.test/v0/ping"},
                 {0, "https://ping.test/v0/ping"},
                 {8081, "https://ping.test:8081/v0/ping"}};
    for (const auto& c : cases) {
        z->server_ping(Json::object(), "ping.test", c.port, "REGRESSION");
        const http::Request& r = service->requests.back();
        EXPECT_EQ(r.full_url(), c.url);
        // The ping has a time-out of its own, five seconds, so a service that keeps silent holds
        // up a run for a short while at most.
        EXPECT_EQ(r.timeout, 5.0);
        EXPECT_EQ(r.header("Command"), "build_regress");
        EXPECT_EQ(r.header("Token"), "tok-u42-SECRET");
    }
    EXPECT_EQ(logs().find("tok-u42-SECRET"), std::string::npos);
    // In the request the Token header comes first; in the log line the list begins with User-Hash.
    // The token is taken out before the line is written, not masked in it.
    EXPECT_NE(logs().find("DEBUG:syntaria.cloudconnect:ping request(https://ping.test/v0/ping, {\"User-Hash\""),
              std::string::npos);

    code = 404;
    // A value in the payload replaces the computed header of that name. The 404 goes to the log
    // only: the ping gives no result, throws nothing, and leaves the report empty.
    z->server_ping(Json{{"Command", "x"}}, "ping.test", std::nullopt, "");
    EXPECT_EQ(service->requests.back().header("Command"), "x");
    EXPECT_NE(logs().find("ERROR:syntaria.cloudconnect:Zenvolt.server_ping(): 404 error response code"),
              std::string::npos);
    EXPECT_TRUE(messages().empty());

    // This URL spells out the port even though 443 is the default of HTTPS. The payload's entries
    // become headers, next to the activity word set for this request.
    z->open_html_report(Json{{"report", "r.html"}}, "ping.test", 443);
    EXPECT_EQ(service->requests.back().full_url(), "https://ping.test:443/v0/htmlreport");
    EXPECT_EQ(service->requests.back().header("activity"), "html_report");
    EXPECT_EQ(service->requests.back().header("report"), "r.html");

    Zenvolt slow("svc.test", std::nullopt, std::make_shared<FailingTransport<http::Timeout>>(), console);
    // Failures on the way are warnings in the report and not exceptions, so losing a ping or a
    // report request cannot end the run.
    slow.server_ping(Json::object(), "ping.test", std::nullopt, "");
    Zenvolt dead("svc.test", std::nullopt, std::make_shared<FailingTransport<http::NetworkError>>(),
                 console);
    dead.open_html_report(Json::object(), "ping.test", 443);
    EXPECT_EQ(messages(),
              (Strings{"WARNING:HTTPError or Timeout failed login connection with exception simulated failure",
                       "WARNING:ConnectionError failed http error login with exception simulated failure"}));
}

// ---- operation server ----

TEST_F(CloudTest, StartrpcQueueWaitsAndConsole) {
    const std::string queue = "Too many users using cloud service. Putting request into queue...";
    // Waits double from 1 second and stop growing at 64, so eight answers of 529 give 1, 2, 4, 8,
    // 16, 32, 64, 64. The queue text appears at the first 529, each further answer other than 200
    // adds a dot, and 200 ends with "my turn!". For 529, 503 that is the text and one dot, then
    // failure.
    struct Case {
        std::vector<int> codes;
        bool result;
        std::vector<double> sleeps;
        std::string shown;
    } cases[] = {
        {{200}, true, {}, ""},
        {{529, 200}, true, {1}, queue + "my turn!\n"},
        {{529, 529, 529, 200}, true, {1, 2, 4}, queue + ".." + "my turn!\n"},
        {{529, 529, 529, 529, 529, 529, 529, 529, 200}, true, {1, 2, 4, 8, 16, 32, 64, 64},
         queue + std::string(7, '.') + "my turn!\n"},
        {{529, 503}, false, {1}, queue + "."},
        {{401}, false, {}, ""},
    };
    for (const auto& c : cases) {
        auto z = logged_in_client();
        sleeps.clear();
        console->shown.clear();
        capture->records.clear();
        size_t next = 0;
        service->hook = [&](const http::Request& r) -> std::optional<http::Response> {
            EXPECT_EQ(r.full_url(), "https://svc.test/v0/users/u42/startrpc");
            // at() throws if the client asks more often than the case scripts, so a retry after a
            // final answer such as 401 fails the test and does not read past the list.
            const int code = c.codes.at(next++);
            return code == 200 ? reply(200, Json{{"rpcport", 8081}}) : reply(code, Json::object());
        };
        EXPECT_EQ(z->getRPCport(), c.result ? 8081 : -1);
        EXPECT_EQ(next, c.codes.size());
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(console->shown, c.shown);
        if (c.result) {
            // A known port is kept by the client, and the count of requests must not move. After a
            // failure nothing is kept, which is why the next test sees the question asked again.
            EXPECT_EQ(z->getRPCport(), 8081);  // stored: no second request
            EXPECT_EQ(next, c.codes.size());
        }
        // One debug line, for the first answer only.
        const std::string l = logs();
        // Looks for the line once and then again from the next character on. A queue can last for
        // many answers, and a line for each would fill the log.
        const size_t first = l.find("Zenvolt.startrpc(): <");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(l.find("Zenvolt.startrpc(): <", first + 1), std::string::npos);
    }
}

// Another run of the user is under way: the run ends with a message that
// says so, and the start is not retried.
TEST_F(CloudTest, StartrpcRefusedWhileAnotherRunIsUnderWay) {
    auto z = logged_in_client();
    int asked = 0;
    service->hook = [&](const http::Request&) -> std::optional<http::Response> {
        ++asked;
        return reply(409, Json{{"error", "another run"}});
    };
    try {
        z->getRPCport();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Another run of this account is under way at the cloud service. Wait for it to "
                  "end, or end it with the TERMINATE command.");
        // It says all: no line about the connection follows.
        EXPECT_NE(dynamic_cast<const AccountAnswer*>(&e), nullptr);
    }
    // 529 means waiting in the queue, 409 does not: one request and the loop ends. Waiting would
    // not help the user, who has to end the other run.
    EXPECT_EQ(asked, 1);
}

TEST_F(CloudTest, StartrpcNotLoggedInAndBadReplies) {
    auto fresh = client();
    // Not being logged in is a plain false without a request. The port then stays at -1, which
    // callers of getRPCport() have to take as "none".
    EXPECT_FALSE(fresh->startrpc());
    EXPECT_EQ(fresh->getRPCport(), -1);
    EXPECT_TRUE(service->requests.empty());

    auto z = logged_in_client();
    service->hook = [](const http::Request&) -> std::optional<http::Response> {
        // A 200 whose body lacks "rpcport". The missing name goes into the warning, while the
        // error that leaves the call names only the server.
        return reply(200, Json{{"port", 1}});
    };
    try {
        z->startrpc();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), "startrpc could not access server https://svc.test/v0");
    }
    EXPECT_EQ(messages(), (Strings{"WARNING:startrpc exception 'rpcport'"}));
    EXPECT_THROW(z->getRPCport(), ConnectionError);  // the port stayed unknown: asked again
}

// ---- account actions ----

TEST_F(CloudTest, TerminateAndWipeByStatus) {
    struct Case {
        int code;
        bool terminated;
        // Ending the run on the service also ends the client's login, but only when the service
        // confirmed it. After a failed terminate the client is still logged in and the user can
        // try again.
        bool still_logged_in;
        const char* message;
    } cases[] = {{200, true, false, "NOTE:Terminate command was sent and success was reported back"},
                 {400, false, true, "WARNING:Terminate command failed."},
                 {500, false, true, "WARNING:Terminate command failed."}};
    for (const auto& c : cases) {
        fresh_report();
        auto z = logged_in_client();
        service->hook = [&](const http::Request&) -> std::optional<http::Response> {
            return http::Response{c.code, "", {}};
        };
        EXPECT_EQ(z->terminate(), c.terminated);
        EXPECT_EQ(z->loggedin(), c.still_logged_in);
        EXPECT_EQ(messages(), (Strings{c.message}));
        EXPECT_EQ(service->requests.back().full_url(), "https://svc.test/v0/users/u42/terminate");
    }
    // After terminate the token still goes with wipe; startrpc and the
    // password change give up at once.
    auto z = logged_in_client();
    int code = 200;
    service->hook = [&](const http::Request&) -> std::optional<http::Response> {
        return http::Response{code, "", {}};
    };
    // terminate() clears the logged-in flag and keeps the token. startrpc() and change_password()
    // look at the flag and stop; wipe() does not, so the user's folder can still be emptied after
    // the run was ended.
    ASSERT_TRUE(z->terminate());
    EXPECT_FALSE(z->startrpc());
    EXPECT_FALSE(z->change_password());
    EXPECT_TRUE(z->wipe());
    EXPECT_EQ(service->requests.back().header("token"), "tok-u42-SECRET");
    code = 404;
    fresh_report();
    try {
        z->wipe();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        // wipe() puts its failure into the exception alone. terminate() behaves differently in
        // both cases: a refusal by the service is a warning and false, and a lost connection is a
        // warning and an exception.
        EXPECT_EQ(std::string(e.what()), "Zenvolt.wipe(): failed. Error code=404");
    }
    EXPECT_TRUE(messages().empty());

    Zenvolt dead("svc.test", std::nullopt, std::make_shared<FailingTransport<http::NetworkError>>(),
                 console);
    try {
        dead.terminate();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), "Zenvolt terminate(): Could not access server https://svc.test/v0");
    }
    EXPECT_EQ(messages(), (Strings{"WARNING:could not access server simulated failure"}));
}

// ---- password change ----

TEST(CloudconnectPassword, StrengthValues) {
    // Worked out: "ah" has code points 7 apart, log2(7 + 1) is 3 of 6 bits, so 50. In "abc" each
    // step is 1, log2(2) is 1 of 6 bits, about 16.67. Equal neighbours give log2(1), so repeated
    // letters score 0 at any length.
    struct Case {
        std::string text;
        double strength;
    } cases[] = {
        {"", 0.0},
        {"a", 0.0},
        {"abc", 16.666666666666668},
        {"ah", 50.0},                    // 7 code points apart
        {"\x01@\x01@", 100.0},           // every pair 63 apart
        {"aaaaaaaaaaaa", 0.0},
        {"\xc3\xa9\xc3\xaa", 100.0 / 6},  // code points, not bytes: one apart
    };
    // Compared exactly and not within a tolerance. The order of the floating-point steps in the
    // function is thereby fixed, since a different order can change the last digit.
    for (const auto& c : cases) EXPECT_EQ(cloudconnect::passwd_strength(c.text), c.strength) << c.text;

    // The same formula runs in Python and the results are compared as printed there, which shows
    // every digit that matters. The logarithm is formed as a quotient of natural logarithms;
    // another way to get base 2 may round differently.
    const auto reference = testing_support::run_reference_python(
        "import math\n"
        "def s(t):\n"
        "    if len(t) < 2: return 0.0\n"
        "    x = 0.0\n"
        "    for i in range(len(t) - 1): x += math.log(abs(ord(t[i]) - ord(t[i+1])) + 1) / math.log(2)\n"
        "    return (x * 100.0) / (6 * (len(t) - 1))\n"
        "for t in ['Zq8#mV2!xR5@', 'password123', 'Tr0ub4dor&3', 'correcthorse']: print(repr(s(t)))\n");
    // Must list the same texts in the same order as the script above, as the results are matched
    // by position.
    const Strings texts = {"Zq8#mV2!xR5@", "password123", "Tr0ub4dor&3", "correcthorse"};
    ASSERT_EQ(reference.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(py_repr(cloudconnect::passwd_strength(texts[i])), reference[i]) << texts[i];
}

TEST_F(CloudTest, ComplexityRulesLogTheirReason) {
    EXPECT_FALSE(cloudconnect::check_passwd_complexity("Zq8#mV2!x"));  // 9 characters
    // Twelve characters pass the length rule, so this one reaches the strength rule and fails it
    // with 0.0 percent. The nine characters before it are turned down for their length.
    EXPECT_FALSE(cloudconnect::check_passwd_complexity("aaaaaaaaaaaa"));
    EXPECT_TRUE(cloudconnect::check_passwd_complexity("Zq8#mV2!xR5@"));
    const std::string l = logs();
    EXPECT_NE(l.find("Minimum password length must be 10 characters."), std::string::npos);
    EXPECT_NE(l.find("Minimum password strength is 51%. Yours is 0.0%"), std::string::npos);
}

TEST_F(CloudTest, PasswordChangeDialogueAndReplies) {
    const std::string good = "Zq8#mV2!xR5@";
    // Only the change that was made is shown and noted; a refusal is the
    // text of the error that ends the change, shown by whoever catches it.
    struct Case {
        // The code and body together decide the text. 400 has a wording of its own, about the old
        // password; for the others the service's own reason is appended when the body gives one,
        // and the sentence ends after "changed" when it does not.
        int code;
        std::string body;
        const char* refusal;  // nullptr: the change was made
    } cases[] = {
        {200, "", nullptr},
        {400, "", "Old password provided did not match database. Did not change anything."},
        {401, "", "The password was not changed."},
        // refusals that say why: held back, an account gone from the users file
        {429, R"({"error": "too many failed logins; try again in 4 s"})",
         "The password was not changed: too many failed logins; try again in 4 s."},
        {409, R"({"error": "the account is no longer in the users file; the password was not changed"})",
         "The password was not changed: the account is no longer in the users file; the password was not "
         "changed."},
        {503, R"({"error": "the users file is locked by someone else; try again in 5 s"})",
         "The password was not changed: the users file is locked by someone else; try again in 5 s."},
    };
    for (const auto& c : cases) {
        fresh_report();
        auto z = logged_in_client();
        console->prompts.clear();
        console->shown.clear();
        // Traced: "old-pass" is the old password, the second one is refused as identical, "short"
        // has 5 characters, the row of a's is too weak. The good one is then confirmed with
        // "other", which does not match, so the dialogue returns to the new password and not to
        // the old one. The last two agree.
        console->answers = {"old-pass", "old-pass", "short", "aaaaaaaaaaaa", good, "other", good, good};
        service->hook = [&](const http::Request&) -> std::optional<http::Response> {
            // The service says when to try again with these two.
            if (c.code == 429 || c.code == 503) return http::Response{c.code, c.body, {{"Retry-After", "5"}}};
            return http::Response{c.code, c.body, {}};
        };
        if (!c.refusal) {
            EXPECT_TRUE(z->change_password());
            // The confirmation prompt must be the last thing before the result, so nothing is said
            // between the final answer and the service's reply. In the refused cases the console
            // ends at the prompt itself.
            EXPECT_TRUE(console->shown.ends_with("Confirm password: Password changed.\n"));
            EXPECT_EQ(messages(), (Strings{"NOTE:Password changed."}));
        } else {
            try {
                z->change_password();
                ADD_FAILURE() << "no refusal for " << c.code;
            } catch (const PasswordChangeRefused& e) {
                EXPECT_EQ(e.message(), c.refusal);
            }
            EXPECT_TRUE(console->shown.ends_with("Confirm password: ")) << console->shown;
            EXPECT_EQ(messages(), Strings{});
        }
        // Eight prompts for eight answers. The old password is asked for once, and a confirmation
        // is requested only after a new password has passed the rules.
        EXPECT_EQ(console->prompts,
                  (Strings{"Enter old password: ", "New password: ", "New password: ", "New password: ",
                           "New password: ", "Confirm password: ", "New password: ", "Confirm password: "}));
        for (const char* text : {"New password is identical to old one. Please try again.\n",
                                 "Please try again.\n",
                                 "Given passwords do not match. Please try again.\n",
                                 "The minimum password length is 10 characters.\n"})
            EXPECT_NE(console->shown.find(text), std::string::npos) << text;
        const http::Request& r = service->requests.back();
        EXPECT_EQ(r.full_url(), "https://svc.test/v0/login");
        // Both passwords leave as digests and the token says whose they are. No activity word is
        // sent, although the request goes to the login path.
        EXPECT_EQ(r.headers, (http::Pairs{{"token", "tok-u42-SECRET"},
                                          {"oldmd5", cloudconnect::password_digest("old-pass")},
                                          {"newmd5", cloudconnect::password_digest(good)}}));
        // Longer than the service may take to answer, its wait for the users file included.
        EXPECT_EQ(r.timeout, 30.0);
    }
    Zenvolt dead("svc.test", std::nullopt, std::make_shared<FailingTransport<http::Timeout>>(), console);
    // Sets the logged-in flag without a request. The change would otherwise stop at once with
    // false and the failing transport would never be used.
    dead.unpack_login_response(200, Json{{"userid", "u"}});
    console->answers = {"old-pass", good, good};
    fresh_report();
    EXPECT_THROW(dead.change_password(), ConnectionError);
    EXPECT_EQ(messages(), (Strings{"WARNING:Connection error simulated failure"}));
}

// A change that may have reached the service but got no answer (timed out or
// dropped after sending, an unreadable reply) may have been made: it says so
// and how to find out. Only a request known never to have left says the
// service could not be reached.
TEST_F(CloudTest, APasswordChangeWithoutAnAnswerMayHaveBeenMade) {
    const std::string lost =
        "The account service at https://svc.test/v0 did not answer the password change (simulated failure): the "
        "password may have been changed. To find out, log in with the new password (veltrane LOGIN EMAIL).";
    const std::string unreachable = "change_password Could not access server https://svc.test/v0";
    struct Case {
        const char* what;
        std::shared_ptr<http::HttpTransport> transport;
        std::string error;
        // Decides how the caller goes on: the uncertain outcome explains itself, while a request
        // that never left is an ordinary connection failure.
        bool answer;  // an AccountAnswer: no line about the connection follows
    };
    // Sets the flag on the concrete transport and hands the pointer back, so it can be used inside
    // the table, where it is then stored as the common base type.
    auto unsent = [](auto transport) {
        transport->unsent = true;
        return transport;
    };
    // The error type does not decide, the unsent mark does: a Timeout and a NetworkError appear on
    // both sides. An error that cannot carry the mark, such as RuntimeError, counts as possibly
    // sent, since wrongly claiming that nothing changed could lock the user out.
    const Case cases[] = {
        {"timed out", std::make_shared<FailingTransport<http::Timeout>>(), lost, true},
        {"dropped", std::make_shared<FailingTransport<http::NetworkError>>(), lost, true},
        {"unreadable reply", std::make_shared<FailingTransport<http::HTTPError>>(), lost, true},
        {"some other failure", std::make_shared<FailingTransport<RuntimeError>>(), lost, true},
        {"no connection", unsent(std::make_shared<FailingTransport<http::NetworkError>>()), unreachable, false},
        {"no TLS session in time", unsent(std::make_shared<FailingTransport<http::Timeout>>()), unreachable, false},
    };
    const std::string good = "Zq8#mV2!xR5@";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_report();
        Zenvolt z("svc.test", std::nullopt, c.transport, console);
        z.unpack_login_response(200, Json{{"userid", "u"}});
        console->answers = {"old-pass", good, good};
        console->shown.clear();
        try {
            z.change_password();
            ADD_FAILURE() << "no failure";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.message(), c.error);
            EXPECT_EQ(dynamic_cast<const AccountAnswer*>(&e) != nullptr, c.answer);
        }
        EXPECT_EQ(messages(), (Strings{"WARNING:Connection error simulated failure"}));
        // "Password changed." would be as wrong as saying that it was not, so the console stays
        // silent on the outcome and the exception carries the explanation.
        EXPECT_EQ(console->shown.find("changed"), std::string::npos) << console->shown;
    }
}

// ---- against the account service stand-in ----

TEST_F(CloudTest, RoundTripWithTheAccountServiceStandIn) {
    accountd::Options options;
    options.parent_dir = dir.path().string();
    options.rpcport = 8081;
    auto svc = std::make_shared<accountd::AccountService>(options);
    // All the clients made here talk to the same service object, so accounts, files and sessions
    // carry over from one to the next, as between separate runs of the program.
    auto make = [&] {
        return std::make_unique<Zenvolt>("svc.test", std::nullopt,
                                         std::make_shared<http::InProcessTransport>(svc), console);
    };

    // A run without a key: the demo account, nothing saved, the ping arrives.
    auto demo = make();
    ASSERT_TRUE(demo->login()) << logs();
    EXPECT_TRUE(demo->userid().starts_with("anonymous")) << demo->userid();
    EXPECT_FALSE(fs::exists(local_key()));
    demo->server_ping(Json::object(), "svc.test", std::nullopt, "CLASSIFICATION");
    // Counted at the service, since server_ping() returns nothing and hides its failures.
    EXPECT_EQ(svc->requests("ping"), 1);

    // LOGIN with e-mail and password saves the key; the next run logs in by
    // key without a prompt.
    svc->add_user(kUserEmail, kUserDigest);
    ASSERT_TRUE(make()->login(kUserEmail, kUserPassword, true)) << logs();
    ASSERT_TRUE(fs::exists(local_key()));
    ASSERT_TRUE(fs::exists(home_key()));
    auto z = make();
    ASSERT_TRUE(z->login(std::nullopt, std::nullopt, true)) << logs();
    // No answers were scripted and no e-mail was passed, so this login can have come only from the
    // key file saved by the client before.
    EXPECT_TRUE(console->prompts.empty());
    EXPECT_FALSE(z->userid().starts_with("anonymous"));

    // Files: sent once, skipped when unchanged, fetched back; an empty one too.
    put("t.csv", "a,b\n1,2\n");
    put("empty.csv", "");
    EXPECT_TRUE(z->upload("t.csv"));
    EXPECT_FALSE(z->upload("t.csv"));
    EXPECT_TRUE(z->exists("t.csv"));
    EXPECT_EQ(z->remote_crc32("t.csv"), local::file_crc32("t.csv"));
    z->download("t.csv", "back.csv");
    EXPECT_EQ(read_file("back.csv"), "a,b\n1,2\n");
    // The order of the three checks matters: unknown before the upload, known after it. A client
    // that took the checksum of an empty file for "absent" would fail the last one.
    EXPECT_FALSE(z->exists("empty.csv"));
    EXPECT_TRUE(z->upload("empty.csv"));
    EXPECT_TRUE(z->exists("empty.csv"));
    EXPECT_EQ(z->getRPCport(), 8081);

    // Password change, then terminate and wipe.
    const std::string fresh = "Zq8#mV2!xR5@";
    console->answers = {kUserPassword, fresh, fresh};
    EXPECT_TRUE(z->change_password());
    // Asked of the service directly, so the test doesn't rest on the client's own word that the
    // change was made.
    EXPECT_TRUE(svc->password_matches(kUserEmail, cloudconnect::password_digest(fresh)));
    // The change ended the session: a new login with the new password.
    z = make();
    // The key written by this login belongs to the new session, and terminate and wipe below act
    // with its token.
    ASSERT_TRUE(z->login(kUserEmail, fresh, true)) << logs();
    EXPECT_TRUE(z->terminate());
    EXPECT_TRUE(z->wipe());
    Zenvolt::logout();
    EXPECT_FALSE(fs::exists(local_key()));
    EXPECT_FALSE(fs::exists(home_key()));
    // A whole round without a fault must not leave a single warning in the report. This also
    // catches failures that the calls above would have hidden behind a return value.
    for (const auto& m : messages()) EXPECT_FALSE(m.starts_with("WARNING:")) << m;
}

// ---- libcurl over HTTPS on loopback ----

using testing_support::HttpsServer;
using testing_support::TestPki;

class CurlTest : public CloudTest {
protected:
    // The certificates are made once and shared by the tests of this suite; each test starts its
    // own server with them. The pointer is cleared at the end so that the suite can be set up
    // again.
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
        CloudTest::SetUp();
        ASSERT_TRUE(pki->ok()) << pki->error();
        // Points the transport at the test authority, so the certificate named "server" is trusted
        // and the one named "stranger" is not. It is undone in TearDown before the base class
        // restores the rest.
        trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", pki->path("ca.pem"));
    }
    void TearDown() override {
        trust.reset();
        CloudTest::TearDown();
    }
    // The one warning and log line of a login given up for a silent service.
    void expect_login_timed_out() {
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_TRUE(messages()[0].starts_with(
            "WARNING:HTTPError or Timeout failed login connection with exception "))
            << messages()[0];
        EXPECT_NE(logs().find("login error Zenvolt login(): HTTP error or Timeout accessing server "),
                  std::string::npos);
    }
    static TestPki* pki;
    std::unique_ptr<ScopedEnv> trust;
    http::CurlTransport curl;
};
TestPki* CurlTest::pki = nullptr;

TEST_F(CurlTest, TrustedServerServesRequestsAndMultipart) {
    HttpsServer https(*pki, "server");
    // Written by the handlers on the server's thread and read here after the client's call has
    // returned, when the exchange that filled them is over.
    std::string got_file, got_name, got_dirname, got_token, got_hash;
    https.server().Get("/v0/login", [&](const httplib::Request& req, httplib::Response& res) {
        got_hash = req.get_header_value("hash");
        // The key names the loopback address and the port of this very server, so the requests
        // that follow the login still come here.
        res.set_content("{\"userid\": \"u42\", \"token\": \"tok-u42-SECRET\", \"key\": " +
                            pyjson::dumps(Json(key_of("u42", "tok-u42-SECRET", "127.0.0.1", https.port()))) + "}",
                        "application/json");
    });
    https.server().Get("/v0/users/u42/crc32", [](const httplib::Request&, httplib::Response& res) {
        // Tells the client that the file is not there, so the upload goes on to the POST.
        res.status = 404;
    });
    https.server().Post("/v0/users/u42/upload", [&](const httplib::Request& req, httplib::Response& res) {
        got_token = req.get_header_value("token");
        got_dirname = req.has_param("dirname") ? req.get_param_value("dirname") : "";
        if (req.has_file("file")) {
            got_file = req.get_file_value("file").content;
            got_name = req.get_file_value("file").filename;
        }
        res.set_content("{}", "application/json");
    });

    Zenvolt z("127.0.0.1", https.port(), std::make_shared<http::CurlTransport>(), console);
    ASSERT_TRUE(z.login(kUserEmail, kUserPassword, true)) << logs();
    EXPECT_EQ(got_hash, kUserDigest);
    EXPECT_EQ(z.getToken(), "tok-u42-SECRET");
    fs::create_directory("in");
    put("in/table one.csv", "x,y\n1,2\n");
    // A blank in the file name and an "&" in the folder name go through the real multipart and
    // query encoding; an unescaped "&" would have cut the folder name to "a".
    EXPECT_TRUE(z.upload("in/table one.csv", "a&b"));
    EXPECT_EQ(got_file, "x,y\n1,2\n");
    EXPECT_EQ(got_name, "table one.csv");
    EXPECT_EQ(got_dirname, "a&b");
    EXPECT_EQ(got_token, "tok-u42-SECRET");
}

TEST_F(CurlTest, UntrustedCertificateFailsAsConnectionFailure) {
    HttpsServer https(*pki, "stranger");
    https.server().Get("/v0/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    http::Request r;
    r.url = https.url() + "/v0/ping";
    try {
        curl.send(r);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const http::RequestError& e) {
        // The failure must count as one of the connection, found during the TLS handshake and so
        // before any header with a token goes out. The ping below then reports it with the words
        // for connection failures.
        EXPECT_EQ(e.kind(), http::FailureKind::Connection) << e.what();
    }
    Zenvolt z("127.0.0.1", https.port(), std::make_shared<http::CurlTransport>(), console);
    z.server_ping(Json::object(), "127.0.0.1", https.port(), "");
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_TRUE(messages()[0].starts_with(
        "WARNING:ConnectionError failed http error login with exception "));
}

TEST_F(CurlTest, RedirectsStayOnTheOriginWhileCredentialsAreSent) {
    HttpsServer https(*pki, "server");
    const std::string self = https.url();
    https.server().Get("/v0/same", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(self + "/v0/landing");
    });
    https.server().Get("/v0/other-host", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(https.url("localhost") + "/v0/landing");
    });
    https.server().Get("/v0/plain", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:" + std::to_string(https.port()) + "/v0/landing");
    });
    https.server().Get("/v0/loop", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(self + "/v0/loop");
    });
    https.server().Get("/v0/landing", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("landed " + req.get_header_value("token"), "text/plain");
    });
    auto get = [&](const std::string& path, http::Pairs headers) {
        http::Request r;
        r.url = self + path;
        r.headers = std::move(headers);
        return curl.send(r);
    };
    EXPECT_EQ(get("/v0/same", {{"token", "t1"}}).body, "landed t1");
    EXPECT_EQ(get("/v0/other-host", {}).body, "landed ");
    // The same redirect that was followed without credentials is now refused, for a token as well
    // as for the Hash header below, whatever the spelling of the header's name. Leaving HTTPS for
    // plain HTTP is refused even without credentials.
    EXPECT_THROW(get("/v0/other-host", {{"token", "t1"}}), http::NetworkError);
    EXPECT_THROW(get("/v0/other-host", {{"Hash", "h"}}), http::NetworkError);
    EXPECT_THROW(get("/v0/plain", {}), http::NetworkError);
    EXPECT_THROW(get("/v0/loop", {}), http::TooManyRedirects);
}

// A reply body of blanks offered 1 MiB at a time, declared (Content-Length)
// or chunked; counts what the server managed to send of the latest one.
struct OfferedBody {
    static constexpr size_t kPiece = size_t{1} << 20;
    // What the server is willing to send, which may be less than `declared`: a body announced as 1
    // TiB does not have to exist for the client's refusal to be tested.
    size_t total = 0;
    std::optional<size_t> declared;  // chunked when unset
    // Replaced at each serve(), so a test reads the count of the latest reply. An older reply that
    // is still being sent keeps adding to its own counter.
    std::shared_ptr<std::atomic<size_t>> sent = std::make_shared<std::atomic<size_t>>(0);

    void serve(httplib::Response& res, const char* type = "application/json") {
        // Shared between this object and the sending callbacks, which run on the server's thread
        // after serve() has returned and may outlast the next call.
        auto count = std::make_shared<std::atomic<size_t>>(0);
        sent = count;
        auto piece = [count, total = total](httplib::DataSink& sink) {
            static const std::string block(kPiece, ' ');
            // The last piece is cut to what is left of total. Giving false stops the reply, either
            // because everything was offered or because the client has closed the connection; the
            // count grows only after a write that succeeded.
            const size_t n = std::min(kPiece, total - *count);
            if (n == 0 || !sink.write(block.data(), n)) return false;
            *count += n;
            return true;
        };
        if (declared) {
            res.set_content_provider(*declared, type, [piece](size_t, size_t, httplib::DataSink& sink) {
                return piece(sink);
            });
        } else {
            res.set_chunked_content_provider(type, [count, piece, total = total](size_t, httplib::DataSink& sink) {
                // A chunked reply has to be ended expressly. Without done() the client would not
                // see a complete body, and the cases exactly at the bound would fail.
                if (*count == total) {
                    sink.done();
                    return true;
                }
                return piece(sink);
            });
        }
    }
};

TEST_F(CurlTest, HugeRepliesAreRefusedWithoutReadingThem) {
    // What loopback socket buffers may take in beyond what the client read.
    constexpr size_t kSlack = size_t{32} << 20;
    // Far more than bound and slack together (4 + 32 MiB), so a client that read on would be
    // clearly above the limit checked at the end of each case.
    constexpr size_t kHuge = size_t{160} << 20;
    const size_t json = http::MAX_JSON_REPLY;
    HttpsServer https(*pki, "server");
    OfferedBody body;
    https.server().Get("/v0/login", [&](const httplib::Request&, httplib::Response& res) {
        body.serve(res);
    });
    https.server().Post("/RPC2", [&](const httplib::Request&, httplib::Response& res) {
        body.serve(res, "text/xml");
    });
    struct Case {
        const char* name;
        size_t total;
        std::optional<size_t> declared;
        bool rpc;
        bool refused;
    } cases[] = {
        {"declared far past the bound", kHuge, size_t{1} << 40, false, true},
        {"declared one byte past the bound", kHuge, json + 1, false, true},
        {"declared at the bound", json, json, false, false},
        {"chunked past the bound", kHuge, std::nullopt, false, true},
        {"chunked at the bound", json, std::nullopt, false, false},
        {"operation reply declared far past its bound", kHuge, size_t{1} << 40, true, true},
        {"operation reply chunked past its bound", kHuge, std::nullopt, true, true},
        {"operation reply larger than a JSON one", 2 * json, std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        body.total = c.total;
        body.declared = c.declared;
        // Operation replies have a larger bound than JSON ones: twice the JSON bound still goes
        // through there, and it must be named correctly in the error text.
        const size_t bound = c.rpc ? rpcremote::MAX_RPC_REPLY : json;
        try {
            std::string got;
            if (c.rpc) {
                got = rpcremote::https_transport(https.url())->post("<methodCall/>", std::nullopt);
            } else {
                http::Request r;
                r.url = https.url() + "/v0/login";
                got = curl.send(r).body;
            }
            EXPECT_FALSE(c.refused) << "read " << got.size() << " bytes";
            EXPECT_EQ(got.size(), c.total);
        } catch (const http::ReplyTooLarge& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.kind(), http::FailureKind::HttpOrTimeout);
            EXPECT_EQ(std::string(e.what()), "the reply is larger than " + std::to_string(bound) +
                                                 " bytes, the most accepted; it was not read");
        }
        // A declared length is judged from the header, so nothing of the body is due and only the
        // slack is allowed. A chunked body has to be read up to the bound before it can be
        // refused, so the bound is added.
        if (c.refused) EXPECT_LT(body.sent->load(), (c.declared ? 0 : bound) + kSlack);
    }

    // A login answered so ends at once with the bound in its error.
    body.total = kHuge;
    body.declared = size_t{1} << 40;
    Zenvolt z("127.0.0.1", https.port(), std::make_shared<http::CurlTransport>(), console);
    EXPECT_FALSE(z.login(kUserEmail, kUserPassword, true));
    EXPECT_LT(body.sent->load(), kSlack);
    EXPECT_NE(logs().find("login error Zenvolt login(): HTTP error or Timeout accessing server "),
              std::string::npos)
        << logs();
    // 4194304 bytes are 4 MiB, the bound for JSON replies. The text reaches the log through the
    // login error, so a user can see why the login failed.
    EXPECT_NE(logs().find("the reply is larger than 4194304 bytes"), std::string::npos) << logs();
}

TEST_F(CurlTest, DownloadsGoToTheirFileAsTheyCome) {
    // The server sends half the file, waits until the client has written it
    // to disk, then sends the rest.
    const size_t half = size_t{8} << 20;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Changed together with release under the mutex, as the handler reads both on the server's
    // thread when it wakes.
    bool cut_short = false;
    // Declared after the mutex, the condition and the flags, so it is destroyed before them and
    // its handlers never use them after their end.
    HttpsServer https(*pki, "server");
    https.server().Get("/v0/users/u42/download", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(2 * half, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == half) {
                std::unique_lock lock(m);
                // The wait ends after 30 seconds in any case, so a client that fails midway cannot
                // leave the server's thread waiting for good.
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
                if (cut_short) return false;
            }
            // Blocks of 1 MiB, each filled with its own letter: 16 blocks from "a" to the letter
            // 15 places on. The first and last byte of the file then show that both halves arrived
            // in order.
            const std::string block(half / 8, static_cast<char>('a' + offset / (half / 8)));
            return sink.write(block.data(), block.size());
        });
    });
    Zenvolt remote("127.0.0.1", https.port(), std::make_shared<http::CurlTransport>(), console);
    // The key is applied without a login request, which this server does not answer. The download
    // needs the token and the user id, not the logged-in flag.
    remote.keylogin(key_of("u42", "tok-u42-SECRET", "127.0.0.1", https.port()), true);
    put("model.pt", "old");

    // The file beside the target, other than it, and its size.
    auto partial = [&]() -> std::optional<uintmax_t> {
        // The file may be renamed or removed between the listing and the size query. With an error
        // code that gives 0 and not an exception, and the polling loop simply looks again.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path() / "work", ec))
            if (e.path().filename() != "model.pt") {
                const uintmax_t size = fs::file_size(e.path(), ec);
                return ec ? 0 : size;
            }
        return std::nullopt;
    };
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "whole");
        {
            std::lock_guard lock(m);
            release = false;
            cut_short = cut;
        }
        std::optional<std::string> failure;
        std::thread fetch([&] {
            try {
                remote.download("model.pt");
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        bool half_on_disk = false;
        // At most 3000 looks, 10 milliseconds apart, which makes the same 30 seconds as the
        // server's wait.
        for (int i = 0; i < 3000 && !half_on_disk; ++i) {
            const auto size = partial();
            half_on_disk = size && *size >= half;
            if (!half_on_disk) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(half_on_disk);
        // Half of the new file is on disk and the target is still the old one. The download
        // therefore writes to a file beside it and takes the name over at the end, so a reader
        // never sees a partial model.
        EXPECT_EQ(read_file("model.pt"), "old");
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        // The thread must be finished before failure is read, as that variable has no lock of its
        // own.
        fetch.join();
        EXPECT_EQ(failure.has_value(), cut) << failure.value_or("");
        // No file beside the target may remain, neither after the success, when it took the
        // target's name, nor after the cut, when it is removed.
        EXPECT_EQ(partial(), std::nullopt);
        if (!cut) {
            const std::string got = read_file("model.pt");
            ASSERT_EQ(got.size(), 2 * half);
            EXPECT_EQ(got.front(), 'a');
            EXPECT_EQ(got.back(), 'a' + 15);
            // Restores the old content for the second round, in which the cut download has to
            // leave it untouched.
            put("model.pt", "old");
        } else {
            EXPECT_EQ(read_file("model.pt"), "old");
        }
    }
}

// A download is cut where it passes the length it announced or the storage
// limit (the client's own bound, or the login reply's quota when smaller), and
// nothing of it is kept.
TEST_F(CurlTest, DownloadsPastTheirLengthOrTheStorageLimitAreCut) {
    constexpr size_t kSlack = size_t{32} << 20;
    constexpr size_t kHuge = size_t{160} << 20;
    HttpsServer https(*pki, "server");
    std::optional<int64_t> quota;
    std::optional<std::string> announced;  // a Content-Length beside a chunked body
    OfferedBody body;
    https.server().Get("/v0/login", [&](const httplib::Request&, httplib::Response& res) {
        Json reply = {{"userid", "u42"}, {"token", "tok-u42-SECRET"}};
        if (quota) reply["quota"] = *quota;
        res.set_content(pyjson::dumps(reply), "application/json");
    });
    https.server().Get("/v0/users/u42/download", [&](const httplib::Request&, httplib::Response& res) {
        body.serve(res, "application/octet-stream");
        // Set after serve(), beside the chunked body, so the reply carries a length its content
        // does not keep to. The client has to hold the service to the number it announced.
        if (announced) res.set_header("Content-Length", *announced);
    });
    struct Case {
        const char* name;
        std::optional<size_t> declared;  // chunked when unset
        std::optional<std::string> announced;
        std::optional<int64_t> quota;
        std::string why;
        // The most the client should take: nothing when the declared length is already over the
        // limit, otherwise what lies below the limit at which it cuts.
        size_t sent;  // most bytes the client reads
    } cases[] = {
        {"chunked past the length it announced", std::nullopt, "1000", std::nullopt,
         "the service sent more than the 1000 bytes it announced", 1000},
        {"chunked past the stated quota", std::nullopt, std::nullopt, int64_t{4} << 20,
         "it is longer than the storage limit of 4194304 bytes", size_t{4} << 20},
        {"declared past the client's own bound", size_t{1} << 40, std::nullopt, std::nullopt,
         "it is longer than the storage limit of 1073741824 bytes", 0},
        // a service cannot raise the client's bound by stating a larger quota
        {"declared past the client's bound, a larger quota stated", size_t{3} << 30, std::nullopt,
         int64_t{1} << 62, "it is longer than the storage limit of 1073741824 bytes", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        body.total = kHuge;
        body.declared = c.declared;
        announced = c.announced;
        quota = c.quota;
        Zenvolt z("127.0.0.1", https.port(), std::make_shared<http::CurlTransport>(), console);
        ASSERT_TRUE(z.login(kUserEmail, kUserPassword, true)) << logs();
        // The smaller of the two counts. A quota of 4 MiB lowers the limit to 4194304 bytes; one
        // of 2^62 leaves it at the client's own 1 GiB.
        EXPECT_EQ(z.storage_limit(), std::min(Zenvolt::kLargestDownload,
                                              c.quota ? static_cast<uint64_t>(*c.quota) : Zenvolt::kLargestDownload));
        put("model.onnx", "old");
        try {
            z.download("model.onnx");
            ADD_FAILURE() << "the download was kept";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.message(), "Zenvolt.download(): model.onnx was cut: " + c.why + "; nothing of it was kept");
        }
        EXPECT_LT(body.sent->load(), c.sent + kSlack);
        EXPECT_TRUE(read_file("model.onnx") == "old");
        // The target with its old content is the only entry left, so the piece received before the
        // cut was removed as well.
        EXPECT_EQ(testing_support::folder_entries(dir.path() / "work"), Strings{"model.onnx"});
    }
}

TEST_F(CurlTest, UserIdFromTheServiceNeverMovesTheToken) {
    HttpsServer https(*pki, "server");
    std::mutex m;
    Strings elsewhere;  // requests to any other path, with their token
    https.server().Get("/v0/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"userid\": \"../../etc\", \"token\": \"tok-evil-SECRET\"}",
                        "application/json");
    });
    // Takes any GET that the login handler does not, and notes its path and token. If the id
    // "../../etc" were put into a path, the request would turn up here.
    https.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        elsewhere.push_back(req.path + " " + req.get_header_value("token"));
        res.status = 404;
    });
    Zenvolt z("127.0.0.1", https.port(), std::make_shared<http::CurlTransport>(), console);
    EXPECT_FALSE(z.login(kUserEmail, kUserPassword, true));
    EXPECT_FALSE(z.startrpc());
    // The token of the refused reply was not kept either, so a later call cannot send it anywhere.
    EXPECT_EQ(z.getToken(), "");
    std::lock_guard lock(m);
    EXPECT_EQ(elsewhere, Strings{});
}

TEST_F(CurlTest, SilentServerTimesOutOnLogin) {
    // TLS completes, the reply never comes.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Declared after the mutex, the condition and the flag that its handler uses, so it shuts down
    // while they still exist.
    HttpsServer https(*pki, "server");
    https.server().Get("/v0/login", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        res.set_content("{}", "application/json");
    });
    Zenvolt z("127.0.0.1", https.port(), std::make_shared<http::CurlTransport>(), console);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(z.login(kUserEmail, kUserPassword, true));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        // Lets the handler go, so the server can stop at the end of the test without sitting out
        // the rest of its 30 seconds.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Only a lower bound: it proves that the client waited for an answer and did not fail for
    // another reason, such as a refused connection, which would come at once.
    EXPECT_GE(waited, 4.5);
    expect_login_timed_out();
}

// A reply that comes 2 bytes a second is given up as a silent one is.
TEST_F(CurlTest, TrickledLoginReplyIsGivenUp) {
    // 44 bytes of JSON and 200 blanks make 244 bytes; at one byte every half second they take 122
    // seconds. The reply is valid, so a client that waited would log in.
    const std::string reply = "{\"userid\": \"u42\", \"token\": \"tok-u42-SECRET\"}" + std::string(200, ' ');
    std::atomic<bool> done{false};
    HttpsServer https(*pki, "server");
    https.server().Get("/v0/login", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == reply.size() || done) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return sink.write(reply.data() + offset, 1);
        });
    });
    Zenvolt z("127.0.0.1", https.port(), std::make_shared<http::CurlTransport>(), console);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(z.login(kUserEmail, kUserPassword, true));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Ends the reply at the server's next turn, so that the server does not go on trickling while
    // it is being shut down.
    done = true;
    // The whole reply would take two minutes.
    EXPECT_LT(waited, std::chrono::seconds(30));
    expect_login_timed_out();
}

// A request body handed to the system whole may still be crossing a slow
// link: the time-out counts only once the body's time at MIN_BODY_RATE has
// passed, so a body that keeps to that rate lands.
TEST_F(CurlTest, ABodyStillCrossingASlowLinkIsNoStall) {
    HttpsServer https(*pki, "server");
    std::atomic<std::size_t> got{0};
    https.server().Post("/v0/upload", [&](const httplib::Request&, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        std::this_thread::sleep_for(std::chrono::seconds(7));  // nothing crosses for 7 s, then all
        reader([&](const char*, std::size_t n) {
            got += n;
            return true;
        });
        res.set_content("{}", "application/json");
    });
    http::Request r;
    r.method = "POST";
    r.url = https.url() + "/v0/upload";
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body = std::string(std::size_t{1} << 20, 'x');
    // One second is far less than the seven during which the server reads nothing. The request can
    // succeed only because the time for 1 MiB at the lowest rate is granted on top of it.
    r.timeout = 1.0;
    EXPECT_EQ(curl.send(r).status, 200);
    // All of the body arrived. A status of 200 alone would also be possible after a body that was
    // cut short.
    EXPECT_EQ(got.load(), std::size_t{1} << 20);
}

TEST_F(CurlTest, ServerThatNeverAnswersTheHandshakeTimesOut) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The system completes connections to a listening socket without an accept(), so the client
    // gets its TCP connection and then waits for a TLS answer that never comes.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    http::Request r;
    // Bound to port 0, the socket was given a free port by the system, and getsockname() has read
    // it back. Fixed numbers could collide with other programs.
    r.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v0/login";
    r.timeout = 5.0;
    EXPECT_THROW(curl.send(r), http::Timeout);
    ::close(fd);
}

// A failed request says whether it left: not when no connection or TLS
// session came about (refused, a handshake never answered, an untrusted
// certificate); it may have when the service went silent after it.
TEST_F(CurlTest, AFailedRequestSaysWhetherItLeft) {
    // "<class> unsent" or "<class> may have been sent"
    auto failure = [&](const std::string& url) -> std::string {
        http::Request r;
        r.url = url + "/v0/login";
        // The headers of a password change, the request for which the difference between "unsent"
        // and "may have been sent" matters most.
        r.headers = {{"token", "tok"}, {"oldmd5", std::string(32, 'a')}, {"newmd5", std::string(32, 'b')}};
        r.timeout = 1.0;
        try {
            curl.send(r);
        } catch (const http::RequestError& e) {
            // The name of the class goes into the text too: two failures are a Timeout, and only
            // the second part tells the one in the handshake from the one after the request.
            return e.type_name() + (e.unsent() ? " unsent" : " may have been sent");
        }
        return "answered";
    };
    // A loopback socket bound to a port: listening, it takes connections and
    // never answers the handshake.
    auto bound = [](bool listening) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Without listen() the port is taken but refuses connections. Keeping the socket bound
        // makes sure that no other program opens the port during the test.
        if (listening) ::listen(fd, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return std::make_pair(fd, "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    };

    const auto [refusing, refused_url] = bound(false);
    EXPECT_EQ(failure(refused_url), "ConnectionError unsent");
    ::close(refusing);
    const auto [mute, mute_url] = bound(true);
    EXPECT_EQ(failure(mute_url), "Timeout unsent");
    ::close(mute);
    {
        HttpsServer stranger(*pki, "stranger");
        // The connection and the server's certificate came through, but the client breaks off in
        // the handshake, so the headers never left and the request counts as unsent.
        EXPECT_EQ(failure(stranger.url()), "ConnectionError unsent");
    }
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Destroyed before the mutex, condition and flag above it, which its handler still needs while
    // it winds down.
    HttpsServer silent(*pki, "server");
    silent.server().Get("/v0/login", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        res.set_content("{}", "application/json");
    });
    // Here the handshake succeeded and the request went out before the silence began. The client
    // cannot know whether the service acted on it, and that is what a password change then tells
    // the user.
    EXPECT_EQ(failure(silent.url()), "Timeout may have been sent");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
}

}  // namespace
}  // namespace vgf
