// The regression predictor template: programs rendered from a ridge record,
// run with the reference interpreter on small tables.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cleaning/cleaning.h"
#include "frame/errors.h"
#include "frame/test_support.h"
#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using report_testing::Json;
using testing_support::ProgramRun;
using testing_support::ScratchDir;

// The ridge fit through the rows (1, 4) and (3, 1): y = -1.5 x + 5.5. A raw
// row is x, y (the target) and z (a column the model does not use).
Json ridge_context(bool clean) {
    // The numbers are chosen so that predictions can be worked out by hand: x = 1 gives 4.0, x = 3
    // gives 1.0, and a missing x takes the mean 2.0 and gives 2.5. Tests that need another model
    // change single keys of this record.
    Json ctx = pyjson::loads(R"J({
        "header_str": "", "system_meter_str": "", "preprocess_required": true,
        "trainfile": ["train.csv"], "largest_value": 1.7014117331926443e+38, "ignore_cols": ["z"], "ignore_idxs": ["z"],
        "target": "'y'", "target_column": 1, "important_idxs": [0], "model_type": "'LR'",
        "n_attrs": 1, "model_cap": 1, "lr_coef": [-1.5], "lr_intercept": 5.5,
        "expected_numeric_cols": [true], "col_means": [2.0],
        "list_of_cols_to_normalize": [], "pcatrue": false})J");
    // The flag picks the kind of program. With true it reads clean rows of the used column and the
    // target, such as "1,4"; with false it reads raw tables that also carry z.
    ctx["add_cleanfile_flag"] = clean;
    ctx["missing_markers"] = Json::array();
    // The markers come from the cleaning code's own list, so the rendered program and the cleaning
    // code agree on what counts as missing. Each view is turned into a string because the record
    // has to hold text.
    for (const std::string_view marker : cleaning::kMissingMarkers) ctx["missing_markers"].push_back(std::string(marker));
    return ctx;
}

// As a cell of a numeric column this text counts as missing, so the row gets the prediction at the
// column's mean, 2.5, while the output still shows the cell as it was given.
const std::string kFiller = "ba8db6eb493e918dd0b9b7facc14a63caf0749d4510adbd022df4c13b8ba8f5f";

// Builds the exact line that -validate -json prints, because check_runs compares output character
// by character. The measures arrive as ready JSON members without a comma at either end, and cap
// and ratio as text, so a caller decides between "1" and "2.0".
std::string document(int count, const std::string& measures, const std::string& cap, const std::string& ratio) {
    return "{\"instance_count\": " + std::to_string(count) + ", \"regression_type\": \"LR\", " + measures +
           ", \"model_capacity\": " + cap + ", \"generalization_ratio\": " + ratio + "}\n";
}
// The scores of a perfect fit: each error is zero and r squared is one. The order of the members
// matters, since the text is compared and not parsed.
const std::string kExact =
    "\"root_mean_squared_error\": 0.0, \"mean_absolute_error\": 0.0, \"r_squared\": 1.0, "
    "\"relative_squared_error\": 0.0, \"relative_absolute_error\": 0.0";

// Messages of a column count that does not fit (one used, one unused column).
const std::string kValidateHead =
    " The predictor's validate() method works on data that has the same columns in the same order as were "
    "present in the training CSV. This includes the target column and features that are not used by the "
    "model but existed in the training CSV.";
// The head and tail texts start with a space because the expected message is joined from pieces:
// the row and its column count, the head, an optional suggestion, then the tail.
const std::string kValidateTail = " To make predictions, see the predictor's predict() method.";
const std::string kPredictHead =
    " The predictor's predict() method works on data that has the same feature columns in the same relative "
    "order as were present in the training CSV. This DOES NOT include the target column but DOES include "
    "features that are not used by the model but existed in the training CSV.";
const std::string kPredictTail =
    " To receive a performance summary, instead of make predictions, see the predictor's validate() method.";

