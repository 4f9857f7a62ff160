#pragma once
// Distance kernels of the k-means loops. X is column-major (n rows) and the
// centroid store feature-major (k columns), so the blocked kernels walk both
// along their contiguous axis. Every squared distance is summed over the
// features in index order from 0.0, so the blocked and the per-pair forms
// give the same bits, and ties are decided the same way everywhere.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <random>

namespace kestrix::cluster {

constexpr double kLargest = std::numeric_limits<double>::max();

// Samples per block of the blocked kernels: a block's k distances per sample
// stay in the first-level cache.
inline size_t block_rows(size_t k) {
    return std::clamp<size_t>(2048 / std::max<size_t>(k, 1), 4, 256);
}

// Rows [r_begin, r_end) and centroids [c_begin, k) of block_sq_distances,
// one sample at a time.
inline void sq_distances_rest(const double* X, size_t n, size_t m, const double* C, size_t k,
                              size_t begin, size_t r_begin, size_t r_end, size_t c_begin,
                              double* __restrict out) {
    for (size_t r = r_begin; r < r_end; ++r) std::fill(out + r * k + c_begin, out + r * k + k, 0.0);
    for (size_t f = 0; f < m; ++f) {
        const double* xf = X + f * n + begin;
        const double* __restrict cf = C + f * k;
        for (size_t r = r_begin; r < r_end; ++r) {
            const double x = xf[r];
            double* __restrict o = out + r * k;
            for (size_t c = c_begin; c < k; ++c) {
                const double d = x - cf[c];
                o[c] += d * d;
            }
        }
    }
}

// Tiles of R samples by W centroids over rows [0, rows) and centroids
// [c_begin, c_end): a tile's sums stay in registers across the feature loop.
template <size_t R, size_t W>
void sq_distances_tiled(const double* X, size_t n, size_t m, const double* C, size_t k,
                        size_t begin, size_t rows, size_t c_begin, size_t c_end,
                        double* __restrict out) {
    for (size_t r0 = 0; r0 + R <= rows; r0 += R) {
        const double* x0 = X + begin + r0;
        for (size_t c0 = c_begin; c0 + W <= c_end; c0 += W) {
            double acc[R][W] = {};
            for (size_t f = 0; f < m; ++f) {
                const double* xf = x0 + f * n;
                const double* cf = C + f * k + c0;
                for (size_t r = 0; r < R; ++r)
                    for (size_t w = 0; w < W; ++w) {
                        const double d = xf[r] - cf[w];
                        acc[r][w] += d * d;
                    }
            }
            for (size_t r = 0; r < R; ++r)
                for (size_t w = 0; w < W; ++w) out[(r0 + r) * k + c0 + w] = acc[r][w];
        }
    }
}

// out[r*k + c] = squared distance from sample begin + r to centroid c, for
// r < rows. Tiles do most of the work; every sum, tiled or not, takes the
// features in index order.
inline void block_sq_distances(const double* X, size_t n, size_t m, const double* C, size_t k,
                               size_t begin, size_t rows, double* __restrict out) {
    const size_t tiled_rows = rows - rows % 4;
    const size_t wide = k - k % 4, narrow = k - k % 2;
    sq_distances_tiled<4, 4>(X, n, m, C, k, begin, tiled_rows, 0, wide, out);
    sq_distances_tiled<4, 2>(X, n, m, C, k, begin, tiled_rows, wide, narrow, out);
    sq_distances_tiled<4, 1>(X, n, m, C, k, begin, tiled_rows, narrow, k, out);
    sq_distances_rest(X, n, m, C, k, begin, tiled_rows, rows, 0, out);
}

// Squared distance between two points of m contiguous coordinates.
inline double sq_distance(const double* a, const double* b, size_t m) {
    double s = 0.0;
    for (size_t f = 0; f < m; ++f) {
        const double d = a[f] - b[f];
        s += d * d;
    }
    return s;
}

// Index of the smallest of d[0..k), the lowest index among equals; best gets
// its value. Nothing below the largest finite double (every distance
// overflowed, or is NaN) gives index 0: all candidates tie, and a label must
// always be a valid index.
inline int argmin_lowest(const double* d, size_t k, double& best) {
    best = kLargest;
    int label = -1;
    for (size_t c = 0; c < k; ++c)
        if (d[c] < best) {
            best = d[c];
            label = static_cast<int>(c);
        }
    if (label < 0) {
        best = d[0];
        label = 0;
    }
    return label;
}

// Sample i of column-major X as m contiguous values.
inline void gather_sample(const double* X, size_t n, size_t m, size_t i, double* out) {
    for (size_t f = 0; f < m; ++f) out[f] = X[i + f * n];
}

// out[c*m + f] = C[c + f*k]: the feature-major store as one row per centroid.
inline void to_point_major(const double* C, size_t k, size_t m, double* out) {
    for (size_t f = 0; f < m; ++f)
        for (size_t c = 0; c < k; ++c) out[c * m + f] = C[c + f * k];
}

inline void to_feature_major(const double* P, size_t k, size_t m, double* out) {
    for (size_t c = 0; c < k; ++c)
        for (size_t f = 0; f < m; ++f) out[c + f * k] = P[c * m + f];
}

// A sample index drawn uniformly from 0 ... n-1 by a freshly seeded
// generator: the replacement for an empty cluster's centroid.
inline size_t random_sample_index(size_t n) {
    std::random_device device("default");
    std::mt19937 gen(device());
    return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace kestrix::cluster
