/*
 * Runs the report tool in-process on small JSON documents and checks its exit status, both output
 * streams and the files it leaves behind. Every test goes through the fixture's helper, which
 * empties the two string streams before calling the tool, so each expectation sees the latest run
 * alone. File names are relative: the tests count on the scratch folder being the working
 * directory. Where a test needs a particular template, it substitutes or removes one before the
 * run.
 */
#include "reporting/generate_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "frame/test_support.h"
#include "reporting/report_test_support.h"

namespace vgf {
namespace {

using report_testing::InFolder;
using report_testing::ReportTest;

// dir_ must stay declared before in_, which is initialised from its path; destruction then runs in
// the reverse order, so in_ goes while the folder object still exists.
class ReportToolTest : public ReportTest {
protected:
    // The default report holds one message and no data meter: enough for the messages template,
    // while full_report would be refused by lacking().
    void SetUp() override {
        ReportTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the tool opens it.
        std::ofstream(dir_.path() / "report.json")
            << R"J({"command": ["iris.csv"], "session": {"messages": ["Defaulted."], "exit_code": 0}})J";
    }
    // The words exclude the program name. Clearing happens at the start of a call, so a test must
    // check out_ and err_ before calling again.
    int tool(const std::vector<std::string>& words) {
        out_.str("");
        err_.str("");
        return generate_report::main(words, out_, err_);
    }
    testing_support::ScratchDir dir_;
    InFolder in_{dir_.path()};
    std::ostringstream out_, err_;
};

TEST_F(ReportToolTest, MissingTemplatesAreNamedAsMissing) {
    substitute("test.txt.jinja", "{% include 'macros.jinja' %}{{ data.command[0] }}");
    // The control run: the same template renders while its include is present, so the later
    // failures come from what was removed.
    ASSERT_EQ(tool({"-i", "report.json", "-t", "test"}), 0) << err_.str();
    // The last newline is the one run() appends to the rendered text; those before "iris.csv" come
    // from the include.
    EXPECT_EQ(out_.str(), "\n\n\niris.csv\n");

    struct Case {
        std::set<std::string> removed;
        std::string id;
    };
    const Case cases[] = {
        {{}, "nosuch"},                       // not in the renderer's table
        {{"test.txt.jinja"}, "test"},         // in the table, its template absent
        {{"macros.jinja"}, "test"},           // a template it includes absent
    };
    for (const auto& c : cases) {
        remove_templates(c.removed);
        // The case that removes the test template must not substitute it again, or its absence
        // would go untested.
        if (!c.removed.count("test.txt.jinja"))
            substitute("test.txt.jinja", "{% include 'macros.jinja' %}{{ data.command[0] }}");
        EXPECT_EQ(tool({"-i", "report.json", "-t", c.id, "-o", "out.txt"}), 1) << c.id;
        EXPECT_EQ(err_.str(), "vgf-report: Template not found: " + c.id + "\n");
        EXPECT_EQ(out_.str(), "");
        // Rendering comes before the write in run(), so a missing template leaves no output file.
        EXPECT_FALSE(std::filesystem::exists("out.txt"));
    }

    // An output that cannot be written is still an output failure.
    remove_templates({});
    // FileNotFoundError also signals a missing template, so run() renders and writes in separate
    // try blocks; here the text renders and the missing folder "no" fails the write.
    EXPECT_EQ(tool({"-i", "report.json", "-t", "messages", "-o", "no/out.txt"}), 1);
    EXPECT_EQ(err_.str().rfind("vgf-report: cannot write the output no/out.txt: FileNotFoundError", 0), 0u)
        << err_.str();
}

// -o replaces the entry at its name by a rename: a planted link is replaced,
// its target (present or not) left alone.
TEST_F(ReportToolTest, OutputReplacesALinkInsteadOfWritingThroughIt) {
    namespace fs = std::filesystem;
    std::ofstream("target.txt") << "keep";
    struct Case {
        const char* link;
        const char* target;
        bool target_exists;
    };
    const Case cases[] = {
        {"planted.txt", "target.txt", true},
        {"dangling.txt", "absent.txt", false},
    };
    for (const auto& c : cases) {
        fs::create_symlink(c.target, c.link);
        EXPECT_EQ(tool({"-i", "report.json", "-t", "messages", "-o", c.link}), 0) << c.link << err_.str();
        // is_symlink looks at the entry itself, whereas exists below follows links.
        EXPECT_FALSE(fs::is_symlink(c.link)) << c.link;
        std::ifstream written(c.link);
        EXPECT_NE(std::string(std::istreambuf_iterator<char>(written), {}).find("Defaulted."), std::string::npos)
            << c.link;
        EXPECT_EQ(fs::exists(c.target), c.target_exists) << c.link;
    }
    std::ifstream target("target.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keep");
}

// A link to a pipe behind /proc/self/fd/N is written through, once, and stays.
TEST_F(ReportToolTest, OutputToAStreamIsWrittenThroughAndKept) {
    namespace fs = std::filesystem;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    fs::create_symlink("/proc/self/fd/" + std::to_string(pipe_fds[1]), "L");
    // Nothing reads the pipe until the tool returns, so the report must fit in the pipe's buffer
    // or the write would block.
    EXPECT_EQ(tool({"-i", "report.json", "-t", "messages", "-o", "L"}), 0) << err_.str();
    ::close(pipe_fds[1]);
    std::string got;
    char buf[4096];
    // The write end is closed by now, so read returns 0 after the last byte; left open, it would
    // keep this loop waiting.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    EXPECT_NE(got.find("Defaulted."), std::string::npos) << got;
    // First and last occurrence coincide only if the text was written once; the check before it
    // rules out both being npos.
    EXPECT_EQ(got.find("Defaulted."), got.rfind("Defaulted."));
    EXPECT_TRUE(fs::is_symlink("L"));
}

// A stored report's texts (a server's, in cloud mode) show their control
// characters escaped on standard output; an output file keeps them.
TEST_F(ReportToolTest, ControlCharactersOfTheReportOnlyEscapedOnStandardOutput) {
    std::ofstream("report.json", std::ios::trunc)
        << R"J({"command": ["iris.csv"], "session": {"messages": ["Bad \u001b]0;X\u0007 reply."], "exit_code": 0}})J";
    EXPECT_EQ(tool({"-i", "report.json", "-t", "messages"}), 0) << err_.str();
    // The doubled backslashes search for the visible text \x1b; the file check below looks for the
    // real control character.
    EXPECT_NE(out_.str().find("Bad \\x1b]0;X\\x07 reply.\n"), std::string::npos) << out_.str();
    EXPECT_EQ(out_.str().find("\x07"), std::string::npos);
    EXPECT_EQ(tool({"-i", "report.json", "-t", "messages", "-o", "m.txt"}), 0) << err_.str();
    EXPECT_NE(testing_support::read_file("m.txt").find("Bad \x1b]0;X\x07 reply.\n"), std::string::npos);
}

// An output that is the input file, by any name, is refused before anything is
// written.
TEST_F(ReportToolTest, OutputOverTheInputIsRefused) {
    namespace fs = std::filesystem;
    auto content = [] {
        std::ifstream in("report.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = content();
    fs::create_symlink("report.json", "alias.json");
    fs::create_hard_link("report.json", "hard.json");
    for (const char* name : {"report.json", "./report.json", "alias.json", "hard.json"}) {
        EXPECT_EQ(tool({"-i", "report.json", "-t", "messages", "-o", name}), 1) << name;
        // The message repeats the output name as given on the command line, not the file it
        // resolves to.
        EXPECT_EQ(err_.str(), std::string("vgf-report: cannot write the output ") + name +
                                  ": it is the input file report.json\n");
        EXPECT_EQ(out_.str(), "");
        EXPECT_EQ(content(), before) << name;
        // A rename over alias.json would have left a regular file here.
        EXPECT_TRUE(fs::is_symlink("alias.json"));
    }
}

// The full report through the tool: a type error prints the error text in
// place of the report and fails; a report without a data meter is refused, and
// a format that does not fit ends the tool with a message; neither prints anything.
TEST_F(ReportToolTest, FullReportFailureRouting) {
    // BEST is a placeholder, so this is not JSON until with_best fills it. The trailing comma lets
    // the block be spliced in before "class_mapping", or left out entirely.
    const std::string data_meter = R"J("data_meter": {"instances": 4, "attributes": 1, "classes": 2,
        "class_balance": [0.5, 0.5], "best_guess": BEST, "capacity_progression": {"error": "Dataset too small"},
        "decision_tree": {"parameters_count": 2}, "neural_network": {"parameters_count": 3},
        "recommendations": {"notes": [], "warnings": []}}, )J";
    auto document = [&](const std::string& meter) {
        return R"J({"command": ["t.csv"], "messages": [], "session": {"messages": [], "warnings": 0,
            "errors": 0, "start_time": 0, "end_time": 61, )J" + meter + R"J("class_mapping": {}}})J";
    };
    auto with_best = [&](const std::string& best) {
        std::string meter = data_meter;
        // find is case-sensitive, so it skips the "best_guess" key and hits the placeholder, whose
        // length is the 4.
        meter.replace(meter.find("BEST"), 4, best);
        return document(meter);
    };
    struct Case {
        const char* what;
        std::string report, probe;
        int status;
        std::string out, err;
    };
    const std::string percent = "{% from 'full_report.txt.jinja' import percent with context %}";
    const Case cases[] = {
        {"a whole report", with_best("0.5"), "", 0, "", ""},
        {"a numeric width for the percent macro", with_best("0.5"), percent + "{{ percent(0.5, '2', 8) }}", 1,
         "error in template test.txt.jinja\n", ""},
        {"a best guess of none", with_best("null"), "", 1, "error in template full_report.txt.jinja\n", ""},
        {"no data meter", document(""), "", 1, "",
         "vgf-report: cannot render the input full.json: it holds no data meter for the template full_report\n"},
        {"a best guess that is a text", with_best("\"half\""), "", 1, "",
         "vgf-report: ValueError: Unknown format code '%' for object of type 'str'\n"},
    };
    for (const auto& c : cases) {
        std::ofstream("full.json") << c.report;
        if (!c.probe.empty()) substitute("test.txt.jinja", c.probe);
        EXPECT_EQ(tool({"-i", "full.json", "-t", c.probe.empty() ? "full_report" : "test"}), c.status) << c.what;
        EXPECT_EQ(err_.str(), c.err) << c.what;
        // Status 0 with an empty expected text marks the whole report, which is checked in parts:
        // 61 seconds between start and end show as 01:01, and a balance of 0.5 as 50.00%.
        if (c.status == 0 && c.out.empty()) {
            const std::string out = out_.str();
            EXPECT_EQ(out.rfind("\n\n\n\n\n\nthis is a full report\n", 0), 0u) << out;
            EXPECT_NE(out.find("\n    Duration:       01:01\n"), std::string::npos) << out;
            EXPECT_NE(out.find("\n    Class Balance:  0:50.00% 1:50.00% \n"), std::string::npos) << out;
            // The expected ending is 20 characters long; with no messages in the document, nothing
            // follows the heading.
            EXPECT_EQ(out.substr(out.size() - 20), "\nMessages\n--------\n\n") << out;
        } else {
            EXPECT_EQ(out_.str(), c.out) << c.what;
        }
    }

    // Written to -o as printed, and still a failure.
    std::ofstream("full.json") << with_best("null");
    // The write succeeds, so err stays empty; the status 1 comes from template_failed alone.
    EXPECT_EQ(tool({"-i", "full.json", "-t", "full_report", "-o", "full.txt"}), 1);
    EXPECT_EQ(err_.str(), "");
    std::ifstream written("full.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "error in template full_report.txt.jinja\n");
}

}  // namespace
}  // namespace vgf
