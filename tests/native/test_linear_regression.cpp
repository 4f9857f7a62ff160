/*
 * Checks least-squares fitting with a bias term, from building the augmented matrix to the errors
 * each decomposition reports. X is a flat column-major buffer; a column of ones is appended to it,
 * which makes the bias the last coefficient. Well-posed data must give the same plane in every
 * mode, while singular or underdetermined data separates them: SVD still returns a solution where
 * LU and QR throw. Error texts are compared verbatim, including the LAPACKE return code, so
 * rewording a message breaks these tests.
 */
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linear/augment.hpp"
#include "linear/linear_regression.hpp"
#include "messages.hpp"

namespace linear_regression_tests {

using kestrix::LinearDecompositionMode;
using kestrix::LinearRegression;
using Vec = std::vector<double>;

namespace {

// Deterministic filler, start + sin(1.7 i), so neighbouring entries differ and a misplaced element
// shows up in a comparison.
Vec sequence(size_t count, double start = 0.5) {
    Vec v(count);
    for (size_t i = 0; i < count; ++i) v[i] = start + std::sin(static_cast<double>(i) * 1.7);
    return v;
}

TEST(AugmentWithBias, SerialAndParallelGiveSameBytes) {
    for (size_t m : {1u, 3u, 9u, 10u, 37u}) {
        const size_t n = 53;
        const Vec X = sequence(n * m);
        // The two buffers start with different values, so an element that either variant leaves
        // unwritten makes the byte comparison fail.
        Vec serial(n * (m + 1), -1.0), parallel(n * (m + 1), -2.0);
        kestrix::fill_augmented(X.data(), n, m, serial.data(), false);
        kestrix::fill_augmented(X.data(), n, m, parallel.data(), true);
        EXPECT_EQ(0, std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof(double)));
        Vec expected(X);
        expected.insert(expected.end(), n, 1.0);
        EXPECT_EQ(serial, expected) << "m = " << m;
    }
}

TEST(AugmentWithBias, MemberBufferOnBothSidesOfThreshold) {
    LinearRegression lr;
    // One object serves all three widths, so each result must have the size and contents of its
    // own call, with nothing left from the previous one.
    for (int m : {9, 10, 25}) {
        const int n = 7;
        const Vec X = sequence(static_cast<size_t>(n * m));
        Vec expected(X);
        expected.insert(expected.end(), static_cast<size_t>(n), 1.0);
        EXPECT_EQ(lr.augmentWithBias(X.data(), n, m), expected);
    }
}

// Indexes by the enumerator's integer value: LU, QR and SVD have to be 0, 1 and 2, and a new mode
// needs an entry here before it joins the suite.
std::string mode_name(const ::testing::TestParamInfo<LinearDecompositionMode>& info) {
    static const char* const names[] = {"LU", "QR", "SVD"};
    return names[static_cast<int>(info.param)];
}

class ExactFit : public ::testing::TestWithParam<LinearDecompositionMode> {};

TEST_P(ExactFit, RecoversPlane) {
    // y = 2 x0 - 3 x1 + 5 on four samples in general position.
    const Vec x0{0, 1, 2, 4}, x1{1, 3, 0, 2};
    // X starts as a copy of x0 and x1 is appended, which gives the 4 x 2 column-major layout that
    // fit expects.
    Vec X(x0), y;
    X.insert(X.end(), x1.begin(), x1.end());
    // Gives y = (2, -2, 9, 7); the first value is 2*0 - 3*1 + 5.
    for (size_t i = 0; i < 4; ++i) y.push_back(2 * x0[i] - 3 * x1[i] + 5);
    LinearRegression lr(GetParam());
    lr.fit(X, y, 4, 2);
    const Vec w = lr.get_weights();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NEAR(w[0], 2.0, 1e-10);
    EXPECT_NEAR(w[1], -3.0, 1e-10);
    EXPECT_NEAR(lr.get_bias(), 5.0, 1e-10);
    // The new sample has x0 = 1 and x1 = 0, so the plane gives 2 + 5 = 7.
    const Vec p = lr.predict(Vec{1, 0}, 1, 2);
    EXPECT_NEAR(p[0], 7.0, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExactFit,
                         ::testing::Values(LinearDecompositionMode::LU,
                                           LinearDecompositionMode::QR,
                                           LinearDecompositionMode::SVD),
                         mode_name);

// An all-zero feature makes the normal matrix singular at its first pivot and puts a zero at the
// first diagonal entry of R. Both LAPACK routines report that position, hence the 1 in both
// messages. SVD gives the useless feature a weight of zero instead.
TEST(LinearRegression, ZeroFirstColumn) {
    const Vec X{0, 0, 0, 0, 1, 2, 3, 5};
    const Vec y{1, 2, 3, 4};
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  LinearRegression(LinearDecompositionMode::LU).fit(X, y, 4, 2);
              }),
              "Cholesky 分解に失敗しました (LAPACKE_dpotrf returned 1)");
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  LinearRegression(LinearDecompositionMode::QR).fit(X, y, 4, 2);
              }),
              "上三角系の解法に失敗しました (LAPACKE_dtrtrs returned 1)");
    LinearRegression svd(LinearDecompositionMode::SVD);
    svd.fit(X, y, 4, 2);
    EXPECT_NEAR(svd.get_weights()[0], 0.0, 1e-12);
}

