/*
 * Checks priming from its small formulas up to whole runs of the command. The formula and batch
 * tests call free functions on hand-made tables. The loop tests drive train_model with a trainer
 * whose predictions are scripted, so that kept epochs, stop rules and log lines can be worked out
 * by hand. The fixture tests write a network, two tables and a state file, then run the command,
 * or prime() with replaced services, and read the state back. Batches draw on the shared generator
 * behind np_random(), so tests that compare draws seed it first, and an extra draw in between
 * would change what follows.
 */
#include "engine/priming/priming_tool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <set>

#include "engine/builders/autosizing_test_support.h"
#include "engine/capacity/capacity_core.h"
#include "engine/tool_test_support.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyrepr.h"
#include "frame/test_support.h"

namespace vgf::priming {
namespace {

using testing_support::RootLogCapture;
using testing_support::split_lines;
using testing_support::table_of;

TEST(EarlyStopping, CountsEpochsWithoutAGain) {
    struct Case {
        int64_t patience;
        double delta;
        std::vector<double> scores;
        std::vector<int64_t> counters;
        std::vector<bool> stops;
        double best;
    };
    // A gain has to exceed the best score by more than delta. With best 80.0 and delta 0.5, a
    // score of 80.5 still raises the counter to 1, while 80.51 becomes the new best and resets it.
    // An equal score counts as no gain.
    const std::vector<Case> cases = {
        {3, 0, {80.0, 80.0, 79.5, 80.0}, {0, 1, 2, 3}, {false, false, false, true}, 80.0},
        {3, 0, {80.0, 79.0, 79.0, 81.0, 80.0}, {0, 1, 2, 0, 1}, {false, false, false, false, false}, 81.0},
        {3, 0.5, {80.0, 80.5, 80.51}, {0, 1, 0}, {false, false, false}, 80.51},
        {0, 0, {50.0, 40.0}, {0, 1}, {false, true}, 50.0},
        {1, 0, {50.0, 50.0}, {0, 1}, {false, true}, 50.0},
        // The flag stays up; a gain resets only the counter.
        {1, 0, {50.0, 49.0, 48.0, 60.0}, {0, 1, 2, 0}, {false, true, true, true}, 60.0},
    };
    for (const Case& c : cases) {
        EarlyStopping es(c.patience, c.delta);
        for (size_t i = 0; i < c.scores.size(); ++i) {
            es.step(c.scores[i]);
            EXPECT_EQ(es.counter, c.counters[i]) << "patience " << c.patience << " step " << i;
            EXPECT_EQ(es.early_stop, c.stops[i]) << "patience " << c.patience << " step " << i;
        }
        // The best score is read through a dereference, so it must have been set by the first
        // step; each case has at least one score.
        EXPECT_EQ(*es.best_score, c.best);
    }
}

TEST(PrimingFormulas, ScheduleFromTheNetworkRisk) {
    struct Case {
        double risk;
        bool sgd;
        double lr, factor;
        int64_t patience;
    };
    // The rows agree with a plateau factor of 0.009 x risk held at 0.1 or more: 50 gives 0.45, 101
    // gives 0.909, and 0 gives the floor of 0.1. The learning rate falls as the risk grows and
    // rests at 0.001. The optimizer changes just above 100, which is why both 100 and 101 are
    // tried.
    for (const Case& c : std::vector<Case>{{0, false, 0.1, 0.1, 2},
                                           {50, false, 0.05, 0.45, 5},
                                           {100, false, 0.001, 0.9, 10},
                                           {101, true, 0.001, 0.909, 10}}) {
        const network::TrainerSettings s = schedule_for(c.risk);
        EXPECT_EQ(s.sgd, c.sgd) << c.risk;
        EXPECT_DOUBLE_EQ(s.lr, c.lr) << c.risk;
        EXPECT_DOUBLE_EQ(s.plateau_factor, c.factor) << c.risk;
        EXPECT_EQ(s.plateau_patience, c.patience) << c.risk;
    }
}

TEST(PrimingFormulas, PatienceEpochLimitEntropyCapacityAndPlacement) {
    struct Case {
        std::vector<double> balance;
        int64_t patience, epochs;
    };
    // Three equal classes: 20 H / log2 3 comes out just below 20 in doubles.
    for (const Case& c : std::vector<Case>{{{0.5, 0.5}, 20, 69},
                                           {{0.11002786443835955, 0.8899721355616405}, 10, 69},
                                           {{1 / 3.0, 1 / 3.0, 1 / 3.0}, 19, 164},
                                           {std::vector<double>(10, 0.1), 50, 1151}}) {
        const auto n = static_cast<int64_t>(c.balance.size());
        // The balance lists are class shares, and their entropy is compared with its maximum, log2
        // n. An even two-class split gives 20 x 1 / 1 = 20, and the uneven one, at about half a
        // bit, gives 10. The ten-class row shows that the full value is not 20 for every class
        // count.
        EXPECT_EQ(early_stopping_patience(label_entropy(c.balance), n), c.patience) << n;
        // The limits agree with 50 x n x ln n cut to a whole number: 2 classes give 69.3 and so
        // 69, 3 give 164.8 and so 164, 10 give 1151.3 and so 1151.
        EXPECT_EQ(epoch_limit(50, n), c.epochs) << n;
    }
    // With one class log2 n is 0, so there is no maximum entropy to divide by, and the call must
    // throw instead of returning a number.
    EXPECT_THROW(early_stopping_patience(0.0, 1), ValueError);
    EXPECT_DOUBLE_EQ(label_entropy({0.5, 0.5}), 1.0);
    EXPECT_NEAR(label_entropy({0.25, 0.75}), 0.8113, 1e-4);
    EXPECT_EQ(label_entropy({1.0}), 0.0);

    // The capacity scaled by the second argument is multiplied by one minus the ratio of the first
    // two: 400 x (1 - 0.75) = 100. Equal values give 0 and a first value above the second gives a
    // negative result; both are raised to 1, so the answer stays positive.
    EXPECT_EQ(capacity_in_use(0.75, 1.0, 400), 100);
    EXPECT_EQ(capacity_in_use(0.9, 0.9, 400), 1);
    EXPECT_EQ(capacity_in_use(0.95, 0.9, 400), 1);
    EXPECT_EQ(capacity_in_use(0.5, 0.8, 10), 3);  // 8 x (1 - 0.625) = 3

    // R x C + C x W x 66 against 20000000.
    EXPECT_FALSE(tables_fit_on_device(1000, 10, 30288));   // 10000 + 19990080
    EXPECT_TRUE(tables_fit_on_device(1000, 10, 30287));    // 10000 + 19989420
    EXPECT_FALSE(tables_fit_on_device(20000000, 1, 0));    // exactly the limit
    EXPECT_TRUE(tables_fit_on_device(19999999, 1, 0));
}

TEST(PrimingFormulas, NumberTextsOfTheLines) {
    EXPECT_EQ(percent_text(0.875), "87.5");
    EXPECT_EQ(percent_text(2 / 3.0), "66.67");
    EXPECT_EQ(percent_text(1.0), "100.0");
    EXPECT_EQ(percent_text(0.0), "0.0");
    // 97 / 800 is 12.125 percent. The expected text is 12.12, so rounding halves upwards, which
    // gives 12.13, would fail here.
    EXPECT_EQ(percent_text(97 / 800.0), "12.12");
    EXPECT_EQ(percent_text(0.5125), "51.25");
    struct T {
        double seconds;
        const char* text;
    };
    // Days, hours and minutes are cut down, and the remaining seconds are rounded with halves
    // going to the even number. 3599.5 leaves 59 minutes and 59.5 seconds, printed as 60s with no
    // carry into the minutes. 1.5 and 2.5 both print 2s, and 0.5 prints 0s.
    for (const T& t : std::vector<T>{{192.4, "0d 0h 3m 12s"},
                                     {86400 + 3600 + 60 + 1.4, "1d 1h 1m 1s"},
                                     {3599.5, "0d 0h 59m 60s"},
                                     {0.5, "0d 0h 0m 0s"},
                                     {1.5, "0d 0h 0m 2s"},
                                     {2.5, "0d 0h 0m 2s"}})
        EXPECT_EQ(time_line(t.seconds), std::string("Priming completed in ") + t.text);
    // The percentage is the epoch over the last epoch's number, which is the epoch count less one:
    // 3 / 16 = 18.75. The keys, spacing and order are compared as text, so a change of JSON writer
    // that keeps the values can still fail here.
    EXPECT_EQ(progress_json(3, 17, 0.875, 0.8125),
              "{\"Epoch\":3, \"Train_acc\":87.5, \"Val_acc\":81.25, \"Progress_percent\":18.75}");
    EXPECT_EQ(progress_json(0, 17, 1.0, 0.0),
              "{\"Epoch\":0, \"Train_acc\":100.0, \"Val_acc\":0.0, \"Progress_percent\":0.0}");
    EXPECT_EQ(progress_json(1, 4, 0.5, 0.5),
              "{\"Epoch\":1, \"Train_acc\":50.0, \"Val_acc\":50.0, \"Progress_percent\":33.33}");
    // A run of one epoch has 0 as its last epoch number. It must report 100.0 and not divide 0 by
    // 0.
    EXPECT_EQ(progress_json(0, 1, 0.5, 0.5),
              "{\"Epoch\":0, \"Train_acc\":50.0, \"Val_acc\":50.0, \"Progress_percent\":100.0}");
}

// `counts[c]` rows of class c, in class order, two attribute columns.
Table class_table(const std::vector<int>& counts) {
    // Each class forms one unbroken block of rows, so a row number tells its class: with counts
    // {5, 2}, class 1 is rows 5 and 6. The first column restarts at 0 for each class, so
    // attributes alone do not identify a row.
    std::vector<std::vector<double>> rows;
    for (size_t c = 0; c < counts.size(); ++c)
        for (int i = 0; i < counts[c]; ++i) rows.push_back({static_cast<double>(i), 1.0, static_cast<double>(c)});
    return table_of(rows);
}

// Groups row numbers by the label in the last column, in rising order within a class. Labels must
// be whole numbers from 0 up, since they are cast to an index.
ClassIndices indices_of(const Table& t) {
    ClassIndices out;
    for (Eigen::Index r = 0; r < t.rows(); ++r) {
        const auto c = static_cast<size_t>(t(r, t.cols() - 1));
        // The list grows to the highest label seen so far. A class skipped on the way gets an
        // empty list, and one above the highest label gets none.
        if (out.size() <= c) out.resize(c + 1);
        out[c].push_back(r);
    }
    return out;
}

// Labels of the batch run by run: {class, count} in order.
std::vector<std::pair<int64_t, int>> runs(const std::vector<int64_t>& labels, size_t from, size_t to) {
    std::vector<std::pair<int64_t, int>> out;
    // The range is half open and must lie within the labels. A class that returns after another
    // one opens a new run, so comparing runs checks the order of the batch as well as the counts.
    for (size_t i = from; i < to; ++i) {
        if (out.empty() || out.back().first != labels[i]) out.emplace_back(labels[i], 0);
        ++out.back().second;
    }
    return out;
}

TEST(MakeBatch, CountsAndOrderOfEachMode) {
    np_random().seed(0);
    const Table three = class_table({30, 40, 50});
    const ClassIndices idx3 = indices_of(three);
    {
        // Three classes share 64 rows as 21 each, which makes 63. The last row is a leftover drawn
        // at random, so its class is not fixed and the compared range stops before it.
        const Batch b = make_batch(64, three, true, &idx3);
        ASSERT_EQ(b.rows.size(), 64u);
        EXPECT_EQ(runs(b.labels, 0, 63), (std::vector<std::pair<int64_t, int>>{{0, 21}, {1, 21}, {2, 21}}));
    }
    {
        // A favoured class asked for with balance: balanced mode.
        const Batch b = make_batch(64, three, true, &idx3, 2);
        EXPECT_EQ(runs(b.labels, 0, 63), (std::vector<std::pair<int64_t, int>>{{0, 21}, {1, 21}, {2, 21}}));
    }
    const Table four = class_table({10, 10, 10, 10});
    const ClassIndices idx4 = indices_of(four);
    {
        // Favouring one of four classes splits the batch into five shares, two of them for the
        // favoured class. The others get 64 / 5 = 12 rows each, the favoured class two fifths,
        // 25.6 cut to 25, at the end. The 4 leftover rows sit between them at positions 36 to 39
        // and may be of any class. The sum is 36 + 4 + 25 = 65, one more than the size asked for.
        const Batch b = make_batch(64, four, false, &idx4, 1);
        ASSERT_EQ(b.rows.size(), 65u);
        EXPECT_EQ(runs(b.labels, 0, 36), (std::vector<std::pair<int64_t, int>>{{0, 12}, {2, 12}, {3, 12}}));
        EXPECT_EQ(runs(b.labels, 40, 65), (std::vector<std::pair<int64_t, int>>{{1, 25}}));
    }
    const Table two = class_table({5, 2});
    const ClassIndices idx2 = indices_of(two);
    {
        // Two classes make three shares of 21. Class 1 gets one share, position 21 holds the
        // single leftover row, and the favoured class 0 gets 42, so this time the total is exactly
        // 64.
        const Batch b = make_batch(64, two, false, &idx2, 0);
        ASSERT_EQ(b.rows.size(), 64u);
        EXPECT_EQ(runs(b.labels, 0, 21), (std::vector<std::pair<int64_t, int>>{{1, 21}}));
        EXPECT_EQ(runs(b.labels, 22, 64), (std::vector<std::pair<int64_t, int>>{{0, 42}}));
        // Class 1's two rows repeat.
        EXPECT_EQ(std::set<int64_t>(b.rows.begin(), b.rows.begin() + 21), (std::set<int64_t>{5, 6}));
    }
    {
        const Table eight = class_table({2, 2, 2, 2, 2, 2, 2, 2});
        const ClassIndices idx8 = indices_of(eight);
        // Five rows over eight classes leave a share of zero for each class, so the whole batch
        // comes from the leftover draw and must still have the full five rows.
        EXPECT_EQ(make_batch(5, eight, true, &idx8).rows.size(), 5u);
    }
    {
        const Table big = class_table({600, 400});
        // Without class indices the rows are drawn from the whole table, so no counts can be
        // expected. What must hold is that each label belongs to the row number stored at the same
        // position.
        const Batch b = make_batch(64, big);
        ASSERT_EQ(b.rows.size(), 64u);
        for (size_t i = 0; i < 64; ++i) EXPECT_EQ(b.labels[i], big(b.rows[i], 2));
    }
    // The lists are copied so that idx3 stays complete for the checks that follow. A class with no
    // rows cannot supply its share of a balanced batch.
    ClassIndices with_empty = idx3;
    with_empty[1].clear();
    EXPECT_THROW(make_batch(64, three, true, &with_empty), ValueError);
    // Three classes are numbered 0 to 2, so a favoured class of 3 lies one past the end.
    EXPECT_THROW(make_batch(64, three, false, &idx3, 3), IndexError);
    EXPECT_THROW(make_batch(64, three, true, nullptr), TypeError);
}

TEST(MakeBatch, SameSeedSameBatchesAndLogsOnlyTheFirst) {
    const Table three = class_table({30, 40, 50});
    const ClassIndices idx = indices_of(three);
    RootLogCapture log;
    np_random().seed(0);
    // The last argument turns logging on. The other two calls pass false, and the count of seven
    // messages below shows that they wrote nothing.
    const Batch a = make_batch(16, three, false, &idx, 2, true);
    make_batch(16, three, false, &idx, 2, false);
    // The second call above has moved the generator on, so it is seeded again; the repeated call
    // then has to pick the same rows in the same order as the first.
    np_random().seed(0);
    EXPECT_EQ(make_batch(16, three, false, &idx, 2, false).rows, a.rows);
    const std::vector<std::string> m = log.messages();
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0], "Using Mini-Batches that favor class 2");
    EXPECT_EQ(m[1], "First Batches Indices:");
    EXPECT_EQ(m[3], "Classes present:[[0], [1]]");
    EXPECT_EQ(m[5], "Classes present:[[2]]");
    EXPECT_EQ(m[6], "Leftover random indices:[]");  // 16 rows, 4 shares: nothing left over
}

