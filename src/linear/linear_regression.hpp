#pragma once
// Ordinary least squares with an intercept, solved densely by Cholesky on the
// normal equations (LU), Householder QR (QR) or a truncated SVD (SVD).

#include <cstdint>
#include <vector>

#include "core/estimator.hpp"

namespace kestrix {

enum class LinearDecompositionMode : int32_t { LU = 0, QR = 1, SVD = 2 };

class LinearRegression : public RegressionBase {
public:
    // Pickling reads and restores every member (src/bindings/state.hpp).
    friend struct StateAccess;

    explicit LinearRegression(LinearDecompositionMode mode = LinearDecompositionMode::LU);

    // Builds X's columns followed by a column of ones into the member buffer
    // and returns it. Columns are copied in parallel when m > 9.
    std::vector<double>& augmentWithBias(const double* X, int n, int m);

    void fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
             size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, size_t n, size_t m) override;

    std::vector<double> get_weights() const { return weights; }
    double get_bias() const { return bias; }

private:
    std::vector<double> solve_lu(const std::vector<double>& A, const std::vector<double>& y,
                                 int n, int d) const;
    std::vector<double> solve_qr(const std::vector<double>& A, const std::vector<double>& y,
                                 int n, int d) const;
    std::vector<double> solve_svd(const std::vector<double>& A, const std::vector<double>& y,
                                  int n, int d) const;

    LinearDecompositionMode mode;
    std::vector<double> weights;
    double bias = 0.0;
    // Scratch reused by fit and predict so repeated calls keep its storage.
    std::vector<double> augmented;
};

}  // namespace kestrix
