/*
 * Fits least squares with an L1 penalty by handing stored settings to the shared sparse solvers.
 * The constructor validates the settings once, so the fit methods don't check them again here. The
 * four fit methods differ in how the data arrive: vectors, raw pointers with weights, a matrix
 * view, or moments. They all pass the same fitted member, which predict and the getters then read.
 */
#include "linear/lasso_regression.hpp"

#include <stdexcept>

namespace kestrix {

LassoRegression::LassoRegression(double lambda, int max_iter, double tol, LassoSolverMode mode,
                                 double admm_rho, bool penalize_bias, bool coordinate_descent,
                                 bool fit_intercept)
    : lambda(lambda),
      max_iter(max_iter),
      tol(tol),
      mode(mode),
      admm_rho(admm_rho),
      penalize_bias(penalize_bias),
      options{coordinate_descent, fit_intercept} {
    // NaN passes these comparisons, as documented.
    if (lambda < 0) throw std::invalid_argument("lambda must be >= 0");
    if (max_iter <= 0) throw std::invalid_argument("max_iter must be > 0");
    if (tol <= 0) throw std::invalid_argument("tol must be > 0");
    // Runs last, so a bad lambda, max_iter or tol is reported before a clash such as
    // coordinate_descent with penalize_bias.
    check_sparse_options(options, penalize_bias);
}

void LassoRegression::fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                          size_t m) {
    // The 0.0 is the L2 strength, which leaves a pure L1 penalty; the other fit methods build the
    // same value.
    const SparsePenalty penalty{lambda, 0.0, max_iter, tol, admm_rho, penalize_bias};
    fit_sparse(fitted, static_cast<int>(mode), penalty, options, X, y, n, m);
}

void LassoRegression::fit_weighted(const double* X, const double* y, const double* sample_weight,
                       size_t n, size_t m) {
    const SparsePenalty penalty{lambda, 0.0, max_iter, tol, admm_rho, penalize_bias};
    fit_sparse_weighted(fitted, static_cast<int>(mode), penalty, options, X, y, sample_weight, n,
                        m);
}

void LassoRegression::fit_in_place(const MatrixView& X, const double* y,
                                    const double* sample_weight) {
    const SparsePenalty penalty{lambda, 0.0, max_iter, tol, admm_rho, penalize_bias};
    fit_sparse_in_place(fitted, static_cast<int>(mode), penalty, options, X, y, sample_weight);
}

void LassoRegression::fit_moments(const Moments& moments) {
    const SparsePenalty penalty{lambda, 0.0, max_iter, tol, admm_rho, penalize_bias};
    // No y is passed because the moments of [X y] already include the target.
    fit_sparse_moments(fitted, static_cast<int>(mode), penalty, options, moments);
}

std::vector<double> LassoRegression::predict(const std::vector<double>& X, size_t n, size_t m) {
    return predict_sparse(fitted, X, n, m);
}

}  // namespace kestrix
