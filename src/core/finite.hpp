#pragma once
// A fit whose arithmetic overflowed (values too large for double precision)
// leaves NaN or infinity in its result. A model made of them predicts
// nonsense, so fits check their result before storing it and keep the
// previous model instead.

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrix {

inline bool all_finite(const double* values, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

inline bool all_finite(const std::vector<double>& values) {
    return all_finite(values.data(), values.size());
}

// An infinity (not NaN, which LAPACKE's own check reports) among the values.
inline bool any_infinite(const std::vector<double>& values) {
    for (double v : values)
        if (std::isinf(v)) return true;
    return false;
}

// std::domain_error, a ValueError in Python: the data, not the library, is at
// fault. `what` names the result, e.g. "coefficients".
inline void require_finite_result(const std::vector<double>& values, const char* what) {
    if (!all_finite(values))
        throw std::domain_error(
            std::string("fit: the fitted ") + what +
            " are not finite (NaN or infinity): the data's values are too large for "
            "double-precision arithmetic; scale the features (and the target) down");
}

// The same failure, seen in the objective at the fitted point.
inline void require_finite_objective(double value) {
    if (!std::isfinite(value))
        throw std::domain_error(
            "fit: the objective at the fitted coefficients is not finite (NaN or infinity): "
            "the data's values are too large for double-precision arithmetic; scale the "
            "features (and the target) down");
}

}  // namespace kestrix
