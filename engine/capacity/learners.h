// Classical learners of the data meter: an extra-trees classifier, a one-hidden-layer
// perceptron classifier and min-max scaling, on Eigen. Each learner draws only from
// its own NpRandom(random_state), never from the shared generator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "frame/table.h"

namespace vgf::learners {

// Attribute rows (n x d) and one class label per row (whole numbers held as doubles).
using Matrix = vgf::Table;
using Labels = Eigen::VectorXd;

class Classifier {
public:
    virtual ~Classifier() = default;

    // Trains afresh (anything learnt before is dropped). Errors are ValueError.
    virtual void fit(const Matrix& X, const Labels& y) = 0;
    // Predicted class value of each row (one of classes()).
    virtual Labels predict(const Matrix& X) const = 0;
    // n x k class probabilities, columns in classes() order.
    virtual Matrix predict_proba(const Matrix& X) const = 0;
    // Fraction of rows whose prediction equals the label exactly.
    double score(const Matrix& X, const Labels& y) const;

    // Distinct labels of the last fit, ascending. Empty before fit.
    const std::vector<double>& classes() const { return classes_; }
    bool fitted() const { return !classes_.empty(); }

protected:
    // Sorted distinct labels and each row's index into them.
    std::vector<int> encode_labels(const Labels& y);
    void require_fitted(const char* what) const;

    std::vector<double> classes_;
};

struct ExtraTreesOptions {
    int n_estimators = 100;
    std::optional<int> max_depth;  // none: grow until pure or unsplittable
    int min_samples_split = 2;
    // Candidate features per split; none means floor(sqrt(d)), at least 1.
    std::optional<int> max_features;
    uint32_t random_state = 0;
    // Trees are grown on up to this many threads (0: the machine's cores), fewer
    // on small tables. The result does not depend on it.
    unsigned n_jobs = 0;
};

// Extremely randomised trees: no bootstrap, Gini, per split up to max_features
// non-constant candidate features, each with a threshold drawn uniformly between
// its minimum and maximum in the node; the best candidate wins. Inputs are taken
// as float32: NaN, infinity or a value beyond float32's range is rejected with
// ValueError "Input contains NaN, infinity or a value too large for dtype('float32').".
class ExtraTreesClassifier : public Classifier {
public:
    explicit ExtraTreesClassifier(ExtraTreesOptions options = {});
    ~ExtraTreesClassifier() override;

    void fit(const Matrix& X, const Labels& y) override;
    Labels predict(const Matrix& X) const override;
    // Leaf class fractions averaged over the trees.
    Matrix predict_proba(const Matrix& X) const override;
    // Impurity decrease per feature, normalised per tree, averaged over the trees
    // that split at all, normalised again; d zeros when no tree splits.
    std::vector<double> feature_importances() const;

    const ExtraTreesOptions& options() const { return options_; }
    std::size_t n_features() const { return n_features_; }
    // Total node count of all trees (0 before fit).
    std::size_t node_count() const;
    // Largest depth reached by any tree (root alone: 0).
    int max_depth_reached() const;

    struct Tree;

private:
    ExtraTreesOptions options_;
    std::size_t n_features_ = 0;
    std::vector<std::unique_ptr<Tree>> trees_;
};

struct MLPOptions {
    int hidden_layer_size = 100;
    int batch_size = 200;  // clipped to [1, n] at fit time
    double learning_rate_init = 0.001;
    double alpha = 1e-4;  // L2 penalty
    int max_iter = 200;   // epochs
    double tol = 1e-4;
    int n_iter_no_change = 10;
    bool shuffle = true;
    uint32_t random_state = 0;
};

// One hidden ReLU layer, logistic output for two classes and softmax for more,
// log loss with L2, Adam (beta1 0.9, beta2 0.999, eps 1e-8) on mini-batches.
// Stops after max_iter epochs, or when the epoch loss has not improved by tol for
// more than n_iter_no_change epochs in a row. ValueError on a hidden size below 1,
// on NaN or infinite inputs and when training drives the weights to non-finite values.
class MLPClassifier : public Classifier {
public:
    explicit MLPClassifier(MLPOptions options = {});

    void fit(const Matrix& X, const Labels& y) override;
    Labels predict(const Matrix& X) const override;
    Matrix predict_proba(const Matrix& X) const override;

    const MLPOptions& options() const { return options_; }
    int n_iter() const { return n_iter_; }
    const std::vector<double>& loss_curve() const { return loss_curve_; }

private:
    // Output-layer activations (n x 1 logistic for two classes, n x k softmax otherwise).
    Eigen::MatrixXd forward(const Eigen::MatrixXd& X, Eigen::MatrixXd* hidden) const;

    MLPOptions options_;
    Eigen::MatrixXd W1_, W2_;  // fan_in x fan_out
    Eigen::RowVectorXd b1_, b2_;
    int n_iter_ = 0;
    std::vector<double> loss_curve_;
};

// Min-max scaling of each column to [0, 1]: (x - min_c) / (max_c - min_c), a column
// whose minimum equals its maximum mapping to 0. NaN is ignored by fit and kept by
// transform; infinity is rejected with ValueError.
class MinMaxScaler {
public:
    void fit(const Matrix& X);
    Matrix transform(const Matrix& X) const;  // new values; X is left unchanged
    Matrix fit_transform(const Matrix& X);

    const Eigen::RowVectorXd& data_min() const { return min_; }
    const Eigen::RowVectorXd& data_max() const { return max_; }

private:
    Eigen::RowVectorXd min_, max_;
    bool fitted_ = false;
};

}  // namespace vgf::learners
