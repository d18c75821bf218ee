/*
 * Turns a built model and the run's column choices into the source of a Python predictor, and
 * measures that predictor before the final file is written. generate_predictor leads: the model
 * information text is parsed, the used columns are turned into positions, and both go into one
 * JSON object of variables that the templates render. With validation, a stub is written and run
 * through the system meter first, and the measured text goes into the header of the final program.
 * The same variables serve both renderings, with a few members changed in between. A model that
 * cannot be used ends in a CandidateFailure, while a failed measurement gives an empty result and
 * a warning.
 */
#include "driver/predictor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "backend/meter.h"
#include "cleaning/cleaning.h"
#include "driver/startup.h"
#include "driver/spinner.h"
#include "driver/text_helpers.h"
#include "frame/json_room.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/log.h"
#include "frame/out_of_memory.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

// The model information keys copied into the context, in the document's order.
constexpr const char* kModelKeys[] = {
    "model_cap",       "energy_thresholds", "leaf_labels",     "default_label",
    "list_of_cols_to_normalize",            "pcatrue",         "whiten",
    "start_label",     "n_boosters",        "w_h",             "b_h",
    "w_o",             "b_o",               "pca_mean",        "pca_components",
    "explained_variance",                   "column_mappings", "n_output_logits",
    "split_vals_dict", "split_feats_dict",  "yes_children_dict", "logits_dict",
    "lr_coef",         "lr_intercept",      "svm_coef",        "svm_intercept",
};

// The forest's dictionaries, kept in the state as one line of source each.
bool is_source_text_key(std::string_view key) {
    return key == "split_vals_dict" || key == "split_feats_dict" || key == "yes_children_dict" ||
           key == "logits_dict";
}

// Looks through nested lists, tuples and dicts for a NaN or an infinity. Python prints these as
// nan and inf, which are not literals, so they cannot stand in program source as they are. Values
// that are not floats pass.
bool all_finite(const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::Float: return std::isfinite(v.as_float());
        case PyValue::Kind::List:
        case PyValue::Kind::Tuple:
            return std::all_of(v.items().begin(), v.items().end(), all_finite);
        case PyValue::Kind::Dict:
            for (const auto& [key, value] : v.entries())
                if (!all_finite(key) || !all_finite(value)) return false;
            return true;
        default: return true;
    }
}

// Whether JSON carries the value unchanged to the templates: only dicts keyed
// by texts do.
bool json_faithful(const PyValue& v) {
    // The test reaches every depth: a list holding {0: 1} is not faithful, because a JSON object
    // would turn the key 0 into the text "0".
    if (v.is_list() || v.is_tuple())
        return std::all_of(v.items().begin(), v.items().end(), json_faithful);
    if (v.is_dict()) {
        for (const auto& [key, value] : v.entries())
            if (!key.is_str() || !json_faithful(value)) return false;
    }
    return true;
}

// A model value as the templates receive it: the value itself, or its literal
// text when JSON would change it (the templates write both the same way).
Json context_value(const PyValue& v) { return json_faithful(v) ? to_json(v) : Json(repr(v)); }

Json json_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// "x is not in list" as the host's list.index says it.
[[noreturn]] void not_in_list(const std::string& entry) {
    // repr adds the quotes, so a missing column x reads "'x' is not in list".
    throw ValueError(repr(PyValue(entry)) + " is not in list");
}

int64_t header_position(const std::vector<std::string>& ogheader, const std::string& entry) {
    // When a name occurs twice in the header, the first position is taken.
    const auto it = std::find(ogheader.begin(), ogheader.end(), entry);
    if (it == ogheader.end()) not_in_list(entry);
    return it - ogheader.begin();
}

// The header entry at a column number (negative numbers count from the end).
const std::string& entry_at(const std::vector<std::string>& ogheader, int64_t index) {
    const auto size = static_cast<int64_t>(ogheader.size());
    // With five entries, -1 becomes 4 and is accepted, while -6 becomes -1 and is refused by the
    // range test below.
    if (index < 0) index += size;
    if (index < 0 || index >= size) throw IndexError("list index out of range");
    return ogheader[static_cast<size_t>(index)];
}

