/*
 * Splits a numeric table into training and validation rows and records the result in the state
 * file. The run function reads the table, split_table picks the rows by one of four routes (all
 * rows twice, random, stratified at a given share, or the share whose two parts have the closest
 * capacities), and run then saves the state and writes both parts. Splits are passed around as row
 * positions in the input table, and rows are copied only to be measured. Random draws come from
 * the shared np_random generator, which run seeds before splitting.
 */
#include "engine/split/split_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>

#include "engine/split/stratified.h"
#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/logging.h"
#include "frame/logme.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "state/stxstate.h"
#include "engine/tool_state.h"

namespace vgf::split_trainval {

namespace {

// Removes a file; a file that is not there is no error.
void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, path);
}

// The rows at `rows[begin, end)` of `arr`, gathered into a table of their own.
Table gather(const Table& arr, const Rows& rows, std::size_t begin, std::size_t end) {
    Table out(static_cast<Eigen::Index>(end - begin), arr.cols());
    for (std::size_t i = begin; i < end; ++i)
        out.row(static_cast<Eigen::Index>(i - begin)) = arr.row(rows[i]);
    return out;
}

Table gather(const Table& arr, const Rows& rows) { return gather(arr, rows, 0, rows.size()); }

Rows to_rows(const std::vector<int64_t>& positions) {
    return Rows(positions.begin(), positions.end());
}

// int() of a float, with the host's failures for NaN and infinities.
int64_t truncate(double v) {
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
    // Drops the fraction toward zero: 2.9 gives 2 and -0.5 gives 0.
    return static_cast<int64_t>(std::trunc(v));
}

// Distinct labels of the last column, each truncated toward zero.
int64_t count_classes(const Table& arr) {
    std::set<int64_t> labels;
    // Labels that differ only in their fraction count once: 1.2 and 1.7 are one class here but two
    // in count_labels.
    for (Eigen::Index i = 0; i < arr.rows(); ++i) labels.insert(truncate(arr(i, arr.cols() - 1)));
    return static_cast<int64_t>(labels.size());
}

// Distinct labels of the last column as they stand.
int64_t count_labels(const Table& arr) {
    if (arr.cols() == 0) return 0;
    return static_cast<int64_t>(capacity::unique_column(arr, arr.cols() - 1).size());
}

// An empty measure selects the built-in measurement. The part is taken by mutable reference
// because measuring may renumber its labels, so callers pass a gathered copy or restore the column
// afterwards.
capacity::CapacityResult measure_part(const MeasureFunc& measure, Table& part, int64_t numclasses) {
    if (measure) return measure(part, numclasses);
    return capacity::multiclasscapreq_np_fast(part, numclasses);
}

// Measures `arr` itself and puts its label column back afterwards (the
// measurement may renumber the labels).
capacity::CapacityResult measure_keeping_labels(const MeasureFunc& measure, Table& arr,
                                                int64_t numclasses) {
    // The label column is copied before measuring and written back by the destructor, which also
    // runs when the measurement throws. The caller later writes this same table out, so its labels
    // must be the original ones.
    struct Restore {
        Table& arr;
        Eigen::VectorXd labels;
        ~Restore() { arr.col(arr.cols() - 1) = labels; }
    } restore{arr, arr.col(arr.cols() - 1)};
    return measure_part(measure, arr, numclasses);
}

double share_of(const Rows& rows, const Table& arr) {
    // Needs a table with at least one row, which read_table ensures for run.
    return static_cast<double>(rows.size()) / static_cast<double>(arr.rows());
}

}  // namespace

std::array<double, 5> candidate_shares() {
    const double start = 0.5;
    // The step is taken as a difference, which gives 0.09999999999999998 rather than 0.1. The
    // fourth share therefore comes out as 0.7999999999999999; using 0.1 directly would change it.
    const double delta = (start + 0.1) - start;
    std::array<double, 5> shares{};
    for (std::size_t i = 0; i < shares.size(); ++i) shares[i] = start + static_cast<double>(i) * delta;
    return shares;
}

