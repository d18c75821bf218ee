#include "network/priming_torch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "frame/errors.h"
#include "network/network_test_support.h"
#include "network/torch_error.h"
#include "pycompat/logging.h"

namespace vgf::priming_torch {
namespace {

using testing_support::make_network;

// An optimiser over one parameter at rate 1.0.
struct OneParameter {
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
    const std::vector<Case> cases = {
        {"patience 2: the third bad step lowers", 0.5, 2, {10, 10, 10, 10}, {1, 1, 1, 0.5}},
        {"a gain resets the count", 0.5, 1, {10, 10, 9, 9, 9}, {1, 1, 1, 1, 0.5}},
        // 10 * (1 - 1e-4) = 9.999: 9.9995 is no gain, 9.998 is one.
        {"the threshold is relative", 0.1, 0, {10, 9.9995, 9.998}, {1, 0.1, 0.1}},
        {"patience 0 lowers at every bad step", 0.5, 0, {1, 2, 3}, {1, 0.5, 0.25}},
    };
    for (const Case& c : cases) {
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
    s.step(1);
    s.step(1);
    EXPECT_EQ(*get_lr(p.sgd), 1e-8);  // 5e-9 less is within eps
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
    torch::optim::SGD empty(std::vector<torch::optim::OptimizerParamGroup>{}, torch::optim::SGDOptions(0.1));
    EXPECT_FALSE(get_lr(empty).has_value());
}

TEST(StateDict, CopyIsIndependentOfLaterTrainingAndLoadsBack) {
    auto net = make_network(4, 3, 2, torch::kFloat32);
    const StateDict kept = state_dict(*net);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].first, "0.weight");
    const torch::Tensor before = net->parameters()[0].detach().clone();
    {
        torch::NoGradGuard no_grad;
        for (auto& p : net->parameters()) p.add_(1.0);
    }
    EXPECT_TRUE(torch::equal(kept[0].second, before));
    load_state_dict(*net, kept);
    EXPECT_TRUE(torch::equal(net->parameters()[0], before));

    auto other = make_network(4, 5, 2, torch::kFloat32);
    EXPECT_THROW(load_state_dict(*other, kept), ValueError);
}

// Two classes split by the sign of the first attribute.
network::TrainerTable separable(int rows) {
    network::TrainerTable t;
    t.rows = rows;
    t.cols = 3;
    for (int r = 0; r < rows; ++r) {
        const float x = static_cast<float>(r - rows / 2) + 0.5f;
        t.values.insert(t.values.end(), {x, 1.0f, x > 0 ? 1.0f : 0.0f});
    }
    return t;
}

TEST(Trainer, LearnsASeparableTableAndRestoresTheKeptWeights) {
    torch::manual_seed(0);
    for (int64_t outputs : {1, 2}) {
        const NetworkLayout layout = from_sequential(make_network(2, 3, outputs, torch::kFloat32));
        network::TrainerSettings s;
        s.lr = 0.05;
        auto trainer = make_trainer(layout, s, separable(40), separable(20));
        trainer->keep_best();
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
        for (int r = 0; r < 20; ++r) right += preds[static_cast<size_t>(r)] == (r >= 10 ? 1 : 0);
        EXPECT_GE(right, 19) << outputs;
        trainer->restore_best();
        const NetworkLayout back = trainer->layout();
        EXPECT_EQ(back.layers[0].weight, layout.layers[0].weight) << outputs;
        EXPECT_EQ(back.layers[2].bias, layout.layers[2].bias) << outputs;
    }
}

// A LibTorch failure (here a class index beyond the two outputs) reaches the
// caller as RuntimeError with LibTorch's message alone; its full text, with
// LibTorch's backtrace, goes to the debug log.
TEST(Trainer, LibTorchErrorsLoseTheirBacktraceAndGoToTheDebugLog) {
    logging::reset_for_tests();
    std::ostringstream log;
    logging::root().add_handler(std::make_shared<logging::StderrHandler>(&log));
    logging::root().set_level(logging::DEBUG);
    network::TrainerTable train = separable(6);
    train.values[2] = 5.0f;
    auto trainer = make_trainer(from_sequential(make_network(2, 3, 2, torch::kFloat32)), {}, train, separable(4));
    std::string message;
    try {
        trainer->train_step({0, 1, 2});
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        message = e.message();
    }
    logging::reset_for_tests();
    EXPECT_NE(message.find("out of bounds"), std::string::npos) << message;
    EXPECT_EQ(message.find("Exception raised from"), std::string::npos) << message;
    EXPECT_EQ(message.find("frame #"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    const std::string logged = log.str();
    EXPECT_TRUE(logged.starts_with("DEBUG:network:LibTorch error: " + message)) << logged;
    EXPECT_NE(logged.find("Exception raised from"), std::string::npos) << logged;
}

TEST(Trainer, ParameterReportCountsAScalarBiasAsAReal) {
    NetworkLayout layout = from_sequential(make_network(4, 2, 1, torch::kFloat32));
    network::ParameterReport plain = parameter_report(*to_sequential(layout));
    EXPECT_EQ(plain.count, 13);
    EXPECT_FALSE(plain.count_is_real);
    EXPECT_EQ(plain.shapes, (std::vector<std::string>{"[2, 4]", "[2]", "[1, 2]", "[1]"}));
    layout.layers[2].scalar_bias = true;
    network::ParameterReport scalar = parameter_report(*to_sequential(layout));
    EXPECT_EQ(scalar.count, 13);
    EXPECT_TRUE(scalar.count_is_real);
    EXPECT_EQ(scalar.shapes.back(), "[]");
}

}  // namespace
}  // namespace vgf::priming_torch
