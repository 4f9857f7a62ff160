// The bound-accelerated Lloyd runs. Both keep, per sample, an upper bound on
// the distance to its own centroid and skip the samples (and, for Elkan, the
// centroids) that the triangle inequality rules out; they stop after a
// reassignment pass that changes no label.

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/spin_mutex.h>

#include "cluster/chunks.hpp"
#include "cluster/distances.hpp"
#include "cluster/gemm_distances.hpp"
#include "cluster/kmeans.hpp"
#include "core/buffers.hpp"
#include "core/sizes.hpp"

namespace kestrix {

using namespace cluster;

namespace {

using SampleRange = tbb::blocked_range<size_t>;

// body over all samples: split over the worker threads, or as one range on
// this thread.
template <class Body>
void for_samples(size_t n, const Body& body, bool parallel = true) {
    if (!parallel) {
        if (n > 0) body(SampleRange(0, n, 1));
        return;
    }
    tbb::parallel_for(SampleRange(0, n, 1), body, tbb::auto_partitioner());
}

// fn(c) for every cluster: in parallel, or in index order on this thread.
template <class Fn>
void for_clusters(size_t k, bool parallel, const Fn& fn) {
    const int count = static_cast<int>(k);
    if (!parallel) {
        for (int c = 0; c < count; ++c) fn(static_cast<size_t>(c));
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<int>(0, count, 1),
        [&](const tbb::blocked_range<int>& r) {
            for (int c = r.begin(); c < r.end(); ++c) fn(static_cast<size_t>(c));
        },
        tbb::auto_partitioner());
}

double distance(const double* a, const double* b, size_t m) {
    return std::sqrt(sq_distance(a, b, m));
}

// lo[c] = max(0, lo[c] - shift[c]), written so that it vectorizes (the
// comparison form gives max(0, v) also for NaN and -0.0).
void lower_bounds_down(double* __restrict lo, const double* __restrict shift, size_t k) {
    for (size_t c = 0; c < k; ++c) {
        const double v = lo[c] - shift[c];
        lo[c] = v > 0.0 ? v : 0.0;
    }
}

// Adds the samples [b, e) into their clusters' sums (feature-major, k
// columns) and weights (counts when w is null), each sum in index order.
void sum_samples(const MatrixView& x, size_t k, const int* labels, const double* w, size_t b,
                 size_t e, double* sums, double* mass) {
    for (size_t i = b; i < e; ++i) mass[labels[i]] += w ? w[i] : 1.0;
    add_samples(x, labels, w, b, e, sums, 1, k);
}

// The per-cluster sums of all samples, one row of m per cluster (into rows),
// and the clusters' weights (into mass): every fixed chunk sums its own
// samples in index order and the chunks are added in chunk order, so the
// bits do not depend on the thread count. parts: scratch for the chunks.
void chunked_sums(const MatrixView& x, size_t k, const int* labels, const double* w, const Chunks& chunks, bool parallel, std::vector<double>& parts,
                  std::vector<double>& sums, std::vector<double>& rows,
                  std::vector<double>& mass) {
    const size_t m = x.cols();
    const size_t km = k * m;
    parts.resize(chunks.count * (km + k));
    for_chunks(chunks, parallel, [&](size_t c, size_t b, size_t e) {
        double* local = parts.data() + c * (km + k);
        std::fill(local, local + km + k, 0.0);
        sum_samples(x, k, labels, w, b, e, local, local + km);
    });
    sums.assign(km, 0.0);
    mass.assign(k, 0.0);
    for (size_t c = 0; c < chunks.count; ++c) {
        const double* local = parts.data() + c * (km + k);
        for (size_t j = 0; j < km; ++j) sums[j] += local[j];
        for (size_t j = 0; j < k; ++j) mass[j] += local[km + j];
    }
    rows.resize(km);
    to_point_major(sums.data(), k, m, rows.data());
}

// The centroids as the runs see them, with what the update step derives.
struct RunCentroids {
    size_t k, m;
    std::vector<double> points;    // one row of m coordinates per centroid
    std::vector<double> shift;     // how far each centroid moved in the last update
    std::vector<double> s;         // half the distance to the nearest other centroid
    std::vector<double> half_gap;  // k*k half distances between centroids (Hamerly)
    double sum_shift = 0.0, sq_shift = 0.0;  // of the last update, for the shift test

