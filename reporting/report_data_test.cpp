// Loading a stored document and telling its kind.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "frame/errors.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using namespace report_testing;
using testing_support::ScratchDir;

// Documents are written to a scratch folder or fed through std::cin, and the returned kind and
// document, the failure text and the captured log lines are compared with expected ones. The base
// SetUp has to run, since it installs the capture that lines() reads. Within a test, clear_lines()
// separates one load's log from the next.
class ReportDataTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        ASSERT_TRUE(dir_.ok());
    }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before a loader gets the path. An existing file is overwritten, so the table below can
    // reuse doc.json.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_.path() / name, std::ios::binary) << text;
        return (dir_.path() / name).string();
    }
    ScratchDir dir_;
};

TEST_F(ReportDataTest, KindsOfDocuments) {
    struct Case {
        const char* what;
        std::string text;
        std::string kind;
        std::optional<std::string> document;  // JSON text of the result
        std::vector<LogLine> log;
    };
    // NaN and -Infinity are outside standard JSON, but Python's json module reads them and the
    // loader has to as well.
    const std::string report = R"J({"command": ["a.csv"], "session": {"warnings": 0, "x": NaN, "y": -Infinity}})J";
    // The member "session_like" must not count as "session": the lookup takes exact names, so
    // "instance_count" decides here.
    const std::string predictor = R"J({"instance_count": 150, "accuracy": 0.96, "session_like": {}})J";
    const Case cases[] = {
        {"session report", report, "zenvolt", report, {{logging::INFO, "data loaded - zenvolt"}}},
        {"predictor output, re-shaped", predictor, "predictor",
         R"J({"session": {"system_meter": )J" + predictor + "}}", {{logging::INFO, "data loaded - predictor"}}},
        {"both members set", R"J({"instance_count": 3, "session": {"a": 1}})J", "zenvolt",
         R"J({"instance_count": 3, "session": {"a": 1}})J", {{logging::INFO, "data loaded - zenvolt"}}},
        {"instance count 0", R"J({"instance_count": 0})J", "unknown", R"J({"instance_count": 0})J",
         {{logging::INFO, "data loaded - unknown"}}},
        {"empty session", R"J({"session": {}, "instance_count": null})J", "unknown",
         R"J({"session": {}, "instance_count": null})J", {{logging::INFO, "data loaded - unknown"}}},
        {"null", "null", "error", std::nullopt, {{logging::INFO, "data loaded - error"}}},
        // The caller takes the reason and reports it: logged for debugging only.
        {"empty file", "", "error", std::nullopt, {{logging::DEBUG, "handled parsing json data error"}}},
        {"not JSON", "{'a': 1}", "error", std::nullopt, {{logging::DEBUG, "handled parsing json data error"}}},
        {"later member wins", R"J({"session": {}, "session": {"a": 1}})J", "zenvolt", R"J({"session": {"a": 1}})J",
         {{logging::INFO, "data loaded - zenvolt"}}},
    };
    for (const auto& c : cases) {
        clear_lines();
        std::string failure;
        auto [kind, doc] = Reporting::load_data(write("doc.json", c.text), &failure);
        EXPECT_EQ(kind, c.kind) << c.what;
        // The text "null" parses, so it yields the kind "error" yet leaves failure empty. The
        // empty file and the non-JSON text fail in the parser, which fills it.
        EXPECT_EQ(failure.empty(), c.kind != "error" || c.text == "null") << c.what;
        if (c.document) {
            ASSERT_TRUE(doc) << c.what;
            // Passing both sides through dumps removes differences in layout and lets NaN, which
            // is unequal to itself, be compared as text.
            EXPECT_EQ(pyjson::dumps(*doc), pyjson::dumps(pyjson::loads(*c.document))) << c.what;
        } else {
            EXPECT_FALSE(doc) << c.what;
        }
        EXPECT_EQ(lines(), c.log) << c.what;
    }
}

TEST_F(ReportDataTest, MissingFilesAndOtherFailures) {
    testing_support::ScratchDir here;
    // From inside this folder the loader can be given a bare relative name, so the expected
    // messages hold "missing.json" without a scratch path.
    InFolder in(here.path());
    auto [kind, doc] = Reporting::load_data("missing.json");
    EXPECT_EQ(kind, "error");
    EXPECT_FALSE(doc);
    EXPECT_EQ(lines(), (std::vector<LogLine>{{logging::WARNING, "handled load data file error missing.json"}}));
    clear_lines();
    // With no failure pointer a parse error is logged as ERROR, where the missing file above gave
    // WARNING.
    EXPECT_EQ(Reporting::load_data(write("bad.json", "{bad")).first, "error");
    EXPECT_EQ(lines(), (std::vector<LogLine>{{logging::ERROR, "handled parsing json data error"}}));
    clear_lines();
    std::string failure;
    EXPECT_EQ(Reporting::load_data("missing.json", &failure).first, "error");
    EXPECT_EQ(failure, "[Errno 2] No such file or directory: 'missing.json'");
    EXPECT_EQ(lines(), (std::vector<LogLine>{{logging::DEBUG, "handled load data file error missing.json"}}));

    // These three leave load_data as exceptions instead of the kind "error": a list parses but is
    // no object, a folder cannot be read as a file, and byte 0xE9 followed by a quote is not valid
    // UTF-8.
    EXPECT_THROW(Reporting::load_data(write("list.json", "[1, 2]")), PyError);
    EXPECT_THROW(Reporting::load_data(dir_.path().string()), IsADirectoryError);
    EXPECT_THROW(Reporting::load_data(write("latin1.json", "{\"a\": \"caf\xe9\"}")), UnicodeDecodeError);
}

TEST_F(ReportDataTest, StandardInput) {
    std::istringstream input(R"J({"session": {"messages": []}})J");
    // std::cin reads from the string's buffer until the old one is put back, which must happen
    // before input goes out of scope and leaves std::cin with a dangling pointer.
    std::streambuf* old = std::cin.rdbuf(input.rdbuf());
    auto [kind, doc] = Reporting::load_data(std::nullopt);
    std::cin.rdbuf(old);
    EXPECT_EQ(kind, "zenvolt");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["session"]["messages"], Json::array());
}

TEST_F(ReportDataTest, ClassifiesParsedValues) {
    // No value at all takes the same branch as JSON null, whereas an empty object is a document
    // with neither member set.
    EXPECT_EQ(Reporting::determine_data_source(std::nullopt).first, "error");
    EXPECT_EQ(Reporting::determine_data_source(Json::object()).first, "unknown");
    // NaN is not zero, so it counts as set.
    EXPECT_EQ(Reporting::determine_data_source(pyjson::loads(R"J({"instance_count": NaN})J")).first,
              "predictor");
    EXPECT_THROW(Reporting::determine_data_source(Json(5)), PyError);
}

}  // namespace
}  // namespace vgf
