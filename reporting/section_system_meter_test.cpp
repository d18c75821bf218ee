// The system meter section: golden renders from stored session documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "frame/python_embed.h"
#include "frame/python_host.h"
#include "pycompat/pyerrors.h"
#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using namespace report_testing;

// A report document whose session is `session` (JSON text).
Json doc_with(const std::string& session) {
    // The other keys stay present but empty, so a test varies nothing but the session. The session
    // text is parsed on its own, which means it must be a complete JSON value.
    Json doc = pyjson::loads(R"J({"command": [], "limits": {}, "messages": []})J");
    doc["session"] = pyjson::loads(session);
    return doc;
}

// Expected texts count their padding through this instead of spelling out long runs of spaces. The
// count is unsigned, so a caller that subtracts must make sure the result cannot go below zero.
std::string blanks(size_t n) { return std::string(n, ' '); }

// The 24 blanks lead up to the output file name, which is empty here. The constants below are
// built from this one during start-up, and initialisation within a file follows definition order,
// so it has to stay above them.
const std::string kHeading = "\n" + B + "Predictor:" + E + blanks(24) + "\n";

// A decision tree of two classes measured with an 80/20 split, 150 rows.
const char* kSplitMeter = R"J({
    "instance_count": 150, "classifier_type": "DT", "classes": 2, "number_correct": 141,
    "accuracy": {"best_guess": 0.6, "improvement": 0.34, "model_accuracy": 0.94},
    "model_capacity": 12.9, "generalization_ratio": 11.6667, "model_efficiency": 1.5,
    "shannon_entropy_of_labels": 0.971, "class_balance": [0.6, 0.4],
    "confusion_matrix": [[85, 5], [4, 56]],
    "multiclass_stats": {"0": {"TP": 85, "FN": 5, "TN": 56, "FP": 4, "TPR": 0.1},
                         "1": {"TP": 56, "FN": 4, "TN": 85, "FP": 5, "TPR": 0.1}},
    "training_stats": {"accuracy": 0.95, "instance_count": 120, "number_correct": 114,
                       "confusion_matrix": [[68, 4], [2, 46]],
                       "multiclass_stats": {"0": {"TP": 68, "FN": 4, "TN": 46, "FP": 2},
                                            "1": {"TP": 46, "FN": 2, "TN": 68, "FP": 4}}},
    "validation_stats": {"accuracy": 0.9, "instance_count": 30, "number_correct": 27,
                         "confusion_matrix": [[17, 1], [2, 10]],
                         "multiclass_stats": {"0": {"TP": 17, "FN": 1, "TN": 10, "FP": 2},
                                              "1": {"TP": 10, "FN": 2, "TN": 17, "FP": 1}}},
    "split_train": 0.8, "split_val": 0.2, "resilience_to_noise": 1.37,
    "percent_data_memorized": 0.086, "overfitting": false, "below_best_guess": false,
    "confusion_matrix_labels": ["no", "yes"], "system_type": "Binary classifier",
    "start_time": 1700000000.5, "end_time": 1700003605.9})J";

// The part of the split section that no verbosity changes, up to the line break
// that opens the classifier part.
const std::string kSplitHead =
    kHeading +
    "    Classifier Type:              Decision Tree\n"
    "    System Type:                  Binary classifier\n"
    "    Training / Validation Split:  80% : 20%\n"
    "    Accuracy:\n"
    "      Best-guess accuracy:        60.00%\n"
    "      Training accuracy:          95.00% (114/120 correct)\n"
    "      Validation Accuracy:        90.00% (27/30 correct)\n"
    "      Combined Model Accuracy:    94.00% (141/150 correct)\n"
    "\n"
    "\n"
    "    Model Capacity (MEC):        12    bits\n"
    "    Generalization Ratio:        11.67 bits/bit\n"
    "    Percent of Data Memorized:     8.60%\n"
    "\n"
    "    Resilience to Noise:           1.37 dB\n"
    "\n"
    "\n"
    "\n";

const std::string kRuntime = "    System Meter Runtime Duration:    1h 5s\n";

// Labels are right-aligned in 20 columns. Count cells are 4 wide, one more than the three digits
// of the 150 instances, and each is followed by a blank, which is why the rows end in a space.
const std::string kSplitMatrices =
    "    Training Confusion Matrix:\n"
    "              Actual | Predicted\n"
    "              ------ | ---------\n"
    "                  no |   68    4 \n"
    "                 yes |    2   46 \n"
    "\n"
    "    Validation Confusion Matrix:\n"
    "              Actual | Predicted\n"
    "              ------ | ---------\n"
    "                  no |   17    1 \n"
    "                 yes |    2   10 \n"
    "\n";

// The figures are the cell-by-cell sums of the two matrices above: 68+17=85, 4+1=5, 2+2=4 and
// 46+10=56. Changing one fixture matrix therefore means changing the others to keep the document
// consistent.
const std::string kCombinedMatrix =
    "    Combined Confusion Matrix:\n"
    "              Actual | Predicted\n"
    "              ------ | ---------\n"
    "                  no |   85    5 \n"
    "                 yes |    4   56 \n"
    "\n";

