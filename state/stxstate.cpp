/*
 * Keeps the state of an experiment as an ordered list of named dynamic values and stores it as a
 * JSON document. The constructor gives the fields their defaults, tools change them through set()
 * and the methods built on it, save() writes them through encode_value(), and load() brings a
 * fixed list of them back through decode_value(). Normalize() applies the column mappings that
 * NormalizedColumns() recorded, using column_norm() for each column. addPCA() records a projection
 * for getPCA() and for get_model_info(), which gathers the fields a predictor needs.
 */
#include "state/stxstate.h"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"

namespace vgf::stxstate {

namespace {

using Json = nlohmann::ordered_json;

// Written by save() and compared by load(), so changing this text would make load() refuse the
// state files already stored.
constexpr const char* kClassName = "stxstate.STXModel";

// The fields a load copies from the stored state, in copy order.
constexpr const char* kLoadedFields[] = {
    "datafiles", "templates", "pcatrue", "sklearn_obj", "modeltype", "model", "systemmeter",
    "list_of_cols_to_normalize", "pca_mean", "components", "whiten", "explained_variance",
    "mappings", "n_components", "accuracy", "n_classes", "target_acc", "numthresholds",
    "attribute_rank", "train_perc", "test_perc", "measurement_dict", "system_meter_dict",
    "train_capacity_result", "MEC", "capacity_utilized", "RF_importance_ranking", "xgb_str",
    "xgb_version", "val_accuracy", "default_label", "energy_thresholds", "leaf_labels",
    "start_label", "n_boosters", "w_h", "b_h", "w_o", "b_o", "n_output_logits",
    "split_vals_dict", "split_feats_dict", "yes_children_dict", "logits_dict", "lr_coef",
    "lr_intercept", "svm_coef", "svm_intercept", "svm_importance_ranking", "errors"};

// Model information keys and the fields they read.
constexpr std::pair<const char*, const char*> kModelInfo[] = {
    {"model_cap", "MEC"},
    {"energy_thresholds", "energy_thresholds"},
    {"leaf_labels", "leaf_labels"},
    {"default_label", "default_label"},
    {"list_of_cols_to_normalize", "list_of_cols_to_normalize"},
    {"pcatrue", "pcatrue"},
    {"whiten", "whiten"},
    {"start_label", "start_label"},
    {"n_boosters", "n_boosters"},
    {"w_h", "w_h"},
    {"b_h", "b_h"},
    {"w_o", "w_o"},
    {"b_o", "b_o"},
    {"pca_mean", "pca_mean"},
    {"pca_components", "components"},
    {"explained_variance", "explained_variance"},
    {"column_mappings", "mappings"},
    {"n_output_logits", "n_output_logits"},
    {"split_vals_dict", "split_vals_dict"},
    {"split_feats_dict", "split_feats_dict"},
    {"yes_children_dict", "yes_children_dict"},
    {"logits_dict", "logits_dict"},
    {"lr_coef", "lr_coef"},
    {"lr_intercept", "lr_intercept"},
    {"svm_coef", "svm_coef"},
    {"svm_intercept", "svm_intercept"},
    {"svm_ranking", "svm_importance_ranking"},
    {"errors", "errors"},
};

logging::Logger& log() { return logging::root(); }

PyValue to_list(const Vector& v) {
    PyValue out = PyValue::list();
    for (double x : v) out.append(x);
    return out;
}

// One inner list per row: a 2 x 3 table gives two lists of three numbers.
PyValue to_list(const Table& t) {
    PyValue out = PyValue::list();
    for (Eigen::Index r = 0; r < t.rows(); ++r) out.append(to_list(Vector(t.row(r).transpose())));
    return out;
}

// Uses Python's wording for a missing attribute. Being noreturn, it can end the lookup functions
// without a return value after it.
[[noreturn]] void no_attribute(std::string_view name) {
    throw AttributeError("'STXModel' object has no attribute '" + std::string(name) + "'");
}


}  // namespace

std::string state_file_for(const std::string& path, const std::string& name) {
    // "runs/a.csv" gives "runs/model.stx" and "a.csv" gives "model.stx". For "/a.csv" the slash is
    // at position 0 and is itself the folder, so it is kept and no second one is added:
    // "/model.stx".
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return name;
    return path.substr(0, slash == 0 ? 1 : slash) + (slash == 0 ? "" : "/") + name;
}

std::vector<double> column_norm(const std::vector<double>& column, const PyValue& mappings) {
    // The held values in ascending order, each with its code.
    std::vector<std::pair<double, double>> points;
    points.reserve(mappings.size());
    for (const auto& [value, code] : mappings.entries()) points.emplace_back(value.to_double(), code.to_double());
    // The binary search below needs ascending values. The sort is stable, so values that compare
    // equal keep the order the mapping gave them.
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> codes;
    codes.reserve(column.size());
    for (double x : column) {
        // Tested inside the loop so that an empty column with an empty mapping still gives an
        // empty result; the error is raised only when there is a value to place.
        if (points.empty()) throw ValueError("max() arg is an empty sequence");
        // The last held value not above x (NaN sorts past every value).
        const auto above = std::upper_bound(points.begin(), points.end(), x,
                                            [](double v, const auto& p) { return v < p.first; });
        // x lies below every held value, so it takes the code of the smallest.
        if (above == points.begin()) {
            codes.push_back(points.front().second);
            continue;
        }
        const auto& lo = *(above - 1);
        // Either no held value is above x, which covers the largest value, anything beyond it and
        // NaN, or x is itself a held value and keeps its exact code without arithmetic.
        if (above == points.end() || x == lo.first) {
            codes.push_back(lo.second);
            continue;
        }
        const auto& hi = *above;
        // Here lo.first < x < hi.first, so the divisor is not zero. With 10 coded 0 and 20 coded
        // 4, x = 15 gives t = 0.5 and the code 2.
        const double t = (x - lo.first) / (hi.first - lo.first);
        codes.push_back(lo.second + (hi.second - lo.second) * t);
    }
    return codes;
}

std::string insertModule(const std::string& filename) {
    return read_file_contents(std::string(TEMPLATEDIR) + "/" + filename);
}

// ---- stored form ----

Json encode_value(const PyValue& v) {
    // Each kind gets a form that decode_value() can tell from the others; a new kind needs a case
    // in both functions.
    switch (v.kind()) {
        case PyValue::Kind::None: return nullptr;
        case PyValue::Kind::Bool: return v.as_bool();
        case PyValue::Kind::Int: return v.as_int();
        case PyValue::Kind::Float: return v.as_float();
        case PyValue::Kind::Str: return v.as_str();
        case PyValue::Kind::List: {
            Json out = Json::array();
            for (const auto& item : v.items()) out.push_back(encode_value(item));
            return out;
        }
        // A JSON array already stands for a list, so a tuple is wrapped under a tag: (1, 2)
        // becomes {"__tuple__": [1, 2]}.
        case PyValue::Kind::Tuple: {
            Json items = Json::array();
            for (const auto& item : v.items()) items.push_back(encode_value(item));
            return Json{{"__tuple__", std::move(items)}};
        }
        case PyValue::Kind::Dict: {
            // A dict can be a plain JSON object only when its keys are all text and none is a tag
            // name. A real key "__tuple__" stored plainly could be read back as a tuple, so such a
            // dict takes the pairs form too.
            bool plain = true;
            for (const auto& [k, item] : v.entries())
                if (!k.is_str() || k.as_str() == "__tuple__" || k.as_str() == "__pairs__") plain = false;
            if (plain) {
                Json out = Json::object();
                for (const auto& [k, item] : v.entries()) out[k.as_str()] = encode_value(item);
                return out;
            }
            // Keys of other kinds would lose their kind as JSON object keys, so {1: "a"} is stored
            // as {"__pairs__": [[1, "a"]]}.
            Json pairs = Json::array();
            for (const auto& [k, item] : v.entries())
                pairs.push_back(Json::array({encode_value(k), encode_value(item)}));
            return Json{{"__pairs__", std::move(pairs)}};
        }
    }
    return nullptr;
}

// The inverse of encode_value(), choosing the kind from the JSON type and, for objects, from the
// two tags.
PyValue decode_value(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return nullptr;
        case Json::value_t::boolean: return j.get<bool>();
        case Json::value_t::number_integer: return j.get<int64_t>();
        // nlohmann holds the non-negative integers it parses as unsigned and the negative ones as
        // signed, so whole numbers need both cases.
        case Json::value_t::number_unsigned: return j.get<uint64_t>();
        case Json::value_t::number_float: return j.get<double>();
        case Json::value_t::string: return j.get<std::string>();
        case Json::value_t::array: {
            PyValue out = PyValue::list();
            for (const auto& item : j) out.append(decode_value(item));
            return out;
        }
        case Json::value_t::object: {
            // A tag counts only as the sole key. encode_value() never writes a tag beside other
            // keys, so an object with more keys is an ordinary dict.
            if (j.size() == 1 && j.contains("__tuple__")) {
                PyValue::Items items;
                for (const auto& item : j["__tuple__"]) items.push_back(decode_value(item));
                return PyValue::tuple(std::move(items));
            }
            PyValue out = PyValue::dict();
            if (j.size() == 1 && j.contains("__pairs__")) {
                for (const auto& pair : j["__pairs__"]) {
                    // Checked before indexing, since nlohmann does not check the bounds of a const
                    // array access.
                    if (!pair.is_array() || pair.size() != 2)
                        throw ValueError("malformed mapping in experiment state");
                    out.set(decode_value(pair[0]), decode_value(pair[1]));
                }
                return out;
            }
            for (auto it = j.begin(); it != j.end(); ++it) out.set(it.key(), decode_value(it.value()));
            return out;
        }
        default: throw ValueError("unsupported value in experiment state");
    }
}

