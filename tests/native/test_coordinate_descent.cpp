#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linear/coordinate_descent.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "messages.hpp"

namespace coordinate_descent_tests {

using kestrix::CoordinateDescentProblem;
using kestrix::CoordinateDescentResult;
using kestrix::ElasticnetRegression;
using kestrix::ElasticNetSolverMode;
using kestrix::LassoRegression;
using kestrix::LassoSolverMode;
using kestrix::fitCoordinateDescent;
using Vec = std::vector<double>;

namespace {

// Column-major X (n x m) with correlated columns and shifted means, and
// y = X w + 3 + noise with a sparse w.
struct Data {
    size_t n, m;
    Vec X, y, w;
};

Data make_data(size_t n, size_t m, unsigned seed, bool weighted) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(0.2, 3.0);
    Data d{n, m, Vec(n * m), Vec(n), Vec(weighted ? n : 0)};
    for (size_t j = 0; j < m; ++j)
        for (size_t i = 0; i < n; ++i)
            d.X[i + j * n] = normal(gen) + 0.5 * (j > 0 ? d.X[i + (j - 1) * n] : 0.0) + 0.1 * j;
    for (size_t i = 0; i < n; ++i) {
        d.y[i] = 3.0 + 0.5 * normal(gen);
        for (size_t j = 0; j < std::min<size_t>(m, 4); ++j) d.y[i] += (j + 1.0) * d.X[i + j * n];
    }
    for (double& v : d.w) v = uniform(gen);
    return d;
}

CoordinateDescentResult solve(const Data& d, double l1, double l2, bool intercept, double tol,
                              int max_iter) {
    const CoordinateDescentProblem p{d.X.data(), d.y.data(), d.w.empty() ? nullptr : d.w.data(),
                                     d.n, d.m, l1, l2, intercept, tol, max_iter};
    return fitCoordinateDescent(p);
}

struct Case {
    size_t n, m;  // n >= 2m takes the Gram form, otherwise the residual form
    bool weighted;
    bool intercept;
    double l1, l2;
};

class Optimality : public ::testing::TestWithParam<Case> {};

// At a tight tolerance the result meets the optimality conditions of the
// weighted problem: zero weighted residual sum (intercept), and per
// coordinate g_j = X_j^T W r - l2 beta_j equal to l1 sign(beta_j) when
// beta_j != 0 and within [-l1, l1] otherwise.
TEST_P(Optimality, MeetsTheOptimalityConditions) {
    const Case c = GetParam();
    const Data d = make_data(c.n, c.m, 7, c.weighted);
    const CoordinateDescentResult r = solve(d, c.l1, c.l2, c.intercept, 1e-12, 100000);
    ASSERT_TRUE(r.converged);
    EXPECT_GT(r.n_iter, 0);
    EXPECT_LE(r.dual_gap, 1e-6);
    if (!c.intercept) {
        EXPECT_EQ(r.intercept, 0.0);
    }
    Vec res(c.n);
    double wsum = 0.0, scale = 0.0;
    for (size_t i = 0; i < c.n; ++i) {
        res[i] = d.y[i] - r.intercept;
        for (size_t j = 0; j < c.m; ++j) res[i] -= d.X[i + j * c.n] * r.beta[j];
        const double w = d.w.empty() ? 1.0 : d.w[i];
        wsum += w * res[i];
        scale += w * std::fabs(d.y[i]);
    }
    if (c.intercept) {
        EXPECT_NEAR(wsum, 0.0, 1e-8 * scale);
    }
    size_t nonzero = 0;
    for (size_t j = 0; j < c.m; ++j) {
        double g = -c.l2 * r.beta[j];
        for (size_t i = 0; i < c.n; ++i)
            g += (d.w.empty() ? 1.0 : d.w[i]) * d.X[i + j * c.n] * res[i];
        const double slack = 1e-6 * (1.0 + c.l1);
        if (r.beta[j] != 0.0) {
            ++nonzero;
            EXPECT_NEAR(g, std::copysign(c.l1, r.beta[j]), slack) << "coordinate " << j;
        } else {
            EXPECT_LE(std::fabs(g), c.l1 + slack) << "coordinate " << j;
        }
    }
    EXPECT_GT(nonzero, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Optimality,
    ::testing::Values(Case{200, 8, false, true, 20.0, 0.0}, Case{200, 8, true, true, 20.0, 5.0},
                      Case{200, 8, true, false, 20.0, 5.0}, Case{30, 60, false, true, 5.0, 0.0},
                      Case{30, 60, true, true, 5.0, 2.0}, Case{30, 60, false, false, 5.0, 2.0},
                      Case{200, 8, false, true, 0.0, 5.0}, Case{30, 60, true, true, 0.0, 5.0}));

// Weight 2 on a row is the row taken twice, in both forms.
TEST(CoordinateDescent, WeightTwoIsADuplicatedRow) {
    for (size_t m : {5u, 40u}) {
        Data d = make_data(30, m, 3, false);
        Data twice{d.n + 1, m, Vec((d.n + 1) * m), d.y, Vec()};
        twice.y.push_back(d.y[0]);
        for (size_t j = 0; j < m; ++j) {
            for (size_t i = 0; i < d.n; ++i) twice.X[i + j * twice.n] = d.X[i + j * d.n];
            twice.X[d.n + j * twice.n] = d.X[j * d.n];
        }
        d.w.assign(d.n, 1.0);
        d.w[0] = 2.0;
        const CoordinateDescentResult a = solve(d, 3.0, 1.0, true, 1e-14, 100000);
        const CoordinateDescentResult b = solve(twice, 3.0, 1.0, true, 1e-14, 100000);
        EXPECT_NEAR(a.intercept, b.intercept, 1e-7);
        for (size_t j = 0; j < m; ++j) EXPECT_NEAR(a.beta[j], b.beta[j], 1e-7) << m << " " << j;
    }
}

// The centring is exact even when a feature's mean dwarfs its spread: the
// fit is the one of the same data with the means removed (Gram form, where
// the centring would otherwise cancel most digits).
TEST(CoordinateDescent, LargeFeatureMeansDoNotCostPrecision) {
    const Data d = make_data(400, 5, 11, false);
    Data shifted = d;
    for (size_t i = 0; i < d.n; ++i) shifted.X[i + 2 * d.n] += 1e7;
    const CoordinateDescentResult a = solve(d, 50.0, 1.0, true, 1e-12, 100000);
    const CoordinateDescentResult b = solve(shifted, 50.0, 1.0, true, 1e-12, 100000);
    for (size_t j = 0; j < d.m; ++j) EXPECT_NEAR(a.beta[j], b.beta[j], 1e-6) << j;
}

TEST(CoordinateDescent, StoppingReport) {
    const Data d = make_data(50, 20, 5, false);
    double mean = 0.0;
    for (double v : d.y) mean += v / d.n;
    // A penalty above max |X_c^T yc| keeps beta at 0: met before any sweep.
    const CoordinateDescentResult zero = solve(d, 1e9, 0.0, true, 1e-4, 100);
    EXPECT_EQ(zero.n_iter, 0);
    EXPECT_TRUE(zero.converged);
    EXPECT_NEAR(zero.intercept, mean, 1e-12);
    for (double b : zero.beta) EXPECT_EQ(b, 0.0);
    // One sweep is not enough at this tolerance.
    const CoordinateDescentResult one = solve(d, 0.1, 0.0, true, 1e-12, 1);
    EXPECT_EQ(one.n_iter, 1);
    EXPECT_FALSE(one.converged);
    EXPECT_GT(one.dual_gap, 0.0);
    // A constant target is fitted exactly by the intercept: a zero gap meets a
    // zero tolerance.
    Data flat = d;
    flat.y.assign(d.n, 4.0);
    const CoordinateDescentResult c = solve(flat, 1.0, 1.0, true, 1e-4, 100);
    EXPECT_TRUE(c.converged);
    EXPECT_EQ(c.n_iter, 0);
    EXPECT_DOUBLE_EQ(c.intercept, 4.0);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { solve(d, -1.0, 0.0, true, 1e-4, 10); }),
              "coordinate descent needs non-negative L1 and L2 penalties");
}

