/*
 * Fits linear models with L1 and L2 penalties, either from the rows or from merged moments, and
 * predicts with them. The row entry points narrow down to fit_sparse_in_place, which picks
 * coordinate descent or, by mode, FISTA (0) or ADMM (1); fit_sparse_moments makes the same choice
 * among solvers that take Gram matrices. Each solver's result is converted to SparseCoefficients
 * and passes through store, the one place where the caller's model is replaced. Nothing is held
 * between calls except that model, which predict_sparse reads.
 */
#include "linear/sparse_regression.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "core/finite.hpp"
#include "linear/affine.hpp"
#include "linear/augment.hpp"
#include "linear/coordinate_descent.hpp"
#include "linear/minimum_norm.hpp"
#include "linear/normal_equations.hpp"
#include "linear/sparse_solvers.hpp"

namespace kestrix {

namespace {

const char* const kSparseBadDimensions = "Invalid dimensions for X";
const SizeMessages kSparseMessages{kSparseBadDimensions, "Input size does not match dimensions",
                                   "Feature dimension does not match the trained model"};

// FISTA or ADMM on the (optionally augmented) matrix; weights enter as
// sqrt(w_i) on every row of the copy and of y.
std::vector<double> fit_proximal(int mode, const SparsePenalty& penalty,
                                 const SparseOptions& options, const MatrixView& X,
                                 const double* y, const double* sample_weight,
                                 SolverReport& report) {
    // The proximal solvers read A column by column many times over: they get
    // one column-major float64 copy whatever X's layout.
    const size_t n = X.rows(), m = X.cols();
    const std::vector<double> A = scaled_design(X, sample_weight, options.fit_intercept);
    // The target gets the same factor as the design rows: a weight of 4 doubles both sides, so the
    // squared residual counts 4 times and the solvers need no notion of weights.
    const std::vector<double> target = scaled_target(y, sample_weight, n);
    const size_t p = options.fit_intercept ? m + 1 : m;
    // Without an intercept column every coefficient is a weight, all penalised.
    const bool penalize_last = options.fit_intercept ? penalty.penalize_bias : true;
    return mode == 0 ? fitFista(A, target, n, p, penalty.lambda1, penalty.lambda2, penalize_last,
                                penalty.tol, penalty.max_iter, &report)
                     : fitAdmm(A, target, n, p, penalty.lambda1, penalty.lambda2, penalize_last,
                               penalty.tol, penalty.max_iter, penalty.rho, &report);
}

SparseCoefficients from_coordinate_descent(CoordinateDescentResult result) {
    SparseCoefficients next;
    next.weights = std::move(result.beta);
    next.bias = result.intercept;
    next.n_iter = result.n_iter;
    next.converged = result.converged;
    // Only coordinate descent supplies a duality gap; from_proximal leaves the field at its
    // initial value.
    next.dual_gap = result.dual_gap;
    return next;
}

// w: the m weights, then the intercept with fit_intercept.
SparseCoefficients from_proximal(const std::vector<double>& w, size_t m, bool fit_intercept,
                                 const SolverReport& report) {
    SparseCoefficients next;
    next.weights.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(m));
    // w has an entry m only when a column of ones was fitted; without it w ends at m - 1 and must
    // not be read there.
    next.bias = fit_intercept ? w[m] : 0.0;
    next.n_iter = report.n_iter;
    next.converged = report.converged;
    return next;
}

// Replaces out by next once its coefficients are known to be finite, so a
// failed fit keeps the previous model.
void store(SparseCoefficients& out, SparseCoefficients next) {
    // coefficients is the weights followed by the bias, so one check covers both; for m = 2 it
    // holds 3 values, the bias included even when no intercept was fitted. The move into out has
    // to stay after the check.
    next.coefficients = next.weights;
    next.coefficients.push_back(next.bias);
    require_finite_result(next.coefficients, "coefficients");
    out = std::move(next);
}

}  // namespace

void check_sparse_options(const SparseOptions& options, bool penalize_bias) {
    // The coordinate descent branches below do not read penalize_bias, and the fits do not call
    // this check themselves, so a caller must run it for the combination to be reported instead of
    // ignored.
    if (options.coordinate_descent && penalize_bias)
        throw std::invalid_argument(
            "penalize_bias cannot be combined with coordinate_descent: coordinate descent "
            "never penalises the intercept");
}

std::vector<double> sparse_augment(const double* X, int n, int m) {
    return augmented_copy(X, n, m, kSparseBadDimensions);
}

void fit_sparse(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                const SparseOptions& options, const std::vector<double>& X,
                const std::vector<double>& y, size_t n, size_t m) {
    // The vector lengths are known only here. Past this point bare pointers are handed on, so
    // callers of the other row entry points must themselves ensure that y, and sample_weight when
    // not null, hold n values.
    check_fit_sizes(X, y, n, m, kSparseMessages);
    fit_sparse_weighted(out, mode, penalty, options, X.data(), y.data(), nullptr, n, m);
}

void fit_sparse_weighted(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                         const SparseOptions& options, const double* X, const double* y,
                         const double* sample_weight, size_t n, size_t m) {
    check_fit_counts(n, m, kSparseMessages);
    fit_sparse_in_place(out, mode, penalty, options, MatrixView::column_major(X, n, m), y,
                        sample_weight);
}