// A forest dictionary as the builder writes it, "{0: np.array([...]), ...}",
// read as literal data: the array calls are taken off and the rest must be a
// literal dictionary of lists. ValueError otherwise.
PyValue read_forest_dict(std::string_view text) {
    // Copies the text without its array calls: "{0: np.array([1, 2])}" becomes "{0: [1, 2]}". Each
    // opening parenthesis is noted on a stack as belonging to such a call or not, so that the
    // matching closing one is dropped or kept with it.
    constexpr std::string_view call = "np.array(";
    std::string plain;
    std::vector<bool> closes_call;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i).starts_with(call)) {
            closes_call.push_back(true);
            // Leaves i on the call's opening parenthesis; the loop's own step then moves past it.
            i += call.size() - 1;
            continue;
        }
        const char c = text[i];
        if (c == '(') closes_call.push_back(false);
        if (c == ')') {
            // A closing parenthesis with nothing open is refused here, before the stack is read,
            // since back() on an empty vector is undefined.
            if (closes_call.empty()) throw ValueError("unbalanced parenthesis");
            const bool was_call = closes_call.back();
            closes_call.pop_back();
            if (was_call) continue;
        }
        plain += c;
    }
    // Other calls are still in the text at this point. literal_eval takes literals only, so the
    // model's text is read as data and not run as code.
    PyValue dict = literal_eval(plain);
    if (!dict.is_dict()) throw ValueError("not a dictionary");
    // Only the outer shape is checked, integer keys with lists as values; the lists may hold any
    // literal.
    for (const auto& [booster, nodes] : dict.entries())
        if (!booster.is_int() || !nodes.is_list()) throw ValueError("not a booster's node list");
    return dict;
}

// The forest dictionary written back as program source, each list an array.
std::string forest_dict_source(const PyValue& dict) {
    // The way back from read_forest_dict: {0: [1, 2]} gives "{0: np.array([1, 2])}". The source is
    // built from the parsed values, so nothing of the original text reaches the program unread. An
    // empty dictionary gives "{}".
    std::string out = "{";
    bool first = true;
    for (const auto& [booster, nodes] : dict.entries()) {
        if (!first) out += ", ";
        first = false;
        out += repr(booster) + ": np.array(" + repr(nodes) + ")";
    }
    return out + "}";
}

// The -cm text re-written as a literal of the program.
std::string mapping_literal(const std::string& args_classmapping) {
    if (args_classmapping == "{}") return args_classmapping;
    // JSON and Python spell some values differently, so the text is parsed and printed again:
    // {"yes": true} becomes {'yes': True}.
    return repr(from_json(pyjson::loads(args_classmapping)));
}

// A threshold classifier built on a training part with two labels gives a
// start label; a run of more classes reads a label per threshold instead.
void two_class_leaf_labels(Json& vars, int64_t n_classes) {
    // Fills leaf_labels with alternating 0 and 1, one for each threshold, beginning with the start
    // label's parity. It acts only when there are more than two classes.
    if (n_classes <= 2) return;
    // predictor_vars has set all three keys before it calls this, so the lookups add no members to
    // vars.
    const Json& thresholds = vars["energy_thresholds"];
    const Json& start = vars["start_label"];
    const Json& leaves = vars["leaf_labels"];
    if (!thresholds.is_array() || !start.is_number_integer()) return;
    // Labels that already match the thresholds one to one are kept.
    if (leaves.is_array() && leaves.size() == thresholds.size()) return;
    Json derived = Json::array();
    // Four thresholds with start label 1 give 1.0, 0.0, 1.0, 0.0.
    for (size_t k = 0; k < thresholds.size(); ++k)
        derived.push_back(static_cast<double>((static_cast<int64_t>(k) + start.get<int64_t>()) % 2));
    vars["leaf_labels"] = std::move(derived);
}

// The input-table positions of the used columns.
const std::vector<int64_t>& table_positions(const ColumnIndexes& idx, const std::string& target) {
    // With a target, importantidxs counts columns as if the target were removed, so the unshifted
    // list holds the table's positions. Without one nothing was shifted and the unshifted list is
    // empty.
    return target.empty() ? idx.importantidxs : idx.importantidxs_pre_shift;
}

