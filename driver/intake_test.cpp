/*
 * Exercises the intake from input words to chosen columns, comparing results, exit codes, exact
 * messages and the files left on disk. Words pass through process_inputfiles, which downloads,
 * unpacks and joins them into one table; get_csv_file_header reads such a table's first record,
 * and validate_dataset_cols resolves the column options against it. The file tests work in the
 * folder WorkFolderTest sets up, and UrlIntakeTest adds a loopback HTTP server. ending() runs a
 * call and returns the code and message it ended the run with, 0 and "" when it returned normally.
 * The private folder and the interrupt state outlive a single call, so several tests clean them up
 * themselves.
 */
#include "driver/intake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/run_context.h"
#include "driver/intake_test_support.h"
#include "driver/option_checks.h"
#include "frame/interrupt.h"
#include "frame/test_support.h"
#include "pycompat/pytext.h"

namespace vgf::driver {
namespace {

using namespace testing_intake;
using testing_support::read_file;
using Json = nlohmann::ordered_json;

// ---- pieces ----

TEST(IntakeNames, FileNamesFromRepliesAreReducedToSafeBaseNames) {
    // Two reductions are compared in a row: `reply` is what reply_file_name gives, `safe` what
    // safe_base_name makes of that. The first cuts at "/" alone, so "C:\x\t.csv" and ".." pass
    // through it; the second cuts at "\" too and turns ".." into "". In the last case \x01, \x7f
    // and the tab are dropped while the space stays, which gives "a bc.csv".
    const struct {
        std::string disposition, type, reply, safe;
    } cases[] = {
        {"attachment; filename=\"report.csv\"", "", "report.csv", "report.csv"},
        {"attachment; filename=report.csv", "text/csv", "report.csv", "report.csv"},
        {"attachment; filename=\"dir/sub/t.csv\"", "", "t.csv", "t.csv"},
        {"attachment; filename=\"../../x\"", "", "x", "x"},
        {"attachment; filename=\"..\"", "", "..", ""},
        {"attachment; filename=\".syntaria.key\"", "", ".syntaria.key", "syntaria.key"},
        {"attachment; filename=\"a;b.csv\"; size=3", "", "a;b.csv", "a;b.csv"},
        {"attachment; filename=\"C:\\\\x\\\\t.csv\"", "", "C:\\x\\t.csv", "t.csv"},
        {"attachment; filename*=UTF-8''na%C3%AFve%20t.csv", "", "na\xC3\xAFve t.csv", "na\xC3\xAFve t.csv"},
        {"attachment; filename*=iso-8859-1'en'caf%E9.csv", "", "caf\xC3\xA9.csv", "caf\xC3\xA9.csv"},
        {"attachment; filename*0=\"a\"; filename*1=\"b.csv\"", "", "ab.csv", "ab.csv"},
        {"attachment; filename=\"  padded.csv \"", "", "padded.csv", "padded.csv"},
        {"", "text/csv; name=\"typed.csv\"", "typed.csv", "typed.csv"},
        {"attachment", "text/csv; charset=utf-8", "", ""},
        {"", "", "", ""},
        {"attachment; filename=\"a\x01\x7f b\tc.csv\"", "", "a\x01\x7f b\tc.csv", "a bc.csv"},
    };
    // The second function is fed the first one's actual result, so a wrong reply name can fail
    // both checks of a case.
    for (const auto& c : cases) {
        const std::string reply = reply_file_name(c.disposition, c.type);
        EXPECT_EQ(reply, c.reply) << c.disposition << " | " << c.type;
        EXPECT_EQ(safe_base_name(reply), c.safe) << c.disposition;
    }
}

TEST(IntakeNames, GzipTargets) {
    // One suffix is cut, so "t.tar.gz" keeps ".tar". ".gz" has nothing before its last dot and
    // gives an empty name.
    const std::pair<std::string, std::string> cases[] = {
        {"data.csv.gz", "data.csv"}, {"in/t.tar.gz", "t.tar"}, {"dir.old/table.gz", "table"},
        {"/abs/p.csv.gz", "p.csv"},  {".gz", ""},
    };
    for (const auto& [entry, target] : cases) EXPECT_EQ(gunzip_target_name(entry), target) << entry;
}

// ---- local intake ----

class IntakeTest : public WorkFolderTest {};

TEST_F(IntakeTest, LocalFilesAndGzipFiles) {
    write_file("t.csv", "a,b\n1,2\n");
    fs::create_directory("dir");
    write_file("dir/t.csv", "a,b\n3,4\n");
    write_file("dir/u.csv.gz", gzip_bytes("a,b\r\n5,6\r\n"));
    write_file("T.CSV.GZ", "not unpacked");

    // A single plain file is used in place: the path returned is the word itself, not a copy in
    // the private folder.
    EXPECT_EQ(process_inputfiles({"t.csv"}, false), std::make_pair(std::string("t.csv"), std::string("t.csv")));
    EXPECT_EQ(log::get_session_value("input_files"), Json({"t.csv"}));
    // The label is also kept in the run context, where the header checks take the table's name for
    // their messages.
    EXPECT_EQ(DriverContext::current().trainfile, "t.csv");
    EXPECT_EQ(process_inputfiles({"dir/t.csv"}, false).second, "t.csv");

    // Unpacked byte for byte into the run's private folder, under its own name.
    auto [unpacked, label] = process_inputfiles({"dir/u.csv.gz"}, false);
    EXPECT_EQ(label, "u.csv");
    EXPECT_EQ(base_name(unpacked), "u.csv");
    EXPECT_TRUE(unpacked.starts_with(intake_folder() + "/")) << unpacked;
    // A single unpacked table keeps its CRLF line ends; they become "\n" when tables are joined,
    // as the merge below shows.
    EXPECT_EQ(read_file(unpacked), "a,b\r\n5,6\r\n");
    EXPECT_EQ(log::get_session_value("input_files"), Json({"dir/u.csv.gz"}));
    // The suffix test is case-sensitive: this file holds no gzip data, so an attempt to unpack it
    // would have ended the run with 49.
    EXPECT_EQ(process_inputfiles({"T.CSV.GZ"}, false).first, "T.CSV.GZ");

    // The user's file of that name is never touched, nor asked about; two
    // tables of one name each keep their own.
    Spinner::set_verbose_level(1);
    write_file("u.csv", "mine");
    write_file("u.csv.gz", gzip_bytes("a,b\n7,8\n"));
    // Both entries unpack to the base name u.csv. Rows 5,6 and 7,8 in the merged table prove that
    // the second unpacking did not replace the first one's output before the join.
    const std::string merged = process_inputfiles({"dir/u.csv.gz", "u.csv.gz"}, false).first;
    EXPECT_EQ(read_file(merged), "a,b\n5,6\n7,8\n");
    EXPECT_EQ(read_file("u.csv"), "mine");
    // The question would contain this word, as the overwrite test for downloads shows, so its
    // absence means that nothing was asked.
    EXPECT_EQ(console_.str().find("Overwrite"), std::string::npos);

    // Nothing half-written is left behind by a damaged stream.
    write_file("bad.csv.gz", gzip_bytes("a,b\n1,2\n").substr(0, 12));
    // A gzip header takes at least 10 of the 12 bytes kept, so the stream starts correctly and
    // breaks off almost at once.
    EXPECT_EQ(ending([] { process_inputfiles({"bad.csv.gz"}, false); }).code, 49);
    write_file("plain.gz", "a,b\n");
    EXPECT_EQ(ending([] { process_inputfiles({"plain.gz"}, false); }).code, 49);
    // The list is exact: a partial "bad.csv" or "plain" in the work folder would fail it. The
    // u.csv in it is the user's own file written above.
    EXPECT_EQ(work_folder_entries(),
              (std::vector<std::string>{"T.CSV.GZ", "bad.csv.gz", "dir", "plain.gz", "t.csv", "u.csv", "u.csv.gz"}));
    // The unpacked tables go with the private folder.
    remove_intake_folder();
    EXPECT_TRUE(temp_folder_entries().empty());
}

// A gzip input that cannot be unpacked is an input error naming the file and
// the cause, and leaves no partial table in the private folder.
TEST_F(IntakeTest, DamagedGzipInputsEndWith49) {
    // Thousands of rows make the compressed stream long enough for its middle byte, cut at or
    // flipped below, to lie in the data and not in the header or trailer.
    std::string rows = "a,b\n";
    for (int i = 0; i < 5000; ++i) rows += std::to_string(i) + "," + std::to_string(i % 2) + "\n";
    const std::string good = gzip_bytes(rows);
    std::string bad_crc = good;
    // The trailer is the stream's last 8 bytes, four of CRC-32 and then four of length, so size -
    // 6 falls inside the checksum. XOR with a nonzero value is sure to change the byte.
    bad_crc[bad_crc.size() - 6] ^= 0x55;  // the trailer's CRC-32
    std::string bad_data = good;
    bad_data[good.size() / 2] ^= 0x55;
    // The cases are plain text, a cut in the middle of the data, a cut of just the trailer's 4
    // length bytes, and a wrong checksum. The third shows that a stream whose rows are all present
    // still counts as incomplete without its full trailer.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {rows, "Error: Cannot unpack t.csv.gz: it is not a gzip file."},
        {good.substr(0, good.size() / 2), "Error: Cannot unpack t.csv.gz: it ends before the end of its compressed data."},
        {good.substr(0, good.size() - 4), "Error: Cannot unpack t.csv.gz: it ends before the end of its compressed data."},
        {bad_crc, "Error: Cannot unpack t.csv.gz: its compressed data is damaged (incorrect data check)."},
    };
    for (const auto& c : cases) {
        write_file("t.csv.gz", c.bytes);
        Ending e = ending([] { process_inputfiles({"t.csv.gz"}, false); });
        EXPECT_EQ(e.code, as_int(Exit::InputFiles)) << c.message;
        EXPECT_EQ(e.message, c.message);
        const auto& messages = log::get_report_output()["messages"];
        // The error must also be the report's newest message, with the same text and the exit code
        // as its level.
        EXPECT_EQ(messages.back()["blurb"], c.message);
        EXPECT_EQ(messages.back()["level"], 49);
        // Subfolders may stay behind in the private folder; a file there would be a partial table
        // that a later step could take for a whole one.
        for (const auto& entry : fs::recursive_directory_iterator(intake_folder()))
            EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
    // Kept out of the table above because the reason in brackets depends on where the decompressor
    // trips over the flipped byte; the message is therefore compared up to the bracket.
    write_file("t.csv.gz", bad_data);
    Ending e = ending([] { process_inputfiles({"t.csv.gz"}, false); });
    EXPECT_EQ(e.code, 49);
    EXPECT_TRUE(e.message.starts_with("Error: Cannot unpack t.csv.gz: its compressed data is damaged (")) << e.message;
    remove_intake_folder();
    EXPECT_TRUE(temp_folder_entries().empty());
}

TEST_F(IntakeTest, AFolderIsNoTable) {
    write_file("t.csv", "a,b\n1,2\n");
    fs::create_directory("tables");
    // A link to a folder must be refused like the folder itself, so the check has to follow links.
    fs::create_directory_symlink("tables", "link");
    // The name ends in ".gz", so the folder check has to come before any attempt to unpack.
    fs::create_directory("packed.csv.gz");
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"tables"}, "Error: The input tables is a folder, not a table."},
        {{"t.csv", "link"}, "Error: The input link is a folder, not a table."},
        {{"packed.csv.gz"}, "Error: The input packed.csv.gz is a folder, not a table."},
        {{"./"}, "Error: The input ./ is a folder, not a table."},
    };
    // In the second case the folder follows a good table; the message must name the offending
    // word, not the first one.
    for (const auto& c : cases) {
        Ending e = ending([&] { process_inputfiles(c.words, false); });
        EXPECT_EQ(e.code, as_int(Exit::InputIsFolder)) << c.words.back();
        EXPECT_EQ(e.message, c.message);
    }
    // Nothing is removed beforehand here, so the refusal itself must leave the temporary folder
    // empty.
    EXPECT_TRUE(temp_folder_entries().empty());
}

