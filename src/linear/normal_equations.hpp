#pragma once
// Weighted normal equations read straight from X, without an
// augmented copy, block of rows by block of rows while the block is in cache,
// row ranges in parallel. Unweighted rows are read in place: dsyrk (one
// triangle) for the Gram matrix and one two-column dgemm for the column sums
// and X'y. Weighted rows are scaled by sqrt(w) into a block buffer beside
// sqrt(w) and y, and one dsyrk over it gives all of these at once.
//
// With an intercept the system is centred: G = sum w (x - mean)(x - mean)',
// r = sum w (x - mean)(y - mean_y), and the intercept is mean_y - mean'coef.
// Centring is the sound choice for data far from the origin: X'X of raw
// values with mean mu and spread sigma holds the spread only in its last
// digits (about (mu/sigma)^2 of relative precision is lost), and a bordered
// system with the column sums carries that loss into its Schur complement.
// So the products are taken of rows shifted by a point near the data (the
// mean of the first rows for weighted data). Unweighted rows are multiplied
// unshifted only when every column's mean is within a few spreads of zero;
// otherwise the sums are taken again about the column means.

#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"
#include "core/moments.hpp"

namespace kestrix {

struct NormalEquations {
    size_t m = 0;
    std::vector<double> gram;    // m x m, column-major; the lower triangle is set
    std::vector<double> rhs;     // m values
    std::vector<double> x_mean;  // weighted column means (zeros when not centred)
    double y_mean = 0.0;         // weighted target mean (0 when not centred)
    double weight_sum = 0.0;     // sum of the weights (n when unweighted)
    // Per column, the weighted sum of squares about the shift the products
    // were taken at: the scale a vanishing Cholesky pivot is measured against.
    std::vector<double> scale;
};

// weights: nullptr for all ones, else n non-negative values. With center the
// system is centred as above; without it, G = X'WX and r = X'Wy.
NormalEquations normal_equations(const double* X, const double* y, const double* weights,
                                 size_t n, size_t m, bool center);

// The same from X read through a view, in either layout, float64 or float32:
// row-major blocks go to the BLAS with flipped transpose flags, and float32
// blocks are multiplied in float32 (ssyrk, sgemm) and added into the float64
// sums, so no block sums more than a few thousand rows in float32. Shifted
// or weighted rows are packed block by block in X's own layout and type.
NormalEquations normal_equations(const MatrixView& X, const double* y, const double* weights,
                                 bool center);

// The same system from moments of the columns [X y] (m + 1 of them) merged
// elsewhere: centred about their means with center, else the raw sums X'X
// and X'y rebuilt from them. Throws std::invalid_argument without a feature
// column or a row.
NormalEquations normal_equations_from_moments(const Moments& moments, bool center);

// True when every entry of the lower triangle and of the right-hand side is finite.
bool finite_system(const NormalEquations& ne);

// Cholesky factorisation of the lower triangle of ne.gram in place; returns
// LAPACK's code. Afterwards, solve_factored overwrites ne.rhs with the solution.
int factor(NormalEquations& ne);
int solve_factored(NormalEquations& ne);

// After factor: true when some pivot L_ii^2 fell below relative_tol times
// the column's scale, i.e. the column is (nearly) a combination of the
// earlier ones, or constant when centred.
bool has_vanishing_pivot(const NormalEquations& ne, double relative_tol);

// mean_y - mean' coef: the intercept of a centred system (0 when not centred).
double centred_intercept(const NormalEquations& ne, const std::vector<double>& coef);

}  // namespace kestrix
