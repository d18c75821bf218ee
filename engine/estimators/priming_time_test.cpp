/*
 * Checks the timed training and the priming estimate at two levels. The unit tests hand
 * train_model a scripted trainer that learns nothing: it replays fixed predictions and records the
 * calls it gets, so epochs, scheduler steps and kept weights can be compared exactly. The tool
 * tests run the estimators by name on small generated tables and check the output, the error type
 * and that stored files keep their bytes. Measured times differ from run to run, so they are
 * compared with bounds. The last test trains through the real network library.
 */
#include "engine/estimators/priming_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/builders/autosizing_test_support.h"
#include "engine/estimators/rigor_time.h"
#include "engine/tool_test_support.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"
#include "pycompat/pyformat.h"
#include "state/stxstate.h"

namespace vgf::predict_sgd_time {
namespace {

namespace fs = std::filesystem;
using testing_support::fake_xavier;
using testing_support::RootLogCapture;
using testing_support::split_lines;
using testing_support::table_of;

TEST(SelectionScore, ValidationRowsCountTwice) {
    // Twenty validation rows weigh as 40 beside 80 training rows: (0.75 * 40 + 0.9 * 80) / 120 =
    // 102 / 120 = 0.85.
    EXPECT_DOUBLE_EQ(selection_score(0.75, 0.9, 80, 20), 0.85);
    EXPECT_DOUBLE_EQ(selection_score(1.0, 0.0, 10, 10), 2.0 / 3.0);
}

TEST(PrimingSeconds, ScalesFourEpochsToAWholePriming) {
    // 10 * 2 * ln 2 * 12.5 is 173.29; adding 2 seconds of loading and multiplying by 1.15 gives
    // 201.58.
    EXPECT_NEAR(priming_seconds(10.0, 2, 2.0), 201.58, 0.01);
    EXPECT_DOUBLE_EQ(priming_seconds(10.0, 1, 2.0), 2.3);  // one class: loading alone
}

// Predicts a scripted class for every validation row, one entry per epoch
// after the starting measure; each batch has `batch_correct` right answers.
class ScriptedTrainer : public network::NetworkTrainer {
public:
    // The script needs at least one entry, since predict falls back on the last one. The count of
    // right answers is the same for every batch, so an epoch's training accuracy is batch_correct
    // / batch size.
    ScriptedTrainer(std::vector<int64_t> val_script, int64_t batch_correct)
        : script_(std::move(val_script)), batch_correct_(batch_correct) {}
    float train_step(const std::vector<int64_t>& rows) override {
        ++steps;
        batch_size = static_cast<int64_t>(rows.size());
        return 0.25f;
    }
    int64_t last_step_correct() const override { return batch_correct_; }
    // The first call is the measure before training, so entry 0 belongs to the untrained network
    // and entry k to epoch k. When the script runs out, its last entry repeats: {0, 1, 1} answers
    // 1 for the third epoch too. The EXPECT fails a measure taken on the training rows.
    std::vector<int64_t> predict(bool validation) override {
        EXPECT_TRUE(validation);
        const int64_t p = script_[std::min(measures++, script_.size() - 1)];
        return std::vector<int64_t>(static_cast<size_t>(val_rows), p);
    }
    void scheduler_step(double metric) override { scheduler.push_back(metric); }
    double lr() const override { return 0.001; }
    void keep_best() override { kept_at.push_back(measures); }
    void restore_best() override { ++restored; }
    NetworkLayout layout() const override { return {}; }

