/*
 * Fits a linear classifier with liblinear and stores its coefficients and accuracies in the state
 * that belongs to a model file. Control goes from run, which parses the arguments and reads both
 * tables, through build_svm to train, which cuts the label column off and calls fit_linear_svc.
 * The fit translates the solver's class order into ascending labels, so predict, score and the
 * stored record depend only on LinearModel's own order. Failures travel as exceptions up to
 * build_svm, which turns them into the status 1 that run then records.
 */
#include "engine/builders/svm_builder.h"

#include <linear.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "engine/split/clean_file.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "frame/out_of_memory.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "engine/tool_state.h"

namespace vgf::build_svm {

namespace {

// The solver's shuffle draws from rand(): a fixed seed makes builds repeat.
constexpr unsigned kShuffleSeed = 0;
// Stopping tolerance of the dual solver.
constexpr double kTolerance = 1e-4;

// An empty function is needed because liblinear falls back to printing on standard output when it
// is given a null print function.
void quiet(const char*) {}

// free_and_destroy_model takes the address of a pointer and nulls it; here that is the local
// parameter, which is enough because unique_ptr drops its own copy.
struct ModelFree {
    void operator()(model* m) const { free_and_destroy_model(&m); }
};

// NaN has to be stopped before scoring as well as before fitting: every comparison with NaN is
// false, so predict would quietly settle on classes[0] for such a row.
void require_finite(const Table& X, const char* what) {
    if (!X.allFinite()) throw ValueError(std::string(what) + " contains NaN or infinity.");
}

std::string row_text(const double* values, Eigen::Index n) {
    std::string text = "[";
    for (Eigen::Index j = 0; j < n; ++j) {
        if (j) text += ' ';
        text += py_repr(values[j]);
    }
    return text + "]";
}

// Passing row(i).data() together with cols() reads a row as adjacent doubles, so with several rows
// this relies on Table being stored row by row.
std::string coef_text(const Table& coef) {
    std::string text = "[";
    for (Eigen::Index i = 0; i < coef.rows(); ++i) {
        if (i) text += "\n ";
        text += row_text(coef.row(i).data(), coef.cols());
    }
    return text + "]";
}

}  // namespace

std::vector<double> LinearModel::predict(const Table& X) const {
    if (X.cols() != coef.cols())
        throw ValueError("X has " + std::to_string(X.cols()) + " features, but the classifier is expecting " +
                         std::to_string(coef.cols()) + " features as input.");
    // X is samples by attributes and coef is rows by attributes, so the product has one line per
    // sample and one score per coefficient row; the intercepts are then added to each line.
    const Table scores = (X * coef.transpose()).rowwise() + intercept.transpose();
    std::vector<double> out(static_cast<std::size_t>(X.rows()));
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        std::size_t k = 0;
        if (coef.rows() == 1) {
            // A score of exactly 0 falls to classes[0], the lower label.
            k = scores(i, 0) > 0 ? 1 : 0;
        } else {
            // The strict comparison keeps the earlier index on ties: scores 0.2, 0.7, 0.7 give k =
            // 1.
            for (Eigen::Index c = 1; c < scores.cols(); ++c)
                if (scores(i, c) > scores(i, static_cast<Eigen::Index>(k))) k = static_cast<std::size_t>(c);
        }
        out[static_cast<std::size_t>(i)] = classes[k];
    }
    return out;
}

double LinearModel::score(const Table& X, const Vector& y) const {
    // Zero rows are refused here too, since the division below would otherwise be 0 / 0.
    if (X.rows() != y.size() || X.rows() == 0) throw ValueError("Found input variables with inconsistent numbers of samples");
    const std::vector<double> pred = predict(X);
    Eigen::Index hits = 0;
    // Exact comparison works because predict returns the stored training labels unchanged; a label
    // in y that was not in training simply counts as a miss.
    for (Eigen::Index i = 0; i < y.size(); ++i) hits += pred[static_cast<std::size_t>(i)] == y(i);
    return static_cast<double>(hits) / static_cast<double>(y.size());
}

