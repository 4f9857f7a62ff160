#pragma once
// Least squares that tolerates any rank: the weighted problem, centred when
// there is an intercept, solved by LAPACK's SVD-based dgelsd with a cut-off
// relative to the largest singular value. Collinear, duplicated or constant
// columns and fewer samples than features all get the minimum-norm solution.

#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"

namespace kestrix {

struct MinimumNormFit {
    std::vector<double> coef;  // m values
    double intercept = 0.0;    // 0 without centring
};

// weights: nullptr for all ones. Singular values at or below rcond times the
// largest count as zero; a negative rcond means machine precision times
// max(n, m), numpy's default. Throws
// std::invalid_argument for non-finite data and std::runtime_error when the
// SVD does not converge.
MinimumNormFit minimum_norm_least_squares(const double* X, const double* y, const double* weights,
                                          size_t n, size_t m, bool center, double rcond);
// The same from X read through a view (any layout, float64 or float32); the
// SVD factors one column-major float64 copy of it.
MinimumNormFit minimum_norm_least_squares(const MatrixView& X, const double* y,
                                          const double* weights, bool center, double rcond);

// The weighted design as an ordinary one: X's columns (and, with intercept, a
// column of ones) with row i scaled by sqrt(w_i); column-major, n rows.
std::vector<double> scaled_design(const double* X, const double* weights, size_t n, size_t m,
                                  bool intercept);
std::vector<double> scaled_design(const MatrixView& X, const double* weights, bool intercept);

// y_i scaled by sqrt(w_i).
std::vector<double> scaled_target(const double* y, const double* weights, size_t n);

}  // namespace kestrix
