// Metric tracking over sequences of candidates, and the best-model choice:
// the session keys, notes, printed sections and the output predictor.
#include "driver/model_choice.h"
#include "driver/run_context_test_support.h"
#include "reporting/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_text;
using Words = std::vector<std::string>;

// Parses JSON text, so "null" gives the absent value and "{}" a present but unset one.
Json J(const char* text) { return pyjson::loads(text); }

// A two-class system meter document as the system meter writes it.
Json meter(const char* code, Json val_acc, Json capacity, bool overfit = false) {
    // The template's training accuracy of 0.97 stays the same for each candidate built here. It
    // comes into play when the validation accuracy passed in is 0.
    Json d = J(R"({
        "instance_count": 150, "classifier_type": "DT", "classes": 2, "number_correct": 141,
        "accuracy": {"best_guess": 0.6, "improvement": 0.34, "model_accuracy": 0.94},
        "model_capacity": 12, "generalization_ratio": 11.6667, "model_efficiency": 1.5,
        "confusion_matrix": [[85, 5], [4, 56]],
        "multiclass_stats": {"0": {"TP": 85, "FN": 5, "TN": 56, "FP": 4}, "1": {"TP": 56, "FN": 4, "TN": 85, "FP": 5}},
        "training_stats": {"accuracy": 0.97, "instance_count": 120, "number_correct": 114,
                           "confusion_matrix": [[68, 4], [2, 46]],
                           "multiclass_stats": {"0": {"TP": 68, "FN": 4, "TN": 46, "FP": 2},
                                                "1": {"TP": 46, "FN": 2, "TN": 68, "FP": 4}}},
        "validation_stats": {"accuracy": 0.9, "instance_count": 30, "number_correct": 27,
                             "confusion_matrix": [[17, 1], [2, 10]],
                             "multiclass_stats": {"0": {"TP": 17, "FN": 1, "TN": 10, "FP": 2},
                                                  "1": {"TP": 10, "FN": 2, "TN": 17, "FP": 1}}},
        "split_train": 0.8, "split_val": 0.2, "resilience_to_noise": 1.37,
        "percent_data_memorized": 0.086, "overfitting": false,
        "confusion_matrix_labels": ["no", "yes"], "system_type": "Binary classifier"})");
    // The arguments overwrite the template's identity, validation accuracy, capacity and
    // overfitting flag; the remaining fields are equal in all documents, so they cannot tell two
    // candidates apart.
    d["classifier_type"] = code;
    d["validation_stats"]["accuracy"] = val_acc;
    d["model_capacity"] = capacity;
    d["overfitting"] = overfit;
    // A null capacity removes the key that was just assigned, giving a document without the field
    // rather than one holding null. The trackers read both as absent through field().
    if (capacity.is_null()) d.erase("model_capacity");
    return d;
}

// The trackers compare only "model_bias"; "algorithm" is what publish_classify_scores puts beside
// the bias range.
Json bias(const char* code, double value) {
    return {{"model_bias", value}, {"towards_class", "b"}, {"away_from_class", "a"}, {"algorithm", code}};
}

// Flattens the records to one document, so that two trackings compare by content and not by
// pointer. An empty SharedMeter shows up as null through meter_of, while an untouched "overfitted"
// is an empty array, not null.
Json state(const Tracking& t) {
    return {{"smallest_mec", meter_of(t.smallest_mec)},   {"low_mec", t.low_mec},
            {"high_mec", t.high_mec},           {"best_accuracy", meter_of(t.best_accuracy)},
            {"low_accuracy", t.low_accuracy},   {"high_accuracy", t.high_accuracy},
            {"least_bias_meter", t.least_bias_meter}, {"least_bias_sm", meter_of(t.least_bias_sm)},
            {"low_bias", t.low_bias},           {"high_bias", t.high_bias},
            {"overfitted", t.overfitted}};
}

// What one turn of the model loop hands to the trackers. A null `bias` stands for a candidate
// whose bias was not measured.
struct Candidate {
    Json sm, bias;
};

// Feeds the candidates in order to a fresh Tracking through the copying form of the trackers, and
// checks on each turn that the returned values match the records. The order matters, since ties
// keep the earlier candidate.
Tracking track(const std::vector<Candidate>& candidates) {
    Tracking t;
    for (const Candidate& c : candidates) {
        const std::vector<Json> out = track_ALL_metrics(t, c.sm, c.bias);
        // Built after the call, because the trackers update `t` in place and return its new state:
        // record, low and high for capacity, then bias, then accuracy.
        const std::vector<Json> expected = {meter_of(t.smallest_mec), t.low_mec,       t.high_mec,
                                            meter_of(t.least_bias_sm), t.low_bias,     t.high_bias,
                                            meter_of(t.best_accuracy), t.low_accuracy, t.high_accuracy};
        // A non-fatal check, so the remaining candidates are still tracked and the caller gets a
        // complete Tracking.
        EXPECT_EQ(out, expected);
    }
    return t;
}