// Header and separator rows for the target "survived" and counts 4 wide.
const std::string kTableHead =
    "            survived |   TP   FP   TN   FN     TPR      TNR      PPV      NPV       F1       TS \n"
    "            -------- | ---- ---- ---- ---- -------- -------- -------- -------- -------- --------\n";

// The ratios follow from the four counts of the row. For "no" in training: TPR 68/72=94.44%, TNR
// 46/48=95.83%, PPV 68/70=97.14%, NPV 46/50=92.00%, F1 136/142=95.77% and TS 68/74=91.89%. With
// two classes, the "yes" row swaps TP with TN and FP with FN, so its ratios are the same ones
// paired the other way round, except F1 and TS.
const std::string kSplitTables =
    "    Training Accuracy by Class:\n" + kTableHead +
    "                  no |   68    2   46    4   94.44%   95.83%   97.14%   92.00%   95.77%   91.89%\n"
    "                 yes |   46    4   68    2   95.83%   94.44%   92.00%   97.14%   93.88%   88.46%\n"
    "\n"
    "    Validation Accuracy by Class:\n" + kTableHead +
    "                  no |   17    2   10    1   94.44%   83.33%   89.47%   90.91%   91.89%   85.00%\n"
    "                 yes |   10    1   17    2   83.33%   94.44%   90.91%   89.47%   86.96%   76.92%\n"
    "\n";

// The meter document stores a TPR of 0.1 for both classes, yet 85/90=94.44% and 56/60=93.33% are
// expected: the table works from the counts and ignores a stored ratio. No empty line closes this
// text; the cases that use it add what follows.
const std::string kCombinedTable =
    "    Combined Accuracy by Class:\n" + kTableHead +
    "                  no |   85    4   56    5   94.44%   93.33%   95.51%   91.80%   94.97%   90.43%\n"
    "                 yes |   56    5   85    4   93.33%   94.44%   91.80%   95.51%   92.56%   86.15%\n";

// A forest measured without a split, its ranking keyed by the positions in the
// input header (the target "survived" stands at position 2).
const char* kForestMeter = R"J({
    "instance_count": 150, "classifier_type": "RF", "classes": 2, "number_correct": 141,
    "accuracy": {"best_guess": 0.6, "improvement": 0.34, "model_accuracy": 0.94},
    "model_capacity": 40, "generalization_ratio": 3.75,
    "confusion_matrix": [[85, 5], [4, 56]],
    "multiclass_stats": {"0": {"TP": 85, "FN": 5, "TN": 56, "FP": 4},
                         "1": {"TP": 56, "FN": 4, "TN": 85, "FP": 5}},
    "split_train": 1.0, "split_val": 1.0, "resilience_to_noise": -0.5,
    "attribute_ranking": {"3": 0.5, "0": 0.3125, "1": 0.1875},
    "confusion_matrix_labels": ["no", "yes"], "system_type": "Binary classifier",
    "start_time": 1700000000, "end_time": 1700000000.7})J";

// Shares of 1.0 and 1.0 bring the sentence instead of percentages. The training and validation
// accuracy lines leave empty lines behind, while the line on memorized data vanishes altogether
// because the document lacks that key.
const std::string kForestHead =
    kHeading +
    "    Classifier Type:              Random Forest\n"
    "    System Type:                  Binary classifier\n"
    "    Training / Validation Split:    Unable to split dataset. The predictor was trained and evaluated on the same data.\n"
    "    Accuracy:\n"
    "      Best-guess accuracy:        60.00%\n"
    "\n"
    "\n"
    "      Combined Model Accuracy:    94.00% (141/150 correct)\n"
    "\n"
    "\n"
    "    Model Capacity (MEC):        40    bits\n"
    "    Generalization Ratio:         3.75 bits/bit\n"
    "\n"
    "    Resilience to Noise:          -0.50 dB\n"
    "\n"
    "\n"
    "\n";

// Rows keep the order of the ranking's keys (3, 0, 1), not the header's. Names end at column 36
// after the indent: 28+8 for sex_code, 33+3 for age, 32+4 for fare. The nine blanks belong to the
// start of a row, so one set is left over before the closing line break.
const std::string kForestRanking =
    "    Attribute Ranking:\n" + blanks(38) + "Feature | Relative Importance\n" +
    blanks(9) + blanks(28) + "sex_code :   0.5000\n" +
    blanks(9) + blanks(33) + "age :   0.3125\n" +
    blanks(9) + blanks(32) + "fare :   0.1875\n" +
    blanks(9) + "\n";

// Five columns, so positions 0 to 4 are valid and 5 is the first one past the end, which the
// ranking cases rely on.
const char* kHeader = R"J(["age", "fare", "survived", "sex_code", "cabin"])J";

// The pieces are pasted together as text. `extra` lands right behind the header array and so must
// begin with its own comma, as in `, "output_filename": "model.py"`; `meter` must be a complete
// JSON value.
std::string session_of(const std::string& meter, const std::string& extra = "") {
    return R"J({"target": "survived", "header": )J" + std::string(kHeader) + extra +
           R"J(, "system_meter": )J" + meter + "}";
}

