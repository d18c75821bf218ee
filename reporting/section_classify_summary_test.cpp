// The AutoML summary section: golden renders from stored session documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using namespace report_testing;

// Renders the classify_summary section from small JSON sessions and compares it with exact text,
// spaces included. Each test wraps a session in a report document through doc_with and hands it to
// Reporting, by template name or by direct call. The four-model session is shared by the tests on
// row widths, verbosity and the standard report, so a change to it or to its expected text touches
// several tests. The remaining sessions have fields that are missing, null, too wide or of another
// type, or must render nothing.
const std::string kHeading = B + "AutoML Summary:" + E + "\n";

// A report document whose session is `session` (JSON text).
Json doc_with(const char* session) {
    // These entries stay empty, so the documents differ only in their session.
    Json doc = pyjson::loads(R"J({"command": [], "limits": {}, "messages": []})J");
    doc["session"] = pyjson::loads(session);
    return doc;
}

// Four measured models with a training/validation split, DT chosen.
const char* kFourModels = R"J({
    "algorithms": ["SVM", "DT", "RF", "NN"], "algorithm": "DT",
    "system_meter": {"classifier_type": "DT", "model_capacity": 12},
    "system_meter_SVM": {"accuracy": {"best_guess": 0.5}, "training_stats": {"accuracy": 0.8123},
                         "validation_stats": {"accuracy": 0.7901}, "model_capacity": 5,
                         "generalization_ratio": 40.0, "percent_data_memorized": 0.025,
                         "resilience_to_noise": 1.25},
    "system_meter_DT": {"accuracy": {"best_guess": 0.5}, "training_stats": {"accuracy": 1.0},
                        "validation_stats": {"accuracy": 0.95}, "model_capacity": 12.0,
                        "generalization_ratio": 8.333, "percent_data_memorized": 0.1,
                        "resilience_to_noise": -80},
    "system_meter_RF": {"accuracy": {"best_guess": 0.5}, "training_stats": {"accuracy": 0.9999},
                        "validation_stats": {"accuracy": 0.9}, "model_capacity": 40,
                        "generalization_ratio": 2.5, "percent_data_memorized": 0.4,
                        "resilience_to_noise": 3.0},
    "system_meter_NN": {"accuracy": {"best_guess": 0.5}, "training_stats": {"accuracy": 0.97},
                        "validation_stats": {"accuracy": 0.91}, "model_capacity": 1250,
                        "generalization_ratio": 0.5, "percent_data_memorized": 1.0,
                        "resilience_to_noise": 0.0}})J";

// Columns run RF, NN, DT, SVM although the session lists SVM, DT, RF, NN. Fractions print as
// percentages with two decimals, so 0.8123 becomes 81.23%, and a capacity of 12.0 prints as 12. A
// row is a 35-character label plus ten characters for each model, trailing spaces included, and
// the text ends without a newline.
const std::string kFourModelsText =
    kHeading +
    "                                        RF        NN        DT*      SVM   \n"
    "                                    -------   -------   -------   -------  \n"
    "    Best-guess Accuracy:             50.00%    50.00%    50.00%    50.00%  \n"
    "    Training Accuracy:               99.99%    97.00%   100.00%    81.23%  \n"
    "    Validation Accuracy:             90.00%    91.00%    95.00%    79.01%  \n"
    "    Model Capacity (bits):              40      1250        12         5   \n"
    "    Gen. Ratio (bits/bit):            2.50      0.50      8.33     40.00   \n"
    "    Pct. Data Memorized:             40.00%   100.00%    10.00%     2.50%  \n"
    "    Resilience to Noise (db):         3.00      0.00    -80.00      1.25   ";

// Reaches the section through its template name. The verbosity test calls render_classify_summary
// directly instead, and both ways must give the same text.
class ClassifySummaryTest : public ReportTest {
protected:
    // The document goes in by pointer; a temporary argument is fine because it lives until the
    // full expression ends.
    std::string render(const Json& doc) { return Reporting().render_template("classify_summary", &doc); }
};

