// The full report: golden texts from fixture session documents, and where each
// kind of rendering failure goes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using namespace report_testing;

// A classifier run measured with a training/validation split and a bias
// measurement, its times in seconds since the epoch (TZ=UTC in the fixture).
Json base_doc() {
    // Each call parses the text again, so a test may change its copy freely. The split adds up: 77
    // of 80 and 18 of 20 correct make 95 of 100, and the diagonals of the two smaller matrices are
    // 38 + 39 and 9 + 9. The overall matrix does not add up to 100; its 1234 is there to show the
    // thousands separator. There are two message lists: the texts under "session" feed the Errors
    // line, the records at top level feed the Messages section.
    return pyjson::loads(R"J({
        "command": ["data/survey.csv", "-target", "answer", "-biasmeter"], "limits": {},
        "session": {"warnings": 0, "errors": 0, "notes": 1,
            "messages": ["Defaulted to classification problem."],
            "start_time": 0, "server": "cloud.veltrane.example", "port": null,
            "vgf_version": "2.0.1", "compiled_as": " (cloud)",
            "input_files": ["data/survey.csv", "data/extra.csv"],
            "class_mapping": {"no": 0, "yes": 1},
            "data_meter": {"instances": 200, "attributes": 6, "classes": 3,
                "class_balance": [0.5, 0.3, 0.2], "best_guess": 0.5,
                "capacity_progression": {"value": [2.5, 3.75, 4.0]},
                "decision_tree": {"parameters_count": 12, "expected_generalization": 4.5,
                    "expected_train_accuracy": 0.9, "expected_val_accuracy": 0.85, "overfit_risk": 0.03},
                "neural_network": {"parameters_count": 40, "expected_generalization": 1.2,
                    "overfit_risk": 0.25},
                "recommendations": {"notes": [
                    "Note: Classes are imbalanced. Collect more data to equalize class distribution."],
                    "warnings": []}},
            "estimate_decision_tree": {"train_time_estimate": "a few seconds"},
            "algorithm": "DT",
            "bias_meter": {"model_bias": 3.1, "towards_class": "yes", "away_from_class": "no",
                "algorithm": "DT"},
            "system_meter": {"instance_count": 100, "classifier_type": "DT", "classes": 2,
                "number_correct": 95,
                "accuracy": {"best_guess": 0.5, "improvement": 0.45, "model_accuracy": 0.95},
                "model_capacity": 12, "generalization_ratio": 3.25, "model_efficiency": 1.5,
                "shannon_entropy_of_labels": 1.0, "overfitting": false, "below_best_guess": false,
                "confusion_matrix": [[50, 3], [4, 1234]],
                "training_stats": {"accuracy": 0.9625, "number_correct": 77, "instance_count": 80,
                    "confusion_matrix": [[38, 1], [2, 39]]},
                "validation_stats": {"accuracy": 0.9, "number_correct": 18, "instance_count": 20,
                    "confusion_matrix": [[9, 1], [1, 9]]},
                "system_type": "Binary classifier", "confusion_matrix_labels": ["no", "yes"]},
            "end_time": 125.65},
        "messages": [
            {"mtype": "NOTE", "blurb": "Defaulted to classification problem.", "level": 0, "err": "None"},
            {"mtype": "CRITICAL", "blurb": "Login refused.", "level": 38, "err": "None"},
            {"mtype": "DEBUG", "blurb": "exit", "level": 0, "err": "None"},
            {"mtype": "CRITICAL", "blurb": "Abnormal end.", "level": 99, "err": "ValueError: x"}]})J");
}

// `base_doc` with `patch` merged in (a null in the patch removes the key),
// then null stored at each of `nulls` (JSON pointers).
Json with(const char* patch, const std::vector<const char*>& nulls = {}) {
    // The patch goes first and the nulls second, because a merge patch cannot store a null: it
    // takes one as an order to delete the key. A deleted key and a key holding null often render
    // differently, so tests need both. A merge patch also replaces arrays whole but merges objects
    // key by key.
    Json doc = base_doc();
    doc.merge_patch(pyjson::loads(patch));
    // Indexing by pointer adds a last key that is not there yet, so a null can also be stored at a
    // key the patch has just left out, as "/messages/0/level" does in FailureRouting.
    for (const char* at : nulls) doc[Json::json_pointer(at)] = nullptr;
    return doc;
}

// `base_doc` with the value at `pointer` replaced by `value` (JSON text).
Json set_at(const char* pointer, const char* value) {
    // Unlike `with`, this drops the old value whole. Merging "{}" into the class mapping would
    // leave "no" and "yes" in place; storing "{}" here really empties it.
    Json doc = base_doc();
    doc[Json::json_pointer(pointer)] = pyjson::loads(value);
    return doc;
}

// The golden parts join without overlap: each one ends exactly where the next begins, so a line
// break moved across a border has to be moved in both. This one ends with the line break after the
// label line, and each command word brings its own trailing blank, the last one too.
const std::string kOpening =
    "\n\n\n\n\n\nthis is a full report\n\nCommand\n-------\n"
    "data/survey.csv -target answer -biasmeter \n"
    "\nInput Files\n-----------\ndata/survey.csv\ndata/extra.csv\n"
    "vgf session report: \n";

