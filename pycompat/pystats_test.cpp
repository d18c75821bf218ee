/*
 * Checks the statistics functions in two ways: against small tables of literal edge cases, and
 * against rows that scipy scripts print when a reference interpreter runs them during the test.
 * Each printed row carries its inputs beside the expected results, so the loops feed the leading
 * fields back into the C++ function and compare with the trailing ones. Comparison is bit for bit
 * where both sides follow the same formula and relative where their special functions differ. A
 * minimum row count comes before each such loop, because a script that printed nothing would
 * otherwise pass without one comparison.
 */
#include "pycompat/pystats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "frame/test_support.h"

namespace vgf::pystats {
namespace {

// Runs a script with the reference interpreter; each output line is a row of
// numbers in their shortest round-trip form.
std::vector<std::vector<double>> run_python_rows(const std::string& script) {
    std::vector<std::vector<double>> rows;
    for (const std::string& line : testing_support::run_reference_python(script, {}, {"-W", "ignore"})) {
        std::istringstream fields(line);
        std::vector<double> row;
        // Fields are split at white space, and strtod reads "nan" and "inf" as well as plain
        // numbers. A word that is no number reads as 0 instead of failing, so the scripts must
        // print bare numbers.
        for (std::string f; fields >> f;) row.push_back(std::strtod(f.c_str(), nullptr));
        rows.push_back(row);
    }
    return rows;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PyStatsTest, WorkedRiskValues) {
    // 0.6 * 100 is 60, so this is the chance of more than 60 successes in 100 trials.
    const double tail = binom_tail(0.6 * 100, 100, 1.0 / 2);
    EXPECT_EQ(tail, 0.01760010010885238);
    EXPECT_EQ(tail * comb(10, 1), 0.1760010010885238);
    EXPECT_EQ(tail * comb(10, 2), 0.792004504898357);
    // comb(10, 3) is 120, so the product passes 1: it is a scaled count, not a probability.
    EXPECT_EQ(tail * comb(10, 3), 2.1120120130622855);
    // The difference 1 - cdf, not the directly computed upper tail.
    EXPECT_NE(tail, 0.017600100108852428);
}

TEST(PyStatsTest, BinomCdfSupportAndInvalidArguments) {
    const double nan = std::nan("");
    struct Case {
        double x, n, p, want;
    };
    const Case cases[] = {
        {0.9999999999999999, 10, 0.3, std::pow(0.7, 10)},  // floor gives 0 successes
        {-0.5, 10, 0.3, 0.0},
        {-1e-300, 10, 0.3, 0.0},
        {-kInf, 10, 0.3, 0.0},
        {10, 10, 0.3, 1.0},
        {10.5, 10, 0.3, 1.0},
        {kInf, 10, 0.3, 1.0},
        {3, 10, 0.0, 1.0},
        {9, 10, 1.0, 0.0},
        {0, 0, 0.5, 1.0},
        {nan, 10, 0.3, nan},
        {2, 5.5, 0.3, nan},
        {2, -1, 0.3, nan},
        {2, 5, 1.1, nan},
        {2, 5, -0.1, nan},
        {2, 5, nan, nan},
    };
    for (const Case& c : cases) {
        const double got = binom_cdf(c.x, c.n, c.p);
        // NaN compares unequal to itself, so a wanted NaN needs its own check.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << c.x << " " << c.n << " " << c.p;
        } else {
            EXPECT_NEAR(got, c.want, 1e-15) << c.x << " " << c.n << " " << c.p;
        }
        if (!std::isnan(got)) {
            EXPECT_EQ(binom_tail(c.x, c.n, c.p), 1.0 - got);
        }
    }
    EXPECT_EQ(binom_cdf(0.9999999999999999, 10, 0.3), binom_cdf(0, 10, 0.3));
}

// Bit-for-bit agreement with the reference on a grid of trials, probabilities and
// success counts (whole, half and just below the next whole number).
TEST(PyStatsTest, BinomCdfMatchesReferenceExactly) {
    // The set drops success counts that coincide for small n, and the range test drops negative
    // ones such as n - 2 for n = 1. Fields per row: x, n, p, cdf, 1 - cdf.
    const auto rows = run_python_rows(R"(
from scipy.stats import binom
import itertools
ns = [1, 2, 3, 7, 10, 17, 50, 100, 101, 500, 1000, 5000, 20000, 1000000]
ps = [0.0, 1e-9, 0.001, 0.01, 0.1, 1/3, 0.5, 0.6, 0.9, 0.999, 1.0]
for n, p in itertools.product(ns, ps):
    for k in sorted({0, 1, n // 3, n // 2, int(n * p), n - 2, n - 1, (7 * n) // 10}):
        for x in (k, k + 0.5, k + 0.9999999999999999):
            if 0 <= x < n:
                c = binom.cdf(x, n, p)
                print(repr(x), n, repr(p), repr(c), repr(1.0 - c))
)");
    ASSERT_GT(rows.size(), 1000u);
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(binom_cdf(r[0], r[1], r[2]), r[3]) << r[0] << " " << r[1] << " " << r[2];
        EXPECT_EQ(binom_tail(r[0], r[1], r[2]), r[4]) << r[0] << " " << r[1] << " " << r[2];
    }
}

TEST(PyStatsTest, CombEdgeCases) {
    struct Case {
        double N, k, want;
    };
    // k = 7 of 10 is folded to 3, giving 8 * 9 * 10 / 6 = 120. A NaN for N fails the range test in
    // comb and so gives 0, not NaN.
    const Case cases[] = {
        {3, 4, 0.0},     {3, -1, 0.0},   {-1, 0, 0.0},   {0, 0, 1.0},
        {10, 0, 1.0},    {10, 10, 1.0},  {10, 3, 120.0}, {10, 7, 120.0},
        {0.5, 0.5, 1.0}, {2000, 1000, kInf}, {1e6, 5e5, kInf}, {std::nan(""), 1, 0.0},
    };
    for (const Case& c : cases) EXPECT_EQ(comb(c.N, c.k), c.want) << c.N << " " << c.k;
    // The product route, rounded as the host rounds it (the exact value is
    // 2044802197953900), and the same for k and N - k.
    EXPECT_EQ(comb(60, 19), 2044802197953900.2);
    EXPECT_EQ(comb(60, 41), 2044802197953900.2);
    EXPECT_EQ(comb(55, 19), 280576272201225.0);
}

// Whole k with min(k, N - k) < 20 takes the product route, which matches exactly;
// everything else goes through the beta function, where the reference's own beta
// differs in the last digits (about 1e-12 relative up to N = 2000).
TEST(PyStatsTest, CombMatchesReference) {
    // The last field is 1 where equality must be exact. The five extra pairs have N at least 1e10
    // times k and a k outside the product route, which takes them to the logarithmic branch.
    const auto rows = run_python_rows(R"(
from scipy.special import comb
Ns = [0, 1e-9, 2e-8, 0.5, 1, 2, 3, 3.7, 5, 10, 10.5, 19, 20, 21, 25, 39.5, 40, 50, 100,
      123.456, 170, 171, 172, 200, 500, 1000, 1030, 2000]
ks = [0, 1e-20, 1e-11, 0.3, 0.5, 1, 1.5, 2, 3, 3.7, 5, 9, 10, 10.5, 15, 19, 20, 21, 25,
      30, 50, 100, 200, 500, 1000]
for N in Ns:
    for k in ks + [N / 2, N / 3, N - 1, N - 19, N - 20, N]:
        exact = k == int(k) and N == int(N) and min(k, N - k) < 20
        print(repr(N), repr(k), repr(comb(N, k)), int(exact))
for N, k in [(1e10, 0.5), (1e12, 2.5), (1e15, 3.7), (1e12, 25), (1e15, 25)]:
    print(repr(N), repr(k), repr(comb(N, k)), 0)
)");
    ASSERT_GT(rows.size(), 500u);
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 4u);
        const double got = comb(r[0], r[1]), want = r[2];
        // Zero and infinity are compared directly, since the ratio below would be NaN for them.
        if (r[3] != 0.0 || want == 0.0 || std::isinf(want))
            EXPECT_EQ(got, want) << "comb(" << r[0] << ", " << r[1] << ")";
        else
            EXPECT_NEAR(got / want, 1.0, 5e-12) << "comb(" << r[0] << ", " << r[1] << ")";
    }
}