LinearModel fit_linear_svc(const Table& X, const Vector& y, double C) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(C > 0)) throw ValueError("C must be above 0, got " + py_repr(C) + ".");
    if (X.rows() == 0 || X.cols() == 0)
        throw ValueError("Found array with shape (" + std::to_string(X.rows()) + ", " + std::to_string(X.cols()) +
                         ") while at least one sample and one feature are required.");
    if (X.rows() != y.size()) throw ValueError("Found input variables with inconsistent numbers of samples");
    require_finite(X, "Input");
    // The finiteness test is not redundant: truncating infinity gives infinity again, which would
    // pass as a whole number.
    for (Eigen::Index i = 0; i < y.size(); ++i)
        if (!std::isfinite(y(i)) || y(i) != std::trunc(y(i))) throw ValueError("Unknown label type: 'continuous'");

    // Classes in ascending order; the solver sees their positions as labels.
    std::map<double, int> index;
    // The map sorts the labels and emplace ignores repeats; the 0 is a placeholder until the loop
    // below assigns positions.
    for (Eigen::Index i = 0; i < y.size(); ++i) index.emplace(y(i), 0);
    if (index.size() < 2)
        throw ValueError("This solver needs samples of at least 2 classes in the data, but the data contains only one class: " +
                         py_repr(index.begin()->first));
    LinearModel fit;
    std::vector<int> counts;
    // k is a reference into the map, so this fills in the positions: labels 7, 3, 7 give 3 -> 0
    // and 7 -> 1, with classes = {3, 7}.
    for (auto& [label, k] : index) {
        k = static_cast<int>(fit.classes.size());
        fit.classes.push_back(label);
        counts.push_back(0);
    }

    const int n = static_cast<int>(X.cols());
    const auto rows = static_cast<std::size_t>(X.rows());
    std::vector<double> labels(rows);
    // Each sample takes n + 2 nodes: the attributes, the bias column and an end marker. The vector
    // gets its full size at once because starts keeps pointers into it, which a reallocation would
    // invalidate.
    std::vector<feature_node> nodes(rows * static_cast<std::size_t>(n + 2));
    std::vector<feature_node*> starts(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const auto r = static_cast<Eigen::Index>(i);
        const int k = index.at(y(r));
        labels[i] = k;
        ++counts[static_cast<std::size_t>(k)];
        feature_node* row = &nodes[i * static_cast<std::size_t>(n + 2)];
        starts[i] = row;
        // liblinear counts features from 1, hence j + 1. Zeros are stored as well, so every row
        // has the same length.
        for (int j = 0; j < n; ++j) row[j] = {j + 1, X(r, j)};
        row[n] = {n + 1, 1.0};  // the bias column
        // Index -1 tells the solver where the row ends.
        row[n + 1] = {-1, 0.0};
    }
    problem prob{};
    prob.l = static_cast<int>(rows);
    // The feature count includes the bias column, which liblinear expects to find already in the
    // rows when bias is not negative.
    prob.n = n + 1;
    prob.y = labels.data();
    prob.x = starts.data();
    prob.bias = 1.0;

    // Balanced weights: rows / (classes * rows of the class).
    const auto n_classes = static_cast<int>(fit.classes.size());
    std::vector<int> weight_label(static_cast<std::size_t>(n_classes));
    std::vector<double> weight(static_cast<std::size_t>(n_classes));
    // With 8 rows of one class and 2 of another the weights are 10 / (2 * 8) = 0.625 and 10 / (2 *
    // 2) = 2.5. No count can be 0, because each class came from a row.
    for (int k = 0; k < n_classes; ++k) {
        weight_label[static_cast<std::size_t>(k)] = k;
        weight[static_cast<std::size_t>(k)] =
            static_cast<double>(rows) / (static_cast<double>(n_classes) * counts[static_cast<std::size_t>(k)]);
    }
    parameter param{};
    param.solver_type = L2R_L2LOSS_SVC_DUAL;
    param.eps = kTolerance;
    // The solver multiplies C by the class weight, so the penalty differs per class.
    param.C = C;
    param.nr_weight = n_classes;
    // param and prob hold bare pointers into these vectors, which therefore have to outlive the
    // call to train.
    param.weight_label = weight_label.data();
    param.weight = weight.data();
    param.p = 0.1;
    param.init_sol = nullptr;
    // check_parameter returns null when it accepts the settings and a message otherwise.
    if (const char* refused = check_parameter(&prob, &param)) throw ValueError(refused);

    set_print_string_function(quiet);
    // Seeding on each call, right before training, keeps earlier rand() use in the process from
    // changing the result.
    std::srand(kShuffleSeed);
    const std::unique_ptr<model, ModelFree> m(train(&prob, &param));
    if (!m) throw RuntimeError("the solver returned no model");

    // The solver orders classes by first appearance; for two classes its one
    // row scores positive for its first label.
    const int nr_w = m->nr_class == 2 ? 1 : m->nr_class;
    // Weights are grouped by feature: with four classes, feature 2 of row 3 is w[2 * 4 + 3] =
    // w[11].
    const auto weight_at = [&](int feature, int row) { return m->w[feature * nr_w + row]; };
    if (n_classes == 2) {
        // label[0] is the class whose scores are positive. If it is position 1 the row already has
        // the wanted direction; if the first training row had the lower label, weights and
        // intercept are both negated.
        const double sign = m->label[0] == 1 ? 1.0 : -1.0;
        fit.coef.resize(1, n);
        fit.intercept.resize(1);
        for (int j = 0; j < n; ++j) fit.coef(0, j) = sign * weight_at(j, 0);
        fit.intercept(0) = sign * weight_at(n, 0) * prob.bias;
    } else {
        fit.coef.resize(n_classes, n);
        fit.intercept.resize(n_classes);
        for (int row = 0; row < n_classes; ++row) {
            // Moves the solver's row to its ascending position: if labels arrive as 2, 0, 3, 1,
            // solver row 0 becomes coefficient row 2.
            const int k = m->label[row];
            for (int j = 0; j < n; ++j) fit.coef(k, j) = weight_at(j, row);
            fit.intercept(k) = weight_at(n, row) * prob.bias;
        }
    }
    if (!fit.coef.allFinite() || !fit.intercept.allFinite())
        throw ValueError("the solver gave coefficients that are not finite");
    return fit;
}

