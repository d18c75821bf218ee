/*
 * Runs the validator on files in a scratch directory and compares what it prints, then inspects
 * the schema itself. The fixture supplies the directory and a helper that writes one report,
 * validates it against the full schema and returns the result with the output. The file tests
 * cover accepted, refused and corrupt content, and the program's statuses over several files. The
 * last test uses no files: it walks the schema and compares its parts. Expected lines are spelled
 * out as text, so a change of wording in the validator must be made here too.
 */
#include "frame/report_schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "frame/test_support.h"
#include "pycompat/pyjson.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vgf::SyntariaReportSchema;
using vgf::testing_support::ScratchDir;
using vgf::testing_support::write_text;

// A report whose session is `session` and whose message list is `messages` (JSON text).
std::string report(const std::string& session, const std::string& messages = "[]") {
    // Both arguments are pasted in as raw text, so cases can hold NaN, Infinity or wrong types.
    // With "{}" and the default list the result is 89 characters long, and the corrupt-content
    // test counts on that length.
    return R"({"command": ["iris.csv", "-json", "r.json"], "limits": {}, "session": )" + session +
           R"(, "messages": )" + messages + "}";
}

class ReportSchemaTest : public ::testing::Test {
protected:
    // Validates `content` written to a file; gives the result and the output.
    std::pair<bool, std::string> check(const std::string& content) {
        // The name is fixed, so the cases of a loop reuse one path and their expected lines can be
        // built from path("report.json").
        const fs::path file = dir_.path() / "report.json";
        write_text(file, content);
        std::ostringstream out;
        const bool passed =
            vgf::report_schema::validate_file(file.string(), SyntariaReportSchema::report_output(), out);
        return {passed, out.str()};
    }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    ScratchDir dir_;
};

