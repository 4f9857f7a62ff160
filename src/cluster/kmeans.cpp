/*
 * Fits k centroids to samples by alternating nearest-centroid assignment with mean updates, then
 * labels, scores or measures data against them. A fit checks its input, seeds the centroids
 * (seed_plain, or fit_optional for weights, given starts and non-default options) and calls
 * iterate, which picks the algorithm. keep_finite wraps seeding and iterating, and puts the old
 * model back when the resulting centroids are not finite. The methods share centroids, stored
 * feature-major with feature f of centroid c at c + f*k, and initialized, which checked_model
 * requires before predicting, transforming or scoring.
 */
#include "cluster/kmeans.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include "cluster/chunks.hpp"
#include "cluster/distances.hpp"
#include "cluster/kdtree.hpp"
#include "cluster/seeding.hpp"
#include "core/finite.hpp"
#include "core/progress.hpp"
#include "core/sizes.hpp"

namespace kestrix {

using namespace cluster;

namespace {

// Samples per step of the seeding's distance loops, kept on the stack.
constexpr size_t kSeedBlock = 512;

[[noreturn]] void reject(const char* method, const std::string& problem) {
    throw std::invalid_argument(std::string("KMeans.") + method + ": " + problem);
}

// The n*m values of X, or a rejection when X holds fewer.
size_t checked_values(const std::vector<double>& X, size_t n, size_t m, const char* method) {
    // The product is tested for overflow before the size, so a wrapped n*m cannot pass as a small
    // one. Surplus values are accepted: n = 3 and m = 2 need 6, and a vector of 7 passes.
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() < nm)
        reject(method, "X holds fewer than n*m values");
    return nm;
}

}  // namespace

const KMeans::FitContext KMeans::kPlainFit{};

// Needs n >= 1, since n - 1 would wrap for 0; checked_shape ensures that for fits. With a
// generator the draw continues the fit's own sequence, so a fixed seed also fixes these draws.
size_t KMeans::FitContext::draw_index(size_t n) const {
    if (!generator) return random_sample_index(n);
    return std::uniform_int_distribution<size_t>(0, n - 1)(*generator);
}

// Rejects bad seed, trial and init options at once. n_clusters is judged only when a fit reaches
// checked_shape, and a max_iter below 1 is accepted.
KMeans::KMeans(int n_clusters, int max_iter, double tol, KMeansAlgorithm algorithm,
               bool use_kdtree, int64_t seed, int n_local_trials, bool threaded,
               bool tol_on_squared_shift, const std::string& init, bool gemm_distances)
    : n_clusters(n_clusters),
      max_iter(max_iter),
      tol(tol),
      algorithm(algorithm),
      use_kdtree(use_kdtree),
      seed(seed),
      n_local_trials(n_local_trials),
      threaded(threaded),
      tol_on_squared_shift(tol_on_squared_shift),
      init(init),
      gemm_distances(gemm_distances) {
    // fit_optional narrows the seed to 32 bits, so without the upper limit 2**32 would act as seed
    // 0. -1 is kept apart as the request for a random device.
    if (seed < -1 || seed > int64_t{UINT32_MAX})
        throw std::invalid_argument("KMeans: seed must be -1 (the system's random device) or "
                                    "between 0 and 2**32 - 1, got " + std::to_string(seed));
    if (n_local_trials < 0)
        throw std::invalid_argument("KMeans: n_local_trials must be at least 0, got " +
                                    std::to_string(n_local_trials));
    if (init != "k-means++" && init != "random")
        throw std::invalid_argument("KMeans: init must be 'k-means++' or 'random', got '" + init +
                                    "'");
}

// Decides between seed_plain with the unblocked loops and fit_optional. An n_local_trials of 1
// already counts as non-plain, although fit_optional treats 0 and 1 alike.
bool KMeans::plain_options() const {
    return seed == -1 && n_local_trials == 0 && !threaded && !tol_on_squared_shift &&
           init == "k-means++" && !gemm_distances;
}

// Counts and reports the update before testing it, so iterations includes the update that meets
// the tolerance. converged is only ever raised here; iterate clears it at the start of a run.
bool KMeans::counted_update_stops(double sum_shift, double sum_sq_shift, bool stop_on_tol) {
    ++iterations;
    report_iteration(iterations, "centroid shift", sum_shift, "squared shift", sum_sq_shift);
    if (!stop_on_tol || !shift_stops(sum_shift, sum_sq_shift)) return false;
    converged = true;
    return true;
}

