#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree/decision_tree_classification.hpp"
#include "tree/node_splitter.hpp"
#include "tree/split_search.hpp"

namespace split_search_tests {

using kestrix::CandidateImpurity;
using kestrix::Criterion;
using kestrix::DecisionTreeClassification;
using Vec = std::vector<double>;
using Ints = std::vector<int>;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

DecisionTreeClassification tree_with(int max_bins, Criterion criterion = Criterion::Gini) {
    return DecisionTreeClassification(5, 2, max_bins, criterion);
}

struct Split {
    double threshold = -7.0;
    double impurity = -7.0;
    Ints left, right;
};

// One feature: X is the column itself, every sample is in the node.
Split search(const DecisionTreeClassification& tree, const Vec& x, const Vec& y, int K) {
    Ints all(x.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    Split s;
    tree.find_best_threshold(x, x.size(), 1, y, all, 0, K, s.threshold, s.impurity, s.left,
                             s.right);
    return s;
}

TEST(FindBestThreshold, EvenlySpacedValues) {
    const Split s = search(tree_with(4), {0, 1, 2, 3}, {0, 0, 1, 1}, 2);
    EXPECT_DOUBLE_EQ(s.threshold, 1.125);
    EXPECT_EQ(s.impurity, 0.0);
    EXPECT_EQ(s.left, (Ints{0, 1}));
    EXPECT_EQ(s.right, (Ints{2, 3}));
}

TEST(FindBestThreshold, SidesAreCutAtTheBinCentre) {
    // 1.2 shares bin 1 with the chosen split but lies above its centre.
    const Split s = search(tree_with(4), {0, 1.2, 2, 3}, {0, 0, 1, 1}, 2);
    EXPECT_DOUBLE_EQ(s.threshold, 1.125);
    EXPECT_EQ(s.impurity, 0.0);
    EXPECT_EQ(s.left, (Ints{0}));
    EXPECT_EQ(s.right, (Ints{1, 2, 3}));
}

TEST(FindBestThreshold, NodeSubsetKeepsInputOrderAndReadsItsColumn) {
    // Feature 1 of a 6 x 2 matrix, node = samples 5, 1, 3 (column values 3, 0, 2).
    const Vec X{9, 9, 9, 9, 9, 9, 7, 0, 7, 2, 7, 3};
    const Vec y{0, 0, 1, 1, 1, 1};
    Split s;
    tree_with(4).find_best_threshold(X, 6, 2, y, Ints{5, 1, 3}, 1, 2, s.threshold, s.impurity,
                                     s.left, s.right);
    EXPECT_EQ(s.impurity, 0.0);
    EXPECT_EQ(s.left, (Ints{1}));
    EXPECT_EQ(s.right, (Ints{5, 3}));
}

TEST(FindBestThreshold, ValueEqualToThresholdGoesLeft) {
    // Two bins of width 2: the only candidate has centre 1, where a sample sits.
    const Split s = search(tree_with(2), {0, 1, 3, 4}, {0, 0, 1, 1}, 2);
    EXPECT_DOUBLE_EQ(s.threshold, 1.0);
    EXPECT_EQ(s.left, (Ints{0, 1}));
    EXPECT_EQ(s.right, (Ints{2, 3}));
}

// (values, bins) cases with no candidate: everything goes left with impurity 0.
struct NoCandidate {
    Vec x;
    int bins;
    double threshold;
};

class NoCandidateSearch : public ::testing::TestWithParam<NoCandidate> {};

TEST_P(NoCandidateSearch, AllLeftImpurityZero) {
    const NoCandidate& c = GetParam();
    const Split s = search(tree_with(c.bins), c.x, {0, 1, 0}, 2);
    EXPECT_DOUBLE_EQ(s.threshold, c.threshold);
    EXPECT_EQ(s.impurity, 0.0);
    EXPECT_EQ(s.left, (Ints{0, 1, 2}));
    EXPECT_TRUE(s.right.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NoCandidateSearch,
                         ::testing::Values(NoCandidate{{2.5, 2.5, 2.5}, 4, 2.5},   // constant
                                           NoCandidate{{1, 3, 2}, 1, 2.0},        // one bin
                                           NoCandidate{{1, 3, 2}, 0, 2.0},        // no bins
                                           NoCandidate{{2.5, 2.5, 2.5}, -1, 2.5}  // constant
                                           ));

TEST(FindBestThreshold, NegativeBinsCannotSizeTheHistogram) {
    EXPECT_THROW(search(tree_with(-1), {0, 1, 2}, {0, 1, 0}, 2), std::length_error);
}

TEST(FindBestThreshold, HistogramBeyondIntIsRejectedBeforeAllocating) {
    // 3 * 1431655766 wraps a 32-bit product to 2.
    try {
        search(tree_with(1431655766), {0, 1, 2}, {0, 1, 2}, 3);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("max_bins"), std::string::npos);
    }
    EXPECT_THROW(search(tree_with(255), {0, 1, 2}, {0, 1, 0}, 16777217), std::invalid_argument);
}

TEST(FindBestThreshold, OutOfRangeLabelsCountOnlyInTheNodeSize) {
    // Labels -1, NaN, 1e10 and 5 (K = 2) are in no class. With them counted in
    // N, bin 0 (left {0, 0.7}) scores (2*0 + 4*1)/6: the right side holds no
    // in-range label, so its Gini is 1.
    const Split s =
        search(tree_with(2), {0, 0.1, 5, 6, 7, 8}, {0, 0.7, -1, kNaN, 1e10, 5}, 2);
    EXPECT_DOUBLE_EQ(s.impurity, 4.0 / 6.0);
    EXPECT_EQ(s.left, (Ints{0, 1}));
}

TEST(FindBestThreshold, UnknownCriterionWhileScoring) {
    try {
        search(tree_with(4, static_cast<Criterion>(5)), {0, 1, 2, 3}, {0, 0, 1, 1}, 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown criterion in impurity calculation");
    }
}

// Non-finite and extreme values never index outside the histogram; NaN and
// values beyond the range land in the last bin, which never goes left.
struct OddColumn {
    const char* name;
    Vec x;
    Ints left;
};

class OddValues : public ::testing::TestWithParam<OddColumn> {};

TEST_P(OddValues, StayInsideTheHistogram) {
    const OddColumn& c = GetParam();
    const Split s = search(tree_with(4), c.x, {0, 0, 1, 1}, 2);
    Ints all(s.left);
    all.insert(all.end(), s.right.begin(), s.right.end());
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(s.left, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddValues,
    ::testing::Values(OddColumn{"nan_goes_right", {0, 1, kNaN, 3}, {0, 1}},
                      OddColumn{"all_nan", {kNaN, kNaN, kNaN, kNaN}, {0, 1, 2, 3}},
                      // lo = -inf makes the threshold -inf + inf = NaN: all go right.
                      OddColumn{"minus_infinity", {-kInf, 0, 1, 2}, {}},
                      OddColumn{"plus_infinity", {0, 1, 2, kInf}, {0, 1, 2, 3}},
                      OddColumn{"infinite_width", {-1e308, 0, 1e308, 1e308}, {0, 1, 2, 3}},
                      OddColumn{"subnormal_width", {0, 0, 1e-310, 1e-310}, {0, 1}}),
    [](const ::testing::TestParamInfo<OddColumn>& info) { return info.param.name; });

TEST(HistogramBin, DecidedInDoubleBeforeConverting) {
    EXPECT_EQ(kestrix::histogram_bin(5.0, 5.0, kInf, 4), 0);  // v == lo, 0 * inf avoided
    EXPECT_EQ(kestrix::histogram_bin(kNaN, 0.0, 1.0, 4), 3);
    EXPECT_EQ(kestrix::histogram_bin(1e308, -1e308, 0.0, 4), 3);  // inf * 0
    EXPECT_EQ(kestrix::histogram_bin(4.0, 0.0, 1.0, 4), 3);       // the maximum
    EXPECT_EQ(kestrix::histogram_bin(2.99, 0.0, 1.0, 4), 2);
    EXPECT_EQ(kestrix::histogram_bin(1e300, 0.0, 1e300, 1 << 30), (1 << 30) - 1);
}

TEST(ClassLabel, TruncatesTowardZeroInsideIntOnly) {
    EXPECT_EQ(kestrix::class_label(1.9), 1);
    EXPECT_EQ(kestrix::class_label(-0.5), 0);
    EXPECT_EQ(kestrix::class_label(16777216.0), 16777216);
    EXPECT_EQ(kestrix::class_label(2147483647.5), INT_MAX);
    EXPECT_EQ(kestrix::class_label(2147483648.0), -1);
    EXPECT_EQ(kestrix::class_label(-3e9), -1);
    EXPECT_EQ(kestrix::class_label(kNaN), -1);
    EXPECT_EQ(kestrix::class_label(kInf), -1);
}

// (criterion, impurity of a pure node, impurity of a 50/50 node)
struct CriterionValues {
    Criterion criterion;
    double pure;
    double even;
};

class NodeImpurity : public ::testing::TestWithParam<CriterionValues> {};

TEST_P(NodeImpurity, PureAndEvenNodes) {
    const CriterionValues& c = GetParam();
    const DecisionTreeClassification tree = tree_with(4, c.criterion);
    EXPECT_NEAR(tree.calculate_impurity({0, 1, 2}, {1, 1, 1}, 3), c.pure, 1e-15);
    EXPECT_NEAR(tree.calculate_impurity({0, 1, 2, 3}, {0, 1, 0, 1}, 2), c.even, 1e-15);
    // Only the listed samples count; an empty node is pure, not NaN.
    EXPECT_NEAR(tree.calculate_impurity({1, 3}, {0, 1, 0, 1}, 2), c.pure, 1e-15);
    EXPECT_EQ(tree.calculate_impurity({}, {0, 1}, 2), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Criteria, NodeImpurity,
                         ::testing::Values(CriterionValues{Criterion::Entropy, 0, std::log(2.0)},
                                           CriterionValues{Criterion::Gini, 0, 0.5},
                                           CriterionValues{Criterion::Logloss, 0,
                                                           2 * std::log(2.0)}));

TEST(NodeImpurity, OutOfRangeLabelsCountInTheSize) {
    // Labels -1 and 0.7 (class 0): p_0 = 1/2 of N = 2, so Gini = 1 - 1/4.
    EXPECT_DOUBLE_EQ(tree_with(4).calculate_impurity({0, 1}, {-1, 0.7}, 2), 0.75);
}

TEST(NodeImpurity, UnknownCriterion) {
    try {
        tree_with(4, static_cast<Criterion>(3)).calculate_impurity({0}, {0}, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown criterion");
    }
}

TEST(CandidateJoin, LeftWinsOnlyWhenStrictlySmaller) {
    const CandidateImpurity low{0.25, 1}, high{0.5, 7}, tie{0.25, 9}, nan{kNaN, 3};
    EXPECT_EQ(kestrix::join_candidates(low, high).bin, 1);
    EXPECT_EQ(kestrix::join_candidates(high, low).bin, 1);
    EXPECT_EQ(kestrix::join_candidates(low, tie).bin, 9);   // equal: right-hand
    EXPECT_EQ(kestrix::join_candidates(nan, low).bin, 1);   // unordered: right-hand
    EXPECT_EQ(kestrix::join_candidates(low, nan).bin, 3);
    EXPECT_EQ(kestrix::join_candidates(CandidateImpurity{}, CandidateImpurity{}).bin, -1);
}

TEST(FindBestThreshold, UniqueBestBinWinsWhateverTheSplitOfTheRange) {
    // Values 0..63 in 64 bins, one value per bin; labels switch after 61, so
    // only candidate 61 scores 0. Ties aside, the reduction is deterministic.
    Vec x, y;
    for (int i = 0; i < 64; ++i) {
        x.push_back(i);
        y.push_back(i < 62 ? 0 : 1);
    }
    for (int run = 0; run < 20; ++run) {
        const Split s = search(tree_with(64), x, y, 2);
        EXPECT_EQ(s.impurity, 0.0);
        EXPECT_DOUBLE_EQ(s.threshold, 61.5 * 63.0 / 64.0);
        // Cut at the bin centre: 61 lies above it and goes right.
        EXPECT_EQ(s.right, (Ints{61, 62, 63}));
    }
}

TEST(FindBestThreshold, TiedBinsOneBodyTakesTheLowestReductionAnyOfThem) {
    // 40000 bins of width 9/40000, enough for the parallel reduction: every
    // candidate from bin 4444 (the value 1) up to bin 35554 separates {0, 1}
    // from {8, 9} with score 0. One body keeps the lowest; a split range may
    // pick any of them, and the sides are the same either way.
    const Vec x{0, 1, 8, 9}, y{0, 0, 1, 1};
    const double width = 9.0 / 40000;
    DecisionTreeClassification serial = tree_with(40000);
    serial.set_serial_split_search(true);
    const Split one = search(serial, x, y, 2);
    EXPECT_DOUBLE_EQ(one.threshold, 4444.5 * width);
    EXPECT_EQ(one.left, (Ints{0, 1}));
    for (int run = 0; run < 10; ++run) {
        const Split any = search(tree_with(40000), x, y, 2);
        EXPECT_EQ(any.impurity, 0.0);
        const double bin = any.threshold / width - 0.5;
        EXPECT_NEAR(bin, std::round(bin), 1e-6);
        EXPECT_GE(bin, 4444.0);
        EXPECT_LE(bin, 35554.0);
        EXPECT_EQ(any.left, (Ints{0, 1}));
        EXPECT_EQ(any.right, (Ints{2, 3}));
    }
}

}  // namespace

// The builder's search over occupied bins against find_best_threshold on the
// same node: the same threshold and impurity to the bit and the same left
// side, on columns with repeats, constants, NaN, infinities and labels that
// count in no class, for every criterion and several bin counts. With all
// weights 1 the weighted search must agree too.
struct SplitterCase {
    int max_bins;
    Criterion criterion;
};

class SplitterMatchesReference : public ::testing::TestWithParam<SplitterCase> {};

TEST_P(SplitterMatchesReference, OnRandomNodes) {
    const SplitterCase c = GetParam();
    const DecisionTreeClassification tree = tree_with(c.max_bins, c.criterion);
    std::mt19937 gen(7);
    const size_t n = 300;
    const int K = 4;
    Vec X, y(n);
    for (int kind = 0; kind < 5; ++kind)
        for (size_t i = 0; i < n; ++i) {
            const double u = std::uniform_real_distribution<double>(-3, 3)(gen);
            double v = u;
            if (kind == 1) v = std::round(u);                      // repeats
            if (kind == 2) v = i % 50 == 0 ? 2.5 : 1.0;            // nearly constant
            if (kind == 3) v = i % 7 == 0 ? kNaN : i % 11 == 0 ? kInf : u;
            if (kind == 4) v = u * 1e-300;                         // subnormal widths
            X.push_back(v);
        }
    std::vector<int> labels(n);
    for (size_t i = 0; i < n; ++i) {
        y[i] = i % 23 == 0 ? -1.0 : static_cast<double>(gen() % K);
        labels[i] = kestrix::class_label(y[i]);
    }
    const Vec ones(n, 1.0);
    kestrix::NodeSplitter plain(c.criterion, c.max_bins, K, labels.data(), nullptr, false);
    kestrix::NodeSplitter weighted(c.criterion, c.max_bins, K, labels.data(), ones.data(), false);
    for (int trial = 0; trial < 40; ++trial) {
        Ints node;
        const unsigned keep = 1 + trial % 9;
        for (size_t i = 0; i < n; ++i)
            if (gen() % keep == 0) node.push_back(static_cast<int>(i));
        if (node.empty()) continue;
        plain.start_node(node.data(), node.size());
        weighted.start_node(node.data(), node.size());
        for (int f = 0; f < 5; ++f) {
            Split ref;
            tree.find_best_threshold(X, n, 5, y, node, f, K, ref.threshold, ref.impurity, ref.left,
                                     ref.right);
            for (kestrix::NodeSplitter* s : {&plain, &weighted}) {
                const kestrix::NodeSplit got = s->search(X.data() + static_cast<size_t>(f) * n);
                EXPECT_EQ(std::memcmp(&got.threshold, &ref.threshold, sizeof(double)), 0)
                    << "feature " << f << " trial " << trial;
                EXPECT_EQ(std::memcmp(&got.impurity, &ref.impurity, sizeof(double)), 0)
                    << "feature " << f << " trial " << trial;
                EXPECT_EQ(s->left_count(got), ref.left.size());
                EXPECT_EQ(s->left_side_weight(got), static_cast<double>(ref.left.size()));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BinsAndCriteria, SplitterMatchesReference,
    ::testing::Values(SplitterCase{1, Criterion::Gini}, SplitterCase{2, Criterion::Gini},
                      SplitterCase{7, Criterion::Entropy}, SplitterCase{64, Criterion::Logloss},
                      SplitterCase{256, Criterion::Gini}, SplitterCase{256, Criterion::Entropy},
                      SplitterCase{1000, Criterion::Logloss}, SplitterCase{0, Criterion::Gini}));

}  // namespace split_search_tests
