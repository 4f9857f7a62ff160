#include "cluster/seeding.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "cluster/chunks.hpp"
#include "cluster/distances.hpp"

namespace kestrix::cluster {

namespace {

void take_sample(const MatrixView& X, size_t sample, size_t k, size_t c, double* centroids) {
    for (size_t f = 0; f < X.cols(); ++f) centroids[c + f * k] = X(sample, f);
}

// The first sample at which the running sum of mass(i) reaches target, found
// through the chunk totals (chunk_mass, each summed in index order like the
// walk inside the chunk, so the two agree to the bit). n - 1 when rounding
// leaves target above the total.
template <class Mass>
size_t walk_to(const Chunks& chunks, const std::vector<double>& chunk_mass, const Mass& mass,
               double target) {
    double cum = 0.0;
    for (size_t c = 0; c < chunks.count; ++c) {
        if (cum + chunk_mass[c] < target) {
            cum += chunk_mass[c];
            continue;
        }
        double inner = 0.0;
        for (size_t i = chunks.begin(c); i < chunks.end(c); ++i) {
            inner += mass(i);
            if (cum + inner >= target) return i;
        }
        cum += chunk_mass[c];
    }
    return chunks.n - 1;
}

double in_order(const std::vector<double>& parts) {
    double total = 0.0;
    for (double p : parts) total += p;
    return total;
}

}  // namespace

void greedy_kmeanspp(const MatrixView& X, const double* weights, size_t k, size_t trials,
                     std::mt19937& gen, double* centroids, bool parallel) {
    const size_t n = X.rows(), m = X.cols();
    // More candidates than samples draw nothing new, and each takes a column
    // of n distances: an absurd count must not turn into an absurd buffer.
    trials = std::min(std::max<size_t>(trials, 1), std::max<size_t>(n, 1));
    const Chunks chunks = fixed_chunks(n);
    auto weight = [weights](size_t i) { return weights ? weights[i] : 1.0; };

    size_t first;
    if (weights) {
        std::vector<double> chunk_weight(chunks.count);
        for_chunks(chunks, parallel, [&](size_t c, size_t b, size_t e) {
            double s = 0.0;
            for (size_t i = b; i < e; ++i) s += weights[i];
            chunk_weight[c] = s;
        });
        first = walk_to(chunks, chunk_weight, weight, canonical_draw(gen) * in_order(chunk_weight));
    } else {
        first = std::uniform_int_distribution<size_t>(0, n - 1)(gen);
    }
    take_sample(X, first, k, 0, centroids);
    if (k < 2) return;

    // closest[i]: squared distance from sample i to its nearest centroid so far.
    std::vector<double> closest(n), chunk_mass(chunks.count);
    std::vector<double> start(m);
    gather_sample(X, first, start.data());
    for_chunks(chunks, parallel, [&](size_t c, size_t b, size_t e) {
        // In blocks: a packed copy of a whole chunk would be far larger than the cache.
        for (size_t begin = b; begin < e; begin += 256)
            block_sq_distances(X, start.data(), 1, begin, std::min<size_t>(256, e - begin),
                               closest.data() + begin);
        double s = 0.0;
        for (size_t i = b; i < e; ++i) s += weight(i) * closest[i];
        chunk_mass[c] = s;
    });

    auto mass = [&](size_t i) { return weight(i) * closest[i]; };
    std::vector<double> candidates(trials * m), dist(n * trials), part(chunks.count * trials);
    std::vector<size_t> picks(trials);
    for (size_t c = 1; c < k; ++c) {
        const double potential = in_order(chunk_mass);
        for (size_t t = 0; t < trials; ++t) {
            picks[t] = walk_to(chunks, chunk_mass, mass, canonical_draw(gen) * potential);
            take_sample(X, picks[t], trials, t, candidates.data());
        }
        // The potential each candidate would leave, per chunk.
        for_chunks(chunks, parallel, [&](size_t ch, size_t b, size_t e) {
            const size_t block = block_rows(trials);
            double* p = part.data() + ch * trials;
            std::fill(p, p + trials, 0.0);
            for (size_t begin = b; begin < e; begin += block) {
                const size_t rows = std::min(block, e - begin);
                double* d = dist.data() + begin * trials;
                block_sq_distances(X, candidates.data(), trials, begin, rows, d);
                for (size_t r = 0; r < rows; ++r) {
                    const double w = weight(begin + r), near = closest[begin + r];
                    for (size_t t = 0; t < trials; ++t)
                        p[t] += w * std::min(near, d[r * trials + t]);
                }
            }
        });
        size_t best = 0;
        double best_potential = 0.0;
        for (size_t t = 0; t < trials; ++t) {
            double s = 0.0;
            for (size_t ch = 0; ch < chunks.count; ++ch) s += part[ch * trials + t];
            if (t == 0 || s < best_potential) {
                best = t;
                best_potential = s;
            }
        }
        take_sample(X, picks[best], k, c, centroids);
        for_chunks(chunks, parallel, [&](size_t ch, size_t b, size_t e) {
            double s = 0.0;
            for (size_t i = b; i < e; ++i) {
                closest[i] = std::min(closest[i], dist[i * trials + best]);
                s += weight(i) * closest[i];
            }
            chunk_mass[ch] = s;
        });
    }
}

void random_samples(const MatrixView& X, size_t k, std::mt19937& gen, double* centroids) {
    const size_t n = X.rows();
    // A partial Fisher-Yates shuffle: the first k positions are the draw.
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    for (size_t c = 0; c < k; ++c) {
        const size_t j = std::uniform_int_distribution<size_t>(c, n - 1)(gen);
        std::swap(order[c], order[j]);
        take_sample(X, order[c], k, c, centroids);
    }
}

}  // namespace kestrix::cluster
