#include "svm/kernel_cache.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/threads.hpp"
#include "core/vector_math.hpp"

namespace kestrix {

namespace {

// Rows shorter than this are computed on the calling thread: below it the
// tasks would cost more than the work.
constexpr size_t kParallelRow = 4096;
constexpr size_t kBlock = 1024;

// Samples per matrix-vector product: few enough that BLAS runs it on the
// calling thread (its own threads would only spin against oneTBB's).
size_t block_rows(size_t m) { return std::clamp<size_t>(8192 / std::max<size_t>(m, 1), 16, kBlock); }

// x^degree by squaring: the same value as pow up to rounding, without its cost.
double integer_power(double x, int degree) {
    if (degree < 0) return std::pow(x, static_cast<double>(degree));
    double result = 1.0;
    unsigned e = static_cast<unsigned>(degree);
    while (e) {
        if (e & 1u) result *= x;
        x *= x;
        e >>= 1;
    }
    return result;
}

// t[k] = (t[k] + coef0)^D as ((b b) b) ..., the order of repeated products.
template <int D>
void power_loop(double* t, size_t len, double coef0) {
    for (size_t k = 0; k < len; ++k) {
        const double b = t[k] + coef0;
        double r = b;
        for (int d = 1; d < D; ++d) r *= b;
        t[k] = r;
    }
}

// t[k] = K from the dot products t[k] (and the squared norms for rbf), in
// place; the exp loop stands alone so that it vectorises.
void kernel_from_dots(const KernelParams& p, double* t, size_t len, double sq_i,
                      const double* sq_j) {
    switch (p.kind) {
        case KernelKind::Rbf:
            // Rounding can push |x - z|^2 below 0 for near-equal samples.
            for (size_t k = 0; k < len; ++k)
                t[k] = std::min(0.0, p.gamma * (2.0 * t[k] - sq_i - sq_j[k]));
            for (size_t k = 0; k < len; ++k) t[k] = std::exp(t[k]);
            break;
        case KernelKind::Poly:
            if (p.degree < 1 || p.degree > 8) {
                for (size_t k = 0; k < len; ++k) t[k] = integer_power(t[k] + p.coef0, p.degree);
                break;
            }
            // Small degrees by repeated products, b (b (b ...)) from the
            // left, in one loop per degree that vectorises.
            switch (p.degree) {
                case 1: power_loop<1>(t, len, p.coef0); break;
                case 2: power_loop<2>(t, len, p.coef0); break;
                case 3: power_loop<3>(t, len, p.coef0); break;
                case 4: power_loop<4>(t, len, p.coef0); break;
                case 5: power_loop<5>(t, len, p.coef0); break;
                case 6: power_loop<6>(t, len, p.coef0); break;
                case 7: power_loop<7>(t, len, p.coef0); break;
                default: power_loop<8>(t, len, p.coef0); break;
            }
            break;
        case KernelKind::Linear: break;
        default: throw std::invalid_argument("Unsupported kernel type");
    }
}

}  // namespace

// --- cache --------------------------------------------------------------

KernelRowCache::KernelRowCache(size_t n, double budget_bytes) : entries(n) {
    const double floats = budget_bytes / sizeof(float);
    const double least = 2.0 * static_cast<double>(n);
    free_floats = static_cast<size_t>(std::max(floats, least));
}

void KernelRowCache::unlink(size_t i) {
    Entry& e = entries[i];
    (e.prev == npos ? head : entries[e.prev].next) = e.next;
    (e.next == npos ? tail : entries[e.next].prev) = e.prev;
    e.prev = e.next = npos;
}

void KernelRowCache::push_back(size_t i) {
    Entry& e = entries[i];
    e.prev = tail;
    e.next = npos;
    (tail == npos ? head : entries[tail].next) = i;
    tail = i;
}

void KernelRowCache::drop(size_t i) {
    unlink(i);
    free_floats += entries[i].values.size();
    std::vector<float>().swap(entries[i].values);
}

float* KernelRowCache::row(size_t i, size_t len, size_t& filled) {
    Entry& e = entries[i];
    const bool cached = !e.values.empty();
    if (cached) unlink(i);
    filled = e.values.size();
    if (filled < len) {
        const size_t more = len - filled;
        while (free_floats < more && head != npos) drop(head);
        std::vector<float> grown(len);
        std::copy(e.values.begin(), e.values.end(), grown.begin());
        e.values.swap(grown);
        free_floats -= std::min(free_floats, more);
    }
    push_back(i);
    return e.values.data();
}

void KernelRowCache::swap_indices(const std::vector<std::pair<size_t, size_t>>& pairs) {
    if (pairs.empty()) return;
    // Exchange the rows themselves, keeping the LRU order of the positions.
    for (auto [i, j] : pairs) {
        if (i == j) continue;
        const bool ci = !entries[i].values.empty(), cj = !entries[j].values.empty();
        if (ci) unlink(i);
        if (cj) unlink(j);
        std::swap(entries[i].values, entries[j].values);
        if (ci) push_back(j);
        if (cj) push_back(i);
    }
    // Then the entries within every row, each row on its own: a row that
    // holds one sample of a pair but not the other cannot be kept consistent
    // and is dropped.
    std::vector<size_t> rows;
    for (size_t k = head; k != npos; k = entries[k].next) rows.push_back(k);
    std::vector<unsigned char> stale(rows.size(), 0);
    auto swap_rows = [&](size_t begin, size_t end) {
        for (size_t k = begin; k != end; ++k) {
            std::vector<float>& v = entries[rows[k]].values;
            const size_t len = v.size();
            for (auto [i, j] : pairs) {
                const size_t lo = std::min(i, j), hi = std::max(i, j);
                if (len > hi) {
                    std::swap(v[lo], v[hi]);
                } else if (len > lo) {
                    stale[k] = 1;
                    break;
                }
            }
        }
    };
    // A swap costs about a nanosecond: batches below some milliseconds of
    // work stay on the calling thread. Waking the workers for them gains
    // little, and on a loaded machine the solver would wait at every batch
    // for a worker that is not running.
    if (rows.size() * pairs.size() < (size_t{1} << 22)) {
        swap_rows(0, rows.size());
    } else {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size(), 16),
                          [&](const tbb::blocked_range<size_t>& r) { swap_rows(r.begin(), r.end()); });
    }
    for (size_t k = 0; k < rows.size(); ++k)
        if (stale[k]) drop(rows[k]);
}

