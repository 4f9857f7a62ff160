#pragma once
// The opt-in PCA solvers. Neither makes an n x m copy of X unless it says so;
// both return their components in PCA's stored order (component 0 belongs to
// the p-th largest variance, component p - 1 to the largest).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix_view.hpp"

namespace kestrix {

struct PcaResult {
    std::vector<double> mean;        // m (weighted) column means
    std::vector<double> components;  // p*m, component-major, unit rows
    std::vector<double> variance;    // p sample variances along the components
    double total_variance = 0.0;     // trace of the sample covariance
};

// The exact eigendecomposition of the smaller Gram matrix. n >= m (or
// weighted, or p > n): the m x m covariance from one blocked pass over X, each
// block shifted near the data (so a mean far from the origin costs no
// precision), then dsyevd. Otherwise the n x n Gram matrix of the centred
// samples, dsyevd, and the components from one product with X, made
// orthonormal by a QR factorisation (which also completes components of zero
// variance). weights: nullptr or n frequency weights whose sum exceeds 1.
// X is read in place in either layout, float64 or float32 (float32 blocks
// give float32 products, added up in float64). top_only: the m x m route
// computes only the p largest eigenpairs (dsyevr) when p is a small share
// of m, instead of the whole decomposition.
PcaResult covariance_pca(const MatrixView& X, const double* weights, size_t p, bool top_only);

// The same on a column-major X or, with row_major, on X holding sample i's
// features at X[i*m + j]; the whole decomposition.
PcaResult covariance_pca(const double* X, const double* weights, size_t n, size_t m, size_t p,
                         bool row_major = false);

// Whether covariance_pca takes the m x m cross-products.
bool covariance_by_features(size_t n, size_t m, size_t p, bool weighted);

// The eigen step of covariance_pca from given moments: m means, the m x m
// centred cross-products sum w (x - mean)(x - mean)' (column-major, lower
// triangle read) and the weight sum (the sample count when unweighted).
PcaResult moments_pca(const double* mean, const double* cross_products, double weight_sum,
                      size_t m, size_t p);

// Randomized range finder: l = min(p + oversamples, n, m) Gaussian vectors
// drawn with seed, power iterations re-orthonormalised by QR after every
// product with X'X, then the Rayleigh-Ritz eigenproblem of X'X on the l
// vectors. X'X is formed once (as in covariance_pca) when that costs fewer
// operations than the iterations; otherwise each product reads X in place,
// block of rows by block of rows centred into a block-sized buffer.
PcaResult randomized_pca(const MatrixView& X, size_t p, size_t oversamples, int iterated_power,
                         uint32_t seed);

// The Gaussian test matrix of randomized_pca (rows x cols, column-major).
std::vector<double> gaussian_matrix(size_t rows, size_t cols, uint32_t seed);

// Eigendecomposition of the symmetric d x d matrix whose lower triangle is in
// A (overwritten by its eigenvectors); eigenvalues ascending. A non-finite
// matrix or a solver failure throws std::runtime_error "Eigen decomposition
// failed".
std::vector<double> symmetric_eigen(std::vector<double>& A, size_t d);

// The p largest eigenpairs of the same (1 <= p <= d): p ascending values,
// and their vectors as the columns of the d x p matrix `vectors`. A is
// overwritten; failures as symmetric_eigen's.
std::vector<double> top_symmetric_eigen(std::vector<double>& A, size_t d, size_t p,
                                        std::vector<double>& vectors);

// The m column means, summed in float64 in an order fixed by the sizes.
std::vector<double> column_means(const MatrixView& X);


}  // namespace kestrix
