#pragma once
// Moments of a block of rows that merge pairwise: the row count, the column
// means and the cross-products of the rows centred at those means. A fit that
// sees its data chunk by chunk (one chunk per machine, say) reduces them in
// any tree and gets what one pass over all rows gives, without the precision
// lost by raw sums of squares of data far from the origin.

#include <cstddef>
#include <vector>

namespace kestrix {

struct Moments {
    double count = 0.0;
    std::vector<double> mean;   // p values
    std::vector<double> cross;  // p x p, column-major, symmetric
};

// A chunk of n rows: X's m columns (column-major with leading dimension n, or
// row-major with row length m when row_major), then y's n values when with_y,
// read in place. Throws std::invalid_argument for non-finite results.
Moments chunk_moments(const double* X, bool row_major, const double* y, bool with_y, size_t n,
                      size_t m);

// The moments of the union of both chunks' rows; a chunk without rows adds
// nothing. Throws std::invalid_argument when the column counts differ.
Moments merge_moments(const Moments& a, const Moments& b);

}  // namespace kestrix
