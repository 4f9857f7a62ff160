#include "cluster/distances.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// The wide kernels are built for instruction sets that have a fused
// multiply-add; contracting d * d + acc into one would round differently from
// the baseline kernel and from sq_distance.
#pragma GCC optimize("fp-contract=off")

namespace kestrix::cluster {

namespace {

#define KESTRIX_INLINE inline __attribute__((always_inline))

// The kernels read sample r's feature f at X[r * rs + f * cs], column-major
// (rs = 1, cs = the leading dimension) or row-major (cs = 1), float64 or
// float32 widened exactly: every layout and type of the same values gives the
// same ordered sums.

// Rows [r_begin, r_end) of a block, one sample at a time.
template <class T>
KESTRIX_INLINE void rows_one_by_one(const T* X, size_t rs, size_t cs, size_t m, const double* C,
                                    size_t k, size_t begin, size_t r_begin, size_t r_end,
                                    double* __restrict out) {
    std::fill(out + r_begin * k, out + r_end * k, 0.0);
    for (size_t f = 0; f < m; ++f) {
        const T* xf = X + f * cs + begin * rs;
        const double* __restrict cf = C + f * k;
        for (size_t r = r_begin; r < r_end; ++r) {
            const double x = static_cast<double>(xf[r * rs]);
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
template <class V, class T>
KESTRIX_INLINE void tiles_by_vector(const T* X, size_t rs, size_t cs, size_t m, const double* C,
                                    size_t k, size_t begin, size_t rows, size_t c_begin,
                                    size_t c_end, double* __restrict out) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    for (size_t r0 = 0; r0 + 4 <= rows; r0 += 4) {
        const T* x0 = X + (begin + r0) * rs;
        for (size_t c0 = c_begin; c0 + W <= c_end; c0 += W) {
            // Four named sums: an array would be kept in memory.
            V acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
            for (size_t f = 0; f < m; ++f) {
                const T* xf = x0 + f * cs;
                V cv;
                std::memcpy(&cv, C + f * k + c0, sizeof cv);
                const V d0 = static_cast<double>(xf[0]) - cv,
                        d1 = static_cast<double>(xf[rs]) - cv,
                        d2 = static_cast<double>(xf[2 * rs]) - cv,
                        d3 = static_cast<double>(xf[3 * rs]) - cv;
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
template <bool Wide, class T>
KESTRIX_INLINE void block(const T* X, size_t rs, size_t cs, size_t m, const double* C, size_t k,
                          size_t begin, size_t rows, double* out) {
    const size_t tiled_rows = rows - rows % 4;
    const size_t eights = Wide ? k - k % 8 : 0, wide = k - k % 4, narrow = k - k % 2;
    if constexpr (Wide)
        tiles_by_vector<Double8>(X, rs, cs, m, C, k, begin, tiled_rows, 0, eights, out);
    tiles_by_vector<Double4>(X, rs, cs, m, C, k, begin, tiled_rows, eights, wide, out);
    tiles_by_vector<Double2>(X, rs, cs, m, C, k, begin, tiled_rows, wide, narrow, out);
    tiles_by_vector<double>(X, rs, cs, m, C, k, begin, tiled_rows, narrow, k, out);
    rows_one_by_one(X, rs, cs, m, C, k, begin, tiled_rows, rows, out);
}

template <class T>
void block_baseline(const T* X, size_t rs, size_t cs, size_t m, const double* C, size_t k,
                    size_t begin, size_t rows, double* out) {
    block<false>(X, rs, cs, m, C, k, begin, rows, out);
}

// The same code with 256-bit vectors. AVX2 brings no fused multiply-add, so
// every operation rounds as in the baseline build: the results are identical.
template <class T>
__attribute__((target("avx2"))) void block_avx2(const T* X, size_t rs, size_t cs, size_t m,
                                                const double* C, size_t k, size_t begin,
                                                size_t rows, double* out) {
    block<false>(X, rs, cs, m, C, k, begin, rows, out);
}

// Eight centroids per 512-bit vector; no fused multiply-add here either.
template <class T>
__attribute__((target("avx512f"))) void block_avx512(const T* X, size_t rs, size_t cs,
                                                    size_t m, const double* C, size_t k,
                                                    size_t begin, size_t rows, double* out) {
    block<true>(X, rs, cs, m, C, k, begin, rows, out);
}

template <class T>
void strided_sq_distances(const T* X, size_t rs, size_t cs, size_t m, const double* C, size_t k,
                          size_t begin, size_t rows, double* out) {
    static const auto kernel = __builtin_cpu_supports("avx512f") ? block_avx512<T>
                               : __builtin_cpu_supports("avx2")  ? block_avx2<T>
                                                                 : block_baseline<T>;
    kernel(X, rs, cs, m, C, k, begin, rows, out);
}

}  // namespace

void block_sq_distances(const double* X, size_t n, size_t m, const double* C, size_t k,
                        size_t begin, size_t rows, double* out) {
    strided_sq_distances(X, 1, n, m, C, k, begin, rows, out);
}

void block_sq_distances(const MatrixView& X, const double* C, size_t k, size_t begin,
                        size_t rows, double* out) {
    X.visit([&](const auto* data) {
        strided_sq_distances(data, X.row_stride(), X.col_stride(), X.cols(), C, k, begin, rows,
                             out);
    });
}

namespace {

// Row-major storage: a sample's features are contiguous.
template <class T>
void add_rows(const T* X, size_t ld, size_t m, const int* labels, const double* w, size_t b,
              size_t e, double* sums, size_t label_stride, size_t feature_stride) {
    for (size_t i = b; i < e; ++i) {
        double* s = sums + static_cast<size_t>(labels[i]) * label_stride;
        const T* x = X + i * ld;
        const double wi = w ? w[i] : 1.0;
        if (feature_stride == 1 && !w) {
            // Unweighted: the product by 1 is exact, so it is left out.
            for (size_t f = 0; f < m; ++f) s[f] += static_cast<double>(x[f]);
        } else if (feature_stride == 1) {
            for (size_t f = 0; f < m; ++f) s[f] += wi * static_cast<double>(x[f]);
        } else {
            for (size_t f = 0; f < m; ++f) s[f * feature_stride] += wi * static_cast<double>(x[f]);
        }
    }
}

// Column-major float32: add_samples' loop on widened values.
void add_columns(const float* X, size_t ld, size_t m, const int* labels, const double* w,
                 size_t b, size_t e, double* sums, size_t label_stride, size_t feature_stride) {
    constexpr size_t kGroup = 8;
    for (size_t f0 = 0; f0 < m; f0 += kGroup) {
        const size_t g = std::min(kGroup, m - f0);
        for (size_t i = b; i < e; ++i) {
            double* s = sums + static_cast<size_t>(labels[i]) * label_stride + f0 * feature_stride;
            const float* x = X + i + f0 * ld;
            const double wi = w ? w[i] : 1.0;
            for (size_t j = 0; j < g; ++j)
                s[j * feature_stride] += wi * static_cast<double>(x[j * ld]);
        }
    }
}

template <class T>
bool finite_values(const T* X, size_t lines, size_t length, size_t ld) {
    for (size_t j = 0; j < lines; ++j) {
        const T* line = X + j * ld;
        bool ok = true;
        // No early exit inside a line: the loop vectorises.
        for (size_t i = 0; i < length; ++i) ok &= std::isfinite(line[i]);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void add_samples(const MatrixView& X, const int* labels, const double* w, size_t b, size_t e,
                 double* sums, size_t label_stride, size_t feature_stride) {
    const size_t m = X.cols();
    if (X.row_major()) {
        X.visit([&](const auto* data) {
            add_rows(data, X.ld(), m, labels, w, b, e, sums, label_stride, feature_stride);
        });
    } else if (X.is_float32()) {
        add_columns(X.data<float>(), X.ld(), m, labels, w, b, e, sums, label_stride,
                    feature_stride);
    } else {
        add_samples(X.data<double>(), X.ld(), m, labels, w, b, e, sums, label_stride,
                    feature_stride);
    }
}

bool all_finite_view(const MatrixView& X) {
    const bool by_rows = X.row_major();
    const size_t lines = by_rows ? X.rows() : X.cols(), length = by_rows ? X.cols() : X.rows();
    return X.visit([&](const auto* data) { return finite_values(data, lines, length, X.ld()); });
}

}  // namespace kestrix::cluster
