#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decomposition/pca.hpp"
#include "messages.hpp"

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
    bad[4] = std::nan("");
    EXPECT_EQ(message_of<std::runtime_error>([&] { pca.fit(bad, 6, 3); }),
              "Eigen decomposition failed");
    EXPECT_TRUE(pca.check_initialize());
    EXPECT_TRUE(std::isnan(pca.get_mean()[0]));
    EXPECT_DOUBLE_EQ(pca.get_mean()[1], 0.5);
    // Same size as before, so the earlier components survive the resize.
    EXPECT_EQ(pca.get_components(), before);
}

}  // namespace
