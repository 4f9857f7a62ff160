#include "decomposition/centred_gram.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include <cblas.h>
// GCC 12 reports its own intrinsics' deliberately undefined upper halves (in
// the shuffles and the extracts) as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/serial_blas.hpp"

namespace kestrix {

namespace {

// The packed panel: the m columns (zero-padded to a whole number of groups)
// in groups of `width` columns; within a group, row k's `width` values are
// contiguous, one vector of the micro-kernel. Group g, row k, column
// g*width + c sits at (g*rows + k)*width + c, rows being the panel capacity.
// With width 1 this is a plain column-major panel with leading dimension rows.
struct Panel {
    size_t width;
    size_t groups;
    size_t rows;
    std::vector<double> values;
    size_t padded() const { return groups * width; }
};

// Rows per panel: a packed panel of the kernel's (some 250 KiB at m = 120) stays
// in the second-level cache while it is multiplied; the first-level cache
// holds the three groups of one row block.
constexpr size_t kKernelRows = 256;
// Below eight features the passes are bound by memory, and dsyrk reading X
// in place beats packing when the data needs no shift; from about 512 on
// OpenBLAS's dsyrk is faster.
constexpr size_t kMinFeatures = 8;
constexpr size_t kMaxFeatures = 512;
// Chunks of panels summed separately: enough to share the rows out among the
// cores, few enough that their m x m partial sums stay small next to X.
constexpr size_t kMaxChunks = 16;

// Rows [0, rows) of `width` columns of a column-major X (leading dimension
// ld) into one group of the packed panel, each value shifted by its column's
// shift[c] and scaled by its row's root[k]; sums[c] gains root * packed value.
// The portable form; pack_group_avx512 below does whole 8 x 8 blocks.
template <class S>
void pack_group_scalar(const S* X, size_t ld, size_t width, size_t cols, const double* shift,
                       const double* root, size_t begin, size_t rows, double* dst,
                       double* sums) {
    for (size_t c = 0; c < cols; ++c) {
        const S* col = X + c * ld;
        double s = 0.0;
        for (size_t k = begin; k < rows; ++k) {
            const double z = root[k] * (static_cast<double>(col[k]) - shift[c]);
            dst[k * width + c] = z;
            s += root[k] * z;
        }
        sums[c] += s;
    }
}

// Eight columns, rows [0, rows - rows % 8), as 8 x 8 blocks transposed in
// registers: the scalar form's strided stores cost as much as the product.
// Returns the rows done.
__attribute__((target("avx512f"))) size_t pack_group_avx512(
    const double* X, size_t ld, const double* shift, const double* root, size_t rows, double* dst,
    double* sums) {
    const size_t whole = rows - rows % 8;
    __m512d acc[8], c[8];
    for (int j = 0; j < 8; ++j) {
        acc[j] = _mm512_setzero_pd();
        c[j] = _mm512_set1_pd(shift[j]);
    }
    const __m512i lo = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i hi = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    for (size_t k = 0; k < whole; k += 8) {
        const __m512d r = _mm512_loadu_pd(root + k);
        __m512d v[8];
        for (int j = 0; j < 8; ++j) {
            v[j] = _mm512_mul_pd(r, _mm512_sub_pd(_mm512_loadu_pd(X + j * ld + k), c[j]));
            acc[j] = _mm512_fmadd_pd(r, v[j], acc[j]);
        }
        // Pairs, then pairs of pairs, then halves: row t of the block holds
        // value t of every column.
        __m512d t[8], u[8];
        for (int j = 0; j < 8; j += 2) {
            t[j] = _mm512_unpacklo_pd(v[j], v[j + 1]);
            t[j + 1] = _mm512_unpackhi_pd(v[j], v[j + 1]);
        }
        for (int j = 0; j < 8; j += 4) {
            u[j] = _mm512_permutex2var_pd(t[j], lo, t[j + 2]);      // rows 0, 4
            u[j + 1] = _mm512_permutex2var_pd(t[j], hi, t[j + 2]);  // rows 2, 6
            u[j + 2] = _mm512_permutex2var_pd(t[j + 1], lo, t[j + 3]);  // rows 1, 5
            u[j + 3] = _mm512_permutex2var_pd(t[j + 1], hi, t[j + 3]);  // rows 3, 7
        }
        double* out = dst + k * 8;
        _mm512_storeu_pd(out + 0 * 8, _mm512_shuffle_f64x2(u[0], u[4], 0x44));
        _mm512_storeu_pd(out + 4 * 8, _mm512_shuffle_f64x2(u[0], u[4], 0xEE));
        _mm512_storeu_pd(out + 2 * 8, _mm512_shuffle_f64x2(u[1], u[5], 0x44));
        _mm512_storeu_pd(out + 6 * 8, _mm512_shuffle_f64x2(u[1], u[5], 0xEE));
        _mm512_storeu_pd(out + 1 * 8, _mm512_shuffle_f64x2(u[2], u[6], 0x44));
        _mm512_storeu_pd(out + 5 * 8, _mm512_shuffle_f64x2(u[2], u[6], 0xEE));
        _mm512_storeu_pd(out + 3 * 8, _mm512_shuffle_f64x2(u[3], u[7], 0x44));
        _mm512_storeu_pd(out + 7 * 8, _mm512_shuffle_f64x2(u[3], u[7], 0xEE));
    }
    for (int j = 0; j < 8; ++j) sums[j] += _mm512_reduce_add_pd(acc[j]);
    return whole;
}

// Samples stored row by row: rows [0, rows) of the first `groups` whole groups
// of eight features, each row's group one vector. sums gains root * packed
// value per feature.
__attribute__((target("avx512f"))) void pack_rows_avx512(const double* X, size_t ld,
                                                         size_t groups, const double* shift,
                                                         const double* root, size_t rows,
                                                         size_t capacity, double* dst,
                                                         double* sums) {
    for (size_t k = 0; k < rows; ++k) {
        const double* row = X + k * ld;
        const __m512d r = _mm512_set1_pd(root[k]);
        for (size_t g = 0; g < groups; ++g) {
            const __m512d z = _mm512_mul_pd(
                r, _mm512_sub_pd(_mm512_loadu_pd(row + g * 8), _mm512_loadu_pd(shift + g * 8)));
            _mm512_storeu_pd(dst + (g * capacity + k) * 8, z);
            _mm512_storeu_pd(sums + g * 8, _mm512_fmadd_pd(r, z, _mm512_loadu_pd(sums + g * 8)));
        }
    }
}

// The 512-bit packers read float64 only; float32 takes the portable loops.
size_t wide_row_groups(const float*, size_t) { return 0; }
size_t wide_row_groups(const double*, size_t m) { return m / 8; }
void pack_rows_wide(const float*, size_t, size_t, const double*, const double*, size_t, size_t,
                    double*, double*) {}
void pack_rows_wide(const double* X, size_t ld, size_t groups, const double* shift,
                    const double* root, size_t rows, size_t capacity, double* dst,
                    double* sums) {
    pack_rows_avx512(X, ld, groups, shift, root, rows, capacity, dst, sums);
}
size_t pack_group_wide(const float*, size_t, const double*, const double*, size_t, double*,
                       double*) {
    return 0;
}
size_t pack_group_wide(const double* X, size_t ld, const double* shift, const double* root,
                       size_t rows, double* dst, double* sums) {
    return pack_group_avx512(X, ld, shift, root, rows, dst, sums);
}

// Packs rows [i0, i0 + b) of X (leading dimension ld) shifted by `shift` and
// scaled by sqrt(w) into p (padding columns stay zero), and adds the scaled
// values times sqrt(w), w (x - shift), to sums. wide: whether the 512-bit
// packers may take whole groups of eight.
template <class S>
void pack(const S* X, size_t ld, const double* w, size_t m, bool row_major,
          const std::vector<double>& shift, size_t i0, size_t b, Panel& p, double* root,
          double* sums, bool wide) {
    const size_t W = p.width;
    for (size_t k = 0; k < b; ++k) root[k] = w ? std::sqrt(w[i0 + k]) : 1.0;
    if (row_major) {
        const size_t vectors = wide ? wide_row_groups(X, m) : 0;
        if (vectors > 0)
            pack_rows_wide(X + i0 * ld, ld, vectors, shift.data(), root, b, p.rows,
                           p.values.data(), sums);
        for (size_t g = vectors; g < p.groups; ++g) {
            const size_t j0 = g * W;
            const size_t cols = std::min(W, m - j0);
            double* dst = p.values.data() + g * p.rows * W;
            for (size_t k = 0; k < b; ++k) {
                const S* row = X + (i0 + k) * ld + j0;
                for (size_t c = 0; c < cols; ++c) {
                    const double z = root[k] * (static_cast<double>(row[c]) - shift[j0 + c]);
                    dst[k * W + c] = z;
                    sums[j0 + c] += root[k] * z;
                }
            }
        }
        return;
    }
    for (size_t g = 0; g < p.groups; ++g) {
        const size_t j0 = g * W;
        const size_t cols = std::min(W, m - j0);
        double* dst = p.values.data() + g * p.rows * W;
        const S* block = X + j0 * ld + i0;
        const size_t done = wide && cols == 8
                                ? pack_group_wide(block, ld, &shift[j0], root, b, dst, &sums[j0])
                                : 0;
        pack_group_scalar(block, ld, W, cols, &shift[j0], root, done, b, dst, &sums[j0]);
    }
}

// Tile of G rows [8*3 groups or fewer] x 8 columns: a holds G groups (stride
// group_stride doubles), b the 8 broadcast columns; c += a' b over kb rows.
template <int G>
__attribute__((target("avx512f"), always_inline)) inline void tile_avx512(
    const double* a, size_t group_stride, const double* b, size_t kb, double* c, size_t ldc) {
    __m512d acc[G][8];
    for (int g = 0; g < G; ++g)
        for (int j = 0; j < 8; ++j) acc[g][j] = _mm512_setzero_pd();
    for (size_t k = 0; k < kb; ++k) {
        __m512d av[G];
        for (int g = 0; g < G; ++g) av[g] = _mm512_loadu_pd(a + g * group_stride + k * 8);
        const double* bk = b + k * 8;
        for (int j = 0; j < 8; ++j) {
            const __m512d bj = _mm512_set1_pd(bk[j]);
            for (int g = 0; g < G; ++g) acc[g][j] = _mm512_fmadd_pd(av[g], bj, acc[g][j]);
        }
    }
    for (int j = 0; j < 8; ++j)
        for (int g = 0; g < G; ++g) {
            double* dst = c + j * ldc + g * 8;
            _mm512_storeu_pd(dst, _mm512_add_pd(_mm512_loadu_pd(dst), acc[g][j]));
        }
}

// The same with 4-wide vectors: 3 x 4 accumulators fill half of the sixteen
// registers, the rest hold the loads.
template <int G>
__attribute__((target("avx2,fma"), always_inline)) inline void tile_avx2(
    const double* a, size_t group_stride, const double* b, size_t kb, double* c, size_t ldc) {
    __m256d acc[G][4];
    for (int g = 0; g < G; ++g)
        for (int j = 0; j < 4; ++j) acc[g][j] = _mm256_setzero_pd();
    for (size_t k = 0; k < kb; ++k) {
        __m256d av[G];
        for (int g = 0; g < G; ++g) av[g] = _mm256_loadu_pd(a + g * group_stride + k * 4);
        const double* bk = b + k * 4;
        for (int j = 0; j < 4; ++j) {
            const __m256d bj = _mm256_set1_pd(bk[j]);
            for (int g = 0; g < G; ++g) acc[g][j] = _mm256_fmadd_pd(av[g], bj, acc[g][j]);
        }
    }
    for (int j = 0; j < 4; ++j)
        for (int g = 0; g < G; ++g) {
            double* dst = c + j * ldc + g * 4;
            _mm256_storeu_pd(dst, _mm256_add_pd(_mm256_loadu_pd(dst), acc[g][j]));
        }
}

// acc (padded x padded, column-major) += the panel's first kb rows times
// themselves: each row block of up to three groups against every group
// left of it, and on the diagonal block each group against the groups at
// and below it. The diagonal tiles also fill a few entries above the
// diagonal, which nobody reads. A macro, not a template: the intrinsics
// inline only into functions built for their instruction set.
#define KESTRIX_PANEL_PRODUCT(TILE)                                                      \
    const size_t W = p.width, ld = p.padded(), stride = p.rows * W;                      \
    const double* v = p.values.data();                                                   \
    for (size_t I = 0; I < p.groups; I += 3) {                                           \
        const size_t end = std::min<size_t>(I + 3, p.groups);                            \
        for (size_t J = 0; J < end; ++J) {                                               \
            const size_t first = std::max(I, J);                                         \
            const double* a = v + first * stride;                                        \
            double* c = acc + first * W + J * W * ld;                                    \
            const size_t g = end - first;                                                \
            if (g == 3)                                                                  \
                TILE<3>(a, stride, v + J * stride, kb, c, ld);                           \
            else if (g == 2)                                                             \
                TILE<2>(a, stride, v + J * stride, kb, c, ld);                           \
            else                                                                         \
                TILE<1>(a, stride, v + J * stride, kb, c, ld);                           \
        }                                                                                \
    }

__attribute__((target("avx512f"))) void panel_avx512(const Panel& p, size_t kb, double* acc) {
    KESTRIX_PANEL_PRODUCT(tile_avx512)
}

__attribute__((target("avx2,fma"))) void panel_avx2(const Panel& p, size_t kb, double* acc) {
    KESTRIX_PANEL_PRODUCT(tile_avx2)
}

#undef KESTRIX_PANEL_PRODUCT

using PanelProduct = void (*)(const Panel&, size_t, double*);

// A micro-kernel with its vector width; no product for BLAS (width 1).
struct Kernel {
    PanelProduct product = nullptr;
    size_t width = 1;
};

Kernel kernel_of(GramKernel choice) {
    switch (choice) {
        case GramKernel::avx512:
            return {panel_avx512, 8};
        case GramKernel::avx2:
            return {panel_avx2, 4};
        default:
            return {};
    }
}

// The widest kernel this processor runs.
GramKernel processor_kernel() {
    static const GramKernel best =
        __builtin_cpu_supports("avx512f")                                      ? GramKernel::avx512
        : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? GramKernel::avx2
                                                                            : GramKernel::blas;
    return best;
}

// The mean of the first rows: close enough to the data that the shifted
// products lose no precision, and read from cache-sized data only.
template <class S>
std::vector<double> first_rows_mean(const S* X, size_t ld, size_t n, size_t m, bool row_major) {
    const size_t rows = std::min<size_t>(n, 256);
    std::vector<double> s(m, 0.0);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < m; ++j)
            s[j] += static_cast<double>(row_major ? X[i * ld + j] : X[i + j * ld]);
    for (double& v : s) v /= static_cast<double>(rows);
    return s;
}

// Products of unshifted rows lose about (mean / spread)^2 of relative
// precision to the centring: up to this factor the loss stays in the last
// digits of a float64 result, and within a few units of float32's.
double offset_ratio(bool float32) { return float32 ? 4.0 : 1e2; }

// Whether every column of the first rows lies within the offset ratio of
// zero, judged against their spread about their mean c.
template <class S>
bool first_rows_near_origin(const S* X, size_t ld, size_t n, size_t m, bool row_major,
                            const std::vector<double>& c, double ratio) {
    const size_t rows = std::min<size_t>(n, 256);
    std::vector<double> spread(m, 0.0);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < m; ++j) {
            const double d = static_cast<double>(row_major ? X[i * ld + j] : X[i + j * ld]) - c[j];
            spread[j] += d * d;
        }
    for (size_t j = 0; j < m; ++j)
        if (!(c[j] * c[j] * static_cast<double>(rows) <= ratio * spread[j])) return false;
    return true;
}

