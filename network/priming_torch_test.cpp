/*
 * Checks the plateau schedule, the weight copy, the trainer and the parameter report. The central
 * test trains the same layout on the same batches twice over, once with a plain LibTorch loop and
 * once with the trainer, and compares losses, counts and weights exactly. Networks start from a
 * fixed seed there and tables are computed, so that a difference can only come from the training
 * code. The remaining tests use small inputs whose expected values can be worked out by hand.
 */
#include "network/priming_torch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "frame/errors.h"
#include "network/network_test_support.h"
#include "network/torch_error.h"
#include "pycompat/logging.h"
#include "frame/test_support.h"

namespace vgf::priming_torch {
namespace {

using testing_support::make_network;

// An optimiser over one parameter at rate 1.0.
struct OneParameter {
    // Declared before the optimiser, whose initialiser uses it. No test gives it a gradient: only
    // the rate matters.
    torch::Tensor w = torch::zeros({1}, torch::requires_grad());
    torch::optim::SGD sgd{std::vector<torch::Tensor>{w}, torch::optim::SGDOptions(1.0)};
};

TEST(ReduceLROnPlateau, LowersTheRateAfterPatienceStepsWithoutARelativeGain) {
    struct Case {
        const char* what;
        double factor;
        int64_t patience;
        std::vector<double> metrics;
        std::vector<double> rates;  // after each step
    };
    // In the second case 10 is the best, the next 10 is bad step 1, 9 is a gain and sets the count
    // to 0, and two more nines bring it to 2 > 1, which lowers the rate at the fifth step.
    const std::vector<Case> cases = {
        {"patience 2: the third bad step lowers", 0.5, 2, {10, 10, 10, 10}, {1, 1, 1, 0.5}},
        {"a gain resets the count", 0.5, 1, {10, 10, 9, 9, 9}, {1, 1, 1, 1, 0.5}},
        // 10 * (1 - 1e-4) = 9.999: 9.9995 is no gain, 9.998 is one.
        {"the threshold is relative", 0.1, 0, {10, 9.9995, 9.998}, {1, 0.1, 0.1}},
        {"patience 0 lowers at every bad step", 0.5, 0, {1, 2, 3}, {1, 0.5, 0.25}},
    };
    for (const Case& c : cases) {
        // A fresh optimiser for each case puts the rate back to 1.0.
        OneParameter p;
        ReduceLROnPlateau s(p.sgd, c.factor, c.patience);
        for (size_t i = 0; i < c.metrics.size(); ++i) {
            s.step(c.metrics[i]);
            EXPECT_DOUBLE_EQ(*get_lr(p.sgd), c.rates[i]) << c.what << ", step " << i;
        }
    }
}

TEST(ReduceLROnPlateau, KeepsARateWhoseDropIsBelowEpsAndRefusesAFactorOfOneOrMore) {
    OneParameter p;
    set_lr(p.sgd, 1e-8);
    ReduceLROnPlateau s(p.sgd, 0.5, 0);
    // The first step only sets the best value; the second is the bad one that, with patience 0,
    // tries to lower the rate.
    s.step(1);
    s.step(1);
    EXPECT_EQ(*get_lr(p.sgd), 1e-8);  // 5e-9 less is within eps
    // 1.0 is the boundary itself and has to be refused as well.
    for (double factor : {1.0, 1.5}) {
        try {
            ReduceLROnPlateau bad(p.sgd, factor);
            ADD_FAILURE() << factor;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), "Factor should be < 1.0.");
        }
    }
}

TEST(ReduceLROnPlateau, GetLrReadsTheLoweredRateOfAnAdamOptimiser) {
    auto net = make_network(3, 2, 1, torch::kFloat32);
    torch::optim::Adam adam(net->parameters(), torch::optim::AdamOptions(0.001));
    ReduceLROnPlateau s(adam, 0.5, 0);
    s.step(1.0);
    s.step(1.0);
    EXPECT_DOUBLE_EQ(*get_lr(adam), 0.0005);
    // An optimiser without parameter groups has no rate to read, and get_lr must say so instead of
    // touching the first group.
    torch::optim::SGD empty(std::vector<torch::optim::OptimizerParamGroup>{}, torch::optim::SGDOptions(0.1));
    EXPECT_FALSE(get_lr(empty).has_value());
}

