// The data meter section: golden renders from fixture documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using namespace report_testing;

// A two-class run: every field present, the class mapping stored out of
// alphabetical order.
Json base_doc() {
    // The five header names include the target, which is why the section prints 4 out of 4. The
    // network and the linear SVM have no expected accuracies. class_balance is indexed by class
    // number, so its first share belongs to stay. Each call parses a new document, so a test can
    // change its copy freely.
    return pyjson::loads(R"J({"command": ["churn.csv", "-target", "label"], "limits": {}, "messages": [],
        "session": {"input_files": ["churn.csv"], "target": "label",
            "header": ["age", "income", "city", "score", "label"],
            "class_mapping": {"stay": 0, "leave": 1},
            "estimate_decision_tree": {"prime_time_estimate": "a few seconds"},
            "data_meter": {"instances": 1000, "attributes": 4, "classes": 2,
                "class_balance": [0.5, 0.5], "best_guess": 0.5,
                "data_sufficiency": "Enough data to generalize. [green]",
                "capacity_progression": {"value": [7, 12, 15, 15, 15, 15]},
                "decision_tree": {"parameters_count": 15, "expected_generalization": 66.67,
                    "expected_train_accuracy": 0.88, "expected_val_accuracy": 0.86, "overfit_risk": 0.015},
                "neural_network": {"parameters_count": 31, "expected_generalization": 32.26,
                    "overfit_risk": 0.031},
                "random_forest": {"parameters_count": 24, "expected_generalization": 41.67,
                    "expected_train_accuracy": 0.9512, "expected_val_accuracy": 0.9, "overfit_risk": 0.024},
                "svm_linear": {"parameters_count": 5, "expected_generalization": 200.0, "overfit_risk": 0.005},
                "recommendations": {"warnings": ["Check the data."], "notes": ["Try -e 5."]},
                "start_time": 1615817100.5, "end_time": 1615817102.5}}})J");
}

// `base_doc` with `patch` merged in (a null in the patch removes the key),
// then null stored at each of `nulls` (JSON pointers).
Json with(const char* patch, const std::vector<const char*>& nulls = {}) {
    Json doc = base_doc();
    // Objects merge key by key and arrays are replaced whole: a patch that names only
    // parameters_count of random_forest keeps that record's other fields.
    doc.merge_patch(pyjson::loads(patch));
    // A merge patch cannot store a null, so this is a separate step after it. The section tells
    // the two apart: a missing count prints blanks, a stored null prints N/A.
    for (const char* at : nulls) doc[Json::json_pointer(at)] = nullptr;
    return doc;
}

const std::string kHeading = "\n\n" + B + "Pre-training Measurements" + E + "\n";

// Counts are right-aligned in eight characters. The blank line at the end is what middle searches
// for to find the start of the next block.
const std::string kDataBlock = R"(Data:
    Input:                      churn.csv
    Target Column:              label
    Number of instances:       1000
    Number of attributes:         4 out of 4
    Number of classes:            2

)";

// Classes come in order of their number, stay (0) before leave (1). Progression values are
// right-aligned in three characters and joined by a comma and a space. The class balance heading
// ends in spaces that must be kept.
const std::string kLearnability = R"(Class Balance:                
                            stay: 50.00%
                           leave: 50.00%

Learnability:
    Best guess accuracy:          50.00%
    Data Sufficiency:             Enough data to generalize. [green]

    Capacity Progression           at [ 10%, 20%, 40%, 50%, 80%, 100% ]
                                       7,  12,  15,  15,  15,  15
)";

// Begins with a newline and ends without one, so the row blocks below, built the same way, can be
// appended directly. after_table_head skips exactly this many characters, both accuracy rows
// included, so it suits only documents whose accuracy rows are as long as these.
const std::string kTableHead = R"(
                                         RF       NN        DT       SVM
                                      ------   ------    ------    ------
    Expected Training Accuracy:       95.12%    ----     88.00%      ----
    Expected Validation Accuracy:     90.00%    ----     86.00%      ----)";

