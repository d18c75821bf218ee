// Statistics functions with the host statistics library's results, on Boost.Math.
//
// Boost is configured here never to throw: a domain error gives NaN, an overflow
// inf, an underflow 0, as the host returns them. Nothing in this file raises for
// such results; a caller that relies on a failure (log of 0, division by zero,
// overflow) checks the value and raises the error itself.
#pragma once

namespace vgf::pystats {

// Probability of at most floor(x) successes in n trials of success probability p:
// 0 for x < 0, 1 for x >= n. NaN when x is NaN, n is negative or not whole, or p is
// outside [0, 1].
double binom_cdf(double x, double n, double p);

// 1.0 - binom_cdf(x, n, p), rounded as that difference (not the complement form).
double binom_tail(double x, double n, double p);

// Binomial coefficient of real N and k in double precision: 0 unless 0 <= k <= N;
// whole k (or N - k for whole N) below 20 by the host's product formula, giving
// its results bit for bit; otherwise through the beta function, within about
// 1e-12 relative of the host's up to N = 2000; inf when the value overflows.
double comb(double N, double k);

// Normal distribution function at x (within about 1e-13 relative of the host's,
// and 0 where the host's underflows, below about -37.7 sd); NaN when sd <= 0.
double norm_cdf(double x, double mean = 0.0, double sd = 1.0);

}  // namespace vgf::pystats