TEST(StateDict, CopyIsIndependentOfLaterTrainingAndLoadsBack) {
    auto net = make_network(4, 3, 2, torch::kFloat32);
    const StateDict kept = state_dict(*net);
    // Weight and bias of the two Linear layers; the ReLU between them has nothing to keep.
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].first, "0.weight");
    const torch::Tensor before = net->parameters()[0].detach().clone();
    {
        // LibTorch refuses in-place changes to trainable parameters while gradients are being
        // recorded.
        torch::NoGradGuard no_grad;
        for (auto& p : net->parameters()) p.add_(1.0);
    }
    EXPECT_TRUE(torch::equal(kept[0].second, before));
    load_state_dict(*net, kept);
    EXPECT_TRUE(torch::equal(net->parameters()[0], before));

    // The names are the same as in the copy, but with 5 hidden units instead of 3 the first weight
    // is [5, 4] against [3, 4], so the shape test is what throws.
    auto other = make_network(4, 5, 2, torch::kFloat32);
    EXPECT_THROW(load_state_dict(*other, kept), ValueError);
}

// Two classes split by the sign of the first attribute.
network::TrainerTable separable(int rows) {
    network::TrainerTable t;
    t.rows = rows;
    t.cols = 3;
    for (int r = 0; r < rows; ++r) {
        // The half keeps x off zero: 4 rows give -1.5, -0.5, 0.5 and 1.5, so the labels are 0, 0,
        // 1, 1. With an even number of rows the second half is class 1.
        const float x = static_cast<float>(r - rows / 2) + 0.5f;
        t.values.insert(t.values.end(), {x, 1.0f, x > 0 ? 1.0f : 0.0f});
    }
    return t;
}

TEST(Trainer, LearnsASeparableTableAndRestoresTheKeptWeights) {
    torch::manual_seed(0);
    // One output trains with the binary loss and two with cross entropy, so both paths are run.
    for (int64_t outputs : {1, 2}) {
        const NetworkLayout layout = from_sequential(make_network(2, 3, outputs, torch::kFloat32));
        network::TrainerSettings s;
        s.lr = 0.05;
        auto trainer = make_trainer(layout, s, separable(40), separable(20));
        // Kept before any training, so that restore_best further down has to bring back the
        // initial weights.
        trainer->keep_best();
        // Each step takes the whole table as one batch, which makes the first and last loss
        // comparable.
        std::vector<int64_t> all(40);
        for (int i = 0; i < 40; ++i) all[static_cast<size_t>(i)] = i;
        float first = 0, last = 0;
        for (int step = 0; step < 300; ++step) {
            last = trainer->train_step(all);
            if (step == 0) first = last;
        }
        EXPECT_LT(last, first / 4) << outputs;
        const std::vector<int64_t> preds = trainer->predict(true);
        ASSERT_EQ(preds.size(), 20u);
        int right = 0;
        // The validation table has 20 rows, and its labels turn to 1 at row 10.
        for (int r = 0; r < 20; ++r) right += preds[static_cast<size_t>(r)] == (r >= 10 ? 1 : 0);
        EXPECT_GE(right, 19) << outputs;
        trainer->restore_best();
        const NetworkLayout back = trainer->layout();
        // Exact equality is right here: the layout came from a float32 network, so passing its
        // values through the trainer loses nothing. Layers 0 and 2 are the Linear ones.
        EXPECT_EQ(back.layers[0].weight, layout.layers[0].weight) << outputs;
        EXPECT_EQ(back.layers[2].bias, layout.layers[2].bias) << outputs;
    }
}

