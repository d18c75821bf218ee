// The bias meter tool `bias_meter`: draws 10000 probe rows within the column
// ranges of a clean file, has a classifier predictor classify them in a child
// interpreter and reports how unevenly the predictions fall on the classes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/confine.h"
#include "frame/table.h"
#include "frame/tool.h"
#include "pycompat/nprandom.h"

namespace vgf::bias_meter {

using Json = nlohmann::ordered_json;

// Rows of every probe table.
constexpr Eigen::Index kProbeRows = 10000;

struct ProbeData {
    Table rows;               // kProbeRows rows, one column per attribute column
    int64_t class_count = 0;  // distinct values of the clean file's last column
};

// The probe rows of a clean table (attributes, class index last), read as
// 32-bit floats: column by column, kProbeRows draws of rng.uniform(min, max)
// of the column. The table must have at least one row and one column.
ProbeData make_random_data(const Table& clean, NpRandom& rng);
// The same from a headerless numeric CSV file; the reader's error for a file
// that cannot be read or holds no rows.
ProbeData make_random_data(const std::string& path_to_data, NpRandom& rng);

// One entry of the predictor's `mapping`, as the child reports it.
struct Label {
    Json key;                     // the key's JSON form; null for None or no JSON form
    std::string type;             // the key's class name ("str", "int", "NoneType", ...)
    bool has_json = true;         // false when the host's JSON writer refuses the key
    std::optional<double> value;  // the value when it is a number
};
using Mapping = std::vector<Label>;

// What the predictor answered: its class per probe row (flattened, as 32-bit
// integers) and its mapping, or the error that reading the mapping raised.
struct Answer {
    std::vector<int32_t> predictions;
    Mapping mapping;
    std::optional<std::pair<std::string, std::string>> mapping_error;  // type, text
};

// The interpreter a predictor runs in: the program and its leading options.
using Interpreter = std::vector<std::string>;
// The configured interpreter (VGF_PYTHON, else the build's) as the program runs it.
Interpreter default_interpreter();

// Copies the predictor into a private temporary folder, loads it there by path
// (no bytecode written) in a child `python` and calls its `__classify` once
// with `rows` as a float64 array. The predictor's own failures come back as
// errors of its class name and text; the folder is removed afterwards. With
// `confinement` on, the child runs confined to that folder (see frame/confine.h).
Answer classify(const std::string& predictor_path, const Table& rows,
                const Interpreter& python = default_interpreter(),
                const confine::Setting& confinement = {});

struct Measurement {
    std::vector<int64_t> counts;  // per class index
    int64_t most = 0;             // index of the largest count (lowest on ties)
    int64_t least = 0;            // index of the smallest count (lowest on ties)
    double model_bias = 0.0;      // |largest - smallest| / 100
};

// Counts the predictions per class index. Every class of the run counts: the
// list covers the indices below `class_count` and up to the highest
// prediction, 0 where no row went. ValueError for a negative index.
Measurement measure(const std::vector<int32_t>& predictions, int64_t class_count);

// The first entry whose value equals `index`; nullptr when none does.
const Label* get_key(const Mapping& mapping, int64_t index);

// {"model_bias": ..., "towards_class": ..., "away_from_class": ...}; a label
// that is missing is null. TypeError for a label without JSON form.
Json bias_document(const Measurement& m, const Mapping& mapping);

// "Model bias:" and the bias line; TypeError for a label that is not text.
std::string bias_line(const Measurement& m, const Mapping& mapping);

// VeltraneError 2 when nothing exists at the predictor path, else 3 when
// nothing exists at the clean data path; the message is the path in its normal
// form followed by " does not exist.".
void require_inputs(const std::string& predictor, const std::string& cleandata);

// The engine tool `bias_meter` (register under that name): PYTHONPREDICTOR
// CLEANDATA [-json]. Prints the document or the line; on failure the tool
// error line and status -1.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::bias_meter