TEST_F(IntakeTest, MissingFileEndsTheRunAfterTheWordsBeforeIt) {
    write_file("a.gz", gzip_bytes("x\n"));
    Ending e = ending([] { process_inputfiles({"a.gz", "nothere.csv", "also-missing"}, false); });
    EXPECT_EQ(e.code, 49);
    // Checking stops at the first missing word: "also-missing" is not mentioned.
    EXPECT_EQ(e.message, "File not found: nothere.csv");
    // The session holds the full word list, including the words that were not reached before the
    // run ended.
    EXPECT_EQ(log::get_session_value("input_files"), Json({"a.gz", "nothere.csv", "also-missing"}));
    EXPECT_FALSE(fs::exists("a"));  // the second pass never ran
}

TEST_F(IntakeTest, SeveralFilesJoinInThePrivateFolder) {
    // Carries the joined table's own name, to show that the join writes to the private folder and
    // leaves this file alone.
    write_file("mergedfiles.csv", "the user's own file\n");
    // The inputs differ in their line ends on purpose: this one ends in a blank line, b.csv mixes
    // CRLF with a blank line and lacks a final newline, and c.csv is packed.
    write_file("a.csv", "x,y\n1,2\n\n");
    write_file("b.csv", "x,y\r\n3,4\r\n\n5,6");
    write_file("c.csv.gz", gzip_bytes("x,y\n7,8\n"));

    auto [inputfile, label] = process_inputfiles({"a.csv", "b.csv", "c.csv.gz"}, false);
    EXPECT_EQ(label, "a.csv et al.");
    EXPECT_EQ(DriverContext::current().trainfile, "a.csv et al.");
    EXPECT_EQ(fs::path(inputfile).filename(), "mergedfiles.csv");
    EXPECT_EQ(fs::path(inputfile).parent_path(), fs::path(intake_folder()));
    EXPECT_EQ(fs::path(intake_folder()).parent_path(), scratch() / "tmp");
    // Mode 0700: the owner has full access, group and others none. The mask leaves out the special
    // bits, which do not matter here.
    EXPECT_EQ(fs::status(intake_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The first header is kept and the later two are dropped, blank lines vanish and CRLF becomes
    // "\n". The "5,6" at the end of b.csv gains a line end; without it the next file's row would
    // run on as "5,67,8".
    EXPECT_EQ(read_file(inputfile), "x,y\n1,2\n3,4\n5,6\n7,8\n");
    EXPECT_EQ(read_file("mergedfiles.csv"), "the user's own file\n");
    // The joined table is registered as a deferred temporary file; the unpacked c.csv is not in
    // that list and goes with the private folder.
    EXPECT_EQ(deferred_temp_files(), std::vector<std::string>{inputfile});

    remove_intake_folder();
    EXPECT_TRUE(temp_folder_entries().empty());
    EXPECT_EQ(read_file("mergedfiles.csv"), "the user's own file\n");

    // Headerless: every first line stays.
    write_file("h1.csv", "1,2\n");
    write_file("h2.csv", "3,4\n");
    // Dropping the later first lines, as with a header, would lose the row 3,4 here.
    EXPECT_EQ(read_file(process_inputfiles({"h1.csv", "h2.csv"}, true).first), "1,2\n3,4\n");

    // VGFDEBUG keeps the folder for a look afterwards.
    ::setenv("VGFDEBUG", "1", 1);
    // The path is taken before the removal because intake_folder() makes a folder on first use;
    // asked afterwards, it could name a new one.
    const std::string kept = intake_folder();
    remove_intake_folder();
    EXPECT_TRUE(fs::exists(kept));
    ::unsetenv("VGFDEBUG");
    // The skipped removal must not forget the folder: once the variable is gone, a second call
    // still finds and deletes it.
    remove_intake_folder();
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(IntakeTest, JoinedFilesMustAgreeOnTheirLayout) {
    write_file("a.csv", "x,y\n1,2\n");
    write_file("b.csv", "y,x\n3,4\n");
    write_file("c.csv", "x,y,z\n3,4,5\n");
    write_file("d.csv", "\"x\",y\n5,6\n");     // the same header, quoted
    write_file("e.csv", "\xEF\xBB\xBFx,y\n7,8\n");  // the same header after a byte-order mark
    write_file("blank.csv", "\nx,y\n9,9\n");    // its header would become data
    write_file("empty.csv", "");

    // Headers are compared as parsed fields, so quotes and a byte-order mark make no difference,
    // but the order of names does. An empty file is accepted after the first place and refused in
    // it, since the first file sets the header. Headerless files need equal column counts alone:
    // a.csv and b.csv both have 2. Code 0 with an empty message means that the join succeeded.
    const struct {
        std::vector<std::string> files;
        bool headerless;
        int code;
        std::string message;
    } cases[] = {
        {{"a.csv", "b.csv"}, false, 49, "Error: The input files a.csv and b.csv have different headers."},
        {{"a.csv", "d.csv", "c.csv"}, false, 49, "Error: The input files a.csv and c.csv have different headers."},
        {{"a.csv", "blank.csv"}, false, 49, "Error: The input files a.csv and blank.csv have different headers."},
        {{"empty.csv", "a.csv"}, false, 49, "Error: The input files empty.csv and a.csv have different headers."},
        {{"a.csv", "c.csv"}, true, 49,
         "Error: The input files a.csv and c.csv have different numbers of columns (2 and 3)."},
        {{"a.csv", "d.csv", "e.csv", "empty.csv"}, false, 0, ""},
        {{"a.csv", "b.csv"}, true, 0, ""},
    };
    // Each file is compared with the first one, not with its neighbour: for a, d, c the message
    // names a.csv and c.csv.
    for (const auto& c : cases) {
        Ending e = ending([&] { process_inputfiles(c.files, c.headerless); });
        EXPECT_EQ(e.code, c.code) << c.files[1];
        EXPECT_EQ(e.message, c.message);
    }
    remove_intake_folder();
}

// ---- URLs ----

class UrlIntakeTest : public WorkFolderTest {
protected:
    void SetUp() override {
        // The base set-up comes first; after it the assertion stops the test at once when the
        // server could not start.
        WorkFolderTest::SetUp();
        ASSERT_TRUE(http.ok());
        http.file("/plain/table.csv", table);
        http.file("/d/t.csv", table);
        http.file("/named", table, {{"Content-Disposition", "attachment; filename=\"dir/report.csv\""}});
        http.file("/hostile", table, {{"Content-Disposition", "attachment; filename=\"../../x\""}});
        http.file("/key", table, {{"Content-Disposition", "attachment; filename=\".syntaria.key\""}});
        http.file("/packed.csv.gz", gzip_bytes(table));
        // The redirect's target has another base name than the path asked for, so the tests can
        // tell which of the two names the local file.
        http.server().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(http.url("/plain/table.csv"));
        });
        // An http reply that leads to another scheme: the limit to http and https has to hold for
        // redirects as well as for the word the user gave.
        http.server().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("ftp://127.0.0.1/table.csv");
        });
        http.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1000 bytes but writes 8 and then gives up, so the client can notice the
            // loss from the announced length.
            res.set_content_provider(1000, "text/csv", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) sink.write("a,b\n1,2\n", 8);
                return false;  // the connection ends before the announced length
            });
        });
    }
    const std::string table = "a,b\n1,2\n3,4\n";
    LoopbackServer http;
};

