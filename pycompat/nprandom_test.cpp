/*
 * Compares the generator with the reference Python library, number by number. Most checks build
 * one Python script, run it once and match its output lines with the same calls made here, both
 * sides printing numbers in one text form. Other tests need no Python: they use fixed values,
 * compare two generators with each other, or check error types and messages. Because a generator's
 * state carries over between calls, the order of the steps and the points of reseeding matter.
 */
#include "pycompat/nprandom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pycompat/pyerrors.h"
#include "frame/test_support.h"

namespace vgf {
namespace {

using testing_support::run_reference_python;

// Same text form on both sides: integers in decimal, doubles with 17 digits.
std::string fmt(const std::vector<int64_t>& v) {
    std::string s;
    for (int64_t x : v) {
        if (!s.empty()) s += ' ';
        s += std::to_string(x);
    }
    return s;
}
std::string fmt(const std::vector<double>& v) {
    std::string s;
    char buf[40];
    for (double x : v) {
        // Seventeen significant digits identify a double uniquely, so equal text means equal
        // finite values and no tolerance is needed.
        std::snprintf(buf, sizeof buf, "%.17g", x);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}
// The scalar forms let a step return one number or many and still be compared as one line.
std::string fmt(double x) { return fmt(std::vector<double>{x}); }
std::string fmt(int64_t x) { return std::to_string(x); }

std::vector<int64_t> raw_stream(NpRandom& r, int n) {
    std::vector<int64_t> out;
    // Widening to int64_t keeps words above 2^31 positive, as the Python side prints them.
    for (int i = 0; i < n; ++i) out.push_back(r.next_uint32());
    return out;
}

// Each out call prints exactly one line, which is what lets results be matched by index. The
// object dtype keeps every element's own kind, so integers and floats each get their format, and
// ravel turns a scalar into a one-element array.
const char* const kPyPrelude = R"(import numpy as np
def out(v):
    print(' '.join(('%d' % x) if isinstance(x, (int, np.integer)) else ('%.17g' % x)
                   for x in np.ravel(np.asarray(v, dtype=object))))
)";

TEST(NpRandomTest, SeedZeroKnownValues) {
    NpRandom r(0);
    // Compared with exact equality on purpose: a difference in the last bit already means a
    // different stream or formula.
    EXPECT_EQ(r.random_sample(), 0.5488135039273248);
    EXPECT_EQ(r.random_sample(), 0.7151893663724195);
    EXPECT_EQ(r.random_sample(), 0.6027633760716439);

    // Goes back to the start of the stream, so this expectation does not depend on the three
    // samples above.
    r.seed(0);
    EXPECT_EQ(r.permutation(10), (std::vector<int64_t>{2, 8, 4, 9, 1, 6, 7, 3, 0, 5}));
    r.seed(0);
    EXPECT_EQ(r.randint(0, 1000, 5), (std::vector<int64_t>{684, 559, 629, 192, 835}));

    // A key array holding 0 is not the integer seed 0. The first sample above, 0.5488, comes from
    // a word near 0.5488 * 2^32, about 2357 million, while this first word is about 3627 million.
    NpRandom k = NpRandom::from_key({0});
    EXPECT_EQ(k.next_uint32(), 3626764237u);
    EXPECT_EQ(k.next_uint32(), 1654615998u);
}

// The raw 32-bit stream after integer and key-array seeding, against the reference
// (its full-range unsigned draws take one 32-bit word each).
TEST(NpRandomTest, RawStreamMatchesReference) {
    // py_seed is pasted into the script as a Python expression, and make must build the generator
    // seeded the same way.
    struct Case {
        std::string py_seed;
        std::function<NpRandom()> make;
    };
    // With 700 entries the key is longer than the 624 state words, so the key's length sets the
    // number of mixing rounds. The uint32_t product wraps, which equals the % 2**32 on the Python
    // side.
    std::vector<uint32_t> long_key;
    for (uint32_t i = 0; i < 700; ++i) long_key.push_back(i * 2654435761u);
    const std::vector<Case> cases = {
        {"0", [] { return NpRandom(0); }},
        {"12345", [] { return NpRandom(12345); }},
        {"4294967295", [] { return NpRandom(4294967295u); }},
        {"[0]", [] { return NpRandom::from_key({0}); }},
        {"[1, 2, 3, 4294967295]", [] { return NpRandom::from_key({1, 2, 3, 4294967295u}); }},
        {"[(i * 2654435761) % 2**32 for i in range(700)]",
         [&] { return NpRandom::from_key(long_key); }},
    };
    std::string script = kPyPrelude;
    for (const Case& c : cases)
        script += "out(np.random.RandomState(" + c.py_seed +
                  ").randint(0, 2**32, 1300, dtype=np.uint64))\n";
    // One Python run serves all cases, with one output line per case in list order.
    const auto lines = run_reference_python(script);
    // Stops the test on a missing line, since the loop would otherwise index past the end.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        NpRandom r = cases[i].make();
        // 1300 words reach into the third block of 624, so the state is regenerated after the
        // first block as well.
        EXPECT_EQ(fmt(raw_stream(r, 1300)), lines[i]) << "seed " << cases[i].py_seed;
    }

