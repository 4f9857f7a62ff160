/*
 * Minimises a smooth function by Newton steps whose linear systems are solved approximately with
 * conjugate gradients, so the Hessian is needed only through products with vectors. Each outer
 * pass solves H d = -g to a tolerance tied to the gradient norm, replaces d with -g if it does not
 * descend, and backtracks along it. With stall_tol set, a failed search along a Newton direction
 * is repeated once along -g, and a failure there ends the run. The optimizer keeps no state
 * between calls; all working vectors are local.
 */
#include "optim/newton_cg.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <cblas.h>

#include "core/progress.hpp"

#include "optim/blas_length.hpp"

namespace kestrix {

namespace {

// Counts evaluated trials in one search, so it bounds the objective calls whatever the shrink
// factor is.
constexpr int kLineSearchTrials = 50;

// The narrowing cast relies on minimize having passed the length through blas_length first.
double blas_dot(const std::vector<double>& a, const std::vector<double>& b) {
    return cblas_ddot(static_cast<int>(a.size()), a.data(), 1, b.data(), 1);
}

// p <- z + beta * p
void update_direction(const std::vector<double>& z, double beta, std::vector<double>& p) {
    const int kb = static_cast<int>(p.size());
    cblas_dscal(kb, beta, p.data(), 1);
    cblas_daxpy(kb, 1.0, z.data(), 1, p.data(), 1);
}

}  // namespace

double NewtonCgOptimizer::minimize(std::vector<double>& theta, const ObjectiveFn& f,
                                   const HessianVectorFn& hv, OptimizerReport* report) const {
    const size_t k = theta.size();
    const int kb = blas_length(k);
    std::vector<double> g(k, 0.0);
    double f0 = f(theta, g);
    double gnorm = cblas_dnrm2(kb, g.data(), 1);
    // Two norms are kept: gnorm is always Euclidean and sets the inner solve's tolerance, while
    // gstop is what the stopping test and the progress report use.
    double gstop = options.tol_on_max_abs ? stopping_norm(g, true) : gnorm;
    const bool stall_stop = options.stall_tol.has_value();
    bool stalled = false;
    bool steepest_retry = false;

    int iter = 0;
    while (gstop > options.tol && iter < options.max_iter) {
        std::vector<double> b(g);
        cblas_dscal(kb, -1.0, b.data(), 1);
        std::vector<double> d;
        bool along_gradient = steepest_retry;
        if (steepest_retry) {
            d = b;
        } else {
            // The inner solve is loose far from the minimum and tightens as the gradient shrinks:
            // with a forcing factor of 0.1, a gradient norm of 0.02 asks for a residual of 0.002.
            // cg_tol_min keeps the target from falling further.
            const double tolerance = std::max(options.cg_forcing * gnorm, options.cg_tol_min);
            d = conjugate_gradient(theta, b, k, hv, tolerance);
        }
        // The inner solve may return zeros or, on negative curvature, an
        // ascent direction: fall back to steepest descent. Whether d is -g is
        // kept as a flag, not only by comparing values: a gradient with NaN
        // entries never compares equal to itself.
        if (!along_gradient && blas_dot(d, g) >= 0) {
            d = b;
            along_gradient = true;
        }
        // Also catches an inner solve that returned exactly -g, so that a failed search is not
        // repeated along the same direction.
        along_gradient = along_gradient || d == b;

        double f_new = f0;
        std::vector<double> g_new(k, 0.0);
        bool accepted = false;
        const double alpha = line_search(theta, g, d, f0, f, f_new, g_new, accepted);
        // Nothing has moved yet, so the retry starts from the same theta and gradient and does not
        // count as an iteration. The flag makes the next pass skip the inner solve, and that pass
        // either accepts a step or stops.
        if (stall_stop && !accepted) {
            if (along_gradient) {
                stalled = true;
                break;
            }
            steepest_retry = true;
            continue;
        }
        steepest_retry = false;
        // The only place theta changes; f0 and g are replaced right after it, so the three stay in
        // step for the next pass.
        cblas_daxpy(kb, alpha, d.data(), 1, theta.data(), 1);
        const double f_old = f0;
        f0 = f_new;
        g.swap(g_new);
        gnorm = cblas_dnrm2(kb, g.data(), 1);
        gstop = options.tol_on_max_abs ? stopping_norm(g, true) : gnorm;
        ++iter;
        report_iteration(iter, "objective", f0, "gradient", gstop);
        if (stall_stop && relative_decrease(f_old, f0) <= *options.stall_tol) {
            stalled = true;
            break;
        }
    }
    if (report) *report = OptimizerReport{iter, stalled || gstop <= options.tol};
    return f0;
}

// Solves H x = b starting from x = 0, which makes b itself the first residual. r tracks b - H x by
// updates, so each round costs one Hessian product. For H = 2 and b = 4, rho is 16 and p . q is
// 32, so alpha = 0.5 gives x = 2 and r = 0 in one round.
std::vector<double> NewtonCgOptimizer::conjugate_gradient(const std::vector<double>& theta,
                                                          const std::vector<double>& b, size_t k,
                                                          const HessianVectorFn& hv,
                                                          double tolerance) const {
    const int kb = static_cast<int>(k);
    std::vector<double> x(k, 0.0);
    std::vector<double> r(b);
    std::vector<double> p(r);
    double rho = blas_dot(r, r);

    std::vector<double> M, z;
    if (options.use_preconditioner) {
        // Jacobi: the inverse magnitudes of H's diagonal, one product per entry.
        M.assign(k, 0.0);
        // A product with the i-th unit vector yields column i of H, of which only entry i is used.
        // That adds k Hessian products to every inner solve, and e must be reset to zero before
        // the next i.
        std::vector<double> e(k, 0.0), column(k, 0.0);
        for (size_t i = 0; i < k; ++i) {
            e[i] = 1.0;
            hv(theta, e, column);
            e[i] = 0.0;
            // The magnitude keeps M positive where the curvature is negative, and the small
            // constant keeps it finite where the diagonal is zero. A diagonal of 4 gives about
            // 0.25.
            M[i] = 1.0 / (std::fabs(column[i]) + 1e-8);
        }
        z.resize(k);
        for (size_t i = 0; i < k; ++i) z[i] = M[i] * r[i];
        p = z;
        rho = blas_dot(r, z);
    }
    // The zero vector has a zero product with g, so the caller then falls back to steepest
    // descent.
    if (options.cg_max_iter < 1) return x;

    std::vector<double> q(k, 0.0);
    for (int count = 0;;) {
        hv(theta, p, q);
        // Negative curvature along p makes this step negative and does not stop the loop; it is
        // the caller that tests the finished direction against g.
        const double alpha = rho / blas_dot(p, q);
        cblas_daxpy(kb, alpha, p.data(), 1, x.data(), 1);
        cblas_daxpy(kb, -alpha, q.data(), 1, r.data(), 1);
        if (cblas_dnrm2(kb, r.data(), 1) < tolerance) return x;
        double rho_new;
        if (options.use_preconditioner) {
            for (size_t i = 0; i < k; ++i) z[i] = M[i] * r[i];
            rho_new = blas_dot(r, z);
            // rho must still hold the previous round's value here: the ratio of the two is what
            // keeps successive directions conjugate with respect to H.
            update_direction(z, rho_new / rho, p);
        } else {
            rho_new = blas_dot(r, r);
            // rho_new is a squared norm, hence the squared tolerance.
            if (rho_new < tolerance * tolerance) return x;
            update_direction(r, rho_new / rho, p);
        }
        rho = rho_new;
        if (++count >= options.cg_max_iter) return x;
    }
}

// Tries ls_alpha_init first and multiplies the step by ls_rho after each rejection. A negative
// slope dg sets how far below f0 a trial must land: with f0 = 5, dg = -2 and ls_c = 0.1, step 1
// needs a value of at most 4.8. On acceptance f_new and g_new belong to the returned step, so the
// caller needs no further evaluation.
double NewtonCgOptimizer::line_search(const std::vector<double>& theta,
                                      const std::vector<double>& g, const std::vector<double>& d,
                                      double f0, const ObjectiveFn& f, double& f_new,
                                      std::vector<double>& g_new, bool& accepted) const {
    const int kb = static_cast<int>(theta.size());
    const double dg = blas_dot(g, d);
    double alpha = options.ls_alpha_init;
    accepted = false;
    std::vector<double> trial(theta.size());
    for (int rejected = 0;;) {
        // Each trial restarts from theta, so rounding errors of rejected steps do not add up.
        trial = theta;
        cblas_daxpy(kb, alpha, d.data(), 1, trial.data(), 1);
        const double f_t = f(trial, g_new);
        f_new = f_t;
        if (f_t <= f0 + (options.ls_c * dg) * alpha) {
            accepted = true;
            return alpha;
        }
        alpha *= options.ls_rho;
        // accepted stays false on both exits below, which is how the caller recognises a failed
        // search.
        if (++rejected == kLineSearchTrials) {
            if (options.stall_tol) return alpha;  // the caller handles it and reports
            std::cerr << "Warning: Line search did not converge after " << kLineSearchTrials
                      << " iterations." << std::endl;
            return alpha;
        }
    }
}

}  // namespace kestrix