// Printed from verbosity 2 on. Capacity is parameters_count and the ratio is
// expected_generalization with two decimals.
const std::string kCapacityRows = R"(
    Expected Model Capacity (bits):      24       31        15         5
    Expected Gen. Ratio (bits/bit):   41.67    32.26     66.67    200.00)";

// Printed from verbosity 4 on, from overfit_risk as a percentage: 0.024 gives 2.40%.
const std::string kMemorizedRow = R"(
    Expected Pct. Data Memorized:      2.40%    3.10%     1.50%     0.50%)";

// Warnings come before notes. The space after the last recommendation is part of the output, so an
// editor that strips trailing spaces would break the tests.
const std::string kTail = R"(

Recommendations:
    Check the data.
    Try -e 5. 

Time to Build Estimates:
    Decision Tree:                a few seconds

)";

// Cuts the section into parts so that a case can state just the block it is about;
// WholeSectionByVerbosity checks that the parts fit together.
class DataMeterSectionTest : public ReportTest {
protected:
    std::string render(const Json& doc, int verbosity = 1) {
        // Set on every call, so no test here depends on the level an earlier one left behind.
        Reporting::set_verbosity_level(verbosity);
        return Reporting().render_template("data_meter", &doc);
    }
    // The text from the class balance block to the table head, exclusive.
    std::string middle(const Json& doc) {
        const std::string text = render(doc);
        // The search for the blank line starts from here because the heading has two newlines of
        // its own before this point.
        const auto from = text.find("classes:");
        const auto to = text.find("\n                                         RF");
        // A failed search returns the whole text with a marker, so the comparison fails with
        // readable output instead of slicing at npos.
        if (from == std::string::npos || to == std::string::npos) return "[no middle] " + text;
        const auto start = text.find("\n\n", from) + 2;
        return text.substr(start, to - start);
    }
    // The text after the table head.
    std::string after_table_head(const Json& doc, int verbosity = 1) {
        const std::string text = render(doc, verbosity);
        const auto at = text.find("\n                                         RF");
        return at == std::string::npos ? "[no table] " + text : text.substr(at + kTableHead.size());
    }
};

TEST_F(DataMeterSectionTest, WholeSectionByVerbosity) {
    const std::string head = kHeading + kDataBlock + kLearnability + kTableHead;
    const struct {
        int verbosity;
        std::string rows;
    } cases[] = {
        {-1, ""},
        {0, ""},
        {1, ""},
        {2, kCapacityRows},
        {3, kCapacityRows},
        {4, kCapacityRows + kMemorizedRow},
        {7, kCapacityRows + kMemorizedRow},
    };
    // Head and tail are the same at every level; the extra rows are only inserted between them.
    for (const auto& c : cases) EXPECT_EQ(render(base_doc(), c.verbosity), head + c.rows + kTail) << c.verbosity;

    // The Parts' grid: 95.12% ends in column 44, 88.00% in column 63, the row in 73.
    const std::string text = render(base_doc());
    const auto row = text.find("    Expected Training Accuracy:");
    const std::string line = text.substr(row, text.find('\n', row) - row);
    EXPECT_EQ(line.size(), 73u);
    // substr counts from zero: 38 plus six characters ends at column 44 counted from one, and 57
    // plus six at column 63.
    EXPECT_EQ(line.substr(38, 6), "95.12%");
    EXPECT_EQ(line.substr(57, 6), "88.00%");
}

// A start time alone prints nothing, whereas start and end time together, in
// BareDocumentPrintsBlanks, print the full frame.
TEST_F(DataMeterSectionTest, NoSectionWithoutAMeasuredDocument) {
    EXPECT_EQ(render(with(R"({"session": {"data_meter": null}})"), 4), "");  // no key
    for (const char* stored : {R"({})", R"({"start_time": 1.0})"}) {
        Json doc = base_doc();
        // Assigned and not patched: merging an empty object would leave the base measurements in
        // place, and the section would print.
        doc["session"]["data_meter"] = pyjson::loads(stored);
        EXPECT_EQ(render(doc, 4), "") << stored;
    }
    // Nor in the standard report at the end of such a run.
    Json doc = base_doc();
    doc["session"].erase("data_meter");
    // Only the absence of an exception is checked here, not the report's text.
    EXPECT_NO_THROW(Reporting().render_template("standard_report", &doc));
}

