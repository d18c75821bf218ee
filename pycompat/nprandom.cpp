/*
 * Turns one 32-bit Mersenne Twister stream into doubles, bounded integers, permutations, weighted
 * samples and normal values. The higher draws are built on random_sample or bounded, and both of
 * these take their words through next_uint32. The order and number of words taken are therefore
 * part of every result: one extra draw shifts all that follows. Besides the engine, the state
 * holds one cached normal value, which seeding must clear.
 */
#include "pycompat/nprandom.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "pycompat/pyerrors.h"

namespace vgf {

namespace {

constexpr std::size_t kStateWords = 624;

// Smallest 2^k - 1 that is >= v.
uint64_t fill_mask(uint64_t v) {
    // Each step copies the top set bit further down until all lower bits are set: 5 (binary 101)
    // becomes 7 (111), and 0 stays 0.
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    v |= v >> 32;
    return v;
}

// Running sum in order, as the host's cumulative sum computes it.
std::vector<double> normalised_cdf(const std::vector<double>& p) {
    std::vector<double> cdf(p.size());
    double acc = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) cdf[i] = acc += p[i];
    // p must not be empty, because back() needs an element. Dividing by the total makes the last
    // entry exactly 1, so a sample below 1 finds an index inside the vector.
    const double last = cdf.back();
    for (double& c : cdf) c /= last;
    return cdf;
}

int64_t search_right(const std::vector<double>& cdf, double u) {
    // Finds the first entry strictly greater than u, so zero weights are skipped: weights 0, 0.5,
    // 0, 0.5 give 0, 0.5, 0.5, 1, where u = 0 picks index 1 and u = 0.5 picks index 3.
    return std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
}

}  // namespace

NpRandom::NpRandom(uint32_t seed) { this->seed(seed); }

void NpRandom::seed(uint32_t seed) {
    mt_.seed(seed);
    has_gauss_ = false;
    gauss_ = 0.0;
}

void NpRandom::seed_by_array(const std::vector<uint32_t>& key) {
    if (key.empty()) throw ValueError("Seed must be non-empty");
    std::array<uint32_t, kStateWords> mt{};
    mt[0] = 19650218u;
    for (std::size_t i = 1; i < kStateWords; ++i)
        mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);

    std::size_t i = 1, j = 0;
    // Runs for the longer of state and key, so each key word is mixed in at least once; a key of
    // 700 words takes 700 rounds and a short one is repeated.
    for (std::size_t k = std::max(kStateWords, key.size()); k; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] +
                static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= kStateWords) {
            // Word 0 takes the last word's value, so the next round, at i = 1, reads the correct
            // predecessor through mt[i - 1].
            mt[0] = mt[kStateWords - 1];
            i = 1;
        }
        if (j >= key.size()) j = 0;
    }
    // Continues from the i that the first loop left; resetting it here would change the stream.
    for (std::size_t k = kStateWords - 1; k; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) -
                static_cast<uint32_t>(i);
        ++i;
        if (i >= kStateWords) {
            mt[0] = mt[kStateWords - 1];
            i = 1;
        }
    }
    // A set top bit guarantees that the state is not all zero, from which the generator could
    // never leave.
    mt[0] = 0x80000000u;

    // The engine's text form is the state words followed by the position; a
    // position of 624 makes the next draw regenerate the block, as after seeding.
    std::ostringstream text;
    for (uint32_t w : mt) text << w << ' ';
    text << kStateWords;
    std::istringstream in(text.str());
    in >> mt_;
    has_gauss_ = false;
    gauss_ = 0.0;
}

NpRandom NpRandom::from_key(const std::vector<uint32_t>& key) {
    NpRandom r;
    r.seed_by_array(key);
    return r;
}

uint32_t NpRandom::next_uint32() { return static_cast<uint32_t>(mt_()); }

uint64_t NpRandom::next_uint64() {
    // Drawn in a statement of its own because the operands of | have no fixed evaluation order.
    const uint64_t hi = next_uint32();
    return (hi << 32) | next_uint32();
}

