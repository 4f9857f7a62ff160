#pragma once
// The binary logistic loss for the opt-in fits: read from the caller's X in
// place (no augmented copy; the intercept is a separate coefficient), with
// sample weights, an optional and optionally unpenalised intercept, and the
// samples split into fixed blocks that may run on oneTBB workers.
//
//   loss(w, b) = sum_i sw_i [ log(1 + exp(-|z_i|)) + max(z_i, 0) - y_i z_i ]
//                + lambda/2 ||w||^2 (+ lambda/2 b^2 when the intercept is penalised),
//   z_i = x_i . w + b.
//
// The form is exact for every z (no clipping of probabilities). Coefficients:
// m weights, then b when there is an intercept.

#include <vector>

#include "logistic/sample_blocks.hpp"

namespace kestrix {

class FastLogisticObjective {
public:
    // data's buffers are referenced and must outlive the objective.
    FastLogisticObjective(const SampleData& data, const PenaltySettings& penalty);

    size_t size() const { return data.m + (penalty.fit_intercept ? 1 : 0); }
    double value_and_gradient(const std::vector<double>& theta, std::vector<double>& grad);
    void hessian_vector(const std::vector<double>& theta, const std::vector<double>& v,
                        std::vector<double>& out);

private:
    // Leaves sw_i s_i (1 - s_i) in curvature; reused while theta stays the
    // same, as it does through one inner solve.
    void compute_curvature(const std::vector<double>& theta);
    void check_size(const std::vector<double>& a) const;

    SampleData data;
    PenaltySettings penalty;
    std::vector<double> scratch;  // n values; every block works in its own slice
    std::vector<double> curvature;
    std::vector<double> curvature_theta;
    bool curvature_valid = false;
};

}  // namespace kestrix