// Separates an unset document, which gives no accuracy at all, from a set one that lacks an
// accuracy, which gives 0.0.
TEST(GetStats, AccuracyFallsBackFromValidationToTraining) {
    struct Case {
        const char* doc;
        Json accuracy, capacity, overfitting;
    };
    // "{}" and "null" return before the fallback, so even the accuracy is null. In the fourth row
    // the validation accuracy 0 is not set and the training value 0.7 is used, yet the capacity 0
    // and the false flag come back as they are: only the accuracy goes through the set test.
    const std::vector<Case> cases = {
        {"{}", nullptr, nullptr, nullptr},
        {"null", nullptr, nullptr, nullptr},
        {R"({"validation_stats": {"accuracy": 0.9}, "training_stats": {"accuracy": 0.7}})", 0.9, nullptr, nullptr},
        {R"({"validation_stats": {"accuracy": 0}, "training_stats": {"accuracy": 0.7},
             "model_capacity": 0, "overfitting": false})", 0.7, 0, false},
        {R"({"validation_stats": {}, "model_capacity": 12, "overfitting": true})", 0.0, 12, true},
        {R"({"classifier_type": "DT"})", 0.0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const Stats s = get_stats(J(c.doc));
        EXPECT_EQ(s.accuracy, c.accuracy) << c.doc;
        EXPECT_EQ(s.capacity, c.capacity) << c.doc;
        EXPECT_EQ(s.overfitting, c.overfitting) << c.doc;
    }
}

// The model loop's records share each candidate's document (its confusion
// matrices grow with the square of the class count): no record is a copy.
TEST(MetricTracking, RecordsShareTheCandidatesDocument) {
    Tracking t;
    // One document with one owner to begin with; the checks below follow that pointer through the
    // records.
    const SharedMeter dt = std::make_shared<const Json>(meter("DT", 0.9, 12));
    update_ALL_metrics(t, dt, bias("DT", 5.0));
    // Addresses are compared, so an equal copy in a record would fail here.
    EXPECT_EQ(t.smallest_mec.get(), dt.get());
    EXPECT_EQ(t.best_accuracy.get(), dt.get());
    EXPECT_EQ(t.least_bias_sm.get(), dt.get());
    // Capacity 5 is below 12, so this candidate takes the capacity record. Its accuracy 0.8 is
    // below 0.9 and its bias 8.0 above 5.0, so the other two records stay with the first.
    const SharedMeter svm = std::make_shared<const Json>(meter("SVM", 0.8, 5));
    update_ALL_metrics(t, svm, bias("SVM", 8.0));
    EXPECT_EQ(t.smallest_mec.get(), svm.get());
    EXPECT_EQ(t.best_accuracy.get(), dt.get());
    EXPECT_EQ(t.least_bias_sm.get(), dt.get());
    // The three owners are the local pointer, `best_accuracy` and `least_bias_sm`; `smallest_mec`
    // gave up its share when the second candidate replaced it.
    EXPECT_EQ(dt.use_count(), 3);
    // The same records as the copying trackers keep.
    Tracking copied;
    // The copying form wraps each document in a new shared pointer and then runs the same updates,
    // so contents must agree although the pointers differ.
    track_ALL_metrics(copied, *dt, bias("DT", 5.0));
    track_ALL_metrics(copied, *svm, bias("SVM", 8.0));
    EXPECT_EQ(state(t), state(copied));
}

