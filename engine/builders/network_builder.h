// The auto-sizing network builder tool `autosizing_thermal_NN`: keeps unchanged
// copies of the training and validation files, preprocesses both and writes
// them back, grows a one-hidden-layer network of thermal perceptrons under the
// data meter's capacity bound and saves it as the network model file, with the
// experiment state beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/builders/autosizing_network.h"
#include "frame/table.h"
#include "frame/tool.h"
#include "state/network_file.h"

namespace vgf::autosizing {

struct Options {
    std::string MODELFILE;
    std::string TRAININGFILE;
    std::string VALFILE;
    bool json = false;       // accepted, no effect
    bool stop_cond = false;
    bool verbose = false;
    int64_t num_seeds = 1;   // accepted, no effect
    int64_t optimize_for_class = -1;  // accepted, no effect
    bool balance = false;
};

// What a build draws on beside the files: LibTorch's generator and the network
// file writer (the network library in the tool), the capacity measurement.
struct BuildServices {
    std::function<void(uint64_t seed)> manual_seed;
    XavierFn xavier;
    CapacityFn capacity;
    std::function<void(const NetworkLayout& layout, const std::string& path)> save_network;
    int max_rejections = 100;
};

// The network library and the data meter.
BuildServices library_services();

struct BuildResult {
    int64_t n_classes = 0;
    int64_t input_dimensionality = 0;  // after preprocessing
    int64_t hidden = 0;                // hidden neurons grown
    int64_t parameter_count = 0;       // of the grown network
    double upper_bound = 0.0;          // capacity result position 6
    int64_t num_unlearned = 0;
    double train_accuracy = 0.0;
    double val_accuracy = 0.0;
    bool do_pca = false;
    NetworkLayout layout;              // as saved
};

// The closing duration line for t seconds: whole days, hours and minutes, and
// the seconds rounded by the format.
std::string completion_line(double t);

// The run after the command line: seeds both generators, copies, preprocesses,
// rewrites, balances, grows, validates, saves the model file and the state.
// Errors go to the caller.
BuildResult build(const Options& options, const BuildServices& services);

// The tool: MODELFILE TRAININGFILE VALFILE [--json] [--stop_cond] [--verbose]
// [-num_seeds N] [-optimize_for_class C] [-balance]. Prints the warning line
// first; a failure prints the tool error line and ends with status -1.
void run(const std::vector<std::string>& args, ToolIO& io);
void run(const std::vector<std::string>& args, ToolIO& io, const BuildServices& services);

}  // namespace vgf::autosizing
