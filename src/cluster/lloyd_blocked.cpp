// The optional Lloyd loop: the plain loop's steps (assign with ties to the
// lowest index or through the k-d tree, stop on a repeated assignment, move
// every centroid to the mean of its samples, stop on the shift test) with
// sample weights, over fixed chunks of samples. Each chunk assigns its
// samples and sums them into its own per-cluster sums; the chunk sums are
// added in chunk order, so the centroids have the same bits on one thread or
// many. The inertia is summed the same way, in the same pass.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "cluster/chunks.hpp"
#include "cluster/distances.hpp"
#include "cluster/gemm_distances.hpp"
#include "cluster/kdtree.hpp"
#include "cluster/kmeans.hpp"
#include "core/serial_blas.hpp"

namespace kestrix {

using namespace cluster;

namespace {

// each(i, label, squared distance) for the samples [b, e), against the
// feature-major centroids C, through tree when given.
template <class Each>
void assign_range(const MatrixView& X, const double* C, size_t k, const KdTree* tree, size_t b,
                  size_t e, std::vector<double>& scratch, const Each& each) {
    const size_t m = X.cols();
    if (tree) {
        scratch.resize(m);
        for (size_t i = b; i < e; ++i) {
            gather_sample(X, i, scratch.data());
            double best = 0.0;
            const int label = tree->nearest(scratch.data(), best);
            // -1 only when every distance overflowed: all tie, the first wins.
            each(i, label < 0 ? 0 : label, best);
        }
        return;
    }
    const size_t block = block_rows(k);
    scratch.resize(block * k);
    for (size_t begin = b; begin < e; begin += block) {
        const size_t rows = std::min(block, e - begin);
        block_sq_distances(X, C, k, begin, rows, scratch.data());
        for (size_t r = 0; r < rows; ++r) {
            double best = 0.0;
            const int label = argmin_lowest(scratch.data() + r * k, k, best);
            each(begin + r, label, best);
        }
    }
}

// each(i, label, squared distance) for the samples [b, e), nearest by the
// products of gemm_distances.hpp; norms: every sample's ||x||^2, or null to
// compute a block's own. With exact, d is the exact kernel's distance (else
// 0), and after each block of rows [b0, e0) block_done(b0, e0) runs while
// they are still in cache.
template <class Each, class BlockDone>
void gemm_range(const MatrixView& X, const GemmCentroids& C, const double* norms, size_t b,
                size_t e, bool exact, const Each& each, const BlockDone& block_done) {
    const size_t block = gemm_block_rows(X.cols());
    GemmScratch scratch;
    std::vector<int> found(block);
    std::vector<double> best(exact ? block : 0), own(norms ? 0 : block);
    for (size_t begin = b; begin < e; begin += block) {
        const size_t rows = std::min(block, e - begin);
        const double* row_norms = norms ? norms + begin : own.data();
        if (!norms) row_sq_norms(X, begin, rows, own.data());
        gemm_nearest(X, C, begin, rows, row_norms, found.data(), exact ? best.data() : nullptr,
                     scratch);
        for (size_t r = 0; r < rows; ++r) each(begin + r, found[r], exact ? best[r] : 0.0);
        block_done(begin, begin + rows);
    }
}

// cost[c] = sum over chunk c's samples, in order, of w_i times the exact
// squared distance to the centroid of its label (points: k rows of m).
void exact_costs(const MatrixView& X, const double* w, const double* points, const int* labels,
                 const Chunks& chunks, bool parallel, std::vector<double>& cost) {
    const size_t m = X.cols();
    for_chunks(chunks, parallel, [&](size_t c, size_t b, size_t e) {
        double s = 0.0;
        for (size_t i = b; i < e; ++i)
            s += (w ? w[i] : 1.0) *
                 sq_distance_to(X, i, points + static_cast<size_t>(labels[i]) * m);
        cost[c] = s;
    });
}

// The k-d tree over the current centroids, when the options ask for one.
struct CentroidTree {
    std::vector<double> points;
    KdTree tree;
    const KdTree* get() const { return points.empty() ? nullptr : &tree; }
    CentroidTree(bool wanted, const std::vector<double>& store, size_t k, size_t m) {
        if (!wanted || k * m == 0) return;
        points.resize(k * m);
        to_point_major(store.data(), k, m, points.data());
        tree.build(points.data(), k, m);
    }
};

}  // namespace

bool KMeans::use_gemm(const MatrixView& X) const {
    return gemm_distances && !use_kdtree && gemm_sizes_fit(X);
}

double KMeans::label_pass(const MatrixView& X, const double* weights, int32_t* out,
                          bool cost_wanted) const {
    const size_t n = X.rows(), m = X.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    const Chunks chunks = fixed_chunks(n);
    const CentroidTree tree(use_kdtree && k >= 2, centroids, k, m);
    const bool gemm = use_gemm(X);
    std::optional<GemmCentroids> products;
    std::optional<SerialBlas> serial;
    if (gemm) {
        products.emplace(centroids.data(), k, m, X.is_float32());
        serial.emplace();
    }
    std::vector<double> cost(chunks.count);
    for_chunks(chunks, threaded && worth_threads(n * k * m), [&](size_t c, size_t b, size_t e) {
        std::vector<double> scratch;
        double s = 0.0;
        auto each = [&](size_t i, int label, double d) {
            if (out) out[i] = label;
            s += (weights ? weights[i] : 1.0) * d;
        };
        if (gemm)
            gemm_range(X, *products, nullptr, b, e, cost_wanted, each, [](size_t, size_t) {});
        else
            assign_range(X, centroids.data(), k, tree.get(), b, e, scratch, each);
        cost[c] = s;
    });
    double total = 0.0;
    for (double s : cost) total += s;
    return total;
}

bool KMeans::run_blocked(const MatrixView& X, const FitContext& ctx) {
    const size_t n = X.rows(), m = X.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    const size_t km = k * m;
    const double* w = ctx.weights;
    const Chunks chunks = fixed_chunks(n);
    labels.assign(n, -1);
    if (max_iter < 1) return false;
    std::vector<double> sums(chunks.count * km), mass(chunks.count * k), cost(chunks.count);
    std::vector<char> changed(chunks.count);
    std::vector<double> total(km), total_mass(k), next(km);
    const bool parallel = threaded && ctx.parallel;
    // The products need every sample's ||x||^2, kept for the whole fit.
    const bool gemm = use_gemm(X);
    std::vector<double> norms(gemm ? n : 0);
    std::optional<SerialBlas> serial;
    if (gemm) {
        serial.emplace();
        for_chunks(chunks, parallel, [&](size_t, size_t b, size_t e) {
            row_sq_norms(X, b, e - b, norms.data() + b);
        });
    }
    for (int t = 0; t < max_iter; ++t) {
        const CentroidTree tree(use_kdtree && k >= 2, centroids, k, m);
        std::optional<GemmCentroids> products;
        if (gemm) products.emplace(centroids.data(), k, m, X.is_float32());
        for_chunks(chunks, parallel, [&](size_t c, size_t b, size_t e) {
            double* s = sums.data() + c * km;
            double* ms = mass.data() + c * k;
            std::fill(s, s + km, 0.0);
            std::fill(ms, ms + k, 0.0);
            std::vector<double> scratch;
            double inertia_part = 0.0;
            bool moved = false;
            auto each = [&](size_t i, int label, double d) {
                moved |= labels[i] != label;
                labels[i] = label;
                const double wi = w ? w[i] : 1.0;
                ms[label] += wi;
                inertia_part += wi * d;
            };
            if (gemm) {
                // The block's rows are summed while they are in cache; each
                // sum still takes its samples in index order.
                gemm_range(X, *products, norms.data(), b, e, false, each,
                           [&](size_t b0, size_t e0) {
                               add_samples(X, labels.data(), w, b0, e0, s, m, 1);
                           });
            } else {
                assign_range(X, centroids.data(), k, tree.get(), b, e, scratch, each);
                add_samples(X, labels.data(), w, b, e, s, m, 1);
            }
            cost[c] = inertia_part;
            changed[c] = moved;
        });
        if (t > 0 && std::none_of(changed.begin(), changed.end(), [](char v) { return v; })) {
            converged = true;
            stopped_on_repeat = true;
            // The products gave no distances: the exact ones of the labels,
            // summed as the exact kernel's pass sums them.
            if (gemm) exact_costs(X, w, products->points.data(), labels.data(), chunks, parallel, cost);
            double total = 0.0;
            for (double s : cost) total += s;
            inertia = total;
            return true;
        }
        std::fill(total.begin(), total.end(), 0.0);
        std::fill(total_mass.begin(), total_mass.end(), 0.0);
        for (size_t c = 0; c < chunks.count; ++c) {
            const double* s = sums.data() + c * km;
            for (size_t j = 0; j < km; ++j) total[j] += s[j];
            for (size_t j = 0; j < k; ++j) total_mass[j] += mass[c * k + j];
        }
        for (size_t c = 0; c < k; ++c) {
            if (total_mass[c] > 0.0) {
                const double r = 1.0 / total_mass[c];
                for (size_t f = 0; f < m; ++f) next[c + f * k] = r * total[c * m + f];
            } else {
                const size_t s = ctx.draw_index(n);
                for (size_t f = 0; f < m; ++f) next[c + f * k] = X(s, f);
            }
        }
        if (move_centroids(next, m)) break;
    }
    return false;
}

}  // namespace kestrix