// The two rules differ at equality. With tol = 0 the squared rule stops once no centroid moves (0
// <= 0), while the plain rule cannot stop on the shift at all (0 < 0 is false).
bool KMeans::shift_stops(double sum_shift, double sum_sq_shift) const {
    return tol_on_squared_shift ? sum_sq_shift <= tol : sum_shift < tol;
}

// The checks of every fit that do not read X; returns k.
size_t KMeans::checked_shape(size_t n, size_t m, const char* method) const {
    // Must come before the cast to size_t below, where a negative n_clusters would turn into a
    // huge k.
    if (n_clusters < 1)
        reject(method, "n_clusters must be at least 1, got " + std::to_string(n_clusters));
    if (n == 0) reject(method, "X has no samples");
    const size_t k = static_cast<size_t>(n_clusters);
    // The products themselves are discarded. The point is that later k*m and n*m computations
    // cannot wrap; n*k is not covered, so transform checks that one itself.
    size_t km = 0, nm = 0;
    if (!checked_mul(k, m, km) || km > centroids.max_size() || !checked_mul(n, m, nm))
        reject(method, "n_clusters * n_features is too large");
    return k;
}

// The checks every fitting step shares; returns k.
size_t KMeans::checked_clusters(const std::vector<double>& X, size_t n, size_t m,
                                const char* method) const {
    const size_t k = checked_shape(n, m, method);
    checked_values(X, n, m, method);
    return k;
}

// A whole fit's checks on a borrowed X; returns k.
size_t KMeans::checked_view_fit(const MatrixView& X, const char* method) const {
    const size_t m = X.cols();
    const size_t k = checked_shape(X.rows(), m, method);
    // Runs after checked_shape, so the scan over all of X starts only once the cheap checks have
    // passed.
    if (!all_finite_view(X)) reject(method, "X contains NaN or infinite values");
    // predict would need the tree too, so the impossible combination stops here.
    if (use_kdtree && k >= 2 && m == 0)
        reject(method, "use_kdtree needs at least one feature when n_clusters is 2 or more");
    return k;
}

// The checks of predict and transform; returns k.
size_t KMeans::checked_model(size_t m, const char* method) const {
    // Fits raise initialized only after checked_shape has accepted n_clusters, so this test also
    // guards the divisions by k below.
    if (!initialized) reject(method, "called before fit");
    const size_t k = static_cast<size_t>(n_clusters);
    // The remainder matters when the store no longer matches n_clusters: 6 stored values with k =
    // 4 give quotient 1, which would match m = 1 were it not for the remainder 2.
    if (centroids.size() / k != m || centroids.size() % k != 0)
        reject(method, "X has " + std::to_string(m) + " features but the model was fitted with " +
                           std::to_string(centroids.size() / k));
    return k;
}

size_t KMeans::checked_view_model(const MatrixView& X, const char* method) const {
    const size_t k = checked_model(X.cols(), method);
    if (!all_finite_view(X)) reject(method, "X contains NaN or infinite values");
    return k;
}

size_t KMeans::checked_fitted(const std::vector<double>& X, size_t n, size_t m,
                              const char* method) const {
    const size_t k = checked_model(m, method);
    const size_t nm = checked_values(X, n, m, method);
    if (!all_finite(X.data(), nm)) reject(method, "X contains NaN or infinite values");
    return k;
}

// Replaces the centroids but leaves initialized as it was, so a model that has not been fitted
// still fails checked_model afterwards.
void KMeans::initialize_centroids(const std::vector<double>& X, size_t n, size_t m) {
    checked_clusters(X, n, m, "initialize_centroids");
    seed_plain(MatrixView::column_major(X.data(), n, m));
}

