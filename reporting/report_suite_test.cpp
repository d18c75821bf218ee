// Stored report documents of a test-data folder rendered beside themselves as
// text and HTML reports, with an index page of each kind; and the loader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frame/test_support.h"
#include "reporting/context.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_text;

// Each test works inside its own scratch folder, where the relative paths used here resolve. SetUp
// enters it and creates the target tree, add_fixtures and write_text fill the tree, and render_all
// loads every report found there, renders session documents and writes the index page. render_all
// returns its first problem as text, or nullopt, so tests compare the result directly. The last
// test checks the loader alone, including a read through a redirected descriptor 0.
const std::string kTarget = "test/data/target";

// Goes into a folder and back out when it ends.
class InFolder {
public:
    // old_ is initialized before the constructor body changes the folder, so it holds the folder
    // to return to.
    explicit InFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Files whose names end with `filter`, at any depth, in code-point order.
void gather(const std::string& dir, std::vector<std::string>& out, const std::string& filter = "report.json") {
    // Recursive calls append to the same list. The suffix test accepts old_report.json as well as
    // report.json, but not report.json.bak or notes.json.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const std::string path = dir + "/" + name;
        if (entry.is_regular_file()) {
            if (name.ends_with(filter)) out.push_back(path);
        } else if (entry.is_directory()) {
            gather(path, out, filter);
        }
    }
}

// Directory iteration has no specified order, so sorting the paths fixes which failure comes first
// and how the index lines are ordered.
std::vector<std::string> gather(const std::string& dir) {
    std::vector<std::string> files;
    gather(dir, files);
    std::sort(files.begin(), files.end());
    return files;
}

// Renders every document below test/data/target beside itself and writes the
// index page; the first failure, or none. No document at all is a failure.
std::optional<std::string> render_all(bool html) {
    const std::string index = html ? "test/data/report_html_index.html" : "test/data/report_txt_index.html";
    std::ofstream page(index);
    page << (html ? "<!DOCTYPE html><html><body><h1>functional test HTML reports generated</h1>"
                    "<a href='report_txt_index.html' >TXT Reports</a> <dl>"
                  : "<!DOCTYPE html><html><body><h1>functional test TXT reports generated</h1>"
                    "<a href='report_html_index.html' >HTML Reports</a> <dl>")
         << "\n";
    const std::vector<std::string> files = gather(kTarget);
    Reporting r;
    for (const std::string& f : files) {
        auto [data_source, data] = Reporting::load_data(f);
        // A null or unparsable file has no document and ends here, while one with an empty session
        // keeps its document and is reported as "unknown" by the next line.
        if (!data) return f + ": no document";
        if (data_source == "unknown" || data_source == "error") return f + ": " + data_source;
        if (data_source == "zenvolt") {
            // Only the last extension changes: test/data/target/a/report.json gives
            // test/data/target/a/report.html.
            const std::string output_file = fs::path(f).replace_extension(html ? ".html" : ".txt").string();
            if (html)
                r.print_html_report(&*data, output_file);
            else
                r.print_standard_report(&*data, output_file);
            // The page lies in test/data while the paths start at the working folder, two levels
            // up, hence the ../../ before both links.
            page << "<dt><a href='../../" << output_file << "' target='_new'>" << output_file
                 << "</a></dt><dd><a href='../../" << f << "' target='_new'>" << f << "</a></dd>\n";
        } else {
            // No output path is passed, so predictor output adds neither a rendered file nor an
            // index line.
            r.print_basic(&*data);
        }
    }
    page << "</dl></body></html>\n";
    // Tested after the page is finished, so an empty folder still leaves a page of two lines, the
    // head and the closing line.
    if (files.empty()) return "no report documents below " + kTarget;
    return std::nullopt;
}

