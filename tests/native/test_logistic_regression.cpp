#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logistic/logistic_objective.hpp"
#include "logistic/logistic_regression.hpp"

using kestrix::LogisticObjective;
using kestrix::LogisticRegression;
using kestrix::LogisticRegressionSolverType;
using Vec = std::vector<double>;

namespace {

template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

// Two overlapping classes in two features, column-major (n = 8, m = 2).
struct Data {
    size_t n = 8, m = 2;
    Vec X{0.5, 1.0, 1.5, 2.5, 3.0, 2.0, 3.5, 4.0,    // feature 0
          1.0, -0.5, 2.0, 0.0, 1.5, -1.0, 0.5, 2.5};  // feature 1
    Vec y{0, 0, 0, 1, 0, 1, 1, 1};
};

// The bias-augmented matrix of Data, with a column of ones.
Vec augmented(const Data& d) {
    Vec Xa(d.X);
    Xa.insert(Xa.end(), d.n, 1.0);
    return Xa;
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

TEST(LogisticObjective, ValueMatchesDefinition) {
    const Data d;
    const Vec Xa = augmented(d);
    const double lambda = 0.7;
    LogisticObjective objective(Xa, d.y, d.n, 3, lambda);
    const Vec theta{0.3, -0.2, 0.1};
    Vec g;
    const double value = objective.value_and_gradient(theta, g);
    double expected = 0.0;
    for (size_t i = 0; i < d.n; ++i) {
        const double s =
            sigmoid(theta[0] * d.X[i] + theta[1] * d.X[i + d.n] + theta[2]);
        expected += -d.y[i] * std::log(s + 1e-15) + (d.y[i] - 1) * std::log(1 + 1e-15 - s);
    }
    expected += 0.5 * lambda * (0.09 + 0.04 + 0.01);
    EXPECT_NEAR(value, expected, 1e-12);
    EXPECT_EQ(g.size(), 3u);
}

TEST(LogisticObjective, SaturatedProbabilitiesStayFinite) {
    const Vec Xa{1.0, 1.0};  // n = 2, p = 1
    const Vec y{0.0, 1.0};
    LogisticObjective objective(Xa, y, 2, 1, 0.0);
    Vec g;
    // sigma(800) is 1.0 exactly: the negative sample costs -log(C - 1).
    EXPECT_NEAR(objective.value_and_gradient(Vec{800.0}, g), -std::log(1.000000000000001 - 1.0),
                1e-9);
    // sigma(-800) is 0.0: the positive sample costs -log(eps).
    EXPECT_NEAR(objective.value_and_gradient(Vec{-800.0}, g), -std::log(1e-15), 1e-9);
    EXPECT_EQ(g, (Vec{-1.0}));
}

TEST(LogisticObjective, GradientAndHessianMatchFiniteDifferences) {
    const Data d;
    const Vec Xa = augmented(d);
    LogisticObjective objective(Xa, d.y, d.n, 3, 0.4);
    const Vec theta{0.8, -0.3, -1.1};
    const Vec v{0.2, 1.0, -0.7};
    Vec g, hv;
    objective.value_and_gradient(theta, g);
    objective.hessian_vector(theta, v, hv);

    const double h = 1e-6;
    Vec g_plus, g_minus;
    for (size_t j = 0; j < 3; ++j) {
        Vec up(theta), down(theta);
        up[j] += h;
        down[j] -= h;
        const double numeric = (objective.value_and_gradient(up, g_plus) -
                                objective.value_and_gradient(down, g_minus)) /
                               (2 * h);
        EXPECT_NEAR(g[j], numeric, 1e-7) << "gradient " << j;
    }
    Vec up(theta), down(theta);
    for (size_t j = 0; j < 3; ++j) {
        up[j] += h * v[j];
        down[j] -= h * v[j];
    }
    objective.value_and_gradient(up, g_plus);
    objective.value_and_gradient(down, g_minus);
    for (size_t j = 0; j < 3; ++j)
        EXPECT_NEAR(hv[j], (g_plus[j] - g_minus[j]) / (2 * h), 1e-7) << "Hv " << j;

    // A second product at the same theta reuses its probabilities and agrees
    // with a fresh objective.
    Vec again, fresh;
    objective.hessian_vector(theta, g, again);
    LogisticObjective(Xa, d.y, d.n, 3, 0.4).hessian_vector(theta, g, fresh);
    EXPECT_EQ(again, fresh);
}

TEST(LogisticObjective, SizeMessages) {
    const Vec Xa{1, 2, 3, 1, 1, 1};
    const Vec y{0, 1, 1};
    EXPECT_EQ(message_of<std::runtime_error>([&] { LogisticObjective(Xa, y, 3, 3, 1.0); }),
              "X_config size does not match n * m");
    EXPECT_EQ(message_of<std::runtime_error>([&] { LogisticObjective(Xa, Vec{0, 1}, 3, 2, 1.0); }),
              "y size does not match n");
    LogisticObjective objective(Xa, y, 3, 2, 1.0);
    Vec out;
    EXPECT_EQ(message_of<std::runtime_error>([&] { objective.value_and_gradient(Vec{1}, out); }),
              "theta size does not match number of features");
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { objective.hessian_vector(Vec{1, 2}, Vec{1}, out); }),
              "theta or v size does not match number of features");
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { objective.hessian_vector(Vec{1, 2, 3}, Vec{1, 2}, out); }),
              "theta or v size does not match number of features");
}