// A trainer whose predictions follow a script, one entry per predict call
// (baseline validation, baseline training, then training and validation of
// each epoch); the last entry repeats.
class ScriptedTrainer : public network::NetworkTrainer {
public:
    ScriptedTrainer(std::vector<std::vector<int64_t>> script, int64_t outputs = 1)
        : script_(std::move(script)), outputs_(outputs) {}
    // The rows themselves are not looked at; their number is kept to check the batch size. The
    // loss is a fixed 0.5, so an epoch of two steps is logged with a loss of 1.000 and an epoch of
    // one step with 0.500.
    float train_step(const std::vector<int64_t>& rows) override {
        ++steps;
        batch_sizes.insert(static_cast<int64_t>(rows.size()));
        return 0.5f;
    }
    int64_t last_step_correct() const override { return 0; }
    // The flag for training or validation is ignored, so a script fits only as long as the caller
    // keeps its order of predict calls. Each entry needs as many values as the table being
    // predicted at that point has rows.
    std::vector<int64_t> predict(bool) override {
        // The counter goes on rising after the script has run out, while the index stays on the
        // last entry. A script needs at least one entry, as size() - 1 would wrap around on an
        // empty one.
        const size_t i = std::min(calls++, script_.size() - 1);
        return script_[i];
    }
    void scheduler_step(double metric) override { scheduler.push_back(metric); }
    double lr() const override { return 0.001; }
    // Stores how many predict calls had been made when the weights were kept. 0 means before the
    // baseline, and 4 means after the first epoch's validation: two baseline calls plus two for
    // the epoch.
    void keep_best() override { kept_at.push_back(calls); }
    void restore_best() override { ++restored; }
    // Reports one layer with a single input. The output count is the part that tests vary: one
    // output, or one per class.
    NetworkLayout layout() const override {
        NetworkLayout l;
        NetworkLayer lin;
        lin.in_features = 1;
        lin.out_features = outputs_;
        lin.weight.assign(static_cast<size_t>(outputs_), 0.0);
        lin.bias.assign(static_cast<size_t>(outputs_), 0.0);
        l.layers.push_back(lin);
        return l;
    }

