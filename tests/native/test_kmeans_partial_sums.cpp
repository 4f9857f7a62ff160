// k-means quantities of chunks of rows: the labels, sums, weights and inertia
// one Lloyd step computes, whatever the chunks' sizes and memory orders.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/kmeans.hpp"
#include "cluster/partial_sums.hpp"

namespace kmeans_partial_sums_tests {

using kestrix::KMeans;
using kestrix::KMeansAlgorithm;
using kestrix::cluster::ClusterSums;
using Vec = std::vector<double>;

namespace {

constexpr size_t kN = 200, kM = 3, kK = 4;  // n <= 256: the Lloyd loop sums in one chunk

// Column-major samples around kK centres, with weights.
struct Data {
    Vec X, w, start;  // start: kK rows of kM
};

Data make_data() {
    std::mt19937 gen(7);
    std::normal_distribution<double> normal;
    Data d{Vec(kN * kM), Vec(kN), Vec(kK * kM)};
    for (size_t i = 0; i < kN; ++i) {
        for (size_t f = 0; f < kM; ++f) d.X[i + f * kN] = 4.0 * static_cast<double>(i % kK) + normal(gen);
        d.w[i] = 0.5 + static_cast<double>(i % 3);
    }
    for (size_t c = 0; c < kK; ++c)
        for (size_t f = 0; f < kM; ++f) d.start[c * kM + f] = d.X[c * 11 + f * kN];
    return d;
}

// Rows [b, e) as a chunk in either memory order.
Vec rows(const Data& d, size_t b, size_t e, bool row_major) {
    Vec out((e - b) * kM);
    for (size_t i = b; i < e; ++i)
        for (size_t f = 0; f < kM; ++f)
            out[row_major ? (i - b) * kM + f : (i - b) + f * (e - b)] = d.X[i + f * kN];
    return out;
}

// Uneven chunks (one empty) in alternating orders, their results added.
ClusterSums chunked(const Data& d, const double* w, const Vec& centroids) {
    const std::vector<size_t> bounds{0, 9, 9, 80, 81, 170, kN};
    ClusterSums total{Vec(kK * kM, 0.0), Vec(kK, 0.0), 0.0, {}};
    for (size_t c = 0; c + 1 < bounds.size(); ++c) {
        const size_t b = bounds[c], e = bounds[c + 1];
        const Vec chunk = rows(d, b, e, c % 2 == 1);
        const ClusterSums s = kestrix::cluster::chunk_cluster_sums(
            chunk.data(), c % 2 == 1, w ? w + b : nullptr, e - b, kM, centroids.data(), kK);
        for (size_t j = 0; j < kK * kM; ++j) total.sums[j] += s.sums[j];
        for (size_t j = 0; j < kK; ++j) total.weights[j] += s.weights[j];
        total.inertia += s.inertia;
        total.labels.insert(total.labels.end(), s.labels.begin(), s.labels.end());
    }
    return total;
}

Vec point_major(const Vec& store) {
    Vec out(kK * kM);
    for (size_t c = 0; c < kK; ++c)
        for (size_t f = 0; f < kM; ++f) out[c * kM + f] = store[c + f * kK];
    return out;
}

}  // namespace

class ChunkClusterSums : public ::testing::TestWithParam<bool> {};

// One Lloyd update from the start moves each centroid to the weighted mean
// of its samples; the fit then labels the samples against the moved
// centroids. The whole data as one chunk gives the same bits, uneven chunks
// the same labels and values to rounding.
TEST_P(ChunkClusterSums, MatchOneLloydStep) {
    const bool weighted = GetParam();
    const Data d = make_data();
    const double* w = weighted ? d.w.data() : nullptr;
    KMeans model(static_cast<int>(kK), 1, 0.0, KMeansAlgorithm::STANDARD, false, 3, 0, true,
                 true);
    model.fit_from_centroids(d.X.data(), w, kN, kM, d.start.data());

    const ClusterSums whole =
        kestrix::cluster::chunk_cluster_sums(d.X.data(), false, w, kN, kM, d.start.data(), kK);
    const ClusterSums merged = chunked(d, w, d.start);
    EXPECT_EQ(merged.labels, whole.labels);
    Vec moved(kK * kM);
    for (size_t c = 0; c < kK; ++c) {
        ASSERT_GT(whole.weights[c], 0.0);
        EXPECT_NEAR(merged.weights[c], whole.weights[c], 1e-12 * whole.weights[c]);
        const double r = 1.0 / whole.weights[c];
        for (size_t f = 0; f < kM; ++f) {
            moved[c * kM + f] = r * whole.sums[c * kM + f];
            EXPECT_NEAR(merged.sums[c * kM + f], whole.sums[c * kM + f], 1e-12 * whole.weights[c]);
        }
    }
    EXPECT_EQ(moved, point_major(model.get_centroids()));
    EXPECT_NEAR(merged.inertia, whole.inertia, 1e-12 * whole.inertia);

    const ClusterSums after =
        kestrix::cluster::chunk_cluster_sums(d.X.data(), false, w, kN, kM, moved.data(), kK);
    EXPECT_EQ(after.inertia, model.get_inertia());
    EXPECT_EQ(after.labels, model.get_labels());
}

INSTANTIATE_TEST_SUITE_P(Weights, ChunkClusterSums, ::testing::Bool());

TEST(ChunkMinSqDistances, NearestCentreInEitherOrder) {
    const Data d = make_data();
    const Vec centres(d.start.begin(), d.start.begin() + 2 * kM);
    for (bool row_major : {false, true}) {
        const Vec chunk = rows(d, 5, 60, row_major);
        const Vec got =
            kestrix::cluster::chunk_min_sq_distances(chunk.data(), row_major, 55, kM, centres.data(), 2);
        ASSERT_EQ(got.size(), 55u);
        for (size_t i = 0; i < 55; ++i) {
            double best = INFINITY;
            for (size_t c = 0; c < 2; ++c) {
                double s = 0.0;
                for (size_t f = 0; f < kM; ++f) {
                    const double v = d.X[5 + i + f * kN] - centres[c * kM + f];
                    s += v * v;
                }
                best = std::min(best, s);
            }
            EXPECT_EQ(got[i], best);
        }
    }
}

TEST(ChunkClusterSumsChecks, RejectNoCentroidsAndNonFiniteValues) {
    const Data d = make_data();
    EXPECT_THROW(kestrix::cluster::chunk_cluster_sums(d.X.data(), false, nullptr, kN, kM,
                                                      d.start.data(), 0),
                 std::invalid_argument);
    Vec bad(d.X);
    bad[17] = NAN;
    EXPECT_THROW(kestrix::cluster::chunk_min_sq_distances(bad.data(), false, kN, kM,
                                                          d.start.data(), kK),
                 std::invalid_argument);
    Vec centres(d.start);
    centres[2] = INFINITY;
    EXPECT_THROW(kestrix::cluster::chunk_cluster_sums(d.X.data(), false, nullptr, kN, kM,
                                                      centres.data(), kK),
                 std::invalid_argument);
}

}  // namespace kmeans_partial_sums_tests
