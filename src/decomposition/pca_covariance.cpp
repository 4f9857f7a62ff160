/*
 * Computes exact principal components through whichever Gram matrix suits the shape of the data.
 * The feature route takes centred m x m cross-products, from centred_gram or from a caller's
 * moments, and hands them to by_cross_products. The sample route decomposes the n x n matrix of
 * centred samples, then maps its eigenvectors back to feature space and orthonormalises them. Both
 * fill the lower triangle as the eigensolvers expect, read the trace before the solver overwrites
 * the matrix, and return components in ascending order of variance. column_means supplies the
 * centring for the sample route.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_for.h>

#include "decomposition/pca_solvers.hpp"
#include "decomposition/centred_gram.hpp"

namespace kestrix {

namespace {

// Below this share of the spectrum, dsyevr's selected pairs beat dsyevd's
// whole decomposition (the reduction to tridiagonal form costs both alike).
constexpr size_t kTopShare = 4;

// Eigenvectors of the covariance C / (weight_sum - 1), for C the centred
// cross-products (lower triangle, m x m).
PcaResult by_cross_products(std::vector<double> C, std::vector<double> mean, double weight_sum,
                            size_t m, size_t p, bool top_only) {
    const double divisor = weight_sum - 1.0;
    // The negated test also refuses a NaN weight sum.
    if (!(divisor > 0.0))
        throw std::invalid_argument("PCA: the sample weights must sum to more than 1");
    PcaResult out;
    out.mean = std::move(mean);
    // Only the lower triangle is scaled, as that is the part the eigensolvers read. The diagonal
    // entry k * (m + 1), for m = 3 at 0, 4 and 8, is added to the trace after its division and
    // before the solver destroys C.
    for (size_t k = 0; k < m; ++k) {
        for (size_t j = k; j < m; ++j) C[j + k * m] /= divisor;
        out.total_variance += C[k * (m + 1)];
    }
    out.components.resize(p * m);
    out.variance.resize(p);
    // With m = 40, p = 10 takes the partial solve (10 * 4 <= 40) and p = 11 the full one. Both
    // give ascending pairs, so the component order does not depend on the branch.
    if (top_only && p * kTopShare <= m) {
        std::vector<double> vectors;
        out.variance = top_symmetric_eigen(C, m, p, vectors);
        out.components = std::move(vectors);
        return out;
    }
    // C now holds the eigenvectors as columns, and the last p belong to the largest eigenvalues.
    const std::vector<double> values = symmetric_eigen(C, m);
    for (size_t c = 0; c < p; ++c) {
        std::copy_n(C.data() + (m - p + c) * m, m, out.components.data() + c * m);
        out.variance[c] = values[m - p + c];
    }
    return out;
}

// Columns [j0, j0 + b) of X less their means, as a column-major n x b block
// of T (the element type: float32 data gives float32 products).
template <class T>
void centred_columns(const T* X, size_t ld, bool row_major, size_t n, const double* mean,
                     size_t j0, size_t b, T* dst) {
    if (row_major) {
        // Tiles of rows: each row's b values are read along the row, and
        // each column of the block gets a run of the tile's rows.
        constexpr size_t kTile = 64;
        // Tasks write separate row ranges of dst, so they need no locking. n = 100 gives two
        // tiles, rows 0 to 63 and 64 to 99. The mean is subtracted in float64 and the difference
        // then rounded to T.
        tbb::parallel_for(size_t{0}, (n + kTile - 1) / kTile, [&](size_t t) {
            const size_t end = std::min(n, (t + 1) * kTile);
            for (size_t i = t * kTile; i < end; ++i) {
                const T* row = X + i * ld + j0;
                for (size_t k = 0; k < b; ++k)
                    dst[k * n + i] = static_cast<T>(static_cast<double>(row[k]) - mean[j0 + k]);
            }
        });
        return;
    }
    tbb::parallel_for(size_t{0}, b, [&](size_t k) {
        const size_t j = j0 + k;
        T* out = dst + k * n;
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<T>(static_cast<double>(X[j * ld + i]) - mean[j]);
    });
}

void syrk_rows(size_t n, size_t b, const double* A, double* K) {
    // beta = 1 accumulates into K across blocks, so K must start at zero. The float32 overload
    // uses beta = 0 and overwrites its target instead; its caller adds the result to the float64
    // sum.
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(n), static_cast<int>(b),
                1.0, A, static_cast<int>(n), 1.0, K, static_cast<int>(n));
}
void syrk_rows(size_t n, size_t b, const float* A, float* K) {
    cblas_ssyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(n), static_cast<int>(b),
                1.0f, A, static_cast<int>(n), 0.0f, K, static_cast<int>(n));
}
void gemm_tn(size_t b, size_t p, size_t n, const double* A, const double* U, double* V,
             size_t ldv) {
    // V = A'U, overwriting V. ldv lets the float64 caller write b rows straight into a taller
    // matrix, while the float32 caller passes a compact b x p buffer.
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(b), static_cast<int>(p),
                static_cast<int>(n), 1.0, A, static_cast<int>(n), U, static_cast<int>(n), 0.0, V,
                static_cast<int>(ldv));
}
void gemm_tn(size_t b, size_t p, size_t n, const float* A, const float* U, float* V,
             size_t ldv) {
    cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(b), static_cast<int>(p),
                static_cast<int>(n), 1.0f, A, static_cast<int>(n), U, static_cast<int>(n), 0.0f,
                V, static_cast<int>(ldv));
}

// Samples route (n < m): K = A A' for the centred A, block of columns by
// block of columns, each block centred by the exact means into a buffer;
// then the components A'U from a second pass over the same blocks.
template <class T>
PcaResult by_samples(const T* X, size_t ld, bool row_major, size_t n, size_t m, size_t p) {
    constexpr bool single = std::is_same_v<T, float>;
    PcaResult out;
    out.mean = column_means(row_major ? MatrixView::row_major(X, n, m, ld)
                                      : MatrixView::column_major(X, n, m, ld));
    std::vector<double> K(n * n, 0.0);
    // Columns per block, aiming at 4 MiB of float64: n = 1000 gives 524, capped at 512; n = 4000
    // gives 131; n = 100000 gives 5, raised to 16.
    const size_t width = std::clamp<size_t>((size_t{4} << 20) / (sizeof(double) * n), 16, 512);
    std::vector<T> block(n * std::min(width, m));
    std::vector<T> product(single ? n * n : 0);
    for (size_t j0 = 0; j0 < m; j0 += width) {
        const size_t b = std::min(width, m - j0);
        centred_columns(X, ld, row_major, n, out.mean.data(), j0, b, block.data());
        if constexpr (single) {
            syrk_rows(n, b, block.data(), product.data());
            // ssyrk fills the lower triangle alone, so the float64 sum covers the same entries.
            for (size_t k = 0; k < n; ++k)
                for (size_t i = k; i < n; ++i) K[i + k * n] += static_cast<double>(product[i + k * n]);
        } else {
            syrk_rows(n, b, block.data(), K.data());
        }
    }
    const double divisor = static_cast<double>(n - 1);
    // AA' and A'A have the same trace, so the n x n diagonal gives the total variance over all
    // features. It has to be read before symmetric_eigen replaces K with eigenvectors.
    for (size_t i = 0; i < n; ++i) out.total_variance += K[i * (n + 1)] / divisor;
    const std::vector<double> values = symmetric_eigen(K, n);

    // Largest first, so that the QR below keeps the well-determined
    // directions and completes the rest orthogonally to them.
    std::vector<T> U(n * p);
    // Eigenvalues ascend, so column n - 1 - c is the c-th largest counting from 0. This needs p <=
    // n, which covariance_by_features ensures.
    for (size_t c = 0; c < p; ++c)
        for (size_t i = 0; i < n; ++i) U[i + c * n] = static_cast<T>(K[i + (n - 1 - c) * n]);
    // V = A'U, block by block of A's columns.
    const int pi = static_cast<int>(p);
    const int mi = static_cast<int>(m);
    std::vector<double> V(m * p);
    std::vector<T> part(single ? width * p : 0);
    // For a unit eigenvector u of AA', A'u points along the matching feature-space component with
    // length equal to the square root of the eigenvalue. The blocks are centred again because the
    // buffer holds one block at a time.
    for (size_t j0 = 0; j0 < m; j0 += width) {
        const size_t b = std::min(width, m - j0);
        centred_columns(X, ld, row_major, n, out.mean.data(), j0, b, block.data());
        if constexpr (single) {
            gemm_tn(b, p, n, block.data(), U.data(), part.data(), b);
            for (size_t c = 0; c < p; ++c)
                for (size_t k = 0; k < b; ++k)
                    V[j0 + k + c * m] = static_cast<double>(part[k + c * b]);
        } else {
            gemm_tn(b, p, n, block.data(), U.data(), V.data() + j0, m);
        }
    }
    std::vector<double> tau(p);
    // dgeqrf leaves reflectors in V, which dorgqr expands into p orthonormal columns, so the order
    // is fixed. Normalising by length would not do: centring leaves K with rank at most n - 1, so
    // at p = n the last column is little more than rounding noise.
    if (LAPACKE_dgeqrf(LAPACK_COL_MAJOR, mi, pi, V.data(), mi, tau.data()) != 0 ||
        LAPACKE_dorgqr(LAPACK_COL_MAJOR, mi, pi, pi, V.data(), mi, tau.data()) != 0)
        throw std::runtime_error("Eigen decomposition failed");
    out.components.resize(p * m);
    out.variance.resize(p);
    for (size_t c = 0; c < p; ++c) {
        // V runs from largest to smallest and is reversed here to match the ascending values. With
        // n = 6 and p = 2, component 0 takes V's column 1 and values[4], component 1 takes column
        // 0 and values[5].
        std::copy_n(V.data() + (p - 1 - c) * m, m, out.components.data() + c * m);
        out.variance[c] = values[n - p + c] / divisor;
    }
    return out;
}

}  // namespace

std::vector<double> symmetric_eigen(std::vector<double>& A, size_t d) {
    // Replaces A with its eigenvectors by column and returns ascending eigenvalues. The finiteness
    // scan covers the lower triangle, since callers may leave the upper one unfilled and dsyevd
    // does not read it.
    bool finite = true;
    for (size_t k = 0; k < d; ++k)
        for (size_t j = k; j < d; ++j) finite = finite && std::isfinite(A[j + k * d]);
    std::vector<double> values(d, 0.0);
    const int di = static_cast<int>(d);
    if (!finite || LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', di, A.data(), di, values.data()) != 0)
        throw std::runtime_error("Eigen decomposition failed");
    return values;
}

std::vector<double> top_symmetric_eigen(std::vector<double>& A, size_t d, size_t p,
                                        std::vector<double>& vectors) {
    // Finds the p largest pairs, in ascending order, with the eigenvectors in vectors (d x p). A
    // is destroyed without receiving them, unlike in symmetric_eigen.
    bool finite = true;
    for (size_t k = 0; k < d; ++k)
        for (size_t j = k; j < d; ++j) finite = finite && std::isfinite(A[j + k * d]);
    // dsyevr may use d entries of this array even when fewer eigenvalues are requested, so it is
    // cut to p afterwards.
    std::vector<double> values(d, 0.0);
    vectors.assign(d * p, 0.0);
    std::vector<lapack_int> support(2 * p);
    const int di = static_cast<int>(d);
    lapack_int found = 0;
    // The index range is 1-based and inclusive: d = 10 and p = 3 select 8 to 10. A count other
    // than p is treated as a failure, since missing pairs would leave zero columns in vectors.
    if (!finite ||
        LAPACKE_dsyevr(LAPACK_COL_MAJOR, 'V', 'I', 'L', di, A.data(), di, 0.0, 0.0,
                       static_cast<lapack_int>(d - p + 1), static_cast<lapack_int>(d), 0.0,
                       &found, values.data(), vectors.data(), di, support.data()) != 0 ||
        found != static_cast<lapack_int>(p))
        throw std::runtime_error("Eigen decomposition failed");
    values.resize(p);
    return values;
}

std::vector<double> column_means(const MatrixView& X) {
    const size_t n = X.rows(), m = X.cols();
    std::vector<double> mean(m, 0.0);
    if (n == 0) return mean;
    // Row chunks fixed by the sizes, added in order: the same bits on any
    // number of threads.
    constexpr size_t kRows = 1024;
    // n = 500 gives 1 chunk, n = 5000 gives 4, and 16384 rows or more give 16.
    const size_t chunks = std::clamp<size_t>(n / kRows, 1, 16);
    std::vector<std::vector<double>> parts(chunks);
    X.visit([&](const auto* data) {
        tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
            std::vector<double>& s = parts[c];
            s.assign(m, 0.0);
            // Neighbouring chunks share a boundary, so each row is summed once: 5001 rows in 4
            // chunks split at 1250, 2500 and 3750.
            const size_t begin = c * n / chunks, end = (c + 1) * n / chunks;
            if (X.row_major()) {
                for (size_t i = begin; i < end; ++i) {
                    const auto* row = data + i * X.ld();
                    for (size_t j = 0; j < m; ++j) s[j] += static_cast<double>(row[j]);
                }
                // Ends this chunk's task, not column_means.
                return;
            }
            for (size_t j = 0; j < m; ++j) s[j] = lane_sum(data + j * X.ld() + begin, end - begin);
        });
    });
    for (size_t c = 1; c < chunks; ++c)
        for (size_t j = 0; j < m; ++j) parts[0][j] += parts[c][j];
    for (size_t j = 0; j < m; ++j) mean[j] = parts[0][j] / static_cast<double>(n);
    return mean;
}

PcaResult moments_pca(const double* mean, const double* cross_products, double weight_sum,
                      size_t m, size_t p) {
    // The moments are copied because by_cross_products scales and overwrites its matrix; the
    // caller's arrays stay unchanged.
    return by_cross_products(std::vector<double>(cross_products, cross_products + m * m),
                             std::vector<double>(mean, mean + m), weight_sum, m, p, false);
}

bool covariance_by_features(size_t n, size_t m, size_t p, bool weighted) {
    // The sample route needs n < m, no weights and p <= n, as an n x n matrix has just n
    // eigenvectors. For n = 50 and m = 200, p = 10 goes by samples and p = 60 by features.
    return !(n < m && p <= n && !weighted);
}

PcaResult covariance_pca(const MatrixView& X, const double* weights, size_t p, bool top_only) {
    const size_t n = X.rows(), m = X.cols();
    if (!covariance_by_features(n, m, p, weights != nullptr))
        return X.visit([&](const auto* data) {
            return by_samples(data, X.ld(), X.row_major(), n, m, p);
        });
    CentredGram g = centred_gram(X, weights);
    return by_cross_products(std::move(g.gram), std::move(g.mean), g.weight_sum, m, p, top_only);
}

PcaResult covariance_pca(const double* X, const double* weights, size_t n, size_t m, size_t p,
                         bool row_major) {
    // Wraps tightly packed float64 data in a view and asks for the full decomposition.
    return covariance_pca(
        row_major ? MatrixView::row_major(X, n, m) : MatrixView::column_major(X, n, m), weights,
        p, false);
}

}  // namespace kestrix