    RunCentroids(const std::vector<double>& store, size_t k_, size_t m_)
        : k(k_), m(m_), points(k_ * m_), shift(k_), s(k_) {
        to_point_major(store.data(), k, m, points.data());
    }

    // The common update from the per-cluster sums in rows (one row of m per
    // cluster; overwritten) and the clusters' weights (their sample counts
    // when unweighted): mean of each cluster, or a sample drawn by draw for an
    // empty one; then shifts, the feature-major store and s.
    template <class Draw>
    void update(std::vector<double>& rows, const std::vector<double>& mass, const MatrixView& X,
                bool parallel, std::vector<double>& store, const Draw& draw) {
        for (size_t c = 0; c < k; ++c) {
            double* row = rows.data() + c * m;
            if (mass[c] > 0.0) {
                if (m > 0) cblas_dscal(static_cast<int>(m), 1.0 / mass[c], row, 1);
            } else {
                gather_sample(X, draw(X.rows()), row);
            }
        }
        for_clusters(k, parallel, [&](size_t c) {
            shift[c] = distance(points.data() + c * m, rows.data() + c * m, m);
        });
        points.swap(rows);
        to_feature_major(points.data(), k, m, store.data());
        if (parallel) half_gap.resize(k * k);
        sq_shift = 0.0;
        sum_shift = 0.0;
        for (size_t c = 0; c < k; ++c) {
            sq_shift += shift[c] * shift[c];
            sum_shift += shift[c];
        }
        for_clusters(k, parallel, [&](size_t c) {
            double nearest = kLargest;
            for (size_t j = 0; j < k; ++j) {
                if (j == c) continue;
                const double d = distance(points.data() + c * m, points.data() + j * m, m);
                if (parallel) half_gap[c * k + j] = 0.5 * d;
                nearest = std::min(nearest, d);
            }
            s[c] = 0.5 * nearest;
        });
    }
};

// One pass over the samples after an update. For each sample, with a its
// label at the start: bounds(i, a) moves its bounds by the shifts; a sample
// whose test s[a] >= upper settles it keeps its label; any other gets its
// exact distance to a as its new upper bound, then every centroid j != a, in
// index order, that admit(i, a, j, upper) lets through is measured (seen(i,
// j, d) records the distance) and taken when strictly closer; last, done(i)
// runs. Returns whether any label changed.
//
// Every step reads and writes only sample i's entries (and the shared
// centroids), so doing them per sample in one pass gives the same results as
// separate passes over all samples, with one sweep over the bounds instead of
// several.
//
// The upper bound only falls during a sample's scan and admit lets through
// fewer centroids as it falls, so the centroids admitted at the start are a
// superset of those measured: their distances are computed up front, several
// at once, and the scan then re-checks admit with the current bound.
template <class Bounds, class Admit, class Seen, class Done>
bool reassign(const MatrixView& X, size_t k, const RunCentroids& cent,
              std::vector<int>& labels, std::vector<double>& upper, const Bounds& bounds,
              const Admit& admit, const Seen& seen, const Done& done) {
    const size_t n = X.rows(), m = X.cols();
    std::atomic<bool> changed{false};
    for_samples(n, [&](const SampleRange& r) {
        std::vector<double> sample(m), dist(k);
        std::vector<size_t> candidates(k);
        for (size_t i = r.begin(); i < r.end(); ++i) {
            const size_t a = static_cast<size_t>(labels[i]);
            bounds(i, a);
            if (cent.s[a] >= upper[i]) {
                done(i);
                continue;
            }
            gather_sample(X, i, sample.data());
            double u = distance(sample.data(), cent.points.data() + a * m, m);
            size_t count = 0;
            for (size_t j = 0; j < k; ++j) {
                candidates[count] = j;
                count += static_cast<size_t>((j != a) & admit(i, a, j, u));
            }
            sq_distances_to_rows(sample.data(), cent.points.data(), m, candidates.data(), count,
                                 dist.data());
            for (size_t t = 0; t < count; ++t) {
                const size_t j = candidates[t];
                if (!admit(i, a, j, u)) continue;
                const double d = std::sqrt(dist[t]);
                seen(i, j, d);
                if (d < u) {
                    u = d;
                    labels[i] = static_cast<int>(j);
                    changed.store(true, std::memory_order_relaxed);
                }
            }
            upper[i] = u;
            done(i);
        }
    });
    return changed.load();
}

// Elkan's lower bounds, n rows of k, kept lazily.
//
// Each iteration lowers every bound of every sample, lo = max(0, lo - shift),
// but a sample that the test s[a] >= upper settles never reads its row, and
// after the pass its own entry is its upper bound again. So a row is only
// brought up to date when its sample is examined: the same subtractions, in
// the same order, replayed from the shifts of the iterations it missed. A
// row starts as the distances to the starting centroids, and those too are
// computed when the sample is first examined (the same ordered sums as the
// first assignment's, so the same bits). On well-clustered data most samples
// are settled by the test in every iteration, and their rows are never read.
// Rows are stored in the order samples first need them, so the memory of rows
// never needed is never touched (fresh pages are costly to fault in).
class ElkanBounds {
public:
    // start: the starting centroids in the feature-major store.
    ElkanBounds(const MatrixView& X, size_t k, const std::vector<double>& start)
        : X_(X), n_(X.rows()), k_(k), start_(start), slot_(X.rows(), -1), stamp_(X.rows(), -1) {
        const size_t n = n_;
        size_t nk = 0;
        if (!checked_mul(n, k, nk))
            throw std::invalid_argument("KMeans.run_elkan: n * n_clusters is too large");
        lower_ = untouched_array<double>(nk);
    }

