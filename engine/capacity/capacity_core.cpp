/*
 * Reduces each row of a table to one number, its energy, sorts the rows by it and counts how often
 * the majority class changes between neighbouring bins of equal energy. Those changes, the rows
 * lost to shared bins and the class balance yield the capacities, generalisations and risks stored
 * by position in a CapacityResult. Labels are renumbered in the caller's table first, because
 * later steps use them as indexes. RWDT_measure runs the same measurement once per attribute and
 * once on the weighted sums, with its own option off so that the recursion ends.
 */
#include "engine/capacity/capacity_core.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "engine/capacity/trained_capacity.h"
#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"

namespace vgf::capacity {

namespace {

// Must stay an integer: is_placeholder looks for an int, so a position left off has to be written
// with this constant and not with a double.
constexpr int64_t kOff = -1;

PyValue real_list(const std::vector<double>& v) {
    PyValue::Items items;
    items.reserve(v.size());
    for (double x : v) items.emplace_back(x);
    return PyValue::list(std::move(items));
}

PyValue int_list(const std::vector<int64_t>& v) {
    PyValue::Items items;
    items.reserve(v.size());
    for (int64_t x : v) items.emplace_back(x);
    return PyValue::list(std::move(items));
}

PyValue run_dict_value(const RunDict& d) { return from_json(d.to_json()); }

// Left-to-right sum.
double sum_of(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

// Distinct labels of the last column, ascending.
std::vector<double> sorted_labels(const Table& arr) {
    const Eigen::Index last = arr.cols() - 1;
    // NaN would break the ordering std::sort relies on, so the caller must reject NaN labels
    // before calling this.
    std::vector<double> labels(static_cast<std::size_t>(arr.rows()));
    for (Eigen::Index i = 0; i < arr.rows(); ++i) labels[static_cast<std::size_t>(i)] = arr(i, last);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

std::string index_error_text(int64_t index, int64_t size) {
    return "index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
           std::to_string(size);
}

// The power of step 22 with the host's float failures; nullopt where it raises.
std::optional<double> chance_to_guess(int64_t expcuts, int64_t absmaxcuts, int64_t capacity) {
    if (absmaxcuts == 0) return std::nullopt;  // division by zero
    // With expcuts 2, absmaxcuts 2 and capacity 7 the base is 2.0, the exponent is 6.65 rounded up
    // to 7, and the result is 100 / 128 = 0.78125.
    const double base = static_cast<double>(expcuts) / static_cast<double>(absmaxcuts) * 2.0;
    const double exponent = static_cast<double>(ceil_host(0.95 * static_cast<double>(capacity)));
    if (base == 0.0 && exponent < 0.0) return std::nullopt;  // 0.0 to a negative power
    const double power = std::pow(base, exponent);
    if (std::isinf(power) && std::isfinite(base)) return std::nullopt;  // overflow
    if (power == 0.0) return std::nullopt;                              // 100.0 / 0.0
    return 100.0 / power;
}

}  // namespace

// ---- CapacityResult ----

const PyValue& CapacityResult::operator[](std::size_t i) const {
    if (i >= kSize) throw IndexError("list index out of range");
    return values_[i];
}

PyValue& CapacityResult::operator[](std::size_t i) {
    if (i >= kSize) throw IndexError("list index out of range");
    return values_[i];
}

int64_t CapacityResult::integer(std::size_t i) const { return (*this)[i].as_int(); }

double CapacityResult::real(std::size_t i) const { return (*this)[i].as_float(); }

double CapacityResult::number(std::size_t i) const {
    const PyValue& v = (*this)[i];
    if (!v.is_number())
        throw TypeError("capacity result position " + std::to_string(i) + " holds a " +
                        v.type_name() + ", not a number");
    return v.to_double();
}

std::vector<double> CapacityResult::reals(std::size_t i) const {
    std::vector<double> out;
    for (const PyValue& v : (*this)[i].items()) out.push_back(v.to_double());
    return out;
}

std::vector<int64_t> CapacityResult::integers(std::size_t i) const {
    std::vector<int64_t> out;
    for (const PyValue& v : (*this)[i].items()) out.push_back(v.as_int());
    return out;
}

bool CapacityResult::is_placeholder(std::size_t i) const {
    const PyValue& v = (*this)[i];
    // The kind is tested first because as_int raises on a position of another kind, such as a
    // dict.
    return v.is_int() && v.as_int() == kOff;
}

PyValue CapacityResult::to_pyvalue() const {
    return PyValue::list(PyValue::Items(values_.begin(), values_.end()));
}

CapacityResult CapacityResult::from_pyvalue(const PyValue& v) {
    const auto& items = v.items();
    // The array has a fixed size, so the length must match before the copy. The kinds of the
    // entries are not checked here; a wrong one shows up only when a typed read meets it.
    if (items.size() != kSize)
        throw ValueError("a capacity result has " + std::to_string(kSize) + " positions, not " +
                         std::to_string(items.size()));
    CapacityResult r;
    std::copy(items.begin(), items.end(), r.values_.begin());
    return r;
}

// ---- host arithmetic ----

double log2_host(double x) {
    if (std::isnan(x)) return x;
    if (x <= 0.0) throw ValueError("math domain error");
    // The quotient can differ from std::log2 in the last bit. Its callers round the result up with
    // ceil_host, where that bit can decide a whole cut, so the two forms are not interchangeable.
    return std::log(x) / std::log(2.0);
}

int64_t ceil_host(double x) {
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
    const double c = std::ceil(x);
    // The bounds are -2^63 and 2^63, both exact as doubles, while the largest int64_t is not.
    // Hence the upper test includes its bound and the lower one does not; casting a value outside
    // this range would be undefined.
    if (c >= 9223372036854775808.0 || c < -9223372036854775808.0)
        throw OverflowError("integer beyond 64 bits");
    return static_cast<int64_t>(c);
}

// ---- collisions ----

CollisionCounts count_collisions(const Table& energy_class_counter,
                                 const std::vector<int64_t>& num_of_each_class) {
    const Eigen::Index bins = energy_class_counter.rows();
    const Eigen::Index k = energy_class_counter.cols();
    // Checked before the loops because num_of_each_class is later indexed by column number.
    if (static_cast<std::size_t>(k) != num_of_each_class.size())
        throw ValueError("operands could not be broadcast together with shapes (" +
                         std::to_string(num_of_each_class.size()) + ",) (" + std::to_string(k) +
                         ",)");
    // Bins {3, 1} and {0, 2} with class counts {3, 3} give 4 collisions, of which 1 is outside the
    // majority. The second class loses that one row, so the correct counts are {3, 2} and the
    // rates 1.0 and 2/3.
    CollisionCounts out;
    std::vector<double> incorrect(static_cast<std::size_t>(k), 0.0);
    for (Eigen::Index b = 0; b < bins; ++b) {
        double size = 0.0;
        int present = 0;
        Eigen::Index majority = 0;
        for (Eigen::Index c = 0; c < k; ++c) {
            const double count = energy_class_counter(b, c);
            size += count;
            if (count != 0.0) ++present;
            // The strict comparison leaves a tie with the lowest class, as std::max_element does
            // in the energy walk. Both must settle ties alike, or the changes and the collision
            // counts would rest on different majorities.
            if (count > energy_class_counter(b, majority)) majority = c;
        }
        for (Eigen::Index c = 0; c < k; ++c)
            if (c != majority) incorrect[static_cast<std::size_t>(c)] += energy_class_counter(b, c);
        if (present > 1) {
            out.collisions += size;
            out.non_majority_collisions += size - energy_class_counter(b, majority);
        }
    }
    for (std::size_t c = 0; c < static_cast<std::size_t>(k); ++c) {
        const double total = static_cast<double>(num_of_each_class[c]);
        const double correct = total - incorrect[c];
        out.num_corrects_per_class.push_back(correct);
        // A class without rows would give 0.0 / 0.0, a NaN and not an exception. The measurement
        // below keeps only classes that occur, so its totals are at least 1.
        out.TPR_per_class.push_back(correct / total);
    }
    return out;
}

// ---- the measurement ----

std::vector<double> row_energies(const Table& arr, const std::vector<Eigen::Index>& collist) {
    std::vector<double> energies(static_cast<std::size_t>(arr.rows()), 0.0);
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        double e = 0.0;
        bool first = true;
        for (Eigen::Index c : collist) {
            // The first value is taken as it is, not added to 0.0, which would turn a negative
            // zero into a positive one.
            e = first ? arr(i, c) : e + arr(i, c);
            first = false;
        }
        energies[static_cast<std::size_t>(i)] = e;
    }
    return energies;
}

CapacityResult multiclasscapreq_np_fast(Table& arr, int64_t numclasses,
                                        const CapacityOptions& options) {
    if (arr.cols() < 1) throw IndexError("tuple index out of range");
    const Eigen::Index label_col = arr.cols() - 1;
    const int64_t n = arr.rows();
    const int64_t d = label_col;

    // Column list (negative indexes count from the end, as the host indexes).
    std::vector<Eigen::Index> collist;
    // In a table of 4 columns, -1 becomes 3, the label column, which is accepted like any other.
    // The list affects only the energies: d in the capacity formulas still counts every attribute
    // column.
    if (options.collist) {
        for (Eigen::Index c : *options.collist) {
            const Eigen::Index col = c < 0 ? c + arr.cols() : c;
            if (col < 0 || col >= arr.cols())
                throw IndexError("index " + std::to_string(c) +
                                 " is out of bounds for axis 1 with size " +
                                 std::to_string(arr.cols()));
            collist.push_back(col);
        }
    } else {
        for (Eigen::Index c = 0; c < d; ++c) collist.push_back(c);
    }

    // Labels: renumber to their rank unless they are 0..numclasses-1.
    for (Eigen::Index i = 0; i < n; ++i)
        if (std::isnan(arr(i, label_col))) throw ValueError("cannot convert float NaN to integer");
    const std::vector<double> labels = sorted_labels(arr);
    if (labels.size() < 2) throw ValueError("Not enough classes");
    bool contiguous = static_cast<int64_t>(labels.size()) == numclasses;
    for (std::size_t i = 0; contiguous && i < labels.size(); ++i)
        contiguous = labels[i] == static_cast<double>(i);
    // Labels {1, 2, 5} become {0, 1, 2}. Each label is in the sorted list, so lower_bound finds it
    // exactly and its offset is the rank. From here on a label can serve directly as an index.
    if (!contiguous) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const auto at = std::lower_bound(labels.begin(), labels.end(), arr(i, label_col));
            arr(i, label_col) = static_cast<double>(at - labels.begin());
        }
    }
    const int64_t present = static_cast<int64_t>(labels.size());
    // With 4 labels and numclasses 3, label 3 would be the first to fall outside the per-class
    // lists. The table may already have been renumbered when this is raised.
    if (present > numclasses) throw IndexError(index_error_text(numclasses, numclasses));
    int64_t k = numclasses;
    if (present < numclasses) {
        logging::root().info("Table holds " + std::to_string(present) + " of " +
                             std::to_string(numclasses) + " classes; measuring with " +
                             std::to_string(present));
        k = present;
    }
    const auto ks = static_cast<std::size_t>(k);

