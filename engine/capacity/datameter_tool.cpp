/*
 * Turns a numeric table with the class in its last column into a JSON report. run reads the table
 * from a file or standard input, multicapacityreq_table rejects unusable ones, and
 * multi_gen_prog_np returns six entries: five random subsets of growing size, then the whole
 * table. data_meter_document relies on that layout, taking its main figures from entry 5 and
 * judging data sufficiency by comparing entries 3 and 4 with it. If the smallest class has too few
 * rows, the first five entries stay empty.
 */
#include "engine/capacity/datameter_tool.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>

#include "engine/split/clean_file.h"
#include "engine/split/stratified.h"
#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/pystats.h"
#include "pycompat/pytext.h"

namespace vgf::capacity {

namespace {

using Json = nlohmann::ordered_json;

// Subset sizes in tenths of the rows. Their number must stay at five, matching the five empty
// entries of the small-data branch, so that the whole table lands at index 5 either way.
constexpr int kTenths[] = {1, 2, 4, 5, 8};
constexpr int64_t kMinorityForProgression = 100;

const char* const kAttributeWarning =
    "Warning: Attribute count greater than number of instances. Collect more data to get better "
    "results.";
const char* const kInstancesWarning =
    "Warning: Measurements restricted due to limited number of instances.";
const char* const kSparseWarning =
    "Warning: Sparse classes with too few instances will result in overfitting.";
const char* const kImbalanceNote =
    "Note: Classes are imbalanced. Collect more data to equalize class distribution.";

// Separates an index past the end from an entry that was never measured. The reference points into
// results, which must outlive it.
const CapacityResult& entry(const Progression& results, std::size_t i) {
    if (i >= results.size()) throw IndexError("list index out of range");
    if (!results[i]) throw TypeError("'float' object is not subscriptable");
    return *results[i];
}

Json value_at(const CapacityResult& r, std::size_t i) { return to_json(r[i]); }

std::string rule() { return std::string(100, '#'); }

}  // namespace

// ---- progression ----

bool has_placeholders(const Progression& results) {
    return results.size() >= 3 && !results[0] && !results[1] && !results[2];
}

// Returns exactly desired row numbers, with at most one repeat. For n = 1000 and 2 tenths it draws
// 200; if 180 are distinct, it keeps those, draws 20 more and checks again. desired may exceed n
// by at most one, or the loop could never end.
std::vector<int64_t> subset_indices(int64_t n, int tenths, NpRandom& rng) {
    const auto desired = static_cast<int64_t>(static_cast<double>(tenths) / 10.0 * static_cast<double>(n));
    std::vector<int64_t> indices = rng.randint(0, n, static_cast<std::size_t>(desired));
    for (;;) {
        std::vector<int64_t> distinct = indices;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        const int64_t num_diff = desired - static_cast<int64_t>(distinct.size());
        // A single missing value is accepted, and indices is returned with its duplicate, so the
        // length is still desired.
        if (num_diff <= 1) return indices;
        const std::vector<int64_t> more = rng.randint(0, n, static_cast<std::size_t>(num_diff));
        distinct.insert(distinct.end(), more.begin(), more.end());
        indices = std::move(distinct);
    }
}

Progression multi_gen_prog_np(Table& arr, int64_t numclasses) {
    // The subset rows are drawn from this shared generator, so the seed makes them repeatable.
    // Each measurement reseeds it as well.
    np_random().seed(0);
    const Eigen::Index last = arr.cols() - 1;

    int64_t minority_instances = std::numeric_limits<int64_t>::max();
    for (double label : unique_column(arr, last)) {
        int64_t count = 0;
        for (Eigen::Index i = 0; i < arr.rows(); ++i) count += arr(i, last) == label;
        minority_instances = std::min(minority_instances, count);
    }
    logging::root().info("minority_instances: " + std::to_string(minority_instances));

    CapacityOptions whole;
    whole.measure_RF = true;
    whole.RWDT = true;

    Progression results;
    if (minority_instances >= kMinorityForProgression) {
        for (int tenths : kTenths) {
            const std::vector<int64_t> rows = subset_indices(arr.rows(), tenths, np_random());
            // Holds copies of the rows, so label changes made while measuring a subset do not
            // reach arr, which later subsets still read.
            Table subset(static_cast<Eigen::Index>(rows.size()), arr.cols());
            for (std::size_t i = 0; i < rows.size(); ++i)
                subset.row(static_cast<Eigen::Index>(i)) = arr.row(rows[i]);
            results.emplace_back(multiclasscapreq_np_fast(clean_labels(subset), numclasses));
        }
        results.emplace_back(multiclasscapreq_np_fast(clean_labels(arr), numclasses, whole));
    } else {
        // Five empty entries stand in for the subsets; has_placeholders recognizes this branch by
        // them.
        results.assign(5, std::nullopt);
        results.emplace_back(multiclasscapreq_np_fast(arr, numclasses, whole));
    }
    return results;
}

Progression multicapacityreq_table(Table& arr, std::ostream& err) {
    // A table without columns has no last column to read, so it gets an empty label list.
    const std::vector<double> labels =
        arr.cols() > 0 ? unique_column(arr, arr.cols() - 1) : std::vector<double>{};
    // Comes before the size checks, so a tiny table with a gap in its labels raises ValueError and
    // does not leave with -1.
    if (!iscontiguous(labels)) throw ValueError("Data_meter requires the labels to be contiguous.");
    if (arr.rows() < 2) {
        eprint("Not enough instances!", err);
        throw ToolExit(-1);
    }
    if (arr.cols() < 2) {
        eprint("Not enough input dimensions!", err);
        throw ToolExit(-1);
    }
    // Contiguous labels: the class count is the largest truncated label plus one.
    int64_t numclasses = 0;
    for (double label : labels) numclasses = std::max(numclasses, static_cast<int64_t>(std::trunc(label)) + 1);
    return multi_gen_prog_np(arr, numclasses);
}

Progression multicapacityreq_file(const std::string& path, std::ostream& err) {
    Table arr = load_numeric_csv(path);
    return multicapacityreq_table(arr, err);
}

Progression multicapacityreq_file(std::istream& in, std::ostream& err) {
    Table arr = read_numeric_csv(in);
    return multicapacityreq_table(arr, err);
}

// ---- document ----

double TNK(int64_t N, int64_t K) {
    // Otherwise returns the normal distribution function at K with mean N / 2 and deviation
    // sqrt(N) / 2: for N = 100, K = 50 gives 0.5 and K = 60, two deviations up, about 0.977. The
    // early return also keeps N = 0 away from a zero deviation.
    if (K >= N) return 1.0;
    const double n = static_cast<double>(N);
    return pystats::norm_cdf(static_cast<double>(K), n / 2.0, std::sqrt(n) / 2.0);
}

Json data_meter_document(const Progression& results, double split) {
    const CapacityResult& result = entry(results, 5);

    const bool too_small = has_placeholders(results);
    Json progression = Json::array();
    if (!too_small)
        for (std::size_t i = 0; i < 6; ++i) progression.push_back(entry(results, i).integer(pos::expcuts));

    const std::vector<int64_t> num_of_each_class = result.integers(pos::num_of_each_class);
    const std::vector<double> p = result.reals(pos::classbalance);
    const auto n_classes = static_cast<double>(p.size());
    double spread = 0.0;
    for (double pc : p) spread += pc * (1.0 - pc);
    const double mackayno = 1.0 / spread;  // a single class gives infinity
    const double max_share = p.empty() ? 0.0 : *std::max_element(p.begin(), p.end());

    const int64_t attributes = result.integer(pos::numfeats);
    const int64_t instances = result.integer(pos::numpoints);
    // Lowers the training accuracy by the share of changes per correct row: accuracy 5/6 with 2
    // changes and 5 correct rows gives 5/6 * 0.6 = 0.5.
    const double DT_test_acc =
        result.real(pos::accuracy) *
        (1.0 - static_cast<double>(result.integer(pos::changes)) / result.number(pos::ncorrect));

    const PyValue& run_dict = result[pos::sk_run_dict];
    // Must precede the division, which in C++ would yield infinity without an error.
    if (attributes == 0) throw ZeroDivisionError("float division by zero");
    const double importance_floor = 1.0 / static_cast<double>(attributes);
    int64_t attributes_used = 0;
    // Counts attributes whose importance is strictly above an equal share. With four attributes
    // the floor is 0.25, so 0.4, 0.35, 0.15 and 0.1 count as two. The forest measurement has to be
    // present in entry 5 for this.
    for (const PyValue& importance : run_dict["features_importance"].items())
        attributes_used += importance.to_double() > importance_floor;
    const bool rank_or_not = attributes_used < 10;

    const double TNK_ = TNK(instances, attributes + 1);
    // With 100 instances, 49 attributes, two balanced classes and split 1, TNK_ is 0.5, so this is
    // (0.5 + 0.5 * 0.5) * 100 / 50 = 1.5. The quotient 2 / 1.5 is then above 1 and the reported
    // risk is 1.0.
    const double svm_gr = (TNK_ + (1.0 - TNK_) * max_share) * static_cast<double>(instances) * split /
                          static_cast<double>(attributes + 1);
    const double svm_quotient = mackayno / svm_gr;

    Json doc = Json::object();
    doc["instances"] = value_at(result, pos::numpoints);
    doc["attributes"] = value_at(result, pos::numfeats);
    doc["class_balance"] = value_at(result, pos::classbalance);
    // Risks are stored as percentages and reported as fractions. This one is not capped, so 112.5
    // appears as 1.125.
    doc["decision_tree"] = {
        {"parameters_count", value_at(result, pos::changes)},
        {"expected_generalization", value_at(result, pos::G_clustering)},
        {"expected_train_accuracy", value_at(result, pos::accuracy)},
        {"expected_val_accuracy", DT_test_acc},
        {"overfit_risk", result.number(pos::risk_clustering) / 100.0},
    };
    doc["neural_network"] = {
        {"parameters_count", value_at(result, pos::capacity)},
        {"expected_generalization", value_at(result, pos::G_best_NN)},
        {"overfit_risk", result.number(pos::risk_NN) / 100.0},
    };
    doc["random_forest"] = {
        {"parameters_count", value_at(result, pos::RF_MEC)},
        {"expected_generalization", value_at(result, pos::RF_gen)},
        {"expected_train_accuracy", to_json(run_dict["train_accuracy"])},
        {"expected_val_accuracy", to_json(run_dict["val_accuracy"])},
        {"overfit_risk", result.number(pos::RF_risk) / 100.0},
    };
    doc["svm_linear"] = {
        {"parameters_count", attributes + 1},
        {"expected_generalization", svm_gr},
        // min(1.0, q): 1.0 on a tie, for infinity and for NaN.
        {"overfit_risk", svm_quotient < 1.0 ? svm_quotient : 1.0},
    };
    doc["classes"] = value_at(result, pos::numclasses);
    doc["best_guess"] = result.number(pos::bestguess) / 100.0;
    doc["recommended"] = {{"model", "RF"}, {"rank_attributes", rank_or_not}};
    if (too_small)
        doc["capacity_progression"] = {{"error", "Dataset too small"}};
    else
        doc["capacity_progression"] = {{"value", progression}};

    Json warnings = Json::array();
    Json notes = Json::array();
    if (attributes > instances) warnings.push_back(kAttributeWarning);
    if (instances < 100) warnings.push_back(kInstancesWarning);
    if (!num_of_each_class.empty() &&
        *std::min_element(num_of_each_class.begin(), num_of_each_class.end()) < 30)
        warnings.push_back(kSparseWarning);
    // Notes an imbalance once the largest class exceeds an equal share by a fifth: above 0.6 for
    // two classes, above 0.4 for three.
    if (max_share > 1.0 / n_classes + 0.2 / n_classes) notes.push_back(kImbalanceNote);

    // Tested first because progression is empty in this case. Indexes 3, 4 and 5 are half the
    // rows, 80 percent and all of them: cuts of 5, 6 and 6 there give yellow, while 6, 6 and 6
    // give green.
    if (too_small)
        doc["data_sufficiency"] = "Not enough data to measure sufficiency";
    else if (progression[3] == progression[5])
        doc["data_sufficiency"] = "Enough data to generalize. [green]";
    else if (progression[4] == progression[5])
        doc["data_sufficiency"] = "Maybe enough data to generalize. [yellow]";
    else
        doc["data_sufficiency"] = "Not enough data to generalize. [red]";

    doc["recommendations"] = {{"notes", std::move(notes)}, {"warnings", std::move(warnings)}};
    return doc;
}

std::string jsonout(const Progression& results, stxstate::STXModel& stx, double split) {
    const Json doc = data_meter_document(results, split);
    // Changes the state in memory only; run decides whether it is saved.
    stx.set("measurement_dict", from_json(doc));
    return pyjson::dumps(doc);
}

// ---- the tool ----

void eprint(const std::string& text, std::ostream& err) { err << text << std::endl; }

// Leaves through ToolExit, so it does not return to its caller.
void help(std::ostream& err) {
    eprint("Usage:", err);
    eprint(program_name() + "<preprocessed_data_file_name> [-report] [-log]", err);
    eprint("Calculates capacity measurements on a number-only, headerless, binary-target class in "
           "right-most column CSV file. Input is stdin. Input is stdin. Output is stdout",
           err);
    eprint("NOT IMPLEMENTED -report report measurements to server", err);
    throw ToolExit(-1);
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    argparse::ArgumentParser parser({.prog = program_base_name(), .description = "System meter"});
    parser.add_argument({.flags = {"-inputfile"}, .help = "Use inputfile rather than stdin"});
    parser.add_argument({.flags = {"-json"},
                         .action = argparse::Action::StoreTrue,
                         .default_value = true,
                         .help = "report measurements as json"});
    const argparse::Namespace options = parser.parse_args(args, io.out, io.err);

    np_random().seed(0);
    auto& log = logging::root();
    log.info("\n");
    log.info(rule());
    log.info(std::string(50, ' ') + "Starting Capacity.");
    log.info(rule());

    std::optional<std::string> inputfile;
    // An empty file name counts as none given and selects standard input.
    if (!options.is_none("inputfile") && !options.get_str("inputfile").empty())
        inputfile = options.get_str("inputfile");
    const Progression results = inputfile ? multicapacityreq_file(*inputfile, io.err)
                                          : multicapacityreq_file(std::cin, io.err);

    // The experiment state lives beside the input; a table read from standard
    // input has no folder, so its document is printed without one.
    stxstate::STXModel stx(inputfile ? stxstate::state_file_for(*inputfile) : "model.stx");
    if (inputfile && std::filesystem::exists(stx.filename())) stx.load();
    const PyValue& train_perc = stx["train_perc"];
    // None and 0 both mean a split of 1.0. The number is copied out here, before jsonout writes to
    // stx, from which train_perc is a reference.
    const double split =
        train_perc.is_none() || train_perc.to_double() == 0.0 ? 1.0 : train_perc.to_double();

    const std::string text = jsonout(results, stx, split);
    // Saved before printing, so if saving throws, no document reaches the output.
    if (inputfile) stx.save();
    io.out << text << '\n';
    io.out.flush();

    log.info("Reported data measurements in machine-readable format.");
    log.info(rule());
    log.info(std::string(50, ' ') + "Ending Capacity.");
    log.info(rule());
}

}  // namespace vgf::capacity
