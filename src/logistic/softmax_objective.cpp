/*
 * Computes the softmax loss, its gradient and its Hessian-vector products over fixed sample
 * blocks. In each block the scores are written into a K-row area, turned in place into
 * probabilities and then into residuals, and multiplied back through X into that block's own
 * partial sums. The partial sums are totalled in block order, and the penalty is added once at the
 * end. Hessian products start from class probabilities cached for the last theta, so repeated
 * products at one theta pay for them once. Both evaluations write the same scratch buffer, so
 * calls on one object must not overlap.
 */
#include "logistic/softmax_objective.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/vector_math.hpp"

namespace kestrix {

namespace {

// The softmax of every sample of a block at once: Z holds K rows of len
// scores (row k at Z + k*len), and each sample's K scores become its
// probabilities. log_sum, when given, receives each sample's log-sum-exp.
// Loops run over the samples, so the exponentials and logarithms vectorise;
// each sample's terms are still added in class order.
void block_softmax(double* Z, size_t len, size_t K, double* log_sum) {
    // These stack buffers hold one block, so len must not exceed kBlockRows; for_each_block never
    // hands out a longer range.
    double largest[kBlockRows], sum[kBlockRows];
    std::copy_n(Z, len, largest);
    for (size_t k = 1; k < K; ++k) {
        const double* row = Z + k * len;
        for (size_t i = 0; i < len; ++i) largest[i] = std::max(largest[i], row[i]);
    }
    std::fill_n(sum, len, 0.0);
    for (size_t k = 0; k < K; ++k) {
        double* row = Z + k * len;
        // Shifting by the largest score makes the top exponent 0, so no exponential exceeds 1 and
        // the sum is at least 1. Scores 1000 and 1001 become -1 and 0, their exponentials 0.368
        // and 1 sum to 1.368, and the probabilities are 0.269 and 0.731; exp(1001) itself would
        // overflow.
        for (size_t i = 0; i < len; ++i) row[i] -= largest[i];
        for (size_t i = 0; i < len; ++i) row[i] = std::exp(row[i]);
        for (size_t i = 0; i < len; ++i) sum[i] += row[i];
    }
    for (size_t k = 0; k < K; ++k) {
        double* row = Z + k * len;
        for (size_t i = 0; i < len; ++i) row[i] /= sum[i];
    }
    if (log_sum == nullptr) return;
    for (size_t i = 0; i < len; ++i) log_sum[i] = std::log(sum[i]);
    // Undoes the shift: in the example above, log(1.368) + 1001 = 1001.313.
    for (size_t i = 0; i < len; ++i) log_sum[i] += largest[i];
}

}  // namespace

// The single-sample form of the same shifted computation. K must be at least 1, because z[0] is
// read unconditionally.
double softmax_in_place(double* z, size_t stride, size_t K) {
    double largest = z[0];
    for (size_t k = 1; k < K; ++k) largest = std::max(largest, z[k * stride]);
    double sum = 0.0;
    for (size_t k = 0; k < K; ++k) {
        z[k * stride] = std::exp(z[k * stride] - largest);
        sum += z[k * stride];
    }
    for (size_t k = 0; k < K; ++k) z[k * stride] /= sum;
    return std::log(sum) + largest;
}

SoftmaxObjective::SoftmaxObjective(const SampleData& data, size_t K,
                                   const PenaltySettings& penalty)
    : data(data), K(K), penalty(penalty), labels(data.n), scratch(K * data.n) {
    // Labels are later used directly as row numbers into the score area, so a class index outside
    // 0 to K-1 would read and write out of bounds.
    for (size_t i = 0; i < data.n; ++i) labels[i] = static_cast<uint32_t>(data.y[i]);
}

double SoftmaxObjective::value_and_gradient(const std::vector<double>& theta,
                                            std::vector<double>& grad) {
    if (theta.size() != size())
        throw std::runtime_error("theta size does not match number of features");
    const size_t p = size();
    const double* intercepts = penalty.fit_intercept ? theta.data() + K * data.m : nullptr;
    // Each block gets p + 1 slots: slot 0 for its loss, the rest for its gradient in theta's
    // layout.
    BlockSums sums(block_count(data.n), p + 1);
    for_each_block(data.n, penalty.threaded, [&](size_t block, size_t begin, size_t end) {
        const size_t len = end - begin;
        // Areas of different blocks never overlap: with K = 3, the block starting at sample 2048
        // begins at offset 6144, right after the 3 * 2048 values of the first.
        double* Z = scratch.data() + K * begin;
        block_scores(data, begin, len, theta.data(), intercepts, K, Z);
        double own_score[kBlockRows], log_sum[kBlockRows];
        // The true class's raw score has to be saved here, because block_softmax overwrites Z.
        for (size_t i = 0; i < len; ++i) own_score[i] = Z[labels[begin + i] * len + i];
        block_softmax(Z, len, K, log_sum);
        double loss = 0.0;
        for (size_t i = 0; i < len; ++i) {
            const size_t label = labels[begin + i];
            const double w = data.weight(begin + i);
            // Working from the scores keeps the loss finite even when the true class's probability
            // underflows to 0, where -log(p) would be infinite.
            loss += w * (log_sum[i] - own_score[i]);
            // The residuals w (p_k - [k == label]) replace the scores.
            for (size_t k = 0; k < K; ++k) Z[k * len + i] *= w;
            // With probabilities 0.2, 0.7, 0.1, weight 2 and label 1, the row values become 0.4,
            // -0.6, 0.2; up to rounding they sum to zero for each sample.
            Z[label * len + i] -= w;
        }
        double* out = sums.block(block);
        out[0] = loss;
        block_gradient(data, begin, len, Z, K, penalty.fit_intercept, out + 1);
    });
    std::vector<double> total(p + 1);
    sums.total(total.data());
    grad.assign(total.begin() + 1, total.end());
    return total[0] + add_penalty(theta, K * data.m, penalty, grad);
}

void SoftmaxObjective::compute_probabilities(const std::vector<double>& theta) {
    // The comparison is exact, element by element, so a theta holding a NaN never matches and is
    // recomputed.
    if (probabilities_valid && probabilities_theta == theta) return;
    probabilities.resize(K * data.n);
    const double* intercepts = penalty.fit_intercept ? theta.data() + K * data.m : nullptr;
    for_each_block(data.n, penalty.threaded, [&](size_t, size_t begin, size_t end) {
        const size_t len = end - begin;
        double* P = probabilities.data() + K * begin;
        block_scores(data, begin, len, theta.data(), intercepts, K, P);
        block_softmax(P, len, K, nullptr);
    });
    probabilities_theta = theta;
    probabilities_valid = true;
}

// Per sample the Hessian of the loss in the scores is sw (diag(p) - p p^T).
void SoftmaxObjective::hessian_vector(const std::vector<double>& theta,
                                      const std::vector<double>& v, std::vector<double>& out) {
    if (theta.size() != size() || v.size() != size())
        throw std::runtime_error("theta or v size does not match number of features");
    // Runs before the blocks start, since they all read the finished probabilities.
    compute_probabilities(theta);
    const size_t p = size();
    const double* v_intercepts = penalty.fit_intercept ? v.data() + K * data.m : nullptr;
    BlockSums sums(block_count(data.n), p);
    for_each_block(data.n, penalty.threaded, [&](size_t block, size_t begin, size_t end) {
        const size_t len = end - begin;
        double* U = scratch.data() + K * begin;
        const double* P = probabilities.data() + K * begin;
        // Using v as coefficients gives the change of each score per unit step along v.
        block_scores(data, begin, len, v.data(), v_intercepts, K, U);
        for (size_t i = 0; i < len; ++i) {
            // Subtracting the probability-weighted mean applies diag(p) - p p^T without forming a
            // K by K matrix. For p = (0.5, 0.5), U = (1, 3) and weight 1, the mean is 2 and the
            // results are -0.5 and 0.5.
            double mean = 0.0;
            for (size_t k = 0; k < K; ++k) mean += P[k * len + i] * U[k * len + i];
            const double w = data.weight(begin + i);
            for (size_t k = 0; k < K; ++k)
                U[k * len + i] = w * P[k * len + i] * (U[k * len + i] - mean);
        }
        block_gradient(data, begin, len, U, K, penalty.fit_intercept, sums.block(block));
    });
    out.assign(p, 0.0);
    sums.total(out.data());
    // The penalty's gradient is linear in its argument, so passing v instead of theta adds lambda
    // * v; the returned value has no use here.
    add_penalty(v, K * data.m, penalty, out);
}

}  // namespace kestrix
