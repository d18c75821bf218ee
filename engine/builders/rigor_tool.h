// The rigor tool `train_rigor`: rebuilds a model of the kind already built
// from new shuffles and splits of the clean data, scores every run on its
// recorded accuracies and leaves the best run's state (and, by model kind, its
// split files) in the data folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame/table.h"
#include "frame/tool.h"
#include "pycompat/logging.h"
#include "pycompat/pyrepr.h"
#include "state/stxstate.h"

namespace vgf::train_rigor {

using Words = std::vector<std::string>;

// ---- threshold classification ----

// The threshold classifier fields of a state, as stored (labels are read only
// where a row needs them, so an unused label need not be a number).
struct ThresholdRecord {
    PyValue energy_thresholds;  // ascending cut points
    PyValue start_label;        // two classes: class of the lowest bin
    PyValue default_label;      // rows at or below the lowest cut
    PyValue leaf_labels;        // other class counts: one class per bin

    static ThresholdRecord of(const stxstate::STXModel& stx);
};

// Each row's sum of values in long double, added in the numeric library's
// pairwise order (blocks of eight partial sums), as the predictor sums them.
std::vector<long double> row_energies(const Table& rows);

// The class of each row. Bin j holds energies in (cut j, cut j+1], the last bin
// everything above the last cut; rows at or below the first cut get the
// default label. Two classes: (bin + start_label) floor-mod 2; otherwise the
// leaf label of the bin. IndexError for a bin without a leaf label (or leaf
// labels that are no list); ValueError/TypeError for a label that is no number
// where it is used.
std::vector<double> dt_classify(const Table& rows, const ThresholdRecord& record, int64_t n_classes);

// Share of the rows of `table` (attributes, then the class) that dt_classify
// classifies as their class.
double threshold_accuracy(const Table& table, const ThresholdRecord& record, int64_t n_classes);

// ---- runs ----

// accuracy * (1.0 - test_perc) + val_accuracy * test_perc of a state.
double run_score(const stxstate::STXModel& stx);

// The kind of the earlier model, which picks the builder.
enum class RunCode { NN, RF, DT, SVM };
const char* code_name(RunCode code);
// From the state's model type; ValueError with an empty message for a type
// that no rigor run rebuilds (linear regression, none).
RunCode run_code(const PyValue& modeltype);

struct Options {
    std::string modelfile;  // its name less three characters + ".stx" is the state file
    std::string cleanfile;  // the clean data; its folder is the data folder
    int64_t num_seeds = 10;  // runs: num_seeds - 1
    std::string backend_dir = "~/zenvolt/backend/";  // put before the tool names, as given
    int64_t optimize_for_class = -1;  // network runs only
    bool balance = false;             // network runs only
    int64_t forcesplit = -1;          // training percentage of the splits; -1: the split tool's choice
};

// The folder part of the clean file ("." when it has none; "./" is put before
// a folder that starts with "-", so no file word looks like an option).
std::string data_folder(const std::string& cleanfile);

// The split tool's words for one run.
Words split_command(const Options& options, const std::string& valfile, const std::string& datafile,
                    const std::string& trainfile);
// The builder tools' words for one run, in the order they run (two for
// networks: the auto-sizing builder, then the priming tool).
std::vector<Words> builder_commands(RunCode code, const Options& options, const std::string& modelfile,
                                    const std::string& trainfile, const std::string& valfile);

// Starts the tool named by the last path component of cmd[0] with the other
// words and returns when it has ended; its output is dropped and its status
// not looked at. Throws when the tool cannot be started.
using Starter = std::function<void(const Words& cmd)>;
// As a virtual process of this program (ModuleNotFoundError for an unknown tool).
void start_virtual(const Words& cmd);
// As a program of its own at cmd[0], with the words as its argument vector and
// no shell (OSError when it cannot be started).
void start_program(const Words& cmd);

// Writes the state of `stxpath` to `filename`, with its filename field set to
// that name; ValueError "Could not find STXState." when there is no file at
// `stxpath`.
stxstate::STXModel update_filename(const std::string& stxpath, const std::string& filename);

// The summary of all runs, one log line each (the earlier model first).
std::vector<std::string> summary_lines(const std::vector<double>& train_accs,
                                       const std::vector<double>& val_accs);

struct Result {
    RunCode code = RunCode::DT;
    int64_t n_classes = 0;
    int64_t best_run = -1;  // -1: the earlier model stayed best
    double best_acc = 0.0;
    std::vector<double> train_accs, val_accs;  // the earlier model, then each run
};

// The whole rigor pass on the files of `options`, logging to `log`. A failure
// once the runs have started first puts the best state so far back in place
// of the state file, then passes on.
Result rigor(const Options& options, logging::Logger& log, const Starter& start = start_virtual);

// The engine tool `train_rigor` (register under that name).
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::train_rigor
