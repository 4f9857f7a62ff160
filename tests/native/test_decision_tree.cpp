#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages.hpp"
#include "tree/decision_tree_classification.hpp"

namespace decision_tree_tests {

using kestrix::Criterion;
using kestrix::DecisionTreeClassification;
using kestrix::SplitAlgorithm;
using Vec = std::vector<double>;

namespace {

// A tree with every growth limit out of the way except those given.
DecisionTreeClassification unlimited(int max_depth, int min_samples_split, int min_samples_leaf,
                                     Criterion criterion = Criterion::Gini) {
    return DecisionTreeClassification(max_depth, min_samples_split, 4, criterion,
                                      SplitAlgorithm::Standard, min_samples_leaf, INT_MAX, 0.0,
                                      5);
}

// Two features; feature 1 separates classes 0 and 2 at 5, feature 0 is noise.
const Vec kX{1, 3, 2, 1, 3, 2, 0, 1, 2, 7, 8, 9};
const Vec kY{0, 0, 0, 2, 2, 2};

TEST(DecisionTree, SeparatesAndReportsThreeShares) {
    DecisionTreeClassification tree(3, 2, 8);
    tree.fit(kX, kY, 6, 2);
    ASSERT_EQ(tree.get_n_classes(), 3);
    EXPECT_EQ(tree.predict(Vec{5, 5, 0, 9}, 2, 2), (Vec{0, 2}));
    // Sample-major: sample 0's three shares, then sample 1's; class 1 never occurs.
    EXPECT_EQ(tree.predict_proba(Vec{5, 5, 0, 9}, 2, 2), (Vec{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(tree.feature_importances(), (Vec{0, 1}));
    // Extra columns are never read.
    EXPECT_EQ(tree.predict(Vec{5, 9, 0}, 1, 3), (Vec{2}));
}

TEST(DecisionTree, DepthZeroPredictsLowestMajorityClass) {
    DecisionTreeClassification tree(0, 2, 8);
    tree.fit(kX, kY, 6, 2);
    EXPECT_EQ(tree.get_nodes().size(), 1u);
    EXPECT_EQ(tree.predict(Vec{0, 9}, 1, 2), (Vec{0}));
    EXPECT_EQ(tree.predict_proba(Vec{0, 9}, 1, 2), (Vec{0.5, 0, 0.5}));
    EXPECT_EQ(tree.feature_importances(), (Vec{0, 0}));
}

TEST(DecisionTree, UnfittedAndShortInputsAreRejected) {
    DecisionTreeClassification tree(3, 2, 8);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tree.predict(Vec{1, 2}, 1, 2); }),
              "predict: the tree is not fitted; call fit first");
    EXPECT_THROW(tree.predict_proba(Vec{1, 2}, 1, 2), std::invalid_argument);
    EXPECT_THROW(tree.feature_importances(), std::invalid_argument);
    tree.fit(kX, kY, 6, 2);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tree.predict(Vec{1, 2}, 2, 1); }),
              "predict: X has 1 features but the tree was fitted on 2");
    EXPECT_THROW(tree.predict(Vec{1, 2, 3}, 2, 2), std::invalid_argument);
    EXPECT_THROW(tree.predict_proba(Vec{1}, SIZE_MAX, 2), std::invalid_argument);
}

TEST(DecisionTree, BadTrainingDataIsRejectedAndLeavesNoTree) {
    DecisionTreeClassification tree(3, 2, 8);
    tree.fit(kX, kY, 6, 2);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tree.fit(Vec{}, Vec{}, 0, 2); }),
              "fit: X has no rows; a tree needs at least one sample");
    EXPECT_FALSE(tree.is_fitted());
    EXPECT_THROW(tree.fit(Vec{1, 2}, Vec{0}, 2, 1), std::invalid_argument);   // short y
    EXPECT_THROW(tree.fit(Vec{1, 2}, Vec{0, 1}, 2, 2), std::invalid_argument);  // short X
    // Label 2147483647 would need 2^31 classes.
    EXPECT_THROW(tree.fit(Vec{1, 2}, Vec{0, 2147483647.0}, 2, 1), std::invalid_argument);
}

