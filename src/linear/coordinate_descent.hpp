#pragma once
// Cyclic coordinate descent for the elastic net with an unpenalised intercept:
//
//   min over (beta, b)  1/2 sum_i w_i (y_i - x_i^T beta - b)^2
//                       + lambda1 ||beta||_1 + lambda2/2 ||beta||^2
//
// The intercept is eliminated by (weighted) centring: beta is fitted on the
// centred problem and b = mean(y) - mean(X)^T beta afterwards. X is read in
// place (a MatrixView; the pointer form is column-major, n x m, lda = n) and
// never copied whole: the centring is
// folded into the updates (residual form) or into a blocked Gram product.
//
// Stopping follows the duality-gap rule: after a sweep whose largest
// coefficient change is at most tol times the largest coefficient (or when
// every coefficient is 0) the duality gap is computed, and the fit stops once
// it is at most tol * sum_i w_i (y_i - mean(y))^2 (at most: a constant y has
// a zero gap and a zero bound). Sweeps cycle over a working set (nonzero
// coefficients and violators of the optimality condition), extended at each
// gap test and sped up by Anderson extrapolation; gap safe screening drops
// coordinates that are provably 0 at the optimum. An iteration is one such
// round of sweeps ending in a gap test.

#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"
#include "linear/normal_equations.hpp"

namespace kestrix {

struct CoordinateDescentProblem {
    const double* X;
    const double* y;
    const double* sample_weight;  // nullptr: every weight 1
    size_t n;
    size_t m;
    double lambda1;
    double lambda2;
    bool fit_intercept;
    double tol;
    int max_iter;
};

struct CoordinateDescentResult {
    std::vector<double> beta;
    double intercept = 0.0;
    int n_iter = 0;          // gap tests after sweeps; 0 when beta = 0 already met the gap
    bool converged = false;  // the gap met tol before max_iter ran out
    double dual_gap = 0.0;   // the last gap computed, on the objective above
};

// Two forms of the same updates. The residual form keeps r = y - X beta and
// costs O(n) per coordinate update plus O(n m) per gap test; the Gram
// (covariance) form pays for G = X^T W X once (dsyrk, about n m^2 / 2
// multiply-adds) and then costs O(m) per update. The fit starts in the
// residual form, which with working sets usually needs only a few passes over
// X; when n >= 2 m and its updates have cost about a quarter of the Gram
// product (ill-conditioned problems that need many sweeps), it goes on from
// the current coefficients in the Gram form.
bool coordinate_descent_may_use_gram(size_t n, size_t m);

// Throws std::invalid_argument for a negative or NaN penalty.
CoordinateDescentResult fitCoordinateDescent(const CoordinateDescentProblem& problem);

// The same fit reading X through a view (problem.X is not read; n and m are
// X's): either layout, float64 or float32, never copied whole. float32
// values are widened to float64 as they are read.
CoordinateDescentResult fitCoordinateDescent(const CoordinateDescentProblem& problem,
                                             const MatrixView& X);

// The same fit in the Gram form only, from normal equations built elsewhere
// (normal_equations.hpp; centred when problem.fit_intercept) and
// y_norm2 = sum_i w_i (y_i - mean(y))^2 (sum_i w_i y_i^2 without an
// intercept): for data reduced to moments chunk by chunk. problem's X, y and
// sample_weight are not read.
CoordinateDescentResult fitCoordinateDescentGram(const CoordinateDescentProblem& problem,
                                                 NormalEquations ne, double y_norm2);

}  // namespace kestrix
