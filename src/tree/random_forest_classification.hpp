#pragma once
// Bagged ensemble of classification trees: every tree gets the forest's tree
// settings and its own bootstrap sample drawn from the forest's seeded
// generator; trees are trained in parallel. Prediction is a majority vote,
// probabilities and importances are means over the trees.

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/estimator.hpp"
#include "tree/decision_tree_classification.hpp"

namespace kestrix {

// Uniform index in 0..n-1 from 32-bit outputs of gen, by multiply-and-reject:
// the high half of g*n, redrawing g while the low half falls below
// (2^32 - n) mod n. Written out so that samples do not depend on the standard
// library's choice of algorithm. Requires 1 <= n < 2^32.
template <class Generator>
uint32_t bootstrap_index(Generator& gen, uint64_t n) {
    uint64_t p = static_cast<uint64_t>(static_cast<uint32_t>(gen())) * n;
    if (static_cast<uint32_t>(p) < n) {
        const uint32_t threshold = static_cast<uint32_t>((uint64_t{1} << 32) - n) %
                                   static_cast<uint32_t>(n);
        while (static_cast<uint32_t>(p) < threshold)
            p = static_cast<uint64_t>(static_cast<uint32_t>(gen())) * n;
    }
    return static_cast<uint32_t>(p >> 32);
}

class RandomForestClassification : public ClassificationBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // random_seed -1 seeds the generator from the system's random device.
    RandomForestClassification(int n_trees, int max_depth, int min_samples_leaf,
                               int min_samples_split, double min_impurity_decrease,
                               int max_leaf_nodes_, int max_bins, Criterion tree_mode,
                               SplitAlgorithm tree_split_mode, int max_features, int n_jobs = 1,
                               int random_seed = -1, bool seed_features = false,
                               bool stop_when_pure = false, double min_weight_leaf = 0.0,
                               bool midpoint_thresholds = false,
                               bool skip_constant_features = false,
                               bool whole_bin_splits = false, bool shuffle_features = false);

    // A fit that throws leaves the forest unfitted (no trees).
    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    // fit on X read in place, each tree weighting its bootstrap rows by
    // sample_weight (nullptr: the same forest as fit).
    void fit_weighted(const double* X, const double* y, const double* sample_weight, size_t n,
                      size_t m);
    // fit_weighted on X in either layout, float64 or float32, read where it
    // lies (see DecisionTreeClassification::fit_in_place).
    void fit_in_place(const MatrixView& X, const double* y, const double* sample_weight);
    // predict_proba in one parallel pass over the samples, each summing the
    // trees' shares in tree order: the same values, without a result per tree.
    std::vector<double> predict_proba_rows(const double* X, size_t n, size_t m) const;
    // The same on X in either layout and type: row-major X is walked where it
    // lies, column-major X one block of rows at a time copied row by row.
    std::vector<double> predict_proba_in_place(const MatrixView& X) const;
    // predict (the majority vote) on X in either layout and type.
    std::vector<double> predict_in_place(const MatrixView& X) const;
    // Out-of-bag sums for the training matrix of the last fit: for every
    // sample, the n*K sums of the shares of the trees whose bootstrap left it
    // out, and the number of such trees (the bootstraps are drawn again from
    // the generator state the fit started from).
    std::pair<std::vector<double>, std::vector<double>> out_of_bag(const double* X, size_t n,
                                                                   size_t m) const;
    std::pair<std::vector<double>, std::vector<double>> out_of_bag_in_place(
        const MatrixView& X) const;
    // Number of classes of the forest's probabilities.
    size_t class_count() const;

    // One forest holding copies of every tree of forests, in order (forest
    // 0's trees first), for forests grown on different rows with the same
    // class indices: each must be fitted on the same features and have at
    // most n_classes classes (a forest whose rows lacked the top classes has
    // fewer, as a tree's bootstrap may). Settings and generator are forest
    // 0's; out_of_bag does not apply to the result, whose trees had other
    // training rows. Defined in forest_merge.cpp.
    static std::shared_ptr<RandomForestClassification> merge(
        const std::vector<const RandomForestClassification*>& forests, size_t n_classes);

    // Majority vote of the trees; all zeros for a forest of no trees.
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;
    // n*K mean class shares, sample-major, K the largest class count of the
    // trees; a tree with fewer classes adds zero shares for the missing ones.
    std::vector<double> predict_proba(const std::vector<double>& X, size_t n, size_t m) override;
    // Mean of the trees' importances; zeros for a forest of no trees.
    std::vector<double> feature_importances() const;