TEST_F(ReportSchemaTest, ReportsPassOrBreakTheSchema) {
    struct Case {
        std::string what;
        std::string content;
        bool passes;
        std::string in_line;  // for a breach: a part of its line
    };
    const std::string fresh = report(R"({"warnings": 0, "errors": 0, "notes": 0, "messages": []})");
    // For a breach, in_line is a fragment, and several rows give just the end of the line from
    // "at" onward. A passing row leaves it empty because its output is compared whole.
    std::vector<Case> cases = {
        {"a fresh report", fresh, true, ""},
        {"the session's message texts, and the texts the intake records",
         report(R"({"notes": 1, "messages": ["Defaulted to classification problem."], "filesize_in_mb": "0.0026",
                   "instances": "150", "attributes": "4", "exit_code": 0})",
                R"([{"mtype": "NOTE", "blurb": "Defaulted to classification problem.", "level": 0, "err": "None"}])"),
         true, ""},
        {"the model choice's scores object", report(R"({"auto_ml_scores": {"mec": 1.5, "accuracy": 0.9, "bias": 0.1, "overfitted": false}})"),
         true, ""},
        {"an undeclared member with any value", report(R"({"effort": [{"x": null}], "durations": {"a": "b"}})"), true, ""},
        {"the host's non-finite numbers",
         report(R"({"start_time": NaN, "data_meter": {"best_guess": Infinity, "class_balance": [-Infinity, 0.5]}})",
                R"([{"mtype": "NOTE", "blurb": "", "level": NaN, "err": "None"}])"),
         true, ""},
        {"a number without a fraction as an integer", report(R"({"warnings": 3.0, "column_index_map": [0, 1.0]})"), true, ""},
        {"a number with a fraction as an integer", report(R"({"warnings": 0.5})"), false,
         R"(not of type "integer"; rule 'type': "integer"; at $["session"]["warnings"]; value: 0.5)"},
        {"NaN as an integer", report(R"({"data_meter": {"instances": NaN}})"), false,
         R"(not of type "integer"; rule 'type': "integer"; at $["session"]["data_meter"]["instances"]; value: NaN)"},
        {"a top-level array", "[]", false, R"(not of type "object"; rule 'type': "object"; at $; value: [])"},
        {"port null", report(R"({"port": null})"), true, ""},
        {"port an integer", report(R"({"port": 8080})"), true, ""},
        {"port as text", report(R"({"port": "80"})"), false,
         R"(not valid under any of the given schemas; rule 'anyOf': [{"type": "integer"}, {"type": "null"}]; at $["session"]["port"]; value: "80")"},
        {"towards_class a label", report(R"({"bias_meter": {"towards_class": "a", "away_from_class": "b"}})"), true, ""},
        {"towards_class an integer", report(R"({"bias_meter_NN": {"towards_class": 3, "away_from_class": 0}})"), true, ""},
        {"towards_class with a fraction", report(R"({"bias_meter_RF": {"towards_class": 1.5}})"), false,
         R"(rule 'anyOf': [{"type": "string"}, {"type": "integer"}]; at $["session"]["bias_meter_RF"]["towards_class"]; value: 1.5)"},
        {"away_from_class with a fraction", report(R"({"bias_meter": {"away_from_class": 0.5}})"), false,
         R"(at $["session"]["bias_meter"]["away_from_class"]; value: 0.5)"},
        {"the system meter's accuracy object and the stats' accuracy numbers",
         report(R"({"system_meter_DT": {"accuracy": {"model_accuracy": 0.9}, "training_stats": {"accuracy": 0.9,
                   "confusion_matrix": [[1, 0], [0, 1]]}, "validation_stats": {"accuracy": 1}}})"),
         true, ""},
        {"the system meter's accuracy as a number", report(R"({"system_meter": {"accuracy": 0.9}})"), false,
         R"(not of type "object"; rule 'type': "object"; at $["session"]["system_meter"]["accuracy"]; value: 0.9)"},
        {"a stats accuracy as an object", report(R"({"system_meter_SVM": {"validation_stats": {"accuracy": {}}}})"),
         false, R"(at $["session"]["system_meter_SVM"]["validation_stats"]["accuracy"]; value: {})"},
        {"a confusion matrix cell with a fraction",
         report(R"({"system_meter_LR": {"training_stats": {"confusion_matrix": [[1, 0], [0.5, 1]]}}})"), false,
         R"(at $["session"]["system_meter_LR"]["training_stats"]["confusion_matrix"][1][0]; value: 0.5)"},
        {"a message record's level as text", report("{}", R"([{"level": "INFO"}])"), false,
         R"(not of type "number"; rule 'type': "number"; at $["messages"][0]["level"]; value: "INFO")"},
        {"a command word that is no text", R"({"command": [1], "limits": {}, "session": {}, "messages": []})", false,
         R"(at $["command"][0]; value: 1)"},
    };
    // Each round drops one top-level member and expects its name in the message, while the quoted
    // required list stays complete. The place is $ because the object lacking the member is the
    // report itself, so the value shown begins with that object's brace.
    for (const char* member : {"command", "limits", "session", "messages"}) {
        Json doc = vgf::pyjson::loads(fresh);
        doc.erase(member);
        // The indent of 2 spreads the file over several lines, yet the error must still come out
        // as one.
        cases.push_back({std::string("no ") + member, vgf::pyjson::dumps(doc, 2), false,
                         std::string("'") + member +
                             "' is a required property; rule 'required': [\"command\", \"limits\", \"session\", "
                             "\"messages\"]; at $; value: {"});
    }
    for (const auto& c : cases) {
        const auto [passed, out] = check(c.content);
        EXPECT_EQ(passed, c.passes) << c.what << ": " << out;
        if (c.passes) {
            EXPECT_EQ(out, "PASS " + path("report.json") + "\n") << c.what;
        } else {
            EXPECT_EQ(out.rfind("ValidationError ", 0), 0u) << c.what << ": " << out;
            EXPECT_NE(out.find(c.in_line), std::string::npos) << c.what << ": " << out;
            // The first line break must be the last character. On empty output both sides would be
            // the same huge value and agree, so it is the prefix check above that catches silence.
            EXPECT_EQ(out.find('\n'), out.size() - 1) << c.what << ": one line";
        }
    }
}

TEST_F(ReportSchemaTest, ContentThatIsNoJsonIsCorrupt) {
    const struct {
        std::string content, line;
    } cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"\xEF\xBB\xBF" + report("{}"), "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {report("{}") + "\r\n\r\nx", "Extra data: line 3 column 1 (char 91)"},  // read as text: \r\n is one character
    };
    for (const auto& c : cases) {
        const auto [passed, out] = check(c.content);
        EXPECT_FALSE(passed);
        EXPECT_EQ(out, "CORRUPT JSON " + path("report.json") + "  " + c.line + "\n");
    }
}

