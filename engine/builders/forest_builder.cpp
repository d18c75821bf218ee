/*
 * Trains a multiclass XGBoost forest whose size comes from capacity measurements, and writes what
 * it learned into the model's state file. Control runs from run, which reads the two tables,
 * through run_xgboost, which turns build failures into a return code, to build_forest. There the
 * training table and a random table of the same class balance are measured, size_forest derives
 * the training settings from the two figures, and the fit stops early on validation error. The
 * tree dump is then parsed back into arrays, which go into the state as Python dict text. The last
 * column of each table is the label.
 */
#include "engine/builders/forest_builder.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/capacity/trained_capacity.h"
#include "engine/split/clean_file.h"
#include "engine/tool_state.h"
#include "frame/errors.h"
#include "frame/out_of_memory.h"
#include "pycompat/argparse.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf::measured_xgboost {

namespace {

const std::string kRule(100, '#');

// XGBoost indents deeper nodes with tabs, so they are dropped before the text up to the colon is
// read as the node id.
std::string without_tabs(const std::string& line) {
    std::string out;
    for (char c : line)
        if (c != '\t') out += c;
    return out;
}

// Throws instead of returning npos, so the parsers can add offsets to the result without checking
// it. A malformed dump line then fails with the missing text and the line in the message.
std::size_t find_or_fail(const std::string& text, const std::string& what, std::size_t from = 0) {
    const std::size_t at = text.find(what, from);
    if (at == std::string::npos) throw ValueError("substring not found: " + repr(PyValue(what)) + " in " + repr(PyValue(text)));
    return at;
}

// The text between two positions, empty when `end` comes first.
std::string slice(const std::string& text, std::size_t begin, std::size_t end) {
    // substr would throw for a begin past the end of the text, and a reversed range would wrap to
    // a huge length, so both give an empty string.
    if (begin >= end || begin >= text.size()) return "";
    return text.substr(begin, end - begin);
}

// The dump's lines, the line breaks dropped (no empty line after the last break).
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        // Steps over the line break. Blank lines inside the text are kept, and make_tree would
        // count one as a node line and fail to parse it.
        start = end + 1;
    }
    return lines;
}

// Must match the "booster[i]:" lines that build_forest puts before each tree, since these are the
// only marks of where a tree starts.
bool is_header(const std::string& line) { return line.find("booster") != std::string::npos; }

std::size_t node_index(int64_t id, std::size_t n_nodes) {
    // Ids are used directly as array positions, so a tree of 3 node lines accepts ids 0 to 2. The
    // negative test comes first because the cast would turn -1 into a huge number.
    if (id < 0 || static_cast<std::size_t>(id) >= n_nodes)
        throw ValueError("node id " + std::to_string(id) + " outside a tree of " + std::to_string(n_nodes) +
                         " node lines");
    return static_cast<std::size_t>(id);
}

std::string element_text(double v) { return py_repr(v); }
std::string element_text(int64_t v) { return std::to_string(v); }

// Writes Python source such as {0: np.array([0.5, 0.0]), 1: np.array([1.0])}. The separator
// depends on total_boosters and not on the size of the map: with 2 entries and a total of 3, the
// text also has a comma after the last entry.
template <class T>
std::string dict_text(const std::map<int64_t, std::vector<T>>& d, int64_t total_boosters) {
    std::string out = "{";
    int64_t position = 0;
    for (const auto& [booster, values] : d) {
        out += std::to_string(booster) + ": np.array([";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ", ";
            out += element_text(values[i]);
        }
        out += "])";
        if (position < total_boosters - 1) out += ", ";
        ++position;
    }
    return out + "}";
}

// Compares predicted class positions with the labels as numbers, so a label counts as correct only
// if it equals the class index exactly. There must be at least one prediction for each label.
double accuracy_of(const std::vector<int64_t>& predicted, const Vector& y) {
    if (y.size() == 0) throw ZeroDivisionError("division by zero");
    Eigen::Index correct = 0;
    for (Eigen::Index i = 0; i < y.size(); ++i)
        correct += static_cast<double>(predicted[static_cast<std::size_t>(i)]) == y(i);
    return static_cast<double>(correct) / static_cast<double>(y.size());
}

}  // namespace

logging::Logger& logger() { return logging::get_logger("measured_xgboost"); }

// ---- per-round evaluation log ----