// Each used column's kind and mean as cleaning decided them, and the markers
// it read as empty cells, for the regression predictor to apply to any file.
void cleaned_kinds(Json& vars, const PredictorArgs& a, const ColumnIndexes& idx) {
    const CleanedColumns& cleaned = a.cleaned_columns;
    Json numeric = Json::array(), means = Json::array();
    for (const int64_t position : table_positions(idx, a.target)) {
        // k is the column's place in cleaned.positions, and numeric and means are read at the same
        // place. A position that is not found gives k equal to the length of positions, which the
        // bounds test below turns into a failure when the lists are equally long.
        const auto k = static_cast<size_t>(std::find(cleaned.positions.begin(), cleaned.positions.end(), position) -
                                           cleaned.positions.begin());
        if (k >= cleaned.numeric.size() || k >= cleaned.means.size())
            throw CandidateFailure("Error: Cleaning kept no column at position " + std::to_string(position) +
                                   "; no predictor is written.");
        numeric.push_back(static_cast<bool>(cleaned.numeric[k]));
        means.push_back(cleaned.means[k]);
    }
    vars["expected_numeric_cols"] = std::move(numeric);
    vars["col_means"] = std::move(means);
    Json markers = Json::array();
    for (const std::string_view marker : cleaning::kMissingMarkers) markers.push_back(std::string(marker));
    vars["missing_markers"] = std::move(markers);
}

// Why a system meter run measured nothing, as a user reads it.
std::string system_meter_failure(const std::string& output) {
    // Picks the most useful reason available: a fixed sentence for blank output, then the error
    // text of a JSON answer, then whatever was printed. Output that is not JSON is expected here
    // and falls through to the last.
    const std::string printed = rstrip(output);
    if (printed.empty()) return "the system meter printed nothing";
    try {
        const std::string text = tool_error_text(tool_json(output));
        if (!text.empty()) return text;
    } catch (const JSONDecodeError&) {
    }
    return printed;
}

}  // namespace

// Translates the chosen columns, and the target if there is one, into column positions. Names are
// looked up in the header; in a headerless run they are numbers already. An unknown name throws
// ValueError, and a number outside the header throws IndexError.
ColumnIndexes column_index_lists(bool args_headerless, const Header& csv_header,
                                 const std::vector<std::string>& important_column_list,
                                 const std::string& target) {
    std::vector<std::string> ogheader;
    for (const auto& entry : csv_header) ogheader.push_back(str(entry));

    ColumnIndexes out;
    std::vector<int64_t> positions;
    // In a headerless run the column text is a number that selects a header entry, and that entry
    // is itself read as the column number.
    for (const auto& c : important_column_list)
        positions.push_back(args_headerless ? py_int(entry_at(ogheader, py_int(c)))
                                            : header_position(ogheader, c));
    // Later code relies on this order: the k-th position here belongs to the k-th used column,
    // which is how system_meter_document maps rankings back.
    std::sort(positions.begin(), positions.end());
    if (target.empty()) {
        out.importantidxs = std::move(positions);
        return out;
    }
    const int64_t target_idx = args_headerless ? py_int(target) : header_position(ogheader, target);
    out.target_idx = target_idx;
    // Columns to the right of the target move one place left once it is taken out. With the target
    // at 2, positions 0, 3, 4 become 0, 2, 3.
    for (int64_t x : positions) out.importantidxs.push_back(x > target_idx ? x - 1 : x);
    // Moved only now, because the loop above still reads the list.
    out.importantidxs_pre_shift = std::move(positions);
    return out;
}

bool preprocess_required(const std::string& args_ignorecolumns, int64_t args_attributerank,
                         const std::string& target, const std::string& args_ignorelabels) {
    // Ignored columns count only while the attribute rank is negative; a target or ignored labels
    // count regardless. Ignoring "id" with rank 3, no target and no ignored labels gives false.
    return (!args_ignorecolumns.empty() && args_attributerank < 0) || !target.empty() ||
           !args_ignorelabels.empty();
}

