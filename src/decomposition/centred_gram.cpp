#include "decomposition/centred_gram.hpp"

#include <algorithm>
#include <cmath>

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

#include "linear/normal_equations.hpp"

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
// n) into one group of the packed panel, each value shifted by its column's
// shift[c] and scaled by its row's root[k]; sums[c] gains root * packed value.
// The portable form; pack_group_avx512 below does whole 8 x 8 blocks.
void pack_group_scalar(const double* X, size_t n, size_t width, size_t cols,
                       const double* shift, const double* root, size_t begin, size_t rows,
                       double* dst, double* sums) {
    for (size_t c = 0; c < cols; ++c) {
        const double* col = X + c * n;
        double s = 0.0;
        for (size_t k = begin; k < rows; ++k) {
            const double z = root[k] * (col[k] - shift[c]);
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
    const double* X, size_t n, const double* shift, const double* root, size_t rows, double* dst,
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
            v[j] = _mm512_mul_pd(r, _mm512_sub_pd(_mm512_loadu_pd(X + j * n + k), c[j]));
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
__attribute__((target("avx512f"))) void pack_rows_avx512(const double* X, size_t m,
                                                         size_t groups, const double* shift,
                                                         const double* root, size_t rows,
                                                         size_t capacity, double* dst,
                                                         double* sums) {
    for (size_t k = 0; k < rows; ++k) {
        const double* row = X + k * m;
        const __m512d r = _mm512_set1_pd(root[k]);
        for (size_t g = 0; g < groups; ++g) {
            const __m512d z = _mm512_mul_pd(
                r, _mm512_sub_pd(_mm512_loadu_pd(row + g * 8), _mm512_loadu_pd(shift + g * 8)));
            _mm512_storeu_pd(dst + (g * capacity + k) * 8, z);
            _mm512_storeu_pd(sums + g * 8, _mm512_fmadd_pd(r, z, _mm512_loadu_pd(sums + g * 8)));
        }
    }
}

// Packs rows [i0, i0 + b) shifted by `shift` and scaled by sqrt(w) into p
// (padding columns stay zero), and adds the scaled values times sqrt(w),
// w (x - shift), to sums. wide: whether the 512-bit packers may take whole
// groups of eight.
void pack(const double* X, const double* w, size_t n, size_t m, bool row_major,
          const std::vector<double>& shift, size_t i0, size_t b, Panel& p, double* root,
          double* sums, bool wide) {
    const size_t W = p.width;
    for (size_t k = 0; k < b; ++k) root[k] = w ? std::sqrt(w[i0 + k]) : 1.0;
    if (row_major) {
        const size_t vectors = wide ? m / 8 : 0;
        if (vectors > 0)
            pack_rows_avx512(X + i0 * m, m, vectors, shift.data(), root, b, p.rows,
                             p.values.data(), sums);
        for (size_t g = vectors; g < p.groups; ++g) {
            const size_t j0 = g * W;
            const size_t cols = std::min(W, m - j0);
            double* dst = p.values.data() + g * p.rows * W;
            for (size_t k = 0; k < b; ++k) {
                const double* row = X + (i0 + k) * m + j0;
                for (size_t c = 0; c < cols; ++c) {
                    const double z = root[k] * (row[c] - shift[j0 + c]);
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
        const double* block = X + j0 * n + i0;
        const size_t done = wide && cols == 8
                                ? pack_group_avx512(block, n, &shift[j0], root, b, dst, &sums[j0])
                                : 0;
        pack_group_scalar(block, n, W, cols, &shift[j0], root, done, b, dst, &sums[j0]);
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
std::vector<double> first_rows_mean(const double* X, size_t n, size_t m, bool row_major) {
    const size_t rows = std::min<size_t>(n, 256);
    std::vector<double> s(m, 0.0);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < m; ++j) s[j] += row_major ? X[i * m + j] : X[i + j * n];
    for (double& v : s) v /= static_cast<double>(rows);
    return s;
}

// One chunk's sums: the shifted Gram matrix (padded, lower triangle), the
// shifted column sums and the weight sum.
struct Partial {
    std::vector<double> gram;
    std::vector<double> sums;
    double weight = 0.0;
};

// dsyrk straight on a column-major X, through the linear models' blocked
// normal equations with an all-zero target.
CentredGram in_place(const double* X, const double* weights, size_t n, size_t m) {
    const std::vector<double> no_target(n, 0.0);
    NormalEquations ne = normal_equations(X, no_target.data(), weights, n, m, true);
    CentredGram out;
    out.gram = std::move(ne.gram);
    out.mean = std::move(ne.x_mean);
    out.weight_sum = ne.weight_sum;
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

CentredGram centred_gram(const double* X, const double* weights, size_t n, size_t m,
                         bool row_major, GramKernel choice) {
    if (choice == GramKernel::automatic)
        choice = m >= kMinFeatures && m <= kMaxFeatures ? processor_kernel() : GramKernel::blas;
    if (choice == GramKernel::blas && !row_major) return in_place(X, weights, n, m);
    const Kernel kernel = kernel_of(choice);
    const bool own = kernel.product != nullptr;
    const size_t width = kernel.width;
    const size_t groups = (m + width - 1) / width;
    const size_t padded = groups * width;
    // BLAS panels (samples stored row by row): about 1 MiB, long enough for
    // its blocking.
    const size_t rows = own ? kKernelRows
                            : std::clamp<size_t>((size_t{1} << 20) / (sizeof(double) * padded),
                                                 64, 4096);
    const std::vector<double> shift = first_rows_mean(X, n, m, row_major);
    const bool wide = choice == GramKernel::avx512;
    const size_t panels = (n + rows - 1) / rows;
    // BLAS runs its own threads over each panel.
    const size_t chunks = own ? std::min(kMaxChunks, panels) : 1;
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
            pack(X, weights, n, m, row_major, shift, i0, b, panel, root.data(), part.sums.data(),
                 wide);
            for (size_t k = 0; k < b; ++k) part.weight += weights ? weights[i0 + k] : 1.0;
            if (own) {
                kernel.product(panel, b, part.gram.data());
            } else {
                cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, static_cast<int>(padded),
                            static_cast<int>(b), 1.0, panel.values.data(),
                            static_cast<int>(rows), 1.0, part.gram.data(),
                            static_cast<int>(padded));
            }
        }
    };
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t c = r.begin(); c != r.end(); ++c) run(c);
                      });
    Partial& total = parts[0];
    for (size_t c = 1; c < chunks; ++c) {
        for (size_t i = 0; i < total.gram.size(); ++i) total.gram[i] += parts[c].gram[i];
        for (size_t j = 0; j < m; ++j) total.sums[j] += parts[c].sums[j];
        total.weight += parts[c].weight;
    }

    // Shifted sums to centred ones: the correction s s' / W is small because
    // the shift lies near the mean.
    CentredGram out;
    out.weight_sum = total.weight;
    out.gram.assign(m * m, 0.0);
    out.mean.resize(m);
    const double W = total.weight;
    for (size_t k = 0; k < m; ++k) {
        const double sk = total.sums[k];
        for (size_t j = k; j < m; ++j)
            out.gram[j + k * m] = total.gram[j + k * padded] - total.sums[j] * sk / W;
        out.mean[k] = shift[k] + sk / W;
    }
    return out;
}

}  // namespace kestrix
