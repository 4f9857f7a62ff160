/*
 * Computes a chunk's row count, column means and centred cross-products, and combines two such
 * results. Rows are shifted by a first estimate of the mean, packed into blocks and accumulated by
 * dsyrk, while the sums of the shifted values record that estimate's rounding error. Those sums
 * then correct both the cross-products and the mean before the lower triangle is mirrored and the
 * result checked.
 */
#include "core/moments.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <cblas.h>

#include "core/finite.hpp"

namespace kestrix {

namespace {

// Rows per block: a shifted block of about 256 KiB stays in cache for dsyrk.
size_t block_rows(size_t p) {
    // This is 32768 / p rows, clamped: p = 8 gives 4096, p = 100 gives 327, and p = 1000 would
    // give 32 but is raised to 64.
    return std::clamp<size_t>((size_t{256} << 10) / (sizeof(double) * std::max<size_t>(p, 1)),
                              64, 4096);
}

// Rows begin..begin+b of the chunk, shifted by shift, into the column-major
// b x p buffer out; adds each column's shifted sum to residual.
void fill_block(const double* X, bool row_major, const double* y, size_t n, size_t m,
                const std::vector<double>& shift, size_t begin, size_t b, double* out,
                std::vector<double>& residual) {
    if (row_major) {
        for (size_t r = 0; r < b; ++r) {
            const double* row = X + (begin + r) * m;
            for (size_t j = 0; j < m; ++j) out[r + j * b] = row[j] - shift[j];
        }
    } else {
        for (size_t j = 0; j < m; ++j) {
            const double* col = X + j * n + begin;
            for (size_t r = 0; r < b; ++r) out[r + j * b] = col[r] - shift[j];
        }
    }
    if (y)
        for (size_t r = 0; r < b; ++r) out[r + m * b] = y[begin + r] - shift[m];
    const size_t p = shift.size();
    for (size_t j = 0; j < p; ++j)
        for (size_t r = 0; r < b; ++r) residual[j] += out[r + j * b];
}

void mirror_lower(std::vector<double>& a, size_t p) {
    for (size_t j = 0; j < p; ++j)
        for (size_t i = j + 1; i < p; ++i) a[j + i * p] = a[i + j * p];
}

}  // namespace

Moments chunk_moments(const double* X, bool row_major, const double* y, bool with_y, size_t n,
                      size_t m) {
    if (!with_y) y = nullptr;
    const size_t p = m + (with_y ? 1 : 0);
    Moments out;
    out.count = static_cast<double>(n);
    out.mean.assign(p, 0.0);
    out.cross.assign(p * p, 0.0);
    // An empty chunk keeps zero moments and never reaches the division by count.
    if (n == 0) return out;

    // The rows are multiplied about their plain mean; what that mean misses
    // by rounding (the shifted sums) is corrected for at the end.
    if (row_major) {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < m; ++j) out.mean[j] += X[i * m + j];
    } else {
        for (size_t j = 0; j < m; ++j)
            for (size_t i = 0; i < n; ++i) out.mean[j] += X[i + j * n];
    }
    if (y)
        for (size_t i = 0; i < n; ++i) out.mean[m] += y[i];
    for (double& v : out.mean) v /= out.count;

    const size_t rows = block_rows(p);
    std::vector<double> block(std::min(rows, n) * p), residual(p, 0.0);
    const int pi = static_cast<int>(p);
    for (size_t i0 = 0; i0 < n; i0 += rows) {
        const size_t b = std::min(rows, n - i0);
        fill_block(X, row_major, y, n, m, out.mean, i0, b, block.data(), residual);
        // A beta of 1 adds each block to the lower triangle of cross; the upper one stays zero
        // until mirror_lower.
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, pi, static_cast<int>(b), 1.0,
                    block.data(), static_cast<int>(b), 1.0, out.cross.data(), pi);
    }
    // Removes the part of cross caused by the inexact shift. With values 1 and 2 shifted by 1
    // instead of 1.5, the raw sum is 1 and the residual 1, so 1 - 1 * 1 / 2 = 0.5, the true
    // centred sum. Only the lower triangle is corrected, so the mirroring must come later.
    for (size_t j = 0; j < p; ++j) {
        const double dj = residual[j] / out.count;
        for (size_t i = j; i < p; ++i) out.cross[i + j * p] -= residual[i] * dj;
    }
    for (size_t j = 0; j < p; ++j) out.mean[j] += residual[j] / out.count;
    mirror_lower(out.cross, p);
    if (!all_finite(out.cross) || !all_finite(out.mean))
        throw std::invalid_argument(
            "chunk_moments: the chunk's moments are not finite; X (and y) must hold finite "
            "values whose squares sum without overflow");
    return out;
}

Moments merge_moments(const Moments& a, const Moments& b) {
    if (a.mean.size() != b.mean.size() || a.cross.size() != a.mean.size() * a.mean.size() ||
        b.cross.size() != b.mean.size() * b.mean.size())
        throw std::invalid_argument(
            "merge_moments: the two moments describe different numbers of columns");
    // Tested after the sizes, so even an empty chunk must have matching columns. Returning early
    // also avoids 0 / 0 in share when both counts are zero.
    if (!(b.count > 0.0)) return a;
    if (!(a.count > 0.0)) return b;
    const size_t p = a.mean.size();
    Moments out;
    out.count = a.count + b.count;
    // Chan's pairwise update: the cross-products about the common mean.
    const double share = b.count / out.count;
    // For one row of 2 and three rows of 6, delta = 4 and share = 0.75, so the mean is 5 and cross
    // gains 0.75 * 16 = 12, which is 9 + 1 + 1 + 1.
    const double scale = a.count * share;
    std::vector<double> delta(p);
    out.mean.resize(p);
    for (size_t j = 0; j < p; ++j) {
        delta[j] = b.mean[j] - a.mean[j];
        out.mean[j] = a.mean[j] + delta[j] * share;
    }
    out.cross.resize(p * p);
    for (size_t j = 0; j < p; ++j)
        for (size_t i = 0; i < p; ++i)
            out.cross[i + j * p] = a.cross[i + j * p] + b.cross[i + j * p] +
                                   scale * delta[i] * delta[j];
    return out;
}

}  // namespace kestrix
