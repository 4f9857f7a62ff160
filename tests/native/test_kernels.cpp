/*
 * Checks kernel values, the default gamma scale and the random feature map against numbers worked
 * out by hand or by a second implementation. Matrices are column-major, with feature f of sample i
 * at i + f * n, so a sample is read with a stride of n. The feature map takes two calls in order:
 * draw_feature_map fills weights and offsets, then map_features turns samples into cosine features
 * with them. Exact comparisons pin down the order of floating-point operations and random draws,
 * while the approximate ones leave room for rounding or sampling error.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "svm/kernels.hpp"

namespace kernels_tests {

using kestrix::KernelKind;
using kestrix::KernelParams;
using Vec = std::vector<double>;

namespace {

KernelParams params(KernelKind kind, double gamma = 0.5, double coef0 = 1.0, int degree = 3) {
    return {kind, gamma, coef0, degree};
}

TEST(Kernels, NamesAreExactAndCaseSensitive) {
    EXPECT_EQ(kestrix::kernel_kind("linear"), KernelKind::Linear);
    EXPECT_EQ(kestrix::kernel_kind("poly"), KernelKind::Poly);
    EXPECT_EQ(kestrix::kernel_kind("rbf"), KernelKind::Rbf);
    // Near misses in case, a trailing space and the empty string must all map to Unsupported
    // rather than throw.
    for (const char* name : {"RBF", "Linear", "rbf ", "", "sigmoid"})
        EXPECT_EQ(kestrix::kernel_kind(name), KernelKind::Unsupported) << name;
}

TEST(Kernels, StridedDotReadsOneSampleOfAColumnMajorMatrix) {
    // 3 samples x 2 features: samples (1, 4), (2, 5), (3, 6).
    const Vec X = {1, 2, 3, 4, 5, 6};
    // The last two arguments are the feature count 2 and the stride 3: samples 0 and 2 are read as
    // (1, 4) and (3, 6), giving 27.
    EXPECT_EQ(kestrix::strided_dot(X.data() + 0, X.data() + 2, 2, 3), 1 * 3 + 4 * 6);
}

TEST(Kernels, DotForms) {
    // The linear form returns the dot product itself, so the two 9s must have no influence.
    EXPECT_EQ(kestrix::kernel_from_dot(params(KernelKind::Linear), 2.5, 9, 9), 2.5);
    // The polynomial form adds coef0 and raises to the degree without using gamma: (2 + 1)^3 = 27,
    // where a gamma of 0.5 would have given 8.
    EXPECT_EQ(kestrix::kernel_from_dot(params(KernelKind::Poly, 0.5, 1.0, 3), 2.0, 9, 9), 27.0);
    EXPECT_EQ(kestrix::kernel_from_dot(params(KernelKind::Poly, 0.5, -0.5, 2), 2.0, 9, 9), 2.25);
    // x = (1, 2), z = (2, 0): |x - z|^2 = 5.
    const double on_demand = kestrix::kernel_from_dot(params(KernelKind::Rbf, 0.3), 2.0, 5.0, 4.0);
    // The squared norms are 5 and 4 and the dot product is 2, so both forms get the squared
    // distance as 5 + 4 - 2 * 2 = 5.
    const double cached =
        kestrix::cached_kernel_from_dot(params(KernelKind::Rbf, 0.3), 2.0, 5.0, 4.0);
    EXPECT_DOUBLE_EQ(on_demand, std::exp(-0.3 * 5.0));
    EXPECT_DOUBLE_EQ(cached, std::exp(-0.3 * 5.0));
    // Exact equality fixes the cached form's order of operations: fma gives 2 * 2 - 5 = -1,
    // subtracting 4 gives -5, and gamma is multiplied in last.
    EXPECT_EQ(cached, std::exp((std::fma(2.0, 2.0, -5.0) - 4.0) * 0.3));
    EXPECT_EQ(kestrix::cached_kernel_from_dot(params(KernelKind::Poly, 0.5, 1.0, 3), 2.0, 0, 0),
              27.0);
}

TEST(Kernels, UnsupportedKernelThrowsInDotFormsOnly) {
    for (auto form : {kestrix::kernel_from_dot, kestrix::cached_kernel_from_dot}) {
        try {
            form(params(KernelKind::Unsupported), 1.0, 1.0, 1.0);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported kernel type");
        }
    }
    // The scoring form does not throw for an unsupported kernel; it yields 0.
    const Vec x = {1, 2}, z = {3, 4};
    EXPECT_EQ(kestrix::scoring_kernel(params(KernelKind::Unsupported), x.data(), z.data(), 2, 1),
              0.0);
}

TEST(Kernels, ScoringFormReadsTheTrainingSampleWithItsStride) {
    const Vec x = {1.0, 2.0};
    // Training matrix of 2 samples: sample 1 is (2, 0).
    const Vec train = {7.0, 2.0, 7.0, 0.0};
    // Starting at index 1 with a stride of 2 reads 2 and 0; a wrong start or stride would pick up
    // a 7 from sample 0.
    const double* z = train.data() + 1;
    EXPECT_DOUBLE_EQ(kestrix::scoring_kernel(params(KernelKind::Rbf, 0.3), x.data(), z, 2, 2),
                     std::exp(-0.3 * 5.0));
    EXPECT_EQ(kestrix::scoring_kernel(params(KernelKind::Poly, 0.5, 1.0, 2), x.data(), z, 2, 2),
              9.0);
    EXPECT_EQ(kestrix::scoring_kernel(params(KernelKind::Linear), x.data(), z, 2, 2), 2.0);
}

TEST(Kernels, ScoringValuesSureToBeFinite) {
    // With a positive finite gamma the exponent cannot be positive, so the value stays between 0
    // and 1 even for huge arguments.
    EXPECT_TRUE(kestrix::scoring_kernel_finite(params(KernelKind::Rbf, 0.5), 1e308, 1e308));
    // Zero, negative and infinite gammas are refused: 0 times infinity is NaN, a negative gamma
    // lets the exponential overflow, and infinity times a zero distance is NaN.
    EXPECT_FALSE(kestrix::scoring_kernel_finite(params(KernelKind::Rbf, 0.0), 1.0, 1.0));
    EXPECT_FALSE(kestrix::scoring_kernel_finite(params(KernelKind::Rbf, -1.0), 1.0, 1.0));
    EXPECT_FALSE(kestrix::scoring_kernel_finite(params(KernelKind::Rbf, INFINITY), 1.0, 1.0));
    EXPECT_TRUE(kestrix::scoring_kernel_finite(params(KernelKind::Poly, 0.5, 1.0, 3), 4.0, 9.0));
    // Cubing a number near 1e200 goes far beyond the largest double, about 1.8e308.
    EXPECT_FALSE(
        kestrix::scoring_kernel_finite(params(KernelKind::Poly, 0.5, 1.0, 3), 1e200, 1e200));
    EXPECT_FALSE(kestrix::scoring_kernel_finite(params(KernelKind::Poly, 0.5, 1.0, -1), 4.0, 9.0));
    EXPECT_FALSE(kestrix::scoring_kernel_finite(params(KernelKind::Poly, 0.5, NAN, 2), 4.0, 9.0));
    // Unsupported kernels score a constant 0, so even an infinite argument leaves the result
    // finite.
    EXPECT_TRUE(kestrix::scoring_kernel_finite(params(KernelKind::Unsupported), INFINITY, 1.0));
}

TEST(GammaScale, PooledPopulationVariance) {
    // Entries 1, 2, 3, 4: mean 2.5, variance 1.25, m = 2.
    EXPECT_DOUBLE_EQ(kestrix::gamma_scale({1, 2, 3, 4}, 2, 2), 1.0 / (2 * 1.25));
}

TEST(GammaScale, ConstantAndEmptyMatricesUseUnitVariance) {
    // A constant matrix has zero variance, which is replaced by 1, leaving 1 / m = 1/3 instead of
    // a division by zero.
    EXPECT_EQ(kestrix::gamma_scale(Vec(12, 3.7), 4, 3), 1.0 / 3.0);
    EXPECT_EQ(kestrix::gamma_scale({}, 0, 3), 1.0 / 3.0);
    // With no features 1 / m becomes infinity, and this is returned rather than rejected.
    EXPECT_EQ(kestrix::gamma_scale({}, 5, 0), INFINITY);
    EXPECT_THROW(kestrix::gamma_scale({1, 2, 3}, 2, 2), std::invalid_argument);
}

// The variates as the map defines them, from the generator's raw outputs.
struct ReferenceDraws {
    std::mt19937 g{42};
    bool saved_available = false;
    double saved = 0.0;

    double uniform() {
        // Each uniform uses two 32-bit outputs, the low word first. The largest pairs round up to
        // exactly 1.0 as doubles, so the result is pulled back to the next double below 1.
        const double g1 = g(), g2 = g();
        const double u = (g1 + g2 * 4294967296.0) * std::ldexp(1.0, -64);
        return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
    }
    // Each accepted pair yields two normals: y * f is returned at once and x * f is kept for the
    // next call. Swapping them would change the sequence.
    double normal() {
        if (saved_available) {
            saved_available = false;
            return saved;
        }
        double x, y, r;
        // Points outside the unit circle are drawn again, and so is r = 0, which would break the
        // logarithm and the division.
        do {
            x = 2.0 * uniform() - 1.0;
            y = 2.0 * uniform() - 1.0;
            r = x * x + y * y;
        } while (r > 1.0 || r == 0.0);
        const double f = std::sqrt(-2.0 * std::log(r) / r);
        saved = x * f;
        saved_available = true;
        return y * f;
    }
};

TEST(FeatureMap, MatchesThePolarMethodOnMt19937SeededWith42) {
    const size_t D = 7, m = 3;  // an odd count of normals leaves one kept variate unused
    const double gamma = 0.25;
    Vec w, b;
    kestrix::draw_feature_map(D, m, gamma, w, b);
    ASSERT_EQ(w.size(), D * m);
    ASSERT_EQ(b.size(), D);
    ReferenceDraws ref;
    // The 21 weights must be drawn before the offsets because both consume the same generator.
    // They take 11 pairs, and the offsets continue from the generator, not from the kept normal.
    for (size_t l = 0; l < D * m; ++l) EXPECT_EQ(w[l], std::sqrt(2.0 * gamma) * ref.normal()) << l;
    for (size_t j = 0; j < D; ++j) EXPECT_EQ(b[j], 2.0 * M_PI * ref.uniform()) << j;
}

TEST(FeatureMap, DeterministicAndBounded) {
    const size_t n = 40, m = 5, D = 100;
    Vec X(n * m);
    for (size_t k = 0; k < X.size(); ++k) X[k] = std::sin(0.37 * static_cast<double>(k)) * 3.0;
    Vec w1, b1, w2, b2, Z1, Z2;
    kestrix::draw_feature_map(D, m, 0.2, w1, b1);
    kestrix::draw_feature_map(D, m, 0.2, w2, b2);
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(b1, b2);
    kestrix::map_features(X, n, m, w1, b1, Z1);
    kestrix::map_features(X, n, m, w2, b2, Z2);
    EXPECT_EQ(Z1, Z2);
    ASSERT_EQ(Z1.size(), n * D);
    // Each feature is a cosine scaled by sqrt(2 / D), here sqrt(2 / 100).
    const double bound = std::sqrt(0.02);
    for (double z : Z1) {
        EXPECT_LE(z, bound);
        EXPECT_GE(z, -bound);
    }
    for (double o : b1) {
        EXPECT_GE(o, 0.0);
        EXPECT_LT(o, 2.0 * M_PI);
    }
    // Feature j of sample i, column-major.
    const size_t i = 17, j = 42;
    double dot = 0.0;
    for (size_t f = 0; f < m; ++f) dot += w1[j * m + f] * X[i + f * n];
    EXPECT_NEAR(Z1[i + j * n], bound * std::cos(dot + b1[j]), 1e-12);
}

TEST(FeatureMap, ApproximatesTheRbfKernel) {
    const size_t m = 3, D = 20000;
    const double gamma = 0.4;
    Vec w, b;
    kestrix::draw_feature_map(D, m, gamma, w, b);
    // Two samples, column-major: (0.2, -0.1, 0.5) and (0.9, 0.3, -0.2).
    const Vec X = {0.2, 0.9, -0.1, 0.3, 0.5, -0.2};
    Vec Z;
    kestrix::map_features(X, 2, m, w, b, Z);
    double approx = 0.0;
    for (size_t j = 0; j < D; ++j) approx += Z[j * 2] * Z[1 + j * 2];
    const double d2 = 0.49 + 0.16 + 0.49;
    // The squared distance is 1.14, so the kernel is about 0.634. The sampling error is of order 1
    // / sqrt(20000), about 0.007, well inside 0.03.
    EXPECT_NEAR(approx, std::exp(-gamma * d2), 0.03);
}

TEST(FeatureMap, RejectsMoreFeaturesThanDrawnAndShortInput) {
    Vec w, b, Z;
    kestrix::draw_feature_map(10, 2, 1.0, w, b);
    // Six values do fill 2 x 3, so this fails because the weights were drawn for 2 features; the
    // next call has 3 values where 4 are needed.
    EXPECT_THROW(kestrix::map_features(Vec(6), 2, 3, w, b, Z), std::invalid_argument);
    EXPECT_THROW(kestrix::map_features(Vec(3), 2, 2, w, b, Z), std::invalid_argument);
    kestrix::map_features(Vec{}, 0, 2, w, b, Z);
    EXPECT_TRUE(Z.empty());
}

}  // namespace

}  // namespace kernels_tests
