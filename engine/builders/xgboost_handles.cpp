/*
 * Wraps the XGBoost C API in objects that own their library handles: a DMatrix holds a table with
 * its labels, and a Booster trains on, evaluates and predicts from such matrices. Return codes,
 * other than those of the free calls, go through check, which turns a failure into an exception.
 * Arrays and strings handed out by the booster belong to the library, so each method copies them
 * before it returns. The thread helpers only compute a count, which takes effect once it is passed
 * to set_threads.
 */
#include "engine/builders/xgboost_handles.h"

#include <xgboost/c_api.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/capacity/learners_threads.h"
#include "frame/errors.h"

#include "pycompat/logging.h"
#include "pycompat/pytext.h"

namespace vgf::xgb {

namespace {

// The library calls this through a plain C function pointer, so it can carry no state. A null
// message is logged as empty text.
void log_line(const char* message) { logging::get_logger("xgboost").info(message ? message : ""); }

// The library keeps its log callback per thread: set it on the thread that trains.
void route_log() { check(XGBRegisterLogCallback(log_line)); }

bst_ulong ulong_of(Eigen::Index n) { return static_cast<bst_ulong>(n); }

}  // namespace

unsigned forest_threads(Eigen::Index rows, Eigen::Index cols, unsigned cores) {
    constexpr std::size_t kCellsPerThread = 100000;
    // Negative sizes become 0 first, because converting one straight to an unsigned type would
    // give a huge count.
    const auto count = [](Eigen::Index n) { return static_cast<std::size_t>(std::max<Eigen::Index>(n, 0)); };
    return learners::threads_for_work(learners::cells_of(count(rows), count(cols)), kCellsPerThread, cores);
}

// The variable can lower the count but not raise it. On 8 cores "4" and "4,2" give 4, "16" gives
// 8, and "0", "-2" or "4x" leave 8.
unsigned forest_cores() {
    unsigned cores = learners::machine_cores();
    // "4" or "4,2" (the first level's count); anything else leaves the cores as they are.
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 10);
        const bool whole = end != text && (*end == '\0' || *end == ',');
        // strtoul accepts a leading minus and wraps the value round to an unsigned one, so the
        // sign has to be looked for in the text.
        if (whole && n > 0 && text[0] != '-') cores = static_cast<unsigned>(std::min<unsigned long>(n, cores));
    }
    return cores;
}

// Call this directly after the library call, on the same thread, since a later failure would
// replace the message it reads.
void check(int rc) {
    if (rc == 0) return;
    const char* text = XGBGetLastError();
    throw XGBoostError(text ? text : "XGBoost call failed");
}

DMatrix::DMatrix(const Table& X, const Vector& y) : rows_(X.rows()) {
    VGF_ASSERT(X.rows() == y.size(),
               "labels: " + std::to_string(y.size()) + " for " + std::to_string(X.rows()) + " rows");
    route_log();
    // Flattened by hand into row-major floats, the layout the library expects whatever the storage
    // order of Table. Doubles that differ only beyond float precision become equal here.
    std::vector<float> data(static_cast<std::size_t>(X.size()));
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            data[static_cast<std::size_t>(i * X.cols() + j)] = static_cast<float>(X(i, j));
    // NaN is named as the missing-value marker, so NaN cells are treated as absent. The library
    // copies the data, so the local buffer may go afterwards.
    check(XGDMatrixCreateFromMat(data.data(), ulong_of(X.rows()), ulong_of(X.cols()),
                                 std::numeric_limits<float>::quiet_NaN(), &handle_));
    std::vector<float> labels(static_cast<std::size_t>(y.size()));
    for (Eigen::Index i = 0; i < y.size(); ++i) labels[static_cast<std::size_t>(i)] = static_cast<float>(y(i));
    const int rc = XGDMatrixSetFloatInfo(handle_, "label", labels.data(), ulong_of(y.size()));
    // A constructor that throws gets no destructor call, so the new matrix has to be freed here
    // before check raises the error.
    if (rc != 0) {
        XGDMatrixFree(handle_);
        handle_ = nullptr;
        check(rc);
    }
}

DMatrix::~DMatrix() {
    if (handle_) XGDMatrixFree(handle_);
}

