/*
 * Checks the forest builder in layers: the evaluation log's text, the dump-to-record conversion,
 * the sizing arithmetic, a real XGBoost training run, the whole build with the capacity service
 * stubbed, and finally the tool run on CSV files. Small hand-written dumps pin the record texts
 * exactly, while trained forests are checked by walking the record and comparing its probabilities
 * with the booster's. Log output is gathered by a handler on the root logger, so a test that
 * counts lines depends on the root level set before the call. Failure tests look at the saved
 * state file as well as the return value or exception, because what a failed build leaves behind
 * is part of its contract.
 */
#include "engine/builders/forest_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "engine/tool_test_support.h"
#include "frame/errors.h"
#include "frame/test_support.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyrepr.h"

namespace vgf::measured_xgboost {
namespace {

namespace fs = std::filesystem;

// Keeps a copy of each record that reaches it, so tests can read the log after the call. The two
// lookups differ in reach: messages() takes the forest builder's logger at one exact level, while
// has() matches the text under whatever logger and level it was written.
struct CapturedLog : logging::Handler {
    std::vector<logging::Record> records;
    void emit(const logging::Record& r) override { records.push_back(r); }
    // Messages of the forest builder's logger at `level`.
    std::vector<std::string> messages(int level) const {
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.name == "measured_xgboost" && r.level == level) out.push_back(r.message);
        return out;
    }
    bool has(const std::string& message) const {
        for (const auto& r : records)
            if (r.message == message) return true;
        return false;
    }
};

// Fixture for tests that read the log or train. It sets the root level to DEBUG because the
// per-round evaluation lines are written at that level; a test that needs silence raises the level
// itself.
class WithLog : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        logger_scope_.renew();
        log_ = std::make_shared<CapturedLog>();
        logging::root().add_handler(log_);
        logging::root().set_level(logging::DEBUG);
        np_random().seed(0);
    }
    std::shared_ptr<CapturedLog> log_;
};

// ---- evaluation log ----

using EvaluationLog = WithLog;

TEST_F(EvaluationLog, FormatsEntriesLikeTheHostsPercentG) {
    struct Case {
        EvalEntry entry;
        bool show_stdv;
        std::string text;
    };
    // The entries follow the six significant digits of %g: 0.123456789 rounds to 0.123457, 100.0
    // loses its point and zeros, and 2.5e6 turns to exponent form because its exponent, 6, is not
    // below the precision. The last two rows differ just in show_stdv, which drops the deviation
    // after the plus sign.
    const std::vector<Case> cases = {
        {{"eval-merror", {0.0625}}, true, "eval-merror:0.0625"},
        {{"m", {0.123456789}}, true, "m:0.123457"},
        {{"m", {100.0}}, true, "m:100"},
        {{"m", {2.5e6}}, true, "m:2.5e+06"},
        {{"m", {1e-7}}, true, "m:1e-07"},
        {{"name", {0.25, 0.01}}, true, "name:0.25+0.01"},
        {{"name", {0.25, 0.01}}, false, "name:0.25"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt_metric(c.entry, c.show_stdv), c.text);
    // The name counts as one element of the tuple, so zero values make a single and three values
    // make a quadruple. Both lie outside the pair and the triple that can be formatted.
    for (const EvalEntry& bad : {EvalEntry{"one", {}}, EvalEntry{"four", {1, 2, 3}}}) {
        try {
            fmt_metric(bad);
            // Reached just when the call above returns without throwing, which turns a missing
            // exception into a failure that names the entry.
            ADD_FAILURE() << bad.name;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), "wrong metric value");
        }
    }
}

