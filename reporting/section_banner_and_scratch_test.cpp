// The older report header (template id "test") and the scratch template ("wip").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/errors.h"
#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using namespace report_testing;

class OlderHeaderTest : public ReportTest {};

TEST_F(OlderHeaderTest, BannerAndConnectionLine) {
    const std::string banner = "Veltrane Syntaria(tm) 2.0.1\n";
    struct Case {
        const char* what;
        const char* session;
        std::string expected;
    };
    const Case cases[] = {
        {"a local run, whatever the server",
         R"J({"vgf_version": "2.0.1", "compiled_as": " (local execution)", "server": "s.example"})J",
         banner + "Local key. Not connecting to the cloud.\n"},
        {"a cloud run: two blanks before (cloud)",
         R"J({"vgf_version": "2.0.1", "compiled_as": " (cloud)", "server": "s.example"})J",
         banner + "Connected to:             s.example  (cloud)\n"},
        {"a server of none still connects",
         R"J({"vgf_version": "2.0.1", "compiled_as": " (cloud)", "server": null})J",
         banner + "Connected to:             None  (cloud)\n"},
        {"a server without compiled-as", R"J({"vgf_version": "2.0.1", "server": "s.example"})J",
         banner + "Connected to:             s.example \n"},
        {"the substring test is case-sensitive",
         R"J({"vgf_version": "2.0.1", "compiled_as": " (LOCAL)", "server": "s"})J",
         banner + "Connected to:             s  (LOCAL)\n"},
        {"neither local nor a server", R"J({"vgf_version": "2.0.1", "compiled_as": " (cloud)"})J", banner + "\n"},
        {"no version", R"J({"compiled_as": " (local execution)"})J",
         "Veltrane Syntaria(tm) \nLocal key. Not connecting to the cloud.\n"},
    };
    for (const auto& c : cases) {
        Json doc = pyjson::loads(R"J({"command": ["x.csv"], "messages": [{"level": 99}]})J");
        doc["session"] = pyjson::loads(c.session);
        EXPECT_EQ(Reporting().render_template("test", &doc), c.expected) << c.what;
        // Nothing else of the document counts.
        doc["session"]["start_time"] = "never";
        doc["session"]["data_meter"] = Json::object();
        doc.erase("command");
        EXPECT_EQ(Reporting().render_template("test", &doc), c.expected) << c.what;
    }

    const Json no_session = pyjson::loads(R"J({"command": []})J");
    try {
        Reporting().render_template("test", &no_session);
        ADD_FAILURE() << "rendered without a session";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("UndefinedError: ", 0), 0u) << e.what();
    }
}

class ScratchTemplateTest : public ReportTest {};

TEST_F(ScratchTemplateTest, FixedTextAndTwoFilterLogLines) {
    const std::string expected = "WIP WIP WIP WIP\nzero defined\nNone None\n\nFirst = defined\nMiddle = undefined";
    const Json docs[] = {
        pyjson::loads(R"J({"command": [], "session": {}, "messages": []})J"),
        pyjson::loads(R"J({"joe": {"middle": "x"}, "session": {"data_meter": null}})J"),
    };
    for (const Json& doc : docs) {
        clear_lines();
        EXPECT_EQ(Reporting().render_template("wip", &doc), expected) << doc;
        std::vector<LogLine> filter_lines;
        for (const auto& l : lines())
            if (l.message.rfind("variable ", 0) == 0) filter_lines.push_back(l);
        EXPECT_EQ(filter_lines, (std::vector<LogLine>{{logging::DEBUG, "variable joe is type str"},
                                                      {logging::DEBUG, "variable  is type Undefined"}}));
    }
    const std::string printed = stdout_of([&] { Reporting().print_template("wip", &docs[0]); });
    EXPECT_EQ(printed, expected + "\n");
}

}  // namespace
}  // namespace vgf