    // Set by the test to the row count of its validation table before training. The trainer never
    // sees the table, so a different count would make predict answer with the wrong number of
    // rows.
    int64_t val_rows = 0;
    // Calls of predict so far; it doubles as the position in the script.
    size_t measures = 0;
    int steps = 0;
    int64_t batch_size = 0;
    std::vector<double> scheduler;
    // A first entry of 0 means the starting weights were kept before anything was measured.
    std::vector<size_t> kept_at;  // measures taken when the weights were kept
    int restored = 0;

private:
    std::vector<int64_t> script_;
    int64_t batch_correct_;
};

// `rows` rows of one attribute, all labelled `label`.
Table labelled(int rows, double label) {
    // One label for the whole table makes accuracy all or nothing: with label 1, a scripted class
    // 1 measures 1.0 and a scripted class 0 measures 0.0.
    std::vector<std::vector<double>> r(static_cast<size_t>(rows), std::vector<double>{0.5, label});
    return table_of(r);
}

TEST(TimedTraining, RunsAtLeastOneEpochAndStepsTheSchedulerFromTheThird) {
    struct Case {
        int64_t max_epochs;
        int epochs;
        size_t scheduler_steps;
    };
    // A limit of 0 is raised to one epoch. Four epochs step the scheduler after the third and the
    // fourth, hence 2.
    for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 0}, Case{2, 2, 0}, Case{4, 4, 2}}) {
        SCOPED_TRACE(c.max_epochs);
        RootLogCapture log;
        ScriptedTrainer t({1}, 4);
        const Table train = labelled(20, 1.0), val = labelled(5, 1.0);
        t.val_rows = val.rows();
        // The 0.5 and 7.0 go to the two parameters that are not read. Three batches of 8 rows per
        // epoch make 12 steps over four epochs.
        const TimedResult r = train_model(t, train, val, c.max_epochs, 0.5, 7.0, 8, 3);
        EXPECT_EQ(t.steps, 3 * c.epochs);
        EXPECT_EQ(t.batch_size, 8);
        EXPECT_EQ(log.count_starting("Prediction Epoch "), c.epochs);
        ASSERT_EQ(t.scheduler.size(), c.scheduler_steps);
        for (double s : t.scheduler) EXPECT_DOUBLE_EQ(s, 0.75);  // three batch losses of 0.25
        EXPECT_EQ(t.restored, 1);
        EXPECT_GE(r.time_elapsed, 0.0);
    }
}