DMatrix& DMatrix::operator=(DMatrix&& other) noexcept {
    // Without this test a self-move would free the handle and then keep using it. Emptying the
    // source makes its destructor do nothing.
    if (this != &other) {
        if (handle_) XGDMatrixFree(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        rows_ = other.rows_;
    }
    return *this;
}

// Text before the first tab, the round number, is skipped. "[0]\ttrain-error:0.25\tval-error:0.5"
// gives train-error 0.25 and val-error 0.5, and a line without a tab gives an empty list. The last
// colon splits each item, so a name may contain colons itself.
std::vector<EvalResult> parse_eval_line(const std::string& line) {
    std::vector<EvalResult> out;
    std::size_t pos = line.find('\t');
    while (pos != std::string::npos) {
        const std::size_t next = line.find('\t', pos + 1);
        const std::string item = line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const std::size_t colon = item.rfind(':');
        if (colon == std::string::npos) throw XGBoostError("evaluation result without a value: " + item);
        out.push_back({item.substr(0, colon), py_float(item.substr(colon + 1))});
        pos = next;
    }
    return out;
}

Booster::Booster(const std::vector<const DMatrix*>& cache) {
    route_log();
    std::vector<DMatrixHandle> handles;
    for (const DMatrix* m : cache) handles.push_back(m->handle());
    check(XGBoosterCreate(handles.data(), ulong_of(static_cast<Eigen::Index>(handles.size())), &handle_));
}

Booster::~Booster() {
    if (handle_) XGBoosterFree(handle_);
}

Booster& Booster::operator=(Booster&& other) noexcept {
    if (this != &other) {
        if (handle_) XGBoosterFree(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void Booster::set_param(const std::string& name, const std::string& value) {
    check(XGBoosterSetParam(handle_, name.c_str(), value.c_str()));
}

void Booster::set_threads(unsigned threads) { set_param("nthread", std::to_string(threads)); }

void Booster::update_one_iter(int iteration, const DMatrix& train) {
    // Training may run on another thread than the one that built the booster, so the callback is
    // set again.
    route_log();
    check(XGBoosterUpdateOneIter(handle_, iteration, train.handle()));
}

std::vector<EvalResult> Booster::eval_one_iter(int iteration,
                                               const std::vector<std::pair<std::string, const DMatrix*>>& sets) {
    std::vector<DMatrixHandle> handles;
    std::vector<const char*> names;
    // Binding by reference matters: the stored name pointers lead into the caller's strings, which
    // outlive the call, whereas a copied pair would leave them dangling.
    for (const auto& [name, m] : sets) {
        handles.push_back(m->handle());
        names.push_back(name.c_str());
    }
    const char* text = nullptr;
    check(XGBoosterEvalOneIter(handle_, iteration, handles.data(), names.data(),
                               ulong_of(static_cast<Eigen::Index>(sets.size())), &text));
    return parse_eval_line(text ? text : "");
}

// Uses the trees of rounds 0 up to but not including the given number. strict_shape keeps the
// result at rows by outputs even for a single output, which is why any other dimension count is an
// error.
Table Booster::predict(const DMatrix& data, int rounds) const {
    const std::string config = R"({"type": 0, "training": false, "iteration_begin": 0, "iteration_end": )" +
                               std::to_string(rounds) + R"(, "strict_shape": true})";
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* result = nullptr;
    check(XGBoosterPredictFromDMatrix(handle_, data.handle(), config.c_str(), &shape, &dim, &result));
    if (dim != 2) throw XGBoostError("prediction of " + std::to_string(dim) + " dimensions");
    Table out(static_cast<Eigen::Index>(shape[0]), static_cast<Eigen::Index>(shape[1]));
    // The buffer is row-major and is reused by later predictions, so it is copied out at once.
    for (Eigen::Index i = 0; i < out.rows(); ++i)
        for (Eigen::Index j = 0; j < out.cols(); ++j) out(i, j) = result[i * out.cols() + j];
    return out;
}

std::vector<std::string> Booster::dump_trees() const {
    bst_ulong n = 0;
    const char** trees = nullptr;
    check(XGBoosterDumpModelEx(handle_, "", 0, "text", &n, &trees));
    // Copies one text per tree out of the library's own array; a model without trees gives an
    // empty list.
    return std::vector<std::string>(trees, trees + n);
}

std::vector<std::pair<std::string, double>> Booster::feature_scores(const std::string& type) const {
    // The type is placed in the JSON unescaped, so it must be a plain name such as gain or weight.
    const std::string config = R"({"importance_type": ")" + type + R"(", "feature_map": ""})";
    bst_ulong n_features = 0, dim = 0;
    const char** features = nullptr;
    const bst_ulong* shape = nullptr;
    const float* scores = nullptr;
    check(XGBoosterFeatureScore(handle_, config.c_str(), &n_features, &features, &dim, &shape, &scores));
    std::vector<std::pair<std::string, double>> out;
    for (bst_ulong i = 0; i < n_features; ++i) out.emplace_back(features[i], scores[i]);
    return out;
}

}  // namespace vgf::xgb