// Tests render a program with write_program and pass the returned path to run. Both work in one
// scratch folder, so a program file and its table lie side by side, and writing a name again
// replaces the earlier file.
class RegressionPredictorTest : public report_testing::ReportTest {
protected:
    // Renders the program into the scratch folder under `name`.
    std::string write_program(const Json& ctx, const std::string& name = "predictor.py") {
        const std::string source = Reporting(nullptr, 0).print_predictor(&ctx, true);
        const std::string path = (dir_.path() / name).string();
        testing_support::write_text(path, source);
        return path;
    }
    // The table is named by its bare file name and the program is started inside the scratch
    // folder, so messages read "data.csv" and not a path that changes from run to run. The extra
    // arguments follow the file name.
    ProgramRun run(const std::string& program, const std::string& table, std::vector<std::string> args) {
        testing_support::write_text(dir_.path() / "data.csv", table);
        std::vector<std::string> argv{VGF_PYTHON, program, "data.csv"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing_support::run_program(argv, dir_.path().string());
    }
    ScratchDir dir_;
};

// One command line and what it must give. The exit status and standard output are compared in
// full, and standard error too when a text is given for it.
struct RunCase {
    const char* what;
    std::string table;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::optional<std::string> err;  // absent: not checked
};

// The caller supplies how a case is run, so the same loop serves the clean-row program and the
// raw-table program. The checks are EXPECT ones, so a failing case does not stop the later ones,
// and the trace names the case that failed.
void check_runs(const std::vector<RunCase>& cases, const std::function<ProgramRun(const RunCase&)>& run) {
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = run(c);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err) {
            EXPECT_EQ(r.err, *c.err);
        }
    }
}

// The program with its command line reading `rows` rows at a time.
std::string with_blocks(const std::string& path, int rows) {
    std::string text = testing_support::read_file(path);
    // The newlines on both sides make the search match this whole line and nothing longer. The
    // rendered program must spell the constant exactly so, otherwise the check below fails.
    const std::string block = "\nBLOCK_ROWS = 50000\n";
    const size_t at = text.find(block);
    EXPECT_NE(at, std::string::npos);
    // The guard is needed because replace throws when the position is npos; without it the failed
    // check above would be followed by an exception. The result goes to a new file, so the program
    // with the full block size stays available for comparison.
    if (at != std::string::npos) text.replace(at, block.size(), "\nBLOCK_ROWS = " + std::to_string(rows) + "\n");
    const std::string out = path + ".blocks.py";
    testing_support::write_text(out, text);
    return out;
}

