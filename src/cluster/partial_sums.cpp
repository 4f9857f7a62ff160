/*
 * Reduces one chunk of samples against a given set of centres, either to per-cluster sums,
 * weights, labels and inertia or to each sample's smallest squared distance. Both entry points
 * validate their input and turn the centres feature-major, then walk the samples block by block
 * and hand each row of distances to a callback. No state outlives a call, so results of separate
 * chunks can be added afterwards.
 */
#include "cluster/partial_sums.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cluster/distances.hpp"
#include "core/finite.hpp"

namespace kestrix::cluster {

namespace {

// The chunk as the kernels read it, in place in either layout.
MatrixView chunk_view(const double* X, bool row_major, size_t n, size_t m) {
    return row_major ? MatrixView::row_major(X, n, m) : MatrixView::column_major(X, n, m);
}

// The checks both hooks share; returns the centres feature-major (feature f
// of centre c at c + f*k), the layout of the blocked kernel.
std::vector<double> checked_centres(const double* X, size_t n, size_t m, const double* centres,
                                    size_t k, const char* method) {
    // Tested first because the callers take a minimum over k distances and use its index as a
    // cluster number, which needs at least one centre.
    if (k == 0) throw std::invalid_argument(std::string(method) + ": no centroids given");
    if (!all_finite(X, n * m))
        throw std::invalid_argument(std::string(method) + ": X contains NaN or infinite values");
    if (!all_finite(centres, k * m))
        throw std::invalid_argument(std::string(method) +
                                    ": the centroids contain NaN or infinite values");
    std::vector<double> store(k * m);
    // With k = 3 and m = 4, feature 2 of centre 1 moves from index 1*4 + 2 = 6 to 1 + 2*3 = 7.
    to_feature_major(centres, k, m, store.data());
    return store;
}

// each(i, squared distances of sample i to the k centres) for every sample.
template <class Each>
void each_sample_distances(const MatrixView& X, const double* store, size_t k, const Each& each) {
    const size_t n = X.rows();
    const size_t block = block_rows(k);
    std::vector<double> d(block * k);
    for (size_t begin = 0; begin < n; begin += block) {
        // The last block may be short: blocks of 256 over n = 600 take 256, 256 and 88 rows.
        const size_t rows = std::min(block, n - begin);
        block_sq_distances(X, store, k, begin, rows, d.data());
        // The row pointer is good only during the call, since the next block overwrites d.
        for (size_t r = 0; r < rows; ++r) each(begin + r, d.data() + r * k);
    }
}

}  // namespace

ClusterSums chunk_cluster_sums(const double* X, bool row_major, const double* w, size_t n,
                               size_t m, const double* centroids, size_t k) {
    const std::vector<double> store =
        checked_centres(X, n, m, centroids, k, "chunk_cluster_sums");
    const MatrixView x = chunk_view(X, row_major, n, m);
    ClusterSums out;
    out.sums.assign(k * m, 0.0);
    out.weights.assign(k, 0.0);
    out.labels.resize(n);
    double inertia = 0.0;
    each_sample_distances(x, store.data(), k, [&](size_t i, const double* d) {
        double best = 0.0;
        const int label = argmin_lowest(d, k, best);
        out.labels[i] = label;
        const double wi = w ? w[i] : 1.0;
        out.weights[static_cast<size_t>(label)] += wi;
        inertia += wi * best;
    });
    // Runs after the walk because it reads the finished labels; the strides m and 1 put feature f
    // of cluster c at c*m + f.
    add_samples(x, out.labels.data(), w, 0, n, out.sums.data(), m, 1);
    out.inertia = inertia;
    return out;
}

std::vector<double> chunk_min_sq_distances(const double* X, bool row_major, size_t n, size_t m,
                                           const double* centres, size_t c) {
    const std::vector<double> store =
        checked_centres(X, n, m, centres, c, "chunk_min_sq_distances");
    std::vector<double> out(n);
    each_sample_distances(chunk_view(X, row_major, n, m), store.data(), c, [&](size_t i, const double* d) {
        // Only the distance is kept, written straight into out[i]; the index is dropped.
        argmin_lowest(d, c, out[i]);
    });
    return out;
}

}  // namespace kestrix::cluster
