// Statistics reduced chunk by chunk (moments, R factors) and the fits from
// them: merged over uneven chunks, in either memory order, they give what one
// fit over all rows gives.
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/moments.hpp"
#include "decomposition/pca.hpp"
#include "linear/linear_regression.hpp"
#include "linear/r_factor.hpp"
#include "linear/ridge_regression.hpp"

namespace partial_statistics_tests {

using kestrix::LinearDecompositionMode;
using kestrix::LinearRegression;
using kestrix::Moments;
using kestrix::RidgeRegression;
using Vec = std::vector<double>;

namespace {

struct Data {
    size_t n, m;
    Vec X, y;  // X column-major
};

// Draws X first and then y from one seeded generator, so equal arguments give equal data. For m =
// 4 the true coefficients are 1, 0.7, 0.4 and 0.1, with intercept 0.5 and noise of standard
// deviation 0.1.
Data make_data(size_t n, size_t m, double offset, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    Data d{n, m, Vec(n * m), Vec(n)};
    for (double& v : d.X) v = offset + normal(gen);
    for (size_t i = 0; i < n; ++i) {
        d.y[i] = 0.5 + 0.1 * normal(gen);
        for (size_t j = 0; j < m; ++j) d.y[i] += (1.0 - 0.3 * j) * d.X[i + j * n];
    }
    return d;
}

// Rows begin..end of d as a chunk, row-major or column-major.
struct Chunk {
    size_t n;
    bool row_major;
    Vec X, y;
};

// Copies the rows and their targets, so the chunk doesn't depend on d afterwards. begin == end
// gives an empty chunk; begin must not pass end, since the unsigned difference would wrap.
Chunk rows_of(const Data& d, size_t begin, size_t end, bool row_major) {
    Chunk c{end - begin, row_major, Vec((end - begin) * d.m), Vec(d.y.begin() + begin, d.y.begin() + end)};
    for (size_t i = begin; i < end; ++i)
        for (size_t j = 0; j < d.m; ++j) {
            // c.n, not d.n, is the stride of a column-major chunk. In chunk 7..60 of four
            // features, row 8 and feature 2 land at 1 + 2 * 53 = 107, or at 1 * 4 + 2 = 6 if
            // row-major.
            const size_t at = row_major ? (i - begin) * d.m + j : (i - begin) + j * c.n;
            c.X[at] = d.X[i + j * d.n];
        }
    return c;
}

// Uneven chunks (one of them empty), alternating memory orders.
std::vector<Chunk> split(const Data& d) {
    // For 200 rows the sizes are 7, 0, 53, 1, 89 and 50; the single row is a chunk with fewer rows
    // than columns. d.n must be at least 150, or the last bounds would run backwards.
    const std::vector<size_t> bounds{0, 7, 7, 60, 61, 150, d.n};
    std::vector<Chunk> chunks;
    for (size_t k = 0; k + 1 < bounds.size(); ++k)
        chunks.push_back(rows_of(d, bounds[k], bounds[k + 1], k % 2 == 1));
    return chunks;
}

// Folds the chunks from left to right. The first is copied rather than merged, so the
// default-constructed total never reaches merge_moments, which rejects operands of different
// column counts.
Moments merged_moments(const Data& d, bool with_y) {
    Moments total;
    bool first = true;
    for (const Chunk& c : split(d)) {
        Moments mo = kestrix::chunk_moments(c.X.data(), c.row_major, c.y.data(), with_y, c.n, d.m);
        total = first ? mo : kestrix::merge_moments(total, mo);
        first = false;
    }
    return total;
}

Vec merged_r_factor(const Data& d) {
    const size_t p = d.m + 2;
    Vec total;
    for (const Chunk& c : split(d)) {
        Vec R = kestrix::chunk_r_factor(c.X.data(), c.row_major, c.y.data(), true, c.n, d.m);
        // An empty total stands for "nothing reduced yet", so the first factor is taken whole and
        // the others, that of the empty chunk included, go through the merge.
        total = total.empty() ? R : kestrix::merge_r_factors(total, R, p);
    }
    return total;
}

double max_difference(const Vec& a, const Vec& b) {
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

}  // namespace

TEST(ChunkMoments, MergedChunksMatchOnePassAndTheDefinition) {
    // Features centred on 1000 make uncentred sums large beside the spread of the data, so errors
    // in the centring would show up in the cross-products.
    const Data d = make_data(200, 4, 1e3, 3);
    const Moments whole = kestrix::chunk_moments(d.X.data(), false, d.y.data(), true, d.n, d.m);
    const Moments merged = merged_moments(d, true);
    // Exact comparison works because the counts are small whole numbers: 7 + 0 + 53 + 1 + 89 + 50
    // add up in double without rounding.
    EXPECT_EQ(merged.count, 200.0);
    EXPECT_LT(max_difference(merged.mean, whole.mean), 1e-12 * 1e3);
    EXPECT_LT(max_difference(merged.cross, whole.cross), 1e-9);
    // Centred cross-products by their definition.
    const size_t p = d.m + 1;
    for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b < p; ++b) {
            // Treats y as one more column after the features: with m = 4, index 4 reads y, the
            // order the mean and cross entries use.
            const auto col = [&](size_t j, size_t i) { return j < d.m ? d.X[i + j * d.n] : d.y[i]; };
            double sum = 0.0;
            for (size_t i = 0; i < d.n; ++i)
                sum += (col(a, i) - whole.mean[a]) * (col(b, i) - whole.mean[b]);
            EXPECT_NEAR(whole.cross[a + b * p], sum, 1e-9 * std::max(1.0, std::fabs(sum)));
        }
}

TEST(ChunkMoments, MismatchedColumnCountsAreRejected) {
    const Data d = make_data(10, 2, 0.0, 1);
    const Moments a = kestrix::chunk_moments(d.X.data(), false, d.y.data(), true, d.n, d.m);
    const Moments b = kestrix::chunk_moments(d.X.data(), false, nullptr, false, d.n, d.m);
    EXPECT_THROW(kestrix::merge_moments(a, b), std::invalid_argument);
}

TEST(RFactor, MergedChunksGiveTheFactorOfAllRows) {
    const Data d = make_data(200, 3, 5.0, 4);
    const Vec whole = kestrix::chunk_r_factor(d.X.data(), false, d.y.data(), true, d.n, d.m);
    const Vec merged = merged_r_factor(d);
    // Non-negative diagonals make R unique for a full-rank design.
    EXPECT_LT(max_difference(merged, whole), 1e-10);
    // Without the ones column: the factor of [X y].
    const Vec trailing = kestrix::trailing_r_factor(whole, d.m + 2, 1);
    Vec Xy(d.X);
    Xy.insert(Xy.end(), d.y.begin(), d.y.end());
    // R'R of the trailing factor is [X y]'[X y].
    const size_t q = d.m + 1;
    // Compares the diagonals of the two products: entry a is the squared length of column a, which
    // an orthogonal reduction preserves.
    for (size_t a = 0; a < q; ++a) {
        double rr = 0.0, xx = 0.0;
        for (size_t i = 0; i < q; ++i) rr += trailing[i + a * q] * trailing[i + a * q];
        for (size_t i = 0; i < d.n; ++i) xx += Xy[i + a * d.n] * Xy[i + a * d.n];
        EXPECT_NEAR(rr, xx, 1e-10 * xx);
    }
}

// (mode, fit_intercept, offset of the features)
class ReducedLinearFit
    : public ::testing::TestWithParam<std::tuple<LinearDecompositionMode, bool, double>> {};

TEST_P(ReducedLinearFit, EqualsTheFitOverAllRows) {
    const auto [mode, intercept, offset] = GetParam();
    const Data d = make_data(200, 4, offset, 7);
    LinearRegression whole(mode, intercept, 1e-6), reduced(mode, intercept, 1e-6);
    whole.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
    // LU solves from the moments, QR and SVD from the R factor; each must refuse the other kind of
    // input.
    if (mode == LinearDecompositionMode::LU) {
        reduced.fit_moments(merged_moments(d, true));
        // The refused call comes between the fit and the comparison below, so it must also leave
        // the fitted weights and bias alone.
        EXPECT_THROW(reduced.fit_r_factor(merged_r_factor(d).data(), d.m, 200.0),
                     std::runtime_error);
    } else {
        reduced.fit_r_factor(merged_r_factor(d).data(), d.m, 200.0);
        EXPECT_THROW(reduced.fit_moments(merged_moments(d, true)), std::runtime_error);
    }
    const double scale = 1.0 + std::fabs(whole.get_bias());
    EXPECT_LT(max_difference(reduced.get_weights(), whole.get_weights()), 1e-10);
    EXPECT_NEAR(reduced.get_bias(), whole.get_bias(), 1e-10 * scale);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReducedLinearFit,
    ::testing::Combine(::testing::Values(LinearDecompositionMode::LU, LinearDecompositionMode::QR,
                                         LinearDecompositionMode::SVD),
                       ::testing::Bool(), ::testing::Values(0.0, 100.0)));

TEST(ReducedLinearFit, QrRefusesACollinearDesignAndSvdSolvesIt) {
    Data d = make_data(200, 3, 0.0, 9);
    // Feature 2 becomes twice feature 0 after y was drawn, so the design loses full rank and
    // infinitely many weight vectors fit equally well.
    for (size_t i = 0; i < d.n; ++i) d.X[i + 2 * d.n] = 2.0 * d.X[i];
    const Vec R = merged_r_factor(d);
    LinearRegression qr(LinearDecompositionMode::QR, true, 1e-6);
    EXPECT_THROW(qr.fit_r_factor(R.data(), d.m, 200.0), std::runtime_error);
    LinearRegression svd(LinearDecompositionMode::SVD, true, 1e-6), whole(LinearDecompositionMode::SVD, true, 1e-6);
    svd.fit_r_factor(R.data(), d.m, 200.0);
    whole.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
    // With no unique solution, agreement means that both routes choose the same weight vector.
    EXPECT_LT(max_difference(svd.get_weights(), whole.get_weights()), 1e-10);
    EXPECT_NEAR(svd.get_bias(), whole.get_bias(), 1e-10);
}

class ReducedRidgeFit : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ReducedRidgeFit, EqualsTheFitOverAllRows) {
    const auto [penalize_bias, intercept] = GetParam();
    const Data d = make_data(200, 4, 10.0, 11);
    RidgeRegression whole(3.0, penalize_bias, intercept), reduced(3.0, penalize_bias, intercept);
    whole.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
    // The same moments serve all four settings: whether an intercept is fitted or penalised is
    // settled when solving, not while reducing.
    reduced.fit_moments(merged_moments(d, true));
    EXPECT_LT(max_difference(reduced.get_weights(), whole.get_weights()), 1e-10);
    EXPECT_NEAR(reduced.get_bias(), whole.get_bias(), 1e-10 * (1.0 + std::fabs(whole.get_bias())));
}

