// The energy-threshold classifier: the cuts of the energy axis learnt from a
// training table, the small Python module that classifies by them, and the
// `buildMEClassifier` tool that writes that module and records the model in
// the experiment state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/table.h"
#include "frame/tool.h"
#include "state/stxstate.h"

namespace vgf::buildMEClassifier {

// A cut of the energy axis and the class of the bin directly above it.
struct Cut {
    double cut = 0.0;
    int64_t label = 0;
    friend bool operator==(const Cut&, const Cut&) = default;
};

// The lowest-energy group: its energy and majority class.
struct Group {
    double energy = 0.0;
    int64_t label = 0;
    friend bool operator==(const Group&, const Group&) = default;
};

struct Thresholds {
    std::vector<Cut> thresholds;           // cuts in descending order, never empty
    std::optional<std::vector<double>> w;  // the attribute weights, with w_zip only
    Group olditem;                         // gives the default label
    double n_correct = 0.0;                // rows whose class is their group's majority
};

// Learns the cuts from `arr` (attribute columns, then the class index). A row's
// energy is the sum of its attribute values, or with `w_zip` each value times
// its weight 1/(rank + 2), the ranks taken from the state's attribute_rank
// (column order when there is none). Rows of equal energy form a group whose
// class is its majority class (the lowest class on a tie); a cut lies halfway
// between neighbouring groups of different classes. No cut at all gives the one
// cut at the largest finite double. Seeds np_random() with 0.
//
// Errors: no rows (IndexError); a label that is NaN (ValueError), negative or
// not below `n_classes` (IndexError); an energy that is NaN or infinite
// (ValueError); with `w_zip`, no state (AttributeError), a rank outside the
// attribute columns (IndexError) or a rank list whose length is neither the
// attribute count nor 1 (ValueError).
Thresholds compute_thresholds(const Table& arr, int64_t n_classes,
                              const stxstate::STXModel* stx = nullptr, bool w_zip = false);

// The threshold table: the cuts ascending, each with the class of the bin above
// it as a real.
struct ThresholdTable {
    std::vector<double> cuts;
    std::vector<double> classes;
};
ThresholdTable threshold_table(const std::vector<Cut>& thresholds);

// The head of the model source (imports, the cuts, the class list unless
// `n_classes` is 2, the weights with `w_zip`, the energy function and the start
// of `classify`), every line ended by "\n".
std::string prefunc(const ThresholdTable& table, int64_t n_classes = 2, bool w_zip = false,
                    const std::optional<std::vector<double>>& w = std::nullopt);

// The whole model source: the head and the body of `classify` in its
// two-class form (n_classes 2) or its class-list form, then `numthresholds`.
std::string model_source(const ThresholdTable& table, int64_t n_classes, int64_t default_label,
                         int64_t n_attrs, bool w_zip, const std::optional<std::vector<double>>& w);

// The class count of a run: the largest class index of the table plus one, or
// `recorded` (the count held by a state loaded from its file) when larger. A
// training part that lacks some class so keeps the run's count.
int64_t run_class_count(const Table& arr, std::optional<int64_t> recorded = std::nullopt);

struct Options {
    std::string modelfile;  // recorded as the model's path
    double stopat = 1.0;    // recorded as target_acc
    bool w_zip = false;
};

struct Build {
    int64_t n_classes = 0;
    int64_t n_attrs = 0;
    Thresholds fit;
    ThresholdTable table;
    int64_t default_label = 0;
    double accuracy = 0.0;  // n_correct / rows
    std::string source;     // the model source
};

// Learns the classifier of `arr` for `n_classes` classes (the weights read from
// `stx`) and renders its model source.
Build build(const Table& arr, int64_t n_classes, const stxstate::STXModel& stx,
            const Options& options);

// Sets the classifier's record in `stx` after n_classes: the model path and
// type, n_components, numthresholds (plus the attribute count with w_zip),
// default_label, target_acc, energy_thresholds, leaf_labels (more than two
// classes) or start_label, MEC and accuracy.
void set_record(stxstate::STXModel& stx, const Build& b, const Options& options);

// The engine tool `buildMEClassifier` (register under that name).
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::buildMEClassifier