// Each row runs a sequence of candidates from an empty Tracking and compares the whole state, so a
// record that changes without being listed in the row fails too.
TEST(MetricTracking, RecordsAndRangesOverTheCandidates) {
    // No document leads on everything: SVM has the smallest capacity (5), DT the best accuracy
    // (0.9), and RF the largest capacity (40) with an accuracy in between.
    const Json dt = meter("DT", 0.9, 12), svm = meter("SVM", 0.8, 5), rf = meter("RF", 0.85, 40);
    const Json dt_over = meter("DT", 0.9, 12, true);
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        Json expected;  // the fields that differ from an untouched state
    };
    // Starts from the state of an empty Tracking and overrides the listed fields, so fields a row
    // leaves out are required to be untouched.
    const auto expect = [](Json fields) {
        Json s = state(Tracking{});
        // Assigning to keys that already exist keeps their order, which counts when two
        // ordered_json objects are compared.
        for (const auto& [k, v] : fields.items()) s[k] = v;
        return s;
    };
    // An empty object is not set, so the capacity and accuracy trackers pass over it and the bias
    // tracker keeps its meter without a document.
    const Json empty = Json::object();
    // The accuracy range depends on whether a record exists. With an overfitting 0.9 first, both
    // ends become 0.9 but no record is made; 0.8 then resets both ends to 0.8 and takes the
    // record, and 0.85 widens the high end, leaving 0.8 to 0.85. With 0.8 recorded first, an
    // overfitting 0.95 widens the range to 0.8 to 0.95 instead. The capacity and bias ranges have
    // no such condition and widen as soon as an end is set.
    const std::vector<Case> cases = {
        {"the first candidate takes every record",
         {{dt, bias("DT", 5.0)}},
         expect({{"smallest_mec", dt}, {"low_mec", 12}, {"high_mec", 12}, {"best_accuracy", dt},
                 {"low_accuracy", 0.9}, {"high_accuracy", 0.9}, {"least_bias_meter", bias("DT", 5.0)},
                 {"least_bias_sm", dt}, {"low_bias", 5.0}, {"high_bias", 5.0}})},
        {"a first candidate that overfits is listed, not recorded",
         {{dt_over, nullptr}},
         expect({{"smallest_mec", dt_over}, {"low_mec", 12}, {"high_mec", 12}, {"low_accuracy", 0.9},
                 {"high_accuracy", 0.9}, {"least_bias_sm", dt_over}, {"overfitted", {"DT"}}})},
        {"without bias the last candidate holds the bias record",
         {{svm, nullptr}, {dt, nullptr}, {rf, nullptr}},
         expect({{"smallest_mec", svm}, {"low_mec", 5}, {"high_mec", 40}, {"best_accuracy", dt},
                 {"low_accuracy", 0.8}, {"high_accuracy", 0.9}, {"least_bias_sm", rf}})},
        {"biases 21.6, 8.0, 8.0: equal bias keeps the earlier",
         {{svm, bias("SVM", 21.6)}, {dt, bias("DT", 8.0)}, {rf, bias("RF", 8.0)}},
         expect({{"smallest_mec", svm}, {"low_mec", 5}, {"high_mec", 40}, {"best_accuracy", dt},
                 {"low_accuracy", 0.8}, {"high_accuracy", 0.9}, {"least_bias_meter", bias("DT", 8.0)},
                 {"least_bias_sm", dt}, {"low_bias", 8.0}, {"high_bias", 21.6}})},
        {"a bias run without a result takes the bias record over",
         {{svm, bias("SVM", 3.0)}, {dt, J(R"({"error": "failed"})")}},
         expect({{"smallest_mec", svm}, {"low_mec", 5}, {"high_mec", 12}, {"best_accuracy", dt},
                 {"low_accuracy", 0.8}, {"high_accuracy", 0.9}, {"least_bias_meter", J(R"({"error": "failed"})")},
                 {"least_bias_sm", dt}, {"low_bias", 3.0}, {"high_bias", 3.0}})},
        {"capacities 40, absent, 12",
         {{meter("RF", 0.5, 40), nullptr}, {meter("NN", 0.5, nullptr), nullptr}, {meter("DT", 0.5, 12), nullptr}},
         expect({{"smallest_mec", meter("DT", 0.5, 12)}, {"low_mec", 12}, {"high_mec", 40},
                 {"best_accuracy", meter("DT", 0.5, 12)}, {"low_accuracy", 0.5}, {"high_accuracy", 0.5},
                 {"least_bias_sm", meter("DT", 0.5, 12)}})},
        {"a capacity of 0 takes the record but not the range",
         {{meter("RF", 0.5, 40), nullptr}, {meter("DT", 0.5, 0), nullptr}},
         expect({{"smallest_mec", meter("DT", 0.5, 0)}, {"low_mec", 40}, {"high_mec", 40},
                 {"best_accuracy", meter("DT", 0.5, 0)}, {"low_accuracy", 0.5}, {"high_accuracy", 0.5},
                 {"least_bias_sm", meter("DT", 0.5, 0)}})},
        {"equal accuracy goes to the smaller capacity",
         {{meter("RF", 0.9, 30), nullptr}, {meter("DT", 0.9, 20), nullptr}},
         expect({{"smallest_mec", meter("DT", 0.9, 20)}, {"low_mec", 20}, {"high_mec", 30},
                 {"best_accuracy", meter("DT", 0.9, 20)}, {"low_accuracy", 0.9}, {"high_accuracy", 0.9},
                 {"least_bias_sm", meter("DT", 0.9, 20)}})},
        {"equal accuracy and capacity keep the earlier",
         {{meter("RF", 0.9, 20), nullptr}, {meter("DT", 0.9, 20), nullptr}},
         expect({{"smallest_mec", meter("RF", 0.9, 20)}, {"low_mec", 20}, {"high_mec", 20},
                 {"best_accuracy", meter("RF", 0.9, 20)}, {"low_accuracy", 0.9}, {"high_accuracy", 0.9},
                 {"least_bias_sm", meter("DT", 0.9, 20)}})},
        {"equal accuracy without a capacity keeps the earlier",
         {{meter("RF", 0.9, nullptr), nullptr}, {meter("DT", 0.9, 20), nullptr}},
         expect({{"smallest_mec", meter("DT", 0.9, 20)}, {"low_mec", 20}, {"high_mec", 20},
                 {"best_accuracy", meter("RF", 0.9, nullptr)}, {"low_accuracy", 0.9}, {"high_accuracy", 0.9},
                 {"least_bias_sm", meter("DT", 0.9, 20)}})},
        {"validation accuracy 0 counts as the training accuracy 0.7",
         {{meter("RF", 0, 20), nullptr}, {meter("DT", 0.6, 20), nullptr}},
         expect({{"smallest_mec", meter("RF", 0, 20)}, {"low_mec", 20}, {"high_mec", 20},
                 {"best_accuracy", meter("RF", 0, 20)}, {"low_accuracy", 0.6}, {"high_accuracy", 0.97},
                 {"least_bias_sm", meter("DT", 0.6, 20)}})},
        {"an overfit 0.9 before 0.8 and 0.85 stays out of the range",
         {{meter("NN", 0.9, 50, true), nullptr}, {meter("DT", 0.8, 10), nullptr}, {meter("RF", 0.85, 30), nullptr}},
         expect({{"smallest_mec", meter("DT", 0.8, 10)}, {"low_mec", 10}, {"high_mec", 50},
                 {"best_accuracy", meter("RF", 0.85, 30)}, {"low_accuracy", 0.8}, {"high_accuracy", 0.85},
                 {"least_bias_sm", meter("RF", 0.85, 30)}, {"overfitted", {"NN"}}})},
        {"an overfit after a record widens the range only",
         {{meter("DT", 0.8, 10), nullptr}, {meter("NN", 0.95, 50, true), nullptr}},
         expect({{"smallest_mec", meter("DT", 0.8, 10)}, {"low_mec", 10}, {"high_mec", 50},
                 {"best_accuracy", meter("DT", 0.8, 10)}, {"low_accuracy", 0.8}, {"high_accuracy", 0.95},
                 {"least_bias_sm", meter("NN", 0.95, 50, true)}, {"overfitted", {"NN"}}})},
        {"empty documents leave all but the bias untouched",
         {{empty, bias("DT", 3.0)}, {empty, bias("RF", 7.0)}},
         expect({{"least_bias_meter", bias("DT", 3.0)}, {"low_bias", 3.0}, {"high_bias", 7.0}})},
    };
    // Each row gets its own Tracking from track(), so rows do not influence each other; the label
    // names the failing one.
    for (const Case& c : cases) EXPECT_EQ(state(track(c.candidates)), c.expected) << c.what;
}