TEST_F(EvaluationLog, LogsTheChosenRoundsOfTheFirstWorker) {
    const std::vector<EvalEntry> one = {{"eval-merror", {0.0625}}};
    const std::vector<EvalEntry> two = {{"eval-merror", {0.5}}, {"eval-mlogloss", {0.25, 0.01}}};
    struct Case {
        const char* what;
        int period;
        int rank;
        std::vector<EvalEntry> entries;
        int end_iteration;
        std::vector<std::string> logged;  // over iterations 0 .. end_iteration - 1
    };
    // With period 5 over 13 rounds, iterations 0, 5 and 10 are multiples of the period and 12 is
    // logged because it is end_iteration - 1. The last three rows expect silence for three
    // separate reasons: a rank other than 0, an empty result list, and a period of 0, which must
    // not be used as a divisor.
    const std::vector<Case> cases = {
        {"period 1 logs every round", 1, 0, one, 3,
         {"[0]\teval-merror:0.0625\n", "[1]\teval-merror:0.0625\n", "[2]\teval-merror:0.0625\n"}},
        {"entries joined by one tab", 1, 0, two, 1, {"[0]\teval-merror:0.5\teval-mlogloss:0.25+0.01\n"}},
        {"period 5 and the last round", 5, 0, one, 13,
         {"[0]\teval-merror:0.0625\n", "[5]\teval-merror:0.0625\n", "[10]\teval-merror:0.0625\n",
          "[12]\teval-merror:0.0625\n"}},
        {"another worker", 1, 1, one, 3, {}},
        {"no results", 1, 0, {}, 3, {}},
        {"period 0 is off", 0, 0, one, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The records pile up in the fixture's one handler, so each case clears them first;
        // otherwise the comparison below would see the earlier cases' lines too.
        log_->records.clear();
        const EvalCallback cb = log_evaluation(c.period, true);
        for (int i = 0; i < c.end_iteration; ++i) cb({c.rank, c.entries, i, 0, c.end_iteration});
        EXPECT_EQ(log_->messages(logging::DEBUG), c.logged);
    }
    // At the default level nothing is written, yet a bad entry still fails.
    logging::root().set_level(logging::ERROR);
    log_->records.clear();
    // Iteration 7 would be logged under the default period of 1, so the empty log is due to the
    // level alone. The throw two lines further down shows that the entries are formatted even when
    // the line is not going to be written.
    log_evaluation()({0, one, 7, 0, 10});
    EXPECT_TRUE(log_->records.empty());
    EXPECT_THROW(log_evaluation()({0, {{"bad", {}}}, 7, 0, 10}), ValueError);
}

// ---- forest record ----

const std::string kDump =
    "booster[0]:\n0:[f2<2.45000005] yes=1,no=2,missing=1\n\t1:leaf=0.430622011\n\t2:leaf=-0.220048919\n"
    "booster[1]:\n0:leaf=-0.2\n";

// A dump of `n` trees, tree k a single leaf of value k.
std::string leaf_trees(int n) {
    std::string dump;
    for (int k = 0; k < n; ++k) dump += "booster[" + std::to_string(k) + "]:\n0:leaf=" + std::to_string(k) + "\n";
    return dump;
}

// A tree of three leaves.
const std::string kThreeLeaves =
    "0:[f0<1] yes=1,no=2,missing=1\n\t1:leaf=1\n\t2:[f1<2] yes=3,no=4,missing=3\n\t\t3:leaf=2\n\t\t4:leaf=3\n";

// Both arrays and dictionary are positional: node 0 of tree 0 is a branch, so it has split
// 2.45000005, feature 2, yes child 1 and a logit of 0.0. Leaves carry 0.0 and 0 as split fillers
// and -1 as yes child, and that -1 is what marks a leaf to a reader of the record. The leaf total
// is 2 + 1 = 3.
TEST(ForestRecord, TheWorkedDumpGivesItsRecordTextsByteForByte) {
    const ForestRecord r = forest_record(2, 1, kDump);
    EXPECT_EQ(r.n_boosters, 2);
    EXPECT_EQ(r.total_leaves, 3);
    EXPECT_EQ(r.MEC, 1);
    EXPECT_EQ(r.split_vals_dict, "{0: np.array([2.45000005, 0.0, 0.0]), 1: np.array([0.0])}");
    EXPECT_EQ(r.split_feats_dict, "{0: np.array([2, 0, 0]), 1: np.array([0])}");
    EXPECT_EQ(r.yes_children_dict, "{0: np.array([1, -1, -1]), 1: np.array([-1])}");
    EXPECT_EQ(r.logits_dict, "{0: np.array([0.0, 0.430622011, -0.220048919]), 1: np.array([-0.2])}");
}

TEST(ForestRecord, TreesCountedAndWrittenAsTheirPositions) {
    struct Case {
        const char* what;
        int64_t n_classes, max_iter;
        std::string dump;
        int64_t MEC;
        std::string logits;
    };
    std::string four_trees, six_trees;
    // Each tree has five nodes, ids 0 to 4, of which three are leaves, so these four trees hold 12
    // leaves.
    for (int k = 0; k < 4; ++k) four_trees += "booster[" + std::to_string(k) + "]:\n" + kThreeLeaves;
    // 20 leaves in six trees: four of three leaves and two of four.
    const std::string four_leaves =
        "0:[f0<1] yes=1,no=2,missing=1\n1:[f0<0] yes=3,no=4,missing=3\n2:[f1<2] yes=5,no=6,missing=5\n"
        "3:leaf=1\n4:leaf=2\n5:leaf=3\n6:leaf=4\n";
    // Every header says 9, so the keys 0 to 5 expected below can come only from a tree's position
    // in the dump. The leaves add up to 4 * 3 + 2 * 4 = 20.
    for (int k = 0; k < 6; ++k) six_trees += "booster[9]:\n" + (k < 4 ? kThreeLeaves : four_leaves);
    const std::string three_leaf_logits = "np.array([0.0, 1.0, 0.0, 2.0, 3.0])";
    const std::string four_leaf_logits = "np.array([0.0, 0.0, 0.0, 1.0, 2.0, 3.0, 4.0])";
    // B is n_classes * max_iter. The MEC figures agree with total leaves * log2(B) / B cut to a
    // whole number: 12 leaves in 4 trees give 12 * 2 / 4 = 6, 20 leaves in 6 trees give 8.6 and so
    // 8, and B = 1 gives 0 because its logarithm is 0. The separator also depends on B and not on
    // the trees found: with B = 4 and two trees, positions 0 and 1 are both below 3, so the text
    // ends in ", }".
    const std::vector<Case> cases = {
        {"only the first B of ten trees", 2, 3, leaf_trees(10), 2,
         "{0: np.array([0.0]), 1: np.array([1.0]), 2: np.array([2.0]), 3: np.array([3.0]), 4: np.array([4.0]), "
         "5: np.array([5.0])}"},
        {"fewer trees than B end with the separator", 2, 2, leaf_trees(2), 1,
         "{0: np.array([0.0]), 1: np.array([1.0]), }"},
        {"four trees of three leaves", 2, 2, four_trees, 6,
         "{0: " + three_leaf_logits + ", 1: " + three_leaf_logits + ", 2: " + three_leaf_logits + ", 3: " +
             three_leaf_logits + "}"},
        {"20 leaves in six trees, header numbers ignored", 3, 2, six_trees, 8,
         "{0: " + three_leaf_logits + ", 1: " + three_leaf_logits + ", 2: " + three_leaf_logits + ", 3: " +
             three_leaf_logits + ", 4: " + four_leaf_logits + ", 5: " + four_leaf_logits + "}"},
        {"B of 1", 1, 1, "booster[0]:\n" + kThreeLeaves, 0, "{0: " + three_leaf_logits + "}"},
        {"no header line", 2, 1, "0:leaf=1\n", 0, "{}"},
        {"lines before the first header", 1, 1, "junk\nbooster[0]:\n0:leaf=1.5\n", 0, "{0: np.array([1.5])}"},
        {"a header after a header", 2, 1, "booster[0]:\nbooster[1]:\n0:leaf=1\n", 0,
         "{0: np.array([]), 1: np.array([1.0])}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ForestRecord r = forest_record(c.n_classes, c.max_iter, c.dump);
        // The booster count is the product asked for, even where the dump holds fewer trees, as in
        // the rows with two trees for B = 4 and with no header at all.
        EXPECT_EQ(r.n_boosters, c.n_classes * c.max_iter);
        EXPECT_EQ(r.MEC, c.MEC);
        EXPECT_EQ(r.logits_dict, c.logits);
    }
}

TEST(ForestRecord, NodeOrderTabsAndOtherChildIdsDoNotMatter) {
    // Node 3 comes first and node 0 second, so values must be stored by the id on the line and not
    // by line order. The tabs inside "f\t0" and after "leaf=" test that tabs are dropped
    // everywhere and not just at the start of a line. The exponent forms must come back out in the
    // same notation.
    const std::string shuffled =
        "booster[0]:\n\t\t3:leaf=-1e-05\n0:[f1<0.5] yes=1,no=2,missing=2\n\t2:leaf=1.5e+16\n"
        "\t1:[f\t0<-3] yes=3,no=4,missing=4\n\t4:leaf=\t0.25\n";
    const ForestRecord r = forest_record(1, 1, shuffled);
    EXPECT_EQ(r.split_vals_dict, "{0: np.array([0.5, -3.0, 0.0, 0.0, 0.0])}");
    EXPECT_EQ(r.split_feats_dict, "{0: np.array([1, 0, 0, 0, 0])}");
    EXPECT_EQ(r.yes_children_dict, "{0: np.array([1, 3, -1, -1, -1])}");
    EXPECT_EQ(r.logits_dict, "{0: np.array([0.0, 0.0, 1.5e+16, -1e-05, 0.25])}");
    EXPECT_EQ(r.total_leaves, 3);
}

TEST(ForestRecord, LinesOutsideTheGrammarStopTheConversion) {
    // Each line is the sole node line of its tree, so 0 is the one valid id; that is why
    // "1:leaf=0.5" is refused although it reads well. In the statistics row the text after "leaf="
    // must be a number as a whole, so "0.5,cover=3" is an error and is not cut at the comma.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no colon", "0[f0<1] yes=1,no=2,missing=1"},
        {"no yes", "0:[f0<1] no=2,missing=1"},
        {"no comma", "0:[f0<1] yes=1"},
        {"no less-than sign", "0:[f0=1] yes=1,no=2,missing=1"},
        {"no closing bracket", "0:[f0<1 yes=1,no=2,missing=1"},
        {"split value not a number", "0:[f0<x] yes=1,no=2,missing=1"},
        {"leaf with statistics", "0:leaf=0.5,cover=3"},
        {"node id past the tree", "1:leaf=0.5"},
        {"negative node id", "-1:leaf=0.5"},
    };
    for (const auto& [what, line] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(forest_record(1, 1, "booster[0]:\n" + line + "\n"), PyError);
    }
}

TEST(ForestRecord, UpdateSavesTheSixFieldsWithTheRest) {
    testing_support::ScratchDir dir;
    const std::string path = (dir.path() / "model.stx").string();
    stxstate::STXModel stx(path);
    stx.set("accuracy", 0.75);
    // n_classes is not set here, so the model's starting value is used; n_boosters coming back as
    // 2 with max_iter 1 shows that this value is 2. The accuracy set beforehand must survive,
    // since the save writes the whole state and not just the record fields.
    update_stxstate(stx, 1, kDump);
    stxstate::STXModel back(path);
    back.load();
    EXPECT_EQ(back["n_boosters"], PyValue(2));
    EXPECT_EQ(back["MEC"], PyValue(1));
    EXPECT_EQ(back["accuracy"], PyValue(0.75));
    EXPECT_EQ(back["yes_children_dict"], PyValue("{0: np.array([1, -1, -1]), 1: np.array([-1])}"));
    EXPECT_EQ(back["split_feats_dict"], stx["split_feats_dict"]);
    EXPECT_EQ(back["split_vals_dict"], stx["split_vals_dict"]);
    EXPECT_EQ(back["logits_dict"], stx["logits_dict"]);

    // A failed conversion writes nothing.
    stxstate::STXModel other(path);
    // The conversion has to finish before anything is saved. The reload below still finds the MEC
    // of 1 from the earlier good dump, which shows that the throw came before the file was
    // written.
    EXPECT_THROW(update_stxstate(other, 1, "booster[0]:\n0:bad\n"), PyError);
    back.load();
    EXPECT_EQ(back["MEC"], PyValue(1));
}

// ---- sizing ----

TEST(ForestSizing, RiskRoundsDepthAndLearningRate) {
    struct Case {
        const char* what;
        Eigen::Index rows;
        int64_t n_classes;
        double MEC, MEC_random;
        double RF_risk;
        int64_t n_estimators, max_depth;
        double learning_rate;
    };
    // RF_risk is 100 * MEC / MEC_random to two decimals, and each row has 100 estimators per
    // class. The learning rate is 1 - risk / 100 but not below 0.02: risk 30 gives 0.7, while
    // 98.33 would give 0.0167 and is lifted. Depth follows the whole part of log2(MEC /
    // n_classes), at least 2: 120 / 2 = 60 gives 5, 16 / 2 = 8 gives 3, and quotients 7, 1 and 0.5
    // all give 2. The 98.33 row shows that depth is also held down, as log2(4916.5) is above 12
    // and the result is 9.
    const std::vector<Case> cases = {
        {"worked example", 1000, 2, 120, 400, 30.0, 200, 5, 0.7},
        {"equal capacities", 500, 2, 50, 50, 100.0, 200, 4, 0.02},
        {"risk 98.33", 10000, 2, 9833, 10000, 98.33, 200, 9, 0.02},
        {"data above random", 100, 2, 60, 30, 200.0, 200, 4, 0.02},
        {"4 over 4 classes", 100, 4, 4, 40, 10.0, 400, 2, 0.9},
        {"14 over 2 classes", 100, 2, 14, 140, 10.0, 200, 2, 0.9},
        {"MEC 1", 100, 2, 1, 10, 10.0, 200, 2, 0.9},
        {"quotient 8", 100, 2, 16, 160, 10.0, 200, 3, 0.9},
        {"three classes", 100000, 3, 30, 60, 50.0, 300, 3, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Sizing s = size_forest(c.rows, c.n_classes, c.MEC, c.MEC_random);
        EXPECT_EQ(s.RF_risk, c.RF_risk);
        EXPECT_EQ(s.n_estimators, c.n_estimators);
        EXPECT_EQ(s.max_depth, c.max_depth);
        EXPECT_EQ(s.learning_rate, c.learning_rate);
        EXPECT_EQ(s.n_early_stopping_rounds, 10);
    }
    const Sizing w = size_forest(1000, 2, 120, 400);
    // The ratios are rows per unit of capacity: 1000 / 120 = 8.33 for the data and 1000 / 400 =
    // 2.5 for the random table. Their quotient is the raw risk, 2.5 / 8.33 = 0.3, compared with a
    // tolerance because two rounded divisions need not land exactly on 0.3.
    EXPECT_EQ(py_repr(w.gen_ratio_rf), "8.333333333333334");
    EXPECT_EQ(w.random_ratio, 2.5);
    EXPECT_NEAR(w.raw_risk, 0.3, 1e-15);
    EXPECT_EQ(py_repr(w.learning_rate), "0.7");
}

TEST(ForestSizing, ClassCountAndBalance) {
    Vector y(6);
    // The value 2.7 separates the two functions. distinct_count compares the values as they are
    // and finds 0, 2 and 2.7, while class_balance cuts 2.7 to class 2, giving that class 4 of the
    // 6 rows. Class 1 has no rows but keeps its place with a share of 0.0, so positions still
    // match class indices.
    y << 0, 2, 2, 0, 2, 2.7;
    EXPECT_EQ(distinct_count(y), 3);
    EXPECT_EQ(class_balance(y), (std::vector<double>{2.0 / 6, 0.0, 4.0 / 6}));
    for (double bad : {-1.0, std::nan("")}) {
        // Overwriting one label is enough, since a single bad value must refuse the whole column.
        y(0) = bad;
        EXPECT_THROW(class_balance(y), ValueError);
    }
}

// ---- training ----

// `n` rows of three attributes in tenths; the class follows the first two
// attributes, with every `noise`-th row given the next class.
Table three_classes(uint32_t seed, Eigen::Index n, int noise) {
    NpRandom rng(seed);
    Table t(n, 4);
    for (Eigen::Index i = 0; i < n; ++i) {
        // Scaling to 0..100, rounding and dividing by 10 leaves values from 0.0 to 10.0 with one
        // decimal. The third attribute is drawn the same way but plays no part in the class, so it
        // is a pure distraction for the trees.
        for (Eigen::Index j = 0; j < 3; ++j) t(i, j) = std::round(rng.random_sample() * 100.0) / 10.0;
        int c = t(i, 0) < 4.0 ? 0 : (t(i, 1) < 5.5 ? 1 : 2);
        // Testing noise first keeps a noise of 0 from reaching the remainder, which would divide
        // by zero. With noise 7, rows 0, 7, 14 and so on get the next class, and class 2 wraps to
        // 0.
        if (noise && i % noise == 0) c = (c + 1) % 3;
        t(i, 3) = c;
    }
    return t;
}

Table attrs(const Table& t) { return t.leftCols(t.cols() - 1); }
Vector labels(const Table& t) { return t.col(t.cols() - 1); }

// A record text read back as the predictor reads it: booster -> values.
std::map<int64_t, std::vector<double>> read_record(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 9, "np.array(") == 0) {
            // Adding 8 here and 1 in the loop header skips the nine characters of "np.array(".
            // With the closing parentheses dropped below, "{0: np.array([1, -1])}" becomes "{0:
            // [1, -1]}", which is a plain literal.
            i += 8;
            continue;
        }
        if (text[i] != ')') plain += text[i];
    }
    // Integers are widened to double so that one reader serves all four record texts. A booster
    // with an empty array gets no entry in the map, because entries are created when their first
    // value is added.
    std::map<int64_t, std::vector<double>> out;
    const PyValue dict = literal_eval(plain);
    for (const auto& [booster, nodes] : dict.entries())
        for (const PyValue& v : nodes.items()) out[booster.as_int()].push_back(v.is_int() ? double(v.as_int()) : v.as_float());
    return out;
}

