/*
 * Checks the elastic net regressor from three sides: which constructor arguments it rejects, its
 * agreement with the lasso when the second penalty is zero, and what each solver does when that
 * penalty is strongly negative. Settings go in at construction, fit then takes the data with its
 * row and feature counts, and the weights and bias are read back. Failures are matched on the full
 * message text, so rewording a message breaks these tests.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messages.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"

namespace elasticnet_regression_tests {

using kestrix::ElasticNetSolverMode;
using kestrix::ElasticnetRegression;
using kestrix::LassoRegression;
using kestrix::LassoSolverMode;
using Vec = std::vector<double>;

namespace {

TEST(ElasticnetRegression, ConstructorChecks) {
    // Both max_iter and tol are invalid here, so the expected text also pins that max_iter is
    // checked first.
    EXPECT_EQ(message_of<std::invalid_argument>([] { ElasticnetRegression(-1, -1, 0, 0.0); }),
              "max_iter must be > 0");
    EXPECT_EQ(message_of<std::invalid_argument>([] { ElasticnetRegression(1, 1, 1, 0.0); }),
              "tol must be > 0");
    // Negative penalties and rho are taken as given.
    ElasticnetRegression(-1.0, -2.0, 1, 1e-6, ElasticNetSolverMode::ADMM, -3.0, true);
}

// Same data, same solver and lambda2 = 0: the very same arithmetic as the lasso.
TEST(ElasticnetRegression, ZeroLambda2IsTheLasso) {
    const Vec X{1, 2, 3, 4, 5, 0.5, -1, 2, 0, 1};
    const Vec y{1, 0, 4, 3, 6};
    // The same integer is cast to both solver enums, so the comparison relies on them numbering
    // their solvers alike.
    for (int mode : {0, 1}) {
        for (bool penalize_bias : {false, true}) {
            ElasticnetRegression enet(0.7, 0.0, 500, 1e-9,
                                      static_cast<ElasticNetSolverMode>(mode), 2.0,
                                      penalize_bias);
            LassoRegression lasso(0.7, 500, 1e-9, static_cast<LassoSolverMode>(mode), 2.0,
                                  penalize_bias);
            enet.fit(X, y, 5, 2);
            lasso.fit(X, y, 5, 2);
            EXPECT_EQ(enet.get_weights(), lasso.get_weights());
            EXPECT_EQ(enet.get_bias(), lasso.get_bias());
        }
    }
}

TEST(ElasticnetRegression, NegativeLambda2FailsAdmmAndKeepsTheModel) {
    const Vec X{1, 2, 3, 4};
    const Vec y{2, 4, 6, 8};
    // y is exactly 2x, so without penalties the solution is weight 2 and bias 0.
    ElasticnetRegression good(0.0, 0.0, 100000, 1e-12, ElasticNetSolverMode::ADMM);
    good.fit(X, y, 4, 1);
    EXPECT_NEAR(good.get_weights()[0], 2.0, 1e-8);
    EXPECT_NEAR(good.get_bias(), 0.0, 1e-8);

    // The squares of X sum to only 30, so a penalty of -100 outweighs them and the matrix is no
    // longer positive definite.
    ElasticnetRegression bad(0.0, -100.0, 10, 1e-6, ElasticNetSolverMode::ADMM);
    EXPECT_EQ(message_of<std::runtime_error>([&] { bad.fit(X, y, 4, 1); }),
              "Cholesky factorization failed in ADMM");
    // This model had no earlier fit, so keeping its state means empty weights and a zero bias.
    EXPECT_TRUE(bad.get_weights().empty());
    EXPECT_EQ(bad.get_bias(), 0.0);
    // The same penalty with FISTA diverges but returns after max_iter.
    ElasticnetRegression diverging(0.0, -100.0, 50, 1e-6);
    diverging.fit(X, y, 4, 1);
    EXPECT_EQ(diverging.get_weights().size(), 1u);
}

}  // namespace

}  // namespace elasticnet_regression_tests