TEST_F(DataMeterSectionTest, ErrorDocumentShowsTheError) {
    Json doc = base_doc();
    // The error line stands in for every later block, even at level 4 and although the session
    // still holds input files, a target and a decision tree estimate.
    doc["session"]["data_meter"] =
        pyjson::loads(R"({"error": "Dataset has no rows", "start_time": 1.0, "end_time": 2.0})");
    EXPECT_EQ(render(doc, 4), kHeading + "    Error:                      Dataset has no rows\n\n");
}

TEST_F(DataMeterSectionTest, BareDocumentPrintsBlanks) {
    // A document of two entries in a session with nothing else: every line,
    // blank cells, no recommendations and no estimates; nothing raises.
    const Json doc = pyjson::loads(R"J({"command": [], "limits": {}, "messages": [],
        "session": {"data_meter": {"start_time": 1.0, "end_time": 2.0}}})J");
    // The width of the count and percentage cells; capacity and ratio cells are seven wide and are
    // spelled out below.
    const std::string blank(8, ' ');
    // Level 4 brings out every table row. The attribute total is the header length less one for
    // the target, so a missing header gives 0 - 1 = -1. The accuracy dashes for NN and SVM print
    // without any model record, while RF and DT go blank. Learnability keeps its heading; class
    // balance, recommendations and estimates leave just empty lines.
    EXPECT_EQ(render(doc, 4),
              kHeading +
                  "Data:\n"
                  "    Input:                      \n"
                  "    Target Column:              \n"
                  "    Number of instances:   " + blank + "\n"
                  "    Number of attributes:  " + blank + " out of -1\n"
                  "    Number of classes:     " + blank + "\n"
                  "\n\n\nLearnability:\n\n\n\n\n"
                  "                                         RF       NN        DT       SVM\n"
                  "                                      ------   ------    ------    ------\n"
                  "    Expected Training Accuracy:     " + blank + "    ----   " + blank + "      ----\n"
                  "    Expected Validation Accuracy:   " + blank + "    ----   " + blank + "      ----\n"
                  "    Expected Model Capacity (bits): " + std::string(7, ' ') + "  " + std::string(7, ' ') +
                  "   " + std::string(7, ' ') + "   " + std::string(7, ' ') + "\n"
                  "    Expected Gen. Ratio (bits/bit): " + std::string(7, ' ') + "  " + std::string(7, ' ') +
                  "   " + std::string(7, ' ') + "   " + std::string(7, ' ') + "\n"
                  "    Expected Pct. Data Memorized:   " + blank + " " + blank + "  " + blank + "  " + blank +
                  "\n\n\n\n");
}

// The total follows the header and not the attributes value: ten names give 9, and 3.7 attributes,
// cut to 3, still print out of 4. Text counts print as they are and a stored null gives N/A. The
// -headerless argument in the command adds the note after the file names. Nine digits overflow the
// eight-character cell by one and are not clipped.
TEST_F(DataMeterSectionTest, DataBlock) {
    const struct {
        const char* what;
        const char* patch;
        std::vector<const char*> nulls;
        std::string expected;
    } cases[] = {
        {"several inputs, headerless, wide header, nine-digit count",
         R"({"command": ["a.csv", "-headerless", "https://example.org/b.csv"],
             "session": {"input_files": ["a.csv", "https://example.org/b.csv"], "target": "9",
                         "header": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9],
                         "data_meter": {"instances": 123456789, "attributes": 9}}})",
         {},
         "Data:\n"
         "    Input:                      a.csv https://example.org/b.csv (headerless csv)\n"
         "    Target Column:              9\n"
         "    Number of instances:   123456789\n"
         "    Number of attributes:         9 out of 9\n"
         "    Number of classes:            2\n\n"},
        {"text, fractional and null counts",
         R"({"session": {"input_files": [], "data_meter": {"instances": "many", "attributes": 3.7}}})",
         {"/session/data_meter/classes"},
         "Data:\n"
         "    Input:                      \n"
         "    Target Column:              label\n"
         "    Number of instances:       many\n"
         "    Number of attributes:         3 out of 4\n"
         "    Number of classes:          N/A\n\n"},
    };
    for (const auto& c : cases) {
        const std::string text = render(with(c.patch, c.nulls));
        // Compares just as many characters as the case expects, so the blocks after the data block
        // are left out.
        EXPECT_EQ(text.substr(kHeading.size(), c.expected.size()), c.expected) << c.what;
    }
}