TEST_F(UrlIntakeTest, DownloadsIntoTheCurrentFolderUnderASafeName) {
    // Without a name in the reply, the file is called after the URL's last component, query
    // included: "/d/t.csv?v=2" becomes "t.csv?v=2". A name in the reply takes precedence over the
    // URL's and is reduced first.
    const struct {
        std::string path, local;
    } cases[] = {
        {"/plain/table.csv", "table.csv"},
        {"/d/t.csv?v=2", "t.csv?v=2"},
        {"/named", "report.csv"},
        {"/hostile", "x"},
        {"/key", "syntaria.key"},
        {"/moved", "moved"},  // named after the URL asked for, not the redirect's
    };
    for (const auto& c : cases) {
        // A file left under this name would bring up the overwrite question; removing a missing
        // one is no error.
        fs::remove(c.local);
        EXPECT_EQ(download_dataset_url(http.url(c.path)), c.local) << c.path;
        EXPECT_EQ(read_file(c.local), table) << c.path;
    }
    // These two checks look for the names as the server sent them: a hidden file in the work
    // folder and a file outside it.
    EXPECT_FALSE(fs::exists(".syntaria.key"));
    EXPECT_FALSE(fs::exists(scratch() / "x"));

    // A .gz download is unpacked like a local one, into the private folder; the download stays.
    auto [inputfile, label] = process_inputfiles({http.url("/packed.csv.gz")}, false);
    // The download lands in the current folder and its unpacked table in the private one, so
    // packed.csv.gz is found here and packed.csv is not.
    EXPECT_TRUE(inputfile.starts_with(intake_folder() + "/")) << inputfile;
    EXPECT_EQ(base_name(inputfile), "packed.csv");
    EXPECT_EQ(label, "packed.csv");
    EXPECT_EQ(read_file(inputfile), table);
    EXPECT_FALSE(fs::exists("packed.csv"));
    EXPECT_TRUE(fs::exists("packed.csv.gz"));
    remove_intake_folder();
    // The session records the URL as the user gave it, not the name of the local file.
    EXPECT_EQ(log::get_session_value("input_files"), Json({http.url("/packed.csv.gz")}));

    // A download that is no gzip is an input error naming the downloaded file.
    http.file("/fake.csv.gz", table);
    Ending e = ending([&] { process_inputfiles({http.url("/fake.csv.gz")}, false); });
    EXPECT_EQ(e.code, 49);
    // Once the transfer has succeeded, errors speak of the local file and no longer of the URL.
    EXPECT_EQ(e.message, "Error: Cannot unpack fake.csv.gz: it is not a gzip file.");
}

