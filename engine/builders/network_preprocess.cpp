/*
 * Prepares training and validation tables for capacity-driven network sizing, with the class label
 * in the last column throughout. preprocess measures the raw training table, has normalize code
 * its large columns through columnnorm, applies the same codes to validation, and then searches
 * for a smaller set of principal components. The search builds one PcaBasis and cuts it to
 * different lengths, so another count costs a projection and a capacity call but no new
 * decomposition. Codes and the winning projection go into the shared stx. sort and balance stand
 * apart from this path.
 */
#include "engine/builders/network_preprocess.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <string>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"

namespace vgf::autosizing {

std::pair<std::vector<double>, PyValue> columnnorm(const std::vector<double>& column) {
    std::vector<double> unique_labels = column;
    std::sort(unique_labels.begin(), unique_labels.end());
    unique_labels.erase(std::unique(unique_labels.begin(), unique_labels.end()), unique_labels.end());
    std::map<double, int64_t> codes;
    PyValue mappings = PyValue::dict();
    for (size_t i = 0; i < unique_labels.size(); ++i) {
        codes[unique_labels[i]] = static_cast<int64_t>(i);
        mappings.set(PyValue(unique_labels[i]), PyValue(static_cast<int64_t>(i)));
    }
    std::vector<double> listy;
    listy.reserve(column.size());
    for (double v : column) listy.push_back(static_cast<double>(codes.at(v)));
    return {std::move(listy), std::move(mappings)};
}

void normalize(Table& data_arr, stxstate::STXModel& stx) {
    PyValue list_of_cols = PyValue::list();
    PyValue mappings = PyValue::list();
    if (data_arr.rows() == 0)
        throw ValueError("zero-size array to reduction operation maximum which has no identity");
    for (Eigen::Index i = 0; i < data_arr.cols(); ++i) {
        // The bound is inclusive: 65536 is coded, 65535.5 is not. Written as a negated >=, the
        // test also skips a column whose maximum is NaN.
        if (!(data_arr.col(i).cwiseAbs().maxCoeff() >= kCodedColumnMin)) continue;
        std::vector<double> column(static_cast<size_t>(data_arr.rows()));
        for (Eigen::Index r = 0; r < data_arr.rows(); ++r) column[static_cast<size_t>(r)] = data_arr(r, i);
        auto [codes, mapping] = columnnorm(column);
        for (Eigen::Index r = 0; r < data_arr.rows(); ++r) data_arr(r, i) = codes[static_cast<size_t>(r)];
        // The two lists run in parallel: entry j of mappings belongs to the column index at entry
        // j of list_of_cols, so both must grow together.
        mappings.append(std::move(mapping));
        list_of_cols.append(PyValue(static_cast<int64_t>(i)));
    }
    stx.NormalizedColumns(std::move(list_of_cols), std::move(mappings));
    stx.save();
}

Table sort(const Table& data_arr) {
    const Eigen::Index d = data_arr.cols() - 1;
    std::vector<double> energies(static_cast<size_t>(data_arr.rows()));
    for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
        double e = 0;
        for (Eigen::Index j = 0; j < d; ++j) e += data_arr(r, j);
        energies[static_cast<size_t>(r)] = e;
    }
    std::vector<Eigen::Index> order(static_cast<size_t>(data_arr.rows()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
        return energies[static_cast<size_t>(a)] < energies[static_cast<size_t>(b)];
    });
    Table out(data_arr.rows(), data_arr.cols());
    for (size_t i = 0; i < order.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = data_arr.row(order[i]);
    return out;
}

// Rows are centred with the mean stored in fit, not their own, so validation rows land in the same
// space as training rows. An r x a table times the transposed k x a components gives r x k.
Table Pca::transform(const Table& X) const {
    if (X.cols() != fit.mean.size())
        throw ValueError("X has " + std::to_string(X.cols()) + " features, but PCA is expecting " +
                         std::to_string(fit.mean.size()) + " features as input");
    return (X.rowwise() - fit.mean.transpose()) * fit.components.transpose();
}

PcaBasis pca_basis(const Table& X) {
    const Eigen::Index n = X.rows(), a = X.cols();
    PcaBasis basis;
    basis.mean = X.colwise().mean().transpose();
    const Table centred = X.rowwise() - basis.mean.transpose();
    // Sample variance divides by n - 1; a single row would divide by zero, so it uses 1 and its
    // centred zeros give zero variance.
    const double dof = n > 1 ? static_cast<double>(n - 1) : 1.0;
    // Each axis with a fixed sign: its largest entry positive.
    const auto add = [&basis](Eigen::Index c, Eigen::VectorXd axis, double variance) {
        // An axis and its negative are equally valid and a solver may return either; settling the
        // sign here lets both branches below agree.
        Eigen::Index big = 0;
        axis.cwiseAbs().maxCoeff(&big);
        if (axis(big) < 0) axis = -axis;
        basis.components.row(c) = axis.transpose();
        basis.variance(c) = std::max(0.0, variance);
    };
    if (n >= a) {
        // The covariance's eigenvectors, which come in ascending order: taken from the top.
        const Eigen::MatrixXd cov = (centred.transpose() * centred) / dof;
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(cov);
        basis.components.resize(a, a);
        basis.variance.resize(a);
        for (Eigen::Index c = 0; c < a; ++c) add(c, eig.eigenvectors().col(a - 1 - c), eig.eigenvalues()(a - 1 - c));
    } else {
        // Fewer rows than columns: the right singular vectors of the centred
        // rows, n of them, without the a x a covariance.
        const Eigen::BDCSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinV);
        basis.components.resize(n, a);
        basis.variance.resize(n);
        for (Eigen::Index c = 0; c < n; ++c) {
            // The covariance's eigenvalue is the squared singular value over dof: with 4 rows, s =
            // 6 gives 36 / 3 = 12. Centring makes the rows sum to zero, so at least one of the n
            // variances is zero up to rounding.
            const double s = svd.singularValues()(c);
            add(c, svd.matrixV().col(c), s * s / dof);
        }
    }
    return basis;
}

