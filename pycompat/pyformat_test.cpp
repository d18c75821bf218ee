/*
 * Checks the number formatting against tables of known results and against a reference Python
 * given the same inputs. Doubles travel to the reference as the hex digits of their bits, so no
 * decimal conversion stands between the two sides. Answers come back one line per input and are
 * compared by index, once the counts are known to agree. sample_doubles supplies the bulk of the
 * inputs, and the rounding and fixed-point tests put hand-picked edge cases in front of them.
 */
#include "pycompat/pyformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pycompat/pyerrors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

using testing_support::run_reference_python;

// Sixteen hex digits, highest first, the order that struct's '>d' reads: 1.0 gives
// 3ff0000000000000. Unlike ==, this text tells -0.0 from 0.0.
std::string bits_hex(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(u));
    return buf;
}

// Copies the bits unchanged, so a random u can yield a NaN, an infinity or a subnormal; tests that
// can't use such values filter them out.
double from_bits(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// Doubles of every kind: random bit patterns, and ordinary magnitudes
// (short decimals, integers, halves, powers of ten and their neighbours).
std::vector<double> sample_doubles(size_t count, unsigned seed) {
    // The seed is passed in as a constant by the tests, so a failing run can be repeated.
    std::mt19937_64 rng(seed);
    std::vector<double> out = {0.0, -0.0, 1.0, 0.1 + 0.2, 1e-5, 1e-4, 1e15, 1e16, 1e22, 1e23,
                               5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
                               123456789012345678.0, 0.5, 1.5, 2.5, -2.5, 9.995, 0.125};
    while (out.size() < count) {
        // Each arm adds exactly one value, so the growing size steps through the five kinds in
        // turn. The starting list has 20 values, and a smaller count still returns them all.
        switch (out.size() % 5) {
            case 0: out.push_back(from_bits(rng())); break;
            case 1: {
                // A short decimal mantissa times a power of ten.
                const int digits = 1 + static_cast<int>(rng() % 17);
                // digits is 1 to 17, so the modulus is at most 10^17 and fits in 64 bits.
                const double mant = static_cast<double>(rng() % static_cast<uint64_t>(std::pow(10, digits)));
                const int exp10 = static_cast<int>(rng() % 61) - 30;
                out.push_back((rng() & 1 ? -1 : 1) * mant * std::pow(10.0, exp10));
                break;
            }
            // A whole number over a power of two has a finite decimal expansion, so exact halves
            // such as 5 / 2 = 2.5 turn up here.
            case 2: out.push_back(std::ldexp(static_cast<double>(rng() % 100000), -static_cast<int>(rng() % 12))); break;
            case 3: {
                const double p = std::pow(10.0, static_cast<int>(rng() % 40) - 20);
                // The digit count and exponent change around a power of ten: 1e16 prints as 1e+16,
                // its lower neighbour as 9999999999999998.0.
                const double n = rng() & 1 ? std::nextafter(p, 0.0) : std::nextafter(p, 1e308);
                out.push_back(rng() & 1 ? n : p);
                break;
            }
            default: {
                std::uniform_real_distribution<double> u(-1000.0, 1000.0);
                out.push_back(u(rng));
                break;
            }
        }
    }
    return out;
}

TEST(PyFormatRepr, KnownForms) {
    // The input 1234567890123456.7 is expected to end in .8 because doubles of that size are 0.25
    // apart: it is held as .75, and .8 is the 17-digit form chosen for it.
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {3.0, "3.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5e-07, "1.5e-07"},
        {-2.5e20, "-2.5e+20"},
        {1e100, "1e+100"},
        {123.456, "123.456"},
        {1234567890123456.7, "1234567890123456.8"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(py_repr(c.x), c.text);
}

TEST(PyFormatRepr, MatchesReferenceOnRandomDoubles) {
    const std::vector<double> values = sample_doubles(100000, 1);
    std::vector<std::string> input;
    input.reserve(values.size());
    for (double d : values) input.push_back(bits_hex(d));
    // The script reads one hex value per line and prints one repr per line, which keeps ref[i]
    // paired with values[i].
    const auto ref = run_reference_python(R"(
import sys, struct
out = [repr(struct.unpack('>d', bytes.fromhex(l.strip()))[0]) for l in open(sys.argv[1])]
print('\n'.join(out))
)",
                                input);
    ASSERT_EQ(ref.size(), values.size());
    size_t failures = 0;
    // Stops after 20 mismatches, so that one broken rule does not flood the log with up to 100000
    // lines.
    for (size_t i = 0; i < values.size() && failures < 20; ++i) {
        const std::string ours = py_repr(values[i]);
        if (ours != ref[i]) {
            ++failures;
            ADD_FAILURE() << input[i] << ": " << ours << " != " << ref[i];
        }
    }
}

TEST(PyFormatRound, MatchesReference) {
    std::mt19937 rng(3);
    // Includes exact halves on even and odd digits (1250 and 1350 to hundreds), a carry into a new
    // digit (950), results too large for a double, and digit counts beyond the range where
    // rounding has an effect (400 and -400).
    std::vector<std::pair<double, int>> cases = {
        {0.5, 0}, {1.5, 0}, {2.5, 0}, {-0.5, 0}, {-2.5, 0}, {0.125, 2}, {0.375, 2}, {2.675, 2},
        {1234.5, -2}, {1250.0, -2}, {1350.0, -2}, {1250.5, -2}, {15000.0, -4}, {5000.0, -4},
        {5000.5, -4}, {-1.0, -2}, {0.4, -1}, {99.0, -3}, {950.0, -2}, {1.7976931348623157e308, -308},
        {1.7976931348623157e308, -307}, {1e300, -301}, {5e307, -308}, {123.456, 400},
        {123.456, -400}, {-123.456, -400}, {1e-320, 323}, {2.5e-320, 322}, {0.1, 17}, {1e22, 5},
        {std::numeric_limits<double>::quiet_NaN(), 2}, {HUGE_VAL, 2}, {-HUGE_VAL, -2}, {-0.0, 1},
    };
    for (double x : sample_doubles(3000, 2)) {
        // Keeps zero but drops the extreme magnitudes; the list above covers those by hand. The
        // digit counts added below run from -4 to 9.
        if (!std::isfinite(x) || std::fabs(x) > 1e30 || (std::fabs(x) < 1e-30 && x != 0)) continue;
        cases.emplace_back(x, static_cast<int>(rng() % 14) - 4);
    }
    // Exact decimal halves.
    for (int i = 0; i < 1000; ++i) {
        const int n = static_cast<int>(rng() % 4);
        // An odd number over 2^(n+1) has exactly n+1 decimals, the last one a 5, so it is a true
        // tie at n digits. With n = 2, 1/8 = 0.125 goes to 0.12 and 3/8 = 0.375 to 0.38.
        const double x = std::ldexp(static_cast<double>(2 * (rng() % 5000) + 1), -(n + 1));
        cases.emplace_back(rng() & 1 ? x : -x, n);
    }
    std::vector<std::string> input;
    std::vector<std::string> ours;
    for (auto [x, n] : cases) {
        input.push_back(bits_hex(x) + " " + std::to_string(n));
        try {
            ours.push_back(bits_hex(py_round(x, n)));
        } catch (const OverflowError& e) {
            // Same form as the line the script prints for its own exception, so the message text
            // is compared too.
            ours.push_back("OverflowError: " + e.message());
        }
    }
    const auto ref = run_reference_python(R"(
import sys, struct
for l in open(sys.argv[1]):
    h, n = l.split()
    try:
        print(struct.pack('>d', round(struct.unpack('>d', bytes.fromhex(h))[0], int(n))).hex())
    except OverflowError as e:
        print('OverflowError: %s' % e)
)",
                                input);
    ASSERT_EQ(ref.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // NaN bit patterns may differ; compare NaN-ness only.
        if (std::isnan(cases[i].first)) {
            EXPECT_TRUE(std::isnan(py_round(cases[i].first, cases[i].second)));
            continue;
        }
        // Comparing bits also checks the sign of a zero result: -0.5 rounded to 0 digits must be
        // -0.0.
        EXPECT_EQ(ours[i], ref[i]) << "round(" << py_repr(cases[i].first) << ", " << cases[i].second
                                   << ")";
    }
}

TEST(PyFormatFixed, MatchesReference) {
    std::mt19937 rng(5);
    // A negative value that rounds to zero keeps its sign, so -0.001 with 2 decimals is "-0.00".
    std::vector<std::pair<double, int>> cases = {
        {-0.0, 2}, {-0.001, 2}, {0.125, 2}, {0.375, 2}, {2.675, 2}, {1e300, 2}, {0.5, 0},
        {1.5, 0}, {std::numeric_limits<double>::quiet_NaN(), 4},
        {-std::numeric_limits<double>::quiet_NaN(), 4}, {HUGE_VAL, 4}, {-HUGE_VAL, 0},
        {5e-324, 30}, {123.456, 40},
    };
    for (double x : sample_doubles(3000, 4)) {
        // Drops only huge finite values; infinities and NaNs from the random bit patterns stay in.
        if (std::isfinite(x) && std::fabs(x) > 1e40) continue;
        cases.emplace_back(x, static_cast<int>(rng() % 12));
    }
    std::vector<std::string> input;
    for (auto [x, n] : cases) input.push_back(bits_hex(x) + " " + std::to_string(n));
    const auto ref = run_reference_python(R"(
import sys, struct
for l in open(sys.argv[1]):
    h, n = l.split()
    print(format(struct.unpack('>d', bytes.fromhex(h))[0], '.%sf' % n))
)",
                                input);
    ASSERT_EQ(ref.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(py_fixed(cases[i].first, cases[i].second), ref[i]) << input[i];
    // The value has to be finite here, since NaN and infinities return before the precision is
    // checked.
    EXPECT_THROW(py_fixed(1.0, -1), ValueError);
}

TEST(PyFormatDivmod, FloorsLikeTheHost) {
    struct Case {
        double x, y, q, r;
    };
    // Results are compared exactly. 0.7 over 0.1 gives 6, not 7, because 0.7 is stored slightly
    // below its decimal value and 0.1 slightly above.
    const Case cases[] = {{-100, 86400, -1.0, 86300.0},
                          {7.5, -2, -4.0, -0.5},
                          {452.007854377173, 60, 7.0, 32.007854377172976},
                          {1.0000000000000002e+16, 3.0, 3333333333333334.0, 0.0},
                          {0.7, 0.1, 6.0, 0.09999999999999992}};
    for (const Case& c : cases) {
        const PyDivmod d = py_divmod(c.x, c.y);
        EXPECT_EQ(d.quotient, c.q) << c.x << " " << c.y;
        EXPECT_EQ(d.remainder, c.r) << c.x << " " << c.y;
    }
    const PyDivmod z = py_divmod(-0.0, 5.0);
    // Needs signbit, as == treats both zeros as equal. The quotient takes the sign of x / y, the
    // remainder that of y.
    EXPECT_TRUE(std::signbit(z.quotient));
    EXPECT_FALSE(std::signbit(z.remainder));
    EXPECT_THROW(py_divmod(1.0, 0.0), ZeroDivisionError);
}

TEST(PyFormatCformat, FormatsIntoString) {
    EXPECT_EQ(cformat("%s=%d", "n", 42), "n=42");
    EXPECT_EQ(cformat("%.4f", 2.0 / 3.0), "0.6667");
    EXPECT_EQ(cformat("%s", ""), "");
    // Long enough to show that the result is sized from the measured length and not by a fixed
    // buffer.
    const std::string long_text(5000, 'x');
    EXPECT_EQ(cformat("[%s]", long_text.c_str()), "[" + long_text + "]");
}

}  // namespace
}  // namespace vgf
