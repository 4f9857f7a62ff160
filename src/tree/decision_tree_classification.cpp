#include "tree/decision_tree_classification.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tree/input_checks.hpp"
#include "tree/node_splitter.hpp"

namespace kestrix {

namespace {

// Every one of the node's count values is the same (NaN counting as one
// value).
bool constant_in_node(const double* values, size_t count) {
    const double first = values[0];
    for (size_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (!(v == first) && !(std::isnan(v) && std::isnan(first))) return false;
    }
    return true;
}

// Halfway between the largest of value(0..count) <= threshold and the
// smallest above it (see DecisionTreeClassification::midpoint).
template <class Value>
double midpoint_of(size_t count, const Value& value, double threshold) {
    double below = -std::numeric_limits<double>::infinity();
    double above = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < count; ++i) {
        const double v = value(i);
        if (v <= threshold) {
            below = std::max(below, v);
        } else if (v < above) {  // NaN compares false
            above = v;
        }
    }
    // Infinite ends (or none on one side) keep the bin centre.
    if (!std::isfinite(below) || !std::isfinite(above)) return threshold;
    // Halves first, so that no sum overflows; a midpoint that rounds up to
    // the right value would move that value left, so it falls back to below.
    // Computed in double: of two float32 neighbours it usually lies between
    // two floats, and a float32 value is compared as its exact double, so
    // it still goes the side it went in fit.
    const double mid = below / 2 + above / 2;
    return mid < above ? mid : below;
}

// Feature values gathered per node. From column-major X one feature at a
// time, searched while its values are in cache; from row-major X several
// at once, since each pass over a node's scattered rows costs a cache miss
// per row however few of its values it takes: as many features as fit in
// kGatherBytes, and at least kRowGatherFeatures (a few O(n) vectors, never
// a copy of X at the root).
constexpr size_t kGatherBytes = size_t{1} << 21;
constexpr size_t kRowGatherFeatures = 8;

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
                                                       int max_features, int64_t seed,
                                                       bool stop_when_pure, double min_weight_leaf,
                                                       bool midpoint_thresholds,
                                                       bool skip_constant_features,
                                                       bool whole_bin_splits,
                                                       bool shuffle_features)
    : max_depth(max_depth),
      min_samples_split(min_samples_split),
      max_bins(max_bins),
      criterion(criterion),
      split_algorithm(split_algorithm),
      min_samples_leaf(min_samples_leaf),
      max_leaf_nodes(max_leaf_nodes),
      min_impurity_decrease(min_impurity_decrease),
      max_features(max_features),
      seed(seed),
      stop_when_pure(stop_when_pure),
      min_weight_leaf(min_weight_leaf),
      midpoint_thresholds(midpoint_thresholds),
      skip_constant_features(skip_constant_features),
      whole_bin_splits(whole_bin_splits),
      shuffle_features(shuffle_features) {}

namespace {

// Largest class label among the given samples of y (all n when samples is
// null) + 1; at least 1.
int largest_label_count(const double* y, size_t n, const int* samples) {
    int largest = 0;
    for (size_t i = 0; i < n; ++i)
        largest = std::max(largest, class_label(y[samples ? static_cast<size_t>(samples[i]) : i]));
    if (largest == INT_MAX)
        throw std::invalid_argument(
            "fit: class label 2147483647 is too large; labels are class indices and the "
            "number of classes must fit in int");
    return largest + 1;
}

// Class counts of one node (ints, or weighted sums) and its impurity and
// leaf shares, computed as calculate_impurity and a leaf do.
template <class Count>
struct NodeCounts {
    std::vector<Count> count;
    Count total{0};

