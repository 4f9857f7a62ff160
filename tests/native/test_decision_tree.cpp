#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages.hpp"
#include "tree/decision_tree_classification.hpp"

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
TEST(DecisionTree, DeepChainNeedsNoRecursion) {
    const int depth = 200000;
    DecisionTreeClassification tree = unlimited(depth, 2, 0);
    tree.fit(Vec{0, 0}, Vec{0, 1}, 2, 1);
    const auto& nodes = tree.get_nodes();
    ASSERT_EQ(nodes.size(), 2u * depth + 1);
    // Pre-order: each left child directly follows its parent.
    EXPECT_EQ(nodes[0].left, 1);
    EXPECT_EQ(nodes[0].right, 2 * depth);
    EXPECT_TRUE(nodes[2 * depth - 1].is_leaf);
    EXPECT_EQ(tree.predict(Vec{0}, 1, 1), (Vec{0}));
    EXPECT_EQ(tree.feature_importances(), (Vec{0}));
}

class EmptyNodes : public ::testing::TestWithParam<Criterion> {};

// With both sample limits at 0 an empty child is searched too; it must become
// a leaf with impurity 0 and K zero shares instead of NaN, and never split.
TEST_P(EmptyNodes, AreZeroLeaves) {
    DecisionTreeClassification tree = unlimited(3, 0, 0, GetParam());
    tree.fit(Vec{0, 0}, Vec{0, 1}, 2, 1);
    const auto& nodes = tree.get_nodes();
    ASSERT_EQ(nodes.size(), 7u);
    int empty = 0;
    for (const auto& node : nodes) {
        if (node.n_samples != 0) continue;
        ++empty;
        EXPECT_TRUE(node.is_leaf);
        EXPECT_EQ(node.impurity, 0.0);
        EXPECT_EQ(node.distribution, (Vec{0, 0}));
    }
    EXPECT_EQ(empty, 3);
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
