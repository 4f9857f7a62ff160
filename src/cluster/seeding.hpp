#pragma once
// Seeding of the optional k-means paths: greedy, weighted k-means++ and a
// uniform random pick of samples. Both write k centroids into a feature-major
// store (feature f of centroid c at c + f*k) and draw only from the generator
// they are given; their sums run over fixed chunks (chunks.hpp), so equal
// seeds give equal centroids on any number of threads.

#include <cstddef>
#include <random>

#include "core/matrix_view.hpp"

namespace kestrix::cluster {

// A double in [0, 1) from two consecutive 32-bit outputs, the first as the
// low word (53 bits, as std::generate_canonical takes them).
inline double canonical_draw(std::mt19937& gen) {
    const double x1 = static_cast<double>(gen());
    const double x2 = static_cast<double>(gen());
    const double u = (x1 + x2 * 4294967296.0) * 0x1p-64;
    return u < 1.0 ? u : 0.9999999999999999;
}

// k-means++ over X (either layout, float64 or float32) with per-sample weights (nullptr: all
// 1): the first centroid is a sample drawn with probability proportional to
// its weight; each further one is the best of `trials` candidates, each drawn
// with probability proportional to weight times squared distance to the
// nearest centroid so far, the best being the one that leaves the smallest
// weighted potential (the first of equals). trials = 1 is plain k-means++.
// parallel: the sample loops run on the worker threads (same results).
void greedy_kmeanspp(const MatrixView& X, const double* weights, size_t k, size_t trials, std::mt19937& gen, double* centroids, bool parallel);

// k distinct samples drawn uniformly (k <= n), in draw order.
void random_samples(const MatrixView& X, size_t k, std::mt19937& gen, double* centroids);

}  // namespace kestrix::cluster