// Class probabilities by the predictor's rule: a row walks each tree from node
// 0, to the yes child when its value is below the split, else the one after;
// a class sums the leaves of its trees; softmax of the sums.
Table evaluate_record(const ForestRecord& r, int64_t n_classes, const Table& X) {
    const auto vals = read_record(r.split_vals_dict), feats = read_record(r.split_feats_dict),
               yes = read_record(r.yes_children_dict), logits = read_record(r.logits_dict);
    Table p(X.rows(), n_classes);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        for (int64_t c = 0; c < n_classes; ++c) {
            double sum = 0.0;
            // XGBoost grows one tree per class in each round, so with 3 classes the trees of class
            // 1 are 1, 4, 7 and so on. Starting at c and stepping by n_classes gathers exactly
            // those.
            for (int64_t b = c; b < r.n_boosters; b += n_classes) {
                std::size_t node = 0;
                while (yes.at(b)[node] != -1) {
                    const auto y = static_cast<std::size_t>(yes.at(b)[node]);
                    // The record stores just the yes child, so the no child is taken to be the
                    // next id; a tree numbered otherwise would be walked wrongly. The comparison
                    // is strict: a value equal to the split goes to the no child.
                    node = X(i, static_cast<Eigen::Index>(feats.at(b)[node])) < vals.at(b)[node] ? y : y + 1;
                }
                sum += logits.at(b)[node];
            }
            p(i, c) = sum;
        }
        // Subtracting the row's largest sum leaves the softmax unchanged, because the common
        // factor cancels in the division, and it keeps exp() from overflowing: the largest
        // exponent becomes 0.
        const double top = p.row(i).maxCoeff();
        p.row(i) = (p.row(i).array() - top).exp();
        p.row(i) /= p.row(i).sum();
    }
    return p;
}

