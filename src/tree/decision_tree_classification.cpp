#include "tree/decision_tree_classification.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

#include "tree/input_checks.hpp"

namespace kestrix {

namespace {

// count < limit, with a negative limit below every count: such a limit makes
// every node a leaf and rejects every split.
bool below(size_t count, int limit) {
    return limit < 0 || count < static_cast<size_t>(limit);
}

}  // namespace

DecisionTreeClassification::DecisionTreeClassification(int max_depth, int min_samples_split,
                                                       int max_bins, Criterion criterion,
                                                       SplitAlgorithm split_algorithm,
                                                       int min_samples_leaf, int max_leaf_nodes,
                                                       double min_impurity_decrease,
                                                       int max_features)
    : max_depth(max_depth),
      min_samples_split(min_samples_split),
      max_bins(max_bins),
      criterion(criterion),
      split_algorithm(split_algorithm),
      min_samples_leaf(min_samples_leaf),
      max_leaf_nodes(max_leaf_nodes),
      min_impurity_decrease(min_impurity_decrease),
      max_features(max_features) {}

int DecisionTreeClassification::class_count(const std::vector<double>& y, size_t n) {
    int largest = 0;
    for (size_t i = 0; i < n; ++i) largest = std::max(largest, class_label(y[i]));
    if (largest == INT_MAX)
        throw std::invalid_argument(
            "fit: class label 2147483647 is too large; labels are class indices and the "
            "number of classes must fit in int");
    return largest + 1;
}

void DecisionTreeClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     size_t n, size_t m) {
    nodes.clear();
    leaf_count = 0;
    n_classes = 0;
    n_features = m;
    tree_checks::check_training_data(X, y, n, m);
    std::vector<int> indices(n);
    std::iota(indices.begin(), indices.end(), 0);
    try {
        build_node(X, n, m, y, indices, 0);
    } catch (...) {
        // A half-built tree may hold a node that is neither a leaf nor has
        // children; predict would walk it forever.
        nodes.clear();
        throw;
    }
}

std::vector<int> DecisionTreeClassification::candidate_features(size_t m,
                                                                std::mt19937& generator) const {
    std::vector<int> features(m);
    std::iota(features.begin(), features.end(), 0);
    if (max_features > 0 && static_cast<size_t>(max_features) < m) {
        std::shuffle(features.begin(), features.end(), generator);
        features.resize(static_cast<size_t>(max_features));
    }
    return features;
}

void DecisionTreeClassification::make_leaf(TreeNode& node, const std::vector<int>& indices,
                                           const std::vector<double>& y, int K) const {
    node.is_leaf = true;
    std::vector<size_t> counts(static_cast<size_t>(K), 0);
    for (const int s : indices) {
        const int label = class_label(y[static_cast<size_t>(s)]);
        if (label >= 0 && label < K) ++counts[static_cast<size_t>(label)];
    }
    // max_element keeps the first of equal counts: the lowest class wins ties.
    node.predicted_class =
        static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    // An empty node gets K zero shares rather than 0 * (1/0).
    const double inv = indices.empty() ? 0.0 : 1.0 / static_cast<double>(indices.size());
    node.distribution.resize(static_cast<size_t>(K));
    for (size_t c = 0; c < counts.size(); ++c)
        node.distribution[c] = static_cast<double>(counts[c]) * inv;
}