// rows x (attrs + 1) values of a fixed pseudo-random table, labels below `classes`.
network::TrainerTable noisy(int64_t rows, int64_t attrs, int64_t classes) {
    network::TrainerTable t;
    t.rows = rows;
    t.cols = attrs + 1;
    uint32_t state = 12345;
    const auto next = [&state] {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform.
        // The upper 24 bits divided by 2^24 fit a float exactly and give a value from 0 to just
        // below 1.
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < attrs; ++c) t.values.push_back(next() * 4.0f - 2.0f);
        // A draw of 0.7 with 3 classes gives 2.1 and so label 2; the remainder keeps the label
        // below `classes` whatever the rounding.
        t.values.push_back(static_cast<float>(static_cast<int64_t>(next() * static_cast<float>(classes)) % classes));
    }
    return t;
}

// What a run leaves to compare: a loss and a correct count for each batch, in batch order, and the
// weights at the end.
struct Trained {
    std::vector<float> losses;
    std::vector<int64_t> correct;
    NetworkLayout layout;
};

// LibTorch's own loop over the batches: torch::optim's optimiser, the rate
// lowered tenfold after `lower_after` batches.
Trained reference(const NetworkLayout& layout, const network::TrainerSettings& s, const network::TrainerTable& table,
                  const std::vector<int64_t>& rows, int64_t batch_rows, int64_t lower_after) {
    torch::nn::Sequential net = to_sequential(layout);
    net->to(torch::kFloat32);
    std::unique_ptr<torch::optim::Optimizer> opt;
    if (s.sgd)
        opt = std::make_unique<torch::optim::SGD>(net->parameters(), torch::optim::SGDOptions(s.lr));
    else
        opt = std::make_unique<torch::optim::Adam>(net->parameters(), torch::optim::AdamOptions(s.lr));
    // from_blob wants writable memory, which the const table cannot give. x and y are views of
    // this copy, so it has to live as long as they do.
    std::vector<float> values = table.values;
    const torch::Tensor all = torch::from_blob(values.data(), {table.rows, table.cols});
    const torch::Tensor x = all.narrow(1, 0, table.cols - 1), y = all.select(1, table.cols - 1);
    Trained out;
    // The length of `rows` has to be a multiple of batch_rows, because the end of a batch is not
    // clamped.
    for (size_t first = 0; first < rows.size(); first += static_cast<size_t>(batch_rows)) {
        // Takes effect before the batch with index lower_after: with batches of 5 and lower_after
        // 20, that is at row 100.
        if (static_cast<int64_t>(first) == lower_after * batch_rows) set_lr(*opt, *get_lr(*opt) * 0.1);
        std::vector<int64_t> batch(rows.begin() + static_cast<std::ptrdiff_t>(first),
                                   rows.begin() + static_cast<std::ptrdiff_t>(first) + batch_rows);
        const torch::Tensor index = torch::tensor(batch, torch::kInt64);
        const torch::Tensor labels = y.index_select(0, index).to(torch::kInt64).reshape({-1, 1});
        opt->zero_grad();
        const torch::Tensor outputs = net->forward(x.index_select(0, index));
        const torch::Tensor loss =
            outputs.size(1) == 1
                ? torch::binary_cross_entropy_with_logits(outputs, labels.to(torch::kFloat32))
                : torch::nn::functional::cross_entropy(outputs, labels.flatten());
        loss.backward();
        opt->step();
        const torch::Tensor preds = outputs.size(1) == 1 ? (outputs >= 0) : std::get<1>(outputs.max(1));
        // Both sides are flattened first: comparing [n, 1] with [n] would broadcast to n x n, and
        // 9 rows would give 81 comparisons.
        out.correct.push_back(preds.to(torch::kInt64).flatten().eq(labels.flatten()).sum().item<int64_t>());
        out.losses.push_back(loss.item<float>());
    }
    out.layout = from_sequential(net);
    return out;
}

