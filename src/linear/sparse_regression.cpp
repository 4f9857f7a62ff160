#include "linear/sparse_regression.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "core/finite.hpp"
#include "linear/affine.hpp"
#include "linear/augment.hpp"
#include "linear/coordinate_descent.hpp"
#include "linear/minimum_norm.hpp"
#include "linear/sparse_solvers.hpp"

namespace kestrix {

namespace {

const char* const kBadDimensions = "Invalid dimensions for X";
const SizeMessages kMessages{kBadDimensions, "Input size does not match dimensions",
                             "Feature dimension does not match the trained model"};

// FISTA or ADMM on the (optionally augmented) matrix; weights enter as
// sqrt(w_i) on every row of the copy and of y.
std::vector<double> fit_proximal(int mode, const SparsePenalty& penalty,
                                 const SparseOptions& options, const double* X, const double* y,
                                 const double* sample_weight, size_t n, size_t m,
                                 SolverReport& report) {
    std::vector<double> A, target;
    if (sample_weight) {
        A = scaled_design(X, sample_weight, n, m, options.fit_intercept);
        target = scaled_target(y, sample_weight, n);
    } else {
        A = options.fit_intercept ? sparse_augment(X, static_cast<int>(n), static_cast<int>(m))
                                  : std::vector<double>(X, X + n * m);
        target.assign(y, y + n);
    }
    const size_t p = options.fit_intercept ? m + 1 : m;
    // Without an intercept column every coefficient is a weight, all penalised.
    const bool penalize_last = options.fit_intercept ? penalty.penalize_bias : true;
    return mode == 0 ? fitFista(A, target, n, p, penalty.lambda1, penalty.lambda2, penalize_last,
                                penalty.tol, penalty.max_iter, &report)
                     : fitAdmm(A, target, n, p, penalty.lambda1, penalty.lambda2, penalize_last,
                               penalty.tol, penalty.max_iter, penalty.rho, &report);
}

}  // namespace

void check_sparse_options(const SparseOptions& options, bool penalize_bias) {
    if (options.coordinate_descent && penalize_bias)
        throw std::invalid_argument(
            "penalize_bias cannot be combined with coordinate_descent: coordinate descent "
            "never penalises the intercept");
}

std::vector<double> sparse_augment(const double* X, int n, int m) {
    return augmented_copy(X, n, m, kBadDimensions);
}

void fit_sparse(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                const SparseOptions& options, const std::vector<double>& X,
                const std::vector<double>& y, size_t n, size_t m) {
    check_fit_sizes(X, y, n, m, kMessages);
    fit_sparse_weighted(out, mode, penalty, options, X.data(), y.data(), nullptr, n, m);
}

void fit_sparse_weighted(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                         const SparseOptions& options, const double* X, const double* y,
                         const double* sample_weight, size_t n, size_t m) {
    check_fit_counts(n, m, kMessages);
    // Checked before any copy of X is made.
    if (mode != 0 && mode != 1) throw std::runtime_error("Unsupported solver mode");

    SparseCoefficients next;
    if (options.coordinate_descent) {
        const CoordinateDescentProblem problem{X,  y,          sample_weight,
                                               n,  m,          penalty.lambda1,
                                               penalty.lambda2, options.fit_intercept,
                                               penalty.tol,    penalty.max_iter};
        CoordinateDescentResult result = fitCoordinateDescent(problem);
        next.weights = std::move(result.beta);
        next.bias = result.intercept;
        next.n_iter = result.n_iter;
        next.converged = result.converged;
        next.dual_gap = result.dual_gap;
    } else {
        SolverReport report;
        std::vector<double> w =
            fit_proximal(mode, penalty, options, X, y, sample_weight, n, m, report);
        next.weights.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(m));
        next.bias = options.fit_intercept ? w[m] : 0.0;
        next.n_iter = report.n_iter;
        next.converged = report.converged;
    }
    next.coefficients = next.weights;
    next.coefficients.push_back(next.bias);
    require_finite_result(next.coefficients, "coefficients");
    out = std::move(next);
}

std::vector<double> predict_sparse(const SparseCoefficients& model, const std::vector<double>& X,
                                   size_t n, size_t m) {
    check_predict_sizes(X, n, m, model.weights.size(), kMessages);
    const std::vector<double> A =
        sparse_augment(X.data(), static_cast<int>(n), static_cast<int>(m));
    return predict_augmented(A, n, model.weights, model.bias);
}

}  // namespace kestrix
