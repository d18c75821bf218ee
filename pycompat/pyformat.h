// Number text of the host language: repr() and round() of floats, format(x, ".Nf"),
// and printf-style formatting into a std::string.
#pragma once

#include <string>

namespace vgf {

// repr() of a float: shortest round-trip digits, "3.0", "1e-05", "1e+16", "nan", "-inf".
std::string py_repr(double x);

// The same text written at `out` (room for kPyReprMax characters); returns its end.
inline constexpr int kPyReprMax = 32;
char* py_repr_to(char* out, double x);

// round(x, n) of the host: exact halves to even on the decimal value of x.
// nan and inf come back unchanged; OverflowError when the result does not fit.
double py_round(double x, int n);

// format(x, ".Nf"): "nan", "inf", "-inf"; negative zero keeps its sign.
std::string py_fixed(double x, int decimals);

// divmod(x, y) of two floats: the floored quotient and the remainder with the
// sign of y. ZeroDivisionError when y is 0.
struct PyDivmod {
    double quotient;
    double remainder;
};
PyDivmod py_divmod(double x, double y);

// printf into a std::string.
std::string cformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vgf