// There is no line break after the algorithm, as that belongs to the next part. A count of 0 shows
// as None. The run of 125.65 seconds loses its fraction and becomes 2 * 60 + 5, so 02:05.
const std::string kSession =
    "    VGF Version:    2.0.1 (cloud)\n"
    "    Server:         cloud.veltrane.example\n"
    "    Warnings:       None\n"
    "    Errors:         None\n"
    "    Start Time:     01/01/1970, 00:00:00\n"
    "    End Time:       01/01/1970, 00:02:05\n"
    "    Duration:       02:05\n"
    "    Class Mapping:  {'no': 0, 'yes': 1}\n"
    "    Algorithm:      DT";

// From the line break that ends the Algorithm line: thirteen lines.
const std::string kDataMeter =
    "\n"
    "\n"
    "Data Meter \n"
    "----------\n"
    "\n"
    "    Instances:      200\n"
    "    Attributes:     6\n"
    "    Classes:        3\n"
    "\n"
    "    Class Balance:  0:50.00% 1:30.00% 2:20.00% \n"
    "\n"
    "    Best Guess:     50.00%\n"
    "    Capacity Progression: [2.5, 3.75, 4.0]\n"
    "\n";

// The estimates, recommendations and bias: twenty-one lines.
const std::string kEstimates =
    "\n"
    "Decision Tree:\n"
    "    Learnability:            12\n"
    "    Expected Generalization: 4.5\n"
    "    Overfit Risk:            0.03\n"
    "    Est. Build Time:         \n"
    "\n"
    "\n"
    "Neural Network:\n"
    "    Learnability:   40\n"
    "    Expected Generalization: 1.2\n"
    "    Overfit Risk:            0.25\n"
    "\n"
    "Recommendations:\n"
    "    Note: Classes are imbalanced. Collect more data to equalize class distribution.\n"
    "    \n"
    "\n"
    "\n"
    "Model bias:3.1 towards class yes away from class no\n"
    "\n"
    "\n";

const std::string kSystemMeter =
    "System Meter \n"
    "------------\n"
    "    Instances:      100\n"
    "    Classifier Type:DT\n"
    "    System Type:    Binary classifier\n"
    "    Classes:        2\n"
    "Training/Validation Split:           __%:__%\n"
    "Best-guess accuracy:                 50.00%\n"
    "Training accuracy:                   96.25% (77/80 correct)\n"
    "Validation accuracy:                 90.00% (18/20 correct)\n"
    "Overall Model accuracy:              95.00% (95/100 correct)\n"
    "Overall Improvement over best guess: 45.00% (of possible ___._%)\n"
    "Architecture capacity (MEC):         12 bits\n"
    "Generalization ratio:                3.25% bits/bit\n"
    "\n"
    "    \n"
    "Shannon Entropy of Labels:           1.0\n"
    "Overfitting:                         False\n"
    "Below best guess:                    False\n"
    "\n";

// A label is padded on the left to 20 characters. A count is padded to 4 and followed by two
// blanks, so 50 and 3 give two blanks, 50, five blanks, 3, two blanks. A count such as 1,234 is
// wider than its column and pushes the rest of its row to the right. The leading line break comes
// with the overall matrix alone; the training and validation blocks have none of their own.
const std::string kMatrices =
    "\n"
    "Confusion Matrix (count):\n"
    "                  no:  50     3  \n"
    "                 yes:   4  1,234  \n"
    "\n"
    "Train Confusion Matrix (count):\n"
    "                  no:  38     1  \n"
    "                 yes:   2    39  \n"
    "\n"
    "Validation Confusion Matrix (count):\n"
    "                  no:   9     1  \n"
    "                 yes:   1     9  \n"
    "\n"
    "\n";

// Levels 0, 38, 0 and 99: one line of four blanks for each of the two above 0.
const std::string kMessages = "\nMessages\n--------\n\n    \n    ";

// Stands in place of both the system meter and the matrices when there is no meter.
const std::string kNoSystemMeter = "No system meter in this report.\n";

// A new Reporting for each call. A type error does not throw here but comes back as a short error
// text, so a returned string alone does not prove that the report was rendered.
std::string render(const Json& doc) { return Reporting().render_template("full_report", &doc); }

