/*
 * Builds the matrix in two steps, copied feature columns and then the ones, in a caller's buffer
 * or a new vector.
 */
#include "linear/augment.hpp"

#include <algorithm>
#include <stdexcept>

#include <tbb/parallel_for.h>

#include "core/buffers.hpp"

namespace kestrix {

void fill_augmented(const double* X, size_t n, size_t m, double* out, bool parallel) {
    // Column j writes only out[j*n] to out[j*n + n - 1], so parallel tasks never overlap.
    auto copy_column = [=](size_t j) { std::copy_n(X + j * n, n, out + j * n); };
    if (parallel) {
        tbb::parallel_for(size_t{0}, m, copy_column);
    } else {
        for (size_t j = 0; j < m; ++j) copy_column(j);
    }
    std::fill_n(out + m * n, n, 1.0);
}

std::vector<double> augmented_copy(const double* X, int n, int m, const char* bad_dimensions) {
    // Tested before the casts, which would turn -1 into a huge size_t.
    if (n < 0 || m < 0) throw std::invalid_argument(bad_dimensions);
    const size_t rows = static_cast<size_t>(n);
    const size_t cols = static_cast<size_t>(m);
    std::vector<double> A;
    reserve_untouched(A, rows * (cols + 1));
    A.resize(rows * (cols + 1));
    fill_augmented(X, rows, cols, A.data(), /*parallel=*/m > 0);
    return A;
}

}  // namespace kestrix
