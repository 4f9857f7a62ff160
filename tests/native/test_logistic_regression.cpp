/*
 * Checks logistic regression at two levels: the objectives that return a value, a gradient and
 * Hessian-vector products, and the models that the solvers fit by minimising them. Objectives are
 * compared with hand-computed values, with finite differences and with one another. Fitted models
 * are checked by putting their coefficients back into an objective and expecting a gradient near
 * zero, which needs the same penalty settings on both sides. Coefficients are laid out with the
 * weights first and the intercept or intercepts last, and feature matrices are column-major. Small
 * fixed data and fixed seeds keep the expected numbers reproducible.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logistic/logistic_objective.hpp"
#include "logistic/logistic_objective_fast.hpp"
#include "logistic/logistic_regression.hpp"
#include "logistic/softmax_objective.hpp"
#include "messages.hpp"

namespace logistic_regression_tests {

using kestrix::LogisticObjective;
using kestrix::LogisticRegression;
using kestrix::LogisticRegressionSolverType;
using Vec = std::vector<double>;

namespace {

// Two overlapping classes in two features, column-major (n = 8, m = 2).
struct Data {
    size_t n = 8, m = 2;
    // Feature j of sample i is at X[i + j * n], so sample 3 is (2.5, 0.0) with label 1.
    Vec X{0.5, 1.0, 1.5, 2.5, 3.0, 2.0, 3.5, 4.0,    // feature 0
          1.0, -0.5, 2.0, 0.0, 1.5, -1.0, 0.5, 2.5};  // feature 1
    Vec y{0, 0, 0, 1, 0, 1, 1, 1};
};

// The bias-augmented matrix of Data, with a column of ones.
Vec augmented(const Data& d) {
    // In column-major order a new feature is simply n more values at the end, so 16 values become
    // 24. The ones column comes last, which makes the last coefficient of theta the intercept.
    Vec Xa(d.X);
    Xa.insert(Xa.end(), d.n, 1.0);
    return Xa;
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

TEST(LogisticObjective, ValueMatchesDefinition) {
    const Data d;
    const Vec Xa = augmented(d);
    const double lambda = 0.7;
    // The feature count is 3 because of the ones column, so lambda also penalises the intercept in
    // theta[2].
    LogisticObjective objective(Xa, d.y, d.n, 3, lambda);
    const Vec theta{0.3, -0.2, 0.1};
    Vec g;
    const double value = objective.value_and_gradient(theta, g);
    double expected = 0.0;
    for (size_t i = 0; i < d.n; ++i) {
        const double s =
            sigmoid(theta[0] * d.X[i] + theta[1] * d.X[i + d.n] + theta[2]);
        // With labels 0 and 1 just one of the two terms is non-zero for a sample. The 1e-15 keeps
        // both logarithms finite when s reaches 0 or 1, and it must match the objective's own
        // offset for the 1e-12 comparison to hold.
        expected += -d.y[i] * std::log(s + 1e-15) + (d.y[i] - 1) * std::log(1 + 1e-15 - s);
    }
    // These are the squares of 0.3, -0.2 and 0.1, intercept included: 0.5 * 0.7 * 0.14 = 0.049.
    expected += 0.5 * lambda * (0.09 + 0.04 + 0.01);
    EXPECT_NEAR(value, expected, 1e-12);
    EXPECT_EQ(g.size(), 3u);
}

TEST(LogisticObjective, SaturatedProbabilitiesStayFinite) {
    const Vec Xa{1.0, 1.0};  // n = 2, p = 1
    const Vec y{0.0, 1.0};
    // Lambda is 0, so the large coefficients used below add no penalty and the value is the
    // clipped logarithm alone.
    LogisticObjective objective(Xa, y, 2, 1, 0.0);
    Vec g;
    // sigma(800) is 1.0 exactly: the negative sample costs -log(C - 1).
    EXPECT_NEAR(objective.value_and_gradient(Vec{800.0}, g), -std::log(1.000000000000001 - 1.0),
                1e-9);
    // sigma(-800) is 0.0: the positive sample costs -log(eps).
    EXPECT_NEAR(objective.value_and_gradient(Vec{-800.0}, g), -std::log(1e-15), 1e-9);
    // Both probabilities are 0 here, so the sum of (s - y) * x is (0 - 0) + (0 - 1) = -1, with no
    // rounding.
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

    // Central differences have an error of order h squared, while rounding in the values is
    // magnified by 1 / h. A step of 1e-6 keeps both well below the 1e-7 tolerance; a much smaller
    // step would let rounding dominate.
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
    // Moving theta along v and differencing the gradients gives the product of the Hessian with v,
    // without forming the matrix.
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
    // The evaluations just before this were at up and down, so a product built from their
    // probabilities instead of theta's would differ from the fresh one. The gradient g merely
    // serves as a second direction.
    objective.hessian_vector(theta, g, again);
    LogisticObjective(Xa, d.y, d.n, 3, 0.4).hessian_vector(theta, g, fresh);
    EXPECT_EQ(again, fresh);
}

TEST(LogisticObjective, SizeMessages) {
    const Vec Xa{1, 2, 3, 1, 1, 1};
    const Vec y{0, 1, 1};
    // Three samples of three features need 9 values, and Xa holds 6.
    EXPECT_EQ(message_of<std::runtime_error>([&] { LogisticObjective(Xa, y, 3, 3, 1.0); }),
              "X_config size does not match n * m");
    EXPECT_EQ(message_of<std::runtime_error>([&] { LogisticObjective(Xa, Vec{0, 1}, 3, 2, 1.0); }),
              "y size does not match n");
    // A valid shape, 3 samples by 2 columns, so the errors below come from the arguments of the
    // calls and not from construction.
    LogisticObjective objective(Xa, y, 3, 2, 1.0);
    Vec out;
    EXPECT_EQ(message_of<std::runtime_error>([&] { objective.value_and_gradient(Vec{1}, out); }),
              "theta size does not match number of features");
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { objective.hessian_vector(Vec{1, 2}, Vec{1}, out); }),
              "theta or v size does not match number of features");
    // The previous check has a short v and this one a long theta, so the two vectors are each
    // shown to be checked although they share a message.
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { objective.hessian_vector(Vec{1, 2, 3}, Vec{1, 2}, out); }),
              "theta or v size does not match number of features");
}

TEST(LogisticObjective, NoSamplesLeavesThePenaltyAlone) {
    const Vec empty;
    LogisticObjective objective(empty, empty, 0, 3, 2.0);
    Vec g, hv;
    // Only 0.5 * lambda * |theta|^2 is left: 0.5 * 2 * (1 + 4 + 9) = 14. Its gradient is 2 * theta
    // and its Hessian is 2 times the identity, which gives the vectors expected below.
    EXPECT_DOUBLE_EQ(objective.value_and_gradient(Vec{1, 2, 3}, g), 14.0);
    EXPECT_EQ(g, (Vec{2, 4, 6}));
    objective.hessian_vector(Vec{1, 2, 3}, Vec{1, 0, -1}, hv);
    EXPECT_EQ(hv, (Vec{2, 0, -2}));
}

// The gradient of the fitted objective, at the model's coefficients.
Vec fitted_gradient(const LogisticRegression& model, const Data& d, double lambda) {
    // The ones column puts the intercept under the penalty, so the result vanishes at the optimum
    // only for a model fitted with a penalised intercept and the same lambda. The bias is appended
    // last to line up with that column.
    const Vec Xa = augmented(d);
    LogisticObjective objective(Xa, d.y, d.n, d.m + 1, lambda);
    Vec theta = model.get_weights();
    theta.push_back(model.get_bias());
    Vec g;
    objective.value_and_gradient(theta, g);
    return g;
}

std::string solver_name(const ::testing::TestParamInfo<LogisticRegressionSolverType>& info) {
    // Indexed by the enumerator's integer value, so the order must follow the enum, and a new
    // solver used in a suite needs an entry here. The strings become part of the test names, where
    // GoogleTest accepts only letters, digits and underscores.
    static const char* const names[] = {"LBFGS", "NEWTON", "CD"};
    return names[static_cast<int>(info.param)];
}

class Solvers : public ::testing::TestWithParam<LogisticRegressionSolverType> {};

TEST_P(Solvers, ReachTheMinimum) {
    const Data d;
    // The tolerance of 1e-10 is tighter than the 1e-8 allowed for the gradient below, which leaves
    // room for rounding when the gradient is recomputed.
    LogisticRegression model(GetParam(), 0.5, 1e-10, 200);
    model.fit(d.X, d.y, d.n, d.m);
    ASSERT_EQ(model.get_weights().size(), 2u);
    // The penalty makes the objective strictly convex, so a zero gradient identifies its one
    // minimum. That lets different solvers be checked without reference coefficients.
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
    // The last argument is 7 where other models in these tests pass 1, and the result must be the
    // same regardless. Equality is exact, so even a different order of additions could break it.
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
    // Binary probabilities hold class 0 for the n samples first and class 1 after them. With n =
    // 8, sample 3 has its class 1 probability at index 11.
    const Vec proba = model.predict_proba(d.X, d.n, d.m);
    ASSERT_EQ(labels.size(), d.n);
    ASSERT_EQ(proba.size(), 2 * d.n);
    for (size_t i = 0; i < d.n; ++i) {
        const double score = w[0] * d.X[i] + w[1] * d.X[i + d.n] + model.get_bias();
        // A score of at least 0 is the same as a class 1 probability of at least 0.5, so labels
        // and probabilities agree on where the boundary lies.
        EXPECT_EQ(labels[i], score >= 0 ? 1.0 : 0.0) << i;
        EXPECT_NEAR(proba[d.n + i], sigmoid(score), 1e-12) << i;
        EXPECT_NEAR(proba[i] + proba[d.n + i], 1.0, 1e-15) << i;
    }
}

TEST(LogisticRegression, ZeroScoreGoesToClassOne) {
    // Balanced targets on a constant feature: the gradient at zero is exactly
    // zero, so the model stays at w = 0, b = 0 and every score is 0.
    LogisticRegression model;
    // At zero both probabilities are 0.5, so the residuals are 0.5 and -0.5. They cancel for the
    // intercept and, as the feature is 1 in both rows, for the weight too.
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
    // This is the derivative of the objective in b: the sum of sigmoid(b) - y over four samples,
    // plus b from the penalty. It is 2 - 3 = -1 at b = 0, so the minimum lies at a positive b and
    // the labels predicted below are 1.
    EXPECT_NEAR(4 * sigmoid(b) - 3 + b, 0.0, 1e-6);
    const Vec proba = model.predict_proba(Vec{}, 2, 0);
    EXPECT_EQ(proba.size(), 4u);
    // With n = 2 in class-major order, index 3 is n + 1, the class 1 probability of the second
    // row.
    EXPECT_NEAR(proba[3], sigmoid(b), 1e-15);
    EXPECT_EQ(model.predict(Vec{}, 2, 0), (Vec{1, 1}));
    // With no features the row count is unchecked by X's size: 2n must not wrap.
    EXPECT_THROW(model.predict_proba(Vec{}, SIZE_MAX / 2 + 1, 0), std::length_error);
}

TEST(LogisticRegression, NoSamplesGiveZeroCoefficients) {
    LogisticRegression model;
    // Without samples the penalty is the whole objective, and it is smallest at zero. The weights
    // must still have one entry for each of the 3 features, so that the later predictions match on
    // feature count.
    model.fit(Vec{}, Vec{}, 0, 3);
    EXPECT_EQ(model.get_weights(), (Vec{0, 0, 0}));
    EXPECT_EQ(model.get_bias(), 0.0);
    EXPECT_TRUE(model.predict(Vec{}, 0, 3).empty());
    EXPECT_TRUE(model.predict_proba(Vec{}, 0, 3).empty());
}

TEST(LogisticRegression, UnknownSolver) {
    const Data d;
    // The three solvers have the values 0 to 2, so 3 is the first value outside them. Construction
    // lies outside the checked call: the error is expected from fit, not from the constructor.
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
    // The shapes 4 by 4 here and 16 by 1 below both match the 16 values in d.X, so the feature
    // count alone is wrong and the size check cannot be what rejects them.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict(d.X, 4, 4); }), mismatch);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict_proba(d.X, 16, 1); }),
              mismatch);
    // A buffer shorter than n*m is rejected instead of read past its end.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict(d.X, 9, 2); }),
              "X size does not match n * m");
    // Nine rows of two features need 18 values, and d.X has 16. The feature count is right, so
    // this reaches the size check.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.predict_proba(d.X, 9, 2); }),
              "X size does not match n * m");
}

TEST(LogisticRegression, FailedFitKeepsModel) {
    const Data d;
    LogisticRegression model;
    model.fit(d.X, d.y, d.n, d.m);
    const Vec w = model.get_weights();
    const double b = model.get_bias();
    // First y is too short, then X. Both must be refused before the stored coefficients change,
    // which the exact comparisons at the end verify against the earlier fit.
    EXPECT_EQ(message_of<std::runtime_error>([&] { model.fit(d.X, Vec{1, 0}, d.n, d.m); }),
              "y size does not match n");
    EXPECT_EQ(message_of<std::runtime_error>([&] { model.fit(Vec{1, 2, 3}, d.y, d.n, d.m); }),
              "X_config size does not match n * m");
    EXPECT_EQ(model.get_weights(), w);
    EXPECT_EQ(model.get_bias(), b);
}

TEST(LogisticRegression, SeparableDataStaysFinite) {
    // The sign of the feature separates the classes, so without a penalty the loss would keep
    // falling as the weight grows. The penalty is what gives a finite minimum.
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
    // Only finiteness is required: with such settings the fit may end before it reaches the
    // minimum.
    EXPECT_TRUE(std::isfinite(model.get_weights()[0]));
    EXPECT_TRUE(std::isfinite(model.get_bias()));
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each pair is the initial step and the factor applied to it. A factor of 1 leaves the step as it
// is, 2 enlarges it and NaN makes it NaN, while an infinite or NaN initial step stays so when
// halved. None of them can be ended by waiting for the step to become small.
INSTANTIATE_TEST_SUITE_P(Settings, StalledLineSearch,
                         ::testing::Values(std::make_pair(1.0, 1.0), std::make_pair(1.0, 2.0),
                                           std::make_pair(1.0, kNaN), std::make_pair(kInf, 0.5),
                                           std::make_pair(kNaN, 0.5)));

// --- the opt-in objectives and model -----------------------------------------

using kestrix::FastLogisticObjective;
using kestrix::PenaltySettings;
using kestrix::SampleData;
using kestrix::SoftmaxObjective;

// n samples of m standard normal features (column-major), class indices
// below K and positive weights, from a fixed seed.
struct Random {
    size_t n, m, K;
    Vec X, y, w;
    // X, y and w are drawn in turn from one generator, so changing the number or order of draws
    // changes what follows. For example, a different m also gives different labels.
    Random(size_t n, size_t m, size_t K, unsigned seed = 7) : n(n), m(m), K(K) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal;
        // Both bounds are inclusive, hence K - 1.
        std::uniform_int_distribution<int> label(0, static_cast<int>(K) - 1);
        std::uniform_real_distribution<double> weight(0.2, 3.0);
        for (size_t v = 0; v < n * m; ++v) X.push_back(normal(gen));
        for (size_t i = 0; i < n; ++i) y.push_back(label(gen));
        for (size_t i = 0; i < n; ++i) w.push_back(weight(gen));
    }
    // The result points into this object's vectors, so the Random must outlive the objectives
    // built from it and its vectors must not grow meanwhile. The sizes are taken at the time of
    // the call. Null weights stand for unweighted samples.
    SampleData data(bool weighted) const {
        return SampleData{X.data(), y.data(), weighted ? w.data() : nullptr, n, m};
    }
};

// value, gradient and one Hessian-vector product at a fixed point.
template <class Objective>
std::tuple<double, Vec, Vec> evaluate(Objective& objective) {
    // The sine and cosine give coefficients and directions that vary in size and sign without a
    // random generator. Two objectives of equal size are therefore evaluated at exactly the same
    // point, which the comparisons between them rely on.
    Vec theta(objective.size()), v(objective.size()), g, hv;
    for (size_t c = 0; c < theta.size(); ++c) {
        theta[c] = 0.3 * std::sin(1.0 + static_cast<double>(c));
        v[c] = std::cos(2.0 * static_cast<double>(c));
    }
    const double value = objective.value_and_gradient(theta, g);
    objective.hessian_vector(theta, v, hv);
    return {value, g, hv};
}

// Checks the gradient one coefficient at a time and the Hessian-vector product along a single
// direction, using central differences. The product is compared with differences of the gradient,
// so an error in the gradient can make both parts fail.
template <class Objective>
void expect_derivatives_match_differences(Objective& objective) {
    const size_t p = objective.size();
    Vec theta(p), v(p), g, hv, g_up, g_down;
    for (size_t c = 0; c < p; ++c) {
        theta[c] = 0.3 * std::sin(1.0 + static_cast<double>(c));
        v[c] = std::cos(2.0 * static_cast<double>(c));
    }
    objective.value_and_gradient(theta, g);
    objective.hessian_vector(theta, v, hv);
    const double h = 1e-6;
    for (size_t c = 0; c < p; ++c) {
        Vec up(theta), down(theta);
        up[c] += h;
        down[c] -= h;
        const double numeric = (objective.value_and_gradient(up, g_up) -
                                objective.value_and_gradient(down, g_down)) / (2 * h);
        // The tolerance grows with the derivative, because sums over many samples carry rounding
        // in proportion to their size. A derivative of 50 is allowed an error of 5.1e-5.
        EXPECT_NEAR(g[c], numeric, 1e-6 * (1.0 + std::fabs(numeric))) << "gradient " << c;
    }
    Vec up(theta), down(theta);
    for (size_t c = 0; c < p; ++c) {
        up[c] += h * v[c];
        down[c] -= h * v[c];
    }
    objective.value_and_gradient(up, g_up);
    objective.value_and_gradient(down, g_down);
    for (size_t c = 0; c < p; ++c)
        EXPECT_NEAR(hv[c], (g_up[c] - g_down[c]) / (2 * h), 1e-6 * (1.0 + std::fabs(hv[c])))
            << "Hv " << c;
}

// (multinomial, fit_intercept, penalize_intercept, weighted)
class BlockedObjectives
    : public ::testing::TestWithParam<std::tuple<bool, bool, bool, bool>> {};

TEST_P(BlockedObjectives, DerivativesMatchFiniteDifferences) {
    const auto [multinomial, fit_intercept, penalize_intercept, weighted] = GetParam();
    // The binary objective takes labels 0 and 1, so the class count drops to 2 when the softmax is
    // not used.
    const Random r(60, 3, multinomial ? 3 : 2);
    const PenaltySettings penalty{0.7, fit_intercept, penalize_intercept, false};
    if (multinomial) {
        SoftmaxObjective objective(r.data(weighted), r.K, penalty);
        // There is one weight for each pair of class and feature, and one intercept per class: 9 +
        // 3 = 12 with intercepts. The binary objective below has a single set, 3 + 1 = 4.
        EXPECT_EQ(objective.size(), 3 * 3 + (fit_intercept ? 3u : 0u));
        expect_derivatives_match_differences(objective);
    } else {
        FastLogisticObjective objective(r.data(weighted), penalty);
        EXPECT_EQ(objective.size(), 3 + (fit_intercept ? 1u : 0u));
        expect_derivatives_match_differences(objective);
    }
}

TEST_P(BlockedObjectives, ThreadsRepeatTheSerialResultBitForBit) {
    const auto [multinomial, fit_intercept, penalize_intercept, weighted] = GetParam();
    // Several blocks of samples, the last one partial.
    const Random r(3 * 2048 + 17, 4, multinomial ? 4 : 2);
    // Serial and threaded settings differ in the flag alone, so a mismatch can come only from how
    // the work is divided.
    const PenaltySettings serial{0.5, fit_intercept, penalize_intercept, false};
    PenaltySettings threaded = serial;
    threaded.threaded = true;
    if (multinomial) {
        SoftmaxObjective a(r.data(weighted), r.K, serial), b(r.data(weighted), r.K, threaded);
        // The tuples are compared with exact equality. Floating-point addition is not associative,
        // so this holds only if the partial sums are combined in an order that does not depend on
        // thread timing.
        EXPECT_EQ(evaluate(a), evaluate(b));
    } else {
        FastLogisticObjective a(r.data(weighted), serial), b(r.data(weighted), threaded);
        EXPECT_EQ(evaluate(a), evaluate(b));
    }
}

// (multinomial, fit_intercept, penalize_intercept)
class WeightedObjectives : public ::testing::TestWithParam<std::tuple<bool, bool, bool>> {};

TEST_P(WeightedObjectives, IntegerWeightsEqualRepeatedSamples) {
    const auto [multinomial, fit_intercept, penalize_intercept] = GetParam();
    // Sample i weighted k_i against sample i repeated k_i times.
    Random r(40, 3, multinomial ? 3 : 2);
    // Zero samples leave X, y and w empty but set m and K, and the loops below then fill in the
    // copies.
    Random repeated(0, 3, r.K);
    // The weights cycle through 0, 1 and 2, so a third of the samples must vanish, as if they were
    // absent. The 40 samples become 13 * 1 + 13 * 2 = 39 repeated ones.
    for (size_t i = 0; i < r.n; ++i) r.w[i] = static_cast<double>(i % 3);
    // Features form the outer loop to keep the copies column-major. The samples run in the same
    // order as in the loop for y, so that rows and labels stay paired.
    for (size_t j = 0; j < r.m; ++j)
        for (size_t i = 0; i < r.n; ++i)
            for (int k = 0; k < static_cast<int>(r.w[i]); ++k)
                repeated.X.push_back(r.X[i + j * r.n]);
    for (size_t i = 0; i < r.n; ++i)
        for (int k = 0; k < static_cast<int>(r.w[i]); ++k) repeated.y.push_back(r.y[i]);
    // Must be set before data() is called, since the stride between columns is taken from n.
    repeated.n = repeated.y.size();
    const PenaltySettings penalty{0.5, fit_intercept, penalize_intercept, false};
    std::tuple<double, Vec, Vec> a, b;
    if (multinomial) {
        SoftmaxObjective wo(r.data(true), r.K, penalty), ro(repeated.data(false), r.K, penalty);
        a = evaluate(wo);
        b = evaluate(ro);
    } else {
        FastLogisticObjective wo(r.data(true), penalty), ro(repeated.data(false), penalty);
        a = evaluate(wo);
        b = evaluate(ro);
    }
    // Multiplying by 2 and adding a term twice may round differently within a longer sum, so the
    // results are close but not necessarily identical.
    EXPECT_NEAR(std::get<0>(a), std::get<0>(b), 1e-12 * std::fabs(std::get<0>(b)));
    // Part 1 is the gradient and part 2 the Hessian-vector product. std::get needs a constant
    // index, which is why the choice is spelled out.
    for (size_t part : {1, 2}) {
        const Vec& u = part == 1 ? std::get<1>(a) : std::get<2>(a);
        const Vec& v = part == 1 ? std::get<1>(b) : std::get<2>(b);
        ASSERT_EQ(u.size(), v.size());
        for (size_t c = 0; c < u.size(); ++c) EXPECT_NEAR(u[c], v[c], 1e-11);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, BlockedObjectives,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool(), ::testing::Bool()));
INSTANTIATE_TEST_SUITE_P(Settings, WeightedObjectives,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool()));

TEST(FastLogisticObjective, MatchesTheAugmentedObjective) {
    // Away from saturation the clipped logarithms of the default objective
    // agree with the exact form.
    const Data d;
    const Vec Xa = augmented(d);
    LogisticObjective reference(Xa, d.y, d.n, 3, 0.4);
    // The fast objective receives the matrix without the ones column and adds the intercept
    // itself. Its intercept must be penalised here, because the reference penalises the ones
    // column like any other, and theta keeps the same order in both.
    FastLogisticObjective fast(SampleData{d.X.data(), d.y.data(), nullptr, d.n, d.m},
                               PenaltySettings{0.4, true, true, false});
    const Vec theta{0.8, -0.3, -1.1};
    Vec g_ref, g_fast;
    EXPECT_NEAR(fast.value_and_gradient(theta, g_fast),
                reference.value_and_gradient(theta, g_ref), 1e-12);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(g_fast[c], g_ref[c], 1e-12);
}

TEST(LogisticRegression, FitWeightedWithoutOptInsIsFit) {
    const Data d;
    for (auto solver : {LogisticRegressionSolverType::LBFGS, LogisticRegressionSolverType::NEWTON}) {
        LogisticRegression a(solver, 0.5), b(solver, 0.5);
        a.fit(d.X, d.y, d.n, d.m);
        // The null weights make this an unweighted fit. Exact equality, including the iteration
        // count, requires both entry points to take the same numerical path.
        b.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
        EXPECT_EQ(a.get_weights(), b.get_weights());
        EXPECT_EQ(a.get_bias(), b.get_bias());
        EXPECT_EQ(a.get_n_iter(), b.get_n_iter());
        EXPECT_EQ(a.get_n_classes(), 2);
    }
}

TEST(LogisticRegression, IterationReport) {
    const Data d;
    LogisticRegression unfitted;
    EXPECT_EQ(unfitted.get_n_iter(), 0);
    EXPECT_FALSE(unfitted.get_converged());
    // Two iterations are too few for a tolerance of 1e-12, so the run ends at its limit: the count
    // equals the limit and the fit is not reported as converged.
    LogisticRegression short_run(LogisticRegressionSolverType::LBFGS, 0.5, 1e-12, 2);
    short_run.fit(d.X, d.y, d.n, d.m);
    EXPECT_EQ(short_run.get_n_iter(), 2);
    EXPECT_FALSE(short_run.get_converged());
    LogisticRegression full(LogisticRegressionSolverType::LBFGS, 0.5, 1e-8, 500);
    full.fit(d.X, d.y, d.n, d.m);
    EXPECT_TRUE(full.get_converged());
    EXPECT_LT(full.get_n_iter(), 500);
}

TEST(LogisticRegression, WithoutInterceptTheBiasStaysZero) {
    const Data d;
    LogisticRegression model(LogisticRegressionSolverType::LBFGS, 0.5, 1e-10, 200, 1.0, 0.5,
                             1e-4, 10, 1, /*fit_intercept=*/false);
    model.fit(d.X, d.y, d.n, d.m);
    EXPECT_EQ(model.get_bias(), 0.0);
    // The gradient of the model without intercept vanishes at the fit.
    FastLogisticObjective objective(SampleData{d.X.data(), d.y.data(), nullptr, d.n, d.m},
                                    PenaltySettings{0.5, false, true, false});
    Vec g;
    // Without an intercept the weights alone are the complete coefficient vector, so nothing is
    // appended as in fitted_gradient.
    objective.value_and_gradient(model.get_weights(), g);
    for (double gj : g) EXPECT_NEAR(gj, 0.0, 1e-8);
}

