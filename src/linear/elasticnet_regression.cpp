/*
 * Adapts least squares with L1 and L2 penalties to the shared sparse solvers: the constructor
 * checks and stores the settings, fit passes them on with the data and has the result put in
 * fitted, and predict works from that.
 */
#include "linear/elasticnet_regression.hpp"

#include <stdexcept>

namespace kestrix {

ElasticnetRegression::ElasticnetRegression(double lambda1, double lambda2, int max_iter,
                                           double tol, ElasticNetSolverMode mode,
                                           double admm_rho, bool penalize_bias)
    : lambda1(lambda1),
      lambda2(lambda2),
      max_iter(max_iter),
      tol(tol),
      mode(mode),
      admm_rho(admm_rho),
      penalize_bias(penalize_bias) {
    if (max_iter <= 0) throw std::invalid_argument("max_iter must be > 0");
    // A NaN tol compares false here and is accepted.
    if (tol <= 0) throw std::invalid_argument("tol must be > 0");
}

void ElasticnetRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                               size_t n, size_t m) {
    const SparsePenalty penalty{lambda1, lambda2, max_iter, tol, admm_rho, penalize_bias};
    // The enum crosses as its integer value, FISTA 0 and ADMM 1.
    fit_sparse(fitted, static_cast<int>(mode), penalty, X, y, n, m);
}

std::vector<double> ElasticnetRegression::predict(const std::vector<double>& X, size_t n,
                                                  size_t m) {
    return predict_sparse(fitted, X, n, m);
}

}  // namespace kestrix