// Absent and empty differ here. An empty class_balance keeps its heading with no lines below,
// while a removed one drops the heading. A removed progression drops its label, a stored null
// keeps it above a line of 37 spaces, and an error text takes the place of the percentages.
TEST_F(DataMeterSectionTest, ClassLinesAndLearnability) {
    // The first patch removes stay and leave, which the merge would otherwise keep beside new
    // labels with the same numbers 0 and 1. A label of 22 characters prints in full and pushes its
    // share right by two; one of 30 is cut to 17 plus three dots, 20 in all. Without a mapping the
    // labels are 0 and 1, as classes is still 2, and the third share gets dashes.
    const struct {
        const char* what;
        const char* patch;
        std::vector<const char*> nulls;
        std::string expected;
    } cases[] = {
        {"labels of 20, 22 and 30 characters, shares and progression extremes",
         R"({"session": {"class_mapping": {"stay": null, "leave": null, "exactly_twenty_chars": 0, "twenty_two_characters_": 1,
                                           "a_label_of_thirty_characters__": 2, "b": 3},
             "data_meter": {"classes": 4, "class_balance": [1.0, 0.0, 0.125, 0.5], "best_guess": 1,
                            "capacity_progression": {"value": [0, 1000]}}}})",
         {},
         "Class Balance:                \n"
         "            exactly_twenty_chars: 100.00%\n"
         "            twenty_two_characters_: 0.00%\n"
         "            a_label_of_thirty...: 12.50%\n"
         "                               b: 50.00%\n"
         "\nLearnability:\n"
         "    Best guess accuracy:         100.00%\n"
         "    Data Sufficiency:             Enough data to generalize. [green]\n\n"
         "    Capacity Progression           at [ 10%, 20%, 40%, 50%, 80%, 100% ]\n"
         "                                       0, 1000\n"},
        {"no class mapping: class indices; an index past the labels",
         R"({"session": {"class_mapping": null,
             "data_meter": {"class_balance": [0.25, 0.25, 0.5], "capacity_progression": {"value": [9]}}}})",
         {},
         "Class Balance:                \n"
         "                               0: 25.00%\n"
         "                               1: 25.00%\n"
         "                         -------: 50.00%\n"
         "\nLearnability:\n"
         "    Best guess accuracy:          50.00%\n"
         "    Data Sufficiency:             Enough data to generalize. [green]\n\n"
         "    Capacity Progression           at [ 10%, 20%, 40%, 50%, 80%, 100% ]\n"
         "                                       9\n"},
        {"progression error",
         R"({"session": {"data_meter": {"class_balance": [], "capacity_progression": {"value": null,
             "error": "Dataset too small"}, "data_sufficiency": "Not enough data to measure sufficiency"}}})",
         {},
         "Class Balance:                \n"
         "\nLearnability:\n"
         "    Best guess accuracy:          50.00%\n"
         "    Data Sufficiency:             Not enough data to measure sufficiency\n\n"
         "    Capacity Progression         Dataset too small\n"},
        {"no learnability fields",
         R"({"session": {"data_meter": {"class_balance": null, "best_guess": null,
             "data_sufficiency": null, "capacity_progression": null}}})",
         {},
         "\n\nLearnability:\n\n\n\n"},
        {"null progression: the label and an empty values line",
         R"({"session": {"data_meter": {"class_balance": null}}})",
         {"/session/data_meter/capacity_progression"},
         "\n\nLearnability:\n"
         "    Best guess accuracy:          50.00%\n"
         "    Data Sufficiency:             Enough data to generalize. [green]\n\n"
         "    Capacity Progression           at [ 10%, 20%, 40%, 50%, 80%, 100% ]\n" +
             std::string(37, ' ') + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(middle(with(c.patch, c.nulls)), c.expected) << c.what;
}

