/*
 * Computes the penalised logistic loss, its gradient and Hessian-vector products with BLAS on the
 * whole matrix. Scores pass through the sigmoid into a member buffer; the gradient multiplies the
 * residuals by the transposed matrix, and the Hessian product does the same with the projected
 * vector weighted by s (1 - s). The curvature probabilities are kept for the last theta.
 * Evaluations write to member buffers, so one object must not be evaluated from two threads at
 * once.
 */
#include "logistic/logistic_objective.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>

#include <cblas.h>

#include "core/sizes.hpp"

namespace kestrix {

namespace {

// Keep the logarithms finite when sigma saturates at 0 or 1.
constexpr double kEpsilon = 1e-15;
// Adding 1e-15 to 1 - s directly would be equivalent in intent, but here the sum is folded into
// one constant. At s = 1 with y = 0 the loss is then about 34 instead of infinite.
constexpr double kOneAbove = 1.000000000000001;  // 1 + 1e-15 as a double

// For a very negative z the exponential overflows to infinity and the quotient becomes 0, so the
// result stays within 0 and 1.
double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

}  // namespace

LogisticObjective::LogisticObjective(const std::vector<double>& Xa, const std::vector<double>& y,
                                     size_t n, size_t p, double lambda)
    : Xa(Xa), y(y), lambda(lambda), n(n), p(p) {
    size_t np = 0;
    // The product is formed with an overflow check, so a wrapped n * p cannot happen to match the
    // size of Xa.
    if (!checked_mul(n, p, np) || Xa.size() != np)
        throw std::runtime_error("X_config size does not match n * m");
    if (y.size() != n) throw std::runtime_error("y size does not match n");
    if (n > static_cast<size_t>(INT_MAX) || p > static_cast<size_t>(INT_MAX))
        throw std::invalid_argument("X is too large: n and m + 1 must stay below 2^31 for BLAS");
    probabilities.resize(n);
}

void LogisticObjective::compute_probabilities(const std::vector<double>& theta) {
    // With no samples the products are empty sums; BLAS would reject lda = 0.
    if (n == 0) return;
    const int ni = static_cast<int>(n);
    cblas_dgemv(CblasColMajor, CblasNoTrans, ni, static_cast<int>(p), 1.0, Xa.data(), ni,
                theta.data(), 1, 0.0, probabilities.data(), 1);
    for (double& z : probabilities) z = sigmoid(z);
}

double LogisticObjective::value_and_gradient(const std::vector<double>& theta,
                                             std::vector<double>& grad) {
    if (theta.size() != p)
        throw std::runtime_error("theta size does not match number of features");
    const int ni = static_cast<int>(n);
    const int pi = static_cast<int>(p);
    compute_probabilities(theta);

    double loss = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double s = probabilities[i];
        // For targets 0 and 1 only one term counts: s = 0.8 costs about 0.22 when y is 1 and about
        // 1.61 when y is 0.
        loss += -y[i] * std::log(s + kEpsilon) + (y[i] - 1.0) * std::log(kOneAbove - s);
    }
    const double norm = cblas_dnrm2(pi, theta.data(), 1);
    loss += 0.5 * lambda * norm * norm;

    // With no samples the gradient stays zero here and receives only the penalty term below.
    grad.assign(p, 0.0);
    if (n > 0) {
        // The residuals s - y overwrite the probabilities, which are not needed again.
        for (size_t i = 0; i < n; ++i) probabilities[i] -= y[i];
        cblas_dgemv(CblasColMajor, CblasTrans, ni, pi, 1.0, Xa.data(), ni, probabilities.data(),
                    1, 0.0, grad.data(), 1);
    }
    cblas_daxpy(pi, lambda, theta.data(), 1, grad.data(), 1);
    return loss;
}

void LogisticObjective::compute_curvature(const std::vector<double>& theta) {
    // The comparison is exact, entry by entry, so the smallest change in theta forces a
    // recomputation, and a theta containing NaN never matches.
    if (curvature_valid && curvature_theta == theta) return;
    compute_probabilities(theta);
    // A separate copy is required because value_and_gradient turns probabilities into residuals,
    // which would spoil the cached curvature.
    curvature_probabilities = probabilities;
    curvature_theta = theta;
    curvature_valid = true;
}

void LogisticObjective::hessian_vector(const std::vector<double>& theta,
                                       const std::vector<double>& v, std::vector<double>& out) {
    if (theta.size() != p || v.size() != p)
        throw std::runtime_error("theta or v size does not match number of features");
    const int ni = static_cast<int>(n);
    const int pi = static_cast<int>(p);
    compute_curvature(theta);

    out.assign(p, 0.0);
    if (n > 0) {
        projected.resize(n);
        cblas_dgemv(CblasColMajor, CblasNoTrans, ni, pi, 1.0, Xa.data(), ni, v.data(), 1, 0.0,
                    projected.data(), 1);
        for (size_t i = 0; i < n; ++i) {
            const double s = curvature_probabilities[i];
            // The weight s (1 - s) is 0.25 at s = 0.5, 0.16 at s = 0.8 and 0 once s saturates,
            // where the sample adds no curvature.
            projected[i] = projected[i] * s * (1.0 - s);
        }
        cblas_dgemv(CblasColMajor, CblasTrans, ni, pi, 1.0, Xa.data(), ni, projected.data(), 1,
                    0.0, out.data(), 1);
    }
    cblas_daxpy(pi, lambda, v.data(), 1, out.data(), 1);
}

}  // namespace kestrix