TEST(DecisionTree, NanAndHugeLabelsBelongToNoClass) {
    DecisionTreeClassification tree(0, 2, 8);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    tree.fit(Vec{1, 2, 3, 4}, Vec{nan, 1e10, -3e9, 1}, 4, 1);
    EXPECT_EQ(tree.get_n_classes(), 2);
    EXPECT_EQ(tree.predict_proba(Vec{0}, 1, 1), (Vec{0, 0.25}));
}

// A fit that throws after the root was made must not leave that root behind:
// it is neither a leaf nor has children, and predict would loop on it.
TEST(DecisionTree, FailedFitLeavesTreeUnfitted) {
    DecisionTreeClassification bad_criterion(3, 2, 8, static_cast<Criterion>(5));
    EXPECT_EQ(message_of<std::runtime_error>([&] { bad_criterion.fit(kX, kY, 6, 2); }),
              "Unknown criterion");
    EXPECT_FALSE(bad_criterion.is_fitted());
    EXPECT_THROW(bad_criterion.predict(Vec{0, 0}, 1, 2), std::invalid_argument);

    DecisionTreeClassification negative_bins(3, 2, -1);
    EXPECT_THROW(negative_bins.fit(kX, kY, 6, 2), std::length_error);
    EXPECT_FALSE(negative_bins.is_fitted());
}

// min_samples_leaf = 0 accepts a constant feature's split with an empty right
// side, so the left child repeats its parent one level deeper up to max_depth.
// Far deeper than a recursive builder's stack allows.
// Samples at 2^i: four equal-width bins over a node's range leave only its
// largest sample in the top bin, so every split peels one or two samples off
// and the tree is a chain hundreds of levels deep.
Vec geometric_chain(size_t n) {
    Vec X(n);
    for (size_t i = 0; i < n; ++i) X[i] = std::ldexp(1.0, static_cast<int>(i));
    return X;
}

Vec alternating_labels(size_t n) {
    Vec y(n);
    for (size_t i = 0; i < n; ++i) y[i] = static_cast<double>(i % 2);
    return y;
}

TEST(DecisionTree, DeepChainNeedsNoRecursion) {
    const size_t n = 1000;
    DecisionTreeClassification tree = unlimited(INT_MAX, 2, 0);
    tree.fit(geometric_chain(n), alternating_labels(n), n, 1);
    const auto& nodes = tree.get_nodes();
    EXPECT_GT(nodes.size(), n);
    // Pre-order: each left child directly follows its parent.
    EXPECT_EQ(nodes[0].left, 1);
    EXPECT_EQ(tree.predict(geometric_chain(n), n, 1), alternating_labels(n));
}

class EmptyNodes : public ::testing::TestWithParam<Criterion> {};

// With both sample limits at 0 a split could leave a side empty, and that
// side's sibling would repeat its parent at every level: no split may, so
// samples that cannot be told apart make one leaf.
TEST_P(EmptyNodes, AreNeverMade) {
    DecisionTreeClassification tree = unlimited(INT_MAX, 0, 0, GetParam());
    tree.fit(Vec{0, 0}, Vec{0, 1}, 2, 1);
    const auto& nodes = tree.get_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(nodes[0].is_leaf);
    EXPECT_EQ(nodes[0].distribution, (Vec{0.5, 0.5}));
    for (const double v : tree.feature_importances()) EXPECT_FALSE(std::isnan(v));
}

INSTANTIATE_TEST_SUITE_P(Criteria, EmptyNodes,
                         ::testing::Values(Criterion::Entropy, Criterion::Gini,
                                           Criterion::Logloss));