// A null field inside a model record prints N/A, but a null or missing record leaves blanks of
// full cell width, so the later columns stay in place.
TEST_F(DataMeterSectionTest, TableCellsRecommendationsAndEstimates) {
    // A capacity of eight digits is one wider than its cell, so the rest of that row moves right
    // by one. Removing recommendations drops the heading; empty lists keep it above a line of one
    // space. A decision tree estimate without prime_time_estimate prints a blank and does not fall
    // back to train_time_estimate. For the network, 3600 build seconds print as 1:00:00.
    const struct {
        const char* what;
        const char* patch;
        std::vector<const char*> nulls;
        int verbosity;
        std::string expected;
    } cases[] = {
        {"eight-digit forest capacity shifts its row only; null cells",
         R"({"session": {"data_meter": {"random_forest": {"parameters_count": 12345678}}}})",
         {"/session/data_meter/neural_network/expected_generalization"}, 2,
         "\n    Expected Model Capacity (bits): 12345678       31        15         5"
         "\n    Expected Gen. Ratio (bits/bit):   41.67      N/A     66.67    200.00" +
             kTail},
        {"missing and null model records: blank cells",
         R"({"session": {"data_meter": {"neural_network": null}}})", {"/session/data_meter/svm_linear"}, 4,
         "\n    Expected Model Capacity (bits):      24" + std::string(2 + 7 + 3, ' ') + "     15" +
             std::string(3 + 7, ' ') +
             "\n    Expected Gen. Ratio (bits/bit):   41.67" + std::string(2 + 7 + 3, ' ') + "  66.67" +
             std::string(3 + 7, ' ') +
             "\n    Expected Pct. Data Memorized:      2.40%" + std::string(1 + 8 + 2, ' ') + "   1.50%" +
             std::string(2 + 8, ' ') + kTail},
        {"no recommendations, no estimate", R"({"session": {"estimate_decision_tree": null,
             "data_meter": {"recommendations": null}}})", {}, 1, "\n\n\n\n"},
        {"empty lists; an estimate without its prime time",
         R"({"session": {"estimate_decision_tree": {"prime_time_estimate": null, "train_time_estimate": "hours"},
             "data_meter": {"recommendations": {"warnings": [], "notes": null}}}})",
         {}, 1,
         "\n\nRecommendations:\n \n\nTime to Build Estimates:\n    Decision Tree:                \n\n"},
        {"the network's empty estimate record adds nothing",
         R"({"session": {"estimate_neural_net": {}}})", {}, 1, kTail},
        {"network estimate seconds",
         R"({"session": {"estimate_neural_net": {"estimate_priming_sec": 100, "estimate_build_secs": 50}}})",
         {}, 1, kTail.substr(0, kTail.size() - 1) + "    Neural Network:                 2 minutes\n\n"},
        {"network estimate alone",
         R"({"session": {"estimate_decision_tree": null, "estimate_neural_net": {"estimate_build_secs": 3600}}})",
         {}, 1,
         "\n\nRecommendations:\n    Check the data.\n    Try -e 5. \n\n"
         "Time to Build Estimates:\n    Neural Network:                 1:00:00\n\n"},
    };
    // At level 1 the result is just the tail. The case that cuts the last character of kTail
    // removes the closing newline, so the network line directly follows the decision tree line.
    for (const auto& c : cases) EXPECT_EQ(after_table_head(with(c.patch, c.nulls), c.verbosity), c.expected) << c.what;
}

}  // namespace
}  // namespace vgf
