#pragma once
// Ordinary least squares with an intercept, solved densely by Cholesky on the
// normal equations (LU), Householder QR (QR) or a truncated SVD (SVD).

#include <cstdint>
#include <vector>

#include "core/estimator.hpp"
#include "core/matrix_view.hpp"
#include "core/moments.hpp"
#include "linear/normal_equations.hpp"

namespace kestrix {

enum class LinearDecompositionMode : int32_t { LU = 0, QR = 1, SVD = 2 };

class LinearRegression : public RegressionBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    // fit_intercept false: no column of ones, the bias stays 0. rcond: the
    // relative singular-value cut-off of fit_weighted in mode SVD (negative:
    // machine precision times max(n, m)).
    explicit LinearRegression(LinearDecompositionMode mode = LinearDecompositionMode::LU,
                              bool fit_intercept = true, double rcond = -1.0);

    // Builds X's columns followed by a column of ones into the member buffer
    // and returns it. Columns are copied in parallel when m > 9.
    std::vector<double>& augmentWithBias(const double* X, int n, int m);

    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;

    // Weighted least squares read from X in place (sample_weight nullptr: all
    // ones). LU: centred normal equations by dsyrk and Cholesky; it throws
    // std::runtime_error when they are singular or nearly so (collinear or
    // constant columns, too few samples). QR: the Householder solve of fit on the
    // sqrt(w)-scaled design. SVD: the minimum-norm solution of the centred
    // weighted problem with the relative cut-off rcond, for any rank.
    void fit_weighted(const double* X, const double* y, const double* sample_weight, size_t n,
                      size_t m);
    // fit_weighted on X read through a view: either layout, float64 or
    // float32, without a copy of X (modes QR and SVD factor one column-major
    // float64 copy of it, as fit_weighted's do). y and sample_weight hold
    // X.rows() values (sample_weight nullptr: all ones).
    void fit_in_place(const MatrixView& X, const double* y, const double* sample_weight);

    // Mode LU from moments of the columns [X y] merged elsewhere (chunk by
    // chunk): the system fit_weighted solves, without sample weights.
    void fit_moments(const Moments& moments);

    // Modes QR and SVD from the upper-triangular R factor (p x p, column-major,
    // p = m + 2) of [1 X y] over n_samples rows, the factors of chunks merged
    // elsewhere: QR solves the triangular system as fit_weighted does; SVD
    // gives the minimum-norm solution of the centred problem with the cut-off
    // rcond (negative: machine precision times max(n_samples, m)).
    void fit_r_factor(const double* R, size_t m, double n_samples);

    bool get_fit_intercept() const { return fit_intercept; }
    double get_rcond() const { return rcond; }

    std::vector<double> get_weights() const { return weights; }
    double get_bias() const { return bias; }

private:
    std::vector<double> solve_lu(const std::vector<double>& A, const std::vector<double>& y,
                                 int n, int d) const;
    // Q: the design matrix, factored in place.
    // check_rank (fit_weighted): a numerically rank-deficient R raises an
    // error naming the cause instead of being solved.
    std::vector<double> solve_qr(std::vector<double> Q, const std::vector<double>& y, int n,
                                 int d, bool check_rank = false) const;
    // method names the caller in the error messages.
    std::vector<double> solve_normal_equations(NormalEquations ne, const char* method,
                                               double& intercept) const;
    // Assigns the fitted model (the first m values of coef, and intercept)
    // once they are known to be finite.
    void store(std::vector<double> coef, size_t m, double intercept);
    std::vector<double> solve_svd(const std::vector<double>& A, const std::vector<double>& y,
                                  int n, int d) const;

    LinearDecompositionMode mode;
    bool fit_intercept;
    double rcond;
    std::vector<double> weights;
    double bias = 0.0;
    // Scratch reused by fit and predict so repeated calls keep its storage.
    std::vector<double> augmented;
};

}  // namespace kestrix