void fit_sparse_in_place(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                         const SparseOptions& options, const MatrixView& X, const double* y,
                         const double* sample_weight) {
    const size_t n = X.rows(), m = X.cols();
    check_fit_counts(n, m, kSparseMessages);
    // Checked before any copy of X is made.
    if (mode != 0 && mode != 1) throw std::runtime_error("Unsupported solver mode");

    // The fields are filled by position, so the order matters: swapping lambda1 and lambda2 would
    // still compile. The leading pointer is null because X travels beside the problem as a view.
    const CoordinateDescentProblem problem{nullptr, y,          sample_weight,
                                           n,       m,          penalty.lambda1,
                                           penalty.lambda2, options.fit_intercept,
                                           penalty.tol,    penalty.max_iter};
    // Coordinate descent ignores mode, yet mode has already been required to be 0 or 1 above, so
    // callers must pass a valid one here too.
    if (options.coordinate_descent) {
        store(out, from_coordinate_descent(fitCoordinateDescent(problem, X)));
        return;
    }
    SolverReport report;
    std::vector<double> w = fit_proximal(mode, penalty, options, X, y, sample_weight, report);
    store(out, from_proximal(w, m, options.fit_intercept, report));
}

void fit_sparse_moments(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                        const SparseOptions& options, const Moments& moments) {
    if (mode != 0 && mode != 1) throw std::runtime_error("Unsupported solver mode");
    // Centred for coordinate descent with an intercept, as its Gram form is;
    // the proximal solvers take the raw products of the augmented matrix.
    const bool centred = options.coordinate_descent && options.fit_intercept;
    NormalEquations ne = normal_equations_from_moments(moments, centred);
    const size_t m = ne.m;
    // The moments cover the columns [X y], so index m is the target.
    const double W = moments.count, y_mean = moments.mean[m];
    // cross is (m + 1) x (m + 1) and centred about the means; its last diagonal entry is the
    // target's sum of squares about its mean. For m = 2 that is index 2 + 2 * 3 = 8, the last of
    // 9.
    const double y_centred = moments.cross[m + m * (m + 1)];
    if (options.coordinate_descent) {
        // The three null pointers stand where the row-based fit passes data; here the solver works
        // from the Gram system and y_norm2 instead.
        const CoordinateDescentProblem problem{nullptr, nullptr,       nullptr,
                                               static_cast<size_t>(W), m,
                                               penalty.lambda1,        penalty.lambda2,
                                               options.fit_intercept,  penalty.tol,
                                               penalty.max_iter};
        // The target's sum of squares must be taken about the same point as ne. For y = 1, 3 the
        // centred sum is 2; the raw one adds 2 * 2 * 2 = 8 and gives 10 = 1 + 9.
        const double y_norm2 = centred ? y_centred : y_centred + W * y_mean * y_mean;
        store(out, from_coordinate_descent(fitCoordinateDescentGram(problem, std::move(ne), y_norm2)));
        return;
    }
    // K = A^T A and c = A^T y for A = [X 1] (X alone without an intercept).
    const size_t p = options.fit_intercept ? m + 1 : m;
    std::vector<double> K(p * p), c(p);
    for (size_t j = 0; j < m; ++j) {
        // ne.gram has only its lower triangle set, so an upper entry is read from its mirror: with
        // m = 2, K(0, 1) comes from gram[1]. The strides differ too, m for gram and p for K.
        for (size_t i = 0; i < m; ++i) K[i + j * p] = ne.gram[std::max(i, j) + std::min(i, j) * m];
        c[j] = ne.rhs[j];
    }
    if (options.fit_intercept) {
        // Products with the column of ones are plain column sums, recovered as count times mean:
        // values 1 and 3 give 2 * 2 = 4. Both triangles are written, keeping K fully symmetric.
        for (size_t j = 0; j < m; ++j) K[m + j * p] = K[j + m * p] = W * moments.mean[j];
        // The ones column times itself is the number of rows.
        K[m + m * p] = W;
        c[m] = W * y_mean;
    }
    const bool penalize_last = options.fit_intercept ? penalty.penalize_bias : true;
    SolverReport report;
    const std::vector<double> w =
        mode == 0 ? fitFistaGram(K, c, p, penalty.lambda1, penalty.lambda2, penalize_last,
                                 penalty.tol, penalty.max_iter, &report)
                  : fitAdmmGram(K, c, p, penalty.lambda1, penalty.lambda2, penalize_last,
                                penalty.tol, penalty.max_iter, penalty.rho, &report);
    store(out, from_proximal(w, m, options.fit_intercept, report));
}

std::vector<double> predict_sparse(const SparseCoefficients& model, const std::vector<double>& X,
                                   size_t n, size_t m) {
    // The trained width is taken from the stored weights, so a model that was never fitted counts
    // as having 0 features.
    check_predict_sizes(X, n, m, model.weights.size(), kSparseMessages);
    const std::vector<double> A =
        sparse_augment(X.data(), static_cast<int>(n), static_cast<int>(m));
    // The column of ones is appended whether or not an intercept was fitted; a proximal fit
    // without one stored a bias of 0.
    return predict_augmented(A, n, model.weights, model.bias);
}

}  // namespace kestrix