    // Class counts, balance and entropy.
    std::vector<int64_t> num_of_each_class(ks, 0);
    for (Eigen::Index i = 0; i < n; ++i)
        ++num_of_each_class[static_cast<std::size_t>(arr(i, label_col))];
    std::vector<double> classbalance(ks);
    for (std::size_t c = 0; c < ks; ++c)
        classbalance[c] = static_cast<double>(num_of_each_class[c]) / static_cast<double>(n);
    // Every class kept has at least one row, so the logarithm never sees 0. Two equally large
    // classes give terms of -0.5 each and an entropy H of 1.0 bit.
    std::vector<double> entropy_terms(ks);
    for (std::size_t c = 0; c < ks; ++c)
        entropy_terms[c] = classbalance[c] * (std::log(classbalance[c]) / std::log(2.0));
    const double H = -1.0 * sum_of(entropy_terms);

    // Energies, summed left to right in column-list order.
    const std::vector<double> energies = row_energies(arr, collist);
    // This must precede the sort and the walk: NaN breaks the sort's ordering, and since it
    // differs from itself the walk would find a bin of no rows and never advance.
    for (Eigen::Index i = 0; i < n; ++i) {
        if (std::isnan(energies[static_cast<std::size_t>(i)])) {
            // A NaN equals no energy, not even its own: the host's walk runs past its bins.
            throw IndexError("energy of row " + std::to_string(i) + " is not a number; " +
                             "it joins no energy bin");
        }
    }