TEST(LinearRegression, OneSample) {
    const double x = 3.0, yv = 2.0;
    LinearRegression svd(LinearDecompositionMode::SVD);
    svd.fit(Vec{x}, Vec{yv}, 1, 1);
    // One equation, 3w + b = 2, has many solutions; the one of minimum norm is (3, 1) * 2 / 10, so
    // w = 0.6 and b = 0.2.
    EXPECT_NEAR(svd.get_weights()[0], x * yv / (x * x + 1), 1e-12);
    EXPECT_NEAR(svd.get_bias(), yv / (x * x + 1), 1e-12);
    // The normal matrix is [[9, 3], [3, 1]]. Its first pivot is fine, but the second is 1 - 3*3/9
    // = 0, so dpotrf returns 2 and not 1.
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  LinearRegression(LinearDecompositionMode::LU).fit(Vec{x}, Vec{yv}, 1, 1);
              }),
              "Cholesky 分解に失敗しました (LAPACKE_dpotrf returned 2)");
    // Fewer rows than coefficients: reported with LAPACKE's code, no call made.
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  // The -6 names the sixth LAPACKE_dormqr argument, the reflector count k: 2
                  // coefficients exceed the single row.
                  LinearRegression(LinearDecompositionMode::QR).fit(Vec{x}, Vec{yv}, 1, 1);
              }),
              "Q^T * Y の計算に失敗しました (LAPACKE_dormqr returned -6)");
}

TEST(LinearRegression, SvdMinimumNormWhenUnderdetermined) {
    // Two samples, three features: the fit interpolates and has minimum norm.
    const Vec X{1, 0, 0, 1, 1, 1};
    // The samples are (1, 0, 1) and (0, 1, 1). With the bias column there are four unknowns, and
    // the minimum-norm solution is w = (-0.2, 0.8, 0.6), b = 0.6.
    const Vec y{1, 2};
    LinearRegression lr(LinearDecompositionMode::SVD);
    lr.fit(X, y, 2, 3);
    const Vec p = lr.predict(X, 2, 3);
    EXPECT_NEAR(p[0], 1.0, 1e-12);
    EXPECT_NEAR(p[1], 2.0, 1e-12);
}

TEST(LinearRegression, SizeChecks) {
    LinearRegression lr;
    const std::string bad_dims = "X の次元が不正です";
    const std::string mismatch = "入力サイズが次元と一致しません";
    const std::string features = "特徴量の次元が学習済みモデルと一致しません";
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lr.fit(Vec{}, Vec{}, 0, 1); }), bad_dims);
    // The sizes of X and y are wrong here as well, so the expected message shows that the
    // dimension check runs before the size check.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lr.fit(Vec{1, 2}, Vec{}, 2, 0); }), bad_dims);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lr.fit(Vec{1, 2, 3}, Vec{1, 2}, 2, 1); }),
              mismatch);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lr.fit(Vec{1, 2}, Vec{1}, 2, 1); }),
              mismatch);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lr.predict(Vec{1}, 1, 1); }), features);
    // None of the rejected calls above may leave a partial model behind.
    EXPECT_EQ(lr.get_weights().size(), 0u);
    EXPECT_EQ(lr.get_bias(), 0.0);

    // Two samples against three coefficients: the default mode has to accept an underdetermined
    // system. The calls below rely only on the model having two features.
    lr.fit(Vec{1, 2, 3, 4}, Vec{1, 2}, 2, 2);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lr.predict(Vec{1, 2, 3}, 1, 3); }),
              features);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lr.predict(Vec{1, 2}, 0, 2); }), bad_dims);
    // A buffer shorter than n*m is rejected instead of read past its end.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lr.predict(Vec{1, 2, 3}, 2, 2); }),
              mismatch);
}

TEST(LinearRegression, SizesBeyondBlasIntRejected) {
    // (m + 1)^2 >= 2^31 with a single sample: too large for 32-bit LAPACK sizes.
    const size_t m = 46341;
    // The input holds just 46341 doubles, whereas a square matrix of order m + 1 would need about
    // 17 GB, so the limit has to be checked before anything of that size is allocated.
    LinearRegression lr(LinearDecompositionMode::SVD);
    EXPECT_THROW(lr.fit(Vec(m, 1.0), Vec{1.0}, 1, m), std::invalid_argument);
    // The pointer is null, so the negative row count must be rejected before X is read.
    EXPECT_THROW(lr.augmentWithBias(nullptr, -1, 2), std::invalid_argument);
}

TEST(LinearRegression, UnsupportedModeAndFailedFitKeepModel) {
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  LinearRegression(static_cast<LinearDecompositionMode>(7))
                      .fit(Vec{1, 2}, Vec{1, 2}, 2, 1);
              }),
              "未対応の分解モード");

    LinearRegression lr(LinearDecompositionMode::LU);
    lr.fit(Vec{1, 2, 3}, Vec{3, 5, 7}, 3, 1);
    const Vec w = lr.get_weights();
    const double b = lr.get_bias();
    // With x all zero the Cholesky step fails at its first pivot, after the size checks have
    // passed. The exact comparisons below require that the model of y = 2x + 1 is replaced only by
    // a completed fit.
    EXPECT_THROW(lr.fit(Vec{0, 0, 0}, Vec{1, 2, 3}, 3, 1), std::runtime_error);
    EXPECT_EQ(lr.get_weights(), w);
    EXPECT_EQ(lr.get_bias(), b);
    EXPECT_NEAR(w[0], 2.0, 1e-10);
    EXPECT_NEAR(b, 1.0, 1e-10);
}

}  // namespace

}  // namespace linear_regression_tests
