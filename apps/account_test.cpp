// The account commands and the login of every run, as a user sees them: the
// in-process service when no server is named, vgf-accountd over TLS on
// loopback otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/tls_test_support.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = vgf::testing_support;

const char* const kEmail = "ada@example.org";
const char* const kPassword = "Tr0ub4dor&3-horse";
const char* const kKeyFile = ".syntaria.key";

class AccountTest : public ::testing::Test {
protected:
    // One PKI and one password digest serve the whole suite.
    static void SetUpTestSuite() {
        pki_ = new ts::TestPki();
        const ts::ProgramRun md5 =
            ts::run_program({"/usr/bin/python3", "-c",
                             "import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())",
                             kPassword});
        digest_ = md5.status == 0 ? md5.out.substr(0, 32) : "";
        digest_error_ = md5.err;
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(pki_->ok()) << pki_->error();
        ASSERT_EQ(digest_.size(), 32u) << digest_error_;
        fs::create_directories(home_);
        fs::create_directories(tmp_);
        fs::create_directories(work_ / "data");
        fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", work_ / "data" / "iris.csv");
        std::ofstream(scratch_.path() / "users.txt") << kEmail << " " << digest_ << "\n";
    }

    // Starts vgf-accountd serving the PKI's certificate `cert`; the demo account
    // is refused, so an accepted run logged in with the user's key.
    std::unique_ptr<ts::AccountdProcess> start_service(const std::string& cert = "server") {
        auto service = std::make_unique<ts::AccountdProcess>(
            VGF_ACCOUNTD_BIN,
            std::vector<std::string>{"--cert", pki_->path(cert + ".pem"), "--key",
                                     pki_->path(cert + ".key"), "--users",
                                     (scratch_.path() / "users.txt").string(), "--no-demo",
                                     "--datadir", tmp_.string()},
            (scratch_.path() / "accountd.err").string());
        EXPECT_GT(service->port(), 0) << ts::read_file(scratch_.path() / "accountd.err");
        return service;
    }

    // Runs veltrane in the work folder with a home folder of its own, the test
    // CA trusted, debug logging on unless told otherwise and `input` to read;
    // keeps every output for the secrets sweep.
    ts::ProgramRun veltrane(std::vector<std::string> words, int port = 0, bool debug = true,
                            const std::string& input = "") {
        if (port > 0) {
            words.insert(words.end(), {"-server", "127.0.0.1", "-port", std::to_string(port)});
        }
        const std::string report = "r" + std::to_string(runs_++) + ".json";
        words.insert(words.end(), {"-json", report});
        words.insert(words.begin(), VELTRANE_BIN);
        // No terminal of its own: the prompts read `input`.
        if (!input.empty()) words.insert(words.begin(), {"setsid", "--wait"});
        ts::EnvChanges env{{"HOME", home_.string()},
                           {"SSL_CERT_FILE", pki_->path("ca.pem")},
                           {"TMPDIR", tmp_.string()}};
        if (debug) env.emplace_back("VGFDEBUG", "DEBUG");
        if (cloud_) env.emplace_back("VGF_CLOUD", "1");
        ts::ProgramRun r = ts::run_program(words, work_.string(), input, env);
        seen_ += r.out + r.err + ts::read_file(work_ / report);
        return r;
    }

    std::string report(int run) { return ts::read_file(work_ / ("r" + std::to_string(run) + ".json")); }

    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    static ts::TestPki* pki_;
    static std::string digest_, digest_error_;
    ts::ScratchDir scratch_{"vgf_account_"};
    const fs::path work_ = scratch_.path() / "work";
    const fs::path home_ = scratch_.path() / "home";
    const fs::path tmp_ = scratch_.path() / "tmp";
    std::string seen_;  // every console output, log and report of the test's runs
    int runs_ = 0;
    bool cloud_ = false;  // runs without the local backend
};

ts::TestPki* AccountTest::pki_ = nullptr;
std::string AccountTest::digest_, AccountTest::digest_error_;