// Seeds by k-means++: the first centroid is a uniformly drawn sample, each further one a sample
// drawn with probability proportional to its squared distance to the nearest centroid chosen so
// far.
void KMeans::seed_plain(const MatrixView& x) {
    const size_t n = x.rows(), m = x.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    // Filled completely before it replaces the centroids.
    std::vector<double> seeds(k * m);

    std::random_device device("default");
    std::mt19937 gen(device());
    std::vector<double> chosen(m);
    // Copies the sample into its seed and leaves it in chosen, which each_distance reads as a
    // one-centroid store. A call to take must therefore come before the distance pass for that
    // centroid.
    auto take = [&](size_t sample, size_t c) {
        gather_sample(x, sample, chosen.data());
        for (size_t f = 0; f < m; ++f) seeds[c + f * k] = chosen[f];
    };
    take(std::uniform_int_distribution<size_t>(0, n - 1)(gen), 0);

    // Applies update(i, d) to every sample's squared distance d to `chosen`.
    auto each_distance = [&](auto update) {
        // The ranges are disjoint, so each sample's update runs on one thread and may write its
        // own slot without locking. A range of 1300 samples is handled in blocks of 512, 512 and
        // 276.
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, n, 1),
            [&](const tbb::blocked_range<size_t>& r) {
                double d[kSeedBlock];
                for (size_t begin = r.begin(); begin < r.end(); begin += kSeedBlock) {
                    const size_t rows = std::min(kSeedBlock, r.end() - begin);
                    block_sq_distances(x, chosen.data(), 1, begin, rows, d);
                    for (size_t j = 0; j < rows; ++j) update(begin + j, d[j]);
                }
            },
            tbb::auto_partitioner());
    };
    std::vector<double> min_sq_dist(n, kLargest);
    each_distance([&](size_t i, double d) { min_sq_dist[i] = d; });

    for (size_t c = 1; c < k; ++c) {
        // How TBB splits the range decides the grouping of the additions, so the last bits of
        // total can vary between runs and differ from the ordered sum cum below.
        const double total = tbb::parallel_reduce(
            tbb::blocked_range<size_t>(0, n, 1), 0.0,
            [&](const tbb::blocked_range<size_t>& r, double acc) {
                for (size_t i = r.begin(); i < r.end(); ++i) acc += min_sq_dist[i];
                return acc;
            },
            std::plus<double>(), tbb::auto_partitioner());
        // Walks the running sum to the target. Squared distances 0, 1, 3 give total 4; a draw of
        // 0.5 makes the target 2, the sums run 0, 1, 4, and sample 2 is picked. If no running sum
        // reaches the target, sample 0 is taken.
        const double target = total * canonical_draw(gen);

        size_t pick = 0;
        double cum = 0.0;
        for (size_t j = 0; j < n; ++j) {
            cum += min_sq_dist[j];
            if (cum >= target) {
                pick = j;
                break;
            }
        }
        take(pick, c);
        each_distance([&](size_t i, double d) {
            // Keeps the distance to the nearest seed so far. The negated test leaves equal values
            // alone but also stores a NaN, which d < min_sq_dist[i] would drop.
            if (!(d >= min_sq_dist[i])) min_sq_dist[i] = d;
        });
    }
    centroids = std::move(seeds);
}

// Runs fit() on this model while holding a full copy of the earlier state, at the cost of
// duplicating its vectors. The copy is restored only by the finiteness test below; an exception
// from fit() itself passes straight through.
template <class Fit>
void KMeans::keep_finite(Fit&& fit) {
    KMeans before = *this;
    fit();
    // Finite input does not guarantee finite centroids: two coordinates of 1e308 in one cluster
    // already sum to infinity.
    if (!all_finite(centroids.data(), centroids.size())) {
        *this = std::move(before);
        throw std::domain_error(
            "KMeans.fit: the centroids are not finite (NaN or infinity): the data's values are "
            "too large for double-precision arithmetic; scale the features down");
    }
}

// checked_clusters has to come first, because it proves that X holds n*m values before the
// finiteness scan reads them through the view. The plain path ends with iterate and makes no label
// pass, unlike fit_view.
void KMeans::fit(const std::vector<double>& X, size_t n, size_t m) {
    checked_clusters(X, n, m, "fit");
    const MatrixView x = MatrixView::column_major(X.data(), n, m);
    checked_view_fit(x, "fit");
    keep_finite([&] {
        if (!plain_options()) {
            fit_optional(x, nullptr, nullptr);
            return;
        }
        seed_plain(x);
        initialized = true;
        iterate(x, kPlainFit, false);
    });
}

// A bare pointer carries no length, so the caller must supply n*m column-major values. A null
// sample_weight leaves the choice between the plain and optional paths to the options.
void KMeans::fit_weighted(const double* X, const double* sample_weight, size_t n, size_t m) {
    fit_view(MatrixView::column_major(X, n, m), sample_weight, "fit_weighted");
}