Record train(const Table& arr_train, const Table& arr_val, double C, const std::string& kernel) {
    // Without a column to use as label, leftCols would be asked for -1 columns. A table with only
    // the label column passes here and is refused by the fit.
    if (arr_train.cols() < 1 || arr_val.cols() < 1) throw IndexError("index -1 is out of bounds for axis 1 with size 0");
    const Table X_train = arr_train.leftCols(arr_train.cols() - 1);
    const Vector y_train = arr_train.col(arr_train.cols() - 1);
    const Table X_val = arr_val.leftCols(arr_val.cols() - 1);
    const Vector y_val = arr_val.col(arr_val.cols() - 1);
    if (kernel != "linear") throw ValueError("a kernel classifier has no coefficient rows");
    Record rec;
    rec.model = fit_linear_svc(X_train, y_train, C);
    // The fit has checked only the training attributes, so the validation attributes are checked
    // here, before they are scored.
    require_finite(X_val, "Input");
    rec.accuracy = rec.model.score(X_train, y_train);
    rec.val_accuracy = rec.model.score(X_val, y_val);
    // Depends on the attribute count alone, not on the number of classes: two attributes give 3.
    rec.MEC = static_cast<int64_t>(X_train.cols()) + 1;
    return rec;
}

int build_svm(const Table& arr_train, const Table& arr_val, const std::string& MODELFILE, double C,
              const std::string& kernel) {
    try {
        // Training comes before the state is opened and save comes last, so a refused fit leaves
        // the stored record as it was.
        const Record rec = train(arr_train, arr_val, C, kernel);
        stxstate::STXModel stx = engine::open_state(stxstate::state_file_for(MODELFILE));
        stx.set("accuracy", rec.accuracy);
        stx.set("val_accuracy", rec.val_accuracy);
        stx.set("MEC", rec.MEC);
        auto& log = logging::root();
        log.info("Training Accuracy: " + py_repr(rec.accuracy));
        log.info("Validation Accuracy: " + py_repr(rec.val_accuracy));
        log.info("coef: " + coef_text(rec.model.coef));
        log.info("intercept: " + row_text(rec.model.intercept.data(), rec.model.intercept.size()));
        // Stored as a list of rows even for two classes, where the outer list has a single
        // element.
        PyValue coef = PyValue::list();
        for (Eigen::Index i = 0; i < rec.model.coef.rows(); ++i) {
            PyValue row = PyValue::list();
            for (Eigen::Index j = 0; j < rec.model.coef.cols(); ++j) row.append(rec.model.coef(i, j));
            coef.append(std::move(row));
        }
        PyValue intercept = PyValue::list();
        for (Eigen::Index i = 0; i < rec.model.intercept.size(); ++i) intercept.append(rec.model.intercept(i));
        stx.set("svm_coef", std::move(coef));
        stx.set("svm_intercept", std::move(intercept));
        stx.set("modeltype", stxstate::SVMMODEL);
        stx.save();
        return 0;
    } catch (...) {
        // Memory running out is the run's, not a build that failed.
        out_of_memory::rethrow_if_memory();
        return 1;
    }
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    np_random().seed(0);
    int err_encountered = 0;
    std::string modelfile;
    auto& log = logging::root();
    try {
        argparse::ArgumentParser parser({.prog = program_base_name()});
        engine::add_model_file_arguments(parser);
        parser.add_argument({.flags = {"-C"}, .default_value = 0.001, .type = argparse::Type::Float});
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        modelfile = a.get_str("MODELFILE");
        // Cleared only once the arguments have parsed, so a usage error does not touch the state,
        // while a later failure is recorded on its own.
        engine::clear_training_errors(stxstate::state_file_for(modelfile));

        log.info("\n");
        engine::log_banner(log, "Starting SVM Training.");
        const Table arr_train = split_trainval::read_table(a.get_str("TRAININGFILE"));
        const Table arr_val = split_trainval::read_table(a.get_str("VALFILE"));
        err_encountered = build_svm(arr_train, arr_val, modelfile, a.get_double("C"));
        engine::log_banner(log, "Ending SVM Training.");
    } catch (const ControlException&) {
        // The flag is 1 only if build_svm had already reported failure; a usage error arrives here
        // with 0 and writes nothing.
        if (err_encountered == 1) engine::record_training_error(stxstate::state_file_for(modelfile));
        throw;
    } catch (const std::exception& e) {
        log.info(std::string("exception: ") + exception_text(e));
        logme::print_exception(e, io);
        // Reached for errors outside build_svm, such as an unreadable table; these end the tool
        // with -1.
        engine::record_training_error(stxstate::state_file_for(modelfile));
        throw ToolExit(-1);
    }
    // A failed build is recorded but run still returns normally.
    if (err_encountered == 1) engine::record_training_error(stxstate::state_file_for(modelfile));
}

}  // namespace vgf::build_svm
