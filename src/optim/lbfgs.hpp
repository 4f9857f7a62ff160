#pragma once
// Limited-memory BFGS with an Armijo backtracking line search, for smooth
// functions of a small vector of doubles.

#include <optional>
#include <vector>

#include "optim/callables.hpp"

namespace kestrix {

struct LbfgsOptions {
    int max_iter = 100;        // outer iterations
    double tol = 1e-6;         // stop once ||g|| is no longer above this
    int history_size = 10;     // correction pairs kept; 0 keeps none, < 0 never trims
    double ls_alpha_init = 1.0;
    double ls_rho = 0.5;       // step shrink factor per rejected trial
    double ls_c = 1e-4;        // sufficient-decrease constant
    // Unset: only tol and max_iter end a run. Set: a run also ends, converged,
    // once a step lowers f by no more than stall_tol relative to
    // max(|f_old|, |f_new|, 1), or once the line search gives up along the
    // steepest-descent direction. A search that gives up along a quasi-Newton
    // direction (or a direction that does not descend) is retried from an
    // empty history, and a failed search never moves theta. Steepest-descent
    // searches then start from min(ls_alpha_init, 1 / ||g||), so a large
    // gradient does not cost dozens of rejected trials.
    std::optional<double> stall_tol;
    // With it, tol bounds the gradient's largest absolute entry instead of
    // its Euclidean norm.
    bool tol_on_max_abs = false;
};

class LbfgsOptimizer {
public:
    explicit LbfgsOptimizer(const LbfgsOptions& options) : options(options) {}

    // Improves theta in place; returns the objective value at the last iterate
    // (the starting value when no iteration runs). report, when given, receives
    // the iterations run and whether the run converged.
    double minimize(std::vector<double>& theta, const ObjectiveFn& f,
                    OptimizerReport* report = nullptr);

    // The correction pairs of the last minimize call, oldest first.
    const std::vector<std::vector<double>>& get_s_history() const { return s_history; }
    const std::vector<std::vector<double>>& get_y_history() const { return y_history; }
    const std::vector<double>& get_rho_history() const { return rho_history; }

private:
    // Backtracks from alpha_init along d. Leaves the value and gradient of
    // the last evaluated point in f_new and g_new and returns the step;
    // accepted tells whether that step met the sufficient-decrease test.
    double line_search(const std::vector<double>& theta, const std::vector<double>& d,
                       double f0, const std::vector<double>& g, const ObjectiveFn& f,
                       double alpha_init, double& f_new, std::vector<double>& g_new,
                       bool& accepted) const;

    LbfgsOptions options;
    std::vector<std::vector<double>> s_history;  // steps theta_new - theta
    std::vector<std::vector<double>> y_history;  // gradient changes g_new - g
    std::vector<double> rho_history;             // 1 / (s . y)
};

}  // namespace kestrix
