// The forest predictor rendered from the record the forest builder writes:
// run with the reference interpreter, it predicts as the trained booster with
// its best tree limit does.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/predictor.h"
#include "driver/run_context_test_support.h"
#include "reporting/context.h"
#include "engine/builders/forest_builder.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "reporting/reporting.h"
#include "state/stxstate.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_text;

// Three attributes with two decimals; the class follows the first two, every
// seventh row moved to the next class.
Table three_classes(uint32_t seed, Eigen::Index n) {
    NpRandom rng(seed);
    Table t(n, 4);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < 3; ++j) t(i, j) = std::round(rng.random_sample() * 1000.0) / 100.0;
        int c = t(i, 0) < 3.3 ? 0 : (t(i, 1) + 0.4 * t(i, 2) < 6.0 ? 1 : 2);
        if (i % 7 == 0) c = (c + 1) % 3;
        t(i, 3) = c;
    }
    return t;
}

class ForestPredictorTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    reporting::ReportingContext reporting_;  // a fresh renderer for this test
    void SetUp() override {
        log_scope_.renew();
        log_scope_.renew_loggers();
        old_cwd_ = fs::current_path();
        fs::current_path(work_.path());
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
    }
    ScratchDir work_;
    fs::path old_cwd_;
};

TEST_F(ForestPredictorTest, PredictsAsTheLimitedBoosterOnEveryTrainingRow) {
    const Table train = three_classes(11, 300);
    const Table val = three_classes(12, 90);
    np_random().seed(0);
    const measured_xgboost::Result built =
        measured_xgboost::build_forest(train, val, {(work_.path() / "model.py").string()});
    stxstate::STXModel stx("model.stx");
    stx.load();
    // The dump holds trees past the best tree limit, which the record leaves out.
    EXPECT_LT(built.max_iter, built.rounds);

    PredictorArgs a;
    a.args_novalidation = true;
    a.algorithm = "RF";
    a.csv_header = {std::string("a"), std::string("b"), std::string("c"), std::string("t")};
    a.important_column_list = {"a", "b", "c"};
    a.target = "t";
    a.target_column = 3;
    a.n_attrs = 3;
    a.n_classes = 3;
    a.remapping = Json::parse(R"({"0": 0, "1": 1, "2": 2})");
    const ColumnIndexes idx = column_index_lists(false, a.csv_header, a.important_column_list, a.target);
    Json vars = predictor_vars(a, stx.get_model_info(), idx);
    vars["add_cleanfile_flag"] = false;
    write_predictor(vars, false, "forest.py");

    std::string table = "a,b,c\n";
    for (Eigen::Index i = 0; i < train.rows(); ++i) {
        const std::string row = py_repr(train(i, 0)) + "," + py_repr(train(i, 1)) + "," + py_repr(train(i, 2));
        table += row + "\n";
    }
    write_text("table.csv", table);
    const auto run = testing_support::run_program({VGF_PYTHON, "forest.py", "table.csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream out(run.out);
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "a,b,c,Prediction");
    std::vector<int64_t> predicted;
    while (std::getline(out, line) && !line.empty()) predicted.push_back(std::stoll(line.substr(line.rfind(',') + 1)));
    EXPECT_EQ(predicted, built.train_predictions);
    EXPECT_EQ(std::set<int64_t>(predicted.begin(), predicted.end()).size(), 3u);

    EXPECT_NE(testing_support::read_file("forest.py").find("\nmodel_cap = " + std::to_string(stx["MEC"].as_int()) + "\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vgf::driver
