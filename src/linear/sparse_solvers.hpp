#pragma once
// Solvers for least squares with L1 and L2 penalties on a bias-augmented
// matrix A (n x p, column-major, lda = n, last column all ones). Both minimise
//
//   F(w) = 1/2 ||A w - y||^2 + lambda2/2 ||w||^2 + lambda1 * sum_{j in P} |w_j|
//
// where P covers every coefficient when penalize_bias is true and all but the
// last (the intercept) otherwise. The L2 term always covers the intercept.
//
// Sizes that do not match A and y, or that do not fit the int of BLAS/LAPACK,
// throw std::invalid_argument; LAPACK failures throw std::runtime_error.

#include <cstddef>
#include <vector>

namespace kestrix {

// How a solver run ended: the iterations it ran, and whether its stopping
// test was met before max_iter ran out (a NaN stop is not convergence).
struct SolverReport {
    int n_iter = 0;
    bool converged = false;
};

// Soft thresholding of every entry of v by t (NaN entries give 0.0). With
// penalize_bias false the last entry is copied unchanged.
std::vector<double> softThreshold(const std::vector<double>& v, double t, bool penalize_bias);

// Largest eigenvalue of A^T A + lambda2 I: the Lipschitz constant of the
// smooth part's gradient.
double computeLipschitzConstant(const std::vector<double>& A, size_t n, size_t p,
                                double lambda2);

// Accelerated proximal gradient with the fixed step 1 / L. Stops when an
// iteration moves w by less than tol (or by NaN), else after max_iter
// iterations.
std::vector<double> fitFista(const std::vector<double>& A, const std::vector<double>& y,
                             size_t n, size_t p, double lambda1, double lambda2,
                             bool penalize_bias, double tol, int max_iter,
                             SolverReport* report = nullptr);

// Scaled ADMM with a fixed rho and a cached Cholesky factor of
// A^T A + (lambda2 + rho) I. Stops when both the primal residual ||x - z|| and
// the dual residual |rho| ||z - z_previous|| are below tol (or either is NaN),
// else after max_iter iterations. Returns the thresholded iterate z, so
// coefficients driven to zero are exactly 0.0.
std::vector<double> fitAdmm(const std::vector<double>& A, const std::vector<double>& y, size_t n,
                            size_t p, double lambda1, double lambda2, bool penalize_bias,
                            double tol, int max_iter, double rho,
                            SolverReport* report = nullptr);

// The same two solvers from the normal equations K = A^T A (p x p,
// column-major) and c = A^T y instead of A and y: the same iterations, with
// K v - c for A^T (A v - y), for data reduced to these sums chunk by chunk.
std::vector<double> fitFistaGram(const std::vector<double>& K, const std::vector<double>& c,
                                 size_t p, double lambda1, double lambda2, bool penalize_bias,
                                 double tol, int max_iter, SolverReport* report = nullptr);
std::vector<double> fitAdmmGram(const std::vector<double>& K, const std::vector<double>& c,
                                size_t p, double lambda1, double lambda2, bool penalize_bias,
                                double tol, int max_iter, double rho,
                                SolverReport* report = nullptr);

}  // namespace kestrix