TEST(PerModelFile, CodeGoesBeforeTheExtension) {
    // The split is at the last dot of the last path part, so "a.b.onnx" keeps "a.b" as its stem.
    // Leading dots of a name do not start an extension (".hidden", "..pred"), nor does a dot in a
    // folder name ("out.dir/model"); there the code goes at the end.
    const std::vector<std::array<const char*, 3>> cases = {
        {"a.py", "RF", "a_RF.py"},           {"out/pred.py", "DT", "out/pred_DT.py"},
        {"model", "NN", "model_NN"},         {".hidden", "DT", ".hidden_DT"},
        {"out/..pred", "DT", "out/..pred_DT"}, {"out.dir/model", "DT", "out.dir/model_DT"},
        {"a.b.onnx", "NN", "a.b_NN.onnx"},
    };
    for (const auto& [out, code, expected] : cases) EXPECT_EQ(per_model_file(out, code), expected) << out;
}

// A scratch current folder, a fresh report document with the renderer bound to
// it, and the driver's log lines captured.
class ModelChoice : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    reporting::ReportingContext reporting_;  // a fresh renderer for this test
    void SetUp() override {
        // A fatal failure here leaves SetUp before the current folder is changed, and GoogleTest
        // then skips the test body.
        ASSERT_TRUE(dir_.ok());
        // Must be read before the folder changes, as TearDown returns to it.
        start_ = fs::current_path();
        // The tests use relative names such as "a.py"; from here on they resolve inside the
        // scratch folder.
        fs::current_path(dir_.path());
        debug_.emplace("VGFDEBUG", "");
        log_scope_.renew();
        log_scope_.renew_loggers();
        // Tests that loop over cases repeat the renewal of the log state followed by this call, so
        // that no case sees the session or output of the one before.
        reporting::install();
        // Shared between the logger, which adds lines to it, and the fixture, which reads them
        // back in logged().
        capture_ = std::make_shared<report_testing::Capture>();
        auto& l = logging::get_logger("veltrane");
        // Several checks look for DEBUG lines of canonize_best_model, which a higher level would
        // filter out.
        l.set_level(logging::DEBUG);
        l.add_handler(capture_);
        l.set_propagate(false);
    }
    void TearDown() override {
        // Leaves the scratch folder while it still exists: GoogleTest calls TearDown before the
        // fixture, and with it `dir_`, is destroyed.
        fs::current_path(start_);
    }

    // What a run of the choice shows to the outside. An empty `exit_code` means that
    // canonize_best_model returned normally.
    struct Outcome {
        std::string out;                 // standard output
        std::optional<int> exit_code;    // of the critical end, if any
    };
    // Runs canonize_best_model with default CandidateFiles, so the per-model files are named from
    // `output` and the number tried equals the size of `algorithms`.
    Outcome choose(const Tracking& t, const Words& algorithms, const std::string& output = "a.py",
                   const std::string& type = "CLASSIFICATION", int verbosity = 1) {
        // Set before the choice, which reads the verbosity to decide on printing. The default 1
        // lies in the span (0 to 2) where both the final section and the summary are asked for.
        log::configure_log(verbosity, false);
        Outcome o;
        // The exception is caught inside the captured function, so text printed before a critical
        // end is still returned along with the exit code.
        o.out = report_testing::stdout_of([&] {
            try {
                canonize_best_model(t, type, algorithms, output);
            } catch (const VeltraneError& e) {
                // The ValueError for a document without a model code does not get this far:
                // canonize_best_model handles it itself and then ends through critical, whose code
                // is kept here.
                o.exit_code = e.exit_code;
            }
        });
        return o;
    }

    // The per-model predictor files of `codes` beside `output`, each holding its code.
    static void predictors(const Words& codes, const std::string& output = "a.py") {
        // Named by the function under use in the choice itself, so both agree on the path. The
        // differing contents let a test read from the output file which candidate was copied.
        for (const auto& c : codes) write_text(per_model_file(output, c), "# " + c + "\n");
    }

    // The texts of the NOTE messages in the order they were recorded; comparing the whole list
    // also catches a note too many or a wrong order.
    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        for (const auto& m : log::get_report_output()["messages"])
            if (m.value("mtype", "") == "NOTE") out.push_back(m.value("blurb", ""));
        return out;
    }
    // Matches level and full text exactly, so a trailing space in a message counts.
    bool logged(int level, const std::string& message) const {
        for (const auto& l : capture_->lines)
            if (l.level == level && l.message == message) return true;
        return false;
    }
    // The tests compare the result with null to show that a key was not stored.
    static Json session(const char* key) { return log::get_session_value(key); }

    testing_support::ScratchDir dir_;
    fs::path start_;
    // Optional because the setting is made in SetUp and not when the fixture is constructed.
    std::optional<testing_support::ScopedEnv> debug_;
    std::shared_ptr<report_testing::Capture> capture_;
};

