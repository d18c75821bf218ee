// The experiment state that every engine tool of a working folder loads and
// saves: fields by name with the kinds the tools stored, kept in model.stx.
// getModel, addSystemMeterOutput, getAttributes and addSelectAttributes are
// kept though no tool calls them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pycompat/pyrepr.h"
#include "frame/table.h"
#include "frame/tool.h"

namespace vgf::stxstate {

// Model type codes (field `modeltype`).
inline constexpr int PTMODEL = 1;   // network
inline constexpr int ECMODEL = 2;   // energy-threshold classifier
inline constexpr int XGBMODEL = 3;  // forest of boosted trees
inline constexpr int SVMMODEL = 4;  // linear SVM
inline constexpr int LRMODEL = 5;   // ridge linear regression
inline constexpr int PRMODEL = 6;

// Predictor library files (nothing ships them).
inline constexpr const char* TEMPLATEDIR = "templates";
inline constexpr const char* NNSTDLIB = "NN_stdlib.pyt";
inline constexpr const char* XGBSTDLIB = "XGB_stdlib.pyt";
inline constexpr const char* XGBTURBO = "XGB_turbo.pyt";
inline constexpr const char* ECNUMPY = "EC_numpy.pyt";
inline constexpr const char* NNNUMPY = "NN_numpy.pyt";

// The state file of the folder that holds `path`: that folder and "model.stx"
// ("model.stx" in the current folder when the path names no folder).
std::string state_file_for(const std::string& path, const std::string& name = "model.stx");

// A fitted principal component projection, as the state records it.
struct PcaFit {
    Vector mean;                 // per input column
    Table components;            // one row per component
    int64_t n_components = 0;
    bool whiten = false;
    Vector explained_variance;   // per component
};

// Codes of the column's values by their place among the values `mappings`
// holds (a dict from value to code): a held value keeps its code; one between
// two held values takes the code between theirs, by linear interpolation; one
// below the smallest or above the largest (or NaN) takes the code of that end.
// The mapping is not changed, so each value's code is its own.
std::vector<double> column_norm(const std::vector<double>& column, const PyValue& mappings);

// The whole text of TEMPLATEDIR/filename, relative to the current folder.
std::string insertModule(const std::string& filename);

class STXModel {
public:
    explicit STXModel(const std::string& filename);

    // Fields by name; AttributeError for a name the state does not have.
    const PyValue& operator[](std::string_view name) const;
    PyValue& operator[](std::string_view name);
    bool has(std::string_view name) const;
    // Sets a field, adding it after the others when it is new.
    void set(std::string_view name, PyValue value);
    const std::vector<std::pair<std::string, PyValue>>& fields() const { return fields_; }
    std::string filename() const { return (*this)["filename"].as_str(); }

    void save() const;
    void load();

    void set_split(PyValue train, PyValue test);
    void setModel(PyValue model, PyValue modeltype);
    // Kept with the state's interface though no tool calls them.
    const PyValue& getModel() const { return (*this)["model"]; }
    void addSystemMeterOutput(PyValue stringy) { set("systemmeter", std::move(stringy)); }
    PyValue getAttributes() const { return PyValue::list(); }
    void addSelectAttributes(const PyValue&) {}
    std::string str() const { return ""; }

    // Column mappings and principal components.
    void NormalizedColumns(PyValue list_of_cols_to_normalize, PyValue mappings);
    Table& Normalize(Table& data_arr);
    void addPCA(const PcaFit& fit);
    // The recorded projection (its properties as a dict), or the integer 0.
    PyValue getPCA() const;

    // The 28-entry model information document.
    PyValue get_model_info() const;
    // Predictor conversion: prints the model information document.
    void toPythonPredictor(bool turbo, ToolIO& io) const;

private:
    std::vector<std::pair<std::string, PyValue>> fields_;
};

// The state's stored form of a value, keeping every kind apart (tuples and dicts
// with keys other than text have their own tagged forms).
nlohmann::ordered_json encode_value(const PyValue& v);
PyValue decode_value(const nlohmann::ordered_json& j);

}  // namespace vgf::stxstate