class SystemMeterTest : public ReportTest {
protected:
    // The verbosity is set on the class, not on an object, so it outlasts the call and carries
    // over to later renders. It has to be set before rendering, and a test that goes round this
    // helper must set it itself.
    std::string render(const Json& doc, int verbosity) {
        Reporting::set_verbosity_level(verbosity);
        return Reporting().render_template("system_meter", &doc);
    }
};

// Verbosity 4 shows the most, so empty output there is the strongest check. The last session holds
// a meter under a candidate's key alone, which must not stand in for the missing system_meter.
TEST_F(SystemMeterTest, NothingWithoutAMeterDocument) {
    for (const char* session : {R"J({})J", R"J({"system_meter": {}})J", R"J({"system_meter_DT": {"classes": 2}})J"})
        EXPECT_EQ(render(doc_with(session), 4), "") << session;
}

TEST_F(SystemMeterTest, ClassifierByVerbosity) {
    struct Case {
        const char* what;
        const char* meter;
        int verbosity;
        std::string expected;
    };
    // Below verbosity 3 the runtime line is replaced by an empty line rather than removed, hence
    // the line break between the head and the matrices.
    const std::string split_quiet = kSplitHead + "\n" + kSplitMatrices + kSplitTables + "\n";
    // Verbosity 3 adds the runtime and verbosity 4 the combined matrix and table. Without a split
    // there are no training or validation figures, so nothing but empty lines stands in their
    // place, and the combined parts still wait for verbosity 4. The forest run lasted 0.7 seconds,
    // which prints as "< 1s". Its ranking comes last at every level tried.
    const Case cases[] = {
        {"split, verbosity 1", kSplitMeter, 1, split_quiet},
        {"split, verbosity 2", kSplitMeter, 2, split_quiet},
        {"split, verbosity 3: the runtime line", kSplitMeter, 3,
         kSplitHead + kRuntime + kSplitMatrices + kSplitTables + "\n"},
        {"split, verbosity 4: the combined matrix and table", kSplitMeter, 4,
         kSplitHead + kRuntime + kSplitMatrices + kCombinedMatrix + kSplitTables + kCombinedTable + "\n"},
        {"no split, verbosity 1: no matrix, no table", kForestMeter, 1,
         kForestHead + "\n" + "\n" + "\n" + kForestRanking},
        {"no split, verbosity 3: a run under a second", kForestMeter, 3,
         kForestHead + "    System Meter Runtime Duration:    < 1s\n" + "\n" + "\n" + kForestRanking},
        {"no split, verbosity 4", kForestMeter, 4,
         kForestHead + "    System Meter Runtime Duration:    < 1s\n" + kCombinedMatrix + "\n" + "\n" +
             kCombinedTable + kForestRanking},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render(doc_with(session_of(c.meter)), c.verbosity), c.expected) << c.what;
}

// A linear regression with a 75/25 split; the ranking and the top-level output
// file name do not show, because the section ends before the classifier part.
const char* kRegressionMeter = R"J({
    "instance_count": 200, "regression_type": "LR", "root_mean_squared_error": 1.2345,
    "mean_absolute_error": 0.98, "r_squared": 0.9123, "relative_squared_error": 0.0877,
    "relative_absolute_error": 0.25, "model_capacity": 10, "generalization_ratio": 5.7,
    "resilience_to_noise": 2.1, "split_train": 0.75, "split_val": 0.25,
    "training_stats": {"root_mean_squared_error": 1.1, "instance_count": 150, "mean_absolute_error": 0.9,
                       "r_squared": 0.92, "relative_squared_error": 0.08, "relative_absolute_error": 0.24},
    "validation_stats": {"root_mean_squared_error": 1.5, "instance_count": 50, "mean_absolute_error": 1.25,
                         "r_squared": -0.125, "relative_squared_error": 1.125, "relative_absolute_error": 0.5},
    "attribute_ranking": {"0": 1.0}, "start_time": 1, "end_time": 2})J";

const std::string kRegressionHead =
    "\n" + B + "Predictor:" + E + blanks(24) + "model.py\n" +
    "    Regression Type:              Linear\n"
    "    Training / Validation Split:  75% : 25%\n"
    "\n"
    "\n"
    "    Root Mean Squared Error:      1.23\n"
    "    Mean Absolute Error:          0.98\n"
    "    Relative Squared Error:       0.09\n"
    "    Relative Absolute Error:      0.25\n"
    "    R-squared:                    0.91\n"
    "\n"
    "    Model Capacity (MEC):        10    bits\n"
    "    Generalization Ratio:         5.70 bits/bit\n"
    "\n"
    "    Resilience to Noise:           2.10 dB\n"
    "\n";

