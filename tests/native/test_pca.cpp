/*
 * Exercises PCA's fits, projections and rejections on a six-by-three table and on generated
 * low-rank data. Many checks compare two routes to one model: another solver, memory layout,
 * element type or set of weights must give the means, variances and components of a reference fit.
 * The solver comparisons use the absolute cosine between components, because their sign is
 * arbitrary. The rejection tests match the exception type and the exact message, and the failure
 * tests also look at the state a failed fit leaves behind. Inputs and projections are column-major
 * unless a test says otherwise, while components lie one after another.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decomposition/pca.hpp"
#include "messages.hpp"

namespace pca_tests {

using kestrix::PCA;
using Vec = std::vector<double>;

namespace {

// Six samples of three features, column-major; the first feature varies most.
const Vec kX{4, -2, 1, 0, 3, -6, 1, 0, 2, -1, 1, 0, 0.5, 0.25, 0, -0.5, 0, 0.25};

TEST(PCA, DefaultsBeforeFit) {
    PCA pca(2);
    EXPECT_EQ(pca.get_n_components(), 2);
    EXPECT_TRUE(pca.get_mean().empty());
    EXPECT_TRUE(pca.get_components().empty());
    EXPECT_FALSE(pca.check_initialize());
    EXPECT_EQ(message_of<std::invalid_argument>([&] { pca.transform(kX, 6, 3); }),
              "PCA: transform before fit; call fit first");
}

TEST(PCA, SupervisedFitIgnoresTarget) {
    PCA a(2), b(2);
    a.fit(kX, 6, 3);
    b.fit(kX, Vec{}, 6, 3);
    EXPECT_EQ(a.get_components(), b.get_components());
    EXPECT_EQ(a.get_mean(), b.get_mean());
}

TEST(PCA, FitPredictAndFitTransformMatchTheirSteps) {
    PCA pca(2);
    const Vec fp = pca.fit_predict(kX, 6, 3);
    const Vec ft = pca.fit_transform(kX, 6, 3);
    // fit_transform has refitted the model by now, so comparing fp with this projection also
    // requires a second fit on the same data to repeat the first exactly.
    EXPECT_EQ(fp, pca.transform(kX, 6, 3));
    EXPECT_EQ(ft, pca.predict(kX, 6, 3));
    EXPECT_EQ(fp.size(), 12u);
}

TEST(PCA, TransformIsColumnMajorProjection) {
    PCA pca(2);
    pca.fit(kX, 6, 3);
    const Vec mean = pca.get_mean(), comp = pca.get_components();
    const Vec t = pca.transform(kX, 6, 3);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < 6; ++i) {
            double expected = 0.0;
            // Sample 0 contributes (4 - 0) and (1 - 0.5) from the first two features, since their
            // means are 0 and 3 / 6; each is weighted by component c's entry for that feature.
            for (size_t j = 0; j < 3; ++j) expected += (kX[i + j * 6] - mean[j]) * comp[c * 3 + j];
            EXPECT_NEAR(t[i + c * 6], expected, 1e-12);
        }
    EXPECT_TRUE(pca.transform(Vec{}, 0, 3).empty());
}

struct BadFit {
    const char* name;
    int32_t p;
    size_t n;
    size_t m;
    size_t values;
    const char* message;
};

class PCABadFit : public ::testing::TestWithParam<BadFit> {};

// Rejected before any state changes.
TEST_P(PCABadFit, Rejected) {
    const BadFit c = GetParam();
    PCA pca(c.p);
    const Vec X(c.values, 1.5);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { pca.fit(X, c.n, c.m); }), c.message);
    EXPECT_FALSE(pca.check_initialize());
    EXPECT_TRUE(pca.get_mean().empty());
    EXPECT_TRUE(pca.get_components().empty());
}

const char* const kTwoSamples = "PCA: fit needs at least 2 samples to estimate a covariance";

// Each row breaks one rule and satisfies the others, so the message doesn't depend on the order of
// the checks. ShortBuffer gives 7 values where 4 * 2 = 8 are needed; TooManyFeatures supplies all
// 2 * 40000 = 80000, so the feature count is the only objection.
INSTANTIATE_TEST_SUITE_P(
    Domain, PCABadFit,
    ::testing::Values(
        BadFit{"ZeroComponents", 0, 4, 2, 8,
               "PCA: n_components must be between 1 and the number of features "
               "(n_components = 0, features = 2)"},
        BadFit{"NegativeComponents", -3, 4, 2, 8,
               "PCA: n_components must be between 1 and the number of features "
               "(n_components = -3, features = 2)"},
        BadFit{"MoreComponentsThanFeatures", 3, 4, 2, 8,
               "PCA: n_components must be between 1 and the number of features "
               "(n_components = 3, features = 2)"},
        BadFit{"NoFeatures", 1, 4, 0, 0,
               "PCA: n_components must be between 1 and the number of features "
               "(n_components = 1, features = 0)"},
        BadFit{"OneSample", 1, 1, 2, 2, kTwoSamples}, BadFit{"NoSamples", 1, 0, 2, 0, kTwoSamples},
        BadFit{"ShortBuffer", 1, 4, 2, 7, "PCA: X holds fewer than n*m values"},
        BadFit{"TooManyFeatures", 1, 2, 40000, 80000,
               "PCA: too many features for 32-bit LAPACK sizes"}),
    [](const ::testing::TestParamInfo<BadFit>& info) { return std::string(info.param.name); });

TEST(PCA, TransformNeedsSameFeatureCountAndWholeBuffer) {
    PCA pca(1);
    pca.fit(kX, 6, 3);
    // Eight values do fill 4 by 2, so the feature count is what fails; the next call has the right
    // three features but 5 values instead of 6.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { pca.transform(Vec(8, 1.0), 4, 2); }),
              "PCA: X has 2 features but the model was fitted with 3");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { pca.predict(Vec(5, 1.0), 2, 3); }),
              "PCA: X holds fewer than n*m values");
}

TEST(PCA, EigenFailureAfterMeansAreRecomputed) {
    PCA pca(1);
    pca.fit(kX, 6, 3);
    const Vec before = pca.get_components();
    Vec bad(kX);
    // Entry 4 is sample 4 of the first feature, so the NaN spreads to that feature's mean and
    // covariances, while the second feature keeps its mean of 3 / 6 = 0.5.
    bad[4] = std::nan("");
    EXPECT_EQ(message_of<std::runtime_error>([&] { pca.fit(bad, 6, 3); }),
              "Eigen decomposition failed");
    // The default solver stores the new means before the eigen step, so after this failure the
    // model is a mix: means of the failed fit, components of the last good one.
    EXPECT_TRUE(pca.check_initialize());
    EXPECT_TRUE(std::isnan(pca.get_mean()[0]));
    EXPECT_DOUBLE_EQ(pca.get_mean()[1], 0.5);
    // Same size as before, so the earlier components survive the resize.
    EXPECT_EQ(pca.get_components(), before);
}

}  // namespace

namespace {

// n x m column-major samples of rank-r structure (decaying scales) plus small
// noise, moved by offset.
Vec low_rank(size_t n, size_t m, size_t r, double offset, unsigned seed) {
    // The draws depend on the seed and the sizes but not on offset, so two calls that differ in
    // offset alone give the same cloud, moved.
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    // A (n by r) holds the scores and B (r by m) the loadings, both column-major; without offset
    // and noise, a sample is a row of A times B.
    Vec A(n * r), B(r * m), X(n * m);
    // Direction k gets scale 10 * 0.6^k: 10, 6, 3.6 and so on. The decay helps keep the leading
    // components apart, which a component-by-component comparison needs.
    for (size_t k = 0; k < r; ++k)
        for (size_t i = 0; i < n; ++i) A[i + k * n] = normal(gen) * std::pow(0.6, double(k)) * 10;
    for (double& v : B) v = normal(gen);
    for (size_t j = 0; j < m; ++j)
        for (size_t i = 0; i < n; ++i) {
            double v = offset + 1e-3 * normal(gen);
            for (size_t k = 0; k < r; ++k) v += A[i + k * n] * B[k + j * r];
            X[i + j * n] = v;
        }
    return X;
}

// Largest |1 - |cos|| between matching components.
double largest_angle_gap(const Vec& a, const Vec& b, size_t p, size_t m) {
    double worst = 0.0;
    for (size_t c = 0; c < p; ++c) {
        double dot = 0.0;
        for (size_t j = 0; j < m; ++j) dot += a[c * m + j] * b[c * m + j];
        // Both vectors must have unit length for dot to be a cosine. The gap grows as half the
        // squared angle, so a bound of 1e-10 admits angles up to about 1.4e-5 radians.
        worst = std::max(worst, std::abs(1.0 - std::abs(dot)));
    }
    return worst;
}

// The eigenvalues of the sample covariance, ascending, by the default fit's
// components: the variance of the training projections.
Vec projected_variances(PCA& pca, const Vec& X, size_t n, size_t m) {
    const Vec t = pca.transform(X, n, m);
    const size_t p = t.size() / n;
    Vec out(p);
    for (size_t c = 0; c < p; ++c) {
        double s = 0.0;
        // No mean is subtracted: transform has already centred the training samples, so their
        // projections average zero. Dividing by n - 1 below gives the sample variance.
        for (size_t i = 0; i < n; ++i) s += t[i + c * n] * t[i + c * n];
        out[c] = s / double(n - 1);
    }
    return out;
}

struct Shape {
    const char* name;
    size_t n, m, p;
    const char* solver;
    int32_t iterated_power;
};

class PCASolver : public ::testing::TestWithParam<Shape> {};

// Opt-in solvers give the default fit's components, means and variances.
TEST_P(PCASolver, MatchesTheDefaultFit) {
    const Shape s = GetParam();
    const Vec X = low_rank(s.n, s.m, 6, 3.0, 11);
    PCA reference(int32_t(s.p));
    reference.fit(X, s.n, s.m);
    // 10 is the oversampling and 5 the seed, fixed so that the randomized shapes repeat from run
    // to run.
    PCA pca(int32_t(s.p), s.solver, 10, s.iterated_power, 5);
    pca.fit_weighted(X.data(), nullptr, s.n, s.m);
    EXPECT_LT(largest_angle_gap(pca.get_components(), reference.get_components(), s.p, s.m),
              1e-10);
    for (size_t j = 0; j < s.m; ++j)
        EXPECT_NEAR(pca.get_mean()[j], reference.get_mean()[j], 1e-12 * std::abs(3.0));
    const Vec expected = projected_variances(reference, X, s.n, s.m);
    const Vec variance = pca.get_explained_variance();
    ASSERT_EQ(variance.size(), s.p);
    for (size_t c = 0; c < s.p; ++c) EXPECT_NEAR(variance[c], expected[c], 1e-10 * expected[c]);
    EXPECT_TRUE(pca.check_initialize());
}

// fit_rows on the samples stored row by row is fit_weighted on the same
// samples stored column by column, for every solver and route (read in
// place by the cross-products pass, copied elsewhere), weighted or not.
TEST_P(PCASolver, RowsGiveTheColumnMajorFit) {
    const Shape s = GetParam();
    const Vec X = low_rank(s.n, s.m, 6, 3.0, 12);
    Vec rows(s.n * s.m), w(s.n);
    for (size_t i = 0; i < s.n; ++i)
        for (size_t j = 0; j < s.m; ++j) rows[i * s.m + j] = X[i + j * s.n];
    for (size_t i = 0; i < s.n; ++i) w[i] = 0.5 + double(i % 3);
    // The other solvers reject sample weights, so their shapes run only the null pass.
    const bool weighted = std::string(s.solver) == "covariance";
    // A typed null: the braced list below deduces one element type, which a bare nullptr beside a
    // const double* would prevent.
    const double* none = nullptr;
    for (const double* weights : {none, static_cast<const double*>(w.data())}) {
        if (weights && !weighted) continue;
        PCA by_columns(int32_t(s.p), s.solver, 10, s.iterated_power, 5);
        PCA by_rows(int32_t(s.p), s.solver, 10, s.iterated_power, 5);
        by_columns.fit_weighted(X.data(), weights, s.n, s.m);
        by_rows.fit_rows(rows.data(), weights, s.n, s.m);
        EXPECT_LT(largest_angle_gap(by_rows.get_components(), by_columns.get_components(), s.p,
                                    s.m),
                  1e-12);
        for (size_t j = 0; j < s.m; ++j)
            EXPECT_NEAR(by_rows.get_mean()[j], by_columns.get_mean()[j], 1e-12);
        for (size_t c = 0; c < s.p; ++c)
            EXPECT_NEAR(by_rows.get_explained_variance()[c],
                        by_columns.get_explained_variance()[c],
                        1e-12 * by_columns.get_explained_variance()[c]);
    }
}

// Every p is below the rank 6 the tests ask of low_rank, so the compared components follow the
// signal and not the 1e-3 noise, whose directions would be poorly determined. CovarianceWide and
// RandomizedOnCopy have more features than samples.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PCASolver,
    ::testing::Values(Shape{"CovarianceTall", 300, 8, 3, "covariance", -1},
                      Shape{"CovarianceTallKernel", 700, 41, 5, "covariance", -1},
                      Shape{"CovarianceWide", 20, 40, 4, "covariance", -1},
                      Shape{"RandomizedFormed", 300, 8, 3, "randomized", 7},
                      Shape{"RandomizedOnCopy", 30, 200, 4, "randomized", 7}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// The samples in one of the layouts fit_in_place reads, with a leading
// dimension beyond the rows or features, as float64 or rounded to float32.
struct Stored {
    std::vector<double> f64;
    std::vector<float> f32;
    Vec values;  // the stored values, column-major n x m, as doubles
    // Refers to whichever of f64 and f32 was filled. Moving a Stored keeps the vector's buffer and
    // so the view; a copy's view would still point into the source.
    kestrix::MatrixView view;
};

Stored stored(const Vec& X, size_t n, size_t m, bool by_rows, size_t pad, bool single) {
    Stored s;
    // Stride between consecutive rows or columns. For 300 by 8 with pad 3 it is 11 by rows and 303
    // by columns, so the buffers take 300 * 11 = 3300 and 8 * 303 = 2424 elements.
    const size_t ld = (by_rows ? m : n) + pad;
    const size_t size = (by_rows ? n : m) * ld;
    s.values.resize(n * m);
    if (single) s.f32.assign(size, 0.0f); else s.f64.assign(size, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) {
            const size_t at = by_rows ? i * ld + j : i + j * ld;
            if (single) {
                s.f32[at] = static_cast<float>(X[i + j * n]);
                // Read back after the rounding, so that the reference is fitted to the same
                // float32 values the view exposes and rounding the input adds no difference.
                s.values[i + j * n] = s.f32[at];
            } else {
                s.f64[at] = X[i + j * n];
                s.values[i + j * n] = s.f64[at];
            }
        }
    using kestrix::MatrixView;
    if (single)
        s.view = by_rows ? MatrixView::row_major(s.f32.data(), n, m, ld)
                         : MatrixView::column_major(s.f32.data(), n, m, ld);
    else
        s.view = by_rows ? MatrixView::row_major(s.f64.data(), n, m, ld)
                         : MatrixView::column_major(s.f64.data(), n, m, ld);
    return s;
}

// fit_in_place and transform_in_place on every layout and element type give
// fit_weighted's model and transform's projections of the same stored
// values; float32 values are multiplied in float32 blocks, so within float32's
// precision of them.
TEST_P(PCASolver, InPlaceViewsGiveTheColumnMajorFit) {
    const Shape s = GetParam();
    const Vec X = low_rank(s.n, s.m, 6, 3.0, 13);
    for (bool single : {false, true})
        for (bool by_rows : {false, true})
            for (size_t pad : {0, 3}) {
                SCOPED_TRACE(std::string(single ? "float32" : "float64") +
                             (by_rows ? ", rows" : ", columns") + ", pad " + std::to_string(pad));
                const Stored data = stored(X, s.n, s.m, by_rows, pad, single);
                const double tol = single ? 1e-5 : 1e-10;
                PCA reference(int32_t(s.p), s.solver, 10, s.iterated_power, 5);
                PCA pca(int32_t(s.p), s.solver, 10, s.iterated_power, 5);
                reference.fit_weighted(data.values.data(), nullptr, s.n, s.m);
                pca.fit_in_place(data.view, nullptr);
                EXPECT_LT(largest_angle_gap(pca.get_components(), reference.get_components(),
                                            s.p, s.m),
                          tol);
                // The bound on the means is the same for both element types, so float32 input must
                // still be averaged in double precision.
                for (size_t j = 0; j < s.m; ++j)
                    EXPECT_NEAR(pca.get_mean()[j], reference.get_mean()[j], 1e-12 * 4);
                const Vec expected = reference.get_explained_variance();
                ASSERT_EQ(pca.get_explained_variance().size(), s.p);
                for (size_t c = 0; c < s.p; ++c)
                    EXPECT_NEAR(pca.get_explained_variance()[c], expected[c], tol * expected[c]);
                EXPECT_NEAR(pca.get_total_variance(), reference.get_total_variance(),
                            tol * reference.get_total_variance());

                // Projections on the in-place model's own components.
                const Vec t = pca.transform(data.values, s.n, s.m);
                // transform_in_place writes sample by sample, p values each, in the view's element
                // type; the comparison below pairs this with transform's column-major result.
                std::vector<double> out64(s.n * s.p);
                std::vector<float> out32(s.n * s.p);
                if (single) pca.transform_in_place(data.view, out32.data());
                else pca.transform_in_place(data.view, out64.data());
                for (size_t i = 0; i < s.n; ++i)
                    for (size_t c = 0; c < s.p; ++c) {
                        const double want = t[i + c * s.n];
                        const double got = single ? out32[i * s.p + c] : out64[i * s.p + c];
                        // The 30 keeps the bound usable for projections near zero: in float32 the
                        // smallest allowance is 1e-5 * 30 = 3e-4.
                        ASSERT_NEAR(got, want, (single ? 1e-5 : 1e-11) * (30.0 + std::abs(want)));
                    }
            }
}

// A mean far from the origin costs no precision: the offset data gives the
// variances and components of the same data near the origin.
TEST(PCASolvers, LargeOffsetKeepsPrecision) {
    const size_t n = 400, m = 5;
    // Equal seeds give the same cloud twice, 1e6 apart. Uncentred sums of squares would reach
    // about 400 * 1e12 = 4e14, where doubles are 0.0625 apart, so the precision rests on centring
    // before products are summed.
    const Vec near = low_rank(n, m, 5, 0.0, 3), far = low_rank(n, m, 5, 1e6, 3);
    for (const char* solver : {"covariance", "randomized"}) {
        PCA a(3, solver, 10, -1, 1), b(3, solver, 10, -1, 1);
        a.fit_weighted(near.data(), nullptr, n, m);
        b.fit_weighted(far.data(), nullptr, n, m);
        EXPECT_LT(largest_angle_gap(a.get_components(), b.get_components(), 3, m), 1e-9);
        for (size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(b.get_explained_variance()[c], a.get_explained_variance()[c],
                        1e-8 * a.get_explained_variance()[c]);
        EXPECT_NEAR(b.get_total_variance(), a.get_total_variance(), 1e-8 * a.get_total_variance());
    }
}

TEST(PCASolvers, RandomizedIsSeeded) {
    const size_t n = 50, m = 30;
    const Vec X = low_rank(n, m, 3, 1.0, 4);
    // Two oversamples and no power iterations leave the result dependent on the random start, so
    // seeds 9 and 10 give different components; iterating would draw them together.
    PCA a(2, "randomized", 2, 0, 9), b(2, "randomized", 2, 0, 9), c(2, "randomized", 2, 0, 10);
    a.fit_weighted(X.data(), nullptr, n, m);
    b.fit_weighted(X.data(), nullptr, n, m);
    c.fit_weighted(X.data(), nullptr, n, m);
    EXPECT_EQ(a.get_components(), b.get_components());
    EXPECT_NE(a.get_components(), c.get_components());
}

// Integer weights count samples: the fit of the repeated rows.
TEST(PCASolvers, WeightsCountSamples) {
    const size_t n = 40, m = 4;
    const Vec X = low_rank(n, m, 4, 2.0, 6);
    Vec w(n), repeated;
    // Weights cycle through 0, 1 and 2, so some samples drop out and others count twice. For 40
    // samples they sum to 39 repeated rows, whose covariance divides by 38; the weighted fit must
    // therefore use the weight sum less 1, not 40 - 1.
    for (size_t i = 0; i < n; ++i) w[i] = double(i % 3);
    size_t rows = 0;
    for (size_t i = 0; i < n; ++i) rows += size_t(w[i]);
    repeated.resize(rows * m);
    // r restarts at zero for each feature, so that the copies of a sample occupy the same rows in
    // all columns.
    for (size_t j = 0, r = 0; j < m; ++j, r = 0)
        for (size_t i = 0; i < n; ++i)
            for (int k = 0; k < int(w[i]); ++k) repeated[r++ + j * rows] = X[i + j * n];
    PCA weighted(2, "covariance"), plain(2, "covariance");
    weighted.fit_weighted(X.data(), w.data(), n, m);
    plain.fit_weighted(repeated.data(), nullptr, rows, m);
    EXPECT_LT(largest_angle_gap(weighted.get_components(), plain.get_components(), 2, m), 1e-12);
    for (size_t c = 0; c < 2; ++c)
        EXPECT_NEAR(weighted.get_explained_variance()[c], plain.get_explained_variance()[c],
                    1e-10 * plain.get_explained_variance()[c]);
    for (size_t j = 0; j < m; ++j) EXPECT_NEAR(weighted.get_mean()[j], plain.get_mean()[j], 1e-12);
}

struct BadOptIn {
    const char* name;
    std::function<void()> call;
    const char* message;
};

class PCABadOptIn : public ::testing::TestWithParam<BadOptIn> {};

TEST_P(PCABadOptIn, Rejected) {
    EXPECT_EQ(message_of<std::invalid_argument>(GetParam().call), GetParam().message);
}

// 24 values, read as 6 by 4 in the weight cases and as 2 by 12 in the rank case.
const Vec kWide(6 * 4, 1.0);
// Six weights of 0.1 sum to about 0.6, short of the total above 1 that the covariance solver asks
// for.
const Vec kHalf(6, 0.1);

// RandomizedRank asks for 3 components of 12 features, which the general limit allows, so the 2
// samples are what it exceeds.
INSTANTIATE_TEST_SUITE_P(
    Messages, PCABadOptIn,
    ::testing::Values(
        BadOptIn{"Solver", [] { PCA(1, "svd"); },
                 "PCA: solver must be 'standard', 'covariance' or 'randomized' (got 'svd')"},
        BadOptIn{"Oversamples", [] { PCA(1, "randomized", -1); },
                 "PCA: n_oversamples must be at least 0 (got -1)"},
        BadOptIn{"Iterations", [] { PCA(1, "randomized", 10, -2); },
                 "PCA: iterated_power must be at least 0, or -1 for automatic (got -2)"},
        BadOptIn{"Seed", [] { PCA(1, "randomized", 10, -1, -5); },
                 "PCA: seed must be between 0 and 2**32 - 1, or -1 for a random seed (got -5)"},
        BadOptIn{"WeightsNeedCovariance",
                 [] { PCA(1).fit_weighted(kWide.data(), kHalf.data(), 6, 4); },
                 "PCA: sample_weight needs solver='covariance' (solver is 'standard')"},
        BadOptIn{"WeightSum",
                 [] { PCA(1, "covariance").fit_weighted(kWide.data(), kHalf.data(), 6, 4); },
                 "PCA: the sample weights must sum to more than 1"},
        BadOptIn{"RandomizedRank",
                 [] { PCA(3, "randomized").fit_weighted(kWide.data(), nullptr, 2, 12); },
                 "PCA: the randomized solver needs n_components <= the number of samples "
                 "(n_components = 3, samples = 2)"}),
    [](const ::testing::TestParamInfo<BadOptIn>& info) { return std::string(info.param.name); });

// A failed opt-in fit leaves the previous model as it was.
TEST(PCASolvers, FailedFitKeepsModel) {
    // Unlike the default solver in the earlier failure test, this one must keep the means as well,
    // so a failed eigen step may not leave new means behind.
    PCA pca(1, "covariance");
    pca.fit(kX, 6, 3);
    const Vec components = pca.get_components(), mean = pca.get_mean();
    Vec bad(kX);
    bad[4] = std::nan("");
    EXPECT_EQ(message_of<std::runtime_error>([&] { pca.fit(bad, 6, 3); }),
              "Eigen decomposition failed");
    EXPECT_EQ(pca.get_components(), components);
    EXPECT_EQ(pca.get_mean(), mean);
}

}  // namespace

}  // namespace pca_tests
