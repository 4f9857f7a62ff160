#pragma once
// The L2-regularised logistic loss over a bias-augmented design matrix, with
// its gradient and Hessian-vector product, for the optimizers.
//
//   loss(theta) = sum_i [ -y_i log(s_i + eps) + (y_i - 1) log(C - s_i) ]
//                 + lambda/2 ||theta||^2,    s = sigma(Xa theta)
//
// A plain sum over samples; the intercept (the last coefficient) is penalised
// like every weight.

#include <cstddef>
#include <vector>

namespace kestrix {

class LogisticObjective {
public:
    // Xa: n*p values, column-major with leading dimension n; y: n targets.
    // Both are referenced, not copied, and must outlive the objective.
    LogisticObjective(const std::vector<double>& Xa, const std::vector<double>& y, size_t n,
                      size_t p, double lambda);

    double value_and_gradient(const std::vector<double>& theta, std::vector<double>& grad);
    void hessian_vector(const std::vector<double>& theta, const std::vector<double>& v,
                        std::vector<double>& out);

private:
    // Leaves sigma(Xa theta) in probabilities.
    void compute_probabilities(const std::vector<double>& theta);
    // Leaves sigma(Xa theta) in curvature_probabilities; reused while theta
    // stays the same, as it does through one inner solve.
    void compute_curvature(const std::vector<double>& theta);

    const std::vector<double>& Xa;
    const std::vector<double>& y;
    double lambda;
    size_t n;
    size_t p;

    // Scratch of n values each, so evaluations inside a line search or an
    // inner solve do not allocate.
    std::vector<double> probabilities;
    std::vector<double> curvature_probabilities;
    std::vector<double> projected;
    std::vector<double> curvature_theta;
    bool curvature_valid = false;
};

}  // namespace kestrix