std::string fmt_metric(const EvalEntry& value, bool show_stdv) {
    const char* name = value.name.c_str();
    // One value prints as name:0.25 and two as name:0.25+0.01, the second being the deviation,
    // which is dropped when show_stdv is false. Other counts throw.
    if (value.values.size() == 1) return cformat("%s:%g", name, value.values[0]);
    if (value.values.size() == 2) {
        if (show_stdv) return cformat("%s:%g+%g", name, value.values[0], value.values[1]);
        return cformat("%s:%g", name, value.values[0]);
    }
    throw ValueError("wrong metric value");
}

EvalCallback log_evaluation(int period, bool show_stdv) {
    return [period, show_stdv](const EvalEnv& env) {
        // A period of 0 turns the log off, and testing it here also keeps the modulo below from
        // dividing by zero.
        if (env.rank != 0 || env.evaluation_result_list.empty() || period == 0) return;
        const int i = env.iteration;
        // The last round is logged even when it is off the period: with period 10 and
        // end_iteration 25, rounds 0, 10, 20 and 24 pass.
        if (i % period != 0 && i + 1 != env.begin_iteration && i + 1 != env.end_iteration) return;
        std::string joined;
        const auto& entries = env.evaluation_result_list;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (k) joined += '\t';
            joined += fmt_metric(entries[k], show_stdv);
        }
        logger().debug("[" + std::to_string(i) + "]\t" + joined + "\n");
    };
}

// ---- forest record from the tree dump ----

BranchNode parse_branch(const std::string& raw) {
    // For "0:[f2<1.5] yes=1,no=2,missing=1" this gives id 0, feature 2, split value 1.5 and yes
    // child 1. The no child is not kept.
    const std::string line = without_tabs(raw);
    BranchNode node;
    node.id = py_int(line.substr(0, find_or_fail(line, ":")));
    // The 4 skips "yes=", so the slice starts at the child's number and runs to the first comma of
    // the line.
    const std::size_t yes = find_or_fail(line, "yes") + 4;
    node.yes_child = py_int(slice(line, yes, find_or_fail(line, ",")));
    const std::string condition = slice(line, find_or_fail(line, "f"), find_or_fail(line, "]"));
    const std::size_t less = find_or_fail(condition, "<");
    // The condition starts at the "f", here "f2<1.5", so position 1 is the first digit of the
    // feature number.
    node.split_feat = py_int(slice(condition, 1, less));
    node.split_val = py_float(condition.substr(less + 1));
    return node;
}

LeafNode parse_leaf(const std::string& raw) {
    const std::string line = without_tabs(raw);
    LeafNode leaf;
    leaf.id = py_int(line.substr(0, find_or_fail(line, ":")));
    // Everything after "leaf=" has to parse as one number, as in "3:leaf=0.25", so the dump must
    // carry no statistics behind the leaf value.
    leaf.value = py_float(line.substr(find_or_fail(line, "leaf=") + 5));
    return leaf;
}

TreeArrays make_tree(std::size_t line_index_start, const std::vector<std::string>& lines) {
    std::size_t end = line_index_start + 1;
    while (end < lines.size() && !is_header(lines[end])) ++end;
    // Counts the lines between this header and the next one or the end of the dump: a header at 0
    // and the next at 4 give 3 nodes.
    const std::size_t n = end - line_index_start - 1;
    TreeArrays t;
    // All four arrays have one slot per node and are filled by node id, because the dump's line
    // order need not follow the ids. Slots that do not apply keep their zero: leaves have no
    // split, branches no logit.
    t.split_vals.assign(n, 0.0);
    t.yes_children.assign(n, 0);
    t.split_feats.assign(n, 0);
    t.logits.assign(n, 0.0);
    for (std::size_t k = line_index_start + 1; k < end; ++k) {
        const std::string& line = lines[k];
        if (line.find("leaf") != std::string::npos) {
            ++t.n_leaves;
            const LeafNode leaf = parse_leaf(line);
            const std::size_t i = node_index(leaf.id, n);
            // A yes child of -1 marks the node as a leaf. Its split value and feature stay 0,
            // which would otherwise look like a real split on feature 0.
            t.yes_children[i] = -1;
            t.logits[i] = leaf.value;
        } else {
            const BranchNode b = parse_branch(line);
            const std::size_t i = node_index(b.id, n);
            t.split_vals[i] = b.split_val;
            t.split_feats[i] = b.split_feat;
            t.yes_children[i] = b.yes_child;
        }
    }
    return t;
}

