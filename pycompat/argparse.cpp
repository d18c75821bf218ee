/*
 * Declares, parses and documents command-line arguments in the manner of Python's argparse. Each
 * declared argument is checked and stored as a record; parsing turns the words into a string of
 * letters, matches the records' value counts against it and fills a Namespace. Mistakes on the
 * command line travel as ArgError up to parse_known_args, which prints the usage and throws
 * SystemExit, while wrong declarations throw ValueError or TypeError to the caller. Help text is
 * queued as closures and laid out at the end, once all widths are known. The option tables and the
 * help layout hold pointers to the records, so a record must not move once it is stored.
 */
#include "pycompat/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>

#include "pycompat/pyerrors.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf::argparse {

// ---------------------------------------------------------------- values

namespace {

// The name is picked by the variant's index, so this table has to follow the order of the
// alternatives in Value's variant, just as the case numbers in Value::repr do.
[[noreturn]] void kind_error(const char* wanted, const Value& v) {
    static const char* const names[] = {"None", "bool", "int", "float", "str", "list"};
    throw TypeError(std::string("value is ") + names[v.variant().index()] + ", not " + wanted);
}

// A List holds text, so each item is quoted as a string: a and b give ['a', 'b'], and an empty
// list gives [].
std::string list_repr(const Value::List& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += str_repr(items[i]);
    }
    return out + "]";
}

// Bytes of 0x80 and above pass, so a name with non-ASCII letters in UTF-8 counts as an identifier
// without being decoded. A digit is refused in first place, and so is an empty name.
// Namespace::repr chooses its notation by this.
bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool ok = c >= 0x80 || c == '_' || std::isalpha(c) || (i > 0 && std::isdigit(c));
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool Value::as_bool() const {
    if (!is_bool()) kind_error("bool", *this);
    return std::get<bool>(v_);
}

int64_t Value::as_int() const {
    if (!is_int()) kind_error("int", *this);
    return std::get<int64_t>(v_);
}

// An int is accepted and widened, but a bool is refused, which is why operator== sorts out bools
// before it calls this.
double Value::as_double() const {
    if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
    if (!is_double()) kind_error("float", *this);
    return std::get<double>(v_);
}

// The reference points into this Value, so it must not be used after the Value is reassigned or
// destroyed; the same goes for as_list.
const std::string& Value::as_str() const {
    if (!is_str()) kind_error("str", *this);
    return std::get<std::string>(v_);
}

const Value::List& Value::as_list() const {
    if (!is_list()) kind_error("list", *this);
    return std::get<List>(v_);
}

// Text comes back without quotes; the other kinds read the same as in repr(). Help texts use this
// form for %(name)s and the quoted one for %(name)r.
std::string Value::str() const {
    if (is_str()) return as_str();
    return repr();
}

std::string Value::repr() const {
    switch (v_.index()) {
        case 0: return "None";
        case 1: return as_bool() ? "True" : "False";
        case 2: return std::to_string(as_int());
        case 3: return py_repr(std::get<double>(v_));
        case 4: return str_repr(as_str());
        default: return list_repr(as_list());
    }
}

// Numbers of different kinds compare by value: true equals 1 and 1.0. If either side is a double,
// both are compared as doubles; a bool against an int stays in int64_t, so a large int loses no
// digits. Equal kinds, and pairs with something that is not a number, go to the variant's
// comparison, where values of different kinds are unequal.
bool operator==(const Value& a, const Value& b) {
    auto numeric = [](const Value& v) { return v.is_int() || v.is_double() || v.is_bool(); };
    if (numeric(a) && numeric(b) && a.v_.index() != b.v_.index()) {
        auto num = [](const Value& v) {
            return v.is_bool() ? (v.as_bool() ? 1.0 : 0.0) : v.as_double();
        };
        if (a.is_double() || b.is_double()) return num(a) == num(b);
        auto whole = [](const Value& v) -> int64_t { return v.is_bool() ? v.as_bool() : v.as_int(); };
        return whole(a) == whole(b);
    }
    return a.v_ == b.v_;
}

bool Namespace::contains(std::string_view dest) const {
    return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == dest; });
}

// A missing name throws instead of giving None, so code that is not sure of a name asks contains()
// first, as the count action does.
const Value& Namespace::get(std::string_view dest) const {
    for (const auto& [name, value] : items_)
        if (name == dest) return value;
    throw AttributeError("'Namespace' object has no attribute " + str_repr(dest));
}

// A known name keeps its place and gets the new value, a new one goes to the end. repr() therefore
// lists the names in the order in which they were first set.
void Namespace::set(const std::string& dest, Value value) {
    for (auto& [name, old] : items_)
        if (name == dest) {
            old = std::move(value);
            return;
        }
    items_.emplace_back(dest, std::move(value));
}

// Names that could not be written as keywords are gathered apart and put last, whatever their
// place: a = 1 and x-y = 2 give Namespace(a=1, **{'x-y': 2}).
std::string Namespace::repr() const {
    std::string out = "Namespace(";
    std::string star;
    bool first = true;
    for (const auto& [name, value] : items_) {
        if (is_identifier(name)) {
            if (!first) out += ", ";
            out += name + "=" + value.repr();
            first = false;
        } else {
            star += (star.empty() ? "" : ", ") + str_repr(name) + ": " + value.repr();
        }
    }
    if (!star.empty()) out += std::string(first ? "" : ", ") + "**{" + star + "}";
    return out + ")";
}

Nargs::Nargs(char symbol) {
    switch (symbol) {
        case '?': kind_ = Kind::Optional; break;
        case '*': kind_ = Kind::ZeroOrMore; break;
        case '+': kind_ = Kind::OneOrMore; break;
        default: throw ValueError("invalid nargs value");
    }
    // A symbol carries no number of its own, so count_ gets one fixed value for all three kinds.
    count_ = 0;
}

// ---------------------------------------------------------------- text helpers

namespace {

constexpr const char* kWs = " \t\n\r\f\v";

// Counts code points by skipping the UTF-8 continuation bytes (10xxxxxx). Layout widths are
// measured this way, so a two-byte letter takes one column.
size_t cp_len(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Takes the byte at pos whatever it is, then the continuation bytes after it. The result is at
// least 1, even for a broken sequence, so callers that cut off one character get ahead.
size_t utf8_char_len(std::string_view s, size_t pos) {
    size_t end = pos + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    return end - pos;
}

// Zero or less gives an empty string; without the test a negative n would become a huge size_t.
std::string spaces(long n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string(); }

// substr stops at the end of s, so an s shorter than the prefix compares unequal without a length
// check.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// re.sub(r'\s+', ' ', text, flags=re.ASCII).strip()
std::string collapse_ws(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // strchr also finds the terminating NUL of kWs, so a NUL byte in the text has to be ruled
        // out first or it would count as whitespace.
        if (s[i] != '\0' && std::strchr(kWs, s[i])) {
            while (i < s.size() && s[i] != '\0' && std::strchr(kWs, s[i])) ++i;
            out += ' ';
        } else {
            out += s[i++];
        }
    }
    return strip(out);
}

// str.splitlines(): \n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029.
std::vector<std::string> split_lines_keep(std::string_view s, bool keepends) {
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t brk = 0;
        if (c == '\r') brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) brk = 1;
        else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
        else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9))
            brk = 3;
        if (brk) {
            lines.emplace_back(s.substr(start, (keepends ? i + brk : i) - start));
            i += brk;
            start = i;
        } else {
            ++i;
        }
    }
    // Text after the last break forms a line, but a break at the very end opens no empty one:
    // "a\n" gives one line, "a\n\n" gives "a" and an empty line, and empty text gives none.
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

