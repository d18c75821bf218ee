// The model loop: one candidate per model code, built, turned into its
// predictor, validated, optionally bias-measured and tracked; then the best
// model is written under the output name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/intake.h"
#include "driver/options.h"
#include "driver/predictor.h"

namespace vgf::driver {

// What the data stages hand to the model loop.
struct ModelRun {
    std::string outputfile;
    std::vector<std::string> algorithms;
    std::string algorithm_type;  // "CLASSIFICATION" or "REGRESSION"
    std::string classmap = "{}";
    Header csv_header;
    std::vector<std::string> ignore_columns_list;
    std::vector<std::string> important_columns_list;
    std::vector<std::string> ignorelabels;
    std::string target;
    int64_t target_column = 0;
    int64_t n_attrs = 0;
    int64_t n_classes = 0;
    int64_t n_instances = 0;
    bool preprocessesed = false;
    nlohmann::ordered_json remapping = nlohmann::ordered_json::object();
    CleanedColumns cleaned_columns;  // regression only
};

// Where a candidate's predictor source goes: its per-model file, or with
// -onnx (whose per-model file receives the network's graph) the same name
// ending in ".py".
std::string per_model_source(const std::string& alg_output_file, bool onnx);

// Builds, generates, validates and tracks every candidate, then writes the
// best model's predictor under the output name (and packs it with -l exe). A
// candidate whose build or predictor failed is skipped with a warning; when no
// candidate left a predictor the run ends with NoPredictor.
void run_model_loop(const Args& ARGS, const std::vector<std::string>& sysargs, double starttime,
                    const ModelRun& run);

}  // namespace vgf::driver
