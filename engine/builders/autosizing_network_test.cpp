/*
 * Checks growth and export of the auto-sizing networks, with scripted initial weights and capacity
 * results in place of real ones. The growth tests use tables that no unit can learn completely, so
 * the parameter bound or the rejection limit decides where growth ends, and they read the outcome
 * from the unit counts and the captured root log. The export tests skip training: they place
 * hand-written units in the public fields and compare the layout's numbers. Growth tests that
 * depend on random draws seed the shared generator first.
 */
#include "engine/builders/autosizing_network.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/builders/autosizing_test_support.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"

namespace vgf::autosizing {
namespace {

using testing_support::capacity_result;
using testing_support::fake_xavier;
using testing_support::fixed_xavier;
using testing_support::RootLogCapture;
using testing_support::ScriptedCapacity;
using testing_support::table_of;

// Rows whose features repeat with every label, so no unit ever learns them all.
Table contradictory(int64_t d, int64_t classes, int points, uint32_t seed = 3) {
    // A generator of its own keeps the table independent of the shared one that the tests seed for
    // training.
    NpRandom rng(seed);
    Table t(points * classes, d + 1);
    for (int p = 0; p < points; ++p) {
        Eigen::RowVectorXd x(d);
        for (int64_t j = 0; j < d; ++j) x(j) = rng.uniform(-1, 1);
        // Each point appears once per class, in consecutive rows. A unit gives one answer per
        // point, so at most one of these rows can be right: with two classes the accuracy cannot
        // exceed 50%.
        for (int64_t c = 0; c < classes; ++c) {
            t.row(p * classes + c).head(d) = x;
            t(p * classes + c, d) = static_cast<double>(c);
        }
    }
    return t;
}

// The two-class growth never calls the capacity function, so the default script matters only to
// the multi-class network.
GrowthServices services(ScriptedCapacity cap = {{capacity_result(100)}}, int max_rejections = 100) {
    return {fake_xavier(), cap.fn(), max_rejections};
}

TEST(Growth, ParameterCountsAndBudgets) {
    AutoSizingNN two(4, services());
    // One unit over four inputs has 5 parameters and its output unit 2, together 7.
    EXPECT_EQ(two.MEC_if_add_neuron(), 7);
    EXPECT_EQ(two.Upper_Bound_MEC, std::ldexp(1.0, 100));
    AutoSizingNNMulti multi(3, 4, services());
    EXPECT_EQ(multi.MEC_if_add_neuron(), 11);
    // Only the number of units enters the count. Two present and one to come give 3 * 5 + 4 * 3 =
    // 27.
    multi.input_layer_perceptrons.assign(2, MultiPerceptron(3, 4, fixed_xavier({0.f})));
    EXPECT_EQ(multi.MEC_if_add_neuron(), 27);

    // ln 1 is 0, so the lower limit of 1 applies. Two rows already lie above it with about 1.386.
    EXPECT_EQ(hidden_budget(1), 1.0);
    EXPECT_DOUBLE_EQ(hidden_budget(2), 2 * std::log(2.0));
    EXPECT_NEAR(hidden_budget(1000), 6907.755, 1e-3);
    // Exactly the threshold rejects.
    EXPECT_EQ(rejection_threshold(2), 0.01);
    EXPECT_EQ(rejection_threshold(100), 0.01);
    EXPECT_EQ(rejection_threshold(200), 1.0 / 200);
}

TEST(Growth, ProgressLineLayout) {
    const std::string header = growth_header();
    EXPECT_EQ(header.size(), 138u);
    const std::string row = growth_row(2, 0.8, 0.75, 0.7, 25);
    // Checked with ASSERT because the substr calls below would throw on a row that is too short.
    ASSERT_EQ(row.size(), 138u);
    // The numbers end at columns 33, 62, 93, 109 and 138 (from 1).
    EXPECT_EQ(row.substr(32, 1), "2");
    EXPECT_EQ(row.substr(57, 6), "80.00%");
    EXPECT_EQ(row.substr(88, 6), "75.00%");
    EXPECT_EQ(row.substr(104, 6), "70.00%");
    EXPECT_EQ(row.substr(136), "25");
    EXPECT_EQ(row.substr(33, 5), "  |  ");
    EXPECT_EQ(row.substr(63, 6), "   |  ");
    // Two decimals, halves to even on the decimal value.
    EXPECT_NE(growth_row(1, 0.876549, 0, 0, 0).find("87.65%"), std::string::npos);
}

TEST(Growth, TwoClassesStopAtTheScriptedBound) {
    // d = 4 and a bound of 20: 13 after the first unit, 19 after the second,
    // 25 after the third, so three hidden units and 19 parameters.
    np_random().seed(0);
    AutoSizingNN net(4, services());
    net.Upper_Bound_MEC = 20;
    // Thirty points with both labels make 60 training rows. The validation table uses another seed
    // and thus other points.
    Table train = contradictory(4, 2, 30);
    const Table val = contradictory(4, 2, 5, 9);
    RootLogCapture log;
    const auto [unlearned, since] = net.progessive_train(train, val);
    ASSERT_EQ(net.input_layer_perceptrons.size(), 3u);
    ASSERT_TRUE(net.output_perceptron);
    // The output unit takes one input per hidden unit, not one per data column.
    EXPECT_EQ(net.output_perceptron->input_dimensionality(), 3);
    EXPECT_TRUE(net.trained);
    // The hidden answers repeat with both labels just as the inputs do, so the output unit cannot
    // learn every row either.
    EXPECT_GT(unlearned, 0);
    // A value this large shows that `since` is a reading counted from the epoch and not an elapsed
    // time.
    EXPECT_GT(since, 1.7e9);
    // Copied before layout is called, since that logs another line with the living units.
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);  // the header and one row per unit
    EXPECT_EQ(messages[0], growth_header());
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(messages[i].size(), 138u);
        EXPECT_EQ(messages[i].substr(32, 1), std::to_string(i));
    }
    const NetworkLayout layout = net.layout();
    ASSERT_EQ(layout.layers.size(), 3u);
    // Three biases, twelve hidden weights, three output weights and the output bias make 19, the
    // count that the bound of 20 allowed. A pruned unit would lower the sum.
    EXPECT_EQ(layout.layers[0].out_features + layout.layers[0].weight.size() + layout.layers[2].weight.size() + 1,
              19u);
}

