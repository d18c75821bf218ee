/*
 * Gives PyValue its behaviour and moves it to and from text: repr and str write Python-style
 * literals, literal_eval reads them, and to_json and from_json cross over to JSON. Two kinds of
 * equality run through it: operator== is strict about kind, sign of zero and key order, while
 * py_equal compares as Python does and decides when two dict keys are the same. Dicts made from a
 * list of entries pass through EntryBuilder and later additions through set, and both refuse
 * unhashable keys. The reader makes one forward pass, its methods sharing a position and a bracket
 * depth, and throws at the first problem.
 */
#include "pycompat/pyrepr.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "pycompat/pyerrors.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf {

namespace {

// A tuple is as hashable as its items, so (1, (2, [3])) is refused because of the list two levels
// down.
bool hashable(const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::List:
        case PyValue::Kind::Dict: return false;
        case PyValue::Kind::Tuple:
            for (const PyValue& item : v.items())
                if (!hashable(item)) return false;
            return true;
        default: return true;
    }
}

// Goes down to the innermost culprit so that the message names it: for ((1, []),) the result is
// the list, not a tuple. Called on a hashable value it returns that value itself.
const PyValue& first_unhashable(const PyValue& v) {
    if (v.is_tuple())
        for (const PyValue& item : v.items())
            if (!hashable(item)) return first_unhashable(item);
    return v;
}

void require_hashable(const PyValue& key) {
    if (!hashable(key))
        throw TypeError(std::string("unhashable type: '") + first_unhashable(key).type_name() + "'");
}

// Builds dict entries with the host's rule for repeated keys: the later value
// replaces the earlier one in the earlier one's place.
class EntryBuilder {
public:
    // String keys go through a hash index and other keys through a linear scan with py_equal. The
    // split loses nothing, since a string is equal to no other kind. The scan is what makes 1, 1.0
    // and True one key: {1: 'a', True: 'b'} ends as {1: 'b'}, first key and last value. NaN equals
    // nothing under py_equal, so repeated NaN keys stay separate entries.
    void add(PyValue key, PyValue value) {
        require_hashable(key);
        if (key.is_str()) {
            // The current size is the position the new entry will get, so it must be taken before
            // the emplace_back below. The index is given its own copy of the string, because key
            // is moved from afterwards.
            auto [it, fresh] = str_index_.try_emplace(key.as_str(), entries_.size());
            if (!fresh) {
                entries_[it->second].second = std::move(value);
                return;
            }
        } else {
            for (size_t i : other_index_) {
                if (py_equal(entries_[i].first, key)) {
                    entries_[i].second = std::move(value);
                    return;
                }
            }
            other_index_.push_back(entries_.size());
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }
    // Leaves the two indexes pointing at entries that are gone, so the builder must not be used
    // after this call.
    PyValue::Entries take() { return std::move(entries_); }

private:
    PyValue::Entries entries_;
    std::unordered_map<std::string, size_t> str_index_;
    std::vector<size_t> other_index_;
};

// Equality for operator==, where a value must match itself: NaN equals NaN, and 0.0 differs from
// -0.0. Python's own rule, the reverse on both points, is applied in py_equal.
bool same_float(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// Exact comparison of an integer with a double, as the host compares int and float.
bool int_equals_double(int64_t i, double d) {
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    // The upper bound is excluded because 2^63 itself does not fit in int64, and casting a double
    // outside the range is undefined.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<int64_t>(d) == i;
}

// Appends to one shared buffer, so nested containers need no strings of their own along the way.
void repr_into(std::string& out, const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::None: out += "None"; return;
        case PyValue::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
        case PyValue::Kind::Int: out += std::to_string(v.as_int()); return;
        case PyValue::Kind::Float: out += py_repr(v.as_float()); return;
        case PyValue::Kind::Str: out += str_repr(v.as_str()); return;
        case PyValue::Kind::List:
        case PyValue::Kind::Tuple: {
            const bool list = v.is_list();
            out += list ? '[' : '(';
            bool first = true;
            for (const PyValue& item : v.items()) {
                if (!first) out += ", ";
                first = false;
                repr_into(out, item);
            }
            // A tuple of one item needs its comma, since (1) reads back as the bare number 1.
            if (!list && v.items().size() == 1) out += ',';
            out += list ? ']' : ')';
            return;
        }
        case PyValue::Kind::Dict: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : v.entries()) {
                if (!first) out += ", ";
                first = false;
                repr_into(out, key);
                out += ": ";
                repr_into(out, value);
            }
            out += '}';
            return;
        }
    }
}