// The text from `from` (included) up to `to` (excluded); the whole rest
// without `to`. Marks a missing start.
std::string slice(const std::string& text, const std::string& from, const std::string& to = "") {
    // The first occurrence counts, so `from` has to be specific enough to hit the wanted place.
    const size_t start = text.find(from);
    if (start == std::string::npos) return "no '" + from + "' in: " + text;
    // The search for `to` begins behind `from`, so an end marker that also occurs inside the start
    // marker cannot cut the result short. When `to` is not found the rest of the text is returned,
    // which makes the comparison fail with the surplus in view.
    const size_t end = to.empty() ? std::string::npos : text.find(to, start + from.size());
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The rest of the line that starts with `label`.
std::string value_of(const std::string& text, const std::string& label) {
    // The line break in front ties the label to the start of a line, and the first such line wins.
    // The label "    Classes:        " occurs in both meters, for instance, and this finds the one
    // in the Data Meter, which comes first. Labels are passed with their padding, so a shifted
    // value column shows up as a difference.
    const size_t at = text.find("\n" + label);
    if (at == std::string::npos) return "no '" + label + "' in: " + text;
    const size_t start = at + 1 + label.size();
    // On a last line without a line break, find gives npos; the count is then larger than what is
    // left, and substr stops at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

class FullReportTest : public ReportTest {};

TEST_F(FullReportTest, WholeReport) {
    const Json doc = base_doc();
    // The order of the parts is the order of the sections in the report.
    const std::string whole =
        kOpening + kSession + kDataMeter + kEstimates + kSystemMeter + kMatrices + kMessages;
    EXPECT_EQ(render(doc), whole);
    EXPECT_EQ(render(doc), whole);  // nothing carries over between renderings
    // Printing adds exactly one line break to the rendered text.
    const std::string printed = stdout_of([&] { Reporting().print_full_report(&doc); });
    EXPECT_EQ(printed, whole + "\n");
}

TEST_F(FullReportTest, OpeningCommandAndInputFiles) {
    // Ends right after the underline of the Command heading, so each expected text below starts
    // with the command line itself.
    const std::string top = "\n\n\n\n\n\nthis is a full report\n\nCommand\n-------\n";
    const std::string label = "vgf session report: \n";
    struct Case {
        const char* what;
        Json doc;
        std::string expected;
    };
    // The nulls in these patches remove the key. A missing command then reads like an empty one,
    // and missing input files drop their whole block, while an empty list still prints the
    // heading. In "\n\nInput Files" the first break ends the empty command line and the second
    // makes the empty line before the heading. A key that holds null is another matter:
    // FailureRouting expects a type error for it.
    const Case cases[] = {
        {"two words, each followed by a blank",
         with(R"J({"command": ["a.csv", "-y"], "session": {"input_files": null}})J"),
         top + "a.csv -y \n" + label},
        {"one word", with(R"J({"command": ["a.csv"], "session": {"input_files": null}})J"),
         top + "a.csv \n" + label},
        {"no words", with(R"J({"command": [], "session": {"input_files": null}})J"), top + "\n" + label},
        {"no command at all", with(R"J({"command": null, "session": {"input_files": null}})J"),
         top + "\n" + label},
        {"input names in their order, the label right after the last",
         with(R"J({"command": [], "session": {"input_files": ["b.csv", "a.csv"]}})J"),
         top + "\n\nInput Files\n-----------\nb.csv\na.csv\n" + label},
        {"an empty input list keeps its heading",
         with(R"J({"command": [], "session": {"input_files": []}})J"),
         top + "\n\nInput Files\n-----------\n" + label},
    };
    // slice leaves out its end marker, so the label is put back to match the expected texts, which
    // include it.
    for (const auto& c : cases)
        EXPECT_EQ(slice(render(c.doc), "\n", label) + label, c.expected) << c.what;
}

TEST_F(FullReportTest, SessionSummaryLines) {
    struct Case {
        const char* what;
        Json doc;
        const char* label;
        std::string expected;
    };
    const char* errors = "    Errors:         ";
    const char* duration = "    Duration:       ";
    // A count of 0 prints None but a missing count prints nothing. As soon as there are errors,
    // the whole session message list is printed, notes included, joined by commas without a blank.
    // Seconds are cut, not rounded: 59.999 gives 00:59. A run of 3725 seconds is 1 hour, 2 minutes
    // and 5 seconds and shows as 02:05. The class mapping keeps the order of the document, so
    // "it's" stays ahead of "a", and as in Python a label with an apostrophe gets double quotes.
    const Case cases[] = {
        {"0 warnings with notes in the list", base_doc(), "    Warnings:       ", "None"},
        {"3 warnings", with(R"J({"session": {"warnings": 3}})J"), "    Warnings:       ", "3"},
        {"no warnings count", with(R"J({"session": {"warnings": null}})J"), "    Warnings:       ", ""},
        {"0 errors, several messages", with(R"J({"session": {"messages": ["a", "b"]}})J"), errors, "None"},
        {"2 errors: every message text, joined by commas",
         with(R"J({"session": {"errors": 2, "messages": ["Note one.", "Error: two.", "Error: three."]}})J"),
         errors, "Note one.,Error: two.,Error: three."},
        {"message records: their texts",
         with(R"J({"session": {"errors": 1, "messages": [
             {"mtype": "NOTE", "blurb": "Defaulted.", "level": 0, "err": "None"},
             {"mtype": "ERROR", "blurb": "Bad row.", "level": 0, "err": "ValueError: x"}]}})J"),
         errors, "Defaulted.,Bad row."},
        {"no errors count, no messages", with(R"J({"session": {"errors": null, "messages": null}})J"), errors,
         ""},
        {"errors but messages not a list", with(R"J({"session": {"errors": 1}})J", {"/session/messages"}),
         errors, ""},
        {"a local run", with(R"J({"session": {"compiled_as": " (local execution)"}})J"),
         "    VGF Version:    ", "2.0.1 (local execution)"},
        {"no version, no compiled-as", with(R"J({"session": {"vgf_version": null, "compiled_as": null}})J"),
         "    VGF Version:    ", ""},
        {"no server", with(R"J({"session": {"server": null}})J"), "    Server:         ", ""},
        {"a run of 1 hour, 2 minutes and 5 seconds: the hour does not show",
         with(R"J({"session": {"start_time": 1700000000.25, "end_time": 1700003725.25}})J"), duration, "02:05"},
        {"59.999 seconds", with(R"J({"session": {"start_time": 10, "end_time": 69.999}})J"), duration, "00:59"},
        {"equal times", with(R"J({"session": {"start_time": 5.5, "end_time": 5.5}})J"), duration, "00:00"},
        {"a start with its fraction", with(R"J({"session": {"start_time": 1615817100.9}})J"),
         "    Start Time:     ", "03/15/2021, 14:05:00"},
        {"an empty class map", set_at("/session/class_mapping", "{}"), "    Class Mapping:  ", "{}"},
        {"class labels in key order, quoted",
         set_at("/session/class_mapping", R"J({"it's": 1, "a": 0})J"), "    Class Mapping:  ",
         "{\"it's\": 1, 'a': 0}"},
        {"no predictor generated", with(R"J({"session": {"algorithm": null}})J"), "    Algorithm:      ", ""},
    };
    // Only the one line under test is compared, so a change elsewhere in the report does not fail
    // every row here.
    for (const auto& c : cases) EXPECT_EQ(value_of(render(c.doc), c.label), c.expected) << c.what;

    // The end marker is the start of kDataMeter, so this also fixes the border between the two
    // parts.
    EXPECT_EQ(slice(render(base_doc()), "    VGF Version:", "\n\nData Meter"), kSession);
}

