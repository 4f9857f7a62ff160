/*
 * Reduces rows of a least-squares design to a small triangular factor through LAPACK's Householder
 * QR. Chunks, merges and column removal all build a dense column-major matrix and end in
 * upper_factor, which overwrites that matrix and returns a fresh p x p result. No state is kept
 * between calls, so the caller holds the factors and passes the same p throughout.
 */
#include "linear/r_factor.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <lapacke.h>

namespace kestrix {

namespace {

// The square upper-triangular R of the column-major rows x p matrix A
// (factored in place), with its rows' signs made so that the diagonal is
// non-negative.
std::vector<double> upper_factor(std::vector<double>& A, size_t rows, size_t p) {
    std::vector<double> R(p * p, 0.0);
    // An empty chunk gives a zero factor, which adds nothing to a merge; returning here also keeps
    // k - 1 below from wrapping around.
    if (rows == 0 || p == 0) return R;
    std::vector<double> tau(std::min(rows, p));
    const lapack_int code =
        LAPACKE_dgeqrf(LAPACK_COL_MAJOR, static_cast<int>(rows), static_cast<int>(p), A.data(),
                       static_cast<int>(rows), tau.data());
    if (code != 0)
        throw std::runtime_error("the QR factorisation of a chunk failed (LAPACKE_dgeqrf returned " +
                                 std::to_string(code) + ")");
    const size_t k = std::min(rows, p);
    // dgeqrf leaves its reflectors below the diagonal, so only i <= j is copied; with 2 rows and p
    // = 4, rows 2 and 3 of R stay zero.
    for (size_t j = 0; j < p; ++j)
        for (size_t i = 0; i <= std::min(j, k - 1); ++i) R[i + j * p] = A[i + j * rows];
    // Negating a whole row of R leaves R'R unchanged, so the factor still describes the same
    // design.
    for (size_t i = 0; i < k; ++i)
        if (R[i + i * p] < 0.0)
            for (size_t j = i; j < p; ++j) R[i + j * p] = -R[i + j * p];
    return R;
}

}  // namespace

std::vector<double> chunk_r_factor(const double* X, bool row_major, const double* y,
                                   bool with_y, size_t n, size_t m) {
    const size_t p = m + (with_y ? 2 : 1);
    std::vector<double> A(n * p);
    std::fill_n(A.begin(), n, 1.0);
    double* x = A.data() + n;
    if (row_major) {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < m; ++j) x[i + j * n] = X[i * m + j];
    } else {
        std::copy_n(X, n * m, x);
    }
    if (with_y) std::copy_n(y, n, A.data() + (m + 1) * n);
    return upper_factor(A, n, p);
}

std::vector<double> merge_r_factors(const std::vector<double>& a, const std::vector<double>& b,
                                    size_t p) {
    if (a.size() != p * p || b.size() != p * p)
        throw std::invalid_argument("merge_r_factors: both factors must be square and of one order");
    // The two factors stacked: 2p rows.
    std::vector<double> S(2 * p * p);
    for (size_t j = 0; j < p; ++j) {
        // Column j of S starts at 2jp: with p = 3, column 1 takes a's values at 6 to 8 and b's at
        // 9 to 11.
        std::copy_n(a.begin() + static_cast<long>(j * p), p, S.begin() + static_cast<long>(2 * j * p));
        std::copy_n(b.begin() + static_cast<long>(j * p), p,
                    S.begin() + static_cast<long>(2 * j * p + p));
    }
    return upper_factor(S, 2 * p, p);
}

std::vector<double> trailing_r_factor(const std::vector<double>& R, size_t p, size_t first) {
    // Dropping leading columns leaves entries below the new diagonal, hence the second
    // factorisation: p = 4, first = 1 gives a 4 x 3 matrix. A first beyond p counts as p and gives
    // an empty factor.
    const size_t q = p - std::min(first, p);
    std::vector<double> T(R.begin() + static_cast<long>((p - q) * p), R.end());
    return upper_factor(T, p, q);
}

}  // namespace kestrix