// Builds a model with lambda 0.5 and an intercept that is fitted but not penalised. A test that
// rebuilds the objective must use these same settings, or its gradient will not vanish at the fit.
LogisticRegression multinomial_model(LogisticRegressionSolverType solver, double tol = 1e-10) {
    return LogisticRegression(solver, 0.5, tol, 500, 1.0, 0.5, 1e-4, 10, 1, true, false,
                              /*multinomial=*/true, 64 * std::numeric_limits<double>::epsilon(),
                              /*threaded=*/true);
}

class Multinomial : public ::testing::TestWithParam<LogisticRegressionSolverType> {};

TEST_P(Multinomial, FitsTheSoftmaxModel) {
    const Random r(300, 3, 3);
    LogisticRegression model = multinomial_model(GetParam());
    model.fit(r.X, r.y, r.n, r.m);
    ASSERT_EQ(model.get_n_classes(), 3);
    ASSERT_EQ(model.get_weights().size(), 9u);
    ASSERT_EQ(model.get_intercepts().size(), 3u);
    EXPECT_TRUE(model.get_converged());
    // The fitted coefficients are a minimum of the softmax objective.
    Vec theta = model.get_weights(), g;
    // The nine weights come first and the three intercepts after them, the order SoftmaxObjective
    // expects for its 12 coefficients.
    for (double b : model.get_intercepts()) theta.push_back(b);
    SoftmaxObjective objective(r.data(false), 3, PenaltySettings{0.5, true, false, false});
    objective.value_and_gradient(theta, g);
    for (double gc : g) EXPECT_NEAR(gc, 0.0, 1e-6);

    // Probabilities sample-major, each sample's summing to 1; the label is
    // the most probable class.
    const Vec proba = model.predict_proba(r.X, r.n, r.m);
    const Vec labels = model.predict(r.X, r.n, r.m);
    ASSERT_EQ(proba.size(), 3 * r.n);
    ASSERT_EQ(labels.size(), r.n);
    for (size_t i = 0; i < r.n; ++i) {
        // Multinomial probabilities keep the three classes of a sample together, unlike the
        // class-major binary layout, so the stride is 3 and not n.
        const double* row = proba.data() + 3 * i;
        EXPECT_NEAR(row[0] + row[1] + row[2], 1.0, 1e-12);
        // max_element returns the first maximum, so a tie would count for the lowest class index.
        EXPECT_EQ(labels[i], static_cast<double>(std::max_element(row, row + 3) - row));
    }
}

