// The ridge regression builder: fits a ridge regression on a clean training
// table and stores the linear record (coefficients, intercept, capacity) in
// the experiment state beside the model file.
#pragma once

#include <string>
#include <vector>

#include "frame/table.h"
#include "frame/tool.h"

namespace vgf::linear_regression {

// The fitted model: one coefficient per attribute column, and the intercept.
struct LinearModel {
    std::vector<double> coef;
    double intercept = 0.0;
};

// Minimises |y - X w - b|^2 + alpha |w|^2 over w and b (b unpenalised) on the
// attribute columns X and target y of `arr_train` (all columns but the last,
// and the last). The data is centred first; alpha > 0 solves
// (XᵀX + alpha I) w = Xᵀy, alpha 0 gives the least-squares w of least norm
// (also for rank-deficient tables). `arr_val` is checked to be a table but
// takes no part in the fit. ValueError for a table without attribute columns,
// non-finite training values, a negative or non-finite alpha, or a fit whose
// result is not finite.
LinearModel build_lr_model(const Table& arr_train, const Table& arr_val, double alpha = 0.0);

// Stores `model` as the linear record (modeltype 5, lr_coef, lr_intercept, MEC
// = coefficient count) in the state file of the folder of `modelfile`, loading
// that state first when it exists.
void save_stx(const std::string& modelfile, const LinearModel& model);

// The engine tool `linear_regression` (register under that name): MODELFILE
// TRAININGFILE VALFILE [-alpha A]. Prints nothing when it succeeds. A failure
// prints the tool error line, appends "training_error" to the state's errors
// and ends with status -1.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::linear_regression