TEST(LogisticObjective, NoSamplesLeavesThePenaltyAlone) {
    const Vec empty;
    LogisticObjective objective(empty, empty, 0, 3, 2.0);
    Vec g, hv;
    EXPECT_DOUBLE_EQ(objective.value_and_gradient(Vec{1, 2, 3}, g), 14.0);
    EXPECT_EQ(g, (Vec{2, 4, 6}));
    objective.hessian_vector(Vec{1, 2, 3}, Vec{1, 0, -1}, hv);
    EXPECT_EQ(hv, (Vec{2, 0, -2}));
}

// The gradient of the fitted objective, at the model's coefficients.
Vec fitted_gradient(const LogisticRegression& model, const Data& d, double lambda) {
    const Vec Xa = augmented(d);
    LogisticObjective objective(Xa, d.y, d.n, d.m + 1, lambda);
    Vec theta = model.get_weights();
    theta.push_back(model.get_bias());
    Vec g;
    objective.value_and_gradient(theta, g);
    return g;
}

std::string solver_name(const ::testing::TestParamInfo<LogisticRegressionSolverType>& info) {
    static const char* const names[] = {"LBFGS", "NEWTON", "CD"};
    return names[static_cast<int>(info.param)];
}

class Solvers : public ::testing::TestWithParam<LogisticRegressionSolverType> {};

TEST_P(Solvers, ReachTheMinimum) {
    const Data d;
    LogisticRegression model(GetParam(), 0.5, 1e-10, 200);
    model.fit(d.X, d.y, d.n, d.m);
    ASSERT_EQ(model.get_weights().size(), 2u);
    for (double gj : fitted_gradient(model, d, 0.5)) EXPECT_NEAR(gj, 0.0, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(All, Solvers,
                         ::testing::Values(LogisticRegressionSolverType::LBFGS,
                                           LogisticRegressionSolverType::NEWTON,
                                           LogisticRegressionSolverType::CD),
                         solver_name);

TEST(LogisticRegression, CdRunsLbfgsExactly) {
    const Data d;
    LogisticRegression lbfgs(LogisticRegressionSolverType::LBFGS);
    LogisticRegression cd(LogisticRegressionSolverType::CD, 1.0, 1e-6, 100, 1.0, 0.5, 1e-4, 10,
                          7);
    lbfgs.fit(d.X, d.y, d.n, d.m);
    cd.fit(d.X, d.y, d.n, d.m);
    EXPECT_EQ(lbfgs.get_weights(), cd.get_weights());
    EXPECT_EQ(lbfgs.get_bias(), cd.get_bias());
}

TEST(LogisticRegression, PredictAndClassMajorProbabilities) {
    const Data d;
    LogisticRegression model;
    model.fit(d.X, d.y, d.n, d.m);
    const Vec w = model.get_weights();
    const Vec labels = model.predict(d.X, d.n, d.m);
    const Vec proba = model.predict_proba(d.X, d.n, d.m);
    ASSERT_EQ(labels.size(), d.n);
    ASSERT_EQ(proba.size(), 2 * d.n);
    for (size_t i = 0; i < d.n; ++i) {
        const double score = w[0] * d.X[i] + w[1] * d.X[i + d.n] + model.get_bias();
        EXPECT_EQ(labels[i], score >= 0 ? 1.0 : 0.0) << i;
        EXPECT_NEAR(proba[d.n + i], sigmoid(score), 1e-12) << i;
        EXPECT_NEAR(proba[i] + proba[d.n + i], 1.0, 1e-15) << i;
    }
}

TEST(LogisticRegression, ZeroScoreGoesToClassOne) {
    // Balanced targets on a constant feature: the gradient at zero is exactly
    // zero, so the model stays at w = 0, b = 0 and every score is 0.
    LogisticRegression model;
    model.fit(Vec{1, 1}, Vec{0, 1}, 2, 1);
    EXPECT_EQ(model.get_weights(), (Vec{0}));
    EXPECT_EQ(model.get_bias(), 0.0);
    EXPECT_EQ(model.predict(Vec{-1, 5}, 2, 1), (Vec{1, 1}));
    EXPECT_EQ(model.predict_proba(Vec{-1, 5}, 2, 1), (Vec{0.5, 0.5, 0.5, 0.5}));
    // A NaN score is not >= 0.
    EXPECT_EQ(model.predict(Vec{std::nan("")}, 1, 1), (Vec{0}));
}

TEST(LogisticRegression, InterceptOnlyWithoutFeatures) {
    // Three positives, one negative: b minimises sum loss + b^2 / 2.
    const Vec y{1, 1, 1, 0};
    LogisticRegression model;
    model.fit(Vec{}, y, 4, 0);
    EXPECT_TRUE(model.get_weights().empty());
    const double b = model.get_bias();
    EXPECT_NEAR(4 * sigmoid(b) - 3 + b, 0.0, 1e-6);
    const Vec proba = model.predict_proba(Vec{}, 2, 0);
    EXPECT_EQ(proba.size(), 4u);
    EXPECT_NEAR(proba[3], sigmoid(b), 1e-15);
    EXPECT_EQ(model.predict(Vec{}, 2, 0), (Vec{1, 1}));
    // With no features the row count is unchecked by X's size: 2n must not wrap.
    EXPECT_THROW(model.predict_proba(Vec{}, SIZE_MAX / 2 + 1, 0), std::length_error);
}

TEST(LogisticRegression, NoSamplesGiveZeroCoefficients) {
    LogisticRegression model;
    model.fit(Vec{}, Vec{}, 0, 3);
    EXPECT_EQ(model.get_weights(), (Vec{0, 0, 0}));
    EXPECT_EQ(model.get_bias(), 0.0);
    EXPECT_TRUE(model.predict(Vec{}, 0, 3).empty());
    EXPECT_TRUE(model.predict_proba(Vec{}, 0, 3).empty());
}

TEST(LogisticRegression, UnknownSolver) {
    const Data d;
    LogisticRegression model(static_cast<LogisticRegressionSolverType>(3));
    EXPECT_EQ(message_of<std::runtime_error>([&] { model.fit(d.X, d.y, d.n, d.m); }),
              "Unknown solver type.");
}

TEST(LogisticRegression, PredictChecksFeatureCount) {
    const Data d;
    const std::string mismatch = "Feature dimension does not match the trained model";
    LogisticRegression model;
    // Before fit, even with no features.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict(d.X, d.n, d.m); }), mismatch);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict_proba(Vec{}, 2, 0); }),
              mismatch);
    model.fit(d.X, d.y, d.n, d.m);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict(d.X, 4, 4); }), mismatch);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict_proba(d.X, 16, 1); }),
              mismatch);
    // A buffer shorter than n*m is rejected instead of read past its end.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict(d.X, 9, 2); }),
              "X size does not match n * m");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict_proba(d.X, 9, 2); }),
              "X size does not match n * m");
}

