/*
 * Builds a classifier that reduces a row to one number, its energy, and picks a class by where
 * that energy falls among sorted cuts. compute_thresholds finds the cuts from high to low energy,
 * threshold_table turns them to ascending order, and model_source writes them out as Python text;
 * build chains the three. run drives this from the command line: it reads the table, settles the
 * class count, builds, writes the model file and only then records the result in the state. The
 * lowest energy group supplies the default label, used for energies at or below the smallest cut.
 */
#include "engine/builders/threshold_builder.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>

#include "engine/capacity/capacity_core.h"
#include "engine/split/clean_file.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyrepr.h"
#include "engine/tool_state.h"

namespace vgf::buildMEClassifier {

namespace {

// Stands in as the only cut when the class never changes: no finite energy exceeds it, so every
// such row gets the default label.
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr std::size_t kLogRows = 20;  // detail lines only below this many rows or cuts

// int() of a label.
int64_t label_of(double v) {
    // NaN and infinity are refused first because the range test below would let NaN through, and
    // casting it to an integer is undefined.
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
    // Truncates toward zero, so 1.9 becomes 1 and -0.5 becomes 0.
    const double t = std::trunc(v);
    // The upper bound is 2^63 itself, which no int64_t holds, hence >=; -2^63 does fit, hence the
    // strict < on the other side.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        throw OverflowError("class label " + py_repr(v) + " is beyond 64-bit integers");
    return static_cast<int64_t>(t);
}

PyValue real_list(const std::vector<double>& v) {
    PyValue::Items items(v.begin(), v.end());
    return PyValue::list(std::move(items));
}

std::string list_text(const std::vector<double>& v) { return repr(real_list(v)); }

// Weights 1/(rank + 2) per attribute column, from the state's ranking.
std::vector<double> zip_weights(const stxstate::STXModel* stx, Eigen::Index n_attrs) {
    if (!stx) throw AttributeError("'NoneType' object has no attribute 'attribute_rank'");
    std::vector<double> base(static_cast<std::size_t>(n_attrs));
    // Gives 1/2, 1/3, 1/4 and so on by position; without a ranking the columns get these in table
    // order.
    for (std::size_t k = 0; k < base.size(); ++k) base[k] = 1.0 / (static_cast<double>(k) + 2.0);
    const PyValue& rank = (*stx)["attribute_rank"];
    if (rank.is_none()) return base;
    std::vector<double> w;
    // Entry j of the ranking picks the weight of column j: a ranking of [2, 0, 1] yields [1/4,
    // 1/2, 1/3].
    for (const PyValue& r : rank.items()) {
        const int64_t k = r.as_int();
        if (k < 0 || k >= n_attrs)
            throw IndexError("index " + std::to_string(k) + " is out of bounds for axis 0 with size " +
                             std::to_string(n_attrs));
        w.push_back(base[static_cast<std::size_t>(k)]);
    }
    // Follows numpy broadcasting: one weight per column, or a single weight that energies_of
    // applies to all columns. Other lengths are an error.
    if (w.size() != base.size() && w.size() != 1)
        throw ValueError("operands could not be broadcast together with shapes (" +
                         std::to_string(n_attrs) + ",) (" + std::to_string(w.size()) + ",)");
    return w;
}

// Energy of each row over the attribute columns; the label in the last column is left out. Weights
// are applied to a copy because the input table must stay as it is.
std::vector<double> energies_of(const Table& arr, const std::optional<std::vector<double>>& w) {
    const Eigen::Index n_attrs = arr.cols() - 1;
    std::vector<Eigen::Index> columns(static_cast<std::size_t>(n_attrs));
    std::iota(columns.begin(), columns.end(), Eigen::Index{0});
    if (!w) return capacity::row_energies(arr, columns);
    Table weighted(arr.rows(), n_attrs);
    for (Eigen::Index j = 0; j < n_attrs; ++j)
        weighted.col(j) = arr.col(j) * (*w)[w->size() == 1 ? 0 : static_cast<std::size_t>(j)];
    return capacity::row_energies(weighted, columns);
}

}  // namespace

// Sorts the rows by energy, gives each group of equal energy its majority class and sets a cut
// wherever that class changes on the way down. Each cut carries the class of the energies just
// above it. Energies 5, 3, 1 with labels 1, 0, 1 give the cuts (4, 1) and (2, 0), and olditem ends
// as (1, 1). An empty table throws, and a successful return holds at least one cut.
Thresholds compute_thresholds(const Table& arr, int64_t n_classes, const stxstate::STXModel* stx,
                              bool w_zip) {
    auto& log = logging::root();
    log.info("Computing energies...");
    if (arr.cols() < 1) throw IndexError("tuple index out of range");
    const Eigen::Index label_col = arr.cols() - 1;
    const auto n = static_cast<std::size_t>(arr.rows());

    Thresholds out;
    if (w_zip) out.w = zip_weights(stx, label_col);
    const std::vector<double> energies = energies_of(arr, out.w);
    // The grouping below depends on this check: NaN never equals itself, so its group would stay
    // empty and the loop would neither have a front element nor advance.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(energies[i]))
            throw ValueError("energy of row " + std::to_string(i) + " is " + py_repr(energies[i]) +
                             "; the threshold classifier needs finite energies");
    std::vector<int64_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
        labels[i] = label_of(arr(static_cast<Eigen::Index>(i), label_col));
        // Labels must lie in 0..n_classes-1. With two classes this leaves only 0 and 1, which the
        // modulo 2 rule in model_source relies on.
        if (labels[i] < 0 || labels[i] >= n_classes)
            throw IndexError("index " + std::to_string(labels[i]) +
                             " is out of bounds for axis 1 with size " + std::to_string(n_classes));
    }