// ---- literal reader ----

class LiteralReader {
public:
    explicit LiteralReader(std::string_view text) : s_(text) {}

    // Reads one whole text. Items separated by commas without brackets make a tuple, so "1, 2"
    // gives (1, 2) and "1," gives (1,). Line breaks and comments may surround the value, but after
    // it nothing else may follow.
    PyValue read() {
        skip_all();
        if (pos_ >= s_.size()) fail("empty text");
        PyValue first = read_item();
        // Plain skip, not skip_all: at depth 0 it stops at a line break, so a comma on the next
        // line does not continue the tuple and is reported as unexpected.
        skip();
        if (peek() == ',') {
            PyValue::Items items;
            items.push_back(std::move(first));
            while (peek() == ',') {
                ++pos_;
                skip();
                // A trailing comma ends the tuple at the end of the text or of the line.
                if (pos_ >= s_.size() || peek() == '\n' || peek() == '\r') break;
                items.push_back(read_item());
                skip();
            }
            first = PyValue::tuple(std::move(items));
        }
        skip_all();
        if (pos_ < s_.size()) fail("unexpected " + describe_here());
        return first;
    }

private:
    static constexpr int kMaxDepth = 1000;

    // Returns '\0' past the end, so lookahead needs no bounds checks. A real NUL in the text looks
    // the same, which is why tests for the end compare pos_ with the size.
    char peek(size_t ahead = 0) const {
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }

    [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }
    [[noreturn]] void fail_at(const std::string& what, size_t at) const {
        size_t line = 1, line_start = 0;
        for (size_t i = 0; i < at && i < s_.size(); ++i)
            if (s_[i] == '\n') ++line, line_start = i + 1;
        throw ValueError("malformed node or string: " + what + " (line " + std::to_string(line) +
                         ", column " + std::to_string(at - line_start + 1) + ")");
    }

    std::string describe_here() const {
        if (pos_ >= s_.size()) return "end of text";
        return str_repr(s_.substr(pos_, 1));
    }