// --- signed kernel matrix -----------------------------------------------

KernelMatrix::KernelMatrix(const double* X, size_t n, size_t m, const std::vector<size_t>& rows,
                           const std::vector<double>& labels, const KernelParams& params,
                           double cache_bytes)
    : l(rows.size()), m(m), params(params), xs(rows.size() * m), sq(rows.size()),
      y(rows.size()), qd(rows.size()), cache(rows.size(), cache_bytes) {
    if (params.kind == KernelKind::Unsupported) throw std::invalid_argument("Unsupported kernel type");
    // Feature by feature: the rows are read down X's columns. Each norm
    // still sums its squares in feature order.
    // The gather and the sums in separate loops: the sums then vectorise.
    // A feature that is zero on every sample adds nothing to any product
    // and is left out (pixels at an image's border, one-hot columns of
    // other classes).
    size_t kept = 0;
    for (size_t f = 0; f < m; ++f) {
        const double* column = X + f * n;
        double* out = xs.data() + kept * l;
        bool nonzero = false;
        for (size_t k = 0; k < l; ++k) {
            out[k] = column[rows[k]];
            nonzero |= out[k] != 0.0;
        }
        if (!nonzero) continue;
        for (size_t k = 0; k < l; ++k) sq[k] += out[k] * out[k];
        ++kept;
    }
    this->m = kept;
    xs.resize(kept * l);
    for (size_t k = 0; k < l; ++k) y[k] = labels[k];
    for (size_t k = 0; k < l; ++k) {
        double t = sq[k];
        kernel_from_dots(params, &t, 1, sq[k], &sq[k]);
        qd[k] = params.kind == KernelKind::Rbf ? 1.0 : t;
    }
}

void KernelMatrix::compute(size_t i, size_t begin, size_t end, float* out) const {
    std::vector<double> x(m);
    for (size_t f = 0; f < m; ++f) x[f] = xs[i + f * l];
    const double* xi = x.data();
    const double yi = y[i];
    const size_t step = block_rows(m);
    auto block = [&](size_t b0, size_t b1) {
        double t[kBlock];
        for (size_t s = b0; s < b1; s += step) {
            const size_t len = std::min(step, b1 - s);
            if (m == 0) {
                std::fill(t, t + len, 0.0);
            } else {
                cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(len),
                            static_cast<int>(m), 1.0, xs.data() + s, static_cast<int>(l), xi, 1,
                            0.0, t, 1);
            }
            kernel_from_dots(params, t, len, sq[i], sq.data() + s);
            for (size_t k = 0; k < len; ++k) out[s + k - begin] = static_cast<float>(yi * y[s + k] * t[k]);
        }
    };
    if (end - begin < kParallelRow) {
        block(begin, end);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, kBlock),
                      [&](const tbb::blocked_range<size_t>& r) { block(r.begin(), r.end()); });
}