TEST_F(UrlIntakeTest, FailuresEndWith49AndNameTheUrl) {
    // The six cases are an error status, a body cut short, a redirect to ftp, two schemes that are
    // not accepted, and a port where no server is expected to listen.
    for (const std::string& url : {http.url("/missing.csv"), http.url("/short"), http.url("/elsewhere"),
                                   std::string("ftp://127.0.0.1/t.csv"), std::string("file:///etc/passwd"),
                                   std::string("http://127.0.0.1:1/t.csv")}) {
        // Starts a fresh log for each URL, so the message read below cannot stem from the round
        // before.
        log_scope_.renew();
        Ending e = ending([&] { process_inputfiles({url}, false); });
        EXPECT_EQ(e.code, 49) << url;
        // For the redirect case too, the URL named is the one the user gave, not the ftp address
        // it led to.
        EXPECT_EQ(e.message, "URL cannot be opened: " + url);
        const Json message = log::get_report_output()["messages"].back();
        EXPECT_NE(message["err"], "None") << url;  // the URL error rides along
    }
    // A failed transfer leaves no file, not even a partial one.
    EXPECT_TRUE(work_folder_entries().empty());
}

// A listening socket on 127.0.0.1 that never accepts: the system completes
// connections into its backlog, and nothing ever answers them.
class SilentListener {
public:
    // Leaves port_ at 0 when a step fails, which ok() reports; a constructor cannot use gtest's
    // ASSERT macros, so the test has to ask.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves the port at 0, which asks the system for a free one;
        // getsockname() then reads back the port chosen.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The order matters and || keeps it: the socket is bound, then listens, then is asked for
        // its port, and the first failure skips the rest.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        // -1 means that no socket was opened. After a failed bind or listen the descriptor is
        // still valid and is closed here.
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor; a copy would close the same number a second time, by when it
    // might belong to another file.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return port_ > 0; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A server that stops answering, before the reply or within its body, ends the
// run like any other failed transfer once the stall time-out has passed.
TEST_F(UrlIntakeTest, StalledServersTimeOutWith49AndNameTheUrl) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    // Shared with the server's thread, which may still be waking when the test ends.
    auto stalled = std::make_shared<testing_support::Gate>();
    http.server().Get("/stall.csv", [stalled](const httplib::Request&, httplib::Response& res) {
        // Promises 1 MiB, sends 8 bytes and then blocks at the gate, so the connection stays open
        // with the body unfinished. The handler holds the gate by shared pointer, which keeps it
        // alive while a server thread still uses it.
        res.set_content_provider(1 << 20, "text/csv", [stalled](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) sink.write("a,b\n1,2\n", 8);
            stalled->wait();
            return false;
        });
    });
    // curl averages the speed over the last few seconds: a limit above the
    // reply's first bytes a second makes the stall count from the start.
    const UrlTimeouts quick{.connect_seconds = 1, .stall_seconds = 1, .stall_bytes_per_second = 1000};
    // The first server gives no reply at all, the second stops within the body; both must end the
    // same way. The system completes the silent listener's connection, so it is the stall limit
    // that applies there, not the connection one.
    for (const std::string& url : {silent.url("/t.csv"), http.url("/stall.csv")}) {
        log_scope_.renew();
        Ending e = ending([&] { download_dataset_url(url, quick); });
        EXPECT_EQ(e.code, 49) << url;
        EXPECT_EQ(e.message, "URL cannot be opened: " + url);
        const Json message = log::get_report_output()["messages"].back();
        // The cause must be the speed limit: a refused or broken connection would give the same
        // code and main message, so those two alone would not prove that the time-out worked.
        EXPECT_NE(message["err"].get<std::string>().find("too slow"), std::string::npos) << message["err"];
    }
    // Opens the gate so that the blocked handler can return before the fixture and its server are
    // taken down.
    stalled->release();
    EXPECT_TRUE(work_folder_entries().empty());
}

