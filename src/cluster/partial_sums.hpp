#pragma once
// k-means quantities of one chunk of rows, for fits whose samples are spread
// over several processes: each chunk is reduced where it lives and the small
// results are added up. They are computed with the Lloyd loop's kernels
// (distances.hpp), so a chunk's labels, sums and inertia are those the loop
// computes for the same samples against the same centroids.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrix::cluster {

struct ClusterSums {
    std::vector<double> sums;     // k rows of m: the weighted sum of each cluster's samples
    std::vector<double> weights;  // k: each cluster's summed weight (its count unweighted)
    double inertia = 0.0;         // sum of weight * squared distance to the own centroid
    std::vector<int32_t> labels;  // n: the nearest centroid, the lowest index among equals
};

// A chunk of n rows X (m columns; column-major, or row-major when row_major),
// weights w (nullptr: all 1) and k centroids given as k rows of m. Every sum
// takes the chunk's samples in index order. Throws std::invalid_argument for
// k = 0 or non-finite X.
ClusterSums chunk_cluster_sums(const double* X, bool row_major, const double* w, size_t n,
                               size_t m, const double* centroids, size_t k);

// The squared distance of each of the chunk's rows to the nearest of c
// centres (c rows of m), for k-means|| sampling. Throws std::invalid_argument
// for c = 0 or non-finite X.
std::vector<double> chunk_min_sq_distances(const double* X, bool row_major, size_t n, size_t m,
                                           const double* centres, size_t c);

}  // namespace kestrix::cluster