TEST_F(SystemMeterTest, Regression) {
    // The validation figures include two exact ties: 1.125 and -0.125 can be held exactly in
    // binary, and they round to the even digit, 1.12 and -0.12. A formatter that rounds halves
    // away from zero would print 1.13 and -0.13 and fail here.
    const std::string with_split =
        kRegressionHead +
        "\n"
        "\n"
        "    Training Stats:\n"
        "        Root Mean Squared Error:      1.10\n"
        "        Mean Absolute Error:          0.90\n"
        "        Relative Squared Error:       0.08\n"
        "        Relative Absolute Error:      0.24\n"
        "        R-squared:                    0.92\n"
        "\n"
        "\n"
        "    Validation Stats:\n"
        "        Root Mean Squared Error:      1.50\n"
        "        Mean Absolute Error:          1.25\n"
        "        Relative Squared Error:       1.12\n"
        "        Relative Absolute Error:      0.50\n"
        "        R-squared:                   -0.12\n"
        "\n"
        "\n";
    // The name given through the session is the one that reaches the heading. The top-level one
    // set next must leave no trace in a regression report.
    Json doc = doc_with(session_of(kRegressionMeter, R"J(, "output_filename": "model.py")J"));
    doc["output_filename"] = "model.py";
    // The lowest and highest levels must agree: even at 4 no runtime line appears, although the
    // document has both timestamps.
    for (int verbosity : {1, 4}) EXPECT_EQ(render(doc, verbosity), with_split) << verbosity;

    // Without a split: both shares 1 (an integer counts) and no statistics blocks.
    Json& sm = doc["session"]["system_meter"];
    // `sm` refers into `doc`, so these edits change the very document rendered below.
    sm.erase("training_stats");
    sm.erase("validation_stats");
    sm["split_train"] = 1;
    sm["split_val"] = 1.0;
    // The four line breaks stand where the two statistics blocks were.
    std::string without_split = kRegressionHead + "\n\n\n\n";
    // 11 is the length of the replaced text, including its two leading blanks. Should the head
    // stop containing that text, find returns npos and replace throws, so the test cannot go on
    // with an unchanged expectation.
    without_split.replace(without_split.find("  75% : 25%"), 11,
                          "    Unable to split dataset. The predictor was trained and evaluated on the same data.");
    EXPECT_EQ(render(doc, 2), without_split);
}

// The forest section at verbosity 1 with `ranking` and `header` (JSON texts;
// an empty header text leaves the key out).
std::string forest_ranking_of(const std::string& ranking, const std::string& header) {
    // Starts from the forest meter, whose output up to the ranking is known, so that the ranking
    // rows can be compared on their own.
    Json doc = doc_with(session_of(kForestMeter));
    doc["session"]["system_meter"]["attribute_ranking"] = pyjson::loads(ranking);
    if (header.empty())
        doc["session"].erase("header");
    else
        doc["session"]["header"] = pyjson::loads(header);
    // This is a free function that cannot use the fixture's render, so it sets the level itself.
    Reporting::set_verbosity_level(1);
    const std::string text = Reporting().render_template("system_meter", &doc);
    const std::string head = kForestHead + "\n\n\n";
    // A matching head is cut off and the rest returned. Otherwise the whole text comes back behind
    // a marker, so the caller's comparison fails and shows what was rendered. A text shorter than
    // the head compares unequal, which keeps substr within bounds.
    return text.compare(0, head.size(), head) == 0 ? text.substr(head.size()) : "unexpected head: " + text;
}

