/*
 * Repeats the split and build of an existing model on reshuffled clean data and keeps the state
 * with the best score. rigor reads the model type from the stored state, then for each run
 * shuffles, writes the data, starts the split tool and the builders, and scores the state file
 * they leave. Data passes between the steps through files in the data folder and through one state
 * path shared by all runs, so commands must finish in order and a state must be copied before it
 * is removed. Threshold classifiers get their validation accuracy computed here, by dt_classify
 * and threshold_accuracy.
 */
#include "engine/builders/rigor_tool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <set>

#include "frame/virtualos.h"
#include "engine/split/clean_file.h"
#include "engine/tool_state.h"
#include "frame/child_output.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf::train_rigor {

namespace {

// A label as the float array it is stored into takes it.
double label_value(const PyValue& v) {
    // Strings are parsed as Python's float would parse them, so a label stored as "1" equals the
    // number 1. None and lists end in the TypeError.
    if (v.is_number() || v.is_bool()) return v.to_double();
    if (v.is_str()) return py_float(v.as_str());
    throw TypeError(std::string("float() argument must be a string or a number, not '") + v.type_name() + "'");
}

std::vector<long double> cut_points(const PyValue& thresholds) {
    if (!thresholds.is_list() && !thresholds.is_tuple())
        throw TypeError(std::string("energy thresholds must be a list of numbers, not '") +
                        thresholds.type_name() + "'");
    std::vector<long double> cuts;
    // Each value passes through double before it is widened, so a cut has double precision even
    // though energies are summed in long double. The order is kept as stored: dt_classify searches
    // by bisection and needs the cuts ascending.
    for (const PyValue& v : thresholds.items()) cuts.push_back(label_value(v));
    return cuts;
}

// The numeric library's order for sorting and searching: NaN above everything.
bool less_nan_last(long double a, long double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// The numeric library's pairwise sum of n values at `a` with `stride`.
long double pairwise_sum(const double* a, Eigen::Index n, Eigen::Index stride) {
    // The grouping of the additions decides the rounding, and an energy close to a cut can change
    // its bin by one rounding step. Short inputs are therefore added left to right, and the block
    // sizes and the order below must stay as they are.
    if (n < 8) {
        long double res = 0.0L;
        for (Eigen::Index i = 0; i < n; ++i) res += static_cast<long double>(a[i * stride]);
        return res;
    }
    // Eight partial sums run side by side over full blocks of eight, and the rest is added at the
    // end. For n = 20, the blocks cover indices 0 to 15 and the last loop adds 16 to 19.
    if (n <= 128) {
        long double r[8];
        for (int j = 0; j < 8; ++j) r[j] = static_cast<long double>(a[j * stride]);
        Eigen::Index i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += static_cast<long double>(a[(i + j) * stride]);
        long double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += static_cast<long double>(a[i * stride]);
        return res;
    }
    // The first half is cut down to a multiple of 8 so that it splits into full blocks: n = 200
    // gives 96 and 104.
    Eigen::Index n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// The source is read whole before the target is written, so a read that throws leaves the target
// as it was.
void copy_file(const std::string& from, const std::string& to) {
    replace_file_contents(to, read_file_contents(from));
}

// A missing file is an error here; use remove_if_exists for files that a run may not have
// produced.
void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw_os_error(errno, path);
}

void remove_if_exists(const std::string& path) {
    if (path_exists(path)) remove_file(path);
}

// The name less its last `n` characters (all of it when shorter).
std::string drop_last(const std::string& name, std::size_t n) {
    return name.substr(0, name.size() < n ? 0 : name.size() - n);
}

// Distinct values of the last column (NaN counted once).
int64_t count_classes(const Table& arr) {
    if (arr.cols() == 0) throw IndexError("index -1 is out of bounds for axis 1 with size 0");
    std::set<double> values;
    // NaN is kept out of the set because it compares false with everything, which breaks the
    // ordering a set relies on. The labels 0, 1, 1, NaN count as 3 classes.
    bool nan = false;
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        const double v = arr(i, arr.cols() - 1);
        if (std::isnan(v))
            nan = true;
        else
            values.insert(v);
    }
    return static_cast<int64_t>(values.size()) + (nan ? 1 : 0);
}

// Every shuffle starts from the generator's seed-0 state, so run i works on the
// clean rows permuted i + 1 times by one and the same permutation.
void shuffle_rows(Table& data) {
    // Seeding inside the function makes the permutation depend on the row count alone. Runs differ
    // because the caller passes the already shuffled table in again.
    np_random().seed(0);
    np_random().shuffle_by(static_cast<std::size_t>(data.rows()), [&](std::size_t i, std::size_t j) {
        data.row(static_cast<Eigen::Index>(i)).swap(data.row(static_cast<Eigen::Index>(j)));
    });
}

// An accuracy of 0.87654 becomes "87.65", and 1.0 becomes "100.0".
std::string percent_text(double acc) { return py_repr(py_round(acc * 100.0, 2)); }

// The scratch names of a rigor pass in the data folder.
struct Paths {
    std::string user;                    // the data folder
    std::string default_stx;             // the state file of the model
    std::string best_stx;                // the best state so far
    std::string old_stx;                 // the earlier state as it was stored
    std::string best_unchanged_train;    // networks: the best run's unchanged split
    std::string best_unchanged_val;