// ---- STXModel ----

STXModel::STXModel(const std::string& filename) {
    PyValue none;
    auto empty_list = [] { return PyValue::list(); };
    // The order here is the order save() writes, with fields added later at the end. An unset
    // field may be "", None, an empty list or a number, and the kind matters: it shows in the
    // printed model information and in type checks such as the one in Normalize().
    fields_ = {
        {"logits_dict", ""},
        {"default_label", ""},
        {"split_feats_dict", ""},
        {"split_vals_dict", ""},
        {"yes_children_dict", ""},
        {"n_output_logits", ""},
        {"n_boosters", ""},
        {"w_h", empty_list()},
        {"b_h", empty_list()},
        {"w_o", empty_list()},
        {"b_o", empty_list()},
        {"start_label", ""},
        {"leaf_labels", ""},
        {"energy_thresholds", ""},
        {"filename", filename},
        {"datafiles", empty_list()},
        {"templates", empty_list()},
        {"pcatrue", false},
        {"sklearn_obj", none},
        {"modeltype", none},
        {"model", none},
        {"systemmeter", ""},
        {"list_of_cols_to_normalize", empty_list()},
        {"pca_mean", empty_list()},
        {"components", empty_list()},
        {"whiten", ""},
        {"explained_variance", empty_list()},
        {"mappings", ""},
        {"n_components", none},
        {"accuracy", 0},
        {"n_classes", 2},
        {"train_perc", 1.0},
        {"test_perc", 1.0},
        {"target_acc", 1.0},
        {"numthresholds", 0},
        {"attribute_rank", none},
        {"measurement_dict", none},
        {"system_meter_dict", none},
        {"train_capacity_result", none},
        {"MEC", ""},
        {"capacity_utilized", none},
        {"RF_importance_ranking", none},
        {"mem", none},
        {"xgb_str", none},
        {"val_accuracy", 0},
        {"xgb_version", none},
        {"lr_coef", none},
        {"lr_intercept", none},
        {"svm_coef", none},
        {"svm_intercept", none},
        {"svm_importance_ranking", none},
        {"errors", empty_list()},
    };
    // Every construction restarts the generator that np_random() returns, so the point at which a
    // tool builds its state affects the random numbers it draws afterwards.
    np_random().seed(0);
}