// Parses the model information and returns it only when it reports no error. A text that is not a
// map is a ValueError, memory exhaustion stays a MemoryError, and another reported error becomes a
// CandidateFailure.
PyValue read_model_info(const std::string& text) {
    PyValue info = literal_eval(text);
    if (!info.is_dict()) throw ValueError("the model information is not a map: " + repr(info));
    const PyValue* critical_error = info.find("critical_error");
    const PyValue* errors = info.find("errors");
    // An empty errors list is no failure, whereas the critical_error key counts as one whatever
    // its value.
    const bool has_errors = errors && (errors->is_list() || errors->is_tuple()) && errors->size() > 0;
    if (!critical_error && !has_errors) return info;
    // The tool that read the state ran out of memory: the run did.
    if (critical_error && critical_error->is_str() && critical_error->as_str() == "MemoryError")
        throw MemoryError("the model information ran out of memory");

    std::string error_type;
    // The first entry of errors is preferred when it is not blank; critical_error is the fallback.
    if (has_errors && !str((*errors)[0]).empty())
        error_type = str((*errors)[0]);
    else if (critical_error)
        error_type = str(*critical_error);
    throw CandidateFailure("An exception of type " + error_type + " occured.");
}

// Collects everything the templates read. The values set here suit the validation stub;
// generate_predictor changes the header members and the clean-file flag before the final program
// is written.
Json predictor_vars(const PredictorArgs& a, const PyValue& model_info, const ColumnIndexes& idx) {
    Json vars = Json::object();
    vars["header_str"] = "";
    vars["system_meter_str"] = "";
    vars["add_cleanfile_flag"] = true;
    // The quotes belong to the value, so that it reads as a Python string: DT is stored as 'DT'.
    // The target below is stored the same way, and an empty one becomes ''.
    vars["model_type"] = "'" + a.algorithm + "'";
    vars["trainfile"] = json_list(a.args_input);
    // A remapping that holds entries takes precedence over the mapping given as text.
    if (a.remapping.is_object() && !a.remapping.empty())
        vars["mapping"] = a.remapping;
    else
        vars["mapping"] = mapping_literal(a.args_classmapping);
    vars["ignore_labels"] = json_list(a.ignorelabels);
    vars["ignore_cols"] = json_list(a.igncol);
    vars["ignore_idxs"] = json_list(a.igncol);
    vars["target"] = "'" + a.target + "'";
    vars["target_column"] = a.target_column;
    vars["important_idxs"] = idx.importantidxs;
    vars["n_attrs"] = a.n_attrs;
    // Counts ignored and used columns together: two ignored and five used give 7.
    vars["expected_feature_cols"] = static_cast<int64_t>(a.igncol.size() + idx.importantidxs.size());
    vars["n_classes"] = a.n_classes;
    vars["preprocess_required"] =
        preprocess_required(a.args_ignorecolumns, a.args_attributerank, a.target, a.args_ignorelabels);
    // The predictor refuses the numbers its run refuses.
    vars["largest_value"] = cleaning::kLargestValue;

    for (const char* key : kModelKeys) {
        PyValue value = model_info[key];
        // Only a filled text needs parsing; an empty one or a value of another kind goes on
        // unchanged.
        if (is_source_text_key(key) && value.is_str() && !value.as_str().empty()) {
            try {
                value = read_forest_dict(value.as_str());
            } catch (const ValueError&) {
                throw CandidateFailure("Error: The " + a.algorithm + " model's " + key +
                                       " is not literal data; no predictor is written.");
            }
        }
        // Tested after the forest text is parsed, because all_finite lets any text pass and would
        // miss the numbers inside it.
        if (!all_finite(value))
            throw CandidateFailure("Error: The " + a.algorithm + " model holds a value that is not a finite number (" +
                                   key + "); no predictor is written.");
        // Parsed forest dictionaries go out as program source with array calls; the other values
        // go through context_value.
        vars[key] = is_source_text_key(key) && value.is_dict() ? Json(forest_dict_source(value)) : context_value(value);
    }
    // Has to follow the loop, which sets the thresholds, the start label and the leaf labels it
    // reads.
    if (a.algorithm == "DT") two_class_leaf_labels(vars, a.n_classes);
    if (a.regression) cleaned_kinds(vars, a, idx);
    return vars;
}