Pca leading_components(const PcaBasis& basis, int64_t k) {
    const Eigen::Index n = basis.components.rows();
    if (k < 1 || k > n)
        throw ValueError("n_components=" + std::to_string(k) + " must be between 1 and min(n_samples, n_features)=" +
                         std::to_string(n));
    Pca pca;
    pca.fit.mean = basis.mean;
    pca.fit.n_components = k;
    pca.fit.whiten = false;
    pca.fit.components = basis.components.topRows(k);
    pca.fit.explained_variance = basis.variance.head(k);
    return pca;
}

namespace {

Table with_labels(const Table& attributes, const Table& source) {
    Table out(attributes.rows(), attributes.cols() + 1);
    out.leftCols(attributes.cols()) = attributes;
    out.col(attributes.cols()) = source.col(source.cols() - 1);
    return out;
}

}  // namespace

Preprocessed preprocess(Table& train_tensor, Table& val_tensor, stxstate::STXModel& stx, int64_t n_classes,
                        const CapacityFn& capacity) {
    // This runs before normalize changes train_tensor in place, so m and the risk to beat both
    // come from the uncoded values.
    const capacity::CapacityResult first = capacity(train_tensor, n_classes);
    const Eigen::Index a = train_tensor.cols() - 1;
    if (a <= 0) throw ZeroDivisionError("float division by zero");
    // The quotient is cut to a whole number: capacity 100 over 2 attributes gives 50, and 7 over 8
    // gives 0, which leaves the search range empty.
    const int64_t m = static_cast<int64_t>(std::trunc(first.number(capacity::pos::capacity) / static_cast<double>(a)));
    const bool try_components = a > m && train_tensor.rows() > 10;
    const double start = wall_clock();

    Preprocessed out;
    out.m = m;
    int64_t correct_m = a;
    normalize(train_tensor, stx);
    // Must follow normalize, which records the mappings used here to code validation.
    stx.Normalize(val_tensor);
    out.train = train_tensor;

    std::optional<Pca> chosen;
    if (try_components) {
        double minNNrisk = first.number(capacity::pos::risk_NN);
        const Table attributes = train_tensor.leftCols(a);
        // One decomposition serves every count of components.
        std::optional<PcaBasis> basis;
        // Counts run from m to 10 * m - 1, cut off below a - 2 and below the row count. With a =
        // 20, m = 4 and 11 rows they are 4 to 10. These limits also keep k within the range
        // leading_components accepts.
        for (int64_t k = m; k < 10 * m; ++k) {
            if (k >= a - 2 || k >= train_tensor.rows()) break;
            if (!basis) {
                basis = pca_basis(attributes);
                ++out.decompositions;
            }
            Pca pca = leading_components(*basis, k);
            Table candidate = with_labels(pca.transform(attributes), train_tensor);
            // capacity gets a copy, so whatever it does to its table, the candidate kept for
            // out.train stays as projected.
            Table measured = candidate;
            const double nnrisk = capacity(measured, n_classes).number(capacity::pos::risk_NN);
            // Strictly lower risk is required: on a tie the earlier, smaller count stays, and a
            // tie with the uncoded table keeps the attributes.
            if (nnrisk < minNNrisk) {
                out.do_pca = true;
                chosen = std::move(pca);
                minNNrisk = nnrisk;
                out.train = std::move(candidate);
                correct_m = k;
            }
        }
    }
    if (out.do_pca) {
        if (val_tensor.cols() != train_tensor.cols())
            throw ValueError("X has " + std::to_string(val_tensor.cols() - 1) + " features, but PCA is expecting " +
                             std::to_string(a) + " features as input");
        out.val = with_labels(chosen->transform(val_tensor.leftCols(a)), val_tensor);
        stx.addPCA(chosen->fit);
    } else {
        out.val = val_tensor;
    }
    out.preprocess_time_elapsed = wall_clock() - start;
    logging::root().info("Dimensionality after Automatic Preprocessing: " + std::to_string(correct_m));
    return out;
}

