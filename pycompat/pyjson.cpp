/*
 * Writes and reads JSON text the way the host's json module does. Writing is one recursive walk,
 * write_value, that appends to an Output; dumps returns the whole text, while dump hands it to a
 * sink in pieces as it grows. Reading decodes the input to code points first, and a Reader then
 * descends through it by index: each scanning method takes a start index and reports through a
 * reference where its value ended. Syntax errors leave through Reader::fail, which turns an index
 * into line and column.
 */
#include "pycompat/pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pycompat/pyerrors.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf::pyjson {

using json = nlohmann::ordered_json;

namespace {

// ---- writer ----

bool plain_ascii(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Text that is not plain ASCII, escaped code point by code point.
void write_escaped(std::string& out, std::string_view s) {
    // The longest text put here is a surrogate pair, 12 characters and a terminator.
    char buf[16];
    for (char32_t cp : utf8_decode(s, Utf8Errors::replace, true)) {
        // The cases with a short escape go on to the next code point; the rest fall out of the
        // switch to the range tests.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 | (v >> 10), 0xDC00 | (v & 0x3FF));
            out += buf;
        }
    }
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    // Runs of printable ASCII go as they are; the rest is decoded in runs cut
    // before such a byte (an ASCII byte always starts a code point).
    for (size_t i = 0; i < s.size();) {
        // Either run may be empty, but not both while input remains, so i advances on each pass.
        size_t j = i;
        while (j < s.size() && plain_ascii(s[j])) ++j;
        out.append(s.substr(i, j - i));
        i = j;
        while (j < s.size() && !plain_ascii(s[j])) ++j;
        write_escaped(out, s.substr(i, j - i));
        i = j;
    }
    out += '"';
}

void write_float(std::string& out, double d) {
    // py_repr would give "nan" and "inf", while the host's JSON spells these NaN and Infinity.
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
    else out += py_repr(d);
}

// Called only with indent of 0 or more; an indent of 0 breaks lines without adding spaces.
void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// The text made so far, and where it goes: handed to the sink in pieces once
// a piece is big enough; without a sink it grows to the whole text.
struct Output {
    // A threshold of 1 MiB, not a limit: the text is tested only between items, so one long string
    // can make a larger piece.
    static constexpr size_t kPiece = size_t{1} << 20;
    std::string text;
    // Not owned; it must outlive the walk. Null means the text is kept whole.
    const std::function<void(std::string_view)>* sink = nullptr;

    void pass_on() {
        if (sink && text.size() >= kPiece) {
            (*sink)(text);
            text.clear();
        }
    }
};

// Appends v at the given nesting depth. A negative indent puts everything on one line. An
// exception from a nested value leaves with whatever pieces the sink has already received.
void write_value(Output& o, const json& v, int indent, int depth) {
    std::string& out = o.text;
    // With line breaks the space after the comma would end up trailing on the line, so it is
    // dropped.
    const char* item_sep = indent >= 0 ? "," : ", ";
    switch (v.type()) {
        case json::value_t::null: out += "null"; return;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
        // Kept apart from the signed case, since values above 2^63 - 1 would not fit in int64_t.
        case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case json::value_t::number_float: write_float(out, v.get<double>()); return;
        case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const json& item : v) {
                if (!first) out += item_sep;
                first = false;
                // Items sit one level deeper than the brackets, whose closing one goes back to
                // depth.
                if (indent >= 0) newline(out, indent, depth + 1);
                write_value(o, item, indent, depth + 1);
                // Passing on after each item, at every level, keeps the buffer small even when one
                // nested array holds nearly all the data. It empties the string that out refers
                // to, and out stays valid.
                o.pass_on();
            }
            if (indent >= 0) newline(out, indent, depth);
            out += ']';
            return;
        }
        case json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // ordered_json iterates in insertion order, so keys are written in the order they were
            // added.
            for (const auto& [key, item] : v.items()) {
                if (!first) out += item_sep;
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                write_string(out, key);
                out += ": ";
                write_value(o, item, indent, depth + 1);
                o.pass_on();
            }
            if (indent >= 0) newline(out, indent, depth);
            out += '}';
            return;
        }
        case json::value_t::binary: throw TypeError("Object of type bytes is not JSON serializable");
        case json::value_t::discarded: throw ValueError("discarded JSON value cannot be written");
    }
}