    // Resets the shared generator, so later draws start from seed 0; the clustering itself draws
    // nothing.
    np_random().seed(0);

    // Rows by descending energy; rows of equal energy keep their order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Order inside a group affects only the logged pairs, since the labels of each group are
    // sorted again before counting.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return energies[a] > energies[b]; });

    if (n < kLogRows && log.is_enabled_for(logging::INFO)) {
        PyValue::Items pairs;
        for (std::size_t r : order)
            pairs.push_back(PyValue::tuple({energies[r], arr(static_cast<Eigen::Index>(r), label_col)}));
        log.info("Energies: " + list_text(energies));
        log.info("(Energy, Label): " + repr(PyValue::list(std::move(pairs))));
    }
    log.info("Clustering...");
    if (n == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");

    // One group of equal energy per pass; its labels sorted, so the first of
    // equally large runs is the lowest class.
    std::optional<int64_t> previous_class;
    std::vector<int64_t> group;
    for (std::size_t i = 0; i < n;) {
        const double energy = energies[order[i]];
        group.clear();
        // Rows with exactly equal energy cannot be told apart by any cut, so they must be decided
        // together.
        while (i + group.size() < n && energies[order[i + group.size()]] == energy)
            group.push_back(labels[order[i + group.size()]]);
        std::sort(group.begin(), group.end());
        int64_t majority = group.front();
        std::size_t best = 0;
        for (std::size_t a = 0; a < group.size();) {
            std::size_t b = a;
            while (b < group.size() && group[b] == group[a]) ++b;
            // Strictly greater keeps the first of equal runs: labels 2, 0, 2, 0 sort to 0, 0, 2,
            // 2, and class 0 wins with 2 rows.
            if (b - a > best) {
                best = b - a;
                majority = group[a];
            }
            a = b;
        }
        // Only the majority rows of a group count as correct; the others are the training errors
        // that cuts on this energy cannot avoid.
        out.n_correct += static_cast<double>(best);
        i += group.size();
        // Neighbouring groups of the same class merge without a cut, so consecutive cuts always
        // carry different classes. olditem must still hold the group above at this point, which is
        // why it is overwritten only afterwards. std::midpoint avoids the overflow that adding two
        // large energies could cause.
        if (previous_class && *previous_class != majority)
            out.thresholds.push_back({std::midpoint(out.olditem.energy, energy), *previous_class});
        out.olditem = {energy, majority};
        previous_class = majority;
    }
    // Keeps the list non-empty for the later reads of classes.at(0).
    if (out.thresholds.empty()) out.thresholds.push_back({kLargest, out.olditem.label});

    if (out.thresholds.size() < kLogRows && log.is_enabled_for(logging::INFO)) {
        PyValue::Items pairs;
        for (const Cut& c : out.thresholds) pairs.push_back(PyValue::tuple({c.cut, c.label}));
        log.info("Thresholds(Energy Cut, Class): " + repr(PyValue::list(std::move(pairs))));
    }
    return out;
}

// Reverses the cuts because np.searchsorted needs ascending values, keeping each class beside its
// cut: (4, 1), (2, 0) become cuts [2, 4] and classes [0, 1].
ThresholdTable threshold_table(const std::vector<Cut>& thresholds) {
    ThresholdTable table;
    for (auto it = thresholds.rbegin(); it != thresholds.rend(); ++it) {
        table.cuts.push_back(it->cut);
        table.classes.push_back(static_cast<double>(it->label));
    }
    return table;
}

// Writes the head of the Python model and leaves the body of classify open, so the text that
// model_source appends must continue at that indentation. The label array is left out for two
// classes, where the start label and the parity of the index suffice.
std::string prefunc(const ThresholdTable& table, int64_t n_classes, bool w_zip,
                    const std::optional<std::vector<double>>& w) {
    std::string s;
    s += "# Imports -- external\n";
    s += "import numpy as np # For numpy see: http://numpy.org\n";
    s += "from numpy import array\n";
    s += "energy_thresholds = np.array(" + list_text(table.cuts) + ")\n";
    if (n_classes != 2) s += "labels = np.array(" + list_text(table.classes) + ")\n";
    if (w_zip) s += "w = np.array(" + list_text(w.value_or(std::vector<double>{})) + ")\n";
    const std::string terms = w_zip ? "w * rows" : "rows";
    s += "def eqenergy(rows):\n";
    s += "    try:\n";
    // np.float128 does not exist on every platform; the except branch of the generated code then
    // sums in np.longdouble.
    s += "        return np.sum(" + terms + ", axis=1, dtype=np.float128)\n";
    s += "    except:\n";
    s += "        return np.sum(" + terms + ", axis=1, dtype=np.longdouble)\n";
    s += "def classify(rows):\n";
    s += "    energys = eqenergy(rows)\n";
    return s;
}

std::string model_source(const ThresholdTable& table, int64_t n_classes, int64_t default_label,
                         int64_t n_attrs, bool w_zip, const std::optional<std::vector<double>>& w) {
    const bool two = n_classes == 2;
    std::string s = prefunc(table, n_classes, w_zip, w);
    if (two)
        s += "    start_label = " + std::to_string(static_cast<int64_t>(table.classes.at(0))) + "\n";
    else
        s += "\n";
    s += "    def thresh_search(input_energys):\n";
    // With side='left' minus 1, the result is the index of the last cut strictly below the energy.
    // For cuts [2, 4], energy 3 gives 0, energy 5 gives 1, and energy 2 or less gives -1, which
    // selects the default label.
    s += "        numers = np.searchsorted(energy_thresholds, input_energys, side='left')-1\n";
    s += "        indys = np.argwhere(np.logical_and(numers<=len(energy_thresholds), "
         "numers>=0)).reshape(-1)\n";
    s += "        defaultindys = np.argwhere(np.logical_not(np.logical_and(numers<=len(energy_"
         "thresholds), numers>=0))).reshape(-1)\n";
    s += "        outputs = np.zeros(input_energys.shape[0])\n";
    // With two classes the labels alternate from cut to cut, so parity replaces a lookup: with
    // start_label 0, index 1 gives (1 + 0) % 2 = 1.
    s += two ? "        outputs[indys] = (numers[indys] + start_label) % 2\n"
             : "        outputs[indys] = labels[numers[indys]]\n";
    s += "        if list(defaultindys):\n";
    s += "            outputs[defaultindys] = " + std::to_string(default_label) + "\n";
    s += "        return outputs\n";
    s += "    return thresh_search(energys)\n";
    s += "\n";
    s += "numthresholds = " + std::to_string(table.cuts.size()) + "\n";
    // Each attribute weight counts as a further parameter: 2 cuts and 3 attributes make 5.
    // set_record has to arrive at the same number.
    if (w_zip) {
        s += "#for weights\n";
        s += "numthresholds += " + std::to_string(n_attrs) + "\n";
    }
    return s;
}

// One more than the largest label, unless the state recorded more classes: labels 0 and 2 give 3,
// but a recorded 5 stays 5. An empty table contributes 0.
int64_t run_class_count(const Table& arr, std::optional<int64_t> recorded) {
    int64_t largest = -1;
    for (Eigen::Index i = 0; i < arr.rows(); ++i)
        largest = std::max(largest, label_of(arr(i, arr.cols() - 1)));
    return std::max(largest + 1, recorded.value_or(0));
}

Build build(const Table& arr, int64_t n_classes, const stxstate::STXModel& stx,
            const Options& options) {
    Build b;
    b.n_classes = n_classes;
    b.n_attrs = arr.cols() - 1;
    b.fit = compute_thresholds(arr, n_classes, &stx, options.w_zip);
    b.table = threshold_table(b.fit.thresholds);
    b.default_label = b.fit.olditem.label;
    // The row count cannot be 0 here, since compute_thresholds has already thrown for an empty
    // table. The share comes from the group majorities, not from running the generated source.
    b.accuracy = b.fit.n_correct / static_cast<double>(arr.rows());
    b.source = model_source(b.table, n_classes, b.default_label, b.n_attrs, options.w_zip, b.fit.w);
    return b;
}

void set_record(stxstate::STXModel& stx, const Build& b, const Options& options) {
    const auto rows = static_cast<int64_t>(b.table.cuts.size());
    stx.setModel(options.modelfile, stxstate::ECMODEL);
    stx.set("n_components", b.n_attrs);
    stx.set("numthresholds", rows);
    stx.set("default_label", b.default_label);
    // Replaces the value set just above, while MEC below keeps the plain number of cuts.
    if (options.w_zip) stx.set("numthresholds", rows + b.n_attrs);
    stx.set("target_acc", options.stopat);
    stx.set("energy_thresholds", real_list(b.table.cuts));
    // Beyond two classes every cut needs its own label; otherwise the class of the lowest cut is
    // enough.
    if (b.n_classes > 2)
        stx.set("leaf_labels", real_list(b.table.classes));
    else
        stx.set("start_label", static_cast<int64_t>(b.table.classes.at(0)));
    stx.set("MEC", rows);
    stx.set("accuracy", b.accuracy);
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    using argparse::Action;
    io.out << "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.\n";
    io.out.flush();

    argparse::ArgumentParser parser(
        {.prog = program_base_name(), .description = "Minimum Effort Classifier"});
    engine::add_model_file_arguments(parser);
    parser.add_argument(
        {.flags = {"--verbose"}, .action = Action::StoreTrue, .help = "Output Intermediate Prints"});
    parser.add_argument({.flags = {"-stopat"},
                         .default_value = 1.0,
                         .type = argparse::Type::Float,
                         .help = "Max Accuracy Threshold 0-1.0"});
    parser.add_argument({.flags = {"-w_zip"},
                         .action = Action::StoreTrue,
                         .help = "Try zip distribution weights instead of w=1"});
    // Parsing happens before the try block, so argument errors are neither logged nor recorded as
    // training errors here.
    const argparse::Namespace a = parser.parse_args(args, io.out, io.err);

    Options options;
    options.modelfile = a.get_str("MODELFILE");
    options.stopat = a.get_double("stopat");
    options.w_zip = a.get_bool("w_zip");
    const std::string trainingfile = a.get_str("TRAININGFILE");
    const std::string state_path = stxstate::state_file_for(options.modelfile);

    auto& log = logging::root();
    try {
        log.info("\n");
        engine::log_banner(log, "Starting Build DT Classifier.");
        log.info("Starting " + program_name() + " on " + trainingfile);
        log.info("Creating/Loading State...");
        // Clears earlier error records first, so that one present after this run comes from this
        // run.
        engine::clear_training_errors(state_path);
        stxstate::STXModel stx(state_path);
        const bool loaded = std::filesystem::exists(state_path);
        if (loaded) stx.load();

        log.info("Loading...");
        const Table arr = split_trainval::read_table(trainingfile);
        std::optional<int64_t> recorded;
        // A class count is taken over only from a state file that was actually loaded, and only if
        // it is an integer.
        if (loaded && stx["n_classes"].is_int()) recorded = stx["n_classes"].as_int();
        const int64_t n_classes = run_class_count(arr, recorded);
        stx.set("n_classes", n_classes);

        const Build b = build(arr, n_classes, stx, options);
        log.info("Saving model file " + options.modelfile + "...");
        // The model is written before the state is saved, so a failed write leaves the saved state
        // without a record of this build.
        write_file_contents(options.modelfile, b.source);

        set_record(stx, b, options);
        stx.save();
        log.info("Ending " + program_name());
        engine::log_banner(log, "Ending Build DT Classifier.");
    } catch (const ControlException&) {
        // Control exceptions pass through untouched, so they are not reported as processing
        // failures.
        throw;
    } catch (const std::exception& e) {
        logme::print_exception(e, io);
        log.error("Processing ended due to: " + exception_text(e));
        // A failure of this record leaves the tool as an uncaught error.
        engine::record_training_error(state_path);
        log.info("Ending " + program_name());
        throw ToolExit(-1);
    }
}

}  // namespace vgf::buildMEClassifier
