/*
 * Shared argument checks and the prediction product for linear models. Each check throws
 * std::invalid_argument at the first rule broken, testing zero dimensions first and the BLAS int
 * limit last, so a model's own messages take precedence over kTooLarge. The prediction tests
 * nothing itself and narrows its sizes to int, so they must already be within that limit.
 */
#include "linear/affine.hpp"

#include <stdexcept>

#include <cblas.h>

#include "core/sizes.hpp"

namespace kestrix {

namespace {

const char* const kTooLarge =
    "X is too large: n*(m + 1) and (m + 1)^2 must stay below 2^31 for BLAS/LAPACK";

}  // namespace

void check_fit_counts(size_t n, size_t m, const SizeMessages& messages) {
    if (n == 0 || m == 0) throw std::invalid_argument(messages.bad_dimensions);
    if (!fits_blas_int_with_bias(n, m)) throw std::invalid_argument(kTooLarge);
}

void check_fit_sizes(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                     size_t m, const SizeMessages& messages) {
    if (n == 0 || m == 0) throw std::invalid_argument(messages.bad_dimensions);
    size_t nm = 0;
    // nm is compared only once checked_mul has succeeded.
    if (!checked_mul(n, m, nm) || X.size() != nm || y.size() != n)
        throw std::invalid_argument(messages.size_mismatch);
    if (!fits_blas_int_with_bias(n, m)) throw std::invalid_argument(kTooLarge);
}

void check_predict_sizes(const std::vector<double>& X, size_t n, size_t m, size_t fitted_m,
                         const SizeMessages& messages) {
    if (n == 0 || m == 0) throw std::invalid_argument(messages.bad_dimensions);
    if (m != fitted_m) throw std::invalid_argument(messages.feature_mismatch);
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() < nm)
        throw std::invalid_argument(messages.size_mismatch);
    if (!fits_blas_int_with_bias(n, m)) throw std::invalid_argument(kTooLarge);
}

std::vector<double> predict_augmented(const std::vector<double>& A, size_t n,
                                      const std::vector<double>& weights, double bias) {
    // The bias goes last to meet A's final column of ones.
    std::vector<double> coef(weights);
    coef.push_back(bias);
    std::vector<double> p(n, 0.0);
    const int ni = static_cast<int>(n);
    // With weights (2, 3) and bias 1, the row (4, 5, 1) gives 8 + 15 + 1 = 24.
    cblas_dgemv(CblasColMajor, CblasNoTrans, ni, static_cast<int>(coef.size()), 1.0, A.data(), ni,
                coef.data(), 1, 0.0, p.data(), 1);
    return p;
}

}  // namespace kestrix