TEST(TimedTraining, KeepsTheBestEpochByTheSelectionRule) {
    struct Case {
        std::string name;
        int val_rows;
        std::vector<int64_t> script;  // predicted class per measure; labels are 1
        int64_t batch_correct;        // of 4 rows
        std::vector<size_t> kept_at;
        double best_acc;
    };
    // Entry 0 of a script sets the accuracy to beat. "small" measures 0, then 1, 0, 1: epoch 1 is
    // kept at measure 2, epoch 2 loses, epoch 3 ties and is kept at measure 4. From ten rows on,
    // 20 training rows and 10 doubled validation rows weigh the same, so "weighted below" scores
    // (1.0 + 0.5) / 2 = 0.75 against 1.0. "no validation hit" would score 0.5 against 0, yet its
    // validation accuracy of 0 blocks the replacement.
    const std::vector<Case> cases = {
        // Nine validation rows: plain validation accuracy, equality replaces.
        {"small", 9, {0, 1, 0, 1}, 0, {0, 2, 4}, 1.0},
        // Ten rows: the weighted score against the starting accuracy (1.0);
        // training accuracy 0.5 keeps every score below it.
        {"weighted below", 10, {1, 1, 1}, 2, {0}, 1.0},
        // Starting accuracy 0, then every epoch matches or beats the kept score.
        {"weighted above", 10, {0, 1, 1}, 4, {0, 2, 3, 4}, 1.0},
        // A validation accuracy below 0.01 never replaces the kept weights.
        {"no validation hit", 10, {0, 0}, 4, {0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTrainer t(c.script, c.batch_correct);
        const Table train = labelled(20, 1.0), val = labelled(c.val_rows, 1.0);
        t.val_rows = val.rows();
        const TimedResult r = train_model(t, train, val, 3, 0.999, 0.001, 4, 2);
        EXPECT_EQ(t.kept_at, c.kept_at);
        EXPECT_DOUBLE_EQ(r.best_acc, c.best_acc);
    }
}

TEST(TimedTraining, EmptyValidationOrNoBatchesDivideByZero) {
    ScriptedTrainer t({1}, 1);
    EXPECT_THROW(train_model(t, labelled(4, 1.0), Table(0, 2), 4, 0, 0, 2, 2), ZeroDivisionError);
    t.val_rows = 3;
    // Validation rows are present now, so the division by zero comes from b_per_e 0 alone.
    EXPECT_THROW(train_model(t, labelled(4, 1.0), labelled(3, 1.0), 4, 0, 0, 2, 0), ZeroDivisionError);
}

TEST(DefaultNetwork, DrawsWithinTheLibraryDefaultBoundsAndWidensAnEmptyHiddenLayer) {
    // The hidden width 0 becomes 1, so the first linear layer has one output. Layers 0 and 2 are
    // the linear ones, with the ReLU between them.
    const NetworkLayout net = default_network(4, 0, 1, fake_xavier());
    ASSERT_EQ(net.layers.size(), 3u);
    EXPECT_EQ(net.layers[0].out_features, 1);
    EXPECT_EQ(net.layers[1].kind, LayerKind::ReLU);
    const NetworkLayout wide = default_network(16, 50, 3, fake_xavier());
    for (double w : wide.layers[0].weight) EXPECT_LE(std::abs(w), 0.25);  // 1/sqrt(16)
    for (double b : wide.layers[2].bias) EXPECT_LE(std::abs(b), 1.0 / std::sqrt(50.0));
    // The upper bound alone would also hold for weights close to zero, so the largest of the 16 *
    // 50 = 800 draws must come near 0.25.
    double largest = 0;
    for (double w : wide.layers[0].weight) largest = std::max(largest, std::abs(w));
    EXPECT_GT(largest, 0.2);  // spread over the whole bound, not the Xavier one (0.19)
}

std::string rows_text(int rows, int classes, uint32_t seed) {
    NpRandom rng(seed);
    std::string text;
    for (int i = 0; i < rows; ++i) {
        // The class depends on `a` alone: with two classes, 0.7 gives trunc(1.4) = 1. The min
        // keeps the class in range should the product round up to `classes`. The same seed gives
        // the same text.
        const double a = rng.random_sample(), b = rng.random_sample();
        text += py_repr(a) + "," + py_repr(b) + "," + std::to_string(std::min(classes - 1, static_cast<int>(a * classes))) +
                "\n";
    }
    return text;
}

class TimeEstimatorTools : public testing_support::ToolFolderTest {
protected:
    // Different seeds keep the validation rows from repeating the training rows.
    void tables(int classes) {
        write("train.csv", rows_text(60, classes, 3));
        write("val.csv", rows_text(20, classes, 4));
    }
};

TEST_F(TimeEstimatorTools, PrimingEstimateWithAStoredOrAnOwnNetwork) {
    struct Case {
        std::string name;
        int classes;
        bool model_file;
        std::vector<std::string> more;
    };
    for (const Case& c : {Case{"own network", 2, false, {"-json"}}, Case{"one validation row", 2, false, {"-json"}},
                          Case{"stored, three outputs", 3, true, {"-json"}},
                          Case{"text", 2, true, {"-b", "500", "-num_seeds", "7"}},
                          Case{"no seeds", 2, true, {"-json", "-num_seeds", "0"}}}) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, and a model left by an earlier case would turn an own
        // network into a stored one. The tables are rewritten as well, so the single validation
        // row of one case does not carry over.
        fs::remove(P("model.pt"));
        tables(c.classes);
        if (c.name == "one validation row") write("val.csv", "0.25,0.5,0\n");
        // Two classes are served by one output, three classes by three. The two inputs match the
        // two attributes of the generated rows.
        NetworkLayout net = default_network(2, 3, c.classes == 2 ? 1 : 3, fake_xavier());
        if (c.model_file) write_network_file(P("model.pt"), net);
        const std::string stored = c.model_file ? testing_support::read_file(P("model.pt")) : "";
        // Compared again after the run, to catch files the tool might leave in the working folder.
        const auto cwd_before = testing_support::folder_entries(fs::current_path());
        std::vector<std::string> w = {P("model.pt"), P("train.csv"), P("val.csv"), "-b_per_e", "20"};
        w.insert(w.end(), c.more.begin(), c.more.end());
        const ToolResult r = tool("predict_sgd_time", w);
        ASSERT_EQ(r.end, ToolResult::End::Returned) << out_.str();
        const std::vector<std::string> lines = split_lines(out_.str());
        ASSERT_EQ(lines.size(), 1u) << out_.str();
        // The first extra word decides how the output is read, so a case with JSON output must
        // list -json first.
        if (c.more[0] == "-json") {
            const auto doc = pyjson::loads(lines[0]);
            ASSERT_EQ(doc.size(), 1u);
            EXPECT_GT(doc.at("estimate_priming_sec").get<double>(), 0.0);
        } else {
            EXPECT_TRUE(lines[0].ends_with("s") && lines[0].find("d ") != std::string::npos) << lines[0];
        }
        if (c.model_file) EXPECT_EQ(testing_support::read_file(P("model.pt")), stored);
        EXPECT_EQ(testing_support::folder_entries(fs::current_path()), cwd_before);
    }
    // The last case stores a network, so model.pt belongs to the expected entries.
    const std::vector<std::string> expected = {"model.pt", "train.csv", "val.csv"};
    EXPECT_EQ(testing_support::folder_entries(dir_.path()), expected);
}

TEST_F(TimeEstimatorTools, PrimingEstimateFailuresPrintTheErrorLine) {
    tables(2);
    struct Case {
        std::string name;
        std::vector<std::string> words;
        std::string error_type;
    };
    write("one_class.csv", "0.1,0.2,0\n0.3,0.4,0\n");
    // This test writes no model.pt, so the one-class case takes the path of an own network, which
    // asks the data meter for a size.
    for (const Case& c : {Case{"no training file", {P("model.pt"), P("missing.csv"), P("val.csv")}, "FileNotFoundError"},
                          Case{"seeds below 0", {P("model.pt"), P("train.csv"), P("val.csv"), "-num_seeds", "-1"},
                               "ValueError"},
                          // The data meter refuses a single class before the width is capped.
                          Case{"one class, own network", {P("model.pt"), P("one_class.csv"), P("val.csv")},
                               "ValueError"}}) {
        SCOPED_TRACE(c.name);
        const ToolResult r = tool("predict_sgd_time", c.words);
        EXPECT_EQ(r.status, -1);
        const std::vector<std::string> lines = split_lines(out_.str());
        ASSERT_EQ(lines.size(), 1u) << out_.str();
        EXPECT_EQ(pyjson::loads(lines[0]).at("error_type"), c.error_type);
    }
}

TEST_F(TimeEstimatorTools, RigorEstimateTimesARealShortTrainingOnACopy) {
    tables(2);
    stxstate::STXModel stx(P("model.stx"));
    // Either value keeps the tool from answering zero: the type is not the one target_reached asks
    // for, and 0.5 is below the target 0.9.
    stx.set("modeltype", int64_t{2});
    stx.set("target_acc", 0.9);
    stx.set("accuracy", 0.5);
    stx.save();
    const std::string stored = testing_support::read_file(P("model.stx"));
    // Two seeds make the factor num_seeds - 1 equal to 1; with one seed the estimate would be 0
    // and fail the check below. Ten batches per epoch keep the real training short.
    const ToolResult r =
        tool("predict_rigor_time", {P("train.csv"), P("val.csv"), "-json", "-b_per_e", "10", "-num_seeds", "2"});
    ASSERT_EQ(r.end, ToolResult::End::Returned) << out_.str();
    const std::vector<std::string> lines = split_lines(out_.str());
    ASSERT_EQ(lines.size(), 1u) << out_.str();
    EXPECT_GT(pyjson::loads(lines[0]).at("estimate_rigor_secs").get<double>(), 0.0);
    EXPECT_EQ(testing_support::read_file(P("model.stx")), stored);
    const std::vector<std::string> expected = {"model.stx", "train.csv", "val.csv"};
    EXPECT_EQ(testing_support::folder_entries(dir_.path()), expected);
}

TEST(TimedTraining, LibraryTrainingRunsWithAnEmptyHiddenLayer) {
    // The rigor estimator's timed training with a hidden width of 0.
    const Table train = table_of({{0.1, 0.2, 0}, {0.9, 0.8, 1}, {0.2, 0.1, 0}, {0.8, 0.9, 1}});
    predict_rigor_time::ShortTraining job;
    // One table serves both roles. The job holds pointers, so the table must live until the
    // training has returned.
    job.train = &train;
    job.val = &train;
    job.inputs = 2;
    job.hidden = 0;
    job.outputs = 1;
    job.batch_size = 4;
    job.batches_per_epoch = 5;
    const Services s = library_services();
    // The default of 4 epochs times 5 batches makes 20 steps. A time of 0 or more merely shows
    // that the training reached its end without an error.
    EXPECT_GE(predict_rigor_time::timed_training(job, s.xavier, s.trainer), 0.0);
}

}  // namespace
}  // namespace vgf::predict_sgd_time