    std::string in_folder(const std::string& name) const { return user + "/" + name; }
};

// Puts the best state found so far back as the model's state, with its
// unchanged split for networks, and removes the scratch copies.
void finish_with_best(const Paths& p, RunCode code, int64_t best_run) {
    copy_file(p.best_stx, p.default_stx);
    // best_run stays -1 while no run has beaten the initial state; the copies of the unchanged
    // split do not exist then, and copying them would fail. Other model types had val.csv and
    // train.csv replaced during the loop.
    if (code == RunCode::NN && best_run > -1) {
        copy_file(p.best_unchanged_val, p.in_folder("val_unchanged.csv"));
        copy_file(p.best_unchanged_train, p.in_folder("train_unchanged.csv"));
    }
    // Removal comes last, so a copy that throws above leaves the best files in the folder. old.stx
    // is not in the list and stays.
    for (const std::string* f : {&p.best_stx, &p.best_unchanged_train, &p.best_unchanged_val})
        remove_if_exists(*f);
}

// An exception from start skips the remaining commands and reaches the handler in rigor.
void build(RunCode code, const Options& options, const std::string& modelfile, const std::string& trainfile,
           const std::string& valfile, const Starter& start) {
    // One tool at a time: the priming tool reads what the auto-sizing builder wrote.
    for (const Words& cmd : builder_commands(code, options, modelfile, trainfile, valfile)) start(cmd);
}

}  // namespace

// ---- threshold classification ----

ThresholdRecord ThresholdRecord::of(const stxstate::STXModel& stx) {
    // Takes the four values without checking them; dt_classify checks those it needs for the given
    // number of classes.
    return {stx["energy_thresholds"], stx["start_label"], stx["default_label"], stx["leaf_labels"]};
}

std::vector<long double> row_energies(const Table& rows) {
    std::vector<long double> energies(static_cast<std::size_t>(rows.rows()));
    // Stepping through a row with stride 1 needs a Table that stores its rows contiguously.
    for (Eigen::Index i = 0; i < rows.rows(); ++i)
        energies[static_cast<std::size_t>(i)] = pairwise_sum(rows.data() + i * rows.outerStride(), rows.cols(), 1);
    return energies;
}