using ForestTraining = WithLog;

// Trains with a real early stop, then compares the record cut to the best round with the booster
// limited to the same rounds. The noisy labels, with a different spacing in the two tables, keep
// the validation error from improving for all 300 rounds.
TEST_F(ForestTraining, TheRecordPredictsAsTheLimitedBoosterAndStopsEleven) {
    const Table train = three_classes(1, 240, 7);
    const Table val = three_classes(2, 90, 5);
    std::vector<int> seen;
    Fit fit = fit_xgb_model_standard(attrs(train), labels(train), attrs(val), labels(val), 10, 300, 3, 0.3,
                                     [&](const EvalEnv& env) {
                                         seen.push_back(env.iteration);
                                         EXPECT_EQ(env.end_iteration, 300);
                                         ASSERT_EQ(env.evaluation_result_list.size(), 1u);
                                         EXPECT_EQ(env.evaluation_result_list[0].name, "eval-merror");
                                     });
    // Has to hold before the next check means anything, since a run that used all 300 rounds would
    // not obey the stopping formula. best_iteration counts from 0, so a best round of 20 means 21
    // rounds up to it and 10 more without improvement: 31 = 20 + 11.
    ASSERT_LT(fit.rounds, 300) << "no early stop";
    EXPECT_EQ(fit.rounds, fit.best_iteration + 11);
    std::vector<int> rounds(static_cast<std::size_t>(fit.rounds));
    std::iota(rounds.begin(), rounds.end(), 0);
    // The callback must see each round once and in order, including the ten after the best one.
    EXPECT_EQ(seen, rounds);

    const std::vector<std::string> trees = fit.booster.dump_trees();
    ASSERT_EQ(trees.size(), static_cast<std::size_t>(3 * fit.rounds));
    std::string dump;
    // dump_trees() yields the node lines of each tree without a header, and forest_record finds
    // trees by their "booster" lines, so the headers are added here. The dump keeps the trees
    // grown after the best round; the limit passed to forest_record is what leaves them out.
    for (std::size_t k = 0; k < trees.size(); ++k) dump += "booster[" + std::to_string(k) + "]:\n" + trees[k];
    const int64_t limit = fit.best_ntree_limit();
    const ForestRecord r = forest_record(3, limit, dump);
    EXPECT_EQ(r.n_boosters, 3 * limit);

    for (const auto* part : {&train, &val}) {
        // Comparing addresses picks the matrix that belongs to the table in hand, so the booster
        // and the record are evaluated on the same rows.
        const xgb::DMatrix& m = part == &train ? fit.train : fit.val;
        const Table expected = fit.booster.predict(m, static_cast<int>(limit));
        const Table got = evaluate_record(r, 3, attrs(*part));
        ASSERT_EQ(got.rows(), expected.rows());
        // XGBoost sums leaves in single precision while the walk above uses double, so the
        // probabilities match to a tolerance and not bit for bit. The predicted classes must still
        // be identical.
        EXPECT_LT((got - expected).cwiseAbs().maxCoeff(), 1e-5);
        EXPECT_EQ(predicted_classes(got), predicted_classes(expected));
    }
}