// These headings tell from the captured text whether a section was printed. Each is also required
// to appear in some test, so a changed heading cannot let the checks for its absence pass
// unnoticed.
const char* kSectionHead = "Predictor:";
const char* kSummaryHead = "AutoML Summary:";
const char* kBiasHead = "Model bias:";

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// With a single algorithm there is nothing to choose from, so neither the "chosen as best model"
// note nor the summary appears.
TEST_F(ModelChoice, OneCandidate) {
    const Json dt = meter("DT", 0.9, 12);
    // Without a bias meter `least_bias_sm` still gets the document, but the choice needs both, so
    // it falls through to the accuracy record.
    Tracking t = track({{dt, nullptr}});
    predictors({"DT"});
    const Outcome o = choose(t, {"DT"});
    EXPECT_EQ(o.exit_code, std::nullopt);
    EXPECT_EQ(read_file("a.py"), "# DT\n");
    EXPECT_EQ(session("system_meter"), dt);
    EXPECT_EQ(session("algorithm"), "DT");
    EXPECT_EQ(notes(), Words{"Writing DT predictor file a.py"});
    EXPECT_TRUE(has(o.out, kSectionHead)) << o.out;
    EXPECT_FALSE(has(o.out, kSummaryHead)) << o.out;
    // One candidate sets both ends of a range to its own value. There is no "bias" key, because
    // that entry is written only for a set bias meter.
    EXPECT_EQ(session("auto_ml_scores"),
              J(R"({"mec": ["DT", 12, 12], "accuracy": ["DT", 0.9, 0.9], "overfitted": []})"));
    // The debug line names the per-model source file, the note above names the output file.
    EXPECT_TRUE(logged(logging::DEBUG, "Writing DT predictor file a_DT.py"));
}