TEST_F(SystemMeterTest, AttributeRankingRows) {
    // The nine blanks at the end indent the first row. With an empty ranking they are simply
    // followed by the closing line break.
    const std::string top = "    Attribute Ranking:\n" + blanks(38) + "Feature | Relative Importance\n" + blanks(9);
    auto row = [](const std::string& name, const std::string& value) {
        // "age" gets 33 blanks. The min stops the unsigned subtraction from wrapping for names
        // longer than 36, which get no padding and push their value to the right. The trailing
        // blanks indent the row that comes next.
        return blanks(36 - std::min<size_t>(name.size(), 36)) + name + " : " + value + "\n" + blanks(9);
    };
    // These sit on the limits: 36 characters fill the column exactly, 41 is the longest name
    // printed whole, and 42 is cut to 33 plus three dots, which is 36 again. The differing last
    // letters show whether the end of a name survived.
    const std::string n36(36, 'w'), n41 = std::string(40, 'x') + "y", n42 = std::string(41, 'z') + "q";
    // "c0" takes position 0, so the three long names are reached by the keys 1, 2 and 3.
    const std::string names = R"J(["c0", ")J" + n36 + R"J(", ")J" + n41 + R"J(", ")J" + n42 + R"J("])J";
    struct Case {
        const char* what;
        std::string ranking, header, expected;
    };
    // In the first case "3" names sex_code, "2.7" is cut to 2 and names survived, "-1" gives
    // stars, and "x", being no number, counts as position 0 and so names age. A null value prints
    // N/A. Values are 8 wide, but 1234.5000 needs 9 and overflows instead of being cut. The
    // expected rows follow the order of the keys in the text, so parsing must preserve it.
    const Case cases[] = {
        {"keys as header positions; integer and text keys alike; decimal text names its integer part",
         R"J({"3": 0.75, "2.7": 0.25, "0": 1, "-1": null, "x": 1234.5})J", kHeader,
         top + row("sex_code", "  0.7500") + row("survived", "  0.2500") + row("age", "  1.0000") +
             row("*******", "     N/A") + row("age", "1234.5000") + "\n"},
        {"a position past the header", R"J({"5": 0.5})J", kHeader, top + row("-------", "  0.5000") + "\n"},
        {"no header: the positions themselves", R"J({"4": 0.6, "1": 0.4})J", "",
         top + row("4", "  0.6000") + row("1", "  0.4000") + "\n"},
        {"an empty ranking", R"J({})J", kHeader, top + "\n"},
        {"names up to 41 characters whole, longer ones cut to 33 and dots",
         R"J({"1": 0.4, "2": 0.3, "3": 0.2})J", names,
         top + row(n36, "  0.4000") + row(n41, "  0.3000") + row(n42.substr(0, 33) + "...", "  0.2000") +
             "\n"},
        {"a value that is no number", R"J({"0": [1]})J", kHeader, top + row("age", "--------") + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(forest_ranking_of(c.ranking, c.header), c.expected) << c.what;
    // Two lines for all the cases together, in case order. The negative position, the key "x", the
    // null value and the shortened name must pass without a warning.
    EXPECT_EQ(lines(logging::WARNING),
              (std::vector<LogLine>{{logging::WARNING, "lookup name not found for index 5"},
                                    {logging::WARNING, "formatting conversion error '[1]' to float"}}));
}

TEST_F(SystemMeterTest, OutputLineOnlyFromTheTopLevel) {
    Json doc = doc_with(session_of(kForestMeter, R"J(, "output_filename": "forest.py")J"));
    const std::string heading = "\n" + B + "Predictor:" + E + blanks(24) + "forest.py\n";
    // kForestHead begins with kHeading, so dropping that many characters leaves the part after the
    // heading line, which here carries a file name.
    const std::string body = kForestHead.substr(kHeading.size()) + "\n\n\n" + kForestRanking;
    EXPECT_EQ(render(doc, 1), heading + body);
    doc["output_filename"] = "forest_top.py";
    // The session's name stays in the heading while the top-level one adds a last line, without a
    // line break at its end.
    EXPECT_EQ(render(doc, 1), heading + body + "Output:             forest_top.py");
    // A null still counts as present and prints "None", whereas the render before, with the key
    // missing, had no such line.
    doc["output_filename"] = nullptr;
    EXPECT_EQ(render(doc, 1), heading + body + "Output:             None");
}

TEST_F(SystemMeterTest, AbsentNullAndUnformattableValues) {
    // Ten instances make count cells 3 wide. The single label leaves the second matrix row and the
    // second class without a name, and no target is given, so the table's head and its separator
    // start with 20 blanks.
    const Json doc = doc_with(R"J({"system_meter": {
        "instance_count": 10, "classifier_type": "XGB", "accuracy": {"best_guess": null},
        "generalization_ratio": null, "percent_data_memorized": null, "resilience_to_noise": "high",
        "training_stats": {"accuracy": "n/a", "number_correct": null, "instance_count": 8,
                           "confusion_matrix": [[3, null], ["x", 2.9, [1]]],
                           "multiclass_stats": {"0": {"TP": 3, "FN": null, "TN": 5},
                                                "1": {"TP": 0, "FP": 0, "TN": 6, "FN": 2}}},
        "multiclass_stats": {"0": {"FN": 1, "TN": 5, "FP": 0}}, "confusion_matrix": [],
        "confusion_matrix_labels": ["a"], "start_time": 5}})J");
    // Nine characters: the separating blank plus a cell of 8.
    const std::string na = "      N/A";  // a ratio cell without a value
    const std::string table_head =
        blanks(20) + " |  TP  FP  TN  FN     TPR      TNR      PPV      NPV       F1       TS \n" + blanks(20) +
        " | --- --- --- --- -------- -------- -------- -------- -------- --------\n";
    const std::string matrix_head =
        "              Actual | Predicted\n"
        "              ------ | ---------\n";
    // A missing or null figure mostly leaves blanks of the field's width, while text such as
    // "high" passes through. In the matrix null becomes N/A, 2.9 is cut to 2 and a list gives
    // dashes. A ratio needs all its counts and a divisor above zero: for TP 0, FP 0, TN 6, FN 2,
    // TPR is 0/2, NPV is 6/8=75% and PPV, 0/0, is N/A. A missing FP prints blank but a missing TP
    // prints N/A. The empty combined matrix keeps its heading without rows.
    const std::string expected =
        kHeading +
        "    Classifier Type:              \n"
        "    Training / Validation Split:      :    \n"
        "    Accuracy:\n"
        "      Best-guess accuracy:      " + blanks(8) + "\n" +
        "      Training accuracy:             n/a (None/8 correct)\n"
        "\n"
        "      Combined Model Accuracy:  " + blanks(8) + " (/10 correct)\n" +
        "\n"
        "\n"
        "    Model Capacity (MEC):    " + blanks(6) + "    bits\n" +
        "    Generalization Ratio:          N/A bits/bit\n"
        "    Percent of Data Memorized:  " + blanks(8) + "\n" +
        "\n"
        "    Resilience to Noise:           high dB\n"
        "\n"
        "\n"
        "\n"
        "    System Meter Runtime Duration:    " + blanks(10) + "\n" +
        "    Training Confusion Matrix:\n" + matrix_head +
        "                   a |   3 N/A \n" + blanks(20) + " |   x   2 --- \n" +
        "\n"
        "    Combined Confusion Matrix:\n" + matrix_head +
        "\n"
        "    Training Accuracy by Class:\n" + table_head +
        "                   a |   3       5 N/A" + na + na + na + na + na + na + "\n" +
        blanks(20) + " |   0   0   6   2    0.00%  100.00%" + na + "   75.00%    0.00%    0.00%\n" +
        "\n"
        "\n"
        "    Combined Accuracy by Class:\n" + table_head +
        "                   a | N/A   0   5   1" + na + "  100.00%" + na + "   83.33%" + na + na + "\n" +
        "\n";
    EXPECT_EQ(render(doc, 4), expected);
    // The order is that of the rendering: classifier type, runtime, then matrix cell. Nulls,
    // missing keys and plain text must not log anything.
    EXPECT_EQ(lines(logging::WARNING),
              (std::vector<LogLine>{{logging::WARNING, "Unknown classifier type 'XGB'"},
                                    {logging::WARNING, "undefined now timestamp encountered."},
                                    {logging::WARNING, "formatting conversion error '[1]' to int"}}));
}