    size_t calls = 0;
    int steps = 0;
    std::set<int64_t> batch_sizes;
    std::vector<double> scheduler;
    std::vector<size_t> kept_at;
    int restored = 0;

private:
    std::vector<std::vector<int64_t>> script_;
    int64_t outputs_;
};

// The attribute is the same in each row because the scripted trainer does not learn from it; only
// the labels matter to the accuracies.
Table labels_table(const std::vector<int>& labels) {
    std::vector<std::vector<double>> rows;
    for (int l : labels) rows.push_back({1.0, static_cast<double>(l)});
    return table_of(rows);
}

// A clock that reads 1000 first and 1192.4 after.
std::function<double()> two_readings() {
    // The count is shared through a pointer because copying a std::function copies its target.
    // Copies then continue one sequence of readings instead of each starting at 1000.
    auto n = std::make_shared<int>(0);
    // The difference of 192.4 seconds is what prints as 0d 0h 3m 12s in the summaries below.
    return [n] { return (*n)++ == 0 ? 1000.0 : 1192.4; };
}

TEST(TrainModel, PlainRunWritesItsLinesAndKeepsTheBestEpoch) {
    const Table train = labels_table({0, 1, 0, 1});
    const Table val = labels_table({0, 1, 1, 0});
    ScriptedTrainer t({{0, 0, 0, 0},   // baseline val 0.5
                       {0, 0, 0, 0},   // baseline train 0.5
                       {0, 1, 0, 1},   // epoch 0 train 1.0
                       {0, 1, 0, 0},   // val 0.75: kept
                       {0, 1, 0, 1},   // epoch 1 train 1.0
                       {0, 0, 1, 0},   // val 0.75: equal, not kept
                       {0, 1, 0, 0},   // epoch 2 train 0.75
                       {0, 1, 1, 0}});  // val 1.0: kept
    RootLogCapture log;
    // A patience of 50 cannot be used up in three epochs, so early stopping stays out of this
    // test.
    EarlyStopping es(50);
    LoopOptions o;
    o.batch_size = 2;
    // Two batches of two rows in each of three epochs make the six training steps checked further
    // down.
    o.b_per_e = 2;
    o.json = true;
    o.clock = two_readings();
    std::ostringstream out;
    np_random().seed(0);
    const LoopResult r = train_model(t, train, val, 3, 0.999, 0.05, es, o, out);
    EXPECT_FALSE(r.restart);
    EXPECT_EQ(r.epochs, 3);
    EXPECT_EQ(r.best_acc_to_report, 1.0);
    // This is the training accuracy of the epoch whose weights were kept, not the highest one
    // seen: epochs 0 and 1 reached 1.0, but the third epoch won on validation.
    EXPECT_EQ(r.best_train_acc, 0.75);
    EXPECT_EQ(out.str(),
              "{\"Epoch\":0, \"Train_acc\":100.0, \"Val_acc\":75.0, \"Progress_percent\":0.0}\n"
              "{\"Epoch\":1, \"Train_acc\":100.0, \"Val_acc\":75.0, \"Progress_percent\":50.0}\n"
              "{\"Epoch\":2, \"Train_acc\":75.0, \"Val_acc\":100.0, \"Progress_percent\":100.0}\n"
              "Priming completed in 0d 0h 3m 12s\n"
              "Best Acc: 100.0%\n");
    // The whole log is compared in order, so a new, missing or moved line fails. The baseline
    // appears as epoch -1 and has no training figures, since no step has run yet.
    const std::vector<std::string> want = {
        "Val Tensor Shape: [4, 2]",
        "Train Tensor Shape: [4, 2]",
        "Train Predictions Tensor Shape: [4, 1]",
        "Val Predictions Tensor Shape: [4, 1]",
        "Epoch -1/2          lr: 1.00e-03, val_acc: 50.00%",
        "Using Regular Randomly Sampled Mini-Batches",
        "Epoch 0/2          lr: 1.00e-03, train_acc: 100.00%, train_loss: 1.000, val_acc: 75.00%",
        "Epoch 1/2          lr: 1.00e-03, train_acc: 100.00%, train_loss: 1.000, val_acc: 75.00%",
        "Epoch 2/2          lr: 1.00e-03, train_acc: 75.00%, train_loss: 1.000, val_acc: 100.00%",
        "Priming completed in 0d 0h 3m 12s",
        "Best Acc: 100.0%",
        "best train acc: 0.75",
        "best val acc: 1.0",
    };
    EXPECT_EQ(log.messages(), want);
    EXPECT_EQ(t.steps, 6);
    EXPECT_EQ(t.batch_sizes, (std::set<int64_t>{2}));
    // The schedule is first stepped at the head of the third epoch, with the second's loss.
    EXPECT_EQ(t.scheduler, (std::vector<double>{1.0}));
    // The first entry is the starting weights, stored before any prediction. 4 and 8 are the first
    // and third epochs; a 6 would mean that the second epoch's equal accuracy had replaced the
    // first's.
    EXPECT_EQ(t.kept_at, (std::vector<size_t>{0, 4, 8}));
    EXPECT_EQ(t.restored, 1);
}

