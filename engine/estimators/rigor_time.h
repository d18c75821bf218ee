// The rigor-time estimator tool `predict_rigor_time`: an auto-sizing build
// followed by the priming of a network, repeated for the requested seeds,
// estimated from the builder's timed elementary steps and a timed short
// training of a small network. Answers zero at once when the network of the
// existing build already reached its target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/builders/autosizing_network.h"
#include "engine/estimators/priming_time.h"
#include "frame/table.h"
#include "frame/tool.h"

namespace vgf::predict_rigor_time {

struct Options {
    std::string TRAININGFILE;  // its folder holds the experiment state
    std::string VALFILE;
    int64_t num_seeds = 10;    // at least 1: the estimate is multiplied by num_seeds - 1
    int64_t b = 64;            // batch size, capped at the training rows
    int64_t b_per_e = 1000;    // mini-batches per epoch
    bool verbose = false;      // accepted, no effect
    bool json = false;
};

// The short training to time: a network inputs -> hidden (ReLU) -> outputs,
// the logistic loss on logits for one output and the cross-entropy loss
// otherwise, Adam at learning rate 1 with a reduce-on-plateau scheduler (min,
// factor 0.5, patience 4), trained for `epochs` epochs of `batches_per_epoch`
// mini-batches of `batch_size` rows with the best weights kept.
struct ShortTraining {
    const Table* train = nullptr;  // preprocessed, class index last
    const Table* val = nullptr;
    int64_t inputs = 0;
    int64_t hidden = 0;
    int64_t outputs = 0;
    double learning_rate = 1.0;
    int64_t epochs = 4;
    double min_train_acc = 0.999;
    double epsilon = 0.01;
    int64_t batch_size = 0;
    int64_t batches_per_epoch = 0;
};

// Wall-clock seconds the training took (from its start to the end of its
// last epoch).
using TimedTraining = std::function<double(const ShortTraining&)>;

struct Services {
    autosizing::XavierFn xavier;
    autosizing::CapacityFn capacity;
    TimedTraining timed_training;
};

// Builds the job's network with the library's default initial weights and
// times its training through `trainer`; the wall-clock seconds.
double timed_training(const ShortTraining& job, const autosizing::XavierFn& xavier,
                      const predict_sgd_time::TrainerFn& trainer);

// The network library and the data meter. Without a timed training an
// estimate fails with NotImplementedError.
Services library_services();

// (((12.5 t c ln c) 1.1 + time_estim 1.1) + load_time 1.1)(num_seeds - 1).
double rigor_seconds(double time_elapsed, int64_t n_classes, double time_estim, double load_time,
                     int64_t num_seeds);

struct Estimate {
    bool target_reached = false;  // nothing measured, zero seconds
    double load_time = 0;
    double preprocess_time_elapsed = 0;
    int64_t n_classes = 0;
    int64_t m = 0;        // capped hidden neurons of the build
    int64_t decpts = 0;   // hidden width of the timed network
    int64_t outs = 0;
    int64_t batch_size = 0;
    double time_estim = 0;
    double time_elapsed = 0;
    double seconds = 0;
};

// The run after the command line. The state beside the training file is read
// and never written: the preprocessing saves a copy of it into a private
// scratch folder that is removed before returning. ValueError "Could not find
// STXState." without a state file. Errors go to the caller.
Estimate estimate(const Options& options, const Services& services);

// The tool: TRAININGFILE VALFILE [-num_seeds N] [-b B] [-b_per_e E]
// [--verbose] [-json]. Prints the estimate line, or "0d 0h 0m 0s" and ends
// with status 0 when the target was reached; a failure prints the tool error
// line and ends with status -1.
void run(const std::vector<std::string>& args, ToolIO& io);
void run(const std::vector<std::string>& args, ToolIO& io, const Services& services);

}  // namespace vgf::predict_rigor_time
