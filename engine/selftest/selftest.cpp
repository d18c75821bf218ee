/*
 * Builds small tables, fixed or drawn from np_random(), hands them to the engine and passes the
 * resulting figures to the require_ functions, which throw AssertionError when one is off. The
 * random tables carry a planted signal or none, so the right answer is known beforehand. run()
 * seeds the generator once and then calls the checks in turn, each in a fresh private folder. They
 * therefore share one random stream: changing the order, or the number of draws in one check,
 * changes the tables of those after it.
 */
#include "engine/selftest/selftest.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>

#include "engine/split/attribute_rank.h"
#include "engine/builders/autosizing_network.h"
#include "engine/builders/network_builder.h"
#include "engine/builders/threshold_builder.h"
#include "engine/builders/ridge_builder.h"
#include "engine/builders/forest_builder.h"
#include "engine/selftest/random_tables.h"
#include "engine/split/split_tool.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyerrors.h"
#include "pycompat/pyformat.h"
#include "pycompat/tempdir.h"
#include "state/stxstate.h"

namespace fs = std::filesystem;

namespace vgf::unit_tests {
namespace {

void require(bool ok, const std::string& message) {
    if (!ok) throw AssertionError(message);
}

// `since` is an earlier wall_clock() reading. Callers that go on to check a figure log first, so
// the runtime is recorded even when the requirement then fails.
void log_runtime(const std::string& label, double since) {
    logging::root().info(label + py_repr(autosizing::wall_clock() - since));
}

// The six-row table: two attributes, the class last.
Table six_rows() {
    // The attribute sums of the rows are 3, 4, 8, 8, 8 and 19 with classes 1, 1, 0, 0, 2 and 2.
    // Three rows share the sum 8 but not the class, so one row must be wrong if only the sum is
    // used: 5 of 6 right, with two class changes along the sums. Changing a row means working out
    // the expected figures in require_capacity and require_cuts again.
    Table arr(6, 3);
    arr << 1, 2, 1,
           1, 3, 1,
           2, 6, 0,
           5, 3, 0,
           4, 4, 2,
           9, 10, 2;
    return arr;
}

// Counts the distinct labels present in the last column, not the highest label plus one: labels 0
// and 2 alone give 2.
int64_t count_classes(const Table& arr) {
    std::set<int64_t> seen;
    for (Eigen::Index i = 0; i < arr.rows(); ++i) seen.insert(static_cast<int64_t>(arr(i, arr.cols() - 1)));
    return static_cast<int64_t>(seen.size());
}

attribute_select::Columns feature_names(const Table& arr) {
    attribute_select::Columns names;
    // Stops before the last column, which holds the labels: 101 columns give the names 0 to 99.
    // Names equal positions, so a chosen index can be compared directly with the planted column.
    for (int64_t j = 0; j + 1 < arr.cols(); ++j) names.push_back(j);
    return names;
}

// Both rank checks come through here; the basic one passes -1 as optimize_class, the other passes
// the class whose signal it planted.
std::vector<int64_t> rank(Table& data_arr, int64_t optimize_class) {
    attribute_select::RankOptions options;
    options.optimize_test_accuracy = true;
    options.optimize_class = optimize_class;
    const int64_t n_classes = count_classes(data_arr);
    const auto names = feature_names(data_arr);
    return attribute_select::Attribute_rank(data_arr, n_classes, false, 0, names, options).min_cap_col_idx_list;
}

// Goes into a folder and back out when it ends.
class WorkingFolder {
public:
    // old_ is read in the initializer, before the body changes folder. If the change throws, the
    // destructor does not run and the process is still where it was.
    explicit WorkingFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~WorkingFolder() {
        // The error_code overload keeps a failed return from throwing, which would end the process
        // if it happened while a failed check unwinds.
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

}  // namespace

PrivateFolder::PrivateFolder() {
    const fs::path base = gettempdir();
    std::string pattern = (base / "vgf-selftest-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer. path_ is
    // set only after success.
    if (!::mkdtemp(pattern.data())) throw_os_error(errno, base.string());
    path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Each of k units has d weights and a bias, and each of c outputs has k weights and a bias. With d
// = 100 and c = 3 this is 104k + 3.
int64_t network_parameter_count(int64_t k, int64_t d, int64_t c) { return k * (d + 1) + (k + 1) * c; }

void require_capacity(const capacity::CapacityResult& result) {
    // One message serves all three figures, so a failure does not tell which one was off.
    const std::string message = "Pre-training Measurements Incorrect!";
    require(result.number(capacity::pos::non_majority_collisions) == 1, message);
    require(result.number(capacity::pos::changes) == 2, message);
    require(result.number(capacity::pos::accuracy) == 0.8333333333333334, message);
}

void require_cuts(const std::vector<double>& cuts, const std::vector<double>& classes) {
    require(cuts.size() == 2, "Decision Tree doesn't have the expected number of cuts");
    // Exact and ordered comparison. The cuts run from high to low and are the midpoints of the
    // gaps between the six-row sums: (8 + 19) / 2 = 13.5 and (4 + 8) / 2 = 6.0.
    require(cuts == std::vector<double>{13.5, 6.0}, "The threshold's locations in energy space are not as expected");
    require(classes == std::vector<double>{2.0, 0.0}, "The labels for the energy bins are not as expected");
}

void require_network_within(int64_t parameter_count, int64_t bound) {
    require(parameter_count <= bound,
            "Neural Network built on random data uses more capacity than the measured upper bound MEC needed "
            "for NNs!");
}

void require_even_split(std::size_t train_rows, std::size_t val_rows) {
    const double fraction = static_cast<double>(train_rows) / static_cast<double>(train_rows + val_rows);
    // In floating point 0.49 and 0.51 both lie slightly more than 0.01 from 0.5, so they fail
    // while 0.4901 passes. Two empty parts give NaN, which fails the comparison as well.
    require(std::fabs(fraction - 0.5) <= 0.01,
            "Split trainval doesn't choose a 50/50 split for random data. Split chosen:" + py_repr(fraction));
}

void require_only_column(const std::vector<int64_t>& chosen, int64_t column) {
    // front() on an empty vector is undefined, so this must come first; an empty choice is an
    // IndexError, not an AssertionError.
    if (chosen.empty()) throw IndexError("list index out of range");
    require(chosen.front() == column && chosen.size() == 1,
            "Attribute Ranking selected a column that is entirely random!");
}

void capacity_unit_tests() {
    Table arr = six_rows();
    const double since = autosizing::wall_clock();
    capacity::CapacityOptions options;
    options.verbose = false;
    const capacity::CapacityResult result = capacity::multiclasscapreq_np_fast(arr, 3, options);
    log_runtime("Capacity Runtime:", since);
    require_capacity(result);
}

void nn_build_unit_tests() {
    Table random_features(100, 100);
    for (Eigen::Index i = 0; i < 100; ++i)
        for (Eigen::Index j = 0; j < 100; ++j) random_features(i, j) = static_cast<double>(np_random().randint(-1000, 1000));
    Table random_data = join(random_features, labels(100, 3));

    const capacity::CapacityResult result = capacity::multiclasscapreq_np_fast(random_data, 3);
    const int64_t random_data_NN_MEC = result.integer(capacity::pos::capacity);

    const autosizing::BuildServices services = autosizing::library_services();
    autosizing::AutoSizingNNMulti random_NN(3, 100, {services.xavier, services.capacity, services.max_rejections});
    // The measured capacity is both the limit given to the network before training and the bound
    // its parameter count is held to afterwards.
    random_NN.Upper_Bound_MEC = static_cast<double>(random_data_NN_MEC);
    // Turns the percentage into a fraction.
    random_NN.best_guess_accuracy = result.number(capacity::pos::bestguess) / 100.0;
    // The start time for the log comes back from the training call instead of being read here.
    const auto [num_unlearned, since] = random_NN.progessive_train(random_data, random_data, false, false);
    (void)num_unlearned;

    const int64_t MEC_of_random_NN = network_parameter_count(
        static_cast<int64_t>(random_NN.input_layer_perceptrons.size()), random_NN.input_dimensionality,
        random_NN.n_classes);
    log_runtime("NN Build Runtime:", since);
    require_network_within(MEC_of_random_NN, random_data_NN_MEC);
}

void buildME_unit_tests() {
    const Table arr = six_rows();
    const double since = autosizing::wall_clock();
    const buildMEClassifier::Thresholds fit = buildMEClassifier::compute_thresholds(arr, 3);
    std::vector<double> cuts;
    std::vector<double> classes;
    for (const auto& c : fit.thresholds) {
        cuts.push_back(c.cut);
        classes.push_back(static_cast<double>(c.label));
    }
    log_runtime("DT Build Runtime:", since);
    require_cuts(cuts, classes);
}

void basicrank_unit_tests() {
    // Drawn in a statement of its own, before the labels. As two arguments of one join call the
    // draws would have no fixed order, and a seed would no longer determine the table.
    const Table feature_arr = uniform_features(100, 100);
    Table data_arr = join(feature_arr, labels(100, 5));
    // Column 100 holds the labels 0 to 4, so column 32 becomes 0, 2, 4, 6 or 8 and determines the
    // class alone; the other attributes stay random.
    for (Eigen::Index i = 0; i < 100; ++i) data_arr(i, 32) = 2.0 * data_arr(i, 100);
    const double since = autosizing::wall_clock();
    const std::vector<int64_t> chosen = rank(data_arr, -1);
    log_runtime("Basic Rank Runtime:", since);
    require_only_column(chosen, 32);
}

void Orank_unit_tests() {
    const Table feature_arr = uniform_features(100, 10);
    Table data_arr = join(feature_arr, labels(100, 5));
    // Only rows of class 2 get 4.0 in column 3; the rest keep values below 1. The column thus
    // tells class 2 from the others but says nothing about which other class a row has.
    for (Eigen::Index i = 0; i < 100; ++i)
        if (data_arr(i, 10) == 2.0) data_arr(i, 3) = 2.0 * data_arr(i, 10);
    const double since = autosizing::wall_clock();
    const std::vector<int64_t> chosen = rank(data_arr, 2);
    log_runtime("-O Rank Runtime:", since);
    require_only_column(chosen, 3);
}

void split_trainval_unit_tests() {
    // Random labels leave nothing to generalise from. With 10000 rows the tolerance of 0.01 is 100
    // rows.
    const Table feature_arr = uniform_features(10000, 10);
    const Table data_arr = join(feature_arr, labels(10000, 5));
    const double since = autosizing::wall_clock();
    const split_trainval::CapacitySplit split =
        split_trainval::multicapacity_based_train_val_split(data_arr, split_trainval::stratified_rows);
    log_runtime("Split Train/Val Runtime:", since);
    require_even_split(split.train.size(), split.val.size());
}

void xgboost_unit_tests() {
    const Table feature_arr = uniform_features(100, 5);
    const Table data_arr = join(feature_arr, labels(100, 10));
    const PrivateFolder folder;
    std::string dummy_file = (folder.path() / "tmpXXXXXX").string();
    const int fd = ::mkstemp(dummy_file.data());
    if (fd < 0) throw_os_error(errno, folder.path().string());
    ::close(fd);
    const double since = autosizing::wall_clock();
    // No figure is checked; returning without an exception is the pass. If this throws, the
    // removals below are skipped and the folder's destructor clears what lies inside it.
    measured_xgboost::run_xgboost(data_arr, data_arr, dummy_file);
    log_runtime("XGBoost Runtime:", since);
    fs::remove(dummy_file);
    fs::remove(stxstate::state_file_for(dummy_file));
}

void lin_reg_test() {
    Table arr(3, 2);
    arr << 1, 4,
           3, 1,
           1, 4;
    // The fit gets the points (1, 4) and (3, 1), so the line is exact; the validation row repeats
    // the first point.
    const Table arr_train = arr.topRows(2);
    const Table arr_val = arr.bottomRows(1);
    const linear_regression::LinearModel lr_model_info = linear_regression::build_lr_model(arr_train, arr_val);

    // Root-mean-square error and coefficient of determination on the training rows.
    double ss_res = 0.0;
    double ss_tot = 0.0;
    const double mean = arr_train.col(1).mean();
    for (Eigen::Index i = 0; i < arr_train.rows(); ++i) {
        double predicted = lr_model_info.intercept;
        for (std::size_t j = 0; j < lr_model_info.coef.size(); ++j)
            predicted += lr_model_info.coef[j] * arr_train(i, static_cast<Eigen::Index>(j));
        ss_res += (arr_train(i, 1) - predicted) * (arr_train(i, 1) - predicted);
        ss_tot += (arr_train(i, 1) - mean) * (arr_train(i, 1) - mean);
    }
    const double train_rmse = std::sqrt(ss_res / static_cast<double>(arr_train.rows()));
    // ss_tot is 1.5² + 1.5² = 4.5, so the division is defined. An error within the limit below
    // makes the quotient so small that it vanishes against 1.0, which is why the exact comparison
    // with 1 can hold.
    const double train_r_squared = 1.0 - ss_res / ss_tot;
    const std::string message = "Linear regression should fit a line between two points perfectly.";
    require(train_rmse < 1e-15, message);
    require(train_r_squared == 1, message);
}

std::vector<Check> tests() {
    return {
        {capacity_unit_tests, "Running Capacity Unit Tests..."},
        {nn_build_unit_tests, "Running Build NN Unit Tests..."},
        {buildME_unit_tests, "Running Build DT Unit Tests..."},
        {basicrank_unit_tests, "Running Rank Unit Tests..."},
        {Orank_unit_tests, "Running -O Rank Unit Tests..."},
        {split_trainval_unit_tests, "Running Split Train/Val Unit Tests..."},
        {lin_reg_test, "Running Linear Regression Test..."},
    };
}

void run(std::ostream& out, const std::vector<Check>& checks) {
    // Seeding on every call makes repeated runs draw the same tables.
    np_random().seed(0);
    out << kSeparator << "\n";
    out.flush();
    for (const Check& check : checks) {
        out << check.desc << "\n";
        out.flush();
        {
            // Declaration order matters: `inside` is destroyed first, so the process has left the
            // folder before it is deleted. The block closes before "Passed!!!" is printed, and
            // both destructors also run when the check throws.
            const PrivateFolder folder;
            const WorkingFolder inside(folder.path());
            check.test();
        }
        out << "Passed!!!\n" << kSeparator << "\n";
        out.flush();
    }
}

}  // namespace vgf::unit_tests
