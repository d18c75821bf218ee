/*
 * Supplies the formatting, the class arithmetic and the micro-timers that the estimators build on.
 * Each timer brackets a fixed number of repetitions with the wall clock and returns the mean, so a
 * caller multiplies it by the number of operations it expects. The timers draw their inputs from
 * the shared random generator, so their call order affects what later draws return. shuffle_time
 * also leaves its table reordered.
 */
#include "engine/estimators/estimate_common.h"

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <set>
#include <vector>

#include "engine/builders/autosizing_network.h"
#include "frame/errors.h"
#include "frame/run_folders.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyerrors.h"
#include "pycompat/pyformat.h"
#include "pycompat/tempdir.h"

namespace vgf::estimate {

namespace fs = std::filesystem;

namespace {

constexpr int kPasses = 10000;
constexpr int kShuffles = 10;

// Makes the compiler treat `value` as read, so the timed work stays in place.
template <class T>
inline void keep(const T& value) {
    // The statement emits no instruction. Taking the address and declaring memory as clobbered
    // obliges the compiler to have the value really stored at this point.
    asm volatile("" : : "r"(&value) : "memory");
}

double ln(double x) {
    if (!(x > 0.0)) throw ValueError("math domain error");
    return std::log(x);
}

std::vector<double> draw(int64_t m) {
    if (m < 0) throw ValueError("negative dimensions are not allowed");
    return np_random().random_sample(static_cast<std::size_t>(m));
}

}  // namespace

std::string duration_text(double t) {
    const PyDivmod days = py_divmod(t, 86400.0);
    const PyDivmod hours = py_divmod(days.remainder, 3600.0);
    const PyDivmod minutes = py_divmod(hours.remainder, 60.0);
    // Taken from t directly, which leaves the same seconds as the chain above. Floored division
    // keeps the parts consistent for negative input: -100 gives -1 day with 86300 left, then 23
    // hours, 58 minutes and 20 seconds.
    const PyDivmod seconds = py_divmod(t, 60.0);
    return cformat("%.0fd %.0fh %.0fm %.0fs", days.quotient, hours.quotient, minutes.quotient,
                   seconds.remainder);
}

std::string result_line(double seconds, bool json, const std::string& key) {
    if (!json) return duration_text(seconds);
    return "{\"" + key + "\": " + py_repr(seconds) + "}";
}

int64_t count_classes(const Table& arr) {
    std::set<int64_t> labels;
    for (Eigen::Index r = 0; r < arr.rows(); ++r)
        labels.insert(static_cast<int64_t>(std::trunc(arr(r, arr.cols() - 1))));
    return static_cast<int64_t>(labels.size());
}

int64_t hidden_cap(Eigen::Index rows, int64_t n_classes) {
    // The row count is checked first, so an empty table raises ValueError even when the class
    // count is 1.
    const double num = ln(static_cast<double>(rows));
    const double den = ln(static_cast<double>(n_classes));
    if (den == 0.0) throw ZeroDivisionError("float division by zero");
    return static_cast<int64_t>(std::trunc(num / den));
}

double forward_pass_time(int64_t m, int64_t n_classes, const autosizing::XavierFn& xavier) {
    if (m < 0) throw ValueError("negative dimensions are not allowed");
    // Built before the clock starts, so that creating the weights is not timed. The one draw below
    // is timed, but is spread over 10,000 passes.
    const autosizing::MultiPerceptron perc(n_classes, m, xavier);
    const double since = autosizing::wall_clock();
    const std::vector<double> drawn = draw(m);
    const Eigen::RowVectorXd x = Eigen::Map<const Eigen::RowVectorXd>(drawn.data(), m);
    for (int i = 0; i < kPasses; ++i) {
        const int64_t predicted = perc.forward(x);
        keep(predicted);
    }
    return (autosizing::wall_clock() - since) / kPasses;
}

double update_time(int64_t m) {
    const double since = autosizing::wall_clock();
    const std::vector<double> drawn = draw(m);
    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(drawn.data(), m);
    // Holding on to each result stops the allocator from reusing its memory, so every step pays
    // for a fresh vector. The price is 8 * m bytes per step, about 8 MB in total for m = 100.
    std::vector<Eigen::VectorXd> listy;
    for (int i = 0; i < kPasses; ++i) {
        Eigen::VectorXd with_bias(m + 1);
        with_bias << 1.0, x;
        keep(with_bias);
        Eigen::VectorXd next = x.array() + 1.0;
        // The copy has to come before the move below, which leaves next without its values.
        x = next;
        listy.push_back(std::move(next));
    }
    keep(listy);
    // The mean is computed before the locals are destroyed, so freeing listy is not part of it.
    return (autosizing::wall_clock() - since) / kPasses;
}

double shuffle_time(Table& arr) {
    const double since = autosizing::wall_clock();
    // Each shuffle starts from the order that the previous one left.
    for (int i = 0; i < kShuffles; ++i) autosizing::shuffle_rows(arr);
    return (autosizing::wall_clock() - since) / kShuffles;
}

ScratchFolder::ScratchFolder() {
    path_ = run_folders::make(gettempdir(), run_folders::kEstimatePrefix);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    // The error-code form reports a failed removal through ec instead of throwing; an exception
    // leaving a destructor would terminate the program.
    fs::remove_all(path_, ec);
    run_folders::release(path_.string());
}

}  // namespace vgf::estimate
