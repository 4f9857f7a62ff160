#include "linear/linear_regression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>

#include "core/buffers.hpp"
#include "core/finite.hpp"
#include "linear/affine.hpp"
#include "linear/augment.hpp"
#include "linear/minimum_norm.hpp"
#include "linear/normal_equations.hpp"

namespace kestrix {

namespace {

const char* const kBadDimensions = "X の次元が不正です";
const char* const kUnsupportedMode = "未対応の分解モード";
// A Cholesky pivot whose square falls below this share of its column's scale
// means the column is a combination of the others to about 10 digits: the
// normal equations would lose every digit the answer has.
constexpr double kPivotTolerance = 1e-10;
const SizeMessages kMessages{kBadDimensions, "入力サイズが次元と一致しません",
                             "特徴量の次元が学習済みモデルと一致しません"};

[[noreturn]] void lapack_failure(const char* prefix, lapack_int code) {
    throw std::runtime_error(std::string(prefix) + std::to_string(code) + ")");
}

}  // namespace

LinearRegression::LinearRegression(LinearDecompositionMode mode, bool fit_intercept, double rcond)
    : mode(mode), fit_intercept(fit_intercept), rcond(rcond) {}

std::vector<double>& LinearRegression::augmentWithBias(const double* X, int n, int m) {
    if (n < 0 || m < 0) throw std::invalid_argument(kBadDimensions);
    const size_t rows = static_cast<size_t>(n);
    const size_t cols = static_cast<size_t>(m);
    reserve_untouched(augmented, rows * (cols + 1));
    augmented.resize(rows * (cols + 1));
    fill_augmented(X, rows, cols, augmented.data(), /*parallel=*/m > 9);
    return augmented;
}

void LinearRegression::fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                           size_t m) {
    check_fit_sizes(X, y, n, m, kMessages);

    const int ni = static_cast<int>(n);
    const int mi = static_cast<int>(m);
    // Without an intercept the solvers read X itself: no column of ones.
    const std::vector<double>& A = fit_intercept ? augmentWithBias(X.data(), ni, mi) : X;
    const int d = fit_intercept ? mi + 1 : mi;

    std::vector<double> x;
    switch (mode) {
        case LinearDecompositionMode::LU: x = solve_lu(A, y, ni, d); break;
        case LinearDecompositionMode::QR: x = solve_qr(advised_copy(A), y, ni, d); break;
        case LinearDecompositionMode::SVD: x = solve_svd(A, y, ni, d); break;
        default: throw std::runtime_error(kUnsupportedMode);
    }
    require_finite_result(x, "coefficients");
    // Assigned only now, so a failed solve keeps the previous model.
    weights.assign(x.begin(), x.begin() + mi);
    bias = fit_intercept ? x[static_cast<size_t>(mi)] : 0.0;
}

void LinearRegression::fit_weighted(const double* X, const double* y, const double* sample_weight,
                                    size_t n, size_t m) {
    check_fit_counts(n, m, kMessages);
    fit_in_place(MatrixView::column_major(X, n, m), y, sample_weight);
}

void LinearRegression::fit_in_place(const MatrixView& X, const double* y,
                                    const double* sample_weight) {
    const size_t n = X.rows(), m = X.cols();
    check_fit_counts(n, m, kMessages);
    std::vector<double> x;
    double intercept = 0.0;
    switch (mode) {
        case LinearDecompositionMode::LU:
            x = solve_normal_equations(normal_equations(X, y, sample_weight, fit_intercept),
                                       "fit_weighted", intercept);
            break;
        case LinearDecompositionMode::QR: {
            const int ni = static_cast<int>(n);
            const int d = static_cast<int>(fit_intercept ? m + 1 : m);
            x = solve_qr(scaled_design(X, sample_weight, fit_intercept),
                         scaled_target(y, sample_weight, n), ni, d, /*check_rank=*/true);
            if (fit_intercept) intercept = x[m];
            break;
        }
        case LinearDecompositionMode::SVD: {
            MinimumNormFit fit =
                minimum_norm_least_squares(X, y, sample_weight, fit_intercept, rcond);
            x = std::move(fit.coef);
            intercept = fit.intercept;
            break;
        }
        default: throw std::runtime_error(kUnsupportedMode);
    }
    store(std::move(x), m, intercept);
}