    // The generator is shared, so the caller's random state is lost too. RWDT_measure resets it
    // again with each measurement it makes.
    np_random().seed(0);

    // Rows by descending energy.
    std::vector<int64_t> order(static_cast<std::size_t>(n));
    // Sorting puts equal energies side by side, which the walk needs to collect each value into a
    // single bin. The order of rows within a bin does not affect its counts.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        return energies[static_cast<std::size_t>(a)] > energies[static_cast<std::size_t>(b)];
    });

    // The walk over the energy bins.
    std::vector<std::vector<double>> bins;
    // Changes are tallied under the class they lead to, so the entries add up to `changes`.
    std::vector<double> param_count_per_class(ks, 0.0);
    int64_t changes = 0;
    std::optional<std::size_t> previous_class;
    // Energies 9, 7, 7, 7, 2 with labels 0, 1, 1, 0, 0 give the bins {1, 0}, {1, 2}, {1, 0}. The
    // majorities run 0, 1, 0, so there are 2 changes, one into each class, and one row lies
    // outside its bin's majority.
    for (int64_t i = 0; i < n;) {
        const double e = energies[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
        std::vector<double> counts(ks, 0.0);
        int64_t same = 0;
        while (i + same < n) {
            const auto row = order[static_cast<std::size_t>(i + same)];
            // The comparison is exact: energies that differ only in their last bit fall into
            // separate bins, so the summing order in row_energies can influence the result.
            if (energies[static_cast<std::size_t>(row)] != e) break;
            counts[static_cast<std::size_t>(arr(row, label_col))] += 1.0;
            ++same;
        }
        const auto majority = static_cast<std::size_t>(
            std::max_element(counts.begin(), counts.end()) - counts.begin());
        bins.push_back(std::move(counts));
        i += same;
        // The first bin has no predecessor and so counts as no change.
        if (previous_class && *previous_class != majority) {
            param_count_per_class[majority] += 1.0;
            ++changes;
        }
        previous_class = majority;
    }
    Table energy_class_counter(static_cast<Eigen::Index>(bins.size()), k);
    for (std::size_t b = 0; b < bins.size(); ++b)
        for (std::size_t c = 0; c < ks; ++c)
            energy_class_counter(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(c)) =
                bins[b][c];

    const CollisionCounts coll = count_collisions(energy_class_counter, num_of_each_class);
    const double nmc = coll.non_majority_collisions;
    const double nd = static_cast<double>(n);

    const double ncorrect = nd - nmc;
    const double accuracy = (nd - nmc) / nd;

    // Class shares 0.6 and 0.4 give 0.24 + 0.24 = 0.48. For 5 rows that makes maxclusters 5 * 0.48
    // = 2.4 and absmaxcuts 2.
    std::vector<double> gini_terms(ks);
    for (std::size_t c = 0; c < ks; ++c)
        gini_terms[c] = classbalance[c] * (1.0 - classbalance[c]);
    const double gini = sum_of(gini_terms);
    // 1.0 / 0.0 is +inf for the host's array scalar, without an error.
    const double mackayno = 1.0 / gini;

    const int64_t clusters = changes + 1;
    const double maxclusters = nd / mackayno;
    // Each row outside its bin's majority counts as one more cluster: 3 clusters and 1 such row
    // give log2(4) = 2 cuts. The sum is at least 2, since without a change one class is the
    // majority everywhere and the rows of the others are all in nmc. So expcuts is at least 1.
    const int64_t expcuts = ceil_host(log2_host(static_cast<double>(clusters) + nmc));
    // Two rows of different classes give maxclusters 2 * 0.5 = 1 and so 0 cuts, the case in which
    // chance_to_guess has no value.
    const int64_t absmaxcuts = ceil_host(log2_host(maxclusters));
    const double bestguess =
        (static_cast<double>(*std::max_element(num_of_each_class.begin(), num_of_each_class.end())) /
         nd) *
        100.0;

    int64_t capacity = 0;
    int64_t worstcap = 0;
    // With d = 4 and 3 classes, one cut costs 5 * 3 = 15 and two cuts cost 2 * 5 + 3 * 3 = 19.
    // With 2 classes the figures are 5 and 2 * 5 + 3 = 13. The single-cut case applies to capacity
    // only; worstcap uses the general formula even for one cut.
    if (k > 2) {
        capacity = expcuts == 1 ? (d + 1) * k : expcuts * (d + 1) + (expcuts + 1) * k;
        worstcap = absmaxcuts * (d + 1) + (absmaxcuts + 1) * k;
    } else {
        capacity = expcuts == 1 ? d + 1 : expcuts * (d + 1) + expcuts + 1;
        worstcap = absmaxcuts * (d + 1) + absmaxcuts + 1;
    }
    if (capacity == 0 || worstcap == 0) throw ZeroDivisionError("division by zero");
    const double G_best_NN = nd / static_cast<double>(capacity) * H;
    const double G_worst_NN = nd / static_cast<double>(worstcap) * H;
    if (G_best_NN == 0.0) throw ZeroDivisionError("float division by zero");
    // The row count and H cancel, leaving 100 * capacity / worstcap. The cap applies when the
    // expected cuts exceed absmaxcuts.
    const double risk_NN = std::min(100.0 * G_worst_NN / G_best_NN, 100.0);

    CapacityResult r;

    // The placeholders go in first, so that a measurement left off leaves integers behind; one
    // that runs overwrites them.
    r[pos::post_training_capacity] = kOff;
    r[pos::post_training_G_best_NN] = kOff;
    r[pos::sk_run_dict_nn] = kOff;
    if (options.post_training_NN) {
        logging::root().debug("Measuring the post-training capacity of a classical network");
        NetworkMeasurement nn = measure_SK_MLP(arr, expcuts);
        r[pos::post_training_capacity] = nn.true_MEC;
        r[pos::post_training_G_best_NN] = nn.true_generalization;
        r[pos::sk_run_dict_nn] = run_dict_value(nn.run_dict);
    }

    // Without any change the divisor would be 0, so it is held at 1 or more. ncorrect is above 0
    // because every bin has at least one majority row.
    const double G_clustering = ncorrect / std::max(static_cast<double>(changes), 1.0) * H;
    const double G_clustering_worst = mackayno * H;
    if (G_clustering == 0.0) throw ZeroDivisionError("float division by zero");
    // H cancels here as well, but unlike risk_NN this value is not capped. In the five-row example
    // of the walk it is 100 * (1 / 0.48) / (4 / 2), about 104.2.
    const double risk_clustering = 100.0 * G_clustering_worst / G_clustering;

    // Both start at -1, so with the forest left off their quotient is 1 and RF_risk comes out as
    // 100.0, not as a placeholder.
    double RF_gen = kOff;
    double RFmackayno = kOff;
    r[pos::RF_MEC] = kOff;
    r[pos::RF_gen] = kOff;
    r[pos::sk_run_dict] = kOff;
    if (options.measure_RF) {
        logging::root().debug("Measuring the forest capacity");
        ForestMeasurement forest = measure_for_RF(arr);
        RF_gen = nd / static_cast<double>(forest.true_MEC);
        // The forest is measured a second time on random data with the same class balance, as a
        // baseline for what it needs when there is nothing to learn.
        const Table random = generate_random_data_of_same_classbalance(arr, classbalance);
        const int64_t random_RF_MEC = measure_for_RF(random).true_MEC;
        RFmackayno = nd / static_cast<double>(random_RF_MEC);
        r[pos::RF_MEC] = forest.true_MEC;
        r[pos::RF_gen] = RF_gen;
        r[pos::sk_run_dict] = run_dict_value(forest.run_dict);
    }

    r[pos::RWDT_MEC] = kOff;
    r[pos::RWDT_Risk] = kOff;
    r[pos::RWDT_Gen] = kOff;
    r[pos::RWDT_acc] = kOff;
    if (options.RWDT) {
        // Passing k and not numclasses matters: the labels are 0..k-1 by now, so the nested
        // measurements find them contiguous and neither renumber them nor log missing classes.
        const RwdtResult w = RWDT_measure(arr, k);
        r[pos::RWDT_MEC] = w.MEC;
        r[pos::RWDT_Risk] = w.risk;
        r[pos::RWDT_Gen] = w.gen;
        r[pos::RWDT_acc] = w.acc;
    }

    // With 100 rows, a forest capacity of 10 and a random baseline of 40, the generalisations are
    // 10 and 2.5 and the risk is 25.0.
    const double RF_risk = py_round(RFmackayno / RF_gen * 100.0, 2);
    const double chancetoguess = chance_to_guess(expcuts, absmaxcuts, capacity).value_or(0.0);

    // The C++ type of each variable decides the kind stored, int or real, and the typed reads
    // raise on the other kind. RWDT_measure, for one, reads `changes` with integer() and the risk
    // with real(), so changing a type here breaks such readers.
    r[pos::numfeats] = d;
    r[pos::numpoints] = n;
    r[pos::classbalance] = real_list(classbalance);
    r[pos::changes] = changes;
    r[pos::risk_clustering] = risk_clustering;
    r[pos::numclasses] = k;
    r[pos::capacity] = capacity;
    r[pos::G_clustering] = G_clustering;
    r[pos::bestguess] = bestguess;
    r[pos::G_best_NN] = G_best_NN;
    r[pos::chancetoguess] = chancetoguess;
    r[pos::num_of_each_class] = int_list(num_of_each_class);
    r[pos::risk_NN] = risk_NN;
    r[pos::collisions] = coll.collisions;
    r[pos::always_false] = false;
    r[pos::non_majority_collisions] = nmc;
    r[pos::accuracy] = accuracy;
    r[pos::ncorrect] = ncorrect;
    r[pos::always_none] = PyValue();
    r[pos::TPR_per_class] = real_list(coll.TPR_per_class);
    r[pos::num_corrects_per_class] = real_list(coll.num_corrects_per_class);
    r[pos::H] = H;
    r[pos::param_count_per_class] = real_list(param_count_per_class);
    r[pos::RF_risk] = RF_risk;
    r[pos::unused_26] = kOff;
    r[pos::expcuts] = expcuts;
    r[pos::unused_33] = kOff;
    r[pos::unused_34] = kOff;
    return r;
}