std::string write_dict_on_one_line(const std::map<int64_t, std::vector<double>>& d, int64_t total_boosters) {
    return dict_text(d, total_boosters);
}

std::string write_dict_on_one_line(const std::map<int64_t, std::vector<int64_t>>& d, int64_t total_boosters) {
    return dict_text(d, total_boosters);
}

// Keeps only the first n_classes * max_iter trees, as XGBoost grows one tree per class in each
// round. With 3 classes and max_iter 4, a dump of 42 trees yields 12, and those grown after the
// chosen round are left out of the arrays and the leaf count.
ForestRecord forest_record(int64_t n_classes, int64_t max_iter, const std::string& dump) {
    const std::vector<std::string> lines = split_lines(dump);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (is_header(lines[i])) starts.push_back(i);
    const int64_t B = n_classes * max_iter;
    std::map<int64_t, std::vector<double>> split_vals, logits;
    std::map<int64_t, std::vector<int64_t>> yes_children, split_feats;
    ForestRecord r;
    for (std::size_t k = 0; k < starts.size() && static_cast<int64_t>(k) < B; ++k) {
        TreeArrays t = make_tree(starts[k], lines);
        r.total_leaves += t.n_leaves;
        const auto key = static_cast<int64_t>(k);
        split_vals[key] = std::move(t.split_vals);
        yes_children[key] = std::move(t.yes_children);
        split_feats[key] = std::move(t.split_feats);
        logits[key] = std::move(t.logits);
    }
    // Must come before the division and the logarithm below, which have no meaningful result for
    // zero trees.
    if (B == 0) throw ZeroDivisionError("division by zero");
    r.n_boosters = B;
    // Average leaves per tree times log2 of the number of trees. For 48 leaves in 12 trees this is
    // 4 * 3.585 = 14.34, stored as 14. A single tree gives 0, since log2(1) is 0.
    const double mec = (static_cast<double>(r.total_leaves) / static_cast<double>(B)) * std::log2(static_cast<double>(B));
    r.MEC = static_cast<int64_t>(std::trunc(mec));
    r.split_vals_dict = write_dict_on_one_line(split_vals, B);
    r.split_feats_dict = write_dict_on_one_line(split_feats, B);
    r.yes_children_dict = write_dict_on_one_line(yes_children, B);
    r.logits_dict = write_dict_on_one_line(logits, B);
    return r;
}

void update_stxstate(stxstate::STXModel& stx, int64_t max_iter, const std::string& string_xgboost_model) {
    // Reads n_classes back from the state, so the caller must have set it there first.
    const ForestRecord r = forest_record(stx["n_classes"].as_int(), max_iter, string_xgboost_model);
    stx.set("n_boosters", r.n_boosters);
    stx.set("MEC", r.MEC);
    stx.set("split_vals_dict", r.split_vals_dict);
    stx.set("split_feats_dict", r.split_feats_dict);
    stx.set("yes_children_dict", r.yes_children_dict);
    stx.set("logits_dict", r.logits_dict);
    // build_forest sets its own values without saving and relies on this call to do it, so the
    // update has to stay its last step on the state.
    stx.save();
}

// ---- sizing and training ----

CapacityService data_meter() {
    return {[](const Table& arr) { return capacity::measure_for_RF(arr).true_MEC; },
            [](const Table& arr, const std::vector<double>& balance) {
                return capacity::generate_random_data_of_same_classbalance(arr, balance);
            }};
}

// Worked through for 1000 rows, 2 classes, MEC 100 and random MEC 400: the ratios are 10 and 2.5,
// raw_risk is 0.25, RF_risk 25.0, n_estimators 200, max_depth 4 and learning_rate 0.75. The row
// count cancels out of raw_risk, which equals MEC / MEC_rf_random_data.
Sizing size_forest(Eigen::Index rows, int64_t n_classes, double MEC, double MEC_rf_random_data) {
    Sizing s;
    s.n_classes = n_classes;
    s.MEC = MEC;
    s.MEC_rf_random_data = MEC_rf_random_data;
    s.gen_ratio_rf = static_cast<double>(rows) / MEC;
    s.random_ratio = static_cast<double>(rows) / MEC_rf_random_data;
    s.raw_risk = s.random_ratio / s.gen_ratio_rf;
    s.RF_risk = py_round(s.raw_risk * 100.0, 2);
    s.n_estimators = 100 * n_classes;
    // Natural logarithm, rounded up: MEC 100 with 2 classes gives ln 50 = 3.91, so 4. Small
    // capacities are lifted to a depth of 2.
    s.max_depth = std::max(static_cast<int64_t>(std::ceil(std::log(MEC / static_cast<double>(n_classes)))), int64_t{2});
    // A higher risk means smaller steps. The floor of 0.02 applies from a risk of 98 upwards and
    // keeps the rate positive when the risk passes 100.
    s.learning_rate = std::max(1.0 - s.RF_risk / 100.0, 0.02);
    s.n_early_stopping_rounds = 10;
    return s;
}