// ---- reader: follows the host's scanner step by step, so that errors name
// the same message and position. Positions count code points. ----

class Reader {
public:
    explicit Reader(std::string_view text) : s_(utf8_decode(text)), n_(s_.size()) {}

    // Accepts exactly one value with whitespace around it. After "01" the number 0 ends at index 1
    // while the text has 2 code points, so the result is "Extra data" at char 1.
    json decode() {
        if (n_ > 0 && s_[0] == 0xFEFF) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        size_t end = 0;
        json value = scan_once(skip_ws(0), end, 0);
        end = skip_ws(end);
        if (end != n_) fail("Extra data", end);
        return value;
    }

private:
    // The outermost container has depth 1, so 1000 nested levels pass and the 1001st throws. The
    // limit bounds the recursion, which uses the call stack.
    static constexpr int kMaxDepth = 1000;

    [[noreturn]] void fail(const char* msg, size_t pos) const {
        size_t line = 1, last_newline = std::u32string::npos;
        for (size_t i = 0; i < pos && i < n_; ++i) {
            if (s_[i] == '\n') {
                ++line;
                last_newline = i;
            }
        }
        const size_t column = last_newline == std::u32string::npos ? pos + 1 : pos - last_newline;
        throw JSONDecodeError(
            cformat("%s: line %zu column %zu (char %zu)", msg, line, column, pos));
    }

