// Forests grown on different rows, merged: the merged forest holds their
// trees in order and predicts their tree-weighted mean.
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tree/random_forest_classification.hpp"

namespace forest_merge_tests {

using kestrix::Criterion;
using kestrix::RandomForestClassification;
using kestrix::SplitAlgorithm;
using Vec = std::vector<double>;

namespace {

// Only the tree count and the seed vary, so forests from this helper agree on every other setting.
RandomForestClassification forest(int n_trees, int seed) {
    return RandomForestClassification(n_trees, 5, 1, 2, 0.0, 20, 32, Criterion::Gini,
                                      SplitAlgorithm::Standard, 2, 1, seed);
}

// n samples of 3 features, column-major, labels 0..n_classes-1 from x0 + x1.
struct Data {
    Vec X, y;
    size_t n, m = 3;
    // Inside the constructor n is the parameter, which hides the member, so X can be sized from it
    // although the member n is initialized later.
    Data(size_t n, int n_classes, unsigned seed) : X(n * 3), n(n) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> uniform;
        for (double& v : X) v = uniform(gen);
        // The mean of the first two columns lies in [0, 1), and the factor 0.999 keeps the label
        // below n_classes. With values 0.5 and 0.7 and three classes, 0.6 * 3 * 0.999 = 1.798
        // gives label 1. The third column never affects the label.
        for (size_t i = 0; i < n; ++i)
            y.push_back(std::floor((X[i] + X[i + n]) / 2.0 * n_classes * 0.999));
    }
};

}  // namespace

TEST(ForestMerge, HoldsThePartsTreesInOrder) {
    // The second part lacks the top class, as rows held by one worker may.
    const Data a(150, 3, 1), b(90, 2, 2), test(60, 3, 3);
    RandomForestClassification fa = forest(3, 11), fb = forest(5, 12);
    fa.fit(a.X, a.y, a.n, a.m);
    fb.fit(b.X, b.y, b.n, b.m);
    const auto merged = RandomForestClassification::merge({&fa, &fb}, 3);
    // These two checks are fatal because the loop below indexes eight trees.
    ASSERT_EQ(merged->get_n_trees(), 8);
    ASSERT_EQ(merged->get_trees().size(), 8u);
    for (size_t t = 0; t < 8; ++t) {
        // Merged trees 0 to 2 come from fa and 3 to 7 from fb, so t = 4 is compared with tree 1 of
        // fb.
        auto& part = t < 3 ? *fa.get_trees()[t] : *fb.get_trees()[t - 3];
        EXPECT_EQ(merged->get_trees()[t]->predict_proba(test.X, test.n, test.m),
                  part.predict_proba(test.X, test.n, test.m))
            << t;
        EXPECT_NE(merged->get_trees()[t].get(), &part);  // copies
    }
    EXPECT_EQ(merged->class_count(), 3u);
    const Vec pa = fa.predict_proba(test.X, test.n, test.m);
    const Vec pb = fb.predict_proba(test.X, test.n, test.m);
    const Vec pm = merged->predict_proba(test.X, test.n, test.m);
    for (size_t i = 0; i < test.n; ++i)
        for (size_t k = 0; k < 3; ++k) {
            // pb has two columns per sample while pa and pm have three, hence the different
            // strides. The class fb never saw counts as probability zero.
            const double from_b = k < 2 ? pb[i * 2 + k] : 0.0;
            // The weights are the tree counts: 0.4 from fa and 0.8 from fb give (1.2 + 4.0) / 8 =
            // 0.65.
            EXPECT_NEAR(pm[i * 3 + k], (3.0 * pa[i * 3 + k] + 5.0 * from_b) / 8.0, 1e-12);
        }
    EXPECT_EQ(merged->get_max_depth(), fa.get_max_depth());
}

TEST(ForestMerge, RefusesForestsThatDoNotAgree) {
    const Data a(100, 3, 1), narrow(100, 3, 2);
    RandomForestClassification fa = forest(2, 1), unfitted = forest(2, 2);
    fa.fit(a.X, a.y, a.n, a.m);
    RandomForestClassification fewer_features = forest(2, 3);
    // X is column-major, so its first 2 * n values are exactly the first two features of every
    // sample.
    fewer_features.fit(Vec(narrow.X.begin(), narrow.X.begin() + 2 * narrow.n), narrow.y,
                       narrow.n, 2);
    // Confirms this forest is fitted, so that its refusal below comes from the feature count and
    // not from the reason that applies to unfitted.
    ASSERT_EQ(fewer_features.check_initialize(), 1);
    EXPECT_THROW(RandomForestClassification::merge({}, 3), std::invalid_argument);
    EXPECT_THROW(RandomForestClassification::merge({&fa, &unfitted}, 3), std::invalid_argument);
    EXPECT_THROW(RandomForestClassification::merge({&fa, &fewer_features}, 3),
                 std::invalid_argument);
    // Three classes in a merge declared for two.
    EXPECT_THROW(RandomForestClassification::merge({&fa}, 2), std::invalid_argument);
}

}  // namespace forest_merge_tests
