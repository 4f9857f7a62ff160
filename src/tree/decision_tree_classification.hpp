#pragma once
// Classification tree with two-way histogram splits, grown depth-first and
// left-first. Class labels are class indices 0..K-1, K = largest label + 1.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/estimator.hpp"
#include "core/matrix_view.hpp"
#include "tree/split_search.hpp"

namespace kestrix {

struct TreeNode {
    int feature = 0;
    double threshold = 0.0;  // a sample goes left when its value <= threshold
    int left = 0;
    int right = 0;
    bool is_leaf = false;
    int predicted_class = 0;
    std::vector<double> distribution;  // leaves only: K class shares
    size_t n_samples = 0;
    double impurity = 0.0;
    double weight = 0.0;  // total sample weight of the node (n_samples when unweighted)
};

class DecisionTreeClassification : public ClassificationBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    DecisionTreeClassification(int max_depth, int min_samples_split, int max_bins,
                               Criterion criterion = Criterion::Gini,
                               SplitAlgorithm split_algorithm = SplitAlgorithm::Standard,
                               int min_samples_leaf = 1, int max_leaf_nodes = 10,
                               double min_impurity_decrease = 0.0, int max_features = 5,
                               int64_t seed = -1, bool stop_when_pure = false,
                               double min_weight_leaf = 0.0, bool midpoint_thresholds = false,
                               bool skip_constant_features = false,
                               bool whole_bin_splits = false, bool shuffle_features = false);

    // A fit that throws leaves the tree unfitted (no nodes).
    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    // fit on X read in place, with per-sample weights in every class count,
    // impurity and leaf share (nullptr: every weight 1, the same tree as fit).
    // Samples of weight zero are left out, as if their rows were not there.
    void fit_weighted(const double* X, const double* y, const double* sample_weight, size_t n,
                      size_t m);
    // fit_weighted on X in either layout, float64 or float32, read where it
    // lies. float32 values are compared as the doubles they convert to
    // exactly, so thresholds (doubles, midpoints included) send every value
    // the same way in fit and in a prediction from either type; X holding
    // the same values gives the same tree whatever its layout or type.
    void fit_in_place(const MatrixView& X, const double* y, const double* sample_weight);
    // Grows the tree on the samples listed in root (repeats allowed), as fit
    // would on the matrix and target made of those rows in that order; K
    // comes from their labels. A forest trains its bootstrap trees this way
    // without copying the rows.
    void fit_samples(const MatrixView& X, const double* y, const double* sample_weight,
                     std::vector<int> root);
    void fit_samples(const double* X, const double* y, const double* sample_weight, size_t n,
                     size_t m, std::vector<int> root);
    // Predicted class of each sample, as a double.
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;
    // n*K values, sample-major: element i*K + c is sample i's share of class c.
    std::vector<double> predict_proba(const std::vector<double>& X, size_t n, size_t m) override;
    // predict and predict_proba on X in either layout and type, read in place
    // (sample by sample: one row at a time when row-major).
    std::vector<double> predict_in_place(const MatrixView& X) const;
    std::vector<double> predict_proba_in_place(const MatrixView& X) const;
    // n_features impurity decreases, normalised to sum 1 (all zero when none).
    std::vector<double> feature_importances() const;

    // Grows the subtree for the given samples at the given depth and returns
    // the index of its root. Uses an explicit stack, so the depth of the tree
    // is bounded by memory only; nodes are still created in pre-order.
    int build_node(const std::vector<double>& X, size_t n, size_t m, const std::vector<double>& y,
                   const std::vector<int>& indices, int depth);

    // Impurity of the samples under the tree's criterion; 0 for no samples.
    double calculate_impurity(const std::vector<int>& indices, const std::vector<double>& y,
                              int n_classes) const;
    // Best histogram threshold of one feature for the samples; fills the
    // (empty) left and right with the samples on each side, in input order.
    void find_best_threshold(const std::vector<double>& X, size_t n, size_t m,
                             const std::vector<double>& y, const std::vector<int>& indices,
                             int feature, int n_classes, double& threshold, double& impurity,
                             std::vector<int>& left, std::vector<int>& right) const;

    // Scores the candidate bins in one pass on the calling thread even when the
    // range is large enough for a parallel reduction. A forest whose loop over
    // trees already keeps every thread busy sets it: nested reductions there
    // cost more than they gain.
    void set_serial_split_search(bool serial) { serial_split_search = serial; }