TEST(Growth, FirstUnitAlwaysJoinsAndEndsGrowthUnderASmallBound) {
    np_random().seed(0);
    AutoSizingNN net(4, services());
    // Two units need 2 * 5 + 2 + 1 = 13 parameters and the bound is 12. The test runs after a unit
    // has joined, so the first one is kept and no second is tried.
    net.Upper_Bound_MEC = 2 * 5 + 3 - 1;  // below a two-unit network
    Table train = contradictory(4, 2, 20);
    const auto [unlearned, since] = net.progessive_train(train, train);
    // Zero here only says that no output unit was trained; these rows carry contradictory labels
    // and cannot all be learned.
    EXPECT_EQ(unlearned, 0);
    EXPECT_EQ(net.input_layer_perceptrons.size(), 1u);
    EXPECT_FALSE(net.output_perceptron);
    EXPECT_FALSE(net.trained);
    const auto row = train.row(0).head(4);
    // With no output unit, the network's answer must be that of its single hidden unit.
    EXPECT_EQ(net.forward(row), net.input_layer_perceptrons[0].forward(row));
    const auto [acc, per_row] = net.validate(train);
    EXPECT_DOUBLE_EQ(acc, net.input_layer_perceptrons[0].validate(train));
    EXPECT_EQ(per_row.size(), static_cast<size_t>(train.rows()));
}

