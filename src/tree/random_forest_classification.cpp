#include "tree/random_forest_classification.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/progress.hpp"
#include "core/sizes.hpp"
#include "tree/input_checks.hpp"

namespace kestrix {

namespace {

uint32_t initial_seed(int random_seed) {
    if (random_seed != -1) return static_cast<uint32_t>(random_seed);
    std::random_device device("default");
    return device();
}

// Runs body(t) for every tree index in parallel, one task per tree.
template <class Body>
void for_each_tree(size_t count, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t t = r.begin(); t != r.end(); ++t) body(t);
                      });
}

}  // namespace

RandomForestClassification::RandomForestClassification(
    int n_trees, int max_depth, int min_samples_leaf, int min_samples_split,
    double min_impurity_decrease, int max_leaf_nodes_, int max_bins, Criterion tree_mode,
    SplitAlgorithm tree_split_mode, int max_features, int n_jobs, int random_seed,
    bool seed_features, bool stop_when_pure, double min_weight_leaf, bool midpoint_thresholds,
    bool skip_constant_features, bool whole_bin_splits, bool shuffle_features)
    : n_trees(n_trees),
      max_depth(max_depth),
      min_samples_leaf(min_samples_leaf),
      min_samples_split(min_samples_split),
      min_impurity_decrease(min_impurity_decrease),
      max_leaf_nodes_(max_leaf_nodes_),
      max_bins(max_bins),
      max_features(max_features),
      tree_mode(tree_mode),
      tree_split_mode(tree_split_mode),
      n_jobs(n_jobs),
      random_seed(random_seed),
      generator(initial_seed(random_seed)),
      seed_features(seed_features),
      stop_when_pure(stop_when_pure),
      min_weight_leaf(min_weight_leaf),
      midpoint_thresholds(midpoint_thresholds),
      skip_constant_features(skip_constant_features),
      whole_bin_splits(whole_bin_splits),
      shuffle_features(shuffle_features) {}

void RandomForestClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     size_t n, size_t m) {
    n_features = m;
    trees.clear();
    initialized = false;
    if (n_trees < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    tree_checks::check_training_data(X, y, n, m);
    train(MatrixView::column_major(X.data(), n, m), y.data(), nullptr);
}

void RandomForestClassification::fit_weighted(const double* X, const double* y,
                                              const double* sample_weight, size_t n, size_t m) {
    n_features = m;
    trees.clear();
    initialized = false;
    if (n_trees < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    tree_checks::check_training_shape(n, m);
    train(MatrixView::column_major(X, n, m), y, sample_weight);
}

void RandomForestClassification::fit_in_place(const MatrixView& X, const double* y,
                                              const double* sample_weight) {
    n_features = X.cols();
    trees.clear();
    initialized = false;
    if (n_trees < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    tree_checks::check_training_shape(X.rows(), X.cols());
    train(X, y, sample_weight);
}

std::vector<int> RandomForestClassification::draw_bootstraps(std::mt19937& gen, size_t n,
                                                             std::vector<int64_t>* seeds) const {
    // One buffer, so an impossible size fails at once.
    const size_t count = static_cast<size_t>(std::max(n_trees, 0));
    size_t total = 0;
    if (!checked_mul(count, n, total))
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<int> samples(total);
    for (int& s : samples) s = static_cast<int>(bootstrap_index(gen, n));
    if (seeds) {
        seeds->resize(count);
        for (int64_t& seed : *seeds) seed = static_cast<int64_t>(gen());
    }
    return samples;
}

void RandomForestClassification::train(const MatrixView& X, const double* y,
                                       const double* sample_weight) {
    const size_t n = X.rows();
    // Every draw happens here, on the calling thread and in tree order, so a
    // fixed seed fixes every bootstrap sample.
    fit_generator = generator;
    flat_ready = false;
    flat.clear();
    std::vector<int64_t> seeds;
    const std::vector<int> samples =
        draw_bootstraps(generator, n, seed_features ? &seeds : nullptr);
    trees.resize(static_cast<size_t>(n_trees));
    initialized = true;

    // Each tree's split search nests its own parallel reduction only while
    // there are fewer trees than threads; otherwise the loop over trees keeps
    // every thread busy and nesting only adds scheduling overhead.
    const bool serial_search =
        trees.size() >= static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    // Progress goes out from the calling thread only, as it finishes trees.
    std::atomic<size_t> built{0};
    auto report_built = [&](size_t count) {
        if (progress_wanted())
            report_progress("Built " + std::to_string(count) + " of " +
                            std::to_string(trees.size()) + " trees");
    };
    try {
        for_each_tree(trees.size(), [&](size_t t) {
            trees[t] = std::make_unique<DecisionTreeClassification>(
                max_depth, min_samples_split, max_bins, tree_mode, tree_split_mode,
                min_samples_leaf, max_leaf_nodes_, min_impurity_decrease, max_features,
                seed_features ? seeds[t] : -1, stop_when_pure, min_weight_leaf,
                midpoint_thresholds, skip_constant_features, whole_bin_splits, shuffle_features);
            trees[t]->set_serial_split_search(serial_search);
            // The tree reads its bootstrap rows of X in place: the tree grown
            // on the rows copied in sample order is the same tree.
            const int* sample = samples.data() + t * n;
            trees[t]->fit_samples(X, y, sample_weight, std::vector<int>(sample, sample + n));
            const size_t count = ++built;
            if (count < trees.size()) report_built(count);
        });
        report_built(trees.size());
    } catch (...) {
        // Slots whose task never ran are empty; leave nothing to walk.
        trees.clear();
        initialized = false;
        throw;
    }
}

void RandomForestClassification::check_predict_input(const std::vector<double>& X, size_t n,
                                                     size_t m, const char* method) const {
    tree_checks::check_prediction_input(initialized, "forest", n_features, X, n, m, method);
}

std::vector<double> RandomForestClassification::predict(const std::vector<double>& X, size_t n,
                                                        size_t m) {
    check_predict_input(X, n, m, "predict");
    return vote(MatrixView::column_major(X.data(), n, m));
}

std::vector<double> RandomForestClassification::predict_in_place(const MatrixView& X) const {
    tree_checks::check_prediction_shape(initialized, "forest", n_features, X.cols(),
                                        "predict_in_place");
    return vote(X);
}

std::vector<double> RandomForestClassification::vote(const MatrixView& X) const {
    const size_t n = X.rows();
    std::vector<std::vector<double>> preds(trees.size());
    for_each_tree(trees.size(), [&](size_t t) { preds[t] = trees[t]->predict_in_place(X); });

    std::vector<double> out(n, 0.0);
    std::unordered_map<int, int> votes;
    for (size_t i = 0; i < n; ++i) {
        votes.clear();
        for (const std::vector<double>& p : preds) ++votes[static_cast<int>(p[i])];
        // Ties go to whichever label the map yields first.
        int best_label = 0, best_count = 0;
        for (const auto& [label, count] : votes) {
            if (count > best_count) {
                best_label = label;
                best_count = count;
            }
        }
        out[i] = best_label;
    }
    return out;
}

std::vector<double> RandomForestClassification::predict_proba(const std::vector<double>& X,
                                                              size_t n, size_t m) {
    check_predict_input(X, n, m, "predict_proba");
    // A bootstrap that misses the top label gives its tree fewer classes: the
    // forest keeps every class and pads such trees with zero shares.
    return mean_shares(MatrixView::column_major(X.data(), n, m), "predict_proba");
}

size_t RandomForestClassification::class_count() const {
    size_t K = 1;
    for (const auto& tree : trees) K = std::max(K, static_cast<size_t>(tree->get_n_classes()));
    return K;
}

namespace {

// Runs body(begin, end) over blocks of samples in parallel. Within a block
// the callers walk one tree for every sample before the next tree, so that
// a tree's upper nodes stay in cache; each sample still sums in tree order.
template <class Body>
void for_each_block(size_t n, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 512),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

// body(rows, stride) on rows begin..end of X as doubles or floats, row i's
// feature f at rows[(i - begin) * stride + f]: row-major X where it lies,
// column-major X copied row by row into scratch, so that a walk reads one
// sample's features from one place.
template <class Body>
void with_rows(const MatrixView& X, size_t begin, size_t end, std::vector<double>& scratch,
               const Body& body) {
    if (X.row_major()) {
        X.visit([&](const auto* data) { body(data + begin * X.row_stride(), X.row_stride()); });
        return;
    }
    const size_t m = X.cols();
    scratch.resize((end - begin) * m);
    if (!scratch.empty()) pack_rows_row_major(X, begin, end - begin, scratch.data(), m);
    body(static_cast<const double*>(scratch.data()), m);
}

}  // namespace

// The node after at for a sample whose feature value is v: the left child is
// always the next node (pre-order), the right one is stored. Taken as
// arithmetic rather than a branch, since which way a sample goes is
// unpredictable. NaN compares false and goes right; a leaf's threshold is
// NaN and its right link is itself.
inline int32_t next_node(int32_t at, double v, const RandomForestClassification::FlatNode& node) {
    const int32_t right = static_cast<int32_t>(!(v <= node.threshold));
    return at + 1 + right * (node.right - at - 1);
}

// The leaves that rows 0..count-1 of rows (m features each) reach. The
// walks advance in lanes of several samples, so that their node loads
// overlap instead of each waiting for the last; a lane that has arrived
// just stays at its leaf.
template <class T>
void RandomForestClassification::reach_leaves(const FlatTree& tree, const T* rows, size_t stride,
                                              size_t m, size_t count, int32_t* leaves) {
    // A lone leaf, the only tree there is without features: every row ends
    // at the root, and the lanes below would read a feature the rows lack.
    if (tree.nodes.size() <= 1 || m == 0) {
        std::fill(leaves, leaves + count, 0);
        return;
    }
    constexpr size_t kLanes = 8;
    const FlatNode* nodes = tree.nodes.data();
    size_t first = 0;
    for (; first + kLanes <= count; first += kLanes) {
        int32_t at[kLanes] = {};
        const T* x = rows + first * stride;
        for (bool moving = true; moving;) {
            moving = false;
            for (size_t j = 0; j < kLanes; ++j) {
                const FlatNode& node = nodes[at[j]];
                const int32_t next = next_node(
                    at[j], static_cast<double>(x[j * stride + static_cast<size_t>(node.feature)]),
                    node);
                moving |= next != at[j];
                at[j] = next;
            }
        }
        std::copy(at, at + kLanes, leaves + first);
    }
    for (; first < count; ++first) {
        const T* x = rows + first * stride;
        int32_t at = 0;
        for (;;) {
            const FlatNode& node = nodes[at];
            const int32_t next =
                next_node(at, static_cast<double>(x[static_cast<size_t>(node.feature)]), node);
            if (next == at) break;
            at = next;
        }
        leaves[first] = at;
    }
}

const std::vector<RandomForestClassification::FlatTree>& RandomForestClassification::flat_trees()
    const {
    if (flat_ready) return flat;
    flat.assign(trees.size(), FlatTree{});
    for (size_t t = 0; t < trees.size(); ++t) {
        const std::vector<TreeNode>& nodes = trees[t]->get_nodes();
        FlatTree& out = flat[t];
        out.nodes.reserve(nodes.size());
        out.offset.reserve(nodes.size());
        out.K = trees[t]->get_n_classes();
        // Laid out in pre-order, which is how fit stores the nodes; an
        // unpickled tree is renumbered if it is stored otherwise. Each stack
        // entry is a node to place and the flat node whose right link waits
        // for it (-1 for none).
        std::vector<std::pair<int32_t, int32_t>> stack{{0, -1}};
        while (!stack.empty()) {
            const auto [index, parent] = stack.back();
            stack.pop_back();
            const int32_t self = static_cast<int32_t>(out.nodes.size());
            if (parent >= 0) out.nodes[static_cast<size_t>(parent)].right = self;
            const TreeNode& node = nodes[static_cast<size_t>(index)];
            if (node.is_leaf) {
                out.nodes.push_back({std::numeric_limits<double>::quiet_NaN(), 0, self});
                out.offset.push_back(static_cast<int32_t>(out.values.size()));
                out.values.insert(out.values.end(), node.distribution.begin(),
                                  node.distribution.end());
                continue;
            }
            out.nodes.push_back({node.threshold, node.feature, -1});
            out.offset.push_back(-1);
            stack.push_back({node.right, self});
            stack.push_back({node.left, -1});
        }
    }
    flat_ready = true;
    return flat;
}

std::vector<double> RandomForestClassification::predict_proba_rows(const double* X, size_t n,
                                                                   size_t m) const {
    return mean_shares(MatrixView::column_major(X, n, m), "predict_proba");
}

std::vector<double> RandomForestClassification::predict_proba_in_place(
    const MatrixView& X) const {
    return mean_shares(X, "predict_proba_in_place");
}

std::vector<double> RandomForestClassification::mean_shares(const MatrixView& X,
                                                            const char* method) const {
    tree_checks::check_prediction_shape(initialized, "forest", n_features, X.cols(), method);
    const size_t n = X.rows(), m = X.cols();
    const size_t K = class_count();
    size_t total = 0;
    if (!checked_mul(n, K, total))
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<double> out(total, 0.0);
    if (trees.empty()) return out;
    const double inv = 1.0 / static_cast<double>(trees.size());
    const std::vector<FlatTree>& layout = flat_trees();
    for_each_block(n, [&](size_t begin, size_t end) {
        std::vector<double> scratch;
        std::vector<int32_t> leaves(end - begin);
        with_rows(X, begin, end, scratch, [&](const auto* rows, size_t stride) {
            for (const FlatTree& tree : layout) {
                reach_leaves(tree, rows, stride, m, end - begin, leaves.data());
                for (size_t i = begin; i < end; ++i)
                    add_leaf(tree, leaves[i - begin], out.data() + i * K);
            }
        });
        for (size_t i = begin * K; i < end * K; ++i) out[i] *= inv;
    });
    return out;
}

std::pair<std::vector<double>, std::vector<double>> RandomForestClassification::out_of_bag(
    const double* X, size_t n, size_t m) const {
    tree_checks::check_prediction_shape(initialized, "forest", n_features, m, "out_of_bag");
    return out_of_bag_in_place(MatrixView::column_major(X, n, m));
}

std::pair<std::vector<double>, std::vector<double>>
RandomForestClassification::out_of_bag_in_place(const MatrixView& X) const {
    tree_checks::check_prediction_shape(initialized, "forest", n_features, X.cols(),
                                        "out_of_bag_in_place");
    const size_t n = X.rows(), m = X.cols();
    std::mt19937 replay = fit_generator;
    const std::vector<int> samples = draw_bootstraps(replay, n, nullptr);
    const size_t count = trees.size();
    std::vector<uint8_t> in_bag(count * n, 0);
    for (size_t t = 0; t < count; ++t)
        for (size_t j = 0; j < n; ++j) in_bag[t * n + static_cast<size_t>(samples[t * n + j])] = 1;
    const size_t K = class_count();
    std::vector<double> sums(n * K, 0.0), counts(n, 0.0);
    const std::vector<FlatTree>& layout = flat_trees();
    for_each_block(n, [&](size_t begin, size_t end) {
        std::vector<double> scratch;
        std::vector<int32_t> leaves(end - begin);
        with_rows(X, begin, end, scratch, [&](const auto* rows, size_t stride) {
            for (size_t t = 0; t < count; ++t) {
                reach_leaves(layout[t], rows, stride, m, end - begin, leaves.data());
                for (size_t i = begin; i < end; ++i) {
                    if (in_bag[t * n + i]) continue;
                    add_leaf(layout[t], leaves[i - begin], sums.data() + i * K);
                    counts[i] += 1.0;
                }
            }
        });
    });
    return {std::move(sums), std::move(counts)};
}

std::vector<double> RandomForestClassification::feature_importances() const {
    if (!initialized)
        throw std::invalid_argument(
            "feature_importances: the forest is not fitted; call fit first");
    std::vector<double> out(n_features, 0.0);
    if (trees.empty()) return out;
    for (const auto& tree : trees) {
        const std::vector<double> importances = tree->feature_importances();
        for (size_t f = 0; f < out.size(); ++f) out[f] += importances[f];
    }
    const double inv = 1.0 / static_cast<double>(trees.size());
    for (double& v : out) v *= inv;
    return out;
}

}  // namespace kestrix