// The section needs a non-empty system_meter. The second session has a record for DT but no
// system_meter, and the third has an empty one: both render nothing, not even the heading. In
// GoldenTexts, a system_meter holding just a classes count of 0 is enough to print the section.
TEST_F(ClassifySummaryTest, PrintsOnlyWithAMeasuredModel) {
    const char* sessions[] = {
        R"J({})J",
        R"J({"algorithms": ["DT", "NN"], "algorithm": "DT", "system_meter_DT": {"model_capacity": 3}})J",
        R"J({"algorithms": ["DT", "NN"], "algorithm": "DT", "system_meter": {}})J",
    };
    for (const char* s : sessions) EXPECT_EQ(render(doc_with(s)), "") << s;
}

// Whole renders are compared, so one changed space breaks a case. The cases keep apart a missing
// value, a stored null and an empty record, which can print differently.
TEST_F(ClassifySummaryTest, GoldenTexts) {
    struct Case {
        const char* what;
        const char* session;
        std::string expected;
    };
    // The rows when no model gets a column: labels padded to 35 characters and no cells. The
    // regression run and the session without a candidate list both end here, below two head rows
    // of 35 spaces.
    const std::string labels_alone =
        "    Best-guess Accuracy:           \n"
        "    Training Accuracy:             \n"
        "    Validation Accuracy:           \n"
        "    Model Capacity (bits):         \n"
        "    Gen. Ratio (bits/bit):         \n"
        "    Pct. Data Memorized:           \n"
        "    Resilience to Noise (db):      ";
    // A missing accuracy prints four dashes and missing training or validation stats print five,
    // while a null accuracy or an empty stats object leaves the cell blank. A null percentage is
    // blank too, but a null resilience prints N/A. Capacity is cut to a whole number, 2.7 giving
    // 2. The star needs an exact match: dt does not mark DT, and a chosen SVM outside the list
    // marks nothing. Wide values are not clipped: 12340.00% takes nine characters where eight are
    // reserved, so the next cell moves right by one.
    const Case cases[] = {
        {"four models in the fixed column order, the chosen one marked", kFourModels, kFourModelsText},
        {"no training/validation split; the capacity example of 40 and 1250",
         R"J({"algorithms": ["NN", "RF"], "algorithm": "NN", "system_meter": {"classes": 2},
              "system_meter_RF": {"accuracy": {"best_guess": 0.6667}, "model_capacity": 40,
                                  "generalization_ratio": 2.5, "percent_data_memorized": 0.4,
                                  "resilience_to_noise": 3.0},
              "system_meter_NN": {"accuracy": {"best_guess": 0.6667}, "model_capacity": 1250,
                                  "generalization_ratio": 0.5, "percent_data_memorized": 0.05,
                                  "resilience_to_noise": 12.0}})J",
         kHeading +
             "                                        RF        NN*  \n"
             "                                    -------   -------  \n"
             "    Best-guess Accuracy:             66.67%    66.67%  \n"
             "    Training Accuracy:                -----     -----  \n"
             "    Validation Accuracy:              -----     -----  \n"
             "    Model Capacity (bits):              40      1250   \n"
             "    Gen. Ratio (bits/bit):            2.50      0.50   \n"
             "    Pct. Data Memorized:             40.00%     5.00%  \n"
             "    Resilience to Noise (db):         3.00     12.00   "},
        {"empty and classes-only documents: placeholders and blank cells; a null accuracy is blank",
         R"J({"algorithms": ["RF", "NN", "DT"], "algorithm": "SVM", "system_meter": {"classes": 0},
              "system_meter_RF": {}, "system_meter_NN": {"classes": 0},
              "system_meter_DT": {"accuracy": null, "training_stats": {}, "model_capacity": 7}})J",
         kHeading +
             "                                        RF        NN        DT   \n"
             "                                    -------   -------   -------  \n"
             "    Best-guess Accuracy:              ----     ----            \n"
             "    Training Accuracy:                -----     -----            \n"
             "    Validation Accuracy:              -----     -----     -----  \n"
             "    Model Capacity (bits):                                   7   \n"
             "    Gen. Ratio (bits/bit):         " + std::string(30, ' ') + "\n"
             "    Pct. Data Memorized:           " + std::string(30, ' ') + "\n"
             "    Resilience to Noise (db):      " + std::string(30, ' ')},
        {"a candidate never measured shows the placeholders of an empty document",
         R"J({"algorithms": ["DT", "SVM"], "algorithm": "DT", "system_meter": {"classifier_type": "DT"},
              "system_meter_DT": {"accuracy": {"best_guess": 0.5}, "training_stats": {"accuracy": 0.75},
                                  "validation_stats": {"accuracy": 0.7}, "model_capacity": 9,
                                  "generalization_ratio": 3.1, "percent_data_memorized": 0.2,
                                  "resilience_to_noise": 2.0}})J",
         kHeading +
             "                                        DT*      SVM   \n"
             "                                    -------   -------  \n"
             "    Best-guess Accuracy:             50.00%     ----  \n"
             "    Training Accuracy:               75.00%     -----  \n"
             "    Validation Accuracy:             70.00%     -----  \n"
             "    Model Capacity (bits):               9             \n"
             "    Gen. Ratio (bits/bit):            3.10             \n"
             "    Pct. Data Memorized:             20.00%            \n"
             "    Resilience to Noise (db):         2.00             "},
        {"no candidate measured but the latest meter stored",
         R"J({"algorithms": ["NN"], "algorithm": "NN", "system_meter": {"classes": 0}})J",
         kHeading +
             "                                        NN*  \n"
             "                                    -------  \n"
             "    Best-guess Accuracy:              ----  \n"
             "    Training Accuracy:                -----  \n"
             "    Validation Accuracy:              -----  \n"
             "    Model Capacity (bits):                   \n"
             "    Gen. Ratio (bits/bit):                   \n"
             "    Pct. Data Memorized:                     \n"
             "    Resilience to Noise (db):                "},
        {"a regression run: heading, blank head rows, labels alone",
         R"J({"algorithms": ["LR"], "algorithm": "LR", "system_meter": {"regressor_type": "LR"},
              "system_meter_LR": {"model_capacity": 3}})J",
         kHeading + std::string(35, ' ') + "\n" + std::string(35, ' ') + "\n" + labels_alone},
        {"no candidate list, no chosen model",
         R"J({"system_meter": {"classes": 2}})J",
         kHeading + std::string(35, ' ') + "\n" + std::string(35, ' ') + "\n" + labels_alone},
        {"letter case of the chosen code differs: no mark; a code listed twice gets one column",
         R"J({"algorithms": ["DT", "DT"], "algorithm": "dt", "system_meter": {"classes": 2},
              "system_meter_DT": {"accuracy": {"best_guess": 0.5}, "model_capacity": 2,
                                  "generalization_ratio": 1, "percent_data_memorized": 0,
                                  "resilience_to_noise": 1}})J",
         kHeading +
             "                                        DT   \n"
             "                                    -------  \n"
             "    Best-guess Accuracy:             50.00%  \n"
             "    Training Accuracy:                -----  \n"
             "    Validation Accuracy:              -----  \n"
             "    Model Capacity (bits):               2   \n"
             "    Gen. Ratio (bits/bit):            1.00   \n"
             "    Pct. Data Memorized:              0.00%  \n"
             "    Resilience to Noise (db):         1.00   "},
        {"values wider than their cells push the rest of the row; text and null as the filters give them",
         R"J({"algorithms": ["RF", "NN"], "algorithm": "RF", "system_meter": {"classes": 2},
              "system_meter_RF": {"accuracy": {"best_guess": 123.4}, "model_capacity": 123456789,
                                  "generalization_ratio": 12345.678, "percent_data_memorized": null,
                                  "resilience_to_noise": null},
              "system_meter_NN": {"accuracy": {"best_guess": "n/a"}, "model_capacity": 2.7,
                                  "generalization_ratio": "x", "percent_data_memorized": 0.5,
                                  "resilience_to_noise": 1}})J",
         kHeading +
             "                                        RF*       NN   \n"
             "                                    -------   -------  \n"
             "    Best-guess Accuracy:           12340.00%       n/a  \n"
             "    Training Accuracy:                -----     -----  \n"
             "    Validation Accuracy:              -----     -----  \n"
             "    Model Capacity (bits):         123456789         2   \n"
             "    Gen. Ratio (bits/bit):         12345.68         x   \n"
             "    Pct. Data Memorized:                       50.00%  \n"
             "    Resilience to Noise (db):          N/A      1.00   "},
    };
    for (const auto& c : cases) EXPECT_EQ(render(doc_with(c.session)), c.expected) << c.what;
}