    // Records the shifts of iteration t (called once per iteration, in order).
    void add_shifts(int t, const std::vector<double>& shift) {
        if (history_.empty()) base_ = t;
        history_.insert(history_.end(), shift.begin(), shift.end());
        current_ = t;
    }

    // Sample i's row as it stands after the bounds step of iteration
    // current_; a is its label and upper_before its upper bound before that
    // step.
    double* bring_down(size_t i, size_t a, double upper_before) {
        double* lo = slot_[i] < 0 ? start_row(i) : row(i);
        replay(i, lo);
        // Skipped iterations ended with the own entry set to the upper bound.
        const double v = upper_before - history_[static_cast<size_t>(current_ - base_) * k_ + a];
        lo[a] = v > 0.0 ? v : 0.0;
        stamp_[i] = current_;
        return lo;
    }

    // Brings every row to its state after iteration current_'s pass, so the
    // shift history can be dropped; done now and then to keep it short.
    void settle(const int* labels, const double* upper) {
        for_samples(n_, [&](const SampleRange& r) {
            for (size_t i = r.begin(); i < r.end(); ++i) {
                if (stamp_[i] == current_) continue;
                double* lo = slot_[i] < 0 ? start_row(i) : row(i);
                replay(i, lo);
                lo[static_cast<size_t>(labels[i])] = upper[i];
                stamp_[i] = current_;
            }
        });
        history_.clear();
    }

    // The history may grow to a quarter of the bounds' size (at least 32
    // iterations): replaying it costs no more than lowering every row in
    // every iteration would have, and settling touches every row.
    bool history_full() const {
        return history_.size() >= std::max<size_t>(32, n_ / 4) * k_;
    }

private:
    double* row(size_t i) { return lower_.get() + static_cast<size_t>(slot_[i]) * k_; }

    // A row for sample i: its distances to the starting centroids.
    double* start_row(size_t i) {
        slot_[i] = next_slot_.fetch_add(1, std::memory_order_relaxed);
        double* lo = row(i);
        block_sq_distances(X_, start_.data(), k_, i, 1, lo);
        for (size_t c = 0; c < k_; ++c) lo[c] = std::sqrt(lo[c]);
        return lo;
    }

    // The bounds steps of the iterations after the row's last update.
    void replay(size_t i, double* lo) const {
        for (int t = stamp_[i] + 1; t <= current_; ++t)
            lower_bounds_down(lo, history_.data() + static_cast<size_t>(t - base_) * k_, k_);
    }

