#pragma once
// What the opt-in logistic objectives (binary and softmax) share: the
// caller's samples read in place (float64 or float32, either layout), a split of the samples into fixed blocks
// whose partial sums are added in block order (so a value is the same bytes
// whether the blocks run on one thread or many), the per-block linear scores
// and gradient sums, and the L2 penalty.
//
// Coefficients are laid out as K*m weights, class by class, followed by K
// intercepts when there is an intercept; the binary model has K = 1.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/matrix_view.hpp"

namespace kestrix {

// Samples as the caller holds them: nothing is copied.
struct SampleData {
    SampleData() = default;
    // X: n*m values, column-major.
    SampleData(const double* X, const double* y, const double* sample_weight, size_t n, size_t m)
        : X(MatrixView::column_major(X, n, m)), y(y), sample_weight(sample_weight), n(n), m(m) {}
    SampleData(const MatrixView& X, const double* y, const double* sample_weight)
        : X(X), y(y), sample_weight(sample_weight), n(X.rows()), m(X.cols()) {}

    MatrixView X;
    const double* y = nullptr;              // n targets
    const double* sample_weight = nullptr;  // n weights; nullptr means every weight is 1
    size_t n = 0;
    size_t m = 0;

    double weight(size_t i) const { return sample_weight ? sample_weight[i] : 1.0; }
};

struct PenaltySettings {
    double lambda = 1.0;
    bool fit_intercept = true;
    bool penalize_intercept = true;
    bool threaded = false;
};

// Rows per block: small enough that a block's columns stay in cache between
// the score and the gradient pass, large enough to amortise a task.
constexpr size_t kBlockRows = 2048;

inline size_t block_count(size_t n) { return (n + kBlockRows - 1) / kBlockRows; }

// Runs body(block, begin, end) for every block, on oneTBB workers when
// threaded. Blocks write only their own results.
template <class Body>
void for_each_block(size_t n, bool threaded, const Body& body) {
    const size_t blocks = block_count(n);
    auto run = [&](size_t b) { body(b, b * kBlockRows, std::min(n, (b + 1) * kBlockRows)); };
    if (threaded && blocks > 1) {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1),
                          [&](const tbb::blocked_range<size_t>& r) {
                              for (size_t b = r.begin(); b != r.end(); ++b) run(b);
                          });
    } else {
        for (size_t b = 0; b < blocks; ++b) run(b);
    }
}

// Per-block partial sums of `width` values, added in block order.
class BlockSums {
public:
    BlockSums(size_t blocks, size_t width) : width(width), values(blocks * width, 0.0) {}
    double* block(size_t b) { return values.data() + b * width; }
    // out[c] = sum over blocks of block(b)[c], blocks in order.
    void total(double* out) const;

private:
    size_t width;
    std::vector<double> values;
};

// Z (K rows of len values, row k at Z + k*len) = the scores of samples
// [begin, begin + len): Z_k,i = sum_j W[k*m + j] X[i, j] + (b ? b[k] : 0).
// Column-major float64 samples go through one axpy per feature and class;
// row-major ones through matrix products with the transpose flags flipped,
// and float32 ones through single-precision products of the block whose
// results are added in double.
void block_scores(const SampleData& data, size_t begin, size_t len, const double* W,
                  const double* b, size_t K, double* Z);

// out[k*m + j] = sum_i R_k,i X[i, j] over the block, and, when with_intercept,
// out[K*m + k] = sum_i R_k,i (R laid out like Z).
void block_gradient(const SampleData& data, size_t begin, size_t len, const double* R,
                    size_t K, bool with_intercept, double* out);

// Adds lambda * theta to grad over the penalised coefficients (the first
// n_weights, and the intercepts when penalize_intercept) and returns
// lambda/2 times their squared norm.
double add_penalty(const std::vector<double>& theta, size_t n_weights,
                   const PenaltySettings& penalty, std::vector<double>& grad);

}  // namespace kestrix
