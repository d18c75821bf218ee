// The forest builder tool `measured_xgboost`: sizes a boosted tree ensemble
// from the capacity of the training table and of random data of the same class
// balance, trains it under early stopping, and records its trees in the
// experiment state as the forest record the predictor evaluates.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/builders/xgboost_handles.h"
#include "frame/table.h"
#include "frame/tool.h"
#include "pycompat/logging.h"
#include "state/stxstate.h"

namespace vgf::measured_xgboost {

// The unit's logger, "measured_xgboost".
logging::Logger& logger();

// ---- per-round evaluation log ----

// One evaluation entry of a round: a name and one value (a pair), a mean and
// its deviation (a triple), or any other count of values (an error when formatted).
struct EvalEntry {
    std::string name;
    std::vector<double> values;
};

// What the training loop hands the callback after each round.
struct EvalEnv {
    int rank = 0;
    std::vector<EvalEntry> evaluation_result_list;
    int iteration = 0;
    int begin_iteration = 0;
    int end_iteration = 0;
};

using EvalCallback = std::function<void(const EvalEnv&)>;

// "name:%g", or "name:%g+%g" for a triple with `show_stdv`. ValueError "wrong
// metric value" for an entry that is neither a pair nor a triple.
std::string fmt_metric(const EvalEntry& value, bool show_stdv = true);

// A callback that logs "[i]\t<entries joined by tabs>\n" at DEBUG on logger()
// for rank 0, every `period`-th round and the first and last rounds of the
// call. A period of 0 never logs.
EvalCallback log_evaluation(int period = 1, bool show_stdv = true);

// ---- forest record from the tree dump ----

struct TreeArrays {
    std::vector<double> split_vals;
    std::vector<int64_t> yes_children;
    std::vector<int64_t> split_feats;
    std::vector<double> logits;
    int64_t n_leaves = 0;
};

struct BranchNode {
    int64_t id = 0;
    double split_val = 0.0;
    int64_t yes_child = 0;
    int64_t split_feat = 0;
};

struct LeafNode {
    int64_t id = 0;
    double value = 0.0;
};

// A branch line "id:[f<feat><<value>] yes=..,no=..,missing=..", tabs ignored.
BranchNode parse_branch(const std::string& line);
// A leaf line "id:leaf=<value>", tabs ignored.
LeafNode parse_leaf(const std::string& line);

// The tree whose header line is lines[line_index_start]: its node lines run to
// the next line holding "booster" or the end. ValueError for a line that does
// not read or a node id outside 0 .. node lines - 1.
TreeArrays make_tree(std::size_t line_index_start, const std::vector<std::string>& lines);

// "{0: np.array([...]), 1: np.array([...])}": the separator ", " follows each
// entry whose position is below total_boosters - 1.
std::string write_dict_on_one_line(const std::map<int64_t, std::vector<double>>& d, int64_t total_boosters);
std::string write_dict_on_one_line(const std::map<int64_t, std::vector<int64_t>>& d, int64_t total_boosters);

struct ForestRecord {
    int64_t n_boosters = 0;
    int64_t MEC = 0;
    int64_t total_leaves = 0;
    std::string split_vals_dict;
    std::string split_feats_dict;
    std::string yes_children_dict;
    std::string logits_dict;
};

// The record of the first n_classes * max_iter trees of `dump`.
ForestRecord forest_record(int64_t n_classes, int64_t max_iter, const std::string& dump);

// Sets the six record fields of `stx` from the dump (its n_classes set
// before) and saves it.
void update_stxstate(stxstate::STXModel& stx, int64_t max_iter, const std::string& string_xgboost_model);

// ---- sizing and training ----

// Where the capacity figures come from (the data meter's by default).
struct CapacityService {
    std::function<int64_t(const Table&)> measure_for_RF;
    std::function<Table(const Table&, const std::vector<double>&)> generate_random_data_of_same_classbalance;
};
CapacityService data_meter();

struct Sizing {
    int64_t n_classes = 0;
    std::vector<double> classbalance;
    double MEC = 0.0;
    double MEC_rf_random_data = 0.0;
    double gen_ratio_rf = 0.0;
    double random_ratio = 0.0;
    double raw_risk = 0.0;
    double RF_risk = 0.0;  // percent, two decimals
    int64_t n_estimators = 0;
    int64_t max_depth = 0;
    double learning_rate = 0.0;
    int n_early_stopping_rounds = 10;
};

// The ensemble's bounds from the row count, class count and the two capacities.
Sizing size_forest(Eigen::Index rows, int64_t n_classes, double MEC, double MEC_rf_random_data);

// Distinct values of the label column, and the share of each class index from
// 0 to the largest label. ValueError for a label that is negative or not a number.
int64_t distinct_count(const Vector& y);
std::vector<double> class_balance(const Vector& y);

struct Fit {
    xgb::Booster booster;
    xgb::DMatrix train;
    xgb::DMatrix val;
    int best_iteration = 0;
    int rounds = 0;  // rounds trained, early stopping included
    int64_t best_ntree_limit() const { return best_iteration + 1; }
};

// Trains "multi:softprob" with the validation matrix as the one evaluation set
// "eval", stopping after `n_early_stopping_rounds` rounds without a lower
// error; `callback` sees each round's results.
Fit fit_xgb_model_standard(const Table& X_train, const Vector& y_train, const Table& X_val, const Vector& y_val,
                           int n_early_stopping_rounds, int64_t n_estimators, int64_t max_depth,
                           double learning_rate, const EvalCallback& callback);

// The index of the largest probability of each row, the lowest on ties.
std::vector<int64_t> predicted_classes(const Table& probabilities);

// (column index as text, share of the total gain) in descending order of gain,
// equal gains in the reverse of the listing order; the names' "f"s removed.
std::vector<std::pair<std::string, double>> importance_ranking(
    std::vector<std::pair<std::string, double>> gains);

struct Options {
    std::string modelfile;
    CapacityService capacity = data_meter();
};

struct Result {
    Sizing sizing;
    int64_t max_iter = 0;
    int rounds = 0;
    double accuracy = 0.0;
    double val_accuracy = 0.0;
    std::vector<std::pair<std::string, double>> ranking;  // column index as text, share of gain
    std::string dump;                                     // every tree trained, with header lines
    std::vector<int64_t> train_predictions;               // with the best tree limit
};

// Measures, sizes, trains, scores, records everything in the state of the
// model file's folder and saves it. Throws on any failure (the state file is
// then untouched).
Result build_forest(const Table& trainarr, const Table& valarr, const Options& options);

// build_forest that answers 0 when the state was saved with the forest and 1
// when anything failed (its cause logged at DEBUG).
int run_xgboost(const Table& trainarr, const Table& valarr, const std::string& MODELFILE,
                const CapacityService& capacity = data_meter());

// The engine tool (register as "measured_xgboost"): MODELFILE TRAININGFILE
// VALFILE. Prints nothing; a failed build appends "training_error" to the
// state's errors, and a failure to read the files is passed on after that.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::measured_xgboost
