#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/newton_cg.hpp"

namespace newton_cg_tests {

using kestrix::HessianVectorFn;
using kestrix::NewtonCgOptimizer;
using kestrix::NewtonCgOptions;
using kestrix::ObjectiveFn;
using Vec = std::vector<double>;

namespace {

// f(x) = 1/2 x'Ax - b'x with a dense positive definite A (row-major k x k).
struct Quadratic {
    size_t k;
    Vec A;
    Vec b;
    Vec times(const Vec& v) const {
        Vec out(k, 0.0);
        for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < k; ++j) out[i] += A[i * k + j] * v[j];
        return out;
    }
    double operator()(const Vec& x, Vec& g) const {
        const Vec Ax = times(x);
        double f = 0.0;
        for (size_t i = 0; i < k; ++i) {
            g[i] = Ax[i] - b[i];
            f += 0.5 * x[i] * Ax[i] - b[i] * x[i];
        }
        return f;
    }
};

// A = L L' + I for a fixed lower-triangular L.
Quadratic pd_quadratic(size_t k) {
    Quadratic q{k, Vec(k * k, 0.0), Vec(k, 0.0)};
    for (size_t i = 0; i < k; ++i) {
        q.b[i] = std::cos(1.0 + static_cast<double>(i));
        for (size_t j = 0; j < k; ++j) {
            double sum = i == j ? 1.0 : 0.0;
            for (size_t l = 0; l <= std::min(i, j); ++l)
                sum += (0.3 + std::sin(static_cast<double>(3 * i + l))) *
                       (0.3 + std::sin(static_cast<double>(3 * j + l)));
            q.A[i * k + j] = sum;
        }
    }
    return q;
}

struct Counted {
    int values = 0;
    int products = 0;
    std::vector<Vec> points;
    ObjectiveFn f(ObjectiveFn inner) {
        return [this, inner](const Vec& x, Vec& g) {
            ++values;
            points.push_back(x);
            return inner(x, g);
        };
    }
    HessianVectorFn hv(HessianVectorFn inner) {
        return [this, inner](const Vec& x, const Vec& v, Vec& out) {
            ++products;
            inner(x, v, out);
        };
    }
};

HessianVectorFn hessian_of(const Quadratic& q) {
    return [q](const Vec&, const Vec& v, Vec& out) { out = q.times(v); };
}

NewtonCgOptions options(int max_iter, double tol = 0.0) {
    NewtonCgOptions o;
    o.max_iter = max_iter;
    o.tol = tol;
    o.cg_tol_min = tol;
    return o;
}

class NewtonCgEvaluatesOnce : public ::testing::TestWithParam<std::pair<int, double>> {};

TEST_P(NewtonCgEvaluatesOnce, ThetaUnchanged) {
    const auto [max_iter, tol] = GetParam();
    const Quadratic q = pd_quadratic(3);
    Counted count;
    Vec theta{0.0, 0.0, 0.0};
    Vec g(3);
    const double expected = q(theta, g);
    const double value = NewtonCgOptimizer(options(max_iter, tol))
                             .minimize(theta, count.f(q), count.hv(hessian_of(q)));
    EXPECT_EQ(count.values, 1);
    EXPECT_EQ(count.products, 0);
    EXPECT_EQ(theta, (Vec{0.0, 0.0, 0.0}));
    EXPECT_EQ(value, expected);
}

// max_iter <= 0, or ||g|| = ||b|| (below 2) not above tol.
INSTANTIATE_TEST_SUITE_P(Cases, NewtonCgEvaluatesOnce,
                         ::testing::Values(std::make_pair(0, 0.0), std::make_pair(-1, 0.0),
                                           std::make_pair(5, 2.0)));

class PositiveDefinite : public ::testing::TestWithParam<bool> {};

TEST_P(PositiveDefinite, FirstTrialStepAccepted) {
    const Quadratic q = pd_quadratic(6);
    for (int max_iter : {1, 2}) {
        NewtonCgOptions o = options(max_iter);
        o.use_preconditioner = GetParam();
        Counted count;
        Vec theta(6, 0.0);
        NewtonCgOptimizer(o).minimize(theta, count.f(q), count.hv(hessian_of(q)));
        EXPECT_EQ(count.values, 1 + max_iter) << max_iter;
    }
}

TEST_P(PositiveDefinite, Converges) {
    const Quadratic q = pd_quadratic(6);
    NewtonCgOptions o = options(50, 1e-10);
    o.use_preconditioner = GetParam();
    Vec theta(6, 0.0), g(6);
    NewtonCgOptimizer(o).minimize(theta, q, hessian_of(q));
    q(theta, g);
    // Near the minimum the last digits of each step come from the BLAS
    // kernels' rounding, which differs between processors: the gradient ends
    // within 1e-9 of zero on some, so the bound leaves room above that.
    for (double gi : g) EXPECT_NEAR(gi, 0.0, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Preconditioner, PositiveDefinite, ::testing::Bool());

TEST(NewtonCg, PreconditionerCostsOneProductPerCoordinate) {
    const Quadratic q = pd_quadratic(4);
    NewtonCgOptions o = options(1);
    o.cg_max_iter = 0;  // the inner loop itself makes no product
    o.use_preconditioner = true;
    Counted count;
    Vec theta(4, 0.0);
    NewtonCgOptimizer(o).minimize(theta, count.f(q), count.hv(hessian_of(q)));
    EXPECT_EQ(count.products, 4);
}

TEST(NewtonCg, NoInnerIterationsIsSteepestDescent) {
    const Quadratic q = pd_quadratic(3);
    NewtonCgOptions o = options(3);
    o.cg_max_iter = 0;
    o.ls_alpha_init = 0.05;
    Counted count;
    Vec theta(3, 0.0);
    NewtonCgOptimizer(o).minimize(theta, count.f(q), count.hv(hessian_of(q)));
    EXPECT_EQ(count.products, 0);
    // Every line search starts at theta - 0.05 g(theta).
    ASSERT_EQ(count.values, 4);  // small steps are accepted at once
    for (size_t it = 0; it < 3; ++it) {
        const Vec& from = count.points[it];
        Vec g(3);
        q(from, g);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(count.points[it + 1][i], from[i] - 0.05 * g[i]) << it;
    }
}

TEST(NewtonCg, AscentDirectionReplacedByMinusGradient) {
    // A negative definite "Hessian" makes the inner solve return +g.
    const Quadratic q = pd_quadratic(3);
    HessianVectorFn negative = [](const Vec&, const Vec& v, Vec& out) {
        out = v;
        for (double& o : out) o = -o;
    };
    NewtonCgOptions o = options(1);
    o.ls_alpha_init = 0.01;
    Counted count;
    Vec theta(3, 0.0);
    NewtonCgOptimizer(o).minimize(theta, count.f(q), count.hv(negative));
    EXPECT_GE(count.products, 1);
    for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(count.points[1][i], 0.01 * q.b[i]);
}

TEST(NewtonCg, FailedLineSearchWarnsAfterFiftyTrials) {
    // The value grows with every evaluation, so no trial is ever accepted.
    int calls = 0;
    ObjectiveFn rising = [&](const Vec&, Vec& g) {
        g[0] = 1.0;
        return 3.0 + calls++;
    };
    HessianVectorFn identity = [](const Vec&, const Vec& v, Vec& out) { out = v; };
    const std::string warning = "Warning: Line search did not converge after 50 iterations.\n";
    for (int max_iter : {1, 2}) {
        calls = 0;
        Vec theta{0.0};
        ::testing::internal::CaptureStderr();
        const double value =
            NewtonCgOptimizer(options(max_iter)).minimize(theta, rising, identity);
        std::string expected;
        for (int i = 0; i < max_iter; ++i) expected += warning;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
        EXPECT_EQ(calls, 1 + 50 * max_iter);
        // Each search moves by the unevaluated step 0.5^50 along -g and keeps
        // the value of its last trial.
        EXPECT_EQ(theta[0], -std::ldexp(1.0, -50) * max_iter);
        EXPECT_EQ(value, 3.0 + 50 * max_iter);
    }
}

TEST(NewtonCg, EmptyCallables) {
    const Quadratic q = pd_quadratic(2);
    Vec theta(2, 0.0);
    NewtonCgOptimizer optimizer(options(3));
    EXPECT_THROW(optimizer.minimize(theta, ObjectiveFn(), hessian_of(q)), std::bad_function_call);
    EXPECT_THROW(optimizer.minimize(theta, q, HessianVectorFn()), std::bad_function_call);
}

}  // namespace

// --- the stall stop and the report ------------------------------------------

namespace {

NewtonCgOptions stalling(int max_iter, double tol) {
    NewtonCgOptions o = options(max_iter, tol);
    o.stall_tol = 64 * std::numeric_limits<double>::epsilon();
    return o;
}

TEST(NewtonCg, ReportCountsIterationsAndConvergence) {
    const Quadratic q = pd_quadratic(5);
    struct Case {
        NewtonCgOptions options;
        bool converged;
    };
    // tol 0 is never met exactly: max_iter ends the plain run, the stall stop
    // the other once the steps stop paying off.
    for (const Case& c : {Case{options(50, 1e-10), true}, Case{options(2, 0.0), false},
                          Case{stalling(50, 0.0), true}}) {
        Vec theta(5, 0.0);
        kestrix::OptimizerReport report;
        NewtonCgOptimizer(c.options).minimize(theta, q, hessian_of(q), &report);
        EXPECT_EQ(report.converged, c.converged);
        EXPECT_GE(report.n_iter, 1);
        EXPECT_LE(report.n_iter, c.options.max_iter);
        if (c.converged) {
            EXPECT_LT(report.n_iter, c.options.max_iter);
        }
    }
}

TEST(NewtonCg, StallModeEndsQuietlyWhereNoStepHelps) {
    // The rising value of FailedLineSearchWarnsAfterFiftyTrials: the Newton
    // direction is -g here, so its failed search ends the run, unmoved and
    // without the warning.
    int calls = 0;
    ObjectiveFn rising = [&](const Vec&, Vec& g) {
        g[0] = 1.0;
        return 3.0 + calls++;
    };
    HessianVectorFn identity = [](const Vec&, const Vec& v, Vec& out) { out = v; };
    Vec theta{0.0};
    kestrix::OptimizerReport report;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(NewtonCgOptimizer(stalling(5, 0.0)).minimize(theta, rising, identity, &report),
              3.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(theta, (Vec{0.0}));
    EXPECT_EQ(calls, 1 + 50);
    EXPECT_EQ(report.n_iter, 0);
    EXPECT_TRUE(report.converged);
}

}  // namespace

TEST(NewtonCg, ToleranceOnTheLargestGradientEntry) {
    // As for L-BFGS: at 0 the gradient (-1, -1, -1, -1) has norm 2 and largest
    // entry 1, so tol 1.5 stops at once only on the entry.
    const ObjectiveFn f = [](const Vec& x, Vec& g) {
        double v = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            g[i] = x[i] - 1.0;
            v += 0.5 * g[i] * g[i];
        }
        return v;
    };
    const HessianVectorFn identity = [](const Vec&, const Vec& v, Vec& out) { out = v; };
    for (bool max_abs : {false, true}) {
        NewtonCgOptions o = options(50, 1.5);
        o.tol_on_max_abs = max_abs;
        Vec theta(4, 0.0);
        kestrix::OptimizerReport report;
        NewtonCgOptimizer(o).minimize(theta, f, identity, &report);
        EXPECT_TRUE(report.converged);
        EXPECT_EQ(report.n_iter == 0, max_abs);
    }
}

TEST(NewtonCg, NanGradientEndsTheStallModeRun) {
    // A NaN anywhere in the gradient, wherever it sits, ends the run at once
    // under either stopping test; it must never start the stall mode's
    // retries, which could not tell a NaN direction from the gradient.
    for (bool max_abs : {false, true}) {
        for (size_t nan_at : {0, 1}) {
            const ObjectiveFn f = [nan_at](const Vec& x, Vec& g) {
                g.assign(x.size(), 3.0);
                g[nan_at] = std::nan("");
                return 1.0;
            };
            const HessianVectorFn identity = [](const Vec&, const Vec& v, Vec& out) { out = v; };
            NewtonCgOptions o = options(50, 1e-8);
            o.stall_tol = 1e-8;
            o.tol_on_max_abs = max_abs;
            Vec theta(2, 0.0);
            kestrix::OptimizerReport report;
            NewtonCgOptimizer(o).minimize(theta, f, identity, &report);
            EXPECT_EQ(report.n_iter, 0);
            EXPECT_FALSE(report.converged);
        }
    }
}

}  // namespace newton_cg_tests