TEST(ForestRanking, SharesOfGainInDescendingOrder) {
    using Ranking = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(importance_ranking({}), Ranking{});
    // The gains add up to 10, so 6, 2, 1 and 1 become 0.6, 0.2, 0.1 and 0.1. Features 0 and 12
    // tie, and 12 comes out first because it was listed later. The empty list above has a total of
    // zero and must simply give an empty ranking.
    EXPECT_EQ(importance_ranking({{"f0", 1.0}, {"f3", 6.0}, {"f12", 1.0}, {"f7", 2.0}}),
              (Ranking{{"3", 0.6}, {"7", 0.2}, {"12", 0.1}, {"0", 0.1}}));
}

TEST(ForestPrediction, TiesGoToTheLowestClass) {
    Table p(3, 3);
    // The first row ties classes 1 and 2 at 0.4 and must give 1.
    p << 0.2, 0.4, 0.4,  //
        0.5, 0.2, 0.3,   //
        0.1, 0.1, 0.8;
    EXPECT_EQ(predicted_classes(p), (std::vector<int64_t>{1, 0, 2}));
}

// The worked sizing figures (capacities 120 and 400: risk 30.0) through the whole
// build, the capacity stubbed; the risk depends on the two capacities alone.
TEST_F(ForestTraining, BuildSizesFromTheCapacityServiceAndRecordsTheForest) {
    testing_support::ScratchDir dir;
    Table train(200, 3);
    NpRandom rng(3);
    for (Eigen::Index i = 0; i < train.rows(); ++i) {
        train(i, 0) = rng.random_sample();
        train(i, 1) = rng.random_sample();
        // The first attribute has weight 1 and the second 0.3, so both help but the first decides
        // more. The ranking check at the end of the test relies on this.
        train(i, 2) = train(i, 0) + 0.3 * train(i, 1) > 0.65 ? 1 : 0;
    }
    std::vector<Table> measured;
    std::vector<double> balance_asked;
    Options options;
    options.modelfile = (dir.path() / "model.py").string();
    // Answers by call order: the first table measured gets 120 and the second 400. The build must
    // therefore measure the training table before the random one, or the risk would not be 30.0.
    options.capacity.measure_for_RF = [&](const Table& t) -> int64_t {
        measured.push_back(t);
        return measured.size() == 1 ? 120 : 400;
    };
    options.capacity.generate_random_data_of_same_classbalance = [&](const Table& t, const std::vector<double>& b) {
        balance_asked = b;
        Table random = Table::Zero(t.rows(), t.cols() + 1);
        random.col(t.cols()) = train.col(2);
        return random;
    };
    const Result res = build_forest(train, train.topRows(60), options);
    ASSERT_EQ(measured.size(), 2u);
    EXPECT_EQ(measured[0], train);
    EXPECT_EQ(measured[1].cols(), 4);
    const double ones = train.col(2).sum() / 200.0;
    EXPECT_EQ(balance_asked, (std::vector<double>{1.0 - ones, ones}));
    EXPECT_EQ(res.sizing.RF_risk, 30.0);

    const std::vector<std::string> info = log_->messages(logging::INFO);
    const std::vector<std::string> expected = {
        "Training Accuracy: " + py_repr(res.accuracy),   "Validation Accuracy: " + py_repr(res.val_accuracy),
        "Max Tree Depth Allowed: 5",                      "Max Ensemble Size Allowed: 200",
        "Learning Rate: 0.7",                             "Actual Best Tree Limit: " + std::to_string(res.max_iter)};
    // Comparing the whole list fixes both the order of the summary lines and the absence of any
    // other INFO line from this logger. Depth 5, size 200 and rate 0.7 are the sizing results for
    // capacities 120 and 400 with 2 classes.
    EXPECT_EQ(info, expected);
    EXPECT_GT(res.accuracy, 0.9);
    // An early stop ends ten rounds after the best one, which gives equality. A run that reaches
    // its 200 rounds first has fewer rounds after the best, so the bound is an inequality.
    EXPECT_LE(res.rounds, res.max_iter + 10);
    EXPECT_EQ(log_->messages(logging::DEBUG).size(), static_cast<std::size_t>(res.rounds));

    stxstate::STXModel stx((dir.path() / "model.stx").string());
    stx.load();
    EXPECT_EQ(stx["model"], PyValue(options.modelfile));
    EXPECT_EQ(stx["modeltype"], PyValue(stxstate::XGBMODEL));
    EXPECT_EQ(stx["n_classes"], PyValue(2));
    EXPECT_EQ(stx["n_components"], PyValue(2));
    EXPECT_EQ(stx["target_acc"], PyValue(1.0));
    EXPECT_EQ(stx["accuracy"], PyValue(res.accuracy));
    EXPECT_EQ(stx["val_accuracy"], PyValue(res.val_accuracy));
    // res.dump holds all trees trained, so converting it again with max_iter must reproduce what
    // the build stored from the best rounds alone.
    const ForestRecord r = forest_record(2, res.max_iter, res.dump);
    EXPECT_EQ(stx["n_boosters"], PyValue(2 * res.max_iter));
    EXPECT_EQ(stx["MEC"], PyValue(r.MEC));
    EXPECT_EQ(stx["logits_dict"], PyValue(r.logits_dict));

    // Both attributes split; shares in descending order summing to 1.
    const PyValue& ranking = stx["RF_importance_ranking"];
    ASSERT_EQ(ranking.size(), 2u);
    // Starting above any possible share lets the first entry pass the descending check. The
    // entries come back in the order they were stored, so the front one is the strongest
    // attribute.
    double total = 0.0, previous = 2.0;
    for (const auto& [key, share] : ranking.entries()) {
        EXPECT_TRUE(key.as_str() == "0" || key.as_str() == "1") << key.as_str();
        EXPECT_LE(share.as_float(), previous);
        previous = share.as_float();
        total += share.as_float();
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_EQ(ranking.entries().front().first, PyValue("0"));  // the stronger attribute
}

TEST_F(ForestTraining, AMissingClassIndexFailsAndLeavesTheStateFile) {
    testing_support::ScratchDir dir;
    const std::string modelfile = (dir.path() / "model.py").string();
    stxstate::STXModel before(stxstate::state_file_for(modelfile));
    before.set("accuracy", 0.5);
    before.save();
    // The file's text is kept so that the check after the failed build covers every byte of the
    // state, not just the accuracy.
    const std::string saved = testing_support::read_file(stxstate::state_file_for(modelfile));

    Table t = three_classes(4, 60, 0);
    // Merging class 1 into class 0 leaves two distinct labels whose largest is 2. XGBoost wants
    // labels below the number of classes, so training itself is what fails here, after the
    // capacities have been measured.
    for (Eigen::Index i = 0; i < t.rows(); ++i) t(i, 3) = t(i, 3) == 1 ? 0 : t(i, 3);  // labels 0 and 2
    CapacityService stub{[](const Table&) -> int64_t { return 5; },
                         [](const Table& a, const std::vector<double>&) { return Table(Table::Zero(a.rows(), a.cols() + 1)); }};
    log_->records.clear();
    EXPECT_EQ(run_xgboost(t, t, modelfile, stub), 1);
    EXPECT_EQ(testing_support::read_file(stxstate::state_file_for(modelfile)), saved);
    // The cause is logged at DEBUG with its details.
    bool cause = false;
    // The exception text is optional, so its presence is tested before it is searched.
    for (const auto& r : log_->records)
        cause = cause || (r.level == logging::DEBUG && r.exc_text && r.exc_text->find("XGBoostError") != std::string::npos);
    EXPECT_TRUE(cause);
}

// Memory running out while the forest is built is the run's, not a build
// that failed: a refused allocation passes on, and so does XGBoost's own
// error once memory ran out (its text hides the std::bad_alloc), as
// MemoryError. Before, both were a failed build.
TEST_F(ForestTraining, MemoryRunningOutIsNoFailedBuild) {
    if (!testing_support::kFailedAllocationsThrow) GTEST_SKIP() << testing_support::kNoFailedAllocations;
    testing_support::ScratchDir dir;
    const std::string modelfile = (dir.path() / "model.py").string();
    const Table t = three_classes(4, 60, 0);
    Table gap = t;  // labels 0 and 2: XGBoost refuses them
    for (Eigen::Index i = 0; i < gap.rows(); ++i) gap(i, 3) = gap(i, 3) == 1 ? 0 : gap(i, 3);
    const auto random = [](const Table& a, const std::vector<double>&) { return Table(Table::Zero(a.rows(), a.cols() + 1)); };
    // The throw comes from the capacity stub, before any XGBoost call, so this covers a refused
    // allocation that reaches run_xgboost as std::bad_alloc directly.
    const CapacityService refused{[](const Table&) -> int64_t { throw std::bad_alloc(); }, random};
    const CapacityService fine{[](const Table&) -> int64_t { return 5; }, random};

    EXPECT_THROW(run_xgboost(t, t, modelfile, refused), std::bad_alloc);
    // Must come before ran_out is created: the same tables and stub first give an ordinary
    // failure, answered with 1, and the later call differs from it only in the memory condition.
    EXPECT_EQ(run_xgboost(gap, gap, modelfile, fine), 1);  // its own failure
    testing_support::MemoryRanOut ran_out;
    EXPECT_THROW(run_xgboost(gap, gap, modelfile, fine), MemoryError);
}

// ---- the tool ----

class ForestTool : public testing_support::ToolFolderTest {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        ToolFolderTest::SetUp();
        logger_scope_.renew();
        log_ = std::make_shared<CapturedLog>();
        logging::root().add_handler(log_);
        // INFO leaves out the per-round lines. Tests that examine DEBUG messages, such as the
        // cause of a failed training, lower the level themselves before they build.
        logging::root().set_level(logging::INFO);
        write("train.csv", csv(three_classes(5, 120, 9)));
        write("val.csv", csv(three_classes(6, 45, 9)));
    }

    static std::string csv(const Table& t) {
        std::string text;
        for (Eigen::Index i = 0; i < t.rows(); ++i) {
            // py_repr writes the shortest text that reads back as the same double, so the tool
            // trains on exactly the generated values. No header row is written.
            for (Eigen::Index j = 0; j < t.cols(); ++j) text += (j ? "," : "") + py_repr(t(i, j));
            text += "\n";
        }
        return text;
    }
    ToolResult build(const std::string& train = "train.csv") {
        return tool("measured_xgboost", {P("model.py"), P(train), P("val.csv")});
    }
    std::shared_ptr<CapturedLog> log_;
};

