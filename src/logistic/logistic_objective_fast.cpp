/*
 * Computes the logistic loss, gradient and Hessian-vector products over blocks of rows, optionally
 * threaded. Each block writes only its own range of the shared buffers and its own slot of partial
 * sums, which are totalled after the loop; the penalty is added last, once. The intercept is
 * handled through a separate pointer rather than a column of ones. Curvature is cached for the
 * last theta, so repeated products at one point skip that pass.
 */
#include "logistic/logistic_objective_fast.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/vector_math.hpp"

namespace kestrix {

FastLogisticObjective::FastLogisticObjective(const SampleData& data,
                                             const PenaltySettings& penalty)
    : data(data), penalty(penalty), scratch(data.n) {}

void FastLogisticObjective::check_size(const std::vector<double>& a) const {
    if (a.size() != size())
        throw std::runtime_error("theta size does not match number of features");
}

double FastLogisticObjective::value_and_gradient(const std::vector<double>& theta,
                                                 std::vector<double>& grad) {
    check_size(theta);
    const size_t p = size();
    // The intercept sits right after the m weights; a null pointer stands for a model without one.
    const double* intercept = penalty.fit_intercept ? theta.data() + data.m : nullptr;
    // Each block's partial: its loss, then its p gradient sums.
    BlockSums sums(block_count(data.n), p + 1);
    for_each_block(data.n, penalty.threaded, [&](size_t block, size_t begin, size_t end) {
        const size_t len = end - begin;
        double* z = scratch.data() + begin;
        block_scores(data, begin, len, theta.data(), intercept, 1, z);
        // The exponentials and logarithms each in a loop of their own, which
        // vectorises.
        double e[kBlockRows], softplus[kBlockRows];
        // Using -|z| keeps the exponential between 0 and 1, so it cannot overflow however large
        // the score is.
        for (size_t i = 0; i < len; ++i) e[i] = std::exp(-std::fabs(z[i]));
        for (size_t i = 0; i < len; ++i) softplus[i] = std::log1p(e[i]);
        double loss = 0.0;
        for (size_t i = 0; i < len; ++i) {
            const double zi = z[i];
            const double yi = data.y[begin + i];
            const double w = data.weight(begin + i);
            // This equals log(1 + exp(z)) - y z. For z = 2 and y = 1, softplus is about 0.127 and
            // the other two terms cancel, leaving 0.127.
            loss += w * (softplus[i] + std::max(zi, 0.0) - yi * zi);
            // Both branches give sigmoid(z) from the same e: z = 2 gives 1 / 1.135, about 0.881,
            // and z = -2 gives 0.135 / 1.135, about 0.119.
            const double s = zi >= 0.0 ? 1.0 / (1.0 + e[i]) : e[i] / (1.0 + e[i]);
            z[i] = w * (s - yi);  // the residual replaces the score
        }
        double* out = sums.block(block);
        out[0] = loss;
        block_gradient(data, begin, len, z, 1, penalty.fit_intercept, out + 1);
    });
    std::vector<double> total(p + 1);
    sums.total(total.data());
    // Entry 0 of the totals is the loss, so the gradient starts at entry 1. It must be filled
    // before add_penalty receives it.
    grad.assign(total.begin() + 1, total.end());
    return total[0] + add_penalty(theta, data.m, penalty, grad);
}

void FastLogisticObjective::compute_curvature(const std::vector<double>& theta) {
    if (curvature_valid && curvature_theta == theta) return;
    // Curvature has its own buffer because scratch is overwritten by every gradient evaluation and
    // every Hessian product.
    curvature.resize(data.n);
    const double* intercept = penalty.fit_intercept ? theta.data() + data.m : nullptr;
    for_each_block(data.n, penalty.threaded, [&](size_t, size_t begin, size_t end) {
        double* c = curvature.data() + begin;
        const size_t len = end - begin;
        block_scores(data, begin, len, theta.data(), intercept, 1, c);
        for (size_t i = 0; i < len; ++i) c[i] = std::exp(-c[i]);
        for (size_t i = 0; i < len; ++i) {
            const double s = 1.0 / (1.0 + c[i]);
            // A score of 0 gives 0.25 times the sample weight. A very negative score makes the
            // exponential infinite, so s and the stored value become 0.
            c[i] = data.weight(begin + i) * s * (1.0 - s);
        }
    });
    curvature_theta = theta;
    curvature_valid = true;
}

void FastLogisticObjective::hessian_vector(const std::vector<double>& theta,
                                           const std::vector<double>& v,
                                           std::vector<double>& out) {
    if (theta.size() != size() || v.size() != size())
        throw std::runtime_error("theta or v size does not match number of features");
    compute_curvature(theta);
    const size_t p = size();
    const double* v_intercept = penalty.fit_intercept ? v.data() + data.m : nullptr;
    BlockSums sums(block_count(data.n), p);
    for_each_block(data.n, penalty.threaded, [&](size_t block, size_t begin, size_t end) {
        const size_t len = end - begin;
        double* u = scratch.data() + begin;
        block_scores(data, begin, len, v.data(), v_intercept, 1, u);
        // The sample weight is already part of the curvature, so it must not be applied again
        // here.
        for (size_t i = 0; i < len; ++i) u[i] *= curvature[begin + i];
        block_gradient(data, begin, len, u, 1, penalty.fit_intercept, sums.block(block));
    });
    out.assign(p, 0.0);
    sums.total(out.data());
    // The L2 penalty's gradient is linear in its argument, so passing v in place of theta adds the
    // penalty's share of the Hessian product. The returned value is not needed.
    add_penalty(v, data.m, penalty, out);
}

}  // namespace kestrix
