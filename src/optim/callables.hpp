#pragma once
// The callables through which the optimizers reach an objective. They know
// nothing of the model behind it.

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

}  // namespace kestrix