TEST(DecisionTree, ImportancesSumToOne) {
    // Feature 0 splits 0|1 at the root, feature 1 splits 1|2 below it.
    const Vec X{0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
    const Vec y{0, 0, 1, 1, 2, 2};
    DecisionTreeClassification tree(4, 2, 2);
    tree.fit(X, y, 6, 2);
    const Vec importances = tree.feature_importances();
    EXPECT_NEAR(importances[0] + importances[1], 1.0, 1e-12);
    EXPECT_GT(importances[0], 0.0);
    EXPECT_GT(importances[1], 0.0);
    EXPECT_EQ(tree.predict(X, 6, 2), y);
}

}  // namespace

namespace {

// n samples, m features, column-major, three noisy classes.
struct Noisy {
    size_t n, m;
    Vec X, y;
    Noisy(size_t n, size_t m, unsigned seed) : n(n), m(m), X(n * m), y(n) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal;
        for (double& v : X) v = normal(gen);
        for (size_t i = 0; i < n; ++i)
            y[i] = static_cast<double>((X[i] + X[i + n] + 0.7 * normal(gen) > 0) +
                                       (X[i + 2 * n] > 1.0));
    }
};

// Every field of every node, so that two trees compare whole.
bool same_nodes(const DecisionTreeClassification& a, const DecisionTreeClassification& b) {
    const auto& p = a.get_nodes();
    const auto& q = b.get_nodes();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i].feature != q[i].feature || p[i].threshold != q[i].threshold ||
            p[i].left != q[i].left || p[i].right != q[i].right || p[i].is_leaf != q[i].is_leaf ||
            p[i].distribution != q[i].distribution || p[i].n_samples != q[i].n_samples ||
            p[i].impurity != q[i].impurity)
            return false;
    return true;
}

DecisionTreeClassification grown(int max_features, int64_t seed, bool stop_when_pure = false) {
    return DecisionTreeClassification(INT_MAX, 2, 32, Criterion::Gini, SplitAlgorithm::Standard,
                                      1, INT_MAX, 0.0, max_features, seed, stop_when_pure);
}

}  // namespace

TEST(DecisionTree, SeedRepeatsFeatureSamplingAndWeightsOfOneChangeNothing) {
    const Noisy d(400, 8, 1);
    DecisionTreeClassification a = grown(3, 42), b = grown(3, 42), c = grown(3, 43);
    a.fit(d.X, d.y, d.n, d.m);
    b.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
    c.fit(d.X, d.y, d.n, d.m);
    EXPECT_TRUE(same_nodes(a, b));
    EXPECT_FALSE(same_nodes(a, c));
    const Vec ones(d.n, 1.0);
    b.fit_weighted(d.X.data(), d.y.data(), ones.data(), d.n, d.m);
    EXPECT_TRUE(same_nodes(a, b));
}

TEST(DecisionTree, StoppingAtPureNodesKeepsEveryPrediction) {
    const Noisy d(500, 4, 2);
    DecisionTreeClassification full = grown(0, -1), pure = grown(0, -1, true);
    full.fit(d.X, d.y, d.n, d.m);
    pure.fit(d.X, d.y, d.n, d.m);
    EXPECT_LT(pure.get_nodes().size(), full.get_nodes().size());
    const Noisy test(300, 4, 3);
    EXPECT_EQ(pure.predict_proba(test.X, test.n, test.m),
              full.predict_proba(test.X, test.n, test.m));
    for (const kestrix::TreeNode& node : pure.get_nodes())
        if (!node.is_leaf) {
            EXPECT_GT(node.impurity, 0.0);
        }
}