// One chunk's sums: the shifted Gram matrix (lower triangle, leading
// dimension ld), the shifted column sums and the weight sum.
struct Partial {
    std::vector<double> gram;
    std::vector<double> sums;
    double weight = 0.0;
};

// Shifted sums to centred ones: the correction s s' / W is small because
// the shift lies near the mean (or the data near the origin).
CentredGram centred_from(const Partial& total, const std::vector<double>& shift, size_t m,
                         size_t ld) {
    CentredGram out;
    out.weight_sum = total.weight;
    out.gram.assign(m * m, 0.0);
    out.mean.resize(m);
    const double W = total.weight;
    for (size_t k = 0; k < m; ++k) {
        const double sk = total.sums[k];
        for (size_t j = k; j < m; ++j)
            out.gram[j + k * m] = total.gram[j + k * ld] - total.sums[j] * sk / W;
        out.mean[k] = (shift.empty() ? 0.0 : shift[k]) + sk / W;
    }
    return out;
}

// Adds the chunks to the first in chunk order.
Partial& add_up(std::vector<Partial>& parts) {
    Partial& total = parts[0];
    for (size_t c = 1; c < parts.size(); ++c) {
        for (size_t i = 0; i < total.gram.size(); ++i) total.gram[i] += parts[c].gram[i];
        for (size_t j = 0; j < total.sums.size(); ++j) total.sums[j] += parts[c].sums[j];
        total.weight += parts[c].weight;
    }
    return total;
}