TEST_F(ModelChoice, MostAccurateWinsWithoutBias) {
    // The winner stands in the middle and has neither the smallest nor the largest capacity, so
    // picking by position or capacity would give another result.
    Tracking t = track({{meter("SVM", 0.8, 5), nullptr},
                        {meter("DT", 0.95, 12), nullptr},
                        {meter("RF", 0.9, 40), nullptr}});
    // The choice stores keys for the chosen model only, so the per-candidate entries are put in
    // place here. Their numbers differ on purpose from the tracked ones in places: RF is stored
    // with capacity 5, while the published range below still ends at 40, since the scores come
    // from the Tracking.
    for (const char* c : {"SVM", "DT", "RF"})
        log::session(std::string("system_meter_") + c, meter(c, c == std::string("DT") ? 0.95 : 0.8, 5));
    log::session("algorithms", Json{"SVM", "DT", "RF"});
    predictors({"SVM", "DT", "RF"});
    const Outcome o = choose(t, {"SVM", "DT", "RF"});
    EXPECT_EQ(o.exit_code, std::nullopt);
    EXPECT_EQ(read_file("a.py"), "# DT\n");
    EXPECT_EQ(session("algorithm"), "DT");
    // The count 3 is the larger of `tried`, which is 0 by default, and the three algorithms.
    EXPECT_EQ(notes(), (Words{"DT chosen as best model out of 3", "Writing DT predictor file a.py"}));
    EXPECT_TRUE(logged(logging::INFO, "Best results is for DT "));
    EXPECT_TRUE(has(o.out, kSectionHead)) << o.out;
    EXPECT_TRUE(has(o.out, kSummaryHead)) << o.out;
    EXPECT_TRUE(has(o.out, "DT*")) << o.out;
    EXPECT_FALSE(has(o.out, "error in template")) << o.out;
    EXPECT_EQ(session("auto_ml_scores"),
              J(R"({"mec": ["SVM", 5, 40], "accuracy": ["DT", 0.8, 0.95], "overfitted": []})"));
}

TEST_F(ModelChoice, VerbosityDecidesTheSections) {
    // `section` tells whether the choice asks for the final section (verbosity at most 2),
    // `summary` whether it prints the summary (at least 0). The section check also requires a
    // verbosity above 0, so of these cases only 2 expects its heading.
    struct Case {
        int verbosity;
        bool section, summary;
    };
    for (const Case& c : {Case{-1, true, false}, Case{0, true, true}, Case{2, true, true}, Case{3, false, true}}) {
        // Clears the session and report of the previous case; otherwise its stored meters and
        // choice would carry over.
        log_scope_.renew();
        reporting::install();
        Tracking t = track({{meter("DT", 0.95, 12), nullptr}, {meter("RF", 0.9, 40), nullptr}});
        log::session("algorithms", Json{"DT", "RF"});
        log::session("system_meter_DT", meter("DT", 0.95, 12));
        predictors({"DT", "RF"});
        const Outcome o = choose(t, {"DT", "RF"}, "a.py", "CLASSIFICATION", c.verbosity);
        // Verbosity -1 silences the section through the renderer as well.
        EXPECT_EQ(has(o.out, kSectionHead), c.section && c.verbosity > 0) << c.verbosity << o.out;
        EXPECT_EQ(has(o.out, kSummaryHead), c.summary) << c.verbosity << o.out;
        // The predictor is copied at any of these verbosities; only the printing depends on them.
        EXPECT_EQ(read_file("a.py"), "# DT\n");
    }
}

