#pragma once

#include <climits>
#include <cstddef>
#include <stdexcept>

namespace kestrix {

// A vector length as the int that BLAS level 1 takes; longer vectors are
// rejected instead of wrapping around.
inline int blas_length(size_t k) {
    if (k > static_cast<size_t>(INT_MAX))
        throw std::invalid_argument("theta is too long for BLAS: at most 2^31 - 1 values");
    return static_cast<int>(k);
}

}  // namespace kestrix