int DecisionTreeClassification::build_node(const std::vector<double>& X, size_t n, size_t m,
                                           const std::vector<double>& y,
                                           const std::vector<int>& indices, int depth) {
    const int K = class_count(y, n);
    n_classes = K;

    // Pending nodes: the left child is pushed last so that it, and its whole
    // subtree, is built before its right sibling (pre-order, as a recursion
    // would). A child's index is stored in its parent when the child is made.
    struct Pending {
        std::vector<int> samples;
        int depth;
        int parent;
        bool is_left;
    };
    std::vector<Pending> pending;
    pending.push_back({indices, depth, -1, false});
    // Feature sampling is seeded from the system's random device, so fits
    // are not repeatable when fewer than all features are tried. Opening the
    // device once per call rather than per node keeps it off the hot path.
    std::random_device device("default");
    std::mt19937 generator(device());
    const int root = static_cast<int>(nodes.size());

    while (!pending.empty()) {
        Pending task = std::move(pending.back());
        pending.pop_back();
        const std::vector<int>& samples = task.samples;

        const int index = static_cast<int>(nodes.size());
        nodes.emplace_back();
        nodes[static_cast<size_t>(index)].n_samples = samples.size();
        if (task.parent >= 0) {
            TreeNode& parent = nodes[static_cast<size_t>(task.parent)];
            (task.is_left ? parent.left : parent.right) = index;
        }
        const double node_impurity = calculate_impurity(samples, y, K);
        nodes[static_cast<size_t>(index)].impurity = node_impurity;

        if (task.depth >= max_depth || below(samples.size(), min_samples_split) ||
            below(samples.size(), min_samples_leaf)) {
            make_leaf(nodes[static_cast<size_t>(index)], samples, y, K);
            ++leaf_count;
            continue;
        }
        if (leaf_count >= max_leaf_nodes) {
            make_leaf(nodes[static_cast<size_t>(index)], samples, y, K);
            continue;
        }

        int best_feature = -1;
        double best_threshold = 0.0;
        double best_impurity = DBL_MAX;
        std::vector<int> best_left, best_right;
        // An empty node has nothing to split; searching it would admit a split
        // into two empty children at every level.
        const std::vector<int> features =
            samples.empty() ? std::vector<int>{} : candidate_features(m, generator);
        for (const int f : features) {
            std::vector<int> left, right;
            double threshold = 0.0, impurity = 0.0;
            find_best_threshold(X, n, m, y, samples, f, K, threshold, impurity, left, right);
            if (below(left.size(), min_samples_leaf) || below(right.size(), min_samples_leaf))
                continue;
            if (!(node_impurity - impurity >= min_impurity_decrease)) continue;
            // Strictly smaller: on a tie the earlier candidate keeps its place.
            if (impurity < best_impurity) {
                best_feature = f;
                best_threshold = threshold;
                best_impurity = impurity;
                best_left = std::move(left);
                best_right = std::move(right);
            }
        }
        TreeNode& node = nodes[static_cast<size_t>(index)];
        if (best_feature < 0) {
            make_leaf(node, samples, y, K);
            ++leaf_count;
            continue;
        }
        node.is_leaf = false;
        node.feature = best_feature;
        node.threshold = best_threshold;
        pending.push_back({std::move(best_right), task.depth + 1, index, false});
        pending.push_back({std::move(best_left), task.depth + 1, index, true});
    }
    return root;
}

void DecisionTreeClassification::check_predict_input(const std::vector<double>& X, size_t n,
                                                     size_t m, const char* method) const {
    tree_checks::check_prediction_input(is_fitted(), "tree", n_features, X, n, m, method);
}

const TreeNode& DecisionTreeClassification::leaf_of(const std::vector<double>& X, size_t n,
                                                    size_t i) const {
    const TreeNode* node = &nodes[0];
    while (!node->is_leaf) {
        const double v = X[i + static_cast<size_t>(node->feature) * n];
        // NaN compares false and goes right.
        node = &nodes[static_cast<size_t>(v <= node->threshold ? node->left : node->right)];
    }
    return *node;
}

std::vector<double> DecisionTreeClassification::predict(const std::vector<double>& X, size_t n,
                                                        size_t m) {
    check_predict_input(X, n, m, "predict");
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = leaf_of(X, n, i).predicted_class;
    return out;
}

std::vector<double> DecisionTreeClassification::predict_proba(const std::vector<double>& X,
                                                              size_t n, size_t m) {
    check_predict_input(X, n, m, "predict_proba");
    const size_t K = static_cast<size_t>(n_classes);
    size_t total = 0;
    if (!checked_mul(n, K, total))
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<double> out(total);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<double>& shares = leaf_of(X, n, i).distribution;
        std::copy(shares.begin(), shares.end(), out.begin() + static_cast<ptrdiff_t>(i * K));
    }
    return out;
}

std::vector<double> DecisionTreeClassification::feature_importances() const {
    if (!is_fitted())
        throw std::invalid_argument(
            "feature_importances: the tree is not fitted; call fit first");
    std::vector<double> importances(n_features, 0.0);
    // Nodes are stored in creation order, which is pre-order.
    for (const TreeNode& node : nodes) {
        if (node.is_leaf) continue;
        const TreeNode& l = nodes[static_cast<size_t>(node.left)];
        const TreeNode& r = nodes[static_cast<size_t>(node.right)];
        const double count = static_cast<int>(node.n_samples);
        const double children = static_cast<int>(r.n_samples) * r.impurity +
                                static_cast<int>(l.n_samples) * l.impurity;
        double& entry = importances[static_cast<size_t>(node.feature)];
        entry = std::fma(count, node.impurity - children / count, entry);
    }
    double total = 0.0;
    for (const double v : importances) total += v;
    if (total > 0) {
        const double inv = 1.0 / total;
        for (double& v : importances) v *= inv;
    }
    return importances;
}

}  // namespace kestrix