TEST_F(ForestTool, BuildsTheForestPrintingNothing) {
    logging::root().set_level(logging::DEBUG);
    const ToolResult r = build();
    ASSERT_EQ(r.end, ToolResult::End::Returned) << r.error;
    EXPECT_EQ(out_.str(), "");
    const std::vector<std::string> info = log_->messages(logging::INFO);
    // Four lines precede the build, the build itself writes six, and the closing banner is the
    // eleventh. Hence index 10 for the banner and index 4 for the training accuracy.
    ASSERT_EQ(info.size(), 11u);
    const std::vector<std::string> own = {info[0], info[1], info[2], info[3], info[10]};
    EXPECT_EQ(own, (std::vector<std::string>{std::string(50, ' ') + "Starting Measured XGBoost.",
                                             "Starting " + program_name() + " on " + P("train.csv"),
                                             "Loading training file: " + P("train.csv") + ".",
                                             "Loading validation file: " + P("val.csv") + ".",
                                             std::string(50, ' ') + "Ending Measured XGBoost."}));
    EXPECT_TRUE(info[4].starts_with("Training Accuracy: ")) << info[4];
    // At DEBUG: the newline, the rules, the end of loading and one line a round.
    const std::string rule(100, '#');
    const std::vector<std::string> debug = log_->messages(logging::DEBUG);
    // Four opening lines and two closing rules make six, so more than six means that at least one
    // round was logged. It also keeps the iterator ranges below within the vector.
    ASSERT_GT(debug.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(debug.begin(), debug.begin() + 4),
              (std::vector<std::string>{"\n", rule, rule, "Done loading data files."}));
    EXPECT_EQ(std::vector<std::string>(debug.end() - 2, debug.end()), (std::vector<std::string>{rule, rule}));
    for (auto it = debug.begin() + 4; it != debug.end() - 2; ++it)
        EXPECT_TRUE(it->starts_with("[") && it->find("]\teval-merror:") != std::string::npos && it->ends_with("\n")) << *it;
    const stxstate::STXModel stx = state();
    EXPECT_EQ(stx["modeltype"], PyValue(stxstate::XGBMODEL));
    EXPECT_EQ(stx["n_classes"], PyValue(3));
    EXPECT_TRUE(stx["logits_dict"].as_str().starts_with("{0: np.array(["));
    EXPECT_EQ(stx["errors"], PyValue::list());

    // The model information read-out carries the record.
    ASSERT_EQ(tool("get_model_info", {P("model.stx")}).end, ToolResult::End::Returned);
    EXPECT_NE(out_.str().find("'model_cap': " + std::to_string(stx["MEC"].as_int())), std::string::npos);
    EXPECT_NE(out_.str().find("'yes_children_dict': '{0: np.array(["), std::string::npos) << out_.str();
}

