/*
 * Estimates the time of a build with priming by timing small pieces of the work and scaling them
 * up. Control goes from run, which parses the words and prints, to estimate, which loads the
 * tables, reads the stored state and either stops at a reached target or measures the
 * preprocessing, the layer steps and one short training. rigor_seconds then joins these times. Row
 * and column counts are taken after the preprocessing, because the later steps work on the tables
 * it returns.
 */
#include "engine/estimators/rigor_time.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "engine/estimators/estimate_common.h"
#include "engine/tool_state.h"
#include "engine/builders/network_preprocess.h"
#include "engine/estimators/build_time.h"
#include "engine/estimators/priming_time.h"
#include "engine/priming/priming_tool.h"
#include "engine/split/clean_file.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyerrors.h"
#include "pycompat/pyformat.h"
#include "state/stxstate.h"

namespace vgf::predict_rigor_time {

namespace {

// Printed as it stands, with -json too, when the target was already reached.
constexpr const char* kZero = "0d 0h 0m 0s";

// A network of the existing build that reached (or matched) its target.
bool target_reached(const stxstate::STXModel& stx) {
    // The type is tested first, so the accuracies of another model type are never converted to
    // numbers. Equality counts as reached: 0.9 against a target of 0.9.
    if (!py_equal(stx["modeltype"], PyValue(int64_t{stxstate::PTMODEL}))) return false;
    return stx["target_acc"].to_double() <= stx["accuracy"].to_double();
}

}  // namespace

double timed_training(const ShortTraining& job, const autosizing::XavierFn& xavier,
                      const predict_sgd_time::TrainerFn& trainer) {
    const NetworkLayout net = predict_sgd_time::default_network(job.inputs, job.hidden, job.outputs, xavier);
    network::TrainerSettings settings;
    settings.lr = job.learning_rate;
    settings.plateau_factor = 0.5;
    settings.plateau_patience = 4;
    // The converted tables are declared before the trainer and so outlive it. The clock starts
    // inside train_model, which leaves the drawing of weights and this conversion out of the
    // result.
    const Table train = priming::as_float32(*job.train);
    const Table val = priming::as_float32(*job.val);
    const std::unique_ptr<network::NetworkTrainer> model =
        trainer(net, settings, priming::trainer_table(train), priming::trainer_table(val));
    return predict_sgd_time::train_model(*model, train, val, job.epochs, job.min_train_acc, job.epsilon,
                                         job.batch_size, job.batches_per_epoch)
        .time_elapsed;
}

Services library_services() {
    const predict_sgd_time::Services s = predict_sgd_time::library_services();
    // The lambda keeps its own copy of `s`, as it is called after this function has returned.
    return {s.xavier, s.capacity, [s](const ShortTraining& job) { return timed_training(job, s.xavier, s.trainer); }};
}

double rigor_seconds(double time_elapsed, int64_t n_classes, double time_estim, double load_time,
                     int64_t num_seeds) {
    // With 1 second of training, 3 classes, a build of 10, loading of 1 and 3 seeds: 12.5 * 3 ln 3
    // * 1.1 = 45.32, plus 11 and 1.1 is 57.42, times 2 runs is 114.84. One class makes the
    // logarithm and with it the training term 0.
    const double c = static_cast<double>(n_classes);
    return ((((12.5 * ((time_elapsed * c) * std::log(c))) * 1.1) + (time_estim * 1.1)) + (load_time * 1.1)) *
           static_cast<double>(num_seeds - 1);
}

Estimate estimate(const Options& o, const Services& s) {
    auto& log = logging::root();
    // Checked before any file is read. With 0 seeds the last factor would be -1 and the estimate
    // negative.
    if (o.num_seeds < 1) throw ValueError("-num_seeds must be at least 1");
    log.info("Starting " + program_name() + " on " + o.TRAININGFILE);
    log.info("Loading Data");

    Estimate e;
    // The load time covers both reads and the counting of the classes.
    const double load_since = autosizing::wall_clock();
    Table train = split_trainval::read_table(o.TRAININGFILE);
    Table val = split_trainval::read_table(o.VALFILE);
    e.n_classes = estimate::count_classes(train);
    e.load_time = autosizing::wall_clock() - load_since;
    log.info("Done Loading Data");

    const std::string state_path = stxstate::state_file_for(o.TRAININGFILE);
    stxstate::STXModel stx(state_path);
    // Tested before load so that a missing state gives this message. The tables are read earlier,
    // so their errors come first.
    if (!std::filesystem::exists(state_path)) throw ValueError("Could not find STXState.");
    stx.load();
    if (target_reached(stx)) {
        // The seconds stay 0; run recognises this case by the flag, not by the value.
        e.target_reached = true;
        return e;
    }

    log.info("Running Measurements");
    // The preprocessing saves the state it is given: a copy, so the existing
    // build's state stays as it is.
    const estimate::ScratchFolder scratch;
    // Has to precede the preprocessing, which saves under this name. It changes the object in
    // memory, and the scratch folder lives until this function returns.
    stx.set("filename", scratch / "model.stx");
    autosizing::Preprocessed pre = autosizing::preprocess(train, val, stx, e.n_classes, s.capacity);
    train = std::move(pre.train);
    val = std::move(pre.val);
    e.preprocess_time_elapsed = pre.preprocess_time_elapsed;
    const int64_t cap = estimate::hidden_cap(train.rows(), e.n_classes);
    // Forty rows of two classes, for example, allow trunc(ln 40 / ln 2) = 5 hidden neurons.
    e.m = std::min(pre.m, cap);
    log.info("Done Loading Data\n");
    const Eigen::Index n = train.rows();
    const Eigen::Index n_val = val.rows();
    const int64_t d = train.cols() - 1;

    const predict_build_time::LayerTimes times =
        predict_build_time::measure_layers(train, n_val, e.m, e.n_classes, s.xavier, nullptr);
    // Both parts already carry a factor of 1.1 here, and rigor_seconds applies its own to the sum:
    // 10 seconds of preprocessing enter as 12.1 per run.
    e.time_estim = (e.preprocess_time_elapsed * 1.1) + (predict_build_time::network_time(times, e.m, n, n_val) * 1.1);

    // Metered on the preprocessed table, to size the network of the short training.
    const capacity::CapacityResult results = s.capacity(train, e.n_classes);
    // A C++ division of doubles would give no error here but a value that has no int64_t form, so
    // the case is raised by hand.
    if (d == 0) throw ZeroDivisionError("float division by zero");
    // Capacity 40 over 2 attributes gives 20, which a cap of 5 then cuts to 5. A capacity below
    // `d` gives 0, which default_network widens to 1.
    e.decpts = static_cast<int64_t>(std::trunc(results.number(capacity::pos::capacity) / static_cast<double>(d)));
    e.decpts = std::min(e.decpts, cap);
    e.outs = e.n_classes <= 2 ? 1 : e.n_classes;
    e.batch_size = std::min<int64_t>(o.b, n);

    if (!s.timed_training) throw NotImplementedError("the timed short training is not available");
    // Points at the local tables, which is enough for the call below. Epochs, learning rate and
    // the two thresholds keep the defaults of the struct.
    ShortTraining job;
    job.train = &train;
    job.val = &val;
    job.inputs = d;
    job.hidden = e.decpts;
    job.outputs = e.outs;
    job.batch_size = e.batch_size;
    job.batches_per_epoch = o.b_per_e;
    e.time_elapsed = s.timed_training(job);

    e.seconds = rigor_seconds(e.time_elapsed, e.n_classes, e.time_estim, e.load_time, o.num_seeds);
    log.info("Estimated time to build and prime model with effort: " + estimate::duration_text(e.seconds));
    return e;
}

void run(const std::vector<std::string>& args, ToolIO& io) { run(args, io, library_services()); }

void run(const std::vector<std::string>& args, ToolIO& io, const Services& services) {
    auto& log = logging::root();
    argparse::ArgumentParser parser({.prog = program_base_name(),
                                     .description = "Predict time to build and prime neural network model with Rigor"});
    engine::add_data_file_arguments(parser);
    parser.add_argument({.flags = {"-num_seeds"},
                         .default_value = int64_t{10},
                         .type = argparse::Type::Int,
                         .help = "Increase this to trade off higher accuracy for compute time (at least 1: the "
                                 "estimate covers num_seeds - 1 runs, so 0 would give a negative time)"});
    parser.add_argument({.flags = {"-b"},
                         .default_value = int64_t{64},
                         .type = argparse::Type::Int,
                         .help = "batch size(increase from 100 if you have a GPU to speed up training)"});
    parser.add_argument({.flags = {"-b_per_e"},
                         .default_value = int64_t{1000},
                         .type = argparse::Type::Int,
                         .help = "minibatches per epoch"});
    parser.add_argument(
        {.flags = {"--verbose"}, .action = argparse::Action::StoreTrue, .help = "Output intermediate results"});
    parser.add_argument(
        {.flags = {"-json"}, .action = argparse::Action::StoreTrue, .help = "report measurements as json"});
    Estimate e;
    Options o;
    try {
        // Seeding before anything is drawn starts the shared generator from the same state in each
        // run.
        np_random().seed(0);
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        o.TRAININGFILE = a.get_str("TRAININGFILE");
        o.VALFILE = a.get_str("VALFILE");
        o.num_seeds = a.get_int("num_seeds");
        o.b = a.get_int("b");
        o.b_per_e = a.get_int("b_per_e");
        o.verbose = a.get_bool("verbose");
        o.json = a.get_bool("json");
        e = estimate(o, services);
        if (!e.target_reached) {
            io.out << estimate::result_line(e.seconds, o.json, "estimate_rigor_secs") << '\n';
            io.out.flush();
            log.info("Ending " + program_name());
            return;
        }
    } catch (const ControlException&) {
        // Ends such as the one after -h must pass unchanged; the handler below would report them
        // as failures.
        throw;
    } catch (const std::exception& ex) {
        // Leaves by an exception. If it came back, the zero answer below would follow the error
        // line.
        logme::end_with_failure(ex, io, log);
    }
    // Reached just when the target was met, since a normal estimate returned inside the try. The
    // throw at the end stands outside the try, so the handlers above do not see it.
    io.out << kZero << '\n';
    io.out.flush();
    log.info("Accuracy Target Achieved");
    log.info("Ending " + program_name());
    throw ToolExit(0);
}

}  // namespace vgf::predict_rigor_time
