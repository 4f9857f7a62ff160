#pragma once
// Least squares with an L2 penalty and an intercept, in closed form: the
// penalised normal equations of the bias-augmented matrix solved by Cholesky.
// The intercept stays out of the penalty unless penalize_bias is set.

#include <vector>

#include "core/estimator.hpp"
#include "core/matrix_view.hpp"
#include "core/moments.hpp"
#include "linear/normal_equations.hpp"

namespace kestrix {

class RidgeRegression : public RegressionBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // Throws std::invalid_argument when lambda <= 0 (a NaN lambda passes and
    // makes fit fail in the factorisation).
    // fit_intercept false: no column of ones, the bias stays 0.
    RidgeRegression(double lambda, bool penalize_bias, bool fit_intercept = true);

    // A fresh n*(m+1) matrix: X's columns, then a column of ones. Columns are
    // copied in parallel whenever m > 0.
    std::vector<double> augmentWithBias(const double* X, int n, int m) const;

    // Minimises |y - A x|^2 + lambda * sum of x_k^2 over the weights (and the
    // bias with penalize_bias); the penalty is not scaled by n.
    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;

    // The same objective with per-sample weights, sum w_i r_i^2 + lambda |w|^2
    // (sample_weight nullptr: all ones), read from X in place: centred normal
    // equations by dsyrk, then Cholesky.
    void fit_weighted(const double* X, const double* y, const double* sample_weight, size_t n,
                      size_t m);
    // The same on X read through a view, either layout, float64 or float32,
    // without a copy; y and sample_weight hold X.rows() values.
    void fit_in_place(const MatrixView& X, const double* y, const double* sample_weight);

    // The same fit from moments of the columns [X y] merged elsewhere (chunk
    // by chunk), without sample weights.
    void fit_moments(const Moments& moments);

    bool get_fit_intercept() const { return fit_intercept; }

    std::vector<double> get_weights() const { return weights; }
    double get_bias() const { return bias; }

private:
    // Adds the penalty to the (centred) system, solves it and stores the model.
    void solve_penalised(NormalEquations ne);

    double lambda;
    bool penalize_bias;
    bool fit_intercept;
    std::vector<double> weights;
    double bias = 0.0;
};

}  // namespace kestrix
