#pragma once
// Size arithmetic for buffers handed to 32-bit BLAS/LAPACK interfaces.

#include <climits>
#include <cstddef>
#include <cstdint>

namespace kestrix {

// a*b, or false when the product does not fit in size_t.
inline bool checked_mul(size_t a, size_t b, size_t& out) {
    if (a != 0 && b > SIZE_MAX / a) return false;
    out = a * b;
    return true;
}

// True when an n x (m + 1) column-major matrix and a (m + 1) x (m + 1) Gram matrix
// can both be indexed with int: n*(m+1) and (m+1)^2 below 2^31.
inline bool fits_blas_int_with_bias(size_t n, size_t m) {
    const uint64_t limit = uint64_t{1} << 31;
    if (n >= limit || m >= limit) return false;
    const uint64_t d = uint64_t{m} + 1;
    return uint64_t{n} * d < limit && d * d < limit;
}

}  // namespace kestrix