TEST_F(ForestTool, FailuresRecordTrainingErrorAndKeepTheRest) {
    // Fills the state with an accuracy, a class count and an older error, so the checks at the end
    // can tell which fields a failed build keeps and which it resets.
    stxstate::STXModel before(P("model.stx"));
    before.set("accuracy", 0.5);
    before.set("n_classes", 7);
    before["errors"].append("earlier");
    before.save();

    // Labels 0 and 2: the training step fails, the tool returns.
    write("gap.csv", "1,1,0\n2,2,2\n3,1,0\n4,2,2\n5,1,0\n6,2,2\n");
    ToolResult r = build("gap.csv");
    EXPECT_EQ(r.end, ToolResult::End::Returned);
    EXPECT_TRUE(log_->has(std::string(50, ' ') + "Ending Measured XGBoost."));
    // A failure inside the training step is recorded without this message. The message belongs to
    // failures that the tool passes on, such as the missing file in the second half of the test.
    EXPECT_FALSE(log_->has("xgboost training_error"));

    // A missing training file: logged, recorded, passed on.
    log_->records.clear();
    r = build("absent.csv");
    EXPECT_EQ(r.end, ToolResult::End::Failed);
    EXPECT_TRUE(r.error.starts_with("FileNotFoundError")) << r.error;
    EXPECT_EQ(out_.str(), "");
    ASSERT_FALSE(log_->records.empty());
    const auto failure = std::find_if(log_->records.begin(), log_->records.end(),
                                      [](const auto& rec) { return rec.message == "xgboost training_error"; });
    ASSERT_NE(failure, log_->records.end());
    EXPECT_EQ(failure->level, logging::ERROR);
    EXPECT_NE(failure->exc_text.value_or("").find("FileNotFoundError"), std::string::npos);
    // The training file is read first, so its absence must stop the tool before it turns to the
    // validation file.
    EXPECT_FALSE(log_->has("Loading validation file: " + P("val.csv") + "."));

    const stxstate::STXModel stx = state();
    // Each build starts without the failures recorded before it.
    EXPECT_EQ(stx["errors"], PyValue::list({"training_error"}));
    EXPECT_EQ(stx["accuracy"], PyValue(0.5));
    EXPECT_EQ(stx["n_classes"], PyValue(7));
    EXPECT_EQ(stx["logits_dict"], PyValue(""));
}

