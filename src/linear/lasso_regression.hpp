#pragma once
// Least squares with an L1 penalty on the weights (and, with penalize_bias, on
// the intercept), fitted by FISTA or ADMM on the bias-augmented matrix.

#include <cstdint>
#include <vector>

#include "core/estimator.hpp"
#include "core/moments.hpp"
#include "linear/sparse_regression.hpp"

namespace kestrix {

enum class LassoSolverMode : int32_t { FISTA = 0, ADMM = 1 };

class LassoRegression : public RegressionBase {
public:
    // Opt-ins after penalize_bias: coordinate_descent fits by cyclic coordinate
    // descent with an unpenalised intercept instead of mode's solver (and
    // rejects penalize_bias); fit_intercept false fits no intercept.
    //
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // Throws std::invalid_argument for lambda < 0, max_iter <= 0 or tol <= 0,
    // checked in that order. admm_rho is used by ADMM only.
    LassoRegression(double lambda, int max_iter, double tol,
                    LassoSolverMode mode = LassoSolverMode::FISTA, double admm_rho = 1.0,
                    bool penalize_bias = false, bool coordinate_descent = false,
                    bool fit_intercept = true);

    // A new matrix: X's columns followed by a column of ones.
    std::vector<double> augmentWithBias(const double* X, int n, int m) const {
        return sparse_augment(X, n, m);
    }

    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;

    // The weighted fit on X (n x m, column-major) and y read in place; a null
    // sample_weight means every weight 1. With the default options it gives
    // what fit gives.
    void fit_weighted(const double* X, const double* y, const double* sample_weight, size_t n,
                      size_t m);
    // The same on X read through a view, either layout, float64 or float32:
    // coordinate descent reads it in place, FISTA and ADMM on one
    // column-major float64 copy. y and sample_weight hold X.rows() values.
    void fit_in_place(const MatrixView& X, const double* y, const double* sample_weight);
    // The same fit from the moments of [X y] (core/moments.hpp) merged over
    // chunks of rows: coordinate descent on their normal equations, or FISTA
    // and ADMM on A^T A and A^T y of the augmented matrix built from them.
    void fit_moments(const Moments& moments);

    std::vector<double> get_weights() const { return fitted.weights; }
    double get_bias() const { return fitted.bias; }
    int get_n_iter() const { return fitted.n_iter; }
    bool get_converged() const { return fitted.converged; }
    double get_dual_gap() const { return fitted.dual_gap; }

private:
    double lambda;
    int max_iter;
    double tol;
    LassoSolverMode mode;
    double admm_rho;
    bool penalize_bias;
    SparseOptions options;
    SparseCoefficients fitted;
};

}  // namespace kestrix
