// The build-time estimator tool `predict_build_time`: times the network
// builder's elementary steps on the machine at hand and extrapolates them to
// a whole auto-sizing build of the given tables, without building.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/builders/autosizing_network.h"
#include "frame/table.h"
#include "frame/tool.h"
#include "pycompat/logging.h"

namespace vgf::predict_build_time {

struct Options {
    std::string TRAININGFILE;
    std::string VALFILE;
    bool verbose = false;  // accepted, no effect
    int64_t num_seeds = 1;  // 0 or more; 0 times the loading and preprocessing alone
    bool json = false;
};

// What the timings draw on: the perceptrons' initial weights and the data
// meter's measurement inside the preprocessing.
struct Services {
    autosizing::XavierFn xavier;
    autosizing::CapacityFn capacity;
};

// The network library and the data meter.
Services library_services();

// Mean seconds of the hidden layer's forward pass and update step, of one
// shuffle of the training rows, and of the output layer's forward pass and
// update step.
struct LayerTimes {
    double forward_h = 0, back_h = 0, shuffle = 0, forward_o = 0, back_o = 0;
};

// Times both layers of a build with m hidden neurons on the preprocessed
// training table (its rows end shuffled), reseeding the shared generator
// before each layer. With `log`, the timings and the hidden-neuron time are
// logged as they come.
LayerTimes measure_layers(Table& train, Eigen::Index n_val, int64_t m, int64_t n_classes,
                          const autosizing::XavierFn& xavier, logging::Logger* log);

// The hidden neurons' training time: m (1.1 n ln n (f + b) + shuffle + (2n + n_val) f).
double hidden_time(const LayerTimes& t, int64_t m, Eigen::Index n, Eigen::Index n_val);
// Hidden neurons plus output layer: + 1.1 n ln n (f_o + b_o) + 1.1 (n + n_val) f_o + shuffle.
double network_time(const LayerTimes& t, int64_t m, Eigen::Index n, Eigen::Index n_val);

struct Estimate {
    double load_time_elapsed = 0;
    double preprocess_time_elapsed = 0;
    int64_t n_classes = 0;
    int64_t m = 0;  // capped
    Eigen::Index n = 0, n_val = 0;
    LayerTimes times;
    double seconds = 0;  // the whole build
};

// The run after the command line. The preprocessing saves its state into a
// private scratch folder that is removed before returning. Errors go to the
// caller.
Estimate estimate(const Options& options, const Services& services);

// The tool: TRAININGFILE VALFILE [--verbose] [-num_seeds N] [-json]. Prints
// the estimate line; a failure prints the tool error line and ends with
// status -1.
void run(const std::vector<std::string>& args, ToolIO& io);
void run(const std::vector<std::string>& args, ToolIO& io, const Services& services);

}  // namespace vgf::predict_build_time