void LinearRegression::store(std::vector<double> coef, size_t m, double intercept) {
    coef.push_back(intercept);
    require_finite_result(coef, "coefficients");
    weights.assign(coef.begin(), coef.begin() + static_cast<long>(m));
    bias = intercept;
}

std::vector<double> LinearRegression::solve_normal_equations(NormalEquations ne,
                                                             const char* method,
                                                             double& intercept) const {
    const std::string where = std::string(method) + ": ";
    if (!finite_system(ne))
        throw std::invalid_argument(
            where + "the normal equations are not finite; X, y and sample_weight must hold "
            "finite values whose squares sum without overflow");
    if (factor(ne) != 0 || has_vanishing_pivot(ne, kPivotTolerance))
        throw std::runtime_error(
            where + "the normal equations are singular or too ill-conditioned for mode LU "
            "(collinear or constant features, or fewer samples than coefficients); use mode SVD");
    if (solve_factored(ne) != 0)
        throw std::runtime_error(where + "the Cholesky solve of the normal equations failed");
    intercept = centred_intercept(ne, ne.rhs);
    return std::move(ne.rhs);
}

std::vector<double> LinearRegression::solve_lu(const std::vector<double>& A,
                                               const std::vector<double>& y, int n,
                                               int d) const {
    std::vector<double> G(static_cast<size_t>(d) * d, 0.0);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, d, d, n, 1.0, A.data(), n, A.data(), n,
                0.0, G.data(), d);
    std::vector<double> r(static_cast<size_t>(d), 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, d, 1.0, A.data(), n, y.data(), 1, 0.0, r.data(),
                1);
    // An infinite entry (squares that overflowed) passes LAPACKE's NaN check
    // and factors into a silently wrong solution.
    if (any_infinite(G) || any_infinite(r))
        throw std::domain_error(
            "fit: the normal equations are not finite: the data's values are too large for "
            "double-precision arithmetic; scale the features (and the target) down");
    lapack_int c = LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', d, G.data(), d);
    if (c != 0) lapack_failure("Cholesky 分解に失敗しました (LAPACKE_dpotrf returned ", c);
    c = LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', d, 1, G.data(), d, r.data(), d);
    if (c != 0) lapack_failure("線形方程式の解法に失敗しました (LAPACKE_dpotrs returned ", c);
    return r;
}