// Pins the layout arithmetic: a 35-character label plus four cells of ten makes 75. The second
// half covers the best-guess placeholder, whose cell is nine characters wide instead of ten.
TEST_F(ClassifySummaryTest, GridWidths) {
    // Four complete models: every row after the heading is 75 characters.
    const std::string text = render(doc_with(kFourModels));
    // The heading is cut off by length, so the render must start with exactly kHeading, which
    // GoldenTexts checks for this session.
    const std::string rows = text.substr(kHeading.size());
    size_t start = 0, count = 0;
    // The last row has no newline and must still be counted. Nine rows of 75 with eight newlines
    // make 683 characters: the last row starts at 608 and ends at 683, then start becomes 684 and
    // the loop ends. A trailing newline would add an empty tenth row and fail both checks.
    while (start <= rows.size()) {
        // After the last newline find returns npos; without the cap, end + 1 would wrap to zero
        // and the loop would start over.
        const size_t end = std::min(rows.find('\n', start), rows.size());
        EXPECT_EQ(end - start, 75u) << rows.substr(start, end - start);
        start = end + 1;
        ++count;
    }
    // Two head rows and seven measure rows.
    EXPECT_EQ(count, 9u);

    // Best-guess placeholders in the first three columns shift the last cell left by three.
    Json doc = doc_with(kFourModels);
    // Only the accuracy object is erased, so the columns and the other rows remain. SVM keeps its
    // value to show where the last cell lands.
    for (const char* code : {"RF", "NN", "DT"}) doc["session"][std::string("system_meter_") + code].erase("accuracy");
    const std::string shifted = render(doc);
    const size_t row = shifted.find("    Best-guess");
    const std::string line = shifted.substr(row, shifted.find('\n', row) - row);
    EXPECT_EQ(line, "    Best-guess Accuracy:              ----     ----     ----    50.00%  ");
    // 35 + 3 * 9 + 10 = 72.
    EXPECT_EQ(line.size(), 72u);
}

