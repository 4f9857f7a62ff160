#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "messages.hpp"
#include "linear/sparse_regression.hpp"
#include "linear/sparse_solvers.hpp"

namespace sparse_solvers_tests {

using kestrix::computeLipschitzConstant;
using kestrix::fitAdmm;
using kestrix::fitFista;
using kestrix::softThreshold;
using Vec = std::vector<double>;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Augmented matrix of y = 2 x0 - 3 x1 + 5 on six samples in general position.
struct Plane {
    size_t n = 6, p = 3;
    Vec A, y;
    Plane() {
        const Vec x0{0, 1, 2, 4, -1, 3}, x1{1, 3, 0, 2, 2, -2};
        A = x0;
        A.insert(A.end(), x1.begin(), x1.end());
        A.insert(A.end(), n, 1.0);
        for (size_t i = 0; i < n; ++i) y.push_back(2 * x0[i] - 3 * x1[i] + 5);
    }
};

Vec transpose_times(const Vec& A, const Vec& y, size_t n, size_t p) {
    Vec out(p, 0.0);
    for (size_t j = 0; j < p; ++j)
        for (size_t i = 0; i < n; ++i) out[j] += A[i + j * n] * y[i];
    return out;
}

TEST(SoftThreshold, ShrinksZeroesAndKeepsTheUnpenalisedLastEntry) {
    const Vec v{3, -3, 0.5, -0.5, 1, -1, kNaN, 5};
    EXPECT_EQ(softThreshold(v, 1.0, true), (Vec{2, -2, 0, 0, 0, 0, 0, 4}));
    EXPECT_EQ(softThreshold(v, 1.0, false), (Vec{2, -2, 0, 0, 0, 0, 0, 5}));
    // The last entry is copied as it is, NaN included.
    EXPECT_TRUE(std::isnan(softThreshold(Vec{4, kNaN}, 1.0, false)[1]));
    EXPECT_EQ(softThreshold(Vec{4, kNaN}, 1.0, true), (Vec{3, 0}));
    // A NaN threshold fails every comparison: every penalised entry is 0.
    EXPECT_EQ(softThreshold(Vec{4, -4, 2}, kNaN, false), (Vec{0, 0, 2}));
    EXPECT_TRUE(softThreshold(Vec{}, 1.0, false).empty());
}

TEST(ComputeLipschitzConstant, MatchesTheLargestEigenvalue) {
    // A^T A + lambda2 I for a 3 x 2 matrix has the closed-form eigenvalues of a
    // symmetric 2 x 2 matrix.
    const Vec A{1, 2, -1, 0.5, 3, 4};
    double a = 0, b = 0, c = 0;
    for (size_t i = 0; i < 3; ++i) {
        a += A[i] * A[i];
        b += A[i] * A[i + 3];
        c += A[i + 3] * A[i + 3];
    }
    for (double lambda2 : {0.0, 0.7, -2.5}) {
        const double expected =
            (a + c) / 2 + lambda2 + std::sqrt((a - c) * (a - c) / 4 + b * b);
        EXPECT_NEAR(computeLipschitzConstant(A, 3, 2, lambda2), expected, 1e-12 * expected);
    }
}

TEST(ComputeLipschitzConstant, Failures) {
    EXPECT_EQ(message_of<std::runtime_error>(
                  [] { computeLipschitzConstant(Vec{1, kNaN, 1, 1}, 2, 2, 0.0); }),
              "Eigenvalue computation failed in computeLipschitzConstant");
    EXPECT_THROW(computeLipschitzConstant(Vec{1, 2, 3}, 2, 2, 0.0), std::invalid_argument);
    EXPECT_THROW(computeLipschitzConstant(Vec{}, 0, 2, 0.0), std::invalid_argument);
}

class FistaFirstIteration : public ::testing::TestWithParam<bool> {};

TEST_P(FistaFirstIteration, IsThresholdedScaledCorrelation) {
    const Plane d;
    const bool penalize_bias = GetParam();
    const double lambda1 = 3.0, lambda2 = 0.5;
    const double step = 1.0 / computeLipschitzConstant(d.A, d.n, d.p, lambda2);
    Vec scaled = transpose_times(d.A, d.y, d.n, d.p);
    for (double& s : scaled) s *= step;
    const Vec expected = softThreshold(scaled, step * lambda1, penalize_bias);
    const Vec w = fitFista(d.A, d.y, d.n, d.p, lambda1, lambda2, penalize_bias, 1e-12, 1);
    ASSERT_EQ(w.size(), d.p);
    for (size_t j = 0; j < d.p; ++j) EXPECT_NEAR(w[j], expected[j], 1e-12) << j;
}

INSTANTIATE_TEST_SUITE_P(PenalizeBias, FistaFirstIteration, ::testing::Bool());

// Both solvers with lambda1 = 0 reach the (ridge) least-squares solution.
// ADMM used to stop after one iteration there, its primal residual being 0.
class Unpenalised : public ::testing::TestWithParam<int> {};

Vec solve(int solver, const Plane& d, double lambda1, double lambda2, double rho = 1.0) {
    return solver == 0 ? fitFista(d.A, d.y, d.n, d.p, lambda1, lambda2, false, 1e-13, 200000)
                       : fitAdmm(d.A, d.y, d.n, d.p, lambda1, lambda2, false, 1e-13, 200000, rho);
}

TEST_P(Unpenalised, ReachesLeastSquares) {
    const Vec w = solve(GetParam(), Plane(), 0.0, 0.0);
    EXPECT_NEAR(w[0], 2.0, 1e-8);
    EXPECT_NEAR(w[1], -3.0, 1e-8);
    EXPECT_NEAR(w[2], 5.0, 1e-8);
}

TEST_P(Unpenalised, ReachesRidgeWithLargeRho) {
    const Plane d;
    const double lambda2 = 4.0;
    const Vec w = solve(GetParam(), d, 0.0, lambda2, 50.0);
    // Optimality of the ridge problem: A^T (A w - y) + lambda2 w = 0.
    Vec r(d.n, 0.0);
    for (size_t i = 0; i < d.n; ++i) {
        for (size_t j = 0; j < d.p; ++j) r[i] += d.A[i + j * d.n] * w[j];
        r[i] -= d.y[i];
    }
    const Vec g = transpose_times(d.A, r, d.n, d.p);
    for (size_t j = 0; j < d.p; ++j) EXPECT_NEAR(g[j] + lambda2 * w[j], 0.0, 1e-8) << j;
}

INSTANTIATE_TEST_SUITE_P(Solvers, Unpenalised, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "FISTA" : "ADMM");
                         });