// Code points of text as the host holds it (undecodable bytes as U+DC80..U+DCFF),
// and back to the same bytes.
std::u32string decode_lenient(std::string_view s) { return utf8_decode(s, Utf8Errors::surrogateescape); }

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t cp : s) {
        // Such a code point stands for one undecodable byte, so it goes back as that byte: U+DCFF
        // - 0xDC00 = 0xFF. Encoding it like the others would not restore the bytes that were read.
        if (cp >= 0xDC80 && cp <= 0xDCFF)
            out += static_cast<char>(cp - 0xDC00);
        else
            utf8_append(out, cp);
    }
    return out;
}

// ---------------------------------------------------------------- line wrapping
// The host's textwrap with its defaults: hyphen-aware chunks, and a word longer
// than the line cut at the line's end (3.9 does not look for a hyphen there).
// Non-ASCII code points count as letters.

bool tw_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Code points above ASCII are settled first, which keeps isalnum within the range it accepts.
// Those that stand for undecodable bytes are not word characters.
bool tw_word(char32_t c) {
    if (c >= 0x80) return !(c >= 0xDC80 && c <= 0xDCFF);
    return c == '_' || std::isalnum(static_cast<int>(c));
}

// A word character that is not a decimal digit, so an underscore passes. Hyphens between digits
// are thus no place to break: 10-20 stays in one piece.
bool tw_letter(char32_t c) { return tw_word(c) && py_decimal(c) < 0; }

bool tw_word_punct(char32_t c) {
    return tw_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}

bool all_blank(const std::u32string& s) { return std::all_of(s.begin(), s.end(), py_isspace); }

// Cuts the text into pieces between which a line may break; joined again they give the same text.
// A piece is a run of whitespace, a run of dashes between words, or a word up to the next break.
// "pre-commit a--b" gives "pre-", "commit", " ", "a", "--" and "b".
std::vector<std::u32string> wrap_chunks_of(const std::u32string& t) {
    const size_t n = t.size();
    // Past the end this gives 0, which is neither a letter nor a dash, so the look-ahead below
    // needs no bounds checks.
    auto at = [&](size_t i) -> char32_t { return i < n ? t[i] : 0; };
    // A run of two or more dashes at p followed by a word character.
    auto em_dash_at = [&](size_t p) {
        size_t j = p;
        while (j < n && t[j] == '-') ++j;
        return j - p >= 2 && j < n && tw_word(t[j]);
    };
    std::vector<std::u32string> chunks;
    size_t i = 0;
    while (i < n) {
        size_t end;
        if (tw_space(t[i])) {
            end = i;
            while (end < n && tw_space(t[end])) ++end;
        } else if (i > 0 && tw_word_punct(t[i - 1]) && t[i] == '-' && em_dash_at(i)) {
            end = i;
            while (end < n && t[end] == '-') ++end;
        } else {
            end = n;
            // p starts one past i, so a piece has at least one character and the outer loop moves
            // on; p == n ends the search at the latest.
            for (size_t p = i + 1; p <= n; ++p) {
                // hyphenated word: break after the hyphen
                if (p < n && t[p] == '-' &&
                    ((p >= 2 && tw_letter(t[p - 2]) && tw_letter(t[p - 1])) ||
                     (p >= 3 && tw_letter(t[p - 3]) && t[p - 2] == '-' && tw_letter(t[p - 1]))) &&
                    tw_letter(at(p + 1)) &&
                    (tw_letter(at(p + 2)) || (at(p + 2) == '-' && tw_letter(at(p + 3))))) {
                    // The hyphen stays with the left part. Two letters are needed before it, so
                    // "pre-war" splits and "x-ray" does not. The second form accepts letter,
                    // hyphen, letter instead: "a-b-cd" gives "a-b-" and "cd".
                    end = p + 1;
                    break;
                }
                if (p == n || tw_space(t[p])) {
                    end = p;
                    break;
                }
                if (tw_word_punct(t[p - 1]) && t[p] == '-' && em_dash_at(p)) {
                    end = p;
                    break;
                }
            }
        }
        chunks.emplace_back(t.substr(i, end - i));
        i = end;
    }
    return chunks;
}

// Puts pieces on a line for as long as they fit, with the indent counted in the width. At width 10
// "the quick fox" gives "the quick" and "fox": the space after "quick" still fits as the tenth
// column and is then dropped. Empty or blank text gives no lines at all.
std::vector<std::string> wrap(std::string_view text, long width, std::string_view initial_indent = {},
                              std::string_view subsequent_indent = {}) {
    std::u32string t = decode_lenient(text);
    for (auto& c : t)
        if (tw_space(c)) c = ' ';
    std::vector<std::u32string> chunks = wrap_chunks_of(t);
    std::vector<std::string> lines;
    size_t k = 0;
    while (k < chunks.size()) {
        std::vector<std::u32string> cur;
        long cur_len = 0;
        std::string_view indent = lines.empty() ? initial_indent : subsequent_indent;
        long w = width - static_cast<long>(cp_len(indent));
        // Whitespace at a break is dropped from the start of the next line, but leading whitespace
        // of the whole text stays. This can use up the last piece, so both the loop and the test
        // after it check k again.
        if (all_blank(chunks[k]) && !lines.empty()) ++k;
        while (k < chunks.size()) {
            long l = static_cast<long>(chunks[k].size());
            if (cur_len + l > w) break;
            cur.push_back(chunks[k++]);
            cur_len += l;
        }
        if (k < chunks.size() && static_cast<long>(chunks[k].size()) > w) {
            // A word wider than a full line fills what is left of this one, and its remainder
            // becomes the next piece. When the indent leaves no room, w is below 1 and one
            // character is still taken, so each pass uses up some text and the outer loop ends.
            long space_left = w < 1 ? 1 : w - cur_len;
            cur.push_back(chunks[k].substr(0, static_cast<size_t>(space_left)));
            chunks[k] = chunks[k].substr(static_cast<size_t>(space_left));
        }
        if (!cur.empty() && all_blank(cur.back())) cur.pop_back();
        if (!cur.empty()) {
            std::u32string line;
            for (const auto& c : cur) line += c;
            lines.push_back(std::string(indent) + encode(line));
        }
    }
    return lines;
}

// "%(name)s" (also r and d) and "%%" in help texts; anything else stays as written.
std::string expand_percent(std::string_view text, const std::map<std::string, Value>& params) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                out += '%';
                i += 2;
                continue;
            }
            if (text[i + 1] == '(') {
                size_t close = text.find(')', i + 2);
                // A conversion letter has to follow the closing bracket, or reading conv would run
                // past the end.
                if (close != std::string_view::npos && close + 1 < text.size()) {
                    char conv = text[close + 1];
                    auto it = params.find(std::string(text.substr(i + 2, close - i - 2)));
                    // d is treated like s, with no check that the value is a number. An unknown
                    // name or letter falls through: the percent sign is copied and the scan goes
                    // on behind it, so a stray one in a help text throws nothing.
                    if (it != params.end() && (conv == 's' || conv == 'r' || conv == 'd')) {
                        out += conv == 'r' ? it->second.repr() : it->second.str();
                        i = close + 2;
                        continue;
                    }
                }
            }
        }
        out += text[i++];
    }
    return out;
}

// ---------------------------------------------------------------- actions

struct ActionRec {
    // Empty for a positional argument; positional() goes by this alone.
    std::vector<std::string> option_strings;
    std::string dest;
    Action action = Action::Store;
    Nargs nargs;
    // Stored by the store_const, store_true and store_false actions, and by an option with nargs
    // '?' that is given without a value.
    Value const_value;
    Value default_value;
    // Set for help and version arguments declared without a default. Their dest then stays out of
    // the Namespace, and %(default)s in their help is left as written.
    bool default_suppressed = false;
    Type type = Type::Str;
    bool required = false;
    std::string help;
    // Left out of usage and help but parsed like the others.
    bool hidden = false;
    // Name shown for the values. When unset, help shows dest, in capitals for an option.
    std::optional<std::string> metavar;
    std::string version;

    bool positional() const { return option_strings.empty(); }
    // Nargs(0) is what add() gives to flags; a store argument cannot have it, because add()
    // refuses it there.
    bool takes_no_value() const { return nargs == Nargs(0); }
};