std::string header_block(const std::string& system_meter_text) {
    // Wraps the measurement in triple quotes, so the program carries it as a string and not as
    // code.
    return "\"\"\"\n" + system_meter_text + "\n\"\"\"";
}

std::string predictor_source(const Json& vars, bool regression) {
    // A ValueError raised while rendering becomes a CandidateFailure with the same message.
    try {
        return Reporting().print_predictor_template(vars, regression);
    } catch (const ValueError& e) {
        throw CandidateFailure("Error: " + e.message() + ".");
    }
}

void write_predictor(const Json& vars, bool regression, const std::string& outputfile) {
    // The source is rendered completely before the replacement starts, so a template failure
    // leaves an existing file as it was.
    replace_file_contents(outputfile, predictor_source(vars, regression) + "\n");
}

// Gives the class labels in the order of their indexes: {'no': 1, 'yes': 0} gives "yes", "no". For
// the map "{}" the labels are the numbers themselves, so three classes give "0", "1", "2".
std::vector<std::string> confusion_matrix_labels(const std::string& classmap, int64_t n_classes) {
    std::vector<std::string> labels;
    if (classmap == "{}") {
        for (int64_t i = 0; i < n_classes; ++i) labels.push_back(std::to_string(i));
        return labels;
    }
    const PyValue map = literal_eval(classmap);
    if (!map.is_dict()) throw ValueError("the class map is not a map literal: " + classmap);
    std::vector<std::pair<PyValue, std::string>> by_index;
    for (const auto& [label, index] : map.entries()) by_index.emplace_back(index, str(label));
    // Integers and floats are compared as doubles, so a map may mix them; an index of another type
    // throws TypeError.
    auto number = [](const PyValue& v) {
        if (v.is_float()) return v.as_float();
        if (!v.is_int()) throw TypeError("a class index is not a number: " + repr(v));
        return static_cast<double>(v.as_int());
    };
    // A stable sort keeps labels that share an index in the map's own order.
    std::stable_sort(by_index.begin(), by_index.end(),
                     [&](const auto& x, const auto& y) { return number(x.first) < number(y.first); });
    for (auto& entry : by_index) labels.push_back(std::move(entry.second));
    return labels;
}