TEST_F(UrlIntakeTest, AnExistingFileIsOverwrittenOnlyWithYes) {
    write_file("table.csv", "mine");
    // Nothing has agreed to overwriting at this point, so the download ends as a refusal.
    Ending e = ending([&] { download_dataset_url(http.url("/plain/table.csv")); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.message, "User abort (overwriting output file).");
    // A refusal must leave the old content whole, so the file may not be emptied or replaced
    // before the answer is known.
    EXPECT_EQ(read_file("table.csv"), "mine");

    Spinner::set_verbose_level(1);
    // Stays set for the rest of the test, so the link case below is not held up by a question
    // either.
    Spinner::set_always_yes(true);
    EXPECT_EQ(download_dataset_url(http.url("/plain/table.csv")), "table.csv");
    EXPECT_EQ(read_file("table.csv"), table);
    // The question is still printed when the answer is given in advance, so the console shows what
    // was overwritten.
    EXPECT_NE(console_.str().find("Download from " + http.url("/plain/table.csv") +
                                  " overwrites existing file table.csv. OK? [y/N]"),
              std::string::npos);

    // A link under the name is replaced, never written through.
    write_file(scratch() / "outside.csv", "outside");
    fs::remove("table.csv");
    fs::create_symlink(scratch() / "outside.csv", "table.csv");
    download_dataset_url(http.url("/plain/table.csv"));
    // Opening the existing name for writing would follow the link and overwrite the file outside
    // the work folder. The download must put a new regular file in the link's place.
    EXPECT_EQ(read_file(scratch() / "outside.csv"), "outside");
    EXPECT_FALSE(fs::is_symlink("table.csv"));
}

// Ctrl-C (the flag raised as the signal handler raises it) ends a stalled
// download, an unpacking and the read of a big table with -3, leaving no
// partial file behind.
TEST_F(UrlIntakeTest, CtrlCEndsStalledOrLongIntakeWork) {
    // Shared with the server's thread, which may still be waking when the test ends.
    struct Stall {
        // Atomic because the server's thread sets it while the thread that plays the user polls
        // it.
        std::atomic<bool> sending{false};
        testing_support::Gate gate;
    };
    auto stall = std::make_shared<Stall>();
    http.server().Get("/stall.csv", [stall](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1 << 20, "text/csv", [stall](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) sink.write("a,b\n1,2\n", 8);
            // Set after the first bytes are written and before the wait, so the interrupt comes
            // while the transfer is stalled and not before it has begun.
            stall->sending = true;
            stall->gate.wait();
            return false;
        });
    });
    // 100,000 rows give the unpacking and the table read enough work to notice the flag on the
    // way.
    std::string rows = "a,b\n";
    for (int i = 0; i < 100000; ++i) rows += std::to_string(i) + "," + std::to_string(i % 2) + "\n";
    write_file("big.csv.gz", gzip_bytes(rows));
    // Placed outside the work folder so that the listing checked after each call holds big.csv.gz
    // alone.
    write_file(scratch() / "big.csv", rows);

    interrupt::install();
    // The handler turns the raised flag into a normal run ending, which is how ending() gets to
    // see code -3 and the message.
    interrupt::set_handler([](int) { log::critical(Exit::CtrlC, "CTRL-C: aborting."); });
    const std::function<void()> calls[] = {
        [&] {
            std::thread user([&] {
                // Polls up to 400 times with a 50 ms pause, about 20 seconds, and then raises the
                // flag in any case, so a server that fails to start sending cannot hang the test.
                for (int i = 0; i < 400 && !stall->sending; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                interrupt::raise_flag();
            });
            struct Join {
                // Joins on every way out of the block. The interrupted call leaves through an
                // exception, and destroying a std::thread that is still joinable would end the
                // whole process.
                std::thread& t;
                ~Join() { t.join(); }
            } join{user};
            process_inputfiles({http.url("/stall.csv")}, false);
        },
        [&] {
            // The flag is up before the work starts, so no second thread or timing is needed: the
            // unpacking just has to look at it on its way.
            interrupt::raise_flag();
            process_inputfiles({"big.csv.gz"}, false);
        },
        [&] {
            interrupt::raise_flag();
            Args args;
            // Reads the plain table directly, so this case covers the scan of the rows without any
            // download or unpacking before it.
            calculate_algorithm_type(args, false, (scratch() / "big.csv").string(), 1);
        },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        Ending e = ending(calls[i]);
        EXPECT_EQ(e.code, -3) << i;
        EXPECT_EQ(e.message, "CTRL-C: aborting.");
        // A partial stall.csv, or an unpacked big.csv in the work folder, would show up as an
        // extra entry.
        EXPECT_EQ(work_folder_entries(), std::vector<std::string>{"big.csv.gz"}) << i;
    }
    // Releases the server's thread first, then restores the process-wide handler and flag; left as
    // they are, they could end a later test with -3.
    stall->gate.release();
    interrupt::reset_handler();
    interrupt::clear();
}