// Counts exact double values, so 1.0 and 1.5 are two classes here, while class_balance truncates
// both to class 1.
int64_t distinct_count(const Vector& y) {
    return static_cast<int64_t>(std::set<double>(y.data(), y.data() + y.size()).size());
}

// Shares are indexed by label, and unused labels below the highest get 0: labels 0, 0, 2, 1 give
// 0.5, 0.25, 0.25, and labels 0, 2 give 0.5, 0, 0.5. No rows give an empty list.
std::vector<double> class_balance(const Vector& y) {
    std::vector<int64_t> counts;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double t = std::trunc(y(i));
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too. The check has to precede the cast, which is undefined for values that do not fit.
        if (!(t >= 0.0 && t < 2147483648.0)) throw ValueError("'list' argument must have no negative elements");
        const auto k = static_cast<std::size_t>(t);
        if (k >= counts.size()) counts.resize(k + 1, 0);
        ++counts[k];
    }
    std::vector<double> balance;
    for (int64_t c : counts) balance.push_back(static_cast<double>(c) / static_cast<double>(y.size()));
    return balance;
}

Fit fit_xgb_model_standard(const Table& X_train, const Vector& y_train, const Table& X_val, const Vector& y_val,
                           int n_early_stopping_rounds, int64_t n_estimators, int64_t max_depth,
                           double learning_rate, const EvalCallback& callback) {
    xgb::DMatrix train(X_train, y_train);
    xgb::DMatrix val(X_val, y_val);
    const int64_t num_class = distinct_count(y_train);
    xgb::Booster booster({&train, &val});
    booster.set_threads(xgb::forest_threads(X_train.rows(), X_train.cols(), xgb::forest_cores()));
    booster.set_param("verbosity", "0");
    booster.set_param("objective", "multi:softprob");
    booster.set_param("num_class", std::to_string(num_class));
    booster.set_param("max_depth", std::to_string(max_depth));
    // py_repr writes the double in full, where std::to_string would cut it to six decimals.
    booster.set_param("eta", py_repr(learning_rate));
    booster.set_param("eval_metric", "merror");
    booster.set_param("seed", "0");

    const std::vector<std::pair<std::string, const xgb::DMatrix*>> evals = {{"eval", &val}};
    const int end = static_cast<int>(n_estimators);
    int rounds = 0;
    // -1 means that no round has been scored yet, so the first round becomes the best whatever its
    // error is.
    int best_iteration = -1;
    double best_score = 0.0;
    int rounds_without_gain = 0;
    for (int i = 0; i < end; ++i) {
        booster.update_one_iter(i, train);
        rounds = i + 1;
        EvalEnv env;
        env.iteration = i;
        env.begin_iteration = 0;
        env.end_iteration = end;
        const std::vector<xgb::EvalResult> results = booster.eval_one_iter(i, evals);
        for (const xgb::EvalResult& r : results) env.evaluation_result_list.push_back({r.name, {r.value}});
        // Runs before the stopping test, so the round that ends the training is logged as well.
        if (callback) callback(env);
        if (results.empty()) throw ValueError("Must have at least 1 validation dataset for early stopping.");
        // The last set's last metric decides; only a strictly lower error counts.
        const double score = results.back().value;
        if (best_iteration < 0 || score < best_score) {
            best_score = score;
            best_iteration = i;
            rounds_without_gain = 0;
        } else {
            ++rounds_without_gain;
        }
        // With a limit of 10, a best error in round 3 that rounds 4 to 13 do not beat ends the
        // loop at i = 13, leaving best_iteration 3 and rounds 14. Equal errors count as no gain.
        if (rounds_without_gain >= n_early_stopping_rounds) break;
    }
    if (best_iteration < 0) best_iteration = rounds - 1;
    // The booster still holds the trees grown after the best round, so predictions need a round
    // limit to leave them out. The matrices are handed over with it because build_forest predicts
    // on them again.
    return {std::move(booster), std::move(train), std::move(val), best_iteration, rounds};
}