// Tables longer than a block give what the whole table read at once gives.
TEST_F(RegressionPredictorTest, BlocksGiveTheOutputOfTheWholeTable) {
    // Nine data rows and an empty line, with a quoted comma and unusual spellings of numbers (-0,
    // 007, 1e1). The second table holds the same rows without the target y, as prediction data
    // must.
    const std::string labelled = "x,y,z\n1,4,a\n3,1,b\n\n2.5,2,\"c,d\"\n-0,1,e\n007,0.5,f\n1e1,3,g\n4,2,h\n0.5,1,i\n7,2,j\n";
    const std::string plain = "x,z\n1,a\n3,b\n\n2.5,\"c,d\"\n-0,e\n007,f\n1e1,g\n4,h\n0.5,i\n7,j\n";
    // Replaces the last place where a text occurs, which for these tables picks a single row. The
    // text must be present, since replace throws on npos. The table is taken by value, so the
    // shared one stays as it is.
    auto late = [](std::string t, const std::string& from, const std::string& to) {
        return t.replace(t.rfind(from), from.size(), to);
    };
    // Four rows whose x is blank in different spellings, with an empty line among them. That is
    // more than a block of three rows, so the first block holds no value of x from which its kind
    // could be told.
    const std::string blanks = "x,z\n,a\n'',b\n\n \"\",\"c,d\"\n,q\n";
    struct Case {
        const char* what;
        bool clean;
        std::string table;
        std::vector<std::string> args;
    };
    // No expected output is written here, because each case is judged by comparing two runs. Cases
    // with two faults, such as a NaN cell before a short row, place them in different blocks, so
    // both programs must pick the same one to report. In the headerless case substr(4) drops the
    // four characters of "x,z\n".
    const std::vector<Case> cases = {
        {"predict", false, plain, {}},
        {"-trim", false, plain, {"-trim"}},
        {"-headerless", false, plain.substr(4), {"-headerless"}},
        {"a late text cell gets the mean", false, late(plain, "0.5,i", "abc,i"), {}},
        {"an early text cell gets the mean", false, late(plain, "3,b", "(x),b"), {"-trim"}},
        {"-validate", false, labelled, {"-validate"}},
        {"-validate -json, a late text cell", false, late(labelled, "0.5,1,i", "abc,1,i"), {"-validate", "-json"}},
        {"a late short row", false, late(plain, "7,j", "7"), {}},
        {"a late NaN cell", false, late(plain, "7,j", "nan,j"), {}},
        {"a NaN cell before a short row", false, late(late(plain, "7,j", "7"), "1,a", "NaN,a"), {}},
        {"a late text target", false, late(labelled, "7,2,j", "7,two,j"), {"-validate"}},
        {"a text target before a NaN cell", false, late(late(labelled, "7,2,j", "nan,2,j"), "3,1,b", "3,one,b"),
         {"-validate"}},
        {"an empty first cell", false, late(plain, "1,a", ",a"), {}},
        // blank cells through the first blocks
        {"blank cells, then numbers", false, blanks + "-0,e\n007,f\nabc,g\n4,h\n0.5,i\n7,j\n", {}},
        {"blank cells, then numbers, -trim", false, blanks + "-0,e\n007,f\nabc,g\n4,h\n0.5,i\n7,j\n", {"-trim"}},
        {"blank cells, then text", false, blanks + "abc,e\n007,f\n1e1,g\nxyz,h\n0.5,i\n7,j\n", {}},
        {"blank cells only", false, blanks + " ,e\n,f\n", {}},
        {"-validate, blank cells, then numbers", false,
         "x,y,z\n,4,a\n'',1,b\n\n \"\",2,c\n,1,d\n-0,1,e\n007,0.5,f\nabc,3,g\n4,2,h\n", {"-validate", "-json"}},
        {"numbers with commas and parentheses", false, late(late(plain, "4,h", "\"1,000\",h"), "3,b", "(3),b"), {}},
        {"clean rows", true, "1,4\n3,1\n2,2.5\n0,5.5\n5,-2\n4,-0.5\n6,-3\n", {"-validate", "-headerless", "-json"}},
        {"clean rows, a late short row", true, "1,4\n3,1\n2,2.5\n0,5.5\n5,-2\n4,-0.5\n6\n", {"-validate", "-headerless"}},
    };
    const std::string raw = write_program(ridge_context(false), "raw.py");
    const std::string stub = write_program(ridge_context(true), "stub.py");
    // Three rows to a block spreads the nine-row tables over at least three blocks and the seven
    // clean rows too, so a fault in the last row is met after earlier blocks have been read.
    const std::string raw_blocks = with_blocks(raw, 3), stub_blocks = with_blocks(stub, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both programs get the same table under the same file name, so even their error messages
        // must match to the letter.
        const ProgramRun w = run(c.clean ? stub : raw, c.table, c.args);
        const ProgramRun b = run(c.clean ? stub_blocks : raw_blocks, c.table, c.args);
        EXPECT_EQ(b.status, w.status) << b.err;
        EXPECT_EQ(b.out, w.out);
        EXPECT_EQ(b.err, w.err);
        // A run that fails must print no predictions at all. A program that wrote each block as
        // soon as it was done would leave the early rows on standard output before it met the bad
        // one.
        if (w.status != 0) EXPECT_EQ(b.out, "");
    }
}