TEST(DecisionTree, IntegerWeightsActLikeRepeatedSamples) {
    const Noisy d(200, 3, 4);
    Vec weights(d.n), Xr, yr;
    for (size_t i = 0; i < d.n; ++i) weights[i] = 1.0 + static_cast<double>(i % 3);
    for (size_t f = 0; f < d.m; ++f)
        for (size_t i = 0; i < d.n; ++i)
            for (int r = 0; r < static_cast<int>(weights[i]); ++r) Xr.push_back(d.X[i + f * d.n]);
    for (size_t i = 0; i < d.n; ++i)
        for (int r = 0; r < static_cast<int>(weights[i]); ++r) yr.push_back(d.y[i]);
    DecisionTreeClassification w = grown(0, -1, true), r = grown(0, -1, true);
    w.fit_weighted(d.X.data(), d.y.data(), weights.data(), d.n, d.m);
    r.fit(Xr, yr, yr.size(), d.m);
    EXPECT_EQ(w.predict_proba(d.X, d.n, d.m), r.predict_proba(d.X, d.n, d.m));
    // The node weights are the repeated counts.
    EXPECT_EQ(w.get_nodes()[0].weight, static_cast<double>(yr.size()));
}

TEST(DecisionTree, NodeValuesAreTheSharesOfTheNodesSamples) {
    const Noisy d(300, 3, 5);
    DecisionTreeClassification t(3, 2, 16, Criterion::Gini, SplitAlgorithm::Standard, 1, INT_MAX,
                                 0.0, 0);
    t.fit(d.X, d.y, d.n, d.m);
    const std::vector<double> values = t.node_values();
    const size_t K = static_cast<size_t>(t.get_n_classes());
    // The root holds every sample.
    for (size_t c = 0; c < K; ++c) {
        const double share =
            static_cast<double>(std::count(d.y.begin(), d.y.end(), static_cast<double>(c))) /
            static_cast<double>(d.n);
        EXPECT_NEAR(values[c], share, 1e-12);
    }
    // apply reaches the leaf whose shares predict_proba reports.
    const std::vector<int> leaves = t.apply(d.X.data(), d.n, d.m);
    const Vec proba = t.predict_proba(d.X, d.n, d.m);
    for (size_t i = 0; i < d.n; ++i)
        for (size_t c = 0; c < K; ++c)
            EXPECT_EQ(values[static_cast<size_t>(leaves[i]) * K + c], proba[i * K + c]);
}

TEST(DecisionTree, MinWeightLeafRejectsLightSides) {
    const Noisy d(300, 3, 6);
    Vec weights(d.n, 1.0);
    for (size_t i = 0; i < d.n; ++i)
        if (d.y[i] == 0.0) weights[i] = 100.0;
    DecisionTreeClassification t(INT_MAX, 2, 32, Criterion::Gini, SplitAlgorithm::Standard, 1,
                                 INT_MAX, 0.0, 0, -1, true, 500.0);
    t.fit_weighted(d.X.data(), d.y.data(), weights.data(), d.n, d.m);
    for (const kestrix::TreeNode& node : t.get_nodes())
        if (node.is_leaf) {
            EXPECT_GE(node.weight, 500.0);
        }
}

