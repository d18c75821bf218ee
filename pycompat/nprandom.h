// The numeric library's legacy random generator (its RandomState), draw for draw.
// The Mersenne Twister stream comes from std::mt19937, whose integer seeding is the
// reference init_genrand; the key-array start (init_by_array) is built by hand.
// Every method consumes the 32-bit stream exactly as the reference does, so a
// sequence of calls gives the host's numbers bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vgf {

class NpRandom {
public:
    explicit NpRandom(uint32_t seed = 0);

    // Integer seeding; also drops a cached normal value.
    void seed(uint32_t seed);
    // Seeding from a key array (reference init_by_array). The key must not be empty.
    void seed_by_array(const std::vector<uint32_t>& key);
    static NpRandom from_key(const std::vector<uint32_t>& key);

    uint32_t next_uint32();
    // Two 32-bit draws, the first one in the high half.
    uint64_t next_uint64();

    // Uniform double in [0, 1) with 53 random bits (two 32-bit draws).
    double random_sample();
    std::vector<double> random_sample(std::size_t n);

    // Random integer in [0, max] by masked rejection; max == 0 draws nothing.
    // Uses 32-bit draws while max fits in 32 bits, 64-bit draws above.
    int64_t interval(uint64_t max);

    // Integer in [low, high); ValueError "low >= high" for an empty range.
    // A range of one value gives low without drawing.
    int64_t randint(int64_t low, int64_t high);
    std::vector<int64_t> randint(int64_t low, int64_t high, std::size_t n);

    // In-place shuffle: i from n-1 down to 1, j = interval(i), swap.
    template <class T>
    void shuffle(std::vector<T>& v) {
        shuffle(v.begin(), v.end());
    }
    template <class RandomIt>
    void shuffle(RandomIt first, RandomIt last) {
        shuffle_by(static_cast<std::size_t>(last - first), [&](std::size_t i, std::size_t j) {
            using std::swap;
            swap(first[i], first[j]);
        });
    }
    // The same draws for anything that can swap two of its n items (rows of a
    // matrix, parallel arrays). swap_items(i, j) is called only when i != j.
    template <class SwapFn>
    void shuffle_by(std::size_t n, SwapFn&& swap_items) {
        for (std::size_t i = n; i-- > 1;) {
            const auto j = static_cast<std::size_t>(interval(i));
            if (i != j) swap_items(i, j);
        }
    }

    // 0..n-1 shuffled; empty for n <= 0.
    std::vector<int64_t> permutation(int64_t n);

    // n indices into 0..k-1, weighted by p (with replacement: cumulative sum of p
    // divided by its last entry, searched with n uniform samples, upper bound).
    // Without replacement: repeated weighted rounds keeping first occurrences.
    // p must have k entries, none negative or NaN, summing to 1 within 1.49e-8.
    std::vector<int64_t> choice(int64_t k, int64_t n, const std::vector<double>& p,
                                bool replace = true);
    // Uniform: with replacement randint(0, k, n); without, permutation(k)[:n].
    std::vector<int64_t> choice(int64_t k, int64_t n, bool replace = true);

    // low + (high - low) * random_sample(); OverflowError when high - low is not finite.
    double uniform(double low, double high);
    std::vector<double> uniform(double low, double high, std::size_t n);

    // Polar Box-Muller; each accepted pair gives two values, the second kept for
    // the next call (and dropped by seeding).
    double standard_normal();
    std::vector<double> standard_normal(std::size_t n);
    // loc + scale * standard_normal(); ValueError "scale < 0" for a negative scale.
    double normal(double loc, double scale);
    std::vector<double> normal(double loc, double scale, std::size_t n);

private:
    uint64_t bounded(uint64_t rng);

    std::mt19937 mt_;
    bool has_gauss_ = false;
    double gauss_ = 0.0;
};

// The generator engine code draws from when no other is named: one per thread,
// so each tool run (one thread) has its own. Seeded with 0 until reseeded.
NpRandom& np_random();

}  // namespace vgf
