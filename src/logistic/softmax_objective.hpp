#pragma once
// The multinomial (softmax) logistic loss over K classes for the opt-in
// multinomial fit, read from the caller's X in place in the same fixed
// sample blocks as the binary opt-in objective.
//
//   loss(W, b) = sum_i sw_i [ log sum_k exp(z_ik) - z_i,y_i ]
//                + lambda/2 ||W||^2 (+ lambda/2 ||b||^2 when intercepts are penalised),
//   z_ik = x_i . W_k + b_k,
//
// the log-sum-exp taken around the largest score. Coefficients: W class by
// class (K*m values), then the K intercepts when there are intercepts.

#include <cstdint>
#include <vector>

#include "logistic/sample_blocks.hpp"

namespace kestrix {

// Overwrites the K scores at z[0], z[stride], ... with their softmax and
// returns their log-sum-exp.
double softmax_in_place(double* z, size_t stride, size_t K);

class SoftmaxObjective {
public:
    // data.y holds class indices below K (checked by the caller); data's
    // buffers are referenced and must outlive the objective.
    SoftmaxObjective(const SampleData& data, size_t K, const PenaltySettings& penalty);

    size_t size() const { return K * data.m + (penalty.fit_intercept ? K : 0); }
    double value_and_gradient(const std::vector<double>& theta, std::vector<double>& grad);
    void hessian_vector(const std::vector<double>& theta, const std::vector<double>& v,
                        std::vector<double>& out);

private:
    // Leaves the class probabilities at theta in probabilities (block by
    // block, K rows per block as the scores are laid out); reused while theta
    // stays the same.
    void compute_probabilities(const std::vector<double>& theta);

    SampleData data;
    size_t K;
    PenaltySettings penalty;
    std::vector<uint32_t> labels;
    std::vector<double> scratch;  // K*n values; block [begin, end) uses K*begin onwards
    std::vector<double> probabilities;
    std::vector<double> probabilities_theta;
    bool probabilities_valid = false;
};

}  // namespace kestrix