// The sum of a row picks a bin between the cuts, and the bin gives the label. With cuts 1, 3, 5,
// the energy 0.5 falls below the first cut and gets the default label, 2 falls in bin 0 and 6 in
// bin 2. For two classes the label alternates from start_label: with start 1, bins 0, 1, 2 give 1,
// 0, 1. Other class counts look the bin up in leaf_labels.
std::vector<double> dt_classify(const Table& rows, const ThresholdRecord& record, int64_t n_classes) {
    const std::vector<long double> cuts = cut_points(record.energy_thresholds);
    const std::vector<long double> energies = row_energies(rows);
    const bool two = n_classes == 2;
    double start = 0.0;
    // The record is checked before the rows, so a wrong type is reported even for a table without
    // rows.
    if (two) {
        const PyValue& s = record.start_label;
        if (!s.is_number() && !s.is_bool())
            throw TypeError(std::string("unsupported operand type(s) for +: 'int' and '") + s.type_name() + "'");
        start = s.to_double();
    } else if (!record.leaf_labels.is_list() && !record.leaf_labels.is_tuple()) {
        throw IndexError("too many indices for array: array is 0-dimensional, but 1 were indexed");
    }

    std::vector<double> output(energies.size(), 0.0);
    std::optional<double> default_label;
    for (std::size_t i = 0; i < energies.size(); ++i) {
        // lower_bound finds the first cut not less than the energy, so an energy equal to a cut
        // belongs to the bin below it: with cuts 1, 3, 5, the energy 3 gives bin 0. A NaN energy
        // sorts above all numeric cuts and lands in the last bin.
        const auto bin = static_cast<int64_t>(
                             std::lower_bound(cuts.begin(), cuts.end(), energies[i], less_nan_last) - cuts.begin()) -
                         1;
        if (bin < 0) {
            // Converted on first use, so a record without a usable default label fails only if
            // some row lies below the first cut.
            if (!default_label) default_label = label_value(record.default_label);
            output[i] = *default_label;
        } else if (two) {
            // fmod keeps the sign of its first operand, while the label needs Python's remainder
            // in 0 to 2: bin 0 with start -1 gives -1, which becomes 1.
            const double m = std::fmod(static_cast<double>(bin) + start, 2.0);
            output[i] = m < 0 ? m + 2.0 : m;
        } else {
            const auto& leaves = record.leaf_labels.items();
            // There is one bin for each cut, so a leaf list shorter than the cuts fails here, once
            // a row reaches a bin without a leaf.
            if (static_cast<std::size_t>(bin) >= leaves.size())
                throw IndexError("index " + std::to_string(bin) + " is out of bounds for axis 0 with size " +
                                 std::to_string(leaves.size()));
            output[i] = label_value(leaves[static_cast<std::size_t>(bin)]);
        }
    }
    return output;
}

double threshold_accuracy(const Table& table, const ThresholdRecord& record, int64_t n_classes) {
    if (table.cols() == 0) throw IndexError("index -1 is out of bounds for axis 1 with size 0");
    const Table X = table.leftCols(table.cols() - 1);
    const std::vector<double> preds = dt_classify(X, record, n_classes);
    // Classification comes first, so a faulty record is reported ahead of an empty table.
    if (preds.empty()) throw ZeroDivisionError("division by zero");
    int64_t equal = 0;
    // Labels are compared exactly as doubles, and a NaN label equals nothing, so its row counts as
    // wrong.
    for (std::size_t i = 0; i < preds.size(); ++i)
        equal += preds[i] == table(static_cast<Eigen::Index>(i), table.cols() - 1);
    return static_cast<double>(equal) / static_cast<double>(preds.size());
}

// ---- runs ----

double run_score(const stxstate::STXModel& stx) {
    // Weights the two accuracies by the share of rows they were measured on. With test_perc 0.3,
    // accuracy 0.9 and val_accuracy 0.8 the score is 0.63 + 0.24 = 0.87.
    const double test_perc = stx["test_perc"].to_double();
    const double train_share = 1.0 - test_perc;
    const double train_part = stx["accuracy"].to_double() * train_share;
    const double val_part = stx["val_accuracy"].to_double() * test_perc;
    return train_part + val_part;
}

const char* code_name(RunCode code) {
    switch (code) {
        case RunCode::NN: return "NN";
        case RunCode::RF: return "RF";
        case RunCode::DT: return "DT";
        case RunCode::SVM: return "SVM";
    }
    return "";
}

