// The priming-time estimator tool `predict_sgd_time`: trains a network for
// four epochs on the machine at hand and scales the time up to a whole
// priming run. Also the timed short training that the rigor-time estimator
// borrows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/builders/autosizing_network.h"
#include "frame/table.h"
#include "frame/tool.h"
#include "state/network_file.h"
#include "engine/network_library.h"

namespace vgf::predict_sgd_time {

struct Options {
    std::string MODELFILE;  // timed as stored; a network of its own when missing
    std::string TRAININGFILE;
    std::string VALFILE;
    int64_t b = 64;         // batch size, capped at the training rows
    int64_t b_per_e = 1000;
    int64_t num_seeds = 1;  // 0 or more, not used otherwise
    bool json = false;
};

// The epoch's selection value with at least 10 validation rows: validation
// rows weigh twice as much as training rows.
double selection_score(double val_acc, double epoch_acc, int64_t n_train, int64_t n_val);

struct TimedResult {
    double best_acc = 0;      // selection value of the kept weights
    double time_elapsed = 0;  // wall-clock seconds, entry to the end of the last epoch
};

// Trains `model` for max(1, max_epochs) epochs of `b_per_e` uniform
// mini-batches, keeps the weights of the best epoch and loads them back at the
// end (outside the measured time). `min_train_acc` and `epsilon` are accepted
// and not read. Errors go to the caller; an empty validation table and
// b_per_e 0 raise ZeroDivisionError.
TimedResult train_model(network::NetworkTrainer& model, const Table& train_tensor, const Table& val_tensor,
                        int64_t max_epochs, double min_train_acc, double epsilon, int64_t batch_size = 32,
                        int64_t b_per_e = 10000);

// inputs -> hidden (ReLU) -> outputs with the network library's default
// initial weights (uniform within 1/sqrt(fan_in)), drawn through `xavier`. A
// hidden width below 1 is taken as 1.
NetworkLayout default_network(int64_t inputs, int64_t hidden, int64_t outputs, const autosizing::XavierFn& xavier);

// (timey n ln n 12.5 + load_time) 1.15.
double priming_seconds(double timey, int64_t n_classes, double load_time);

using TrainerFn = std::function<std::unique_ptr<network::NetworkTrainer>(
    const NetworkLayout&, const network::TrainerSettings&, network::TrainerTable, network::TrainerTable)>;

struct Services {
    autosizing::XavierFn xavier;
    autosizing::CapacityFn capacity;
    std::function<NetworkLayout(const std::string& path)> load_network;
    TrainerFn trainer;
};

// The network library and the data meter.
Services library_services();

struct Estimate {
    int64_t n_classes = 0;
    bool loaded = false;  // the model file's network, else one of its own
    NetworkLayout network;
    int64_t batch_size = 0;
    double load_time_elapsed = 0;
    double timey = 0;
    double seconds = 0;
};

// The run after the command line; writes nothing. Errors go to the caller.
Estimate estimate(const Options& options, const Services& services);

// The tool: MODELFILE TRAININGFILE VALFILE [-b B] [-b_per_e E] [-num_seeds N]
// [-json]. Prints the estimate line; a failure prints the tool error line and
// ends with status -1.
void run(const std::vector<std::string>& args, ToolIO& io);
void run(const std::vector<std::string>& args, ToolIO& io, const Services& services);

}  // namespace vgf::predict_sgd_time
