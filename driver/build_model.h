// Building one candidate model through the backend: the dispatch on the model
// code and one builder per model type. The builders take plain option values;
// their result is the experiment state and the model file in the backend's
// working folder, which predictor generation reads back.
#pragma once

#include <cstdint>
#include <string>

#include "driver/options.h"

namespace vgf::driver {

// Interrupt handlers of the model builds: the run handler ends the run with
// "CTRL-C: aborting." (-3), the training handler, in force during a rigor run,
// with "CTRL-C: interrupt training." (-4). A signal outside Ctrl-C's family
// names its cause in place of "CTRL-C" (see interrupt::cause).
void ctrlchandler(int signal);
void ctrlchandler2(int signal);

// Builds one candidate through the backend; see the dispatch rules.
void build_model(const Args& ARGS, const std::string& algorithm, int64_t n_instances, int64_t numseeds,
                 const std::string& outputfile);

void build_SVM_model(double args_regularization_strength, int64_t args_effort, int64_t args_forcesplit);
void build_DT_model(bool args_nopriming, int64_t args_effort, int64_t args_forcesplit, double args_stopat,
                    int64_t args_verbosity, int64_t n_instances);
void build_RF_model(bool args_nopriming, int64_t args_effort, int64_t args_forcesplit);
void build_LR_model(double alpha);
// Architects, measures, primes (unless args_nopriming), runs the rigor run
// (effort above 1) and, with args_onnx, exports the network to `outputfile`.
void build_NN_model(bool args_balance, bool args_nopriming, int64_t args_effort, int64_t args_forcesplit,
                    double args_stopat, bool args_onnx, int64_t args_optimize, int64_t numseeds,
                    const std::string& outputfile);

}  // namespace vgf::driver