    int get_n_trees() const { return n_trees; }
    int get_max_depth() const { return max_depth; }
    int get_min_samples_leaf() const { return min_samples_leaf; }
    int get_min_samples_split() const { return min_samples_split; }
    double get_min_impurity_decrease() const { return min_impurity_decrease; }
    int get_max_bins() const { return max_bins; }
    int get_max_features() const { return max_features; }
    Criterion get_tree_mode() const { return tree_mode; }
    SplitAlgorithm get_tree_split_mode() const { return tree_split_mode; }
    int get_n_jobs() const { return n_jobs; }
    int check_initialize() const { return initialized ? 1 : 0; }
    bool get_seed_features() const { return seed_features; }
    bool get_stop_when_pure() const { return stop_when_pure; }
    double get_min_weight_leaf() const { return min_weight_leaf; }
    bool get_midpoint_thresholds() const { return midpoint_thresholds; }
    bool get_skip_constant_features() const { return skip_constant_features; }
    bool get_whole_bin_splits() const { return whole_bin_splits; }
    bool get_shuffle_features() const { return shuffle_features; }
    const std::vector<std::unique_ptr<DecisionTreeClassification>>& get_trees() const {
        return trees;
    }

    // A tree laid out for prediction: small nodes, leaf shares in one array.
    // The left child of node i is node i + 1: nodes are made in pre-order.
    struct FlatNode {
        double threshold;  // NaN for a leaf
        int32_t feature;
        int32_t right;  // a leaf's is itself
    };
    struct FlatTree {
        std::vector<FlatNode> nodes;
        std::vector<int32_t> offset;  // a leaf's first share in values
        std::vector<double> values;
        int K = 0;
    };
private:
    // The trees in that layout, made on the first prediction after a fit (or
    // after unpickling); not state.
    const std::vector<FlatTree>& flat_trees() const;
    // The leaves that count rows reach, row i's feature f at
    // rows[i * stride + f] (m features).
    template <class T>
    static void reach_leaves(const FlatTree& tree, const T* rows, size_t stride, size_t m,
                             size_t count, int32_t* leaves);
    std::vector<double> mean_shares(const MatrixView& X, const char* method) const;
    std::vector<double> vote(const MatrixView& X) const;
    // out[c] += the leaf's share of class c.
    static void add_leaf(const FlatTree& tree, int32_t leaf, double* out) {
        const double* shares = tree.values.data() + tree.offset[static_cast<size_t>(leaf)];
        for (int c = 0; c < tree.K; ++c) out[c] += shares[c];
    }

    void check_predict_input(const std::vector<double>& X, size_t n, size_t m,
                             const char* method) const;
    void train(const MatrixView& X, const double* y, const double* sample_weight);
    // Draws every bootstrap sample (and, with seed_features, every tree's
    // seed) from gen, in tree order: samples[t*n .. t*n + n) is tree t's.
    std::vector<int> draw_bootstraps(std::mt19937& gen, size_t n,
                                     std::vector<int64_t>* seeds) const;

    int n_trees;
    int max_depth;
    int min_samples_leaf;
    int min_samples_split;
    double min_impurity_decrease;
    int max_leaf_nodes_;
    int max_bins;
    int max_features;
    Criterion tree_mode;
    SplitAlgorithm tree_split_mode;
    int n_jobs;  // stored and reported only: loops use the scheduler's concurrency
    size_t n_features = 0;
    bool initialized = false;  // true after a fit that succeeded
    int random_seed;
    std::vector<std::unique_ptr<DecisionTreeClassification>> trees;
    std::mt19937 generator;
    // Each tree's feature sampling seeded from the forest's generator, drawn
    // after the bootstraps, so a fixed random_seed fixes the whole forest.
    bool seed_features = false;
    // Handed to every tree.
    bool stop_when_pure = false;
    double min_weight_leaf = 0.0;
    bool midpoint_thresholds = false;
    bool skip_constant_features = false;
    bool whole_bin_splits = false;
    bool shuffle_features = false;
    // The generator as the last fit found it, from which out_of_bag draws the
    // bootstraps again.
    std::mt19937 fit_generator;
    mutable std::vector<FlatTree> flat;
    mutable bool flat_ready = false;
};

}  // namespace kestrix