// The trainer trains as LibTorch's own loop does, to the bit, batch by batch
// and with batches taken together: losses, correct counts, rate changes and
// the trained weights.
TEST(Trainer, TrainsAsLibTorchsOwnLoopToTheBit) {
    struct Case {
        const char* what;
        int64_t attrs, outputs, rows, batch_rows, batches;
        bool sgd;
    };
    // In the last case a batch has 256 * 2301 = 589056 values, so train_steps gathers one batch at
    // a time and has to cross from stretch to stretch. The batches of the other cases fit in a
    // single stretch. The batch counts are even, so both halves are equally long.
    const std::vector<Case> cases = {
        {"one output, Adam", 7, 1, 50, 5, 40, false},
        {"three classes, Adam", 5, 3, 61, 9, 30, false},
        {"two classes, SGD", 3, 2, 20, 20, 12, true},
        {"wide rows gathered a few batches at a time", 2300, 1, 300, 256, 6, false},
    };
    for (const Case& c : cases) {
        torch::manual_seed(0);
        const NetworkLayout layout = from_sequential(make_network(c.attrs, 4, c.outputs, torch::kFloat32));
        network::TrainerSettings s;
        s.sgd = c.sgd;
        s.lr = 0.05;
        // With patience 0, two scheduler steps on the same metric lower the rate once: the first
        // sets the best value and the second is a bad step. plateau_factor keeps its default,
        // which has to match the tenfold drop in reference().
        s.plateau_patience = 0;
        // A single output still tells two classes apart, so its labels are 0 and 1.
        const network::TrainerTable table = noisy(c.rows, c.attrs, c.outputs == 1 ? 2 : c.outputs);
        std::vector<int64_t> rows;
        // An uneven walk through the table that comes back to rows: for 20 rows it starts 0, 7,
        // 14, 2, 9, 16. Gathering rows in the wrong order would therefore show in the losses.
        for (int64_t i = 0; i < c.batches * c.batch_rows; ++i) rows.push_back((i * 7 + i / 3) % c.rows);
        const int64_t half = c.batches / 2;
        const Trained want = reference(layout, s, table, rows, c.batch_rows, half);

        // The first half batch by batch, the rate lowered, the rest together.
        auto mixed = make_trainer(layout, s, table, table);
        Trained got;
        // Switching from train_step to train_steps halfway shows that both share the optimiser's
        // state: Adam's averages and step count have to carry over for the second half to match.
        for (int64_t b = 0; b < half; ++b) {
            const auto from = rows.begin() + b * c.batch_rows;
            got.losses.push_back(mixed->train_step(std::vector<int64_t>(from, from + c.batch_rows)));
            got.correct.push_back(mixed->last_step_correct());
        }
        mixed->scheduler_step(1.0);
        mixed->scheduler_step(1.0);
        const network::NetworkTrainer::Steps rest = mixed->train_steps(
            std::vector<int64_t>(rows.begin() + half * c.batch_rows, rows.end()), c.batch_rows, true);
        got.losses.insert(got.losses.end(), rest.losses.begin(), rest.losses.end());
        got.correct.insert(got.correct.end(), rest.correct.begin(), rest.correct.end());
        ASSERT_EQ(got.losses.size(), want.losses.size()) << c.what;
        // Comparing the bytes is stricter than comparing the numbers: it would tell 0.0 from -0.0
        // as well.
        for (size_t i = 0; i < want.losses.size(); ++i)
            EXPECT_EQ(std::memcmp(&got.losses[i], &want.losses[i], sizeof(float)), 0) << c.what << ", step " << i;
        EXPECT_EQ(got.correct, want.correct) << c.what;

        // All together, without counts.
        auto together = make_trainer(layout, s, table, table);
        const network::NetworkTrainer::Steps first = together->train_steps(
            std::vector<int64_t>(rows.begin(), rows.begin() + half * c.batch_rows), c.batch_rows, false);
        // Without counting, the list stays empty rather than filled with zeros.
        EXPECT_TRUE(first.correct.empty()) << c.what;
        together->scheduler_step(1.0);
        together->scheduler_step(1.0);
        together->train_steps(std::vector<int64_t>(rows.begin() + half * c.batch_rows, rows.end()), c.batch_rows,
                              false);
        // Both ways of feeding the batches have to end at the same weights as the reference. Layer
        // 1 is the ReLU and has none.
        for (const auto& trainer : {mixed.get(), together.get()}) {
            const NetworkLayout trained = trainer->layout();
            for (size_t l : {size_t{0}, size_t{2}}) {
                EXPECT_EQ(trained.layers[l].weight, want.layout.layers[l].weight) << c.what << ", layer " << l;
                EXPECT_EQ(trained.layers[l].bias, want.layout.layers[l].bias) << c.what << ", layer " << l;
            }
        }
        EXPECT_EQ(mixed->predict(false), together->predict(false)) << c.what;
    }
}

