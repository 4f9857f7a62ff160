#pragma once
// The bias-augmented design matrix shared by the linear regressors: X's m
// columns (column-major, n rows) followed by a column of ones, so the last
// fitted coefficient is the intercept.

#include <cstddef>
#include <vector>

namespace kestrix {

// Writes the n*(m+1) values of the augmented matrix to out. With parallel set,
// the columns are copied by a oneTBB loop, one column per task; the bytes are
// the same either way.
void fill_augmented(const double* X, size_t n, size_t m, double* out, bool parallel);

// The augmented matrix as a new zero-initialised vector, columns copied in
// parallel whenever m > 0 (the variant of the ridge, lasso and elastic net).
// Negative sizes are rejected with std::invalid_argument(bad_dimensions).
std::vector<double> augmented_copy(const double* X, int n, int m, const char* bad_dimensions);

}  // namespace kestrix
