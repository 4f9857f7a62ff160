#include "logistic/sample_blocks.hpp"

#include <algorithm>
#include <type_traits>

#include <cblas.h>

namespace kestrix {

void BlockSums::total(double* out) const {
    std::fill(out, out + width, 0.0);
    for (size_t start = 0; start < values.size(); start += width)
        for (size_t c = 0; c < width; ++c) out[c] += values[start + c];
}

// Blocks hold at most kBlockRows rows, so every length below fits BLAS's int.

namespace {

// The typed BLAS calls of the matrix products below.
void gemv(CBLAS_TRANSPOSE t, int r, int c, const double* A, int ld, const double* x, double beta,
          double* y) {
    cblas_dgemv(CblasColMajor, t, r, c, 1.0, A, ld, x, 1, beta, y, 1);
}
void gemv(CBLAS_TRANSPOSE t, int r, int c, const float* A, int ld, const float* x, float beta,
          float* y) {
    cblas_sgemv(CblasColMajor, t, r, c, 1.0f, A, ld, x, 1, beta, y, 1);
}
void gemm(CBLAS_TRANSPOSE ta, int r, int c, int k, const double* A, int lda, const double* B,
          int ldb, double beta, double* C, int ldc) {
    cblas_dgemm(CblasColMajor, ta, CblasNoTrans, r, c, k, 1.0, A, lda, B, ldb, beta, C, ldc);
}
void gemm(CBLAS_TRANSPOSE ta, int r, int c, int k, const float* A, int lda, const float* B,
          int ldb, float beta, float* C, int ldc) {
    cblas_sgemm(CblasColMajor, ta, CblasNoTrans, r, c, k, 1.0f, A, lda, B, ldb, beta, C, ldc);
}

// Rows per product: below OpenBLAS's sizes for its own threads, which would
// only contend with the blocks' oneTBB workers.
size_t product_rows(size_t m, size_t K) {
    const size_t elements = K == 1 ? 8192 : 196608;
    return std::clamp<size_t>(elements / std::max<size_t>(m * K, 1), 16, kBlockRows);
}

// Scratch of a block on its thread: the block results of the float32 path.
template <class T>
T* scratch(std::vector<T>& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

// Samples [s, s + r) of X as BLAS's matrix: column-major r x m (NoTrans) or,
// for row-major storage, column-major m x r (its transpose).
template <class T>
const T* rows_of(const MatrixView& X, size_t s) {
    return X.data<T>() + (X.column_major() ? s : s * X.ld());
}

// C = op(X_r) B, X_r the r samples of X at A and op the identity (r x K
// scores, B the m x K weights) or the transpose (m x K gradient sums, B the
// r x K residuals); K = 1 goes through a matrix-vector product. Row-major X
// is BLAS's transposed matrix, so its flag is the other one.
template <class T>
void block_product(bool transpose, bool column_major, const T* A, int ld, int r, int m, int K,
                   const T* B, int ldb, T beta, T* C, int ldc) {
    const CBLAS_TRANSPOSE t = column_major == transpose ? CblasTrans : CblasNoTrans;
    if (K == 1) {
        gemv(t, column_major ? r : m, column_major ? m : r, A, ld, B, beta, C);
        return;
    }
    gemm(t, transpose ? m : r, K, transpose ? r : m, A, ld, B, ldb, beta, C, ldc);
}

// Z (len x K, column-major, already holding the intercepts) += X_block W.
// In T = double the products add into Z; in float they are formed in float
// and added to Z in double.
template <class T>
void scores_by_products(const MatrixView& X, size_t begin, size_t len, const double* W, size_t K,
                        double* Z) {
    const size_t m = X.cols();
    if (m == 0) return;
    const int ld = static_cast<int>(X.ld());
    thread_local std::vector<T> w_buffer, z_buffer;
    const T* w = nullptr;
    if constexpr (std::is_same_v<T, double>) {
        w = W;
    } else {
        T* wf = scratch(w_buffer, K * m);
        for (size_t c = 0; c < K * m; ++c) wf[c] = static_cast<T>(W[c]);
        w = wf;
    }
    const size_t step = product_rows(m, K);
    for (size_t s = 0; s < len; s += step) {
        const size_t r = std::min(step, len - s);
        const int ri = static_cast<int>(r), mi = static_cast<int>(m), Ki = static_cast<int>(K);
        if constexpr (std::is_same_v<T, double>) {
            block_product<T>(false, X.column_major(), rows_of<T>(X, begin + s), ld, ri, mi, Ki, w,
                             mi, 1.0, Z + s, static_cast<int>(len));
        } else {
            T* out = scratch(z_buffer, r * K);
            block_product<T>(false, X.column_major(), rows_of<T>(X, begin + s), ld, ri, mi, Ki, w,
                             mi, 0.0f, out, ri);
            for (size_t k = 0; k < K; ++k)
                for (size_t i = 0; i < r; ++i)
                    Z[k * len + s + i] += static_cast<double>(out[k * r + i]);
        }
    }
}

// out (m x K, column-major) = X_blockᵀ R, R being len x K column-major.
template <class T>
void gradient_by_products(const MatrixView& X, size_t begin, size_t len, const double* R,
                          size_t K, double* out) {
    const size_t m = X.cols();
    std::fill(out, out + K * m, 0.0);
    if (m == 0) return;
    const int ld = static_cast<int>(X.ld());
    thread_local std::vector<T> r_buffer, g_buffer;
    const size_t step = product_rows(m, K);
    for (size_t s = 0; s < len; s += step) {
        const size_t r = std::min(step, len - s);
        const int ri = static_cast<int>(r), mi = static_cast<int>(m), Ki = static_cast<int>(K);
        if constexpr (std::is_same_v<T, double>) {
            block_product<T>(true, X.column_major(), rows_of<T>(X, begin + s), ld, ri, mi, Ki,
                             R + s, static_cast<int>(len), 1.0, out, mi);
        } else {
            T* rf = scratch(r_buffer, r * K);
            for (size_t k = 0; k < K; ++k)
                for (size_t i = 0; i < r; ++i) rf[k * r + i] = static_cast<T>(R[k * len + s + i]);
            T* g = scratch(g_buffer, K * m);
            block_product<T>(true, X.column_major(), rows_of<T>(X, begin + s), ld, ri, mi, Ki, rf,
                             ri, 0.0f, g, mi);
            for (size_t c = 0; c < K * m; ++c) out[c] += static_cast<double>(g[c]);
        }
    }
}

}  // namespace

void block_scores(const SampleData& data, size_t begin, size_t len, const double* W,
                  const double* b, size_t K, double* Z) {
    const int li = static_cast<int>(len);
    for (size_t k = 0; k < K; ++k) std::fill(Z + k * len, Z + (k + 1) * len, b ? b[k] : 0.0);
    if (data.X.is_float32()) {
        scores_by_products<float>(data.X, begin, len, W, K, Z);
        return;
    }
    if (data.X.row_major()) {
        scores_by_products<double>(data.X, begin, len, W, K, Z);
        return;
    }
    const double* X = data.X.data<double>();
    const size_t ld = data.X.ld();
    for (size_t j = 0; j < data.m; ++j) {
        const double* column = X + j * ld + begin;
        for (size_t k = 0; k < K; ++k)
            cblas_daxpy(li, W[k * data.m + j], column, 1, Z + k * len, 1);
    }
}

void block_gradient(const SampleData& data, size_t begin, size_t len, const double* R,
                    size_t K, bool with_intercept, double* out) {
    const int li = static_cast<int>(len);
    if (data.X.is_float32()) {
        gradient_by_products<float>(data.X, begin, len, R, K, out);
    } else if (data.X.row_major()) {
        gradient_by_products<double>(data.X, begin, len, R, K, out);
    } else {
        const double* X = data.X.data<double>();
        const size_t ld = data.X.ld();
        for (size_t j = 0; j < data.m; ++j) {
            const double* column = X + j * ld + begin;
            for (size_t k = 0; k < K; ++k)
                out[k * data.m + j] = cblas_ddot(li, R + k * len, 1, column, 1);
        }
    }
    if (!with_intercept) return;
    for (size_t k = 0; k < K; ++k) {
        double sum = 0.0;
        for (size_t i = 0; i < len; ++i) sum += R[k * len + i];
        out[K * data.m + k] = sum;
    }
}

double add_penalty(const std::vector<double>& theta, size_t n_weights,
                   const PenaltySettings& penalty, std::vector<double>& grad) {
    const size_t end = penalty.penalize_intercept ? theta.size() : n_weights;
    double squares = 0.0;
    for (size_t c = 0; c < end; ++c) {
        squares += theta[c] * theta[c];
        grad[c] += penalty.lambda * theta[c];
    }
    return 0.5 * penalty.lambda * squares;
}

}  // namespace kestrix