TEST(Growth, MultiClassLogsEachAttemptAndHonoursTheBound) {
    // d = 2, 3 classes: 9, then 15, then 21; a bound of 15 keeps two units.
    np_random().seed(0);
    // The smallest class share, 0.25, is what the log line must report as 25.0%.
    ScriptedCapacity cap{{capacity_result(0, 50, {0.25, 0.25, 0.5})}};
    AutoSizingNNMulti net(3, 2, services(cap));
    net.Upper_Bound_MEC = 15;
    Table train = contradictory(2, 3, 20);
    const Table val = contradictory(2, 3, 4, 11);
    RootLogCapture log;
    net.progessive_train(train, val);
    ASSERT_EQ(net.input_layer_perceptrons.size(), 2u);
    ASSERT_TRUE(net.output_perceptron);
    EXPECT_TRUE(net.trained);
    // Two hidden units take 6 parameters and the three outputs 9. The total of 15 equals the
    // bound, which is allowed because only a larger count ends growth.
    EXPECT_LE(2 * 3 + 3 * 3, net.Upper_Bound_MEC);
    // The number in the line is the count of units accepted so far, so it starts at 0 and would
    // repeat after a rejection. One line each for 0 and 1 means that both first attempts were
    // accepted.
    EXPECT_EQ(log.count_starting("Starting Training of Perceptron 0"), 1);
    EXPECT_EQ(log.count_starting("Starting Training of Perceptron 1"), 1);
    // One measurement of the whole training table per attempt.
    EXPECT_EQ(cap.calls->size(), 2u);
    // The second attempt trains on leftover rows, yet the measurement is made on the full training
    // table, here 60 rows by 3 columns.
    EXPECT_EQ(cap.calls->front(), std::make_pair(train.rows(), train.cols()));
    EXPECT_EQ(log.count_starting("Worst Guess Accuracy25.0%"), 2);
    EXPECT_EQ(log.count_starting("Number of Unsolved Examples Passed to the ONueron: "), 1);
    EXPECT_EQ(log.count_starting("Finished Transforming into Hidden Feature Space"), 1);
    const int64_t predicted = net.forward(train.row(0).head(2));
    EXPECT_GE(predicted, 0);
    EXPECT_LT(predicted, 3);
    EXPECT_GE(net.validate(train), 0.0);

    // dont_log: no line and no measurement.
    np_random().seed(0);
    ScriptedCapacity quiet{{capacity_result(0)}};
    AutoSizingNNMulti silent(3, 2, services(quiet));
    silent.Upper_Bound_MEC = 15;
    Table again = contradictory(2, 3, 20);
    RootLogCapture none;
    // The defaults before it are spelled out only to reach the last argument, `dont_log`.
    silent.progessive_train(again, val, false, false, -1, true);
    EXPECT_TRUE(none.messages().empty());
    EXPECT_TRUE(quiet.calls->empty());
}

TEST(Growth, RejectedAttemptsSwitchToZeroStartAndAreBounded) {
    // Rows labelled 5 are wrong for every unit: each attempt is rejected.
    np_random().seed(0);
    ScriptedCapacity cap{{capacity_result(0, 50, {1.0 / 3, 1.0 / 3, 1.0 / 3})}};
    // The limit of 5 rejections leaves two attempts with drawn weights and three from zero before
    // growth gives up.
    AutoSizingNNMulti net(3, 1, services(cap, 5));
    Table hopeless = table_of({{1, 5}, {2, 5}, {3, 5}});
    RootLogCapture log;
    // Label 5 lies outside the classes 0 to 2, so the shown accuracy is 0 each time and the hidden
    // layer is still empty when the attempts run out.
    EXPECT_THROW(net.progessive_train(hopeless, hopeless), ValueError);
    EXPECT_EQ(log.count_starting("Neuron Creation Failed!"), 5);
    EXPECT_EQ(log.count_starting("Accuracy on Data Shown to Perceptron:0.0%"), 5);
    // Attempts three to five start from zeros.
    EXPECT_EQ(log.count_starting("Tried too many times... switching from xavier init to zero init."), 3);
    EXPECT_TRUE(net.input_layer_perceptrons.empty());

    // With accepted units, running out of attempts ends the growth with them.
    np_random().seed(0);
    AutoSizingNNMulti grown(3, 1, services(cap, 5));
    // Six rows form three separate groups that units can learn, while the two rows labelled 5
    // match no class index and stay wrong for every unit. Reaching the limit with a unit accepted
    // must not throw.
    Table mixed = table_of({{0, 0}, {0.1, 0}, {5, 1}, {5.1, 1}, {10, 2}, {10.1, 2}, {3, 5}, {7, 5}});
    grown.progessive_train(mixed, mixed);
    EXPECT_GE(grown.input_layer_perceptrons.size(), 1u);

    // The same bound holds for two classes.
    np_random().seed(0);
    AutoSizingNN two(1, services(cap, 4));
    Table none = table_of({{1, 3}, {2, 3}});
    // Labels of 3 can never equal a 0 or 1 answer, so all four attempts are rejected.
    EXPECT_THROW(two.progessive_train(none, none), PyError);
    Table empty(0, 2);
    // The network can be reused because the failed growth added no unit. An empty table is refused
    // before a unit is built.
    EXPECT_THROW(two.progessive_train(empty, none), ValueError);
}

