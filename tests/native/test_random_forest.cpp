/*
 * Checks a random forest from bootstrap drawing to prediction: that a seed fixes the result, and
 * what happens after failed fits, with no trees and on input of the wrong size. The data sets are
 * computed in code, small helpers build forests from a few settings, and a test fits a forest
 * before reading predictions or importances from it. Matrices are column-major, so sample i of
 * feature f sits at i + f * n. Forests or prediction paths that should agree are compared exactly,
 * while sums of class shares get a small tolerance.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "tree/random_forest_classification.hpp"

namespace random_forest_tests {

using kestrix::Criterion;
using kestrix::RandomForestClassification;
using kestrix::SplitAlgorithm;
using Vec = std::vector<double>;

namespace {

RandomForestClassification forest(int n_trees, int seed, int max_bins = 16,
                                  Criterion criterion = Criterion::Gini) {
    return RandomForestClassification(n_trees, 6, 1, 2, 0.0, 10, max_bins, criterion,
                                      SplitAlgorithm::Standard, 5, 1, seed);
}

// 40 samples, 2 features, column-major; class 1 when x0 + x1 > 1.
struct Data {
    Vec X, y;
    size_t n = 40, m = 2;
    Data() {
        X.resize(n * m);
        // 7 and 13 share no factor with 40, so a feature takes 40 distinct values in scrambled
        // order. Sample 1 gives 0.175 + 0.65 = 0.825, class 0; sample 2 gives 0.35 + 1.3 = 1.65,
        // class 1.
        for (size_t i = 0; i < n; ++i) {
            X[i] = static_cast<double>((i * 7) % 40) / 40.0;
            X[i + n] = static_cast<double>((i * 13) % 40) / 20.0;
            y.push_back(X[i] + X[i + n] > 1.0 ? 1.0 : 0.0);
        }
    }
};

// Replays a fixed list of 32-bit outputs.
struct Scripted {
    std::vector<uint32_t> outputs;
    // Counts the draws, so a test can tell an accepted first output from a redrawn one.
    size_t calls = 0;
    uint32_t operator()() { return outputs[calls++]; }
};

TEST(BootstrapIndex, MultiplyAndReject) {
    // n = 3: (2^32 - 3) mod 3 = 1, so only a low half of 0 is redrawn.
    Scripted s{{0x80000000u}};
    EXPECT_EQ(kestrix::bootstrap_index(s, 3), 1u);  // 3 * 2^31 = 1 * 2^32 + 2^31
    Scripted redraw{{0u, 0xFFFFFFFFu}};
    // 3 * 0 has low half 0 and is rejected; 3 * (2^32 - 1) = 2 * 2^32 + (2^32 - 3) is kept, and
    // its high half is 2.
    EXPECT_EQ(kestrix::bootstrap_index(redraw, 3), 2u);
    EXPECT_EQ(redraw.calls, 2u);
    // n = 5: (2^32 - 5) mod 5 = 1; g = 0x33333334 gives low half 4 < 5 but not < 1.
    Scripted kept{{0x33333334u}};
    // 5 * 0x33333334 = 2^32 + 4, so the high half gives 1. The single call shows that a low half
    // below n is not by itself a reason to redraw.
    EXPECT_EQ(kestrix::bootstrap_index(kept, 5), 1u);
    EXPECT_EQ(kept.calls, 1u);
}

TEST(RandomForest, FixedSeedRepeatsWhenEveryFeatureIsTried) {
    const Data d;
    RandomForestClassification a = forest(9, 42), b = forest(9, 42);
    a.fit(d.X, d.y, d.n, d.m);
    b.fit(d.X, d.y, d.n, d.m);
    EXPECT_EQ(a.predict_proba(d.X, d.n, d.m), b.predict_proba(d.X, d.n, d.m));
    EXPECT_EQ(a.predict(d.X, d.n, d.m), b.predict(d.X, d.n, d.m));
    EXPECT_EQ(a.feature_importances(), b.feature_importances());
    size_t correct = 0;
    const Vec p = a.predict(d.X, d.n, d.m);
    for (size_t i = 0; i < d.n; ++i) correct += p[i] == d.y[i];
    EXPECT_GE(correct, 36u);
}

TEST(RandomForest, TreesMissingTheTopLabelArePadded) {
    // Bootstraps of two samples miss label 1 a quarter of the time.
    RandomForestClassification rf = forest(40, 3);
    rf.fit(Vec{0, 1}, Vec{0, 1}, 2, 1);
    int short_trees = 0;
    for (const auto& tree : rf.get_trees()) short_trees += tree->get_n_classes() == 1;
    // Without such a tree the padding would not be exercised, so the test stops here.
    ASSERT_GT(short_trees, 0);
    const Vec p = rf.predict_proba(Vec{0, 1}, 2, 1);
    // Two rows of two classes: p[3] is the share of label 1 for the second sample. A tree that
    // knows one class has no value for that column, so it has to count as 0 there for the rows to
    // keep their shape.
    ASSERT_EQ(p.size(), 4u);
    EXPECT_NEAR(p[0] + p[1], 1.0, 1e-12);
    EXPECT_NEAR(p[2] + p[3], 1.0, 1e-12);
    EXPECT_GT(p[3], 0.0);
}

// Holds a builder rather than a forest, so the forest is made inside the test; the lambdas below
// capture nothing and therefore convert to this plain function pointer.
struct FailingForest {
    const char* name;
    RandomForestClassification (*make)();
};

class FailedFit : public ::testing::TestWithParam<FailingForest> {};

// Whatever a tree throws, the forest keeps no half-filled slots.
TEST_P(FailedFit, LeavesForestUnfitted) {
    const Data d;
    // Construction sits outside the throw check: the bad setting has to be accepted here and fail
    // in fit.
    RandomForestClassification rf = GetParam().make();
    EXPECT_ANY_THROW(rf.fit(d.X, d.y, d.n, d.m));
    EXPECT_EQ(rf.check_initialize(), 0);
    EXPECT_TRUE(rf.get_trees().empty());
    EXPECT_THROW(rf.predict(d.X, d.n, d.m), std::invalid_argument);
    EXPECT_THROW(rf.predict_proba(d.X, d.n, d.m), std::invalid_argument);
    EXPECT_THROW(rf.feature_importances(), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedFit,
    ::testing::Values(
        FailingForest{"negative_max_bins", [] { return forest(6, 1, -1); }},
        FailingForest{"unknown_criterion",
                      [] { return forest(6, 1, 8, static_cast<Criterion>(5)); }},
        FailingForest{"negative_n_trees", [] { return forest(-1, 1); }}),
    [](const ::testing::TestParamInfo<FailingForest>& info) { return info.param.name; });

TEST(RandomForest, NoTreesGiveZeros) {
    const Data d;
    RandomForestClassification rf = forest(0, 1);
    rf.fit(d.X, d.y, d.n, d.m);
    EXPECT_EQ(rf.check_initialize(), 1);
    EXPECT_EQ(rf.predict(d.X, 3, 2), Vec(3, 0.0));
    // With no trees the result has one column per row, hence 3 zeros and not 6. The buffer holds
    // 80 values, more than the 3 * 2 asked for, and is accepted.
    EXPECT_EQ(rf.predict_proba(d.X, 3, 2), Vec(3, 0.0));
    EXPECT_EQ(rf.feature_importances(), Vec(2, 0.0));
}

TEST(RandomForest, ShortInputIsRejected) {
    const Data d;
    RandomForestClassification rf = forest(3, 1);
    rf.fit(d.X, d.y, d.n, d.m);
    EXPECT_THROW(rf.predict_proba(Vec{0.5}, 10000000, 1), std::invalid_argument);
    EXPECT_THROW(rf.predict_proba(Vec{0.5}, SIZE_MAX, 3), std::invalid_argument);
    EXPECT_THROW(rf.predict(Vec{0.5, 0.5}, 2, 1), std::invalid_argument);  // fewer features
}

// Deep trees are grown without recursion, also on the scheduler's worker
// threads, whose stacks are smaller than the main thread's.
TEST(RandomForest, DeepTreesOnWorkerThreads) {
    // Samples at 2^i with alternating labels: every tree is a chain hundreds
    // of levels deep, grown on a worker thread's stack.
    const size_t n = 1000;
    Vec X(n), y(n);
    for (size_t i = 0; i < n; ++i) {
        // 2^999 is still finite in a double, whose range ends just below 2^1024.
        X[i] = std::ldexp(1.0, static_cast<int>(i));
        y[i] = static_cast<double>(i % 2);
    }
    RandomForestClassification rf(4, INT_MAX, 0, 2, 0.0, INT_MAX, 4, Criterion::Gini,
                                  SplitAlgorithm::Standard, 5, 1, 7);
    rf.fit(X, y, n, 1);
    for (const auto& tree : rf.get_trees()) EXPECT_GT(tree->get_nodes().size(), n / 2);
    EXPECT_EQ(rf.predict(Vec{1.0}, 1, 1).size(), 1u);
}

}  // namespace

namespace {

// 300 samples, 6 features, column-major, three noisy classes.
struct Wide {
    // n and m must stay declared before X and y: members are initialised in declaration order, and
    // the constructor sizes both vectors from them.
    size_t n = 300, m = 6;
    Vec X, y;
    Wide() : X(n * m), y(n) {
        std::mt19937 gen(11);
        std::normal_distribution<double> normal;
        for (double& v : X) v = normal(gen);
        // Two comparisons add up to label 0, 1 or 2; the noise term keeps the first one from being
        // settled by the features alone.
        for (size_t i = 0; i < n; ++i)
            y[i] = static_cast<double>((X[i] - X[i + n] + normal(gen) > 0) + (X[i + 2 * n] > 1));
    }
};

// The 12 trees match the 12 bags that the out-of-bag test draws again, so change both together.
RandomForestClassification seeded(int seed) {
    return RandomForestClassification(12, INT_MAX, 1, 2, 0.0, INT_MAX, 32, Criterion::Gini,
                                      SplitAlgorithm::Standard, 2, 1, seed, true, true);
}

Vec fitted_proba(int seed, int threads, const Wide& d) {
    // The arena caps how many threads can work on the fit and the prediction, which both run
    // inside execute.
    tbb::task_arena arena(threads);
    Vec out;
    arena.execute([&] {
        RandomForestClassification rf = seeded(seed);
        rf.fit(d.X, d.y, d.n, d.m);
        out = rf.predict_proba(d.X, d.n, d.m);
    });
    return out;
}

}  // namespace

TEST(RandomForest, SeededFeaturesRepeatWhateverTheThreadCount) {
    const Wide d;
    const Vec one = fitted_proba(5, 1, d);
    EXPECT_EQ(one, fitted_proba(5, 2, d));
    EXPECT_EQ(one, fitted_proba(5, 4, d));
    // Another seed must change the result, or the equalities above would also hold for a forest
    // that ignores its seed.
    EXPECT_NE(one, fitted_proba(6, 2, d));
}

TEST(RandomForest, ArrayProbabilitiesAreTheListOnes) {
    const Wide d;
    RandomForestClassification rf = seeded(3);
    rf.fit(d.X, d.y, d.n, d.m);
    // Rows that do not fill whole lanes, NaN (goes right), and a test set.
    Vec X = d.X;
    // Feature 0 of sample 5 and feature 1 of sample 17: the 13-row part holds the first NaN, the
    // full set both, the single row neither.
    X[5] = X[17 + d.n] = std::numeric_limits<double>::quiet_NaN();
    for (const size_t n : {size_t{1}, size_t{13}, d.n}) {
        // Columns are packed again because their stride is the row count: feature f starts at f *
        // n here, but at f * 300 in X.
        Vec part(n * d.m);
        for (size_t f = 0; f < d.m; ++f)
            std::copy_n(X.begin() + static_cast<ptrdiff_t>(f * d.n), n,
                        part.begin() + static_cast<ptrdiff_t>(f * n));
        EXPECT_EQ(rf.predict_proba_rows(part.data(), n, d.m), rf.predict_proba(part, n, d.m));
    }
}

TEST(RandomForest, OutOfBagCountsTheTreesThatMissedEachSample) {
    const Wide d;
    RandomForestClassification rf = seeded(9);
    rf.fit(d.X, d.y, d.n, d.m);
    // The bootstraps drawn again from the seed, in the fit's order.
    std::mt19937 gen(9);
    std::vector<std::vector<bool>> in_bag(12, std::vector<bool>(d.n, false));
    for (auto& bag : in_bag)
        for (size_t j = 0; j < d.n; ++j) bag[kestrix::bootstrap_index(gen, d.n)] = true;
    const auto [sums, counts] = rf.out_of_bag(d.X.data(), d.n, d.m);
    const size_t K = rf.class_count();
    for (size_t i = 0; i < d.n; ++i) {
        double expected = 0.0, share_sum = 0.0;
        for (const auto& bag : in_bag) expected += bag[i] ? 0.0 : 1.0;
        for (size_t c = 0; c < K; ++c) share_sum += sums[i * K + c];
        EXPECT_EQ(counts[i], expected);
        // A tree that missed the sample adds shares that sum to 1, so the row's total equals the
        // count: 4 such trees out of 12 give 4, up to rounding.
        EXPECT_NEAR(share_sum, expected, 1e-9);
    }
}

}  // namespace random_forest_tests