    // Blanks, comments and line continuations; line breaks only inside brackets.
    void skip() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\f') {
                ++pos_;
            } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
                // A backslash joins lines at any depth. With \r\n three bytes go, otherwise two,
                // so the \n of the pair is not left behind as a line break of its own.
                pos_ += (peek(1) == '\r' && peek(2) == '\n') ? 3 : 2;
            } else if ((c == '\n' || c == '\r') && depth_ > 0) {
                ++pos_;
            } else if (c == '#') {
                while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
            } else {
                break;
            }
        }
    }

    // Raises the depth for the moment of the call so that skip takes line breaks as blanks, as it
    // does inside brackets.
    void skip_all() {
        ++depth_;
        skip();
        --depth_;
    }

    // Consumes an opening bracket. The caller must lower depth_ once it has consumed the closing
    // one, before the next skip, or line breaks after the bracket would be taken as blanks. The
    // limit keeps the recursion bounded: 1000 open brackets pass and the next one throws.
    void enter() {
        if (++depth_ > kMaxDepth) fail("too deeply nested");
        ++pos_;
    }

    static bool ident_start(char c) {
        // Bytes from 0x80 up count as letters, so a name outside ASCII is read and reported whole.
        // The cast matters because plain char may be signed, and such bytes would then compare as
        // negative.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    }
    static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Allows one sign, with blanks after it, before a number, nan or inf. "- 5" is read as -5,
    // while "--1" and "-True" fail at the sign.
    PyValue read_item() {
        skip();
        const char c = peek();
        if (c == '+' || c == '-') {
            const size_t sign_pos = pos_;
            ++pos_;
            skip();
            const char d = peek();
            // The sign goes into read_number instead of being applied to its result, because the
            // lowest int64 has no positive counterpart to negate.
            if (digit(d) || (d == '.' && digit(peek(1)))) return read_number(c == '-');
            if (ident_start(d)) {
                const size_t start = pos_;
                const std::string_view word = read_word();
                if (word == "nan" || word == "inf") {
                    const double v = word == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                                   : std::numeric_limits<double>::infinity();
                    return PyValue(c == '-' ? -v : v);
                }
                pos_ = start;
            }
            fail_at(std::string("unary '") + c + "' needs a number", sign_pos);
        }
        return read_atom();
    }

    PyValue read_atom() {
        const char c = peek();
        if (pos_ >= s_.size()) fail("unexpected end of text");
        if (c == '[') {
            enter();
            PyValue::Items items;
            read_items(']', items);
            --depth_;
            return PyValue::list(std::move(items));
        }
        // Parentheses alone do not make a tuple: "()" is the empty tuple and "(1,)" a tuple of
        // one, but "(1)" is just 1. The first item is therefore read here, and read_items takes
        // over after a comma.
        if (c == '(') {
            enter();
            skip();
            PyValue::Items items;
            if (peek() == ')') {
                ++pos_;
                --depth_;
                return PyValue::tuple();
            }
            PyValue first = read_item();
            skip();
            if (peek() == ')') {
                ++pos_;
                --depth_;
                return first;
            }
            if (peek() != ',') fail("expected ',' or ')', found " + describe_here());
            ++pos_;
            items.push_back(std::move(first));
            read_items(')', items);
            --depth_;
            return PyValue::tuple(std::move(items));
        }
        if (c == '{') return read_dict();
        if (c == '"' || c == '\'') return read_strings();
        if (digit(c) || (c == '.' && digit(peek(1)))) return read_number(false);
        if (ident_start(c)) {
            const size_t start = pos_;
            const std::string_view word = read_word();
            // A word of one or two letters right before a quote is a string prefix. The position
            // goes back so that read_string can read the prefix again and decide whether it is
            // supported.
            if (word.size() <= 2 && (peek() == '"' || peek() == '\'')) {
                pos_ = start;
                return read_strings();
            }
            if (word == "True") return PyValue(true);
            if (word == "False") return PyValue(false);
            if (word == "None") return PyValue();
            if (word == "nan") return PyValue(std::numeric_limits<double>::quiet_NaN());
            if (word == "inf") return PyValue(std::numeric_limits<double>::infinity());
            fail_at("name " + str_repr(word) + " is not a literal", start);
        }
        fail("unexpected " + describe_here());
    }

    // Items up to the closing bracket, trailing comma allowed.
    void read_items(char close, PyValue::Items& items) {
        for (;;) {
            skip();
            if (peek() == close) {
                ++pos_;
                return;
            }
            items.push_back(read_item());
            skip();
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != close) {
                fail(std::string("expected ',' or '") + close + "', found " + describe_here());
            }
        }
    }

    PyValue read_dict() {
        enter();
        EntryBuilder entries;
        for (;;) {
            skip();
            if (peek() == '}') {
                ++pos_;
                break;
            }
            const size_t key_pos = pos_;
            PyValue key = read_item();
            skip();
            // A key followed by a comma or the closing brace means a set such as {1, 2}, so the
            // error points back at the item. The empty "{}" has left the loop above and is a dict.
            if (peek() == ',' || peek() == '}') fail_at("sets are not supported", key_pos);
            if (peek() != ':') fail("expected ':', found " + describe_here());
            ++pos_;
            PyValue value = read_item();
            entries.add(std::move(key), std::move(value));
            skip();
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != '}') {
                fail("expected ',' or '}', found " + describe_here());
            }
        }
        --depth_;
        return PyValue::dict(entries.take());
    }

    std::string_view read_word() {
        const size_t start = pos_;
        while (pos_ < s_.size() && ident_char(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // Digits with single underscores between them; returns false when none.
    bool read_digits(std::string& clean) {
        // Appends the digits without their underscores: "1_000" adds "1000". For "1__0" or "1_" it
        // stops at the underscore, which read_number then rejects as a letter glued to the number.
        if (!digit(peek())) return false;
        for (;;) {
            clean += s_[pos_++];
            if (digit(peek())) continue;
            if (peek() == '_' && digit(peek(1))) {
                ++pos_;
                continue;
            }
            return true;
        }
    }

    PyValue read_number(bool negative) {
        const size_t start = pos_;
        std::string clean;
        bool is_float = false;
        const bool has_int = read_digits(clean);
        if (peek() == '.') {
            is_float = true;
            clean += s_[pos_++];
            // Digits are needed on at least one side of the point, so "5." and ".5" both pass.
            if (!read_digits(clean) && !has_int) fail_at("invalid number", start);
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            clean += s_[pos_++];
            if (peek() == '+' || peek() == '-') clean += s_[pos_++];
            if (!read_digits(clean)) fail_at("invalid number", start);
        }
        if (peek() == 'j' || peek() == 'J') fail_at("complex numbers are not supported", start);
        // Catches whatever is stuck to the number: "0x10" stops after the 0 and fails on the x,
        // and "1.2.3" fails on its second point.
        if (ident_char(peek()) || peek() == '.') fail_at("invalid number", start);
        if (is_float) {
            const double v = strtod_c(clean.c_str());
            // Negating after the conversion keeps the sign of zero, so "-0.0" gives a negative
            // zero.
            return PyValue(negative ? -v : v);
        }
        // Zeros alone are fine, so "00" is 0 but "007" is refused. Floats have returned already,
        // and "01.5" is accepted.
        if (clean.size() > 1 && clean[0] == '0' && clean.find_first_not_of('0') != std::string::npos)
            fail_at("leading zeros in decimal integer literals are not permitted", start);
        // The negative side reaches one further: 9223372036854775808 is accepted after a minus
        // sign and refused without one.
        const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
        uint64_t mag = 0;
        for (char ch : clean) {
            const unsigned d = ch - '0';
            // Tests before multiplying, so mag cannot wrap. For a positive number with mag at
            // 922337203685477580, a last digit of 7 still passes, while 8 lowers the quotient to
            // 922337203685477579 and fails.
            if (mag > (limit - d) / 10)
                fail_at("integer " + std::string(negative ? "-" : "") + clean +
                            " does not fit in 64 bits", start);
            mag = mag * 10 + d;
        }
        // Subtracting in unsigned arithmetic is well defined even for 2^63, whose int64 form is
        // the minimum value. Negating a signed number there would overflow.
        return PyValue(negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
    }

    // One or more adjacent string literals, joined.
    PyValue read_strings() {
        std::string out;
        for (;;) {
            read_string(out);
            skip();
            // Looks past up to two prefix letters for another quote without moving pos_, since
            // read_string must see the prefix itself.
            size_t p = pos_;
            while (p < s_.size() && p - pos_ < 2 && ident_char(s_[p])) ++p;
            if (p < s_.size() && (s_[p] == '"' || s_[p] == '\'')) continue;
            return PyValue(std::move(out));
        }
    }

    // Appends one literal to out, so that read_strings can join several. The prefix may be empty,
    // r or u in either case; bytes and formatted strings are refused. A position given with an
    // error is the start of the literal, or of the escape when that is at fault.
    void read_string(std::string& out) {
        const size_t start = pos_;
        bool raw = false;
        const std::string_view prefix = read_word();
        if (prefix == "r" || prefix == "R") {
            raw = true;
        } else if (!(prefix.empty() || prefix == "u" || prefix == "U")) {
            fail_at("only str literals are supported (prefix " + std::string(prefix) + ")", start);
        }
        const char q = peek();
        // An empty string '' followed by something else is not triple: its second quote closes it
        // on the first turn of the loop.
        const bool triple = peek(1) == q && peek(2) == q;
        pos_ += triple ? 3 : 1;
        for (;;) {
            if (pos_ >= s_.size()) fail_at("unterminated string", start);
            const char c = s_[pos_];
            // In a triple-quoted string one or two quotes are plain text, and three in a row end
            // it.
            if (c == q && (!triple || (peek(1) == q && peek(2) == q))) {
                pos_ += triple ? 3 : 1;
                return;
            }
            if (c == '\n' || c == '\r') {
                // A bare line break is allowed between triple quotes, where \r and \r\n are both
                // stored as \n.
                if (!triple) fail_at("unterminated string", start);
                out += '\n';
                pos_ += (c == '\r' && peek(1) == '\n') ? 2 : 1;
                continue;
            }
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            // Guarantees a character after the backslash, which read_escape relies on when it
            // reads pos_ + 1 directly.
            if (pos_ + 1 >= s_.size()) fail_at("unterminated string", start);
            const char d = s_[pos_ + 1];
            if (raw) {
                // The backslash stays; the next character cannot end the string.
                out += c;
                if (d == '\r' || d == '\n') {
                    out += '\n';
                    // Counts the backslash as well: three bytes for a backslash with \r\n, two
                    // otherwise.
                    pos_ += (d == '\r' && peek(2) == '\n') ? 3 : 2;
                    continue;
                }
                out += d;
                pos_ += 2;
                continue;
            }
            read_escape(out);
        }
    }

    // Needs exactly count hex digits and moves pos_ past them once all are good. The end of the
    // text gives '\0' from peek, which is no digit, so a short escape fails there too.
    unsigned hex_value(size_t count, const char* what, size_t start) {
        unsigned v = 0;
        for (size_t i = 0; i < count; ++i) {
            const char h = peek(i);
            int d;
            if (h >= '0' && h <= '9') d = h - '0';
            else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            else fail_at(std::string("truncated ") + what + " escape", start);
            v = v * 16 + static_cast<unsigned>(d);
        }
        pos_ += count;
        return v;
    }

    // pos_ is at a backslash outside a raw string.
    void read_escape(std::string& out) {
        const size_t esc = pos_;
        const char d = s_[pos_ + 1];
        pos_ += 2;
        switch (d) {
            // A backslash before a line break joins the two lines and adds nothing to the string.
            case '\n': return;
            case '\r':
                if (peek() == '\n') ++pos_;
                return;
            case '\\': out += '\\'; return;
            case '\'': out += '\''; return;
            case '"': out += '"'; return;
            case 'a': out += '\a'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'v': out += '\v'; return;
            // The number is a code point, not a raw byte: \xe9 hands 233 to utf8_append. Octal
            // escapes below work the same way.
            case 'x': utf8_append(out, hex_value(2, "\\xXX", esc)); return;
            case 'u': utf8_append(out, hex_value(4, "\\uXXXX", esc)); return;
            case 'U': {
                const unsigned cp = hex_value(8, "\\UXXXXXXXX", esc);
                if (cp > 0x10FFFF) fail_at("illegal Unicode character", esc);
                utf8_append(out, cp);
                return;
            }
            case 'N': fail_at("\\N{...} escapes are not supported", esc);
            default: break;
        }
        if (d >= '0' && d <= '7') {
            unsigned v = static_cast<unsigned>(d - '0');
            // Up to two more octal digits after the first: \101 is 1*64 + 0*8 + 1 = 65, the letter
            // A, and in \1018 the 8 is left as text.
            for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
                v = v * 8 + static_cast<unsigned>(s_[pos_++] - '0');
            utf8_append(out, v);
            return;
        }
        // Unknown escapes keep their backslash.
        out += '\\';
        // Steps back to just after the backslash, so the main loop copies the next character as
        // ordinary text. It cannot be a quote, a backslash or a line break, as those were handled
        // above.
        pos_ = esc + 1;
    }

    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = 0;
};

// JSON object keys must be strings, so scalar keys take the text json.dumps would give them: True
// becomes "true", None "null" and 1.0 "1.0". A tuple is a valid dict key but has no such form and
// throws TypeError.
std::string json_key(const PyValue& key) {
    switch (key.kind()) {
        case PyValue::Kind::Str: return key.as_str();
        case PyValue::Kind::Int: return std::to_string(key.as_int());
        case PyValue::Kind::Bool: return key.as_bool() ? "true" : "false";
        case PyValue::Kind::None: return "null";
        case PyValue::Kind::Float: {
            const double d = key.as_float();
            if (std::isnan(d)) return "NaN";
            if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
            return py_repr(d);
        }
        default:
            throw TypeError(std::string("keys must be str, int, float, bool or None, not ") +
                            key.type_name());
    }
}

}  // namespace

// ---- PyValue ----

PyValue PyValue::list(Items items) { return PyValue(Kind::List, std::move(items)); }
PyValue PyValue::tuple(Items items) { return PyValue(Kind::Tuple, std::move(items)); }

// Applies the key rules to entries from any source. Keys already unique come through unchanged and
// in order, as with the entries read_dict has built.
PyValue PyValue::dict(Entries entries) {
    EntryBuilder builder;
    for (auto& [key, value] : entries) builder.add(std::move(key), std::move(value));
    return PyValue(Kind::Dict, builder.take());
}

const char* PyValue::type_name() const {
    switch (kind_) {
        case Kind::None: return "NoneType";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Str: return "str";
        case Kind::List: return "list";
        case Kind::Tuple: return "tuple";
        case Kind::Dict: return "dict";
    }
    return "object";
}

void PyValue::throw_int_overflow() { throw OverflowError("int too large to convert to int64"); }

// Throws on every call. The accessors below count on that: std::get is reached once the kind has
// matched.
void PyValue::wrong_kind(const char* wanted) const {
    throw TypeError(std::string("expected ") + wanted + ", got " + type_name());
}

bool PyValue::as_bool() const {
    if (kind_ != Kind::Bool) wrong_kind("bool");
    return std::get<bool>(data_);
}

// No conversion between kinds: a Bool or a Float throws here, even when its value is whole.
// to_double is the accessor that accepts any number.
int64_t PyValue::as_int() const {
    if (kind_ != Kind::Int) wrong_kind("int");
    return std::get<int64_t>(data_);
}

double PyValue::as_float() const {
    if (kind_ != Kind::Float) wrong_kind("float");
    return std::get<double>(data_);
}

double PyValue::to_double() const {
    switch (kind_) {
        case Kind::Float: return std::get<double>(data_);
        // Integers beyond 2^53 may be rounded here, which is why py_equal does not compare through
        // this method.
        case Kind::Int: return static_cast<double>(std::get<int64_t>(data_));
        case Kind::Bool: return std::get<bool>(data_) ? 1.0 : 0.0;
        default: wrong_kind("a number");
    }
}

const std::string& PyValue::as_str() const {
    if (kind_ != Kind::Str) wrong_kind("str");
    return std::get<std::string>(data_);
}

const PyValue::Items& PyValue::items() const {
    if (kind_ != Kind::List && kind_ != Kind::Tuple) wrong_kind("list or tuple");
    return std::get<Items>(data_);
}

// Works for tuples too, so their items can be changed in place, although append refuses a tuple.
PyValue::Items& PyValue::items() {
    if (kind_ != Kind::List && kind_ != Kind::Tuple) wrong_kind("list or tuple");
    return std::get<Items>(data_);
}

const PyValue::Entries& PyValue::entries() const {
    if (kind_ != Kind::Dict) wrong_kind("dict");
    return std::get<Entries>(data_);
}

// Gives direct access to the keys, past the checks in set. Whoever changes keys here must keep
// them hashable and free of duplicates.
PyValue::Entries& PyValue::entries() {
    if (kind_ != Kind::Dict) wrong_kind("dict");
    return std::get<Entries>(data_);
}

size_t PyValue::size() const {
    switch (kind_) {
        // Counts bytes of the stored string, so an accented letter in UTF-8 adds two.
        case Kind::Str: return std::get<std::string>(data_).size();
        case Kind::List:
        case Kind::Tuple: return std::get<Items>(data_).size();
        case Kind::Dict: return std::get<Entries>(data_).size();
        default: throw TypeError(std::string("object of type '") + type_name() + "' has no len()");
    }
}

// No counting from the end as in Python: the index is unsigned, so -1 turns into a huge number and
// throws IndexError.
const PyValue& PyValue::operator[](size_t index) const {
    const Items& v = items();
    if (index >= v.size()) throw IndexError(std::string(type_name()) + " index out of range");
    return v[index];
}

PyValue& PyValue::operator[](size_t index) {
    Items& v = items();
    if (index >= v.size()) throw IndexError(std::string(type_name()) + " index out of range");
    return v[index];
}

const PyValue& PyValue::operator[](std::string_view key) const {
    for (const auto& [k, v] : entries())
        if (k.is_str() && k.as_str() == key) return v;
    throw KeyError(std::string(key));
}

// Unlike operator[] of a standard map this does not add a missing key, but throws KeyError. New
// keys go in through set.
PyValue& PyValue::operator[](std::string_view key) {
    for (auto& [k, v] : entries())
        if (k.is_str() && k.as_str() == key) return v;
    throw KeyError(std::string(key));
}

// Matches with py_equal, so looking for 1 also finds a key True or 1.0. Absence is a null pointer,
// not an exception. The pointer refers into the entry storage, and adding an entry may move that
// storage.
const PyValue* PyValue::find(const PyValue& key) const {
    for (const auto& [k, v] : entries())
        if (py_equal(k, key)) return &v;
    return nullptr;
}

PyValue* PyValue::find(const PyValue& key) {
    for (auto& [k, v] : entries())
        if (py_equal(k, key)) return &v;
    return nullptr;
}

void PyValue::set(PyValue key, PyValue value) {
    // Comes first so that a call on something other than a dict reports that, before the key is
    // judged.
    Entries& e = entries();
    require_hashable(key);
    // An equal key keeps its place and its first form: setting True in {1: 'a'} changes the value
    // under 1.
    if (PyValue* found = find(key)) {
        *found = std::move(value);
        return;
    }
    e.emplace_back(std::move(key), std::move(value));
}

void PyValue::append(PyValue value) {
    if (kind_ != Kind::List) wrong_kind("list");
    std::get<Items>(data_).push_back(std::move(value));
}

// Strict equality: Int 1, Float 1.0 and Bool true all differ. Containers compare item by item
// through this same operator, so nested floats follow same_float, and dicts with the same entries
// in another order are unequal.
bool operator==(const PyValue& a, const PyValue& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == PyValue::Kind::Float) return same_float(a.as_float(), b.as_float());
    return a.data_ == b.data_;
}

// Python's equality: 1 == 1.0 == True, NaN differs from NaN, and lists differ from tuples. Dict
// keys are matched with it.
bool py_equal(const PyValue& a, const PyValue& b) {
    using K = PyValue::Kind;
    const bool a_num = a.is_number() || a.is_bool();
    const bool b_num = b.is_number() || b.is_bool();
    if (a_num || b_num) {
        if (!a_num || !b_num) return false;
        if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
        if (a.is_float() || b.is_float()) {
            const PyValue& f = a.is_float() ? a : b;
            const PyValue& i = a.is_float() ? b : a;
            // A Bool stands for 0 or 1 here, so True equals 1.0.
            return int_equals_double(i.is_bool() ? i.as_bool() : i.as_int(), f.as_float());
        }
        const int64_t x = a.is_bool() ? a.as_bool() : a.as_int();
        const int64_t y = b.is_bool() ? b.as_bool() : b.as_int();
        return x == y;
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::None: return true;
        case K::Str: return a.as_str() == b.as_str();
        case K::List:
        case K::Tuple: {
            const auto& x = a.items();
            const auto& y = b.items();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!py_equal(x[i], y[i])) return false;
            return true;
        }
        case K::Dict: {
            // With equal sizes and no repeated keys, finding each key of a in b is enough, and no
            // second pass from b to a is needed. Order plays no part.
            if (a.size() != b.size()) return false;
            for (const auto& [k, v] : a.entries()) {
                const PyValue* other = b.find(k);
                if (!other || !py_equal(v, *other)) return false;
            }
            return true;
        }
        default: return false;
    }
}

