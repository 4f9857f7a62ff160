#include "linear/sparse_regression.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include <cblas.h>

#include "core/sizes.hpp"
#include "linear/augment.hpp"
#include "linear/sparse_solvers.hpp"

namespace kestrix {

namespace {

const char* const kBadDimensions = "Invalid dimensions for X";
const char* const kSizeMismatch = "Input size does not match dimensions";
const char* const kTooLarge =
    "X is too large: n*(m + 1) and (m + 1)^2 must stay below 2^31 for BLAS/LAPACK";

}  // namespace

std::vector<double> sparse_augment(const double* X, int n, int m) {
    if (n < 0 || m < 0) throw std::invalid_argument(kBadDimensions);
    const size_t rows = static_cast<size_t>(n);
    const size_t cols = static_cast<size_t>(m);
    std::vector<double> A(rows * (cols + 1), 0.0);
    fill_augmented(X, rows, cols, A.data(), /*parallel=*/m > 0);
    return A;
}

void fit_sparse(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                const std::vector<double>& X, const std::vector<double>& y, size_t n, size_t m) {
    if (n == 0 || m == 0) throw std::invalid_argument(kBadDimensions);
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() != nm || y.size() != n)
        throw std::invalid_argument(kSizeMismatch);
    if (!fits_blas_int_with_bias(n, m)) throw std::invalid_argument(kTooLarge);
    // Checked before the n x (m + 1) copy is made.
    if (mode != 0 && mode != 1) throw std::runtime_error("Unsupported solver mode");

    const std::vector<double> A = sparse_augment(X.data(), static_cast<int>(n),
                                                 static_cast<int>(m));
    const size_t p = m + 1;
    std::vector<double> w =
        mode == 0 ? fitFista(A, y, n, p, penalty.lambda1, penalty.lambda2, penalty.penalize_bias,
                             penalty.tol, penalty.max_iter)
                  : fitAdmm(A, y, n, p, penalty.lambda1, penalty.lambda2, penalty.penalize_bias,
                            penalty.tol, penalty.max_iter, penalty.rho);
    std::vector<double> weights(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(m));
    out.bias = w[m];
    out.weights = std::move(weights);
    out.coefficients = std::move(w);
}

std::vector<double> predict_sparse(const SparseCoefficients& model, const std::vector<double>& X,
                                   size_t n, size_t m) {
    if (n == 0 || m == 0) throw std::invalid_argument(kBadDimensions);
    if (m != model.weights.size())
        throw std::invalid_argument("Feature dimension does not match the trained model");
    size_t nm = 0;
    // A shorter buffer is rejected rather than read past its end.
    if (!checked_mul(n, m, nm) || X.size() < nm) throw std::invalid_argument(kSizeMismatch);
    if (!fits_blas_int_with_bias(n, m)) throw std::invalid_argument(kTooLarge);

    const int ni = static_cast<int>(n);
    const std::vector<double> A = sparse_augment(X.data(), ni, static_cast<int>(m));
    std::vector<double> result(n, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, ni, static_cast<int>(m) + 1, 1.0, A.data(), ni,
                model.coefficients.data(), 1, 0.0, result.data(), 1);
    return result;
}

}  // namespace kestrix
