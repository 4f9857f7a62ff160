#pragma once
// The estimator side shared by LassoRegression and ElasticnetRegression: size
// checks, the augmented matrix, the choice of solver and the prediction. The
// two classes differ only in their parameters and constructor checks.

#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"
#include "core/moments.hpp"

namespace kestrix {

// Solver settings of one fit; lambda2 is 0 for the lasso.
struct SparsePenalty {
    double lambda1;
    double lambda2;
    int max_iter;
    double tol;
    double rho;
    bool penalize_bias;
};

// The keyword-only choices beside the solver mode. coordinate_descent
// replaces FISTA/ADMM by cyclic coordinate descent with an unpenalised
// intercept (linear/coordinate_descent.hpp); fit_intercept false fits no
// intercept column at all, so the bias stays 0.0 and every coefficient is a
// penalised weight.
struct SparseOptions {
    bool coordinate_descent = false;
    bool fit_intercept = true;
};

// Rejects options that contradict the other parameters (std::invalid_argument).
void check_sparse_options(const SparseOptions& options, bool penalize_bias);

// The fitted state: coefficients holds the weights followed by the intercept.
// n_iter and converged describe the last fit's solver run; dual_gap is the
// last duality gap of coordinate descent (0.0 after FISTA or ADMM, which
// compute none).
struct SparseCoefficients {
    std::vector<double> coefficients;
    std::vector<double> weights;
    double bias = 0.0;
    int n_iter = 0;
    bool converged = false;
    double dual_gap = 0.0;
};

// X's m columns (copied in parallel) followed by a column of ones, as a new
// n x (m + 1) column-major matrix.
std::vector<double> sparse_augment(const double* X, int n, int m);

// Fits with solver mode 0 (FISTA) or 1 (ADMM) and replaces out only once the
// solver has succeeded, so a failed fit keeps the previous model.
void fit_sparse(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                const SparseOptions& options, const std::vector<double>& X,
                const std::vector<double>& y, size_t n, size_t m);

// The same fit on X (n x m, column-major) and y read in place, minimising
// sum_i w_i loss_i; a null sample_weight means every weight 1.
void fit_sparse_weighted(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                         const SparseOptions& options, const double* X, const double* y,
                         const double* sample_weight, size_t n, size_t m);

// The same fit on X read through a view: either layout, float64 or float32.
// Coordinate descent reads X in place; FISTA and ADMM work on one
// column-major float64 copy of the (augmented) design.
void fit_sparse_in_place(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                         const SparseOptions& options, const MatrixView& X, const double* y,
                         const double* sample_weight);

// The same fit from the moments of [X y] (unweighted, or weighted with
// count the weight sum).
void fit_sparse_moments(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                        const SparseOptions& options, const Moments& moments);

std::vector<double> predict_sparse(const SparseCoefficients& model, const std::vector<double>& X,
                                   size_t n, size_t m);

}  // namespace kestrix
