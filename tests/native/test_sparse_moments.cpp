// Lasso and elastic net fitted from moments of [X y] merged over chunks of
// rows: the fit on all rows, for every solver, with and without intercept.
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/moments.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"

namespace sparse_moments_tests {

using kestrix::ElasticnetRegression;
using kestrix::ElasticNetSolverMode;
using kestrix::LassoRegression;
using kestrix::LassoSolverMode;
using kestrix::Moments;
using Vec = std::vector<double>;

namespace {

constexpr size_t kN = 300, kM = 4;

struct Data {
    Vec X, y;  // X column-major
};

Data make_data() {
    std::mt19937 gen(11);
    std::normal_distribution<double> normal;
    Data d{Vec(kN * kM), Vec(kN)};
    for (double& v : d.X) v = 2.0 + normal(gen);
    for (size_t i = 0; i < kN; ++i) {
        d.y[i] = 1.0 + 0.1 * normal(gen);
        for (size_t j = 0; j < kM; ++j) d.y[i] += (1.0 - 0.6 * j) * d.X[i + j * kN];
    }
    return d;
}

// Moments of rows [0, 70), [70, 71) and [71, kN), the first two row-major.
Moments merged_moments(const Data& d) {
    const size_t bounds[] = {0, 70, 71, kN};
    Moments total;
    for (size_t c = 0; c < 3; ++c) {
        const size_t b = bounds[c], e = bounds[c + 1], rows = e - b;
        Vec chunk(rows * kM);
        for (size_t i = b; i < e; ++i)
            for (size_t j = 0; j < kM; ++j)
                chunk[c < 2 ? (i - b) * kM + j : (i - b) + j * rows] = d.X[i + j * kN];
        const Moments mo =
            kestrix::chunk_moments(chunk.data(), c < 2, d.y.data() + b, true, rows, kM);
        total = c == 0 ? mo : kestrix::merge_moments(total, mo);
    }
    return total;
}

template <class Model>
void expect_same_fit(Model& whole, Model& merged, const Data& d, double tol) {
    whole.fit_weighted(d.X.data(), d.y.data(), nullptr, kN, kM);
    merged.fit_moments(merged_moments(d));
    const Vec a = whole.get_weights(), b = merged.get_weights();
    ASSERT_EQ(a.size(), b.size());
    for (size_t j = 0; j < a.size(); ++j) EXPECT_NEAR(b[j], a[j], tol) << j;
    EXPECT_NEAR(merged.get_bias(), whole.get_bias(), tol);
    EXPECT_EQ(merged.get_converged(), whole.get_converged());
}

}  // namespace

// (solver, fit_intercept, tol): coordinate descent without an intercept works
// on raw products, where rounding moves its stopping point by about tol.
class SparseFitMoments : public ::testing::TestWithParam<std::tuple<int, bool, double>> {};

TEST_P(SparseFitMoments, LassoMatchesTheFitOnAllRows) {
    const auto [solver, intercept, tol] = GetParam();
    const Data d = make_data();
    const auto mode = solver == 1 ? LassoSolverMode::ADMM : LassoSolverMode::FISTA;
    LassoRegression whole(0.05 * kN, 5000, tol, mode, 1.0, false, solver == 2, intercept);
    LassoRegression merged(0.05 * kN, 5000, tol, mode, 1.0, false, solver == 2, intercept);
    expect_same_fit(whole, merged, d, 1e-8);
}

TEST_P(SparseFitMoments, ElasticNetMatchesTheFitOnAllRows) {
    const auto [solver, intercept, tol] = GetParam();
    const Data d = make_data();
    const auto mode = solver == 1 ? ElasticNetSolverMode::ADMM : ElasticNetSolverMode::FISTA;
    ElasticnetRegression whole(0.03 * kN, 0.02 * kN, 5000, tol, mode, 1.0, false, solver == 2,
                               intercept);
    ElasticnetRegression merged(0.03 * kN, 0.02 * kN, 5000, tol, mode, 1.0, false, solver == 2,
                                intercept);
    expect_same_fit(whole, merged, d, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Solvers, SparseFitMoments,
                         ::testing::Values(std::make_tuple(0, true, 1e-4),
                                           std::make_tuple(0, false, 1e-4),
                                           std::make_tuple(1, true, 1e-4),
                                           std::make_tuple(1, false, 1e-4),
                                           std::make_tuple(2, true, 1e-4),
                                           std::make_tuple(2, false, 1e-12)));

TEST(SparseFitMomentsChecks, PenalisedBiasAndMismatchedMomentsAreHandled) {
    const Data d = make_data();
    // The penalised intercept of the proximal solvers comes through K too.
    LassoRegression whole(0.05 * kN, 5000, 1e-4, LassoSolverMode::FISTA, 1.0, true);
    LassoRegression merged(0.05 * kN, 5000, 1e-4, LassoSolverMode::FISTA, 1.0, true);
    expect_same_fit(whole, merged, d, 1e-8);
    // Moments whose cross-products do not match their means are refused,
    // and the failed fit keeps the previous model.
    const Vec before = merged.get_weights();
    Moments bad = merged_moments(d);
    bad.cross.pop_back();
    EXPECT_THROW(merged.fit_moments(bad), std::invalid_argument);
    EXPECT_EQ(merged.get_weights(), before);
}

}  // namespace sparse_moments_tests