TEST(Growth, ShownAccuracyOfExactlyOnePercentRejects) {
    // One row labelled 1 that the start already classifies, beside rows
    // labelled 3 that never count as learned: 1 of 100 rejects, 1 of 99 joins.
    for (int rows : {100, 99}) {
        SCOPED_TRACE(rows);
        Table t(rows, 2);
        for (int r = 0; r < rows; ++r) t.row(r) << r, (r == 0 ? 1.0 : 3.0);
        np_random().seed(0);
        // A limit of 1 makes the first rejection final, so one attempt decides whether the table
        // yields a network.
        AutoSizingNN net(1, {fixed_xavier({0.5f}), ScriptedCapacity{{capacity_result(100)}}.fn(), 1});
        RootLogCapture log;
        // 1 of 100 is exactly the 0.01 threshold and is rejected, while 1 of 99 is about 0.0101
        // and passes. Growth rows are logged for accepted units only, which leaves just the header
        // in the first case.
        if (rows == 100) {
            EXPECT_THROW(net.progessive_train(t, t), ValueError);
            EXPECT_EQ(log.messages().size(), 1u);  // the header only
        } else {
            net.progessive_train(t, t);
            ASSERT_EQ(net.input_layer_perceptrons.size(), 1u);
            ASSERT_EQ(log.messages().size(), 2u);
            // The leading space rules out a longer number that merely ends in 1.01%.
            EXPECT_NE(log.messages()[1].find(" 1.01%"), std::string::npos);
        }
    }
}

// `w` starts with the bias, so the unit has one input fewer than there are values. The weights set
// by the constructor are overwritten, and `float64` selects the type the unit is exported with.
Perceptron unit(std::vector<double> w, bool float64 = true) {
    Perceptron p(static_cast<int64_t>(w.size()) - 1, fixed_xavier({0.f}));
    p.weights = Eigen::Map<Vector>(w.data(), static_cast<Eigen::Index>(w.size()));
    p.float64 = float64;
    return p;
}