INSTANTIATE_TEST_SUITE_P(Penalties, ReducedRidgeFit,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(ReducedPcaFit, MergedMomentsGiveTheCovarianceFit) {
    // The loop below stretches column j about 50 by j + 1, so the standard deviations become
    // roughly 1, 2, 3 and 4 and the variances 1, 4, 9 and 16.
    Data d = make_data(200, 4, 50.0, 13);
    // Distinct variances, so the components are well determined.
    for (size_t j = 0; j < d.m; ++j)
        for (size_t i = 0; i < d.n; ++i) d.X[i + j * d.n] = 50.0 + (j + 1) * (d.X[i + j * d.n] - 50.0);
    kestrix::PCA whole(4, "covariance"), reduced(4, "covariance");
    whole.fit_weighted(d.X.data(), nullptr, d.n, d.m);
    // Leaves y out, so that mean has m entries and cross is m by m, the size fit_moments is told.
    const Moments mo = merged_moments(d, false);
    reduced.fit_moments(mo.mean.data(), mo.cross.data(), mo.count, d.m);
    EXPECT_LT(max_difference(reduced.get_mean(), whole.get_mean()), 1e-12 * 50.0);
    EXPECT_LT(max_difference(reduced.get_explained_variance(), whole.get_explained_variance()),
              1e-10);
    // Components up to sign.
    const Vec a = reduced.get_components(), b = whole.get_components();
    for (size_t k = 0; k < 4; ++k) {
        double dot = 0.0;
        for (size_t j = 0; j < d.m; ++j) dot += a[k * d.m + j] * b[k * d.m + j];
        // An eigenvector's sign is arbitrary, so b is flipped when the two point in opposite
        // directions.
        const double sign = dot < 0.0 ? -1.0 : 1.0;
        for (size_t j = 0; j < d.m; ++j)
            EXPECT_NEAR(a[k * d.m + j], sign * b[k * d.m + j], 1e-10);
    }
}

}  // namespace partial_statistics_tests
