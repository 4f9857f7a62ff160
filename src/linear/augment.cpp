#include "linear/augment.hpp"

#include <algorithm>

#include <tbb/parallel_for.h>

namespace kestrix {

void fill_augmented(const double* X, size_t n, size_t m, double* out, bool parallel) {
    auto copy_column = [=](size_t j) { std::copy_n(X + j * n, n, out + j * n); };
    if (parallel) {
        tbb::parallel_for(size_t{0}, m, copy_column);
    } else {
        for (size_t j = 0; j < m; ++j) copy_column(j);
    }
    std::fill_n(out + m * n, n, 1.0);
}

}  // namespace kestrix
