// Literal data of the host language (None, bool, int, float, str, list, tuple,
// dict) with its printed forms repr()/str(), a safe literal reader and the
// conversions to and from JSON values.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vgf {

class PyValue {
public:
    enum class Kind { None, Bool, Int, Float, Str, List, Tuple, Dict };
    using Items = std::vector<PyValue>;
    using Entry = std::pair<PyValue, PyValue>;
    using Entries = std::vector<Entry>;

    PyValue() = default;  // None
    PyValue(std::nullptr_t) {}
    PyValue(bool b) : kind_(Kind::Bool), data_(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
                 !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                 !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
    PyValue(T i) : kind_(Kind::Int), data_(checked_int(i)) {}
    PyValue(double f) : kind_(Kind::Float), data_(f) {}
    PyValue(const char* s) : kind_(Kind::Str), data_(std::string(s)) {}
    PyValue(std::string s) : kind_(Kind::Str), data_(std::move(s)) {}
    PyValue(std::string_view s) : kind_(Kind::Str), data_(std::string(s)) {}

    static PyValue list(Items items = {});
    static PyValue list(std::initializer_list<PyValue> items) { return list(Items(items)); }
    static PyValue tuple(Items items = {});
    static PyValue tuple(std::initializer_list<PyValue> items) { return tuple(Items(items)); }
    // Later entries replace earlier ones with an equal key, in the first one's place.
    static PyValue dict(Entries entries = {});
    static PyValue dict(std::initializer_list<Entry> entries) { return dict(Entries(entries)); }

    Kind kind() const { return kind_; }
    // The host's type name: "NoneType", "bool", "int", "float", "str", "list", "tuple", "dict".
    const char* type_name() const;
    bool is_none() const { return kind_ == Kind::None; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_int() const { return kind_ == Kind::Int; }
    bool is_float() const { return kind_ == Kind::Float; }
    bool is_str() const { return kind_ == Kind::Str; }
    bool is_list() const { return kind_ == Kind::List; }
    bool is_tuple() const { return kind_ == Kind::Tuple; }
    bool is_dict() const { return kind_ == Kind::Dict; }
    // int or float (bool excluded).
    bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float; }

    // Accessors throw TypeError on another kind.
    bool as_bool() const;
    int64_t as_int() const;
    double as_float() const;
    // Float, or int/bool converted to double.
    double to_double() const;
    const std::string& as_str() const;
    // Items of a list or tuple.
    const Items& items() const;
    Items& items();
    // Entries of a dict, in insertion order.
    const Entries& entries() const;
    Entries& entries();

    // Number of items or entries (TypeError for other kinds; str gives bytes).
    size_t size() const;
    // Item of a list or tuple: IndexError when out of range.
    const PyValue& operator[](size_t index) const;
    PyValue& operator[](size_t index);
    // Value of a dict under a str key: KeyError when absent.
    const PyValue& operator[](std::string_view key) const;
    PyValue& operator[](std::string_view key);
    // Dict lookup under any key by the host's key equality (1, 1.0 and True
    // are one key); nullptr when absent.
    const PyValue* find(const PyValue& key) const;
    PyValue* find(const PyValue& key);
    bool contains(const PyValue& key) const { return find(key) != nullptr; }
    // Sets a dict entry (replacing in place, or appended).
    void set(PyValue key, PyValue value);
    // Appends to a list.
    void append(PyValue value);

    // Same kind and same content, dicts in the same order; floats are equal
    // when both are NaN or when equal with the same sign (so -0.0 != 0.0).
    // For the host's own == see py_equal.
    friend bool operator==(const PyValue& a, const PyValue& b);

private:
    // Unsigned values beyond int64 give OverflowError.
    template <class T>
    static int64_t checked_int(T i) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t))
            if (i > static_cast<T>(INT64_MAX)) throw_int_overflow();
        return static_cast<int64_t>(i);
    }
    [[noreturn]] static void throw_int_overflow();

    using Data = std::variant<std::monostate, bool, int64_t, double, std::string, Items, Entries>;
    PyValue(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}
    [[noreturn]] void wrong_kind(const char* wanted) const;

    Kind kind_ = Kind::None;
    Data data_;
};

// The host's ==: numbers compare by value across bool/int/float, NaN never
// equals itself, list and tuple differ, dicts ignore order.
bool py_equal(const PyValue& a, const PyValue& b);

// repr() and str() as the host prints them.
std::string repr(const PyValue& v);
std::string str(const PyValue& v);
// repr() of a list of texts or of whole numbers: ['a', 'b'], [1, 2].
std::string list_repr(const std::vector<std::string>& items);
std::string list_repr(const std::vector<int64_t>& items);

// Reads a literal: dicts, lists, tuples, strings (quotes, escapes, r prefix,
// adjacent literals), ints, floats, signs, True/False/None and the words nan
// and inf. Never evaluates anything; other text gives ValueError.
PyValue literal_eval(std::string_view text);

// JSON forms: tuples become arrays; dict keys that are not str are written as
// json.dumps writes them (tuple keys give TypeError).
nlohmann::ordered_json to_json(const PyValue& v);
// Unsigned integers beyond int64 give OverflowError.
PyValue from_json(const nlohmann::ordered_json& j);

}  // namespace vgf