std::vector<double> LinearRegression::solve_qr(std::vector<double> Q, const std::vector<double>& y,
                                               int n, int d, bool check_rank) const {
    const char* const rank_deficient =
        "fit_weighted: the design is rank deficient for mode QR (collinear or constant "
        "features, or fewer samples than coefficients); use mode SVD";
    if (check_rank && n < d) throw std::runtime_error(rank_deficient);
    // Column norms before factoring, to judge R's diagonal against (below).
    std::vector<double> column_norm(static_cast<size_t>(d), 0.0);
    for (int j = 0; j < d; ++j) {
        const double* column = Q.data() + static_cast<size_t>(j) * n;
        // Scaled by the largest entry, so huge values do not overflow.
        double scale = 0.0, sum = 0.0;
        for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(column[i]));
        if (scale > 0.0)
            for (int i = 0; i < n; ++i) sum += (column[i] / scale) * (column[i] / scale);
        column_norm[j] = scale * std::sqrt(sum);
    }
    std::vector<double> tau(static_cast<size_t>(d), 0.0);
    lapack_int c = LAPACKE_dgeqrf(LAPACK_COL_MAJOR, n, d, Q.data(), n, tau.data());
    if (c != 0) lapack_failure("QR 分解に失敗しました (LAPACKE_dgeqrf returned ", c);
    // In floating point a column that depends on the earlier ones leaves its
    // diagonal entry of R at rounding level rather than exactly zero, and the
    // triangular solve would turn it into a coefficient of 1e14 or so. The
    // test is relative to the column's own norm, so features in very
    // different units are not affected. The first such column, or -1.
    const double rounding = std::max(n, d) * std::numeric_limits<double>::epsilon();
    int dependent = -1;
    for (int j = 0; j < std::min(n, d) && dependent < 0; ++j)
        if (!(std::fabs(Q[j + static_cast<size_t>(j) * n]) > rounding * column_norm[j]))
            dependent = j;
    if (check_rank && dependent >= 0) throw std::runtime_error(rank_deficient);

    const char* const ormqr_failed = "Q^T * Y の計算に失敗しました (LAPACKE_dormqr returned ";
    // With fewer rows than reflectors LAPACK rejects its fifth argument (K > M),
    // which LAPACKE reports as -6. Its error handler would print (or stop the
    // process), so report that code without making the call.
    if (n < d) lapack_failure(ormqr_failed, -6);
    std::vector<double> z(y.begin(), y.begin() + n);
    c = LAPACKE_dormqr(LAPACK_COL_MAJOR, 'L', 'T', n, 1, d, Q.data(), n, tau.data(), z.data(), n);
    if (c != 0) lapack_failure(ormqr_failed, c);

    const size_t ds = static_cast<size_t>(d);
    const size_t ns = static_cast<size_t>(n);
    std::vector<double> R(ds * ds, 0.0);
    for (size_t j = 0; j < ds; ++j)
        for (size_t i = 0; i <= j; ++i) R[i + j * ds] = Q[i + j * ns];
    // Reported as the zero pivot it is, as an exact zero would be.
    if (dependent >= 0)
        lapack_failure("上三角系の解法に失敗しました (LAPACKE_dtrtrs returned ", dependent + 1);
    c = LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', d, 1, R.data(), d, z.data(), d);
    if (c != 0) lapack_failure("上三角系の解法に失敗しました (LAPACKE_dtrtrs returned ", c);
    z.resize(ds);
    return z;
}

std::vector<double> LinearRegression::solve_svd(const std::vector<double>& A,
                                                const std::vector<double>& y, int n,
                                                int d) const {
    const char* const svd_failed = "SVD に失敗しました (LAPACKE_dgesvd returned ";
    // LAPACKE rejects a NaN in A as its fifth argument, but lets infinities
    // through, on which dgesvd never converges (or returns NaN singular values
    // that read as a zero model). Every non-finite entry is refused alike.
    if (!all_finite(A))
        lapack_failure(svd_failed, -5);
    const size_t ds = static_cast<size_t>(d);
    const size_t ns = static_cast<size_t>(n);
    std::vector<double> B = advised_copy(A);
    std::vector<double> s(ds, 0.0), U, Vt(ds * ds, 0.0);
    reserve_untouched(U, ns * ds);
    U.resize(ns * ds, 0.0);
    // dgesvd needs min(n, d) - 1 <= m entries of scratch here.
    std::vector<double> work(ds - 1, 0.0);
    lapack_int c = LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'S', 'S', n, d, B.data(), n, s.data(),
                                  U.data(), n, Vt.data(), d, work.data());
    if (c != 0) lapack_failure(svd_failed, c);

    std::vector<double> t(ds, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, d, 1.0, U.data(), n, y.data(), 1, 0.0, t.data(),
                1);
    // Absolute cut-off: singular values at or below 1e-12 are treated as zero.
    for (size_t i = 0; i < ds; ++i) t[i] = s[i] > 1e-12 ? t[i] / s[i] : 0.0;

    std::vector<double> x(ds, 0.0);
    for (size_t i = 0; i < ds; ++i) {
        double sum = 0.0;
        for (size_t c2 = 0; c2 < ds; ++c2) sum += Vt[c2 + i * ds] * t[c2];
        x[i] = sum;
    }
    return x;
}

std::vector<double> LinearRegression::predict(const std::vector<double>& X, size_t n, size_t m) {
    check_predict_sizes(X, n, m, weights.size(), kMessages);
    const std::vector<double>& A =
        augmentWithBias(X.data(), static_cast<int>(n), static_cast<int>(m));
    return predict_augmented(A, n, weights, bias);
}

}  // namespace kestrix
