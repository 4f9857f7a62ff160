#include <algorithm>
#include <random>
#include <stdexcept>
#include <type_traits>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_for.h>

#include "decomposition/centred_gram.hpp"
#include "decomposition/pca_solvers.hpp"
#include "core/serial_blas.hpp"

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

// C = op(A) op(B) + beta C, column-major, in the element type.
void gemm(bool ta, bool tb, size_t M, size_t N, size_t K, const double* A, size_t lda,
          const double* B, size_t ldb, double beta, double* C, size_t ldc) {
    cblas_dgemm(CblasColMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), 1.0, A,
                static_cast<int>(lda), B, static_cast<int>(ldb), beta, C, static_cast<int>(ldc));
}
void gemm(bool ta, bool tb, size_t M, size_t N, size_t K, const float* A, size_t lda,
          const float* B, size_t ldb, double beta, float* C, size_t ldc) {
    cblas_sgemm(CblasColMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), 1.0f, A,
                static_cast<int>(lda), B, static_cast<int>(ldb), static_cast<float>(beta), C,
                static_cast<int>(ldc));
}

// Rows per block of the products on X: the centred block (some 2 MiB of
// float64) stays in cache for both products over it.
constexpr size_t kBlockElements = size_t{1} << 18;
constexpr size_t kMaxChunks = 16;
constexpr size_t kFloatRows = 4096;

// X'X of the centred data A as a linear operator on m x l blocks, either from
// the formed m x m matrix or from X read in place: each block of rows is
// centred into a buffer of X's element type and multiplied there twice
// (W = A_b P, then A_b' W), the float64 sums added chunk by chunk in order.
class CrossProduct {
public:
    CrossProduct(const MatrixView& X, size_t l, bool form)
        : X(X), n(X.rows()), m(X.cols()), l(l), formed(form) {
        if (formed) {
            CentredGram g = centred_gram(X, nullptr);
            gram = std::move(g.gram);
            mean = std::move(g.mean);
            for (size_t k = 0; k < m; ++k) squares += gram[k * (m + 1)];
            return;
        }
        mean = column_means(X);
    }

    // out (m x l) = A'A P.
    void apply(const std::vector<double>& P, std::vector<double>& out) {
        if (formed) {
            cblas_dsymm(CblasColMajor, CblasLeft, CblasLower, static_cast<int>(m),
                        static_cast<int>(l), 1.0, gram.data(), static_cast<int>(m), P.data(),
                        static_cast<int>(m), 0.0, out.data(), static_cast<int>(m));
            return;
        }
        sweep(P, out.data(), nullptr);
    }

    // P'A'AP (l x l, lower triangle), the Rayleigh-Ritz matrix.
    std::vector<double> projected(const std::vector<double>& P) {
        std::vector<double> T(l * l, 0.0);
        if (formed) {
            std::vector<double> GP(m * l);
            apply(P, GP);
            gemm(true, false, l, l, m, P.data(), m, GP.data(), m, 0.0, T.data(), l);
            return T;
        }
        sweep(P, nullptr, T.data());
        return T;
    }

    std::vector<double> mean;
    double squares = 0.0;  // sum of squares of the centred values

private:
    void sweep(const std::vector<double>& P, double* Z, double* T) {
        X.visit([&](const auto* data) { sweep_typed(data, P, Z, T); });
    }