// ---- weighted threshold measurement ----

RwdtResult RWDT_measure(const Table& arr, int64_t numclasses) {
    const Eigen::Index n = arr.rows();
    const Eigen::Index d = arr.cols() - 1;
    std::vector<double> weights;
    // d is -1 for a table without columns, which would turn into a huge size when cast, hence the
    // lower limit of 0.
    weights.reserve(static_cast<std::size_t>(std::max<Eigen::Index>(d, 0)));
    for (Eigen::Index c = 0; c < d; ++c) {
        // A fresh two-column copy is made for each attribute because the measurement takes a
        // mutable table and may renumber its labels; this keeps `arr` unchanged.
        Table single(n, 2);
        single.col(0) = arr.col(c);
        single.col(1) = arr.col(d);
        const double risk = multiclasscapreq_np_fast(single, numclasses).real(pos::risk_clustering);
        // A risk of 25 gives the weight 0.75. The risk has no upper cap, so an attribute with a
        // risk above 100 gets a negative weight and is subtracted from the row sum.
        weights.push_back((100.0 - risk) / 100.0);
    }
    Table weighted(n, 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        double e = 0.0;
        for (Eigen::Index c = 0; c < d; ++c) e += weights[static_cast<std::size_t>(c)] * arr(i, c);
        weighted(i, 0) = e;
        weighted(i, 1) = arr(i, d);
    }
    CapacityOptions off;
    // RWDT_measure is itself what this option triggers, so it must be off here or the two
    // functions would call each other without end. The per-attribute calls above rely on the same
    // default.
    off.RWDT = false;
    const CapacityResult res = multiclasscapreq_np_fast(weighted, numclasses, off);
    return RwdtResult{res.integer(pos::changes), res.real(pos::risk_clustering),
                      res.real(pos::G_clustering), res.real(pos::accuracy)};
}

}  // namespace vgf::capacity