    void gather(const std::vector<int>& samples, const int* labels, const double* w, int K) {
        count.assign(static_cast<size_t>(K), Count{0});
        total = Count{0};
        for (const int s : samples) {
            const int label = labels[s];
            if constexpr (std::is_integral_v<Count>) {
                if (label >= 0) ++count[static_cast<size_t>(label)];
            } else {
                if (label >= 0) count[static_cast<size_t>(label)] += w[s];
                total += w[s];
            }
        }
        if constexpr (std::is_integral_v<Count>) total = static_cast<Count>(samples.size());
    }
    double inverse() const { return total > 0 ? 1.0 / static_cast<double>(total) : 0.0; }
    // Every sample (or all the weight) in one class.
    bool pure() const {
        return total > 0 && *std::max_element(count.begin(), count.end()) == total;
    }
    double impurity(Criterion criterion, int K) const {
        const double value = impurity_of_counts(
            criterion, K, inverse(), [this](int64_t c) { return count[static_cast<size_t>(c)]; },
            "Unknown criterion");
        return total > 0 ? value : 0.0;
    }
    void fill_leaf(TreeNode& node) const {
        node.is_leaf = true;
        // max_element keeps the first of equal counts: the lowest class wins ties.
        node.predicted_class =
            static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
        const double inv = inverse();
        node.distribution.resize(count.size());
        for (size_t c = 0; c < count.size(); ++c)
            node.distribution[c] = static_cast<double>(count[c]) * inv;
    }
};

}  // namespace

double DecisionTreeClassification::midpoint(const double* column, const std::vector<int>& samples,
                                           double threshold) {
    return midpoint_of(
        samples.size(), [&](size_t i) { return column[static_cast<size_t>(samples[i])]; },
        threshold);
}

int DecisionTreeClassification::class_count(const std::vector<double>& y, size_t n) {
    return largest_label_count(y.data(), n, nullptr);
}

void DecisionTreeClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     size_t n, size_t m) {
    start_fit(n, m);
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

void DecisionTreeClassification::start_fit(size_t n, size_t m) {
    nodes.clear();
    leaf_count = 0;
    n_classes = 0;
    n_features = m;
    tree_checks::check_training_shape(n, m);
}

void DecisionTreeClassification::fit_weighted(const double* X, const double* y,
                                              const double* sample_weight, size_t n, size_t m) {
    fit_in_place(MatrixView::column_major(X, n, m), y, sample_weight);
}

void DecisionTreeClassification::fit_in_place(const MatrixView& X, const double* y,
                                              const double* sample_weight) {
    std::vector<int> indices(X.rows());
    std::iota(indices.begin(), indices.end(), 0);
    fit_samples(X, y, sample_weight, std::move(indices));
}

void DecisionTreeClassification::fit_samples(const double* X, const double* y,
                                             const double* sample_weight, size_t n, size_t m,
                                             std::vector<int> root) {
    fit_samples(MatrixView::column_major(X, n, m), y, sample_weight, std::move(root));
}

void DecisionTreeClassification::fit_samples(const MatrixView& X, const double* y,
                                             const double* sample_weight,
                                             std::vector<int> root) {
    start_fit(X.rows(), X.cols());
    try {
        const int K = largest_label_count(y, root.size(), root.data());
        // A sample of weight zero is no sample at all: left in, it would still
        // widen the bins and place thresholds, so a weight of zero would not
        // act like leaving the row out.
        if (sample_weight)
            root.erase(std::remove_if(root.begin(), root.end(),
                                      [sample_weight](int s) {
                                          return sample_weight[static_cast<size_t>(s)] == 0.0;
                                      }),
                       root.end());
        grow(X, y, sample_weight, std::move(root), 0, K);
    } catch (...) {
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
        // Skipping constant features keeps the whole draw, in order, to go on
        // with: its first max_features are the plain draw.
        if (!skip_constant_features) features.resize(static_cast<size_t>(max_features));
    } else if (shuffle_features) {
        std::shuffle(features.begin(), features.end(), generator);
    }
    return features;
}

int DecisionTreeClassification::build_node(const std::vector<double>& X, size_t n, size_t m,
                                           const std::vector<double>& y,
                                           const std::vector<int>& indices, int depth) {
    return grow(MatrixView::column_major(X.data(), n, m), y.data(), nullptr, indices, depth,
                class_count(y, n));
}

int DecisionTreeClassification::grow(const MatrixView& X, const double* y, const double* w,
                                     std::vector<int> root, int depth, int K) {
    const size_t n = X.rows(), m = X.cols();
    n_classes = K;
    // Labels once per fit: -1 for a sample that counts in no class.
    std::vector<int> labels(n, -1);
    for (const int s : root) {
        const int label = class_label(y[static_cast<size_t>(s)]);
        labels[static_cast<size_t>(s)] = label < K ? label : -1;
    }
    NodeSplitter splitter(criterion, max_bins, K, labels.data(), w, serial_split_search);
    NodeCounts<int> counts;
    NodeCounts<double> weighted;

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
    pending.push_back({std::move(root), depth, -1, false});
    // Feature sampling is seeded from the system's random device unless a
    // seed was given, so by default fits are not repeatable when fewer than
    // all features are tried. One device per call rather than per node keeps
    // it off the hot path.
    std::mt19937 generator;
    if (seed == -1) {
        std::random_device device("default");
        generator.seed(device());
    } else {
        generator.seed(static_cast<uint32_t>(seed));
    }
    const int root_index = static_cast<int>(nodes.size());
    std::vector<int> features;
    // The node's values of the features being searched, gathered a few at a
    // time: features[loaded .. loaded + loaded_count) in node order.
    std::vector<double> gathered;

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
        double node_impurity = 0.0;
        bool pure = false;
        if (w) {
            weighted.gather(samples, labels.data(), w, K);
            node_impurity = weighted.impurity(criterion, K);
            nodes[static_cast<size_t>(index)].weight = weighted.total;
            pure = stop_when_pure && weighted.pure();
        } else {
            counts.gather(samples, labels.data(), nullptr, K);
            node_impurity = counts.impurity(criterion, K);
            nodes[static_cast<size_t>(index)].weight = static_cast<double>(samples.size());
            pure = stop_when_pure && counts.pure();
        }
        nodes[static_cast<size_t>(index)].impurity = node_impurity;
        auto leaf = [&](TreeNode& node) {
            if (w)
                weighted.fill_leaf(node);
            else
                counts.fill_leaf(node);
        };

        if (task.depth >= max_depth || below(samples.size(), min_samples_split) ||
            below(samples.size(), min_samples_leaf) || pure ||
            nodes[static_cast<size_t>(index)].weight < 2 * min_weight_leaf) {
            leaf(nodes[static_cast<size_t>(index)]);
            ++leaf_count;
            continue;
        }
        if (leaf_count >= max_leaf_nodes) {
            leaf(nodes[static_cast<size_t>(index)]);
            continue;
        }

        int best_feature = -1;
        double best_threshold = 0.0;
        double best_impurity = DBL_MAX;
        // An empty node has nothing to split; searching it would admit a split
        // into two empty children at every level.
        if (samples.empty())
            features.clear();
        else
            features = candidate_features(m, generator);
        splitter.start_node(samples.data(), samples.size());
        // Features searched so far, against the max_features budget of a
        // draw that skips constant features (0: search the list as it is).
        const size_t budget = skip_constant_features && features.size() == m && max_features > 0 &&
                                      static_cast<size_t>(max_features) < m
                                  ? static_cast<size_t>(max_features)
                                  : 0;
        size_t searched = 0;
        const size_t count = samples.size();
        size_t loaded = 0, loaded_count = 0, best_at = 0;
        auto gather = [&](size_t at, size_t k) {
            if (gathered.size() < k * count) gathered.resize(k * count);
            gather_node_values(X, samples.data(), count, features.data() + at, k,
                               gathered.data());
            loaded = at;
            loaded_count = k;
        };
        for (size_t at = 0; at < features.size(); ++at) {
            if (budget > 0 && searched == budget) break;
            if (at == loaded + loaded_count) {
                // Only the features this node will search, as far as known.
                const size_t wanted = budget > 0 ? budget - searched : features.size() - at;
                const size_t room =
                    X.row_major()
                        ? std::max(kGatherBytes / (count * sizeof(double)), kRowGatherFeatures)
                        : 1;
                gather(at, std::min({wanted, features.size() - at, room}));
            }
            const double* values = gathered.data() + (at - loaded) * count;
            const int f = features[at];
            if (budget > 0) {
                if (constant_in_node(values, count)) continue;
                ++searched;
            }
            NodeSplit split = splitter.search_values(values);
            // Strictly smaller: on a tie the earlier candidate keeps its place.
            if (!(split.impurity < best_impurity)) continue;
            if (!(node_impurity - split.impurity >= min_impurity_decrease)) continue;
            if (whole_bin_splits) splitter.keep_whole_bins(split);
            // The sides' sizes only for a split that would win.
            // At least one sample on each side whatever min_samples_leaf says:
            // a side with none would repeat its parent, level after level.
            const size_t n_left = splitter.left_count(split);
            const int leaf_floor = std::max(min_samples_leaf, 1);
            if (below(n_left, leaf_floor) || below(count - n_left, leaf_floor)) continue;
            if (min_weight_leaf > 0) {
                const double left_weight = splitter.left_side_weight(split);
                const double node_weight = nodes[static_cast<size_t>(index)].weight;
                if (left_weight < min_weight_leaf || node_weight - left_weight < min_weight_leaf)
                    continue;
            }
            best_feature = f;
            best_at = at;
            best_threshold = split.threshold;
            best_impurity = split.impurity;
        }
        TreeNode& node = nodes[static_cast<size_t>(index)];
        if (best_feature < 0) {
            leaf(node);
            ++leaf_count;
            continue;
        }
        node.is_leaf = false;
        node.feature = best_feature;
        node.threshold = best_threshold;
        // The winner's sides, in node order; a NaN value goes right.
        if (best_at < loaded || best_at >= loaded + loaded_count) gather(best_at, 1);
        const double* values = gathered.data() + (best_at - loaded) * count;
        if (midpoint_thresholds)
            node.threshold =
                midpoint_of(count, [values](size_t i) { return values[i]; }, best_threshold);
        std::vector<int> left, right;
        left.reserve(count);
        right.reserve(count);
        for (size_t i = 0; i < count; ++i)
            (values[i] <= best_threshold ? left : right).push_back(samples[i]);
        pending.push_back({std::move(right), task.depth + 1, index, false});
        pending.push_back({std::move(left), task.depth + 1, index, true});
    }
    return root_index;
}

