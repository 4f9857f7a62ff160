#include <algorithm>
#include <random>
#include <stdexcept>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/blocked_range.h>

#include "core/buffers.hpp"
#include "decomposition/pca_solvers.hpp"
#include "decomposition/centred_gram.hpp"

namespace kestrix {

namespace {

// Y (rows x cols) replaced by an orthonormal basis of its columns.
void orthonormalise(std::vector<double>& Y, size_t rows, size_t cols) {
    const int r = static_cast<int>(rows);
    const int c = static_cast<int>(cols);
    std::vector<double> tau(cols);
    if (LAPACKE_dgeqrf(LAPACK_COL_MAJOR, r, c, Y.data(), r, tau.data()) != 0 ||
        LAPACKE_dorgqr(LAPACK_COL_MAJOR, r, c, c, Y.data(), r, tau.data()) != 0)
        throw std::runtime_error("Eigen decomposition failed");
}

// X'X of the centred data as a linear operator on m x l blocks, either from
// the formed m x m matrix or through a centred copy of X.
class CrossProduct {
public:
    CrossProduct(const double* X, size_t n, size_t m, size_t l, bool form)
        : n(n), m(m), l(l), formed(form) {
        if (formed) {
            CentredGram g = centred_gram(X, nullptr, n, m);
            gram = std::move(g.gram);
            mean = std::move(g.mean);
            for (size_t k = 0; k < m; ++k) squares += gram[k * (m + 1)];
            return;
        }
        mean.resize(m);
        reserve_untouched(centred, n * m);
        centred.resize(n * m);
        squares = tbb::parallel_reduce(
            tbb::blocked_range<size_t>(0, m, 1), 0.0,
            [&](const tbb::blocked_range<size_t>& r, double acc) {
                for (size_t j = r.begin(); j != r.end(); ++j) {
                    const double* col = X + j * n;
                    double sum = 0.0;
                    for (size_t i = 0; i < n; ++i) sum += col[i];
                    mean[j] = sum / static_cast<double>(n);
                    double* dst = centred.data() + j * n;
                    for (size_t i = 0; i < n; ++i) {
                        dst[i] = col[i] - mean[j];
                        acc += dst[i] * dst[i];
                    }
                }
                return acc;
            },
            [](double a, double b) { return a + b; });
        work.resize(n * l);
    }

    // out (m x l) = X'X P.
    void apply(const std::vector<double>& P, std::vector<double>& out) {
        const int mi = static_cast<int>(m), li = static_cast<int>(l), ni = static_cast<int>(n);
        if (formed) {
            cblas_dsymm(CblasColMajor, CblasLeft, CblasLower, mi, li, 1.0, gram.data(), mi,
                        P.data(), mi, 0.0, out.data(), mi);
            return;
        }
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ni, li, mi, 1.0, centred.data(),
                    ni, P.data(), mi, 0.0, work.data(), ni);
        cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, mi, li, ni, 1.0, centred.data(), ni,
                    work.data(), ni, 0.0, out.data(), mi);
    }

    // P'X'XP (l x l, lower triangle), the Rayleigh-Ritz matrix.
    std::vector<double> projected(const std::vector<double>& P) {
        const int mi = static_cast<int>(m), li = static_cast<int>(l), ni = static_cast<int>(n);
        std::vector<double> T(l * l, 0.0);
        if (formed) {
            std::vector<double> GP(m * l);
            apply(P, GP);
            cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, li, li, mi, 1.0, P.data(), mi,
                        GP.data(), mi, 0.0, T.data(), li);
            return T;
        }
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ni, li, mi, 1.0, centred.data(),
                    ni, P.data(), mi, 0.0, work.data(), ni);
        cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, li, ni, 1.0, work.data(), ni, 0.0,
                    T.data(), li);
        return T;
    }

    std::vector<double> mean;
    double squares = 0.0;  // sum of squares of the centred values

private:
    size_t n, m, l;
    bool formed;
    std::vector<double> gram;
    std::vector<double> centred;
    std::vector<double> work;
};

}  // namespace

std::vector<double> gaussian_matrix(size_t rows, size_t cols, uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> out(rows * cols);
    for (double& v : out) v = normal(generator);
    return out;
}

PcaResult randomized_pca(const double* X, size_t n, size_t m, size_t p, size_t oversamples,
                         int iterated_power, uint32_t seed) {
    const size_t d = std::min(n, m);
    const size_t l = std::min(p + oversamples, d);
    const size_t q = iterated_power >= 0 ? static_cast<size_t>(iterated_power)
                                 : (static_cast<double>(p) < 0.1 * static_cast<double>(d) ? 7 : 4);
    // Forming X'X costs n m^2 / 2 multiply-adds; the iterations on X cost
    // (2q + 3) n m l. The formed matrix also spares the copy of X.
    const bool form = n >= m && m <= 2 * (2 * q + 3) * l;
    CrossProduct cross(X, n, m, l, form);

    // q + 1 products with X'X: the same subspace as q power iterations
    // followed by the final range sample.
    std::vector<double> P = gaussian_matrix(m, l, seed);
    std::vector<double> Z(m * l);
    for (size_t it = 0; it <= q; ++it) {
        cross.apply(P, Z);
        std::swap(P, Z);
        orthonormalise(P, m, l);
    }
    std::vector<double> T = cross.projected(P);
    const std::vector<double> values = symmetric_eigen(T, l);

    PcaResult out;
    const double divisor = static_cast<double>(n - 1);
    out.mean = std::move(cross.mean);
    out.total_variance = cross.squares / divisor;
    out.components.resize(p * m);
    out.variance.resize(p);
    // Component c = P times eigenvector l - p + c, written as a row.
    const int mi = static_cast<int>(m), li = static_cast<int>(l), pi = static_cast<int>(p);
    std::vector<double> V(m * p);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, mi, pi, li, 1.0, P.data(), mi,
                T.data() + (l - p) * l, li, 0.0, V.data(), mi);
    out.components = std::move(V);
    for (size_t c = 0; c < p; ++c) out.variance[c] = values[l - p + c] / divisor;
    return out;
}

}  // namespace kestrix