void KMeans::fit_in_place(const MatrixView& X, const double* sample_weight) {
    fit_view(X, sample_weight, "fit_in_place");
}

void KMeans::fit_view(const MatrixView& X, const double* sample_weight, const char* method) {
    checked_view_fit(X, method);
    keep_finite([&] {
        if (sample_weight != nullptr || !plain_options()) {
            fit_optional(X, sample_weight, nullptr);
            return;
        }
        seed_plain(X);
        initialized = true;
        // With blocked false, iterate returns false for every algorithm, so the label pass runs
        // here. It labels against the final centroids and needs labels resized first, since
        // iterate has emptied it.
        if (!iterate(X, kPlainFit, false)) {
            labels.resize(X.rows());
            inertia = label_pass(X, nullptr, labels.data());
        }
    });
}

void KMeans::fit_from_centroids(const double* X, const double* sample_weight, size_t n,
                                size_t m, const double* start) {
    fit_from_centroids_view(MatrixView::column_major(X, n, m), sample_weight, start,
                            "fit_from_centroids");
}

void KMeans::fit_from_centroids_in_place(const MatrixView& X, const double* sample_weight,
                                         const double* start) {
    fit_from_centroids_view(X, sample_weight, start, "fit_from_centroids_in_place");
}

void KMeans::fit_from_centroids_view(const MatrixView& X, const double* sample_weight,
                                     const double* start, const char* method) {
    // Besides checking X, this proves that k*m does not wrap before that many values of start are
    // read.
    const size_t k = checked_view_fit(X, method);
    if (!all_finite(start, k * X.cols()))
        reject(method, "the starting centroids contain NaN or infinite values");
    // Given starts go through fit_optional even when all options are plain, as seed_plain would
    // draw its own centroids.
    keep_finite([&] { fit_optional(X, sample_weight, start); });
}

// Seeding and the iterations share one generator, so adding, removing or reordering a draw changes
// all later ones and with them the result for a fixed seed.
void KMeans::fit_optional(const MatrixView& X, const double* weights, const double* start) {
    const size_t n = X.rows(), m = X.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    // Rejects before any member has been changed, so the previous model stays intact. Given starts
    // need no draw and skip the test.
    if (start == nullptr && init == "random" && k > n)
        reject("fit", "init 'random' needs at least n_clusters samples, got " +
                          std::to_string(n));
    // One generator for every draw of the fit.
    std::mt19937 gen(seed >= 0 ? static_cast<uint32_t>(seed) : std::random_device("default")());
    std::vector<double> seeds(k * m);
    // One choice for every loop of the fit, sized by an assignment pass.
    const bool parallel = worth_threads(n * k * std::max<size_t>(m, 1));
    // Given starts take precedence over init. For greedy seeding, n_local_trials = 0 is raised to
    // one trial.
    if (start != nullptr)
        to_feature_major(start, k, m, seeds.data());
    else if (init == "random")
        random_samples(X, k, gen, seeds.data());
    else
        greedy_kmeanspp(X, weights, k, static_cast<size_t>(std::max(n_local_trials, 1)),
                        gen, seeds.data(), parallel);
    centroids = std::move(seeds);
    initialized = true;
    FitContext ctx;
    ctx.weights = weights;
    // ctx only points at the local generator, so nothing may keep the context beyond this call.
    ctx.generator = &gen;
    ctx.stop_on_tol = tol_on_squared_shift;
    ctx.parallel = parallel;
    ctx.fixed_sums = true;
    // A true result skips the label pass, so run_blocked may return true only when labels and
    // inertia already match the final centroids.
    if (!iterate(X, ctx, true)) {
        labels.resize(n);
        inertia = label_pass(X, weights, labels.data());
    }
}

// Installs next as the centroids and returns whether to stop. A centroid moving by (3, 4) adds 5
// to the shift and 25 to the squared shift. The swap leaves the old centroids in next, so the
// caller must overwrite all of it before the next call. The tolerance is tested here regardless of
// ctx.stop_on_tol.
bool KMeans::move_centroids(std::vector<double>& next, size_t m) {
    const size_t k = static_cast<size_t>(n_clusters);
    double shift = 0.0, sq_shift = 0.0;
    for (size_t c = 0; c < k; ++c) {
        double d2 = 0.0;
        for (size_t f = 0; f < m; ++f) {
            const double d = centroids[c + f * k] - next[c + f * k];
            d2 += d * d;
        }
        shift += std::sqrt(d2);
        sq_shift += d2;
    }
    centroids.swap(next);
    return counted_update_stops(shift, sq_shift, true);
}

