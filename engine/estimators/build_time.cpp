/*
 * Times the elementary steps of a network build on the caller's own tables and extrapolates them
 * to a duration. run turns the command line into Options and hands them to estimate, which loads
 * both tables, runs the preprocessing for the hidden-neuron count, times the steps through
 * measure_layers and combines them in network_time. The preprocessing hands back replacement
 * tables, so the row counts and timings have to be taken after it. All timers draw from one shared
 * random generator, which is why it is reseeded along the way: the drawn inputs repeat from run to
 * run, while the measured seconds do not.
 */
#include "engine/estimators/build_time.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/builders/network_builder.h"
#include "engine/estimators/estimate_common.h"
#include "engine/tool_state.h"
#include "engine/builders/network_preprocess.h"
#include "engine/split/clean_file.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyerrors.h"
#include "pycompat/pyformat.h"
#include "state/stxstate.h"

namespace vgf::predict_build_time {

namespace {

double n_ln_n(Eigen::Index n) {
    const double x = static_cast<double>(n);
    // Without this test an empty table would give 0 * -inf, a NaN that spreads silently through
    // the whole estimate. One row passes and yields 0, which leaves just the shuffle and the plain
    // forward passes in the totals.
    if (!(x > 0.0)) throw ValueError("math domain error");
    return x * std::log(x);
}

}  // namespace

Services library_services() {
    const autosizing::BuildServices s = autosizing::library_services();
    return {s.xavier, s.capacity};
}

LayerTimes measure_layers(Table& train, Eigen::Index n_val, int64_t m, int64_t n_classes,
                          const autosizing::XavierFn& xavier, logging::Logger* log) {
    LayerTimes t;
    // The last column holds the class label, so it does not count as an input of the hidden layer.
    const int64_t d = train.cols() - 1;
    np_random().seed(0);
    t.forward_h = estimate::forward_pass_time(d, n_classes, xavier);
    if (log) log->info(cformat("Hidden Forward Pass time: %.2es", t.forward_h));
    t.back_h = estimate::update_time(d);
    if (log) log->info(cformat("Hidden Backward Pass time: %.2es", t.back_h));
    t.shuffle = estimate::shuffle_time(train);
    if (log) {
        log->info(cformat("Shuffle time: %.2es", t.shuffle));
        // The output-layer fields of t are still zero here; that is harmless because hidden_time
        // reads just the two hidden timings and the shuffle.
        log->info("Hidden Neurons Training to be completed in at most " +
                  estimate::duration_text(hidden_time(t, m, train.rows(), n_val)));
    }
    // The output layer takes the m hidden neurons as its inputs, so m replaces d in both timings.
    // The shuffle is not timed again: it depends on the table and not on the layer, and
    // network_time reuses the one value.
    np_random().seed(0);
    t.forward_o = estimate::forward_pass_time(m, n_classes, xavier);
    if (log) log->info(cformat("Output Forward Pass time: %.2es", t.forward_o));
    t.back_o = estimate::update_time(m);
    if (log) log->info(cformat("Output Backward Pass time: %.2es", t.back_o));
    return t;
}

double hidden_time(const LayerTimes& t, int64_t m, Eigen::Index n, Eigen::Index n_val) {
    const double numrun = n_ln_n(n);
    // With 200 training and 40 validation rows, each neuron costs about 1166 forward-plus-update
    // steps (1.1 * 200 * ln 200), one shuffle and 440 further forward passes. The cost grows
    // linearly with m and is 0 for m = 0.
    return static_cast<double>(m) * (((numrun * 1.1) * (t.forward_h + t.back_h) + t.shuffle) +
                                     static_cast<double>(2 * n + n_val) * t.forward_h);
}

double network_time(const LayerTimes& t, int64_t m, Eigen::Index n, Eigen::Index n_val) {
    const double num = n_ln_n(n);
    // The output layer is charged once, whatever m is. For 200 and 40 rows its extra passes number
    // 1.1 * 240 = 264.
    return hidden_time(t, m, n, n_val) + ((((num * 1.1) * (t.forward_o + t.back_o)) +
                                           ((1.1 * static_cast<double>(n + n_val)) * t.forward_o)) +
                                          t.shuffle);
}

Estimate estimate(const Options& o, const Services& s) {
    auto& log = logging::root();
    // No seed leaves the loading and preprocessing; fewer would make the time negative.
    if (o.num_seeds < 0) throw ValueError("-num_seeds must be at least 0");
    log.info("Starting " + program_name() + " on " + o.TRAININGFILE);
    log.info("Loading Data");

    Estimate e;
    // The clock starts before the scratch folder and the state are created, so their setup counts
    // as loading time.
    const double load_since = autosizing::wall_clock();
    // The preprocessing saves the state it is given: a throw-away one, kept
    // out of the user's folders.
    const estimate::ScratchFolder scratch;
    // Declared after scratch and therefore destroyed before it, so the state object is gone by the
    // time its folder is removed.
    stxstate::STXModel stx(scratch / "dummy.stx");
    Table train = split_trainval::read_table(o.TRAININGFILE);
    Table val = split_trainval::read_table(o.VALFILE);
    e.load_time_elapsed = autosizing::wall_clock() - load_since;
    log.info("Done Loading Data");
    log.info("Running Capacity");

    // Counted on the table as read, because the preprocessing itself needs the class count.
    e.n_classes = estimate::count_classes(train);
    autosizing::Preprocessed pre = autosizing::preprocess(train, val, stx, e.n_classes, s.capacity);
    train = std::move(pre.train);
    val = std::move(pre.val);
    e.preprocess_time_elapsed = pre.preprocess_time_elapsed;
    // The smaller of the preprocessing's count and the cap wins: a count of 20 with 1000 rows and
    // 2 classes becomes 9. A table with a single class fails here, since the cap then divides by
    // ln 1 = 0.
    e.m = std::min(pre.m, estimate::hidden_cap(train.rows(), e.n_classes));
    log.info("Done Loading Data\n");
    e.n = train.rows();
    e.n_val = val.rows();

    e.times = measure_layers(train, e.n_val, e.m, e.n_classes, s.xavier, &log);
    const double build = network_time(e.times, e.m, e.n, e.n_val);
    // Loading and preprocessing happen once, the build once per seed, and each part gets a tenth
    // on top. With 10 s of loading and preprocessing, a 100 s build and 3 seeds, the result is 11
    // + 330 = 341 s.
    e.seconds = ((e.preprocess_time_elapsed + e.load_time_elapsed) * 1.1) +
                ((static_cast<double>(o.num_seeds) * build) * 1.1);
    log.info("Estimated time to build model: " + estimate::duration_text(e.seconds));
    return e;
}

void run(const std::vector<std::string>& args, ToolIO& io) { run(args, io, library_services()); }

void run(const std::vector<std::string>& args, ToolIO& io, const Services& services) {
    auto& log = logging::root();
    argparse::ArgumentParser parser(
        {.prog = program_base_name(), .description = "Predict Time to Train model piece by piece"});
    engine::add_data_file_arguments(parser);
    parser.add_argument(
        {.flags = {"--verbose"}, .action = argparse::Action::StoreTrue, .help = "Output Intermediate Prints"});
    parser.add_argument({.flags = {"-num_seeds"},
                         .default_value = int64_t{1},
                         .type = argparse::Type::Int,
                         .help = "Increase this to trade off higher accuracy for compute time"});
    parser.add_argument(
        {.flags = {"-json"}, .action = argparse::Action::StoreTrue, .help = "report measurements as json"});
    try {
        // Gives any shared draw made before measure_layers reseeds a fixed starting point.
        np_random().seed(0);
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        Options o;
        o.TRAININGFILE = a.get_str("TRAININGFILE");
        o.VALFILE = a.get_str("VALFILE");
        o.verbose = a.get_bool("verbose");
        o.num_seeds = a.get_int("num_seeds");
        o.json = a.get_bool("json");
        const Estimate e = estimate(o, services);
        // Printed after estimate has returned, so a failed run does not leave a result line ahead
        // of its error line.
        io.out << estimate::result_line(e.seconds, o.json, "estimate_build_secs") << '\n';
        io.out.flush();
        log.info("Ending " + program_name());
    } catch (const ControlException&) {
        // Passed on unchanged, so that it does not end up in the failure report below.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
}

}  // namespace vgf::predict_build_time