const PyValue& STXModel::operator[](std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (n == name) return v;
    no_attribute(name);
}

// The reference points into fields_. A set() that adds a new field may move the vector's storage,
// so the reference must not be kept across one.
PyValue& STXModel::operator[](std::string_view name) {
    for (auto& [n, v] : fields_)
        if (n == name) return v;
    no_attribute(name);
}

bool STXModel::has(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (n == name) return true;
    return false;
}

// An existing field is changed in place and keeps its position, and so its place in the saved
// file.
void STXModel::set(std::string_view name, PyValue value) {
    for (auto& [n, v] : fields_)
        if (n == name) {
            v = std::move(value);
            return;
        }
    fields_.emplace_back(std::string(name), std::move(value));
}

void STXModel::save() const {
    const std::string path = filename();
    log().info("Saving STXState with filename: " + path);
    Json doc = Json::object();
    doc["class"] = kClassName;
    Json fields = Json::object();
    // Writes every field, including "filename", "mem" and any that tools added, although load()
    // copies back only those in kLoadedFields.
    for (const auto& [name, value] : fields_) fields[name] = encode_value(value);
    doc["fields"] = std::move(fields);
    // The whole text is made before the file is touched, and it replaces the
    // old file only once written in full.
    replace_file_contents(path, pyjson::dumps(doc));
}

// Needs "filename" to be set, which the constructor does. That field is not among those loaded, so
// the state goes on saving to the path it was given even if the file was written under another
// name.
void STXModel::load() {
    const std::string path = filename();
    log().info("Loading STXState with filename: " + path);
    Json doc = pyjson::loads(read_file_contents(path));
    // The order matters: value() throws nlohmann's own error on anything but an object, so the
    // type is tested first, and "fields" is looked up only once it is known to exist.
    if (!doc.is_object() || doc.value("class", Json()) != kClassName || !doc.contains("fields") ||
        !doc["fields"].is_object())
        throw ValueError(path + " does not hold an experiment state");
    const Json& stored = doc["fields"];
    // Fields are replaced one by one in list order, so when a stored field is missing, those
    // before it already hold their loaded values. Stored fields outside the list are ignored.
    for (const char* name : kLoadedFields) {
        auto it = stored.find(name);
        if (it == stored.end()) no_attribute(name);
        set(name, decode_value(*it));
    }
}