// Expects seeded centroids and discards the previous fit's results before running. The return
// value tells the caller whether the final label pass can be skipped; only run_blocked can make it
// true.
bool KMeans::iterate(const MatrixView& X, const FitContext& ctx, bool blocked) {
    iterations = 0;
    converged = false;
    stopped_on_repeat = false;
    inertia.reset();
    labels.clear();
    switch (algorithm) {
        case KMeansAlgorithm::ELKAN: run_elkan_on(X, ctx); return false;
        case KMeansAlgorithm::HAMERLY:
            if (blocked)
                run_hamerly_bounded(X, ctx);
            else
                run_hamerly_on(X, ctx);
            return false;
        default:
            if (blocked) return run_blocked(X, ctx);
            run_standard(X, ctx);
            return false;
    }
}

// Returns the quantity a fit stores as inertia, taken for the given data against the current
// centroids, without handing back labels.
double KMeans::score_weighted(const double* X, const double* sample_weight, size_t n,
                              size_t m) const {
    checked_model(m, "score_weighted");
    if (!all_finite(X, n * m)) reject("score_weighted", "X contains NaN or infinite values");
    return label_pass(MatrixView::column_major(X, n, m), sample_weight, nullptr);
}

double KMeans::score_in_place(const MatrixView& X, const double* sample_weight) const {
    checked_view_model(X, "score_in_place");
    return label_pass(X, sample_weight, nullptr);
}

void KMeans::run_standard(const MatrixView& X, const FitContext& ctx) {
    const size_t n = X.rows(), m = X.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    // These locals hide the member labels, which stays empty after this run. The -1 entries are
    // placeholders until the first assignment.
    std::vector<int> labels(n, -1), new_labels(n, -1);
    // With no iterations allowed, the seeds remain as the final centroids.
    if (max_iter < 1) return;
    std::vector<double> sums(k * m), next(k * m);
    std::vector<size_t> counts(k);
    for (int t = 0; t < max_iter; ++t) {
        assign(X, new_labels.data());
        // An unchanged assignment would give each non-empty cluster the same mean again. Leaving
        // before move_centroids means this last pass is not counted in iterations.
        if (t > 0 && new_labels == labels) {
            converged = true;
            stopped_on_repeat = true;
            break;
        }
        labels.swap(new_labels);

        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), size_t{0});
        for (size_t i = 0; i < n; ++i) ++counts[static_cast<size_t>(labels[i])];
        // Each sum receives its samples in index order.
        add_samples(X, labels.data(), nullptr, 0, n, sums.data(), 1, k);
        for (size_t c = 0; c < k; ++c) {
            if (counts[c] >= 1) {
                // Multiplying by the reciprocal can round differently from dividing: a sum of 49
                // over 49 samples gives just under 1. Switching to a division would change results
                // in the last bits.
                const double r = 1.0 / static_cast<double>(counts[c]);
                for (size_t f = 0; f < m; ++f) next[c + f * k] = r * sums[c + f * k];
            } else {
                // An empty cluster has no mean and restarts at a random sample. The draws happen
                // in centroid order, which keeps them reproducible with a seeded generator.
                const size_t s = ctx.draw_index(n);
                for (size_t f = 0; f < m; ++f) next[c + f * k] = X(s, f);
            }
        }
        // The new centroids are already in place when this stops the loop.
        if (move_centroids(next, m)) break;
    }
}

void KMeans::assign(const MatrixView& X, int* out) const {
    const size_t n = X.rows(), m = X.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    // The tree breaks ties by the order it reaches points, the block path below by lowest index,
    // so a sample equally far from two centroids may be labelled differently by the two.
    if (use_kdtree) {
        std::vector<double> points(k * m), query(m);
        // The tree wants each centroid's coordinates contiguous and only borrows them, so points
        // is declared before the tree and must stay unchanged while it is searched.
        to_point_major(centroids.data(), k, m, points.data());
        KdTree tree;
        tree.build(points.data(), k, m);
        double best = 0.0;
        for (size_t i = 0; i < n; ++i) {
            gather_sample(X, i, query.data());
            const int label = tree.nearest(query.data(), best);
            // -1 only when every distance overflowed: all tie, the first wins.
            out[i] = label < 0 ? 0 : label;
        }
        return;
    }
    // Working in blocks limits the scratch to block*k distances however large n is. Row r of a
    // block has its k distances starting at r*k.
    const size_t block = block_rows(k);
    std::vector<double> d(block * k);
    double best = 0.0;
    for (size_t begin = 0; begin < n; begin += block) {
        const size_t rows = std::min(block, n - begin);
        block_sq_distances(X, centroids.data(), k, begin, rows, d.data());
        for (size_t r = 0; r < rows; ++r)
            out[begin + r] = argmin_lowest(d.data() + r * k, k, best);
    }
}