// A LibTorch failure (here a class index beyond the two outputs) reaches the
// caller as RuntimeError with LibTorch's message alone; its full text, with
// LibTorch's backtrace, goes to the debug log.
TEST(Trainer, LibTorchErrorsLoseTheirBacktraceAndGoToTheDebugLog) {
    // Optional, so that the scope can be ended by hand. The handler points to `log`, which is
    // declared later and would be destroyed first; reset() ends the scope while `log` still
    // exists.
    std::optional<testing_support::LoggerScope> loggers(std::in_place);
    std::ostringstream log;
    logging::root().add_handler(std::make_shared<logging::StderrHandler>(&log));
    logging::root().set_level(logging::DEBUG);
    network::TrainerTable train = separable(6);
    // With 3 columns, element 2 is the label of row 0. Class 5 does not exist for a network with
    // two outputs, and row 0 is in the batch trained below, so the loss has to fail.
    train.values[2] = 5.0f;
    auto trainer = make_trainer(from_sequential(make_network(2, 3, 2, torch::kFloat32)), {}, train, separable(4));
    std::string message;
    try {
        trainer->train_step({0, 1, 2});
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        message = e.message();
    }
    // Done before the expectations, so that their own output does not depend on the logging set up
    // here.
    loggers.reset();
    EXPECT_NE(message.find("out of bounds"), std::string::npos) << message;
    EXPECT_EQ(message.find("Exception raised from"), std::string::npos) << message;
    EXPECT_EQ(message.find("frame #"), std::string::npos) << message;
    // The caller's message is a single line; the checks on `logged` below look for the long form.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    const std::string logged = log.str();
    EXPECT_TRUE(logged.starts_with("DEBUG:network:LibTorch error: " + message)) << logged;
    EXPECT_NE(logged.find("Exception raised from"), std::string::npos) << logged;
}

TEST(Trainer, ParameterReportCountsAScalarBiasAsAReal) {
    NetworkLayout layout = from_sequential(make_network(4, 2, 1, torch::kFloat32));
    network::ParameterReport plain = parameter_report(*to_sequential(layout));
    // 2 * 4 + 2 weights and biases in the first layer and 2 + 1 in the second make 13.
    EXPECT_EQ(plain.count, 13);
    EXPECT_FALSE(plain.count_is_real);
    EXPECT_EQ(plain.shapes, (std::vector<std::string>{"[2, 4]", "[2]", "[1, 2]", "[1]"}));
    // Turns the bias of the last Linear layer from shape [1] into one without dimensions. It still
    // holds one element, so the count stays 13 and only the flag and the printed shape change.
    layout.layers[2].scalar_bias = true;
    network::ParameterReport scalar = parameter_report(*to_sequential(layout));
    EXPECT_EQ(scalar.count, 13);
    EXPECT_TRUE(scalar.count_is_real);
    EXPECT_EQ(scalar.shapes.back(), "[]");
}

}  // namespace
}  // namespace vgf::priming_torch
