#pragma once
// Least squares with an L1 penalty (lambda1, on the weights and optionally the
// intercept) and an L2 penalty (lambda2, on every coefficient including the
// intercept), fitted by FISTA or ADMM on the bias-augmented matrix.

#include <cstdint>
#include <vector>

#include "core/estimator.hpp"
#include "linear/sparse_regression.hpp"

namespace kestrix {

enum class ElasticNetSolverMode : int32_t { FISTA = 0, ADMM = 1 };

class ElasticnetRegression : public RegressionBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // Throws std::invalid_argument for max_iter <= 0 or tol <= 0, in that
    // order. The penalties and admm_rho are taken as given, negative included.
    ElasticnetRegression(double lambda1, double lambda2, int max_iter, double tol,
                         ElasticNetSolverMode mode = ElasticNetSolverMode::FISTA,
                         double admm_rho = 1.0, bool penalize_bias = false);

    // A new matrix: X's columns followed by a column of ones.
    std::vector<double> augmentWithBias(const double* X, int n, int m) const {
        return sparse_augment(X, n, m);
    }

    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;

    std::vector<double> get_weights() const { return fitted.weights; }
    double get_bias() const { return fitted.bias; }

private:
    double lambda1;
    double lambda2;
    int max_iter;
    double tol;
    ElasticNetSolverMode mode;
    double admm_rho;
    bool penalize_bias;
    SparseCoefficients fitted;
};

}  // namespace kestrix