// A row's prediction is its own: each column's kind and the value a cell of
// the other kind takes are the run's, whatever rows come before or after it,
// in one block or many.
TEST_F(RegressionPredictorTest, EachRowGetsItsOwnPredictionInAnyFile) {
    // Holds one kind and mean for the used column, and cells with the prediction each must get
    // wherever it stands in a file.
    struct Column {
        const char* what;
        bool numeric;
        double mean;
        std::vector<std::pair<std::string, std::string>> rows;  // x (a CSV field), prediction
    };
    // The means are far from 2 so that a filled-in cell stands out. At mean 4 the result is -1.5 *
    // 4 + 5.5 = -0.5, and at mean 100 it is -144.5. An empty text cell counts as 0 and gives 5.5;
    // abc counts as 891568578 and gives -1337352861.5. In the numeric column "1,5" and (3) are not
    // read as numbers but take the mean.
    const std::vector<Column> columns = {
        {"a numeric column with the mean 4",
         true,
         4.0,
         {{"NA", "-0.5"}, {"", "-0.5"}, {"?", "-0.5"}, {"abc", "-0.5"}, {"''", "-0.5"}, {"\"1,5\"", "-0.5"},
          {"(3)", "-0.5"}, {"2", "2.5"}, {"3", "1.0"}, {"NA", "-0.5"}, {"2", "2.5"}}},
        // a number in a text column takes the text column's mean; text is
        // hashed; a missing marker reads as an empty cell
        {"a text column with the mean 100",
         false,
         100.0,
         {{"2", "-144.5"}, {"abc", "-1337352861.5"}, {"", "5.5"}, {"NA", "5.5"}, {"' N/A '", "5.5"}, {" ", "5.5"},
          {"3", "-144.5"}, {"abc", "-1337352861.5"}}},
    };
    for (const Column& c : columns) {
        SCOPED_TRACE(c.what);
        Json ctx = ridge_context(false);
        // The kind and the mean are set in the record, so they are fixed when the program is
        // rendered. If they were taken from the rows of a file, a row alone and the same row among
        // others could get different predictions.
        ctx["expected_numeric_cols"] = Json::array({c.numeric});
        ctx["col_means"] = Json::array({c.mean});
        // With two rows to a block the eleven numeric rows make six blocks and the eight text rows
        // four, so equal cells such as the two NA rows land in different blocks.
        const std::string raw = write_program(ctx, "raw.py"), blocks = with_blocks(raw, 2);
        // The rows in their order and in the reverse order, then each alone.
        std::vector<std::vector<std::size_t>> files(2);
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            files[0].push_back(i);
            files[1].insert(files[1].begin(), i);
            // The inner braces make a list holding the one index i, not a list of i elements.
            // These lists follow the two full orders, so the eleven numeric rows give thirteen
            // files.
            files.push_back({i});
        }
        for (const auto& file : files) {
            std::string table = "x,z\n", expected = "x,z,Prediction\n";
            // The table and the expected output grow together, so a prediction stays beside its
            // own row in either order. The cell is repeated as written, quotes included, because
            // the program must echo it unchanged.
            for (const std::size_t i : file) {
                table += c.rows[i].first + ",q\n";
                expected += c.rows[i].first + ",q," + c.rows[i].second + "\n";
            }
            for (const std::string& program : {raw, blocks}) {
                if (file.size() == 1 && program == blocks) continue;  // one row is one block
                const ProgramRun r = run(program, table, {});
                EXPECT_EQ(r.status, 0) << r.err;
                // The extra newline stands for the empty line that the program prints after its
                // last prediction.
                EXPECT_EQ(r.out, expected + "\n") << table;
            }
        }
    }
}

TEST_F(RegressionPredictorTest, ValidationStubReadsCleanFiles) {
    const std::string stub = write_program(ridge_context(true));
    const std::string unknown_value = "An unknown exception of type ValueError occurred.\n";
    // Clean rows hold only x and y, and they are read without a header whether or not -headerless
    // is given. The ratio 2.0 is the two rows predicted exactly divided by the capacity of 1. An
    // empty line, a text cell or a call without -validate ends in status 255 with nothing on
    // standard output.
    check_runs({
                   {"the training rows fit exactly", "1,4\n3,1\n", {"-validate", "-headerless", "-json"}, 0,
                    document(2, kExact, "1", "2.0"), ""},
                   {"a header flag changes nothing", "1,4\n3,1\n", {"-validate", "-json"}, 0,
                    document(2, kExact, "1", "2.0"), ""},
                   {"an empty line fails the load", "1,4\n\n3,1\n", {"-validate", "-headerless", "-json"}, 255, "",
                    unknown_value},
                   {"a cell that is not a number", "1,4\nabc,1\n", {"-validate", "-headerless", "-json"}, 255, "",
                    unknown_value},
                   {"no predictions from clean rows", "1,4\n", {}, 255, "", unknown_value},
               },
               [&](const RunCase& c) { return run(stub, c.table, c.args); });
}