std::pair<Rows, Rows> random_split(const Table& arr, double split_size) {
    const Rows order = to_rows(np_random().permutation(arr.rows()));
    const auto n = static_cast<int64_t>(order.size());
    // The training count is rounded down: 10 rows at 0.75 give 7.5, so 7 train and 3 validate.
    int64_t cut = truncate(static_cast<double>(n) * split_size);
    // A negative cut counts from the end, like a Python slice bound: 10 rows at -0.3 give -3, then
    // 7. Together with the min below this keeps the cut within 0 to n, so the iterators stay in
    // range; a share above 1 leaves validation empty.
    if (cut < 0) cut = std::max<int64_t>(0, cut + n);
    cut = std::min(cut, n);
    const auto c = static_cast<std::ptrdiff_t>(cut);
    return {Rows(order.begin(), order.begin() + c), Rows(order.begin() + c, order.end())};
}

std::pair<Rows, Rows> stratified_rows(const Table& arr, double split_size) {
    return capacity::stratified_split_rows(arr, split_size);
}

CapacitySplit multicapacity_based_train_val_split(const Table& data_np_arr,
                                                  const SplitFunc& split_func,
                                                  const MeasureFunc& measure) {
    double min_diff = std::numeric_limits<double>::infinity();
    std::optional<double> best_split_size;
    capacity::CapacityResult best_train_result;
    // The permutation is kept as positions; the split functions read labels only.
    const Rows order = to_rows(np_random().permutation(data_np_arr.rows()));
    // A one-column table of labels in permuted order. Its only column is also its last, where the
    // split functions look for the label.
    Table labels(data_np_arr.rows(), 1);
    for (std::size_t i = 0; i < order.size(); ++i)
        labels(static_cast<Eigen::Index>(i), 0) = data_np_arr(order[i], data_np_arr.cols() - 1);
    // Positions in the permuted table, as positions in the input.
    const auto in_input = [&](Rows rows) {
        // With order {2, 0, 1}, split positions {0, 2} become input rows {2, 1}. Skipping this
        // step would pick unrelated rows of the input.
        for (Eigen::Index& r : rows) r = order[static_cast<std::size_t>(r)];
        return rows;
    };

    for (double share : candidate_shares()) {
        auto [train_rows, val_rows] = split_func(labels, share);
        capacity::CapacityResult train_result;
        {
            // The inner scope frees the training copy before the validation copy is gathered, so
            // the two are not held in memory together.
            Table train = gather(data_np_arr, in_input(std::move(train_rows)));
            // Counted before measuring, since the measurement may renumber the labels.
            const int64_t train_classes = count_labels(train);
            train_result = measure_part(measure, train, train_classes);
        }
        const double traincap = train_result.number(capacity::pos::capacity);
        Table val = gather(data_np_arr, in_input(std::move(val_rows)));
        // A validation part left with one class (the others' single rows all
        // train) has no boundary to memorise: its capacity is 0.
        const int64_t val_classes = count_labels(val);
        if (val_classes < 2)
            logging::root().info("validation part at share " + py_repr(share) +
                                 " holds a single class: capacity 0");
        const double testcap =
            val_classes < 2 ? 0.0 : measure_part(measure, val, val_classes).number(capacity::pos::capacity);
        const double cur_diff = std::fabs(traincap - testcap);
        // A tie goes to the later, larger share: differences 4, 2, 2, 5, 3 pick the third share.
        // Starting from infinity, the first difference that is not NaN is accepted.
        if (cur_diff <= min_diff) {
            min_diff = cur_diff;
            best_split_size = share;
            best_train_result = std::move(train_result);
        }
    }
    // A NaN difference never compares: the host would then split at None and fail.
    if (!best_split_size) throw TypeError("unsupported operand type(s) for *: 'NoneType' and 'int'");
    // The winning split is computed again rather than kept from the loop. For best_train_result to
    // describe the returned rows, split_func must give the same rows for the same labels and
    // share.
    auto [train_rows, val_rows] = split_func(labels, *best_split_size);
    return {in_input(std::move(train_rows)), in_input(std::move(val_rows)),
            std::move(best_train_result), *best_split_size};
}

