#include "linear/ridge_regression.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <cblas.h>
#include <lapacke.h>

#include "core/finite.hpp"
#include "linear/affine.hpp"
#include "linear/augment.hpp"
#include "linear/normal_equations.hpp"

namespace kestrix {

namespace {

const char* const kRidgeBadDimensions = "Invalid dimensions for X";
const SizeMessages kRidgeMessages{kRidgeBadDimensions, "Input size does not match dimensions",
                                  "Feature dimension does not match the trained model"};
const char* const kCholeskyFailed = "Cholesky factorization failed in ridge regression";
const char* const kSolveFailed = "Solving linear system failed in ridge regression";

}  // namespace

RidgeRegression::RidgeRegression(double lambda, bool penalize_bias, bool fit_intercept)
    : lambda(lambda), penalize_bias(penalize_bias), fit_intercept(fit_intercept) {
    if (lambda <= 0) throw std::invalid_argument("lambda must be > 0");
}

std::vector<double> RidgeRegression::augmentWithBias(const double* X, int n, int m) const {
    return augmented_copy(X, n, m, kRidgeBadDimensions);
}

void RidgeRegression::fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                          size_t m) {
    check_fit_sizes(X, y, n, m, kRidgeMessages);

    const int ni = static_cast<int>(n);
    const int mi = static_cast<int>(m);
    // Without an intercept the products read X itself: no column of ones.
    const int d = fit_intercept ? mi + 1 : mi;
    const size_t ds = static_cast<size_t>(d);
    std::vector<double> augmented;
    if (fit_intercept) augmented = augmentWithBias(X.data(), ni, mi);
    const std::vector<double>& A = fit_intercept ? augmented : X;

    std::vector<double> G(ds * ds, 0.0);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, d, d, ni, 1.0, A.data(), ni, A.data(),
                ni, 0.0, G.data(), d);
    std::vector<double> r(ds, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, ni, d, 1.0, A.data(), ni, y.data(), 1, 0.0, r.data(),
                1);
    const size_t penalised = penalize_bias || !fit_intercept ? ds : ds - 1;
    for (size_t k = 0; k < penalised; ++k) G[k * (ds + 1)] += lambda;

    // LAPACKE's NaN check turns NaN (from the data or a NaN lambda) into a
    // return code without printing, but infinities pass it and come out as
    // a wrong or NaN solution; both count as failures here.
    if (!all_finite(G) || LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', d, G.data(), d) != 0)
        throw std::runtime_error(kCholeskyFailed);
    if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', d, 1, G.data(), d, r.data(), d) != 0 ||
        !all_finite(r))
        throw std::runtime_error(kSolveFailed);

    // Assigned only now, so a failed solve keeps the previous model.
    weights.assign(r.begin(), r.begin() + mi);
    bias = fit_intercept ? r[m] : 0.0;
}

void RidgeRegression::fit_weighted(const double* X, const double* y, const double* sample_weight,
                                   size_t n, size_t m) {
    check_fit_counts(n, m, kRidgeMessages);
    fit_in_place(MatrixView::column_major(X, n, m), y, sample_weight);
}

void RidgeRegression::fit_in_place(const MatrixView& X, const double* y,
                                   const double* sample_weight) {
    check_fit_counts(X.rows(), X.cols(), kRidgeMessages);
    solve_penalised(normal_equations(X, y, sample_weight, fit_intercept));
}

void RidgeRegression::fit_moments(const Moments& moments) {
    solve_penalised(normal_equations_from_moments(moments, fit_intercept));
}

void RidgeRegression::solve_penalised(NormalEquations ne) {
    const size_t m = ne.m;
    for (size_t k = 0; k < m; ++k) ne.gram[k * (m + 1)] += lambda;
    // A penalised intercept b: for given coefficients the best b is
    // W e / (W + lambda) with e = mean_y - mean' coef, which leaves the centred
    // objective plus kappa e^2, kappa = W lambda / (W + lambda).
    const bool shrink_bias = fit_intercept && penalize_bias;
    const double W = ne.weight_sum;
    const double kappa = shrink_bias ? W * lambda / (W + lambda) : 0.0;
    if (shrink_bias) {
        for (size_t k = 0; k < m; ++k) {
            for (size_t j = k; j < m; ++j)
                ne.gram[j + k * m] += kappa * ne.x_mean[j] * ne.x_mean[k];
            ne.rhs[k] += kappa * ne.y_mean * ne.x_mean[k];
        }
    }
    if (!finite_system(ne) || factor(ne) != 0) throw std::runtime_error(kCholeskyFailed);
    if (solve_factored(ne) != 0 || !all_finite(ne.rhs)) throw std::runtime_error(kSolveFailed);

    const double intercept = centred_intercept(ne, ne.rhs);
    weights = std::move(ne.rhs);
    bias = shrink_bias ? W * intercept / (W + lambda) : intercept;
}

std::vector<double> RidgeRegression::predict(const std::vector<double>& X, size_t n, size_t m) {
    check_predict_sizes(X, n, m, weights.size(), kRidgeMessages);
    const std::vector<double> A =
        augmentWithBias(X.data(), static_cast<int>(n), static_cast<int>(m));
    return predict_augmented(A, n, weights, bias);
}

}  // namespace kestrix