RunCode run_code(const PyValue& modeltype) {
    if (modeltype.is_number() || modeltype.is_bool()) {
        const double t = modeltype.to_double();
        if (t == stxstate::PTMODEL) return RunCode::NN;
        if (t == stxstate::XGBMODEL) return RunCode::RF;
        if (t == stxstate::ECMODEL) return RunCode::DT;
        if (t == stxstate::SVMMODEL) return RunCode::SVM;
    }
    // Reached for a model type outside the four above and for a state without one; the message is
    // empty.
    throw ValueError("");
}

// "data/clean.csv" gives "data" and a bare file name gives ".". A file in the root gives an empty
// string, which in_folder still turns into a path from the root. A leading dash gets "./" in
// front, so that the tools started with these paths do not take them for options.
std::string data_folder(const std::string& cleanfile) {
    const auto slash = cleanfile.rfind('/');
    if (slash == std::string::npos) return ".";
    std::string folder = cleanfile.substr(0, slash);
    if (folder.starts_with('-')) folder = "./" + folder;
    return folder;
}

// forcesplit is passed on even at its default of -1, so the split tool decides what that value
// means.
Words split_command(const Options& options, const std::string& valfile, const std::string& datafile,
                    const std::string& trainfile) {
    return {options.backend_dir + "/split_trainval",
            valfile,
            "-inputfile",
            datafile,
            "-trainfile",
            trainfile,
            "--cleanfile",
            "-forcesplit",
            std::to_string(options.forcesplit)};
}

std::vector<Words> builder_commands(RunCode code, const Options& options, const std::string& modelfile,
                                    const std::string& trainfile, const std::string& valfile) {
    const auto command = [&](const char* tool) {
        return Words{options.backend_dir + "/" + tool, modelfile, trainfile, valfile};
    };
    switch (code) {
        case RunCode::DT: return {command("buildMEClassifier")};
        case RunCode::RF: return {command("measured_xgboost")};
        case RunCode::SVM: return {command("buildSVM")};
        case RunCode::NN: break;
    }
    // Networks take two commands in a fixed order, and the same setting has a different flag in
    // each: -optimize_for_class against -O, -balance against -balance_batches. The three builders
    // above get neither setting.
    Words grow = command("autosizing_thermal_NN");
    Words prime = command("train_pytorch_sigmoid");
    // Class 0 is a valid choice, so the test is for negative numbers, the default -1 among them.
    if (options.optimize_for_class >= 0) {
        const std::string cls = std::to_string(options.optimize_for_class);
        grow.insert(grow.end(), {"-optimize_for_class", cls});
        prime.insert(prime.end(), {"-O", cls});
    }
    if (options.balance) {
        grow.push_back("-balance");
        prime.push_back("-balance_batches");
    }
    return {grow, prime};
}

// Either this function or start_program can serve as the Starter. A Starter must return after its
// command has finished, because the next step reads the files that command wrote.
void start_virtual(const Words& cmd) { virtualos::Popen(cmd)->communicate(); }

void start_program(const Words& cmd) { run_for_output(cmd); }

stxstate::STXModel update_filename(const std::string& stxpath, const std::string& filename) {
    if (!path_exists(stxpath)) throw ValueError("Could not find STXState.");
    stxstate::STXModel stx(stxpath);
    stx.load();
    stx.set("filename", filename);
    stx.save();
    return stx;
}

std::vector<std::string> summary_lines(const std::vector<double>& train_accs,
                                       const std::vector<double>& val_accs) {
    std::vector<std::string> lines = {std::string(9, ' ') + "--- Run Summaries ---",
                                      "Train Acc" + std::string(20, ' ') + "Val Acc"};
    // Entry 0 is the initial state and entry i + 1 belongs to run i. Stopping at the shorter list
    // keeps both lookups in range.
    for (std::size_t i = 0; i < std::min(train_accs.size(), val_accs.size()); ++i)
    {
        std::string line(1, ' ');
        line += percent_text(train_accs[i]);
        line.append(24, ' ');
        line += percent_text(val_accs[i]);
        lines.push_back(std::move(line));
    }
    return lines;
}

