#include "cluster/gemm_distances.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include <cblas.h>

#include "cluster/distances.hpp"
#include "core/serial_blas.hpp"

// The exact distances computed here must round as the exact kernel's do.
#pragma GCC optimize("fp-contract=off")

namespace kestrix::cluster {

namespace {

constexpr double kDoubleRound = 0x1p-53;
constexpr double kFloatRound = 0x1p-24;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

GemmCentroids::GemmCentroids(const double* store, size_t k_, size_t m_, bool float32)
    : k(k_), m(m_), points(k_ * m_), norms(k_) {
    to_point_major(store, k, m, points.data());
    if (float32) points32.assign(points.begin(), points.end());
    for (size_t c = 0; c < k; ++c) {
        const double* p = points.data() + c * m;
        double s = 0.0;
        for (size_t f = 0; f < m; ++f) s += p[f] * p[f];
        norms[c] = s;
        largest_norm = std::max(largest_norm, s);
    }
    // |2 x.c - the product| <= (m + 1) u ||x|| ||c|| for a product in unit
    // roundoff u (the centroid's rounding to float32 included), which is at
    // most (m + 1) u (||x||^2 + ||c||^2) / 2 per factor 2; the double
    // operations around it and the exact kernel's own ordered sums (within
    // m u_double of twice the same norms) add the second term. Doubled for
    // slack.
    const double mm = static_cast<double>(m);
    const double u = float32 ? kFloatRound : kDoubleRound;
    error_per_norm = 2.0 * ((mm + 2.0) * u + (3.0 * mm + 8.0) * kDoubleRound);
}

size_t gemm_block_rows(size_t m) {
    return std::clamp<size_t>(size_t{24576} / std::max<size_t>(m, 1), 64, 1024);
}

bool gemm_sizes_fit(const MatrixView& X) {
    const size_t limit = static_cast<size_t>(INT_MAX);
    return X.ld() <= limit && X.cols() <= limit && X.rows() <= limit;
}

int blas_leading_dimension(const MatrixView& X) {
    return static_cast<int>(std::max({X.ld(), X.row_major() ? X.cols() : X.rows(), size_t{1}}));
}

void row_sq_norms(const MatrixView& X, size_t begin, size_t rows, double* out) {
    const size_t m = X.cols(), rs = X.row_stride(), cs = X.col_stride();
    X.visit([&](const auto* data) {
        if (X.column_major()) {
            // Feature by feature, along the contiguous columns: each row's
            // sum still takes its features in order.
            std::fill(out, out + rows, 0.0);
            for (size_t f = 0; f < m; ++f) {
                const auto* col = data + f * cs + begin;
                for (size_t r = 0; r < rows; ++r) {
                    const double v = static_cast<double>(col[r]);
                    out[r] += v * v;
                }
            }
            return;
        }
        // Eight partial sums per row, which vectorise: the norms only size
        // the error bound, so their summation order does not matter.
        constexpr size_t kLanes = 8;
        for (size_t r = 0; r < rows; ++r) {
            const auto* x = data + (begin + r) * rs;
            double part[kLanes] = {};
            size_t f = 0;
            for (; f + kLanes <= m; f += kLanes)
                for (size_t j = 0; j < kLanes; ++j) {
                    const double v = static_cast<double>(x[f + j]);
                    part[j] += v * v;
                }
            double s = 0.0;
            for (; f < m; ++f) s += static_cast<double>(x[f]) * static_cast<double>(x[f]);
            for (size_t j = 0; j < kLanes; ++j) s += part[j];
            out[r] = s;
        }
    });
}

namespace {

// products[r*k + c] (products32 for float32 X) = x_r . c for the block: C^T
// (k x m) times the block's transpose (m x rows), column-major k x rows.
void block_products(const MatrixView& X, const GemmCentroids& C, size_t begin, size_t rows,
                    GemmScratch& s) {
    const int k = static_cast<int>(C.k), m = static_cast<int>(C.m), r = static_cast<int>(rows);
    const int ld = blas_leading_dimension(X);
    // A row-major block is already the column-major m x rows transpose.
    const CBLAS_TRANSPOSE by_rows = X.row_major() ? CblasNoTrans : CblasTrans;
    const size_t offset = begin * X.row_stride();
    if (C.m == 0) {
        s.products.assign(rows * C.k, 0.0);
        return;
    }
    // float32 products stay float32: the choice reads them as they are.
    if (X.is_float32()) {
        s.products32.resize(rows * C.k);
        cblas_sgemm(CblasColMajor, CblasTrans, by_rows, k, r, m, 1.0f, C.points32.data(), m,
                    X.data<float>() + offset, ld, 0.0f, s.products32.data(), k);
        return;
    }
    s.products.resize(rows * C.k);
    cblas_dgemm(CblasColMajor, CblasTrans, by_rows, k, r, m, 1.0, C.points.data(), m,
                X.data<double>() + offset, ld, 0.0, s.products.data(), k);
}

// best[r] = the exact kernel's squared distance from row begin + r to the
// centroid of its label, for the rows listed in idx: four rows at a time, as
// four independent ordered sums that overlap.
template <class T>
void own_distances(const T* data, size_t rs, size_t cs, size_t m, size_t begin,
                   const size_t* idx, size_t count, const int* labels, const double* points,
                   double* best) {
    auto row = [&](size_t t) { return data + (begin + idx[t]) * rs; };
    auto point = [&](size_t t) { return points + static_cast<size_t>(labels[idx[t]]) * m; };
    size_t t = 0;
    for (; t + 4 <= count; t += 4) {
        const T *x0 = row(t), *x1 = row(t + 1), *x2 = row(t + 2), *x3 = row(t + 3);
        const double *p0 = point(t), *p1 = point(t + 1), *p2 = point(t + 2), *p3 = point(t + 3);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (size_t f = 0; f < m; ++f) {
            const double d0 = static_cast<double>(x0[f * cs]) - p0[f],
                         d1 = static_cast<double>(x1[f * cs]) - p1[f],
                         d2 = static_cast<double>(x2[f * cs]) - p2[f],
                         d3 = static_cast<double>(x3[f * cs]) - p3[f];
            s0 += d0 * d0;
            s1 += d1 * d1;
            s2 += d2 * d2;
            s3 += d3 * d3;
        }
        best[idx[t]] = s0;
        best[idx[t + 1]] = s1;
        best[idx[t + 2]] = s2;
        best[idx[t + 3]] = s3;
    }
    for (; t < count; ++t) {
        const T* x = row(t);
        const double* p = point(t);
        double s = 0.0;
        for (size_t f = 0; f < m; ++f) {
            const double d = static_cast<double>(x[f * cs]) - p[f];
            s += d * d;
        }
        best[idx[t]] = s;
    }
}

// gemm_nearest's choice from the block's products g (float or double, row r's
// k at r*k), read as they are.
template <class P>
void choose(const MatrixView& X, const GemmCentroids& C, size_t begin, size_t rows, const P* g,
            const double* norms, int* labels, double* best, GemmScratch& s) {
    const size_t k = C.k, m = C.m;
    const double* cn = C.norms.data();
    // ||c||^2 - 2 x.c: the distance less ||x||^2, which no choice depends on.
    auto estimate = [&](const P* gr, size_t c) {
        return cn[c] - 2.0 * static_cast<double>(gr[c]);
    };
    for (size_t r = 0; r < rows; ++r) {
        const P* gr = g + r * k;
        // The smallest estimate (the lowest index among equals) and the next;
        // selects instead of branches, as in argmin_lowest.
        double low = kLargest, next = kLargest;
        int first = 0;
        for (size_t c = 0; c < k; ++c) {
            const double x = estimate(gr, c);
            const bool lower = x < low;
            next = lower ? low : (x < next ? x : next);
            low = lower ? x : low;
            first = lower ? static_cast<int>(c) : first;
        }
        const double reach = low + 2.0 * C.error_per_norm * (norms[r] + C.largest_norm);
        // Estimates that overflowed (to infinity or NaN) say nothing: then
        // every centroid is a contender.
        const bool trusted = low < kLargest && reach < kInfinity;
        if (trusted && !(next <= reach)) {
            // The only contender.
            labels[r] = first;
            if (best) s.settled.push_back(r);
            continue;
        }
        gather_sample(X, begin + r, s.row.data());
        // The exact kernel's values of the contenders, chosen as
        // argmin_lowest chooses: the first strictly smallest below the
        // largest double, else (every distance overflowed) centroid 0.
        int label = -1;
        double exact_best = kLargest;
        for (size_t c = 0; c < k; ++c) {
            if (trusted && !(estimate(gr, c) <= reach)) continue;
            const double d = sq_distance(s.row.data(), C.points.data() + c * m, m);
            if (d < exact_best) {
                exact_best = d;
                label = static_cast<int>(c);
            }
        }
        if (label < 0) {
            label = 0;
            exact_best = sq_distance(s.row.data(), C.points.data(), m);
        }
        labels[r] = label;
        if (best) best[r] = exact_best;
    }
}

}  // namespace

void gemm_nearest(const MatrixView& X, const GemmCentroids& C, size_t begin, size_t rows,
                  const double* norms, int* labels, double* best, GemmScratch& s) {
    block_products(X, C, begin, rows, s);
    s.row.resize(C.m);
    s.settled.clear();
    if (X.is_float32() && C.m > 0)
        choose(X, C, begin, rows, s.products32.data(), norms, labels, best, s);
    else
        choose(X, C, begin, rows, s.products.data(), norms, labels, best, s);
    if (best && !s.settled.empty()) {
        X.visit([&](const auto* data) {
            own_distances(data, X.row_stride(), X.col_stride(), C.m, begin, s.settled.data(),
                          s.settled.size(), labels, C.points.data(), best);
        });
    }
}

}  // namespace kestrix::cluster
