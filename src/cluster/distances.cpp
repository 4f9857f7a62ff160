#include "cluster/distances.hpp"

#include <algorithm>
#include <cstring>

// The wide kernels are built for instruction sets that have a fused
// multiply-add; contracting d * d + acc into one would round differently from
// the baseline kernel and from sq_distance.
#pragma GCC optimize("fp-contract=off")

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

// Two, four or eight doubles operated on element by element: each operation
// rounds like its scalar form, so every width gives the same bits.
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));

// Tiles of 4 samples by W centroids over [c_begin, c_end), W the width of V
// (a vector type, or double): a sample's W sums in one register, kept there
// across the feature loop.
template <class V>
KESTRIX_INLINE void tiles_by_vector(const double* X, size_t n, size_t m, const double* C, size_t k,
                                    size_t begin, size_t rows, size_t c_begin, size_t c_end,
                                    double* __restrict out) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    for (size_t r0 = 0; r0 + 4 <= rows; r0 += 4) {
        const double* x0 = X + begin + r0;
        for (size_t c0 = c_begin; c0 + W <= c_end; c0 += W) {
            // Four named sums: an array would be kept in memory.
            V acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
            for (size_t f = 0; f < m; ++f) {
                const double* xf = x0 + f * n;
                V cv;
                std::memcpy(&cv, C + f * k + c0, sizeof cv);
                const V d0 = xf[0] - cv, d1 = xf[1] - cv, d2 = xf[2] - cv, d3 = xf[3] - cv;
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

// Tiles of 4 samples by 8 (when Wide), 4, 2, then 1 centroids; leftover
// samples one by one.
template <bool Wide>
KESTRIX_INLINE void block(const double* X, size_t n, size_t m, const double* C, size_t k,
                          size_t begin, size_t rows, double* out) {
    const size_t tiled_rows = rows - rows % 4;
    const size_t eights = Wide ? k - k % 8 : 0, wide = k - k % 4, narrow = k - k % 2;
    if constexpr (Wide) tiles_by_vector<Double8>(X, n, m, C, k, begin, tiled_rows, 0, eights, out);
    tiles_by_vector<Double4>(X, n, m, C, k, begin, tiled_rows, eights, wide, out);
    tiles_by_vector<Double2>(X, n, m, C, k, begin, tiled_rows, wide, narrow, out);
    tiles_by_vector<double>(X, n, m, C, k, begin, tiled_rows, narrow, k, out);
    rows_one_by_one(X, n, m, C, k, begin, tiled_rows, rows, out);
}

void block_baseline(const double* X, size_t n, size_t m, const double* C, size_t k, size_t begin,
                    size_t rows, double* out) {
    block<false>(X, n, m, C, k, begin, rows, out);
}

// The same code with 256-bit vectors. AVX2 brings no fused multiply-add, so
// every operation rounds as in the baseline build: the results are identical.
__attribute__((target("avx2"))) void block_avx2(const double* X, size_t n, size_t m,
                                                const double* C, size_t k, size_t begin,
                                                size_t rows, double* out) {
    block<false>(X, n, m, C, k, begin, rows, out);
}

// Eight centroids per 512-bit vector; no fused multiply-add here either.
__attribute__((target("avx512f"))) void block_avx512(const double* X, size_t n, size_t m,
                                                    const double* C, size_t k, size_t begin,
                                                    size_t rows, double* out) {
    block<true>(X, n, m, C, k, begin, rows, out);
}

}  // namespace

void block_sq_distances(const double* X, size_t n, size_t m, const double* C, size_t k,
                        size_t begin, size_t rows, double* out) {
    static const auto kernel = __builtin_cpu_supports("avx512f") ? block_avx512
                               : __builtin_cpu_supports("avx2")  ? block_avx2
                                                                 : block_baseline;
    kernel(X, n, m, C, k, begin, rows, out);
}

}  // namespace kestrix::cluster