TEST(TrainModel, RestartOnlyInTheFifthEpochBelowTheGuessMargin) {
    // best_guess 0.5: the fifth epoch's training accuracy must reach 0.55.
    struct Case {
        int right_of_20;
        int64_t num_restarts;
        bool restart;
    };
    for (const Case& c : std::vector<Case>{{10, 1, true}, {11, 1, false}, {10, 0, false}}) {
        std::vector<int> labels(20, 1);
        const Table train = labels_table(labels);
        std::vector<int64_t> preds(20, 0);
        for (int i = 0; i < c.right_of_20; ++i) preds[static_cast<size_t>(i)] = 1;
        // One entry serves the baseline and all epochs, so the accuracy is constant: 10 of 20
        // right is 0.5, below the mark, and 11 of 20 is 0.55, which just reaches it. The third
        // case has the low accuracy but no restarts left and must run on.
        ScriptedTrainer t({preds});
        EarlyStopping es(50);
        LoopOptions o;
        o.batch_size = 4;
        o.b_per_e = 1;
        o.num_restarts = c.num_restarts;
        std::ostringstream out;
        const LoopResult r = train_model(t, train, train, 8, 0.999, 0.05, es, o, out);
        EXPECT_EQ(r.restart, c.restart) << c.right_of_20 << " " << c.num_restarts;
        // On a restart the fifth epoch is given up and not counted, so four are reported;
        // otherwise the full eight run.
        EXPECT_EQ(r.epochs, c.restart ? 4 : 8);
        // A restart writes no summary and loads no weights.
        EXPECT_EQ(out.str().empty(), c.restart);
        EXPECT_EQ(t.restored, c.restart ? 0 : 1);
    }
}