// Labels are returned as doubles, which hold any 32-bit label exactly.
std::vector<double> KMeans::predict(const std::vector<double>& X, size_t n, size_t m) {
    checked_fitted(X, n, m, "predict");
    std::vector<int> labels(n);
    assign(MatrixView::column_major(X.data(), n, m), labels.data());
    return std::vector<double>(labels.begin(), labels.end());
}

void KMeans::predict_in_place(const MatrixView& X, int32_t* out) const {
    checked_view_model(X, "predict_in_place");
    if (use_gemm(X)) {
        label_pass(X, nullptr, out, false);
        return;
    }
    // The rows are independent: blocks of them on all cores, when worth it.
    const Chunks chunks = fixed_chunks(X.rows());
    const size_t k = static_cast<size_t>(n_clusters);
    // Each chunk's view counts its rows from 0, so its labels start at out + b and chunks write
    // disjoint ranges. With use_kdtree, each chunk builds its own tree.
    for_chunks(chunks, worth_threads(X.rows() * k * X.cols()), [&](size_t, size_t b, size_t e) {
        assign(X.row_block(b, e - b), out + b);
    });
}

std::vector<double> KMeans::transform(const std::vector<double>& X, size_t n, size_t m) {
    const size_t k = checked_fitted(X, n, m, "transform");
    size_t nk = 0;
    // checked_shape does not cover n*k, and a wrapped product would allocate too small a buffer
    // for the loop below.
    if (!checked_mul(n, k, nk)) reject("transform", "n * n_clusters is too large");
    std::vector<double> out(nk);
    const MatrixView x = MatrixView::column_major(X.data(), n, m);
    const size_t block = block_rows(k);
    for (size_t begin = 0; begin < n; begin += block) {
        const size_t rows = std::min(block, n - begin);
        // Squared distances are written straight into the result, with sample i against centroid c
        // at i*k + c; the roots are taken in place afterwards.
        block_sq_distances(x, centroids.data(), k, begin, rows, out.data() + begin * k);
    }
    for (double& v : out) v = std::sqrt(v);
    return out;
}

template <class T>
void KMeans::transform_view(const MatrixView& X, T* out) const {
    const size_t k = checked_view_model(X, "transform_in_place");
    const size_t n = X.rows();
    // The exact distances, block by block on all cores when worth it; float32
    // output rounds each double once.
    const Chunks chunks = fixed_chunks(n);
    for_chunks(chunks, worth_threads(n * k * X.cols()), [&](size_t, size_t b, size_t e) {
        // Each chunk has its own distance buffer and writes only its own output rows. With k = 3,
        // a block beginning at row 4 writes from out[12], and that row's distance to centroid 2
        // lands in out[14].
        const size_t block = block_rows(k);
        std::vector<double> d(block * k);
        for (size_t begin = b; begin < e; begin += block) {
            const size_t rows = std::min(block, e - begin);
            block_sq_distances(X, centroids.data(), k, begin, rows, d.data());
            T* o = out + begin * k;
            for (size_t j = 0; j < rows * k; ++j) o[j] = static_cast<T>(std::sqrt(d[j]));
        }
    });
}

// These two overloads instantiate transform_view for double and float, so its definition can stay
// in this source file.
void KMeans::transform_in_place(const MatrixView& X, double* out) const { transform_view(X, out); }
void KMeans::transform_in_place(const MatrixView& X, float* out) const { transform_view(X, out); }

// The distances are to the final centroids. If fit throws, transform is not reached.
std::vector<double> KMeans::fit_transform(const std::vector<double>& X, size_t n, size_t m) {
    fit(X, n, m);
    return transform(X, n, m);
}

}  // namespace kestrix
