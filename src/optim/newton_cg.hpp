#pragma once
// Truncated Newton: each outer step solves H d = -g approximately by
// conjugate gradients on Hessian-vector products, then backtracks along d.

#include <vector>

#include "optim/callables.hpp"

namespace kestrix {

struct NewtonCgOptions {
    int max_iter = 100;          // outer (Newton) iterations
    double tol = 1e-6;           // stop once ||g|| is no longer above this
    int cg_max_iter = 50;        // inner iterations per Newton step; < 1 gives d = 0
    double cg_tol_min = 1e-6;    // floor of the inner residual tolerance
    double cg_forcing = 0.1;     // inner tolerance = cg_forcing * ||g|| (at least cg_tol_min)
    double ls_alpha_init = 1.0;
    double ls_rho = 0.5;
    double ls_c = 1e-4;
    bool use_preconditioner = false;  // Jacobi, from k extra products per step
};

class NewtonCgOptimizer {
public:
    explicit NewtonCgOptimizer(const NewtonCgOptions& options) : options(options) {}

    // Improves theta in place; returns the objective value at the last iterate.
    double minimize(std::vector<double>& theta, const ObjectiveFn& f,
                    const HessianVectorFn& hv) const;

private:
    std::vector<double> conjugate_gradient(const std::vector<double>& theta,
                                           const std::vector<double>& b, size_t k,
                                           const HessianVectorFn& hv, double tolerance) const;
    double line_search(const std::vector<double>& theta, const std::vector<double>& g,
                       const std::vector<double>& d, double f0, const ObjectiveFn& f,
                       double& f_new, std::vector<double>& g_new) const;

    NewtonCgOptions options;
};

}  // namespace kestrix
