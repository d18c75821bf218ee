/*
 * Turns doubles into the host's number text and applies the host's rounding and floored division.
 * Text and rounding both work on decimal digits: py_repr_to lays out the digits that to_chars
 * finds, while py_round and py_fixed take theirs from cformat. py_round then reads its digits back
 * into a double with strtod_c. The functions share no state.
 */
#include "pycompat/pyformat.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "pycompat/pyerrors.h"
#include "pycompat/pytext.h"

namespace vgf {

char* py_repr_to(char* out, double x) {
    auto put = [&out](std::string_view text) {
        for (char c : text) *out++ = c;
    };
    // Tested before the sign is looked at, so a NaN with its sign bit set also gives "nan".
    if (std::isnan(x)) {
        put("nan");
        return out;
    }
    if (std::isinf(x)) {
        put(x < 0 ? "-inf" : "inf");
        return out;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // buf holds [-]d[.ddd]e(+|-)XX with the shortest round-trip digits.
    const char* p = buf;
    if (*p == '-') *out++ = *p++;
    // The shortest round-trip form of a double has at most 17 digits.
    char digits[20];
    std::size_t n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    ++p;  // 'e'
    const bool negative_exp = *p++ == '-';
    int exp = 0;
    std::from_chars(p, res.ptr, exp);
    if (negative_exp) exp = -exp;

    // exp is the power of ten of the first digit. 123.456 has digits 123456 and exp 2, so three
    // digits precede the point; 0.0001 has digit 1 and exp -4, so three zeros follow "0.".
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            const auto int_len = static_cast<std::size_t>(exp) + 1;
            if (n <= int_len) {
                put({digits, n});
                for (std::size_t i = n; i < int_len; ++i) *out++ = '0';
                put(".0");
            } else {
                put({digits, int_len});
                *out++ = '.';
                put({digits + int_len, n - int_len});
            }
        } else {
            put("0.");
            for (int i = 0; i < -exp - 1; ++i) *out++ = '0';
            put({digits, n});
        }
        return out;
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        put({digits + 1, n - 1});
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const int mag = std::abs(exp);
    if (mag < 10) *out++ = '0';
    return std::to_chars(out, out + 4, mag).ptr;
}

std::string py_repr(double x) {
    char buf[kPyReprMax];
    // py_repr_to writes no terminator, so the string is built from the start and the returned end.
    return std::string(buf, py_repr_to(buf, x));
}

PyDivmod py_divmod(double x, double y) {
    if (y == 0.0) throw ZeroDivisionError("float divmod()");
    double mod = std::fmod(x, y);
    double div = (x - mod) / y;
    if (mod != 0.0) {
        // fmod gives a remainder with the sign of x. For 7.5 and -2 it is 1.5 with quotient -3;
        // one step down gives -0.5 and -4.
        if ((y < 0) != (mod < 0)) {
            mod += y;
            div -= 1.0;
        }
    } else {
        mod = std::copysign(0.0, y);
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        // div should be whole but may carry a rounding error; if it sits just under an integer,
        // floor lands one too low.
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, x / y);
    }
    return {floordiv, mod};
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
    // Even the smallest step, 10, has its half at 5, so such x rounds to zero; the product keeps
    // the sign.
    if (std::fabs(x) < 1.0) return 0.0 * x;
    const std::string exact = cformat("%.52f", std::fabs(x));
    const size_t dot = exact.find('.');
    std::string whole = exact.substr(0, dot);
    const std::string fraction = exact.substr(dot + 1);
    // Leaves at least one digit to keep: 99 with k = 3 becomes 0099, split into 0 and 099.
    if (whole.size() < k + 1) whole.insert(0, k + 1 - whole.size(), '0');
    std::string kept = whole.substr(0, whole.size() - k);
    const std::string rest = whole.substr(whole.size() - k) + fraction;
    bool up = rest[0] > '5';
    if (rest[0] == '5') {
        // 1250.5 with k = 2 keeps 12 and is above half, giving 1300; 1250 is an exact half and
        // stays at the even 12, giving 1200.
        const bool above_half = rest.find_first_not_of('0', 1) != std::string::npos;
        up = above_half || (kept.back() - '0') % 2 == 1;
    }
    // The carry runs through trailing nines and may add a digit: 950 with k = 2 goes from 9 to 10,
    // giving 1000.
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
    // The first vsnprintf call uses up args, and the second needs them again from the start.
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
