#include "pycompat/pystats.h"

#include <cmath>
#include <limits>
#include <utility>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace vgf::pystats {

namespace {

namespace bmp = boost::math::policies;

// No exceptions: NaN, inf and 0 come back as values. Doubles are evaluated in
// double, not promoted to long double: the host library's build does the same,
// and its binomial distribution function is matched bit for bit this way.
using Policy = bmp::policy<bmp::domain_error<bmp::ignore_error>, bmp::pole_error<bmp::ignore_error>,
                           bmp::overflow_error<bmp::ignore_error>,
                           bmp::underflow_error<bmp::ignore_error>,
                           bmp::denorm_error<bmp::ignore_error>,
                           bmp::evaluation_error<bmp::ignore_error>,
                           bmp::rounding_error<bmp::ignore_error>,
                           bmp::indeterminate_result_error<bmp::ignore_error>,
                           bmp::promote_float<false>,
                           bmp::promote_double<false>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxGamma = 171.624376956302725;

// log|B(a, b)| for positive a, b, with the asymptotic form for a >> b.
double log_beta(double a, double b) {
    if (std::fabs(a) < std::fabs(b)) std::swap(a, b);
    if (std::fabs(a) > 1e6 * std::fabs(b) && a > 1e6) {
        double r = boost::math::lgamma(b, Policy());
        r -= b * std::log(a);
        r += b * (1 - b) / (2 * a);
        r += b * (1 - b) * (1 - 2 * b) / (12 * a * a);
        r += -b * b * (1 - b) * (1 - b) / (12 * a * a * a);
        return r;
    }
    double y = a + b;
    if (std::fabs(y) > kMaxGamma || std::fabs(a) > kMaxGamma || std::fabs(b) > kMaxGamma) {
        return boost::math::lgamma(a, Policy()) + boost::math::lgamma(b, Policy()) -
               boost::math::lgamma(y, Policy());
    }
    y = boost::math::tgamma(y, Policy());
    a = boost::math::tgamma(a, Policy());
    b = boost::math::tgamma(b, Policy());
    if (y == 0.0) return std::numeric_limits<double>::infinity();
    if (std::fabs(std::fabs(a) - std::fabs(y)) > std::fabs(std::fabs(b) - std::fabs(y))) {
        y = b / y;
        y *= a;
    } else {
        y = a / y;
        y *= b;
    }
    return std::log(std::fabs(y));
}

// The host's binomial coefficient for 0 <= k <= n.
double real_binom(double n, double k) {
    double kx = std::floor(k);
    if (k == kx && (std::fabs(n) > 1e-8 || n == 0)) {
        // Product formula: fewer roundings, exact while the result is a small integer.
        const double nx = std::floor(n);
        if (nx == n && kx > nx / 2 && nx > 0) kx = nx - kx;
        if (kx >= 0 && kx < 20) {
            double num = 1.0, den = 1.0;
            for (int i = 1; i < 1 + static_cast<int>(kx); ++i) {
                num *= i + n - kx;
                den *= i;
                if (std::fabs(num) > 1e50) {
                    num /= den;
                    den = 1.0;
                }
            }
            return num / den;
        }
    }
    if (n >= 1e10 * k && k > 0) {
        // Huge n: stay in logarithms to avoid overflow of the intermediate terms.
        return std::exp(-log_beta(1 + n - k, 1 + k) - std::log(n + 1));
    }
    const double b = boost::math::beta(1 + n - k, 1 + k, Policy());
    return 1 / (n + 1) / b;
}

}  // namespace

double binom_cdf(double x, double n, double p) {
    if (std::isnan(x) || !(n >= 0) || n != std::floor(n) || !(p >= 0 && p <= 1) ||
        std::isinf(n))
        return kNaN;
    if (x < 0) return 0.0;
    if (x >= n) return 1.0;
    const boost::math::binomial_distribution<double, Policy> dist(n, p);
    const double c = boost::math::cdf(dist, std::floor(x));
    return std::fmin(std::fmax(c, 0.0), 1.0);
}

double binom_tail(double x, double n, double p) { return 1.0 - binom_cdf(x, n, p); }

double comb(double N, double k) {
    if (!(k <= N && N >= 0 && k >= 0)) return 0.0;
    return real_binom(N, k);
}

double norm_cdf(double x, double mean, double sd) {
    if (!(sd > 0)) return kNaN;
    // The host's route: erf near 0, erfc of |x| / sqrt(2) elsewhere, reflected for
    // x > 0, and 0 once exp(-x^2 / 2) would underflow.
    constexpr double kSqrtHalf = 0.70710678118654752440;
    constexpr double kMaxLog = 7.09782712893383996843e2;
    const double t = (x - mean) / sd * kSqrtHalf;
    const double a = std::fabs(t);
    if (std::isnan(t)) return kNaN;
    if (a < kSqrtHalf) return 0.5 + 0.5 * boost::math::erf(t, Policy());
    const double y = -a * a < -kMaxLog ? 0.0 : 0.5 * boost::math::erfc(a, Policy());
    return t > 0 ? 1.0 - y : y;
}

}  // namespace vgf::pystats