TEST(DecisionTree, MidpointThresholdsKeepTheSidesAndHalveTheGap) {
    const Noisy d(400, 4, 7);
    Vec X = d.X;
    for (size_t i = 0; i < d.n; i += 9) X[i] = std::numeric_limits<double>::quiet_NaN();
    DecisionTreeClassification centre(INT_MAX, 2, 16, Criterion::Gini, SplitAlgorithm::Standard,
                                      1, INT_MAX, 0.0, 0, -1, true, 0.0, false);
    DecisionTreeClassification mid(INT_MAX, 2, 16, Criterion::Gini, SplitAlgorithm::Standard, 1,
                                   INT_MAX, 0.0, 0, -1, true, 0.0, true);
    centre.fit(X, d.y, d.n, d.m);
    mid.fit(X, d.y, d.n, d.m);
    // The same nodes, samples and shares: only the thresholds move.
    ASSERT_EQ(centre.get_nodes().size(), mid.get_nodes().size());
    for (size_t i = 0; i < mid.get_nodes().size(); ++i)
        EXPECT_EQ(centre.get_nodes()[i].n_samples, mid.get_nodes()[i].n_samples);
    EXPECT_EQ(mid.apply(X.data(), d.n, d.m), centre.apply(X.data(), d.n, d.m));
    // Each threshold lies halfway between the nearest training values at the root.
    const kestrix::TreeNode& root = mid.get_nodes()[0];
    const double* column = X.data() + static_cast<size_t>(root.feature) * d.n;
    double below = -INFINITY, above = INFINITY;
    for (size_t i = 0; i < d.n; ++i) {
        if (column[i] <= root.threshold) below = std::max(below, column[i]);
        if (column[i] > root.threshold) above = std::min(above, column[i]);
    }
    EXPECT_DOUBLE_EQ(root.threshold, below / 2 + above / 2);
    // Halfway, overflow-free, and never onto the right value.
    EXPECT_EQ(DecisionTreeClassification::midpoint(Vec{1.0, 3.0}.data(), {0, 1}, 1.5), 2.0);
    EXPECT_EQ(DecisionTreeClassification::midpoint(Vec{-DBL_MAX, DBL_MAX}.data(), {0, 1}, 0.0),
              0.0);
    EXPECT_EQ(DecisionTreeClassification::midpoint(Vec{1.0, INFINITY}.data(), {0, 1}, 2.0), 2.0);
    const double next = std::nextafter(1.0, 2.0);
    EXPECT_EQ(DecisionTreeClassification::midpoint(Vec{1.0, next}.data(), {0, 1}, 1.0), 1.0);
}

namespace {

// Splits the root only, trying every feature, with the split options given.
DecisionTreeClassification stump(int bins, bool whole_bins, bool midpoint, bool shuffle = false,
                                 int64_t seed = -1) {
    return DecisionTreeClassification(1, 2, bins, Criterion::Gini, SplitAlgorithm::Standard, 1,
                                      INT_MAX, 0.0, 0, seed, false, 0.0, midpoint, false,
                                      whole_bins, shuffle);
}

double children_impurity(const DecisionTreeClassification& t) {
    const auto& nodes = t.get_nodes();
    const auto& l = nodes[static_cast<size_t>(nodes[0].left)];
    const auto& r = nodes[static_cast<size_t>(nodes[0].right)];
    return (static_cast<double>(l.n_samples) * l.impurity +
            static_cast<double>(r.n_samples) * r.impurity) /
           static_cast<double>(nodes[0].n_samples);
}

}  // namespace

TEST(DecisionTree, WholeBinSplitsSendTheChosenBinLeft) {
    // Four bins of width 0.75: bin 1 = [0.75, 1.5) holds 1.2 and scores 0, but
    // its centre 1.125 sends 1.2 right.
    const Vec X{0, 1.2, 2, 3}, y{0, 0, 1, 1};
    struct Case {
        bool whole_bins, midpoint;
        double threshold;
        size_t left;
    };
    for (const Case c : {Case{false, false, 1.125, 1}, Case{false, true, 0.6, 1},
                         Case{true, false, 1.2, 2}, Case{true, true, 1.6, 2}}) {
        DecisionTreeClassification t = stump(4, c.whole_bins, c.midpoint);
        t.fit(X, y, 4, 1);
        SCOPED_TRACE(::testing::Message() << "whole " << c.whole_bins << " mid " << c.midpoint);
        EXPECT_EQ(t.get_nodes()[0].threshold, c.threshold);
        EXPECT_EQ(t.get_nodes()[1].n_samples, c.left);
        EXPECT_EQ(children_impurity(t) == 0.0, c.whole_bins);
    }
}

