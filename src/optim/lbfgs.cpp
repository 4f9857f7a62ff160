/*
 * Minimises a smooth function with limited-memory BFGS. Each pass turns the gradient into a
 * direction through the stored step and gradient-change pairs, backtracks along it until the value
 * drops enough, then records the new pair. The three history vectors are parallel, oldest first,
 * and must be changed together. With stall_tol set, a failed search clears them and the pass is
 * repeated along the negative gradient; a second failure there ends the run. The pairs stay in the
 * object after minimize returns, for the getters to read.
 */
#include "optim/lbfgs.hpp"

#include <algorithm>
#include <cmath>

#include <cblas.h>

#include "core/progress.hpp"
#include "optim/blas_length.hpp"

namespace kestrix {

namespace {

// The length comes from a alone, so b must be at least as long.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace

double stopping_norm(const std::vector<double>& g, bool max_abs) {
    if (!max_abs) return cblas_dnrm2(blas_length(g.size()), g.data(), 1);
    double largest = 0.0;
    for (double v : g) {
        // std::max would keep the old value when compared with a NaN, so without this return a NaN
        // entry would go unnoticed.
        if (std::isnan(v)) return v;
        largest = std::max(largest, std::fabs(v));
    }
    return largest;
}

double LbfgsOptimizer::minimize(std::vector<double>& theta, const ObjectiveFn& f,
                                OptimizerReport* report) {
    const size_t k = theta.size();
    const int kb = blas_length(k);
    std::vector<double> g(k, 0.0);
    double f0 = f(theta, g);
    double gnorm = stopping_norm(g, options.tol_on_max_abs);
    // Pairs left by an earlier call describe the curvature of that run, so every call starts
    // without them.
    s_history.clear();
    y_history.clear();
    rho_history.clear();
    const bool stall_stop = options.stall_tol.has_value();
    bool stalled = false;

    int iter = 0;
    // A NaN norm fails the first comparison and ends the loop; the final test against tol then
    // fails too, so such a run is not reported as converged.
    while (gnorm > options.tol && iter < options.max_iter) {
        // Two-loop recursion: r approximates H^-1 g from the stored pairs.
        const size_t K = s_history.size();
        std::vector<double> q(g);
        std::vector<double> a(K, 0.0);
        // This loop must go from newest to oldest and the second one from oldest to newest; the
        // a[j] saved here are needed there.
        for (size_t j = K; j-- > 0;) {
            a[j] = rho_history[j] * dot(s_history[j], q);
            cblas_daxpy(kb, -a[j], y_history[j].data(), 1, q.data(), 1);
        }
        double gamma = 1.0;
        if (K > 0) {
            const double yy = dot(y_history[K - 1], y_history[K - 1]);
            // Scales the starting inverse Hessian by the newest pair's curvature. For f(x) = 2x^2,
            // a step s = 1 changes the gradient by y = 4, so gamma = 4 / 16 = 0.25, the exact
            // inverse of the second derivative.
            if (yy > 0) gamma = dot(s_history[K - 1], y_history[K - 1]) / yy;
        }
        std::vector<double> r(q);
        cblas_dscal(kb, gamma, r.data(), 1);
        for (size_t j = 0; j < K; ++j) {
            const double b = rho_history[j] * dot(y_history[j], r);
            cblas_daxpy(kb, a[j] - b, s_history[j].data(), 1, r.data(), 1);
        }
        std::vector<double> d(r);
        cblas_dscal(kb, -1.0, d.data(), 1);

        double alpha_init = options.ls_alpha_init;
        if (stall_stop && K == 0) {
            const double dnorm = cblas_dnrm2(kb, d.data(), 1);
            // Without pairs d is -g, so this limits the first trial step to about unit length: a
            // gradient of norm 500 gives 0.002.
            if (dnorm > 0.0) alpha_init = std::fmin(alpha_init, 1.0 / dnorm);
        }
        double f_new = f0;
        std::vector<double> g_new(k, 0.0);
        bool accepted = false;
        double alpha = 0.0;
        // Only a descent direction can pass the test honestly; in stall mode
        // anything else counts as a failed search.
        if (!stall_stop || dot(g, d) < 0.0)
            alpha = line_search(theta, d, f0, g, f, alpha_init, f_new, g_new, accepted);
        // Theta, f0 and g are still those of the last iterate here. The retry does not count as an
        // iteration, and it cannot loop forever: the next pass has K = 0 and either accepts a step
        // or breaks.
        if (stall_stop && !accepted) {
            if (K == 0) {
                stalled = true;
                break;
            }
            s_history.clear();
            y_history.clear();
            rho_history.clear();
            continue;
        }

        std::vector<double> theta_new(theta);
        if (alpha != 0.0) cblas_daxpy(kb, alpha, d.data(), 1, theta_new.data(), 1);
        std::vector<double> s(k), y(k);
        for (size_t i = 0; i < k; ++i) {
            s[i] = theta_new[i] - theta[i];
            y[i] = g_new[i] - g[i];
        }
        const double sy = dot(y, s);
        // Pairs without clear positive curvature would spoil the inverse
        // Hessian estimate. A history size of 0 stores nothing; a negative one
        // never reaches the trimming length.
        if (sy > 1e-10 && options.history_size != 0) {
            // At capacity the oldest entry leaves all three vectors, so index j keeps naming the
            // same pair in each.
            if (s_history.size() == static_cast<size_t>(options.history_size)) {
                s_history.erase(s_history.begin());
                y_history.erase(y_history.begin());
                rho_history.erase(rho_history.begin());
            }
            s_history.push_back(std::move(s));
            y_history.push_back(std::move(y));
            // The threshold above keeps this positive and below 1e10.
            rho_history.push_back(1.0 / sy);
        }

        theta.swap(theta_new);
        g.swap(g_new);
        const double f_old = f0;
        f0 = f_new;
        gnorm = stopping_norm(g, options.tol_on_max_abs);
        ++iter;
        report_iteration(iter, "objective", f0, "gradient", gnorm);
        // A drop from 1000 to 999.9 counts as 0.1 / 1000 = 1e-4. An increase is negative, so it
        // also stops the run when stall_tol is zero or positive.
        if (stall_stop && relative_decrease(f_old, f0) <= *options.stall_tol) {
            stalled = true;
            break;
        }
    }
    if (report) *report = OptimizerReport{iter, stalled || gnorm <= options.tol};
    return f0;
}

// Accepts the first step whose value lies below f0 by at least a fraction ls_c of the decrease the
// slope predicts. With f0 = 10, slope -4 and ls_c = 1e-4, step 1 must reach 9.9996; if it does
// not, step 0.5 must reach 9.9998.
double LbfgsOptimizer::line_search(const std::vector<double>& theta, const std::vector<double>& d,
                                   double f0, const std::vector<double>& g, const ObjectiveFn& f,
                                   double alpha_init, double& f_new, std::vector<double>& g_new,
                                   bool& accepted) const {
    const int kb = static_cast<int>(theta.size());
    const double dg = dot(g, d);
    double alpha = alpha_init;
    accepted = false;
    std::vector<double> trial(theta.size());
    for (;;) {
        trial = theta;
        cblas_daxpy(kb, alpha, d.data(), 1, trial.data(), 1);
        const double f_t = f(trial, g_new);
        f_new = f_t;
        // A NaN trial value fails this test, so the step shrinks as after any other rejection.
        if (f_t <= f0 + options.ls_c * alpha * dg) {
            accepted = true;
            return alpha;
        }
        const double previous = alpha;
        // Starting at 1 and halving, 34 rejected trials bring the step to 2^-34, about 5.8e-11,
        // which is under the floor.
        alpha *= options.ls_rho;
        // Given up: the step below the floor is returned unevaluated, with the
        // last trial's value and gradient.
        if (alpha < 1e-10) return alpha;
        // A step that stopped shrinking (ls_rho >= 1 or NaN, an infinite or NaN
        // first step) would never reach the floor: give up without moving.
        if (std::isnan(alpha) || !(alpha < previous)) {
            f_new = f0;
            // Returning the old gradient with a zero step makes both differences in minimize zero,
            // so no pair is stored from it.
            g_new = g;
            return 0.0;
        }
    }
}

}  // namespace kestrix