TEST_F(FullReportTest, TimesInTheLocalZone) {
    // A POSIX zone five hours behind UTC, without daylight saving. It has to be set before
    // rendering, since the times are turned into text there.
    set_time_zone("EST5");
    // 3600 is 01:00:00 UTC on 1 January 1970, which is 20:00:00 on the day before in this zone;
    // 7325 is 02:02:05 UTC, so 21:02:05. The difference of 3725 seconds does not depend on the
    // zone and must not be shifted by it.
    const std::string text = render(with(R"J({"session": {"start_time": 3600, "end_time": 7325}})J"));
    EXPECT_EQ(value_of(text, "    Start Time:     "), "12/31/1969, 20:00:00");
    EXPECT_EQ(value_of(text, "    End Time:       "), "12/31/1969, 21:02:05");
    EXPECT_EQ(value_of(text, "    Duration:       "), "02:05");
}

TEST_F(FullReportTest, DataMeterLines) {
    struct Case {
        const char* what;
        Json doc;
        const char* label;
        std::string expected;
    };
    const char* balance = "    Class Balance:  ";
    const char* progression = "    Capacity Progression: ";
    // A class is named by item 0 of its labels map entry. For the plain text "dog" item 0 is its
    // first letter, hence "d"; an empty entry has no item 0 and leaves the name blank. Without a
    // map the position is used. Percentages are rounded to two places, so 0.123456 gives 12.35%,
    // and a best guess of 0 still prints 0.00% instead of counting as missing. In the progression
    // case the null removes "value" and leaves only "error", which does not show in the line.
    const Case cases[] = {
        {"a single class", with(R"J({"session": {"data_meter": {"class_balance": [1.0]}}})J"), balance,
         "0:100.00% "},
        {"no classes", with(R"J({"session": {"data_meter": {"class_balance": []}}})J"), balance, ""},
        {"no class balance", with(R"J({"session": {"data_meter": {"class_balance": null}}})J"), balance, ""},
        {"thirds", with(R"J({"session": {"data_meter": {"class_balance": [0.3333333333333333, 0.6666666666666666]}}})J"),
         balance, "0:33.33% 1:66.67% "},
        {"names from the labels map",
         with(R"J({"session": {"labels_map": [["cat"], ["dog"]], "data_meter": {"class_balance": [0.25, 0.75]}}})J"),
         balance, "cat:25.00% dog:75.00% "},
        {"a labels map entry without an item 0",
         with(R"J({"session": {"labels_map": [[], "dog"], "data_meter": {"class_balance": [0.25, 0.75]}}})J"),
         balance, ":25.00% d:75.00% "},
        {"positions without a labels map", with(R"J({"session": {"data_meter": {"class_balance": [0.25, 0.75]}}})J"),
         balance, "0:25.00% 1:75.00% "},
        {"best guess 1", with(R"J({"session": {"data_meter": {"best_guess": 1}}})J"), "    Best Guess:     ",
         "100.00%"},
        {"best guess 0", with(R"J({"session": {"data_meter": {"best_guess": 0}}})J"), "    Best Guess:     ",
         "0.00%"},
        {"best guess rounded", with(R"J({"session": {"data_meter": {"best_guess": 0.123456}}})J"),
         "    Best Guess:     ", "12.35%"},
        {"a data set too small for a progression",
         with(R"J({"session": {"data_meter": {"capacity_progression": {"value": null, "error": "Dataset too small"}}}})J"),
         progression, ""},
        {"no counts", with(R"J({"session": {"data_meter": {"instances": null, "attributes": null, "classes": null}}})J"),
         "    Classes:        ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(value_of(render(c.doc), c.label), c.expected) << c.what;

    const std::string text = render(base_doc());
    // Both markers are chosen so that the slice is exactly the golden part: the line break before
    // "Decision Tree:" already belongs to kEstimates.
    EXPECT_EQ(slice(text, "\n\nData Meter ", "\nDecision Tree:"), kDataMeter);
}

TEST_F(FullReportTest, EstimatesRecommendationsAndBias) {
    // The fixture has a "train_time_estimate" only, and the build time in the expected text stays
    // blank.
    EXPECT_EQ(slice(render(base_doc()), "\nDecision Tree:", "System Meter "), kEstimates);

    // Without a bias section lines 17 to 21 become three empty lines.
    const std::string no_bias = slice(render(with(R"J({"session": {"bias_meter": null}})J")),
                                      "Recommendations:", "System Meter ");
    // The heading, the note and the line of four blanks are unchanged; only the part after them
    // differs from the report with a bias line.
    EXPECT_EQ(no_bias,
              "Recommendations:\n"
              "    Note: Classes are imbalanced. Collect more data to equalize class distribution.\n"
              "    \n\n\n\n");

    struct Case {
        const char* what;
        Json doc;
        std::string from, to, expected;
    };
    // Notes come before warnings whatever the order of the keys in the document. A missing list of
    // warnings counts as empty, whereas a missing recommendations record is an error (see
    // FailureRouting). A bias record that has lost its three values still prints its line, with
    // blanks where the values would be, because the record itself is there. The patches merge, so
    // entries they do not name keep their fixture values, such as the network's 1.2.
    const Case cases[] = {
        {"a build time estimate under its own key",
         with(R"J({"session": {"estimate_decision_tree": {"build_time_estimate": "a few minutes"}}})J"),
         "    Est. Build Time:", "\n", "    Est. Build Time:         a few minutes"},
        {"no estimate at all", with(R"J({"session": {"estimate_decision_tree": null}})J"), "    Est. Build Time:",
         "\n", "    Est. Build Time:         "},
        {"empty notes and warnings, then the bias line",
         with(R"J({"session": {"data_meter": {"recommendations": {"notes": [], "warnings": []}}}})J"),
         "Recommendations:", "Model bias:", "Recommendations:\n    \n\n\n"},
        {"notes first, then warnings",
         with(R"J({"session": {"data_meter": {"recommendations": {"warnings": ["W1"], "notes": ["N1", "N2"]}}}})J"),
         "Recommendations:", "Model bias:", "Recommendations:\n    N1\n    N2\n    W1\n    \n\n\n"},
        {"no warnings list", with(R"J({"session": {"data_meter": {"recommendations": {"warnings": null}}}})J"),
         "Recommendations:", "Model bias:",
         "Recommendations:\n    Note: Classes are imbalanced. Collect more data to equalize class distribution.\n"
         "    \n\n\n"},
        {"the bias as its plain text",
         with(R"J({"session": {"bias_meter": {"model_bias": 12.5, "towards_class": "b", "away_from_class": "a"}}})J"),
         "Model bias:", "\n", "Model bias:12.5 towards class b away from class a"},
        {"an undecodable bias output",
         with(R"J({"session": {"bias_meter": {"model_bias": null, "towards_class": null, "away_from_class": null,
                                              "error": "bias out decode error"}}})J"),
         "Model bias:", "\n", "Model bias: towards class  away from class "},
        {"missing estimate entries print empty",
         with(R"J({"session": {"data_meter": {"neural_network": {"parameters_count": null, "overfit_risk": null}}}})J"),
         "Neural Network:", "\n    Overfit", "Neural Network:\n    Learnability:   \n    Expected Generalization: 1.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(slice(render(c.doc), c.from, c.to), c.expected) << c.what;

    // Value columns: 30 in the decision-tree block, 21 for the network's learnability.
    const std::string text = render(base_doc());
    // The distance is counted from the line break before the value, so the first character of a
    // line is at 1. Here four blanks, "Learnability:" (13) and 12 blanks make 29 characters, and
    // the value starts at 30. The text after the number is part of the search because "12" alone
    // could match elsewhere.
    EXPECT_EQ(text.find("12\n    Expected") - text.rfind('\n', text.find("12\n    Expected")), 30u);
    // Four blanks, 13 characters of label and three blanks make 20, so the value starts at 21.
    EXPECT_EQ(text.find("40\n    Expected") - text.rfind('\n', text.find("40\n    Expected")), 21u);
}

TEST_F(FullReportTest, SystemMeterSummary) {
    struct Case {
        const char* what;
        Json doc;
        std::string from, to, expected;
    };
    const std::string overall = "Overall Model accuracy:              95.00% (95/100 correct)\n";
    const std::string ratio = "Generalization ratio:                3.25% bits/bit\n";
    // Opens with the empty line and the line of four blanks that stand between the ratio and the
    // entropy, so the optional efficiency line can be placed in front of it.
    const std::string entropy = "\n    \nShannon Entropy of Labels:           1.0\n";
    // The training and validation lines depend each on their own record, and the overall line then
    // moves up to follow directly. An architecture efficiency adds an empty line and its own line
    // after the ratio. Missing counts leave the fixed text standing, so the overall line ends in
    // "(/ correct)", while a missing accuracy is an error and is tested in FailureRouting.
    const Case cases[] = {
        {"no split: overall right after best guess",
         with(R"J({"session": {"system_meter": {"training_stats": null, "validation_stats": null}}})J"),
         "Best-guess", "Overall Improvement",
         "Best-guess accuracy:                 50.00%\n" + overall},
        {"a training record alone",
         with(R"J({"session": {"system_meter": {"validation_stats": null}}})J"), "Best-guess",
         "Overall Improvement",
         "Best-guess accuracy:                 50.00%\n"
         "Training accuracy:                   96.25% (77/80 correct)\n" + overall},
        {"an architecture efficiency",
         with(R"J({"session": {"system_meter": {"architecture_efficiency": 0.5}}})J"), "Generalization ratio:",
         "Overfitting:",
         ratio + "\nArchitecture efficiency:             50.00%/parameter\n" + entropy},
        {"negative improvement, booleans",
         with(R"J({"session": {"system_meter": {"accuracy": {"improvement": -0.05}, "overfitting": false,
                                                "below_best_guess": true}}})J"),
         "Overall Improvement", "\n\n\nConfusion",
         "Overall Improvement over best guess: -5.00% (of possible ___._%)\n"
         "Architecture capacity (MEC):         12 bits\n" + ratio + entropy +
             "Overfitting:                         False\n"
             "Below best guess:                    True"},
        {"missing counts and types print empty",
         with(R"J({"session": {"system_meter": {"instance_count": null, "classifier_type": null,
                                                "system_type": null}}})J"),
         "System Meter ", "Classes:",
         "System Meter \n------------\n    Instances:      \n    Classifier Type:\n    System Type:    \n    "},
        {"no instance count in the overall counts",
         with(R"J({"session": {"system_meter": {"instance_count": null, "number_correct": null}}})J"),
         "Overall Model", "\n", "Overall Model accuracy:              95.00% (/ correct)"},
    };
    for (const auto& c : cases) EXPECT_EQ(slice(render(c.doc), c.from, c.to), c.expected) << c.what;

    // No system meter, or an empty one: no heading, no figures, no matrices;
    // a line says so before the messages.
    const std::string after_estimates =
        "Recommendations:\n"
        "    Note: Classes are imbalanced. Collect more data to equalize class distribution.\n"
        "    \n\n\n\n" + kNoSystemMeter + kMessages;
    // Null, an empty object and 0 are all false in a template, and all three must take the same
    // path as having no meter. The null is stored here, not merged, so the key stays in the
    // document.
    for (const Json& meter : {Json(nullptr), Json::object(), Json(0)}) {
        Json doc = base_doc();
        // With the bias gone, the text from the recommendations to the end is short enough to be
        // spelled out in full.
        doc["session"].erase("bias_meter");
        doc["session"]["system_meter"] = meter;
        // No end marker: the comparison runs to the end of the report, so stray figures or
        // matrices after the line would be noticed.
        EXPECT_EQ(slice(render(doc), "Recommendations:"), after_estimates) << meter;
    }
}

