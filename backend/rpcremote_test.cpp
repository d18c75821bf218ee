/*
 * Drives the XML-RPC layer in one process: a client proxy writes each call, a loopback transport
 * hands the document to the server's dispatch, and the reply is parsed back as if it had crossed a
 * network. The fixture gives each test a scratch folder with a users file, a log folder and fake
 * tools, and starts the service on them before the test body runs. Tests of refusals skip the
 * proxy and pass request bodies to the dispatch functions, so that malformed input can be sent
 * too. The last tests use no fixture and check the method table and the fault texts on a service
 * that was never initialised.
 */
#include "backend/rpcremote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>

#include "backend/accountd.h"
#include "frame/test_support.h"
#include "frame/tool.h"
#include "pycompat/logging.h"

namespace vgf::rpcremote {
namespace {

namespace fs = std::filesystem;
using testing_support::failing_fake;
using testing_support::ScratchDir;
using xmlrpc::Value;

// Hands each call straight to the server's dispatch.
class Loopback : public Transport {
public:
    // The request and time-out are stored before the dispatch, so a test can still inspect them
    // when the call ends in a fault. The dispatch runs in the caller's thread, and nothing here
    // enforces the time-out.
    std::string post(const std::string& document, std::optional<double> timeout) override {
        last_request = document;
        last_timeout = timeout;
        return dispatch(document);
    }
    std::string last_request;
    // Empty stands for a call without a time-out, which is why the time-out test needs a marker
    // value to tell it from a call that was never sent.
    std::optional<double> last_timeout;
};

// The users file as `sha256:` digests for ada, the token itself for bob.
class RemoteServiceTest : public ::testing::Test {
protected:
    // Makes the log folder but not the users folder: the tests rely on the service making a user's
    // folder itself. The users file is written before init gets the database that reads it.
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        fs::create_directories(logs_);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and complete for the first token check. Bob's line ends in a comma because his
        // key column is empty; the header has no quota column.
        std::ofstream(usersfile_) << USERS_FILE_HEADER << "\n"
                                  << users_file_line("tok-ada", "ada", "ada", "ada@example.org")
                                  << "\n"
                                  << "tok-bob,bob,bobdir,bob@example.org,\n";
        service_.emplace();
        // Without this step the scoped service answers a call such as lastResult with "not
        // initialised", as the last test shows.
        rpcserver::init(logs_.string(), std::make_shared<CsvUserDb>(usersfile_.string(), users_.string()));
        // Echoes its argument words, each followed by a bar, so a test can read the exact command
        // line out of the result. The tail is a two-byte UTF-8 letter, a CR LF pair and byte 1:
        // XML parsers turn a plain CR LF into LF, and XML 1.0 has no character 1, so plain text in
        // the reply would not bring them back.
        tools_.add("capacity", [](const std::vector<std::string>& words, ToolIO& io) {
            for (const auto& w : words) io.out << w << "|";
            io.out << "caf\xc3\xa9\r\n\x01";
        });
        tools_.add("split_trainval", failing_fake);
    }
    // Ends the service while the fake tools, the users file and the folders it works on still
    // exist.
    void TearDown() override { service_.reset(); }