// The register-blocked micro-kernel on packed panels.
template <class S>
CentredGram kernel_gram(const S* X, size_t ld, bool row_major, const double* weights, size_t n,
                        size_t m, GramKernel choice) {
    const Kernel kernel = kernel_of(choice);
    const size_t width = kernel.width;
    const size_t groups = (m + width - 1) / width;
    const size_t padded = groups * width;
    const size_t rows = kKernelRows;
    const std::vector<double> shift = first_rows_mean(X, ld, n, m, row_major);
    const bool wide = choice == GramKernel::avx512;
    const size_t panels = (n + rows - 1) / rows;
    const size_t chunks = std::min(kMaxChunks, panels);
    std::vector<Partial> parts(chunks);

    auto run = [&](size_t c) {
        Partial& part = parts[c];
        part.gram.assign(padded * padded, 0.0);
        part.sums.assign(padded, 0.0);
        Panel panel{width, groups, rows, std::vector<double>(rows * padded, 0.0)};
        std::vector<double> root(rows);
        for (size_t q = c * panels / chunks; q < (c + 1) * panels / chunks; ++q) {
            const size_t i0 = q * rows;
            const size_t b = std::min(rows, n - i0);
            pack(X, ld, weights, m, row_major, shift, i0, b, panel, root.data(),
                 part.sums.data(), wide);
            for (size_t k = 0; k < b; ++k) part.weight += weights ? weights[i0 + k] : 1.0;
            kernel.product(panel, b, part.gram.data());
        }
    };
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t c = r.begin(); c != r.end(); ++c) run(c);
                      });
    return centred_from(add_up(parts), shift, m, padded);
}