TEST_F(FullReportTest, ConfusionMatrices) {
    // The lengths sit on the borders of the label rule. 20 characters fill the column exactly, 25
    // are too wide but still printed whole, and 26 are cut to the first 17 plus three dots, which
    // makes 20 again.
    const std::string l20 = "class label of 20 ch", l25 = "class label of 25 letters",
                      l26 = "class label of 26 letters!";
    // The matrix in the patch replaces the old one whole, as arrays are not merged. Its counts lie
    // on both sides of the first thousands separator: 999 fits the column of 4, 1,000 does not.
    Json wide = with(R"J({"session": {"system_meter": {"training_stats": null, "validation_stats": null,
        "confusion_matrix": [[0, 999], [1000, 12345], []]}}})J");
    wide["session"]["system_meter"]["confusion_matrix_labels"] = Json::array({l20, l25, l26});

    struct Case {
        const char* what;
        Json doc;
        std::string expected;  // from "Below best guess:" to the Messages heading
    };
    // Ends after the empty line that closes the system meter. Cases with an overall matrix add one
    // more line break after it, the others go straight on.
    const std::string below = "Below best guess:                    False\n\n";
    const std::string train = "Train Confusion Matrix (count):\n"
                              "                  no:  38     1  \n"
                              "                 yes:   2    39  \n\n";
    const std::string validation = "Validation Confusion Matrix (count):\n"
                                   "                  no:   9     1  \n"
                                   "                 yes:   1     9  \n\n";
    // An overall matrix that is missing or empty leaves out its heading as well. For the split,
    // the record decides: a training record prints its heading even when its matrix is missing or
    // has no rows. The last line break is there in every case. Labels are matched by position, so
    // the list "b", "a" names row 0 "b", with no sorting.
    const Case cases[] = {
        {"all three", base_doc(), below + kMatrices},
        {"label lengths 20, 25 and 26; counts 0, 999, 1000 and 12345; a row without counts", wide,
         below + "\nConfusion Matrix (count):\n" + l20 + ":   0   999  \n" + l25 + ":1,000  12,345  \n" +
             "class label of 26...:\n\n\n"},
        {"no overall matrix", with(R"J({"session": {"system_meter": {"confusion_matrix": null}}})J"),
         below + train + validation + "\n"},
        {"an empty overall matrix", with(R"J({"session": {"system_meter": {"confusion_matrix": []}}})J"),
         below + train + validation + "\n"},
        {"none of the three",
         with(R"J({"session": {"system_meter": {"confusion_matrix": null, "training_stats": null,
                                                "validation_stats": null}}})J"),
         below + "\n"},
        {"a training record without a matrix, a validation matrix without rows",
         with(R"J({"session": {"system_meter": {"confusion_matrix": null, "training_stats": {"confusion_matrix": null},
                                                "validation_stats": {"confusion_matrix": []}}}})J"),
         below + "Train Confusion Matrix (count):\n\nValidation Confusion Matrix (count):\n\n\n"},
        {"rows labelled by position from the one label list",
         with(R"J({"session": {"system_meter": {"confusion_matrix": null, "validation_stats": null,
                  "confusion_matrix_labels": ["b", "a"], "training_stats": {"confusion_matrix": [[1], [2]]}}}})J"),
         below + "Train Confusion Matrix (count):\n                   b:   1  \n                   a:   2  \n\n\n"},
    };
    // Stops at the line break that opens kMessages, so the expected texts end with the last line
    // break of the matrix part.
    for (const auto& c : cases)
        EXPECT_EQ(slice(render(c.doc), "Below best guess:", "\nMessages\n"), c.expected) << c.what;
}

