/*
 * Pins down how LassoRegression treats bad arguments and bad data: which check fires first, with
 * which message, and what state is left behind. Argument and size errors are expected as
 * std::invalid_argument, an unknown solver mode or a failed factorisation as std::runtime_error.
 * Matrices are flat vectors of n*m values, one feature column after another. The parameterised
 * suite runs the same failed refit through both FISTA and ADMM.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages.hpp"
#include "linear/lasso_regression.hpp"

namespace lasso_regression_tests {

using kestrix::LassoRegression;
using kestrix::LassoSolverMode;
using Vec = std::vector<double>;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LassoRegression, ConstructorChecksInOrder) {
    struct Case {
        double lambda;
        int max_iter;
        double tol;
        const char* message;
    };
    // The first case breaks all three rules and must report lambda; the second breaks two and must
    // report max_iter. The messages therefore fix the order lambda, max_iter, tol.
    for (const Case& c : {Case{-1e-12, 0, 0.0, "lambda must be >= 0"},
                          Case{0.0, 0, 0.0, "max_iter must be > 0"},
                          Case{0.0, -3, 1e-6, "max_iter must be > 0"},
                          Case{0.0, 1, 0.0, "tol must be > 0"}}) {
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { LassoRegression(c.lambda, c.max_iter, c.tol); }),
                  c.message);
    }
    // NaN passes the comparisons.
    LassoRegression(kNaN, 1, kNaN);
    // Nothing is asserted here: the test passes if a fifth argument of -1.0 does not make the
    // constructor throw.
    LassoRegression(0.0, 100, 1e-6, LassoSolverMode::ADMM, -1.0, true);
}

TEST(LassoRegression, AugmentWithBiasIsANewMatrix) {
    const LassoRegression lasso(1.0, 10, 1e-6);
    const Vec X{1, 2, 3, 4, 5, 6};
    // Three rows and two features give nine values: the six of X unchanged, then a 1 per row as
    // the third column.
    EXPECT_EQ(lasso.augmentWithBias(X.data(), 3, 2), (Vec{1, 2, 3, 4, 5, 6, 1, 1, 1}));
}

// The checks shared with ElasticnetRegression that Python cannot reach: the
// wrappers always pass X with n*m values and y with n.
TEST(LassoRegression, SizeChecks) {
    LassoRegression lasso(0.1, 100, 1e-6);
    const std::string bad_dims = "Invalid dimensions for X";
    const std::string mismatch = "Input size does not match dimensions";
    const std::string features = "Feature dimension does not match the trained model";
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lasso.fit(Vec{}, Vec{}, 0, 2); }),
              bad_dims);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lasso.fit(Vec{1, 2, 3}, Vec{1, 2}, 2, 1); }),
              mismatch);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lasso.fit(Vec{1, 2}, Vec{1}, 2, 1); }),
              mismatch);
    // No fit has succeeded yet, so even a buffer of the right size fails the feature check.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lasso.predict(Vec{1}, 1, 1); }), features);

    // Trains with m = 2, so that the next predict passes the feature check and fails on size
    // alone: 3 values against 2 * 2 = 4.
    lasso.fit(Vec{1, 2, 3, 4, 0, 1, 0, 2}, Vec{1, 2, 3, 5}, 4, 2);
    // A buffer shorter than n*m is rejected instead of read past its end.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lasso.predict(Vec{1, 2, 3}, 2, 2); }),
              mismatch);
    EXPECT_EQ(lasso.predict(Vec{1, 2, 3, 4}, 2, 2).size(), 2u);
    // (m + 1)^2 >= 2^31: too large for the int sizes of BLAS/LAPACK.
    const size_t m = 46341;
    // 46342^2 is 2147580964, just above 2^31 = 2147483648. X and y have matching sizes, so the
    // earlier size checks cannot be what throws.
    EXPECT_THROW(lasso.fit(Vec(m, 1.0), Vec{1.0}, 1, m), std::invalid_argument);
}

TEST(LassoRegression, UnsupportedModeIsCheckedBeforeTheMatrixIsBuilt) {
    // The constructor runs outside message_of, so it has to accept the cast value; fit is what
    // rejects it.
    LassoRegression lasso(0.1, 10, 1e-6, static_cast<LassoSolverMode>(2));
    EXPECT_EQ(message_of<std::runtime_error>([&] { lasso.fit(Vec{1, 2}, Vec{1, 2}, 2, 1); }),
              "Unsupported solver mode");
    // Size checks come first.
    EXPECT_THROW(lasso.fit(Vec{}, Vec{}, 0, 1), std::invalid_argument);
}

class LassoModes : public ::testing::TestWithParam<LassoSolverMode> {};

// The first fit learns y = 2x + 1 and the second one throws. Weights and bias must then be
// unchanged, so fit may store results only once the solver has succeeded.
TEST_P(LassoModes, FailedFitKeepsTheModel) {
    LassoRegression lasso(0.01, 20000, 1e-10, GetParam());
    lasso.fit(Vec{0, 1, 2, 3}, Vec{1, 3, 5, 7}, 4, 1);
    const Vec w = lasso.get_weights();
    const double b = lasso.get_bias();
    // The penalty moves the solution slightly away from 2 and 1, hence a tolerance much wider than
    // the solver's 1e-10.
    EXPECT_NEAR(w[0], 2.0, 1e-2);
    EXPECT_NEAR(b, 1.0, 1e-2);
    // NaN in X: LAPACK rejects the matrix (eigenvalues or Cholesky).
    EXPECT_THROW(lasso.fit(Vec{0, kNaN, 2, 3}, Vec{1, 3, 5, 7}, 4, 1), std::runtime_error);
    EXPECT_EQ(lasso.get_weights(), w);
    EXPECT_EQ(lasso.get_bias(), b);
    EXPECT_NEAR(lasso.predict(Vec{10}, 1, 1)[0], 10 * w[0] + b, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Modes, LassoModes,
                         ::testing::Values(LassoSolverMode::FISTA, LassoSolverMode::ADMM),
                         [](const ::testing::TestParamInfo<LassoSolverMode>& info) {
                             return std::string(info.param == LassoSolverMode::FISTA ? "FISTA"
                                                                                     : "ADMM");
                         });

}  // namespace

}  // namespace lasso_regression_tests