TEST(FitAdmm, ThresholdedCoefficientsAreExactZeros) {
    // y depends on x0 only; x1 is noise that a moderate lambda1 removes.
    const size_t n = 8, p = 3;
    const Vec x0{1, 2, 3, 4, 5, 6, 7, 8}, x1{0.3, -0.2, 0.1, 0.25, -0.3, 0.05, -0.1, 0.2};
    Vec A(x0), y;
    A.insert(A.end(), x1.begin(), x1.end());
    A.insert(A.end(), n, 1.0);
    for (double v : x0) y.push_back(3 * v + 1);
    const Vec w = fitAdmm(A, y, n, p, 5.0, 0.0, false, 1e-10, 10000, 1.0);
    EXPECT_EQ(w[1], 0.0);
    EXPECT_GT(w[0], 2.0);
    // With penalize_bias and a huge lambda1 everything is thresholded.
    EXPECT_EQ(fitAdmm(A, y, n, p, 1e9, 0.0, true, 1e-10, 100, 1.0), (Vec{0, 0, 0}));
}

TEST(FitAdmm, DuplicatedColumnStillFactors) {
    Plane d;
    // Append x0 again before the ones column: A^T A is singular, A^T A + rho I is not.
    Vec A(d.A.begin(), d.A.begin() + 2 * d.n);
    A.insert(A.end(), d.A.begin(), d.A.begin() + d.n);
    A.insert(A.end(), d.n, 1.0);
    const Vec w = fitAdmm(A, d.y, d.n, 4, 0.0, 0.0, false, 1e-12, 200000, 1.0);
    EXPECT_NEAR(w[0] + w[2], 2.0, 1e-6);
    EXPECT_NEAR(w[0], w[2], 1e-6);  // the minimum-norm split
    EXPECT_NEAR(w[1], -3.0, 1e-6);
    EXPECT_NEAR(w[3], 5.0, 1e-6);
}

TEST(FitAdmm, Failures) {
    const Plane d;
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  fitAdmm(d.A, d.y, d.n, d.p, 1.0, -1e6, false, 1e-6, 10, 1.0);
              }),
              "Cholesky factorization failed in ADMM");
    Vec y(d.y);
    y[2] = kNaN;
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  fitAdmm(d.A, y, d.n, d.p, 1.0, 0.0, false, 1e-6, 10, 1.0);
              }),
              "Solving linear system failed in ADMM");
    EXPECT_THROW(fitAdmm(d.A, Vec{1.0}, d.n, d.p, 1.0, 0.0, false, 1e-6, 10, 1.0),
                 std::invalid_argument);
}

TEST(FitFista, StopsOnNaNAndAfterMaxIter) {
    const Plane d;
    // A negative lambda2 that leaves L = 1 gives directions of negative
    // curvature: the iterates diverge until max_iter ends the run or they turn NaN.
    const double lambda2 = 1.0 - computeLipschitzConstant(d.A, d.n, d.p, 0.0);
    const Vec early = fitFista(d.A, d.y, d.n, d.p, 0.0, lambda2, false, 1e-6, 5);
    EXPECT_GT(std::fabs(early[2]), 1e6);
    // Overflow ends in NaN, which thresholds the weights to 0 and stops the run.
    const Vec late = fitFista(d.A, d.y, d.n, d.p, 0.0, lambda2, false, 1e-6, 1000000);
    EXPECT_EQ(late[0], 0.0);
    EXPECT_TRUE(std::isnan(late[2]));
    Vec y(d.y);
    y[0] = kNaN;
    const Vec w = fitFista(d.A, y, d.n, d.p, 0.0, 0.0, false, 1e-6, 1000000);
    EXPECT_TRUE(std::isnan(w[2]));
    EXPECT_EQ(fitFista(d.A, d.y, d.n, d.p, 1.0, 0.0, false, 1e-6, 0), (Vec{0, 0, 0}));
}

TEST(SparseAugment, ColumnsThenOnes) {
    const Vec X{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(kestrix::sparse_augment(X.data(), 2, 3), (Vec{1, 2, 3, 4, 5, 6, 1, 1}));
    EXPECT_EQ(kestrix::sparse_augment(X.data(), 3, 0), (Vec{1, 1, 1}));
    EXPECT_THROW(kestrix::sparse_augment(X.data(), -1, 2), std::invalid_argument);
}

}  // namespace

}  // namespace sparse_solvers_tests