TEST_F(FullReportTest, MessagesSection) {
    struct Case {
        const char* what;
        // A null pointer keeps the fixture's records; the text "null" stands for a document
        // without the key.
        const char* messages;
        std::string tail;
    };
    // Only the level matters: each record above 0 adds a line break and four blanks, and a record
    // at 0 adds nothing. Levels 2 and 1 thus give the same tail as 38 and 99, and a record with
    // nothing but a level is enough.
    const Case cases[] = {
        {"levels 0, 38, 0, 99", nullptr, kMessages},
        {"nothing above level 0",
         R"J([{"mtype": "NOTE", "blurb": "a", "level": 0, "err": "None"}])J", "\nMessages\n--------\n"},
        {"no records", "[]", "\nMessages\n--------\n"},
        {"no message list", "null", "\nMessages\n--------\n"},
        {"texts, types and error texts do not show",
         R"J([{"mtype": "X", "blurb": "b", "level": 2, "err": "y"}, {"level": 1}])J",
         "\nMessages\n--------\n\n    \n    "},
    };
    for (const auto& c : cases) {
        Json doc = base_doc();
        if (c.messages) doc["messages"] = pyjson::loads(c.messages);
        // The parsed null is taken out again, so this case tests a missing list and not one that
        // holds null.
        if (doc["messages"].is_null()) doc.erase("messages");
        const std::string text = render(doc);
        EXPECT_EQ(slice(text, "\nMessages\n"), c.tail) << c.what;
        // Cutting the tail off by its length leaves all that came before, which has to be the same
        // whatever the messages are.
        EXPECT_EQ(text.substr(0, text.size() - c.tail.size()),
                  kOpening + kSession + kDataMeter + kEstimates + kSystemMeter + kMatrices)
            << c.what;
    }
}