TEST(SparseEstimators, CoordinateDescentRejectsPenalizedBias) {
    const std::string message =
        "penalize_bias cannot be combined with coordinate_descent: coordinate descent never "
        "penalises the intercept";
    EXPECT_EQ(message_of<std::invalid_argument>([] {
                  LassoRegression(1.0, 10, 1e-4, LassoSolverMode::FISTA, 1.0, true, true);
              }),
              message);
    EXPECT_EQ(message_of<std::invalid_argument>([] {
                  ElasticnetRegression(1.0, 1.0, 10, 1e-4, ElasticNetSolverMode::ADMM, 1.0, true,
                                       true);
              }),
              message);
}

// fit_weighted without weights is fit, bit for bit, for the proximal solvers;
// both report their iterations.
TEST(SparseEstimators, ProximalWeightedFitAndReport) {
    const Data d = make_data(40, 3, 9, false);
    for (ElasticNetSolverMode mode : {ElasticNetSolverMode::FISTA, ElasticNetSolverMode::ADMM}) {
        ElasticnetRegression a(2.0, 1.0, 5000, 1e-6, mode), b(2.0, 1.0, 5000, 1e-6, mode);
        a.fit(d.X, d.y, d.n, d.m);
        b.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
        EXPECT_EQ(a.get_weights(), b.get_weights());
        EXPECT_EQ(a.get_bias(), b.get_bias());
        EXPECT_EQ(a.get_n_iter(), b.get_n_iter());
        EXPECT_TRUE(a.get_converged());
        EXPECT_GT(a.get_n_iter(), 1);
        EXPECT_LT(a.get_n_iter(), 5000);

        ElasticnetRegression once(2.0, 1.0, 1, 1e-12, mode);
        once.fit(d.X, d.y, d.n, d.m);
        EXPECT_EQ(once.get_n_iter(), 1);
        EXPECT_FALSE(once.get_converged());
    }
}

// Without an intercept the bias is 0.0 and prediction adds nothing; every
// solver then penalises every weight alike.
TEST(SparseEstimators, NoInterceptPredictsThroughTheOrigin) {
    const Data d = make_data(60, 3, 4, false);
    for (bool cd : {false, true}) {
        LassoRegression lasso(1.0, 5000, 1e-10, LassoSolverMode::FISTA, 1.0, false, cd, false);
        lasso.fit(d.X, d.y, d.n, d.m);
        EXPECT_EQ(lasso.get_bias(), 0.0);
        const Vec w = lasso.get_weights();
        const Vec p = lasso.predict(Vec{1.0, 2.0, 3.0}, 1, 3);
        EXPECT_NEAR(p[0], w[0] + 2.0 * w[1] + 3.0 * w[2], 1e-12);
    }
}

}  // namespace

}  // namespace coordinate_descent_tests
