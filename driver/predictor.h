// Predictor generation: the model information of a built candidate turned into
// the template context of its predictor program, rendered and written into the
// candidate's per-model predictor file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/startup.h"
#include "driver/intake.h"
#include "frame/errors.h"
#include "pycompat/pyrepr.h"

namespace vgf::driver {

using Json = nlohmann::ordered_json;

// Cleaning's decisions on a regression table, per clean-file column.
struct CleanedColumns {
    std::vector<int64_t> positions;  // the column's position in the input table
    std::vector<bool> numeric;       // its cells are numbers (else text)
    std::vector<double> means;       // the value its missing cells took
};

// What the model loop hands to generate_predictor for one candidate.
struct PredictorArgs {
    bool args_headerless = false;
    std::vector<std::string> args_input;
    std::string args_classmapping = "{}";
    int64_t args_attributerank = -1;
    std::string args_ignorecolumns;
    std::string args_ignorelabels;
    bool args_novalidation = false;
    int64_t args_optimize = -1;
    std::string algorithm;  // model code
    std::string classmap = "{}";
    Header csv_header;
    std::vector<std::string> igncol;
    std::vector<std::string> important_column_list;
    std::vector<std::string> ignorelabels;
    int64_t n_attrs = 0;
    int64_t n_classes = 0;
    bool preprocessesed = false;
    bool regression = false;
    CleanedColumns cleaned_columns;  // regression only
    Json remapping = Json::object();  // label -> class index
    std::string target;
    int64_t target_column = 0;
    std::string outputfile;  // the per-model predictor file
    std::string stub = stubfile();  // the validation stub
    double starttime = 0;
    std::vector<std::string> sysargs;
};

// Positions of the used columns. `importantidxs` counts in a row without the
// target column; with a named target, `importantidxs_pre_shift` and
// `target_idx` hold the input-table positions.
struct ColumnIndexes {
    std::vector<int64_t> importantidxs;
    std::vector<int64_t> importantidxs_pre_shift;
    std::optional<int64_t> target_idx;
};

// ValueError for a used column the header lacks, IndexError for a column
// number past a headerless table's end.
ColumnIndexes column_index_lists(bool args_headerless, const Header& csv_header,
                                 const std::vector<std::string>& important_column_list,
                                 const std::string& target);

bool preprocess_required(const std::string& args_ignorecolumns, int64_t args_attributerank,
                         const std::string& target, const std::string& args_ignorelabels);

// A candidate that cannot give a predictor: its build failed or its model
// cannot be written. The model loop skips it with a warning.
class CandidateFailure : public RuntimeError {
public:
    explicit CandidateFailure(std::string message) : RuntimeError(std::move(message)) {}
};

// Reads the model information text as literal data (never evaluated). A failed
// build (the `critical_error` form or a non-empty `errors` list) gives
// CandidateFailure, and a critical_error of MemoryError gives MemoryError;
// text that is no literal gives ValueError.
PyValue read_model_info(const std::string& text);

// The 42-key context of the predictor templates (45 for a regression) with its
// first values (`header_str` and `system_meter_str` empty, `add_cleanfile_flag`
// true).
// Every text that lands in the program is a proper literal: the model code and
// the target as quoted texts, the -cm mapping re-written from its parse, the
// forest's dictionaries re-written from theirs. A regression context also
// carries each used column's kind and mean from cleaning
// (`expected_numeric_cols`, `col_means`) and the missing markers that read as
// empty cells (`missing_markers`), so that its predictor fills a cell as the
// run did, whatever other rows a file holds. A model value that is not
// a finite number gives CandidateFailure; a missing model key gives KeyError.
Json predictor_vars(const PredictorArgs& a, const PyValue& model_info, const ColumnIndexes& idx);

// The system meter text between two lines of three double quotes, as the
// templates take it; they write the text escaped (the pydocstring filter).
std::string header_block(const std::string& system_meter_text);

// The predictor's source rendered from `vars`. A value the templates cannot
// write (not finite, or source text that is empty) gives CandidateFailure.
std::string predictor_source(const Json& vars, bool regression);

// Renders the predictor from `vars` and replaces `outputfile` with the text
// and one line end.
void write_predictor(const Json& vars, bool regression, const std::string& outputfile);

// The system meter document and text of a validated candidate.
struct GeneratedPredictor {
    Json system_meter = Json::object();
    std::string system_meter_text;
};

// Validation of the stub rendered from the context's first values: the
// document and the text, or nullopt when the system meter gave no JSON (no
// predictor file is written then).
using PredictorValidation = std::function<std::optional<GeneratedPredictor>(
    const Json& predictor_vars, const ColumnIndexes& idx, const PredictorArgs& a)>;

// The class labels in class index order: "0" to n_classes - 1 for "{}",
// otherwise the map literal's labels ordered by their index (ties keep the
// map's order). ValueError when the text is no map literal.
std::vector<std::string> confusion_matrix_labels(const std::string& classmap, int64_t n_classes);

// The system meter document of a tool's output: the JSON object from its first
// "{", completed with the class labels, the system type, the step's times and
// the ranking keyed by input position. nullopt when the output is empty, is
// the tool's error line, or (classification) has no `classes`.
std::optional<Json> system_meter_document(const std::string& output, const ColumnIndexes& idx,
                                          const PredictorArgs& a, double start_time, double end_time);

// Measures the stub rendered from `vars` with the system meter on the run's
// clean file, records the document in the session and renders its text. A
// tool output that is no document (see system_meter_document) is a warning
// naming it: nullopt, no predictor.
std::optional<GeneratedPredictor> validate_predictor(const Json& vars, const ColumnIndexes& idx,
                                                     const PredictorArgs& a);

// Generates one candidate's predictor from the model information that
// `get_model_info` returns (the backend's by default). With -novalidation the
// result is the empty document and "\n -novalidation"; otherwise `validate`
// measures it first (NotImplementedError when none is given).
GeneratedPredictor generate_predictor(const PredictorArgs& a, const PredictorValidation& validate = {},
                                      const std::function<std::string()>& get_model_info = {});

}  // namespace vgf::driver
