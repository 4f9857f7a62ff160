#pragma once
// The estimator side shared by LassoRegression and ElasticnetRegression: size
// checks, the augmented matrix, the choice of solver and the prediction. The
// two classes differ only in their parameters and constructor checks.

#include <cstddef>
#include <vector>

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

// The fitted state: coefficients holds the weights followed by the intercept.
struct SparseCoefficients {
    std::vector<double> coefficients;
    std::vector<double> weights;
    double bias = 0.0;
};

// X's m columns (copied in parallel) followed by a column of ones, as a new
// n x (m + 1) column-major matrix.
std::vector<double> sparse_augment(const double* X, int n, int m);

// Fits with solver mode 0 (FISTA) or 1 (ADMM) and replaces out only once the
// solver has succeeded, so a failed fit keeps the previous model.
void fit_sparse(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                const std::vector<double>& X, const std::vector<double>& y, size_t n, size_t m);

std::vector<double> predict_sparse(const SparseCoefficients& model, const std::vector<double>& X,
                                   size_t n, size_t m);

}  // namespace kestrix