std::vector<int64_t> predicted_classes(const Table& probabilities) {
    std::vector<int64_t> out(static_cast<std::size_t>(probabilities.rows()));
    for (Eigen::Index i = 0; i < probabilities.rows(); ++i) {
        Eigen::Index best = 0;
        // Starts at class 1 and needs a strictly higher probability, so ties go to the lower
        // class: 0.4, 0.4, 0.2 gives class 0.
        for (Eigen::Index c = 1; c < probabilities.cols(); ++c)
            if (probabilities(i, c) > probabilities(i, best)) best = c;
        out[static_cast<std::size_t>(i)] = best;
    }
    return out;
}

std::vector<std::pair<std::string, double>> importance_ranking(std::vector<std::pair<std::string, double>> gains) {
    // Sorting upwards and then reversing puts equal gains in reverse input order, which a plain
    // descending stable sort would not. Gains f0 2, f1 6, f2 2 come out as 1, 2, 0 with shares
    // 0.6, 0.2, 0.2.
    std::stable_sort(gains.begin(), gains.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::reverse(gains.begin(), gains.end());
    double total = 0.0;
    for (const auto& [name, gain] : gains) total += gain;
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [name, gain] : gains) {
        std::string key;
        for (char c : name)
            if (c != 'f') key += c;
        out.emplace_back(key, gain / total);
    }
    return out;
}

Result build_forest(const Table& trainarr, const Table& valarr, const Options& options) {
    // The label is taken from the last column, so a table without columns has to be refused before
    // cols() - 1 is used.
    if (trainarr.cols() < 1 || valarr.cols() < 1) throw IndexError("index -1 is out of bounds for axis 1 with size 0");
    // XGBoost refuses a wider validation table in training but reads a narrower
    // one as missing values; both are refused here, before any measuring.
    if (valarr.cols() != trainarr.cols())
        throw xgb::XGBoostError("Check failed: validation columns == training columns (" +
                                std::to_string(valarr.cols() - 1) + " vs. " + std::to_string(trainarr.cols() - 1) +
                                ") : Number of columns does not match number of features in booster.");
    const Table X_train = trainarr.leftCols(trainarr.cols() - 1);
    const Vector y_train = trainarr.col(trainarr.cols() - 1);
    const Table X_val = valarr.leftCols(valarr.cols() - 1);
    const Vector y_val = valarr.col(valarr.cols() - 1);
    const Eigen::Index rows = trainarr.rows();

    const int64_t n_classes = distinct_count(y_train);
    const std::vector<double> classbalance = class_balance(y_train);
    const auto MEC = static_cast<double>(options.capacity.measure_for_RF(trainarr));
    // The random table has the same class shares as the real one, so the capacity it needs shows
    // what memorising unrelated labels would take. size_forest compares the two figures to get the
    // risk.
    const Table random_data = options.capacity.generate_random_data_of_same_classbalance(trainarr, classbalance);
    const auto MEC_rf_random_data = static_cast<double>(options.capacity.measure_for_RF(random_data));

    Result res;
    res.sizing = size_forest(rows, n_classes, MEC, MEC_rf_random_data);
    res.sizing.classbalance = classbalance;
    const Sizing& s = res.sizing;

    Fit fit = fit_xgb_model_standard(X_train, y_train, X_val, y_val, s.n_early_stopping_rounds, s.n_estimators,
                                     s.max_depth, s.learning_rate, log_evaluation(1, true));
    // The limit taken from the best round is used for the predictions, the logged tree limit and
    // the stored arrays, so the accuracies describe the same forest that is recorded.
    res.max_iter = fit.best_ntree_limit();
    res.rounds = fit.rounds;
    const std::vector<std::string> trees = fit.booster.dump_trees();
    // Adds the header lines that forest_record splits on. Each tree's text must end with a line
    // break, or the next header would join its last node line and that node would be lost.
    for (std::size_t i = 0; i < trees.size(); ++i) res.dump += "booster[" + std::to_string(i) + "]:\n" + trees[i];

    const auto limit = static_cast<int>(res.max_iter);
    const std::vector<int64_t> val_predictions = predicted_classes(fit.booster.predict(fit.val, limit));
    res.train_predictions = predicted_classes(fit.booster.predict(fit.train, limit));
    // Throws for a validation table without rows, which ends the build before the state is opened.
    res.val_accuracy = accuracy_of(val_predictions, y_val);
    res.accuracy = accuracy_of(res.train_predictions, y_train);

    auto& log = logger();
    log.info("Training Accuracy: " + py_repr(res.accuracy));
    log.info("Validation Accuracy: " + py_repr(res.val_accuracy));
    log.info("Max Tree Depth Allowed: " + std::to_string(s.max_depth));
    log.info("Max Ensemble Size Allowed: " + std::to_string(s.n_estimators));
    log.info("Learning Rate: " + py_repr(s.learning_rate));
    log.info("Actual Best Tree Limit: " + std::to_string(res.max_iter));

    // Opened only after training and scoring, so a build that throws earlier leaves the values
    // below unset.
    stxstate::STXModel stx = engine::open_state(stxstate::state_file_for(options.modelfile));
    stx.setModel(options.modelfile, stxstate::XGBMODEL);
    stx.set("n_classes", n_classes);
    // The number of feature columns, without the label.
    stx.set("n_components", static_cast<int64_t>(trainarr.cols() - 1));
    stx.set("target_acc", 1.0);
    stx.set("accuracy", res.accuracy);
    stx.set("val_accuracy", res.val_accuracy);

    res.ranking = importance_ranking(fit.booster.feature_scores("gain"));
    PyValue ranking = PyValue::dict();
    for (const auto& [key, share] : res.ranking) ranking.set(key, share);
    stx.set("RF_importance_ranking", std::move(ranking));

    update_stxstate(stx, res.max_iter, res.dump);
    return res;
}

