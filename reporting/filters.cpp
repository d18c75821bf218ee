/*
 * Implements the filters of the report templates as C++ functions and registers them in a Jinja2
 * environment. A call enters through a lambda made in register_filters; from_python turns its
 * arguments into FilterArg values, the core computes a result, and out() turns that back into a
 * Python object, while call_filter maps C++ exceptions to Python ones. Many formatting filters
 * catch ordinary failures themselves, log a warning and print a filler; the others let the failure
 * reach the template. The clock and the templates folder come from the current ReportingContext,
 * so results depend on which context is installed.
 */
#include "reporting/filters.h"

#include <cctype>
#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "frame/python_embed.h"
#include "pycompat/pytext.h"
#include "reporting/context.h"
#include "reporting/parameters.h"

namespace vgf::reporting {

// ---- filter arguments ----

FilterArg FilterArg::undefined() {
    FilterArg a;
    a.kind_ = Kind::Undefined;
    return a;
}

// Keeps only the text and the type name of a host object that has no PyValue form, so that
// warnings and type errors can still name it without going back to Python.
FilterArg FilterArg::object(std::string text, std::string type_name) {
    FilterArg a;
    a.kind_ = Kind::Object;
    a.object_text_ = std::move(text);
    a.object_type_ = std::move(type_name);
    return a;
}

std::string FilterArg::text() const {
    switch (kind_) {
        case Kind::Undefined: return "";
        case Kind::Object: return object_text_;
        case Kind::Value: break;
    }
    return str(value_);
}

std::string FilterArg::type_name() const {
    switch (kind_) {
        case Kind::Undefined: return "Undefined";
        case Kind::Object: return object_type_;
        case Kind::Value: break;
    }
    return value_.type_name();
}

namespace {

logging::Logger& logger() { return logging::get_logger("reporting.reporting"); }

// Runs body; any ordinary failure inside it (not a request to end) gives fail().
template <class Body, class Fail>
auto guarded(Body&& body, Fail&& fail) -> decltype(body()) {
    try {
        return body();
    } catch (const ControlException&) {
        // Must stay ahead of the general handler: a request to end passes through here instead of
        // turning into a filler in the report.
        throw;
    } catch (const std::exception&) {
        return fail();
    }
}

// The host's str * n: empty for n <= 0.
std::string repeat(char c, int n) { return n > 0 ? std::string(static_cast<size_t>(n), c) : std::string(); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one. Python pads by characters too, which keeps the columns equal.
size_t code_points(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Right-aligns by code points and never cuts: with width 5, "abc" gets two spaces in front and
// "abcdefg" comes back whole.
std::string pad_left(const std::string& content, int64_t width) {
    const size_t len = code_points(content);
    if (width <= 0 || static_cast<size_t>(width) <= len) return content;
    return std::string(static_cast<size_t>(width) - len, ' ') + content;
}

// The width written into a format such as "{:>" + width + "d}": a negative
// width puts a "-" where the format reads its sign option.
enum class FieldKind { Number, SignedNumber, String };

// Works out what a negative width means once it is written into a format. For a plain number the
// minus is read as the sign option and the digits as the width, so -8 pads to 8. Beside another
// sign option, or in a string format, the minus is an error. The cast comes before the negation
// because the smallest int has no positive counterpart.
int64_t field_width(int width, FieldKind kind) {
    if (width >= 0) return width;
    if (kind == FieldKind::SignedNumber) throw ValueError("Invalid format specifier");
    if (kind == FieldKind::String) throw ValueError("Sign not allowed in string format specifier");
    return -static_cast<int64_t>(width);
}

bool is_number(const FilterArg& a) { return a.is_int() || a.is_float(); }

[[noreturn]] void unsupported_format(const FilterArg& a) {
    throw TypeError("unsupported format string passed to " + a.type_name() + ".__format__");
}

// Decimal text of a float cut toward zero (the host's int(x)).
std::string truncated_text(double x) {
    // NaN and infinity have no whole value; rightInt turns these exceptions into its dashes.
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
    // "%.0f" writes out all digits, so 1e20 gives 100000000000000000000, which no 64-bit integer
    // could hold. Cutting -0.4 leaves a negative zero, and its "-0" is replaced by the "0" an
    // integer would show.
    std::string text = cformat("%.0f", std::trunc(x));
    if (text == "-0") text = "0";
    return text;
}

// Under a number format a bool prints as 1 or 0 rather than as True or False, so it is handled
// before as_int() is asked.
std::string int_text(const FilterArg& a) {
    const PyValue& v = a.value();
    if (v.is_bool()) return v.as_bool() ? "1" : "0";
    return std::to_string(v.as_int());
}

// Appends the percent sign before padding, so the width covers the sign, the digits and the "%".
// With x 0.1234, width 8, precision 2 and a sign, the body "+12.34%" has seven characters and gets
// one space.
std::string percent_field(double x, int width, int precision, bool with_sign) {
    std::string body = py_fixed(x * 100.0, precision);
    if (with_sign && body[0] != '-') body.insert(0, "+");
    return pad_left(body + "%", field_width(width, with_sign ? FieldKind::SignedNumber : FieldKind::Number));
}

void conversion_warning(const FilterArg& value, const char* kind) {
    logger().warning("formatting conversion error '" + value.text() + "' to " + kind);
}

}  // namespace

// ---- number formatting ----

std::string rightStr(const FilterArg& label, int width) {
    // Failures are not caught here: an unsupported type, or a negative width with a text, throws
    // to the caller. percent, rightInt and rightFloat call this inside their own guard and count
    // on that.
    if (label.is_undefined()) return repeat(' ', width);
    if (label.is_str()) return pad_left(label.value().as_str(), field_width(width, FieldKind::String));
    std::string text;
    if (label.is_int())
        text = int_text(label);
    else if (label.is_float())
        text = py_repr(label.value().as_float());
    else
        unsupported_format(label);
    return pad_left(text, field_width(width, FieldKind::Number));
}

// Takes a fraction: 0.256 with precision 1 gives "25.6%". Undefined and None leave the field
// blank, and a string is right-aligned as it stands without being read as a number. Other types
// throw into the second lambda, which warns and fills the field with dashes.
std::string percent(const FilterArg& number, int width, int precision) {
    return guarded(
        [&] {
            if (number.is_undefined() || number.is_none()) return repeat(' ', width);
            if (number.is_str()) return rightStr(number, width);
            if (!is_number(number)) unsupported_format(number);
            return percent_field(number.value().to_double(), width, precision, false);
        },
        [&] {
            conversion_warning(number, "float");
            return repeat('-', width);
        });
}

// Differs from percent in that a number that is not negative gets a "+", so 0.05 gives "+5.00%",
// and that a string is parsed as a float, with dashes if it does not parse. A negative width ends
// as empty text: field_width throws, and repeat() draws nothing for a count below 1.
std::string percentChange(const FilterArg& number, int width, int precision) {
    return guarded(
        [&] {
            if (number.is_undefined() || number.is_none()) return repeat(' ', width);
            double x;
            if (number.is_str())
                x = py_float(number.value().as_str());
            else if (is_number(number))
                x = number.value().to_double();
            else
                unsupported_format(number);
            return percent_field(x, width, precision, true);
        },
        [&] {
            conversion_warning(number, "float");
            return repeat('-', width);
        });
}

// Takes a number that is already in percent, divides it by 100 and lets percent multiply it back,
// so 25.6 comes out as "25.60%". None fails the division and gives dashes here, where percent
// leaves blanks.
std::string percent100(const FilterArg& number, int width, int precision) {
    std::optional<double> quotient = guarded(
        [&]() -> std::optional<double> {
            if (number.is_undefined()) return std::nullopt;
            double x;
            if (number.is_str())
                x = py_float(number.value().as_str());
            else if (is_number(number))
                x = number.value().to_double();
            else
                throw TypeError("unsupported operand type(s) for /: '" + number.type_name() + "' and 'int'");
            return x / 100.0;
        },
        [&]() -> std::optional<double> {
            conversion_warning(number, "float");
            return std::nullopt;
        });
    // An empty quotient stands both for an undefined number and for a failed division, so the
    // argument is asked again to choose between blanks and dashes.
    if (!quotient) return number.is_undefined() ? repeat(' ', width) : repeat('-', width);
    return percent(*quotient, width, precision);
}

// Cuts floats toward zero instead of rounding: 7.9 gives 7 and -7.9 gives -7. A negative width
// pads numbers as its positive counterpart does, but for a string or the "N/A" of None it throws
// in rightStr, and the fallback is then empty text.
std::string rightInt(const FilterArg& number, int width) {
    return guarded(
        [&] {
            if (number.is_undefined()) return repeat(' ', width);
            if (number.is_str()) return rightStr(number, width);
            if (number.is_none()) return rightStr("N/A", width);
            std::string text;
            if (number.is_float())
                text = truncated_text(number.value().as_float());
            else if (number.is_int())
                text = int_text(number);
            else
                unsupported_format(number);
            return pad_left(text, field_width(width, FieldKind::Number));
        },
        [&] {
            conversion_warning(number, "int");
            return repeat('-', width);
        });
}

// Strings and None are settled before the type check, since unsupported_format would otherwise
// send them to the dashes. None shows as "N/A", where percent leaves the field blank.
std::string rightFloat(const FilterArg& number, int width, int precision) {
    return guarded(
        [&] {
            if (number.is_undefined()) return repeat(' ', width);
            if (number.is_str()) return rightStr(number, width);
            if (number.is_none()) return rightStr("N/A", width);
            if (!is_number(number)) unsupported_format(number);
            return pad_left(py_fixed(number.value().to_double(), precision),
                            field_width(width, FieldKind::Number));
        },
        [&] {
            conversion_warning(number, "float");
            return repeat('-', width);
        });
}

// Counts the digits before the decimal point as floor(log10(x)) + 1: 999 gives 3 and 1000 gives 4.
// Below 1 the result is zero or negative, as with 0.05, which gives -1. An undefined number gives
// 10, and failures are not caught here.
int64_t countDigits(const FilterArg& number) {
    if (number.is_undefined()) return 10;
    if (!is_number(number)) throw TypeError("must be real number, not " + number.type_name());
    const double x = number.value().to_double();
    // NaN is tested first because it compares false with everything and would slip past the next
    // check. Minus infinity then counts as a domain error, so only plus infinity reaches the
    // overflow.
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (x <= 0) throw ValueError("math domain error");
    if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
    return static_cast<int64_t>(std::floor(std::log10(x))) + 1;
}

// ---- classification statistics ----

namespace {

// A count as the host adds it: whole numbers stay exact, a float makes the sum a float.
struct Count {
    bool whole = true;
    // 128 bits hold the sum of a few 64-bit counts, so whole numbers cannot overflow while they
    // are added.
    __int128 i = 0;
    // Has meaning only while whole is false; real() picks the member in use.
    double f = 0;
    double real() const { return whole ? static_cast<double>(i) : f; }
    static Count of_real(double x) { return Count{false, 0, x}; }
};

// One float operand is enough to make the sum a float: 2 + 0.5 gives 2.5 and the result is no
// longer whole.
Count operator+(const Count& a, const Count& b) {
    if (a.whole && b.whole) return Count{true, a.i + b.i, 0};
    return Count::of_real(a.real() + b.real());
}

bool above_zero(const Count& c) { return c.whole ? c.i > 0 : c.f > 0; }

// Reads one count by name and fails as Python would: KeyError for a missing key, TypeError for
// None or a text. compute turns both into "N/A". It holds only a reference to the stats, so it
// must not outlive them; compute makes it for the length of one ratio call.
class Counts {
public:
    explicit Counts(const PyValue& stats) : stats_(stats) {}
    Count operator[](const char* key) const {
        const PyValue* v = stats_.find(PyValue(key));
        if (!v) throw KeyError(key);
        if (v->is_bool()) return Count{true, v->as_bool() ? 1 : 0, 0};
        if (v->is_int()) return Count{true, v->as_int(), 0};
        if (v->is_float()) return Count::of_real(v->as_float());
        throw TypeError(std::string("unsupported operand type(s) for +: '") + v->type_name() + "'");
    }

private:
    const PyValue& stats_;
};

// Kept as two parts so that compute can look at the denominator before it divides.
struct Ratio {
    Count numerator, denominator;
};

// One statistic filter: its template name, the debug line of a failed
// computation and the ratio it takes of the counts.
struct Statistic {
    const char* name;
    const char* message;
    Ratio (*ratio)(const Counts&);
};

// Each lambda reads its counts before it adds them, so a missing or wrong one throws before there
// is a ratio. With TP 8 and FN 2, TPR is 8 / 10 = 0.8 and FNR is 2 / 10 = 0.2. The lambdas capture
// nothing, as the plain function pointer needs. register_filters keeps references to these
// entries, so the table must live as long as the process.
const Statistic kStatistics[] = {
    {"TPR", "TP or FN is a None, string or missing",
     [](const Counts& c) {
         Count tp = c["TP"], fn = c["FN"];
         return Ratio{tp, tp + fn};
     }},
    {"PPV", "TP or FP is a None, string or missing",
     [](const Counts& c) {
         Count tp = c["TP"], fp = c["FP"];
         return Ratio{tp, tp + fp};
     }},
    {"NPV", "TN or FN is a None, string or missing",
     [](const Counts& c) {
         Count tn = c["TN"], fn = c["FN"];
         return Ratio{tn, tn + fn};
     }},
    {"FPR", "FP or TN is a None, string or missing",
     [](const Counts& c) {
         Count fp = c["FP"], tn = c["TN"];
         return Ratio{fp, fp + tn};
     }},
    {"FNR", "TP or FN is a None, string or missing",
     [](const Counts& c) {
         Count tp = c["TP"], fn = c["FN"];
         return Ratio{fn, tp + fn};
     }},
    {"FDR", "TP or FP is a None, string or missing",
     [](const Counts& c) {
         Count tp = c["TP"], fp = c["FP"];
         return Ratio{fp, tp + fp};
     }},
    {"FOR", "FN or TN is a None, string or missing",
     [](const Counts& c) {
         Count fn = c["FN"], tn = c["TN"];
         return Ratio{fn, fn + tn};
     }},
    {"TS", "FN, TP, or FP is a None, string or missing",
     [](const Counts& c) {
         Count fn = c["FN"], tp = c["TP"], fp = c["FP"];
         return Ratio{tp, tp + fn + fp};
     }},
    {"F1", "TP, FP, or FN is a None, string or missing",
     [](const Counts& c) {
         Count tp = c["TP"], fp = c["FP"], fn = c["FN"];
         // The halved sum is always a float, which makes the denominator one too: TP 8, FP 2 and
         // FN 4 give 8 / (8 + 3), about 0.727.
         return Ratio{tp, tp + Count::of_real(0.5 * (fp + fn).real())};
     }},
    {"ACC", "TP, TN, FP, or FN is a None, string or missing",
     [](const Counts& c) {
         Count tp = c["TP"], tn = c["TN"], fp = c["FP"], fn = c["FN"];
         return Ratio{tp + tn, tp + tn + fp + fn};
     }},
    {"TNR", "TN or FP is a None, string or missing",
     [](const Counts& c) {
         Count tn = c["TN"], fp = c["FP"];
         return Ratio{tn, tn + fp};
     }},
};

PyValue compute(const Statistic& statistic, const FilterArg& stats) {
    // The number is the argument's position, by which call_filter finds the Python object that
    // raises the engine's own message. Thrown outside the try, it cannot end as "N/A".
    if (stats.is_undefined()) throw UndefinedError(0);
    try {
        if (!stats.is_dict())
            throw TypeError("'" + stats.type_name() + "' object is not subscriptable");
        const Ratio r = statistic.ratio(Counts(stats.value()));
        // A denominator of zero is an ordinary case, not a failure: with all counts at zero the
        // answer is "N/A" and no debug line is written.
        if (above_zero(r.denominator)) return PyValue(r.numerator.real() / r.denominator.real());
        return PyValue("N/A");
    } catch (const TypeError&) {
    } catch (const KeyError&) {
    }
    // Reached only through the two empty handlers above; other exceptions leave the function.
    logger().debug(statistic.message);
    return PyValue("N/A");
}

}  // namespace

const std::vector<std::string>& statistic_names() {
    // Built on the first call, in table order, and then shared by later calls.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const Statistic& s : kStatistics) out.emplace_back(s.name);
        return out;
    }();
    return names;
}

// Matches the name exactly, case included; an unknown one throws KeyError before the stats are
// looked at.
PyValue statistic(std::string_view name, const FilterArg& stats) {
    for (const Statistic& s : kStatistics)
        if (name == s.name) return compute(s, stats);
    throw KeyError(std::string(name));
}

// ---- time and duration ----

namespace {

// The time filters take no width, so their fillers are fixed: ten blanks for an undefined argument
// and, below, eight dashes for a failure.
const std::string kBlankFiller(10, ' ');
const std::string kTimeFailure = "--------";

using Whole = __int128;

std::string whole_text(Whole v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    std::string digits;
    // Takes the digits with the sign left on, because the smallest value has no positive
    // counterpart. For -42 the remainders are -2 and then -4; each is negated alone and put in
    // front.
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    return negative ? "-" + digits : digits;
}

// An argument after the whole-number conversion: floats cut toward zero and
// texts read as whole numbers; other values pass unchanged (no `value`) and
// fail where arithmetic needs a number. `text` is what a warning shows.
struct Stamp {
    std::optional<Whole> value;
    std::string text;
};

Stamp to_whole(const FilterArg& a) {
    if (a.is_float()) {
        const double x = a.value().as_float();
        if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
        const double t = std::trunc(x);
        // The bound keeps the cast inside the range of __int128 and leaves one bit of room, so
        // that the difference of two converted floats cannot overflow.
        if (std::fabs(t) >= 0x1p126) throw OverflowError("timestamp too large");
        const Whole v = static_cast<Whole>(t);
        return Stamp{v, whole_text(v)};
    }
    if (a.is_str()) {
        const Whole v = py_int(a.value().as_str());
        return Stamp{v, whole_text(v)};
    }
    if (a.is_bool()) return Stamp{a.value().as_bool() ? 1 : 0, a.text()};
    if (a.is_int()) return Stamp{a.value().as_int(), a.text()};
    // None, lists and the like leave without a value, and the caller raises the type error that
    // fits its own operation.
    return Stamp{std::nullopt, a.text()};
}

// The two FilterArgs serve only to name the types in the message, so they must come in the same
// order as the stamps. formatDuration, which subtracts now from then, swaps both pairs.
Whole difference(const Stamp& a, const Stamp& b, const FilterArg& left, const FilterArg& right) {
    if (!a.value || !b.value)
        throw TypeError("unsupported operand type(s) for -: '" + left.type_name() + "' and '" +
                        right.type_name() + "'");
    return *a.value - *b.value;
}

// Gives a phrase below an hour and a clock above it: 90 gives "1 minute", 3661 gives "1:01:01" and
// 90000 gives "1 day, 1:00:00". Negative durations fall into the first branch and read as "less
// than a minute".
std::string duration_text(Whole secs) {
    if (secs < 60) return "less than a minute";
    if (secs < 3600) {
        const int minutes = static_cast<int>(secs / 60);
        return std::to_string(minutes) + (minutes > 1 ? " minutes" : " minute");
    }
    const Whole days = secs / 86400;
    const int rest = static_cast<int>(secs % 86400);
    // This is the limit of Python's timedelta. The negative side needs no check, since such values
    // have returned above.
    if (days > 999999999)
        throw OverflowError("days=" + whole_text(days) + "; must have magnitude <= 999999999");
    std::string clock = cformat("%d:%02d:%02d", rest / 3600, rest % 3600 / 60, rest % 60);
    if (days == 0) return clock;
    return whole_text(days) + (days == 1 ? " day, " : " days, ") + clock;
}

// The last step of both secondsToDuration and formatDuration. It has a guard of its own, so a
// stamp without a number or with too many days becomes a warning and dashes here, after the
// callers' guards have ended.
std::string seconds_to_duration(const Stamp& secs) {
    return guarded(
        [&] {
            if (!secs.value) throw TypeError("'<' not supported");
            return duration_text(*secs.value);
        },
        [&] {
            logger().warning("secondsToDuration timedelta error '" + secs.text + "'");
            return kTimeFailure;
        });
}

double now_seconds() {
    if (const auto& clock = ReportingContext::current().clock) return clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Local date and time of a whole second, as the host's datetime.fromtimestamp
// gives it: years 1 to 9999 only, a leap second shown as :59.
std::tm local_time(Whole stamp) {
    // Must come before the cast, which would turn a stamp too large for time_t into some other
    // date.
    if (stamp < std::numeric_limits<time_t>::min() || stamp > std::numeric_limits<time_t>::max())
        throw OverflowError("timestamp out of range for platform time_t");
    const time_t t = static_cast<time_t>(stamp);
    // POSIX does not require localtime_r to read the TZ variable, so tzset() runs first and a
    // changed zone takes effect.
    std::tm tm{};
    ::tzset();
    if (!::localtime_r(&t, &tm)) throw OverflowError("timestamp out of range for platform localtime()");
    const long year = static_cast<long>(tm.tm_year) + 1900;
    if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
    if (tm.tm_sec > 59) tm.tm_sec = 59;
    return tm;
}

// datetime.strftime of the host: %z, %Z and %f are filled in first (empty
// zone fields for a date-time without zone), the rest goes to the C library.
std::string py_strftime(const FilterArg& format_arg, std::tm tm, bool with_zone, long microseconds) {
    if (!format_arg.is_str())
        throw TypeError("strftime() argument 1 must be str, not " + format_arg.type_name());
    const std::string& format = format_arg.value().as_str();
    std::string fmt;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A single "%" at the very end has no letter to go with it and is copied for the C library
        // to deal with.
        if (c != '%' || i + 1 == format.size()) {
            fmt += c;
            continue;
        }
        // Takes the letter together with its "%". In "%%z" the second "%" is thus used up, and the
        // z that follows is plain text rather than a zone directive.
        const char d = format[++i];
        if (d == 'z') {
            if (with_zone) {
                // The sign is split off before the division so that hours and minutes are both
                // positive: 19800 gives "+0530" and -12600 gives "-0330". Seconds are added only
                // for a zone that has them.
                long off = tm.tm_gmtoff;
                const char sign = off < 0 ? '-' : '+';
                off = off < 0 ? -off : off;
                fmt += cformat("%c%02ld%02ld", sign, off / 3600, off % 3600 / 60);
                if (off % 60) fmt += cformat("%02ld", off % 60);
            }
        } else if (d == 'Z') {
            // A "%" within a zone name is doubled, or strftime would take it for the start of a
            // directive.
            if (with_zone && tm.tm_zone)
                for (const char* z = tm.tm_zone; *z; ++z) fmt += *z == '%' ? std::string("%%") : std::string(1, *z);
        } else if (d == 'f') {
            fmt += cformat("%06ld", microseconds);
        } else {
            fmt += '%';
            fmt += d;
        }
    }
    // c_str() would end the format at an embedded null and the rest would be lost without notice,
    // so it is refused.
    if (fmt.find('\0') != std::string::npos) throw ValueError("embedded null character");
    // The host hands the C library a time tuple without zone fields.
    tm.tm_isdst = -1;
    tm.tm_gmtoff = 0;
    tm.tm_zone = nullptr;
    // strftime returns 0 both when the buffer is too small and when the result is truly empty, so
    // the buffer doubles only up to a cap. A 10-byte format that gives nothing stops at 4096, the
    // first size to reach 256 * 10; an empty format stops in the first round.
    for (size_t size = 1024;; size += size) {
        std::string buf(size, '\0');
        const size_t n = std::strftime(buf.data(), size, fmt.c_str(), &tm);
        if (n > 0 || size >= 256 * fmt.size()) {
            buf.resize(n);
            return buf;
        }
    }
}

}  // namespace

std::string formatTime(const FilterArg& timestamp, const FilterArg& format_string) {
    // Starts as the raw text and is replaced once the conversion succeeds. The warning thus shows
    // what was passed if the conversion failed, and the whole number if a later step did.
    std::string shown = timestamp.text();
    return guarded(
        [&] {
            // Decided before the format is looked at, so an undefined timestamp gives blanks even
            // with an unusable format.
            if (timestamp.is_undefined()) return kBlankFiller;
            const Stamp s = to_whole(timestamp);
            shown = s.text;
            if (!s.value)
                throw TypeError("'" + timestamp.type_name() + "' object cannot be interpreted as an integer");
            return py_strftime(format_string, local_time(*s.value), true, 0);
        },
        [&] {
            logger().warning("formatTime timestamp error '" + shown + "'");
            return kTimeFailure;
        });
}

// Has no guard, unlike formatTime: a format that is not a string, or a clock value out of range,
// reaches the template as an error.
std::string formatTimeNow(const FilterArg& format_string) {
    if (!format_string.is_str())
        throw TypeError("strftime() argument 1 must be str, not " + format_string.type_name());
    const double now = now_seconds();
    // floor rather than truncation keeps the fraction from being negative before the epoch: -0.25
    // splits into second -1 and 750000 microseconds.
    const double whole = std::floor(now);
    long micro = static_cast<long>((now - whole) * 1e6);
    if (micro > 999999) micro = 999999;
    if (micro < 0) micro = 0;
    // The time is passed as one without a zone, so %z and %Z come out empty here.
    return py_strftime(format_string, local_time(static_cast<Whole>(whole)), false, micro);
}

// Lists the units that are not zero, largest first: 90061 seconds give "1d 1h 1m 1s". Undefined
// arguments give blanks with a warning; formatDuration leaves that case unlogged.
std::string formatDurationExact(const FilterArg& now, const FilterArg& then) {
    std::string shown = then.text();
    return guarded(
        [&] {
            if (now.is_undefined()) {
                logger().warning("undefined now timestamp encountered.");
                return kBlankFiller;
            }
            if (then.is_undefined()) {
                logger().warning("undefined then timestamp encountered.");
                return kBlankFiller;
            }
            const Stamp n = to_whole(now);
            const Stamp t = to_whole(then);
            shown = t.text;
            Whole secs = difference(n, t, now, then);
            // Also takes in negative spans, where then lies after now, so the loop below works on
            // positive numbers only.
            if (secs < 1) return std::string("< 1s");
            // The lengths are fixed, with 365 days to a year and 30 to a month, so the result does
            // not follow the calendar. The entries must stay in falling order, since each unit
            // takes its share of what the larger ones left.
            static const std::array<std::pair<const char*, Whole>, 6> periods{{
                {"y", 31536000}, {"m", 2592000}, {"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}}};
            PyValue parts = PyValue::list();
            for (const auto& [unit, length] : periods) {
                if (length <= secs) {
                    parts.append(whole_text(secs / length) + unit);
                    secs %= length;
                }
            }
            logger().debug(repr(parts));
            std::string out;
            for (const PyValue& p : parts.items()) out += (out.empty() ? "" : " ") + p.as_str();
            return out;
        },
        [&] {
            logger().warning("formatTime timestamp error '" + shown + "'");
            return kTimeFailure;
        });
}

std::string secondsToDuration(const FilterArg& secs) {
    std::string shown = secs.text();
    // Only the conversion is guarded here; the wording has its own guard in seconds_to_duration.
    // An empty result means undefined or failed, and the return below asks the argument which it
    // was.
    std::optional<Stamp> converted = guarded(
        [&]() -> std::optional<Stamp> {
            if (secs.is_undefined()) return std::nullopt;
            return to_whole(secs);
        },
        [&]() -> std::optional<Stamp> {
            logger().warning("secondsToDuration timedelta error '" + shown + "'");
            return std::nullopt;
        });
    if (!converted) return secs.is_undefined() ? kBlankFiller : kTimeFailure;
    return seconds_to_duration(*converted);
}

// Measures then minus now, the reverse of formatDurationExact, so a time still to come gives a
// positive duration. One in the past is negative and reads as "less than a minute".
std::string formatDuration(const FilterArg& now, const FilterArg& then, const FilterArg&) {
    std::string shown = now.text();
    std::optional<Whole> duration = guarded(
        [&]() -> std::optional<Whole> {
            if (now.is_undefined() || then.is_undefined()) return std::nullopt;
            const Stamp n = to_whole(now);
            shown = n.text;
            const Stamp t = to_whole(then);
            return difference(t, n, then, now);
        },
        [&]() -> std::optional<Whole> {
            logger().warning("formatTime timestamp error '" + shown + "'");
            return std::nullopt;
        });
    if (!duration) return now.is_undefined() || then.is_undefined() ? kBlankFiller : kTimeFailure;
    // The stamp carries the difference as its text too, so a warning from the last step shows the
    // duration and not one of the two times.
    return seconds_to_duration(Stamp{*duration, whole_text(*duration)});
}

// True when now is more than 3 seconds after then: a gap of 3 is not enough, one of 4 is. Nothing
// is caught, and the position in each UndefinedError tells call_filter which argument to blame.
bool isDurationSignificant(const FilterArg& now, const FilterArg& then) {
    if (now.is_undefined()) throw UndefinedError(0);
    if (then.is_undefined()) throw UndefinedError(1);
    if (!is_number(now) || !is_number(then))
        throw TypeError("unsupported operand type(s) for -: '" + now.type_name() + "' and '" +
                        then.type_name() + "'");
    if (now.is_int() && then.is_int()) {
        // Whole numbers are subtracted in 128 bits, where two 64-bit values cannot overflow and
        // large stamps stay exact. As soon as one side is a float, both go through double.
        const Whole n = now.is_bool() ? now.value().as_bool() : now.value().as_int();
        const Whole t = then.is_bool() ? then.value().as_bool() : then.value().as_int();
        return n - t > 3;
    }
    return now.value().to_double() - then.value().to_double() > 3;
}

// ---- column and class naming ----

namespace {

// A key error whose text is the repr of any key.
class AnyKeyError : public LookupError {
public:
    // The type name given here is what call_filter looks up among the Python builtins, so the
    // template sees an ordinary KeyError.
    explicit AnyKeyError(const PyValue& key)
        : LookupError("KeyError", repr(key), std::source_location::current()) {}
};

// The code point at `index` of a UTF-8 text, as a text.
std::string code_point_at(const std::string& text, size_t index) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Counts the lead bytes up to the index, then takes the continuation bytes that follow:
        // index 1 of "aéb" gives both bytes of "é". An index at or past the end runs out of the
        // loop into the exception.
        if (n++ == index) {
            size_t j = i + 1;
            while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
            return text.substr(i, j - i);
        }
    }
    throw IndexError("string index out of range");
}

// The host's len(); TypeError for values without a length.
size_t length_of(const FilterArg& a) {
    if (a.is_str()) return code_points(a.value().as_str());
    if (a.is_list() || a.is_tuple() || a.is_dict()) return a.value().size();
    throw TypeError("object of type '" + a.type_name() + "' has no len()");
}

int64_t whole_of(const PyValue& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

// container[key] of the host for lists, tuples, texts and dicts.
PyValue subscript(const PyValue& container, const PyValue& key, const std::string& type_name) {
    if (container.is_dict()) {
        const PyValue* found = container.find(key);
        if (!found) throw AnyKeyError(key);
        return *found;
    }
    const bool whole_key = key.is_int() || key.is_bool();
    if (container.is_list() || container.is_tuple()) {
        if (!whole_key)
            throw TypeError(std::string(container.is_list() ? "list" : "tuple") +
                            " indices must be integers or slices, not " + key.type_name());
        int64_t i = whole_of(key);
        const int64_t n = static_cast<int64_t>(container.size());
        // A negative index counts from the end once, as in Python: in a list of three, -1 becomes
        // 2, while -4 becomes -1 and is out of range.
        if (i < 0) i += n;
        if (i < 0 || i >= n)
            throw IndexError(std::string(container.is_list() ? "list" : "tuple") + " index out of range");
        return container[static_cast<size_t>(i)];
    }
    if (container.is_str()) {
        if (!whole_key) throw TypeError("string indices must be integers");
        int64_t i = whole_of(key);
        // The length is in code points, to match code_point_at; a byte count would let indexes
        // past the last character through.
        const int64_t n = static_cast<int64_t>(code_points(container.as_str()));
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw IndexError("string index out of range");
        return code_point_at(container.as_str(), static_cast<size_t>(i));
    }
    throw TypeError("'" + type_name + "' object is not subscriptable");
}

}  // namespace

// Turns a class index into its name. A text is taken for a name already and comes back as it is,
// and without names, or with an empty collection, the index itself is returned.
FilterArg lookupName(const FilterArg& idx_or_string, const FilterArg& names) {
    if (idx_or_string.is_undefined()) return FilterArg("----------");
    if (idx_or_string.is_str()) return idx_or_string;
    if (names.is_undefined() || names.is_none()) return idx_or_string;
    const size_t len = length_of(names);
    if (len == 0) return idx_or_string;
    if (!is_number(idx_or_string))
        throw TypeError("'<' not supported between instances of '" + idx_or_string.type_name() +
                        "' and 'int'");
    const PyValue& idx = idx_or_string.value();
    const bool whole = idx_or_string.is_int();
    // Must come before subscript, which would read a negative index from the end and return the
    // name of another class. The stars here and the dashes below keep the two kinds of bad index
    // apart in the report.
    if (whole ? whole_of(idx) < 0 : idx.as_float() < 0) return FilterArg("*******");
    if (whole ? whole_of(idx) >= static_cast<int64_t>(len) : idx.as_float() >= static_cast<double>(len)) {
        logger().warning("lookup name not found for index " + idx_or_string.text());
        return FilterArg("-------");
    }
    if (names.is_object()) throw TypeError("'" + names.type_name() + "' object is not subscriptable");
    // A float index can pass the range checks above, but for a list, tuple or text it still fails
    // here with Python's type error.
    return FilterArg(subscript(names.value(), idx, names.type_name()));
}

// Takes the labels from the keys of a dict or, with a warning, from the first item of each entry
// of a list: [["a", 0], ["b", 1]] gives ["a", "b"]. Without a map they are numbered from the
// count, so 3 gives [0, 1, 2]. A map of another type gives None.
PyValue extractLabelsFromMap(const FilterArg& mapp, const FilterArg& label_count) {
    if (mapp.is_undefined()) {
        if (label_count.is_undefined()) {
            logger().debug("both labels and count are undefined.");
            return PyValue::list();
        }
        if (!label_count.is_int())
            throw TypeError("'" + label_count.type_name() + "' object cannot be interpreted as an integer");
        const int64_t n = whole_of(label_count.value());
        // Checked before the loop, so that a huge count fails at once instead of filling memory. A
        // count of zero or less gives an empty list.
        if (n > 10'000'000) throw MemoryError("label count too large");
        PyValue labels = PyValue::list();
        for (int64_t i = 0; i < n; ++i) labels.append(i);
        return labels;
    }
    if (mapp.is_list()) {
        logger().warning("class mapping wrong format " + mapp.text());
        PyValue labels = PyValue::list();
        for (const PyValue& entry : mapp.value().items()) labels.append(subscript(entry, 0, entry.type_name()));
        return labels;
    }
    if (mapp.is_dict()) {
        PyValue labels = PyValue::list();
        for (const auto& [key, value] : mapp.value().entries()) labels.append(key);
        return labels;
    }
    return PyValue();
}

namespace {

// The host's truth value.
bool truthy(const FilterArg& a) {
    if (a.is_undefined()) return false;
    // An object without a PyValue form counts as true; only its text and type name were kept, so
    // its own truth value cannot be asked.
    if (a.is_object()) return true;
    const PyValue& v = a.value();
    switch (v.kind()) {
        case PyValue::Kind::None: return false;
        case PyValue::Kind::Bool: return v.as_bool();
        case PyValue::Kind::Int: return v.as_int() != 0;
        case PyValue::Kind::Float: return v.as_float() != 0;
        case PyValue::Kind::Str: return !v.as_str().empty();
        default: return v.size() != 0;
    }
}

// The host's `text in container`.
bool contains_text(const FilterArg& container, const std::string& text) {
    // In a text this finds substrings, so "SVM,RF" contains both codes, while the items of a list
    // must match as a whole.
    if (container.is_str()) return container.value().as_str().find(text) != std::string::npos;
    if (container.is_list() || container.is_tuple()) {
        for (const PyValue& item : container.value().items())
            if (item.is_str() && item.as_str() == text) return true;
        return false;
    }
    if (container.is_dict()) return container.value().contains(PyValue(text));
    throw TypeError("argument of type '" + container.type_name() + "' is not iterable");
}

}  // namespace

// The order of the result is that of the fixed codes, not of the input: ["DT", "RF"] gives ["RF",
// "DT"], and a repeated code appears once. Undefined, None and empty values return before
// contains_text, which would throw for the first two.
PyValue get_algorithms(const FilterArg& algorithm_list) {
    PyValue out = PyValue::list();
    if (!truthy(algorithm_list)) return out;
    for (const char* code : {"RF", "NN", "DT", "SVM"})
        if (contains_text(algorithm_list, code)) out.append(code);
    return out;
}

// ---- model types and text ----

namespace {

std::string decode(const FilterArg& code, std::initializer_list<std::pair<const char*, const char*>> table,
                   const char* kind) {
    // Undefined gives empty text quietly. Values that match no code, None among them, give empty
    // text with a warning; the match is exact, case included.
    if (code.is_undefined()) return "";
    if (code.is_str())
        for (const auto& [c, name] : table)
            if (code.value().as_str() == c) return name;
    logger().warning(std::string("Unknown ") + kind + " type '" + code.text() + "'");
    return "";
}

}  // namespace

std::string decodeClassifier(const FilterArg& classifer_type) {
    return decode(classifer_type,
                  {{"DT", "Decision Tree"},
                   {"RF", "Random Forest"},
                   {"NN", "Neural Network"},
                   {"SVM", "Support Vector Machine (Linear Kernel)"}},
                  "classifier");
}

std::string decodeRegressor(const FilterArg& regressor_type) {
    return decode(regressor_type, {{"LR", "Linear"}}, "regressor");
}

std::string detectUndefined(const FilterArg& variable) {
    logger().debug("variable " + variable.text() + " is type " + variable.type_name());
    if (variable.is_none()) return "None";
    if (variable.is_undefined()) return "undefined";
    return "defined";
}

std::string hideCredentials(const FilterArg& location) {
    if (location.is_undefined()) return "";
    const std::string text = location.text();
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return text;
    // What precedes "://" must consist of the characters allowed in a scheme; otherwise the text
    // is not treated as a URL and is returned as it came.
    for (size_t i = 0; i < scheme_end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return text;
    }
    const size_t authority = scheme_end + 3;
    const size_t authority_end = text.find_first_of("/?#", authority);
    // The backward search starts at the end of the authority, so an "@" in the path or query is
    // not taken for the separator. The last one counts, because the part before it may hold an "@"
    // of its own.
    const size_t at = text.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
    if (at == std::string::npos || at < authority) return text;
    return text.substr(0, authority) + text.substr(at + 1);
}

std::string stripWord(const FilterArg& blurb, const FilterArg& strip_word) {
    if (blurb.is_undefined()) throw UndefinedError(0);
    if (!blurb.is_str())
        throw AttributeError("'" + blurb.type_name() + "' object has no attribute 'replace'");
    if (!strip_word.is_str())
        throw TypeError("replace() argument 1 must be str, not " + strip_word.type_name());
    const std::string& text = blurb.value().as_str();
    const std::string& word = strip_word.value().as_str();
    // find() matches an empty word at each position without moving forward, so the loop below
    // would not end. Taking nothing away leaves the text as it is.
    if (word.empty()) return text;
    std::string out;
    size_t pos = 0;
    // Goes on behind each hit and does not look at the joined result again: "aabb" without "ab"
    // gives "ab".
    for (size_t hit; (hit = text.find(word, pos)) != std::string::npos; pos = hit + word.size())
        out.append(text, pos, hit - pos);
    out.append(text, pos, std::string::npos);
    return out;
}

bool isHeaderless(const FilterArg& command) {
    if (command.is_undefined()) {
        logger().warning("data.command is not defined. Is this an zenvolt report file?");
        return false;
    }
    // A command that is defined but not a list, such as one long string, is not searched and gives
    // false without a warning. In a list the whole word must match, with its single hyphen.
    if (!command.is_list()) return false;
    for (const PyValue& word : command.value().items())
        if (word.is_str() && word.as_str() == "-headerless") return true;
    return false;
}

std::string formatRecommendations(const FilterArg& blurbs, const FilterArg& prefix_string) {
    return guarded(
        [&] {
            std::string result;
            if (blurbs.is_undefined()) return result;
            PyValue::Items items;
            if (blurbs.is_list() || blurbs.is_tuple()) {
                items = blurbs.value().items();
            } else if (blurbs.is_dict()) {
                for (const auto& [key, value] : blurbs.value().entries()) items.push_back(key);
            } else if (blurbs.is_str()) {
                const std::string& s = blurbs.value().as_str();
                // A string is walked character by character, as a Python loop would, so "ab" gives
                // two lines, each with its prefix.
                for (size_t i = 0, n = code_points(s); i < n; ++i) items.emplace_back(code_point_at(s, i));
            } else {
                throw TypeError("'" + blurbs.type_name() + "' object is not iterable");
            }
            for (const PyValue& blurb : items) {
                if (!result.empty()) result += '\n';
                // Checked inside the loop, so an empty collection returns empty text whatever the
                // prefix is. Once there is a blurb, a missing prefix ends in the warning and
                // dashes of the guard.
                if (prefix_string.is_undefined()) throw UndefinedError(1);
                if (!prefix_string.is_str() || !blurb.is_str())
                    throw TypeError("can only concatenate str to str");
                result += prefix_string.value().as_str() + blurb.as_str();
            }
            return result;
        },
        [&] {
            logger().warning("formatRecommendation error '" + blurbs.text() + "'");
            return std::string("--------");
        });
}

// ---- predictor source ----

namespace {

// Looks into lists, tuples and both sides of dict entries at every depth, because a single nested
// infinity or NaN would be written as a bare inf or nan, which Python reads as an unknown name and
// not as a number.
bool all_finite(const PyValue& v) {
    if (v.is_float()) return std::isfinite(v.as_float());
    if (v.is_list() || v.is_tuple()) {
        for (const PyValue& item : v.items())
            if (!all_finite(item)) return false;
    } else if (v.is_dict()) {
        for (const auto& [key, value] : v.entries())
            if (!all_finite(key) || !all_finite(value)) return false;
    }
    return true;
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The form must take one unsigned number; those used here give at most six characters, well within
// the buffer.
void append_escape(std::string& out, const char* form, char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, form, static_cast<unsigned>(cp));
    out += buf;
}

// Code points of a filter's text; bytes that are not UTF-8 become \udcXX.
std::u32string code_points_of(const FilterArg& text) {
    return utf8_decode(text.text(), Utf8Errors::surrogateescape, true);
}

}  // namespace

// Writes a value as Python source by way of repr, so texts arrive quoted and escaped. What has no
// literal form throws instead of going into the source: undefined values, host objects and numbers
// that are not finite. The second argument only names the value in the message.
std::string pyliteral(const FilterArg& value, const FilterArg& what) {
    if (value.is_undefined()) throw UndefinedError(0);
    if (value.is_object())
        throw TypeError("cannot write a " + value.type_name() + " into the predictor source");
    if (!all_finite(value.value()))
        throw ValueError((what.is_none() || what.is_undefined() ? std::string("a value") : what.text()) +
                         " holds a number that is not finite (" + repr(value.value()) +
                         "); the predictor cannot be written");
    return repr(value.value());
}

// Inserts the text as it stands, with no quotes or escapes, so it must already be valid Python
// source. An undefined value has empty text and is refused by the same test as one made of blanks.
std::string pysource(const FilterArg& text, const FilterArg& what) {
    const std::string source = text.text();
    if (source.find_first_not_of(" \t\r\n") == std::string::npos)
        throw ValueError((what.is_none() || what.is_undefined() ? std::string("a value") : what.text()) +
                         " has no value; the predictor cannot be written");
    return source;
}

// Puts a "#" before each line unless the line brings its own, so the lines "a", "" and "#b" become
// "# a", "#" and "#b". Undefined and None give no comment at all.
std::string pycomment(const FilterArg& text) {
    if (text.is_undefined() || text.is_none()) return "";
    const std::u32string cps = code_points_of(text);
    std::string out;
    bool line_start = true;
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp == '\n' || cp == '\r') {
            if (line_start) out += "#";
            // CR LF is one line end, and a lone CR counts as one too: Python ends a line there, so
            // text behind a raw CR would be read as code.
            if (cp == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n') ++i;
            out += '\n';
            line_start = true;
            continue;
        }
        if (line_start && cp != '#') out += "# ";
        line_start = false;
        // Python refuses source with a null character, and a surrogate has no valid UTF-8 form, so
        // such characters are spelled out. Tabs stay as they are.
        if ((cp < 0x20 && cp != '\t') || cp == 0x7F)
            append_escape(out, "\\x%02x", cp);
        else if (is_surrogate(cp))
            append_escape(out, "\\u%04x", cp);
        else
            utf8_append(out, cp);
    }
    // A text that ends in a line break has one more, empty line after it; the mark makes that line
    // a comment too, whatever the template writes next.
    if (line_start && !cps.empty()) out += "#";
    return out;
}

std::string pydocstring(const FilterArg& text) {
    std::string out = "\"\"\"\n";
    for (const char32_t cp : code_points_of(text)) {
        // With each quote and backslash escaped, the content can neither close the triple quotes
        // nor start an escape sequence of its own.
        if (cp == '\\' || cp == '"') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\r') {
            // Python reads a raw CR inside a literal as a newline; written as an escape it keeps
            // its value.
            out += "\\r";
        } else if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7F) {
            append_escape(out, "\\x%02x", cp);
        } else if (is_surrogate(cp)) {
            append_escape(out, "\\u%04x", cp);
        } else {
            utf8_append(out, cp);
        }
    }
    return out + "\n\"\"\"";
}

// ---- templates folder ----

std::string default_template_dir() { return VGF_TEMPLATES_DIR; }

namespace {

// Refers into the current context, so a folder that is set belongs to that run alone, and the
// reference from template_dir() must not be kept beyond it.
std::string& template_dir_value() { return ReportingContext::current().template_dir; }

}  // namespace

void set_template_dir(const std::string& dir) { template_dir_value() = dir; }

const std::string& template_dir() { return template_dir_value(); }

std::string getTemplateDir(const FilterArg& template_file) {
    if (template_file.is_undefined()) throw UndefinedError(0);
    if (!template_file.is_str())
        throw TypeError("can only concatenate str (not \"" + template_file.type_name() + "\") to str");
    return template_dir() + "/" + template_file.value().as_str();
}

// ---- the Jinja2 side ----

namespace py = pybind11;

namespace {

// jinja2.Undefined, looked up once and kept for the life of the process.
PyObject* undefined_class() {
    static PyObject* cls = nullptr;
    // release() hands the reference to a plain pointer, so no destructor touches Python while the
    // process ends. If the import throws, the pointer stays null and the next call tries again.
    if (!cls) cls = py::object(py::module_::import("jinja2").attr("Undefined")).release().ptr();
    return cls;
}

bool is_undefined(py::handle h) {
    const int r = PyObject_IsInstance(h.ptr(), undefined_class());
    // A result of -1 leaves a Python error pending, which would surface in some later, unrelated
    // call. It is dropped, and the value counts as defined.
    if (r < 0) PyErr_Clear();
    return r == 1;
}

std::string type_name_of(py::handle h) {
    try {
        return py::str(py::type::handle_of(h).attr("__name__"));
    } catch (const py::error_already_set&) {
        return "object";
    }
}

std::string text_of(py::handle h) {
    try {
        // str() can run the object's own code and raise; the handler then builds a text from the
        // type name, so a broken object does not stop a warning from being written.
        py::object s = py::reinterpret_steal<py::object>(PyObject_Str(h.ptr()));
        if (!s) throw py::error_already_set();
        return from_python(s).value().as_str();
    } catch (const py::error_already_set&) {
        return "<unprintable " + type_name_of(h) + " object>";
    }
}

// Copies a Python value into a PyValue, or gives nothing if a part of it at whatever depth has no
// such form. One odd item is thus enough for from_python to treat a whole list as an object.
std::optional<PyValue> literal(py::handle h, int depth) {
    // Ends the recursion for a list that contains itself, and for nesting deep enough to use up
    // the stack.
    if (depth > 100) return std::nullopt;
    PyObject* o = h.ptr();
    if (o == Py_None) return PyValue();
    // Must come before the int test: bool is a subclass of int in Python, so True would pass as
    // the number 1.
    if (PyBool_Check(o)) return PyValue(o == Py_True);
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is a valid value as well as the error result, so the pending error decides. An int
        // beyond 64 bits gives nothing and ends up as an object with its text.
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        return PyValue(static_cast<int64_t>(v));
    }
    if (PyFloat_Check(o)) return PyValue(PyFloat_AsDouble(o));
    if (PyUnicode_Check(o)) {
        // surrogatepass lets a lone surrogate through as three bytes; text_to_python decodes with
        // the same handler, so such a text survives the way there and back.
        PyObject* bytes = PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass");
        if (!bytes) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::string s(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
        Py_DECREF(bytes);
        return PyValue(std::move(s));
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        PyValue::Items items;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        // The items are borrowed from the list or tuple, so none of them is released here.
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto item = literal(PySequence_Fast_GET_ITEM(o, i), depth + 1);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
        }
        return PyList_Check(o) ? PyValue::list(std::move(items)) : PyValue::tuple(std::move(items));
    }
    if (PyDict_Check(o)) {
        PyValue::Entries entries;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // PyDict_Next lends its references and needs the dict to stay unchanged during the walk.
        // Entries keep the order of the dict, on which extractLabelsFromMap relies for its labels.
        while (PyDict_Next(o, &pos, &key, &value)) {
            auto k = literal(key, depth + 1);
            if (!k) return std::nullopt;
            auto v = literal(value, depth + 1);
            if (!v) return std::nullopt;
            entries.emplace_back(std::move(*k), std::move(*v));
        }
        return PyValue::dict(std::move(entries));
    }
    return std::nullopt;
}

py::object text_to_python(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

[[noreturn]] void raise_python(py::handle cls, const std::string& message) {
    // Sets the pending Python error first; error_already_set then picks it up, and pybind11 hands
    // it back to Python when the call returns.
    PyErr_SetObject(cls.ptr(), text_to_python(message).ptr());
    throw py::error_already_set();
}

// Runs a filter core and turns its failure into the Python exception of the
// same class; an undefined argument raises the engine's own error.
template <class Body>
py::object call_filter(std::initializer_list<py::handle> args, Body&& body) {
    try {
        return body();
    } catch (const py::error_already_set&) {
        throw;
    } catch (const UndefinedError& e) {
        // The number is an index into args, so each binding must list its handles in the order in
        // which its core counts them.
        if (e.arg() >= 0 && static_cast<size_t>(e.arg()) < args.size()) {
            py::handle u = *(args.begin() + e.arg());
            if (is_undefined(u)) {
                // Jinja2 raises here with a message that names the missing variable. The general
                // error below serves when the argument at that position is not undefined.
                u.attr("_fail_with_undefined_error")();
            }
        }
        raise_python(py::module_::import("jinja2.exceptions").attr("UndefinedError"), e.message());
    } catch (const PyError& e) {
        py::object builtins = py::module_::import("builtins");
        if (py::hasattr(builtins, e.type_name().c_str())) {
            py::object cls = builtins.attr(e.type_name().c_str());
            // builtins holds functions too, and classes such as SystemExit that do not derive from
            // Exception; neither may be raised here. They fall through to a RuntimeError whose
            // text begins with the type name.
            if (PyType_Check(cls.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                            reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
                raise_python(cls, e.message());
        }
        raise_python(PyExc_RuntimeError, e.type_name() + ": " + e.message());
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        raise_python(PyExc_RuntimeError, e.what());
    }
}

// A width or precision argument: a whole number.
int int_arg(py::handle h, int position) {
    if (is_undefined(h)) throw UndefinedError(position);
    // bool is a subclass of int, so True passes as a width of 1. A float is refused, even a whole
    // one.
    if (!PyLong_Check(h.ptr()))
        throw TypeError("can't multiply sequence by non-int of type '" + type_name_of(h) + "'");
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    // The overflow flag covers what exceeds long long; the comparisons cover what fits there but
    // not in an int.
    if (overflow || v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min())
        throw OverflowError("cannot fit 'int' into an index-sized integer");
    return static_cast<int>(v);
}

// The return type of a filter core selects the overload. Cores should return std::string and not a
// character pointer, which converts to bool more readily than to a string.
py::object out(const std::string& s) { return text_to_python(s); }
py::object out(const PyValue& v) { return to_python(v); }
py::object out(bool b) { return py::bool_(b); }
py::object out(int64_t i) { return py::int_(i); }

using O = py::object;

}  // namespace

FilterArg from_python(py::handle value) {
    // Comes first, because literal() has no form for an undefined value, and it would otherwise be
    // kept as an ordinary object.
    if (is_undefined(value)) return FilterArg::undefined();
    if (auto v = literal(value, 0)) return FilterArg(std::move(*v));
    return FilterArg::object(text_of(value), type_name_of(value));
}

py::object to_python(const PyValue& v) {
    // Containers are rebuilt item by item, so a list or dict given to a template is a new object
    // that shares nothing with the C++ value.
    switch (v.kind()) {
        case PyValue::Kind::None: return py::none();
        case PyValue::Kind::Bool: return py::bool_(v.as_bool());
        case PyValue::Kind::Int: return py::int_(v.as_int());
        case PyValue::Kind::Float: return py::float_(v.as_float());
        case PyValue::Kind::Str: return text_to_python(v.as_str());
        case PyValue::Kind::List: {
            py::list l;
            for (const PyValue& item : v.items()) l.append(to_python(item));
            return l;
        }
        case PyValue::Kind::Tuple: {
            py::tuple t(v.items().size());
            for (size_t i = 0; i < v.items().size(); ++i) t[i] = to_python(v.items()[i]);
            return t;
        }
        case PyValue::Kind::Dict: {
            py::dict d;
            for (const auto& [key, value] : v.entries()) d[to_python(key)] = to_python(value);
            return d;
        }
    }
    return py::none();
}

// Puts the filters into the environment's own dict, where they replace entries of the same name.
// It needs the GIL. The argument names are part of what templates may use, since a filter can be
// called with keywords; changing one, or a default, can change existing reports.
void register_filters(py::object environment) {
    py::object filters = environment.attr("filters");
    auto add = [&](const char* name, py::cpp_function f) { filters[name] = std::move(f); };
    const auto A = [](const char* name) { return py::arg(name); };

    // One-argument filters.
#define VGF_FILTER1(NAME, ARG)                                                                    \
    add(#NAME, py::cpp_function([](O a) { return call_filter({a}, [&] { return out(NAME(from_python(a))); }); }, \
                                A(ARG)))
    // The macro takes the filter's name from the C++ function, so renaming a function also renames
    // the filter that templates call.
    VGF_FILTER1(countDigits, "number");
    VGF_FILTER1(secondsToDuration, "secs");
    VGF_FILTER1(get_algorithms, "algorithm_list");
    VGF_FILTER1(decodeClassifier, "classifer_type");
    VGF_FILTER1(decodeRegressor, "regressor_type");
    VGF_FILTER1(detectUndefined, "variable");
    VGF_FILTER1(isHeaderless, "command");
    VGF_FILTER1(getTemplateDir, "template_file");
    VGF_FILTER1(get_parameter, "parameter1");
    VGF_FILTER1(describeParameter, "parameter");
    VGF_FILTER1(pycomment, "text");
    VGF_FILTER1(pydocstring, "text");
    VGF_FILTER1(hideCredentials, "location");
#undef VGF_FILTER1

    // The classification statistics.
    for (const Statistic& s : kStatistics)
        add(s.name, py::cpp_function(
                        [&s](O a) { return call_filter({a}, [&] { return out(compute(s, from_python(a))); }); },
                        A("stats")));

    // Two-argument filters without defaults.
#define VGF_FILTER2(NAME, ARG1, ARG2)                                                            \
    add(#NAME, py::cpp_function(                                                                 \
                   [](O a, O b) {                                                                \
                       return call_filter({a, b}, [&] { return out(NAME(from_python(a), from_python(b))); }); \
                   },                                                                            \
                   A(ARG1), A(ARG2)))
    // Both arguments must be given, but either may be undefined: the core decides what that means,
    // and extractLabelsFromMap even expects it.
    VGF_FILTER2(formatDurationExact, "now", "then");
    VGF_FILTER2(isDurationSignificant, "now", "then");
    VGF_FILTER2(extractLabelsFromMap, "mapp", "label_count");
    VGF_FILTER2(stripWord, "blurb", "strip_word");
    VGF_FILTER2(decode_maybe_param, "parameter1", "parameter2");
#undef VGF_FILTER2

    // Number fields with a width and a precision.
#define VGF_FIELD(NAME)                                                                            \
    add(#NAME, py::cpp_function(                                                                   \
                   [](O n, O w, O p) {                                                             \
                       return call_filter({n, w, p}, [&] {                                         \
                           return out(NAME(from_python(n), int_arg(w, 1), int_arg(p, 2)));         \
                       });                                                                         \
                   },                                                                              \
                   A("number"), A("width") = 8, A("precision") = 2))
    // The positions 1 and 2 given to int_arg match the order of the handles, so an undefined width
    // is reported as the width and not as the number.
    VGF_FIELD(percent);
    VGF_FIELD(percentChange);
    VGF_FIELD(percent100);
    VGF_FIELD(rightFloat);
#undef VGF_FIELD

