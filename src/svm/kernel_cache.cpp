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
    : KernelMatrix(MatrixView::column_major(X, n, m), rows, labels, params, cache_bytes) {}

namespace {

// Features of X that are not zero on every sample, in order.
std::vector<size_t> nonzero_features(const MatrixView& X) {
    const size_t n = X.rows(), m = X.cols();
    std::vector<unsigned char> nonzero(m, 0);
    X.visit([&](const auto* data) {
        if (X.column_major()) {
            for (size_t f = 0; f < m; ++f) {
                const auto* column = data + f * X.ld();
                for (size_t i = 0; i < n && !nonzero[f]; ++i) nonzero[f] = column[i] != 0;
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                const auto* row = data + i * X.ld();
                for (size_t f = 0; f < m; ++f) nonzero[f] |= row[f] != 0;
            }
        }
    });
    std::vector<size_t> kept;
    for (size_t f = 0; f < m; ++f)
        if (nonzero[f]) kept.push_back(f);
    return kept;
}

}  // namespace

KernelMatrix::KernelMatrix(const MatrixView& X, const std::vector<size_t>& rows,
                           const std::vector<double>& labels, const KernelParams& params,
                           double cache_bytes)
    : l(rows.size()), m(X.cols()), params(params), sq(rows.size()), y(rows.size()),
      qd(rows.size()), cache(rows.size(), cache_bytes) {
    if (params.kind == KernelKind::Unsupported) throw std::invalid_argument("Unsupported kernel type");
    for (size_t k = 0; k < l; ++k) y[k] = labels[k];
    in_place = l > 0 && l == X.rows();
    if (in_place) {
        source = X;
        order = rows;
        kept = nonzero_features(X);
        all_kept = kept.size() == m;
        m = kept.size();
        std::vector<double> x(m);
        for (size_t k = 0; k < l; ++k) {
            read_sample(k, x.data());
            double t = 0.0;
            for (size_t f = 0; f < m; ++f) t += x[f] * x[f];
            sq[k] = t;
        }
    } else {
        gather(X, rows);
    }
    for (size_t k = 0; k < l; ++k) {
        double t = sq[k];
        kernel_from_dots(params, &t, 1, sq[k], &sq[k]);
        qd[k] = params.kind == KernelKind::Rbf ? 1.0 : t;
    }
}

void KernelMatrix::read_sample(size_t k, double* out) const {
    const size_t i = order[k];
    source.visit([&](const auto* data) {
        if (source.column_major()) {
            for (size_t f = 0; f < m; ++f) out[f] = static_cast<double>(data[i + kept[f] * source.ld()]);
        } else {
            const auto* row = data + i * source.ld();
            for (size_t f = 0; f < m; ++f) out[f] = static_cast<double>(row[kept[f]]);
        }
    });
}

void KernelMatrix::gather(const MatrixView& X, const std::vector<size_t>& rows) {
    xs.resize(l * m);
    // Feature by feature: the rows are read down X's columns. Each norm
    // still sums its squares in feature order.
    // The gather and the sums in separate loops: the sums then vectorise.
    // A feature that is zero on every sample adds nothing to any product
    // and is left out (pixels at an image's border, one-hot columns of
    // other classes).
    size_t kept_count = 0;
    for (size_t f = 0; f < m; ++f) {
        double* out = xs.data() + kept_count * l;
        X.visit([&](const auto* data) {
            if (X.column_major()) {
                const auto* column = data + f * X.ld();
                for (size_t k = 0; k < l; ++k) out[k] = static_cast<double>(column[rows[k]]);
            } else {
                for (size_t k = 0; k < l; ++k)
                    out[k] = static_cast<double>(data[rows[k] * X.ld() + f]);
            }
        });
        bool nonzero = false;
        for (size_t k = 0; k < l; ++k) nonzero |= out[k] != 0.0;
        if (!nonzero) continue;
        for (size_t k = 0; k < l; ++k) sq[k] += out[k] * out[k];
        ++kept_count;
    }
    m = kept_count;
    xs.resize(kept_count * l);
}

