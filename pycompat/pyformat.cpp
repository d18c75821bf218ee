#include "pycompat/pyformat.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "pycompat/pyerrors.h"
#include "pycompat/pytext.h"

namespace vgf {

std::string py_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // buf holds [-]d[.ddd]e(+|-)XX with the shortest round-trip digits.
    std::string_view sci(buf, res.ptr - buf);
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            const size_t int_len = static_cast<size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += ebuf;
    return out;
}

double py_round(double x, int n) {
    if (!std::isfinite(x)) return x;
    // Beyond these the host returns x itself or a signed zero.
    if (n > 323) return x;
    if (n < -308) return 0.0 * x;
    if (n >= 0) return strtod_c(cformat("%.*f", n, x).c_str());

    // Rounding to a multiple of 10^k: done on the exact decimal digits of |x|
    // (a double of magnitude 1 or more has at most 52 fraction digits).
    const size_t k = static_cast<size_t>(-n);
    if (std::fabs(x) < 1.0) return 0.0 * x;
    const std::string exact = cformat("%.52f", std::fabs(x));
    const size_t dot = exact.find('.');
    std::string whole = exact.substr(0, dot);
    const std::string fraction = exact.substr(dot + 1);
    if (whole.size() < k + 1) whole.insert(0, k + 1 - whole.size(), '0');
    std::string kept = whole.substr(0, whole.size() - k);
    const std::string rest = whole.substr(whole.size() - k) + fraction;
    bool up = rest[0] > '5';
    if (rest[0] == '5') {
        const bool above_half = rest.find_first_not_of('0', 1) != std::string::npos;
        up = above_half || (kept.back() - '0') % 2 == 1;
    }
    if (up) {
        size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
        if (i == 0) kept.insert(0, 1, '1');
        else ++kept[i - 1];
    }
    const std::string text = (std::signbit(x) ? "-" : "") + kept + "e" + std::to_string(k);
    const double r = strtod_c(text.c_str());
    if (std::isinf(r)) throw OverflowError("rounded value too large to represent");
    return r;
}

std::string py_fixed(double x, int decimals) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (decimals < 0) throw ValueError("Format specifier missing precision");
    return cformat("%.*f", decimals, x);
}

std::string cformat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int len = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    if (len > 0) {
        out.resize(static_cast<size_t>(len));
        std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    }
    va_end(again);
    return out;
}

}  // namespace vgf
