/*
 * Checks nearest-neighbour queries on a k-d tree against a brute-force scan and on small sets with
 * answers worked out by hand. Points lie one after another in a flat array; build takes them with
 * their count and dimension, and nearest then returns a point's index and writes its squared
 * distance through the second argument. When no point qualifies, the index is -1 and the distance
 * is the largest finite double. Distances are compared exactly, so a change in how the tree rounds
 * or orders its sums can fail these tests.
 */
#include <cstddef>
#include <limits>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/kdtree.hpp"

namespace kdtree_tests {

using kestrix::KdTree;
using Vec = std::vector<double>;

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

// Adds the squares in feature order, since another order could round differently and break the
// exact comparisons.
double sq_distance(const double* a, const double* b, size_t dim) {
    double s = 0.0;
    for (size_t f = 0; f < dim; ++f) s += (a[f] - b[f]) * (a[f] - b[f]);
    return s;
}

// (count, dim, integer grid): a grid gives many exact ties.
class KdTreeBruteForce : public ::testing::TestWithParam<std::tuple<size_t, size_t, bool>> {};

TEST_P(KdTreeBruteForce, BestDistanceMatchesScan) {
    const auto [count, dim, grid] = GetParam();
    // The seed depends on the set's size, for example 2 * 31 + 1 = 63 for the first, so each set
    // is reproducible.
    std::mt19937 gen(static_cast<unsigned>(count * 31 + dim));
    std::normal_distribution<double> normal(0.0, 3.0);
    auto draw = [&] {
        // The cast truncates toward zero, so every draw strictly between -1 and 1 becomes 0 and
        // coordinates repeat often.
        return grid ? static_cast<double>(static_cast<int>(normal(gen))) : normal(gen);
    };
    Vec points(count * dim);
    for (double& v : points) v = draw();
    KdTree tree;
    tree.build(points.data(), count, dim);
    Vec query(dim);
    for (int q = 0; q < 300; ++q) {
        for (double& v : query) v = draw();
        double scan = kLargest;
        for (size_t i = 0; i < count; ++i)
            scan = std::min(scan, sq_distance(points.data() + i * dim, query.data(), dim));
        // No squared distance is negative, so a result that was never written would show.
        double best = -1.0;
        const int index = tree.nearest(query.data(), best);
        ASSERT_GE(index, 0);
        ASSERT_LT(static_cast<size_t>(index), count);
        EXPECT_EQ(best, scan);
        // The index is not compared with the scan's, because tied points are equally valid; it
        // only has to name a point at the reported distance.
        EXPECT_EQ(best, sq_distance(points.data() + index * dim, query.data(), dim));
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, KdTreeBruteForce,
                         ::testing::Values(std::make_tuple(2, 1, false),
                                           std::make_tuple(7, 2, false),
                                           std::make_tuple(64, 3, false),
                                           std::make_tuple(257, 5, false),
                                           std::make_tuple(100, 2, true),
                                           std::make_tuple(500, 3, true)));

TEST(KdTree, OnePointAnswersEveryQuery) {
    const Vec point{4.0, -2.0};
    KdTree tree;
    tree.build(point.data(), 1, 2);
    // The square of 1e100 is 1e200, still finite, so even the farthest query finds the point.
    for (const Vec& q : {Vec{4.0, -2.0}, Vec{-100.0, 7.5}, Vec{1e100, 0.0}}) {
        double best = 0.0;
        EXPECT_EQ(tree.nearest(q.data(), best), 0);
        EXPECT_EQ(best, sq_distance(point.data(), q.data(), 2));
    }
}

TEST(KdTree, EmptyTree) {
    KdTree tree;
    const Vec q{1.0, 2.0};
    double best = 0.0;
    EXPECT_EQ(tree.nearest(q.data(), best), -1);
    EXPECT_EQ(best, kLargest);
    tree.build(nullptr, 0, 2);
    // Resets the value left by the first query, so the second must write kLargest itself.
    best = 0.0;
    EXPECT_EQ(tree.nearest(q.data(), best), -1);
    EXPECT_EQ(best, kLargest);
}

TEST(KdTree, RebuildReplacesEarlierTree) {
    const Vec a{0.0, 0.0, 10.0, 10.0}, b{5.0, 5.0};
    KdTree tree;
    tree.build(a.data(), 2, 2);
    tree.build(b.data(), 1, 2);
    double best = 0.0;
    // Index 0 is also the answer in the old tree, so the distance tells them apart: 25 + 25 = 50
    // to (5, 5), but 0 to the replaced point.
    EXPECT_EQ(tree.nearest(a.data(), best), 0);
    EXPECT_EQ(best, 50.0);
}

TEST(KdTree, EqualCoordinateSearchesRightFirst) {
    // Root (1, 0) splits on x; (0, 5) goes left, (2, 5) right. The query ties
    // on the root's axis and lies at distance 1 from both children: the right
    // child is reached first and keeps the tie.
    const Vec points{0.0, 5.0, 1.0, 0.0, 2.0, 5.0};
    KdTree tree;
    tree.build(points.data(), 3, 2);
    const Vec q{1.0, 5.0};
    double best = 0.0;
    EXPECT_EQ(tree.nearest(q.data(), best), 2);
    EXPECT_EQ(best, 1.0);
}

TEST(KdTree, DuplicatesKeepTheirOwnIndices) {
    const Vec points{3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 1.0, 1.0};
    KdTree tree;
    tree.build(points.data(), 4, 2);
    double best = -1.0;
    // Any of the three copies of (3, 3) may answer, so only the range 0 to 2 is required.
    const int at_duplicate = tree.nearest(points.data(), best);
    EXPECT_GE(at_duplicate, 0);
    EXPECT_LT(at_duplicate, 3);
    EXPECT_EQ(best, 0.0);
    EXPECT_EQ(tree.nearest(points.data() + 6, best), 3);
    EXPECT_EQ(best, 0.0);
}

TEST(KdTree, NoCoordinates) {
    const Vec none;
    KdTree tree;
    // Two points need an axis to split on, and dimension 0 offers none.
    EXPECT_THROW(tree.build(none.data(), 2, 0), std::invalid_argument);
    // A single point needs no axis: it is the answer, at distance 0.
    tree.build(none.data(), 1, 0);
    double best = -1.0;
    EXPECT_EQ(tree.nearest(none.data(), best), 0);
    EXPECT_EQ(best, 0.0);
}

// Squaring 1e300 gives infinity, which is not below the largest finite double, so neither point is
// accepted and the result matches that of an empty tree.
TEST(KdTree, OverflowingDistancesFindNothing) {
    const Vec points{-1e300, 1e300};
    KdTree tree;
    tree.build(points.data(), 2, 1);
    const Vec q{0.0};
    double best = 0.0;
    EXPECT_EQ(tree.nearest(q.data(), best), -1);
    EXPECT_EQ(best, kLargest);
}

}  // namespace

}  // namespace kdtree_tests
