#pragma once
// Truncated Newton: each outer step solves H d = -g approximately by
// conjugate gradients on Hessian-vector products, then backtracks along d.

#include <optional>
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
    // Unset: only tol and max_iter end a run. Set: a run also ends, converged,
    // once a step lowers f by no more than stall_tol relative to
    // max(|f_old|, |f_new|, 1), or once the line search gives up along -g.
    // A search that gives up along a Newton direction is retried along -g;
    // a failed search never moves theta and writes no warning (the report
    // carries the outcome).
    std::optional<double> stall_tol;
    // With it, tol bounds the gradient's largest absolute entry instead of
    // its Euclidean norm (the inner tolerance stays on the Euclidean norm).
    bool tol_on_max_abs = false;
};

class NewtonCgOptimizer {
public:
    explicit NewtonCgOptimizer(const NewtonCgOptions& options) : options(options) {}

    // Improves theta in place; returns the objective value at the last iterate.
    // report, when given, receives the iterations run and whether the run converged.
    double minimize(std::vector<double>& theta, const ObjectiveFn& f, const HessianVectorFn& hv,
                    OptimizerReport* report = nullptr) const;

private:
    std::vector<double> conjugate_gradient(const std::vector<double>& theta,
                                           const std::vector<double>& b, size_t k,
                                           const HessianVectorFn& hv, double tolerance) const;
    double line_search(const std::vector<double>& theta, const std::vector<double>& g,
                       const std::vector<double>& d, double f0, const ObjectiveFn& f,
                       double& f_new, std::vector<double>& g_new, bool& accepted) const;

    NewtonCgOptions options;
};

}  // namespace kestrix
