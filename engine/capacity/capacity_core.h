// The capacity measurement of the data meter: the threshold classifier measured on
// a table (energy bins, majority changes, collisions, expected cuts, network
// bounds, generalisations and risks), its optional forest, classical network and
// weighted-threshold measurements, and the 38-position capacity result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pycompat/pyrepr.h"
#include "frame/table.h"

namespace vgf::capacity {

// Position numbers of the capacity result.
namespace pos {
inline constexpr std::size_t numfeats = 0;                  // int
inline constexpr std::size_t numpoints = 1;                 // int
inline constexpr std::size_t classbalance = 2;              // list of reals
inline constexpr std::size_t changes = 3;                   // int
inline constexpr std::size_t risk_clustering = 4;           // real
inline constexpr std::size_t numclasses = 5;                // int
inline constexpr std::size_t capacity = 6;                  // int
inline constexpr std::size_t G_clustering = 7;              // real
inline constexpr std::size_t bestguess = 8;                 // real
inline constexpr std::size_t G_best_NN = 9;                 // real
inline constexpr std::size_t chancetoguess = 10;            // real
inline constexpr std::size_t num_of_each_class = 11;        // list of ints
inline constexpr std::size_t risk_NN = 12;                  // real
inline constexpr std::size_t collisions = 13;               // real
inline constexpr std::size_t always_false = 14;             // False
inline constexpr std::size_t non_majority_collisions = 15;  // real
inline constexpr std::size_t accuracy = 16;                 // real
inline constexpr std::size_t ncorrect = 17;                 // real
inline constexpr std::size_t always_none = 18;             // None
inline constexpr std::size_t TPR_per_class = 19;            // list of reals
inline constexpr std::size_t num_corrects_per_class = 20;   // list of reals
inline constexpr std::size_t H = 21;                        // real
inline constexpr std::size_t param_count_per_class = 22;    // list of reals
inline constexpr std::size_t RF_MEC = 23;                   // int, or -1
inline constexpr std::size_t RF_gen = 24;                   // real, or -1
inline constexpr std::size_t RF_risk = 25;                  // real (100.0 when off)
inline constexpr std::size_t unused_26 = 26;                // -1
inline constexpr std::size_t RWDT_MEC = 27;                 // int, or -1
inline constexpr std::size_t RWDT_Risk = 28;                // real, or -1
inline constexpr std::size_t RWDT_Gen = 29;                 // real, or -1
inline constexpr std::size_t post_training_capacity = 30;   // int, or -1
inline constexpr std::size_t post_training_G_best_NN = 31;  // real, or -1
inline constexpr std::size_t expcuts = 32;                  // int
inline constexpr std::size_t unused_33 = 33;                // -1
inline constexpr std::size_t unused_34 = 34;                // -1
inline constexpr std::size_t sk_run_dict = 35;              // dict, or -1
inline constexpr std::size_t sk_run_dict_nn = 36;           // dict, or -1
inline constexpr std::size_t RWDT_acc = 37;                 // real, or -1
}  // namespace pos

// The 38 values of one measurement, read by position. Each position keeps its
// kind: ints stay ints (the -1 placeholders too), reals stay reals, lists are
// lists of ints or reals, the forest measurement dicts are dicts.
class CapacityResult {
public:
    static constexpr std::size_t kSize = 38;

    CapacityResult() = default;  // every position None

    std::size_t size() const { return kSize; }
    // IndexError beyond position 37.
    const PyValue& operator[](std::size_t i) const;
    PyValue& operator[](std::size_t i);

    // Typed reads; TypeError when the position holds another kind.
    int64_t integer(std::size_t i) const;
    double real(std::size_t i) const;
    // An int or a real, as a double (TypeError for other kinds).
    double number(std::size_t i) const;
    // Entries of a list position as doubles (ints converted).
    std::vector<double> reals(std::size_t i) const;
    // Entries of a list of ints.
    std::vector<int64_t> integers(std::size_t i) const;
    // True when the position holds the integer -1 of a measurement left off.
    bool is_placeholder(std::size_t i) const;

    // The result as one list of 38 values (as the experiment state stores it),
    // and back; from_pyvalue gives ValueError for a list of another length.
    PyValue to_pyvalue() const;
    static CapacityResult from_pyvalue(const PyValue& v);

    friend bool operator==(const CapacityResult& a, const CapacityResult& b) {
        return a.values_ == b.values_;
    }

private:
    std::array<PyValue, kSize> values_;
};

struct CapacityOptions {
    // Attribute columns whose values make up a row's energy, summed in this
    // order; nullopt means every attribute column 0..d-1.
    std::optional<std::vector<Eigen::Index>> collist;
    bool RWDT = false;              // weighted threshold measurement
    bool post_training_NN = false;  // classical network measurement
    bool measure_RF = false;        // forest measurement
    bool verbose = false;           // accepted and ignored
};

// Each row's energy: the values of its `collist` columns summed left to right
// (0.0 for an empty list). NaN and infinities pass through unchecked.
std::vector<double> row_energies(const Table& arr, const std::vector<Eigen::Index>& collist);

// Measures `arr` (n rows, d attributes then the class label) for `numclasses`
// classes. Labels that are not exactly 0..m-1 are renumbered in `arr` itself to
// their rank. Seeds np_random() with 0 before the optional measurements.
//
// Fewer than two distinct labels (an empty table included): ValueError "Not
// enough classes". Fewer distinct labels than `numclasses` (a random subset that
// lacks a class): logged, and measured with the classes present, so the
// per-class lists, position 5 and the network bounds use that count. More
// distinct labels than `numclasses`: IndexError. A row whose energy is NaN:
// IndexError. Errors of the optional measurements pass through unchanged.
CapacityResult multiclasscapreq_np_fast(Table& arr, int64_t numclasses,
                                        const CapacityOptions& options = {});

struct CollisionCounts {
    double collisions = 0.0;               // rows in bins holding more than one class
    double non_majority_collisions = 0.0;  // rows of such bins outside their majority
    std::vector<double> TPR_per_class;
    std::vector<double> num_corrects_per_class;
};

// energy_class_counter: one row per energy bin, one column per class (counts).
// num_of_each_class must have one entry per column (ValueError otherwise).
CollisionCounts count_collisions(const Table& energy_class_counter,
                                 const std::vector<int64_t>& num_of_each_class);

// Positions 3, 4, 7 and 16 of the weighted table's capacity result.
struct RwdtResult {
    int64_t MEC = 0;
    double risk = 0.0;
    double gen = 0.0;
    double acc = 0.0;
};

// Weighs each attribute by (100 - its own threshold-classifier risk) / 100 and
// measures the threshold classifier on the weighted row sums. `arr` is not changed.
RwdtResult RWDT_measure(const Table& arr, int64_t numclasses);

// Host arithmetic that fails where C++ would quietly give inf or NaN.
// ln(x) / ln(2); ValueError "math domain error" for x <= 0.
double log2_host(double x);
// Ceiling as an integer; OverflowError for infinities, ValueError for NaN.
int64_t ceil_host(double x);

}  // namespace vgf::capacity
