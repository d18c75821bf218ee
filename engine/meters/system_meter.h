// The system meter tool `system_meter`: runs a generated predictor's
// validation mode on the clean file (and, after a split, on the training and
// validation files), as a child program or in memory, and turns the
// predictor's validation documents into the system meter document, which it
// prints and keeps in the experiment state as `system_meter_dict`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/confine.h"
#include "frame/tool.h"
#include "state/stxstate.h"

namespace vgf::logging {
class Logger;
}

namespace vgf::system_meter {

using Json = nlohmann::ordered_json;

// The figures of a favoured class O for the threshold classifier: q is the
// class's share of the clean file's rows, n their count, c and m the class's
// correctly classified rows and parameter count in the training part.
struct FavouredFigures {
    double bound = 0.0;        // 1 / ((1 - q) q + q (1 - q)), summed in that order
    int64_t rows = 0;          // trunc((n / bound) q)
    double share = 0.0;        // rows / n
    double generalization = 0.0;  // c / max(m, 1.0)
    bool overfitting = false;
    double memorized = 0.0;    // min(1 / (generalization / share), 1.0); 0.0 when generalization is 0.0
};
// ZeroDivisionError when n is 0, or when rows is 0 and the generalisation is not.
FavouredFigures favoured_figures(double n, double q, double c, double m);

// Whether the state records a training/validation split: its `test_perc`,
// truncated to an integer, is not 1.
bool records_split(const stxstate::STXModel& stx);

// The measurement step: extends the clean run's document C (in place, and
// returned) with the split statistics of T and V (both given exactly when the
// state records a split), the split shares, resilience to noise and, for
// classifiers, the overfitting and memorised share (by `favoured`, -1 for
// none), below_best_guess and, for "RF", the state's attribute ranking.
// Reads the state, never changes it. Throws on a missing member, a logarithm
// of zero or a division by zero.
// T's and V's statistics are moved into C, not copied: their confusion
// matrices grow with the square of the class count.
Json measure(Json C, std::optional<Json> T, std::optional<Json> V,
             const stxstate::STXModel& stx, int64_t favoured, bool regression);

struct Options {
    std::string predictor;     // the predictor file the child-process form starts
    std::string cleandata;     // the clean file; its folder holds the state and the split files
    int64_t favoured = -1;     // -O
    std::string model_as_str;  // file of the validation stub's text: the in-memory form
    bool regression = false;
    // On: the predictor runs confined, on copies of the files it reads (see frame/confine.h).
    confine::Setting confinement;
};

// The runs and the measurement: the clean run, and with a split the training
// and validation runs (train_unchanged.csv / val_unchanged.csv for a network,
// else train.csv / val.csv of the clean file's folder); each output must be one
// JSON value. The in-memory form reads the stub file (which must lie inside the
// clean file's folder; a relative name is taken from there), deletes it, patches
// it and runs it in one shared namespace. Returns the system meter document;
// prints nothing and saves nothing.
Json meter(const Options& options, const stxstate::STXModel& stx, logging::Logger& log);

// The engine tool `system_meter` (register under that name): PYTHONPREDICTOR
// PYTORCHMODEL CLEANDATA [-json] [-O N] [-model_as_str FILE] [-regression].
// Prints the document as one JSON line and stores it in the state. A failure is
// logged ("ERROR Processing ended due to: ") and ends with status -1; the
// predictor's own exit request in the in-memory form ends it with that status.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::system_meter