void KernelMatrix::compute(size_t i, size_t begin, size_t end, float* out) const {
    std::vector<double> x(m);
    if (in_place) {
        read_sample(i, x.data());
    } else {
        for (size_t f = 0; f < m; ++f) x[f] = xs[i + f * l];
    }
    const double* xi = x.data();
    const double yi = y[i];
    const size_t step = block_rows(m);
    auto block = [&](size_t b0, size_t b1) {
        double t[kBlock];
        for (size_t s = b0; s < b1; s += step) {
            const size_t len = std::min(step, b1 - s);
            if (m == 0) {
                std::fill(t, t + len, 0.0);
            } else if (in_place) {
                dots_in_place(xi, s, len, t);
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

namespace {

// x . row over the kept features (all m when kept is null), four partial
// sums side by side.
template <class T>
double row_dot(const double* x, const T* row, const size_t* kept, size_t m) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    size_t f = 0;
    if (kept == nullptr) {
        for (; f + 4 <= m; f += 4) {
            a0 += x[f] * static_cast<double>(row[f]);
            a1 += x[f + 1] * static_cast<double>(row[f + 1]);
            a2 += x[f + 2] * static_cast<double>(row[f + 2]);
            a3 += x[f + 3] * static_cast<double>(row[f + 3]);
        }
        for (; f < m; ++f) a0 += x[f] * static_cast<double>(row[f]);
    } else {
        for (; f < m; ++f) a0 += x[f] * static_cast<double>(row[kept[f]]);
    }
    return (a0 + a1) + (a2 + a3);
}

}  // namespace

// t = x . the samples at positions s .. s+len-1. A run of consecutive rows of
// float64 X without dropped features goes straight to BLAS (transpose flag
// flipped for row-major X); other samples are dotted where they lie.
void KernelMatrix::dots_in_place(const double* x, size_t s, size_t len, double* t) const {
    const bool by_columns = source.column_major();
    bool run = !source.is_float32() && all_kept;
    for (size_t k = 1; k < len && run; ++k) run = order[s + k] == order[s] + k;
    const int li = static_cast<int>(len), mi = static_cast<int>(m);
    if (run) {
        const double* A = source.data<double>() + (by_columns ? order[s] : order[s] * source.ld());
        const int ld = static_cast<int>(source.ld());
        if (by_columns)
            cblas_dgemv(CblasColMajor, CblasNoTrans, li, mi, 1.0, A, ld, x, 1, 0.0, t, 1);
        else
            cblas_dgemv(CblasColMajor, CblasTrans, mi, li, 1.0, A, ld, x, 1, 0.0, t, 1);
        return;
    }
    source.visit([&](const auto* data) {
        if (!by_columns) {
            const size_t* features = all_kept ? nullptr : kept.data();
            for (size_t k = 0; k < len; ++k)
                t[k] = row_dot(x, data + order[s + k] * source.ld(), features, m);
            return;
        }
        // Column-major: feature by feature, each sample's products added in
        // feature order.
        std::fill(t, t + len, 0.0);
        for (size_t f = 0; f < m; ++f) {
            const auto* column = data + kept[f] * source.ld();
            const size_t* rows = order.data() + s;
            for (size_t k = 0; k < len; ++k) t[k] += x[f] * static_cast<double>(column[rows[k]]);
        }
    });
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
        if (in_place)
            std::swap(order[i], order[j]);
        else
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

void for_each_float64_block(
    const MatrixView& X, size_t rows,
    const std::function<void(size_t, size_t, const double*, size_t, bool)>& visit) {
    const size_t n = X.rows(), m = X.cols();
    rows = std::max<size_t>(rows, 1);
    std::vector<double> packed;
    for (size_t r0 = 0; r0 < n; r0 += rows) {
        const size_t len = std::min(rows, n - r0);
        if (!X.is_float32()) {
            // Without features X may have no storage to point into.
            const double* data = X.data<double>();
            if (m > 0) data += X.column_major() ? r0 : r0 * X.ld();
            visit(r0, len, data, X.ld(), X.row_major());
            continue;
        }
        packed.resize(len * m);
        pack_rows(X, r0, len, packed.data(), len);
        visit(r0, len, packed.data(), len, false);
    }
}

namespace {

// The kernel values of X's samples against S, a block of samples at a time:
// after the block's product, each of its samples is transformed and handed
// to row (when given) in a parallel loop; then the whole block goes to block
// (when given) on the calling thread.
void kernel_blocks(const KernelParams& params, const MatrixView& X, const double* S,
                   size_t n_sv, const std::function<void(size_t, const double*)>* row,
                   const std::function<void(size_t, size_t, const double*)>* block) {
    const size_t n = X.rows(), m = X.cols();
    if (n == 0 || n_sv == 0) return;
    std::vector<double> sq_sv(n_sv, 0.0);
    for (size_t f = 0; f < m; ++f)
        for (size_t l = 0; l < n_sv; ++l) sq_sv[l] += S[l + f * n_sv] * S[l + f * n_sv];
    // Rows per block: the block's kernel values stay within about 4 MB (in
    // cache for the pass that transforms and sums them), and
    // its samples (as BLAS packs them, or converted from float32) within
    // 8 MB. Blocks start at fixed multiples, whatever n is.
    const size_t rows = std::max<size_t>(
        64, std::min((size_t{1} << 19) / n_sv, (size_t{1} << 20) / std::max<size_t>(m, 1)));
    std::vector<double> D(std::min(rows, n) * n_sv);
    for_each_float64_block(X, rows, [&](size_t r0, size_t len, const double* B, size_t ld,
                                        bool row_major) {
        // D (n_sv x len, column-major) = S X_blockᵀ: column i holds sample i's dots.
        if (m == 0) {
            std::fill(D.begin(), D.begin() + len * n_sv, 0.0);
        } else {
            cblas_dgemm(CblasColMajor, CblasNoTrans, row_major ? CblasNoTrans : CblasTrans,
                        static_cast<int>(n_sv), static_cast<int>(len), static_cast<int>(m), 1.0,
                        S, static_cast<int>(n_sv), B, static_cast<int>(ld), 0.0, D.data(),
                        static_cast<int>(n_sv));
        }
        const size_t rs = row_major ? ld : 1, cs = row_major ? 1 : ld;
        tbb::parallel_for(tbb::blocked_range<size_t>(0, len), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) {
                // Only the rbf kernel reads the norm.
                double sq_x = 0.0;
                if (params.kind == KernelKind::Rbf)
                    for (size_t f = 0; f < m; ++f) sq_x += B[i * rs + f * cs] * B[i * rs + f * cs];
                double* col = D.data() + i * n_sv;
                kernel_from_dots(params, col, n_sv, sq_x, sq_sv.data());
                if (row) (*row)(r0 + i, col);
            }
        });
        if (block) (*block)(r0, len, D.data());
    });
}

}  // namespace

void for_each_kernel_column(const KernelParams& params, const MatrixView& X, const double* S,
                            size_t n_sv, const std::function<void(size_t, const double*)>& visit) {
    kernel_blocks(params, X, S, n_sv, &visit, nullptr);
}

void for_each_kernel_block(
    const KernelParams& params, const MatrixView& X, const double* S, size_t n_sv,
    const std::function<void(size_t, size_t, const double*)>& visit) {
    kernel_blocks(params, X, S, n_sv, nullptr, &visit);
}

void for_each_kernel_column(const KernelParams& params, const double* X, size_t n, size_t m,
                            const double* S, size_t n_sv,
                            const std::function<void(size_t, const double*)>& visit) {
    for_each_kernel_column(params, MatrixView::column_major(X, n, m), S, n_sv, visit);
}

void for_each_kernel_block(
    const KernelParams& params, const double* X, size_t n, size_t m, const double* S, size_t n_sv,
    const std::function<void(size_t, size_t, const double*)>& visit) {
    for_each_kernel_block(params, MatrixView::column_major(X, n, m), S, n_sv, visit);
}

std::vector<double> kernel_expansion(const KernelParams& params, const double* X, size_t n,
                                     size_t m, const std::vector<double>& S, size_t n_sv,
                                     const std::vector<double>& coef, double bias) {
    return kernel_expansion(params, MatrixView::column_major(X, n, m), S, n_sv, coef, bias);
}

std::vector<double> kernel_expansion(const KernelParams& params, const MatrixView& X,
                                     const std::vector<double>& S, size_t n_sv,
                                     const std::vector<double>& coef, double bias) {
    std::vector<double> out(X.rows(), bias);
    for_each_kernel_column(params, X, S.data(), n_sv, [&](size_t i, const double* k) {
        double acc = 0.0;
        for (size_t l = 0; l < n_sv; ++l) acc += coef[l] * k[l];
        out[i] = bias + acc;
    });
    return out;
}

}  // namespace kestrix