TEST_F(SystemMeterTest, LongLabelsWidenTheirColumns) {
    // The lengths mark the limits: 20 fills the column, 25 is still printed whole, and 26 is
    // shortened.
    const std::string l20 = "class label of 20 ch", l25 = "class label of 25 letters", l26 = "class label of 26 letters!";
    const std::string target = "a_rather_long_target_col";
    Json doc = doc_with(R"J({"system_meter": {
        "instance_count": 99, "classifier_type": "NN", "split_train": 0.5, "split_val": 0.5,
        "training_stats": {"confusion_matrix": [[1, 0, 0], [0, 2, 0], [0, 0, 3]],
                           "multiclass_stats": {"0": {"TP": 1, "FP": 0, "TN": 5, "FN": 0},
                                                "1": {"TP": 2, "FP": 0, "TN": 4, "FN": 0},
                                                "2": {"TP": 3, "FP": 0, "TN": 3, "FN": 0}}}}})J");
    // The target and labels are put in afterwards so that document and expected text share the
    // same strings.
    doc["session"]["target"] = target;
    doc["session"]["system_meter"]["confusion_matrix_labels"] = Json::array({l20, l25, l26});
    // 17 characters and three dots, which brings the label back to the normal width of 20.
    const std::string cut = "class label of 26...";
    // With FP and FN both zero, and TP and TN above zero, every ratio is 100%.
    const std::string perfect = "  100.00%  100.00%  100.00%  100.00%  100.00%  100.00%\n";
    // A long label widens its own row and no other: the 25-character row sticks out by five while
    // its neighbours keep to 20. The 24-character target does the same to the table's head, with
    // as many dashes below it.
    const std::string expected =
        "    Training Confusion Matrix:\n"
        "              Actual | Predicted\n"
        "              ------ | ---------\n" +
        l20 + " |   1   0   0 \n" + l25 + " |   0   2   0 \n" + cut + " |   0   0   3 \n" +
        "\n"
        "    Training Accuracy by Class:\n" +
        target + " |  TP  FP  TN  FN     TPR      TNR      PPV      NPV       F1       TS \n" +
        std::string(24, '-') + " | --- --- --- --- -------- -------- -------- -------- -------- --------\n" +
        l20 + " |   1   0   5   0" + perfect + l25 + " |   2   0   4   0" + perfect + cut + " |   3   0   3   0" +
        perfect + "\n\n\n";
    const std::string text = render(doc, 2);
    const size_t from = text.find("    Training Confusion Matrix:");
    // This must stop the test, because substr with npos as its start would throw.
    ASSERT_NE(from, std::string::npos) << text;
    EXPECT_EQ(text.substr(from), expected);
    // Without an `accuracy` entry the accuracy block disappears, even though training_stats
    // exists. The missing capacity and ratio keep their lines, with 6 and 8 blanks before the
    // unit.
    EXPECT_EQ(text.substr(0, from), kHeading +
                                        "    Classifier Type:              Neural Network\n"
                                        "    Training / Validation Split:  50% : 50%\n"
                                        "\n"
                                        "\n"
                                        "    Model Capacity (MEC):    " + blanks(6) + "    bits\n" +
                                        "    Generalization Ratio:     " + blanks(8) + " bits/bit\n" +
                                        std::string(6, '\n'));
}

