/*
 * Evaluates the unpenalised logistic loss, gradient or Hessian-vector product on one chunk. Each
 * entry point validates the chunk and theta, answers an empty chunk with zeros, and otherwise
 * builds a binary or softmax objective for that single call. Nothing cached in an objective
 * therefore survives from one call to the next.
 */
#include "logistic/chunk_objective.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "logistic/logistic_objective_fast.hpp"
#include "logistic/softmax_objective.hpp"

namespace kestrix {

namespace {

// The fits' own objectives with no penalty; their blocks run on the caller's
// thread bound.
PenaltySettings data_term_only(const LogisticChunk& chunk) {
    return PenaltySettings{0.0, chunk.fit_intercept, false, /*threaded=*/true};
}

void check_chunk(const LogisticChunk& chunk, const std::vector<double>& theta) {
    // The binary model has a single coefficient set, so it accepts exactly 2 classes.
    if (chunk.n_classes < 2 || (!chunk.multinomial && chunk.n_classes != 2))
        throw std::invalid_argument(
            "a logistic model needs 2 classes, or at least 2 for the multinomial model");
    if (theta.size() != logistic_coefficient_count(chunk))
        throw std::invalid_argument("the coefficients have " + std::to_string(theta.size()) +
                                    " values but the model needs " +
                                    std::to_string(logistic_coefficient_count(chunk)));
    const double top = static_cast<double>(chunk.n_classes - 1);
    for (size_t i = 0; i < chunk.n; ++i) {
        const double label = chunk.y[i];
        // The condition is written as a negated conjunction so that a NaN label, which fails every
        // comparison, is rejected too. With 3 classes, 2.0 passes while 1.5 and 3.0 throw.
        if (!(label >= 0.0 && label <= top && label == std::floor(label)))
            throw std::invalid_argument("the targets must be class indices from 0 to " +
                                        std::to_string(static_cast<int>(top)));
    }
}

// The two objectives are different types, so work must be generic and return the same type for
// both.
template <class Work>
auto with_objective(const LogisticChunk& chunk, const Work& work) {
    const SampleData data{chunk.X, chunk.y, nullptr, chunk.n, chunk.m};
    if (!chunk.multinomial) {
        FastLogisticObjective objective(data, data_term_only(chunk));
        return work(objective);
    }
    SoftmaxObjective objective(data, chunk.n_classes, data_term_only(chunk));
    return work(objective);
}

}  // namespace

size_t logistic_coefficient_count(const LogisticChunk& chunk) {
    // The binary model stores one set of weights: with m = 3 and an intercept it needs 4 values,
    // whereas softmax over 4 classes needs 12 + 4 = 16.
    const size_t K = chunk.multinomial ? chunk.n_classes : 1;
    return K * chunk.m + (chunk.fit_intercept ? K : 0);
}

double logistic_chunk_loss(const LogisticChunk& chunk, const std::vector<double>& theta,
                           std::vector<double>& grad) {
    check_chunk(chunk, theta);
    // The zero gradient still has theta's length, so it can be added to the other chunks' results.
    if (chunk.n == 0) {
        grad.assign(theta.size(), 0.0);
        return 0.0;
    }
    return with_objective(chunk, [&](auto& objective) {
        return objective.value_and_gradient(theta, grad);
    });
}

void logistic_chunk_hessian_vector(const LogisticChunk& chunk, const std::vector<double>& theta,
                                   const std::vector<double>& v, std::vector<double>& out) {
    check_chunk(chunk, theta);
    if (v.size() != theta.size())
        throw std::invalid_argument("v must have as many values as the coefficients");
    if (chunk.n == 0) {
        out.assign(theta.size(), 0.0);
        return;
    }
    with_objective(chunk, [&](auto& objective) { objective.hessian_vector(theta, v, out); });
}

}  // namespace kestrix
