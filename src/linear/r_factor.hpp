#pragma once
// R factors of a least-squares design seen chunk by chunk. The R of stacked
// rows is the R of the stacked R factors, so chunks factor separately and
// their factors merge in any tree; Q is never kept. Every R here is square,
// upper triangular, column-major, with a non-negative diagonal (rows of a
// chunk with fewer rows than columns stay zero).

#include <cstddef>
#include <vector>

namespace kestrix {

// The R (p x p, p = m + 2, or m + 1 without y) of the chunk's columns [1 X y]:
// a column of ones, X's m columns (column-major with leading dimension n, or
// row-major with row length m when row_major), then y's n values when with_y.
std::vector<double> chunk_r_factor(const double* X, bool row_major, const double* y,
                                   bool with_y, size_t n, size_t m);

// The R of the rows of both factors' designs. Throws std::invalid_argument
// when either does not hold p x p values.
std::vector<double> merge_r_factors(const std::vector<double>& a, const std::vector<double>& b,
                                    size_t p);

// The R (of order p - first) of the design without its first columns, from
// the R (of order p) of the whole design: A = QR, so A's trailing columns
// are Q times R's.
std::vector<double> trailing_r_factor(const std::vector<double>& R, size_t p, size_t first);

}  // namespace kestrix