// C (lower, m x m) = A'A (trans) or A A' for the k rows of A.
void syrk(bool trans, size_t m, size_t k, const double* A, size_t lda, double* C) {
    cblas_dsyrk(CblasColMajor, CblasLower, trans ? CblasTrans : CblasNoTrans,
                static_cast<int>(m), static_cast<int>(k), 1.0, A, static_cast<int>(lda), 1.0, C,
                static_cast<int>(m));
}
void syrk(bool trans, size_t m, size_t k, const float* A, size_t lda, float* C) {
    cblas_ssyrk(CblasColMajor, CblasLower, trans ? CblasTrans : CblasNoTrans,
                static_cast<int>(m), static_cast<int>(k), 1.0f, A, static_cast<int>(lda), 0.0f,
                C, static_cast<int>(m));
}

// BLAS route: elements per block of rows (some 2,000 rows of 2,000
// features), enough for each dsyrk call to amortise its passes over the
// m x m result; a shifted block is copied into a buffer of this size.
constexpr size_t kBlockElements = size_t{1} << 22;
// Below this many features a block's product is too small for OpenBLAS's
// threads: row chunks run in parallel instead, each with serial BLAS.
constexpr size_t kChunkedFeatures = 128;

// body(j0, j1) over ranges of columns: in parallel when the caller runs
// alone (each range owns its columns, so the sums do not depend on the
// threads), else in the calling chunk.
template <class Body>
void over_columns(size_t m, bool parallel, const Body& body) {
    constexpr size_t kColumns = 64;
    const size_t ranges = (m + kColumns - 1) / kColumns;
    if (!parallel || ranges == 1) {
        body(size_t{0}, m);
        return;
    }
    tbb::parallel_for(size_t{0}, ranges, [&](size_t r) {
        body(r * kColumns, std::min(m, (r + 1) * kColumns));
    });
}