    // Z = A'A P or T = (AP)'(AP); the first sweep also sums the squares.
    template <class E>
    void sweep_typed(const E* data, const std::vector<double>& P, double* Z, double* T) {
        constexpr bool single = std::is_same_v<E, float>;
        const bool row_major = X.row_major();
        const size_t ld = X.ld();
        // Column-major blocks read a run of rows from every column: a few
        // hundred at least, or the runs waste their cache lines, and some 8 l
        // to amortise the reads of P and the m x l sums each block adds to.
        const size_t rows =
            row_major ? std::clamp<size_t>(kBlockElements / m, 16, 4096)
                      : std::clamp<size_t>(std::max(kBlockElements / m, 8 * l), 256, 4096);
        const size_t blocks = (n + rows - 1) / rows;
        const size_t chunks = std::min(kMaxChunks, blocks);
        const bool count_squares = !squares_known;
        std::vector<E> Pe(P.begin(), P.end());
        struct Part {
            std::vector<double> Z, T;
            double squares = 0.0;
        };
        std::vector<Part> parts(chunks);
        auto run = [&](size_t c) {
            Part& part = parts[c];
            part.Z.assign(Z ? m * l : 0, 0.0);
            part.T.assign(T ? l * l : 0, 0.0);
            // float32 sums of the chunk's products: m x l for Z, l x l for T.
            std::vector<E> A(rows * m), W(rows * l), out(single ? (Z ? m : l) * l : 0, E{0});
            // float32: the products of up to kFloatRows rows are summed in
            // float32, like one block's, then added to the float64 sums.
            size_t since = 0;
            auto flush = [&] {
                std::vector<double>& sums = Z ? part.Z : part.T;
                for (size_t i = 0; i < out.size(); ++i) {
                    sums[i] += static_cast<double>(out[i]);
                    out[i] = E{0};
                }
                since = 0;
            };
            for (size_t q = c * blocks / chunks; q < (c + 1) * blocks / chunks; ++q) {
                const size_t i0 = q * rows;
                const size_t b = std::min(rows, n - i0);
                // Row-major rows pack as the columns of an m x b block (so
                // the products flip their transpose flags), the others as a
                // b x m one.
                double sq = 0.0;
                if (row_major) {
                    for (size_t k = 0; k < b; ++k) {
                        const E* row = data + (i0 + k) * ld;
                        for (size_t j = 0; j < m; ++j) {
                            const E z = static_cast<E>(static_cast<double>(row[j]) - mean[j]);
                            A[k * m + j] = z;
                            sq += static_cast<double>(z) * static_cast<double>(z);
                        }
                    }
                } else {
                    for (size_t j = 0; j < m; ++j) {
                        const E* col = data + j * ld + i0;
                        for (size_t k = 0; k < b; ++k) {
                            const E z = static_cast<E>(static_cast<double>(col[k]) - mean[j]);
                            A[j * b + k] = z;
                            sq += static_cast<double>(z) * static_cast<double>(z);
                        }
                    }
                }
                if (count_squares) part.squares += sq;
                const size_t lda = row_major ? m : b;
                gemm(row_major, false, b, l, m, A.data(), lda, Pe.data(), m, 0.0, W.data(), b);
                if (Z) {
                    if constexpr (single) {
                        gemm(!row_major, false, m, l, b, A.data(), lda, W.data(), b, 1.0,
                             out.data(), m);
                    } else {
                        gemm(!row_major, false, m, l, b, A.data(), lda, W.data(), b, 1.0,
                             part.Z.data(), m);
                    }
                }
                if (T) {
                    if constexpr (single) {
                        gemm(true, false, l, l, b, W.data(), b, W.data(), b, 1.0, out.data(), l);
                    } else {
                        gemm(true, false, l, l, b, W.data(), b, W.data(), b, 1.0, part.T.data(),
                             l);
                    }
                }
                since += b;
                if (since >= kFloatRows) flush();
            }
            flush();
        };
        {
            SerialBlas serial(chunks > 1);
            tbb::parallel_for(size_t{0}, chunks, run);
        }
        if (Z) std::fill_n(Z, m * l, 0.0);
        for (const Part& part : parts) {
            if (Z)
                for (size_t i = 0; i < m * l; ++i) Z[i] += part.Z[i];
            if (T)
                for (size_t i = 0; i < l * l; ++i) T[i] += part.T[i];
            if (count_squares) squares += part.squares;
        }
        squares_known = true;
    }

    MatrixView X;
    size_t n, m, l;
    bool formed;
    bool squares_known = false;
    std::vector<double> gram;
};

}  // namespace

std::vector<double> gaussian_matrix(size_t rows, size_t cols, uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> out(rows * cols);
    for (double& v : out) v = normal(generator);
    return out;
}

PcaResult randomized_pca(const MatrixView& X, size_t p, size_t oversamples, int iterated_power,
                         uint32_t seed) {
    const size_t n = X.rows(), m = X.cols();
    const size_t d = std::min(n, m);
    const size_t l = std::min(p + oversamples, d);
    const size_t q = iterated_power >= 0 ? static_cast<size_t>(iterated_power)
                                 : (static_cast<double>(p) < 0.1 * static_cast<double>(d) ? 7 : 4);
    // Forming X'X costs n m^2 / 2 multiply-adds; the iterations on X cost
    // (2q + 3) n m l.
    const bool form = n >= m && m <= 2 * (2 * q + 3) * l;
    CrossProduct cross(X, l, form);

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