    // Declared first because the paths below are built from it; members are initialised in this
    // order and destroyed in reverse, so the folder outlives its users.
    ScratchDir scratch_{"vgf_rpcremote_"};
    const fs::path logs_ = scratch_.path() / "logs";
    const fs::path users_ = scratch_.path() / "users";
    const fs::path usersfile_ = scratch_.path() / "users.csv";
    std::shared_ptr<Loopback> wire_ = std::make_shared<Loopback>();
    // No endpoint is given, so messages about the server carry no address.
    RemoteService remote_{wire_};
    ScopedTools tools_;  // the fakes, gone with the test
    // An optional, so that the service starts in SetUp after the files are written and ends in
    // TearDown rather than with the fixture object.
    std::optional<rpcserver::ScopedService> service_;
};

TEST_F(RemoteServiceTest, OperationsCrossTheWireWithTheirArguments) {
    EXPECT_EQ(remote_.about(), rpcserver::about());
    EXPECT_EQ(remote_.version(), rpcserver::version());
    EXPECT_FALSE(remote_.isBusy());

    // The tool's output comes back byte for byte, control characters included.
    const std::string out = remote_.call(ops::capacity, "tok-ada", "clean.csv", true);
    // The plain name clean.csv arrives at the tool as a path inside ada's folder, and the true
    // argument as the word -json.
    EXPECT_EQ(out, "-inputfile|" + (users_ / "ada" / "clean.csv").string() + "|-json|caf\xc3\xa9\r\n\x01");
    EXPECT_NE(wire_->last_request.find("<methodName>capacity</methodName>"), std::string::npos);
    // The user's folder was made, private; the tool log is the user's.
    struct stat st {};
    ASSERT_EQ(::stat((users_ / "ada").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving 0700: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(logs_ / "ada.log"));

    // How a failed split ended reaches its own user only.
    EXPECT_TRUE(remote_.call(ops::splittrainval, "tok-bob", "clean.csv", "train.csv", "val.csv", false, false, -1, false));
    const rpcserver::LastRun bob = remote_.lastResult("tok-bob");
    EXPECT_TRUE(bob.failed());
    EXPECT_EQ(bob.tool, "split_trainval");
    EXPECT_EQ(bob.result.end, ToolResult::End::Exited);
    EXPECT_EQ(bob.result.status, -1);
    EXPECT_NE(bob.error_line.find("\"error_type\": \"ValueError\""), std::string::npos) << bob.error_line;
    // Bob's split ran after ada's capacity call, yet ada still sees capacity as her last run, so
    // results are kept per user and not as one latest run.
    const rpcserver::LastRun ada = remote_.lastResult("tok-ada");
    EXPECT_EQ(ada.tool, "capacity");
    EXPECT_FALSE(ada.failed());
}

// Calls answered at once carry a time-out; a call whose tool may run long
// (or wait for another's) carries none.
TEST_F(RemoteServiceTest, OnlyCallsThatStartNoToolHaveATimeout) {
    struct Case {
        const char* method;
        std::function<void()> call;
        bool starts_tool;
    };
    const Case cases[] = {
        {"about", [&] { remote_.about(); }, false},
        {"version", [&] { remote_.version(); }, false},
        {"isBusy", [&] { remote_.isBusy(); }, false},
        {"lastResult", [&] { remote_.lastResult("tok-ada"); }, false},
        {"capacity", [&] { remote_.call(ops::capacity, "tok-ada", "clean.csv"); }, true},
        {"modelmeter", [&] { remote_.call(ops::modelmeter, "tok-ada", "model.pt"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Neither expected outcome is -1.0, so a call that never reached the transport fails the
        // check below instead of passing on the value left by the case before.
        wire_->last_timeout = -1.0;
        // Only the request matters here. No fake is registered for modelmeter, so its call throws,
        // but by then the transport has recorded the document and the time-out.
        try {
            c.call();
        } catch (const std::exception&) {
            // a tool the server lacks
        }
        // The closing "<" makes the whole name match, so a longer method name with the same start
        // does not pass.
        EXPECT_NE(wire_->last_request.find(std::string("<methodName>") + c.method + "<"), std::string::npos);
        EXPECT_EQ(wire_->last_timeout, c.starts_tool ? std::nullopt : std::optional<double>(http::NO_TOOL_TIMEOUT));
    }
}

TEST_F(RemoteServiceTest, RefusalsAreFaultsAndTheServiceGoesOn) {
    struct Case {
        std::string body;
        std::string fault;  // start of the fault text
    };
    // The cases go from refused tokens, through names that are not offered (init and terminate
    // among them, whatever their arguments) and bad arguments, to documents the parser turns down.
    // The one with a DOCTYPE is refused as a whole, so its entity is never used as a method name.
    const std::vector<Case> cases{
        {xmlrpc::write_call("capacity", {"no-such-token", "clean.csv"}),
         "<class 'UnAuthorizedUserException'>:"},
        {xmlrpc::write_call("capacity", {"", "clean.csv"}), "<class 'UnAuthorizedUserException'>:"},
        {xmlrpc::write_call("kill", {}), "<class 'Exception'>:method \"kill\" is not supported"},
        {xmlrpc::write_call("init", {"/tmp"}), "<class 'Exception'>:method \"init\" is not supported"},
        {xmlrpc::write_call("terminate", {}), "<class 'Exception'>:method \"terminate\" is not supported"},
        {xmlrpc::write_call("measuredBalance", {"tok-ada", "a", "b", "c", "d"}),
         "<class 'Exception'>:method \"measuredBalance\" is not supported"},
        {xmlrpc::write_call("capacity", {"tok-ada"}), "<class 'TypeError'>:capacity() takes 2 to 3"},
        {xmlrpc::write_call("capacity", {"tok-ada", 7}), "<class 'TypeError'>:"},
        {xmlrpc::write_call("capacity", {"tok-ada", "../etc/passwd"}), "<class 'ValueError'>:refused file name"},
        {"<methodCall><methodName>about", "<class 'ValueError'>:malformed XML-RPC document"},
        {"<!DOCTYPE x [<!ENTITY e \"e\">]><methodCall><methodName>&e;</methodName></methodCall>",
         "<class 'ValueError'>:XML-RPC document refused"},
    };
    for (const Case& c : cases) {
        try {
            // read_response throws for a fault document, so the line after it is reached only when
            // the call was wrongly answered with a result.
            xmlrpc::read_response(dispatch(c.body));
            ADD_FAILURE() << "no fault for " << c.body;
        } catch (const xmlrpc::Fault& f) {
            EXPECT_EQ(f.code(), 1);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; the rest of the text may vary.
            EXPECT_EQ(f.text().rfind(c.fault, 0), 0u) << f.text();
        }
    }
    EXPECT_EQ(remote_.about(), rpcserver::about());
    // A tool the server lacks is the same error as in local mode.
    EXPECT_THROW(remote_.call(ops::modelmeter, "tok-ada", "model.pt", true), ModuleNotFoundError);
}

TEST_F(RemoteServiceTest, RefusedTokensAreLoggedAndHeldBackPerAddress) {
    // Keeps logger name and message of each record, so the test can check both what was logged and
    // what was not.
    struct Capture : logging::Handler {
        void emit(const logging::Record& r) override { text += r.name + ":" + r.message + "\n"; }
        std::string text;
    };
    // Held in an optional so that the logging scope can be ended by hand before the captured text
    // is read.
    std::optional<testing_support::LoggerScope> loggers(std::in_place);
    auto capture = std::make_shared<Capture>();
    logging::root().add_handler(capture);

    FailureLimit refused(token_failure_rules());
    const std::string guess = xmlrpc::write_call("capacity", {"guessed-token", "clean.csv"});
    const std::string about = xmlrpc::write_call("about", {});
    // With the limit at 20, calls 0 to 19 are let through: each gets status 200 with the refusal
    // as a fault in its body. The call after the loop is the 21st and the first to get 429.
    for (int i = 0; i < kFreeTokenFailuresPerAddress; ++i) {
        const HttpReply reply = dispatch_from(guess, "192.0.2.1", refused);
        ASSERT_EQ(reply.status, 200) << i;
        EXPECT_THROW(xmlrpc::read_response(reply.body), xmlrpc::Fault) << i;
    }
    const HttpReply held = dispatch_from(guess, "192.0.2.1", refused);
    EXPECT_EQ(held.status, 429);
    // A Retry-After of 0 would invite the client to call again at once.
    EXPECT_GE(held.retry_after, 1);
    // Calls that need no token, and right tokens, go on from that address
    // too: a guesser there holds back no one else's calls.
    EXPECT_EQ(dispatch_from(about, "192.0.2.1", refused).status, 200);
    // lastResult takes a token, so unlike about it shows that a valid token is still checked and
    // accepted while the address is held back.
    EXPECT_EQ(dispatch_from(xmlrpc::write_call("lastResult", {"tok-ada"}), "192.0.2.1", refused).status, 200);
    // Another address, and calls with a right token, go on.
    const HttpReply other = dispatch_from(about, "203.0.113.9", refused);
    EXPECT_EQ(other.status, 200);
    EXPECT_NO_THROW(xmlrpc::read_response(other.body));
    EXPECT_EQ(dispatch_from(xmlrpc::write_call("lastResult", {"tok-ada"}), "203.0.113.9", refused).status,
              200);
    loggers.reset();

    EXPECT_NE(capture->text.find("call with a refused token from 192.0.2.1: 1 of the address"),
              std::string::npos)
        << capture->text;
    // The log must not hold the token: a mistyped one may be close to a real one.
    EXPECT_EQ(capture->text.find("guessed-token"), std::string::npos) << capture->text;
}

TEST_F(RemoteServiceTest, UsersFileMatchesTokensAndRefusesUnusableNames) {
    // Replaces the file written by SetUp. The second header line, halfway down, changes the
    // columns for the lines after it: tok-5 and later have a quota column, those before have none.
    // The bad lines differ in one point each: a folder that leaves the users folder, a slash in
    // the userid, and a quota of "2k", which is not a plain number.
    std::ofstream(usersfile_) << USERS_FILE_HEADER << "\n"
                              << "tok-1,u1,../escape,a@b,\n"
                              << "tok-2,u/2,u2,a@b,\n"
                              << "tok-3,u3,u3,c@d,key3\n"
                              << users_file_line("tok-4", "u4", "d4", "e@f") << "\n"
                              << "token,userid,userdir,email,key\n"
                              << "tok-5,u5,u5,g@h,,2048\n"
                              << "tok-6,u6,u6,g@h,,2k\n"
                              << users_file_line("tok-7", "u7", "d7", "e@f", 99) << "\n";
    CsvUserDb db(usersfile_.string(), users_.string());
    // The quota defaults to the account service's value, which is what tok-3 and tok-4 must get,
    // as their lines come under a header without that column.
    struct Case {
        std::string token;
        bool valid;
        std::string userdir;
        std::uint64_t quota = accountd::kDefaultQuotaBytes;
    };
    // The substr case cuts the first 71 characters of a digest line, "sha256:" (7) plus 64 hex
    // digits, which is the whole token column. The words "tok" and "token" check that neither a
    // prefix of a token nor the header line itself opens a record.
    const Case cases[] = {
        {"tok-1", false, ""},
        {"tok-2", false, ""},
        {"tok-3", true, "u3"},
        {"tok-4", true, "d4"},
        // Only the token opens the record, never its digest text.
        {users_file_line("tok-4", "u4", "d4", "e@f").substr(0, 71), false, ""},
        {"", false, ""},
        {"tok", false, ""},
        {"token", false, ""},
        {"tok-5", true, "u5", 2048},
        {"tok-6", false, ""},
        {"tok-7", true, "d7", 99},
    };
    for (const Case& c : cases) {
        const rpcserver::UserRecord r = db.authenticate_token(c.token);
        EXPECT_EQ(r.valid, c.valid) << c.token;
        // The other fields are compared only for a valid record.
        if (!c.valid) continue;
        EXPECT_EQ(r.userdir, (users_ / c.userdir).string());
        EXPECT_EQ(r.quota_bytes, c.quota) << c.token;
    }
    EXPECT_EQ(db.authenticate_token("tok-3").key, "key3");
    // From the users folder, "../escape" would lead here, so the refused line must not have had
    // its folder made.
    EXPECT_FALSE(fs::exists(scratch_.path() / "escape"));

    // Read at every check: a line taken out refuses its token at once.
    std::ofstream(usersfile_) << USERS_FILE_HEADER << "\n" << "tok-5,u5,u5,g@h,,2048\n";
    EXPECT_FALSE(db.authenticate_token("tok-3").valid);
    EXPECT_TRUE(db.authenticate_token("tok-5").valid);
}

// A token the server no longer takes (the account service ended the run)
// ends the run as a failed connection that names the server, not as a fault.
TEST_F(RemoteServiceTest, ARefusedTokenIsAFailedConnectionThatNamesTheServer) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "the operation server no longer takes the run's login: the account service ended the run"},
        {"https://op.test:8081",
         "the operation server at https://op.test:8081 no longer takes the run's login: the account service "
         "ended the run"},
    };
    for (const auto& [endpoint, said] : cases) {
        RemoteService remote(wire_, endpoint);
        try {
            // This token is in no line of the users file, so the server answers with the same
            // refusal fault as for any unknown token; the proxy has to turn it into a
            // ConnectionError.
            remote.call(ops::capacity, "tok-gone", "clean.csv");
            ADD_FAILURE() << "no failure";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.message(), said);
        }
    }
}

// The folders of ended demo runs go: those that the users file does not list
// while a service keeps it (holds the lock on it), all of them when none
// does. Other folders and entries, and what a link leads to, stay.
TEST_F(RemoteServiceTest, OnlyTheFoldersOfEndedDemoRunsAreRemoved) {
    // The two names that may be removed end in 16 lower-case hex digits. The entries that must
    // stay each miss one condition: another name, no hex digits, upper-case digits, a link instead
    // of a folder, or a plain file.
    const std::string listed = "anonymous-00112233445566aa", ended = "anonymous-00112233445566bb";
    const std::string link = "anonymous-00112233445566cc", file = "anonymous-00112233445566dd";
    const std::set<std::string> others{"ada", "anonymous-notes", "anonymous-00112233445566AA", link, file};
    struct Case {
        const char* what;
        bool kept;   // a service holds the lock on the users file
        bool named;  // the users file is given
        int removed;
    };
    // Only the first case spares the listed folder, so just the ended one goes (1). Without a
    // lock, or without a file to look in, the listing does not count and both go (2).
    const Case cases[] = {{"a service keeps the users file", true, true, 1},
                          {"no service keeps it", false, true, 2},
                          {"no users file", true, false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case removes folders, so the tree is built anew before the next one.
        fs::remove_all(users_);
        for (const std::string& name : {listed, ended, std::string("ada"), std::string("anonymous-notes"),
                                        std::string("anonymous-00112233445566AA")}) {
            // The nested folder with a file in it makes the removal work through a whole tree, as
            // removing an empty folder would prove less.
            fs::create_directories(users_ / name / "deep");
            std::ofstream(users_ / name / "deep" / "train.csv") << "1,2\n";
        }
        fs::create_directories(scratch_.path() / "elsewhere");
        std::ofstream(scratch_.path() / "elsewhere" / "x.csv") << "1\n";
        fs::create_directory_symlink(scratch_.path() / "elsewhere", users_ / link);
        std::ofstream(users_ / file) << "1\n";
        std::ofstream(usersfile_) << USERS_FILE_HEADER << "\n"
                                  << users_file_line("tok-a", "ada", "ada", "ada@example.org") << "\n"
                                  << users_file_line("tok-d", listed, listed, "demo@example.org") << "\n";
        // A flock belongs to the open file description, so another open of the same file conflicts
        // with this one even within one process; that lets the test stand in for the account
        // service. Closing the descriptor releases the lock before the next case.
        const int held = ::open(usersfile_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (c.kept) ASSERT_EQ(::flock(held, LOCK_EX), 0);

        EXPECT_EQ(remove_ended_demo_folders(users_.string(), c.named ? usersfile_.string() : ""), c.removed);
        ::close(held);
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(users_)) left.insert(e.path().filename().string());
        // Comparing the full set of names catches both a folder left behind and one removed by
        // mistake, which the count alone would miss.
        std::set<std::string> expected = others;
        if (c.removed == 1) expected.insert(listed);
        EXPECT_EQ(left, expected);
        EXPECT_TRUE(fs::exists(scratch_.path() / "elsewhere" / "x.csv"));
    }
}

TEST_F(RemoteServiceTest, WaitingForABuildAsksTheServerAfterEachPause) {
    // Shared between the test and the tool's closure, so the gate lives as long as either needs
    // it.
    auto gate = std::make_shared<testing_support::Gate>();
    // The fake blocks until the gate opens, which keeps the service busy for as long as the test
    // wants. The build call below returns while the tool still waits; otherwise the test could not
    // go on to release it.
    tools_.add("measured_xgboost", [gate](const std::vector<std::string>&, ToolIO&) { gate->wait(); });
    ASSERT_TRUE(remote_.call(ops::buildXGBModel, "tok-ada", "train.csv", "val.csv", "model.pt"));
    // Cleared so that an isBusy request found afterwards can only come from waitIdle.
    wire_->last_request.clear();
    // True means the service is still busy after the pause, as the gate is closed.
    EXPECT_TRUE(remote_.waitIdle(0.01));
    EXPECT_NE(wire_->last_request.find("<methodName>isBusy</methodName>"), std::string::npos);
    gate->release();
    // After the release the tool needs a moment to end, so this asks again after each pause of
    // 0.01 seconds until the server reports idle. Only then is lastResult sure to show a finished
    // run.
    while (remote_.waitIdle(0.01)) {
    }
    EXPECT_NE(wire_->last_request.find("<methodName>isBusy</methodName>"), std::string::npos);
    EXPECT_TRUE(remote_.lastResult("tok-ada").finished);
}

}  // namespace
}  // namespace vgf::rpcremote

