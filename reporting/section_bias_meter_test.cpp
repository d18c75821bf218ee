// The bias meter line: golden renders from stored session documents.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using namespace report_testing;

Json doc_with(const char* session) {
    Json doc = pyjson::loads(R"J({"command": [], "limits": {}, "messages": []})J");
    doc["session"] = pyjson::loads(session);
    return doc;
}

// The whole section: an empty line, then the bias line.
std::string bias_line(const std::string& field, const std::string& towards, const std::string& away) {
    return "\n" + B + "Model bias:" + E + " " + field + " towards class " + towards + " away from class " + away +
           "\n";
}

const char* kWorked = R"J({"class_mapping": {"no": 0, "yes": 1}, "data_meter": {"classes": 2, "start_time": 1.0},
    "bias_meter": {"model_bias": 20.0, "towards_class": "yes", "away_from_class": "no", "algorithm": "DT"}})J";

class BiasMeterTest : public ReportTest {
protected:
    std::string render(const Json& doc) { return Reporting().render_template("bias_meter", &doc); }
};

TEST_F(BiasMeterTest, GoldenTexts) {
    struct Case {
        const char* what;
        const char* session;
        std::string expected;
    };
    const std::string none = "----------";
    const Case cases[] = {
        {"no bias measurement stored: nothing at all",
         R"J({"class_mapping": {"no": 0, "yes": 1}, "bias_meter_DT": {"model_bias": 1.0}})J", ""},
        {"worked example", kWorked, bias_line("  20.00%", "yes", "no")},
        {"no bias, one class on both sides",
         R"J({"class_mapping": {"no": 0, "yes": 1},
              "bias_meter": {"model_bias": 0, "towards_class": "yes", "away_from_class": "yes"}})J",
         bias_line("   0.00%", "yes", "yes")},
        {"full bias", R"J({"bias_meter": {"model_bias": 100, "towards_class": "a", "away_from_class": "b"}})J",
         bias_line(" 100.00%", "a", "b")},
        {"rounded to two decimals",
         R"J({"bias_meter": {"model_bias": 33.333333, "towards_class": "a", "away_from_class": "b"}})J",
         bias_line("  33.33%", "a", "b")},
        {"a number given as text",
         R"J({"bias_meter": {"model_bias": "12.5", "towards_class": "a", "away_from_class": "b"}})J",
         bias_line("  12.50%", "a", "b")},
        {"null measurement: blank field, no classes", R"J({"bias_meter": null})J", bias_line("        ", none, none)},
        {"undecodable tool output", R"J({"bias_meter": {"error": "bias out decode error", "algorithm": "NN"}})J",
         bias_line("        ", none, none)},
        {"null bias", R"J({"bias_meter": {"model_bias": null, "towards_class": "a", "away_from_class": "b"}})J",
         bias_line("--------", "a", "b")},
        {"text that is no number",
         R"J({"bias_meter": {"model_bias": "high", "towards_class": "a", "away_from_class": "b"}})J",
         bias_line("--------", "a", "b")},
        {"class indexes named through the class mapping",
         R"J({"class_mapping": {"no": 0, "yes": 1}, "data_meter": {"classes": 2},
              "bias_meter": {"model_bias": 5.0, "towards_class": 1, "away_from_class": 0}})J",
         bias_line("   5.00%", "yes", "no")},
        {"labels in the mapping's stored order, not sorted",
         R"J({"class_mapping": {"yes": 0, "no": 1}, "data_meter": {"classes": 2},
              "bias_meter": {"model_bias": 5.0, "towards_class": 0, "away_from_class": 1}})J",
         bias_line("   5.00%", "yes", "no")},
        {"index past the labels; negative index",
         R"J({"class_mapping": {"no": 0, "yes": 1}, "data_meter": {"classes": 2},
              "bias_meter": {"model_bias": 5.0, "towards_class": 5, "away_from_class": -1}})J",
         bias_line("   5.00%", "-------", "*******")},
        {"no class mapping: indexes counted from the data meter's classes",
         R"J({"data_meter": {"classes": 3},
              "bias_meter": {"model_bias": 5.0, "towards_class": 2, "away_from_class": 0}})J",
         bias_line("   5.00%", "2", "0")},
        {"no class mapping and no data meter: labels and indexes as they are",
         R"J({"bias_meter": {"model_bias": 5.0, "towards_class": "yes", "away_from_class": 4}})J",
         bias_line("   5.00%", "yes", "4")},
        {"a class mapping without a data meter",
         R"J({"class_mapping": {"no": 0, "yes": 1},
              "bias_meter": {"model_bias": 5.0, "towards_class": 1, "away_from_class": 0}})J",
         bias_line("   5.00%", "yes", "no")},
        {"an error document stored as the data meter",
         R"J({"class_mapping": {"no": 0, "yes": 1}, "data_meter": {"error": "Dataset too small"},
              "bias_meter": {"model_bias": 5.0, "towards_class": 0, "away_from_class": 1}})J",
         bias_line("   5.00%", "no", "yes")},
        {"a null data meter",
         R"J({"data_meter": null,
              "bias_meter": {"model_bias": 5.0, "towards_class": 0, "away_from_class": 1}})J",
         bias_line("   5.00%", "0", "1")},
    };
    for (const auto& c : cases) EXPECT_EQ(render(doc_with(c.session)), c.expected) << c.what;
}