void DecisionTreeClassification::check_predict_input(const std::vector<double>& X, size_t n,
                                                     size_t m, const char* method) const {
    tree_checks::check_prediction_input(is_fitted(), "tree", n_features, X, n, m, method);
}

namespace {

// A node as a prediction walk reads it: 24 bytes instead of a TreeNode's
// many, in the same order, so that leaf indices are the tree's own.
struct WalkNode {
    double threshold;  // NaN at a leaf
    int32_t feature;   // 0 at a leaf
    int32_t next[2];   // left, right; a leaf's are itself
};

std::vector<WalkNode> walk_nodes(const std::vector<TreeNode>& nodes) {
    std::vector<WalkNode> out(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const TreeNode& node = nodes[i];
        const int32_t self = static_cast<int32_t>(i);
        out[i] = node.is_leaf
                     ? WalkNode{std::numeric_limits<double>::quiet_NaN(), 0, {self, self}}
                     : WalkNode{node.threshold, node.feature, {node.left, node.right}};
    }
    return out;
}

// Leaves of rows [begin, end), row i's feature f at data[i * rs + f * cs],
// compared as a double (exact for float32); NaN compares false and goes
// right. The walks advance in lanes of several rows, so that their loads
// overlap instead of each waiting for the last; a lane that has arrived
// stays at its leaf (reading feature 0, which a tree with splits has).
template <class T>
void walk_rows(const WalkNode* nodes, const T* data, size_t rs, size_t cs, size_t begin,
               size_t end, int* out) {
    auto step = [&](size_t i, int32_t at) {
        const WalkNode& node = nodes[at];
        const double v = static_cast<double>(data[i * rs + static_cast<size_t>(node.feature) * cs]);
        return node.next[!(v <= node.threshold)];
    };
    constexpr size_t kLanes = 8;
    size_t i = begin;
    for (; i + kLanes <= end; i += kLanes) {
        int32_t at[kLanes] = {};
        for (bool moving = true; moving;) {
            moving = false;
            for (size_t j = 0; j < kLanes; ++j) {
                const int32_t next = step(i + j, at[j]);
                moving |= next != at[j];
                at[j] = next;
            }
        }
        std::copy(at, at + kLanes, out + i);
    }
    for (; i < end; ++i) {
        int32_t at = 0;
        for (int32_t next = step(i, at); next != at; next = step(i, at)) at = next;
        out[i] = at;
    }
}

}  // namespace