    add("rightInt", py::cpp_function(
                        [](O n, O w) {
                            return call_filter({n, w}, [&] { return out(rightInt(from_python(n), int_arg(w, 1))); });
                        },
                        A("number"), A("width") = 8));
    // The default width is 9 here, one more than for the number filters.
    add("rightStr", py::cpp_function(
                        [](O l, O w) {
                            return call_filter({l, w}, [&] { return out(rightStr(from_python(l), int_arg(w, 1))); });
                        },
                        A("label"), A("width") = 9));
    add("lookupName", py::cpp_function(
                          [](O idx, O names) {
                              return call_filter({idx, names}, [&]() -> O {
                                  FilterArg r = lookupName(from_python(idx), from_python(names));
                                  // An object can only come back as the index itself.
                                  if (r.is_object()) return idx;
                                  return out(r.value());
                              });
                          },
                          A("idx_or_string"), A("names")));
    // The default format ends in %Z, which formatTime fills with the name of the local zone; the
    // default of formatTimeNow has no zone, as its time carries none.
    add("formatTime", py::cpp_function(
                          [](O t, O f) {
                              return call_filter({t, f}, [&] { return out(formatTime(from_python(t), from_python(f))); });
                          },
                          A("timestamp"), A("format_string") = "%m/%d/%Y, %H:%M %Z"));
    add("formatTimeNow", py::cpp_function(
                             [](O f) { return call_filter({f}, [&] { return out(formatTimeNow(from_python(f))); }); },
                             A("format_string") = "%m/%d/%Y %H:%M"));
    // When left out, the second argument is None, and the message then speaks of "a value". The
    // same holds for pysource.
    add("pyliteral", py::cpp_function(
                         [](O v, O w) {
                             return call_filter({v, w}, [&] { return out(pyliteral(from_python(v), from_python(w))); });
                         },
                         A("value"), A("what") = py::none()));
    add("pysource", py::cpp_function(
                        [](O v, O w) {
                            return call_filter({v, w}, [&] { return out(pysource(from_python(v), from_python(w))); });
                        },
                        A("text"), A("what") = py::none()));
    add("formatDuration", py::cpp_function(
                              [](O n, O t, O f) {
                                  return call_filter({n, t, f}, [&] {
                                      return out(formatDuration(from_python(n), from_python(t), from_python(f)));
                                  });
                              },
                              A("now"), A("then"), A("format_string") = "%H:%M"));
    // Without a prefix argument each line is indented by four spaces.
    add("formatRecommendations",
        py::cpp_function(
            [](O b, O p) {
                return call_filter({b, p}, [&] { return out(formatRecommendations(from_python(b), from_python(p))); });
            },
            A("blurbs"), A("prefix_string") = "    "));
}

}  // namespace vgf::reporting