INSTANTIATE_TEST_SUITE_P(Solvers, Multinomial,
                         ::testing::Values(LogisticRegressionSolverType::LBFGS,
                                           LogisticRegressionSolverType::NEWTON),
                         solver_name);

TEST(LogisticRegression, MultinomialProbabilitiesStayFiniteOnLargeScores) {
    // Scores of +-1000 would overflow a naive softmax.
    LogisticRegression model = multinomial_model(LogisticRegressionSolverType::LBFGS);
    const Vec X{-1, 1, -1, 1};
    model.fit(X, Vec{0, 1, 0, 1}, 4, 1);
    // The exponential of 1000 is infinite in double precision, and dividing infinity by infinity
    // gives NaN. In sample-major order, index 0 is the first row's class 0 and index 3 the second
    // row's class 1.
    const Vec proba = model.predict_proba(Vec{-1000.0, 1000.0}, 2, 1);
    for (double p : proba) EXPECT_TRUE(std::isfinite(p));
    EXPECT_NEAR(proba[0], 1.0, 1e-12);
    EXPECT_NEAR(proba[3], 1.0, 1e-12);
}

class BadClassIndex : public ::testing::TestWithParam<double> {};

TEST_P(BadClassIndex, RejectedBeforeFitting) {
    const Data d;
    LogisticRegression model = multinomial_model(LogisticRegressionSolverType::LBFGS);
    Vec y = d.y;
    y[3] = GetParam();
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.fit(d.X, y, d.n, d.m); }),
              "multinomial targets must be class indices: whole numbers from 0 to n - 1");
    // The model was not fitted before, so a class count of 0 shows that the refused call stored
    // nothing.
    EXPECT_EQ(model.get_n_classes(), 0);
}

// With 8 samples the largest index allowed is 7, so 8.0 is the first value too high. The others
// are negative, fractional and NaN.
INSTANTIATE_TEST_SUITE_P(Labels, BadClassIndex,
                         ::testing::Values(-1.0, 0.5, 8.0, std::nan("")));

TEST(LogisticRegression, StallTolMustBeNonNegative) {
    // NaN compares false with everything, so a check for values below zero would let it through.
    // It is tested apart from the negative number for that reason, and the error must come from
    // the constructor, before any fit.
    for (double bad : {-1e-9, std::nan("")}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] {
                      LogisticRegression(LogisticRegressionSolverType::LBFGS, 1.0, 1e-6, 100,
                                         1.0, 0.5, 1e-4, 10, 1, true, true, false, bad);
                  }),
                  "stall_tol must be a non-negative number");
    }
}

}  // namespace

}  // namespace logistic_regression_tests