TEST(TrainModel, StopRules) {
    const Table data = labels_table({0, 1, 0, 1});
    struct Case {
        const char* what;
        std::vector<int64_t> preds;
        int64_t patience, max_epochs;
        double min_train_acc;
        int64_t epochs;
    };
    // Each case puts the other limits out of reach so that one rule ends the loop. In the first,
    // the opening score sets the best and three more without a gain use up the patience, which
    // makes four epochs. In the third, an accuracy of 1.0 is not above a threshold of 1.0, so all
    // nine epochs run.
    for (const Case& c : std::vector<Case>{
             // Validation stays at 50.0: the fourth epoch's step raises the flag.
             {"early stop", {0, 0, 0, 0}, 3, 100, 0.999, 4},
             // Every epoch above min_train_acc: the sixth ends the loop.
             {"training accuracy", {0, 1, 0, 1}, 100, 100, 0.999, 6},
             {"training accuracy at the threshold never counts", {0, 1, 0, 1}, 100, 9, 1.0, 9},
             {"one epoch at least", {0, 1, 0, 1}, 100, 0, 0.999, 1},
         }) {
        ScriptedTrainer t({c.preds});
        EarlyStopping es(c.patience);
        LoopOptions o;
        o.batch_size = 2;
        o.b_per_e = 1;
        std::ostringstream out;
        EXPECT_EQ(train_model(t, data, data, c.max_epochs, c.min_train_acc, 0.05, es, o, out).epochs, c.epochs)
            << c.what;
    }
}

// With a favoured class, the share of its validation rows that are predicted right decides first,
// and the overall accuracy only breaks ties. The script gives one epoch that wins on the rate, one
// that wins on the tie and one that loses the tie.
TEST(TrainModel, FavouredClassFocusDecidesOnTheClassRate) {
    const Table train = labels_table({0, 1, 1, 0});
    const Table val = labels_table({0, 1, 1, 0, 1, 0});
    ScriptedTrainer t({{0, 0, 0, 0, 0, 0},   // baseline val 0.5, class 1 rate 0
                       {0, 0, 0, 0},
                       {0, 1, 0, 0},         // train: class 1 rate 0.5
                       {1, 1, 1, 1, 1, 1},   // val 0.5, rate 1.0: kept though not more accurate
                       {0, 1, 1, 0},
                       {0, 1, 1, 0, 1, 0},   // val 1.0, rate 1.0: equal rate, higher accuracy: kept
                       {0, 1, 1, 0},
                       {0, 1, 1, 1, 1, 0}}, 2);  // val 5/6, rate 1.0: not kept
    RootLogCapture log;
    EarlyStopping es(50);
    LoopOptions o;
    o.batch_size = 4;
    o.b_per_e = 1;
    o.favor_class = 1;
    o.class_indices = nullptr;
    // The lists must match the training labels 0, 1, 1, 0. Only their address goes into the
    // options, so they have to live until train_model returns.
    ClassIndices idx = {{0, 3}, {1, 2}};
    o.class_indices = &idx;
    o.clock = two_readings();
    std::ostringstream out;
    np_random().seed(0);
    // A minimum training accuracy of 2.0 cannot be exceeded, so the three epochs run even though
    // training reaches 1.0.
    const LoopResult r = train_model(t, train, val, 3, 2.0, 0.05, es, o, out);
    EXPECT_EQ(r.best_acc_to_report, 1.0);
    EXPECT_EQ(r.best_train_acc, 1.0);
    // 4 is the first epoch, kept for its rate of 1.0 at an accuracy of just 0.5; 6 is the second,
    // kept for its higher accuracy at the same rate. The third, at 5/6, would have added an 8.
    EXPECT_EQ(t.kept_at, (std::vector<size_t>{0, 4, 6}));
    EXPECT_EQ(out.str(), "Priming completed in 0d 0h 3m 12s\nBest Acc: 100.0%\n");
    const std::vector<std::string> m = log.messages();
    EXPECT_EQ(m[2], "Train Predictions Tensor Shape: [4]");
    EXPECT_EQ(m[4], "Epoch -1/2    lr: 1.00e-03, val_acc: 50.00%, val_favored_class_TPR: 0.00%");
    int checks = 0;
    for (const auto& line : m) checks += line == "Checking wether favored class TPR improved...";
    // The check is logged once per epoch, including the epoch that is not kept.
    EXPECT_EQ(checks, 3);
    EXPECT_NE(std::find(m.begin(), m.end(),
                        "Epoch 0/2    lr: 1.00e-03, train_acc: 75.00%, train_loss: 0.500, val_acc: 50.00%, "
                        "train_TPR_for_favored_class: 50.00%, val_TPR: 100.00%"),
              m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "Best TPR for Favored Class: 100.0%"), m.end());
}