TEST_F(RegressionPredictorTest, PredictorReadsRawTables) {
    const std::string program = write_program(ridge_context(false));
    const std::string at_row0_validate = "At row 0, your data contains 2 columns but 3 are required.";
    // The statuses tell the failures apart: 1 for a NaN cell, 2 for a bad label, 5 for a wrong
    // column count and 7 for a table without rows. Row numbers count the header as row 0, so the
    // nan in the second data row is at row 2. A nan is refused, while other text such as abc in
    // the same column is treated as missing.
    check_runs(
        {
            {"predictions after the row", "x,z\n1,a\n3,b\n", {}, 0, "x,z,Prediction\n1,a,4.0\n3,b,1.0\n\n", ""},
            {"-trim keeps the used columns", "x,z\n1,a\n3,b\n", {"-trim"}, 0, "x,Prediction\n1,4.0\n3,1.0\n\n", ""},
            {"-headerless", "1,a\n3,b\n", {"-headerless"}, 0, "1,a,4.0\n3,b,1.0\n\n", ""},
            // a text cell in a numeric column is missing and takes the column's average (2)
            {"commas, quotes and a missing cell", "x,z\n1,\"a,b\"\n3,c\"d\nabc,e\n", {}, 0,
             "x,z,Prediction\n1,\"a,b\",4.0\n3,\"c\"\"d\",1.0\nabc,e,2.5\n\n", ""},
            {"the empty-cell marker reads as empty: a missing number", "x,z\n" + kFiller + ",a\n", {}, 0,
             "x,z,Prediction\n" + kFiller + ",a,2.5\n\n", ""},
            {"a NaN cell", "x,z\n1,a\nnan,b\n", {}, 1, "", "At row 2, column 'x': NaN value found. Aborting.\n"},
            {"a NaN cell in validation", "x,y,z\n1,4,a\nNaN,1,b\n", {"-validate", "-json"}, 1, "",
             "At row 2, column 'x': NaN value found. Aborting.\n"},
            {"validation", "x,y,z\n1,4,a\n3,1,b\n", {"-validate", "-json"}, 0, document(2, kExact, "1", "2.0"), ""},
            {"a table without rows has nothing to validate", "x,y,z\n", {"-validate", "-json"}, 7, "",
             "Cannot validate data.csv: it holds no rows to validate.\n"},
            {"the target column in prediction data", "x,y,z\n1,4,a\n", {}, 5, "",
             "At row 0, your data contains 3 columns but 2 are required." + kPredictHead +
                 " We suggest confirming that the target column is not present." + kPredictTail + "\n"},
            {"only the used column to predict", "x\n1\n", {}, 5, "",
             "At row 0, your data contains 1 columns but 2 are required." + kPredictHead +
                 " We suggest confirming that the 1 unused features are present in the data." + kPredictTail + "\n"},
            {"validation data without the target", "x,z\n1,a\n", {"-validate"}, 5, "",
             at_row0_validate + kValidateHead + " We suggest confirming that the 1 unused features are present in the data." +
                 kValidateTail + "\n"},
            {"only the used column to validate", "x\n1\n", {"-validate"}, 5, "",
             "At row 0, your data contains 1 columns but 3 are required." + kValidateHead +
                 " We suggest confirming that the 1 unused features are present in the data as well as the target "
                 "column. " +
                 kValidateTail + "\n"},
            {"empty lines count in the row number", "x,y,z\n1,4,a\n\n3,1,b,c\n", {"-validate"}, 5, "",
             "At row 3, your data contains 4 columns but 3 are required." + kValidateHead + kValidateTail + "\n"},
            {"a label that is not a number", "x,y,z\n1,abc,a\n", {"-validate"}, 2, "",
             "At row 1, column 'y': Labels must be valid numbers for a regression task; the label given is abc\n"},
        },
        [&](const RunCase& c) { return run(program, c.table, c.args); });

    // These runs call run_program directly because the run helper would write a data.csv and pass
    // its name. Here the named file must not exist, and further down no file is named at all.
    const ProgramRun missing = testing_support::run_program({VGF_PYTHON, program, "no_such.csv"}, dir_.path().string());
    EXPECT_EQ(missing.status, 7);
    EXPECT_EQ(missing.err, "Cannot read no_such.csv: there is no such file.\n");
    // What reaches the last handler is named with its own text.
    std::string text = testing_support::read_file(program);
    const std::string main = "\ndef __main():\n";
    // This has to be an ASSERT: the replace below throws if the function's first line is not
    // found.
    ASSERT_NE(text.find(main), std::string::npos);
    // The raise becomes the first statement of the function body, so it fires before the file name
    // is looked at. That is why the run ends with 255 and not with the 7 of a file that does not
    // exist.
    text.replace(text.find(main), main.size(), main + "    raise RuntimeError('the cause')\n");
    testing_support::write_text(dir_.path() / "failing.py", text);
    const ProgramRun failing =
        testing_support::run_program({VGF_PYTHON, "failing.py", "no_such.csv"}, dir_.path().string());
    EXPECT_EQ(failing.status, 255);
    EXPECT_EQ(failing.err, "An unknown exception of type RuntimeError occurred. the cause\n");
    const ProgramRun no_file = testing_support::run_program({VGF_PYTHON, program}, dir_.path().string());
    EXPECT_EQ(no_file.status, 2);
    // Only the usage line is searched for, because argparse prints its own error message after it.
    // Status 2 is the one argparse uses for a bad command line.
    EXPECT_NE(no_file.err.find("usage: predictor.py [-h] [-validate] [-headerless] [-json] [-trim] csvfile"),
              std::string::npos);
}