std::string repr(const PyValue& v) {
    std::string out;
    repr_into(out, v);
    return out;
}

// Goes through a real list value so that quoting and separators are the same as in repr: a and b
// give ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items) {
    return repr(PyValue::list(PyValue::Items(items.begin(), items.end())));
}

std::string list_repr(const std::vector<int64_t>& items) {
    return repr(PyValue::list(PyValue::Items(items.begin(), items.end())));
}

// A string on its own comes out bare, but strings inside a container keep their quotes, since the
// container goes through repr.
std::string str(const PyValue& v) { return v.is_str() ? v.as_str() : repr(v); }

PyValue literal_eval(std::string_view text) { return LiteralReader(text).read(); }

nlohmann::ordered_json to_json(const PyValue& v) {
    using J = nlohmann::ordered_json;
    switch (v.kind()) {
        case PyValue::Kind::None: return J(nullptr);
        case PyValue::Kind::Bool: return J(v.as_bool());
        case PyValue::Kind::Int: return J(v.as_int());
        case PyValue::Kind::Float: return J(v.as_float());
        case PyValue::Kind::Str: return J(v.as_str());
        case PyValue::Kind::List:
        // JSON has one sequence type, so a tuple turns into an array, and from_json would bring it
        // back as a list.
        case PyValue::Kind::Tuple: {
            J out = J::array();
            for (const PyValue& item : v.items()) out.push_back(to_json(item));
            return out;
        }
        case PyValue::Kind::Dict: {
            J out = J::object();
            // Different dict keys can share one JSON key: for {1: 'a', '1': 'b'} both become "1",
            // and the later value replaces the earlier in its place.
            for (const auto& [key, value] : v.entries()) out[json_key(key)] = to_json(value);
            return out;
        }
    }
    return J();
}