std::vector<int> DecisionTreeClassification::leaves(const MatrixView& X,
                                                    const char* method) const {
    tree_checks::check_prediction_shape(is_fitted(), "tree", n_features, X.cols(), method);
    // A lone leaf, the only tree there is without features: every row ends
    // at the root, and the walk would read a feature the rows lack.
    std::vector<int> out(X.rows(), 0);
    if (nodes.size() <= 1) return out;
    const std::vector<WalkNode> walk = walk_nodes(nodes);
    // Blocks of samples in parallel: each walk is independent of the others.
    X.visit([&](const auto* data) {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, out.size(), 2048),
                          [&](const tbb::blocked_range<size_t>& r) {
                              walk_rows(walk.data(), data, X.row_stride(), X.col_stride(),
                                        r.begin(), r.end(), out.data());
                          });
    });
    return out;
}

std::vector<double> DecisionTreeClassification::classes_of(const std::vector<int>& leaves) const {
    std::vector<double> out(leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i)
        out[i] = nodes[static_cast<size_t>(leaves[i])].predicted_class;
    return out;
}

std::vector<double> DecisionTreeClassification::shares_of(const std::vector<int>& leaves) const {
    const size_t K = static_cast<size_t>(n_classes);
    size_t total = 0;
    if (!checked_mul(leaves.size(), K, total))
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<double> out(total);
    for (size_t i = 0; i < leaves.size(); ++i) {
        const std::vector<double>& shares = nodes[static_cast<size_t>(leaves[i])].distribution;
        std::copy(shares.begin(), shares.end(), out.begin() + static_cast<ptrdiff_t>(i * K));
    }
    return out;
}

std::vector<double> DecisionTreeClassification::predict(const std::vector<double>& X, size_t n,
                                                        size_t m) {
    check_predict_input(X, n, m, "predict");
    return classes_of(leaves(MatrixView::column_major(X.data(), n, m), "predict"));
}

std::vector<double> DecisionTreeClassification::predict_proba(const std::vector<double>& X,
                                                              size_t n, size_t m) {
    check_predict_input(X, n, m, "predict_proba");
    return shares_of(leaves(MatrixView::column_major(X.data(), n, m), "predict_proba"));
}

std::vector<double> DecisionTreeClassification::predict_in_place(const MatrixView& X) const {
    return classes_of(leaves(X, "predict_in_place"));
}

std::vector<double> DecisionTreeClassification::predict_proba_in_place(
    const MatrixView& X) const {
    return shares_of(leaves(X, "predict_proba_in_place"));
}

std::vector<int> DecisionTreeClassification::apply(const double* X, size_t n, size_t m) const {
    tree_checks::check_prediction_shape(is_fitted(), "tree", n_features, m, "apply");
    return leaves(MatrixView::column_major(X, n, m), "apply");
}

std::vector<int> DecisionTreeClassification::apply_in_place(const MatrixView& X) const {
    return leaves(X, "apply_in_place");
}

std::vector<double> DecisionTreeClassification::node_values() const {
    const size_t K = static_cast<size_t>(n_classes);
    std::vector<double> out(nodes.size() * K, 0.0);
    // Children come after their parent, so a backward pass sees them first.
    for (size_t i = nodes.size(); i-- > 0;) {
        const TreeNode& node = nodes[i];
        double* value = out.data() + i * K;
        if (node.is_leaf) {
            std::copy_n(node.distribution.begin(), std::min(K, node.distribution.size()), value);
            continue;
        }
        if (!(node.weight > 0)) continue;
        const size_t l = static_cast<size_t>(node.left), r = static_cast<size_t>(node.right);
        const double wl = nodes[l].weight / node.weight, wr = nodes[r].weight / node.weight;
        for (size_t c = 0; c < K; ++c)
            value[c] = wl * out[l * K + c] + wr * out[r * K + c];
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