TEST_F(UrlIntakeTest, UrlThenMissingFile) {
    // Words are handled in order: the URL is already downloaded when gone.csv turns out to be
    // missing, and the finished download stays. Unpacking differs, as it waits until every word
    // has been checked.
    Ending e = ending([&] { process_inputfiles({http.url("/plain/table.csv"), "gone.csv"}, false); });
    EXPECT_EQ(e.code, 49);
    EXPECT_EQ(e.message, "File not found: gone.csv");
    EXPECT_EQ(read_file("table.csv"), table);
}

// ---- header ----

class HeaderTest : public WorkFolderTest {};

TEST_F(HeaderTest, FirstRecordOfTheTable) {
    // Quoted fields may hold commas, line breaks and doubled quotes, and a lone "\r" ends a record
    // too. Blanks around a name are part of it: " a " stays as it is. A headerless row of five
    // fields gives the numbers 0 to 4, whatever the fields say. The invalid byte in the last case
    // stands in the second record and does no harm.
    const struct {
        std::string bytes;
        bool headerless;
        Header header;
    } cases[] = {
        {"a,b,c\n1,2,3\n", false, {"a", "b", "c"}},
        {"a,\"b,c\",d\r\n1,2,3\r\n", false, {"a", "b,c", "d"}},
        {" a , b\rx,y", false, {" a ", " b"}},
        {"\"multi\nline\",\"say \"\"hi\"\"\"\n", false, {"multi\nline", "say \"hi\""}},
        {"\xEF\xBB\xBFid,t\n", false, {"id", "t"}},  // a byte-order mark is no part of the name
        {"\xEF\xBB\xBF\"id\",t\n", false, {"id", "t"}},  // nor of a quoted one
        {"5,6,7,8,9\n", true, {0, 1, 2, 3, 4}},
        {"x,y\n\xE9,1\n", false, {"x", "y"}},  // only the first record is read
    };
    for (const auto& c : cases) {
        write_file("t.csv", c.bytes);
        EXPECT_EQ(get_csv_file_header("t.csv", c.headerless), c.header) << c.bytes;
    }

    // In UTF-8, \xE9 announces a character of three bytes, but a comma follows, so decoding the
    // first record fails.
    write_file("latin1.csv", "caf\xE9,t\n1,2\n");
    Ending e = ending([] { get_csv_file_header("latin1.csv", false); });
    EXPECT_EQ(e.code, 54);
    // The main message is bare; the decoding error itself goes into the report's "err" field,
    // which is checked next.
    EXPECT_EQ(e.message, "ValueError: ");
    EXPECT_NE(log::get_report_output()["messages"].back()["err"].get<std::string>().find("utf-8"),
              std::string::npos);

    write_file("empty.csv", "");
    // Headerless tables need a record as well, since the column count comes from the first one.
    EXPECT_EQ(ending([] { get_csv_file_header("empty.csv", true); }).code, 49);
    write_file("blank.csv", "\n1,2\n");
    // A blank first line is not skipped in search of a header: the row 1,2 below it must not
    // become the column names.
    EXPECT_EQ(ending([] { get_csv_file_header("blank.csv", false); }).code, 49);
    // A missing file reaches the caller as an exception here, not as a run ending with a code.
    EXPECT_THROW(get_csv_file_header("nothere.csv", false), FileNotFoundError);
}