PyValue from_json(const nlohmann::ordered_json& j) {
    using T = nlohmann::ordered_json::value_t;
    switch (j.type()) {
        case T::null: return PyValue();
        case T::boolean: return PyValue(j.get<bool>());
        case T::number_integer: return PyValue(j.get<int64_t>());
        case T::number_unsigned: {
            const uint64_t u = j.get<uint64_t>();
            // Checked before the cast, because PyValue holds int64 and a larger number would turn
            // negative. 9223372036854775807 still passes.
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                throw OverflowError("int too large to convert: " + std::to_string(u));
            return PyValue(static_cast<int64_t>(u));
        }
        case T::number_float: return PyValue(j.get<double>());
        case T::string: return PyValue(j.get_ref<const std::string&>());
        case T::array: {
            PyValue::Items items;
            items.reserve(j.size());
            for (const auto& item : j) items.push_back(from_json(item));
            return PyValue::list(std::move(items));
        }
        case T::object: {
            PyValue::Entries entries;
            entries.reserve(j.size());
            for (const auto& [key, value] : j.items()) entries.emplace_back(PyValue(key), from_json(value));
            return PyValue::dict(std::move(entries));
        }
        // Reached by nlohmann's kinds that have no JSON text of their own, such as binary data.
        default: throw TypeError("JSON value of this kind has no literal form");
    }
}

}  // namespace vgf