TEST_F(SystemMeterTest, CountColumnsFollowTheInstanceCount) {
    // The count columns are one wider than the digits of the instance count.
    const struct {
        // Null stands for a document without the key, where the columns become 11 wide.
        Json instance_count;
        size_t width;
    } cases[] = {{1, 2}, {9, 2}, {10, 3}, {100, 4}, {150, 4}, {1000, 5}, {nullptr, 11}};
    for (const auto& c : cases) {
        Json doc = doc_with(R"J({"target": "y", "system_meter": {"classifier_type": "DT",
            "training_stats": {"multiclass_stats": {}}}})J");
        if (!c.instance_count.is_null()) doc["session"]["system_meter"]["instance_count"] = c.instance_count;
        const std::string dashes(c.width, '-');
        // Right-aligns a two-letter column title. The smallest width is 2, so the subtraction
        // cannot fall below zero.
        auto field = [&](const std::string& s) { return blanks(c.width - s.size()) + s; };
        // An empty record mapping still prints title and separator, then an empty line. The target
        // "y" is padded to 20 columns and underlined by a single dash.
        const std::string table =
            "    Training Accuracy by Class:\n" + blanks(19) + "y | " + field("TP") + " " + field("FP") + " " +
            field("TN") + " " + field("FN") + "     TPR      TNR      PPV      NPV       F1       TS \n" +
            blanks(19) + "- | " + dashes + " " + dashes + " " + dashes + " " + dashes +
            " -------- -------- -------- -------- -------- --------\n\n";
        const std::string text = render(doc, 1);
        // Searching for the table alone keeps the test independent of the other lines, some of
        // which also vary with the instance count.
        EXPECT_NE(text.find(table), std::string::npos) << c.instance_count << "\n" << text;
    }
}

TEST_F(SystemMeterTest, MalformedDocumentsFailTheRender) {
    const struct {
        const char* what;
        const char* meter;
        // The combined table shows at verbosity 4 alone, so the last case would not touch its bad
        // records at a lower level.
        int verbosity;
    } undefined_failures[] = {
        {"a ranking that is no mapping",
         R"J({"classifier_type": "RF", "instance_count": 5, "attribute_ranking": null})J", 1},
        {"validation figures without per-class records",
         R"J({"classifier_type": "RF", "instance_count": 5, "validation_stats": {"accuracy": 0.5}})J", 1},
        {"combined per-class records that are no mapping",
         R"J({"classifier_type": "RF", "instance_count": 5, "multiclass_stats": [1]})J", 4},
    };
    // Failures of this kind leave the renderer as an exception, unlike the type failure below,
    // which turns into an error text.
    for (const auto& c : undefined_failures) {
        try {
            const std::string text = render(doc_with(std::string(R"J({"system_meter": )J") + c.meter + "}"), c.verbosity);
            // Reached when nothing was thrown; without it, a render that succeeds would pass
            // unnoticed.
            ADD_FAILURE() << c.what << ": rendered " << text;
        } catch (const PyError& e) {
            // With 0 as its start, rfind can match nowhere but at the beginning, so this tests the
            // prefix that names the exception type.
            EXPECT_EQ(std::string(e.what()).rfind("UndefinedError: ", 0), 0u) << c.what << ": " << e.what();
        }
    }

    // A header whose length cannot be taken: a type failure, which the renderer reports.
    const Json doc = doc_with(R"J({"header": 7, "system_meter": {"classifier_type": "RF", "instance_count": 5,
        "attribute_ranking": {"0": 1.0}}})J");
    // The error line replaces the whole section, including the parts that come before the ranking.
    EXPECT_EQ(render(doc, 1), "error in template system_meter.txt.jinja");
    EXPECT_EQ(lines(logging::ERROR),
              (std::vector<LogLine>{{logging::ERROR, "Error in template system_meter.txt.jinja"}}));
}

TEST_F(SystemMeterTest, PrintedFromTheSessionDocumentAboveVerbosityZero) {
    Json doc = doc_with(session_of(kForestMeter));
    const std::string expected = kForestHead + "\n\n\n" + kForestRanking;
    for (int verbosity : {0, 1, 2}) {
        // The temporary is gone at the end of the statement, yet the `Reporting()` calls below use
        // its document and level. Both are therefore kept outside the object, and this line has to
        // come first.
        Reporting(&doc, verbosity);
        // Rendering returns the text even at verbosity 0; the three levels agree because the
        // runtime line starts at 3.
        EXPECT_EQ(Reporting().render_system_meter(), expected) << verbosity;
        std::optional<std::string> text;
        // Printing also returns the text at every level tried, but at 0 it writes nothing. Above
        // that, stdout receives the text and one more line break.
        const std::string printed = stdout_of([&] { text = Reporting().print_system_meter(); });
        EXPECT_EQ(text, expected) << verbosity;
        EXPECT_EQ(printed, verbosity > 0 ? expected + "\n" : "") << verbosity;
    }
}