int run_xgboost(const Table& trainarr, const Table& valarr, const std::string& MODELFILE,
                const CapacityService& capacity) {
    try {
        // The returned Result is dropped, so callers of this function see only the code, the log
        // and the saved state.
        build_forest(trainarr, valarr, {MODELFILE, capacity});
        return 0;
    } catch (const ControlException&) {
        // Control exceptions pass through and must be caught ahead of the general handler, so that
        // they are not reported as a failed build.
        throw;
    } catch (const std::exception& e) {
        // Memory running out is the run's, not a build that failed.
        out_of_memory::rethrow_if_memory();
        // Logged at DEBUG only. The caller learns of the failure from the return value 1, and run
        // records it.
        logger().log_exception(logging::DEBUG, "Forest training failed", e);
        return 1;
    }
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    // Seeds the shared generator before any other work, so draws from it start from the same point
    // in every run.
    np_random().seed(0);
    auto& log = logger();
    std::string modelfile;
    int err_encountered = 0;
    try {
        argparse::ArgumentParser parser(
            {.prog = program_base_name(),
             .description = "XGBoost(Uses GPU and writes out as a txt file and a .xgb file thats loadable in XGBoost)\""});
        engine::add_model_file_arguments(parser);
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        modelfile = a.get_str("MODELFILE");
        // Errors recorded by an earlier run are cleared before the tables are read, so that what
        // is recorded afterwards belongs to this run.
        engine::clear_training_errors(stxstate::state_file_for(modelfile));
        const std::string& trainingfile = a.get_str("TRAININGFILE");
        const std::string& valfile = a.get_str("VALFILE");

        log.debug("\n");
        log.debug(kRule);
        log.info(std::string(50, ' ') + "Starting Measured XGBoost.");
        log.debug(kRule);
        log.info("Starting " + program_name() + " on " + trainingfile);
        log.info("Loading training file: " + trainingfile + ".");
        const Table trainarr = split_trainval::read_table(trainingfile);
        log.info("Loading validation file: " + valfile + ".");
        const Table valarr = split_trainval::read_table(valfile);
        log.debug("Done loading data files.");

        // A failed build comes back as 1 and does not throw, so the closing lines below are logged
        // in that case too.
        err_encountered = run_xgboost(trainarr, valarr, modelfile);

        log.debug(kRule);
        log.info(std::string(50, ' ') + "Ending Measured XGBoost.");
        log.debug(kRule);
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        log.log_exception(logging::ERROR, "xgboost training_error", e);
        // Reached by errors outside the build, such as a table that cannot be read, and by memory
        // errors passed on by run_xgboost. They are recorded and thrown on to the caller.
        engine::record_training_error(stxstate::state_file_for(modelfile));
        throw;
    }
    // A failed build is recorded here, but run still returns normally, so the caller has to look
    // at the recorded error to notice it.
    if (err_encountered == 1) engine::record_training_error(stxstate::state_file_for(modelfile));
}

}  // namespace vgf::measured_xgboost
