// The logistic data term computed chunk by chunk and added, driving
// LogisticRegression::fit_objective, gives the model fit_weighted gives on all
// rows at once (binary and softmax, both optimizers, with and without an
// intercept).
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "logistic/chunk_objective.hpp"
#include "logistic/logistic_regression.hpp"

namespace logistic_chunks_tests {

using kestrix::LogisticChunk;
using kestrix::LogisticRegression;
using Solver = kestrix::LogisticRegressionSolverType;
using Vec = std::vector<double>;

namespace {

// Rows of a chunk, column-major.
struct Rows {
    Vec X, y;
    size_t n;
};

struct Problem {
    size_t n = 3000, m = 4, K;
    Vec X, y;  // X column-major
    std::vector<Rows> chunks;

    explicit Problem(size_t K) : K(K), X(n * m), y(n) {
        std::mt19937 gen(7);
        std::normal_distribution<double> normal;
        for (double& v : X) v = normal(gen);
        for (size_t i = 0; i < n; ++i) {
            // Classes overlap, so the optimum is finite.
            double score = normal(gen);
            for (size_t j = 0; j < m; ++j) score += (1.0 - 0.4 * j) * X[i + j * n];
            y[i] = std::clamp(std::floor(score + K / 2.0), 0.0, K - 1.0);
        }
        // Uneven chunks, one empty, none aligned with the objectives' blocks.
        const size_t bounds[] = {0, 130, 130, 1777, 2049, 3000};
        for (size_t c = 0; c + 1 < std::size(bounds); ++c) {
            Rows r{Vec(), Vec(y.begin() + bounds[c], y.begin() + bounds[c + 1]),
                   bounds[c + 1] - bounds[c]};
            for (size_t j = 0; j < m; ++j)
                r.X.insert(r.X.end(), X.begin() + j * n + bounds[c],
                           X.begin() + j * n + bounds[c + 1]);
            chunks.push_back(r);
        }
    }

    LogisticChunk chunk(const Rows& r, bool fit_intercept) const {
        return LogisticChunk{r.X.data(), r.y.data(), r.n, m, K == 2 ? 2 : K, K > 2,
                             fit_intercept};
    }
};

LogisticRegression model(Solver solver, bool fit_intercept, bool multinomial) {
    return LogisticRegression(solver, 0.5, 1e-10, 200, 1.0, 0.5, 1e-4, 10, 1, fit_intercept,
                              /*penalize_intercept=*/false, multinomial, 1e-15, true, true);
}

}  // namespace

class LogisticChunks : public ::testing::TestWithParam<std::tuple<size_t, Solver, bool>> {};

TEST_P(LogisticChunks, SummedChunksFitAsAllRows) {
    const auto [K, solver, fit_intercept] = GetParam();
    const Problem p(K);
    LogisticRegression whole = model(solver, fit_intercept, K > 2);
    whole.fit_weighted(p.X.data(), p.y.data(), nullptr, p.n, p.m);

    int passes = 0;
    const kestrix::ObjectiveFn loss = [&](const Vec& theta, Vec& grad) {
        ++passes;
        grad.assign(theta.size(), 0.0);
        double total = 0.0;
        for (const Rows& r : p.chunks) {
            Vec g;
            total += kestrix::logistic_chunk_loss(p.chunk(r, fit_intercept), theta, g);
            for (size_t c = 0; c < g.size(); ++c) grad[c] += g[c];
        }
        return total;
    };
    const kestrix::HessianVectorFn product = [&](const Vec& theta, const Vec& v, Vec& out) {
        out.assign(theta.size(), 0.0);
        for (const Rows& r : p.chunks) {
            Vec h;
            kestrix::logistic_chunk_hessian_vector(p.chunk(r, fit_intercept), theta, v, h);
            for (size_t c = 0; c < h.size(); ++c) out[c] += h[c];
        }
    };
    LogisticRegression chunked = model(solver, fit_intercept, K > 2);
    chunked.fit_objective(p.m, K, loss, product);

    EXPECT_GT(passes, 2);
    EXPECT_EQ(chunked.get_n_classes(), whole.get_n_classes());
    EXPECT_TRUE(chunked.get_converged());
    // The sums run in another order, and the optimizers' stops amplify that
    // rounding a little.
    const Vec a = chunked.get_weights(), b = whole.get_weights();
    ASSERT_EQ(a.size(), b.size());
    for (size_t c = 0; c < a.size(); ++c) EXPECT_NEAR(a[c], b[c], 1e-7) << c;
    // Unpenalised softmax intercepts are determined up to a common shift.
    auto centred = [](Vec v) {
        if (v.size() < 2) return v;
        double mean = 0.0;
        for (double x : v) mean += x / v.size();
        for (double& x : v) x -= mean;
        return v;
    };
    const Vec ia = centred(chunked.get_intercepts()), ib = centred(whole.get_intercepts());
    ASSERT_EQ(ia.size(), ib.size());
    for (size_t c = 0; c < ia.size(); ++c) EXPECT_NEAR(ia[c], ib[c], 1e-7) << c;
}

INSTANTIATE_TEST_SUITE_P(BinaryAndSoftmax, LogisticChunks,
                         ::testing::Combine(::testing::Values(size_t{2}, size_t{3}),
                                            ::testing::Values(Solver::LBFGS, Solver::NEWTON),
                                            ::testing::Bool()));

TEST(LogisticChunks, RefusesMismatchedInput) {
    const Problem p(3);
    const Rows& r = p.chunks[0];
    Vec grad;
    // Class index 2 in a binary model; too few coefficients; one class.
    EXPECT_THROW(kestrix::logistic_chunk_loss(LogisticChunk{r.X.data(), r.y.data(), r.n, p.m, 2,
                                                            false, true},
                                              Vec(p.m + 1), grad),
                 std::invalid_argument);
    EXPECT_THROW(kestrix::logistic_chunk_loss(p.chunk(r, true), Vec(p.m), grad),
                 std::invalid_argument);
    EXPECT_THROW(kestrix::logistic_chunk_loss(LogisticChunk{r.X.data(), r.y.data(), r.n, p.m, 1,
                                                            true, true},
                                              Vec(p.m + 1), grad),
                 std::invalid_argument);
    // Three classes need the multinomial model; Newton-CG needs products.
    const kestrix::ObjectiveFn zero = [](const Vec& t, Vec& g) {
        g.assign(t.size(), 0.0);
        return 0.0;
    };
    EXPECT_THROW(model(Solver::LBFGS, true, false).fit_objective(p.m, 3, zero, {}),
                 std::invalid_argument);
    EXPECT_THROW(model(Solver::NEWTON, true, true).fit_objective(p.m, 3, zero, {}),
                 std::invalid_argument);
    // A gradient of the wrong length.
    const kestrix::ObjectiveFn short_gradient = [](const Vec&, Vec& g) {
        g.assign(1, 0.0);
        return 0.0;
    };
    EXPECT_THROW(model(Solver::LBFGS, true, false).fit_objective(p.m, 2, short_gradient, {}),
                 std::invalid_argument);
    // A coefficient count beyond 32-bit indexing is refused before anything is allocated.
    for (const size_t m : {size_t{1} << 31, size_t{1} << 40, SIZE_MAX})
        EXPECT_THROW(model(Solver::LBFGS, true, true).fit_objective(m, 2, zero, {}),
                     std::invalid_argument);
}

}  // namespace logistic_chunks_tests
