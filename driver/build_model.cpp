/*
 * Turns a model code into a sequence of backend calls, each run as a timed step under a spinner.
 * build_model picks one builder; the builder makes the model first and then, for the types that
 * support it and with effort above 1, repeats the training in a rigor run. Control returns through
 * build_model, which records the effort last, so a build left by an error records none. The
 * interrupt handler is shared state: rigor_run swaps in the training handler, so an interrupt ends
 * the run with a different code there than in the other steps.
 */
#include "driver/build_model.h"

#include <functional>
#include <optional>

#include "backend/meter.h"
#include "driver/model_types.h"
#include "driver/startup.h"
#include "driver/spinner.h"
#include "driver/text_helpers.h"
#include "frame/exit_codes.h"
#include "frame/interrupt.h"
#include "frame/log.h"

namespace vgf::driver {
namespace {

constexpr std::nullopt_t none = std::nullopt;

// One step under a spinner; the spinner records the duration and lets errors pass.
void step(const std::string& text, const std::function<void()>& work) {
    Spinner spinner(text);
    work();
}

// Repeats shuffle, split and build under the training handler. An error that
// leaves the run keeps the training handler installed.
void rigor_run(const std::string& training_text, const std::function<void()>& run) {
    interrupt::set_handler(ctrlchandler2);
    step(training_text, run);
    // Installs the run handler outright and does not bring back whichever handler was in force
    // before the call.
    interrupt::set_handler(ctrlchandler);
}

}  // namespace

namespace {

// An empty cause stands for Ctrl-C itself, which gives "CTRL-C: aborting."; a non-empty cause
// takes the place of "CTRL-C" in front of the same ending.
std::string abort_line(int signal, const std::string& ending) {
    const std::string cause = interrupt::cause(signal);
    return (cause.empty() ? std::string("CTRL-C") : cause) + ": " + ending;
}

}  // namespace

void ctrlchandler(int signal) { log::critical(Exit::CtrlC, abort_line(signal, "aborting.")); }
void ctrlchandler2(int signal) { log::critical(Exit::CtrlCTraining, abort_line(signal, "interrupt training.")); }

void build_model(const Args& ARGS, const std::string& algorithm, int64_t n_instances, int64_t numseeds,
                 const std::string& outputfile) {
    const int64_t effort = ARGS.effort;
    if (algorithm == "SVM") {
        build_SVM_model(ARGS.regularization_strength, effort, ARGS.forcesplit);
    } else if (algorithm == "DT") {
        build_DT_model(ARGS.nopriming, effort, ARGS.forcesplit, ARGS.stopat, ARGS.verbosity, n_instances);
    } else if (algorithm == "RF") {
        build_RF_model(ARGS.nopriming, effort, ARGS.forcesplit);
    } else if (algorithm == "NN") {
        build_NN_model(ARGS.balance, ARGS.nopriming, effort, ARGS.forcesplit, ARGS.stopat, ARGS.onnx,
                       ARGS.optimize.as_int(), numseeds, outputfile);
    } else if (algorithm == "LR") {
        build_LR_model(ARGS.lr_regularization_strength);
    } else {
        // The codes are matched exactly, so "dt" ends here too, before any backend call.
        log::critical(Exit::Unexpected, "Unknown algorithm " + algorithm);
    }
    log::session("effort", effort);
}

void build_SVM_model(double args_regularization_strength, int64_t args_effort, int64_t args_forcesplit) {
    step("Building SVM classifier...",
         [&] { Meter::buildSVM(none, none, none, args_regularization_strength); });
    // There is no nopriming argument here: for an SVM the effort alone decides whether the rigor
    // run happens.
    if (args_effort > 1)
        rigor_run("Training SVM...", [&] {
            Meter::rigorRun(none, cleanfile(), none, args_effort, -1, false, false, args_forcesplit);
        });
}

void build_DT_model(bool args_nopriming, int64_t args_effort, int64_t args_forcesplit, double args_stopat,
                    int64_t args_verbosity, int64_t n_instances) {
    // The option is a percentage and the backend takes a fraction: 95 becomes 0.95.
    step("Building DT classifier...",
         [&] { Meter::buildMEModel(none, none, none, none, args_stopat / 100); });
    if (!args_nopriming && args_effort > 1) {
        // The estimate is made from rows times effort times 10, so 20000 rows at effort 5 give
        // 1000000. It is skipped at verbosity 0 or below, but the training still runs.
        if (args_verbosity > 0) estimateMETime(n_instances * args_effort * 10, "train");
        rigor_run("Training DT...", [&] {
            Meter::rigorRun(none, cleanfile(), none, args_effort, -1, false, false, args_forcesplit);
        });
    }
}

void build_RF_model(bool args_nopriming, int64_t args_effort, int64_t args_forcesplit) {
    step("Building RF model...", [] { Meter::buildXGBModel(); });
    if (!args_nopriming && args_effort > 1)
        rigor_run("Training RF...", [&] {
            Meter::rigorRun(none, cleanfile(), none, args_effort, -1, false, false, args_forcesplit);
        });
}

void build_LR_model(double alpha) {
    step("Building LR model...", [&] { Meter::buildLRModel(none, none, none, alpha); });
}

void build_NN_model(bool args_balance, bool args_nopriming, int64_t args_effort, int64_t args_forcesplit,
                    double args_stopat, bool args_onnx, int64_t args_optimize, int64_t numseeds,
                    const std::string& outputfile) {
    step("Architecting NN model...",
         [&] { Meter::buildModel(none, none, none, none, numseeds, args_balance); });
    // The network's capacity figures go to the debug log only.
    log::report(Meter::modelmeter(), 1);
    // Keeps the estimates made before the build.
    log::Json estimate_neural_net = log::get_session_value("estimate_neural_net", log::Json::object());
    if (!estimate_neural_net.is_object()) estimate_neural_net = log::Json::object();
    // Skipping the priming skips the rigor run as well, whatever the effort; the export further
    // down does not depend on either.
    if (!args_nopriming) {
        step("Priming NN model...", [&] {
            Meter::primeModel(none, none, none, none, args_stopat / 100, args_optimize, args_balance);
        });
        if (args_effort > 1)
            rigor_run("Training NN...", [&] {
                // Only the network hands its class index and balance flag to the rigor run; the
                // other builders pass -1 and false.
                Meter::rigorRun(none, cleanfile(), none, args_effort, args_optimize, args_balance, false,
                                args_forcesplit);
            });
    }
    // Written after priming and training, so the value read before them replaces anything they
    // stored under this key. With no earlier estimate an empty object is recorded.
    log::session("estimate_neural_net", estimate_neural_net);
    if (args_onnx) step("Building ONNX graph...", [&] { Meter::getONNXModel(outputfile, none, false); });
}

}  // namespace vgf::driver