// The name used in error messages: an option shows all its strings, as in -o/--out.
std::string action_name(const ActionRec& a) {
    if (!a.option_strings.empty()) return join(a.option_strings, "/");
    if (a.metavar) return *a.metavar;
    return a.dest;
}

// A mistake on the command line, not in a declaration. It is no std::exception, so a handler for
// those does not stop it; parse_known_args and option_value_words catch it by this type.
struct ArgError {
    std::string message;
};

ArgError arg_error(const ActionRec& a, const std::string& message) {
    return ArgError{"argument " + action_name(a) + ": " + message};
}

// The error of values that do not fit the argument's count.
ArgError nargs_error(const ActionRec& a) {
    switch (a.nargs.kind()) {
        case Nargs::Kind::One: return arg_error(a, "expected one argument");
        case Nargs::Kind::Optional: return arg_error(a, "expected at most one argument");
        case Nargs::Kind::OneOrMore: return arg_error(a, "expected at least one argument");
        default: break;
    }
    const int n = a.nargs.count();
    return arg_error(a, "expected " + std::to_string(n) + (n == 1 ? " argument" : " arguments"));
}

// ---------------------------------------------------------------- help layout

class HelpFormatter {
public:
    // The add and start_section calls only queue closures, and format_help runs them. The delay is
    // needed because the help column depends on the longest argument, which is not known before
    // the last add_argument. The column is held to 24, and to width - 20 on a narrow terminal,
    // though not below 4: width 78 gives 24, width 30 gives 10.
    HelpFormatter(std::string prog, Formatter kind, long width)
        : prog_(std::move(prog)),
          kind_(kind),
          width_(width),
          max_help_position_(std::min<long>(24, std::max<long>(width - 20, 4))) {
        // The root section, the one without a parent. format_section adds no indent for it, and
        // format_help starts from it.
        sections_.push_back(Section{nullptr, std::nullopt, {}});
        current_ = &sections_.front();
    }
    // The queued closures hold `this`, so those in a copy would still run against the first
    // object.
    HelpFormatter(const HelpFormatter&) = delete;
    HelpFormatter& operator=(const HelpFormatter&) = delete;

    void start_section(const std::optional<std::string>& heading) {
        indent();
        // The closure and current_ keep the address of this section. That works because push_back
        // on a deque leaves its existing elements in place; in a vector, growth would leave both
        // dangling.
        sections_.push_back(Section{current_, heading, {}});
        Section* section = &sections_.back();
        // Queued with the enclosing section, so the nested one appears between the items added
        // before and after it.
        current_->items.push_back([this, section] { return format_section(*section); });
        current_ = section;
    }

    // Needs a start_section before it: the root has no parent, and current_ would become null.
    void end_section() {
        current_ = current_->parent;
        dedent();
    }

    void add_text(const std::string& text) {
        if (text.empty()) return;
        current_->items.push_back([this, text] { return format_text(text); });
    }

    void add_usage(std::vector<const ActionRec*> actions) {
        current_->items.push_back([this, actions] { return format_usage(actions); });
    }

    // The record is held by reference and read again in format_help, so it has to outlive the
    // formatter. The indent in force now counts towards the width: "-h, --help" has 10 columns and
    // makes 12 inside a group.
    void add_argument(const ActionRec& a) {
        if (a.hidden) return;
        long length = static_cast<long>(cp_len(invocation(a))) + indent_;
        action_max_length_ = std::max(action_max_length_, length);
        current_->items.push_back([this, &a] { return format_action(a); });
    }

    std::string format_help() {
        std::string help = format_section(sections_.front());
        if (help.empty()) return help;
        // three or more line breaks become two
        std::string squeezed;
        for (size_t i = 0; i < help.size();) {
            if (help[i] == '\n') {
                size_t j = i;
                while (j < help.size() && help[j] == '\n') ++j;
                squeezed.append(std::min<size_t>(j - i, 2), '\n');
                i = j;
            } else {
                squeezed += help[i++];
            }
        }
        // Line breaks at both ends are cut and a single one is put back, so the result ends in
        // exactly one line break.
        size_t b = squeezed.find_first_not_of('\n');
        if (b == std::string::npos) return "\n";
        size_t e = squeezed.find_last_not_of('\n');
        return squeezed.substr(b, e - b + 1) + "\n";
    }

private:
    struct Section {
        Section* parent;
        std::optional<std::string> heading;
        std::vector<std::function<std::string()>> items;
    };

    void indent() { indent_ += 2; }
    void dedent() { indent_ -= 2; }

    // Repeats the indent that start_section set while queueing, so an item is laid out at the same
    // depth at which it was measured. The heading is written after dedent(), two columns to the
    // left of its items. If the items yield no text the heading goes too, which makes a group
    // whose arguments are all hidden disappear.
    std::string format_section(const Section& s) {
        if (s.parent) indent();
        std::string item_help;
        for (const auto& item : s.items) item_help += item();
        if (s.parent) dedent();
        if (item_help.empty()) return {};
        std::string heading = s.heading ? spaces(indent_) + *s.heading + ":\n" : std::string();
        return "\n" + heading + item_help + "\n";
    }

    std::string format_args(const ActionRec& a, const std::string& default_metavar) const {
        const std::string& m = a.metavar ? *a.metavar : default_metavar;
        switch (a.nargs.kind()) {
            case Nargs::Kind::One: return m;
            case Nargs::Kind::Optional: return "[" + m + "]";
            case Nargs::Kind::ZeroOrMore: return "[" + m + " ...]";
            case Nargs::Kind::OneOrMore: return m + " [" + m + " ...]";
            case Nargs::Kind::Exactly: break;
        }
        // With a fixed count the name is repeated: 2 gives "N N".
        return join(std::vector<std::string>(static_cast<size_t>(a.nargs.count()), m), " ");
    }

    // The left column of the help. An option with values repeats them after each of its strings,
    // as in "-o OUT, --out OUT"; a flag lists its strings alone, as in "-h, --help".
    std::string invocation(const ActionRec& a) const {
        if (a.positional()) return a.metavar ? *a.metavar : a.dest;
        if (a.takes_no_value()) return join(a.option_strings, ", ");
        std::string args = format_args(a, ascii_upper(a.dest));
        std::vector<std::string> parts;
        for (const auto& o : a.option_strings) parts.push_back(o + " " + args);
        return join(parts, ", ");
    }

    std::string actions_usage(const std::vector<const ActionRec*>& actions) const {
        std::vector<std::string> parts;
        for (const ActionRec* a : actions) {
            if (a->hidden) continue;
            if (a->positional()) {
                parts.push_back(format_args(*a, a->dest));
                continue;
            }
            // Usage shows just the first string of an option; the others appear in the help
            // column.
            std::string part = a->option_strings[0];
            if (!a->takes_no_value()) part += " " + format_args(*a, ascii_upper(a->dest));
            if (!a->required) part = "[" + part + "]";
            parts.push_back(part);
        }
        std::string text = join(parts, " ");
        // Applied in this order to the joined text: spaces just inside brackets go, then pairs
        // left empty, then round brackets whose content has no '|'. A metavar written as (N)
        // therefore shows as N in the usage, while the help column keeps its brackets.
        static const std::regex open_space(R"(([\[(]) )"), space_close(R"( ([\])]))"),
            empty_pair(R"([\[(] *[\])])"), parens(R"(\(([^|]*)\))");
        text = std::regex_replace(text, open_space, "$1");
        text = std::regex_replace(text, space_close, "$1");
        text = std::regex_replace(text, empty_pair, "");
        text = std::regex_replace(text, parens, "$1");
        return strip(text);
    }

