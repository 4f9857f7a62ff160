#include "linear/ridge_regression.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <cblas.h>
#include <lapacke.h>

#include "linear/affine.hpp"
#include "linear/augment.hpp"

namespace kestrix {

namespace {

const char* const kBadDimensions = "Invalid dimensions for X";
const SizeMessages kMessages{kBadDimensions, "Input size does not match dimensions",
                             "Feature dimension does not match the trained model"};

}  // namespace

RidgeRegression::RidgeRegression(double lambda, bool penalize_bias)
    : lambda(lambda), penalize_bias(penalize_bias) {
    if (lambda <= 0) throw std::invalid_argument("lambda must be > 0");
}

std::vector<double> RidgeRegression::augmentWithBias(const double* X, int n, int m) const {
    return augmented_copy(X, n, m, kBadDimensions);
}

void RidgeRegression::fit(const std::vector<double>& X, const std::vector<double>& y, size_t n,
                          size_t m) {
    check_fit_sizes(X, y, n, m, kMessages);

    const int ni = static_cast<int>(n);
    const int mi = static_cast<int>(m);
    const int d = mi + 1;
    const size_t ds = static_cast<size_t>(d);
    const std::vector<double> A = augmentWithBias(X.data(), ni, mi);

    std::vector<double> G(ds * ds, 0.0);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, d, d, ni, 1.0, A.data(), ni, A.data(),
                ni, 0.0, G.data(), d);
    std::vector<double> r(ds, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, ni, d, 1.0, A.data(), ni, y.data(), 1, 0.0, r.data(),
                1);
    const size_t penalised = penalize_bias ? ds : ds - 1;
    for (size_t k = 0; k < penalised; ++k) G[k * (ds + 1)] += lambda;

    // LAPACKE's NaN check turns NaN (from the data or a NaN lambda) into a
    // return code without printing, but infinities pass it and come out as
    // a wrong or NaN solution; both count as failures here.
    const auto finite = [](const std::vector<double>& v) {
        return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
    };
    if (!finite(G) || LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', d, G.data(), d) != 0)
        throw std::runtime_error("Cholesky factorization failed in ridge regression");
    if (LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', d, 1, G.data(), d, r.data(), d) != 0 || !finite(r))
        throw std::runtime_error("Solving linear system failed in ridge regression");

    // Assigned only now, so a failed solve keeps the previous model.
    weights.assign(r.begin(), r.begin() + mi);
    bias = r[m];
}

std::vector<double> RidgeRegression::predict(const std::vector<double>& X, size_t n, size_t m) {
    check_predict_sizes(X, n, m, weights.size(), kMessages);
    const std::vector<double> A =
        augmentWithBias(X.data(), static_cast<int>(n), static_cast<int>(m));
    return predict_augmented(A, n, weights, bias);
}

}  // namespace kestrix
