#include "engine/builders/ridge_builder.h"

#include <cmath>
#include <filesystem>
#include <optional>

#include "engine/split/clean_file.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "state/stxstate.h"
#include "engine/tool_state.h"

namespace vgf::linear_regression {

namespace {

using Matrix = Eigen::MatrixXd;

std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// The host library's refusal of NaN and infinite inputs.
template <class Values>
void check_finite(const Values& values, const char* name) {
    if (values.array().isNaN().any()) throw ValueError(std::string("Input ") + name + " contains NaN.");
    if (!values.allFinite())
        throw ValueError(std::string("Input ") + name +
                         " contains infinity or a value too large for dtype('float64').");
}

// Reciprocal condition below which the normal equations give way to an
// orthogonal factorisation of the data (they square its condition).
constexpr double kNormalEquationsRcond = 1e-8;

// The solution of (XᵀX + alpha I) w = Xᵀy by a square-root-free Cholesky
// factorisation (exact on small tables of simple numbers), or nothing when the
// matrix is singular or too badly conditioned for it.
std::optional<Vector> solve_normal_equations(const Matrix& x, const Vector& y, double alpha) {
    Matrix gram = x.transpose() * x;
    gram.diagonal().array() += alpha;
    Eigen::LDLT<Matrix> ldlt(gram);
    if (ldlt.info() != Eigen::Success) return std::nullopt;
    // A zero pivot (a singular matrix) is skipped by the solve and missed by
    // the condition estimate: look at the pivots themselves too.
    const Vector pivots = ldlt.vectorD();
    if (!(pivots.minCoeff() > kNormalEquationsRcond * pivots.maxCoeff()) ||
        !(ldlt.rcond() >= kNormalEquationsRcond))
        return std::nullopt;
    Vector w = ldlt.solve(x.transpose() * y);
    if (!w.allFinite()) return std::nullopt;
    return w;
}

// Ridge coefficients of centred data. Where the normal equations are singular
// or badly conditioned: alpha 0 takes the least-squares solution of least norm
// (rank-deficient tables), alpha > 0 the ridge solution through the singular
// values.
Vector solve_centred(const Matrix& x, const Vector& y, double alpha) {
    if (auto w = solve_normal_equations(x, y, alpha)) return *w;
    if (alpha > 0.0) {
        Eigen::BDCSVD<Matrix> svd(x, Eigen::ComputeThinU | Eigen::ComputeThinV);
        const Vector s = svd.singularValues();
        const Vector shrink = (s.array() / (s.array().square() + alpha)).matrix();
        return svd.matrixV() * shrink.asDiagonal() * (svd.matrixU().transpose() * y);
    }
    return Eigen::CompleteOrthogonalDecomposition<Matrix>(x).solve(y);
}

}  // namespace

LinearModel build_lr_model(const Table& arr_train, const Table& arr_val, double alpha) {
    if (!(alpha >= 0.0) || !std::isfinite(alpha))
        throw ValueError("The 'alpha' parameter of Ridge must be a float in the range [0.0, inf). Got " +
                         py_repr(alpha) + " instead.");
    if (arr_val.cols() == 0) throw IndexError("index -1 is out of bounds for axis 1 with size 0");
    const Eigen::Index n = arr_train.rows();
    const Eigen::Index p = arr_train.cols() - 1;
    if (p < 1)
        throw ValueError("Found array with 0 feature(s) (shape=" + shape_text(n, 0) +
                         ") while a minimum of 1 is required by Ridge.");
    if (n < 1)
        throw ValueError("Found array with 0 sample(s) (shape=" + shape_text(0, p) +
                         ") while a minimum of 1 is required by Ridge.");

    Matrix x = arr_train.leftCols(p);
    Vector y = arr_train.col(p);
    check_finite(x, "X");
    check_finite(y, "y");

    const Eigen::RowVectorXd x_mean = x.colwise().mean();
    const double y_mean = y.mean();
    x.rowwise() -= x_mean;
    y.array() -= y_mean;

    const Vector w = solve_centred(x, y, alpha);
    const double intercept = y_mean - x_mean.dot(w);
    if (!w.allFinite() || !std::isfinite(intercept))
        throw ValueError("The fit gave coefficients that are not finite numbers.");

    LinearModel model;
    model.coef.assign(w.data(), w.data() + w.size());
    model.intercept = intercept;
    return model;
}

void save_stx(const std::string& modelfile, const LinearModel& model) {
    stxstate::STXModel stx = engine::open_state(stxstate::state_file_for(modelfile));
    PyValue coef = PyValue::list();
    for (double c : model.coef) coef.append(c);
    stx.set("modeltype", stxstate::LRMODEL);
    stx.set("lr_coef", std::move(coef));
    stx.set("lr_intercept", model.intercept);
    stx.set("MEC", static_cast<int64_t>(model.coef.size()));
    stx.save();
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    argparse::ArgumentParser parser({.prog = program_base_name()});
    parser.add_argument(
        {.flags = {"modelfile"}, .help = "Filename of model to save to (by default saves as Python)"});
    parser.add_argument(
        {.flags = {"trainingfile"}, .help = "Cleaned training data as CSV (produced by Syntaria(tm))"});
    parser.add_argument(
        {.flags = {"valfile"}, .help = "Cleaned validation data as CSV (produced by Syntaria(tm))"});
    parser.add_argument({.flags = {"-alpha"},
                         .default_value = 0.0,
                         .type = argparse::Type::Float,
                         .help = "Regularization strength"});
    const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
    const std::string modelfile = a.get_str("modelfile");

    auto& log = logging::get_logger("linear_regression");
    try {
        log.debug("\n");
        engine::log_banner(log, "Starting Linear Regression Training.", logging::DEBUG);
        engine::clear_training_errors(stxstate::state_file_for(modelfile));
        const Table arr_train = split_trainval::read_table(a.get_str("trainingfile"));
        const Table arr_val = split_trainval::read_table(a.get_str("valfile"));
        save_stx(modelfile, build_lr_model(arr_train, arr_val, a.get_double("alpha")));
        engine::log_banner(log, "Ending Linear Regression Training.", logging::DEBUG);
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        log.info("exception: " + exception_text(e));
        logme::print_exception(e, io);
        // The record of the failure; a state that cannot take it ends the tool
        // with that error instead.
        engine::record_training_error(stxstate::state_file_for(modelfile));
        log.error("Processing ended due to: " + exception_text(e));
        log.info("Ending " + program_name());
        throw ToolExit(-1);
    }
}

}  // namespace vgf::linear_regression