// Rows [begin, end) into part, block by block: unweighted rows near the
// origin (empty shift) straight from X, the others shifted and scaled by
// sqrt(w) into a block of T first. The products are T's (float32 for
// float32 data), each block's added to part's float64 sums.
template <class T>
void blas_rows(const T* X, size_t ld, bool row_major, const double* w, size_t m,
               const std::vector<double>& shift, size_t begin, size_t end, size_t rows,
               bool parallel, Partial& part) {
    constexpr bool single = std::is_same_v<T, float>;
    const bool in_place = shift.empty();
    std::vector<T> block(in_place ? 0 : rows * m);
    std::vector<T> product(single ? m * m : 0);
    std::vector<double> root(rows);
    double* sums = part.sums.data();
    for (size_t i0 = begin; i0 < end; i0 += rows) {
        const size_t b = std::min(rows, end - i0);
        const T* A = row_major ? X + i0 * ld : X + i0;
        size_t lda = ld;
        if (in_place) {
            over_columns(m, parallel, [&](size_t j0, size_t j1) {
                if (row_major) {
                    for (size_t k = 0; k < b; ++k)
                        for (size_t j = j0; j < j1; ++j) sums[j] += A[k * ld + j];
                    return;
                }
                for (size_t j = j0; j < j1; ++j) sums[j] += lane_sum(A + j * ld, b);
            });
            part.weight += static_cast<double>(b);
        } else {
            for (size_t k = 0; k < b; ++k) root[k] = w ? std::sqrt(w[i0 + k]) : 1.0;
            T* dst = block.data();
            // Row-major rows pack as the columns of an m x b block, the
            // others as a b x m one; the sums take the values before they
            // are rounded to T, so the means keep float64 precision.
            over_columns(m, parallel, [&](size_t j0, size_t j1) {
                if (row_major) {
                    for (size_t k = 0; k < b; ++k)
                        for (size_t j = j0; j < j1; ++j) {
                            const double z =
                                root[k] * (static_cast<double>(A[k * ld + j]) - shift[j]);
                            dst[k * m + j] = static_cast<T>(z);
                            sums[j] += root[k] * z;
                        }
                    return;
                }
                for (size_t j = j0; j < j1; ++j) {
                    double s = 0.0;
                    for (size_t k = 0; k < b; ++k) {
                        const double z = root[k] * (static_cast<double>(A[j * ld + k]) - shift[j]);
                        dst[j * b + k] = static_cast<T>(z);
                        s += root[k] * z;
                    }
                    sums[j] += s;
                }
            });
            for (size_t k = 0; k < b; ++k) part.weight += w ? w[i0 + k] : 1.0;
            A = dst;
            lda = row_major ? m : b;
        }
        if constexpr (single) {
            syrk(!row_major, m, b, A, lda, product.data());
            for (size_t k = 0; k < m; ++k)
                for (size_t j = k; j < m; ++j)
                    part.gram[j + k * m] += static_cast<double>(product[j + k * m]);
        } else {
            syrk(!row_major, m, b, A, lda, part.gram.data());
        }
    }
}