    // Index in nodes of the leaf that each of the n rows of X (column-major,
    // at least n_features columns) reaches.
    std::vector<int> apply(const double* X, size_t n, size_t m) const;
    std::vector<int> apply_in_place(const MatrixView& X) const;
    // The class shares of every node, n_nodes x K row-major: a leaf's
    // distribution, and for an internal node the weight-averaged shares of
    // its children (the share of its training samples of each class).
    std::vector<double> node_values() const;

    // Halfway between the largest of the samples' values <= threshold and
    // the smallest above it; threshold itself when either is missing or
    // infinite. The samples keep their sides.
    static double midpoint(const double* column, const std::vector<int>& samples,
                           double threshold);

    bool is_fitted() const { return !nodes.empty(); }
    int64_t get_seed() const { return seed; }
    bool get_stop_when_pure() const { return stop_when_pure; }
    double get_min_weight_leaf() const { return min_weight_leaf; }
    bool get_midpoint_thresholds() const { return midpoint_thresholds; }
    bool get_skip_constant_features() const { return skip_constant_features; }
    bool get_whole_bin_splits() const { return whole_bin_splits; }
    bool get_shuffle_features() const { return shuffle_features; }
    int get_n_classes() const { return n_classes; }
    size_t get_n_features() const { return n_features; }
    const std::vector<TreeNode>& get_nodes() const { return nodes; }

private:
    std::vector<int> candidate_features(size_t m, std::mt19937& generator) const;
    // The builder behind build_node, fit_weighted and fit_samples: X viewed,
    // y by pointer, optional weights, class count K given.
    int grow(const MatrixView& X, const double* y, const double* w, std::vector<int> root,
             int depth, int K);
    // Count checks of fit_weighted and fit_samples; resets the fitted state.
    void start_fit(size_t n, size_t m);
    // Index of the leaf each row of X reaches, after the checks of method.
    std::vector<int> leaves(const MatrixView& X, const char* method) const;
    // Predicted classes and class shares of the given leaves.
    std::vector<double> classes_of(const std::vector<int>& leaves) const;
    std::vector<double> shares_of(const std::vector<int>& leaves) const;
    void check_predict_input(const std::vector<double>& X, size_t n, size_t m,
                             const char* method) const;
    // K = largest class label of y's n values + 1 (at least 1).
    static int class_count(const std::vector<double>& y, size_t n);

    int max_depth;
    int min_samples_split;
    int max_bins;
    Criterion criterion;
    SplitAlgorithm split_algorithm;
    int min_samples_leaf;
    int max_leaf_nodes;
    double min_impurity_decrease;
    int leaf_count = 0;
    int max_features;
    size_t n_features = 0;
    int n_classes = 0;
    std::vector<TreeNode> nodes;
    bool serial_split_search = false;
    // -1: feature sampling seeded from the system's random device; otherwise
    // one generator seeded with this value (taken modulo 2^32) serves every
    // node of a fit, so fits repeat.
    int64_t seed = -1;
    // A node whose samples all belong to one class becomes a leaf (counted
    // like any leaf) instead of being split further into leaves of that same
    // class: the same predictions from far fewer nodes.
    bool stop_when_pure = false;
    // A node of less total sample weight than 2 * min_weight_leaf becomes a
    // leaf, and a split needs at least min_weight_leaf on each side.
    double min_weight_leaf = 0.0;
    // A split's threshold moves from the chosen bin's centre to halfway
    // between the largest value that goes left and the smallest that goes
    // right: the same sides in fit, and values unseen there go to the nearer
    // side.
    bool midpoint_thresholds = false;
    // With max_features below the feature count, a drawn feature that is
    // constant in the node does not count: drawing goes on among the rest
    // until max_features non-constant ones were searched (or none is left),
    // instead of making an impure leaf.
    bool skip_constant_features = false;
    // A split sends whole bins to each side, the ones it was scored on: the
    // threshold is the largest value in the chosen bin and those below it
    // (then the midpoint, with midpoint_thresholds) instead of the chosen
    // bin's centre, which sends the upper half of that bin right, so the
    // split made can be far worse than the one scored.
    bool whole_bin_splits = false;
    // When every feature is tried, they are tried in a fresh random order at
    // every node (from the fit's generator) instead of 0..m-1, so ties
    // between equally good features do not always go to the lowest index.
    bool shuffle_features = false;
};

}  // namespace kestrix