// Where a failed rendering goes: a type error becomes the error text, in
// place of the whole report; an undefined value read further or a format that
// does not fit its value reaches the caller.
TEST_F(FullReportTest, FailureRouting) {
    // The three outcomes as the caller sees them: Type returns an error text and logs a line,
    // Undefined throws a RuntimeError, Format throws a ValueError.
    enum Kind { Type, Undefined, Format };
    struct Case {
        const char* what;
        Json doc;
        Kind kind;
    };
    // Removes the key itself, where the second argument of `with` stores a null. The two can end
    // differently: without a recommendations record a value is undefined, while a null is a value
    // of the wrong type for many operations.
    auto without = [](const char* pointer) {
        Json doc = base_doc();
        Json::json_pointer p(pointer);
        // Erasing needs the object that holds the key, so the pointer is split into parent and
        // last name. For "/session" the parent pointer is empty and means the whole document.
        doc[p.parent_pointer()].erase(p.back());
        return doc;
    };
    // What counts is how the missing value is used. Without a best guess the percentage gets an
    // undefined value and fails as Type; without the whole data meter an entry is read from
    // something undefined, so it is Undefined. The same holds for labels: a missing list is
    // Undefined, a list that is too short is Type. A labels map with one entry for three class
    // shares fails as Undefined at the second share. A text where a number is to be formatted is
    // Format.
    const Case cases[] = {
        {"a command that is none", with("{}", {"/command"}), Type},
        {"input files that are none", with("{}", {"/session/input_files"}), Type},
        {"no session", without("/session"), Undefined},
        {"no start time", without("/session/start_time"), Undefined},
        {"no end time", without("/session/end_time"), Undefined},
        {"no data meter", without("/session/data_meter"), Undefined},
        {"the empty data meter of an undecodable output", set_at("/session/data_meter", "{}"), Type},
        {"no best guess", without("/session/data_meter/best_guess"), Type},
        {"a best guess of none", with("{}", {"/session/data_meter/best_guess"}), Type},
        {"a best guess that is a text", with(R"J({"session": {"data_meter": {"best_guess": "half"}}})J"), Format},
        {"a class share that is a list", with(R"J({"session": {"data_meter": {"class_balance": [[1]]}}})J"), Type},
        {"a class share that is a text", with(R"J({"session": {"data_meter": {"class_balance": ["a"]}}})J"), Format},
        {"a labels map shorter than the classes", with(R"J({"session": {"labels_map": [["a"]]}})J"), Undefined},
        {"no capacity progression", without("/session/data_meter/capacity_progression"), Undefined},
        {"no decision tree record", without("/session/data_meter/decision_tree"), Undefined},
        {"no network record", without("/session/data_meter/neural_network"), Undefined},
        {"no recommendations", without("/session/data_meter/recommendations"), Undefined},
        {"a regression meter: no accuracy", without("/session/system_meter/accuracy"), Undefined},
        {"a model accuracy of none", with("{}", {"/session/system_meter/accuracy/model_accuracy"}), Type},
        {"a training record without accuracy",
         with(R"J({"session": {"system_meter": {"training_stats": {"accuracy": null}}}})J"), Type},
        {"no generalization ratio", without("/session/system_meter/generalization_ratio"), Undefined},
        {"an improvement that is a text",
         with(R"J({"session": {"system_meter": {"accuracy": {"improvement": "up"}}}})J"), Format},
        {"no labels for a printed row", without("/session/system_meter/confusion_matrix_labels"), Undefined},
        {"fewer labels than rows",
         with(R"J({"session": {"system_meter": {"confusion_matrix_labels": ["no"]}}})J"), Type},
        {"a label that is a number",
         with(R"J({"session": {"system_meter": {"confusion_matrix_labels": [0, 1]}}})J"), Type},
        {"a training matrix of none", with("{}", {"/session/system_meter/training_stats/confusion_matrix"}), Type},
        {"a message without a level", with(R"J({"messages": [{"blurb": "a"}]})J"), Undefined},
        {"a message level of none", with(R"J({"messages": [{"blurb": "a"}]})J", {"/messages/0/level"}), Type},
    };
    for (const auto& c : cases) {
        // The Type cases compare the complete list of logged errors, so lines left by an earlier
        // case would make them fail.
        clear_lines();
        switch (c.kind) {
            case Type:
                // The returned text starts with a small letter and the logged one with a capital;
                // they are two separate strings, and both name the template file.
                EXPECT_EQ(render(c.doc), "error in template full_report.txt.jinja") << c.what;
                EXPECT_EQ(lines(logging::ERROR),
                          (std::vector<LogLine>{{logging::ERROR, "Error in template full_report.txt.jinja"}}))
                    << c.what;
                break;
            case Undefined:
                // Written out instead of EXPECT_THROW because the message has to be checked too:
                // the exception type alone does not tell an undefined value from other runtime
                // errors.
                try {
                    render(c.doc);
                    ADD_FAILURE() << c.what << ": rendered";
                } catch (const RuntimeError& e) {
                    // rfind from position 0 can match only at the very start, so this tests for
                    // the prefix.
                    EXPECT_EQ(std::string(e.what()).rfind("UndefinedError: ", 0), 0u) << c.what << ": " << e.what();
                }
                break;
            case Format:
                EXPECT_THROW(render(c.doc), ValueError) << c.what;
                break;
        }
    }
}

