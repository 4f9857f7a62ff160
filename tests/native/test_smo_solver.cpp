#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "svm/kernel_cache.hpp"
#include "svm/kernels.hpp"
#include "svm/smo_solver.hpp"
#include "svm/svm_classification.hpp"

namespace smo_solver_tests {

using kestrix::KernelKind;
using kestrix::KernelMatrix;
using kestrix::KernelParams;
using Vec = std::vector<double>;

namespace {

struct Data {
    Vec X, y;
    size_t n, m;
};

// Overlapping clouds (column-major) with labels -1/+1 and some noise, so
// that the solution has free and bounded support vectors.
Data clouds(size_t n, size_t m, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Data d{Vec(n * m), Vec(n), n, m};
    for (size_t i = 0; i < n; ++i) {
        d.y[i] = normal(g) > 0 ? 1.0 : -1.0;
        for (size_t f = 0; f < m; ++f) d.X[i + f * n] = normal(g) + 0.6 * d.y[i];
    }
    return d;
}

double kernel(const KernelParams& k, const Data& d, size_t a, size_t b) {
    double dot = 0.0, dist = 0.0;
    for (size_t f = 0; f < d.m; ++f) {
        const double u = d.X[a + f * d.n], v = d.X[b + f * d.n];
        dot += u * v;
        dist += (u - v) * (u - v);
    }
    if (k.kind == KernelKind::Rbf) return std::exp(-k.gamma * dist);
    if (k.kind == KernelKind::Poly) return std::pow(dot + k.coef0, k.degree);
    return dot;
}

std::vector<size_t> all_rows(size_t n) {
    std::vector<size_t> rows(n);
    for (size_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

const KernelParams kKernels[] = {{KernelKind::Linear, 0.0, 0.0, 3},
                                 {KernelKind::Poly, 0.0, 1.0, 3},
                                 {KernelKind::Rbf, 0.2, 0.0, 3}};

}  // namespace

// Rows stay exact through partial fills, evictions from a cache of two rows
// and batches of swaps (rows that hold only one end of a swap are dropped).
TEST(KernelMatrix, RowsMatchDirectValuesThroughSwapsAndEvictions) {
    const Data d = clouds(40, 3, 1);
    const KernelParams k{KernelKind::Rbf, 0.3, 0.0, 3};
    KernelMatrix Q(d.X.data(), d.n, d.m, all_rows(d.n), d.y, k, 1.0);  // 1 byte: two rows
    std::vector<size_t> order = all_rows(d.n);
    std::mt19937 g(7);
    for (int round = 0; round < 30; ++round) {
        const size_t len = 5 + g() % 35;
        const size_t i = g() % d.n;
        const float* row = Q.row(i, len);
        for (size_t j = 0; j < len; ++j) {
            const double want = d.y[order[i]] * d.y[order[j]] * kernel(k, d, order[i], order[j]);
            ASSERT_NEAR(row[j], want, 1e-6) << "round " << round << " i " << i << " j " << j;
        }
        ASSERT_DOUBLE_EQ(Q.diag(i), 1.0);
        std::vector<std::pair<size_t, size_t>> swaps;
        for (int s = 0; s < 3; ++s) swaps.emplace_back(g() % d.n, g() % d.n);
        for (auto [a, b] : swaps) std::swap(order[a], order[b]);
        Q.swap_indices(swaps);
    }
}

class SmoSolution : public ::testing::TestWithParam<KernelParams> {};

// At the solution: every alpha in its box, y'alpha = 0, and the largest KKT
// violation, from a gradient recomputed in double, within tol.
TEST_P(SmoSolution, MeetsTheOptimalityConditions) {
    const Data d = clouds(150, 4, 3);
    const KernelParams k = GetParam();
    Vec upper(d.n);
    for (size_t i = 0; i < d.n; ++i) upper[i] = i % 3 == 0 ? 2.0 : 0.5;  // per-sample C
    for (bool shrinking : {false, true}) {
        KernelMatrix Q(d.X.data(), d.n, d.m, all_rows(d.n), d.y, k, 200.0 * 1048576.0);
        kestrix::SmoSettings settings;
        settings.tol = 1e-3;
        settings.shrinking = shrinking;
        const kestrix::SmoSolution s = kestrix::solve_smo(Q, d.y, upper, settings);
        ASSERT_TRUE(s.converged);
        double balance = 0.0, up = -INFINITY, low = -INFINITY;
        for (size_t i = 0; i < d.n; ++i) {
            ASSERT_GE(s.alpha[i], 0.0);
            ASSERT_LE(s.alpha[i], upper[i]);
            balance += d.y[i] * s.alpha[i];
            double G = -1.0;
            for (size_t j = 0; j < d.n; ++j) G += d.y[i] * d.y[j] * kernel(k, d, i, j) * s.alpha[j];
            EXPECT_NEAR(s.gradient[i], G, 1e-4);
            const double yG = -d.y[i] * G;
            const bool can_up = d.y[i] > 0 ? s.alpha[i] < upper[i] : s.alpha[i] > 0;
            const bool can_down = d.y[i] > 0 ? s.alpha[i] > 0 : s.alpha[i] < upper[i];
            if (can_up) up = std::max(up, yG);
            if (can_down) low = std::max(low, -yG);
        }
        EXPECT_NEAR(balance, 0.0, 1e-9);
        EXPECT_LE(up + low, 1e-3 + 1e-6) << "shrinking " << shrinking;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SmoSolution, ::testing::ValuesIn(kKernels));

// The cache only stores values: the smallest cache (two rows, evicting and
// recomputing all the time) gives the very same solution as a large one.
TEST(SmoSolver, CacheSizeDoesNotChangeTheSolution) {
    const Data d = clouds(300, 5, 4);
    const KernelParams k{KernelKind::Rbf, 0.1, 0.0, 3};
    Vec upper(d.n, 1.0);
    auto solve = [&](double bytes) {
        KernelMatrix Q(d.X.data(), d.n, d.m, all_rows(d.n), d.y, k, bytes);
        return kestrix::solve_smo(Q, d.y, upper, kestrix::SmoSettings{});
    };
    const kestrix::SmoSolution small = solve(1.0), large = solve(1e9);
    EXPECT_EQ(small.alpha, large.alpha);
    EXPECT_EQ(small.rho, large.rho);
    EXPECT_EQ(small.n_iter, large.n_iter);
}

// A feature that is zero on every chosen sample adds nothing to a kernel
// value: with such features inserted (zero everywhere, and zero on the
// chosen rows only) the solver takes the very same steps.
TEST_P(SmoSolution, ZeroFeaturesChangeNothing) {
    const Data d = clouds(120, 4, 6);
    const KernelParams k = GetParam();
    std::vector<size_t> rows;  // every other sample
    Vec y;
    for (size_t i = 0; i < d.n; i += 2) {
        rows.push_back(i);
        y.push_back(d.y[i]);
    }
    // Columns: zero, f0, f1, zero on the chosen rows only, f2, f3, zero.
    const size_t m = d.m + 3;
    Vec X(d.n * m, 0.0);
    const size_t source[] = {SIZE_MAX, 0, 1, SIZE_MAX - 1, 2, 3, SIZE_MAX};
    for (size_t f = 0; f < m; ++f)
        for (size_t i = 0; i < d.n; ++i) {
            if (source[f] < d.m) X[i + f * d.n] = d.X[i + source[f] * d.n];
            if (source[f] == SIZE_MAX - 1 && i % 2 == 1) X[i + f * d.n] = 5.0;
        }
    Vec X_plain(rows.size() * d.m);
    for (size_t f = 0; f < d.m; ++f)
        for (size_t r = 0; r < rows.size(); ++r) X_plain[r + f * rows.size()] = d.X[rows[r] + f * d.n];
    KernelMatrix with_zeros(X.data(), d.n, m, rows, y, k, 1e8);
    KernelMatrix plain(X_plain.data(), rows.size(), d.m, all_rows(rows.size()), y, k, 1e8);
    const Vec upper(rows.size(), 1.0);
    const kestrix::SmoSolution a = kestrix::solve_smo(with_zeros, y, upper, kestrix::SmoSettings{});
    const kestrix::SmoSolution b = kestrix::solve_smo(plain, y, upper, kestrix::SmoSettings{});
    EXPECT_EQ(a.alpha, b.alpha);
    EXPECT_EQ(a.gradient, b.gradient);
    EXPECT_EQ(a.rho, b.rho);
    EXPECT_EQ(a.n_iter, b.n_iter);
    for (size_t t = 0; t < rows.size(); ++t) ASSERT_EQ(with_zeros.diag(t), plain.diag(t));
}

TEST(SmoSolver, StopsAtMaxIterUnconverged) {
    const Data d = clouds(100, 3, 5);
    KernelMatrix Q(d.X.data(), d.n, d.m, all_rows(d.n), d.y, kKernels[2], 1e8);
    kestrix::SmoSettings settings;
    settings.max_iter = 3;
    const kestrix::SmoSolution s = kestrix::solve_smo(Q, d.y, Vec(d.n, 1.0), settings);
    EXPECT_EQ(s.n_iter, 3);
    EXPECT_FALSE(s.converged);
}

// Through the estimator: scores sum over the support vectors alone, equal
// to the full kernel expansion over every training sample.
TEST(SVMClassificationSmo, KeepsOnlySupportVectors) {
    const Data d = clouds(120, 3, 6);
    for (const char* name : {"linear", "poly", "rbf"}) {
        kestrix::SVMClassification svm(1.0, 1e-3, 5, name, false, 0.2, 1.0, 2, false, "smo");
        svm.fit(d.X, d.y, d.n, d.m);
        const auto& support = svm.get_support();
        const Vec& alphas = svm.get_alphas();
        ASSERT_EQ(support.size(), alphas.size());
        ASSERT_GT(support.size(), 0u);
        ASSERT_LT(support.size(), d.n);
        const KernelParams k{kestrix::kernel_kind(name), 0.2, 1.0, 2};
        const Vec s = svm.predict_score(d.X, d.n, d.m);
        for (size_t i = 0; i < d.n; ++i) {
            double f = svm.get_bias();
            for (size_t v = 0; v < support.size(); ++v)
                f += alphas[v] * d.y[support[v]] * kernel(k, d, support[v], i);
            EXPECT_NEAR(s[i], f, 1e-9 * (1.0 + std::fabs(f))) << name << " sample " << i;
        }
    }
}

TEST(SVMClassificationSmo, RejectsBadSettings) {
    EXPECT_THROW(kestrix::SVMClassification(1.0, 1e-3, 5, "rbf", true, 0.1, 0.0, 3, false, "fast"),
                 std::invalid_argument);
    EXPECT_THROW(
        kestrix::SVMClassification(1.0, 1e-3, 5, "rbf", true, 0.1, 0.0, 3, false, "smo", 0.0),
        std::invalid_argument);
    EXPECT_THROW(kestrix::SVMClassification(1.0, 1e-3, 5, "rbf", true, 0.1, 0.0, 3, false, "smo",
                                            200.0, true, -2),
                 std::invalid_argument);
}

}  // namespace smo_solver_tests