// Unlike the data meter section, which adds table rows as the level rises, this one must stay the
// same, and it must return its text without writing to stdout.
TEST_F(ClassifySummaryTest, VerbosityChangesNothingAndTheRenderPrintsNothing) {
    const Json doc = doc_with(kFourModels);
    for (int verbosity : {-1, 0, 1, 2, 3}) {
        Reporting::set_verbosity_level(verbosity);
        // Declared outside the lambda, which fills it by reference, because the result of
        // stdout_of is the captured output and not the rendered text.
        std::string text;
        EXPECT_EQ(stdout_of([&] { text = Reporting().render_classify_summary(&doc); }), "") << verbosity;
        EXPECT_EQ(text, kFourModelsText) << verbosity;
    }
}

TEST_F(ClassifySummaryTest, TheStandardReportCarriesTheSummary) {
    const Json doc = doc_with(kFourModels);
    const std::string report = Reporting().render_template("standard_report", &doc);
    // The summary sits between the system meter section and the message list.
    const std::string system_meter = Reporting().render_template("system_meter", &doc);
    // The system meter text is rendered here and not written out, so a change to that section's
    // wording alone does not break this test. The two newlines on each side leave one blank line
    // around the summary.
    EXPECT_NE(report.find(system_meter + "\n\n" + kFourModelsText + "\n\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace vgf
