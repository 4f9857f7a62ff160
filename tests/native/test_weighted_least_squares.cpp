// The weighted, in-place fits of the dense regressors: centred normal
// equations, the weighted QR and the minimum-norm SVD solve.
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "linear/linear_regression.hpp"
#include "linear/normal_equations.hpp"
#include "linear/ridge_regression.hpp"
#include "messages.hpp"

namespace weighted_least_squares_tests {

using kestrix::LinearDecompositionMode;
using kestrix::LinearRegression;
using kestrix::RidgeRegression;
using Vec = std::vector<double>;

namespace {

struct Data {
    size_t n, m;
    Vec X, y, w;
};

// n x m column-major normal features around offset, y linear plus noise, and
// integer weights 0..3 (a weight k reads as k copies of the row).
Data make_data(size_t n, size_t m, double offset, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> count(0, 3);
    Data d{n, m, Vec(n * m), Vec(n), Vec(n)};
    for (double& v : d.X) v = offset + normal(gen);
    for (size_t i = 0; i < n; ++i) {
        d.y[i] = 0.5 + 0.1 * normal(gen);
        for (size_t j = 0; j < m; ++j) d.y[i] += (1.0 + j) * d.X[i + j * n];
        d.w[i] = count(gen);
    }
    return d;
}

// Every row repeated w_i times: the unweighted problem the weights stand for.
Data repeated(const Data& d) {
    Data r{0, d.m, {}, {}, {}};
    for (size_t i = 0; i < d.n; ++i) r.n += static_cast<size_t>(d.w[i]);
    r.X.resize(r.n * d.m);
    size_t row = 0;
    for (size_t i = 0; i < d.n; ++i)
        for (int k = 0; k < static_cast<int>(d.w[i]); ++k, ++row) {
            for (size_t j = 0; j < d.m; ++j) r.X[row + j * r.n] = d.X[i + j * d.n];
            r.y.push_back(d.y[i]);
        }
    return r;
}

using WeightCase = std::tuple<LinearDecompositionMode, bool>;

class WeightsAreRepetitions : public ::testing::TestWithParam<WeightCase> {};

// Over 10^4 rows: several row ranges and blocks, the last one partial.
TEST_P(WeightsAreRepetitions, AsFitOnRepeatedRows) {
    const auto [mode, intercept] = GetParam();
    const Data d = make_data(10007, 3, 2.0, 11);
    const Data r = repeated(d);
    LinearRegression weighted(mode, intercept), plain(mode, intercept);
    weighted.fit_weighted(d.X.data(), d.y.data(), d.w.data(), d.n, d.m);
    plain.fit(r.X, r.y, r.n, r.m);
    for (size_t j = 0; j < d.m; ++j)
        EXPECT_NEAR(weighted.get_weights()[j], plain.get_weights()[j], 1e-10) << j;
    EXPECT_NEAR(weighted.get_bias(), plain.get_bias(), 1e-9);
    if (!intercept) {
        EXPECT_EQ(weighted.get_bias(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndIntercept, WeightsAreRepetitions,
    ::testing::Combine(::testing::Values(LinearDecompositionMode::LU, LinearDecompositionMode::QR,
                                         LinearDecompositionMode::SVD),
                       ::testing::Bool()));

// Columns with a common offset of 1e6 and unit spread: products of the raw
// values would leave about four correct digits of the centred Gram matrix.
// With leading_zeros the first rows do not show the offset; the sums over all
// rows must.
class LargeOffset : public ::testing::TestWithParam<size_t> {};

TEST_P(LargeOffset, KeepsCentredGram) {
    const size_t leading_zeros = GetParam();
    Data d = make_data(leading_zeros > 0 ? 1000000 : 5000, 2, 1e6, 3);
    for (size_t j = 0; j < d.m; ++j)
        std::fill_n(d.X.begin() + static_cast<long>(j * d.n), leading_zeros, 0.0);
    const kestrix::NormalEquations ne =
        kestrix::normal_equations(d.X.data(), d.y.data(), nullptr, d.n, d.m, true);
    std::vector<long double> mean(d.m, 0.0L);
    for (size_t j = 0; j < d.m; ++j) {
        for (size_t i = 0; i < d.n; ++i) mean[j] += d.X[i + j * d.n];
        mean[j] /= d.n;
        EXPECT_NEAR(ne.x_mean[j], static_cast<double>(mean[j]), 1e-9);
    }
    for (size_t j = 0; j < d.m; ++j)
        for (size_t k = 0; k <= j; ++k) {
            long double g = 0;
            for (size_t i = 0; i < d.n; ++i)
                g += (d.X[i + j * d.n] - mean[j]) * (d.X[i + k * d.n] - mean[k]);
            EXPECT_NEAR(ne.gram[j + k * d.m], static_cast<double>(g), 1e-12 * std::fabs(g) + 1e-6)
                << j << k;
        }
}

INSTANTIATE_TEST_SUITE_P(FirstRows, LargeOffset, ::testing::Values(0u, 8192u));

TEST(LinearRegressionWeighted, LargeOffsetRecoversCoefficients) {
    const Data d = make_data(5000, 2, 1e6, 5);
    LinearRegression lu, svd(LinearDecompositionMode::SVD);
    lu.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
    svd.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
    for (size_t j = 0; j < d.m; ++j) {
        EXPECT_NEAR(lu.get_weights()[j], 1.0 + j, 0.01);
        EXPECT_NEAR(lu.get_weights()[j], svd.get_weights()[j], 1e-8);
    }
}

// Duplicated and constant columns, and a single sample: LU refuses the
// singular system, SVD gives the minimum-norm answer of the centred problem.
TEST(LinearRegressionWeighted, RankDeficiency) {
    const Vec a{1, 2, 4, 7, 3};
    Vec X(a);
    X.insert(X.end(), a.begin(), a.end());  // a duplicated column
    X.insert(X.end(), 5, 2.5);              // a constant column
    Vec y(5);
    for (size_t i = 0; i < 5; ++i) y[i] = 4 * a[i] + 1;

    LinearRegression lu;
    const std::string message = message_of<std::runtime_error>(
        [&] { lu.fit_weighted(X.data(), y.data(), nullptr, 5, 3); });
    EXPECT_NE(message.find("use mode SVD"), std::string::npos) << message;
    EXPECT_TRUE(lu.get_weights().empty());

    LinearRegression svd(LinearDecompositionMode::SVD);
    svd.fit_weighted(X.data(), y.data(), nullptr, 5, 3);
    EXPECT_NEAR(svd.get_weights()[0], 2.0, 1e-12);
    EXPECT_NEAR(svd.get_weights()[1], 2.0, 1e-12);
    EXPECT_NEAR(svd.get_weights()[2], 0.0, 1e-12);
    EXPECT_NEAR(svd.get_bias(), 1.0, 1e-12);

    const Vec one{3.0, -1.0};
    const double target = 5.0;
    svd.fit_weighted(one.data(), &target, nullptr, 1, 2);
    EXPECT_EQ(svd.get_weights(), Vec({0.0, 0.0}));
    EXPECT_EQ(svd.get_bias(), 5.0);
}

TEST(LinearRegressionWeighted, ChecksAndUnsupportedMode) {
    LinearRegression lr;
    const Vec X{1, 2}, y{1, 2};
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { lr.fit_weighted(X.data(), y.data(), nullptr, 0, 1); }),
              "X の次元が不正です");
    const Vec bad{1, NAN};
    LinearRegression svd(LinearDecompositionMode::SVD);
    EXPECT_THROW(lr.fit_weighted(bad.data(), y.data(), nullptr, 2, 1), std::invalid_argument);
    EXPECT_THROW(svd.fit_weighted(bad.data(), y.data(), nullptr, 2, 1), std::invalid_argument);
    LinearRegression odd(static_cast<LinearDecompositionMode>(7));
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { odd.fit_weighted(X.data(), y.data(), nullptr, 2, 1); }),
              "未対応の分解モード");
}

// fit without an intercept: no column of ones in any mode.
class NoIntercept : public ::testing::TestWithParam<LinearDecompositionMode> {};

TEST_P(NoIntercept, ExactPlaneThroughOrigin) {
    const Vec X{0, 1, 2, 4, 1, 3, 0, 2};
    Vec y(4);
    for (size_t i = 0; i < 4; ++i) y[i] = 2 * X[i] - 3 * X[i + 4];
    LinearRegression lr(GetParam(), false);
    lr.fit(X, y, 4, 2);
    EXPECT_NEAR(lr.get_weights()[0], 2.0, 1e-12);
    EXPECT_NEAR(lr.get_weights()[1], -3.0, 1e-12);
    EXPECT_EQ(lr.get_bias(), 0.0);
    const Vec p = lr.predict(X, 4, 2);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(p[i], y[i], 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Modes, NoIntercept,
                         ::testing::Values(LinearDecompositionMode::LU, LinearDecompositionMode::QR,
                                           LinearDecompositionMode::SVD));

// Ridge: the weighted fit matches fit without weights (both bias settings),
// keeps the worked example's closed form, and drops the intercept on request.
TEST(RidgeWeighted, MatchesFitAndWorkedExample) {
    const Data d = make_data(3001, 4, 1.0, 7);
    for (bool penalize_bias : {false, true}) {
        RidgeRegression a(2.0, penalize_bias), b(2.0, penalize_bias);
        a.fit(d.X, d.y, d.n, d.m);
        b.fit_weighted(d.X.data(), d.y.data(), nullptr, d.n, d.m);
        for (size_t j = 0; j < d.m; ++j) EXPECT_NEAR(a.get_weights()[j], b.get_weights()[j], 1e-10);
        EXPECT_NEAR(a.get_bias(), b.get_bias(), 1e-9);
    }
    const Vec x{1, 2, 3}, y{2, 4, 6};
    RidgeRegression shrunk(1.0, true);
    shrunk.fit_weighted(x.data(), y.data(), nullptr, 3, 1);
    EXPECT_NEAR(shrunk.get_weights()[0], 5.0 / 3.0, 1e-12);
    EXPECT_NEAR(shrunk.get_bias(), 0.5, 1e-12);

    // No intercept: (x'x + 1) w = x'y, i.e. 15 w = 28.
    for (bool weighted_path : {false, true}) {
        RidgeRegression origin(1.0, false, false);
        if (weighted_path)
            origin.fit_weighted(x.data(), y.data(), nullptr, 3, 1);
        else
            origin.fit(x, y, 3, 1);
        EXPECT_NEAR(origin.get_weights()[0], 28.0 / 15.0, 1e-12);
        EXPECT_EQ(origin.get_bias(), 0.0);
    }
}

}  // namespace

}  // namespace weighted_least_squares_tests