    // Reseeding an instance gives the same stream as a fresh one.
    NpRandom r = NpRandom::from_key({5, 6});
    // The expected lines are picked by position: 1 is the seed 12345 and 3 is the key [0].
    // Inserting a case before them means changing these indices.
    r.seed(12345);
    EXPECT_EQ(fmt(raw_stream(r, 1300)), lines[1]);
    r.seed_by_array({0});
    EXPECT_EQ(fmt(raw_stream(r, 1300)), lines[3]);
}

// One generator per seed runs the whole list of calls, so a call that takes one
// draw too many or too few shows up in every later line.
TEST(NpRandomTest, CallSequenceMatchesReference) {
    using Op = std::function<std::string(NpRandom&)>;
    // Both members must describe the same call: py is evaluated on the Python generator r, and cpp
    // runs on ours and returns the text to compare.
    struct Step {
        const char* py;  // expression on the reference generator r
        Op cpp;
    };
    // The order is part of the test, since every step starts from the state left by the one
    // before. The integer ranges sit around the 32-bit limit: a high of 2^32 gives a largest
    // offset of 2^32 - 1 and still uses one word per try, while 2^32 + 1 gives 2^32 and needs two.
    const std::vector<Step> steps = {
        {"r.random_sample(3)", [](NpRandom& r) { return fmt(r.random_sample(3)); }},
        {"r.random_sample()", [](NpRandom& r) { return fmt(r.random_sample()); }},
        {"(lambda a: (r.shuffle(a), a)[1])(np.arange(1000))",
         [](NpRandom& r) {
             std::vector<int64_t> a(1000);
             for (int i = 0; i < 1000; ++i) a[i] = i;
             r.shuffle(a);
             return fmt(a);
         }},
        {"r.permutation(17)", [](NpRandom& r) { return fmt(r.permutation(17)); }},
        {"r.randint(0, 1000, 5)", [](NpRandom& r) { return fmt(r.randint(0, 1000, 5)); }},
        {"r.randint(-5, 5, 20)", [](NpRandom& r) { return fmt(r.randint(-5, 5, 20)); }},
        {"r.randint(3, 9)", [](NpRandom& r) { return fmt(r.randint(3, 9)); }},
        // A one-value range draws nothing; the next line would shift otherwise.
        {"r.randint(10, 11, 3)", [](NpRandom& r) { return fmt(r.randint(10, 11, 3)); }},
        {"r.randint(0, 2**32, 4)", [](NpRandom& r) { return fmt(r.randint(0, 1LL << 32, 4)); }},
        {"r.randint(0, 2**32 + 1, 4)",
         [](NpRandom& r) { return fmt(r.randint(0, (1LL << 32) + 1, 4)); }},
        {"r.randint(7, 2**33 + 5, 6)",
         [](NpRandom& r) { return fmt(r.randint(7, (1LL << 33) + 5, 6)); }},
        {"r.randint(-2**62, 2**62, 4)",
         [](NpRandom& r) { return fmt(r.randint(-(1LL << 62), 1LL << 62, 4)); }},
        {"r.randint(-2**63, 2**63 - 1, 3)",
         [](NpRandom& r) { return fmt(r.randint(INT64_MIN, INT64_MAX, 3)); }},
        {"r.randint(0, 5000000001, 3)",  // same draws as interval(5000000000)
         [](NpRandom& r) {
             std::vector<int64_t> v;
             // interval includes its maximum while randint excludes high, hence 5000000000 here
             // against 5000000001 in Python.
             for (int i = 0; i < 3; ++i) v.push_back(r.interval(5000000000ULL));
             return fmt(v);
         }},
        {"r.choice(5, 12, p=[0.1, 0.2, 0.3, 0.15, 0.25])",
         [](NpRandom& r) { return fmt(r.choice(5, 12, {0.1, 0.2, 0.3, 0.15, 0.25})); }},
        {"r.choice(4, 9, p=[0, 0.5, 0, 0.5])",
         [](NpRandom& r) { return fmt(r.choice(4, 9, {0, 0.5, 0, 0.5})); }},
        {"r.choice(3, 6, p=[1/3, 1/3, 1/3])",
         [](NpRandom& r) { return fmt(r.choice(3, 6, {1 / 3.0, 1 / 3.0, 1 / 3.0})); }},
        {"r.choice(7, 10)", [](NpRandom& r) { return fmt(r.choice(7, 10)); }},
        {"r.choice(10, 4, replace=False)",
         [](NpRandom& r) { return fmt(r.choice(10, 4, false)); }},
        {"r.choice(6, 4, replace=False, p=[0.3, 0.05, 0.05, 0.2, 0.2, 0.2])",
         [](NpRandom& r) { return fmt(r.choice(6, 4, {0.3, 0.05, 0.05, 0.2, 0.2, 0.2}, false)); }},
        {"r.choice(3, 3, replace=False, p=[0.98, 0.01, 0.01])",
         [](NpRandom& r) { return fmt(r.choice(3, 3, {0.98, 0.01, 0.01}, false)); }},
        {"r.standard_normal(7)", [](NpRandom& r) { return fmt(r.standard_normal(7)); }},
        // The odd count above leaves a cached value for this call.
        {"r.normal(2.5, 0.5, 4)", [](NpRandom& r) { return fmt(r.normal(2.5, 0.5, 4)); }},
        {"r.normal(-1.0, 3.0)", [](NpRandom& r) { return fmt(r.normal(-1.0, 3.0)); }},
        {"r.standard_normal()", [](NpRandom& r) { return fmt(r.standard_normal()); }},
        {"r.uniform(-3, 7, 5)", [](NpRandom& r) { return fmt(r.uniform(-3, 7, 5)); }},
        {"r.uniform(0.25, 1e10)", [](NpRandom& r) { return fmt(r.uniform(0.25, 1e10)); }},
        {"r.uniform(5, -5, 2)", [](NpRandom& r) { return fmt(r.uniform(5, -5, 2)); }},
        {"r.random_sample(2)", [](NpRandom& r) { return fmt(r.random_sample(2)); }},
    };
    // Runs up to 4294967295, the largest value the 32-bit seed can hold.
    const std::vector<uint32_t> seeds = {0, 1, 42, 12345, 4294967295u};

    std::string script = kPyPrelude;
    for (uint32_t seed : seeds) {
        script += "r = np.random.RandomState(" + std::to_string(seed) + ")\n";
        // Only the line above creates r, once per seed, so the Python steps share state just as
        // the C++ ones do.
        for (const Step& s : steps) script += std::string("out(") + s.py + ")\n";
    }
    const auto lines = run_reference_python(script);
    ASSERT_EQ(lines.size(), seeds.size() * steps.size());
    // Runs on across both loops and must follow the order in which the script was written: all
    // steps of one seed, then the next seed.
    std::size_t line = 0;
    for (uint32_t seed : seeds) {
        // Created outside the step loop so that its state carries through the whole list.
        NpRandom r(seed);
        for (const Step& s : steps)
            EXPECT_EQ(s.cpp(r), lines[line++]) << "seed " << seed << ": " << s.py;
    }
}

TEST(NpRandomTest, SeedingDropsCachedNormal) {
    NpRandom a(3);
    a.standard_normal();  // leaves the second value of the pair cached
    a.seed(3);
    NpRandom b(3);
    // If the cached value survived seed, a would return it first and be one value out of step with
    // b.
    EXPECT_EQ(a.standard_normal(2), b.standard_normal(2));
    // The two values above used up a full pair, so this call starts a new one and leaves its
    // second half cached for the key seeding to drop.
    a.standard_normal();
    a.seed_by_array({3});
    NpRandom c = NpRandom::from_key({3});
    EXPECT_EQ(a.standard_normal(), c.standard_normal());
}

// Any sequence shuffles with the draws of an integer shuffle of the same length.
TEST(NpRandomTest, ShuffleOfAnyItemsFollowsTheSameDraws) {
    std::vector<int64_t> idx(50);
    for (int i = 0; i < 50; ++i) idx[i] = i;
    // Each shuffle here uses a new generator with seed 9, so all of them start from the same
    // draws.
    NpRandom(9).shuffle(idx);

    std::vector<std::string> words(50);
    // vector<bool> returns proxy objects instead of bool references, so this covers items that
    // cannot be swapped as plain references.
    std::vector<bool> odd(50);
    for (int i = 0; i < 50; ++i) {
        words[i] = std::to_string(i) + "w";
        odd[i] = i % 2 == 1;
    }
    NpRandom(9).shuffle(words);
    NpRandom(9).shuffle(odd);
    std::vector<int> rows(50), other(50);
    for (int i = 0; i < 50; ++i) rows[i] = other[i] = i;
    // One swap callback moves two arrays together, so they must end up in the same order.
    NpRandom(9).shuffle_by(50, [&](std::size_t i, std::size_t j) {
        std::swap(rows[i], rows[j]);
        std::swap(other[i], other[j]);
    });
    for (int i = 0; i < 50; ++i) {
        // idx[i] is the starting position of the item now at i. If idx[0] were 7, words[0] would
        // have to be 7w, and odd[0] true.
        EXPECT_EQ(words[i], std::to_string(idx[i]) + "w");
        EXPECT_EQ(odd[i], idx[i] % 2 == 1);
        EXPECT_EQ(rows[i], idx[i]);
        EXPECT_EQ(other[i], idx[i]);
    }

    EXPECT_EQ(NpRandom(9).permutation(50), idx);
    EXPECT_TRUE(NpRandom(9).permutation(0).empty());
    EXPECT_TRUE(NpRandom(9).permutation(-1).empty());
    std::vector<int> one{7};
    NpRandom r(9);
    r.shuffle(one);
    // The shuffle loop visits only i from n - 1 down to 1, which for one item is no step at all.
    EXPECT_EQ(r.next_uint32(), NpRandom(9).next_uint32());  // nothing drawn for one item
}

TEST(NpRandomTest, InvalidArgumentsRaiseTheHostErrors) {
    // overflow tells which of the two error types is expected, and by default that is ValueError.
    struct Case {
        const char* what;
        std::function<void(NpRandom&)> call;
        std::string message;
        bool overflow = false;
    };
    const std::vector<Case> cases = {
        {"empty range", [](NpRandom& r) { r.randint(5, 5); }, "low >= high"},
        {"reversed range", [](NpRandom& r) { r.randint(5, 3, 2); }, "low >= high"},
        {"uniform overflow", [](NpRandom& r) { r.uniform(-1e308, 1e308); },
         "Range exceeds valid bounds", true},
        {"uniform nan", [](NpRandom& r) { r.uniform(0, NAN, 3); }, "Range exceeds valid bounds",
         true},
        {"negative scale", [](NpRandom& r) { r.normal(0, -1); }, "scale < 0"},
        {"negative scale n", [](NpRandom& r) { r.normal(0, -1, 2); }, "scale < 0"},
        {"sample too large", [](NpRandom& r) { r.choice(3, 5, false); },
         "Cannot take a larger sample than population when 'replace=False'"},
        {"empty population", [](NpRandom& r) { r.choice(0, 2); },
         "a must be greater than 0 unless no samples are taken"},
        {"negative size", [](NpRandom& r) { r.choice(3, -1); },
         "negative dimensions are not allowed"},
        {"p size", [](NpRandom& r) { r.choice(3, 2, {0.5, 0.5}); },
         "'a' and 'p' must have same size"},
        {"p nan", [](NpRandom& r) { r.choice(3, 2, {0.5, NAN, 0.5}); },
         "probabilities contain NaN"},
        {"p negative", [](NpRandom& r) { r.choice(3, 2, {0.5, -0.1, 0.6}); },
         "probabilities are not non-negative"},
        {"p sum", [](NpRandom& r) { r.choice(3, 2, {0.5, 0.6, 0.1}); },
         "probabilities do not sum to 1"},
        {"p sum far below", [](NpRandom& r) { r.choice(2, 2, {0.5, 0.4999999}); },
         "probabilities do not sum to 1"},
        {"p zeros", [](NpRandom& r) { r.choice(3, 3, {0.5, 0.5, 0}, false); },
         "Fewer non-zero entries in p than size"},
        {"empty key", [](NpRandom& r) { r.seed_by_array({}); }, "Seed must be non-empty"},
    };
    for (const Case& c : cases) {
        // A new generator per case keeps draws made before a failure from affecting the next one.
        NpRandom r(0);
        try {
            c.call(r);
            // Reached only when the call returns normally, which counts as a failure.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const OverflowError& e) {
            // The handler that runs shows the type raised, so the flag check fails when the
            // message is right but the type is wrong.
            EXPECT_TRUE(c.overflow) << c.what;
            EXPECT_EQ(e.message(), c.message) << c.what;
        } catch (const ValueError& e) {
            EXPECT_FALSE(c.overflow) << c.what;
            EXPECT_EQ(e.message(), c.message) << c.what;
        }
    }

    // Accepted edge cases: empty draws and a sum within the tolerance.
    NpRandom r(0);
    // k = 0 is accepted because no samples are asked for; the same population with n = 2 is an
    // error above.
    EXPECT_TRUE(r.choice(0, 0).empty());
    EXPECT_TRUE(r.choice(0, 0, false).empty());
    // The sum is off by 1e-8, within the limit of about 1.49e-8; the failing case 0.5 + 0.4999999
    // is off by 1e-7.
    EXPECT_EQ(r.choice(2, 1, {0.5, 0.50000001}).size(), 1u);
}

}  // namespace
}  // namespace vgf