    MatrixView X_;
    size_t n_, k_;
    std::vector<double> start_;
    std::unique_ptr<double[]> lower_;
    std::vector<int> slot_;        // where sample i's row is, -1 before it has one
    std::atomic<int> next_slot_{0};
    std::vector<int> stamp_;       // iteration whose pass last left the row current
    std::vector<double> history_;  // shifts of iterations base_ ... current_
    int base_ = 0, current_ = -1;
};

// Elkan's pass: reassign's steps with Elkan's bounds, spelled out over plain
// pointers so that the per-centroid loops over a sample's k lower bounds stay
// in registers and vectorize. Same steps, same order, same results.
// store: the centroids feature-major (k columns), for the blocked kernel.
bool elkan_pass(const MatrixView& X, size_t k, const RunCentroids& cent,
                const double* store, int* labels, double* upper, ElkanBounds& bounds,
                bool parallel) {
    const size_t n = X.rows(), m = X.cols();
    std::atomic<bool> changed{false};
    const double* shift = cent.shift.data();
    const double* s = cent.s.data();
    const double* points = cent.points.data();
    for_samples(n, [&](const SampleRange& r) {
        std::vector<double> sample(m), dist(k), all(k);
        std::vector<size_t> candidates(k);
        for (size_t i = r.begin(); i < r.end(); ++i) {
            const size_t a = static_cast<size_t>(labels[i]);
            double u = upper[i] + shift[a];
            if (s[a] >= u) {
                upper[i] = u;
                continue;
            }
            double* lo = bounds.bring_down(i, a, upper[i]);
            gather_sample(X, i, sample.data());
            u = distance(sample.data(), points + a * m, m);
            // Written every time and kept only when admitted: the test is a
            // coin flip per centroid, which a branch mispredicts half the time.
            size_t count = 0;
            for (size_t j = 0; j < k; ++j) {
                candidates[count] = j;
                count += static_cast<size_t>((j != a) & (lo[j] < u));
            }
            if (2 * count >= k) {
                // Most centroids to measure: all of them in one vectorized
                // pass (the same ordered sums, so the same values).
                block_sq_distances(sample.data(), 1, m, store, k, 0, 1, all.data());
                for (size_t t = 0; t < count; ++t) dist[t] = all[candidates[t]];
            } else {
                sq_distances_to_rows(sample.data(), points, m, candidates.data(), count,
                                     dist.data());
            }
            size_t label = a;
            for (size_t t = 0; t < count; ++t) {
                const size_t j = candidates[t];
                if (!(lo[j] < u)) continue;
                const double d = std::sqrt(dist[t]);
                lo[j] = d;
                if (d < u) {
                    u = d;
                    label = j;
                }
            }
            if (label != a) {
                labels[i] = static_cast<int>(label);
                changed.store(true, std::memory_order_relaxed);
            }
            upper[i] = u;
            lo[label] = u;
        }
    }, parallel);
    return changed.load();
}

}  // namespace

size_t KMeans::checked_run(const std::vector<double>& X, size_t n, size_t m, const char* method,
                           bool blas_sizes) const {
    const size_t k = checked_clusters(X, n, m, method);
    if (centroids.size() != k * m)
        throw std::invalid_argument(std::string("KMeans.") + method +
                                    ": the centroids do not hold n_clusters * n_features values");
    if (m > static_cast<size_t>(INT_MAX) || (blas_sizes && n > static_cast<size_t>(INT_MAX)))
        throw std::invalid_argument(std::string("KMeans.") + method +
                                    ": X is too large for BLAS int sizes");
    return k;
}

void KMeans::run_elkan(const std::vector<double>& X, size_t n, size_t m) {
    checked_run(X, n, m, "run_elkan", true);
    iterations = 0;
    converged = false;
    stopped_on_repeat = false;
    run_elkan_on(MatrixView::column_major(X.data(), n, m), kPlainFit);
}

void KMeans::run_hamerly(const std::vector<double>& X, size_t n, size_t m) {
    checked_run(X, n, m, "run_hamerly", false);
    iterations = 0;
    converged = false;
    stopped_on_repeat = false;
    run_hamerly_on(MatrixView::column_major(X.data(), n, m), kPlainFit);
}

void KMeans::run_elkan_on(const MatrixView& x, const FitContext& ctx) {
    const size_t n = x.rows(), m = x.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    if (m > static_cast<size_t>(INT_MAX) || n > static_cast<size_t>(INT_MAX))
        throw std::invalid_argument("KMeans.run_elkan: X is too large for BLAS int sizes");
    const double* w = ctx.weights;
    auto draw = [&ctx](size_t count) { return ctx.draw_index(count); };
    RunCentroids cent(centroids, k, m);
    ElkanBounds bounds(x, k, centroids);
    std::vector<int> labels(n, -1);
    std::vector<double> upper(n, kLargest);

    // One-hot labels for the sums: column c of H marks the samples of cluster
    // c (with their weights, when weighted). Written here by the first
    // assignment, in parallel; afterwards only the rows whose label moved are
    // rewritten. encoded holds the label each row of H marks.
    const bool iterate = max_iter >= 1;
    // X^T H is one product for float64 X in either layout; float32 X takes
    // the chunked sums.
    const bool one_hot = iterate && !ctx.fixed_sums && !x.is_float32();
    const auto H = zeroed_array<double>(one_hot ? n * k : 0);
    std::vector<int> encoded(one_hot ? n : 0, -1);

    // The first assignment. The lower bounds it would store are the distances
    // to these centroids, which ElkanBounds recomputes for the samples that
    // need them.
    for_samples(n, [&](const SampleRange& r) {
        const size_t block = block_rows(k);
        std::vector<double> d(block * k);
        for (size_t begin = r.begin(); begin < r.end(); begin += block) {
            const size_t rows = std::min(block, r.end() - begin);
            block_sq_distances(x, centroids.data(), k, begin, rows, d.data());
            for (size_t j = 0; j < rows * k; ++j) d[j] = std::sqrt(d[j]);
            for (size_t j = 0; j < rows; ++j) {
                const size_t i = begin + j;
                labels[i] = argmin_lowest(d.data() + j * k, k, upper[i]);
                if (!one_hot) continue;
                H[i + static_cast<size_t>(labels[i]) * n] = w ? w[i] : 1.0;
                encoded[i] = labels[i];
            }
        }
    }, ctx.parallel);
    if (!iterate) return;

    std::vector<double> rows(k * m);
    std::vector<double> counts(k);
    std::vector<double> parts, sums;
    const Chunks chunks = fixed_chunks(n);
    const int ni = static_cast<int>(n), mi = static_cast<int>(m), ki = static_cast<int>(k);
    for (int t = 0; t < max_iter; ++t) {
        if (!one_hot) {
            // Plain sums are k times less work than the one-hot product, and
            // do not wake the BLAS threads.
            chunked_sums(x, k, labels.data(), w, chunks, ctx.parallel, parts, sums, rows, counts);
        } else {
            std::fill(counts.begin(), counts.end(), 0.0);
            for (size_t i = 0; i < n; ++i) {
                const size_t l = static_cast<size_t>(labels[i]);
                counts[l] += w ? w[i] : 1.0;
                if (encoded[i] == labels[i]) continue;
                H[i + static_cast<size_t>(encoded[i]) * n] = 0.0;
                H[i + l * n] = w ? w[i] : 1.0;
                encoded[i] = labels[i];
            }
            // Sums as X^T H: cluster c's m sums are contiguous. With no
            // features there is nothing to sum (and ldc = 0 would be rejected).
            // Row-major X is the column-major m x n matrix X^T itself.
            const int ld = blas_leading_dimension(x);
            if (m > 0) {
                cblas_dgemm(CblasColMajor, x.row_major() ? CblasNoTrans : CblasTrans,
                            CblasNoTrans, mi, ki, ni, 1.0, x.data<double>(), ld, H.get(), ni, 0.0,
                            rows.data(), mi);
            }
        }
        cent.update(rows, counts, x, false, centroids, draw);
        if (counted_update_stops(cent.sum_shift, cent.sq_shift, ctx.stop_on_tol)) break;

        bounds.add_shifts(t, cent.shift);
        if (!elkan_pass(x, k, cent, centroids.data(), labels.data(), upper.data(), bounds,
                        ctx.parallel)) {
            converged = true;
            stopped_on_repeat = true;
            break;
        }
        if (bounds.history_full() && t + 1 < max_iter) bounds.settle(labels.data(), upper.data());
    }
}

// The textbook method also keeps a lower bound on the distance to the
// second-nearest centroid; this reassignment test never reads it, so it is not
// kept (recomputing it exactly would cost a full distance pass per iteration
// and change nothing).
void KMeans::run_hamerly_on(const MatrixView& x, const FitContext& ctx) {
    const size_t n = x.rows(), m = x.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    if (m > static_cast<size_t>(INT_MAX))
        throw std::invalid_argument("KMeans.run_hamerly: X is too large for BLAS int sizes");
    const double* w = ctx.weights;
    auto draw = [&ctx](size_t count) { return ctx.draw_index(count); };
    RunCentroids cent(centroids, k, m);
    std::vector<int> labels(n, -1);
    std::vector<double> upper(n, kLargest);

    for_samples(n, [&](const SampleRange& r) {
        const size_t block = block_rows(k);
        std::vector<double> d(block * k);
        double best = 0.0;
        for (size_t begin = r.begin(); begin < r.end(); begin += block) {
            const size_t rows = std::min(block, r.end() - begin);
            block_sq_distances(x, centroids.data(), k, begin, rows, d.data());
            for (size_t j = 0; j < rows; ++j) {
                labels[begin + j] = argmin_lowest(d.data() + j * k, k, best);
                upper[begin + j] = std::sqrt(best);
            }
        }
    });
    if (max_iter < 1) return;

    std::vector<double> sums(k * m), rows(k * m);
    std::vector<double> counts(k);
    tbb::spin_mutex sums_lock;
    for (int t = 0; t < max_iter; ++t) {
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0.0);
        for_samples(n, [&](const SampleRange& r) {
            std::vector<double> local(k * m, 0.0), local_counts(k, 0.0);
            sum_samples(x, k, labels.data(), w, r.begin(), r.end(), local.data(),
                        local_counts.data());
            tbb::spin_mutex::scoped_lock hold(sums_lock);
            for (size_t j = 0; j < k * m; ++j) sums[j] += local[j];
            for (size_t c = 0; c < k; ++c) counts[c] += local_counts[c];
        });
        to_point_major(sums.data(), k, m, rows.data());
        cent.update(rows, counts, x, true, centroids, draw);
        if (counted_update_stops(cent.sum_shift, cent.sq_shift, ctx.stop_on_tol)) break;

        const double* shift = cent.shift.data();
        const double* half_gap = cent.half_gap.data();
        const bool changed = reassign(
            x, k, cent, labels, upper, [&](size_t i, size_t a) { upper[i] += shift[a]; },
            [&](size_t, size_t a, size_t j, double u) { return u > half_gap[a * k + j]; },
            [](size_t, size_t, double) {}, [](size_t) {});
        if (!changed) {
            converged = true;
            stopped_on_repeat = true;
            break;
        }
    }
}

}  // namespace kestrix

