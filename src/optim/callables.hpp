#pragma once
// The callables through which the optimizers reach an objective. They know
// nothing of the model behind it.

#include <cmath>
#include <functional>
#include <vector>

namespace kestrix {

// Returns f(theta) and overwrites every element of grad (sized like theta)
// with the gradient at theta.
using ObjectiveFn = std::function<double(const std::vector<double>& theta,
                                         std::vector<double>& grad)>;

// Leaves H(theta) * v in out, sized like theta.
using HessianVectorFn = std::function<void(const std::vector<double>& theta,
                                           const std::vector<double>& v,
                                           std::vector<double>& out)>;

// What a minimize call did: outer iterations run, and whether it stopped on
// its tolerance (or, when enabled, on a stall) rather than on max_iter.
struct OptimizerReport {
    int n_iter = 0;
    bool converged = false;
};

// The size of a gradient that the stopping test compares with tol: its
// Euclidean norm, or with max_abs its largest absolute entry (the test of
// scipy's L-BFGS-B). A NaN entry gives NaN either way, which ends a run.
double stopping_norm(const std::vector<double>& g, bool max_abs);

// Relative decrease of one step, in the scale-free form that stops a run when
// progress falls to rounding level.
inline double relative_decrease(double f_old, double f_new) {
    const double scale = std::fmax(std::fmax(std::fabs(f_old), std::fabs(f_new)), 1.0);
    return (f_old - f_new) / scale;
}

}  // namespace kestrix