// A file that cannot be opened gives an empty list, because getline fails at once.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ReportSuiteTest : public ::testing::Test {
protected:
    reporting::ReportingContext context_;  // a fresh renderer for this test
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        in_.emplace(dir_.path());
        fs::create_directories(kTarget);
        Reporting::set_verbosity_level(0);
    }
    void TearDown() override {
        in_.reset();
    }
    // The session reports of the fixture folder, one per sub-folder.
    std::vector<std::string> add_fixtures() {
        std::vector<std::string> names;
        // VGF_SOURCE_DIR must be a string literal, as it is joined to the next one at compile
        // time, and an absolute path, as the working folder is already the scratch folder.
        for (const auto& e : fs::directory_iterator(VGF_SOURCE_DIR "/reporting/testdata/html_report")) {
            // Only session reports: a document with an empty session is not one.
            if (e.path().extension() != ".json" || Reporting::load_data(e.path().string()).first != "zenvolt")
                continue;
            // A fixture sample.json is copied to test/data/target/sample/report.json, a name that
            // gather accepts.
            const std::string name = e.path().stem().string();
            fs::create_directories(kTarget + "/" + name);
            fs::copy_file(e.path(), kTarget + "/" + name + "/report.json");
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir dir_;
    // Optional, so that the folder is entered only once SetUp has checked dir_, and left in
    // TearDown before dir_ is destroyed.
    std::optional<InFolder> in_;
};

TEST_F(ReportSuiteTest, FixtureDocumentsRenderBesideThemselves) {
    const std::vector<std::string> names = add_fixtures();
    // Stops the test when fixtures are lacking, since names[0] is read further down.
    ASSERT_GE(names.size(), 5u);
    // A predictor's validation output is printed, not rendered to a file.
    fs::create_directories(kTarget + "/x/y/z");
    // This name ends with report.json and is picked up. The two files after it are not, or their
    // text would make render_all return "no document".
    write_text(kTarget + "/x/y/z/old_report.json", R"({"instance_count": 3, "accuracy": 1.0})");
    write_text(kTarget + "/notes.json", "not a report");
    write_text(kTarget + "/report.json.bak", "not a report");

    for (const bool html : {true, false}) {
        SCOPED_TRACE(html ? "html" : "txt");
        EXPECT_EQ(render_all(html), std::nullopt);
        const std::string suffix = html ? ".html" : ".txt";
        for (const std::string& name : names) {
            const std::string rendering = kTarget + "/" + name + "/report" + suffix;
            ASSERT_TRUE(fs::is_regular_file(rendering)) << rendering;
            EXPECT_GT(fs::file_size(rendering), 100u) << rendering;
        }
        EXPECT_FALSE(fs::exists(kTarget + "/x/y/z/old_report" + suffix));
        const auto page = lines_of(html ? "test/data/report_html_index.html" : "test/data/report_txt_index.html");
        // Head, one line for each session document, closing line: 5 fixtures give 7 lines.
        ASSERT_EQ(page.size(), names.size() + 2);
        const std::string first = kTarget + "/" + names[0] + "/report";
        EXPECT_EQ(page[1], "<dt><a href='../../" + first + suffix + "' target='_new'>" + first + suffix +
                               "</a></dt><dd><a href='../../" + first + ".json' target='_new'>" + first +
                               ".json</a></dd>");
        EXPECT_EQ(page.back(), "</dl></body></html>");
    }
}

TEST_F(ReportSuiteTest, BrokenFixturesAndAnEmptyFolderFail) {
    EXPECT_EQ(render_all(true), "no report documents below " + kTarget);
    EXPECT_EQ(lines_of("test/data/report_html_index.html").size(), 2u);

    add_fixtures();
    fs::create_directories(kTarget + "/zz");
    const std::vector<std::pair<std::string, std::string>> broken = {
        {R"({"session": {}, "other": 1})", "unknown"},
        {"{\"session\": ", "no document"},
        {"null", "no document"},
    };
    // Each round replaces the one broken file. The expected text names zz, so it also requires
    // that no fixture visited earlier has failed.
    for (const auto& [text, why] : broken) {
        write_text(kTarget + "/zz/report.json", text);
        for (const bool html : {true, false})
            EXPECT_EQ(render_all(html), kTarget + "/zz/report.json: " + why) << text;
    }
    // A document that is no JSON object is an error of the loader.
    write_text(kTarget + "/zz/report.json", "[1, 2]");
    // Neither load_data nor render_all catches the exception that determine_data_source throws for
    // a list.
    EXPECT_ANY_THROW(render_all(false));
}

TEST_F(ReportSuiteTest, LoadingFromAFileAMissingFileAndStandardInput) {
    const std::string doc = R"({"session": {"vgf_version": "1.0"}, "command": ["t.csv"]})";
    // test/data exists because SetUp created it as a parent of kTarget.
    write_text("test/data/spectrometer-build.json", doc);
    auto [kind, data] = Reporting::load_data("test/data/spectrometer-build.json");
    EXPECT_EQ(kind, "zenvolt");
    EXPECT_TRUE(data);
    EXPECT_EQ(Reporting::load_data("test/data/file_not_found.json").first, "error");

    // Descriptor 0 itself is swapped, so the loader reads through the ordinary std::cin. The
    // duplicate keeps the original input open until it is put back.
    const int saved = ::dup(0);
    const int fd = ::open("test/data/spectrometer-build.json", O_RDONLY);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 0);
    ::close(fd);
    std::cin.clear();
    const auto from_stdin = Reporting::load_data(std::nullopt);
    ::dup2(saved, 0);
    ::close(saved);
    std::cin.clear();
    EXPECT_EQ(from_stdin.first, "zenvolt");
    ASSERT_TRUE(from_stdin.second);
    // Equal "command" members show that both routes delivered the same document; at() throws if
    // the member is absent.
    EXPECT_EQ(from_stdin.second->at("command"), data->at("command"));
}

}  // namespace
}  // namespace vgf