// A classifier's meter document of n classes: every row of the three
// confusion matrices right on its diagonal.
Json many_class_meter(int n) {
    Json matrix = Json::array(), stats = Json::object(), labels = Json::array(), balance = Json::array();
    for (int i = 0; i < n; ++i) {
        Json row = Json::array();
        for (int j = 0; j < n; ++j) row.push_back(i == j ? 2 : 0);
        matrix.push_back(std::move(row));
        // Two instances per class, all predicted right: TN is the 2n - 2 instances of the other
        // classes, 78 for 40 classes.
        stats[std::to_string(i)] = {{"TP", 2}, {"FN", 0}, {"TN", 2 * n - 2}, {"FP", 0}};
        labels.push_back("c" + std::to_string(i));
        balance.push_back(1.0 / n);
    }
    // One part serves as both training and validation statistics, so a document holds three n by n
    // matrices in all. Its counts equal the combined ones instead of adding up to them, which does
    // not matter to a test of memory and equal text.
    Json part = {{"accuracy", 1.0}, {"instance_count", 2 * n}, {"number_correct", 2 * n},
                 {"confusion_matrix", matrix}, {"multiclass_stats", stats}};
    return {{"instance_count", 2 * n}, {"classifier_type", "DT"}, {"classes", n}, {"number_correct", 2 * n},
            {"accuracy", {{"best_guess", 1.0 / n}, {"model_accuracy", 1.0}}}, {"model_capacity", 10},
            {"generalization_ratio", 1.5}, {"class_balance", balance}, {"confusion_matrix", matrix},
            {"multiclass_stats", stats}, {"training_stats", part}, {"validation_stats", part},
            {"split_train", 0.5}, {"split_val", 0.5}, {"resilience_to_noise", 1.0},
            {"confusion_matrix_labels", labels}, {"system_type", std::to_string(n) + "-way classifier"}};
}

// Peak memory the interpreter takes while `f` runs.
template <class F>
size_t python_peak(F&& f) {
    {
        // The guard's block ends before `f` runs, so the interpreter lock is not held across the
        // render by this function.
        python_host::GilGuard gil;
        pybind11::module_::import("tracemalloc").attr("start")();
    }
    f();
    python_host::GilGuard gil;
    auto tracemalloc = pybind11::module_::import("tracemalloc");
    // get_traced_memory returns the current and the peak size, hence index 1. It must be read
    // before stop, which discards the traces and so lets the next measurement start afresh.
    const size_t peak = tracemalloc.attr("get_traced_memory")()[pybind11::int_(1)].cast<size_t>();
    tracemalloc.attr("stop")();
    return peak;
}

// The section reads the session's system_meter alone: the candidates' own
// documents (their confusion matrices grow with the square of the class
// count) cost the render nothing, and stay in the session as they were.
TEST_F(SystemMeterTest, CandidateDocumentsCostTheSectionNothing) {
    // The candidates are far larger: 300 classes make 90,000 cells a matrix and 270,000 a
    // document, against 4,800 for the 40-class meter. Five of them would clearly raise the peak if
    // they were converted for the template.
    const Json meter = many_class_meter(40), candidate = many_class_meter(300);
    Json alone = doc_with(session_of("{}"));
    alone["session"]["system_meter"] = meter;
    Json with_candidates = alone;
    for (const char* code : {"DT", "RF", "SVM", "NN", "LR"})
        with_candidates["session"][std::string("system_meter_") + code] = candidate;
    // A full copy, to show afterwards that rendering left the session as it was.
    const Json before = with_candidates;

    std::string text_alone, text_with;
    Reporting(&alone, 1);
    Reporting().render_system_meter();  // the template compiled before measuring
    const size_t peak_alone = python_peak([&] {
        // Installing the document is measured along with the render, here and in the second run,
        // so a cost at either point would show.
        Reporting(&alone, 1);
        text_alone = Reporting().render_system_meter();
    });
    const size_t peak_with = python_peak([&] {
        Reporting(&with_candidates, 1);
        text_with = Reporting().render_system_meter();
    });
    EXPECT_EQ(text_with, text_alone);
    // Equal texts alone could be two equal error lines. The row of the last class shows that the
    // section was rendered to its end.
    EXPECT_NE(text_alone.find("  c39 |"), std::string::npos);
    // The margin of one half absorbs small differences between runs: a peak of 2 MB alone would
    // allow anything below 3 MB.
    EXPECT_LT(peak_with, peak_alone + peak_alone / 2) << peak_alone;
    EXPECT_EQ(with_candidates, before);

    // Printed too, and put back when the render fails.
    Reporting(&with_candidates, 0);
    EXPECT_EQ(Reporting().print_system_meter(), text_alone);
    // A header without a length, together with a ranking to look up in it, makes the render fail
    // with a type error, as in the malformed documents test.
    with_candidates["session"]["header"] = 7;
    with_candidates["session"]["system_meter"]["attribute_ranking"] = {{"0", 1.0}};
    with_candidates["session"]["system_meter"]["classifier_type"] = "RF";
    // The returned text is ignored; what counts is the state of the session after the failure.
    Reporting().render_system_meter();
    EXPECT_EQ(with_candidates["session"]["system_meter_DT"], candidate);
}

}  // namespace
}  // namespace vgf
