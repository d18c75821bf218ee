/*
 * Splits a numeric table into a training and a validation part, writes both as CSV and records
 * their row shares and the training part's capacity result in the experiment state. The run reads
 * and checks the table, then uses the same rows twice, cuts a random order (regression), or for
 * classification takes a forced share or searches the candidate shares. Row orders come from the
 * shared np_random() generator, which is seeded before the first draw. Capacity is measured on
 * copies, so the written labels stay as they were read.
 */
#include "engine/split_trainval.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>

#include "engine/capacity.h"
#include "engine/stratified.h"
#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/logging.h"
#include "frame/logme.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "state/stxstate.h"

namespace vgf::split_trainval {

namespace {

// Copies the rows of arr named by rows[begin] up to, but not including, rows[end]. With rows = {2,
// 0, 1}, begin 1 and end 3, the result holds rows 0 and 1 of arr. begin must not exceed end, as
// the unsigned difference would wrap; equal bounds give no rows but keep the column count.
Table take_rows(const Table& arr, const std::vector<int64_t>& rows, std::size_t begin,
                std::size_t end) {
    Table out(static_cast<Eigen::Index>(end - begin), arr.cols());
    for (std::size_t i = begin; i < end; ++i)
        out.row(static_cast<Eigen::Index>(i - begin)) = arr.row(static_cast<Eigen::Index>(rows[i]));
    return out;
}

// The rows of `arr` in one permutation drawn from np_random().
Table permuted(const Table& arr) {
    const std::vector<int64_t> order = np_random().permutation(arr.rows());
    return take_rows(arr, order, 0, order.size());
}

// int() of a float, with the host's failures for NaN and infinities.
int64_t truncate(double v) {
    // Both checks precede the cast, because converting NaN or an infinity to an integer is
    // undefined in C++.
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
    return static_cast<int64_t>(std::trunc(v));
}

// Distinct labels of the last column, each truncated toward zero.
int64_t count_classes(const Table& arr) {
    std::set<int64_t> labels;
    // Labels 1.2 and 1.7 count once here, as 1, while count_labels keeps them apart.
    for (Eigen::Index i = 0; i < arr.rows(); ++i) labels.insert(truncate(arr(i, arr.cols() - 1)));
    return static_cast<int64_t>(labels.size());
}

// Distinct labels of the last column as they stand.
int64_t count_labels(const Table& arr) {
    if (arr.cols() == 0) return 0;
    return static_cast<int64_t>(capacity::unique_column(arr, arr.cols() - 1).size());
}

capacity::CapacityResult measure_copy(const MeasureFunc& measure, const Table& part,
                                      int64_t numclasses) {
    Table copy = part;  // the measurement may renumber labels in place
    // An empty std::function, the search's default argument, selects the built-in measurement.
    if (measure) return measure(copy, numclasses);
    return capacity::multiclasscapreq_np_fast(copy, numclasses);
}

void log_banner(logging::Logger& log, const std::string& title) {
    const std::string rule(100, '#');
    log.info(rule);
    log.info(std::string(50, ' ') + title);
    log.info(rule);
}

}  // namespace

std::array<double, 5> candidate_shares() {
    const double start = 0.5;
    // The step comes out slightly under 0.1, and a plain 0.1 could move a truncated cut: with
    // random_split, 100 rows at the last share are cut at 89, not 90.
    const double delta = (start + 0.1) - start;
    std::array<double, 5> shares{};
    for (std::size_t i = 0; i < shares.size(); ++i) shares[i] = start + static_cast<double>(i) * delta;
    return shares;
}

std::pair<Table, Table> random_split(const Table& arr, double split_size) {
    const std::vector<int64_t> order = np_random().permutation(arr.rows());
    const auto n = static_cast<int64_t>(order.size());
    int64_t cut = truncate(static_cast<double>(n) * split_size);
    // For 10 rows, a size of 0.7 cuts at 7, and -0.2 gives -2, which becomes 8. A cut still
    // negative after adding n becomes 0, and one beyond n becomes n, so the two parts always cover
    // each row once, though one may be empty.
    if (cut < 0) cut = std::max<int64_t>(0, cut + n);
    cut = std::min(cut, n);
    const auto c = static_cast<std::size_t>(cut);
    return {take_rows(arr, order, 0, c), take_rows(arr, order, c, order.size())};
}

CapacitySplit multicapacity_based_train_val_split(const Table& data_np_arr,
                                                  const SplitFunc& split_func,
                                                  const MeasureFunc& measure) {
    double min_diff = std::numeric_limits<double>::infinity();
    std::optional<double> best_split_size;
    capacity::CapacityResult best_train_result;
    // Permuted once, ahead of the loop, so that all shares are compared on the same row order.
    const Table arr = permuted(data_np_arr);
    for (double share : candidate_shares()) {
        auto [train, val] = split_func(arr, share);
        const capacity::CapacityResult train_result = measure_copy(measure, train, count_labels(train));
        const double traincap = train_result.number(capacity::pos::capacity);
        // A validation part left with one class (the others' single rows all
        // train) has no boundary to memorise: its capacity is 0.
        const int64_t val_classes = count_labels(val);
        if (val_classes < 2)
            logging::root().info("validation part at share " + py_repr(share) +
                                 " holds a single class: capacity 0");
        const double testcap =
            val_classes < 2 ? 0.0
                            : measure_copy(measure, val, val_classes).number(capacity::pos::capacity);
        const double cur_diff = std::fabs(traincap - testcap);
        // The <= lets a later share win a tie: differences 4, 2, 2, 3, 5 choose the third share.
        // It also lets an infinite difference be accepted while min_diff is still infinity.
        if (cur_diff <= min_diff) {
            min_diff = cur_diff;
            best_split_size = share;
            best_train_result = train_result;
        }
    }
    // A NaN difference never compares: the host would then split at None and fail.
    if (!best_split_size) throw TypeError("unsupported operand type(s) for *: 'NoneType' and 'int'");
    // The loop keeps only the best share and its measurement, not the tables. best_train_result
    // describes the returned training part only if split_func repeats its result for equal
    // arguments.
    auto [train, val] = split_func(arr, *best_split_size);
    return {std::move(train), std::move(val), std::move(best_train_result), *best_split_size};
}

std::string format_rows(const Table& arr) {
    std::string text;
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        for (Eigen::Index j = 0; j < arr.cols(); ++j) {
            if (j) text += ',';
            text += py_repr(arr(i, j));
        }
        text += '\n';
    }
    return text;
}