    std::string format_usage(const std::vector<const ActionRec*>& actions) const {
        const std::string prefix = "usage: ";
        std::string usage;
        if (actions.empty()) {
            usage = prog_;
        } else {
            std::vector<const ActionRec*> optionals, positionals;
            for (const ActionRec* a : actions) (a->positional() ? positionals : optionals).push_back(a);
            // Options come before positionals in the usage, whatever the order of declaration;
            // within each kind that order is kept.
            std::vector<const ActionRec*> ordered = optionals;
            ordered.insert(ordered.end(), positionals.begin(), positionals.end());
            std::string action_usage = actions_usage(ordered);
            usage = prog_;
            if (!action_usage.empty()) usage = usage.empty() ? action_usage : usage + " " + action_usage;

            const long text_width = width_ - indent_;
            const long prefix_len = static_cast<long>(cp_len(prefix));
            if (prefix_len + static_cast<long>(cp_len(usage)) > text_width) {
                // Cuts the usage into parts that must not be broken over lines. A bracketed option
                // such as [-o OUT] is one part. A required option has no brackets, so its string
                // and its value are separate parts and may end up on different lines.
                static const std::regex part_re(R"(\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+)");
                auto find_parts = [](const std::string& s) {
                    std::vector<std::string> out;
                    for (auto it = std::sregex_iterator(s.begin(), s.end(), part_re);
                         it != std::sregex_iterator(); ++it)
                        out.push_back(it->str());
                    return out;
                };
                // The two kinds are formatted again on their own, because positionals start on a
                // new line once the usage has to be wrapped.
                std::vector<std::string> opt_parts = find_parts(actions_usage(optionals));
                std::vector<std::string> pos_parts = find_parts(actions_usage(positionals));

                auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                                     bool with_prefix) {
                    std::vector<std::string> lines, line;
                    long indent_len = static_cast<long>(indent.size());
                    // Starts one short because each part is counted with a space before it and the
                    // first has none. The first line begins after "usage: ", so it counts those 7
                    // columns instead of the indent.
                    long line_len = with_prefix ? prefix_len - 1 : indent_len - 1;
                    for (const auto& part : parts) {
                        long part_len = static_cast<long>(cp_len(part));
                        // A part too wide for any line is still placed on an empty one, so no
                        // blank lines arise.
                        if (line_len + 1 + part_len > text_width && !line.empty()) {
                            lines.push_back(indent + join(line, " "));
                            line.clear();
                            line_len = indent_len - 1;
                        }
                        line.push_back(part);
                        line_len += part_len + 1;
                    }
                    if (!line.empty()) lines.push_back(indent + join(line, " "));
                    // This line will follow "usage: ", so the indent it got like the others is cut
                    // off again.
                    if (with_prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
                    return lines;
                };

                std::vector<std::string> lines;
                const long prog_len = static_cast<long>(cp_len(prog_));
                // Up to three quarters of the width, wrapped lines are aligned behind the
                // program's name: at 76 columns, "usage: " and the name may take 57. A longer name
                // stands alone on the first line, and the arguments follow at the column where the
                // name begins.
                if (static_cast<double>(prefix_len + prog_len) <= 0.75 * static_cast<double>(text_width)) {
                    std::string indent = spaces(prefix_len + prog_len + 1);
                    if (!opt_parts.empty()) {
                        std::vector<std::string> first = {prog_};
                        first.insert(first.end(), opt_parts.begin(), opt_parts.end());
                        lines = get_lines(first, indent, true);
                        auto more = get_lines(pos_parts, indent, false);
                        lines.insert(lines.end(), more.begin(), more.end());
                    } else if (!pos_parts.empty()) {
                        std::vector<std::string> first = {prog_};
                        first.insert(first.end(), pos_parts.begin(), pos_parts.end());
                        lines = get_lines(first, indent, true);
                    } else {
                        lines = {prog_};
                    }
                } else {
                    std::string indent = spaces(prefix_len);
                    std::vector<std::string> parts = opt_parts;
                    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
                    lines = get_lines(parts, indent, false);
                    // Options and positionals share one line if everything fits on it; otherwise
                    // each kind starts on a line of its own.
                    if (lines.size() > 1) {
                        lines = get_lines(opt_parts, indent, false);
                        auto more = get_lines(pos_parts, indent, false);
                        lines.insert(lines.end(), more.begin(), more.end());
                    }
                    lines.insert(lines.begin(), prog_);
                }
                usage = join(lines, "\n");
            }
        }
        return prefix + usage + "\n\n";
    }

    // The plain Help kind refills the paragraph, and the other kinds keep the text's own line
    // breaks and add just the indent. Argument help goes by another rule: split_help_lines keeps
    // its breaks for RawText alone.
    std::string fill_text(const std::string& text, long width, const std::string& indent) const {
        if (kind_ == Formatter::Help) return join(wrap(collapse_ws(text), width, indent, indent), "\n");
        std::string out;
        for (const auto& line : split_lines_keep(text, true)) out += indent + line;
        return out;
    }

    std::vector<std::string> split_help_lines(const std::string& text, long width) const {
        if (kind_ == Formatter::RawText) return split_lines_keep(text, false);
        return wrap(collapse_ws(text), width);
    }

    std::string format_text(std::string text) const {
        // Percent forms are expanded only when the program's name is asked for. In a text without
        // it, "%%" stays two signs; in one with it, "%%" becomes one.
        if (text.find("%(prog)") != std::string::npos) text = expand_percent(text, {{"prog", Value(prog_)}});
        // Text gets at least 11 columns, so deep indents or a tiny terminal make it overflow the
        // width instead of squeezing it to single letters.
        long text_width = std::max<long>(width_ - indent_, 11);
        return fill_text(text, text_width, spaces(indent_)) + "\n\n";
    }

    std::string expand_help(const ActionRec& a) const {
        // The names a help text may use, such as %(default)s or %(prog)s. Anything not in this map
        // is left as written by expand_percent.
        std::map<std::string, Value> params = {
            {"prog", Value(prog_)},
            {"dest", Value(a.dest)},
            {"const", a.const_value},
            {"required", Value(a.required)},
            {"help", Value(a.help)},
            {"metavar", a.metavar ? Value(*a.metavar) : Value()},
        };
        if (!a.default_suppressed) params["default"] = a.default_value;
        return expand_percent(a.help, params);
    }

    std::string format_action(const ActionRec& a) const {
        // Help starts two columns after the longest argument, up to the cap. If "-h, --help" is
        // the longest, with 12 columns including its indent, help starts at column 14, and a width
        // of 78 leaves 64 for it. The argument itself has 14 - 2 - 2 = 10 columns, an exact fit.
        const long help_position = std::min(action_max_length_ + 2, max_help_position_);
        const long help_width = std::max<long>(width_ - help_position, 11);
        const long action_width = help_position - indent_ - 2;
        std::string header = invocation(a);
        long indent_first = 0;
        if (a.help.empty()) {
            header = spaces(indent_) + header + "\n";
        } else if (static_cast<long>(cp_len(header)) <= action_width) {
            // Indent, padded name and two spaces add up to help_position, so the first help line
            // follows directly and indent_first stays 0.
            header = spaces(indent_) + header + spaces(action_width - static_cast<long>(cp_len(header))) + "  ";
        } else {
            // Too long for the column: the name gets a line of its own, and the first help line
            // needs the full indent.
            header = spaces(indent_) + header + "\n";
            indent_first = help_position;
        }
        std::string out = header;
        if (!a.help.empty() && !strip(a.help).empty()) {
            std::string help_text = expand_help(a);
            if (!help_text.empty()) {
                std::vector<std::string> lines = split_help_lines(help_text, help_width);
                for (size_t i = 0; i < lines.size(); ++i)
                    out += spaces(i == 0 ? indent_first : help_position) + lines[i] + "\n";
            }
        } else if (header.empty() || header.back() != '\n') {
            // Reached when the help is nothing but whitespace: the name was padded for help that
            // does not come, so its line is closed here.
            out += "\n";
        }
        return out;
    }

