// Command-line parser shared by the main program and the engine tools. It follows
// the rules of the host language's argparse (3.9): option words anywhere, unique
// prefixes of long option words, joined one-letter flags, values that look like
// negative numbers, '--', usage and error texts, help layout, exit status 2.
//
// Output always goes to the streams handed to the parse call. Help and version
// print to `out` and throw SystemExit(0); parse errors print the usage and
// "PROG: error: MESSAGE" to `err` and throw SystemExit(2).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vgf::argparse {

// A parsed value: None, bool, integer, real, text or list of text.
class Value {
public:
    using List = std::vector<std::string>;
    using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, List>;

    Value() = default;  // None
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t{i}) {}
    Value(long i) : v_(int64_t{i}) {}
    Value(long long i) : v_(int64_t{i}) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(List l) : v_(std::move(l)) {}

    bool is_none() const { return v_.index() == 0; }
    bool is_bool() const { return v_.index() == 1; }
    bool is_int() const { return v_.index() == 2; }
    bool is_double() const { return v_.index() == 3; }
    bool is_str() const { return v_.index() == 4; }
    bool is_list() const { return v_.index() == 5; }

    // Typed access; a value of another kind throws vgf::TypeError.
    // as_double also accepts an integer, as the host compares them.
    bool as_bool() const;
    int64_t as_int() const;
    double as_double() const;
    const std::string& as_str() const;
    const List& as_list() const;

    const Variant& variant() const { return v_; }

    // The host's str() and repr() of the value: None, True, 3, 0.001, ['a', 'b'].
    std::string str() const;
    std::string repr() const;

    // Numbers compare by value (3 == 3.0), as in the host; otherwise kind and value.
    friend bool operator==(const Value& a, const Value& b);

private:
    Variant v_;
};

// The record a parse produces: destination name -> value, in the order the
// destinations were first set.
class Namespace {
public:
    bool contains(std::string_view dest) const;
    // Throws vgf::AttributeError when dest is absent.
    const Value& get(std::string_view dest) const;
    // Replaces the value, or adds dest at the end.
    void set(const std::string& dest, Value value);

    bool is_none(std::string_view dest) const { return get(dest).is_none(); }
    bool get_bool(std::string_view dest) const { return get(dest).as_bool(); }
    int64_t get_int(std::string_view dest) const { return get(dest).as_int(); }
    double get_double(std::string_view dest) const { return get(dest).as_double(); }
    const std::string& get_str(std::string_view dest) const { return get(dest).as_str(); }
    const Value::List& get_list(std::string_view dest) const { return get(dest).as_list(); }

    const std::vector<std::pair<std::string, Value>>& items() const { return items_; }
    // "Namespace(effort=1, input=['a.csv'])"
    std::string repr() const;

private:
    std::vector<std::pair<std::string, Value>> items_;
};

enum class Action { Store, StoreConst, StoreTrue, StoreFalse, Count, Help, Version };
enum class Type { Str, Int, Float };

// Number of value words: one (the default), '?', '*', '+' or an exact count.
class Nargs {
public:
    enum class Kind { One, Optional, ZeroOrMore, OneOrMore, Exactly };
    constexpr Nargs() = default;
    constexpr Nargs(int count) : kind_(Kind::Exactly), count_(count) {}  // NOLINT
    Nargs(char symbol);                                                  // NOLINT: '?', '*', '+'
    constexpr Kind kind() const { return kind_; }
    constexpr int count() const { return count_; }
    friend constexpr bool operator==(Nargs a, Nargs b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::Exactly || a.count_ == b.count_);
    }

private:
    Kind kind_ = Kind::One;
    int count_ = 1;
};

// One argument, with the fields in the order of the host's add_argument, so
// designated initializers read alike: {.flags = {"-e"}, .default_value = 1,
// .type = Type::Int, .help = "..."}.
struct Argument {
    // Option words ("-e", "--effort") or the positional's single name.
    std::vector<std::string> flags = {};
    Action action = Action::Store;
    Nargs nargs = {};
    // store_const's value, or what an option with nargs '?' gets without a value word.
    std::optional<Value> const_value = {};
    // Unset: None (false for store_true, true for store_false). A text default of
    // an Int or Float argument is converted when the argument is not given.
    std::optional<Value> default_value = {};
    Type type = Type::Str;  // lists of values (nargs '*', '+', N) are text
    bool required = false;  // options only; positionals are required by their nargs
    std::string help = {};  // empty: listed without a help text
    // Unset: DEST in capitals for options, dest for positionals.
    std::optional<std::string> metavar = {};
    // Unset: the first "--" word, else the first word, without leading dashes,
    // '-' -> '_' ("-target" -> target, "-nc", "--nclasses" -> nclasses).
    std::optional<std::string> dest = {};
    bool hidden = false;        // works, but absent from usage and help
    std::string version = {};   // Action::Version: printed with a line break
};

enum class Formatter {
    Help,            // re-flows description, epilog and help texts
    RawDescription,  // keeps description and epilog as written
    RawText,         // keeps help texts too
};

struct ParserSettings {
    std::string prog = {};
    std::string description = {};  // empty: none
    std::string epilog = {};       // empty: none
    Formatter formatter = Formatter::Help;
    bool add_help = true;  // "-h, --help"
    bool allow_abbrev = true;
    // Help width; unset: COLUMNS, else the width of the terminal on standard
    // output, else 80, less 2.
    std::optional<int> width = {};
};

class ArgumentParser;

// A titled (or untitled) section of the help listing. A handle into its parser:
// use it while the parser stays where it is (before moving the parser).
class ArgumentGroup {
public:
    ArgumentGroup& add_argument(Argument arg);

private:
    friend class ArgumentParser;
    ArgumentGroup(ArgumentParser* parser, size_t index) : parser_(parser), index_(index) {}
    ArgumentParser* parser_;
    size_t index_;
};

class ArgumentParser {
public:
    explicit ArgumentParser(ParserSettings settings);
    ~ArgumentParser();
    ArgumentParser(ArgumentParser&&) noexcept;
    ArgumentParser& operator=(ArgumentParser&&) noexcept;

    // Adds to the default groups ("positional arguments" / "optional arguments").
    // Invalid definitions throw vgf::ValueError (or vgf::TypeError).
    ArgumentParser& add_argument(Argument arg);
    // No title: the options are listed without a heading line.
    ArgumentGroup add_argument_group(std::optional<std::string> title = std::nullopt,
                                     std::optional<std::string> description = std::nullopt);

    // Parses the words after the program name; leftover words are an error.
    Namespace parse_args(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) const;
    // Leftover words are returned instead.
    std::pair<Namespace, std::vector<std::string>> parse_known_args(
        const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

    std::string format_usage() const;
    std::string format_help() const;
    void print_usage(std::ostream& os) const;
    void print_help(std::ostream& os) const;

    // The host's parser.error: usage and "PROG: error: MESSAGE" on err, then SystemExit(2).
    [[noreturn]] void error(const std::string& message, std::ostream& err) const;
    // The same text without ending anything; returns the exit status 2.
    int print_error(const std::string& message, std::ostream& err) const;

    const std::string& prog() const;

    // How this parser reads `word` on a command line: nullopt when it is a value
    // word (a positional or an option's value, negative numbers included);
    // otherwise the most following words the option reads as its values: 0 for
    // options without values, values joined to the word ("-o=x", "-ox") and
    // unknown or ambiguous option words, SIZE_MAX for '*' and '+'.
    std::optional<size_t> option_value_words(const std::string& word) const;

private:
    friend class ArgumentGroup;
    struct Impl;
    void add_to_group(size_t group, Argument arg);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vgf::argparse