TEST(TrainModel, MinorityFocusAndAFavouredClassWithoutValidationRows) {
    const Table train = labels_table({0, 1, 1, 1});
    const Table val = labels_table({1, 1, 1, 1});
    ClassIndices idx = {{0}, {1, 2, 3}};
    LoopOptions o;
    o.batch_size = 4;
    o.b_per_e = 1;
    o.balance = true;
    o.class_indices = &idx;
    {
        // Minority class 0 has no validation rows: its rate is NaN, nothing is kept.
        ScriptedTrainer t({{1, 1, 1, 1}});
        RootLogCapture log;
        EarlyStopping es(50);
        std::ostringstream out;
        const LoopResult r = train_model(t, train, val, 2, 2.0, 0.05, es, o, out);
        EXPECT_EQ(r.best_acc_to_report, 0.0);
        EXPECT_EQ(t.kept_at.size(), 1u);
        EXPECT_EQ(log.messages()[4], "Epoch -1/1    lr: 1.00e-03, val_acc: 100.00%, val_minority_class_TPR: nan%");
    }
    // With balance off the favoured class decides, and no validation row carries the label -2. The
    // loop has to throw here instead of running on. A new trainer and stopper are used because
    // both gather state during a run.
    o.balance = false;
    o.favor_class = -2;
    ScriptedTrainer t({{1, 1, 1, 1}});
    EarlyStopping es(50);
    std::ostringstream out;
    EXPECT_THROW(train_model(t, train, val, 2, 2.0, 0.05, es, o, out), ValueError);
}

// Tables of `rows` rows whose label follows the first of two attributes.
std::string labelled_rows(int rows, int classes, uint32_t seed) {
    // The text has its own generator, so it depends on the seed alone and not on draws made
    // elsewhere.
    NpRandom rng(seed);
    std::string text;
    for (int r = 0; r < rows; ++r) {
        const double x = std::round(rng.uniform(0, 10) * 100) / 100;
        const double y = std::round(rng.uniform(0, 10) * 100) / 100;
        // The range 0 to 10 is cut into equal bands: with three classes, x = 4.2 gives 1.26 and so
        // label 1. Rounding can turn x into 10.0, which would give label 3, so the result is
        // capped at the last class.
        const int label = std::min(classes - 1, static_cast<int>(x * classes / 10));
        text += py_repr(x) + "," + py_repr(y) + "," + std::to_string(label) + "\n";
    }
    return text;
}

NetworkLayout small_network(int64_t in, int64_t hidden, int64_t out, bool scalar_bias) {
    NetworkLayout l;
    NetworkLayer a, relu, b;
    a.in_features = in;
    a.out_features = hidden;
    // The weights and biases are fractions that binary floating point holds exactly, so comparing
    // them after writing and reading needs no tolerance.
    a.weight.assign(static_cast<size_t>(in * hidden), 0.125);
    a.bias.assign(static_cast<size_t>(hidden), 0.0625);
    relu.kind = LayerKind::ReLU;
    b.in_features = hidden;
    b.out_features = out;
    b.weight.assign(static_cast<size_t>(hidden * out), 0.125);
    b.bias.assign(static_cast<size_t>(out), -0.25);
    // Only the output layer takes this flag; it decides whether its bias is stored as one number
    // or as a list.
    b.scalar_bias = scalar_bias;
    l.layers = {a, relu, b};
    return l;
}

class PrimingTool : public testing_support::ToolFolderTest {
protected:
    void files(int classes, const NetworkLayout& net, double test_perc) {
        // Different seeds give the two tables different rows under the same labelling rule, so
        // validation does not repeat the training data.
        write("train.csv", labelled_rows(120, classes, 3));
        write("val.csv", labelled_rows(40, classes, 4));
        write_network_file(P("model.pt"), net);
        stxstate::STXModel stx(P("model.stx"));
        // test_perc is set by the caller because the results recorded depend on it: a value of 1.0
        // and a smaller one are checked differently below.
        stx.set("test_perc", test_perc);
        stx.set("w_o", PyValue::list());
        stx.save();
    }
    // Runs the command in a short form, at most three epochs of 30 batches. Extra words are added
    // after the defaults, so a case may name -max_epochs a second time.
    ToolResult prime(const std::vector<std::string>& more = {}) {
        std::vector<std::string> w = {P("model.pt"), P("train.csv"), P("val.csv"), "-b_per_e", "30",
                                      "-max_epochs", "3"};
        w.insert(w.end(), more.begin(), more.end());
        return tool("train_pytorch_sigmoid", w);
    }
};

