/*
 * Checks the rigor pass from its parts to the whole: threshold classification, scoring, command
 * words, summary text and state renaming come first, then complete passes in a scratch data
 * folder. For those passes a fixture registers small split and builder tools. The split tool
 * records its input and both parts and saves a state for the run; the builder tool loads that
 * state and adds the scores scripted for that run number. A test therefore lays down the earlier
 * files and sets the scores before it starts a pass, and afterwards compares the files left in the
 * folder, and mostly the recorded calls, with what the scores demand.
 */
#include "engine/builders/rigor_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/builders/autosizing_test_support.h"
#include "engine/split/clean_file.h"
#include "engine/tool_test_support.h"
#include "frame/errors.h"
#include "frame/test_support.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"
#include "state/stxstate.h"

namespace vgf::train_rigor {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::folder_entries;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::split_lines;
using testing_support::write_text;

// One row per energy: the energy, split over `cols` equal columns.
Table rows_summing_to(const std::vector<double>& sums, int cols = 2) {
    // With the default two columns each value is halved, which is exact in binary, so a sum of 6
    // comes back as exactly 6.0 and can sit right on a cut. Other column counts may round.
    Table t(static_cast<Eigen::Index>(sums.size()), cols);
    for (Eigen::Index i = 0; i < t.rows(); ++i)
        for (Eigen::Index c = 0; c < cols; ++c) t(i, c) = sums[static_cast<std::size_t>(i)] / cols;
    return t;
}

// Builds a list of floating-point values, so cut points and labels can also be tested as reals
// next to the integer lists of PyValue::list.
PyValue reals(std::initializer_list<double> v) {
    PyValue l = PyValue::list();
    for (double x : v) l.append(x);
    return l;
}

TEST(DtClassify, BinsAreOpenBelowAndClosedAboveWithTheLowestCutGivingTheDefault) {
    const std::vector<double> sums = {5, 6, 6.5, 13.5, 14};
    // A case holds one record and the classes expected for the same five energies, so the cases
    // differ only in labels, cuts and class count.
    struct Case {
        const char* name;
        ThresholdRecord record;
        int64_t n_classes;
        std::vector<double> expected;
    };
    // With these cuts, 5 and 6 are at or below 6.0 and take the default label, 6.5 and 13.5 fall
    // in bin 0, and 14 falls in bin 1. The values 6 and 13.5 pin down which side of a cut is
    // closed.
    const PyValue cuts = reals({6.0, 13.5});
    // Worked two-class case: start 3 gives (0 + 3) mod 2 = 1 for bin 0 and (1 + 3) mod 2 = 0 for
    // bin 1. Start -1 must give the same 1 and 0, which C++'s own % would not, since -1 % 2 is -1.
    // The default 7 comes back as 7, so the modulus is not applied to it. An empty string marks a
    // label that the case must not read.
    const std::vector<Case> cases = {
        {"three classes", {cuts, "", 1, PyValue::list({0, 2})}, 3, {1, 1, 0, 0, 2}},
        {"leaf labels as reals", {cuts, "", 1, reals({0.0, 2.0})}, 3, {1, 1, 0, 0, 2}},
        {"two classes, start 1", {cuts, 1, 1, ""}, 2, {1, 1, 1, 1, 0}},
        {"two classes, start 0", {cuts, 0, 1, ""}, 2, {1, 1, 0, 0, 1}},
        {"two classes, start 3 floor-mod 2", {cuts, 3, 7, ""}, 2, {7, 7, 1, 1, 0}},
        {"two classes, start -1 floor-mod 2", {cuts, -1, 7, ""}, 2, {7, 7, 1, 1, 0}},
        {"one class: leaf labels decide", {cuts, "", 4, PyValue::list({5, 6})}, 1, {4, 4, 5, 5, 6}},
        {"no cuts: everything default, empty leaves accepted", {PyValue::list(), "", 2, PyValue::list()}, 3,
         {2, 2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dt_classify(rows_summing_to(sums), c.record, c.n_classes), c.expected);
    }
}

TEST(DtClassify, EdgeTablesAndLabelsReadOnlyWhereUsed) {
    const PyValue cuts = reals({-1.0, 1.0});
    // No rows; rows without columns have energy 0.0 (bin 0 here).
    EXPECT_TRUE(dt_classify(Table(0, 3), {cuts, "", 9, PyValue::list({4, 5})}, 3).empty());
    // The energy 0.0 lies in (-1.0, 1.0], so both rows get the first leaf label, 4, and not the
    // default 9.
    EXPECT_EQ(dt_classify(Table(2, 0), {cuts, "", 9, PyValue::list({4, 5})}, 3), (std::vector<double>{4, 4}));
    // A default label that is no number is never read when no row needs it.
    EXPECT_EQ(dt_classify(rows_summing_to({0.5, 3}), {cuts, "", "", PyValue::list({4, 5})}, 3),
              (std::vector<double>{4, 5}));

    // Only the error type is compared, because the cases differ in which label is looked up and
    // how that lookup goes wrong.
    struct Failure {
        const char* name;
        ThresholdRecord record;
        int64_t n_classes;
        std::string type;
    };
    // The rows have energies 0.5 and 3. With cuts -1.0 and 1.0 they use bins 0 and 1, so a single
    // leaf label is one too few. With the only cut at 10.0 both rows need the default label. The
    // same empty string gives ValueError as a default label but TypeError as a start label,
    // because the start label enters an addition first.
    const std::vector<Failure> failures = {
        {"more bins than leaf labels", {cuts, "", 9, PyValue::list({4})}, 3, "IndexError"},
        {"leaf labels that are no list", {cuts, "", 9, ""}, 3, "IndexError"},
        {"default label needed and no number", {reals({10.0}), "", "", PyValue::list({4})}, 3, "ValueError"},
        {"start label no number", {cuts, "", 9, ""}, 2, "TypeError"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(error_of([&] { dt_classify(rows_summing_to({0.5, 3}), f.record, f.n_classes); }).first, f.type);
    }
}

TEST(DtClassify, EnergiesAreLongDoubleSumsInPairwiseOrder) {
    // 1 + 1e-17 is 1.0 in double and above 1.0 in long double: bin 0, not the default.
    Table fine(1, 2);
    // The expectation needs a long double wider than double. With 64 mantissa bits the step above
    // 1.0 is about 1.1e-19, so 1e-17 survives the addition; in plain double the sum would be 1.0,
    // equal to the cut, and the row would get 9.
    fine << 1.0, 1e-17;
    EXPECT_EQ(dt_classify(fine, {reals({1.0}), "", 9, PyValue::list({4})}, 3), std::vector<double>{4});

    // Eight partial sums, combined as a tree, then the rest in order: 1e20
    // swallows the ones added to it (ulp 8), so the orders give different sums.
    Table eleven(1, 11), sixteen(1, 16);
    // The tree gives (1e20 + 1) + (-1e20 + 1) = 0 for the first four values and 4 for the next
    // four; the remaining 1, 3 and 5 make 13. Adding from left to right would give 14.
    eleven << 1e20, 1, -1e20, 1, 1, 1, 1, 1, 1, 3, 5;
    // The second block of eight is added to the partial sums place by place: the first becomes
    // 1e20 - 1e20 = 0 and the other seven become 2 each, so 14. Adding from left to right would
    // lose the first seven ones and give 7.
    sixteen << 1e20, 1, 1, 1, 1, 1, 1, 1, -1e20, 1, 1, 1, 1, 1, 1, 1;
    EXPECT_EQ(row_energies(eleven), std::vector<long double>{13.0L});
    EXPECT_EQ(row_energies(sixteen), std::vector<long double>{14.0L});
}

TEST(ThresholdAccuracy, CountsRowsWhoseClassIsPredicted) {
    Table val(4, 3);
    val << 2, 3, 1,  // energy 5: default 1, right
        3, 4, 0,     // 7: bin 0 -> 0, right
        7, 7, 2,     // 14: bin 1 -> 2, right
        1, 1, 0;     // 2: default 1, wrong
    // Three of the four rows match, so 0.75. The last column is the class and must stay out of the
    // energy: the third row sums to 14, not 16.
    EXPECT_EQ(threshold_accuracy(val, {reals({6.0, 13.5}), "", 1, PyValue::list({0, 2})}, 3), 0.75);
}

TEST(RigorState, RunCodeAndRunScore) {
    EXPECT_EQ(run_code(stxstate::PTMODEL), RunCode::NN);
    EXPECT_EQ(run_code(stxstate::XGBMODEL), RunCode::RF);
    EXPECT_EQ(run_code(stxstate::ECMODEL), RunCode::DT);
    EXPECT_EQ(run_code(stxstate::SVMMODEL), RunCode::SVM);
    // The empty PyValue covers a state without any model type; it must be refused in the same way
    // as the types that no run rebuilds.
    for (const PyValue& t : {PyValue(stxstate::LRMODEL), PyValue(stxstate::PRMODEL), PyValue()})
        EXPECT_EQ(error_of([&] { run_code(t); }), (std::pair<std::string, std::string>{"ValueError", ""}));

    struct Case {
        PyValue test_perc, accuracy, val_accuracy;
        double expected;
    };
    // The third case works out to 0.5 * 0.75 + 0.75 * 0.25 = 0.5625. Results are compared exactly,
    // so the expected value is written with the same operations as the score. The last case uses
    // integer zeros, which must be accepted as numbers.
    const std::vector<Case> cases = {
        {1.0, 0.5, 0.75, 0.75},  // no split recorded: the validation accuracy
        {0.0, 0.5, 0.75, 0.5},
        {0.25, 0.5, 0.75, 0.5 * (1.0 - 0.25) + 0.75 * 0.25},
        {0.3, 0, 0, 0.0},  // the state defaults
    };
    for (const Case& c : cases) {
        stxstate::STXModel stx("unused.stx");
        stx.set("test_perc", c.test_perc);
        stx.set("accuracy", c.accuracy);
        stx.set("val_accuracy", c.val_accuracy);
        EXPECT_EQ(run_score(stx), c.expected);
    }
}

TEST(RigorCommands, WordsOfTheSplitAndOfEveryBuilder) {
    Options o;
    // The join puts a slash after the folder even when it already ends in one, hence the .// in
    // the expected words. The later /opt/tools case shows the join for a folder without a final
    // slash.
    o.backend_dir = "./";
    const std::string m = "d/run3.pt", t = "d/run3_train.csv", v = "d/run3_val.csv";
    struct Case {
        const char* name;
        RunCode code;
        // Class 0 is a real choice and must add the option; only the -1 cases leave it out. A test
        // for a nonzero value would lose class 0.
        int64_t cls;
        bool balance;
        std::vector<Words> expected;
    };
    const std::vector<Case> cases = {
        {"DT ignores the network options", RunCode::DT, 2, true, {{".//buildMEClassifier", m, t, v}}},
        {"RF", RunCode::RF, -1, false, {{".//measured_xgboost", m, t, v}}},
        {"SVM", RunCode::SVM, 0, true, {{".//buildSVM", m, t, v}}},
        {"NN plain",
         RunCode::NN,
         -1,
         false,
         {{".//autosizing_thermal_NN", m, t, v}, {".//train_pytorch_sigmoid", m, t, v}}},
        {"NN class 0",
         RunCode::NN,
         0,
         false,
         {{".//autosizing_thermal_NN", m, t, v, "-optimize_for_class", "0"},
          {".//train_pytorch_sigmoid", m, t, v, "-O", "0"}}},
        {"NN balance",
         RunCode::NN,
         -1,
         true,
         {{".//autosizing_thermal_NN", m, t, v, "-balance"}, {".//train_pytorch_sigmoid", m, t, v, "-balance_batches"}}},
        {"NN both: the class first",
         RunCode::NN,
         3,
         true,
         {{".//autosizing_thermal_NN", m, t, v, "-optimize_for_class", "3", "-balance"},
          {".//train_pytorch_sigmoid", m, t, v, "-O", "3", "-balance_batches"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        o.optimize_for_class = c.cls;
        o.balance = c.balance;
        EXPECT_EQ(builder_commands(c.code, o, m, t, v), c.expected);
    }

    // The split percentage is passed on even when it is -1, so the split tool itself receives the
    // value that leaves the choice to it.
    for (int64_t split : {-1, 70}) {
        o.forcesplit = split;
        o.backend_dir = "/opt/tools";
        EXPECT_EQ(split_command(o, "d/v.csv", "d/r.csv", "d/t.csv"),
                  (Words{"/opt/tools/split_trainval", "d/v.csv", "-inputfile", "d/r.csv", "-trainfile", "d/t.csv",
                         "--cleanfile", "-forcesplit", std::to_string(split)}));
    }
}

TEST(RigorCommands, DataFolderNeverMakesAWordLookLikeAnOption) {
    EXPECT_EQ(data_folder("/u/x/clean.csv"), "/u/x");
    EXPECT_EQ(data_folder("clean.csv"), ".");
    // Without the added ./ each file word built from this folder would start with a dash and could
    // be read as an option. The quotes and blanks in the next case come back unescaped, because
    // the words are passed without a shell.
    EXPECT_EQ(data_folder("-u/clean.csv"), "./-u");
    EXPECT_EQ(data_folder("a b/\"c\"/clean.csv"), "a b/\"c\"");
}

TEST(RigorCommands, StandaloneProgramsGetTheirWordsAsGiven) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string record = (dir.path() / "words").string();
    const std::string tool = (dir.path() / "buildSVM").string();
    // The script appends each argument as a line of its own, so the record shows both the text and
    // the boundaries of the words. An argument split at a blank would show up as extra lines.
    write_text(tool, "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\" >> '" + record + "'; done\n");
    // The file has to be executable, since start_program runs it directly by its path.
    fs::permissions(tool, fs::perms::owner_all);
    // Each word holds something a shell would act on: blanks, quotes, a variable, backquotes or a
    // semicolon. The leading dash shows that nothing on the way takes the word for an option.
    const Words words = {"-odd name.pt", "a \"quoted\" $HOME `x`.csv", "semi;colon.csv"};
    Words cmd = {tool};
    cmd.insert(cmd.end(), words.begin(), words.end());
    start_program(cmd);
    // The record can be read at once because start_program returns only after the program has
    // ended.
    EXPECT_EQ(split_lines(read_file(record)), words);
    EXPECT_EQ(error_of([&] { start_program({(dir.path() / "missing").string()}); }).first, "FileNotFoundError");
}

TEST(RigorSummary, LinesByteForByte) {
    // Accuracies are shown as percentages rounded to two decimals and printed like Python floats:
    // 0.87654 becomes 87.65, 0.123456 becomes 12.35, and 1 becomes 100.0 with a single decimal.
    // The values are not padded to a common width.
    EXPECT_EQ(summary_lines({0.87654, 1, 0}, {0.8, 0.5, 0.123456}),
              (std::vector<std::string>{"         --- Run Summaries ---",
                                        "Train Acc                    Val Acc",
                                        " 87.65                        80.0",
                                        " 100.0                        50.0",
                                        " 0.0                        12.35"}));
}

TEST(RigorState, UpdateFilenameCopiesTheStateUnderItsNewName) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string a = (dir.path() / "a.stx").string(), b = (dir.path() / "b.stx").string();
    EXPECT_EQ(error_of([&] { update_filename(a, b); }),
              (std::pair<std::string, std::string>{"ValueError", "Could not find STXState."}));
    // The failed call must not leave an empty or partial state under the new name.
    EXPECT_TRUE(folder_entries(dir.path()).empty());

    stxstate::STXModel stx(a);
    stx.set("accuracy", 0.5);
    stx.save();
    const std::string before = read_file(a);
    EXPECT_EQ(update_filename(a, b).filename(), b);
    EXPECT_EQ(read_file(a), before);
    stxstate::STXModel copy(b);
    copy.load();
    EXPECT_EQ(copy.filename(), b);
    EXPECT_EQ(copy["accuracy"], PyValue(0.5));

    // Source and target are the same file here, so the state has to be read completely before the
    // file is written; otherwise the accuracy would be lost.
    update_filename(b, b);  // in place
    copy.load();
    EXPECT_EQ(copy["accuracy"], PyValue(0.5));
}

// ---- whole rigor passes with stand-in tools ----

struct Scores {
    double accuracy = 0.0, val_accuracy = 0.0;
};

// The split and builder tools replaced by stand-ins that record their words
// and leave the state that a script gives them: run i's builder records
// scores_[i] and names the run in the model field.
class RigorRuns : public testing_support::ToolFolderTest {
protected:
    void SetUp() override {
        ToolFolderTest::SetUp();
        fs::create_directory(folder());
        // The lambdas hold a pointer to the fixture and are called during a pass, which is sound
        // because tools_ is a member and goes away with the fixture. The loop below copies name
        // and code into each lambda, since those variables end with their iteration.
        tools_.add("split_trainval", [this](const Words& w, ToolIO&) { split(w); });
        for (const auto& [name, code] : std::vector<std::pair<std::string, int>>{
                 {"buildMEClassifier", stxstate::ECMODEL},
                 {"measured_xgboost", stxstate::XGBMODEL},
                 {"buildSVM", stxstate::SVMMODEL},
                 {"autosizing_thermal_NN", stxstate::PTMODEL},
                 {"train_pytorch_sigmoid", stxstate::PTMODEL}})
            tools_.add(name, [this, name, code](const Words& w, ToolIO& io) { builder(name, code, w, io); });
    }
    ScopedTools tools_;  // the stand-ins, gone with the test

    // clean.csv of 40 distinct rows, the earlier split and an earlier state.
    void earlier(int modeltype, double accuracy, double val_accuracy) {
        std::string clean;
        // The first column is the row number, which makes each row recognisable after a shuffle;
        // row 5 is 5.0,1.0,1.0. The last column alternates between 0 and 1, so there are two
        // classes of 20 rows.
        for (int i = 0; i < 40; ++i)
            clean += std::to_string(i) + ".0," + std::to_string(i * 3 % 7) + ".0," + std::to_string(i % 2) + ".0\n";
        put("clean.csv", clean);
        put("train.csv", "earlier train\n");
        put("val.csv", "earlier val\n");
        put("train_unchanged.csv", "earlier unchanged train\n");
        put("val_unchanged.csv", "earlier unchanged val\n");
        put("model.pt", "earlier model\n");
        stxstate::STXModel stx(F("model.stx"));
        stx.setModel("earlier", modeltype);
        // The second share, 0.25, becomes the weight of the validation accuracy in the score. The
        // split tool below records the same shares, so equal accuracies give exactly equal scores.
        stx.set_split(0.75, 0.25);
        stx.set("accuracy", accuracy);
        stx.set("val_accuracy", val_accuracy);
        stx.save();
        // Kept as raw bytes, so tests can show that the state file, or its backup old.stx, was not
        // rewritten in any detail.
        earlier_state_ = read_file(F("model.stx"));
    }

    ToolResult rigor_tool(int num_seeds, Words more = {}) {
        // A pass makes num_seeds - 1 runs, so a test that wants five runs passes 6. The fixed
        // split percentage reappears in the recorded split words.
        Words w = {F("model.pt"), F("clean.csv"), "-num_seeds", std::to_string(num_seeds), "-backend_dir", "./",
                   "-forcesplit", "70"};
        w.insert(w.end(), more.begin(), more.end());
        return tool("train_rigor", w);
    }

    // The data folder: blanks, quotes and a leading "-" in its name.
    fs::path folder() const { return dir_.path() / "-data \"q\" 'x'"; }
    std::string F(const std::string& name) const { return (folder() / name).string(); }
    void put(const std::string& name, const std::string& text) const { write_text(F(name), text); }
    stxstate::STXModel state() const {
        stxstate::STXModel stx(F("model.stx"));
        stx.load();
        return stx;
    }

    static int run_of(const std::string& path) {
        const std::string name = fs::path(path).filename().string();
        // Skips the three letters of "run"; stoi then stops at the first character that is no
        // digit, so run12_val.csv gives 12. A name without a number there makes stoi throw.
        return std::stoi(name.substr(3));
    }

    // Training part: the first 30 rows; validation part: the other 10.
    void split(const Words& w) {
        record("split_trainval", w);
        // The positions follow split_command without the tool name: 0 is the validation file, 2
        // the input file and 4 the training file. A change in the order of those words has to be
        // repeated here.
        const std::string input = w.at(2);
        const auto lines = split_lines(read_file(input));
        std::string train, val;
        for (std::size_t i = 0; i < lines.size(); ++i) (i < 30 ? train : val) += lines[i] + "\n";
        write_text(w.at(4), train);
        write_text(w.at(0), val);
        // Locked only after record() has released the same mutex; std::mutex is not recursive, so
        // taking it before that call would block for good.
        std::lock_guard lock(mutex_);
        inputs_[run_of(input)] = read_file(input);
        trains_[run_of(input)] = train;
        vals_[run_of(input)] = val;
        // Starts a new state for this run. The builder finds it through the run's .pt name, so
        // state_file_for must lead from run0.csv and run0.pt to the same file.
        stxstate::STXModel stx(stxstate::state_file_for(input));
        stx.set_split(0.75, 0.25);
        stx.save();
    }

    void builder(const std::string& name, int code, const Words& w, ToolIO& io) {
        record(name, w);
        const int run = run_of(w.at(0));
        // The pass does not look at a tool's exit status, so the missing state file is what makes
        // the run fail. A network run comes here again with its second tool; fs::remove then finds
        // nothing and simply returns false.
        if (run == fail_run_) {
            fs::remove(stxstate::state_file_for(w.at(0)));
            testing_support::failing_fake(w, io);
        }
        stxstate::STXModel stx(stxstate::state_file_for(w.at(0)));
        stx.load();
        stx.setModel("run " + std::to_string(run), code);
        // This first network tool records no accuracies; they come from the priming tool that
        // follows. Scoring a network run between the two would see none of the scripted values.
        if (name == "autosizing_thermal_NN") {
            for (const std::string& f : {w.at(1), w.at(2)}) {
                // The copy has to be made before the next line overwrites the original. Dropping
                // the four characters of .csv turns run0_train.csv into run0_train_unchanged.csv.
                write_text(f.substr(0, f.size() - 4) + "_unchanged.csv", read_file(f));
                write_text(f, "preprocessed\n");
            }
        } else {
            // A run without scripted scores gets 0.0 for both, so it cannot beat an earlier model
            // with positive accuracies.
            const Scores s = scores_.count(run) ? scores_.at(run) : Scores{};
            stx.set("accuracy", s.accuracy);
            stx.set("val_accuracy", s.val_accuracy);
        }
        stx.save();
    }

    void record(const std::string& tool, Words w) {
        // Replaces the scratch folder, which differs between test runs, by D, so that expected
        // words can be written as D/run0.csv. The words are a copy, so the caller still works with
        // the real paths.
        for (auto& word : w)
            if (word.starts_with(folder().string())) word = "D" + word.substr(folder().string().size());
        w.insert(w.begin(), tool);
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(w));
    }

    // The model field of the folder's state.
    std::string final_model() const { return state()["model"].as_str(); }

    // Guards the recorded calls and the three maps of run files while tools write to them. The
    // tests read them without the lock, once the pass has returned.
    std::mutex mutex_;
    std::vector<Words> calls_;
    std::map<int, Scores> scores_;
    std::map<int, std::string> inputs_, trains_, vals_;
    // No run has the number -1, so by default no builder fails.
    int fail_run_ = -1;
    std::string earlier_state_;
};

TEST_F(RigorRuns, OnlyAStrictlyBetterRunIsTakenAndItsSplitKept) {
    for (const char* code : {"RF", "SVM"}) {
        SCOPED_TRACE(code);
        // Both model kinds use the same fixture and folder, so calls of the first pass would spoil
        // the count and the positions checked below.
        calls_.clear();
        earlier(code == std::string("RF") ? stxstate::XGBMODEL : stxstate::SVMMODEL, 0.6, 0.6);
        // Scores: worse, equal to the earlier model, better, equal to the best, worse.
        scores_ = {{0, {0.5, 0.5}}, {1, {0.6, 0.6}}, {2, {0.7, 0.7}}, {3, {0.7, 0.7}}, {4, {0.1, 0.1}}};
        testing_support::RootLogCapture log;
        const ToolResult r = rigor_tool(6);
        EXPECT_EQ(r.end, ToolResult::End::Returned);
        EXPECT_EQ(out_.str(), "");
        EXPECT_EQ(final_model(), "run 2");
        EXPECT_EQ(read_file(F("train.csv")), trains_[2]);
        EXPECT_EQ(read_file(F("val.csv")), vals_[2]);
        // The state from before the pass survives as old.stx, even though model.stx now holds run
        // 2.
        EXPECT_EQ(read_file(F("old.stx")), earlier_state_);
        EXPECT_EQ(read_file(F("model.pt")), "earlier model\n");
        EXPECT_EQ(folder_entries(folder()),
                  (std::vector<std::string>{"clean.csv", "model.pt", "model.stx", "old.stx", "train.csv",
                                            "train_unchanged.csv", "val.csv", "val_unchanged.csv"}));
        // Run 3 equals the best score of run 2 and run 1 equals the earlier model, so a comparison
        // with >= would log further updates and keep the wrong split.
        EXPECT_EQ(log.count_starting("Updating best model to run "), 1);
        EXPECT_EQ(log.count_starting("Updating best model to run 2."), 1);
        EXPECT_EQ(calls_.size(), 10u);  // a split and a build per run
        for (int i = 0; i < 5; ++i) {
            const std::string run = "D/run" + std::to_string(i);
            EXPECT_EQ(calls_[2 * i], (Words{"split_trainval", run + "_val.csv", "-inputfile", run + ".csv",
                                            "-trainfile", run + "_train.csv", "--cleanfile", "-forcesplit", "70"}));
            EXPECT_EQ(calls_[2 * i + 1], (Words{code == std::string("RF") ? "measured_xgboost" : "buildSVM",
                                                run + ".pt", run + "_train.csv", run + "_val.csv"}));
        }
    }
    EXPECT_FALSE(fs::exists("old.stx"));  // never in the working folder
}

TEST_F(RigorRuns, NetworkRunsKeepTheSplitAndReplaceTheUnchangedCopies) {
    struct Case {
        const char* name;
        double prime_accuracy;  // recorded by every run's priming tool
        const char* unchanged_train;
    };
    for (const Case& c : {Case{"a better run", 0.9, "run0"}, Case{"no better run", 0.1, "earlier"}}) {
        SCOPED_TRACE(c.name);
        earlier(stxstate::PTMODEL, 0.5, 0.5);
        scores_ = {{0, {c.prime_accuracy, c.prime_accuracy}}, {1, {c.prime_accuracy, c.prime_accuracy}}};
        calls_.clear();
        rigor_tool(3, {"-optimize_for_class", "1", "-balance"});
        EXPECT_EQ(calls_.at(1), (Words{"autosizing_thermal_NN", "D/run0.pt", "D/run0_train.csv", "D/run0_val.csv",
                                       "-optimize_for_class", "1", "-balance"}));
        EXPECT_EQ(calls_.at(2), (Words{"train_pytorch_sigmoid", "D/run0.pt", "D/run0_train.csv", "D/run0_val.csv",
                                       "-O", "1", "-balance_batches"}));
        // Network runs leave train.csv and val.csv alone even when a run wins; the winner's split
        // goes to the two _unchanged files, as it was before the builder preprocessed it.
        EXPECT_EQ(read_file(F("train.csv")), "earlier train\n");
        EXPECT_EQ(read_file(F("val.csv")), "earlier val\n");
        if (c.prime_accuracy > 0.5) {
            // Both runs score 0.9, so the first one to reach that score stays the best.
            EXPECT_EQ(final_model(), "run 0");
            EXPECT_EQ(read_file(F("train_unchanged.csv")), trains_[0]);
            EXPECT_EQ(read_file(F("val_unchanged.csv")), vals_[0]);
        } else {
            EXPECT_EQ(read_file(F("model.stx")), earlier_state_);
            EXPECT_EQ(read_file(F("train_unchanged.csv")), "earlier unchanged train\n");
        }
        // Each run's own unchanged copies stay; its other files are gone.
        for (const char* f : {"run0_train_unchanged.csv", "run0_val_unchanged.csv", "run1_train_unchanged.csv",
                              "run1_val_unchanged.csv"})
            EXPECT_TRUE(fs::exists(F(f))) << f;
        for (const char* f : {"run0.pt", "run0.csv", "run0_train.csv", "best.stx", "best_unchanged_train.csv"})
            EXPECT_FALSE(fs::exists(F(f))) << f;
        // Empties the folder so that files of the better run cannot satisfy the checks of the next
        // case.
        for (const auto& e : folder_entries(folder())) fs::remove(F(e));
    }
}

TEST_F(RigorRuns, ThresholdRunsAreScoredOnTheirMeasuredValidationAccuracy) {
    // The real split and threshold builder: the state kept is the best run's,
    // with the validation accuracy measured on the split it kept.
    engine::register_engine_tools();
    earlier(stxstate::ECMODEL, 0.0, 0.0);
    stxstate::STXModel stx(F("model.stx"));
    stx.load();
    // The cut lies far above each energy, so all rows get the default class 0. Two of the four
    // validation rows are class 0, which gives 0.5 in place of the stored 0.0 and a starting score
    // of 0 * 0.75 + 0.5 * 0.25 = 0.125.
    stx.set("energy_thresholds", reals({1e9}));
    stx.set("default_label", 0);
    stx.set("start_label", 0);
    stx.save();
    earlier_state_ = read_file(F("model.stx"));
    put("val.csv", "1.0,1.0,1.0\n2.0,2.0,0.0\n3.0,3.0,1.0\n4.0,4.0,0.0\n");  // half class 0

    Options o;
    o.modelfile = F("model.pt");
    o.cleanfile = F("clean.csv");
    o.num_seeds = 4;
    o.forcesplit = 70;
    o.backend_dir = "./";
    std::ostringstream text;
    auto& log = logging::get_logger("rigor_test");
    log.add_handler(std::make_shared<logging::StderrHandler>(&text));
    log.set_level(logging::INFO);
    // Keeps the messages out of the root logger, so they go only to the local text stream. The
    // handler points at that stream and is therefore removed again right after the pass.
    log.set_propagate(false);
    const Result r = rigor(o, log);
    log.clear_handlers();

    EXPECT_EQ(r.code, RunCode::DT);
    EXPECT_EQ(r.n_classes, 2);
    EXPECT_EQ(r.val_accs.front(), 0.5);
    EXPECT_NE(text.str().find("INFO:rigor_test:Initial Best Acc: 0.125\n"), std::string::npos);
    ASSERT_EQ(r.train_accs.size(), 4u);
    // The checks below need a winning run: they look up its accuracies and expect its split in the
    // folder.
    ASSERT_GT(r.best_run, -1);
    const stxstate::STXModel best = state();
    EXPECT_EQ(best["modeltype"], PyValue(stxstate::ECMODEL));
    // The accuracy lists start with the earlier model, so run i is at index i + 1.
    EXPECT_EQ(best["val_accuracy"], PyValue(r.val_accs.at(static_cast<std::size_t>(r.best_run) + 1)));
    // Measures the accuracy again from the files left behind, which shows that the state and
    // val.csv belong to the same run.
    EXPECT_EQ(best["val_accuracy"].as_float(),
              threshold_accuracy(split_trainval::read_table(F("val.csv")), ThresholdRecord::of(best), 2));
    EXPECT_EQ(run_score(best), r.best_acc);
    EXPECT_NE(read_file(F("train.csv")), "earlier train\n");
    EXPECT_EQ(folder_entries(folder()),
              (std::vector<std::string>{"clean.csv", "model.pt", "model.stx", "old.stx", "train.csv",
                                        "train_unchanged.csv", "val.csv", "val_unchanged.csv"}));
    for (const auto& line : summary_lines(r.train_accs, r.val_accs))
        EXPECT_NE(text.str().find("INFO:rigor_test:" + line + "\n"), std::string::npos) << line;
}

TEST_F(RigorRuns, NoRunForOneOrFewerSeeds) {
    // These seed counts ask for 0, -1 and -3 runs; each must end normally without starting a tool.
    for (int seeds : {1, 0, -2}) {
        SCOPED_TRACE(seeds);
        earlier(stxstate::SVMMODEL, 0.6, 0.8);
        calls_.clear();
        EXPECT_EQ(rigor_tool(seeds).end, ToolResult::End::Returned);
        EXPECT_TRUE(calls_.empty());
        EXPECT_EQ(read_file(F("model.stx")), earlier_state_);
        EXPECT_FALSE(fs::exists(F("best.stx")));
    }
}

TEST_F(RigorRuns, AFailureMidRunLeavesTheBestStateFoundSoFar) {
    struct Case {
        const char* name;
        int modeltype;
        int fail_run;
        const char* model;  // of the state left
    };
    const std::vector<Case> cases = {
        {"run 1 leaves no state after a better run 0", stxstate::SVMMODEL, 1, "run 0"},
        {"run 0 leaves no state", stxstate::SVMMODEL, 0, "earlier"},
        {"network run 1 leaves no state after a better run 0", stxstate::PTMODEL, 1, "run 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : folder_entries(folder())) fs::remove(F(e));
        earlier(c.modeltype, 0.5, 0.5);
        // Only run 0 has scores and beats the earlier 0.5. When run 1 then fails, run 0 must be
        // what remains; when run 0 itself fails, the earlier state must be.
        scores_ = {{0, {0.9, 0.9}}};
        fail_run_ = c.fail_run;
        const ToolResult r = rigor_tool(4);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, -1);
        const auto lines = split_lines(out_.str());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(pyjson::loads(lines[0])["error_type"], "FileNotFoundError");
        EXPECT_EQ(final_model(), c.model);
        const bool nn = c.modeltype == stxstate::PTMODEL;
        const bool better = c.model != std::string("earlier");
        // For networks the winner's split is found in the _unchanged file, for the other kinds in
        // train.csv. Both the state and the split must come from the same model, even after a
        // failure.
        EXPECT_EQ(read_file(F(nn ? "train_unchanged.csv" : "train.csv")),
                  better ? trains_[0] : (nn ? "earlier unchanged train\n" : "earlier train\n"));
        for (const char* f : {"best.stx", "best_unchanged_train.csv", "best_unchanged_val.csv"})
            EXPECT_FALSE(fs::exists(F(f))) << f;
    }
}

TEST_F(RigorRuns, FailuresBeforeTheRunsLeaveTheStateInPlace) {
    struct Case {
        const char* name;
        int modeltype;
        bool drop_val;
        std::string error_type, error_msg;
    };
    const std::vector<Case> cases = {
        {"a model that no run rebuilds", stxstate::LRMODEL, false, "ValueError", ""},
        {"a threshold model without its validation file", stxstate::ECMODEL, true, "FileNotFoundError", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        earlier(c.modeltype, 0.5, 0.5);
        // The earlier threshold model is scored by measuring it on val.csv, so without that file
        // the pass has to stop before its first run.
        if (c.drop_val) fs::remove(F("val.csv"));
        const ToolResult r = rigor_tool(3);
        EXPECT_EQ(r.status, -1);
        const auto lines = split_lines(out_.str());
        ASSERT_EQ(lines.size(), 1u);
        const auto doc = pyjson::loads(lines[0]);
        EXPECT_EQ(doc["error_type"], c.error_type);
        if (c.error_type == "ValueError") {
            EXPECT_EQ(doc["error_msg"], c.error_msg);
        }
        EXPECT_EQ(read_file(F("model.stx")), earlier_state_);
        // Neither failure may come after a split has started, so no call is recorded and the state
        // keeps its exact bytes.
        EXPECT_TRUE(calls_.empty());
    }
}

TEST_F(RigorRuns, IdenticalInvocationsRepeatEveryRun) {
    // Every shuffle starts from the seed-0 state: run i works on the clean
    // rows permuted i + 1 times by the one permutation of 40 rows.
    NpRandom g(0);
    const std::vector<int64_t> perm = g.permutation(40);
    std::vector<std::map<int, std::string>> inputs;
    std::vector<std::string> states;
    for (int pass = 0; pass < 2; ++pass) {
        earlier(stxstate::XGBMODEL, 0.2, 0.2);
        // With a validation weight of 0.25 the scores are 0.3, 0.5 * 0.75 + 0.4 * 0.25 = 0.475 and
        // 0.4 * 0.75 + 0.9 * 0.25 = 0.525. Run 2 wins although run 1 has the higher training
        // accuracy.
        scores_ = {{0, {0.3, 0.3}}, {1, {0.5, 0.4}}, {2, {0.4, 0.9}}};
        // Cleared so that the second pass is compared by its own inputs and not by entries left
        // from the first.
        inputs_.clear();
        rigor_tool(4);
        inputs.push_back(inputs_);
        states.push_back(read_file(F("model.stx")));
    }
    EXPECT_EQ(inputs[0], inputs[1]);
    EXPECT_EQ(states[0], states[1]);
    EXPECT_EQ(pyjson::loads(read_file(F("model.stx")))["fields"]["model"], "run 2");

    std::vector<std::string> rows = split_lines(read_file(F("clean.csv")));
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> next;
        // Position j of the new order takes row perm[j] of the previous order. The result feeds
        // the next round, so run 2 is checked against three applications of the permutation to the
        // clean rows.
        for (int64_t k : perm) next.push_back(rows[static_cast<std::size_t>(k)]);
        rows = next;
        EXPECT_EQ(split_lines(inputs[0][i]), rows) << i;
    }
}

}  // namespace
}  // namespace vgf::train_rigor