// A build whose failure came once memory ran out ends the tool with the
// memory error, for the run to end on, the failure recorded all the same.
TEST_F(ForestTool, AFailureOnceMemoryRanOutEndsTheToolAsMemory) {
    if (!testing_support::kFailedAllocationsThrow) GTEST_SKIP() << testing_support::kNoFailedAllocations;
    write("gap.csv", "1,1,0\n2,2,2\n3,1,0\n4,2,2\n5,1,0\n6,2,2\n");
    // Declared outside the block so that the result outlives the simulated memory condition, which
    // ends with the block before the state is read back and checked.
    ToolResult r;
    {
        testing_support::MemoryRanOut ran_out;
        r = build("gap.csv");
    }
    EXPECT_EQ(r.end, ToolResult::End::Failed);
    EXPECT_TRUE(r.error.starts_with("MemoryError: ")) << r.error;
    EXPECT_EQ(state()["errors"], PyValue::list({"training_error"}));
}

// A validation table of another width than the training table, narrower or
// wider, fails the training step: recorded, with no accuracy.
TEST_F(ForestTool, AValidationTableOfAnotherWidthIsRefused) {
    logging::root().set_level(logging::DEBUG);
    const Table val = three_classes(6, 45, 9);
    // The training table has 3 attributes and a label. The narrower case keeps 2 attributes and
    // the wider one repeats attribute 0 as a fourth; the label stays last in both, so the
    // attribute count is the only thing wrong. The counts text gives the validation width first,
    // then the booster's.
    const struct {
        const char* name;
        Table table;
        std::string counts;
    } cases[] = {
        {"narrower", (Table(45, 3) << val.leftCols(2), val.col(3)).finished(), "(2 vs. 3)"},
        {"wider", (Table(45, 5) << val.leftCols(3), val.col(0), val.col(3)).finished(), "(4 vs. 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the state of the previous case, the val_accuracy of 0 and the single error
        // checked below must come from this run.
        fs::remove(P("model.stx"));
        log_->records.clear();
        write("other.csv", csv(c.table));
        const ToolResult r = tool("measured_xgboost", {P("model.py"), P("train.csv"), P("other.csv")});
        EXPECT_EQ(r.end, ToolResult::End::Returned) << r.error;
        EXPECT_EQ(out_.str(), "");
        const stxstate::STXModel stx = state();
        EXPECT_EQ(stx["errors"], PyValue::list({"training_error"}));
        EXPECT_EQ(stx["val_accuracy"], PyValue(0));
        const auto cause = std::find_if(log_->records.begin(), log_->records.end(),
                                        [](const auto& rec) { return rec.message == "Forest training failed"; });
        // Stops the test here if the message was not logged, since the lines below dereference the
        // iterator.
        ASSERT_NE(cause, log_->records.end());
        EXPECT_EQ(cause->level, logging::DEBUG);
        const std::string text = cause->exc_text.value_or("");
        EXPECT_NE(text.find("XGBoostError: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.counts + " : Number of columns does not match number of features in booster."),
                  std::string::npos)
            << text;
    }
}

TEST_F(ForestTool, FreshFoldersAndUsageErrors) {
    // A failed build in a folder without a state leaves a fresh one.
    write("gap.csv", "1,1,0\n2,2,2\n3,1,0\n4,2,2\n");
    EXPECT_EQ(build("gap.csv").end, ToolResult::End::Returned);
    const stxstate::STXModel fresh = state();
    EXPECT_EQ(fresh["errors"], PyValue::list({"training_error"}));
    EXPECT_EQ(fresh["modeltype"], PyValue());
    // The state left by the failed build is removed so that the check for a missing file in the
    // loop below says something about the usage error.
    fs::remove(P("model.stx"));

    // The tool takes exactly three words, so two and four are the nearest wrong counts. Both must
    // end with status 2 before the tool touches the state: no file appears and no training error
    // is logged.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{P("model.py"), P("train.csv")},
          std::vector<std::string>{P("model.py"), P("train.csv"), P("val.csv"), P("val.csv")}}) {
        const ToolResult r = tool("measured_xgboost", words);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(err_.str().find("usage: "), std::string::npos);
        EXPECT_FALSE(log_->has("xgboost training_error"));
        EXPECT_FALSE(fs::exists(P("model.stx")));
    }

    // A model path without a folder uses the current folder.
    const fs::path old = fs::current_path();
    fs::current_path(dir_.path());
    const ToolResult r = tool("measured_xgboost", {"model.py", "gap.csv", "val.csv"});
    // The current folder belongs to the whole process, so it is put back right after the call,
    // before the result is checked.
    fs::current_path(old);
    EXPECT_EQ(r.end, ToolResult::End::Returned);
    EXPECT_EQ(state()["errors"], PyValue::list({"training_error"}));
}

}  // namespace
}  // namespace vgf::measured_xgboost