TEST(Export, TwoClassLayoutsPruneDeadUnits) {
    const std::vector<double> live1 = {0.1, 1, 2, 3, 4}, live2 = {0.2, 5, 6, 7, 8}, live3 = {0.3, 9, 10, 11, 12};
    const std::vector<double> dead = {0, 0, 0, 0, 0};
    // The output bias comes first, then one weight per hidden unit: 1.5 belongs to unit 1, 2.5 to
    // unit 2 and 3.5 to unit 3. Pruning a unit must remove exactly its own weight.
    const std::vector<double> out = {-0.5, 1.5, 2.5, 3.5};
    struct Case {
        const char* what;
        std::vector<std::vector<double>> hidden;
        std::vector<std::string> log;
        std::vector<double> weight0, bias0, weight2;
    } cases[] = {
        {"none dead", {live1, live2, live3}, {"List of \"living\" neurons: [1, 2, 3]"},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0.1, 0.2, 0.3}, {1.5, 2.5, 3.5}},
        {"second dead", {live1, dead, live3},
         {"Pruning neuron 2 which is \"Dead\"", "List of \"living\" neurons: [1, 3]"},
         {1, 2, 3, 4, 9, 10, 11, 12}, {0.1, 0.3}, {1.5, 3.5}},
        {"first dead", {dead, live2, live3},
         {"Pruning neuron 1 which is \"Dead\"", "List of \"living\" neurons: [2, 3]"},
         {5, 6, 7, 8, 9, 10, 11, 12}, {0.2, 0.3}, {2.5, 3.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AutoSizingNN net(4, services());
        for (const auto& w : c.hidden) net.input_layer_perceptrons.push_back(unit(w));
        net.output_perceptron = unit(out);
        RootLogCapture log;
        const NetworkLayout layout = net.layout();
        EXPECT_EQ(log.messages(), c.log);
        ASSERT_EQ(layout.layers.size(), 3u);
        const int64_t h = static_cast<int64_t>(c.bias0.size());
        EXPECT_EQ(layout.layers[0].in_features, 4);
        EXPECT_EQ(layout.layers[0].out_features, h);
        // Weights are flattened unit by unit without the biases, so with the second unit dead the
        // values 1 to 4 are followed directly by 9 to 12.
        EXPECT_EQ(layout.layers[0].weight, c.weight0);
        EXPECT_EQ(layout.layers[0].bias, c.bias0);
        EXPECT_EQ(layout.layers[1].kind, LayerKind::ReLU);
        EXPECT_EQ(layout.layers[2].in_features, h);
        EXPECT_EQ(layout.layers[2].out_features, 1);
        EXPECT_EQ(layout.layers[2].weight, c.weight2);
        EXPECT_EQ(layout.layers[2].bias, std::vector<double>{-0.5});
        EXPECT_TRUE(layout.layers[2].scalar_bias);
        EXPECT_FALSE(layout.layers[0].scalar_bias);
        EXPECT_NO_THROW(check_network_layout(layout));
    }

    // A lone unit is written as it is, dead or not, without a record.
    AutoSizingNN lone(4, services());
    // The single-unit path returns before the pruning loop, so a dead unit is neither logged nor
    // refused here.
    lone.input_layer_perceptrons.push_back(unit(dead, false));
    RootLogCapture log;
    const NetworkLayout single = lone.layout();
    EXPECT_TRUE(log.messages().empty());
    ASSERT_EQ(single.layers.size(), 1u);
    EXPECT_EQ(single.layers[0].weight, std::vector<double>(4, 0.0));
    EXPECT_EQ(single.layers[0].bias, std::vector<double>{0.0});
    EXPECT_FALSE(single.layers[0].scalar_bias);
    EXPECT_EQ(single.dtype, NetworkDType::Float32);

    // Types: an untouched unit beside trained ones makes a float64 layer; the
    // output unit keeps its own.
    AutoSizingNN mixed(4, services());
    // One float64 unit is enough to widen the whole hidden layer. The network then takes that
    // type, and the output layer has to keep its own Float32 mark.
    mixed.input_layer_perceptrons = {unit(live1, false), unit(live2, true)};
    mixed.output_perceptron = unit({1, 2, 3}, false);
    const NetworkLayout typed = mixed.layout();
    EXPECT_EQ(typed.dtype_of(0), NetworkDType::Float64);
    EXPECT_EQ(typed.dtype_of(2), NetworkDType::Float32);

    // Every unit dead, or none at all: nothing to write.
    AutoSizingNN all_dead(4, services());
    // Two dead units are refused although a lone dead one was written above, because pruning would
    // leave a hidden layer of size 0.
    all_dead.input_layer_perceptrons = {unit(dead), unit(dead)};
    all_dead.output_perceptron = unit({1, 2, 3});
    EXPECT_THROW(all_dead.layout(), ValueError);
    EXPECT_THROW(AutoSizingNN(4, services()).layout(), ValueError);
}

TEST(Export, MultiClassLayoutsAverageHiddenRows) {
    MultiPerceptron h0(3, 2, fixed_xavier({0.f}));
    // Rows are classes and column 0 is the bias. The column means are (1 + 3 + 2) / 3 = 2, (2 + 4
    // + 6) / 3 = 4 and (3 + 5 + 1) / 3 = 3, which gives bias 2 and weights 4 and 3.
    h0.weights = table_of({{1, 2, 3}, {3, 4, 5}, {2, 6, 1}});
    MultiPerceptron h1(3, 2, fixed_xavier({0.f}));
    h1.weights.setZero();
    MultiPerceptron o(3, 2, fixed_xavier({0.f}));
    o.weights = table_of({{0.5, 1, 2}, {-0.5, 3, 4}, {0, 5, 6}});

    AutoSizingNNMulti net(3, 2, services());
    net.input_layer_perceptrons = {h0, h1};
    net.output_perceptron = o;
    RootLogCapture log;
    const NetworkLayout layout = net.layout();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"List of \"living\" neurons: [1, 2]"});
    ASSERT_EQ(layout.layers.size(), 3u);
    // A zero unit is still written.
    EXPECT_EQ(layout.layers[0].weight, (std::vector<double>{4, 3, 0, 0}));
    EXPECT_EQ(layout.layers[0].bias, (std::vector<double>{2, 0}));
    // The output rows are not averaged: each class keeps its own weights, with the bias column
    // split off.
    EXPECT_EQ(layout.layers[2].weight, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(layout.layers[2].bias, (std::vector<double>{0.5, -0.5, 0}));
    EXPECT_EQ(layout.layers[2].out_features, 3);

    // Three units over d features and 4 classes.
    AutoSizingNNMulti wide(4, 5, services());
    for (int i = 0; i < 3; ++i) wide.input_layer_perceptrons.emplace_back(4, 5, fake_xavier(i + 1));
    wide.output_perceptron.emplace(4, 3, fake_xavier(9));
    RootLogCapture log3;
    const NetworkLayout w = wide.layout();
    EXPECT_EQ(log3.messages().back(), "List of \"living\" neurons: [1, 2, 3]");
    // Three units over five features give 15 hidden weights and 3 biases; four classes over three
    // units give 12 output weights and 4 biases.
    EXPECT_EQ(w.layers[0].weight.size(), 15u);
    EXPECT_EQ(w.layers[0].bias.size(), 3u);
    EXPECT_EQ(w.layers[2].weight.size(), 12u);
    EXPECT_EQ(w.layers[2].bias.size(), 4u);
    EXPECT_EQ(w.dtype, NetworkDType::Float32);

    // One unit: its class scores are the file's outputs.
    AutoSizingNNMulti one(3, 2, services());
    one.input_layer_perceptrons = {h0};
    const NetworkLayout single = one.layout();
    ASSERT_EQ(single.layers.size(), 1u);
    // With a single unit there is no averaging, and the class rows follow one another without
    // their biases.
    EXPECT_EQ(single.layers[0].weight, (std::vector<double>{2, 3, 4, 5, 6, 1}));
    EXPECT_EQ(single.layers[0].bias, (std::vector<double>{1, 3, 2}));
    const Table rows = table_of({{1, 0, 0}, {0, 1, 1}, {-3, 2, 2}});
    // Recomputes the scores from the exported numbers and expects the same class as forward. The
    // first row scores 3, 7 and 8 and so is class 2. The third ties classes 0 and 1 at a score of
    // 1, so forward has to settle a tie the way maxCoeff does.
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
        Eigen::Vector3d scores;
        for (int c = 0; c < 3; ++c)
            scores(c) = single.layers[0].bias[c] + single.layers[0].weight[c * 2] * rows(r, 0) +
                        single.layers[0].weight[c * 2 + 1] * rows(r, 1);
        Eigen::Index best = 0;
        scores.maxCoeff(&best);
        EXPECT_EQ(best, one.forward(rows.row(r).head(2)));
    }
    // A label 2.0 is correct for the class index 2.
    EXPECT_DOUBLE_EQ(one.validate(table_of({{1, 0, 2.0}})), 1.0);
    EXPECT_THROW(one.validate(Table(0, 3)), ZeroDivisionError);
}

}  // namespace
}  // namespace vgf::autosizing