TEST_F(ReportSchemaTest, ValidatorProgramChecksEveryFileInTurn) {
    write_text(path("a.json"), report("{}"));
    write_text(path("bad.json"), report(R"({"port": "80"})"));
    // Each run gets new streams, so its checks see the output of one call. The words leave out the
    // program name, which is passed separately.
    const auto run = [](const std::vector<std::string>& words) {
        std::ostringstream out, err;
        const int status = vgf::report_schema::main("vgf-validate-report", words, out, err);
        return std::tuple(status, out.str(), err.str());
    };

    // The missing file shows up in the status alone, and the file after it is still checked.
    auto [status, out, err] = run({path("a.json"), path("missing.json"), path("a.json")});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "PASS " + path("a.json") + "\nPASS " + path("a.json") + "\n");

    // The bad file comes first to show that a later pass does not turn the status back to 0.
    std::tie(status, out, err) = run({path("bad.json"), path("a.json")});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.rfind("ValidationError ", 0), 0u);
    EXPECT_NE(out.find("\nPASS " + path("a.json") + "\n"), std::string::npos);

    std::tie(status, out, err) = run({path("a.json"), path("a.json")});
    EXPECT_EQ(status, 0);

    // The parser refuses before any file is touched, so out stays empty and the usage goes to err.
    std::tie(status, out, err) = run({});
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("usage: vgf-validate-report [-h] json_file [json_file ...]"), std::string::npos);
    EXPECT_NE(err.find("error: the following arguments are required: json_file"), std::string::npos);

    // A file that cannot be read as text stops the run there.
    fs::create_directory(path("folder"));
    // The byte E9 opens a three-byte UTF-8 sequence but a plain quote follows, so decoding fails.
    // That is an error of the read, hence a traceback and no CORRUPT JSON line. The folder above
    // gets past the existence test and fails in the read as well.
    write_text(path("latin1.json"), "{\"command\": [\"caf\xE9\"]}");
    for (const char* unreadable : {"folder", "latin1.json"}) {
        // The unreadable file sits between two good ones, so a single PASS line shows that the
        // last was not reached.
        std::tie(status, out, err) = run({path("a.json"), path(unreadable), path("a.json")});
        EXPECT_EQ(status, 1) << unreadable;
        EXPECT_EQ(out, "PASS " + path("a.json") + "\n") << unreadable;
        EXPECT_NE(err.find(unreadable == std::string("folder") ? "IsADirectoryError: [Errno 21] Is a directory"
                                                               : "UnicodeDecodeError: "),
                  std::string::npos)
            << err;
    }
}

// Only the keywords of the draft-07 subset; only the top level requires members;
// the named parts serve wherever the schema names them.
TEST(SyntariaReportSchema, KeepsToItsKeywordsAndSharesItsParts) {
    const Json& schema = SyntariaReportSchema::report_output();
    EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(schema["$id"], "root");
    EXPECT_EQ(schema["required"], Json::array({"command", "limits", "session", "messages"}));

    // A std::function lets the lambda call itself through the captured name. The trail in where
    // reads like session.data_meter.class_balance[], with | for an anyOf branch. ASSERT_TRUE
    // leaves just the current call, so neighbouring members are still walked.
    std::function<void(const Json&, const std::string&)> walk = [&](const Json& s, const std::string& where) {
        ASSERT_TRUE(s.is_object()) << where;
        for (const auto& [keyword, value] : s.items()) {
            // The keys under properties are member names, not keywords, so they go into the trail
            // and are not tested as keywords.
            if (keyword == "properties") {
                for (const auto& [name, sub] : value.items()) walk(sub, where + "." + name);
            } else if (keyword == "items") {
                walk(value, where + "[]");
            } else if (keyword == "anyOf") {
                for (const Json& sub : value) walk(sub, where + "|");
            } else {
                // Any keyword that does not nest must be type, so a required list below the top
                // level would fail here.
                EXPECT_EQ(keyword, "type") << where;
            }
        }
    };
    // Starts one level down because the root also holds $schema, $id and required, which walk
    // would refuse.
    for (const auto& [name, sub] : schema["properties"].items()) walk(sub, name);

    const Json& session = SyntariaReportSchema::session()["properties"];
    // These comparisons go by content, not by address, since the schema holds copies of the parts.
    EXPECT_EQ(schema["properties"]["session"], SyntariaReportSchema::session());
    EXPECT_EQ(schema["properties"]["limits"], SyntariaReportSchema::limits());
    EXPECT_EQ(schema["properties"]["messages"], SyntariaReportSchema::messages());
    EXPECT_EQ(session["data_meter"], SyntariaReportSchema::data_meter());
    for (const char* key : {"system_meter", "system_meter_DT", "system_meter_NN", "system_meter_RF",
                            "system_meter_SVM", "system_meter_LR", "system_meter_PR"})
        EXPECT_EQ(session[key], SyntariaReportSchema::system_meter()) << key;
    for (const char* key : {"bias_meter", "bias_meter_RF", "bias_meter_SVM", "bias_meter_DT", "bias_meter_NN"})
        EXPECT_EQ(session[key], SyntariaReportSchema::bias_meter()) << key;
    // The count has to be updated along with any member added to or removed from the system meter.
    EXPECT_EQ(SyntariaReportSchema::system_meter()["properties"].size(), 23u);
    EXPECT_EQ(SyntariaReportSchema::system_meter()["properties"]["training_stats"]["properties"]["confusion_matrix"],
              SyntariaReportSchema::confusion_matrix_schema());
}

}  // namespace