void STXModel::set_split(PyValue train, PyValue test) {
    set("train_perc", std::move(train));
    set("test_perc", std::move(test));
}

void STXModel::setModel(PyValue model, PyValue modeltype) {
    set("model", std::move(model));
    set("modeltype", std::move(modeltype));
}

void STXModel::NormalizedColumns(PyValue list_of_cols_to_normalize, PyValue mappings) {
    set("list_of_cols_to_normalize", std::move(list_of_cols_to_normalize));
    set("mappings", std::move(mappings));
}

// Works in place and returns the same table, so the caller's data are changed.
Table& STXModel::Normalize(Table& data_arr) {
    const PyValue& cols = (*this)["list_of_cols_to_normalize"];
    // Must come before the type check: in a fresh state "mappings" is "" and not a list, and a
    // state without normalized columns has to pass through unchanged.
    if (cols.size() == 0) return data_arr;
    const PyValue& mappings = (*this)["mappings"];
    if (!cols.is_list() || !mappings.is_list()) throw TypeError("column mappings are not lists");
    // Pairs are taken up to the shorter list, as Python's zip does; entries left over in the
    // longer one are ignored.
    size_t pairs = std::min(cols.size(), mappings.size());
    for (size_t k = 0; k < pairs; ++k) {
        int64_t i = cols[k].as_int();
        if (i < -data_arr.cols() || i >= data_arr.cols())
            throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 1 with size " +
                             std::to_string(data_arr.cols()));
        // Negative indexes count from the end, as in numpy. With 4 columns, -1 becomes 3 and -4
        // becomes 0, while -5 and 4 were refused above.
        if (i < 0) i += data_arr.cols();
        // The column is copied out and written back whole. An index listed twice is therefore
        // mapped twice, the second time from the codes of the first.
        std::vector<double> column(static_cast<size_t>(data_arr.rows()));
        for (Eigen::Index r = 0; r < data_arr.rows(); ++r) column[static_cast<size_t>(r)] = data_arr(r, i);
        std::vector<double> codes = column_norm(column, mappings[k]);
        for (Eigen::Index r = 0; r < data_arr.rows(); ++r) data_arr(r, i) = codes[static_cast<size_t>(r)];
    }
    return data_arr;
}

// Records the projection twice: as one dict in "sklearn_obj", which getPCA() returns, and as
// separate fields, which get_model_info() reads. A change to one form must be made to the other as
// well.
void STXModel::addPCA(const PcaFit& fit) {
    set("pcatrue", true);
    set("sklearn_obj", PyValue::dict({{"mean_", to_list(fit.mean)},
                                      {"components_", to_list(fit.components)},
                                      {"n_components_", fit.n_components},
                                      {"whiten", fit.whiten},
                                      {"explained_variance_", to_list(fit.explained_variance)}}));
    set("pca_mean", to_list(fit.mean));
    set("components", to_list(fit.components));
    set("n_components", fit.n_components);
    log().info("Adding PCA with " + std::to_string(fit.n_components) + " components to stxstate " +
               filename());
    set("whiten", fit.whiten);
    set("explained_variance", to_list(fit.explained_variance));
}

PyValue STXModel::getPCA() const {
    const PyValue& on = (*this)["pcatrue"];
    // The flag may be a bool or a number; a nonzero number counts as set, and any other kind, such
    // as text or None, as not set.
    bool recorded = on.is_bool() ? on.as_bool() : (on.is_number() && on.to_double() != 0);
    return recorded ? (*this)["sklearn_obj"] : PyValue(0);
}

PyValue STXModel::get_model_info() const {
    PyValue doc = PyValue::dict();
    // Some keys differ from the field they read: "model_cap" takes "MEC" and "pca_components"
    // takes "components". A field the state lacks would raise AttributeError, but the constructor
    // creates all those in the table.
    for (auto [key, field] : kModelInfo) doc.set(key, (*this)[field]);
    return doc;
}

void STXModel::toPythonPredictor(bool, ToolIO& io) const {
    // Prints the document in Python's repr form followed by a newline; the bool argument has no
    // effect.
    io.out << repr(get_model_info()) << '\n';
}

}  // namespace vgf::stxstate