Table read_table(const std::string& path) {
    Table arr = capacity::load_numeric_csv(path);
    // run divides by the row count when it records the shares, so an empty table must stop here.
    if (arr.rows() == 0) throw ValueError("the input file " + path + " holds no rows");
    return arr;
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    using argparse::Action;
    using argparse::Type;
    argparse::ArgumentParser parser(
        {.prog = program_base_name(), .description = "Splits a dataset into training and validation set."});
    parser.add_argument({.flags = {"VALIDATIONCSV"}, .help = "Validation (output) file"});
    parser.add_argument(
        {.flags = {"-trainfile"}, .help = "Training (output) file, if not povided use stdout"});
    parser.add_argument({.flags = {"-inputfile"},
                         .required = true,
                         .help = "Input file, if not povided use stdin"});
    parser.add_argument({.flags = {"-riskoverfit"}, .action = Action::StoreTrue, .help = "train=test"});
    parser.add_argument(
        {.flags = {"--cleanfile"}, .action = Action::StoreTrue, .help = "done cleanlabels"});
    parser.add_argument({.flags = {"-forcesplit"},
                         .default_value = -1,
                         .type = Type::Int,
                         .help = "50 for 50% 60 for 60%..."});
    parser.add_argument({.flags = {"-regression"},
                         .action = Action::StoreTrue,
                         .help = "whether the task is regression"});
    const argparse::Namespace a = parser.parse_args(args, io.out, io.err);

    auto& log = logging::root();
    try {
        log.info("\n");
        log_banner(log, "Starting Data Splitting.");
        // The fixed seed makes the row permutation repeatable for the same input; it has to come
        // before the split draws from the generator.
        np_random().seed(0);

        const std::string inputfile = a.get_str("inputfile");
        const std::string state_path = stxstate::state_file_for(inputfile);
        stxstate::STXModel stx(state_path);
        if (std::filesystem::exists(state_path)) stx.load();

        const Table arr = read_table(inputfile);
        const bool regression = a.get_bool("regression");
        const bool riskoverfit = a.get_bool("riskoverfit");
        int64_t forcesplit = a.get_int("forcesplit");

        Table train, val;
        PyValue train_result;  // None in regression
        if (regression) {
            // -1 stands for no forced share: regression then trains on 70 percent, while
            // classification searches for a share.
            if (forcesplit == -1) forcesplit = 70;
            if (riskoverfit) {
                train = arr;
                val = arr;
            } else {
                std::tie(train, val) = random_split(arr, static_cast<double>(forcesplit) / 100.0);
            }
        } else {
            // Counted over the whole table and ahead of all three classification branches, so a
            // NaN or infinite label ends any of them with an error.
            const int64_t n_classes = count_classes(arr);
            if (riskoverfit) {
                train = arr;
                val = arr;
                // The measurement may renumber labels in place, and train is still to be written
                // with its own labels.
                Table copy = arr;
                train_result = capacity::multiclasscapreq_np_fast(copy, n_classes).to_pyvalue();
            } else if (forcesplit == -1) {
                CapacitySplit chosen =
                    multicapacity_based_train_val_split(arr, capacity::stratified_split);
                train = std::move(chosen.train);
                val = std::move(chosen.val);
                train_result = chosen.train_result.to_pyvalue();
            } else {
                std::tie(train, val) =
                    capacity::stratified_split(arr, static_cast<double>(forcesplit) / 100.0);
                Table copy = train;
                train_result = capacity::multiclasscapreq_np_fast(copy, n_classes).to_pyvalue();
            }
        }

        // The recorded shares are the ones reached, not the ones asked for: 3 rows at 70 percent
        // give 2 and 1 rows, so about 0.667 and 0.333. With -riskoverfit both are 1.0.
        const auto rows = static_cast<double>(arr.rows());
        stx.set_split(static_cast<double>(train.rows()) / rows, static_cast<double>(val.rows()) / rows);
        stx.set("train_capacity_result", std::move(train_result));

        const std::string validation_path = a.get_str("VALIDATIONCSV");
        const argparse::Value& trainfile = a.get("trainfile");
        // An empty -trainfile value counts as not given.
        const bool to_stdout = trainfile.is_none() || trainfile.as_str().empty();

        // The state is saved before either CSV is written, so a failed write leaves the split
        // already recorded.
        stx.save();
        write_file_contents(validation_path, format_rows(val));
        if (to_stdout) {
            io.out << format_rows(train);
            io.out.flush();
        } else {
            write_file_contents(trainfile.as_str(), format_rows(train));
        }
        log_banner(log, "Ending Data Splitting.");
    } catch (const ControlException&) {
        // Passed on unchanged, so it does not become a reported tool failure below.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
}

}  // namespace vgf::split_trainval
