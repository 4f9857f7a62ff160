#pragma once
// Sequential minimal optimisation for the C-SVC dual
//     min_a  1/2 aᵀ Q a - sum(a)   subject to  0 <= a_i <= C_i,  yᵀ a = 0,
// with Q_ij = y_i y_j K(x_i, x_j), solved to a maximal KKT violation of at most
// tol: working pairs by second-order selection (Fan, Chen and Lin 2005), the
// gradient kept up to date, and optional shrinking of samples that are stuck
// at a bound, with the gradient rebuilt and optimality checked again over all
// samples before the solver stops.

#include <cstddef>
#include <vector>

#include "svm/kernel_cache.hpp"

namespace kestrix {

struct SmoSettings {
    double tol = 1e-3;
    bool shrinking = true;
    long long max_iter = -1;  // < 0: no limit
};

struct SmoSolution {
    std::vector<double> alpha;     // in the original sample order
    std::vector<double> gradient;  // (Q a)_i - 1, same order
    double rho = 0.0;              // decision = sum_l a_l y_l K(x_l, x) - rho
    long long n_iter = 0;
    bool converged = false;
};

// y: +1 or -1 per sample; upper: C_i > 0 per sample. Q is reordered while it
// runs (shrinking); the solution is in the order Q had on entry.
SmoSolution solve_smo(KernelMatrix& Q, const std::vector<double>& y,
                      const std::vector<double>& upper, const SmoSettings& settings);

}  // namespace kestrix
