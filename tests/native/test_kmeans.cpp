/*
 * Tests k-means clustering with its three algorithms, its optional k-d tree assignment and its
 * seeding, weighting and threading options. Small column-major data sets are built, a model is
 * fitted, and its centroids, labels, inertia and iteration counts are compared with hand-worked
 * values, with a plainly written Elkan loop, or with other fits that must agree. Samples sit at i
 * + f * n and the centroid store at c + f * k, whereas starting centroids handed to
 * fit_from_centroids are row-major, c * m + f. Parameterized suites run the same checks for
 * several algorithms. Many comparisons are bit-exact, so the order of sums and of tie-breaking
 * matters here.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "cluster/distances.hpp"
#include "cluster/kmeans.hpp"
#include "messages.hpp"

// Lets the test place the starting centroids.
namespace kestrix {
struct StateAccess {
    // Returns a reference to the model's own store, so writing through it changes where the next
    // run starts. Whatever is written must keep k * m values in the c + f * k layout.
    static std::vector<double>& centroids(KMeans& km) { return km.centroids; }
};
}  // namespace kestrix

namespace kmeans_tests {

using kestrix::KMeans;
using kestrix::KMeansAlgorithm;
using Vec = std::vector<double>;

namespace {

const KMeansAlgorithm kAlgorithms[] = {KMeansAlgorithm::STANDARD, KMeansAlgorithm::ELKAN,
                                       KMeansAlgorithm::HAMERLY};

std::string algorithm_name(const ::testing::TestParamInfo<KMeansAlgorithm>& info) {
    // Indexed by the enum's numeric value, so the order must match the enum, and a new algorithm
    // needs an entry here or the lookup reads past the end.
    static const char* const names[] = {"STANDARD", "ELKAN", "HAMERLY"};
    return names[static_cast<int>(info.param)];
}

// n samples of m features, column-major, around `centers` well-separated points.
Vec blobs(size_t n, size_t m, size_t centers, unsigned seed, double spread = 0.1) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, spread);
    Vec X(n * m);
    // Sample i belongs to blob i % centers. For blob 3 and feature 2 the center is 100 * (3 * 3 %
    // 7) = 200. Because of the modulus, blobs whose numbers differ by 7 share a center, so use at
    // most 7 for distinct places.
    for (size_t i = 0; i < n; ++i)
        for (size_t f = 0; f < m; ++f)
            X[i + f * n] = 100.0 * static_cast<double>((i % centers) * (f + 1) % 7) + noise(gen);
    return X;
}

// Gathers one row of the column-major matrix into a contiguous vector, so that samples can be
// compared and sorted as a whole.
Vec sample_of(const Vec& X, size_t n, size_t m, size_t i) {
    Vec s(m);
    for (size_t f = 0; f < m; ++f) s[f] = X[i + f * n];
    return s;
}

Vec centroid_of(const KMeans& km, size_t k, size_t m, size_t c) {
    const Vec store = km.get_centroids();
    Vec out(m);
    // The centroid store has k rows, so the stride between features is k here, not n as in
    // sample_of.
    for (size_t f = 0; f < m; ++f) out[f] = store[c + f * k];
    return out;
}

// Compares with exact equality, which suits seeds that are copied from samples; a computed mean
// would generally not match.
bool is_sample(const Vec& point, const Vec& X, size_t n, size_t m) {
    for (size_t i = 0; i < n; ++i)
        if (sample_of(X, n, m, i) == point) return true;
    return false;
}

// The tiled (and, where the processor has them, 256- and 512-bit) kernels
// must give the bits of the plain ordered sum: ties are decided on these
// values. The shapes reach every tile width and its leftovers.
TEST(DistanceKernel, SameBitsAsOrderedSum) {
    std::mt19937 gen(7);
    std::normal_distribution<double> normal(0.0, 5.0);
    // The shape with m = 0 checks that an empty sum is written as 0, and k = 1 that a single
    // centroid works.
    for (auto [n, m, k] : {std::tuple<size_t, size_t, size_t>{37, 16, 32}, {10, 3, 1},
                           {9, 5, 7}, {13, 0, 3}, {64, 33, 6}, {5, 2, 2}, {23, 9, 15},
                           {11, 20, 10}}) {
        Vec X(n * m), C(k * m);
        for (double& v : X) v = normal(gen);
        for (double& v : C) v = normal(gen);
        // Starting at row 1 shifts the data pointer and shortens the block by one row, so other
        // leftovers are reached.
        for (size_t begin : {size_t{0}, size_t{1}}) {
            const size_t rows = n - begin;
            // No squared distance is negative, so an entry the kernel fails to write still holds
            // -1 and is caught.
            Vec out(rows * k, -1.0);
            kestrix::cluster::block_sq_distances(X.data(), n, m, C.data(), k, begin, rows,
                                                 out.data());
            for (size_t r = 0; r < rows; ++r)
                for (size_t c = 0; c < k; ++c) {
                    // Adds the squares strictly in feature order; summing in another order could
                    // round differently and fail the exact comparison.
                    double s = 0.0;
                    for (size_t f = 0; f < m; ++f) {
                        const double d = X[begin + r + f * n] - C[c + f * k];
                        s += d * d;
                    }
                    // The output is sample-major and counted from begin: row r belongs to sample
                    // begin + r.
                    ASSERT_EQ(out[r * k + c], s) << n << "x" << m << " k=" << k;
                }
        }
    }
}

class EveryAlgorithm : public ::testing::TestWithParam<KMeansAlgorithm> {};

TEST_P(EveryAlgorithm, OneClusterStopsAfterOneUpdateAtTheMean) {
    const size_t n = 301, m = 3;
    const Vec X = blobs(n, m, 4, 5, 2.0);
    KMeans km(1, 50, 1e-12, GetParam());
    km.fit(X, n, m);
    // With one cluster the first assignment is already final: the first update reaches the mean,
    // and after it no label can change.
    EXPECT_EQ(km.n_iter(), 1);
    for (size_t f = 0; f < m; ++f) {
        double mean = 0.0;
        for (size_t i = 0; i < n; ++i) mean += X[i + f * n];
        mean /= static_cast<double>(n);
        EXPECT_NEAR(km.get_centroids()[f], mean, 1e-9 * (1.0 + std::fabs(mean)));
    }
}

TEST_P(EveryAlgorithm, NoIterationsLeavesTheSeeds) {
    const size_t n = 40, m = 2, k = 5;
    const Vec X = blobs(n, m, 5, 9, 1.0);
    // A negative limit has to behave like zero: the fit still seeds and marks the model as
    // initialized, but makes no update.
    for (int max_iter : {0, -3}) {
        KMeans km(k, max_iter, 1e-4, GetParam());
        km.fit(X, n, m);
        EXPECT_TRUE(km.check_initialize());
        EXPECT_EQ(km.n_iter(), 0);
        ASSERT_EQ(km.get_centroids().size(), k * m);
        // Without an update the centroids are untouched copies of samples, so exact equality is
        // the right test.
        for (size_t c = 0; c < k; ++c) EXPECT_TRUE(is_sample(centroid_of(km, k, m, c), X, n, m));
    }
}

TEST_P(EveryAlgorithm, OverflowingDistancesStillGiveValidLabels) {
    // Finite values whose squared distances overflow to infinity.
    const size_t n = 6, m = 2, k = 3;
    // Samples are read across the two halves, so the first is (1e200, 5). Squaring differences
    // near 1e200 gives infinity, which leaves a nearest-centroid search with no smaller finite
    // value to prefer; the labels must still lie in 0 to k - 1.
    const Vec X{1e200, -1e200, 3e200, -2e200, 1e200, 0.0, 5.0, -1e201, 7e200, 1.0, 2.0, 3.0};
    for (bool tree : {false, true}) {
        KMeans km(k, 10, 1e-4, GetParam(), tree);
        km.fit(X, n, m);
        for (double label : km.predict(X, n, m)) {
            EXPECT_GE(label, 0.0);
            EXPECT_LT(label, static_cast<double>(k));
        }
        EXPECT_EQ(km.transform(X, n, m).size(), n * k);
    }
}

TEST_P(EveryAlgorithm, IdenticalSamplesFillEveryCluster) {
    // Both samples are (2.5, -1). Each centroid must end there, even though one cluster gets no
    // samples when ties go to the lower index.
    const Vec X{2.5, 2.5, -1.0, -1.0};
    KMeans km(2, 10, 1e-4, GetParam());
    km.fit(X, 2, 2);
    EXPECT_EQ(km.get_centroids(), (Vec{2.5, 2.5, -1.0, -1.0}));
    // Both centroids are equally far, and the tie goes to cluster 0.
    EXPECT_EQ(km.predict(X, 2, 2), (Vec{0.0, 0.0}));
}

TEST_P(EveryAlgorithm, NoFeatures) {
    const Vec X;
    KMeans km(2, 10, 1e-4, GetParam());
    km.fit(X, 5, 0);
    EXPECT_TRUE(km.get_centroids().empty());
    // With no features every distance is an empty sum, so each sample ties at 0 and takes label 0,
    // and transform returns 5 * 2 zeros.
    EXPECT_EQ(km.predict(X, 5, 0), Vec(5, 0.0));
    EXPECT_EQ(km.transform(X, 5, 0), Vec(10, 0.0));
}

INSTANTIATE_TEST_SUITE_P(KMeans, EveryAlgorithm, ::testing::ValuesIn(kAlgorithms),
                         algorithm_name);

// Converged centroids are the means of their own assignment: a new run
// changes no label and stops after one update.
class BoundedRun : public ::testing::TestWithParam<KMeansAlgorithm> {
protected:
    // Calls the bounded loop directly, without the seeding that fit does, so it continues from the
    // centroids the model already holds. Any parameter other than ELKAN goes to Hamerly, which is
    // why the suite is instantiated without STANDARD.
    void run(KMeans& km, const Vec& X, size_t n, size_t m) const {
        if (GetParam() == KMeansAlgorithm::ELKAN)
            km.run_elkan(X, n, m);
        else
            km.run_hamerly(X, n, m);
    }
};

TEST_P(BoundedRun, ConvergedCentroidsStopAfterOneUpdate) {
    const size_t n = 400, m = 3, k = 4;
    const Vec X = blobs(n, m, 4, 11, 1.0);
    // With a tolerance of 0 the fit is meant to go on until no label changes, which is the state
    // the second run relies on.
    KMeans km(k, 100, 0.0, GetParam());
    km.fit(X, n, m);
    const Vec before = km.get_centroids();
    const Vec labels = km.predict(X, n, m);
    run(km, X, n, m);
    EXPECT_EQ(km.n_iter(), 1);
    const Vec after = km.get_centroids();
    // The extra update computes the same means again, so the centroids may move by rounding alone.
    for (size_t j = 0; j < before.size(); ++j) EXPECT_NEAR(after[j], before[j], 1e-9);
    EXPECT_EQ(km.predict(X, n, m), labels);
}

TEST_P(BoundedRun, NoIterationsKeepsCentroidsExactly) {
    const size_t n = 50, m = 2, k = 3;
    const Vec X = blobs(n, m, 3, 12, 1.0);
    KMeans km(k, 0, 0.0, GetParam());
    // Seeding has to come first, since a run on an unseeded model throws. The limit of 0 then
    // makes the run a no-op.
    km.initialize_centroids(X, n, m);
    const Vec seeds = km.get_centroids();
    run(km, X, n, m);
    EXPECT_EQ(km.get_centroids(), seeds);
    // Neither seeding nor a direct run marks the model as initialized, unlike fit.
    EXPECT_FALSE(km.check_initialize());
}

TEST_P(BoundedRun, NeedsSeededCentroids) {
    const Vec X = blobs(10, 2, 2, 1);
    KMeans km(2, 5, 0.0, GetParam());
    // The same call must throw before seeding and succeed after it, which shows that the missing
    // centroids are the cause.
    EXPECT_THROW(run(km, X, 10, 2), std::invalid_argument);
    km.initialize_centroids(X, 10, 2);
    EXPECT_NO_THROW(run(km, X, 10, 2));
}

INSTANTIATE_TEST_SUITE_P(KMeans, BoundedRun,
                         ::testing::Values(KMeansAlgorithm::ELKAN, KMeansAlgorithm::HAMERLY),
                         algorithm_name);

// Elkan's iterations written out plainly: every bound lowered in every
// iteration, straight from the update rules. Returns the iteration count, or
// -1 if a cluster emptied (then the run draws a random sample).
int plain_elkan(const Vec& X, size_t n, size_t m, size_t k, int max_iter, Vec& store) {
    // Copies centroid c out of a store laid out as c + f * k; the same helper serves the old and
    // the new centroids.
    auto point = [&](const Vec& P, size_t c) {
        Vec p(m);
        for (size_t f = 0; f < m; ++f) p[f] = P[c + f * k];
        return p;
    };
    auto dist = [&](const Vec& a, const Vec& b) {
        double s = 0.0;
        for (size_t f = 0; f < m; ++f) s += (a[f] - b[f]) * (a[f] - b[f]);
        return std::sqrt(s);
    };
    const double largest = std::numeric_limits<double>::max();
    std::vector<int> label(n, -1);
    // Upper bounds start at the largest finite double, so the first finite distance below it sets
    // a label.
    Vec upper(n, largest), lower(n * k, 0.0), shift(k), s(k);
    for (size_t i = 0; i < n; ++i) {
        const Vec x = sample_of(X, n, m, i);
        for (size_t c = 0; c < k; ++c) {
            const double d = dist(x, point(store, c));
            lower[i * k + c] = d;
            // The strict comparison leaves a tie with the lowest cluster index, as the tested run
            // must do to match bit for bit.
            if (d < upper[i]) {
                upper[i] = d;
                label[i] = static_cast<int>(c);
            }
        }
    }
    int iterations = 0;
    for (int t = 0; t < max_iter; ++t) {
        // H has one row per sample and one column per cluster, with a single 1 in each row at the
        // sample's label.
        Vec H(n * k, 0.0), sums(m * k);
        std::vector<int> counts(k, 0);
        for (size_t i = 0; i < n; ++i) {
            H[i + static_cast<size_t>(label[i]) * n] = 1.0;
            ++counts[label[i]];
        }
        // The product of X transposed and H puts the feature sums of cluster c in column c. It
        // goes through BLAS because a hand-written loop could add in another order and round
        // differently, and the result is compared bit for bit.
        cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, int(m), int(k), int(n), 1.0,
                    X.data(), int(n), H.data(), int(n), 0.0, sums.data(), int(m));
        Vec next(k * m);
        for (size_t c = 0; c < k; ++c) {
            // Returning here also avoids dividing by a zero count in the next line.
            if (counts[c] < 1) return -1;
            // Multiplies by the reciprocal instead of dividing. For a count such as 3 the two can
            // differ in the last bit.
            cblas_dscal(int(m), 1.0 / counts[c], sums.data() + c * m, 1);
            const Vec old = point(store, c);
            // Measures how far the centroid moved, so it has to read the old position before the
            // store is replaced below.
            shift[c] = dist(old, Vec(sums.begin() + c * m, sums.begin() + (c + 1) * m));
            for (size_t f = 0; f < m; ++f) next[c + f * k] = sums[c * m + f];
        }
        store = next;
        ++iterations;
        for (size_t c = 0; c < k; ++c) {
            // Half the distance to the nearest other centroid is the radius within which a sample
            // cannot have a closer one. With centroids 10 apart s is 5: a sample within 5 of its
            // own is at least 5 from the other. With a single cluster the value stays huge.
            double nearest = largest;
            for (size_t j = 0; j < k; ++j)
                if (j != c) nearest = std::min(nearest, dist(point(store, c), point(store, j)));
            s[c] = 0.5 * nearest;
        }
        // A centroid that moved by 0.5 can be at most 0.5 farther or nearer. An upper bound of 2
        // thus grows to 2.5, and a lower bound of 5 with a shift of 1 drops to 4, with 0 as the
        // floor. This must use the labels held before reassignment.
        for (size_t i = 0; i < n; ++i) {
            upper[i] += shift[label[i]];
            for (size_t c = 0; c < k; ++c)
                lower[i * k + c] = std::max(0.0, lower[i * k + c] - shift[c]);
        }
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            const size_t a = static_cast<size_t>(label[i]);
            // The sample's own centroid is certain to be at least as near as the others, so no
            // distance is computed and the upper bound stays loose.
            if (s[a] >= upper[i]) continue;
            const Vec x = sample_of(X, n, m, i);
            // Replaces the loose bound by the exact distance, so that more centroids can be ruled
            // out by their lower bounds in the loop.
            upper[i] = dist(x, point(store, a));
            for (size_t j = 0; j < k; ++j) {
                // Skips the original label a, whose exact distance is already in upper, even if
                // the sample has since moved to another cluster. As upper shrinks within the loop,
                // later centroids are easier to rule out.
                if (j == a || !(lower[i * k + j] < upper[i])) continue;
                const double d = dist(x, point(store, j));
                lower[i * k + j] = d;
                if (d < upper[i]) {
                    upper[i] = d;
                    label[i] = static_cast<int>(j);
                    changed = true;
                }
            }
        }
        // The update has been counted by now, so the pass that finds the labels unchanged adds
        // nothing: the result counts centroid updates.
        if (!changed) break;
        for (size_t i = 0; i < n; ++i) lower[i * k + label[i]] = upper[i];
    }
    return iterations;
}

}  // namespace

namespace {

// The run keeps its lower bounds lazily and fills the one-hot matrix
// incrementally; none of that may change a bit of the result. On evenly
// spread points, seeds crowded at one end make the centroids creep for many
// iterations, past the point where the bounds are all brought up to date at
// once.
TEST(KMeansElkan, SameBitsAsThePlainIterations) {
    int compared = 0, longest = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // Even seeds give the crowded case. Seed 2 makes 102 points on a line and 6 clusters; seed
        // 3 makes 127 points with 4 features and 6 clusters.
        const bool crowded = seed % 2 == 0;
        const size_t n = crowded ? 100 + seed : 100 + 9 * seed, m = crowded ? 1 : 1 + seed % 4;
        const size_t k = crowded ? 4 + seed : 3 + seed;
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        Vec X(n * m);
        for (size_t j = 0; j < X.size(); ++j)
            X[j] = crowded ? static_cast<double>(j) + 0.1 * uniform(gen) : uniform(gen);
        KMeans km(static_cast<int>(k), 500, 0.0, KMeansAlgorithm::ELKAN);
        // Run for the crowded case too, because run_elkan rejects a model that was not seeded; the
        // chosen positions are then replaced.
        km.initialize_centroids(X, n, m);
        if (crowded) {
            Vec sorted = X;
            std::sort(sorted.begin(), sorted.end());
            // The crowded data has one feature, so the k smallest values fill the centroid store
            // directly. Points sit about 1 apart, which packs the start at the low end.
            kestrix::StateAccess::centroids(km).assign(sorted.begin(), sorted.begin() + k);
        }
        // Copies the start before either loop runs, so both begin from identical bits; plain_elkan
        // then overwrites the copy with its result.
        Vec expected = km.get_centroids();
        const int iterations = plain_elkan(X, n, m, k, 500, expected);
        // After an emptied cluster the run depends on a random draw, so there is nothing fixed to
        // compare with.
        if (iterations < 0) continue;
        km.run_elkan(X, n, m);
        EXPECT_EQ(km.n_iter(), iterations) << "seed " << seed;
        EXPECT_EQ(km.get_centroids(), expected) << "seed " << seed;
        ++compared;
        longest = std::max(longest, iterations);
    }
    // Keeps the test from passing with little tested: at least 6 of the 12 seeds must be compared,
    // and one of the runs must take more than 40 iterations.
    EXPECT_GE(compared, 6);
    EXPECT_GT(longest, 40);
}

TEST(KMeansSeeding, DistinctSamplesAreEachChosenOnce) {
    const size_t n = 6, m = 2;
    const Vec X{0, 1, 2, 10, 20, 40, 5, -3, 8, 0, 1, 2};
    for (int round = 0; round < 20; ++round) {
        // As many clusters as samples: each sample has to be picked, since one that is already a
        // seed lies at distance 0 and has no weight in the next draw. The limit of 0 plays no
        // part, as only the seeding is called.
        KMeans km(static_cast<int>(n), 0, 0.0);
        km.initialize_centroids(X, n, m);
        std::vector<Vec> seeds, samples;
        for (size_t c = 0; c < n; ++c) seeds.push_back(centroid_of(km, n, m, c));
        for (size_t i = 0; i < n; ++i) samples.push_back(sample_of(X, n, m, i));
        // The seeds come in random order, so both lists are sorted before they are compared.
        std::sort(seeds.begin(), seeds.end());
        std::sort(samples.begin(), samples.end());
        EXPECT_EQ(seeds, samples);
    }
}

TEST(KMeans, KdTreeAssignsTheNearestCentroid) {
    const size_t n = 500, m = 4, k = 7;
    const Vec X = blobs(n, m, 7, 3, 30.0);
    KMeans tree(k, 20, 1e-6, KMeansAlgorithm::STANDARD, true);
    tree.fit(X, n, m);
    const Vec distances = tree.transform(X, n, m);
    const Vec labels = tree.predict(X, n, m);
    for (size_t i = 0; i < n; ++i) {
        const double* row = distances.data() + i * k;
        // Compares distances rather than indices, so a tie between two centroids would be accepted
        // either way.
        EXPECT_EQ(row[static_cast<size_t>(labels[i])], *std::min_element(row, row + k));
    }
}

TEST(KMeans, TransformIsSampleMajorDistances) {
    const Vec X{0.0, 3.0, 0.0, 4.0};  // samples (0, 0) and (3, 4)
    KMeans km(2, 10, 1e-6);
    km.fit(X, 2, 2);
    const Vec d = km.transform(X, 2, 2);
    ASSERT_EQ(d.size(), 4u);
    // The samples are 5 apart and each holds a centroid, so a row is (0, 5) or (5, 0). Sum and
    // product check this without knowing which centroid got which number.
    EXPECT_EQ(d[0] + d[1], 5.0);  // one centroid per sample
    EXPECT_EQ(d[0] * d[1], 0.0);
    EXPECT_EQ(d[2] + d[3], 5.0);
    EXPECT_EQ(d[2] * d[3], 0.0);
}

TEST(KMeans, SupervisedFitAndComposedCalls) {
    const size_t n = 60, m = 2;
    const Vec X = blobs(n, m, 3, 4);
    KMeans km(3, 20, 1e-6);
    // Calls the supervised overload through the base class; the empty target vector must be
    // accepted.
    kestrix::EstimatorBase& base = km;
    base.fit(X, Vec{}, n, m);
    EXPECT_TRUE(km.check_initialize());
    const Vec labels = km.fit_predict(X, n, m);
    // fit_predict fits again, so its labels are compared with the model it leaves behind, not with
    // the earlier fit.
    EXPECT_EQ(labels, km.predict(X, n, m));
    const Vec distances = km.fit_transform(X, n, m);
    EXPECT_EQ(distances, km.transform(X, n, m));
}

TEST(KMeans, RejectsInputOutsideItsDomain) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Vec X{1, 2, 3, 4, 5, 6};
    KMeans fitted(2, 10, 1e-4);
    // This model must be fitted with 2 features before the cases run, since several lambdas
    // capture it by reference and check the feature count against it.
    fitted.fit(X, 3, 2);
    const Vec centroids = fitted.get_centroids();
    // Whole messages are compared, which also fixes the order of the checks: 0 clusters with 0
    // features reports the cluster count. In the feature-count cases the 6 values do fill the
    // given shape, so the count alone is at fault.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { KMeans(0, 5, 0.0).fit(X, 3, 2); },
         "KMeans.fit: n_clusters must be at least 1, got 0"},
        {[&] { KMeans(-2, 5, 0.0).fit(X, 3, 2); },
         "KMeans.fit: n_clusters must be at least 1, got -2"},
        {[&] { KMeans(0, 5, 0.0).fit(Vec{}, 3, 0); },
         "KMeans.fit: n_clusters must be at least 1, got 0"},
        {[&] { KMeans(2, 5, 0.0).fit(Vec{}, 0, 2); }, "KMeans.fit: X has no samples"},
        {[&] { KMeans(2, 5, 0.0).fit(X, 4, 2); }, "KMeans.fit: X holds fewer than n*m values"},
        {[&] { KMeans(2, 5, 0.0).fit(Vec{1, nan, 3, 4}, 2, 2); },
         "KMeans.fit: X contains NaN or infinite values"},
        {[&] { KMeans(2, 5, 0.0).fit(Vec{1, 2, -inf, 4}, 2, 2); },
         "KMeans.fit: X contains NaN or infinite values"},
        {[&] { KMeans(2, 5, 0.0, KMeansAlgorithm::ELKAN, true).fit(Vec{}, 3, 0); },
         "KMeans.fit: use_kdtree needs at least one feature when n_clusters is 2 or more"},
        {[&] { KMeans(2, 5, 0.0).predict(X, 3, 2); }, "KMeans.predict: called before fit"},
        {[&] { KMeans(2, 5, 0.0).transform(X, 3, 2); }, "KMeans.transform: called before fit"},
        {[&] { fitted.predict(X, 2, 3); },
         "KMeans.predict: X has 3 features but the model was fitted with 2"},
        {[&] { fitted.transform(X, 6, 1); },
         "KMeans.transform: X has 1 features but the model was fitted with 2"},
        {[&] { fitted.predict(Vec{inf, 0}, 1, 2); },
         "KMeans.predict: X contains NaN or infinite values"},
        {[&] { fitted.transform(Vec{0, nan}, 1, 2); },
         "KMeans.transform: X contains NaN or infinite values"},
        {[&] { fitted.predict(X, 4, 2); }, "KMeans.predict: X holds fewer than n*m values"},
    };
    for (const auto& [call, message] : cases) EXPECT_EQ(message_of<std::invalid_argument>(call), message);
    // A rejected fit leaves the earlier model in place.
    EXPECT_THROW(fitted.fit(Vec{1, nan, 3, 4}, 2, 2), std::invalid_argument);
    // The centroids must be bit-identical to those saved before the rejected calls.
    EXPECT_EQ(fitted.get_centroids(), centroids);
    EXPECT_TRUE(fitted.check_initialize());
}

// --- the options: seed, greedy seeding, threads, weights, given centroids ---

// Every option on, with a fixed seed.
KMeans with_options(int k, KMeansAlgorithm algorithm, int64_t seed, bool threaded = true,
                    bool kdtree = false, double tol = 0.0, int max_iter = 300,
                    const std::string& init = "k-means++") {
    // The literal 3 is n_local_trials, the number of candidates tried for each seed, which
    // switches on greedy seeding.
    return KMeans(k, max_iter, tol, algorithm, kdtree, seed, 3, threaded, true, init);
}

struct Fitted {
    Vec centroids;
    std::vector<int32_t> labels;
    double inertia;
    int n_iter;
    // Exact comparison, meant for fits that must agree bit for bit. A NaN inertia, as the plain
    // fit leaves, would make a result unequal even to itself.
    bool operator==(const Fitted& o) const {
        return centroids == o.centroids && labels == o.labels && inertia == o.inertia &&
               n_iter == o.n_iter;
    }
};

Fitted result(const KMeans& km) {
    return {km.get_centroids(), km.get_labels(), km.get_inertia(), km.n_iter()};
}

// Overlapping blobs: several iterations, and ties in no distance.
const size_t kN = 3000, kM = 5, kK = 6;
const Vec& overlapping() {
    // Built on first use and shared by the tests that follow, so they must not modify it; the
    // const reference enforces that.
    static const Vec X = blobs(kN, kM, kK, 21, 150.0);
    return X;
}

Vec integer_weights(size_t n) {
    Vec w(n);
    // The weights cycle through 0, 3, 2, 1, so one sample in four counts for nothing and the
    // weights of each four samples add up to 6.
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<double>((i * 7) % 4);
    return w;
}

class WithOptions : public ::testing::TestWithParam<KMeansAlgorithm> {};

// Large enough (n * k * m) that the fit's loops go to the worker threads;
// the overlapping blobs above stay on the calling thread.
const size_t kLargeN = 4096, kLargeM = 16, kLargeK = 16;
const Vec& large_overlapping() {
    static const Vec X = blobs(kLargeN, kLargeM, kLargeK, 4, 20.0);
    return X;
}

// Equal seeds give the same bits on one thread or many, threaded or not,
// weighted or not, for data that the fit runs on one thread and for data that
// it shares out.
TEST_P(WithOptions, EqualSeedsGiveEqualModelsOnAnyThreadCount) {
    // The tuples hold references, so the large matrix is not copied when the list is built or
    // walked.
    for (const auto& [X, n, m, k] : {std::tuple<const Vec&, size_t, size_t, size_t>{
                                         overlapping(), kN, kM, kK},
                                     {large_overlapping(), kLargeN, kLargeM, kLargeK}}) {
        const Vec w = integer_weights(n);
        // The null pointer stands for an unweighted fit.
        for (const double* weights : {static_cast<const double*>(nullptr), w.data()}) {
            std::vector<Fitted> results;
            for (bool threaded : {false, true})
                for (size_t threads : {size_t{1}, size_t{4}}) {
                    // The limit on worker threads lasts as long as this object, so it must stay in
                    // scope until the fit has finished.
                    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                              threads);
                    KMeans km = with_options(static_cast<int>(k), GetParam(), 11, threaded);
                    km.fit_weighted(X.data(), weights, n, m);
                    results.push_back(result(km));
                }
            // Makes sure that the fits compared went through several updates, where differences in
            // summation order could build up.
            EXPECT_GT(results[0].n_iter, 2);
            for (const Fitted& r : results) EXPECT_TRUE(r == results[0]);
            // A different seed has to lead elsewhere; otherwise equal results could simply mean
            // that the seed is ignored.
            KMeans other = with_options(static_cast<int>(k), GetParam(), 12);
            other.fit_weighted(X.data(), weights, n, m);
            EXPECT_NE(other.get_centroids(), results[0].centroids);
        }
    }
}

// Integer weights act as repeated samples: from the same start the same
// centroids, labels and inertia.
TEST_P(WithOptions, IntegerWeightsActAsRepeatedSamples) {
    const size_t n = 400, m = 3, k = 5;
    const Vec X = blobs(n, m, k, 8, 40.0);
    const Vec w = integer_weights(n);
    // Features form the outer loop so that the result stays column-major. A weight of 0 drops the
    // sample, and the 400 samples become 600.
    Vec repeated;
    for (size_t f = 0; f < m; ++f)
        for (size_t i = 0; i < n; ++i)
            for (int r = 0; r < static_cast<int>(w[i]); ++r) repeated.push_back(X[i + f * n]);
    const size_t nr = repeated.size() / m;
    Vec start(k * m);
    // Row-major, unlike the centroid store. Samples 0, 13, 26, 39 and 52 fall in blobs 0, 3, 1, 4
    // and 2, so each blob gets one start.
    for (size_t c = 0; c < k; ++c)
        for (size_t f = 0; f < m; ++f) start[c * m + f] = X[c * 13 + f * n];

    KMeans weighted = with_options(static_cast<int>(k), GetParam(), 1);
    weighted.fit_from_centroids(X.data(), w.data(), n, m, start.data());
    KMeans plain = with_options(static_cast<int>(k), GetParam(), 1);
    plain.fit_from_centroids(repeated.data(), nullptr, nr, m, start.data());
    EXPECT_EQ(weighted.n_iter(), plain.n_iter());
    // Predictions on X are compared because the stored labels have different lengths, 400 and 600.
    EXPECT_EQ(weighted.predict(X, n, m), plain.predict(X, n, m));
    const Vec a = weighted.get_centroids(), b = plain.get_centroids();
    // A tolerance is needed here: multiplying by a weight and adding a sample repeatedly can round
    // differently.
    for (size_t j = 0; j < a.size(); ++j) EXPECT_NEAR(a[j], b[j], 1e-9 * (1.0 + std::fabs(b[j])));
    EXPECT_NEAR(weighted.get_inertia(), plain.get_inertia(), 1e-9 * plain.get_inertia());
}

// The stored labels and inertia are those of the final centroids.
TEST_P(WithOptions, LabelsAndInertiaDescribeTheFinalCentroids) {
    const Vec& X = overlapping();
    const Vec w = integer_weights(kN);
    // A limit of 2 stops the fit early, when the last update may have made the labels of the
    // previous assignment stale. They must then describe the moved centroids, just as after
    // convergence.
    for (int max_iter : {2, 300}) {
        KMeans km = with_options(static_cast<int>(kK), GetParam(), 3, true, false, 0.0, max_iter);
        km.fit_weighted(X.data(), w.data(), kN, kM);
        const Vec predicted = km.predict(X, kN, kM);
        const Vec d = km.transform(X, kN, kM);
        double inertia = 0.0;
        for (size_t i = 0; i < kN; ++i) {
            ASSERT_EQ(km.get_labels()[i], predicted[i]);
            // transform returns plain distances, so they are squared before being weighted into
            // the inertia.
            const double best = d[i * kK + km.get_labels()[i]];
            inertia += w[i] * best * best;
        }
        EXPECT_NEAR(km.get_inertia(), inertia, 1e-9 * inertia);
        EXPECT_EQ(km.score_weighted(X.data(), w.data(), kN, kM), km.get_inertia());
        // Expects 300 iterations to be enough for convergence and 2 to be too few.
        EXPECT_EQ(km.get_converged(), max_iter == 300);
    }
}

TEST_P(WithOptions, SquaredShiftToleranceStopsTheIterations) {
    const Vec& X = overlapping();
    // Any shift on this data is below 1e300, so the fit stops after its first update and counts as
    // converged.
    KMeans loose = with_options(static_cast<int>(kK), GetParam(), 5, true, false, 1e300);
    loose.fit_weighted(X.data(), nullptr, kN, kM);
    EXPECT_EQ(loose.n_iter(), 1);
    EXPECT_TRUE(loose.get_converged());
    // Also makes a single update, but because of the limit; the flag is what tells the two endings
    // apart.
    KMeans capped = with_options(static_cast<int>(kK), GetParam(), 5, true, false, 0.0, 1);
    capped.fit_weighted(X.data(), nullptr, kN, kM);
    EXPECT_EQ(capped.n_iter(), 1);
    EXPECT_FALSE(capped.get_converged());
}

INSTANTIATE_TEST_SUITE_P(KMeans, WithOptions, ::testing::ValuesIn(kAlgorithms), algorithm_name);

// From the same seed, and from the same given centroids, every algorithm (and
// the k-d tree assignment) reaches the same clustering in as many updates.
TEST(KMeansOptions, EveryAlgorithmReachesTheSameClustering) {
    const Vec& X = overlapping();
    Vec start(kK * kM);
    // The first six samples, one from each blob, in the row-major layout that fit_from_centroids
    // reads.
    for (size_t c = 0; c < kK; ++c)
        for (size_t f = 0; f < kM; ++f) start[c * kM + f] = X[c + f * kN];
    for (bool given : {false, true}) {
        std::vector<KMeans> fits;
        for (KMeansAlgorithm a : kAlgorithms) fits.push_back(with_options(int(kK), a, 9));
        fits.push_back(with_options(int(kK), KMeansAlgorithm::STANDARD, 9, true, true));
        for (KMeans& km : fits) {
            if (given)
                km.fit_from_centroids(X.data(), nullptr, kN, kM, start.data());
            else
                km.fit_weighted(X.data(), nullptr, kN, kM);
        }
        // Rules out a trivial agreement between fits that stop almost at once.
        EXPECT_GT(fits[0].n_iter(), 2);
        for (const KMeans& km : fits) {
            EXPECT_EQ(km.get_labels(), fits[0].get_labels());
            EXPECT_EQ(km.n_iter(), fits[0].n_iter());
            // The pass that found the labels repeated counts as an iteration.
            EXPECT_EQ(km.get_n_iter(), km.n_iter() + 1);
            const Vec a = km.get_centroids(), b = fits[0].get_centroids();
            // The centroids are compared with a tolerance, whereas labels and update counts must
            // be equal.
            for (size_t j = 0; j < a.size(); ++j) EXPECT_NEAR(a[j], b[j], 1e-9 * (1 + std::fabs(b[j])));
        }
    }
}

// Seeds are samples of positive weight, and greedy seeding finds every one of
// well-separated blobs.
TEST(KMeansOptions, SeedingPicksWeightedSamplesFromEveryBlob) {
    const size_t n = 600, m = 2, k = 6;
    const Vec X = blobs(n, m, k, 5, 0.1);
    Vec w(n);
    // Weights alternate in groups of six: samples 0 to 5 get 0, samples 6 to 11 get 1. Each blob
    // therefore has samples of both kinds, and picking one of weight 0 would show.
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<double>((i / k) % 2);
    for (const std::string init : {"k-means++", "random"})
        for (int64_t seed = 0; seed < 10; ++seed) {
            // The limit of 0 keeps the seeds as the final centroids, so they can be looked up
            // among the samples.
            KMeans km = with_options(static_cast<int>(k), KMeansAlgorithm::STANDARD, seed, true,
                                     false, 0.0, 0, init);
            km.fit_weighted(X.data(), init == "random" ? nullptr : w.data(), n, m);
            std::vector<Vec> seeds;
            std::vector<int> blob;
            for (size_t c = 0; c < k; ++c) {
                seeds.push_back(centroid_of(km, k, m, c));
                size_t i = 0;
                while (i < n && sample_of(X, n, m, i) != seeds.back()) ++i;
                // If no sample matches, the search ends at n, and w[i] below would be read out of
                // range.
                ASSERT_LT(i, n);
                if (init != "random") {
                    EXPECT_EQ(w[i], 1.0);
                }
                blob.push_back(static_cast<int>(i % k));
            }
            std::sort(seeds.begin(), seeds.end());
            // Sorting brings equal seeds together, so unique finds a repeated sample. This must
            // hold for both kinds of seeding.
            EXPECT_EQ(std::unique(seeds.begin(), seeds.end()), seeds.end());
            std::sort(blob.begin(), blob.end());
            // Random seeding may take two samples from one blob, so distinct blobs are required of
            // k-means++ alone.
            if (init != "random") {
                EXPECT_EQ(std::unique(blob.begin(), blob.end()), blob.end()) << seed;
            }
        }
}

TEST(KMeansOptions, RejectsBadOptionsAndStarts) {
    const Vec X{1, 2, 3, 4, 5, 6};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row-major, so the first centroid is (0, NaN).
    const Vec start{0.0, nan, 1.0, 1.0};
    // The first three cases throw in the constructor, the others in the call on a valid object, so
    // construction has to happen inside the lambdas.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { KMeans(2, 5, 0.0, KMeansAlgorithm::STANDARD, false, -2); },
         "KMeans: seed must be -1 (the system's random device) or between 0 and 2**32 - 1, "
         "got -2"},
        {[] { KMeans(2, 5, 0.0, KMeansAlgorithm::STANDARD, false, -1, -1); },
         "KMeans: n_local_trials must be at least 0, got -1"},
        {[] { KMeans(2, 5, 0.0, KMeansAlgorithm::STANDARD, false, -1, 0, false, false, "pp"); },
         "KMeans: init must be 'k-means++' or 'random', got 'pp'"},
        {[&] { KMeans(2, 5, 0.0).fit_from_centroids(X.data(), nullptr, 3, 2, start.data()); },
         "KMeans.fit_from_centroids: the starting centroids contain NaN or infinite values"},
        {[&] {
             KMeans(4, 5, 0.0, KMeansAlgorithm::STANDARD, false, 1, 0, false, false, "random")
                 .fit_weighted(X.data(), nullptr, 3, 2);
         },
         "KMeans.fit: init 'random' needs at least n_clusters samples, got 3"},
        {[&] { KMeans(2, 5, 0.0).score_weighted(X.data(), nullptr, 3, 2); },
         "KMeans.score_weighted: called before fit"},
    };
    for (const auto& [call, message] : cases)
        EXPECT_EQ(message_of<std::invalid_argument>(call), message);
}

// The plain fit keeps no labels; fit_weighted without weights or options runs
// the same algorithm and adds them.
TEST(KMeansOptions, PlainFitKeepsNoLabels) {
    const Vec& X = overlapping();
    KMeans km(static_cast<int>(kK), 50, 1e-4);
    // The weighted fit runs first so that there are labels and an inertia for the plain fit to
    // clear; values left over would describe the earlier centroids.
    km.fit_weighted(X.data(), nullptr, kN, kM);
    EXPECT_EQ(km.get_labels().size(), kN);
    EXPECT_FALSE(std::isnan(km.get_inertia()));
    km.fit(X, kN, kM);
    EXPECT_TRUE(km.get_labels().empty());
    // NaN marks the inertia as unknown, which a 0 could not do, since 0 is a possible inertia.
    EXPECT_TRUE(std::isnan(km.get_inertia()));
}

}  // namespace

}  // namespace kmeans_tests
