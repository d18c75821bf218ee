// Metric tracking across the candidate models of a run, and the choice of the
// best model at its end: the choice recorded in the session, the final meter
// sections, the chosen predictor copied to the output name, the scores of all
// candidates and the summary.
//
// "Absent" is JSON null. A value is present when it is not null (zero is
// present); it is set when it is also not zero, false or empty.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vgf::driver {

using Json = nlohmann::ordered_json;

// A candidate's system meter document as the records hold it: shared, never
// copied, since its confusion matrices grow with the square of the class count.
using SharedMeter = std::shared_ptr<const Json>;
// The document, or null when there is none.
const Json& meter_of(const SharedMeter& meter);

// Best-model tracking records of the model loop: null until set, `overfitted`
// the model codes of the overfitting candidates in the order tracked. A run
// owns one and passes it to the trackers and to the choice.
struct Tracking {
    SharedMeter smallest_mec;
    Json low_mec, high_mec;
    SharedMeter best_accuracy;
    Json low_accuracy, high_accuracy;
    Json least_bias_meter;
    SharedMeter least_bias_sm;
    Json low_bias, high_bias;
    Json overfitted = Json::array();
};

struct Stats {
    Json accuracy, capacity, overfitting;
};

// Accuracy (validation if set, else training if set, else 0.0), capacity and
// overfitting of a system meter document; all absent for an unset document.
Stats get_stats(const Json& system_meter);

// The three trackers (smallest capacity, least bias, best accuracy) in turn;
// each one's record and the low and high ends of its range, in that order.
std::vector<Json> track_ALL_metrics(Tracking& t, const Json& next_sm, const Json& next_bias);
// The same updates, nothing handed back and the document shared (the model loop's form).
void update_ALL_metrics(Tracking& t, const SharedMeter& next_sm, const Json& next_bias);

// The output name with "_" and the model code put before its extension.
std::string per_model_file(const std::string& output_file, const std::string& code);

// Builds the scores map from the records, stores it under "auto_ml_scores" and returns it.
Json publish_classify_scores(const Tracking& t);
// The classification scores for "CLASSIFICATION"; null (nothing published) otherwise.
Json publish_automl_scores(const Tracking& t, const std::string& algorithm_type);

// Where the candidates' predictor files lie: named from `base` as
// per_model_file does (empty: from the output file itself), and how many
// candidates were tried (0: as many as gave a predictor).
struct CandidateFiles {
    std::string base;
    size_t tried = 0;
};

// Chooses the best model from the records of the candidates that gave a
// predictor (`algorithms`), records and prints it, copies its per-model
// predictor file onto `output_file` and publishes the scores. Ends the run
// through critical (Exit::NoPredictor) when no predictor file was written to
// `output_file`.
void canonize_best_model(const Tracking& t, const std::string& algorithm_type,
                         const std::vector<std::string>& algorithms, const std::string& output_file,
                         const CandidateFiles& candidates = {});

}  // namespace vgf::driver
