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
#include <vector>

#include "core/matrix_view.hpp"

namespace kestrix::cluster {

constexpr double kLargest = std::numeric_limits<double>::max();

// Samples per block of the blocked kernels: a block's k distances per sample
// stay in the first-level cache.
inline size_t block_rows(size_t k) {
    return std::clamp<size_t>(2048 / std::max<size_t>(k, 1), 4, 256);
}

// out[r*k + c] = squared distance from sample begin + r to centroid c, for
// r < rows. Every sum takes the features in index order, so the values are
// those of sq_distance on the same points.
void block_sq_distances(const double* X, size_t n, size_t m, const double* C, size_t k,
                        size_t begin, size_t rows, double* out);

// The same on rows [begin, begin + rows) of a view, read in place in either
// layout; float32 widens exactly, so every layout and type of the same values
// gives the same bits.
void block_sq_distances(const MatrixView& X, const double* C, size_t k, size_t begin,
                        size_t rows, double* out);

// Squared distance between two points of m contiguous coordinates.
inline double sq_distance(const double* a, const double* b, size_t m) {
    double s = 0.0;
    for (size_t f = 0; f < m; ++f) {
        const double d = a[f] - b[f];
        s += d * d;
    }
    return s;
}

// out[t] = squared distance from x to row idx[t] of points (m coordinates
// per row), for t < count. Four rows at a time, as four independent sums so
// that they overlap; each is the same ordered sum as sq_distance.
inline void sq_distances_to_rows(const double* x, const double* points, size_t m,
                                 const size_t* idx, size_t count, double* out) {
    size_t t = 0;
    for (; t + 4 <= count; t += 4) {
        const double* p0 = points + idx[t] * m;
        const double* p1 = points + idx[t + 1] * m;
        const double* p2 = points + idx[t + 2] * m;
        const double* p3 = points + idx[t + 3] * m;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (size_t f = 0; f < m; ++f) {
            const double d0 = x[f] - p0[f], d1 = x[f] - p1[f], d2 = x[f] - p2[f],
                         d3 = x[f] - p3[f];
            s0 += d0 * d0;
            s1 += d1 * d1;
            s2 += d2 * d2;
            s3 += d3 * d3;
        }
        out[t] = s0;
        out[t + 1] = s1;
        out[t + 2] = s2;
        out[t + 3] = s3;
    }
    for (; t < count; ++t) out[t] = sq_distance(x, points + idx[t] * m, m);
}

// Index of the smallest of d[0..k), the lowest index among equals; best gets
// its value. Nothing below the largest finite double (every distance
// overflowed, or is NaN) gives index 0: all candidates tie, and a label must
// always be a valid index.
inline int argmin_lowest(const double* d, size_t k, double& best) {
    // Selects instead of branching: which centroid is nearer is close to a
    // coin flip early on, and mispredicted branches cost more than the scan.
    double b = kLargest;
    int label = -1;
    for (size_t c = 0; c < k; ++c) {
        const bool nearer = d[c] < b;
        b = nearer ? d[c] : b;
        label = nearer ? static_cast<int>(c) : label;
    }
    if (label < 0) {
        best = d[0];
        return 0;
    }
    best = b;
    return label;
}

// Adds the samples [b, e) of column-major X, times their weights (w null:
// all 1, which leaves every value exact), into the sums of their clusters:
// feature f of cluster l at sums[l * label_stride + f * feature_stride].
// Every sum takes its samples in index order. The features go eight at a
// time per sample, so the additions of consecutive samples of one cluster
// overlap instead of waiting on each other.
inline void add_samples(const double* X, size_t n, size_t m, const int* labels, const double* w,
                        size_t b, size_t e, double* sums, size_t label_stride,
                        size_t feature_stride) {
    constexpr size_t kGroup = 8;
    for (size_t f0 = 0; f0 < m; f0 += kGroup) {
        const size_t g = std::min(kGroup, m - f0);
        for (size_t i = b; i < e; ++i) {
            double* s = sums + static_cast<size_t>(labels[i]) * label_stride + f0 * feature_stride;
            const double* x = X + i + f0 * n;
            const double wi = w ? w[i] : 1.0;
            if (g == kGroup) {
                for (size_t j = 0; j < kGroup; ++j) s[j * feature_stride] += wi * x[j * n];
            } else {
                for (size_t j = 0; j < g; ++j) s[j * feature_stride] += wi * x[j * n];
            }
        }
    }
}

// The same for the samples [b, e) of a view, in either layout: every sum
// still takes its samples in index order, so the bits match.
void add_samples(const MatrixView& X, const int* labels, const double* w, size_t b, size_t e,
                 double* sums, size_t label_stride, size_t feature_stride);

// Sample i of column-major X as m contiguous values.
inline void gather_sample(const double* X, size_t n, size_t m, size_t i, double* out) {
    for (size_t f = 0; f < m; ++f) out[f] = X[i + f * n];
}

// Sample i of a view as m contiguous doubles.
inline void gather_sample(const MatrixView& X, size_t i, double* out) { copy_row(X, i, out); }

// Squared distance from sample i of a view to a point of m contiguous
// coordinates: the ordered sum of sq_distance, read in place.
inline double sq_distance_to(const MatrixView& X, size_t i, const double* point) {
    const size_t m = X.cols(), rs = X.row_stride(), cs = X.col_stride();
    return X.visit([&](const auto* data) {
        const auto* x = data + i * rs;
        double s = 0.0;
        for (size_t f = 0; f < m; ++f) {
            const double d = static_cast<double>(x[f * cs]) - point[f];
            s += d * d;
        }
        return s;
    });
}

// Whether every value of the view is finite.
bool all_finite_view(const MatrixView& X);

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