TEST(LogisticRegression, FailedFitKeepsModel) {
    const Data d;
    LogisticRegression model;
    model.fit(d.X, d.y, d.n, d.m);
    const Vec w = model.get_weights();
    const double b = model.get_bias();
    EXPECT_EQ(message_of<std::runtime_error>([&] { model.fit(d.X, Vec{1, 0}, d.n, d.m); }),
              "y size does not match n");
    EXPECT_EQ(message_of<std::runtime_error>([&] { model.fit(Vec{1, 2, 3}, d.y, d.n, d.m); }),
              "X_config size does not match n * m");
    EXPECT_EQ(model.get_weights(), w);
    EXPECT_EQ(model.get_bias(), b);
}

TEST(LogisticRegression, SeparableDataStaysFinite) {
    const Vec X{-3, -2, -1, 1, 2, 3};
    LogisticRegression model;
    model.fit(X, Vec{0, 0, 0, 1, 1, 1}, 6, 1);
    EXPECT_TRUE(std::isfinite(model.get_weights()[0]));
    EXPECT_LT(model.get_weights()[0], 10.0);
}

// Line-search settings that never shrink the step end the fit instead of hanging.
class StalledLineSearch : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(StalledLineSearch, FitEnds) {
    const auto [alpha_init, rho] = GetParam();
    // Large feature values make the first full step overshoot.
    const Vec X{-300, -200, 100, 200, 300, -100};
    LogisticRegression model(LogisticRegressionSolverType::LBFGS, 1.0, 1e-6, 100, alpha_init,
                             rho);
    model.fit(X, Vec{0, 0, 1, 1, 1, 0}, 6, 1);
    EXPECT_TRUE(std::isfinite(model.get_weights()[0]));
    EXPECT_TRUE(std::isfinite(model.get_bias()));
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Settings, StalledLineSearch,
                         ::testing::Values(std::make_pair(1.0, 1.0), std::make_pair(1.0, 2.0),
                                           std::make_pair(1.0, kNaN), std::make_pair(kInf, 0.5),
                                           std::make_pair(kNaN, 0.5)));

}  // namespace
