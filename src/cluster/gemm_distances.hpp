#pragma once
// Nearest centroids through matrix products: ||x - c||^2 = ||x||^2 - 2 x.c +
// ||c||^2, with x.c for a block of rows against every centroid in one gemm on
// X as it lies (dgemm for float64, sgemm for float32; a row-major block is
// the column-major transpose of itself, so only the transpose flags change).
//
// The product rounds differently from the ordered sums of the exact kernel
// (block_sq_distances), but its error is bounded by a small multiple of the
// unit roundoff times ||x||^2 + ||c||^2. Every centroid whose estimate lies
// within twice that bound of the smallest is a contender; when there is more
// than one, their exact distances are recomputed and the smallest wins, the
// lowest index among equals. So each label is the exact kernel's, and the
// distance handed back for it is the exact kernel's value, bit for bit.

#include <cstddef>
#include <vector>

#include "core/matrix_view.hpp"

namespace kestrix::cluster {

// The centroids as the products read them.
struct GemmCentroids {
    // store: feature-major (feature f of centroid c at c + f*k).
    GemmCentroids(const double* store, size_t k, size_t m, bool float32);

    size_t k, m;
    std::vector<double> points;   // k rows of m
    std::vector<float> points32;  // the same rounded to float32 (float32 X only)
    std::vector<double> norms;    // ||c||^2
    double largest_norm = 0.0;
    // Bound on |estimate - exact kernel's value| per unit of ||x||^2 + ||c||^2.
    double error_per_norm = 0.0;
};

// Rows per product: a block of X stays in the second-level cache for the
// centroid sums that follow.
size_t gemm_block_rows(size_t m);

// Whether X's leading dimension and width fit BLAS's int sizes.
bool gemm_sizes_fit(const MatrixView& X);

// X's leading dimension for BLAS: a single feature or sample counts as either
// layout and its view's ld may then be 1, but BLAS wants at least the stored
// dimension.
int blas_leading_dimension(const MatrixView& X);

// out[r] = ||x||^2 of row begin + r, in double.
void row_sq_norms(const MatrixView& X, size_t begin, size_t rows, double* out);

// Per-thread scratch of gemm_nearest.
struct GemmScratch {
    std::vector<double> products, row;
    std::vector<float> products32;
    std::vector<size_t> settled;  // rows whose label needed no exact distance
};

// labels[r] = the nearest centroid of row begin + r, for r < rows (at most
// gemm_block_rows(m)); norms: those rows' ||x||^2. When best is given,
// best[r] = the exact kernel's squared distance to that centroid.
void gemm_nearest(const MatrixView& X, const GemmCentroids& C, size_t begin, size_t rows,
                  const double* norms, int* labels, double* best, GemmScratch& scratch);

}  // namespace kestrix::cluster