    std::string prog_;
    Formatter kind_;
    long width_;
    long max_help_position_;
    long indent_ = 0;
    long action_max_length_ = 0;
    std::deque<Section> sections_;
    Section* current_ = nullptr;
};

// COLUMNS in the environment comes first, then the size of the terminal on standard output, then
// 80. Two columns are kept free, so 80 gives a layout width of 78.
long terminal_width() {
    long columns = 0;
    if (const char* env = std::getenv("COLUMNS")) {
        try {
            // Held within about a billion either way, so the later sums on widths cannot overflow.
            // A number too big for py_int is treated as that upper bound, and text that is no
            // number as if the variable were not set.
            columns = static_cast<long>(std::clamp<int64_t>(py_int(env), -(1L << 30), 1L << 30));
        } catch (const OverflowError&) {
            columns = 1L << 30;
        } catch (const ValueError&) {
            columns = 0;
        }
    }
    if (columns <= 0) {
        struct winsize ws {};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0)
            columns = ws.ws_col;
        else
            columns = 80;
    }
    return columns - 2;
}

// ---------------------------------------------------------------- nargs matching
// The value-count rules as the host writes them ("-*A[A-]*" over a word pattern of
// 'O' option, 'A' value, '-' for "--"), matched greedily from the start with
// backtracking, one capture per argument.

struct Atom {
    bool value;  // matches 'A'
    bool dash;   // matches '-'
    int min;
    int max;  // -1: unbounded
};

// Positionals let dashes through around their values and so take in the "--" word; values_for
// removes it later. Options have no such atoms, so their values stop at "--". For a count of 2 a
// positional becomes -*A-*A-* and an option AA. An option with Nargs(0) yields no atoms at all.
std::vector<Atom> nargs_atoms(const ActionRec& a) {
    const bool dashes = a.positional();
    const Atom any_dashes{false, true, 0, -1}, one{true, false, 1, 1};
    std::vector<Atom> atoms;
    auto lead = [&] {
        if (dashes) atoms.push_back(any_dashes);
    };
    switch (a.nargs.kind()) {
        case Nargs::Kind::One:
            lead();
            atoms.push_back(one);
            lead();
            break;
        case Nargs::Kind::Optional:
            lead();
            atoms.push_back({true, false, 0, 1});
            lead();
            break;
        case Nargs::Kind::ZeroOrMore:
            lead();
            atoms.push_back({true, dashes, 0, -1});
            break;
        case Nargs::Kind::OneOrMore:
            lead();
            atoms.push_back(one);
            atoms.push_back({true, dashes, 0, -1});
            break;
        case Nargs::Kind::Exactly:
            lead();
            for (int i = 0; i < a.nargs.count(); ++i) {
                if (i) lead();
                atoms.push_back(one);
            }
            lead();
            break;
    }
    return atoms;
}

// Each atom first takes its longest run and then gives back one letter at a time until the atoms
// after it match. ends[ai] is overwritten on each try, so it is meaningful only after true, when
// it holds where each atom stopped. The match starts at pos and need not reach the end of s.
bool match_atoms(const std::vector<Atom>& atoms, size_t ai, std::string_view s, size_t pos,
                 std::vector<size_t>& ends) {
    if (ai == atoms.size()) return true;
    const Atom& atom = atoms[ai];
    size_t run = 0;
    while (pos + run < s.size() && (atom.max < 0 || run < static_cast<size_t>(atom.max)) &&
           ((atom.value && s[pos + run] == 'A') || (atom.dash && s[pos + run] == '-')))
        ++run;
    // The test compares before the decrement, so k goes from run down to min, both included. A run
    // shorter than min gives no pass at all, and the wrap of k below 0 comes after the last test.
    for (size_t k = run + 1; k-- > static_cast<size_t>(atom.min);) {
        ends[ai] = pos + k;
        if (match_atoms(atoms, ai + 1, s, pos + k, ends)) return true;
    }
    return false;
}

// Value counts of each argument when all match the start of `pattern`.
std::optional<std::vector<size_t>> match_counts(const std::vector<const ActionRec*>& actions,
                                                std::string_view pattern) {
    std::vector<Atom> atoms;
    std::vector<size_t> group_end;  // atom index one past each argument's atoms
    for (const ActionRec* a : actions) {
        auto more = nargs_atoms(*a);
        atoms.insert(atoms.end(), more.begin(), more.end());
        group_end.push_back(atoms.size());
    }
    std::vector<size_t> ends(atoms.size());
    if (!match_atoms(atoms, 0, pattern, 0, ends)) return std::nullopt;
    std::vector<size_t> counts;
    size_t first = 0, start = 0;
    // A group's count is the distance from the end of the group before it to the end of its own
    // last atom. With '*' followed by a single value, "AAA" gives 2 and 1: the first argument
    // takes all three, then gives one back. "--" words are included in the counts.
    for (size_t g : group_end) {
        // An argument without atoms, such as a flag, has no end of its own and takes zero words.
        size_t end = g == first ? start : ends[g - 1];
        counts.push_back(end - start);
        start = end;
        first = g;
    }
    return counts;
}

// Accepts -5, -1.5 and -.5, but not -5. or -1e3. parse_optional uses it to read such words as
// values, and add() to notice options that look like numbers.
bool looks_negative(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);  // '$' allows a final line break
    if (s.size() < 2 || s[0] != '-') return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string_view body = s.substr(1);
    if (std::all_of(body.begin(), body.end(), digit)) return true;
    size_t dot = body.find('.');
    if (dot == std::string_view::npos || dot + 1 == body.size()) return false;
    std::string_view whole = body.substr(0, dot), frac = body.substr(dot + 1);
    return std::all_of(whole.begin(), whole.end(), digit) && std::all_of(frac.begin(), frac.end(), digit);
}

struct Group {
    std::optional<std::string> title;
    std::optional<std::string> description;
    // Indexes into Impl::actions.
    std::vector<size_t> actions;
};

struct OptionTuple {
    const ActionRec* action;  // nullptr: an option word this parser does not know
    std::string option_string;
    // Text given in the same word, after '=' or joined to a one-letter option. "--name=" gives an
    // empty string, which is a value and differs from no text at all.
    std::optional<std::string> explicit_arg;
};

}  // namespace

// ---------------------------------------------------------------- parser

struct ArgumentParser::Impl {
    ParserSettings settings;
    std::deque<ActionRec> actions;  // stable addresses for the help formatter
    std::vector<Group> groups;
    // The same pairs as option_map, but in order of declaration. Prefix searches go through this,
    // so the message about an ambiguous option lists the candidates as they were declared.
    std::vector<std::pair<std::string, const ActionRec*>> option_order;
    std::map<std::string, const ActionRec*, std::less<>> option_map;
    // Set once an option such as -1 is declared. From then on an undeclared -5 is taken as an
    // unknown option instead of a value.
    bool has_negative_number_optionals = false;

    long width() const { return settings.width ? *settings.width : terminal_width(); }

    std::vector<const ActionRec*> all_actions() const {
        std::vector<const ActionRec*> out;
        for (const auto& a : actions) out.push_back(&a);
        return out;
    }

    std::string format_usage() const {
        HelpFormatter f(settings.prog, settings.formatter, width());
        f.add_usage(all_actions());
        return f.format_help();
    }

    std::string format_help() const {
        HelpFormatter f(settings.prog, settings.formatter, width());
        f.add_usage(all_actions());
        f.add_text(settings.description);
        for (const auto& g : groups) {
            f.start_section(g.title);
            f.add_text(g.description.value_or(""));
            for (size_t i : g.actions) f.add_argument(actions[i]);
            f.end_section();
        }
        f.add_text(settings.epilog);
        return f.format_help();
    }

    void add(size_t group, Argument arg);
    std::optional<OptionTuple> parse_optional(const std::string& arg) const;
    std::vector<OptionTuple> option_tuples(const std::string& arg) const;
    Value convert(const ActionRec& a, const std::string& word) const;
    Value values_for(const ActionRec& a, std::vector<std::string> words) const;
    void parse(const std::vector<std::string>& args, Namespace& ns, std::vector<std::string>& extras,
               std::ostream& out) const;
};