// Returns the meter's JSON answer with labels, times and table positions added, or nothing when
// there is no measurement to use. Output that is not JSON is left to the caller as a
// JSONDecodeError.
std::optional<Json> system_meter_document(const std::string& output, const ColumnIndexes& idx,
                                          const PredictorArgs& a, double start_time, double end_time) {
    // A meter that printed nothing or its error line measured nothing.
    if (output.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    Json doc = tool_json(output);
    if (doc.contains("error_type")) return std::nullopt;
    reserve_members(doc, 8);  // the members added below copy none held
    if (!a.regression) {
        doc["confusion_matrix_labels"] = confusion_matrix_labels(a.classmap, a.n_classes);
        if (!doc.contains("classes")) return std::nullopt;
        // The wording depends on the run's class count, but the number shown is the meter's own: a
        // "classes" value of 3 gives "3-way classifier".
        doc["system_type"] =
            a.n_classes == 2 ? std::string("Binary classifier") : pyjson::dumps(doc["classes"]) + "-way classifier";
    }
    doc["start_time"] = start_time;
    doc["end_time"] = end_time;
    const auto ranking = doc.find("attribute_ranking");
    if (ranking != doc.end() && ranking->is_object() && !ranking->empty()) {
        const std::vector<int64_t>& positions = table_positions(idx, a.target);
        // The meter numbers the used columns from 0, and the report needs positions in the input
        // table: with used positions 0, 3, 4 the key "1" becomes "3". A new object is filled
        // because old and new keys can overlap.
        Json rekeyed = Json::object();
        for (const auto& [key, value] : ranking->items()) {
            const int64_t k = py_int(key);
            if (k < 0 || k >= static_cast<int64_t>(positions.size())) throw IndexError("list index out of range");
            rekeyed[std::to_string(positions[static_cast<size_t>(k)])] = value;
        }
        *ranking = std::move(rekeyed);
    }
    return doc;
}

// Writes the stub, runs it over the clean file and records the measurement in the session. An
// unusable measurement gives a warning and an empty result, with an empty object stored under this
// algorithm's key.
std::optional<GeneratedPredictor> validate_predictor(const Json& vars, const ColumnIndexes& idx,
                                                     const PredictorArgs& a) {
    replace_file_contents(a.stub, predictor_source(vars, a.regression) + "\n");
    const std::string key = "system_meter_" + a.algorithm;
    // Declared outside the block below, so that both outlive the spinner and a failure is reported
    // after it has ended.
    std::optional<Json> doc;
    std::string failure;
    {
        Spinner step("Validating " + a.algorithm + " predictor...");
        // The stub goes beside the clean file and is named as the program text,
        // so the three validation runs share one interpreter.
        Meter::upload(a.stub);
        const std::string output =
            Meter::systemmeter(a.stub, std::nullopt, cleanfile(), true, a.args_optimize, false,
                               std::filesystem::path(a.stub).filename().string(), a.regression);
        // Time is counted from the spinner's start, so the upload is part of the measured span.
        const double start = std::chrono::duration<double>(step.start_time().time_since_epoch()).count();
        const double end = clock_seconds();
        try {
            doc = system_meter_document(output, idx, a, start, end);
            if (!doc) failure = key + " failed: " + system_meter_failure(output);
        } catch (const JSONDecodeError& e) {
            // A document cut short once memory ran out is memory running out.
            out_of_memory::rethrow_if_memory();
            logger().warning("system_meter returned _NOT_ json " + output);
            log::session(key, Json::object());
            log::warning(key + " returned _NOT_ json", &e);
            return std::nullopt;
        }
    }
    if (!doc) {
        log::session(key, Json::object());
        log::warning(failure);
        return std::nullopt;
    }
    log::session(key, *doc);
    // Stored before render_system_meter() is called, which is given no argument, and before doc is
    // moved into the result.
    log::session("system_meter", *doc, true);
    log::session("algorithm", a.algorithm, true);
    return GeneratedPredictor{std::move(*doc), Reporting().render_system_meter()};
}

// Writes the final predictor once the model has been compiled and, unless validation is turned
// off, measured. An empty result from validation returns early and leaves the output file
// unwritten.
GeneratedPredictor generate_predictor(const PredictorArgs& a, const PredictorValidation& validate,
                                      const std::function<std::string()>& get_model_info) {
    ColumnIndexes idx;
    Json vars;
    {
        Spinner step("Compiling " + a.algorithm + " predictor...");
        // The caller's source of model information is used when one is given; otherwise the meter
        // is asked.
        const PyValue info = read_model_info(get_model_info ? get_model_info() : Meter::get_model_info());
        idx = column_index_lists(a.args_headerless, a.csv_header, a.important_column_list, a.target);
        vars = predictor_vars(a, info, idx);
    }
    if (a.args_novalidation) {
        // Without a stub run, the variables go directly to their final form, and the returned
        // document is empty.
        vars["add_cleanfile_flag"] = false;
        vars["header_str"] = get_header(a.starttime, a.sysargs);
        write_predictor(vars, a.regression, a.outputfile);
        return {Json::object(), "\n -novalidation"};
    }
    // Checked after the branch above, so a run without validation needs no validator. Calling an
    // empty std::function would throw bad_function_call instead of this clearer error.
    if (!validate) throw NotImplementedError("predictor validation is not available");
    std::optional<GeneratedPredictor> validated = validate(vars, idx, a);
    if (!validated) return {};
    // These members are changed only now, because the stub had to be rendered with the flag on and
    // both header texts blank.
    vars["add_cleanfile_flag"] = false;
    vars["system_meter_str"] = header_block(validated->system_meter_text);
    vars["header_str"] = get_header(a.starttime, a.sysargs);
    write_predictor(vars, a.regression, a.outputfile);
    // Returning *validated on its own would copy the document, so it is moved out of the optional.
    return std::move(*validated);
}

}  // namespace vgf::driver