TEST_F(PrimingTool, PrimesTwoAndThreeClassNetworksAndRecordsThemInTheState) {
    struct Case {
        int classes;
        NetworkLayout net;
        double test_perc;
        std::vector<std::string> words;
    };
    // The pair covers both output shapes: two classes on one output with a single bias number, and
    // three classes on three outputs with a list of biases and a favoured class.
    for (const Case& c : std::vector<Case>{{2, small_network(2, 3, 1, true), 0.25, {}},
                                           {3, small_network(2, 4, 3, false), 1.0, {"-O", "1"}}}) {
        files(c.classes, c.net, c.test_perc);
        // The network file is an input only. Its bytes are compared after the run, since the
        // trained weights belong in the state.
        const std::string before = testing_support::read_file(P("model.pt"));
        const ToolResult r = prime(c.words);
        ASSERT_EQ(r.status, 0) << out_.str() << err_.str();
        const std::vector<std::string> lines = split_lines(out_.str());
        ASSERT_EQ(lines.size(), 2u) << out_.str();
        EXPECT_TRUE(lines[0].starts_with("Priming completed in ")) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("Best Acc: ")) << lines[1];
        EXPECT_EQ(testing_support::read_file(P("model.pt")), before);

        const stxstate::STXModel stx = state();
        EXPECT_EQ(stx["modeltype"].as_int(), 1);
        EXPECT_EQ(stx["n_classes"].as_int(), c.classes);
        EXPECT_EQ(stx["target_acc"].as_float(), 1.0);
        const NetworkLayout got = network_from_document(to_json(stx["model"]), "the state");
        ASSERT_EQ(got.layers.size(), 3u);
        EXPECT_EQ(got.layers[2].scalar_bias, c.net.layers[2].scalar_bias);
        // The starting weights are all equal, so any other content shows that the stored network
        // is not simply the one from the file.
        EXPECT_NE(got.layers[0].weight, c.net.layers[0].weight);
        // The weight lists are the stored network's.
        EXPECT_EQ(stx["w_h"].size(), static_cast<size_t>(got.layers[0].out_features));
        EXPECT_EQ(stx["w_h"][size_t{0}].size(), 2u);
        // Weights are stored unit by unit. With two inputs, unit 1 and input 1 sit at 1 x 2 + 1 =
        // 3.
        EXPECT_EQ(stx["w_h"][size_t{1}][size_t{1}].as_float(), got.layers[0].weight[3]);
        EXPECT_EQ(stx["w_o"].size(), static_cast<size_t>(c.net.layers[2].out_features));
        EXPECT_EQ(stx["n_output_logits"].as_int(), c.net.layers[2].out_features);
        EXPECT_EQ(stx["b_o"].is_list(), !c.net.layers[2].scalar_bias);
        const int64_t mec = stx["MEC"].as_int();
        // Each hidden unit counts two weights and a bias, and the output layer adds its own
        // parameters but no more than the hidden total. Three units and one output give 9 + min(9,
        // 4) = 13; four units and three outputs give 12 + min(12, 15) = 24.
        EXPECT_EQ(mec, 3 * got.layers[0].out_features + std::min<int64_t>(3 * got.layers[0].out_features,
                                                                          (got.layers[0].out_features + 1) *
                                                                              got.layers[2].out_features));
        const double acc = stx["accuracy"].as_float();
        EXPECT_GE(acc, c.classes == 2 ? 0.7 : 0.0);
        // With a part of the data held out, a validation accuracy is stored and the capacity in
        // use is at least 1. With test_perc at 1.0 the capacity in use is the full MEC.
        if (c.test_perc != 1.0) {
            EXPECT_TRUE(stx["val_accuracy"].is_float());
            EXPECT_GE(stx["capacity_utilized"].as_int(), 1);
        } else {
            EXPECT_EQ(stx["capacity_utilized"].as_int(), mec);
        }
    }
}

TEST_F(PrimingTool, RefusedWordsAndFailures) {
    files(2, small_network(2, 3, 1, true), 1.0);
    // These words are turned down before any work starts: status 2 and nothing on the output
    // stream. The failures further down happen during the run and give -1 with an error line.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"-max_epochs", "0"}, {"-O", "-2"}, {"-max_epochs", "2.5"}}) {
        EXPECT_EQ(prime(words).status, 2) << words[0] << " " << words[1];
        EXPECT_EQ(out_.str(), "");
    }
    // Both rows have label 0. The table can be read, but it has one class, so the run has to end
    // with the named error.
    write("train.csv", "1,2,0\n3,4,0\n");
    EXPECT_EQ(prime().status, -1);
    EXPECT_NE(out_.str().find("\"error_type\": \"ValueError\""), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("at least two classes"), std::string::npos) << out_.str();

    // The files are written again so that the missing state is the one thing wrong in the next
    // run.
    files(2, small_network(2, 3, 1, true), 1.0);
    std::filesystem::remove(P("model.stx"));
    EXPECT_EQ(prime().status, -1);
    EXPECT_NE(out_.str().find("error_type"), std::string::npos);
    // A failed run must not leave a new state file behind that could pass for a result.
    EXPECT_FALSE(std::filesystem::exists(P("model.stx")));
}

// A LibTorch failure (three classes for a network of two outputs) ends the
// tool with its message alone in the error line; the full text, with
// LibTorch's backtrace, goes to the log at DEBUG.
TEST_F(PrimingTool, ALibTorchFailureShowsItsMessageWithoutTheBacktrace) {
    files(3, small_network(2, 4, 2, false), 1.0);
    const testing_support::ScopedEnv debug("VGFDEBUG", "DEBUG");
    // Held in an optional so that the scope can be ended by reset() straight after the run, before
    // the captured text is read.
    std::optional<testing_support::LoggerScope> loggers(std::in_place);
    const ToolResult r = prime();
    loggers.reset();
    EXPECT_EQ(r.status, -1);
    const std::vector<std::string> lines = split_lines(out_.str());
    // The error line stands alone; no summary is printed before it.
    ASSERT_EQ(lines.size(), 1u) << out_.str();
    const auto line = pyjson::loads(lines[0]);
    EXPECT_EQ(line.at("error_type"), "RuntimeError");
    const std::string message = line.at("error_msg").get<std::string>();
    EXPECT_NE(message.find("out of bounds"), std::string::npos) << message;
    // These two phrases mark the start and the frames of LibTorch's backtrace. Neither may reach
    // the user's message, while the log must still contain the first.
    EXPECT_EQ(message.find("Exception raised from"), std::string::npos) << message;
    EXPECT_EQ(message.find("frame #"), std::string::npos) << message;
    EXPECT_NE(err_.str().find("DEBUG:network:LibTorch error: " + message), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("Exception raised from"), std::string::npos);
}

