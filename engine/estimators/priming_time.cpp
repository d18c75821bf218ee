/*
 * Estimates how long priming a model takes by training it briefly and scaling the measured time.
 * estimate loads the tables, takes the network from the model file or sizes a default one, and
 * passes it to a trainer; train_model then runs a few real epochs, and priming_seconds
 * extrapolates from their duration and the class count. The trainer carries the state between
 * these steps: its current weights and the best ones kept so far. run wraps this with argument
 * parsing, seeding and error reporting.
 */
#include "engine/estimators/priming_time.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "engine/capacity/capacity_core.h"
#include "engine/estimators/estimate_common.h"
#include "engine/tool_state.h"
#include "engine/split/clean_file.h"
#include "engine/priming/priming_tool.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyerrors.h"

namespace vgf::predict_sgd_time {

namespace {

// Share of the validation rows whose predicted class equals the label.
double validation_accuracy(network::NetworkTrainer& model, const Table& val) {
    // The predictions are matched to the validation rows by index, so the trainer must have been
    // built on the same validation table, in the same order.
    const std::vector<int64_t> preds = model.predict(true);
    const Eigen::Index last = val.cols() - 1;
    int64_t correct = 0;
    // Both sides are narrowed to float before the comparison, so a label counts as equal at the
    // single precision that the tables were converted to.
    for (Eigen::Index r = 0; r < val.rows(); ++r)
        if (static_cast<double>(static_cast<float>(preds[static_cast<size_t>(r)])) ==
            static_cast<double>(static_cast<float>(val(r, last))))
            ++correct;
    // Reached on the very first call in train_model, so an empty validation table fails before any
    // epoch is trained.
    if (val.rows() == 0) throw ZeroDivisionError("float division by zero");
    return static_cast<double>(correct) / static_cast<double>(val.rows());
}

// A linear layer with the library's default initial values: Xavier draws over
// (out, in) rescaled from sqrt(6 / (in + out)) to 1/sqrt(in).
NetworkLayer default_linear(int64_t in, int64_t out, const autosizing::XavierFn& xavier) {
    NetworkLayer l;
    l.in_features = in;
    l.out_features = out;
    // Zero inputs would divide by zero; a bound of 0 turns the biases into zeros instead.
    const double bound = in > 0 ? 1.0 / std::sqrt(static_cast<double>(in)) : 0.0;
    const std::vector<float> w = xavier(out, in);
    // For 4 inputs and 2 outputs the bound is 0.5 and the draws span sqrt(6 / 6) = 1, so the
    // weights are scaled by 0.5. The product is formed in double and rounded once to float, which
    // keeps the stored value representable in single precision.
    const double w_scale = bound / std::sqrt(6.0 / static_cast<double>(in + out));
    for (float v : w) l.weight.push_back(static_cast<double>(static_cast<float>(v * w_scale)));
    // The biases are drawn as an (out, 1) matrix, so their original range follows from out + 1 and
    // not from in + out. With 2 outputs and 4 inputs the factor is 0.5 / sqrt(2), about 0.354.
    const std::vector<float> b = xavier(out, 1);
    const double b_scale = bound / std::sqrt(6.0 / static_cast<double>(out + 1));
    for (float v : b) l.bias.push_back(static_cast<double>(static_cast<float>(v * b_scale)));
    return l;
}

}  // namespace

// Weighted mean of the two accuracies in which a validation row counts twice as much as a training
// row. With 100 training rows at 0.9 and 50 validation rows at 0.8 it is (80 + 90) / 200 = 0.85.
// Both counts being zero would divide by zero.
double selection_score(double val_acc, double epoch_acc, int64_t n_train, int64_t n_val) {
    const double nt = static_cast<double>(n_train), nv = static_cast<double>(n_val);
    return (2.0 * val_acc * nv + epoch_acc * nt) / (nt + 2.0 * nv);
}

// Trains for max_epochs epochs, and for one even if max_epochs is 0 or less, since the limit is
// tested at the end of the loop. On return the model holds the best weights seen, which may be the
// initial ones, and the result carries their score and the elapsed time.
TimedResult train_model(network::NetworkTrainer& model, const Table& train_tensor, const Table& val_tensor,
                        int64_t max_epochs, double /*min_train_acc*/, double /*epsilon*/, int64_t batch_size,
                        int64_t b_per_e) {
    auto& log = logging::root();
    const int64_t n_train = train_tensor.rows();
    const int64_t n_val = val_tensor.rows();
    TimedResult result;
    const double since = autosizing::wall_clock();
    // The untrained weights are stored first, so restore_best has something to go back to even if
    // no epoch reaches the starting accuracy.
    model.keep_best();
    result.best_acc = validation_accuracy(model, val_tensor);
    double e_loss = 0.0;
    for (int64_t epoch = 0;;) {
        log.info("Prediction Epoch " + std::to_string(epoch));
        // Must run before e_loss is reset, because it passes on the loss sum of the previous
        // epoch. Epochs 0 and 1 skip it, so of four epochs the last two make a scheduler step.
        if (epoch > 1) model.scheduler_step(e_loss);
        e_loss = 0.0;
        double correct_val = 0.0;
        std::vector<priming::Batch> batches;
        // The lower bound keeps a negative count from turning into a huge unsigned size.
        batches.reserve(static_cast<size_t>(std::max<int64_t>(b_per_e, 0)));
        // All batches of an epoch are drawn before the first training step, so memory use grows
        // with b_per_e times batch_size.
        for (int64_t i = 0; i < b_per_e; ++i) batches.push_back(priming::make_batch(batch_size, train_tensor));
        const network::NetworkTrainer::Steps steps = priming::train_batches(model, batches, true);
        for (size_t i = 0; i < steps.losses.size(); ++i) {
            e_loss += static_cast<double>(steps.losses[i]);
            // Each batch adds its share of correct rows: 48 of 64 adds 0.75. Dividing the sum by
            // b_per_e below turns it into the epoch's mean accuracy.
            correct_val += static_cast<double>(steps.correct[i]) / static_cast<double>(batch_size);
        }
        if (b_per_e == 0) throw ZeroDivisionError("float division by zero");
        const double epoch_acc = correct_val / static_cast<double>(b_per_e);
        const double val_acc = validation_accuracy(model, val_tensor);
        // From ten validation rows on, the blended score decides, and a validation accuracy below
        // 0.01 rules an epoch out. With fewer rows validation accuracy alone decides. In both
        // branches a tie goes to the later epoch.
        if (n_val >= 10) {
            const double score = selection_score(val_acc, epoch_acc, n_train, n_val);
            if (score >= result.best_acc && val_acc >= 0.01) {
                result.best_acc = score;
                model.keep_best();
            }
        } else if (val_acc >= result.best_acc) {
            result.best_acc = val_acc;
            model.keep_best();
        }
        if (++epoch >= max_epochs) break;
    }
    // Read before the best weights are restored, so that step is not part of the measured time;
    // the first accuracy check is.
    result.time_elapsed = autosizing::wall_clock() - since;
    model.restore_best();
    return result;
}

NetworkLayout default_network(int64_t inputs, int64_t hidden, int64_t outputs, const autosizing::XavierFn& xavier) {
    // A capacity quotient or cap can truncate to 0, for instance with a single training row; one
    // neuron keeps the two linear layers connected.
    hidden = std::max<int64_t>(hidden, 1);
    NetworkLayout net;
    // The layer next to the inputs is created first. The order matters with a generator-backed
    // xavier, because it decides which draws go to which layer.
    net.layers.push_back(default_linear(inputs, hidden, xavier));
    NetworkLayer relu;
    relu.kind = LayerKind::ReLU;
    net.layers.push_back(relu);
    net.layers.push_back(default_linear(hidden, outputs, xavier));
    return net;
}

// Scales the trial time by c ln c and 12.5, adds the loading time and puts 15 percent on top. A 2
// s trial with 2 classes and 1 s of loading gives (34.66 + 1) * 1.15, about 41 s. With one class
// the logarithm is 0 and just the loading part remains.
double priming_seconds(double timey, int64_t n_classes, double load_time) {
    const double c = static_cast<double>(n_classes);
    return ((((timey * c) * std::log(c)) * 12.5) + load_time) * 1.15;
}

Services library_services() {
    const priming::PrimingServices p = priming::library_services();
    return {p.xavier, p.capacity, p.load_network, p.trainer};
}

Estimate estimate(const Options& o, const Services& s) {
    if (o.num_seeds < 0) throw ValueError("-num_seeds must be at least 0");
    Estimate e;
    // This interval runs until the trainer exists, so it also covers the capacity measurement and
    // the creation of the network.
    const double load_since = autosizing::wall_clock();
    const Table train = priming::as_float32(split_trainval::read_table(o.TRAININGFILE));
    e.n_classes = estimate::count_classes(train);
    const int64_t d = train.cols() - 1;
    // An existing model file decides the network as it is; the capacity measurement and the
    // hidden-neuron cap apply in the other branch alone. A single-class table therefore fails
    // there but not here.
    if (std::filesystem::exists(o.MODELFILE)) {
        e.network = s.load_network(o.MODELFILE);
        e.loaded = true;
    } else {
        // A writable copy for the measurement; train is const and is still needed unchanged for
        // the cap, the trainer and the batches.
        Table measured = train;
        const capacity::CapacityResult results = s.capacity(measured, e.n_classes);
        // A table with nothing but the label column has no inputs to divide the capacity by.
        if (d == 0) throw ZeroDivisionError("float division by zero");
        // Capacity per input, cut to a whole number and then capped: 40 over 2 inputs is 20, which
        // 1000 rows and 2 classes reduce to 9.
        int64_t decpts =
            static_cast<int64_t>(std::trunc(results.number(capacity::pos::capacity) / static_cast<double>(d)));
        decpts = std::min(decpts, estimate::hidden_cap(train.rows(), e.n_classes));
        // The network has one output whatever the class count is.
        e.network = default_network(d, decpts, 1, s.xavier);
    }
    const Table val = priming::as_float32(split_trainval::read_table(o.VALFILE));
    // The compute device is the processor: the tables stay where they are.
    network::TrainerSettings settings;
    settings.lr = 0.001;
    settings.plateau_factor = 0.5;
    settings.plateau_patience = 4;
    const std::unique_ptr<network::NetworkTrainer> model =
        s.trainer(e.network, settings, priming::trainer_table(train), priming::trainer_table(val));
    e.load_time_elapsed = autosizing::wall_clock() - load_since;
    // A batch is at most as large as the training table: the default 64 becomes 40 for 40 rows.
    // The same value must reach train_model, which divides the correct counts by it.
    e.batch_size = std::min<int64_t>(o.b, train.rows());
    // The trial covers four epochs on the real tables, so its duration grows with b_per_e and the
    // batch size.
    e.timey = train_model(*model, train, val, 4, 0.999, 0.001, e.batch_size, o.b_per_e).time_elapsed;
    e.seconds = priming_seconds(e.timey, e.n_classes, e.load_time_elapsed);
    logging::root().info("Priming will complete in at most " + estimate::duration_text(e.seconds));
    return e;
}

void run(const std::vector<std::string>& args, ToolIO& io) { run(args, io, library_services()); }

void run(const std::vector<std::string>& args, ToolIO& io, const Services& services) {
    auto& log = logging::root();
    argparse::ArgumentParser parser(
        {.prog = program_base_name(), .description = "Train PyTorch model generated by Syntaria(tm)"});
    parser.add_argument({.flags = {"MODELFILE"}, .help = "Filename of model (produced by Syntaria(tm))"});
    engine::add_data_file_arguments(parser);
    parser.add_argument({.flags = {"-b"},
                         .default_value = int64_t{64},
                         .type = argparse::Type::Int,
                         .help = "batch size(increase from 100 if you have a GPU to speed up training)"});
    parser.add_argument({.flags = {"-b_per_e"},
                         .default_value = int64_t{1000},
                         .type = argparse::Type::Int,
                         .help = "minibatches per epoch"});
    parser.add_argument({.flags = {"-num_seeds"},
                         .default_value = int64_t{1},
                         .type = argparse::Type::Int,
                         .help = "Increase this to trade off higher accuracy for compute time"});
    parser.add_argument(
        {.flags = {"-json"}, .action = argparse::Action::StoreTrue, .help = "report measurements as json"});
    try {
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        Options o;
        o.MODELFILE = a.get_str("MODELFILE");
        o.TRAININGFILE = a.get_str("TRAININGFILE");
        o.VALFILE = a.get_str("VALFILE");
        o.b = a.get_int("b");
        o.b_per_e = a.get_int("b_per_e");
        o.num_seeds = a.get_int("num_seeds");
        o.json = a.get_bool("json");
        log.info("Starting " + program_name() + " on " + o.TRAININGFILE);
        // Seeded right before the estimate, so that shared draws during network setup and batch
        // making start from the same state in each run.
        np_random().seed(0);
        const Estimate e = estimate(o, services);
        io.out << estimate::result_line(e.seconds, o.json, "estimate_priming_sec") << '\n';
        // Flushed inside the try block, so the result is handed on before the closing log entry.
        io.out.flush();
    } catch (const ControlException&) {
        // Leaves run as it came, without passing through the failure report that other exceptions
        // get.
        throw;
    } catch (const std::exception& ex) {
        logme::end_with_failure(ex, io, log);
    }
    log.info("Ending " + program_name());
}

}  // namespace vgf::predict_sgd_time
