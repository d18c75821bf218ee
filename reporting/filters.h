// The report engine's template filters. Each filter has a C++ core here that
// takes its arguments as FilterArg values; register_filters enters thin
// wrappers of them, under their template names, into a Jinja2 environment.
//
// Failures follow the host's classes: the cores throw vgf exceptions
// (TypeError, ValueError, ...) or UndefinedError, and the wrappers raise the
// matching Python exception inside the render.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/errors.h"
#include "pycompat/pyrepr.h"

namespace pybind11 {
class handle;
class object;
}  // namespace pybind11

namespace vgf::reporting {

// A value handed to a filter: the template engine's undefined value, literal
// data (None, bool, int, float, str, list, tuple, dict), or any other object,
// known by its text form and type name only.
class FilterArg {
public:
    FilterArg() = default;  // None
    template <class T>
        requires(std::is_constructible_v<PyValue, T> &&
                 !std::is_same_v<std::remove_cvref_t<T>, FilterArg>)
    FilterArg(T&& value) : kind_(Kind::Value), value_(std::forward<T>(value)) {}

    static FilterArg undefined();
    static FilterArg object(std::string text, std::string type_name);

    bool is_undefined() const { return kind_ == Kind::Undefined; }
    bool is_object() const { return kind_ == Kind::Object; }
    // Literal data (not undefined, not another object).
    bool is_value() const { return kind_ == Kind::Value; }
    bool is_none() const { return is_value() && value_.is_none(); }
    bool is_str() const { return is_value() && value_.is_str(); }
    bool is_bool() const { return is_value() && value_.is_bool(); }
    // int or bool (the host's int includes bool).
    bool is_int() const { return is_value() && (value_.is_int() || value_.is_bool()); }
    bool is_float() const { return is_value() && value_.is_float(); }
    bool is_list() const { return is_value() && value_.is_list(); }
    bool is_tuple() const { return is_value() && value_.is_tuple(); }
    bool is_dict() const { return is_value() && value_.is_dict(); }

    // The literal value; None for undefined and other objects.
    const PyValue& value() const { return value_; }
    // The host's str(): "" for undefined.
    std::string text() const;
    // The host's type name: "Undefined", "NoneType", "int", ...
    std::string type_name() const;

private:
    enum class Kind { Value, Undefined, Object };
    Kind kind_ = Kind::Value;
    PyValue value_;
    std::string object_text_, object_type_;
};

// The template engine's failure for using an undefined value (looking a key up
// in it, arithmetic with it). `arg` is the position of the undefined argument,
// so the wrapper can let that very value raise its own error.
class UndefinedError : public PyError {
public:
    explicit UndefinedError(int arg, std::string message = "value is undefined",
                            std::source_location where = std::source_location::current())
        : PyError("UndefinedError", std::move(message), where), arg_(arg) {}
    int arg() const noexcept { return arg_; }

private:
    int arg_;
};

// ---- number formatting ----
// Guarded: a failure logs a warning and gives `width` hyphens.
std::string percent(const FilterArg& number, int width = 8, int precision = 2);
std::string percentChange(const FilterArg& number, int width = 8, int precision = 2);
std::string percent100(const FilterArg& number, int width = 8, int precision = 2);
std::string rightInt(const FilterArg& number, int width = 8);
std::string rightFloat(const FilterArg& number, int width = 8, int precision = 2);
// Unguarded: TypeError for None, sequences, maps and other objects.
std::string rightStr(const FilterArg& label, int width = 9);
// Unguarded: ValueError for zero and negative values, TypeError for non-numbers.
int64_t countDigits(const FilterArg& number);

// ---- classification statistics: a float, or the text "N/A" ----
// The names of the statistic filters: TPR, PPV, NPV, FPR, FNR, FDR, FOR, TS,
// F1, ACC and TNR.
const std::vector<std::string>& statistic_names();
// The statistic filter `name` applied to the confusion counts `stats`; KeyError
// for a name that is none of them.
PyValue statistic(std::string_view name, const FilterArg& stats);

// ---- time and duration ----
std::string formatTime(const FilterArg& timestamp,
                       const FilterArg& format_string = "%m/%d/%Y, %H:%M %Z");
std::string formatTimeNow(const FilterArg& format_string = "%m/%d/%Y %H:%M");
std::string formatDurationExact(const FilterArg& now, const FilterArg& then);
std::string secondsToDuration(const FilterArg& secs);
std::string formatDuration(const FilterArg& now, const FilterArg& then,
                           const FilterArg& format_string = "%H:%M");
bool isDurationSignificant(const FilterArg& now, const FilterArg& then);

// formatTimeNow reads the current run's clock (ReportingContext::clock).

// ---- column and class naming ----
// An entry of `names`, a fixed text, or idx_or_string itself.
FilterArg lookupName(const FilterArg& idx_or_string, const FilterArg& names);
// A list, or None.
PyValue extractLabelsFromMap(const FilterArg& mapp, const FilterArg& label_count);
PyValue get_algorithms(const FilterArg& algorithm_list);

// ---- model types and text ----
std::string decodeClassifier(const FilterArg& classifer_type);
std::string decodeRegressor(const FilterArg& regressor_type);
std::string detectUndefined(const FilterArg& variable);
std::string stripWord(const FilterArg& blurb, const FilterArg& strip_word);
// A file name or URL as shown in a report: the user name and password of a URL
// ("scheme://user:secret@host/...") are dropped. Any other value is its text;
// undefined gives "".
std::string hideCredentials(const FilterArg& location);
bool isHeaderless(const FilterArg& command);
std::string formatRecommendations(const FilterArg& blurbs, const FilterArg& prefix_string = "    ");

// ---- predictor source ----
// The host's literal (repr) of literal data. ValueError naming `what` when it
// holds a float that is not finite (no literal reads back as one), TypeError
// for other objects, UndefinedError for an undefined value.
std::string pyliteral(const FilterArg& value, const FilterArg& what = FilterArg());
// Source text written by the generation step, unchanged. ValueError naming
// `what` when it is empty or blank: the statement would have no value.
std::string pysource(const FilterArg& text, const FilterArg& what = FilterArg());
// The text as comment lines: a line that does not begin with "#" gets "# "
// before it; control characters and lone surrogates are written as escapes.
// Undefined and None give "".
std::string pycomment(const FilterArg& text);
// The text as a string statement: a line of three double quotes, the text with
// backslashes, double quotes, control characters (but line feed and tab) and
// lone surrogates escaped, and a closing line of three double quotes.
std::string pydocstring(const FilterArg& text);

// ---- templates folder ----
// The current run's templates folder (ReportingContext::template_dir), at
// first the one the build names.
std::string default_template_dir();
void set_template_dir(const std::string& dir);
const std::string& template_dir();
std::string getTemplateDir(const FilterArg& template_file);

// ---- the Jinja2 side (GIL held for all three) ----
// Enters all 41 filters into environment.filters under their names.
void register_filters(pybind11::object environment);
// Python value to filter argument: jinja2.Undefined (and subclasses) become
// undefined, literal data is copied, anything else is kept as an object.
FilterArg from_python(pybind11::handle value);
pybind11::object to_python(const PyValue& value);

}  // namespace vgf::reporting
