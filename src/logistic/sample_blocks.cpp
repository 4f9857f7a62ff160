#include "logistic/sample_blocks.hpp"

#include <cblas.h>

namespace kestrix {

void BlockSums::total(double* out) const {
    std::fill(out, out + width, 0.0);
    for (size_t start = 0; start < values.size(); start += width)
        for (size_t c = 0; c < width; ++c) out[c] += values[start + c];
}

// Blocks hold at most kBlockRows rows, so every length below fits BLAS's int.

void block_scores(const SampleData& data, size_t begin, size_t len, const double* W,
                  const double* b, size_t K, double* Z) {
    const int li = static_cast<int>(len);
    for (size_t k = 0; k < K; ++k) std::fill(Z + k * len, Z + (k + 1) * len, b ? b[k] : 0.0);
    for (size_t j = 0; j < data.m; ++j) {
        const double* column = data.X + j * data.n + begin;
        for (size_t k = 0; k < K; ++k)
            cblas_daxpy(li, W[k * data.m + j], column, 1, Z + k * len, 1);
    }
}

void block_gradient(const SampleData& data, size_t begin, size_t len, const double* R,
                    size_t K, bool with_intercept, double* out) {
    const int li = static_cast<int>(len);
    for (size_t j = 0; j < data.m; ++j) {
        const double* column = data.X + j * data.n + begin;
        for (size_t k = 0; k < K; ++k)
            out[k * data.m + j] = cblas_ddot(li, R + k * len, 1, column, 1);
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
