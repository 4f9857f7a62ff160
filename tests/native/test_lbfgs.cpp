#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "optim/lbfgs.hpp"

namespace lbfgs_tests {

using kestrix::LbfgsOptimizer;
using kestrix::LbfgsOptions;
using kestrix::ObjectiveFn;
using Vec = std::vector<double>;

namespace {

// f(x) = 1/2 sum_i c_i (x_i - 1)^2 with distinct curvatures c_i.
struct Quadratic {
    Vec c;
    double operator()(const Vec& x, Vec& g) const {
        double f = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            g[i] = c[i] * (x[i] - 1.0);
            f += 0.5 * c[i] * (x[i] - 1.0) * (x[i] - 1.0);
        }
        return f;
    }
};

Quadratic ill_conditioned(size_t k) {
    Quadratic q;
    for (size_t i = 0; i < k; ++i) q.c.push_back(1.0 + 3.0 * static_cast<double>(i));
    return q;
}

// Wraps f and keeps every point it is asked to evaluate.
struct Recorder {
    ObjectiveFn f;
    std::vector<Vec> points;
    ObjectiveFn fn() {
        return [this](const Vec& x, Vec& g) {
            points.push_back(x);
            return f(x, g);
        };
    }
};

LbfgsOptions options(int max_iter, double tol = 0.0, int history_size = 10) {
    LbfgsOptions o;
    o.max_iter = max_iter;
    o.tol = tol;
    o.history_size = history_size;
    return o;
}

TEST(Lbfgs, FirstStepIsSteepestDescent) {
    const Quadratic q{{4.0, 2.0}};
    Recorder rec{q, {}};
    LbfgsOptions o = options(1);
    o.ls_alpha_init = 0.1;
    Vec theta{3.0, -1.0};
    LbfgsOptimizer(o).minimize(theta, rec.fn());
    // g at (3, -1) is (8, -4): the first trial point is theta - 0.1 g.
    ASSERT_GE(rec.points.size(), 2u);
    EXPECT_DOUBLE_EQ(rec.points[1][0], 3.0 - 0.1 * 8.0);
    EXPECT_DOUBLE_EQ(rec.points[1][1], -1.0 + 0.1 * 4.0);
    EXPECT_EQ(theta, rec.points[1]);  // accepted at once
}

class LbfgsEvaluatesOnce : public ::testing::TestWithParam<std::pair<int, double>> {};

TEST_P(LbfgsEvaluatesOnce, ThetaUnchanged) {
    const auto [max_iter, tol] = GetParam();
    const Quadratic q{{1.0, 2.0}};
    Recorder rec{q, {}};
    Vec theta{1.0, 1.5};  // gradient (0, 1)
    const double value = LbfgsOptimizer(options(max_iter, tol)).minimize(theta, rec.fn());
    EXPECT_EQ(rec.points.size(), 1u);
    EXPECT_EQ(theta, (Vec{1.0, 1.5}));
    EXPECT_EQ(value, 0.25);
}

// max_iter <= 0, or a gradient norm (1.0) that is not above tol.
INSTANTIATE_TEST_SUITE_P(Cases, LbfgsEvaluatesOnce,
                         ::testing::Values(std::make_pair(0, 0.0), std::make_pair(-3, 0.0),
                                           std::make_pair(10, 1.0), std::make_pair(10, 2.0)));

TEST(Lbfgs, ConvergesOnQuadratic) {
    Vec theta(6, -2.0);
    const double value =
        LbfgsOptimizer(options(200, 1e-10)).minimize(theta, ill_conditioned(6));
    for (double t : theta) EXPECT_NEAR(t, 1.0, 1e-9);
    EXPECT_NEAR(value, 0.0, 1e-18);
}

// (history_size, pairs kept after 12 accepted iterations)
class History : public ::testing::TestWithParam<std::pair<int, size_t>> {};

TEST_P(History, KeepsNewestPairsOldestFirst) {
    const auto [history_size, kept] = GetParam();
    const Quadratic q = ill_conditioned(30);
    // The iterates after 0, 1, ..., 12 iterations (runs are deterministic).
    std::vector<Vec> iterates;
    for (int it = 0; it <= 12; ++it) {
        Vec theta(30, 0.0);
        LbfgsOptimizer(options(it, 0.0, history_size)).minimize(theta, q);
        iterates.push_back(theta);
    }
    Vec theta(30, 0.0);
    LbfgsOptimizer optimizer(options(12, 0.0, history_size));
    optimizer.minimize(theta, q);
    const auto& s = optimizer.get_s_history();
    const auto& y = optimizer.get_y_history();
    const auto& rho = optimizer.get_rho_history();
    ASSERT_EQ(s.size(), kept);
    ASSERT_EQ(y.size(), kept);
    ASSERT_EQ(rho.size(), kept);
    for (size_t j = 0; j < kept; ++j) {
        const Vec& before = iterates[12 - kept + j];
        const Vec& after = iterates[12 - kept + j + 1];
        double sy = 0.0;
        for (size_t i = 0; i < 30; ++i) {
            EXPECT_EQ(s[j][i], after[i] - before[i]) << j;
            EXPECT_NEAR(y[j][i], q.c[i] * s[j][i], 1e-12) << j;
            sy += s[j][i] * y[j][i];
        }
        EXPECT_DOUBLE_EQ(rho[j], 1.0 / sy) << j;
    }
}

// 10 trims to the newest ten; a negative size never trims; 0 stores nothing.
INSTANTIATE_TEST_SUITE_P(Sizes, History,
                         ::testing::Values(std::make_pair(10, size_t{10}),
                                           std::make_pair(20, size_t{12}),
                                           std::make_pair(-1, size_t{12}),
                                           std::make_pair(0, size_t{0})));

TEST(Lbfgs, HistoryEmptiedOnEveryCall) {
    LbfgsOptimizer optimizer(options(5));
    Vec theta(4, 0.0);
    optimizer.minimize(theta, ill_conditioned(4));
    EXPECT_FALSE(optimizer.get_s_history().empty());
    theta.assign(4, 1.0);  // the minimum: no iteration runs
    optimizer.minimize(theta, ill_conditioned(4));
    EXPECT_TRUE(optimizer.get_s_history().empty());
}

// One iteration from 0 with g = 1e-10 and a step of 1e10: s = -1 exactly, and
// the new gradient decides y and therefore s.y.
class CurvatureThreshold : public ::testing::TestWithParam<std::pair<double, size_t>> {};

TEST_P(CurvatureThreshold, PairStoredOnlyAbove) {
    const auto [g_new, stored] = GetParam();
    int calls = 0;
    ObjectiveFn f = [&, g_new = g_new](const Vec&, Vec& g) {
        g[0] = calls == 0 ? 1e-10 : g_new;
        return calls++ == 0 ? 1.0 : 0.0;
    };
    LbfgsOptions o = options(1);
    o.ls_alpha_init = 1e10;
    LbfgsOptimizer optimizer(o);
    Vec theta{0.0};
    optimizer.minimize(theta, f);
    EXPECT_EQ(theta, (Vec{-1.0}));
    EXPECT_EQ(optimizer.get_s_history().size(), stored);
}

// s.y = 1e-10 exactly is discarded; the next double above it is kept.
INSTANTIATE_TEST_SUITE_P(Pairs, CurvatureThreshold,
                         ::testing::Values(std::make_pair(0.0, size_t{0}),
                                           std::make_pair(-1e-20, size_t{1})));

TEST(Lbfgs, LineSearchGivesUpBelowTheFloor) {
    // A constant value never satisfies sufficient decrease along -g.
    int calls = 0;
    ObjectiveFn flat = [&](const Vec&, Vec& g) {
        ++calls;
        g[0] = 1.0;
        return 3.0;
    };
    for (int max_iter : {1, 2}) {
        calls = 0;
        Vec theta{0.0};
        const double value = LbfgsOptimizer(options(max_iter)).minimize(theta, flat);
        // 34 trials per search (steps 1 ... 2^-33), then 2^-34 is taken unevaluated;
        // the outer loop goes on.
        EXPECT_EQ(calls, 1 + 34 * max_iter);
        EXPECT_EQ(theta[0], -std::ldexp(1.0, -34) * max_iter);
        EXPECT_EQ(value, 3.0);
    }
}

// f = 2 x^2, counting evaluations: from x = 1 the full step -g lands at -3
// and is rejected.
ObjectiveFn steep_square(int& calls) {
    return [&calls](const Vec& x, Vec& g) {
        ++calls;
        g[0] = 4.0 * x[0];
        return 2.0 * x[0] * x[0];
    };
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// (ls_alpha_init, ls_rho) whose steps never shrink below the floor.
class NonShrinkingStep : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(NonShrinkingStep, SearchEndsWithoutMoving) {
    const auto [alpha_init, rho] = GetParam();
    int calls = 0;
    const ObjectiveFn f = steep_square(calls);
    LbfgsOptions o = options(3);
    o.ls_alpha_init = alpha_init;
    o.ls_rho = rho;
    LbfgsOptimizer optimizer(o);
    Vec theta{1.0};
    EXPECT_EQ(optimizer.minimize(theta, f), 2.0);
    EXPECT_EQ(theta, (Vec{1.0}));
    EXPECT_EQ(calls, 1 + 3);  // one trial per iteration, max_iter ends the run
    EXPECT_TRUE(optimizer.get_s_history().empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, NonShrinkingStep,
                         ::testing::Values(std::make_pair(1.0, 1.0), std::make_pair(1.0, 3.0),
                                           std::make_pair(1.0, kNaN), std::make_pair(kInf, 0.5),
                                           std::make_pair(kNaN, 0.5)));

TEST(Lbfgs, ShrinkingSearchesAreUnchanged) {
    // ls_rho = 0: the step drops to 0 below the floor and is returned as is.
    int calls = 0;
    const ObjectiveFn f = steep_square(calls);
    LbfgsOptions o = options(1);
    o.ls_rho = 0.0;
    Vec theta{1.0};
    // The value and gradient are those of the rejected trial at -3.
    EXPECT_EQ(LbfgsOptimizer(o).minimize(theta, f), 18.0);
    EXPECT_EQ(theta, (Vec{1.0}));
    EXPECT_EQ(calls, 2);
}

TEST(Lbfgs, EmptyCallable) {
    Vec theta{1.0};
    EXPECT_THROW(LbfgsOptimizer(options(5)).minimize(theta, ObjectiveFn()),
                 std::bad_function_call);
}

}  // namespace

// --- the stall stop and the report ------------------------------------------

namespace {

LbfgsOptions stalling(int max_iter, double tol) {
    LbfgsOptions o = options(max_iter, tol);
    o.stall_tol = 64 * std::numeric_limits<double>::epsilon();
    return o;
}

struct ReportCase {
    LbfgsOptions options;
    bool converged;
    bool hits_max_iter;
};

class Report : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Report, CountsIterationsAndConvergence) {
    const ReportCase c = GetParam();
    const Quadratic q = ill_conditioned(6);
    Vec theta(6, 0.0);
    kestrix::OptimizerReport report;
    LbfgsOptimizer(c.options).minimize(theta, q, &report);
    EXPECT_EQ(report.converged, c.converged);
    if (c.hits_max_iter) {
        EXPECT_EQ(report.n_iter, c.options.max_iter);
    } else {
        EXPECT_GT(report.n_iter, 0);
        EXPECT_LT(report.n_iter, c.options.max_iter);
        for (double x : theta) EXPECT_NEAR(x, 1.0, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, Report,
    ::testing::Values(ReportCase{options(500, 1e-8), true, false},  // tol met
                      ReportCase{options(3, 1e-8), false, true},    // max_iter first
                      // tol 0 is never met: only the stall stop ends the run early.
                      ReportCase{stalling(500, 0.0), true, false},
                      ReportCase{stalling(3, 0.0), false, true}));

TEST(Lbfgs, StallModeScalesTheSteepestStep) {
    // From x = 1, g = 4: the first trial is x - g / |g| = 0, the minimum.
    int calls = 0;
    const ObjectiveFn f = steep_square(calls);
    Vec theta{1.0};
    kestrix::OptimizerReport report;
    LbfgsOptimizer(stalling(10, 1e-12)).minimize(theta, f, &report);
    EXPECT_EQ(theta, (Vec{0.0}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(report.n_iter, 1);
    EXPECT_TRUE(report.converged);
}

TEST(Lbfgs, StallModeStopsWithoutMovingWhenNoStepHelps) {
    // The flat function of LineSearchGivesUpBelowTheFloor: the steepest
    // search gives up, which ends the run where it started.
    int calls = 0;
    ObjectiveFn flat = [&](const Vec&, Vec& g) {
        ++calls;
        g[0] = 1.0;
        return 3.0;
    };
    Vec theta{0.0};
    kestrix::OptimizerReport report;
    EXPECT_EQ(LbfgsOptimizer(stalling(10, 0.0)).minimize(theta, flat, &report), 3.0);
    EXPECT_EQ(theta, (Vec{0.0}));
    EXPECT_EQ(calls, 1 + 34);
    EXPECT_EQ(report.n_iter, 0);
    EXPECT_TRUE(report.converged);
}

}  // namespace

TEST(Lbfgs, ToleranceOnTheLargestGradientEntry) {
    // At 0 the gradient of sum (x_i - 1)^2 / 2 is (-1, -1, -1, -1): norm 2,
    // largest entry 1. A tol of 1.5 stops at once on the entry, not on the norm.
    const ObjectiveFn f = [](const Vec& x, Vec& g) {
        double v = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            g[i] = x[i] - 1.0;
            v += 0.5 * g[i] * g[i];
        }
        return v;
    };
    for (bool max_abs : {false, true}) {
        LbfgsOptions o = options(50, 1.5);
        o.tol_on_max_abs = max_abs;
        Vec theta(4, 0.0);
        kestrix::OptimizerReport report;
        LbfgsOptimizer(o).minimize(theta, f, &report);
        EXPECT_TRUE(report.converged);
        EXPECT_EQ(report.n_iter == 0, max_abs);
    }
}

}  // namespace lbfgs_tests