    static bool ws(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool digit(char32_t c) { return c >= '0' && c <= '9'; }

    size_t skip_ws(size_t idx) const {
        while (idx < n_ && ws(s_[idx])) ++idx;
        return idx;
    }

    // idx must not lie past the end, or compare throws; scan_once has checked that. A text that
    // ends inside the word compares unequal.
    bool matches(size_t idx, std::u32string_view word) const {
        return s_.compare(idx, word.size(), word) == 0 && idx + word.size() <= n_;
    }

    // Reads the value that starts at idx, with no leading whitespace allowed, and sets next to the
    // index just after it. depth is that of the enclosing container.
    json scan_once(size_t idx, size_t& next, int depth) {
        if (idx >= n_) fail("Expecting value", idx);
        switch (s_[idx]) {
            case '"': return json(scan_string(idx + 1, next));
            case '{': return parse_object(idx + 1, next, depth + 1);
            case '[': return parse_array(idx + 1, next, depth + 1);
            case 'n':
                if (matches(idx, U"null")) {
                    next = idx + 4;
                    return json(nullptr);
                }
                break;
            case 't':
                if (matches(idx, U"true")) {
                    next = idx + 4;
                    return json(true);
                }
                break;
            case 'f':
                if (matches(idx, U"false")) {
                    next = idx + 5;
                    return json(false);
                }
                break;
            case 'N':
                if (matches(idx, U"NaN")) {
                    next = idx + 3;
                    return json(std::numeric_limits<double>::quiet_NaN());
                }
                break;
            case 'I':
                if (matches(idx, U"Infinity")) {
                    next = idx + 8;
                    return json(std::numeric_limits<double>::infinity());
                }
                break;
            case '-':
                if (matches(idx, U"-Infinity")) {
                    next = idx + 9;
                    return json(-std::numeric_limits<double>::infinity());
                }
                break;
            default: break;
        }
        // Words that matched none of the literals end here too: match_number rejects a first
        // character that can't start a number, with "Expecting value" at the same index.
        return match_number(idx, next);
    }

    json match_number(size_t start, size_t& next) {
        size_t idx = start;
        if (s_[idx] == '-') {
            ++idx;
            if (idx >= n_) fail("Expecting value", start);
        }
        if (s_[idx] >= '1' && s_[idx] <= '9') {
            ++idx;
            while (idx < n_ && digit(s_[idx])) ++idx;
        } else if (s_[idx] == '0') {
            // A leading zero stands alone, so a digit after it is left for the caller to reject.
            ++idx;
        } else {
            fail("Expecting value", start);
        }
        bool is_float = false;
        // The point counts only with a digit behind it. In "1." the number is 1, and the point is
        // left unread.
        if (idx + 1 < n_ && s_[idx] == '.' && digit(s_[idx + 1])) {
            is_float = true;
            idx += 2;
            while (idx < n_ && digit(s_[idx])) ++idx;
        }
        if (idx + 1 < n_ && (s_[idx] == 'e' || s_[idx] == 'E')) {
            // Remembers the e, so that an exponent without digits can be given back: "1ex" reads
            // as 1 and stops at the e.
            const size_t e_start = idx++;
            if (idx + 1 < n_ && (s_[idx] == '-' || s_[idx] == '+')) ++idx;
            while (idx < n_ && digit(s_[idx])) ++idx;
            if (digit(s_[idx - 1])) is_float = true;
            else idx = e_start;
        }
        next = idx;
        std::string text(idx - start, '\0');
        // Narrowing loses nothing, because the scan above let through only digits, signs, the
        // point and e or E.
        for (size_t i = start; i < idx; ++i) text[i - start] = static_cast<char>(s_[i]);
        if (!is_float) {
            // Whole numbers take the first type that holds them: int64_t, then uint64_t, then
            // double. 18446744073709551615 is still exact as unsigned; one more and it is read as
            // the double 1.8446744073709552e+19.
            int64_t i64;
            auto r = std::from_chars(text.data(), text.data() + text.size(), i64);
            if (r.ec == std::errc()) return json(i64);
            uint64_t u64;
            r = std::from_chars(text.data(), text.data() + text.size(), u64);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return json(u64);
        }
        return json(strtod_c(text.c_str()));
    }

    // Value of the four hex digits from at on, or -1 if one of them is not a hex digit. It does no
    // bounds check, so the caller must know that at + 3 is inside the text.
    int hex4(size_t at) const {
        int v = 0;
        for (size_t i = at; i < at + 4; ++i) {
            const char32_t h = s_[i];
            int d;
            if (h >= '0' && h <= '9') d = static_cast<int>(h - '0');
            else if (h >= 'a' && h <= 'f') d = static_cast<int>(h - 'a') + 10;
            else if (h >= 'A' && h <= 'F') d = static_cast<int>(h - 'A') + 10;
            else return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // `end` is the index after the opening quote.
    std::string scan_string(size_t end, size_t& next_end) {
        // Index of the opening quote, which the "Unterminated string" errors report instead of the
        // place where the text ran out.
        const size_t begin = end - 1;
        std::string out;
        for (;;) {
            char32_t c = 0;
            size_t next = end;
            // Finds the end of a run that needs no translation. Raw control characters, line
            // breaks included, are refused inside a string and must be escaped.
            for (; next < n_; ++next) {
                c = s_[next];
                if (c == '"' || c == '\\') break;
                if (c <= 0x1F) fail("Invalid control character at", next);
            }
            if (next >= n_) fail("Unterminated string starting at", begin);
            for (size_t i = end; i < next; ++i) utf8_append(out, s_[i]);
            ++next;
            if (c == '"') {
                next_end = next;
                return out;
            }
            if (next == n_) fail("Unterminated string starting at", begin);
            c = s_[next];
            if (c != 'u') {
                // end moves past the escape, so the next round starts copying there. For an
                // unknown letter, end - 2 is then the index of the backslash.
                end = next + 1;
                switch (c) {
                    case '"': case '\\': case '/': break;
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    default: fail("Invalid \\escape", end - 2);
                }
            } else {
                ++next;
                end = next + 4;
                // Four digits right up to the end of the text are refused as well, since the
                // closing quote could not follow. Both errors for this escape point at its u.
                if (end >= n_) fail("Invalid \\uXXXX escape", next - 1);
                const int v = hex4(next);
                if (v < 0) fail("Invalid \\uXXXX escape", end - 5);
                c = static_cast<char32_t>(v);
                // Looks for a low half only when a whole second escape and one more code point
                // fit, which also keeps hex4 within bounds.
                if (c >= 0xD800 && c <= 0xDBFF && end + 6 < n_ && s_[end] == '\\' &&
                    s_[end + 1] == 'u') {
                    const int v2 = hex4(end + 2);
                    if (v2 < 0) fail("Invalid \\uXXXX escape", end + 1);
                    if (v2 >= 0xDC00 && v2 <= 0xDFFF) {
                        c = 0x10000 + (((c - 0xD800) << 10) | (static_cast<char32_t>(v2) - 0xDC00));
                        end += 6;
                    }
                }
            }
            utf8_append(out, c);
        }
    }

    json parse_object(size_t idx, size_t& next, int depth) {
        // A RuntimeError and not a JSONDecodeError, so a handler for ValueError does not catch it.
        if (depth > kMaxDepth)
            throw RuntimeError(
                "maximum recursion depth exceeded while decoding a JSON object from a unicode string");
        json obj = json::object();
        idx = skip_ws(idx);
        // Skips the loop only for an empty object. Text that ends after the brace enters it and
        // fails there.
        if (idx >= n_ || s_[idx] != '}') {
            for (;;) {
                // After a comma a new key is required, so {"a":1,} fails at the closing brace,
                // char 7.
                if (idx >= n_ || s_[idx] != '"')
                    fail("Expecting property name enclosed in double quotes", idx);
                size_t after = 0;
                std::string key = scan_string(idx + 1, after);
                idx = skip_ws(after);
                if (idx >= n_ || s_[idx] != ':') fail("Expecting ':' delimiter", idx);
                idx = skip_ws(idx + 1);
                json value = scan_once(idx, after, depth);
                // A repeated key takes the last value but keeps the place of its first appearance.
                obj[std::move(key)] = std::move(value);
                idx = skip_ws(after);
                if (idx < n_ && s_[idx] == '}') break;
                if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
                idx = skip_ws(idx + 1);
            }
        }
        // idx is on the closing brace here, whether the loop ran or not.
        next = idx + 1;
        return obj;
    }

    json parse_array(size_t idx, size_t& next, int depth) {
        if (depth > kMaxDepth)
            throw RuntimeError(
                "maximum recursion depth exceeded while decoding a JSON array from a unicode string");
        json arr = json::array();
        idx = skip_ws(idx);
        if (idx >= n_ || s_[idx] != ']') {
            for (;;) {
                size_t after = 0;
                // A comma must be followed by a value: in "[1,]" scan_once meets the bracket and
                // fails with "Expecting value" at char 3.
                arr.push_back(scan_once(idx, after, depth));
                idx = skip_ws(after);
                if (idx < n_ && s_[idx] == ']') break;
                if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
                idx = skip_ws(idx + 1);
            }
        }
        next = idx + 1;
        return arr;
    }

    // Must be declared before n_, whose initializer calls s_.size(). Code points instead of bytes
    // make each index a position as the errors report it.
    std::u32string s_;
    size_t n_;
};

}  // namespace

std::string dumps(const json& v, int indent) {
    Output out;
    write_value(out, v, indent, 0);
    // A member is not moved by a plain return, so without std::move the whole text would be
    // copied.
    return std::move(out.text);
}

void dump(const json& v, const std::function<void(std::string_view)>& sink, int indent) {
    Output out;
    out.sink = &sink;
    write_value(out, v, indent, 0);
    // Hands over the remainder that never reached the piece size; for small values this is the
    // only call to the sink.
    if (!out.text.empty()) sink(out.text);
}

json loads(std::string_view text) { return Reader(text).decode(); }

// Truth value by the host's rules: null, false, zero and empty strings or containers are false.
// Only emptiness counts, so "0" and [0] are true.
bool truthy(const nlohmann::ordered_json& v) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::null: return false;
        case T::boolean: return v.get<bool>();
        case T::number_integer: return v.get<int64_t>() != 0;
        case T::number_unsigned: return v.get<uint64_t>() != 0;
        // NaN differs from 0.0 and so is true, while -0.0 equals it and is false.
        case T::number_float: return v.get<double>() != 0.0;
        case T::string: return !v.get_ref<const std::string&>().empty();
        case T::array:
        case T::object: return !v.empty();
        default: return true;
    }
}

}  // namespace vgf::pyjson
