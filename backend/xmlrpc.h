// XML-RPC messages: values, method calls, responses and faults, written and
// read by our own code on expat. Doubles are written in their shortest
// round-trip form and read back bit for bit. Absent values (nil) are not part
// of the dialect and are refused both ways.
//
// Text is carried exactly: a string that XML cannot hold as characters
// (control characters, invalid UTF-8) is written as base64 and read back as
// the same bytes. A document with a DOCTYPE (and so any entity declaration) is
// refused, and so is nesting deeper than kMaxDepth.
//
// A document is read into values as it is parsed, without a tree of its
// elements; the values may take at most kMaxDecodedPerByte times its size in
// memory (plus kDecodedAllowance), a document past it is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frame/errors.h"

namespace vgf::xmlrpc {

struct Value;
struct Member;
using Array = std::vector<Value>;
using Struct = std::vector<Member>;  // members in their order

struct Value {
    std::variant<bool, int64_t, double, std::string, Array, Struct> v;

    // Defined below Member: the variant needs both element types complete.
    Value();
    Value(bool b);
    Value(int i);
    Value(int64_t i);
    Value(double d);
    Value(std::string s);
    Value(const char* s);
    Value(Array a);
    Value(Struct s);

    bool is_bool() const { return std::holds_alternative<bool>(v); }
    bool is_int() const { return std::holds_alternative<int64_t>(v); }
    bool is_double() const { return std::holds_alternative<double>(v); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    bool is_array() const { return std::holds_alternative<Array>(v); }
    bool is_struct() const { return std::holds_alternative<Struct>(v); }

    // TypeError naming `what` when the value is of another kind.
    bool as_bool(std::string_view what = "value") const;
    int64_t as_int(std::string_view what = "value") const;
    // An integer is accepted where a double is due.
    double as_double(std::string_view what = "value") const;
    const std::string& as_string(std::string_view what = "value") const;
    const Array& as_array(std::string_view what = "value") const;
    const Struct& as_struct(std::string_view what = "value") const;
    // A member of a struct; KeyError when missing.
    const Value& at(std::string_view name) const;

    friend bool operator==(const Value&, const Value&);
};

struct Member {
    std::string name;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() : v(false) {}
inline Value::Value(bool b) : v(b) {}
inline Value::Value(int i) : v(int64_t{i}) {}
inline Value::Value(int64_t i) : v(i) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(Array a) : v(std::move(a)) {}
inline Value::Value(Struct s) : v(std::move(s)) {}

// Deepest nesting of elements accepted in a document.
inline constexpr int kMaxDepth = 64;
// Memory the values read from a document may take, per byte of the document
// and in all.
inline constexpr std::size_t kMaxDecodedPerByte = 4;
inline constexpr std::size_t kDecodedAllowance = 64 * 1024;

// A fault answer received from the other end.
class Fault : public PyError {
public:
    Fault(int64_t code, std::string text,
          std::source_location where = std::source_location::current())
        : PyError("Fault", "<Fault " + std::to_string(code) + ": " + text + ">", where),
          code_(code),
          text_(std::move(text)) {}
    int64_t code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }

private:
    int64_t code_;
    std::string text_;
};

struct Call {
    std::string method;
    std::vector<Value> params;
};

std::string write_call(const std::string& method, const std::vector<Value>& params);
std::string write_response(const Value& result);
std::string write_fault(int64_t code, const std::string& text);

// ValueError for a document that is not a well-formed method call.
Call read_call(std::string_view xml);
// The result of a response; Fault for a fault answer; ValueError for a
// document that is neither.
Value read_response(std::string_view xml);

}  // namespace vgf::xmlrpc