// The template's own percent macro, imported with the report's context by a probe.
TEST_F(FullReportTest, PercentMacro) {
    struct Case {
        const char* call;
        std::string expected;
    };
    // Number of decimals and width are passed as texts; the same values as numbers are a type
    // error, as are a missing value, none and a fourth argument. The width includes the percent
    // sign: "8" with no decimals gives five blanks and 50%. True counts as 1. The value can be
    // named as well, and its name in the macro is spelled `numbr`.
    const Case cases[] = {
        {"percent(0.5)", "[50.00%]"},
        {"percent(1)", "[100.00%]"},
        {"percent(True)", "[100.00%]"},
        {"percent(0.123456)", "[12.35%]"},
        {"percent(-0.05)", "[-5.00%]"},
        {"percent(0.5, \"0\", \"8\")", "[     50%]"},
        {"percent(numbr=0.5, width=\"7\")", "[ 50.00%]"},
        {"percent(0.5, width=8)", "error in template test.txt.jinja"},
        {"percent(0.5, 2)", "error in template test.txt.jinja"},
        {"percent()", "error in template test.txt.jinja"},
        {"percent(none)", "error in template test.txt.jinja"},
        {"percent(0.5, \"2\", \"\", 1)", "error in template test.txt.jinja"},
    };
    const Json doc = base_doc();
    for (const auto& c : cases) {
        // The brackets make leading blanks visible. They are missing from the error cases because
        // the error text replaces the whole output of the probe, not just the call.
        substitute("test.txt.jinja", std::string("{% from 'full_report.txt.jinja' import percent with context %}[{{ ") +
                                         c.call + " }}]");
        EXPECT_EQ(Reporting().render_template("test", &doc), c.expected) << c.call;
    }
    // Apart from the table because it throws instead of returning a text: the same outcome as the
    // Format cases of the full report.
    substitute("test.txt.jinja", "{% from 'full_report.txt.jinja' import percent with context %}{{ percent('a') }}");
    EXPECT_THROW(Reporting().render_template("test", &doc), ValueError);
}

}  // namespace
}  // namespace vgf