// A table of one column holds nothing to learn from; its first row tells
// when it was written with another separator.
TEST_F(HeaderTest, ATableOfOneColumnIsRefused) {
    // The part all the messages share; `said` holds the hint that follows when the row suggests
    // another separator.
    const std::string single = "Error: The table t.csv has a single column: it holds no feature column to learn the "
                               "target from.";
    // The hint depends on what the single field holds: semicolons or tabs bring it up, with or
    // without a header. A quoted "a,b" is one field with a comma inside; it is refused too, but
    // without a hint.
    const struct {
        std::string bytes;
        bool headerless;
        std::string said;
    } cases[] = {
        {"species\nsetosa\n", false, ""},
        {"a;b;c;species\n1;2;3;setosa\n", false,
         " Its first row holds semicolons: the table seems to be separated by semicolons, while veltrane reads "
         "tables separated by commas."},
        {"a\tb\n1\t2\n", false,
         " Its first row holds tabs: the table seems to be separated by tabs, while veltrane reads tables "
         "separated by commas."},
        {"1;2\n3;4\n", true,
         " Its first row holds semicolons: the table seems to be separated by semicolons, while veltrane reads "
         "tables separated by commas."},
        {"\"a,b\"\n1\n", false, ""},
    };
    for (const auto& c : cases) {
        write_file("t.csv", c.bytes);
        Ending e = ending([&] { get_csv_file_header("t.csv", c.headerless); });
        EXPECT_EQ(e.code, as_int(Exit::NoFeatureColumn)) << c.bytes;
        EXPECT_EQ(e.message, single + c.said) << c.bytes;
    }
}

// Columns are found by name: a repeated name (blank ones too) would have the
// predictor read another column than the one measured.
TEST_F(HeaderTest, RepeatedColumnNamesAreRefused) {
    // Positions count from 1 and every occurrence is listed. With two repeated names, the one that
    // starts further left is reported: x,y,y,x names x (1 and 4), not y. The byte-order mark is a
    // string literal of its own because the "a" after it is a hex digit and would be read into the
    // \xBF escape.
    const struct {
        std::string bytes, message;
    } cases[] = {
        {"a,a,c,d,species\n", "The column name \"a\" appears more than once in the header of t.csv (columns 1 and 2)."},
        {"w,,,z,species\n", "The column name \"\" appears more than once in the header of t.csv (columns 2 and 3)."},
        {",,,,species\n", "The column name \"\" appears more than once in the header of t.csv (columns 1, 2, 3 and 4)."},
        {"\xEF\xBB\xBF" "a,b,a\n", "The column name \"a\" appears more than once in the header of t.csv (columns 1 and 3)."},
        {"x,y,y,x\n", "The column name \"x\" appears more than once in the header of t.csv (columns 1 and 4)."},
    };
    for (const auto& c : cases) {
        // The data row always has five fields, more than some of these headers; that does not
        // matter, since just the first record is looked at.
        write_file("t.csv", c.bytes + "1,2,3,4,5\n");
        Ending e = ending([] { get_csv_file_header("t.csv", false); });
        EXPECT_EQ(e.code, as_int(Exit::DuplicateColumnName)) << c.bytes;
        EXPECT_EQ(e.message, "Error: " + c.message);
        // Headerless, the same first row is data.
        EXPECT_EQ(ending([] { get_csv_file_header("t.csv", true); }).code, 0);
    }
    // The run's data set label names the table.
    write_file("t.csv", "a,A,a\n");
    // Names are compared with their case, so "A" is a different column from "a" and the repeat is
    // at 1 and 3. The message has to say iris.csv although the file read is t.csv.
    DriverContext::current().trainfile = "iris.csv";
    EXPECT_EQ(ending([] { get_csv_file_header("t.csv", false); }).message,
              "Error: The column name \"a\" appears more than once in the header of iris.csv (columns 1 and 3).");
}

// ---- columns ----

