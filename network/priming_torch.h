// The LibTorch side of network priming: what LibTorch 1.13's C++ API lacks (a
// reduce-on-plateau schedule, a parameter-and-buffer snapshot) and the trainer
// that the priming tool drives through engine/network_library.h.
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "engine/network_library.h"

namespace vgf::priming_torch {

// Lowers the learning rate of every parameter group by `factor` once the metric
// has not improved for more than `patience` steps. Mode "min", relative
// threshold, cooldown, minimum rate and eps as the host library's defaults.
class ReduceLROnPlateau {
public:
    // ValueError "Factor should be < 1.0." for a factor of 1 or more.
    ReduceLROnPlateau(torch::optim::Optimizer& optimizer, double factor = 0.1, int64_t patience = 10,
                      double threshold = 1e-4, int64_t cooldown = 0, double min_lr = 0.0, double eps = 1e-8);

    void step(double metric);

    double best() const { return best_; }
    int64_t num_bad_epochs() const { return num_bad_epochs_; }

private:
    torch::optim::Optimizer& optimizer_;
    double factor_;
    int64_t patience_;
    double threshold_;
    int64_t cooldown_;
    double min_lr_;
    double eps_;
    double best_ = std::numeric_limits<double>::infinity();
    int64_t num_bad_epochs_ = 0;
    int64_t cooldown_counter_ = 0;
};

// The learning rate of the first parameter group (none when there is none).
std::optional<double> get_lr(torch::optim::Optimizer& optimizer);
void set_lr(torch::optim::Optimizer& optimizer, double lr);

// Every parameter and buffer of a module by its dotted name, copied so that later
// training leaves the copy alone; load_state_dict copies the values back.
using StateDict = std::vector<std::pair<std::string, torch::Tensor>>;
StateDict state_dict(const torch::nn::Module& module);
// ValueError when a name of the copy is not in the module or the shapes differ.
void load_state_dict(torch::nn::Module& module, const StateDict& state);

// The trainer over a layout's network (float32, CPU) and two tables.
std::unique_ptr<network::NetworkTrainer> make_trainer(const NetworkLayout& layout,
                                                      const network::TrainerSettings& settings,
                                                      network::TrainerTable train, network::TrainerTable val);

// Trainable parameters of a module (nested ones included), in parameter order.
network::ParameterReport parameter_report(const torch::nn::Module& module);

}  // namespace vgf::priming_torch
