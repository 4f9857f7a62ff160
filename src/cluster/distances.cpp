#include "cluster/distances.hpp"

#include <algorithm>
#include <cstring>

namespace kestrix::cluster {

namespace {

#define KESTRIX_INLINE inline __attribute__((always_inline))

// Rows [r_begin, r_end) of a block, one sample at a time.
KESTRIX_INLINE void rows_one_by_one(const double* X, size_t n, size_t m, const double* C, size_t k,
                                    size_t begin, size_t r_begin, size_t r_end,
                                    double* __restrict out) {
    std::fill(out + r_begin * k, out + r_end * k, 0.0);
    for (size_t f = 0; f < m; ++f) {
        const double* xf = X + f * n + begin;
        const double* __restrict cf = C + f * k;
        for (size_t r = r_begin; r < r_end; ++r) {
            const double x = xf[r];
            double* __restrict o = out + r * k;
            for (size_t c = 0; c < k; ++c) {
                const double d = x - cf[c];
                o[c] += d * d;
            }
        }
    }
}

// Tiles of R samples by W centroids over rows [0, rows) and centroids
// [c_begin, c_end): a tile's sums stay in registers across the feature loop.
template <size_t R, size_t W>
KESTRIX_INLINE void tiles(const double* X, size_t n, size_t m, const double* C, size_t k,
                          size_t begin, size_t rows, size_t c_begin, size_t c_end,
                          double* __restrict out) {
    for (size_t r0 = 0; r0 + R <= rows; r0 += R) {
        const double* x0 = X + begin + r0;
        for (size_t c0 = c_begin; c0 + W <= c_end; c0 += W) {
            double acc[R][W] = {};
            for (size_t f = 0; f < m; ++f) {
                const double* xf = x0 + f * n;
                const double* cf = C + f * k + c0;
                for (size_t r = 0; r < R; ++r)
                    for (size_t w = 0; w < W; ++w) {
                        const double d = xf[r] - cf[w];
                        acc[r][w] += d * d;
                    }
            }
            for (size_t r = 0; r < R; ++r)
                for (size_t w = 0; w < W; ++w) out[(r0 + r) * k + c0 + w] = acc[r][w];
        }
    }
}

// Four doubles operated on element by element (each operation rounds like
// its scalar form): two SSE2 registers, or one AVX2 register.
typedef double Double4 __attribute__((vector_size(32)));

// Tiles of 4 samples by 4 centroids over [0, c_end), as tiles<4, 4> computes
// them but with the 4 centroids' sums of a sample in one vector.
KESTRIX_INLINE void tiles_by_4(const double* X, size_t n, size_t m, const double* C, size_t k,
                               size_t begin, size_t rows, size_t c_end, double* __restrict out) {
    for (size_t r0 = 0; r0 + 4 <= rows; r0 += 4) {
        const double* x0 = X + begin + r0;
        for (size_t c0 = 0; c0 + 4 <= c_end; c0 += 4) {
            // Four named sums: an array would be kept in memory.
            Double4 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
            for (size_t f = 0; f < m; ++f) {
                const double* xf = x0 + f * n;
                Double4 cv;
                std::memcpy(&cv, C + f * k + c0, sizeof cv);
                const Double4 d0 = xf[0] - cv, d1 = xf[1] - cv, d2 = xf[2] - cv, d3 = xf[3] - cv;
                acc0 += d0 * d0;
                acc1 += d1 * d1;
                acc2 += d2 * d2;
                acc3 += d3 * d3;
            }
            std::memcpy(out + r0 * k + c0, &acc0, sizeof acc0);
            std::memcpy(out + (r0 + 1) * k + c0, &acc1, sizeof acc1);
            std::memcpy(out + (r0 + 2) * k + c0, &acc2, sizeof acc2);
            std::memcpy(out + (r0 + 3) * k + c0, &acc3, sizeof acc3);
        }
    }
}

// Tiles of 4 samples by 4, then 2, then 1 centroids; leftover samples one by one.
KESTRIX_INLINE void block(const double* X, size_t n, size_t m, const double* C, size_t k,
                          size_t begin, size_t rows, double* out) {
    const size_t tiled_rows = rows - rows % 4;
    const size_t wide = k - k % 4, narrow = k - k % 2;
    tiles_by_4(X, n, m, C, k, begin, tiled_rows, wide, out);
    tiles<4, 2>(X, n, m, C, k, begin, tiled_rows, wide, narrow, out);
    tiles<4, 1>(X, n, m, C, k, begin, tiled_rows, narrow, k, out);
    rows_one_by_one(X, n, m, C, k, begin, tiled_rows, rows, out);
}

void block_baseline(const double* X, size_t n, size_t m, const double* C, size_t k, size_t begin,
                    size_t rows, double* out) {
    block(X, n, m, C, k, begin, rows, out);
}

// The same code with 256-bit vectors. AVX2 brings no fused multiply-add, so
// every operation rounds as in the baseline build: the results are identical.
__attribute__((target("avx2"))) void block_avx2(const double* X, size_t n, size_t m,
                                                const double* C, size_t k, size_t begin,
                                                size_t rows, double* out) {
    block(X, n, m, C, k, begin, rows, out);
}

}  // namespace

void block_sq_distances(const double* X, size_t n, size_t m, const double* C, size_t k,
                        size_t begin, size_t rows, double* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    (avx2 ? block_avx2 : block_baseline)(X, n, m, C, k, begin, rows, out);
}

}  // namespace kestrix::cluster
