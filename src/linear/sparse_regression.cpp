#include "linear/sparse_regression.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "linear/affine.hpp"
#include "linear/augment.hpp"
#include "linear/sparse_solvers.hpp"

namespace kestrix {

namespace {

const char* const kBadDimensions = "Invalid dimensions for X";
const SizeMessages kMessages{kBadDimensions, "Input size does not match dimensions",
                             "Feature dimension does not match the trained model"};

}  // namespace

std::vector<double> sparse_augment(const double* X, int n, int m) {
    return augmented_copy(X, n, m, kBadDimensions);
}

void fit_sparse(SparseCoefficients& out, int mode, const SparsePenalty& penalty,
                const std::vector<double>& X, const std::vector<double>& y, size_t n, size_t m) {
    check_fit_sizes(X, y, n, m, kMessages);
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
    check_predict_sizes(X, n, m, model.weights.size(), kMessages);
    const std::vector<double> A =
        sparse_augment(X.data(), static_cast<int>(n), static_cast<int>(m));
    return predict_augmented(A, n, model.weights, model.bias);
}

}  // namespace kestrix