TEST(ColumnResolution, TargetIgnoreAndUseColumns) {
    // This test has no fixture, so it sets up the log that run endings write to by itself.
    testing_support::LogScope log_scope;
    const Header abcd{"a", "b", "c", "d"};
    const Header five{0, 1, 2, 3, 4};
    const Header four{0, 1, 2, 3};
    using Names = std::vector<std::string>;
    // With a use list and rank -1, the columns neither listed nor the target come back as ignored:
    // "a,c" with target d gives b. With rank 0 or 2 the ignore list holds only what was given.
    // Headerless entries are normalised: in " 1,+2,-2" on five columns the blank and the plus sign
    // drop out and -2 becomes 5 - 2 = 3. A name that occurs twice in the header resolves to its
    // first column.
    const struct {
        bool headerless;
        std::string target, ignore, use;
        int64_t rank;
        Header header;
        std::string want_target;
        int64_t want_column;
        Names want_ignore;
    } accepted[] = {
        {true, "", "", "", -1, five, "4", 4, {}},
        {false, "b", "", "", -1, {"a", "b", "c"}, "b", 1, {}},
        {false, "x", "", "", -1, {"x", "x", "y"}, "x", 0, {}},
        {false, " a ", "", "", -1, {" a ", "b"}, " a ", 0, {}},
        // A headerless entry becomes the position it names, counted from the end when negative.
        {true, "", "-2", "", -1, five, "4", 4, {"3"}},
        {true, "4", "-5", "", -1, five, "4", 4, {"0"}},
        {true, "4", " 1,+2,-2", "", -1, five, "4", 4, {"1", "2", "3"}},
        {false, "", "a,b", "", -1, abcd, "d", 3, {"a", "b"}},
        {false, "d", "", "a,c", -1, abcd, "d", 3, {"b"}},
        {false, "d", "", "a,c", 0, abcd, "d", 3, {}},
        {false, "d", "a", "a,c", 2, abcd, "d", 3, {"a"}},
        {true, "", "", "0", -1, four, "3", 3, {"1", "2"}},
        // A headerless index reads alike in every option: "04" is 4, and -1 the last column.
        {true, "", "", "00, 1", -1, four, "3", 3, {"2"}},
        {true, "", "", "-4", -1, four, "3", 3, {"1", "2"}},
        {true, "04", "", "", -1, five, "4", 4, {}},
        {true, "-1", "01", "", -1, five, "4", 4, {"1"}},
        {true, "2", "", "", -1, five, "2", 2, {}},
    };
    for (const auto& c : accepted) {
        ColumnChoice r = validate_dataset_cols(c.headerless, c.target, c.ignore, c.use, c.rank, c.header);
        EXPECT_EQ(r.target, c.want_target) << c.target << "|" << c.ignore << "|" << c.use;
        EXPECT_EQ(r.target_column, c.want_column) << c.target << "|" << c.ignore << "|" << c.use;
        EXPECT_EQ(r.ignore_columns_list, c.want_ignore) << c.target << "|" << c.ignore << "|" << c.use;
    }
    // The use list comes back normalised as well: "00" and "+2" become "0" and "2", so later steps
    // can compare them with the header's own numbers.
    EXPECT_EQ(validate_dataset_cols(true, "", "", "00,+2", -1, four).use_columns_list, (Names{"0", "2"}));

    // Several rows fix the order of the checks. Ignore entries are looked up before use entries,
    // an unknown use entry is reported before a repeated one ("a,q,a" ends with 58), and a repeat
    // before the target: "-1,3,-2" on five columns holds the target 4 as well, but ends with 49.
    // Indices too large for 64 bits count as out of bounds like any other. Target messages quote
    // the list as typed ('03'), while the target itself appears as its position (3).
    const struct {
        bool headerless;
        std::string target, ignore, use;
        Header header;
        int code;
        std::string message;
    } refused[] = {
        {false, "1", "", "", {"a", "b", "c"}, 50, "The specified target 1 could not be found in header."},
        {true, "5", "", "", five, 50,
         "The file is headerless and the specified target column index 5 does not exist (valid indices are [0, ..., 4])."},
        {true, "-6", "", "", five, 50,
         "The file is headerless and the specified target column index -6 does not exist (valid indices are [0, ..., 4])."},
        {true, "", "5", "", five, 100, "A provided ignore columns index is out of bounds"},
        {true, "", "-6", "", five, 100, "A provided ignore columns index is out of bounds"},
        {true, "", "-99999999999999999999", "", five, 100, "A provided ignore columns index is out of bounds"},
        {true, "", "99999999999999999999", "", five, 100, "A provided ignore columns index is out of bounds"},
        {false, "", "a,q", "", abcd, 100, "ignore column q not found in csv header."},
        {false, "", "a,b,c", "", abcd, 51, "Error: Cannot ignore all features. Header length: 4, Number of Ignored Columns: 3"},
        // A column named twice, by name or (headerless) by index, however written.
        {false, "", "a,a", "", abcd, 49, "Error: The column \"a\" is named more than once in -ignorecolumns (entries 1 and 2)."},
        {false, "", "b,a,b", "", abcd, 49, "Error: The column \"b\" is named more than once in -ignorecolumns (entries 1 and 3)."},
        {false, "d", "", "c,a,c,c", abcd, 49, "Error: The column \"c\" is named more than once in -usecolumns (entries 1, 3 and 4)."},
        {true, "", "1, 01", "", five, 49, "Error: The column 1 is named more than once in -ignorecolumns (entries 1 and 2)."},
        {true, "4", "0,-5", "", five, 49, "Error: The column 0 is named more than once in -ignorecolumns (entries 1 and 2)."},
        {true, "4", "-1,3,-2", "", five, 49, "Error: The column 3 is named more than once in -ignorecolumns (entries 2 and 3)."},
        {true, "", "", "2,+2", four, 49, "Error: The column 2 is named more than once in -usecolumns (entries 1 and 2)."},
        {false, "", "", "a,q,a", abcd, 58, "Error: Feature q is not in the header."},
        {false, "", "", "a,q", abcd, 58, "Error: Feature q is not in the header."},
        {true, "", "", "4", four, 58, "Error: Feature 4 is not in the header."},
        {true, "", "", "one", four, 58, "Error: Feature one is not in the header."},
        {true, "", "", "0,-4", four, 49, "Error: The column 0 is named more than once in -usecolumns (entries 1 and 2)."},
        {true, "", "", "-5", four, 58, "Error: Feature -5 is not in the header."},
        // The target is never a feature, named or taken by default.
        {false, "", "", "a,d", abcd, 54, "The target d cannot be in the set of columns to use as features ['a', 'd']."},
        {true, "", "", "1,03", four, 54, "The target 3 cannot be in the set of columns to use as features ['1', '03']."},
        {true, "3", "", "-1", four, 54, "The target 3 cannot be in the set of columns to use as features ['-1']."},
        {false, "", "b,d", "", abcd, 54, "The target d cannot be in the set of columns to ignore ['b', 'd']."},
        {true, "", "-1", "", five, 54, "The target 4 cannot be in the set of columns to ignore ['-1']."},
        {false, "b", "q", "q", abcd, 100, "ignore column q not found in csv header."},  // first check wins
    };
    for (const auto& c : refused) {
        // The rank is -1 throughout, so these refusals are checked without an attribute ranking
        // requested by a higher value.
        Ending e = ending([&] { validate_dataset_cols(c.headerless, c.target, c.ignore, c.use, -1, c.header); });
        EXPECT_EQ(e.code, c.code) << c.message;
        // The text matters as much as the code: 100 stands for an unknown name and for an index
        // out of bounds, and 54 for a target found in either list.
        EXPECT_EQ(e.message, c.message);
    }
}

}  // namespace
}  // namespace vgf::driver