// All checks come before the first change to the parser, so an argument refused with an exception
// leaves no trace in the tables. `group` has to be an index into groups.
void ArgumentParser::Impl::add(size_t group, Argument arg) {
    ActionRec a;
    for (const auto& f : arg.flags)
        if (f.empty()) throw ValueError("empty option string");
    // One name without a leading dash declares a positional. Several names always mean an option,
    // so each of them must then start with a dash. Empty names were refused above, which makes
    // [0][0] readable.
    const bool positional = arg.flags.empty() || (arg.flags.size() == 1 && arg.flags[0][0] != '-');
    if (positional) {
        if (arg.flags.empty() && !arg.dest) throw ValueError("a positional argument needs a name");
        if (!arg.flags.empty() && arg.dest) throw ValueError("dest supplied twice for positional argument");
        if (arg.required) throw TypeError("'required' is an invalid argument for positionals");
        if (arg.action != Action::Store) throw ValueError("positional arguments take values (store action)");
        a.dest = arg.flags.empty() ? *arg.dest : arg.flags[0];
        const auto kind = arg.nargs.kind();
        // '?' is never required, and '*' is when it has no default. Since '*' also matches zero
        // words, such an argument is reported as missing only if one before it found no values and
        // kept it from being matched.
        a.required = (kind != Nargs::Kind::Optional && kind != Nargs::Kind::ZeroOrMore) ||
                     (kind == Nargs::Kind::ZeroOrMore && !arg.default_value);
    } else {
        std::string first_long;
        for (const auto& f : arg.flags) {
            if (f[0] != '-')
                throw ValueError("invalid option string " + str_repr(f) + ": must start with a character '-'");
            if (first_long.empty() && f.size() > 1 && f[1] == '-') first_long = f;
        }
        if (arg.dest) {
            a.dest = *arg.dest;
        } else {
            // The first string with two dashes gives the name, otherwise the first string: -o and
            // --out-dir give out_dir. For a string of dashes alone the search finds nothing, min()
            // turns that into an empty name, and the check below refuses it.
            std::string from = first_long.empty() ? arg.flags[0] : first_long;
            a.dest = from.substr(std::min(from.find_first_not_of('-'), from.size()));
            if (a.dest.empty())
                throw ValueError("dest= is required for options like " + str_repr(arg.flags.back()));
            std::replace(a.dest.begin(), a.dest.end(), '-', '_');
        }
        a.option_strings = arg.flags;
        a.required = arg.required;
    }

    a.action = arg.action;
    a.type = arg.type;
    a.help = arg.help;
    a.hidden = arg.hidden;
    a.metavar = arg.metavar;
    a.version = arg.version;
    a.nargs = arg.nargs;
    a.default_value = arg.default_value.value_or(Value());
    const bool list_nargs = arg.nargs.kind() == Nargs::Kind::ZeroOrMore ||
                            arg.nargs.kind() == Nargs::Kind::OneOrMore ||
                            arg.nargs.kind() == Nargs::Kind::Exactly;
    const bool default_nargs = arg.nargs == Nargs();
    // Shared by the actions that take no value. Nargs(0) makes the matching claim no words and
    // keeps a value name out of usage and help.
    auto flag_action = [&](const char* name) {
        if (!default_nargs) throw ValueError(std::string(name) + " actions take no nargs");
        if (arg.type != Type::Str) throw ValueError(std::string(name) + " actions take no type");
        a.nargs = Nargs(0);
    };

    switch (arg.action) {
        case Action::Store:
            if (arg.nargs == Nargs(0))
                throw ValueError(
                    "nargs for store actions must be != 0; if you have nothing to store, actions such as "
                    "store true or store const may be more appropriate");
            if (arg.nargs.kind() == Nargs::Kind::Exactly && arg.nargs.count() < 0)
                throw ValueError("invalid nargs value");
            if (arg.const_value && arg.nargs.kind() != Nargs::Kind::Optional)
                throw ValueError("nargs must be '?' to supply const");
            // values_for stores the words of a list unchanged, so another type would have no
            // effect on what is stored.
            if (list_nargs && arg.type != Type::Str)
                throw ValueError("lists of values are lists of text: use type Str");
            a.const_value = arg.const_value.value_or(Value());
            break;
        case Action::StoreConst:
            flag_action("store_const");
            if (!arg.const_value) throw TypeError("store_const needs a const value");
            a.const_value = *arg.const_value;
            break;
        case Action::StoreTrue:
        case Action::StoreFalse: {
            const bool value = arg.action == Action::StoreTrue;
            flag_action(value ? "store_true" : "store_false");
            a.const_value = value;
            // A flag that is not given reads as the opposite of what it stores, unless the
            // declaration brings its own default.
            a.default_value = arg.default_value.value_or(Value(!value));
            break;
        }
        case Action::Count:
            flag_action("count");
            break;
        case Action::Help:
        case Action::Version:
            flag_action(arg.action == Action::Help ? "help" : "version");
            // Without this the Namespace would carry a "help" or "version" entry holding None.
            a.default_suppressed = !arg.default_value;
            if (arg.action == Action::Version && a.help.empty())
                a.help = "show program's version number and exit";
            break;
    }

    // All clashes are gathered before throwing, so the message names each of them.
    std::vector<std::string> conflicts;
    for (const auto& o : a.option_strings)
        if (option_map.count(o)) conflicts.push_back(o);
    if (!conflicts.empty())
        throw ValueError("argument " + action_name(a) + ": conflicting option string" +
                         (conflicts.size() > 1 ? "s: " : ": ") + join(conflicts, ", "));

    actions.push_back(std::move(a));
    // The tables need the address of the stored record, so it is taken after the move into the
    // deque. Later additions leave it in place.
    const ActionRec* rec = &actions.back();
    groups[group].actions.push_back(actions.size() - 1);
    for (const auto& o : rec->option_strings) {
        option_map.emplace(o, rec);
        option_order.emplace_back(o, rec);
        if (looks_negative(o)) has_negative_number_optionals = true;
    }
}

// Finds candidates for a word that is not a declared option as it stands. The word has at least
// two characters, which parse_optional sees to, so arg[1] can be read. With two dashes the part
// before '=' is a prefix: --ver=1 finds --version with the value 1.
std::vector<OptionTuple> ArgumentParser::Impl::option_tuples(const std::string& arg) const {
    std::vector<OptionTuple> result;
    if (arg[1] == '-') {
        if (settings.allow_abbrev) {
            std::string prefix = arg;
            std::optional<std::string> explicit_arg;
            if (size_t eq = arg.find('='); eq != std::string::npos) {
                prefix = arg.substr(0, eq);
                explicit_arg = arg.substr(eq + 1);
            }
            for (const auto& [o, action] : option_order)
                if (starts_with(o, prefix)) result.push_back({action, o, explicit_arg});
        }
    } else {
        // With one dash the word can be read in two ways: -xyz is the option -x with "yz" joined
        // to it, or the start of a longer option such as -xyzzy. Both count as candidates, so
        // having both declared makes the word ambiguous. allow_abbrev plays no part here.
        const size_t short_len = 1 + utf8_char_len(arg, 1);
        const std::string short_prefix = arg.substr(0, short_len);
        const std::string short_explicit = arg.substr(short_len);
        for (const auto& [o, action] : option_order) {
            if (o == short_prefix)
                result.push_back({action, o, short_explicit});
            else if (starts_with(o, arg))
                result.push_back({action, o, std::nullopt});
        }
    }
    return result;
}