TEST(PyStatsTest, NormCdfMatchesReference) {
    // The random sample has a fixed seed, so each run tests the same points. 1014 values of x with
    // four mean and sd pairs make 4056 rows, just above the minimum below.
    const auto rows = run_python_rows(R"(
import numpy as np
from scipy.stats import norm
xs = list(np.linspace(-40, 40, 801)) + [0.0, 1e-300, -1e-300, 0.7071, -0.7072, 8.2, 8.3,
      37.5, -37.5, -37.6, -38.5, 1e308, -1e308]
xs += list(np.random.RandomState(3).normal(0, 3, 200))
for x in xs:
    for mean, sd in [(0, 1), (1.5, 2.0), (-3, 0.25), (100, 1e-3)]:
        print(repr(float(x)), mean, sd, repr(norm.cdf(x, mean, sd)))
)");
    ASSERT_GT(rows.size(), 4000u);
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 4u);
        const double got = norm_cdf(r[0], r[1], r[2]), want = r[3];
        // At 0 and 1 the result is saturated and must match exactly; 0 could not serve as a
        // divisor either.
        if (want == 0.0 || want == 1.0)
            EXPECT_EQ(got, want) << r[0] << " " << r[1] << " " << r[2];
        else
            EXPECT_NEAR(got / want, 1.0, 1e-12) << r[0] << " " << r[1] << " " << r[2];
    }
    EXPECT_EQ(norm_cdf(0), 0.5);
    EXPECT_EQ(norm_cdf(kInf), 1.0);
    EXPECT_EQ(norm_cdf(-kInf), 0.0);
    EXPECT_TRUE(std::isnan(norm_cdf(std::nan(""))));
    EXPECT_TRUE(std::isnan(norm_cdf(1, 0, 0)));
    EXPECT_TRUE(std::isnan(norm_cdf(1, 0, -1)));
}

}  // namespace
}  // namespace vgf::pystats
