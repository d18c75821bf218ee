// The priming tool `train_pytorch_sigmoid`: retrains the network of a network
// model file on the training file in up to five attempts of mini-batch epochs
// with early stopping, and records the trained network in the experiment state
// beside the model file. The LibTorch work runs in the network library behind
// network::NetworkTrainer; the epoch loop, the batches and the lines are here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/builders/autosizing_network.h"
#include "frame/table.h"
#include "frame/tool.h"
#include "state/network_file.h"
#include "engine/network_library.h"

namespace vgf::priming {

struct Options {
    std::string MODELFILE;
    std::string TRAININGFILE;
    std::string VALFILE;
    int64_t max_epochs = 50;
    double min_train_acc = 0.999;
    double epsilon = 0.05;  // accepted, not read
    double lr = 0.001;      // accepted, not read
    int64_t b = 64;
    int64_t b_per_e = 1000;
    bool verbose = false;
    double stopat = 1.0;
    bool json = false;
    bool balance_batches = false;
    int64_t O = -1;
};

// Counts epochs in a row without a gain above best_score + delta.
class EarlyStopping {
public:
    explicit EarlyStopping(int64_t patience = 50, double delta = 0.0) : patience(patience), delta(delta) {}
    void step(double val_acc);

    int64_t patience;
    int64_t counter = 0;
    std::optional<double> best_score;
    bool early_stop = false;
    double delta;
};

// Per class, the ascending positions of the training rows of that class.
using ClassIndices = std::vector<std::vector<int64_t>>;

// The positions of one mini-batch in the dataset, in batch order, and their labels.
struct Batch {
    std::vector<int64_t> rows;
    std::vector<int64_t> labels;
};

// Uniform rows, balanced rows per class (balance), or twice the share for
// `favor_class`, the remainder from the whole table; draws from np_random().
// Errors: no class lists in a class mode (TypeError), a favoured class beyond
// the lists (IndexError), an empty class list with a positive share (ValueError).
Batch make_batch(int64_t batch_size, const Table& dataset, bool balance = false,
                 const ClassIndices* class_indices = nullptr, int64_t favor_class = -1, bool first_batch = false);

// The optimiser steps of an epoch's batches in order: one train_steps call
// when the batches are of one size, else a train_step per batch.
network::NetworkTrainer::Steps train_batches(network::NetworkTrainer& model, const std::vector<Batch>& batches,
                                             bool count_correct);

// The optimiser and plateau schedule of an attempt from the network risk (percent).
network::TrainerSettings schedule_for(double nn_risk);
// max(int(20 H / log2 n), 5 n); ValueError for fewer than two classes.
int64_t early_stopping_patience(double H, int64_t n_classes);
// int(max_epochs * n * ln n).
int64_t epoch_limit(int64_t max_epochs, int64_t n_classes);
// Entropy in bits of the class shares.
double label_entropy(const std::vector<double>& classbalance);
// The ceiling of the training rows learnt beyond what generalises (1 when v >= t).
int64_t capacity_in_use(double val_acc, double train_acc, int64_t train_rows);
// R x C + C x W x 66 < 20000000.
bool tables_fit_on_device(int64_t rows, int64_t cols, int64_t first_layer_width);

// Number texts of the loop's lines: the percent of a fraction rounded to two
// decimals, in shortest form; the summary's time line.
std::string percent_text(double fraction);
std::string time_line(double seconds);
// {"Epoch":3, "Train_acc":87.5, "Val_acc":81.25, "Progress_percent":18.75}
std::string progress_json(int64_t epoch, int64_t max_epochs, double train_acc, double val_acc);

struct LoopOptions {
    int64_t batch_size = 32;
    int64_t b_per_e = 10000;
    bool verbose = false;  // accepted, not read
    bool json = false;
    bool balance = false;
    const ClassIndices* class_indices = nullptr;
    int64_t favor_class = -1;
    int64_t minority_class = 0;
    int64_t num_restarts = 0;
    double best_guess = 0.5;
    std::function<double()> clock;  // wall-clock seconds; the system clock when unset
};

struct LoopResult {
    bool restart = false;
    double best_acc_to_report = -1;
    double best_train_acc = -1;
    int64_t epochs = 0;  // completed epochs
};

// The epoch loop: baseline, epochs of `b_per_e` training steps with training and
// validation measurement, best weights kept in `model` and restored at the end;
// progress and summary on the root log, JSON lines and the summary on `out`.
// `epsilon` is accepted and not read.
LoopResult train_model(network::NetworkTrainer& model, const Table& train_tensor, const Table& val_tensor,
                       int64_t max_epochs, double min_train_acc, double epsilon, EarlyStopping& early_stopping,
                       const LoopOptions& options, std::ostream& out);

// What a priming run draws on: LibTorch's generator, Xavier draws, the network
// library's loader and trainers, the data meter, the copy of a table to the
// compute device (which may fail with RuntimeError) and the clock.
struct PrimingServices {
    std::function<void(uint64_t seed)> manual_seed;
    autosizing::XavierFn xavier;
    autosizing::CapacityFn capacity;
    std::function<NetworkLayout(const std::string& path)> load_network;
    std::function<std::unique_ptr<network::NetworkTrainer>(const NetworkLayout&, const network::TrainerSettings&,
                                                           network::TrainerTable, network::TrainerTable)>
        trainer;
    std::function<void(const std::string& table)> to_device;
    std::function<double()> clock;
};

// The network library and the data meter; CPU tables.
PrimingServices library_services();

// The table with every value rounded to float32.
Table as_float32(Table t);
// Float32 rows for a trainer.
network::TrainerTable trainer_table(const Table& t);

struct PrimeResult {
    NetworkLayout model;  // as stored
    int64_t n_classes = 0;
    int64_t attempts = 0;
    double accuracy = 0;
    double val_accuracy = 0;
    double nn_risk = 0;
    int64_t minority_class = 0;
    bool tables_on_device = false;
    std::vector<network::TrainerSettings> settings;  // per attempt
};

// The run after the command line; errors go to the caller.
PrimeResult prime(const Options& options, const PrimingServices& services, ToolIO& io);

// The tool: MODELFILE TRAININGFILE VALFILE and its options; a failure prints the
// tool error line and ends with status -1.
void run(const std::vector<std::string>& args, ToolIO& io);
void run(const std::vector<std::string>& args, ToolIO& io, const PrimingServices& services);

}  // namespace vgf::priming