// Decides whether a word is an option; nullopt means it is a value. The order matters: an exact
// match comes first, so a declared -1 wins over reading it as a number, and a lone "-" is a value
// unless declared. Abbreviations are tried after that, and the guesses about numbers and spaces
// apply only to words that matched nothing.
std::optional<OptionTuple> ArgumentParser::Impl::parse_optional(const std::string& arg) const {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (auto it = option_map.find(arg); it != option_map.end()) return OptionTuple{it->second, arg, std::nullopt};
    if (arg.size() == 1) return std::nullopt;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
        if (auto it = option_map.find(std::string_view(arg).substr(0, eq)); it != option_map.end())
            return OptionTuple{it->second, arg.substr(0, eq), arg.substr(eq + 1)};
    }
    std::vector<OptionTuple> tuples = option_tuples(arg);
    if (tuples.size() > 1) {
        std::vector<std::string> names;
        for (const auto& t : tuples) names.push_back(t.option_string);
        throw ArgError{"ambiguous option: " + arg + " could match " + join(names, ", ")};
    }
    if (tuples.size() == 1) return tuples.front();
    if (looks_negative(arg) && !has_negative_number_optionals) return std::nullopt;
    // A dash word with a space in it is taken for quoted text, not for a mistyped option.
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    // Looks like an option but is not known: the null action makes consume_optional pass it on to
    // the extras.
    return OptionTuple{nullptr, arg, std::nullopt};
}

Value ArgumentParser::Impl::convert(const ActionRec& a, const std::string& word) const {
    try {
        switch (a.type) {
            case Type::Str: return Value(word);
            case Type::Int: return Value(py_int(word));
            case Type::Float: return Value(py_float(word));
        }
    } catch (const ValueError&) {
    } catch (const OverflowError&) {
    }
    // Text has already been returned above, so only int and float get here. Malformed and
    // overflowing numbers end in the same message.
    const char* type_name = a.type == Type::Int ? "int" : "float";
    throw arg_error(a, std::string("invalid ") + type_name + " value: " + str_repr(word));
}

// Turns the words claimed by an argument into the value to store. Only the first "--" among them
// is removed, as it was a separator; a second one is a value, so a -- b -- gives a, b and --.
Value ArgumentParser::Impl::values_for(const ActionRec& a, std::vector<std::string> words) const {
    if (auto dd = std::find(words.begin(), words.end(), "--"); dd != words.end()) words.erase(dd);
    const auto kind = a.nargs.kind();
    // '?' without a word: a positional falls back to its default and an option to its const. Text
    // goes through the type, so a const of "5" with type Int is stored as 5.
    if (words.empty() && kind == Nargs::Kind::Optional) {
        Value v = a.positional() ? a.default_value : a.const_value;
        return v.is_str() ? convert(a, v.as_str()) : v;
    }
    // An option with '*' and no words does not stop here; it ends below with an empty list, and
    // its default is not used.
    if (words.empty() && kind == Nargs::Kind::ZeroOrMore && a.positional())
        return a.default_value.is_none() ? Value(Value::List{}) : a.default_value;
    if (words.size() == 1 && (kind == Nargs::Kind::One || kind == Nargs::Kind::Optional))
        return convert(a, words[0]);
    // "-o=--": the "--" was the only value; nothing is left for the option.
    if ((kind == Nargs::Kind::One && words.size() != 1) || (kind == Nargs::Kind::OneOrMore && words.empty()) ||
        (kind == Nargs::Kind::Exactly && words.size() != static_cast<size_t>(a.nargs.count())))
        throw nargs_error(a);
    for (const auto& w : words) convert(a, w);
    // add() allows lists of text only, so the words are stored as they are. Flags also end here,
    // with an empty list that take_action does not use.
    return Value(std::move(words));
}

void ArgumentParser::Impl::parse(const std::vector<std::string>& args, Namespace& ns,
                                 std::vector<std::string>& extras, std::ostream& out) const {
    // one letter per word: 'O' option, 'A' value, '-' the first "--"
    std::map<size_t, OptionTuple> option_at;
    // Word i of args is letter i of the pattern, and slice() and the matching depend on that. With
    // -v an option, "-v a -- -x" gives "OA-A".
    std::string pattern;
    // The words are classified before any action runs, so an ambiguous option is an error even
    // with --help in front of it. Words after "--" are not looked at.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            pattern += '-';
            pattern.append(args.size() - i - 1, 'A');
            break;
        }
        if (auto t = parse_optional(args[i])) {
            option_at.emplace(i, std::move(*t));
            pattern += 'O';
        } else {
            pattern += 'A';
        }
    }

    std::set<const ActionRec*> seen;
    auto slice = [&](size_t from, size_t to) {
        return std::vector<std::string>(args.begin() + static_cast<long>(from),
                                        args.begin() + static_cast<long>(to));
    };

    // An argument counts as seen even when it got no words, which satisfies the check for missing
    // ones. The value is worked out before the Namespace is touched, so a word that does not
    // convert leaves the old value.
    auto take_action = [&](const ActionRec& a, std::vector<std::string> words) {
        seen.insert(&a);
        Value v = values_for(a, std::move(words));
        switch (a.action) {
            case Action::Store: ns.set(a.dest, std::move(v)); break;
            case Action::StoreConst:
            case Action::StoreTrue:
            case Action::StoreFalse: ns.set(a.dest, a.const_value); break;
            // Counts on from what is there: None is 0, true is 1, and a double stays a double. A
            // default of 2 with the option given twice ends at 4.
            case Action::Count: {
                Value cur = ns.contains(a.dest) ? ns.get(a.dest) : Value();
                if (cur.is_double())
                    ns.set(a.dest, cur.as_double() + 1.0);
                else
                    ns.set(a.dest, int64_t{cur.is_none() ? 0 : cur.is_bool() ? cur.as_bool() : cur.as_int()} + 1);
                break;
            }
            // SystemExit is not caught in parse_known_args, so help ends the run at once and
            // missing arguments are not reported.
            case Action::Help:
                out << format_help();
                out.flush();
                throw SystemExit(0);
            case Action::Version: {
                HelpFormatter f(settings.prog, settings.formatter, width());
                f.add_text(a.version);
                out << f.format_help();
                out.flush();
                throw SystemExit(0);
            }
        }
    };

    auto match_argument = [&](const ActionRec& a, std::string_view pat) -> size_t {
        if (auto counts = match_counts({&a}, pat)) return (*counts)[0];
        throw nargs_error(a);
    };

    auto consume_optional = [&](size_t start) -> size_t {
        OptionTuple t = option_at.at(start);
        const ActionRec* action = t.action;
        std::string option_string = t.option_string;
        std::optional<std::string> explicit_arg = t.explicit_arg;
        std::vector<std::pair<const ActionRec*, std::vector<std::string>>> todo;
        size_t stop = start + 1;
        while (true) {
            if (!action) {
                // Only the option word is set aside. The words after it are still values and may
                // go to a positional.
                extras.push_back(args[start]);
                return start + 1;
            }
            if (explicit_arg) {
                // Joined text counts as one value whatever it contains, hence the single "A". The
                // result is 0 for a flag and 1 for an option that can do with one value; one that
                // needs two throws here.
                size_t count = match_argument(*action, "A");
                if (count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
                    // -xyz: more one-letter options joined to this one
                    todo.push_back({action, {}});
                    // With -v a flag and -o taking a value, "-vofile" first gives -v with "ofile".
                    // One character is cut off to form -o, "file" is left as its text, and the
                    // next turn stores it.
                    const size_t len = utf8_char_len(*explicit_arg, 0);
                    option_string = option_string.substr(0, 1) + explicit_arg->substr(0, len);
                    std::string rest = explicit_arg->substr(len);
                    auto it = option_map.find(option_string);
                    if (it == option_map.end())
                        throw arg_error(*action, "ignored explicit argument " + str_repr(*explicit_arg));
                    action = it->second;
                    // After the last letter nothing is left, so the option counts as given without
                    // joined text and may take the words that follow, as in "-vo file".
                    explicit_arg = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
                } else if (count == 1) {
                    stop = start + 1;
                    todo.push_back({action, {*explicit_arg}});
                    break;
                } else {
                    throw arg_error(*action, "ignored explicit argument " + str_repr(*explicit_arg));
                }
            } else {
                // At the last word `first` equals the length of the pattern, which substr allows:
                // the match then runs on an empty string, and an option that needs a value fails
                // with its own message.
                const size_t first = start + 1;
                size_t count = match_argument(*action, std::string_view(pattern).substr(first));
                stop = first + count;
                todo.push_back({action, slice(first, stop)});
                break;
            }
        }
        for (auto& [a, words] : todo) take_action(*a, std::move(words));
        return stop;
    };

    std::vector<const ActionRec*> positionals;
    for (const auto& a : actions)
        if (a.positional()) positionals.push_back(&a);

    // Gives the words from `start` on to as many of the remaining positionals as match together,
    // trying all of them first and then leaving out the last ones. No atom matches 'O', so the
    // match stops at the next option. With two single-value positionals and "AOA", the first takes
    // its word now and the second waits until the option is done.
    auto consume_positionals = [&](size_t start) -> size_t {
        std::string_view rest = std::string_view(pattern).substr(start);
        std::vector<size_t> counts;
        for (size_t n = positionals.size(); n > 0; --n) {
            std::vector<const ActionRec*> head(positionals.begin(), positionals.begin() + static_cast<long>(n));
            if (auto m = match_counts(head, rest)) {
                counts = *m;
                break;
            }
        }
        for (size_t i = 0; i < counts.size(); ++i) {
            take_action(*positionals[i], slice(start, start + counts[i]));
            start += counts[i];
        }
        // Matched arguments are finished, those that took zero words included; they get nothing
        // from words after a later option.
        positionals.erase(positionals.begin(), positionals.begin() + static_cast<long>(counts.size()));
        return start;
    };

    size_t start = 0;
    // Alternates between runs of values and options until the last option is behind. As start is
    // not past that option, lower_bound finds an entry and can be dereferenced.
    while (!option_at.empty() && start <= option_at.rbegin()->first) {
        const size_t next = option_at.lower_bound(start)->first;
        if (start != next) {
            size_t end = consume_positionals(start);
            if (end > start) {
                start = end;
                continue;
            }
            start = end;
        }
        // No positional wanted the values before the next option, so they are set aside and the
        // option is handled next.
        if (!option_at.count(start)) {
            for (size_t i = start; i < next; ++i) extras.push_back(args[i]);
            start = next;
        }
        start = consume_optional(start);
    }
    // Runs even when no words are left, so positionals that fit zero words get their default
    // stored and count as seen.
    start = consume_positionals(start);
    for (size_t i = start; i < args.size(); ++i) extras.push_back(args[i]);

    std::vector<std::string> missing;
    // For an argument not given, a default written as text is converted, "8" with type Int to 8.
    // The comparison with the stored value protects what another argument with the same dest has
    // put there in the meantime.
    for (const auto& a : actions) {
        if (seen.count(&a)) continue;
        if (a.required) {
            missing.push_back(action_name(a));
        } else if (a.default_value.is_str() && !a.default_suppressed && a.type != Type::Str &&
                   ns.contains(a.dest) && ns.get(a.dest) == a.default_value) {
            // text defaults go through the type when the option was not given
            ns.set(a.dest, convert(a, a.default_value.as_str()));
        }
    }
    if (!missing.empty()) throw ArgError{"the following arguments are required: " + join(missing, ", ")};
}