// dsyrk or ssyrk over blocks of rows, read in place when the data needs no
// shift and carries no weights.
template <class T>
CentredGram blas_gram(const T* X, size_t ld, bool row_major, const double* weights, size_t n,
                      size_t m) {
    const size_t rows = std::clamp<size_t>(kBlockElements / m, 256, 4096);
    const size_t blocks = (n + rows - 1) / rows;
    const size_t chunks =
        m < kChunkedFeatures
            ? std::max<size_t>(1, std::min({kMaxChunks, blocks, n / (4 * m)}))
            : 1;
    const double ratio = offset_ratio(std::is_same_v<T, float>);
    const std::vector<double> first = first_rows_mean(X, ld, n, m, row_major);
    auto pass = [&](const std::vector<double>& shift) {
        std::vector<Partial> parts(chunks);
        auto run = [&](size_t c) {
            parts[c].gram.assign(m * m, 0.0);
            parts[c].sums.assign(m, 0.0);
            const size_t begin = std::min(n, (c * blocks / chunks) * rows);
            const size_t end = std::min(n, ((c + 1) * blocks / chunks) * rows);
            blas_rows(X, ld, row_major, weights, m, shift, begin, end, rows, chunks == 1,
                      parts[c]);
        };
        if (chunks == 1) {
            run(0);
        } else {
            SerialBlas serial;
            tbb::parallel_for(size_t{0}, chunks, run);
        }
        return centred_from(add_up(parts), shift, m, m);
    };
    if (weights || !first_rows_near_origin(X, ld, n, m, row_major, first, ratio)) return pass(first);
    CentredGram out = pass({});
    // The first rows spoke for the rest unless some column's mean turns out
    // far from the origin (or it has no spread): then again about the means.
    for (size_t j = 0; j < m; ++j)
        if (!(out.mean[j] * out.mean[j] * out.weight_sum <= ratio * out.gram[j * (m + 1)]))
            return pass(out.mean);
    return out;
}

}  // namespace

bool gram_kernel_runs(GramKernel choice) {
    switch (choice) {
        case GramKernel::avx512:
            return processor_kernel() == GramKernel::avx512;
        case GramKernel::avx2:
            return processor_kernel() != GramKernel::blas;
        default:
            return true;
    }
}

CentredGram centred_gram(const MatrixView& X, const double* weights, GramKernel choice) {
    const size_t n = X.rows(), m = X.cols();
    if (choice == GramKernel::automatic)
        choice = !X.is_float32() && m >= kMinFeatures && m <= kMaxFeatures ? processor_kernel()
                                                                          : GramKernel::blas;
    const bool row_major = X.row_major();
    return X.visit([&](const auto* data) {
        if (choice == GramKernel::blas) return blas_gram(data, X.ld(), row_major, weights, n, m);
        return kernel_gram(data, X.ld(), row_major, weights, n, m, choice);
    });
}

CentredGram centred_gram(const double* X, const double* weights, size_t n, size_t m,
                         bool row_major, GramKernel choice) {
    return centred_gram(row_major ? MatrixView::row_major(X, n, m) : MatrixView::column_major(X, n, m),
                        weights, choice);
}

}  // namespace kestrix