namespace kestrix {

using namespace cluster;

namespace {

// Samples measured against every centroid at once by the bounded run.
constexpr size_t kScanBatch = 32;

// The nearest of k squared distances (the lowest index among equals) and, in
// second, the smallest of the others (the largest finite double with k = 1).
int nearest_two(const double* d, size_t k, double& best, double& second) {
    const int label = argmin_lowest(d, k, best);
    double s = kLargest;
    for (size_t c = 0; c < k; ++c)
        if (c != static_cast<size_t>(label) && d[c] < s) s = d[c];
    second = s;
    return label;
}

}  // namespace

// Hamerly's method with its lower bounds. Besides the upper bound on the
// distance to its own centroid, every sample keeps a lower bound on the
// distance to every other centroid (the second nearest, less the largest
// shift of another centroid since). A sample is left alone while its upper
// bound is within that lower bound or within half the gap from its centroid
// to the nearest other one; failing both once the upper bound is exact, it is
// measured against every centroid with the blocked kernel, a batch of samples
// at a time, and takes the nearest, the lowest index among equals. So every
// iteration gives the Lloyd loop's labels. The loops run over fixed chunks and
// the sums are added in chunk order: the same bits on any number of threads.
void KMeans::run_hamerly_bounded(const MatrixView& x, const FitContext& ctx) {
    const size_t n = x.rows(), m = x.cols();
    const size_t k = static_cast<size_t>(n_clusters);
    const double* w = ctx.weights;
    auto draw = [&ctx](size_t count) { return ctx.draw_index(count); };
    const Chunks chunks = fixed_chunks(n);
    RunCentroids cent(centroids, k, m);
    std::vector<int> labels(n);
    std::vector<double> upper(n), lower(n);

    // Measures the samples idx[0, count) against every centroid; each takes
    // the nearest and exact bounds. Returns whether a label changed.
    auto measure = [&](const size_t* idx, size_t count, std::vector<double>& batch,
                       std::vector<double>& d) {
        batch.resize(kScanBatch * m);
        d.resize(kScanBatch * k);
        for (size_t f = 0; f < m; ++f)
            for (size_t r = 0; r < count; ++r) batch[r + f * kScanBatch] = x(idx[r], f);
        block_sq_distances(batch.data(), kScanBatch, m, centroids.data(), k, 0, count, d.data());
        bool moved = false;
        for (size_t r = 0; r < count; ++r) {
            const size_t i = idx[r];
            double best = 0.0, second = 0.0;
            const int label = nearest_two(d.data() + r * k, k, best, second);
            moved |= label != labels[i];
            labels[i] = label;
            upper[i] = std::sqrt(best);
            lower[i] = std::sqrt(second);
        }
        return moved;
    };

    for_chunks(chunks, ctx.parallel, [&](size_t, size_t b, size_t e) {
        std::vector<double> batch, d;
        size_t idx[kScanBatch];
        for (size_t begin = b; begin < e; begin += kScanBatch) {
            const size_t count = std::min(kScanBatch, e - begin);
            for (size_t r = 0; r < count; ++r) idx[r] = begin + r;
            measure(idx, count, batch, d);
        }
    });
    if (max_iter < 1) return;

    std::vector<double> parts, sums, rows, counts;
    std::vector<char> changed(chunks.count);
    for (int t = 0; t < max_iter; ++t) {
        chunked_sums(x, k, labels.data(), w, chunks, ctx.parallel, parts, sums, rows, counts);
        cent.update(rows, counts, x, false, centroids, draw);
        if (counted_update_stops(cent.sum_shift, cent.sq_shift, ctx.stop_on_tol)) break;

        // The largest shift, and the largest of the others: a sample's lower
        // bound drops by the largest shift of a centroid other than its own.
        const double* shift = cent.shift.data();
        const size_t farthest =
            static_cast<size_t>(std::max_element(shift, shift + k) - shift);
        const double most = shift[farthest];
        double most_other = 0.0;
        for (size_t c = 0; c < k; ++c)
            if (c != farthest) most_other = std::max(most_other, shift[c]);
        const double* s = cent.s.data();
        const double* points = cent.points.data();
        for_chunks(chunks, ctx.parallel, [&](size_t c, size_t b, size_t e) {
            std::vector<double> batch, d;
            size_t pending[kScanBatch];
            size_t count = 0;
            bool moved = false;
            for (size_t i = b; i < e; ++i) {
                const size_t a = static_cast<size_t>(labels[i]);
                double u = upper[i] + shift[a];
                const double l = lower[i] - (a == farthest ? most_other : most);
                const double z = std::max(s[a], l);
                if (z < u) u = std::sqrt(sq_distance_to(x, i, points + a * m));
                if (z >= u) {
                    upper[i] = u;
                    lower[i] = l;
                    continue;
                }
                pending[count++] = i;
                if (count == kScanBatch) {
                    moved |= measure(pending, count, batch, d);
                    count = 0;
                }
            }
            if (count > 0) moved |= measure(pending, count, batch, d);
            changed[c] = moved;
        });
        if (std::none_of(changed.begin(), changed.end(), [](char v) { return v; })) {
            converged = true;
            stopped_on_repeat = true;
            break;
        }
    }
}

}  // namespace kestrix