const float* KernelMatrix::row(size_t i, size_t len) {
    size_t filled = 0;
    float* data = cache.row(i, len, filled);
    if (filled < len) compute(i, filled, len, data + filled);
    return data;
}

void KernelMatrix::swap_indices(const std::vector<std::pair<size_t, size_t>>& pairs) {
    cache.swap_indices(pairs);
    for (auto [i, j] : pairs) {
        if (i == j) continue;
        for (size_t f = 0; f < m; ++f) std::swap(xs[i + f * l], xs[j + f * l]);
        std::swap(sq[i], sq[j]);
        std::swap(y[i], y[j]);
        std::swap(qd[i], qd[j]);
    }
}

// --- prediction ---------------------------------------------------------

void run_scoring(double work, const std::function<void()>& score) {
    if (work >= double(size_t{1} << 25)) {
        score();
        return;
    }
    run_with_threads(1, score);
}

namespace {

// The kernel values of X's samples against S, a block of samples at a time:
// after the block's product, each of its samples is transformed and handed
// to row (when given) in a parallel loop; then the whole block goes to block
// (when given) on the calling thread.
void kernel_blocks(const KernelParams& params, const double* X, size_t n, size_t m,
                   const double* S, size_t n_sv,
                   const std::function<void(size_t, const double*)>* row,
                   const std::function<void(size_t, size_t, const double*)>* block) {
    if (n == 0 || n_sv == 0) return;
    std::vector<double> sq_sv(n_sv, 0.0);
    for (size_t f = 0; f < m; ++f)
        for (size_t l = 0; l < n_sv; ++l) sq_sv[l] += S[l + f * n_sv] * S[l + f * n_sv];
    // Rows per block: the block's kernel values stay within about 32 MB.
    // Blocks start at fixed multiples, whatever n is.
    const size_t rows = std::max<size_t>(64, (size_t{1} << 22) / n_sv);
    std::vector<double> D(std::min(rows, n) * n_sv);
    for (size_t r0 = 0; r0 < n; r0 += rows) {
        const size_t len = std::min(rows, n - r0);
        // D (n_sv x len, column-major) = S X_blockᵀ: column i holds sample i's dots.
        if (m == 0) {
            std::fill(D.begin(), D.begin() + len * n_sv, 0.0);
        } else {
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, static_cast<int>(n_sv),
                        static_cast<int>(len), static_cast<int>(m), 1.0, S,
                        static_cast<int>(n_sv), X + r0, static_cast<int>(n), 0.0, D.data(),
                        static_cast<int>(n_sv));
        }
        tbb::parallel_for(tbb::blocked_range<size_t>(0, len), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) {
                // Only the rbf kernel reads the norm.
                double sq_x = 0.0;
                if (params.kind == KernelKind::Rbf)
                    for (size_t f = 0; f < m; ++f) sq_x += X[r0 + i + f * n] * X[r0 + i + f * n];
                double* col = D.data() + i * n_sv;
                kernel_from_dots(params, col, n_sv, sq_x, sq_sv.data());
                if (row) (*row)(r0 + i, col);
            }
        });
        if (block) (*block)(r0, len, D.data());
    }
}

}  // namespace

void for_each_kernel_column(const KernelParams& params, const double* X, size_t n, size_t m,
                            const double* S, size_t n_sv,
                            const std::function<void(size_t, const double*)>& visit) {
    kernel_blocks(params, X, n, m, S, n_sv, &visit, nullptr);
}

void for_each_kernel_block(
    const KernelParams& params, const double* X, size_t n, size_t m, const double* S, size_t n_sv,
    const std::function<void(size_t, size_t, const double*)>& visit) {
    kernel_blocks(params, X, n, m, S, n_sv, nullptr, &visit);
}

std::vector<double> kernel_expansion(const KernelParams& params, const double* X, size_t n,
                                     size_t m, const std::vector<double>& S, size_t n_sv,
                                     const std::vector<double>& coef, double bias) {
    std::vector<double> out(n, bias);
    for_each_kernel_column(params, X, n, m, S.data(), n_sv, [&](size_t i, const double* k) {
        double acc = 0.0;
        for (size_t l = 0; l < n_sv; ++l) acc += coef[l] * k[l];
        out[i] = bias + acc;
    });
    return out;
}

}  // namespace kestrix