Table balance(const Table& arr, int64_t n_classes) {
    const Eigen::Index label_col = arr.cols() - 1;
    std::vector<std::vector<Eigen::Index>> indices_of_each_class(static_cast<size_t>(std::max<int64_t>(n_classes, 0)));
    for (int64_t i = 0; i < n_classes; ++i)
        for (Eigen::Index r = 0; r < arr.rows(); ++r)
            if (arr(r, label_col) == static_cast<double>(i)) indices_of_each_class[static_cast<size_t>(i)].push_back(r);
    if (indices_of_each_class.empty()) throw ValueError("min() arg is an empty sequence");
    size_t minority = SIZE_MAX, majority = 0;
    for (const auto& idx : indices_of_each_class) {
        minority = std::min(minority, idx.size());
        majority = std::max(majority, idx.size());
    }
    // With equal counts the table returns in its original order, rows with labels outside the
    // range included, and nothing is drawn.
    if (!(majority > minority)) return arr;
    std::vector<Eigen::Index> kept;
    for (const auto& idx : indices_of_each_class) {
        if (idx.size() == minority) {
            kept.insert(kept.end(), idx.begin(), idx.end());
            continue;
        }
        // The first minority entries of a permutation are a sample without repeats. Counts 10 and
        // 3 keep 3 of each; a class with no rows makes minority 0 and the result empty.
        const std::vector<int64_t> order = np_random().permutation(static_cast<int64_t>(idx.size()));
        for (size_t i = 0; i < minority; ++i) kept.push_back(idx[static_cast<size_t>(order[i])]);
    }
    // kept is grouped by class at this point, so the rows are shuffled once more.
    const std::vector<int64_t> order = np_random().permutation(static_cast<int64_t>(kept.size()));
    Table out(static_cast<Eigen::Index>(kept.size()), arr.cols());
    for (size_t i = 0; i < order.size(); ++i)
        out.row(static_cast<Eigen::Index>(i)) = arr.row(kept[static_cast<size_t>(order[i])]);
    return out;
}

}  // namespace vgf::autosizing