TEST_F(BiasMeterTest, ConversionFailuresAreLogged) {
    EXPECT_EQ(render(doc_with(R"J({"class_mapping": {"no": 0, "yes": 1},
        "bias_meter": {"model_bias": null, "towards_class": 7, "away_from_class": 0}})J")),
              bias_line("--------", "-------", "no"));
    EXPECT_EQ(lines(logging::WARNING),
              (std::vector<LogLine>{{logging::WARNING, "formatting conversion error 'None' to float"},
                                    {logging::WARNING, "lookup name not found for index 7"}}));
}

TEST_F(BiasMeterTest, ANullClassWithLabelsFailsTheSection) {
    const Json doc = doc_with(R"J({"class_mapping": {"no": 0, "yes": 1},
        "bias_meter": {"model_bias": 5.0, "towards_class": null, "away_from_class": 0}})J");
    EXPECT_EQ(render(doc), "error in template bias_meter.txt.jinja");
    EXPECT_EQ(lines(logging::ERROR),
              (std::vector<LogLine>{{logging::ERROR, "Error in template bias_meter.txt.jinja"}}));
}

TEST_F(BiasMeterTest, VerbosityDecidesOnlyThePrinting) {
    Json doc = doc_with(kWorked);
    const std::string expected = bias_line("  20.00%", "yes", "no");
    for (int verbosity : {-1, 0, 1, 2, 3}) {
        Reporting(&doc, verbosity);
        std::optional<std::string> text;
        const std::string printed = stdout_of([&] { text = Reporting().print_bias_meter(); });
        EXPECT_EQ(text, expected) << verbosity;
        EXPECT_EQ(printed, verbosity > 0 ? expected + "\n" : "") << verbosity;
    }
    // Without a measurement the print is an empty line.
    Json empty = doc_with(R"J({})J");
    Reporting(&empty, 1);
    EXPECT_EQ(stdout_of([] { Reporting().print_bias_meter(); }), "\n");
}

TEST_F(BiasMeterTest, TheStandardReportCarriesTheLine) {
    const Json doc = doc_with(kWorked);
    Reporting reporting;
    const std::string report = reporting.render_template("standard_report", &doc);
    const std::string expected = reporting.render_template("data_meter", &doc) + "\n\n" +
                                 bias_line("  20.00%", "yes", "no") + "\n" +
                                 reporting.render_template("system_meter", &doc) + "\n\n";
    EXPECT_NE(report.find(expected), std::string::npos) << report;
}

}  // namespace
}  // namespace vgf