// Predicts class 0 for every row: far below the guess of a table that is
// mostly class 1.
class PoorTrainer : public ScriptedTrainer {
public:
    // Only the validation answers go into the script. The training table has another number of
    // rows, so its answers are built in predict from the stored row count.
    explicit PoorTrainer(int64_t rows_train, int64_t rows_val)
        : ScriptedTrainer({std::vector<int64_t>(static_cast<size_t>(rows_val), 0)}), train_(rows_train) {}
    // Training calls bypass the base class and so do not raise its call counter.
    std::vector<int64_t> predict(bool validation) override {
        return validation ? ScriptedTrainer::predict(true) : std::vector<int64_t>(static_cast<size_t>(train_), 0);
    }
    int64_t train_;
};

TEST_F(PrimingTool, APoorNetworkIsRestartedFourTimesThenKept) {
    std::string train, val;
    // Every fifth row is class 0: 8 of 40 in training and 2 of 10 in validation. Guessing class 1
    // is right for 0.8 of the rows, while a trainer that answers 0 reaches 0.2, far enough below
    // to ask for a restart.
    for (int i = 0; i < 40; ++i) train += std::to_string(i) + ",1," + (i % 5 == 0 ? "0" : "1") + "\n";
    for (int i = 0; i < 10; ++i) val += std::to_string(i) + ",1," + (i % 5 == 0 ? "0" : "1") + "\n";
    write("train.csv", train);
    write("val.csv", val);
    const NetworkLayout net = small_network(2, 3, 1, true);
    write_network_file(P("model.pt"), net);
    stxstate::STXModel(P("model.stx")).save();

    // Starts from the real services and replaces those that seed, draw weights, load, train or
    // copy to a device, so the restart logic runs without a real network.
    PrimingServices s = library_services();
    s.manual_seed = [](uint64_t) {};
    auto draws = std::make_shared<int>(0);
    auto xavier = testing_support::fake_xavier();
    // Counts the matrices drawn and passes the request on. The counter is held by pointer, so
    // copies of this function add to the same number.
    s.xavier = [draws, xavier](int64_t rows, int64_t cols) {
        ++*draws;
        return xavier(rows, cols);
    };
    s.load_network = [](const std::string& path) { return read_network_file(path); };
    auto firsts = std::make_shared<std::vector<std::vector<double>>>();
    s.trainer = [firsts, net](const NetworkLayout& layout, const network::TrainerSettings&, network::TrainerTable t,
                              network::TrainerTable v) -> std::unique_ptr<network::NetworkTrainer> {
        // Keeps the first layer's weights of each attempt, to show afterwards that a restart draws
        // new ones.
        firsts->push_back(layout.layers[0].weight);
        // Every attempt starts from the file's biases.
        EXPECT_EQ(layout.layers[0].bias, net.layers[0].bias);
        EXPECT_EQ(layout.layers[2].bias, net.layers[2].bias);
        return std::make_unique<PoorTrainer>(t.rows, v.rows);
    };
    // The validation table's copy to the device fails: the run goes on.
    auto copies = std::make_shared<std::vector<std::string>>();
    s.to_device = [copies](const std::string& table) {
        copies->push_back(table);
        if (table == "val") throw RuntimeError("CUDA out of memory");
    };
    Options o;
    o.MODELFILE = P("model.pt");
    o.TRAININGFILE = P("train.csv");
    o.VALFILE = P("val.csv");
    o.b_per_e = 1;
    std::ostringstream out, err;
    ToolIO io{out, err};
    RootLogCapture log;
    const PrimeResult r = priming::prime(o, s, io);
    // Each table is offered to the device once in the whole run of five attempts. The failure on
    // the second leaves the tables off the device and is logged as a single warning.
    EXPECT_EQ(*copies, (std::vector<std::string>{"train", "val"}));
    EXPECT_FALSE(r.tables_on_device);
    EXPECT_EQ(log.count_starting("Warning: Dataset doesnt fit on GPU all at once."), 1);
    // One first attempt and four restarts make five, and each sets up its optimizer and logs its
    // baseline. The completion line appears once, because an attempt that is given up writes no
    // summary.
    EXPECT_EQ(log.count_starting("Using the ADAM optimizer..."), 5);
    EXPECT_EQ(log.count_starting("Epoch -1/"), 5);
    EXPECT_EQ(log.count_starting("Priming completed in "), 1);
    EXPECT_EQ(r.attempts, 5);
    EXPECT_EQ(*draws, 10);  // both weight matrices, each attempt
    ASSERT_EQ(firsts->size(), 5u);
    EXPECT_NE((*firsts)[0], (*firsts)[1]);
    EXPECT_EQ(r.minority_class, 0);
    // The fifth attempt runs to its end and is stored.
    EXPECT_EQ(split_lines(out.str()).size(), 2u);
    // The network is stored despite its low accuracy once the restarts are used up: 8 of 40, or 2
    // of 10, is 0.2.
    EXPECT_EQ(state()["accuracy"].as_float(), 0.2);
}

}  // namespace
}  // namespace vgf::priming
