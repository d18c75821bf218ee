/*
 * Ranks attribute columns greedily and writes out what the ranking selected. A step measures the
 * remaining columns together with those already chosen, picks a winner and tests whether it may
 * stay; the thresholds and column lists travel from step to step in a state object that is moved
 * in and returned. The outer loop measures the resulting set again and records its progress. The
 * tool around it reads the table, runs the ranking, then prints the document, replaces the
 * selected-data file and saves the state, in that order, so a failure keeps the later outputs from
 * appearing.
 */
#include "engine/split/attribute_rank.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/split/clean_file.h"
#include "engine/split/stratified.h"
#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pystats.h"
#include "pycompat/pytext.h"
#include "state/stxstate.h"

namespace vgf::attribute_select {

namespace pos = capacity::pos;

namespace {

logging::Logger& log() { return logging::root(); }

// Keeps the order of the parts and any duplicates; callers that need table order sort the result
// themselves.
Columns joined(std::initializer_list<const Columns*> parts) {
    Columns out;
    for (const Columns* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

bool holds(const Columns& columns, int64_t c) {
    return std::find(columns.begin(), columns.end(), c) != columns.end();
}

int64_t size_of(const Columns& columns) { return static_cast<int64_t>(columns.size()); }

// The range test covers negative indices as well, since the cast to an unsigned index below would
// turn -1 into a huge offset.
double entry(const std::vector<double>& values, int64_t j) {
    if (j < 0 || j >= static_cast<int64_t>(values.size()))
        throw IndexError("list index out of range");
    return values[static_cast<std::size_t>(j)];
}

bool single_valued(const Table& arr, Eigen::Index col) {
    // Distinct values as the numeric library counts them: every NaN is its own value.
    std::set<double> seen;
    int nans = 0;
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        const double v = arr(i, col);
        if (std::isnan(v))
            ++nans;
        else
            seen.insert(v);
        // Two distinct values settle the answer, so a varied column is left after a few rows
        // instead of being read to the end. A number and a NaN also make two, as do two NaNs.
        if (seen.size() + nans > 1) return false;
    }
    // Not simply true: a table without rows leaves both counts at 0 and gives false.
    return seen.size() + nans == 1;
}

}  // namespace

CapacityResult measure_capacity(Table& arr, int64_t n_classes, const Columns& collist) {
    capacity::CapacityOptions options;
    options.collist = std::vector<Eigen::Index>(collist.begin(), collist.end());
    return capacity::multiclasscapreq_np_fast(arr, n_classes, options);
}

// ---- coincidence risk and predicted test accuracy ----

double predict_test_acc(const CapacityResult& result, int64_t optimize_class) {
    if (optimize_class < 0) {
        const double train_acc = result.number(pos::accuracy);
        const double MEC = result.number(pos::changes);
        // Rows that can be classified correctly at best. With accuracy 0.9, 5 parameters, 100 rows
        // and 10 collisions this is 90, and the prediction is 0.9 * (1 - 5 / 90) = 0.85.
        const double ncorrect =
            result.number(pos::numpoints) - result.number(pos::non_majority_collisions);
        // Floating division would quietly give an infinity or NaN here, which would then take part
        // in the candidate comparisons. The per-class branch needs no such test because its
        // divisor is raised to at least 1.
        if (ncorrect == 0.0) throw ZeroDivisionError("float division by zero");
        return train_acc * (1.0 - MEC / ncorrect);
    }
    const double train_tpr = entry(result.reals(pos::TPR_per_class), optimize_class);
    const double class_specific_MEC =
        std::max(entry(result.reals(pos::param_count_per_class), optimize_class), 1.0);
    const double ncorrect_for_class =
        std::max(entry(result.reals(pos::num_corrects_per_class), optimize_class), 1.0);
    return train_tpr * (1.0 - class_specific_MEC / ncorrect_for_class);
}

double attrselect_overfitrisk(double numattr, double numinstances, double numselectedattr,
                              double n_classes, double accuracy) {
    // Must come before the reciprocal below, which would otherwise become infinite and reach the
    // distribution function as a probability.
    if (n_classes == 0.0) throw ZeroDivisionError("float division by zero");
    const double P_guess = 1.0 / n_classes;
    // Cut to whole successes only inside the distribution function.
    const double x = accuracy * numinstances;
    // For 10 columns, 100 rows, 2 classes and accuracy 0.6, x is 60 and the tail about 0.0176.
    // Choosing 1 column multiplies it by 10 to 0.176; choosing 3 multiplies it by 120 to about
    // 2.11, so the result is not a probability once it passes 1.
    const double tail = pystats::binom_tail(x, numinstances, P_guess);
    return tail * pystats::comb(numattr, numselectedattr);
}

double risk_overfit(const CapacityResult& results, int64_t selected_attrs) {
    return attrselect_overfitrisk(results.number(pos::numfeats), results.number(pos::numpoints),
                                  static_cast<double>(selected_attrs),
                                  results.number(pos::numclasses), results.number(pos::accuracy));
}

// ---- greedy ranking ----

bool is_valid_candidate(const CapacityResult& result, std::optional<double> gen_to_beat,
                        bool optimize_test_accuracy) {
    // The generalisation bar filters only when one is set and the ranking does not go by predicted
    // test accuracy; otherwise any measured column may compete.
    return !gen_to_beat || result.number(pos::G_clustering) > *gen_to_beat ||
           optimize_test_accuracy;
}

bool is_best_candidate(const Candidate& candidate, const Candidate& best, bool favor_gen,
                       bool optimize_test_accuracy, int64_t optimize_class) {
    // The first valid candidate is taken without a comparison, and this test also protects the
    // dereference of best.result below.
    if (!best.result) return true;
    const CapacityResult& r = *candidate.result;
    const CapacityResult& b = *best.result;
    if (optimize_test_accuracy)
        return predict_test_acc(r, optimize_class) > predict_test_acc(b, optimize_class);
    const double r_gen = r.number(pos::G_clustering), b_gen = b.number(pos::G_clustering);
    const double r_acc = r.number(pos::accuracy), b_acc = b.number(pos::accuracy);
    // The two modes use the same pair of values in opposite priority: here generalisation decides
    // and accuracy breaks an exact tie, below accuracy decides and generalisation breaks it. A
    // full tie is false in both, which leaves the earlier column in place.
    if (favor_gen) return r_gen > b_gen || (r_gen == b_gen && r_acc > b_acc);
    return r_acc > b_acc || (r_gen > b_gen && r_acc == b_acc);
}

Continuation continue_criterion(double risk_to_beat, double accuracy_to_beat,
                                const CapacityResult& result, int64_t n_columns,
                                bool dont_consider_risk, bool optimize_test_accuracy,
                                int64_t optimize_class) {
    const double coincidence_risk = risk_overfit(result, n_columns);
    log().info("Spurious risk: " + py_repr(py_round(coincidence_risk * 100.0, 5)) + "%");

    if (optimize_test_accuracy) {
        const double test_acc = predict_test_acc(result, optimize_class);
        bool cont = test_acc > accuracy_to_beat;
        // The coincidence test comes after the accuracy test so that it can overrule a gain: from
        // 0.9 on the step fails however much better the prediction is.
        if (coincidence_risk >= 0.9) {
            log().info(
                "Correlations too spurious, not adding most recent attribute... exiting "
                "algorithm.");
            cont = false;
        }
        // The clustering risk plays no part in this mode, so 0.0 is handed on as the next risk to
        // beat; this branch does not read it back.
        return {0.0, test_acc, cont};
    }

    // Replaces the caller's threshold by the starting value of a ranking, so the risk no longer
    // has to fall from step to step and the accuracy has to rise strictly instead.
    if (dont_consider_risk) risk_to_beat = 200.0;
    const double risk = result.number(pos::risk_clustering);
    const double accuracy = result.number(pos::accuracy);
    bool cont = false;
    // With a falling risk an equal accuracy is enough: from risk 50 and accuracy 0.6, a result of
    // 40 and 0.6 goes on. When risk is not considered the same result stops, because a tie in
    // accuracy is then no progress.
    if (risk < risk_to_beat)
        cont = dont_consider_risk ? accuracy > accuracy_to_beat : accuracy >= accuracy_to_beat;
    // An unchanged risk is accepted only together with a real gain in accuracy; a risk above the
    // threshold has no way to pass.
    if (accuracy > accuracy_to_beat && risk == risk_to_beat) cont = true;
    // Last on purpose, so that it cancels a yes from either test above.
    if (coincidence_risk >= 0.9) cont = false;
    // The measured values are returned whether or not the step passed, and the caller stores them
    // as the new thresholds in both cases.
    return {risk, accuracy, cont};
}

GrowthState grow_min_col_list(GrowthState state, Table& data_arr, int64_t n_classes, int64_t k,
                              const RankOptions& options) {
    const Columns& keep = options.idxs_to_keep;
    // These references point into the by-value parameter, so changes made through them are part of
    // the state that is returned.
    Columns& chosen = state.min_cap_col_idx_list;
    Columns& increase = state.increase_risk_idxs;

    Candidate best;
    log().info("");
    log().info("Chosen columns thus far: " + list_repr(joined({&chosen, &increase, &keep})));

    const int64_t num_attr = data_arr.cols() - 1;
    for (int64_t c = 0; c < num_attr; ++c) {
        // Kept columns are skipped through already_tried, where the ranking puts them beforehand.
        // A candidate that merely loses a step is not marked anywhere and is measured again in the
        // next one, with the larger set.
        if (holds(chosen, c) || holds(increase, c) || holds(state.already_tried, c)) continue;
        Columns collist = chosen;
        collist.push_back(c);
        collist.insert(collist.end(), keep.begin(), keep.end());
        Candidate candidate{options.measure(data_arr, n_classes, collist), c};
        // The logged score is the predicted test accuracy even when another measure decides the
        // step. Tables of 100 or more columns skip both the line and its computation.
        if (data_arr.cols() < 100)
            log().info("Candidate " + std::to_string(c) + " score: " +
                       py_repr(predict_test_acc(*candidate.result, options.optimize_class)));
        if (is_valid_candidate(*candidate.result, options.gen_to_beat,
                               options.optimize_test_accuracy) &&
            is_best_candidate(candidate, best, !options.gen_to_beat.has_value(),
                              options.optimize_test_accuracy, options.optimize_class))
            best = std::move(candidate);
    }

    // No candidate was left or none cleared the bar. Lists and thresholds stay as they are, so
    // calling again with the same state is harmless and ends here again.
    if (!best.result) {
        state.stop = true;
        return state;
    }

    const int64_t m = best.column;
    Continuation next = continue_criterion(
        state.risk_to_beat, state.accuracy_to_beat, *best.result, size_of(chosen) + 1,
        options.gen_to_beat.has_value(), options.optimize_test_accuracy, options.optimize_class);
    // Keeps the chosen columns fewer than the rows: with 2 rows the second column gives 1 + 1 >= 2
    // and fails, whatever the test above said.
    if (size_of(chosen) + 1 >= data_arr.rows()) next.cont = false;

    // A winner that fails the test is chosen anyway, set aside or dropped. Setting it aside
    // matters for k != 0, where more steps may follow: without it the same column could win and
    // fail again. For k = 0 the failure ends the ranking, so nothing has to be remembered.
    if (next.cont)
        chosen.push_back(m);
    else if (k == 0 && chosen.empty() && keep.empty())
        chosen.push_back(m);  // a ranking without kept columns always takes its first column
    else if (k != 0)
        increase.push_back(m);

    // A negative k counts as a limit that any number of chosen columns has reached, since size_of
    // gives a signed value; such a ranking stops after its first step.
    state.stop = !next.cont || (k != 0 && size_of(chosen) >= k);
    // Moved even after a failed step, so a following step is judged against the rejected set. If
    // risk 45 and accuracy 0.55 failed against 40 and 0.6, the next winner only has to beat 45 and
    // 0.55.
    state.risk_to_beat = next.risk;
    state.accuracy_to_beat = next.accuracy;
    return state;
}

RankResult Attribute_rank(Table& data_arr, int64_t n_classes, bool /*just_rank*/, int64_t k,
                          const Columns& column_names, const RankOptions& options) {
    const Columns& keep = options.idxs_to_keep;
    RankResult out;

    GrowthState state;
    const int64_t num_attr = data_arr.cols() - 1;
    // A column with one value cannot tell rows apart, so it is barred from candidacy for the whole
    // ranking. Kept columns join the same list because they are already part of each measurement.
    for (int64_t c = 0; c < num_attr; ++c)
        if (single_valued(data_arr, c)) state.already_tried.push_back(c);
    state.already_tried.insert(state.already_tried.end(), keep.begin(), keep.end());

    // With kept columns the first step must improve on what they reach alone. Without them the
    // defaults stand, risk 200 and accuracy 0.
    if (!keep.empty()) {
        const CapacityResult r = options.measure(data_arr, n_classes, keep);
        state.risk_to_beat = r.number(pos::risk_clustering);
        state.accuracy_to_beat = options.optimize_test_accuracy
                                     ? predict_test_acc(r, options.optimize_class)
                                     : r.number(pos::accuracy);
    }
    out.baseline_acc = state.accuracy_to_beat;
    log().info("Initial Accuracy to Beat: " + py_repr(state.accuracy_to_beat));

    // Both conditions matter: a failed step sets stop, yet the loop goes on until k iterations
    // have run, and a ranking that has not stopped may run past k. With k = 3 and one failure,
    // three iterations choose only two columns and a fourth follows.
    while (!state.stop || out.count < k) {
        ++out.count;
        state = grow_min_col_list(std::move(state), data_arr, n_classes, k, options);
        const Columns used = joined({&state.min_cap_col_idx_list, &keep});
        // Measured anew because the winner of the step may have been refused; the entry recorded
        // below has to describe the set actually held.
        const CapacityResult R = options.measure(data_arr, n_classes, used);

        // Stop is set and the count is past k, so this continue leaves the loop. It keeps the
        // closing iteration out of the progressions; for k = 0 that is the failing step.
        if (state.stop && out.count > k) continue;
        const Columns& increase = state.increase_risk_idxs;
        const Columns& chosen = state.min_cap_col_idx_list;
        Columns names;
        // Uses the checked at(), so a name list shorter than the attribute columns throws instead
        // of reading past its end.
        for (int64_t c : joined({&chosen, &increase, &keep}))
            names.push_back(column_names.at(static_cast<std::size_t>(c)));
        log().info("Columns Used:" + list_repr(names));
        if (increase.empty() && chosen.empty()) continue;  // no column to name the entry by
        out.risk_progression.push_back(R.number(pos::risk_clustering));
        // Once a column has been set aside, entries carry the last such column even if the step
        // chose another one.
        const int64_t column = increase.empty() ? chosen.back() : increase.back();
        out.accuracy_progression.emplace_back(
            column, options.optimize_test_accuracy ? state.accuracy_to_beat
                                                   : R.number(pos::accuracy));
    }

    out.min_cap_col_idx_list = std::move(state.min_cap_col_idx_list);
    out.risk_to_beat = state.risk_to_beat;
    out.already_tried = std::move(state.already_tried);
    out.increase_risk_idxs = std::move(state.increase_risk_idxs);
    out.accuracy_to_beat = state.accuracy_to_beat;
    return out;
}

// ---- the tool ----

Selection select_columns(int64_t num_attr, const Columns& ranked, const Columns& increase_risk,
                         const Columns& idxs_to_keep) {
    Selection s;
    // Written in table order, kept columns among the ranked ones: the order the
    // predictor feeds them in.
    s.chosen_ones = joined({&ranked, &increase_risk, &idxs_to_keep});
    // Sorting does not merge duplicates: a column kept twice appears twice here and is written
    // twice.
    std::sort(s.chosen_ones.begin(), s.chosen_ones.end());
    for (int64_t c = 0; c < num_attr; ++c)
        if (!holds(s.chosen_ones, c)) s.ignored.push_back(c);
    for (int64_t c : ranked) {
        // The search cannot miss, as the ranked columns are part of the list. Ranked 5, 2 with 7
        // set aside and 0 kept gives the file order 0, 2, 5, 7 and the positions 2, 1.
        const auto at = std::find(s.chosen_ones.begin(), s.chosen_ones.end(), c);
        s.attribute_rank.push_back(at - s.chosen_ones.begin());
    }
    return s;
}

std::string rank_document(const RankResult& ranking, const Selection& selection,
                          double overfit_risk) {
    using Json = nlohmann::ordered_json;
    Json progression = Json::array();
    for (const auto& [column, accuracy] : ranking.accuracy_progression)
        progression.push_back(Json::array({column, accuracy}));
    // The ordered type writes keys as they are inserted, so the order of the assignments below is
    // the order in the printed document.
    Json doc = Json::object();
    doc["columns_selected_idx"] = ranking.min_cap_col_idx_list;
    doc["columns_ignored_idx"] = selection.ignored;
    doc["columns_noncontributing_idx"] = ranking.increase_risk_idxs;
    doc["overfit_risk"] = overfit_risk;
    doc["test_accuracy_progression"] = std::move(progression);
    return pyjson::dumps(doc);
}

namespace {

constexpr std::size_t kPad = 100;

// The clean file, which must hold at least two rows and two columns.
Table read_clean_table(const std::string& path) {
    Table table = capacity::load_numeric_csv(path);
    if (table.rows() < 2 || table.cols() < 2)
        throw ValueError("the clean file " + path +
                         " needs at least two rows and two columns (rows: " +
                         std::to_string(table.rows()) + ", columns: " +
                         std::to_string(table.cols()) + ")");
    return table;
}

// Splits at commas and converts each part with py_int, which rejects an empty one, so "1,,2" and a
// trailing comma are errors. Repeated indices are accepted and stay repeated.
Columns parse_keep(const std::string& text, int64_t num_attr) {
    Columns keep;
    if (text.empty()) return keep;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string part =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        const int64_t index = py_int(part);
        // With 4 attribute columns 0 to 3 pass; 4 would be the class column and is refused.
        if (index < 0 || index >= num_attr)
            throw ValueError("-keep index " + std::to_string(index) +
                             " is not an attribute column (0 to " +
                             std::to_string(num_attr - 1) + ")");
        keep.push_back(index);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return keep;
}

int64_t count_classes(const Table& arr) {
    std::set<int64_t> classes;
    const Eigen::Index last = arr.cols() - 1;
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        const double label = arr(i, last);
        // Infinities are refused here as well as NaN. Converting either to an integer is
        // undefined, so the test has to precede the cast.
        if (!std::isfinite(label)) throw ValueError("cannot convert float NaN to integer");
        classes.insert(static_cast<int64_t>(std::trunc(label)));
    }
    return static_cast<int64_t>(classes.size());
}

// One line per row: the attributes in the given order, each followed by a comma, then the class
// label, which is appended from the last column and must not be among the chosen ones.
std::string selected_data(const Table& arr, const Columns& chosen_ones) {
    std::string text;
    const Eigen::Index last = arr.cols() - 1;
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        for (int64_t c : chosen_ones) {
            text += py_repr(arr(i, static_cast<Eigen::Index>(c)));
            text += ',';
        }
        text += py_repr(arr(i, last));
        text += '\n';
    }
    return text;
}

argparse::ArgumentParser make_parser() {
    using argparse::Action;
    using argparse::Type;
    argparse::ArgumentParser parser(
        {.prog = program_base_name(),
         .description = "Measure a system of data with its trained model"});
    parser.add_argument({.flags = {"CLEANDATA"}, .help = "Location of data, ex. /tmp/bank_clean.csv"});
    parser.add_argument(
        {.flags = {"ATTRIB_SELECTED_DATA"},
         .help = "Output file. If just a ranking is desired pass this argument \"rank\""});
    parser.add_argument(
        {.flags = {"-json"}, .action = Action::StoreTrue, .help = "report measurements as json"});
    parser.add_argument({.flags = {"-accuracy_aware"},
                         .action = Action::StoreTrue,
                         .help = "Allow sytnaria to control Risk vs Accuracy Tradeoff"});
    parser.add_argument({.flags = {"-k"},
                         .default_value = 0,
                         .type = Type::Int,
                         .help = "limit the max number of attributes chosen"});
    parser.add_argument({.flags = {"-optimize_test_accuracy"}, .action = Action::StoreFalse});
    parser.add_argument(
        {.flags = {"-O"}, .default_value = -1, .type = Type::Int, .help = "Favor a desired class"});
    parser.add_argument({.flags = {"-just_rank"}, .action = Action::StoreTrue});
    parser.add_argument({.flags = {"-keep"}, .default_value = ""});
    return parser;
}

void banner(const std::string& title) {
    log().info(std::string(kPad, '#'));
    log().info(std::string(kPad / 2, ' ') + title);
    log().info(std::string(kPad, '#'));
}

void run_parsed(const argparse::Namespace& args, ToolIO& io) {
    const std::string cleandata = args.get_str("CLEANDATA");
    const std::string selected_path = args.get_str("ATTRIB_SELECTED_DATA");

    // Loading first and setting one field at the end lets the other fields of an existing state
    // survive the save. Without a state file the model starts empty.
    stxstate::STXModel stx(stxstate::state_file_for(cleandata));
    if (std::filesystem::exists(stx.filename())) stx.load();

    Table data = read_clean_table(cleandata);
    // Renumbers the class column in place, so labels 2 and 5 become 0 and 1. The ranking and the
    // written file both see the new labels.
    capacity::clean_labels(data);
    const int64_t num_attr = data.cols() - 1;

    const Columns keep = parse_keep(args.get_str("keep"), num_attr);
    log().info("IDXS to keep: " + list_repr(keep));

    const double C = static_cast<double>(data.cols());
    const double R = static_cast<double>(data.rows());
    RankOptions options;
    // Predicted test accuracy is used unless the table is both very wide and short of rows: 40000
    // columns with 10000 rows (ratio 4) falls back to generalisation, while 40000 with 30000 does
    // not. The class column is included in C.
    options.optimize_test_accuracy = !(C / R > 2.0 && C > 30000.0);
    options.optimize_class = args.get_int("O");
    options.idxs_to_keep = keep;

    Columns column_names;
    for (int64_t c = 0; c < num_attr; ++c) column_names.push_back(c);
    const int64_t n_classes = count_classes(data);

    const RankResult ranking = Attribute_rank(data, n_classes, args.get_bool("just_rank"),
                                              args.get_int("k"), column_names, options);

    // Columns set aside as risk-increasing are left out of this last measurement although the
    // output file holds them, and the risk counts only the ranked columns, not the kept ones.
    const Columns measured = joined({&ranking.min_cap_col_idx_list, &keep});
    const CapacityResult final_result = measure_capacity(data, n_classes, measured);
    const double overfit_risk =
        risk_overfit(final_result, size_of(ranking.min_cap_col_idx_list));

    const Selection selection = select_columns(num_attr, ranking.min_cap_col_idx_list,
                                               ranking.increase_risk_idxs, keep);
    io.out << rank_document(ranking, selection, overfit_risk) << '\n';
    // Flushed before the file is touched, so the document is out even if the write fails.
    io.out.flush();

    // The output may be the input path itself; that works because the whole table is already in
    // memory.
    replace_file_contents(selected_path, selected_data(data, selection.chosen_ones));

    PyValue::Items positions;
    for (int64_t p : selection.attribute_rank) positions.emplace_back(p);
    stx.set("attribute_rank", PyValue::list(std::move(positions)));
    stx.save();
}

}  // namespace

void run(const std::vector<std::string>& args, ToolIO& io) {
    bool failed = false;
    try {
        const argparse::ArgumentParser parser = make_parser();
        const argparse::Namespace parsed = parser.parse_args(args, io.out, io.err);
        log().info("\n");
        banner("Starting Attribute Ranking.");
        run_parsed(parsed, io);
    } catch (const ControlException&) {
        banner("Ending Attribute Ranking.");
        throw;
    } catch (const std::exception& e) {
        log().log_exception(logging::ERROR, "Processing ended due to exception", e);
        failed = true;
    }
    banner("Ending Attribute Ranking.");
    // Thrown only after the closing banner, outside the try block, so a failed run still ends its
    // log like a successful one.
    if (failed) throw ToolExit(1);
}

}  // namespace vgf::attribute_select
