// The attribute selection tool: greedy ranking of attribute columns by capacity
// under a coincidence-risk bound, the risk and predicted test accuracy of a
// capacity result, and the `attribute_select` engine tool that prints the rank
// document, writes the selected-data file and records the rank positions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/capacity/capacity_core.h"
#include "frame/table.h"
#include "frame/tool.h"

namespace vgf::attribute_select {

using capacity::CapacityResult;
using Columns = std::vector<int64_t>;

// One capacity measurement of `arr` (attributes, class last) for `n_classes`
// classes with the row energy summed over `collist`. The ranking takes it as a
// parameter so that its decisions can be driven by made-up results.
using Measure =
    std::function<CapacityResult(Table& arr, int64_t n_classes, const Columns& collist)>;

// The data meter's measurement (capacity::multiclasscapreq_np_fast, optional
// measurements off).
CapacityResult measure_capacity(Table& arr, int64_t n_classes, const Columns& collist);

// ---- coincidence risk and predicted test accuracy ----

// Training accuracy discounted by the share of correct rows the classifier's
// parameters could have memorised: a * (1 - M / (n - m)) for all classes, or for
// class j >= 0: t[j] * (1 - max(P[j], 1) / max(k[j], 1)). Not clipped.
// IndexError when j is not a class index of the result.
double predict_test_acc(const CapacityResult& result, int64_t optimize_class = -1);

// Probability that guessing beats the measured classifier, times C(N, s):
// (1 - F(a*n; n, 1/c)) * C(N, s). Not clipped; ZeroDivisionError for c = 0.
double attrselect_overfitrisk(double numattr, double numinstances, double numselectedattr,
                              double n_classes, double accuracy);
// The same from positions 0, 1, 5 and 16 of a result.
double risk_overfit(const CapacityResult& results, int64_t selected_attrs);

// ---- greedy ranking ----

// A measured candidate column; `result` empty while no candidate was taken.
struct Candidate {
    std::optional<CapacityResult> result;
    int64_t column = -1;
};

bool is_valid_candidate(const CapacityResult& result, std::optional<double> gen_to_beat = {},
                        bool optimize_test_accuracy = false);
// Whether `candidate` replaces `best` (strict comparisons: on a tie the earlier,
// lower column stays).
bool is_best_candidate(const Candidate& candidate, const Candidate& best, bool favor_gen = false,
                       bool optimize_test_accuracy = false, int64_t optimize_class = -1);

struct Continuation {
    double risk = 0.0;
    double accuracy = 0.0;
    bool cont = false;
};
// The continuation test of one growth step; `n_columns` is the number of ranked
// columns with the candidate (kept columns not counted).
Continuation continue_criterion(double risk_to_beat, double accuracy_to_beat,
                                const CapacityResult& result, int64_t n_columns,
                                bool dont_consider_risk = false,
                                bool optimize_test_accuracy = false, int64_t optimize_class = -1);

// What one growth step carries on to the next.
struct GrowthState {
    Columns min_cap_col_idx_list;
    bool stop = false;
    double risk_to_beat = 200.0;
    Columns already_tried;
    Columns increase_risk_idxs;
    double accuracy_to_beat = 0.0;
};

struct RankOptions {
    std::optional<double> gen_to_beat;  // absent: best by generalisation
    bool optimize_test_accuracy = false;
    int64_t optimize_class = -1;
    Columns idxs_to_keep;
    Measure measure = measure_capacity;
};

// One growth step: measures every remaining candidate with the chosen and kept
// columns, takes the best and places it (chosen, risk-increasing or nowhere).
GrowthState grow_min_col_list(GrowthState state, Table& data_arr, int64_t n_classes, int64_t k,
                              const RankOptions& options);

struct RankResult {
    Columns min_cap_col_idx_list;
    double risk_to_beat = 200.0;
    Columns already_tried;
    Columns increase_risk_idxs;
    int64_t count = 0;
    double accuracy_to_beat = 0.0;
    std::vector<double> risk_progression;
    std::vector<std::pair<int64_t, double>> accuracy_progression;
    double baseline_acc = 0.0;
};

// Ranks the attribute columns of `data_arr` (class index last). k = 0: until
// the continuation test fails; k != 0: at least k iterations, failing columns
// set aside as risk-increasing while fewer than k iterations ran. `column_names`
// names the columns in the log. `just_rank` changes nothing. Errors of the
// measurement pass through. An iteration to be recorded with no chosen and no
// risk-increasing column adds no progression entry.
RankResult Attribute_rank(Table& data_arr, int64_t n_classes, bool just_rank, int64_t k,
                          const Columns& column_names, const RankOptions& options = {});

// ---- the tool ----

// Where the ranking leaves the columns: `chosen_ones` (ranked, risk-increasing
// and kept columns together, ascending) are the selected-data file's attribute
// columns; `ignored` the other attributes, ascending; `attribute_rank`
// the file position of each ranked column, in rank order.
struct Selection {
    Columns chosen_ones;
    Columns ignored;
    Columns attribute_rank;
};
Selection select_columns(int64_t num_attr, const Columns& ranked, const Columns& increase_risk,
                         const Columns& idxs_to_keep);

// The attribute rank document on one line, without line end; the coincidence
// risk is written as the fraction the selection computes.
std::string rank_document(const RankResult& ranking, const Selection& selection,
                          double overfit_risk);

// The tool `attribute_select`: CLEANDATA ATTRIB_SELECTED_DATA [-json]
// [-accuracy_aware] [-k K] [-optimize_test_accuracy] [-O CLASS] [-just_rank]
// [-keep I,J,...]. Prints the document, writes the selected-data file, saves
// `attribute_rank` in the folder's model.stx. A failure after parsing is logged
// ("Processing ended due to exception") and ends the tool with ToolExit(1); a
// rejected command line with ToolExit(2), help with ToolExit(0).
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::attribute_select
