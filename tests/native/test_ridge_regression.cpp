/*
 * Checks ridge regression against solutions worked out by hand and pins down its error handling,
 * including the exact messages. A model is built from lambda and a flag for penalising the bias,
 * then fitted before its weights, bias or predictions are compared. Further tests cover the column
 * of ones added to X, the size checks, and the rule that a fit which throws leaves the earlier
 * model in place.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linear/ridge_regression.hpp"
#include "messages.hpp"

namespace ridge_regression_tests {

using kestrix::RidgeRegression;
using Vec = std::vector<double>;

namespace {

struct WorkedExample {
    bool penalize_bias;
    double weight;
    double bias;
};

class RidgeWorkedExample : public ::testing::TestWithParam<WorkedExample> {};

// x = (1, 2, 3), y = (2, 4, 6), lambda = 1: G = [[15, 6], [6, 3]] (4 on the
// bias diagonal when it is penalised), r = (28, 12).
TEST_P(RidgeWorkedExample, ClosedForm) {
    const WorkedExample c = GetParam();
    RidgeRegression ridge(1.0, c.penalize_bias);
    ridge.fit(Vec{1, 2, 3}, Vec{2, 4, 6}, 3, 1);
    ASSERT_EQ(ridge.get_weights().size(), 1u);
    EXPECT_NEAR(ridge.get_weights()[0], c.weight, 1e-12);
    EXPECT_NEAR(ridge.get_bias(), c.bias, 1e-12);
    // x = 0 isolates the bias and x = 3 adds three times the weight: 16/3 when the bias is
    // unpenalised, 5.5 when it is penalised.
    const Vec p = ridge.predict(Vec{0, 3}, 2, 1);
    EXPECT_NEAR(p[0], c.bias, 1e-12);
    EXPECT_NEAR(p[1], 3 * c.weight + c.bias, 1e-12);
}

// 15w + 6b = 28 and 6w + 3b = 12 have determinant 9 and give w = b = 12/9. With 4 on the bias
// diagonal the determinant is 24, so w = 40/24 and b = 12/24.
INSTANTIATE_TEST_SUITE_P(Bias, RidgeWorkedExample,
                         ::testing::Values(WorkedExample{false, 4.0 / 3, 4.0 / 3},
                                           WorkedExample{true, 5.0 / 3, 0.5}),
                         [](const ::testing::TestParamInfo<WorkedExample>& info) {
                             return std::string(info.param.penalize_bias ? "Penalised"
                                                                         : "Unpenalised");
                         });

TEST(RidgeRegression, LambdaMustBePositive) {
    // -0.0 compares equal to 0, so it is rejected as well.
    for (double lambda : {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(message_of<std::invalid_argument>([&] { RidgeRegression(lambda, false); }),
                  "lambda must be > 0")
            << lambda;
    // The smallest positive double is still > 0, so this must construct; a throw here would fail
    // the test.
    RidgeRegression tiny(std::numeric_limits<double>::denorm_min(), false);
    // NaN is not <= 0: it constructs, and the factorisation rejects it.
    RidgeRegression nan(std::nan(""), false);
    EXPECT_EQ(message_of<std::runtime_error>([&] { nan.fit(Vec{1, 2}, Vec{1, 2}, 2, 1); }),
              "Cholesky factorization failed in ridge regression");
}

TEST(RidgeRegression, AugmentWithBiasIsAFreshMatrix) {
    const RidgeRegression ridge(1.0, false);
    const Vec X{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ridge.augmentWithBias(X.data(), 2, 3), (Vec{1, 2, 3, 4, 5, 6, 1, 1}));
    // With no features, nothing but the column of ones remains.
    EXPECT_EQ(ridge.augmentWithBias(X.data(), 3, 0), (Vec{1, 1, 1}));
    EXPECT_THROW(ridge.augmentWithBias(X.data(), -1, 2), std::invalid_argument);
}

TEST(RidgeRegression, SizeChecks) {
    RidgeRegression ridge(1.0, false);
    const std::string bad_dims = "Invalid dimensions for X";
    const std::string mismatch = "Input size does not match dimensions";
    const std::string features = "Feature dimension does not match the trained model";
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ridge.fit(Vec{}, Vec{}, 0, 1); }), bad_dims);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ridge.fit(Vec{1}, Vec{1}, 1, 0); }),
              bad_dims);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ridge.fit(Vec{1, 2, 3}, Vec{1, 2}, 2, 1); }),
              mismatch);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ridge.fit(Vec{1, 2}, Vec{1}, 2, 1); }),
              mismatch);
    // The fits above all threw, so no model is trained yet, and a buffer of the right size still
    // fails on the feature count.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ridge.predict(Vec{1}, 1, 1); }), features);

    ridge.fit(Vec{1, 2, 3, 4}, Vec{1, 2}, 2, 2);
    // The buffer agrees with its dimensions, 3 = 1 * 3, so the error comes from the 2 features of
    // the fit.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ridge.predict(Vec{1, 2, 3}, 1, 3); }),
              features);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ridge.predict(Vec{}, 0, 2); }), bad_dims);
    // A buffer shorter than n*m is rejected instead of read past its end.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ridge.predict(Vec{1, 2, 3}, 2, 2); }),
              mismatch);
    // (m + 1)^2 >= 2^31: too large for 32-bit LAPACK sizes.
    const size_t wide = 46341;
    // 46342^2 = 2147580964 exceeds 2^31 = 2147483648. The buffers match the 1 x 46341 shape, so
    // the throw does not stem from a size mismatch.
    EXPECT_THROW(ridge.fit(Vec(wide, 1.0), Vec{1.0}, 1, wide), std::invalid_argument);
}

TEST(RidgeRegression, FailedFitKeepsModel) {
    RidgeRegression ridge(0.5, false);
    ridge.fit(Vec{1, 2, 3}, Vec{3, 5, 7}, 3, 1);
    // A copy, so a later fit cannot change the values compared at the end.
    const Vec w = ridge.get_weights();
    const double b = ridge.get_bias();
    const double nan = std::nan("");
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { ridge.fit(Vec{1, nan, 3}, Vec{1, 2, 3}, 3, 1); }),
              "Cholesky factorization failed in ridge regression");
    // NaN only in y reaches the solve, not the factorisation.
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { ridge.fit(Vec{1, 2, 3}, Vec{1, nan, 3}, 3, 1); }),
              "Solving linear system failed in ridge regression");
    // Exact equality after both failures: the second one comes after a successful factorisation,
    // so the model may not be overwritten before the solve has succeeded too.
    EXPECT_EQ(ridge.get_weights(), w);
    EXPECT_EQ(ridge.get_bias(), b);
}

}  // namespace

}  // namespace ridge_regression_tests
