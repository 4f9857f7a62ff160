#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_for.h>

#include "decomposition/pca_solvers.hpp"
#include "decomposition/centred_gram.hpp"

namespace kestrix {

namespace {

// Eigenvectors of the covariance C / (weight_sum - 1), for C the centred
// cross-products (lower triangle, m x m).
PcaResult by_cross_products(std::vector<double> C, std::vector<double> mean, double weight_sum,
                            size_t m, size_t p) {
    const double divisor = weight_sum - 1.0;
    if (!(divisor > 0.0))
        throw std::invalid_argument("PCA: the sample weights must sum to more than 1");
    PcaResult out;
    out.mean = std::move(mean);
    for (size_t k = 0; k < m; ++k) {
        for (size_t j = k; j < m; ++j) C[j + k * m] /= divisor;
        out.total_variance += C[k * (m + 1)];
    }
    const std::vector<double> values = symmetric_eigen(C, m);
    out.components.resize(p * m);
    out.variance.resize(p);
    for (size_t c = 0; c < p; ++c) {
        std::copy_n(C.data() + (m - p + c) * m, m, out.components.data() + c * m);
        out.variance[c] = values[m - p + c];
    }
    return out;
}

// Covariance route: the cross-products from one blocked pass over X.
PcaResult by_features(const double* X, const double* weights, size_t n, size_t m, size_t p,
                      bool row_major) {
    CentredGram g = centred_gram(X, weights, n, m, row_major);
    return by_cross_products(std::move(g.gram), std::move(g.mean), g.weight_sum, m, p);
}

// Samples route (n < m): K = A A' for the centred A, block of columns by
// block of columns; each block's means are exact because a block holds whole
// columns.
PcaResult by_samples(const double* X, size_t n, size_t m, size_t p) {
    PcaResult out;
    out.mean.resize(m);
    std::vector<double> K(n * n, 0.0);
    const size_t width = std::clamp<size_t>((size_t{4} << 20) / (sizeof(double) * n), 16, 512);
    std::vector<double> block(n * std::min(width, m));
    const int ni = static_cast<int>(n);
    for (size_t j0 = 0; j0 < m; j0 += width) {
        const size_t b = std::min(width, m - j0);
        tbb::parallel_for(size_t{0}, b, [&](size_t k) {
            const double* col = X + (j0 + k) * n;
            double sum = 0.0;
            for (size_t i = 0; i < n; ++i) sum += col[i];
            const double mu = sum / static_cast<double>(n);
            out.mean[j0 + k] = mu;
            double* dst = block.data() + k * n;
            for (size_t i = 0; i < n; ++i) dst[i] = col[i] - mu;
        });
        cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, ni, static_cast<int>(b), 1.0,
                    block.data(), ni, 1.0, K.data(), ni);
    }
    const double divisor = static_cast<double>(n - 1);
    for (size_t i = 0; i < n; ++i) out.total_variance += K[i * (n + 1)] / divisor;
    const std::vector<double> values = symmetric_eigen(K, n);

    // Largest first, so that the QR below keeps the well-determined
    // directions and completes the rest orthogonally to them.
    const int pi = static_cast<int>(p);
    const int mi = static_cast<int>(m);
    std::vector<double> U(n * p);
    for (size_t c = 0; c < p; ++c) std::copy_n(K.data() + (n - 1 - c) * n, n, U.data() + c * n);
    // V = A'U = X'U - mean (1'U).
    std::vector<double> V(m * p);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, mi, pi, ni, 1.0, X, ni, U.data(), ni,
                0.0, V.data(), mi);
    std::vector<double> column_sums(p);
    for (size_t c = 0; c < p; ++c)
        column_sums[c] = std::accumulate(U.begin() + c * n, U.begin() + (c + 1) * n, 0.0);
    cblas_dger(CblasColMajor, mi, pi, -1.0, out.mean.data(), 1, column_sums.data(), 1, V.data(),
               mi);
    std::vector<double> tau(p);
    if (LAPACKE_dgeqrf(LAPACK_COL_MAJOR, mi, pi, V.data(), mi, tau.data()) != 0 ||
        LAPACKE_dorgqr(LAPACK_COL_MAJOR, mi, pi, pi, V.data(), mi, tau.data()) != 0)
        throw std::runtime_error("Eigen decomposition failed");
    out.components.resize(p * m);
    out.variance.resize(p);
    for (size_t c = 0; c < p; ++c) {
        std::copy_n(V.data() + (p - 1 - c) * m, m, out.components.data() + c * m);
        out.variance[c] = values[n - p + c] / divisor;
    }
    return out;
}

}  // namespace

std::vector<double> symmetric_eigen(std::vector<double>& A, size_t d) {
    bool finite = true;
    for (size_t k = 0; k < d; ++k)
        for (size_t j = k; j < d; ++j) finite = finite && std::isfinite(A[j + k * d]);
    std::vector<double> values(d, 0.0);
    const int di = static_cast<int>(d);
    if (!finite || LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', di, A.data(), di, values.data()) != 0)
        throw std::runtime_error("Eigen decomposition failed");
    return values;
}

PcaResult moments_pca(const double* mean, const double* cross_products, double weight_sum,
                      size_t m, size_t p) {
    return by_cross_products(std::vector<double>(cross_products, cross_products + m * m),
                             std::vector<double>(mean, mean + m), weight_sum, m, p);
}

bool covariance_by_features(size_t n, size_t m, size_t p, bool weighted) {
    return !(n < m && p <= n && !weighted);
}

PcaResult covariance_pca(const double* X, const double* weights, size_t n, size_t m, size_t p,
                         bool row_major) {
    if (!covariance_by_features(n, m, p, weights != nullptr)) {
        if (row_major)
            throw std::logic_error("covariance_pca: the samples route reads X column-major");
        return by_samples(X, n, m, p);
    }
    return by_features(X, weights, n, m, p, row_major);
}

}  // namespace kestrix