TEST(DecisionTree, WholeBinSplitsMakeTheSplitTheSearchScored) {
    const Noisy d(300, 4, 8);
    Vec X = d.X;
    for (size_t i = 0; i < X.size(); i += 7) X[i] = std::numeric_limits<double>::quiet_NaN();
    for (const int bins : {3, 8, 64}) {
        SCOPED_TRACE(bins);
        DecisionTreeClassification whole = stump(bins, true, false),
                                   centre = stump(bins, false, false);
        whole.fit(X, d.y, d.n, d.m);
        centre.fit(X, d.y, d.n, d.m);
        // The lowest impurity the search reports over the features.
        std::vector<int> all(d.n);
        std::iota(all.begin(), all.end(), 0);
        double best = DBL_MAX;
        for (int f = 0; f < static_cast<int>(d.m); ++f) {
            double threshold = 0, impurity = 0;
            std::vector<int> left, right;
            whole.find_best_threshold(X, d.n, d.m, d.y, all, f, 3, threshold, impurity, left,
                                      right);
            best = std::min(best, impurity);
        }
        EXPECT_NEAR(children_impurity(whole), best, 1e-12);
        // The bin centre makes another split than the one scored.
        EXPECT_GT(std::fabs(children_impurity(centre) - best), 1e-6);
        // The threshold is a training value of the chosen feature: the largest on the left.
        const auto& root = whole.get_nodes()[0];
        const double* column = X.data() + static_cast<size_t>(root.feature) * d.n;
        EXPECT_NE(std::find(column, column + d.n, root.threshold), column + d.n);
    }
}

TEST(DecisionTree, ShuffledFeaturesBreakTiesBySeed) {
    // Features 0 and 1 are the same column: every split on one ties with the other.
    const Noisy d(200, 3, 9);
    Vec X = d.X, y(d.n);
    std::copy_n(X.begin(), d.n, X.begin() + static_cast<ptrdiff_t>(d.n));
    for (size_t i = 0; i < d.n; ++i) y[i] = X[i] > 0.2;
    std::vector<int> roots;
    for (int64_t seed = 0; seed < 16; ++seed) {
        DecisionTreeClassification a = stump(32, true, true, true, seed),
                                   b = stump(32, true, true, true, seed);
        a.fit(X, y, d.n, d.m);
        b.fit(X, y, d.n, d.m);
        EXPECT_TRUE(same_nodes(a, b));
        roots.push_back(a.get_nodes()[0].feature);
    }
    EXPECT_NE(std::count(roots.begin(), roots.end(), 0), 0);
    EXPECT_NE(std::count(roots.begin(), roots.end(), 1), 0);
    // In order, the lower index always wins.
    DecisionTreeClassification ordered = stump(32, true, true, false, 0);
    ordered.fit(X, y, d.n, d.m);
    EXPECT_EQ(ordered.get_nodes()[0].feature, 0);
}

TEST(DecisionTree, ZeroWeightsActLikeRemovedSamples) {
    const Noisy d(200, 4, 10);
    Vec weights(d.n, 1.0), Xr, yr;
    for (size_t i = 0; i < d.n; i += 3) weights[i] = 0.0;
    for (size_t f = 0; f < d.m; ++f)
        for (size_t i = 0; i < d.n; ++i)
            if (weights[i] != 0.0) Xr.push_back(d.X[i + f * d.n]);
    for (size_t i = 0; i < d.n; ++i)
        if (weights[i] != 0.0) yr.push_back(d.y[i]);
    for (const bool whole_bins : {false, true}) {
        SCOPED_TRACE(whole_bins);
        DecisionTreeClassification w = stump(16, whole_bins, true), r = stump(16, whole_bins, true);
        w.fit_weighted(d.X.data(), d.y.data(), weights.data(), d.n, d.m);
        r.fit(Xr, yr, yr.size(), d.m);
        // Same thresholds, so the left-out rows are routed alike too.
        EXPECT_EQ(w.predict_proba(d.X, d.n, d.m), r.predict_proba(d.X, d.n, d.m));
        EXPECT_EQ(w.get_nodes()[0].n_samples, yr.size());
    }
}

}  // namespace decision_tree_tests