Result split_table(Table& arr, const Options& options, const MeasureFunc& measure) {
    Result out;
    int64_t forcesplit = options.forcesplit;
    // This choice comes first, so it overrides forcesplit, and both shares end up as 1.0. With
    // regression also set nothing is measured and train_result stays empty.
    if (options.riskoverfit) {
        out.train_rows = all_rows(arr);
        out.val_rows = out.train_rows;
        if (!options.regression)
            out.train_result = measure_keeping_labels(measure, arr, count_classes(arr));
    } else if (options.regression) {
        // -1 means no share was requested; regression then trains on 70 percent, while
        // classification searches for a share.
        if (forcesplit == -1) forcesplit = 70;
        std::tie(out.train_rows, out.val_rows) =
            random_split(arr, static_cast<double>(forcesplit) / 100.0);
    } else {
        // Runs before either route below, so a NaN or infinite label fails in both. The forced
        // split measures with this whole-table count, while the search counts the labels of each
        // part.
        const int64_t n_classes = count_classes(arr);
        if (forcesplit == -1) {
            CapacitySplit chosen = multicapacity_based_train_val_split(arr, stratified_rows, measure);
            out.train_rows = std::move(chosen.train);
            out.val_rows = std::move(chosen.val);
            out.train_result = std::move(chosen.train_result);
        } else {
            std::tie(out.train_rows, out.val_rows) =
                stratified_rows(arr, static_cast<double>(forcesplit) / 100.0);
            // Measured on a copy, so renumbered labels do not reach the table that is written out.
            Table train = gather(arr, out.train_rows);
            out.train_result = measure_part(measure, train, n_classes);
        }
    }
    // Taken from the rows actually assigned, not the requested share: 10 rows split at 75 percent
    // by random_split record 0.7 and 0.3.
    out.train_perc = share_of(out.train_rows, arr);
    out.test_perc = share_of(out.val_rows, arr);
    return out;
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
        engine::log_banner(log, "Starting Data Splitting.");
        // Must come before split_table, whose permutations draw from this generator; the fixed
        // seed makes a repeated run on the same input start from the same draws.
        np_random().seed(0);

        const std::string inputfile = a.get_str("inputfile");
        const std::string state_path = stxstate::state_file_for(inputfile);
        stxstate::STXModel stx = engine::open_state(state_path);

        Table arr = read_table(inputfile);
        Options options;
        options.regression = a.get_bool("regression");
        options.riskoverfit = a.get_bool("riskoverfit");
        options.forcesplit = a.get_int("forcesplit");
        Result split = split_table(arr, options);

        stx.set_split(split.train_perc, split.test_perc);
        // Stored as an empty PyValue when nothing was measured, as in regression, so the key is
        // set on every split.
        stx.set("train_capacity_result",
                split.train_result ? split.train_result->to_pyvalue() : PyValue());

        const std::string validation_path = a.get_str("VALIDATIONCSV");
        const argparse::Value& trainfile = a.get("trainfile");
        // An empty -trainfile value counts the same as leaving the option out.
        const bool to_stdout = trainfile.is_none() || trainfile.as_str().empty();

        // The state is saved ahead of the CSV files, so whatever belongs in it has to be set above
        // this line.
        stx.save();
        write_file_contents(validation_path, format_rows(arr, split.val_rows));
        // A copy made from an earlier split would no longer match the file just written.
        remove_file(unchanged_path(validation_path));
        if (to_stdout) {
            io.out << format_rows(arr, split.train_rows);
            io.out.flush();
        } else {
            write_file_contents(trainfile.as_str(), format_rows(arr, split.train_rows));
            remove_file(unchanged_path(trainfile.as_str()));
        }
        engine::log_banner(log, "Ending Data Splitting.");
    } catch (const ControlException&) {
        // Control exceptions go on to the caller unchanged; other standard exceptions are handed
        // to end_with_failure.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
}

}  // namespace vgf::split_trainval