TEST_F(AccountTest, OfflineRunLogsInAsTheDemoUserAndWritesNoKey) {
    const std::vector<std::string> words{"data/iris.csv", "-target", "species", "-measureonly"};
    ts::ProgramRun r = veltrane(words);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("GET /v0/ping -> 200"), std::string::npos) << r.err;

    // Debug runs keep their working folder; ordinary ones leave nothing behind.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    r = veltrane(words, 0, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the run left files in its temporary folder";
    EXPECT_TRUE(fs::is_empty(home_));
    EXPECT_FALSE(fs::exists(work_ / kKeyFile));
}

// A local run needs no account of its own: a key file that holds no key, in
// the work folder or at home, is named and passed over, kept and never shown.
TEST_F(AccountTest, ALocalRunPassesOverAKeyFileThatHoldsNoKey) {
    const struct {
        fs::path file;
        std::string name;  // as the warning names it
        std::string text;
    } cases[] = {
        {work_ / kKeyFile, kKeyFile, std::string("\x8e\xff\x00\x01 SECRETX \xc3", 13)},
        {home_ / kKeyFile, (home_ / kKeyFile).string(), std::string("\x8e\xff\x00\x01 SECRETX \xc3", 13)},
        {work_ / kKeyFile, kKeyFile, "not a key SECRETX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.text);
        fs::remove(work_ / kKeyFile);
        fs::remove(home_ / kKeyFile);
        std::ofstream(c.file, std::ios::binary) << c.text;
        const ts::ProgramRun r = veltrane({"data/iris.csv", "-target", "species", "-measureonly"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(report(runs_ - 1).find("The key file " + c.name + " holds no key; it was ignored."),
                  std::string::npos)
            << report(runs_ - 1);
        EXPECT_EQ(ts::read_file(c.file), c.text);
    }
    EXPECT_EQ(seen_.find("SECRETX"), std::string::npos) << "a key file's content was shown";
}

// A FIFO in a key file's place is refused without waiting for a writer; as a
// key file that cannot be read, it leaves a run that cannot ask for a login
// at the login failure, naming the file.
TEST_F(AccountTest, AFifoForAKeyFileIsRefusedAndNamed) {
    for (const fs::path& folder : {work_, home_}) {
        SCOPED_TRACE(folder.string());
        const fs::path fifo = folder / kKeyFile;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const ts::ProgramRun r = veltrane({"data/iris.csv", "-target", "species", "-measureonly"});
        EXPECT_EQ(r.status, 38) << r.out << r.err;
        const std::string name = folder == work_ ? std::string(kKeyFile) : fifo.string();
        EXPECT_NE(r.out.find("Error: The key file " + name + " cannot be read: it is a FIFO, not a regular file."),
                  std::string::npos)
            << r.out;
        fs::remove(fifo);
    }
}

TEST_F(AccountTest, LoginKeyLoginAndLogoutOverTls) {
    auto service = start_service();
    const int port = service->port();

    ts::ProgramRun r = veltrane({"LOGIN", kEmail, kPassword}, port);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const fs::path& key : {work_ / kKeyFile, home_ / kKeyFile}) {
        ASSERT_TRUE(fs::exists(key)) << key;
        EXPECT_EQ(mode_of(key), 0600u) << key;
    }
    const std::string key_text = ts::read_file(work_ / kKeyFile);
    const std::string token = vgf::pyjson::loads(key_text)["token"].get<std::string>();
    EXPECT_FALSE(token.empty());

    // The demo account is refused: this run can only have used the key.
    r = veltrane({"data/iris.csv", "-target", "species", "-measureonly"}, port);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    r = veltrane({"LOGOUT"}, port);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(work_ / kKeyFile));
    EXPECT_FALSE(fs::exists(home_ / kKeyFile));

    // Refused: 38 and the reason in the report.
    r = veltrane({"LOGIN", kEmail, "not-the-password"}, port);
    EXPECT_EQ(r.status, 38) << r.out << r.err;
    EXPECT_NE(report(3).find("The login was refused: the e-mail or the password is wrong."), std::string::npos)
        << report(3);
    EXPECT_FALSE(fs::exists(work_ / kKeyFile));

    // No secret in any output, log or report of these runs.
    for (const std::string& secret : {std::string(kPassword), digest_, token, key_text}) {
        EXPECT_EQ(seen_.find(secret), std::string::npos) << "a secret was shown: " << secret;
    }
}

TEST_F(AccountTest, UntrustedCertificateFails) {
    auto service = start_service("stranger");
    const ts::ProgramRun r = veltrane({"LOGIN", kEmail, kPassword}, service->port());
    EXPECT_EQ(r.status, 38) << r.out << r.err;
    EXPECT_FALSE(fs::exists(work_ / kKeyFile));
    EXPECT_EQ(seen_.find(kPassword), std::string::npos);
}

// A password change ends 0 only when the service made it: each refusal ends 42
// with its reason on one line, and the password is the one it was.
TEST_F(AccountTest, OnlyAPasswordChangeThatWasMadeEndsZero) {
    cloud_ = true;
    const std::string fresh = "N3w-Pa55word!zq";
    auto change = [&](int port, const std::string& old) {
        return veltrane({"CHPASSWD"}, port, false, old + "\n" + fresh + "\n" + fresh + "\n");
    };
    auto said_once = [](const ts::ProgramRun& r, const std::string& line) {
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find(line), std::string::npos) << line << " not in:\n" << all;
        EXPECT_EQ(all.find(line), all.rfind(line)) << all;
        for (const char* wrong : {"Password changed.", "Traceback", "Could not access server"})
            EXPECT_EQ(all.find(wrong), std::string::npos) << wrong << " in:\n" << all;
    };

    // Each refusal the service gives, from a stand-in that logs anyone in.
    struct Case {
        int status;
        std::string reason;  // the service's error text, "" for none
        std::string line;
    };
    const Case cases[] = {
        {400, "old password does not match",
         "Error: Old password provided did not match database. Did not change anything."},
        {401, "not authorised", "Error: The password was not changed: not authorised."},
        {409, "the password was changed meanwhile; it was not changed again",
         "Error: The password was not changed: the password was changed meanwhile; it was not changed again."},
        {429, "too many failed logins; try again in 4 s",
         "Error: The password was not changed: too many failed logins; try again in 4 s."},
        {503, "the users file is locked by someone else; try again in 5 s",
         "Error: The password was not changed: the users file is locked by someone else; try again in 5 s."},
    };
    {
        ts::HttpsServer standin(*pki_, "server");
        const Case* now = nullptr;
        standin.server().Get("/v0/login", [&](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_header("oldmd5")) {
                res.set_content(R"({"userid": "u1", "token": "tok-u1"})", "application/json");
                return;
            }
            res.status = now->status;
            if (!now->reason.empty()) res.set_content(R"({"error": ")" + now->reason + R"("})", "application/json");
            if (now->status == 429 || now->status == 503) res.set_header("Retry-After", "5");
        });
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            now = &c;
            const ts::ProgramRun r = veltrane({"CHPASSWD"}, standin.port(), false,
                                              std::string(kEmail) + "\n" + kPassword + "\n" + kPassword +
                                                  "\n" + fresh + "\n" + fresh + "\n");
            EXPECT_EQ(r.status, 42) << r.out << r.err;
            said_once(r, c.line);
        }
    }

    // The account service itself: a wrong old password, then the change.
    auto service = start_service();
    const int port = service->port();
    ts::ProgramRun r = veltrane({"LOGIN", kEmail, kPassword}, port);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = change(port, "not-the-password");
    EXPECT_EQ(r.status, 42) << r.out << r.err;
    said_once(r, "Error: Old password provided did not match database. Did not change anything.");
    r = change(port, kPassword);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Password changed."), std::string::npos) << r.out << r.err;
    r = veltrane({"LOGIN", kEmail, fresh}, port);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& secret : {std::string(kPassword), fresh, digest_})
        EXPECT_EQ(seen_.find(secret), std::string::npos) << "a secret was shown: " << secret;
}

// A server that takes connections and never says a word: the login gives up.
// A suite of its own, so that its wait runs beside the others.
class AccountTimeoutTest : public AccountTest {};

TEST_F(AccountTimeoutTest, SilentServerTimesOut) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const ts::ProgramRun r = veltrane({"LOGIN", kEmail, kPassword}, ntohs(addr.sin_port));
    ::close(fd);
    EXPECT_EQ(r.status, 38) << r.out << r.err;
    EXPECT_EQ(seen_.find(kPassword), std::string::npos);
}

}  // namespace
