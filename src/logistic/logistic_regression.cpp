#include "logistic/logistic_regression.hpp"

#include <climits>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include <cblas.h>

#include "core/sizes.hpp"
#include "linear/augment.hpp"
#include "logistic/logistic_objective.hpp"
#include "optim/lbfgs.hpp"
#include "optim/newton_cg.hpp"

namespace kestrix {

namespace {

const char* const kFeatureMismatch = "Feature dimension does not match the trained model";
const char* const kTooLarge = "X is too large: n and m + 1 must stay below 2^31 for BLAS";

ObjectiveFn value_and_gradient_of(LogisticObjective& objective) {
    return [&objective](const std::vector<double>& theta, std::vector<double>& grad) {
        return objective.value_and_gradient(theta, grad);
    };
}

}  // namespace

LogisticRegression::LogisticRegression(LogisticRegressionSolverType solver, double lambda,
                                       double tol, int maxIter, double ls_alpha_init,
                                       double ls_rho, double ls_c, int history_size, int lbfgs_k)
    : solver(solver),
      lambda(lambda),
      tol(tol),
      maxIter(maxIter),
      ls_alpha_init(ls_alpha_init),
      ls_rho(ls_rho),
      ls_c(ls_c),
      history_size(history_size),
      lbfgs_k(lbfgs_k) {}

void LogisticRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                             size_t n, size_t m) {
    switch (solver) {
        case LogisticRegressionSolverType::LBFGS:
        case LogisticRegressionSolverType::CD: fit_lbfgs(X, y, n, m); break;
        case LogisticRegressionSolverType::NEWTON: fit_newton(X, y, n, m); break;
        default: throw std::runtime_error("Unknown solver type.");
    }
}

template <class Minimize>
void LogisticRegression::fit_with(const std::vector<double>& X, const std::vector<double>& y,
                                  size_t n, size_t m, Minimize minimize) {
    size_t nm = 0, np = 0;
    if (!checked_mul(n, m, nm) || X.size() != nm)
        throw std::runtime_error("X_config size does not match n * m");
    // BLAS takes n (also as the leading dimension) and m + 1 as int.
    if (n > static_cast<size_t>(INT_MAX) || m >= static_cast<size_t>(INT_MAX) ||
        !checked_mul(n, m + 1, np))
        throw std::invalid_argument(kTooLarge);
    const size_t p = m + 1;
    std::vector<double> Xa(np);
    fill_augmented(X.data(), n, m, Xa.data(), /*parallel=*/false);
    LogisticObjective objective(Xa, y, n, p, lambda);

    std::vector<double> theta(p, 0.0);
    minimize(objective, theta);
    // Assigned only now, so a fit that throws keeps the previous model.
    weights.assign(theta.begin(), theta.begin() + static_cast<std::ptrdiff_t>(m));
    bias = theta[m];
    fitted = true;
}

template <class Options>
Options LogisticRegression::optimizer_options() const {
    Options options;
    options.max_iter = maxIter;
    options.tol = tol;
    options.ls_alpha_init = ls_alpha_init;
    options.ls_rho = ls_rho;
    options.ls_c = ls_c;
    return options;
}

void LogisticRegression::fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y,
                                   size_t n, size_t m) {
    fit_with(X, y, n, m, [this](LogisticObjective& objective, std::vector<double>& theta) {
        LbfgsOptions options = optimizer_options<LbfgsOptions>();
        options.history_size = history_size;
        LbfgsOptimizer(options).minimize(theta, value_and_gradient_of(objective));
    });
}

void LogisticRegression::fit_newton(const std::vector<double>& X, const std::vector<double>& y,
                                    size_t n, size_t m) {
    fit_with(X, y, n, m, [this](LogisticObjective& objective, std::vector<double>& theta) {
        NewtonCgOptions options = optimizer_options<NewtonCgOptions>();
        options.cg_max_iter = 50;
        options.cg_tol_min = tol;
        options.cg_forcing = 0.1;
        options.use_preconditioner = false;
        NewtonCgOptimizer(options).minimize(
            theta, value_and_gradient_of(objective),
            [&objective](const std::vector<double>& t, const std::vector<double>& v,
                         std::vector<double>& out) { objective.hessian_vector(t, v, out); });
    });
}

void LogisticRegression::check_predict_input(const std::vector<double>& X, size_t n,
                                             size_t m) const {
    // Also covers an unfitted model, whatever m is.
    if (!fitted || m != weights.size()) throw std::invalid_argument(kFeatureMismatch);
    size_t nm = 0;
    if (!checked_mul(n, m, nm) || X.size() < nm)
        throw std::invalid_argument("X size does not match n * m");
}

std::vector<double> LogisticRegression::predict(const std::vector<double>& X, size_t n,
                                                size_t m) {
    check_predict_input(X, n, m);
    // Column by column so X is read in memory order; each sample's score is
    // still summed as bias + w0 x0 + w1 x1 + ...
    std::vector<double> z(n, bias);
    for (size_t j = 0; j < m; ++j) {
        const double* column = X.data() + j * n;
        for (size_t i = 0; i < n; ++i) z[i] += weights[j] * column[i];
    }
    // A NaN score is not >= 0 and gives 0.0.
    for (double& v : z) v = v >= 0.0 ? 1.0 : 0.0;
    return z;
}

std::vector<double> LogisticRegression::predict_proba(const std::vector<double>& X, size_t n,
                                                      size_t m) {
    check_predict_input(X, n, m);
    // The stride through X is n, an int for BLAS.
    if (m > 0 && n > static_cast<size_t>(INT_MAX)) throw std::invalid_argument(kTooLarge);
    // Without features n is bounded by nothing; 2n must not wrap around.
    size_t total = 0;
    if (!checked_mul(n, 2, total))
        throw std::length_error("cannot create std::vector larger than max_size()");
    const int mi = static_cast<int>(m);
    const int stride = static_cast<int>(n);
    std::vector<double> out(total);
    for (size_t i = 0; i < n; ++i) {
        // With no features X may have no storage to point into.
        const double t = m == 0 ? 0.0 : cblas_ddot(mi, X.data() + i, stride, weights.data(), 1);
        const double p = 1.0 / (std::exp(-(t + bias)) + 1.0);
        out[i] = 1.0 - p;
        out[n + i] = p;
    }
    return out;
}

}  // namespace kestrix
