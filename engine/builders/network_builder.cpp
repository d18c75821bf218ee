/*
 * Turns a training and a validation file into a saved one-hidden-layer network plus an experiment
 * state. run() parses the command line into Options and hands them to build(), which reads both
 * tables, keeps copies, preprocesses, rewrites the files and then picks a network class by the
 * number of labels. The template finish() trains, scores and saves either class and fills the
 * BuildResult that build() later records in the state. Generators, capacity meter and model writer
 * come in through BuildServices, so the same path runs with the real library or with substitutes.
 * Data files are rewritten before training starts, so a failure in the growth leaves them
 * preprocessed.
 */
#include "engine/builders/network_builder.h"

#include <cmath>
#include <set>
#include <type_traits>

#include "engine/capacity/capacity_core.h"
#include "engine/network_record.h"
#include "engine/builders/network_preprocess.h"
#include "engine/split/clean_file.h"
#include "engine/tool_state.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "engine/network_library.h"
#include "state/stxstate.h"

namespace vgf::autosizing {

namespace {

constexpr const char* kWarning = "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.";

// Counts distinct labels in the last column after cutting off fractions, not the highest label
// plus one: labels 0, 1 and 3 give 3, and 0.2 and 0.9 both count as 0. A table without rows gives
// 0.
int64_t count_classes(const Table& arr) {
    std::set<int64_t> labels;
    for (Eigen::Index r = 0; r < arr.rows(); ++r)
        labels.insert(static_cast<int64_t>(std::trunc(arr(r, arr.cols() - 1))));
    return static_cast<int64_t>(labels.size());
}

// The unchanged copies pass through this formatter too, so they keep the values but not the bytes:
// a row "1,0,3" is stored as "1.0,0.0,3.0".
void write_rows(const std::string& path, const Table& arr) {
    write_file_contents(path, split_trainval::format_rows(arr));
}

// The first run's copy stays: a later run sees rows this tool already rewrote.
void keep_unchanged_copy(const std::string& path, const Table& arr) {
    const std::string copy = split_trainval::unchanged_path(path);
    if (!path_exists(copy)) write_rows(copy, arr);
}

// Weights and biases both count: a single layer from 2 inputs to 3 outputs has 6 + 3 = 9.
int64_t parameter_count(const NetworkLayout& layout) {
    int64_t n = 0;
    for (const NetworkLayer& l : layout.layers)
        n += static_cast<int64_t>(l.weight.size() + l.bias.size());
    return n;
}

}  // namespace

// For t = 90061.7 the day part is 1, the remaining 3661.7 s give 1 hour, the remaining 61.7 s give
// 1 minute, and 1.7 s prints as 2.
std::string completion_line(double t) {
    return cformat("ONeuron PreTraining completed in %.0fd %.0fh %.0fm %.0fs", std::floor(t / 86400),
                   std::floor(std::fmod(t, 86400) / 3600), std::floor(std::fmod(std::fmod(t, 86400), 3600) / 60),
                   std::fmod(t, 60));
}

namespace {

// The grown network of either kind, as far as the tool needs it.
template <class Net>
void finish(Net& net, Table& train, const Table& val, const Options& o, const BuildServices& s,
            double preprocess_time_elapsed, BuildResult& result) {
    auto& log = logging::root();
    // Upper_Bound_MEC and best_guess_accuracy must be set on the net before this call. The second
    // value is a start time on the wall clock, from which the duration below is taken.
    const auto [num_unlearned, since] = net.progessive_train(train, val, o.stop_cond, o.verbose, -1);
    log.info("\nDone Training");
    const double time_elapsed = wall_clock() - since + preprocess_time_elapsed;
    log.info(cformat("%.0f training examples left unlearned", static_cast<double>(num_unlearned)));
    double val_acc = 0, train_acc = 0;
    // The multi-class validate() returns the accuracy itself, the other one a pair with the
    // accuracy first. The branch has to be resolved at compile time, since neither form compiles
    // for both classes.
    if constexpr (std::is_same_v<Net, AutoSizingNNMulti>) {
        val_acc = net.validate(val);
        // This is the table the growth was given, so with -balance the training accuracy covers
        // the balanced rows, not the whole file.
        train_acc = net.validate(train);
    } else {
        val_acc = net.validate(val).first;
        train_acc = net.validate(train).first;
    }
    log.info(cformat("Training Accuracy:   %.2f%%", py_round(train_acc * 100.0, 2)));
    log.info(cformat("Validation Accuracy: %.2f%%", py_round(val_acc * 100.0, 2)));
    log.info(completion_line(time_elapsed));
    log.info("Saving Model...");
    // The layout is taken once, and the model file, the parameter count and the state record all
    // come from it, so they describe the same network.
    result.layout = net.layout();
    s.save_network(result.layout, o.MODELFILE);
    result.hidden = static_cast<int64_t>(net.input_layer_perceptrons.size());
    result.parameter_count = parameter_count(result.layout);
    result.num_unlearned = num_unlearned;
    result.train_accuracy = train_acc;
    result.val_accuracy = val_acc;
}

}  // namespace

BuildServices library_services() {
    BuildServices s;
    // The library is looked up inside each lambda, at the time of the call, not when the services
    // are put together.
    s.manual_seed = [](uint64_t seed) { network::library().manual_seed(seed); };
    s.xavier = [](int64_t rows, int64_t cols) { return network::library().xavier_uniform(rows, cols); };
    // The meter renumbers labels that are not 0..m-1 in the table it is given;
    // the builder's tables keep theirs.
    s.capacity = [](Table& arr, int64_t n) {
        Table measured = arr;
        return capacity::multiclasscapreq_np_fast(measured, n);
    };
    s.save_network = [](const NetworkLayout& layout, const std::string& path) {
        network::library().save_network(layout, path);
    };
    return s;
}

BuildResult build(const Options& o, const BuildServices& s) {
    auto& log = logging::root();
    // run() has seeded already; seeding here as well gives a direct caller of build() the same
    // starting point.
    s.manual_seed(0);
    np_random().seed(0);
    log.info("\n");
    engine::log_banner(log, "Starting Autosizing NN.");
    log.info("Starting building on " + o.TRAININGFILE);
    log.info("Loading Data");

    // Clearing comes before opening, so that the state loaded here, and saved at the end, is read
    // after the clearing.
    engine::clear_training_errors(stxstate::state_file_for(o.MODELFILE));
    stxstate::STXModel stx = engine::open_state(stxstate::state_file_for(o.MODELFILE));
    Table train = split_trainval::read_table(o.TRAININGFILE);
    // Width of the table as read, without the label column. The network's input width d is taken
    // after preprocessing, so the two differ if preprocessing changes the number of columns.
    stx.set("n_components", static_cast<int64_t>(train.cols() - 1));
    // Only training labels count; a label found solely in the validation file adds no class.
    const int64_t n_classes = count_classes(train);
    // Both tables are read before either data file is written, so a row that fails to parse leaves
    // both files as they were.
    Table val = split_trainval::read_table(o.VALFILE);

    keep_unchanged_copy(o.VALFILE, val);
    keep_unchanged_copy(o.TRAININGFILE, train);

    Preprocessed pre = preprocess(train, val, stx, n_classes, s.capacity);
    train = std::move(pre.train);
    val = std::move(pre.val);
    write_rows(o.VALFILE, val);
    write_rows(o.TRAININGFILE, train);
    // Balancing follows the write, so the dropped rows are missing only in memory and the file
    // keeps them all.
    if (o.balance) train = balance(train, n_classes);
    log.info("Done Loading Data\n");

    // Restarts the NumPy-style generator, so growth begins from the same state whatever the steps
    // above drew from it.
    np_random().seed(0);
    stx.set("n_classes", n_classes);
    const int64_t d = train.cols() - 1;
    const GrowthServices growth{s.xavier, s.capacity, s.max_rejections};

    BuildResult result;
    result.n_classes = n_classes;
    result.input_dimensionality = d;
    result.do_pca = pre.do_pca;
    // One class or two both take the single-output network below.
    if (n_classes > 2) {
        AutoSizingNNMulti net(n_classes, d, growth);
        const capacity::CapacityResult cap = s.capacity(train, n_classes);
        net.Upper_Bound_MEC = cap.number(capacity::pos::capacity);
        // The meter gives a percentage, the network works with a fraction: 50 becomes 0.5.
        net.best_guess_accuracy = cap.number(capacity::pos::bestguess) / 100.0;
        result.upper_bound = net.Upper_Bound_MEC;
        finish(net, train, val, o, s, pre.preprocess_time_elapsed, result);
    } else {
        AutoSizingNN net(d, growth);
        const capacity::CapacityResult cap = s.capacity(train, n_classes);
        net.Upper_Bound_MEC = cap.number(capacity::pos::capacity);
        net.best_guess_accuracy = cap.number(capacity::pos::bestguess) / 100.0;
        result.upper_bound = net.Upper_Bound_MEC;
        finish(net, train, val, o, s, pre.preprocess_time_elapsed, result);
    }
    log.info("\nNow go run SGD training yourself or use our optimized blazingly fast code(we suggest the latter)");
    if (pre.do_pca) log.info("Train and Validation files preprocessed");
    // The built network is a predictor as it stands; priming replaces the record.
    engine::set_network_record(stx, result.layout);
    // Any throw above skips this save, so a failed build does not record a network in the state.
    stx.save();
    engine::log_banner(log, "Ending Autosizing NN.");
    log.info("Ending " + program_name());
    return result;
}

void run(const std::vector<std::string>& args, ToolIO& io) { run(args, io, library_services()); }

void run(const std::vector<std::string>& args, ToolIO& io, const BuildServices& services) {
    io.out << kWarning << "\n";
    // Printed and flushed ahead of parsing, so the warning appears even when the words turn out to
    // be wrong.
    io.out.flush();
    auto& log = logging::root();
    argparse::ArgumentParser parser({.prog = program_base_name(), .description = "Train model piece by piece"});
    parser.add_argument({.flags = {"MODELFILE"},
                         .help = "Filename of model to save to (by default saves as PyTorch, optional JSON save)"});
    // Supplies TRAININGFILE and VALFILE, read by name below. Positional order follows the order of
    // these calls, so MODELFILE has to be added first.
    engine::add_data_file_arguments(parser);
    parser.add_argument({.flags = {"--json"},
                         .action = argparse::Action::StoreTrue,
                         .help = "Save the neural nets forward pass as JSON, not PyTorch."});
    parser.add_argument({.flags = {"--stop_cond"},
                         .action = argparse::Action::StoreTrue,
                         .help = "Use stop cond(only for Veltrane Researchers)"});
    parser.add_argument(
        {.flags = {"--verbose"}, .action = argparse::Action::StoreTrue, .help = "Output Intermediate Prints"});
    parser.add_argument({.flags = {"-num_seeds"},
                         .default_value = int64_t{1},
                         .type = argparse::Type::Int,
                         .help = "Increase this to trade off higher accuracy for compute time"});
    parser.add_argument({.flags = {"-optimize_for_class"},
                         .default_value = int64_t{-1},
                         .type = argparse::Type::Int,
                         .help = "Optimize For a specific class over others"});
    parser.add_argument({.flags = {"-balance"},
                         .action = argparse::Action::StoreTrue,
                         .help = "Balance dataset by subsampling majority class"});
    try {
        // Seeding comes before the words are read, as the run's first step.
        services.manual_seed(0);
        np_random().seed(0);
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        Options o;
        o.MODELFILE = a.get_str("MODELFILE");
        o.TRAININGFILE = a.get_str("TRAININGFILE");
        o.VALFILE = a.get_str("VALFILE");
        o.json = a.get_bool("json");
        o.stop_cond = a.get_bool("stop_cond");
        o.verbose = a.get_bool("verbose");
        o.num_seeds = a.get_int("num_seeds");
        o.optimize_for_class = a.get_int("optimize_for_class");
        o.balance = a.get_bool("balance");
        build(o, services);
    } catch (const ControlException&) {
        // Caught ahead of the general handler so that an exit used as control flow, such as a
        // usage error with status 2, is not turned into an error line with status -1.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
}

}  // namespace vgf::autosizing