namespace vgf::rpcremote {
namespace {

// Compares the whole list with its order, so a method added, dropped or moved must be changed here
// as well.
TEST(RpcDispatch, RegistersTheOperationsInTheirOrder) {
    EXPECT_EQ(method_names(),
              (std::vector<std::string>{
                  "about", "version", "capacity", "printModel", "modelmeter", "systemmeter",
                  "estimateBuildTime", "estimatePrimingTime", "splittrainval", "buildModel",
                  "buildMEModel", "primeModel", "toPythonPredictor", "getONNXModel",
                  "estimateRigorTime", "rigorRun", "biasmeter", "attributeRank", "isBusy",
                  "buildXGBModel", "get_model_info", "buildSVM", "buildLRModel", "lastResult"}));
}

// Bad arguments are refused before the token is checked, with these exact texts.
TEST(RpcDispatch, BadArgumentsGiveTheseFaultTexts) {
    // Left without init on purpose: a call with bad arguments gets its TypeError even so, and only
    // the well-formed lastResult call at the end gets as far as the missing initialisation.
    rpcserver::ScopedService service;
    // Positions count from 1 with the token first. Types are not converted: the int 1 is no
    // boolean for argument 6 of buildModel. When both arguments of capacity are ints, the fault
    // names argument 2, not the token. A wrong element inside an array is reported under the
    // position of the array, 7 for attributeRank.
    const std::vector<std::pair<std::string, std::string>> cases{
        {xmlrpc::write_call("about", {1}),
         "<class 'TypeError'>:about() takes 0 positional arguments but 1 were given"},
        {xmlrpc::write_call("buildMEModel", {"t", "a", "b"}),
         "<class 'TypeError'>:buildMEModel() takes 4 to 7 positional arguments but 3 were given"},
        {xmlrpc::write_call("capacity", {"t", 7}),
         "<class 'TypeError'>:capacity argument 2 must be a string, not int"},
        {xmlrpc::write_call("capacity", {1, 7}),
         "<class 'TypeError'>:capacity argument 2 must be a string, not int"},
        {xmlrpc::write_call("buildModel", {"t", "a", "b", "c", 1.5, 1}),
         "<class 'TypeError'>:buildModel argument 6 must be a boolean, not int"},
        {xmlrpc::write_call("buildSVM", {"t", "a", "b", "c", "x"}),
         "<class 'TypeError'>:buildSVM argument 5 must be a double, not string"},
        {xmlrpc::write_call("rigorRun", {"t", "m", "c", true}),
         "<class 'TypeError'>:rigor must be a string, not boolean"},
        {xmlrpc::write_call("attributeRank", {"t", "c", false, false, 0, -1, 3}),
         "<class 'TypeError'>:attributeRank argument 7 must be an array, not int"},
        {xmlrpc::write_call("attributeRank", {"t", "c", false, false, 0, -1, xmlrpc::Array{"x"}}),
         "<class 'TypeError'>:attributeRank argument 7 must be an int, not string"},
        {xmlrpc::write_call("lastResult", {"t"}),
         "<class 'RuntimeError'>:the operation service is not initialised"},
    };
    for (const auto& [body, fault] : cases) {
        try {
            xmlrpc::read_response(dispatch(body));
            ADD_FAILURE() << "no fault for " << body;
        } catch (const xmlrpc::Fault& f) {
            // The whole text is compared here, not just its start, so any change of wording shows.
            EXPECT_EQ(f.text(), fault);
        }
    }
}

}  // namespace
}  // namespace vgf::rpcremote
