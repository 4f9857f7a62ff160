// The optional Lloyd loop: the plain loop's steps (assign with ties to the
// lowest index or through the k-d tree, stop on a repeated assignment, move
// every centroid to the mean of its samples, stop on the shift test) with
// sample weights, over fixed chunks of samples. Each chunk assigns its
// samples and sums them into its own per-cluster sums; the chunk sums are
// added in chunk order, so the centroids have the same bits on one thread or
// many. The inertia is summed the same way, in the same pass.

#include <algorithm>
#include <cmath>
#include <vector>

#include "cluster/chunks.hpp"
#include "cluster/distances.hpp"
#include "cluster/kdtree.hpp"
#include "cluster/kmeans.hpp"

namespace kestrix {

using namespace cluster;

namespace {

// each(i, label, squared distance) for the samples [b, e), against the
// feature-major centroids C, through tree when given.
template <class Each>
void assign_range(const double* X, size_t n, size_t m, const double* C, size_t k,
                  const KdTree* tree, size_t b, size_t e, std::vector<double>& scratch,
                  const Each& each) {
    if (tree) {
        scratch.resize(m);
        for (size_t i = b; i < e; ++i) {
            gather_sample(X, n, m, i, scratch.data());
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
        block_sq_distances(X, n, m, C, k, begin, rows, scratch.data());
        for (size_t r = 0; r < rows; ++r) {
            double best = 0.0;
            const int label = argmin_lowest(scratch.data() + r * k, k, best);
            each(begin + r, label, best);
        }
    }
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

double KMeans::label_pass(const double* X, const double* weights, size_t n, size_t m,
                          int32_t* out) const {
    const size_t k = static_cast<size_t>(n_clusters);
    const Chunks chunks = fixed_chunks(n);
    const CentroidTree tree(use_kdtree && k >= 2, centroids, k, m);
    std::vector<double> cost(chunks.count);
    for_chunks(chunks, threaded && worth_threads(n * k * m), [&](size_t c, size_t b, size_t e) {
        std::vector<double> scratch;
        double s = 0.0;
        assign_range(X, n, m, centroids.data(), k, tree.get(), b, e, scratch,
                     [&](size_t i, int label, double d) {
                         if (out) out[i] = label;
                         s += (weights ? weights[i] : 1.0) * d;
                     });
        cost[c] = s;
    });
    double total = 0.0;
    for (double s : cost) total += s;
    return total;
}

bool KMeans::run_blocked(const double* X, size_t n, size_t m, const FitContext& ctx) {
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
    for (int t = 0; t < max_iter; ++t) {
        const CentroidTree tree(use_kdtree && k >= 2, centroids, k, m);
        for_chunks(chunks, parallel, [&](size_t c, size_t b, size_t e) {
            double* s = sums.data() + c * km;
            double* ms = mass.data() + c * k;
            std::fill(s, s + km, 0.0);
            std::fill(ms, ms + k, 0.0);
            std::vector<double> scratch;
            double inertia_part = 0.0;
            bool moved = false;
            assign_range(X, n, m, centroids.data(), k, tree.get(), b, e, scratch,
                         [&](size_t i, int label, double d) {
                             moved |= labels[i] != label;
                             labels[i] = label;
                             const double wi = w ? w[i] : 1.0;
                             ms[label] += wi;
                             inertia_part += wi * d;
                         });
            add_samples(X, n, m, labels.data(), w, b, e, s, m, 1);
            cost[c] = inertia_part;
            changed[c] = moved;
        });
        if (t > 0 && std::none_of(changed.begin(), changed.end(), [](char v) { return v; })) {
            converged = true;
            stopped_on_repeat = true;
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
                for (size_t f = 0; f < m; ++f) next[c + f * k] = X[s + f * n];
            }
        }
        if (move_centroids(next, m)) break;
    }
    return false;
}

}  // namespace kestrix