// Overfitting candidates never enter the accuracy record, and no bias was measured, so the last
// choice in line, the smallest capacity, decides.
TEST_F(ModelChoice, AllOverfitLeastCapacityWins) {
    Tracking t = track({{meter("NN", 0.99, 900, true), nullptr},
                        {meter("DT", 0.97, 12, true), nullptr},
                        {meter("RF", 0.98, 40, true), nullptr}});
    predictors({"NN", "DT", "RF"});
    const Outcome o = choose(t, {"NN", "DT", "RF"});
    EXPECT_EQ(o.exit_code, std::nullopt);
    EXPECT_EQ(read_file("a.py"), "# DT\n");
    EXPECT_EQ(session("algorithm"), "DT");
    // No "accuracy" entry: without a record each new accuracy reset both ends of the range (0.99,
    // 0.97, then 0.98), and the range is published only with a record.
    EXPECT_EQ(session("auto_ml_scores"), J(R"({"mec": ["DT", 12, 900], "overfitted": ["NN", "DT", "RF"]})"));
}

// The bias record is consulted first and its tracker does not look at overfitting, so NN is chosen
// although it is also listed as overfitted. RF ties at 8.0 and, not being lower, does not replace
// it.
TEST_F(ModelChoice, LeastBiasWinsEvenWhenItOverfits) {
    Tracking t = track({{meter("DT", 0.95, 12), bias("DT", 21.6)},
                        {meter("NN", 0.9, 900, true), bias("NN", 8.0)},
                        {meter("RF", 0.9, 40), bias("RF", 8.0)}});
    // Each candidate first gets a stored bias of 1.0; NN is then stored again with 8.0, so the
    // check on "bias_meter" tells which stored value was used.
    for (const char* c : {"DT", "NN", "RF"}) log::session(std::string("bias_meter_") + c, bias(c, 1.0));
    log::session("bias_meter_NN", bias("NN", 8.0), true);
    predictors({"DT", "NN", "RF"});
    const Outcome o = choose(t, {"DT", "NN", "RF"});
    EXPECT_EQ(o.exit_code, std::nullopt);
    EXPECT_EQ(read_file("a.py"), "# NN\n");
    EXPECT_EQ(session("algorithm"), "NN");
    // This value comes from the session key "bias_meter_NN", not from the meter in the Tracking.
    EXPECT_EQ(session("bias_meter"), bias("NN", 8.0));
    EXPECT_TRUE(has(o.out, kBiasHead)) << o.out;
    EXPECT_FALSE(has(o.out, "error in template")) << o.out;
    // The accuracy entry names DT, since NN overfits, but NN's 0.9 still widens the range down
    // from 0.95. In the bias entry the code is read from the meter's "algorithm".
    EXPECT_EQ(session("auto_ml_scores"),
              J(R"({"mec": ["DT", 12, 900], "accuracy": ["DT", 0.9, 0.95], "bias": ["NN", 8.0, 21.6],
                    "overfitted": ["NN"]})"));
}

TEST_F(ModelChoice, RegressionPublishesNoScores) {
    // Without "classifier_type" the code is found under "regression_type". Lacking any accuracy,
    // the document counts as 0.0, which still takes the empty accuracy record and so gets chosen.
    const Json lr = J(R"({"regression_type": "LR", "model_capacity": 5, "instance_count": 100,
                          "root_mean_squared_error": 1.5, "r_squared": 0.8})");
    Tracking t = track({{lr, nullptr}});
    // The output name has no extension, so the source file is "model_LR".
    predictors({"LR"}, "model");
    const Outcome o = choose(t, {"LR"}, "model", "REGRESSION");
    EXPECT_EQ(o.exit_code, std::nullopt);
    EXPECT_EQ(read_file("model"), "# LR\n");
    EXPECT_EQ(session("algorithm"), "LR");
    // Scores are stored for "CLASSIFICATION" only; any other type returns null before the session
    // is touched.
    EXPECT_EQ(session("auto_ml_scores"), nullptr);
    EXPECT_EQ(notes(), Words{"Writing LR predictor file model"});
}