// ---------------------------------------------------------------- public interface

ArgumentParser::ArgumentParser(ParserSettings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    // These two have to be first and in this order: add_argument files positionals under index 0
    // and options under 1, and so does the help option below.
    impl_->groups.push_back({"positional arguments", std::nullopt, {}});
    impl_->groups.push_back({"optional arguments", std::nullopt, {}});
    if (impl_->settings.add_help)
        impl_->add(1, Argument{.flags = {"-h", "--help"},
                               .action = Action::Help,
                               .help = "show this help message and exit"});
}

// Defined here because the unique_ptr needs the complete Impl to delete it. A move hands over the
// Impl as a whole, so pointers to its records stay valid.
ArgumentParser::~ArgumentParser() = default;
ArgumentParser::ArgumentParser(ArgumentParser&&) noexcept = default;
ArgumentParser& ArgumentParser::operator=(ArgumentParser&&) noexcept = default;

ArgumentParser& ArgumentParser::add_argument(Argument arg) {
    // The same test as in add(), plus one for an empty name, which add() has not yet refused at
    // this point.
    const bool positional = arg.flags.empty() || (arg.flags.size() == 1 && !arg.flags[0].empty() &&
                                                  arg.flags[0][0] != '-');
    impl_->add(positional ? 0 : 1, std::move(arg));
    return *this;
}

ArgumentGroup ArgumentParser::add_argument_group(std::optional<std::string> title,
                                                 std::optional<std::string> description) {
    impl_->groups.push_back({std::move(title), std::move(description), {}});
    // The group is known by its index, because its address can change when groups grows.
    return ArgumentGroup(this, impl_->groups.size() - 1);
}

void ArgumentParser::add_to_group(size_t group, Argument arg) { impl_->add(group, std::move(arg)); }

// Tells how many following words an option word may claim at most. nullopt means the word is a
// value itself; 0 stands for a flag, an unknown or ambiguous option, or one with its value joined
// on. '*' and '+' have no limit and give SIZE_MAX.
std::optional<size_t> ArgumentParser::option_value_words(const std::string& word) const {
    std::optional<OptionTuple> t;
    try {
        t = impl_->parse_optional(word);
    } catch (const ArgError&) {
        return 0;  // ambiguous
    }
    if (!t) return std::nullopt;
    if (!t->action || t->explicit_arg) return 0;
    const Nargs n = t->action->nargs;
    switch (n.kind()) {
        case Nargs::Kind::One:
        case Nargs::Kind::Optional: return 1;
        case Nargs::Kind::Exactly: return static_cast<size_t>(n.count());
        default: return SIZE_MAX;
    }
}

ArgumentGroup& ArgumentGroup::add_argument(Argument arg) {
    parser_->add_to_group(index_, std::move(arg));
    return *this;
}

std::pair<Namespace, std::vector<std::string>> ArgumentParser::parse_known_args(
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const {
    Namespace ns;
    // Defaults go in before parsing, because the count action adds to them and the end of parse()
    // compares against them. When several arguments share a dest, the default of the first one
    // declared counts.
    for (const auto& a : impl_->actions)
        if (!a.default_suppressed && !ns.contains(a.dest)) ns.set(a.dest, a.default_value);
    std::vector<std::string> extras;
    try {
        impl_->parse(args, ns, extras, out);
    } catch (const ArgError& e) {
        // error() throws, so the return below is not reached with a half-filled Namespace.
        error(e.message, err);
    }
    return {std::move(ns), std::move(extras)};
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) const {
    auto [ns, extras] = parse_known_args(args, out, err);
    if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "), err);
    // ns is a structured binding into the returned pair, which a plain return would copy; the move
    // avoids that.
    return std::move(ns);
}

std::string ArgumentParser::format_usage() const { return impl_->format_usage(); }
std::string ArgumentParser::format_help() const { return impl_->format_help(); }
void ArgumentParser::print_usage(std::ostream& os) const { os << format_usage(); }
void ArgumentParser::print_help(std::ostream& os) const { os << format_help(); }
const std::string& ArgumentParser::prog() const { return impl_->settings.prog; }

// Prints the usage and the message and returns the exit status 2, for callers that end the program
// themselves. error() throws the same status as SystemExit.
int ArgumentParser::print_error(const std::string& message, std::ostream& err) const {
    print_usage(err);
    err << impl_->settings.prog << ": error: " << message << "\n";
    err.flush();
    return 2;
}

void ArgumentParser::error(const std::string& message, std::ostream& err) const {
    throw SystemExit(print_error(message, err));
}

}  // namespace vgf::argparse
