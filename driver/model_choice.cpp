#include "driver/model_choice.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

bool is_set(const Json& v) { return pyjson::truthy(v); }
bool present(const Json& v) { return !v.is_null(); }

// doc[key] when doc is a map holding it, else null; never a copy.
const Json& field(const Json& doc, const char* key) {
    static const Json none;
    if (!doc.is_object()) return none;
    const auto it = doc.find(key);
    return it == doc.end() ? none : *it;
}

// a < b for two numbers; false when either is not a number.
bool less(const Json& a, const Json& b) {
    if (!a.is_number() || !b.is_number()) return false;
    return a.get<double>() < b.get<double>();
}
bool equal(const Json& a, const Json& b) {
    if (!a.is_number() || !b.is_number()) return false;
    return a.get<double>() == b.get<double>();
}

// A range end moved by a new value: widened when both are set, taken over
// when only the new value is, unchanged otherwise. `widen_ok` says whether
// the end may be widened (the caller's test for an existing record).
void extend(Json& end, const Json& value, bool widen_ok, bool high) {
    if (!is_set(value)) return;
    if (widen_ok && is_set(end)) {
        if (high ? less(end, value) : less(value, end)) end = value;
        return;
    }
    end = value;
}

// The model code: the first of classifier_type, regression_type and algorithm
// that the document holds; nullopt when that one is null (or no text), or
// when none is held.
std::optional<std::string> model_code(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    for (const char* key : {"classifier_type", "regression_type", "algorithm"}) {
        const auto it = doc.find(key);
        if (it == doc.end()) continue;
        if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

// Copies the per-model predictor file of `code` (named from `base`) onto
// `output_file` when it exists; whether it did.
bool copy_predictor(const std::string& code, const std::string& base, const std::string& output_file) {
    const std::string source = per_model_file(base, code);
    if (!path_exists(source)) return false;
    replace_file_contents(output_file, read_file_contents(source));
    return true;
}

}  // namespace

Stats get_stats(const Json& system_meter) {
    if (!is_set(system_meter)) return {};
    Json accuracy = field(field(system_meter, "validation_stats"), "accuracy");
    if (!is_set(accuracy)) accuracy = field(field(system_meter, "training_stats"), "accuracy");
    if (!is_set(accuracy)) accuracy = 0.0;
    return {accuracy, field(system_meter, "model_capacity"), field(system_meter, "overfitting")};
}

namespace {

// The trackers' updates. A record holds a whole system meter document, whose
// confusion matrices grow with the square of the class count: records are
// copied only when they change, never to hand back.
void track_smallest_MEC(Tracking& t, const SharedMeter& next_meter) {
    const Json& next_results = meter_of(next_meter);
    const Json& record = meter_of(t.smallest_mec);
    const Json current = is_set(record) ? field(record, "model_capacity") : Json();
    const Json next = is_set(next_results) ? field(next_results, "model_capacity") : Json();
    extend(t.high_mec, next, true, true);
    extend(t.low_mec, next, true, false);
    // On equal capacities the earlier candidate stays.
    if ((!present(current) || !present(next) || less(next, current)) && is_set(next_results))
        t.smallest_mec = next_meter;
}

void track_least_bias(Tracking& t, const SharedMeter& next_system_meter, const Json& next_bias_meter) {
    const Json current = is_set(t.least_bias_meter) ? field(t.least_bias_meter, "model_bias") : Json();
    const Json next = is_set(next_bias_meter) ? field(next_bias_meter, "model_bias") : Json();
    extend(t.high_bias, next, true, true);
    extend(t.low_bias, next, true, false);
    // A candidate without a measured bias takes the record over.
    if (!present(current) || !present(next) || less(next, current)) {
        t.least_bias_meter = next_bias_meter;
        if (is_set(meter_of(next_system_meter))) t.least_bias_sm = next_system_meter;
    }
}

void track_best_accuracy(Tracking& t, const SharedMeter& next_meter) {
    const Json& next_results = meter_of(next_meter);
    const Stats best = get_stats(meter_of(t.best_accuracy));
    const Stats next = get_stats(next_results);
    // The range widens only once a record with a non-zero accuracy exists;
    // until then each new accuracy resets both ends. Overfitting candidates count.
    const bool widen = is_set(best.accuracy) && is_set(next.accuracy);
    extend(t.high_accuracy, next.accuracy, widen, true);
    extend(t.low_accuracy, next.accuracy, widen, false);
    if (is_set(next.overfitting)) {
        if (is_set(next_results)) t.overfitted.push_back(field(next_results, "classifier_type"));
    } else if (!present(best.accuracy) || !present(next.accuracy) || less(best.accuracy, next.accuracy)) {
        if (is_set(next_results)) t.best_accuracy = next_meter;
    } else if (equal(best.accuracy, next.accuracy) && less(next.capacity, best.capacity)) {
        // Ties go to the smaller capacity; without two capacities the earlier stays.
        t.best_accuracy = next_meter;
    }
}

SharedMeter shared(const Json& meter) { return std::make_shared<const Json>(meter); }

}  // namespace

const Json& meter_of(const SharedMeter& meter) {
    static const Json none;
    return meter ? *meter : none;
}

void update_ALL_metrics(Tracking& t, const SharedMeter& next_sm, const Json& next_bias) {
    track_smallest_MEC(t, next_sm);
    track_least_bias(t, next_sm, next_bias);
    track_best_accuracy(t, next_sm);
}

std::vector<Json> track_ALL_metrics(Tracking& t, const Json& next_sm, const Json& next_bias) {
    update_ALL_metrics(t, shared(next_sm), next_bias);
    return {meter_of(t.smallest_mec), t.low_mec,       t.high_mec,
            meter_of(t.least_bias_sm), t.low_bias,     t.high_bias,
            meter_of(t.best_accuracy), t.low_accuracy, t.high_accuracy};
}

std::string per_model_file(const std::string& output_file, const std::string& code) {
    const auto [stem, ext] = splitext(output_file);
    return stem + "_" + code + ext;
}

Json publish_classify_scores(const Tracking& t) {
    // A record whose document lacks the code publishes null in its place.
    Json scores = Json::object();
    if (is_set(meter_of(t.smallest_mec)))
        scores["mec"] = Json::array({field(meter_of(t.smallest_mec), "classifier_type"), t.low_mec, t.high_mec});
    if (is_set(meter_of(t.best_accuracy)))
        scores["accuracy"] =
            Json::array({field(meter_of(t.best_accuracy), "classifier_type"), t.low_accuracy, t.high_accuracy});
    if (is_set(t.least_bias_meter))
        scores["bias"] = Json::array({field(t.least_bias_meter, "algorithm"), t.low_bias, t.high_bias});
    scores["overfitted"] = t.overfitted;
    log::session("auto_ml_scores", scores);
    return scores;
}

Json publish_automl_scores(const Tracking& t, const std::string& algorithm_type) {
    if (algorithm_type == "CLASSIFICATION") return publish_classify_scores(t);
    return nullptr;
}

void canonize_best_model(const Tracking& t, const std::string& algorithm_type,
                         const std::vector<std::string>& algorithms, const std::string& output_file,
                         const CandidateFiles& candidates) {
    const std::string& base = candidates.base.empty() ? output_file : candidates.base;
    const size_t tried = std::max(candidates.tried, algorithms.size());
    const Json* best = nullptr;
    if (is_set(t.least_bias_meter) && is_set(meter_of(t.least_bias_sm)))
        best = &meter_of(t.least_bias_sm);
    else if (is_set(meter_of(t.best_accuracy)))
        best = &meter_of(t.best_accuracy);
    else if (is_set(meter_of(t.smallest_mec)))
        best = &meter_of(t.smallest_mec);

    std::string code;
    bool written = false;
    if (best) {
        try {
            const auto found = model_code(*best);
            if (!found) throw ValueError("best_model is missing classifier_type and algorithm");
            code = *found;
            if (algorithms.size() > 1) {
                logger().info("Best results is for " + code + " ");
                log::note(code + " chosen as best model out of " + std::to_string(tried));
            }
            log::session("system_meter", *best, true);
            log::session("algorithm", code, true);
            // Above verbosity 2 each candidate's section was printed as it came.
            if (log::get_verbosity_level() <= 2) {
                logger().debug("printing final system_meter");
                Reporting().print_system_meter();
            }
            const Json bias = log::get_session_value("bias_meter_" + code);
            if (is_set(bias)) {
                log::session("bias_meter", bias);
                Reporting().print_bias_meter();
            }
            if (copy_predictor(code, base, output_file)) {
                written = true;
                logger().debug("Writing " + code + " predictor file " + per_model_file(base, code));
            }
            publish_automl_scores(t, algorithm_type);
            if (algorithms.size() > 1 && log::get_verbosity_level() >= 0)
                std::cout << Reporting().render_classify_summary(&log::get_report_output(),
                                                                 Reporting::Shown::OnTerminal)
                          << "\n";
        } catch (const ValueError& e) {
            logger().log_exception(logging::DEBUG, "model system_meter ValueError", e);
            logger().error("system_meter is borked");
        }
    } else if (!algorithms.empty()) {
        // No record (validation was off): the first candidate that left a predictor.
        code = algorithms.front();
        for (const std::string& c : algorithms)
            if (path_exists(per_model_file(base, c))) {
                code = c;
                break;
            }
    }

    // Written once: a stream at the output name would get it twice.
    if (!code.empty() && (written || copy_predictor(code, base, output_file))) {
        written = true;
        log::note("Writing " + code + " predictor file " + output_file);
    }
    if (!written)
        log::critical(Exit::NoPredictor,
                      "No candidate model produced a usable predictor; " + output_file + " was not written.");
}

}  // namespace vgf::driver