TEST_F(ModelChoice, OutputInAnotherFolderReplacesTheOldFile) {
    fs::create_directories("out");
    // Longer than the new predictor, so that a leftover tail of the old text would show in the
    // comparison below.
    write_text("out/pred.py", "old predictor with a longer text than the new one\n");
    Tracking t = track({{meter("DT", 0.9, 12), nullptr}});
    predictors({"DT"}, "out/pred.py");
    EXPECT_EQ(choose(t, {"DT"}, "out/pred.py").exit_code, std::nullopt);
    EXPECT_EQ(read_file("out/pred.py"), "# DT\n");
    EXPECT_EQ(notes(), Words{"Writing DT predictor file out/pred.py"});
}

TEST_F(ModelChoice, ChosenDocumentWithoutACodeEndsTheRun) {
    // The document is set and has an accuracy, so it is chosen, but it holds none of the three
    // code keys.
    Tracking t = track({{J(R"({"model_capacity": 3, "validation_stats": {"accuracy": 0.9}})"), nullptr}});
    // Usable files exist, yet they are not picked up: the search through the candidates' files
    // runs only when there is no record at all.
    predictors({"DT", "RF"});
    const Outcome o = choose(t, {"DT", "RF"});
    EXPECT_EQ(o.exit_code, as_int(Exit::NoPredictor));
    EXPECT_TRUE(logged(logging::DEBUG, "model system_meter ValueError"));
    EXPECT_TRUE(logged(logging::ERROR, "system_meter is borked"));
    EXPECT_FALSE(fs::exists("a.py"));
    EXPECT_EQ(notes(), Words{});
    // The missing code is detected before the first session write, so nothing of the failed choice
    // is stored or published.
    EXPECT_EQ(session("algorithm"), nullptr);
    EXPECT_EQ(session("auto_ml_scores"), nullptr);
    EXPECT_FALSE(has(o.out, kSummaryHead));
}

TEST_F(ModelChoice, WithoutRecordsTheFirstPredictorIsCopied) {
    struct Case {
        const char* what;
        Words files;
        std::optional<std::string> copied;  // nullopt: the run ends without an output
    };
    // In the second row the code starts as SVM, the first algorithm, and moves on to DT, the first
    // with a file. In the third it stays SVM, whose copy then fails, and the run ends.
    const std::vector<Case> cases = {
        {"every candidate left a predictor", {"SVM", "DT", "RF"}, "SVM"},
        {"the first candidate left none", {"DT", "RF"}, "DT"},
        {"no candidate left one", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        log_scope_.renew();
        reporting::install();
        // Removes the predictors and output of the previous case; a remaining "a.py" would break
        // the last row's check that no output exists.
        for (const auto& f : fs::directory_iterator(fs::current_path())) fs::remove(f.path());
        // Empty documents with null bias leave all records unset, which is what sends the choice
        // to the files.
        Tracking t = track({{Json::object(), nullptr}, {Json::object(), nullptr}, {Json::object(), nullptr}});
        predictors(c.files);
        const Outcome o = choose(t, {"SVM", "DT", "RF"});
        // A predictor picked by file alone is copied and noted, but no meter, algorithm or scores
        // are recorded for it.
        EXPECT_EQ(session("system_meter"), nullptr) << c.what;
        EXPECT_EQ(session("algorithm"), nullptr) << c.what;
        EXPECT_EQ(session("auto_ml_scores"), nullptr) << c.what;
        EXPECT_FALSE(has(o.out, kSummaryHead)) << c.what;
        if (c.copied) {
            EXPECT_EQ(o.exit_code, std::nullopt) << c.what;
            EXPECT_EQ(read_file("a.py"), "# " + *c.copied + "\n") << c.what;
            EXPECT_EQ(notes(), Words{"Writing " + *c.copied + " predictor file a.py"}) << c.what;
        } else {
            EXPECT_EQ(o.exit_code, as_int(Exit::NoPredictor)) << c.what;
            // The critical end is expected to leave its code in the session as well as in the
            // exception.
            EXPECT_EQ(session("exit_code"), as_int(Exit::NoPredictor)) << c.what;
            EXPECT_FALSE(fs::exists("a.py")) << c.what;
        }
    }
}

TEST_F(ModelChoice, NoCandidatesEndsTheRun) {
    // With no record and no algorithms the code stays empty, so no copy is attempted and the run
    // goes straight to the critical end.
    EXPECT_EQ(choose(Tracking{}, {}).exit_code, as_int(Exit::NoPredictor));
    EXPECT_FALSE(fs::exists("a.py"));
}

}  // namespace
}  // namespace vgf::driver