double NpRandom::random_sample() {
    const uint32_t a = next_uint32() >> 5;
    const uint32_t b = next_uint32() >> 6;
    // a has 27 bits and b has 26; a * 2^26 + b is a 53-bit integer, and dividing by 2^53 puts it
    // in [0, 1) without rounding.
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

std::vector<double> NpRandom::random_sample(std::size_t n) {
    std::vector<double> out(n);
    for (double& x : out) x = random_sample();
    return out;
}

uint64_t NpRandom::bounded(uint64_t rng) {
    if (rng == 0) return 0;
    // Draws above rng are thrown away instead of being reduced by a remainder, which keeps the
    // values equally likely. For rng = 5 the mask is 7, and a masked 6 or 7 causes another draw,
    // so the number of words used varies.
    const uint64_t mask = fill_mask(rng);
    uint64_t value;
    if (rng <= 0xffffffffu) {
        while ((value = (next_uint32() & mask)) > rng) {
        }
    } else {
        while ((value = (next_uint64() & mask)) > rng) {
        }
    }
    return value;
}

int64_t NpRandom::interval(uint64_t max) { return static_cast<int64_t>(bounded(max)); }

int64_t NpRandom::randint(int64_t low, int64_t high) {
    if (low >= high) throw ValueError("low >= high");
    // Unsigned arithmetic, since the width can exceed int64_t. For low = -5 and high = 5 this
    // gives 9, the largest offset; adding it to low wraps back to 4.
    const uint64_t rng = static_cast<uint64_t>(high) - 1u - static_cast<uint64_t>(low);
    return static_cast<int64_t>(static_cast<uint64_t>(low) + bounded(rng));
}

std::vector<int64_t> NpRandom::randint(int64_t low, int64_t high, std::size_t n) {
    if (low >= high) throw ValueError("low >= high");
    const uint64_t rng = static_cast<uint64_t>(high) - 1u - static_cast<uint64_t>(low);
    std::vector<int64_t> out(n);
    for (int64_t& x : out) x = static_cast<int64_t>(static_cast<uint64_t>(low) + bounded(rng));
    return out;
}

std::vector<int64_t> NpRandom::permutation(int64_t n) {
    std::vector<int64_t> out(static_cast<std::size_t>(std::max<int64_t>(n, 0)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(i);
    shuffle(out);
    return out;
}

std::vector<int64_t> NpRandom::choice(int64_t k, int64_t n, const std::vector<double>& p,
                                      bool replace) {
    if (k <= 0 && n != 0)
        throw ValueError("a must be greater than 0 unless no samples are taken");
    if (static_cast<int64_t>(p.size()) != k) throw ValueError("'a' and 'p' must have same size");
    // Compensated sum for the check only; the draws use the plain running sum.
    double sum = p.empty() ? 0.0 : p[0], c = 0.0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        const double y = p[i] - c;
        const double t = sum + y;
        c = (t - sum) - y;
        sum = t;
    }
    // Must come before the other two checks: comparisons with NaN are false, so both would let it
    // through.
    if (std::isnan(sum)) throw ValueError("probabilities contain NaN");
    if (std::any_of(p.begin(), p.end(), [](double v) { return v < 0; }))
        throw ValueError("probabilities are not non-negative");
    if (std::fabs(sum - 1.0) > 1.4901161193847656e-08)
        throw ValueError("probabilities do not sum to 1");

    if (replace) {
        if (n < 0) throw ValueError("negative dimensions are not allowed");
        const std::vector<double> cdf = normalised_cdf(p);
        std::vector<int64_t> out(static_cast<std::size_t>(n));
        for (int64_t& x : out) x = search_right(cdf, random_sample());
        return out;
    }
    if (n > k)
        throw ValueError("Cannot take a larger sample than population when 'replace=False'");
    if (n < 0) throw ValueError("negative dimensions are not allowed");
    // With at least n positive weights, some weight is left in each round below, so every round
    // finds a new index and the loop ends.
    if (std::count_if(p.begin(), p.end(), [](double v) { return v > 0; }) < n)
        throw ValueError("Fewer non-zero entries in p than size");

    std::vector<double> weights = p;
    std::vector<int64_t> found;
    found.reserve(static_cast<std::size_t>(n));
    std::vector<char> taken(p.size(), 0);
    while (static_cast<int64_t>(found.size()) < n) {
        // Takes only as many samples as are still missing. With n = 3, if the first three samples
        // all fall on index 0, the next round draws two.
        const std::vector<double> u =
            random_sample(static_cast<std::size_t>(n) - found.size());
        // A weight of zero keeps earlier finds from being picked again, so the duplicate test
        // below needs to look only at the current round.
        for (int64_t f : found) weights[static_cast<std::size_t>(f)] = 0.0;
        const std::vector<double> cdf = normalised_cdf(weights);
        // Keep the first occurrence of each new index, in draw order.
        std::vector<int64_t> round;
        for (double x : u) {
            const int64_t idx = search_right(cdf, x);
            if (std::find(round.begin(), round.end(), idx) == round.end()) round.push_back(idx);
        }
        found.insert(found.end(), round.begin(), round.end());
    }
    return found;
}

std::vector<int64_t> NpRandom::choice(int64_t k, int64_t n, bool replace) {
    if (k <= 0 && n != 0)
        throw ValueError("a must be greater than 0 unless no samples are taken");
    if (replace) {
        if (n < 0) throw ValueError("negative dimensions are not allowed");
        if (n == 0) return {};
        return randint(0, k, static_cast<std::size_t>(n));
    }
    if (n > k)
        throw ValueError("Cannot take a larger sample than population when 'replace=False'");
    if (n < 0) throw ValueError("negative dimensions are not allowed");
    // Shuffles the whole population even for a small n, so the draws used depend on k and not on
    // n.
    std::vector<int64_t> out = permutation(k);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

double NpRandom::uniform(double low, double high) {
    const double range = high - low;
    // Also catches a NaN bound. A negative range is accepted, so uniform(5, -5) gives values from
    // 5 down towards -5.
    if (!std::isfinite(range)) throw OverflowError("Range exceeds valid bounds");
    return low + range * random_sample();
}

std::vector<double> NpRandom::uniform(double low, double high, std::size_t n) {
    const double range = high - low;
    if (!std::isfinite(range)) throw OverflowError("Range exceeds valid bounds");
    std::vector<double> out(n);
    for (double& x : out) x = low + range * random_sample();
    return out;
}

double NpRandom::standard_normal() {
    if (has_gauss_) {
        const double g = gauss_;
        has_gauss_ = false;
        gauss_ = 0.0;
        return g;
    }
    double x1, x2, r2;
    do {
        x1 = 2.0 * random_sample() - 1.0;
        x2 = 2.0 * random_sample() - 1.0;
        r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    const double f = std::sqrt(-2.0 * std::log(r2) / r2);
    // The x1 value is stored and the x2 value returned first; exchanging them would swap each pair
    // in the output.
    gauss_ = f * x1;
    has_gauss_ = true;
    return f * x2;
}

std::vector<double> NpRandom::standard_normal(std::size_t n) {
    std::vector<double> out(n);
    for (double& x : out) x = standard_normal();
    return out;
}

double NpRandom::normal(double loc, double scale) {
    if (scale < 0) throw ValueError("scale < 0");
    return loc + scale * standard_normal();
}

std::vector<double> NpRandom::normal(double loc, double scale, std::size_t n) {
    if (scale < 0) throw ValueError("scale < 0");
    std::vector<double> out(n);
    for (double& x : out) x = loc + scale * standard_normal();
    return out;
}

NpRandom& np_random() {
    // Constructed at a thread's first call; the returned reference must not be used after that
    // thread ends.
    thread_local NpRandom generator(0);
    return generator;
}

}  // namespace vgf