Result rigor(const Options& options, logging::Logger& log, const Starter& start) {
    log.info("\n");
    engine::log_banner(log, "Starting Train Rigor.");
    log.info("Starting " + program_name() + " on " + options.cleanfile);
    np_random().seed(0);

    const Table clean_data = split_trainval::read_table(options.cleanfile);
    Paths p;
    p.user = data_folder(options.cleanfile);
    p.best_stx = p.in_folder("best.stx");
    p.old_stx = p.in_folder("old.stx");
    // Assumes an ending of three characters: "model.py" leads to "model.stx".
    p.default_stx = drop_last(options.modelfile, 3) + ".stx";
    p.best_unchanged_val = p.in_folder("best_unchanged_val.csv");
    p.best_unchanged_train = p.in_folder("best_unchanged_train.csv");

    Result r;
    r.n_classes = count_classes(clean_data);
    stxstate::STXModel oldstx(p.default_stx);
    oldstx.load();
    // Comes before the first file is written, so an unsupported model type leaves the folder as it
    // was.
    r.code = run_code(oldstx["modeltype"]);

    copy_file(p.default_stx, p.old_stx);
    // The initial state is the first best one, so finish_with_best has something to put back even
    // if no run succeeds.
    copy_file(p.default_stx, p.best_stx);
    if (r.code == RunCode::DT) {
        const Table val = split_trainval::read_table(p.in_folder("val.csv"));
        // Set in memory for the score alone; best.stx was copied before and holds the state as
        // stored.
        oldstx.set("val_accuracy", threshold_accuracy(val, ThresholdRecord::of(oldstx), r.n_classes));
    }
    r.best_acc = run_score(oldstx);
    r.train_accs.push_back(oldstx["accuracy"].to_double());
    r.val_accs.push_back(oldstx["val_accuracy"].to_double());
    log.info("Initial Best Acc: " + py_repr(r.best_acc));
    // From here on the runs build without the earlier state, and a state at this path comes from
    // the current run's tools. Until this line the original is in place, so the errors above need
    // no restoring; the ones below do, hence the try block directly after it.
    remove_file(p.default_stx);

    try {
        Table data_copy = clean_data;
        // num_seeds counts the initial model as well: 10 gives nine runs, and 1 or less gives none
        // and just puts the initial state back.
        for (int64_t i = 0; i + 1 < options.num_seeds; ++i) {
            const std::string run = p.in_folder("run" + std::to_string(i));
            const std::string modelfile = run + ".pt", trainfile = run + "_train.csv",
                              valfile = run + "_val.csv", datafile = run + ".csv", stxfile = run + ".stx";

            shuffle_rows(data_copy);
            write_file_contents(datafile, split_trainval::format_rows(data_copy));
            start(split_command(options, valfile, datafile, trainfile));
            build(r.code, options, modelfile, trainfile, valfile, start);

            // The builders get the run's own .pt name, but the state is read from the path shared
            // by all runs.
            stxstate::STXModel stx(p.default_stx);
            stx.load();
            if (r.code == RunCode::DT) {
                const Table val = split_trainval::read_table(valfile);
                stx.set("val_accuracy", threshold_accuracy(val, ThresholdRecord::of(stx), r.n_classes));
                // Saved so that the copy made for a new best contains the accuracy it was chosen
                // by.
                stx.save();
            }
            r.train_accs.push_back(stx["accuracy"].to_double());
            r.val_accs.push_back(stx["val_accuracy"].to_double());

            const double acc = run_score(stx);
            // A tie keeps the earlier model, and a NaN score never wins because the comparison is
            // false.
            if (acc > r.best_acc) {
                r.best_run = i;
                log.info("Updating best model to run " + std::to_string(i) + ".");
                r.best_acc = acc;
                copy_file(p.default_stx, p.best_stx);
                // Networks keep their split in separate copies until finish_with_best; the others
                // overwrite val.csv and train.csv at once, so these already match best.stx if a
                // later run fails.
                if (r.code == RunCode::NN) {
                    copy_file(split_trainval::unchanged_path(trainfile), p.best_unchanged_train);
                    copy_file(split_trainval::unchanged_path(valfile), p.best_unchanged_val);
                } else {
                    copy_file(valfile, p.in_folder("val.csv"));
                    copy_file(trainfile, p.in_folder("train.csv"));
                }
            }
            // Must follow the copy to best.stx. A run that left no state fails here at the latest,
            // while the run's own files below may be absent, as not each builder writes them all.
            remove_file(p.default_stx);
            for (const std::string* f : {&modelfile, &trainfile, &valfile, &datafile, &stxfile})
                remove_if_exists(*f);
        }
        finish_with_best(p, r.code, r.best_run);
    } catch (...) {
        // The data folder keeps a state: the best one found so far.
        try {
            // The second failure is caught and logged, so that the throw below still passes on the
            // error that stopped the runs.
            finish_with_best(p, r.code, r.best_run);
        } catch (const std::exception& e) {
            log.error("The best state could not be put back: " + exception_text(e));
        }
        throw;
    }

    for (const std::string& line : summary_lines(r.train_accs, r.val_accs)) log.info(line);
    engine::log_banner(log, "Ending Train Rigor.");
    return r;
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    using argparse::Action;
    using argparse::Type;
    auto& log = logging::root();
    try {
        argparse::ArgumentParser parser(
            {.prog = program_base_name(), .description = "Build and Train PyTorch model generated by Syntaria(tm)"});
        parser.add_argument(
            {.flags = {"MODELFILE"}, .help = "Filename of Original model(from pre-rigor attempt) (produced by Syntaria(tm))"});
        parser.add_argument({.flags = {"CLEANFILE"}, .help = "Cleaned data as CSV (produced by Syntaria(tm))"});
        parser.add_argument({.flags = {"-num_seeds"},
                             .default_value = 10,
                             .type = Type::Int,
                             .help = "Increase this to trade off higher accuracy for compute time"});
        parser.add_argument(
            {.flags = {"-backend_dir"}, .default_value = "~/zenvolt/backend/", .help = "Backend Directory"});
        parser.add_argument({.flags = {"-w_rand"},
                             .action = Action::StoreTrue,
                             .help = "Try random weights instead of w=1(for QC)"});
        parser.add_argument({.flags = {"-w_zip"},
                             .action = Action::StoreTrue,
                             .help = "Try zip dist weights instead of w=1(for QC)"});
        parser.add_argument({.flags = {"-optimize_for_class"},
                             .default_value = -1,
                             .type = Type::Int,
                             .help = "Optimize For a specific class over others"});
        parser.add_argument({.flags = {"-balance"}, .action = Action::StoreTrue, .help = "balance data"});
        parser.add_argument({.flags = {"-forcesplit"},
                             .default_value = -1,
                             .type = Type::Int,
                             .help = "50 for 50% 60 for 60%..."});
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);

        // parse_args has already turned the numbers into integers, so the fields are plain copies.
        Options options;
        options.modelfile = a.get_str("MODELFILE");
        options.cleanfile = a.get_str("CLEANFILE");
        options.num_seeds = a.get_int("num_seeds");
        options.backend_dir = a.get_str("backend_dir");
        options.optimize_for_class = a.get_int("optimize_for_class");
        options.balance = a.get_bool("balance");
        options.forcesplit = a.get_int("forcesplit");
        // The returned Result is not needed here: the outcome of the tool is the state file, the
        // split files and the log.
        rigor(options, log);
    } catch (const ControlException&) {
        // Control exceptions carry an intended end of the program and must not be reported as a
        // failure, so this handler has to stand before the general one.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
}

}  // namespace vgf::train_rigor