// Rows given to predict() and validate() as lists, arrays of text or arrays of
// numbers read as the same rows of a file do, and labels as a file's labels;
// what no file holds is refused with the error and code of the predictor.
TEST_F(RegressionPredictorTest, RowsGivenAsAFilesRows) {
    // x and the text column c are used; y is the target, z unused.
    Json ctx = ridge_context(false);
    // The columns are x, c, y and z, so the target sits at index 2, counted from zero. The weight
    // of c is tiny because hashed text is huge: at 1e-9 a value like 891568578 adds about 0.89, so
    // both columns show in the prediction and neither hides the other.
    ctx["important_idxs"] = Json::parse("[0, 1]");
    ctx["target_column"] = 2;
    ctx["n_attrs"] = 2;
    ctx["lr_coef"] = Json::parse("[-1.5, 1e-9]");
    ctx["expected_numeric_cols"] = Json::parse("[true, false]");
    ctx["col_means"] = Json::parse("[2.0, 7.0]");
    // The name matters: the check script imports the program as the module lr, which works because
    // Python looks for modules in the folder of the script it runs.
    write_program(ctx, "lr.py");
    // The head must come first, since the script uses its helpers. Predictions are compared
    // through repr, so they must agree to the last bit and not just closely. For the file run each
    // label is put in after the first two cells, where the target column belongs, while validate()
    // takes rows and labels apart.
    testing_support::write_text(dir_.path() / "check.py", report_testing::kPredictorCheckHead + R"PY(
import lr

# text cells, markers, Python numbers, a number in the text column, a comma
rows = [['5', 'oslo', 'z'], [5, 'oslo', 1], [2.5, 'NA', 'z'], ['', 'bergen', 'q'], ['NA', 7, 'z'],
        [0.1, '', 3.0], [1e-7, 'a,b', 'z'], [-4, 'N/A', 'z']]
numbers = [[5, 1, 0], [2.5, -0.0, 3], [0.1, 10 ** 20, 1.5]]
want = file_predictions('lr.py', ['x', 'c', 'z'], rows)
for given in (rows, np.array(rows, dtype=str), [np.array(row, dtype=str) for row in rows]):
    assert [repr(float(p)) for p in lr.predict(given).ravel()] == want, (lr.predict(given), want)
want = file_predictions('lr.py', ['x', 'c', 'z'], numbers)
assert [repr(float(p)) for p in lr.predict(np.array(numbers)).ravel()] == want, want
assert lr.predict([]).shape == lr.predict(np.array([])).shape == (0, 1)
labels = [4, 1.5, '3', 2.0, 0, '-1', 1e3, 7]
report = json.loads(file_output('lr.py', ['x', 'c', 'y', 'z'],
                                [row[:2] + [label] + row[2:] for row, label in zip(rows, labels)], '-validate', '-json'))
scores = ['instance_count', 'root_mean_squared_error', 'mean_absolute_error', 'r_squared', 'relative_squared_error',
          'relative_absolute_error', 'generalization_ratio']
assert list(lr.validate(rows, labels)[:7]) == [report[k] for k in scores], report
assert list(lr.validate(np.array(rows, dtype=str), np.array(labels, dtype=str)[:, None])[:7]) == [report[k] for k in scores]
check_refusals(lr, rows, labels)
check_labels(lr, ['x', 'c', 'y', 'z'], rows, [
    ([' "4" ', "'1.5'", ' 3 ', 2.0, '0', ' -1', 1e3, '"7"'], None),
    (labels[:3] + ['abc'] + labels[4:],
     (2, "At row {}, column 'y': Labels must be valid numbers for a regression task; the label given is abc", 3)),
], scores)
print('ok')
)PY");
    const ProgramRun r = testing_support::run_program({VGF_PYTHON, "check.py"}, dir_.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    // The script prints ok only after its last assertion, so this also shows that it ran to the
    // end. If one fails, the status check above shows Python's traceback.
    EXPECT_EQ(r.out, "ok\n");
}

TEST_F(RegressionPredictorTest, TextReportOfTheGeneralisationExample) {
    // y = x; 57 rows predicted exactly, 43 off by 5; the labels' variance is 1.
    Json ctx = ridge_context(true);
    // With slope 1 and intercept 0 the prediction is x itself, so the table below sets each error
    // directly.
    ctx["lr_coef"] = Json::array({1.0});
    ctx["lr_intercept"] = 0.0;
    ctx["model_cap"] = 10;
    std::string table;
    // The labels are fifty zeros and fifty twos, which gives the mean 1 and the variance 1. The
    // last 43 rows predict 7 for a label of 2 and are the only wrong ones.
    for (int i = 0; i < 50; ++i) table += "0,0\n";
    for (int i = 0; i < 7; ++i) table += "2,2\n";
    for (int i = 0; i < 43; ++i) table += "7,2\n";
    const std::string stub = write_program(ctx);
    const ProgramRun text = run(stub, table, {"-validate", "-headerless"});
    EXPECT_EQ(text.status, 0) << text.err;
    // The mean squared error is 43 * 25 / 100 = 10.75, whose root is 3.28, and the mean absolute
    // error is 43 * 5 / 100 = 2.15. With a variance and a mean deviation of 1 the relative errors
    // are the same two numbers, and R-squared is 1 - 10.75 = -9.75. The ratio is 57 exact rows
    // over 10 bits, 5.7.
    EXPECT_EQ(text.out,
              "Regression Type:                      Linear\n"
              "\n"
              "Model capacity:                     10 bits\n"
              "Generalization ratio:               5.7 bits/bit\n"
              "Number of instances:                100\n"
              "\n"
              "Root Mean Squared Error:            3.28\n"
              "Mean Absolute Error:                2.15\n"
              "Relative Squared Error:             10.75\n"
              "Relative Absolute Error:            2.15\n"
              "R-squared:                          -9.75\n"
              "\n");
    const ProgramRun json = run(stub, table, {"-validate", "-headerless", "-json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const Json doc = pyjson::loads(json.out);
    EXPECT_EQ(doc["instance_count"], 100);
    // The comparison with 100 would also accept 100.0, since JSON numbers compare by value, so the
    // integer type is checked on its own.
    EXPECT_TRUE(doc["instance_count"].is_number_integer());
    EXPECT_EQ(doc["model_capacity"], 10);
    EXPECT_EQ(doc["generalization_ratio"], 5.7);
}

TEST_F(RegressionPredictorTest, HostileNamesStayInert) {
    // Texts that would close a string, start an escape or a new line of code.
    const std::string name = "t'a\"\"\"r\\N{g}\nraise SystemExit(97)";
    Json ctx = ridge_context(false);
    // The target is stored with quotes around it, as 'y' is in the base record, but the running
    // program must hold the bare name.
    ctx["target"] = "'" + name + "'";
    ctx["trainfile"] = Json::array({"a\"\"\"b.csv", "c'\\N{d}\n.csv"});
    ctx["ignore_cols"] = Json::array({name});
    ctx["ignore_idxs"] = Json::array({name});
    // The header is made of comment lines, and the name inside it brings its own line break.
    // Unless each resulting line stays a comment, the raise line would become a statement.
    ctx["header_str"] =
        "# Output of Veltrane 1.0.\n# Invocation: veltrane -target " + name + "\r\n\"\"\" '\\N{x}\n# Total";
    // The meter text contains the quotes that would end the docstring early, and it ends in a
    // backslash, which could swallow a character that follows it.
    const std::string meter = "Target: " + name + " \"\"\"\n\\ end \\";
    ctx["system_meter_str"] = "\"\"\"\n" + meter + "\n\"\"\"";
    const std::string program = write_program(ctx);

    // Loading through runpy gives the module a name other than __main__, so its global values can
    // be read without a table. They come back as JSON, which carries quotes, backslashes and line
    // breaks exactly.
    const ProgramRun values = testing_support::run_program(
        {VGF_PYTHON, "-c",
         "import json, runpy, sys\n"
         "g = runpy.run_path(sys.argv[1])\n"
         "print(json.dumps([g['target'], g['TRAINFILE'], g['ignorecolumns'], g['__doc__']]))\n",
         program});
    // An ASSERT, because the output of a failed run could not be parsed below.
    ASSERT_EQ(values.status, 0) << values.err;
    EXPECT_EQ(pyjson::loads(values.out),
              Json::array({name, ctx["trainfile"], ctx["ignore_cols"], "\n" + meter + "\n"}));

    std::string quoted;  // the name as a quoted CSV field
    // Inside a quoted CSV field each double quote is written twice. The field also holds a line
    // break, so the header spans two lines of the file and must still be read as two columns and
    // printed the same way.
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    const ProgramRun predicted = run(program, "x,\"" + quoted + "\"\n1,a\n", {});
    EXPECT_EQ(predicted.status, 0) << predicted.err;
    EXPECT_EQ(predicted.out, "x,\"" + quoted + "\",Prediction\n1,a,4.0\n\n");
}

TEST_F(RegressionPredictorTest, NonFiniteModelValuesFailTheRender) {
    // The coefficients are a list and the intercept is a single number, so each has its own way
    // into the program text. The NaN is the second coefficient, which a check of the first one
    // alone would miss.
    for (const char* key : {"lr_coef", "lr_intercept"}) {
        SCOPED_TRACE(key);
        Json ctx = ridge_context(false);
        if (std::string(key) == "lr_coef")
            ctx[key] = Json::array({1.0, std::nan("")});
        else
            ctx[key] = HUGE_VAL;
        // The error must come while rendering, before there is any program to run. Python has no
        // literal for NaN or infinity, so such a value written plainly would only fail later, as
        // an unknown name.
        const auto [type, message] =
            testing_support::error_of([&] { Reporting(nullptr, 0).print_predictor(&ctx, true); });
        EXPECT_EQ(type, "ValueError");
        // The message must name the key that holds the bad number; only this part is searched for,
        // so other text may stand around it.
        EXPECT_NE(message.find(std::string(key) + " holds a number that is not finite"), std::string::npos)
            << message;
    }
}

}  // namespace
}  // namespace vgf
