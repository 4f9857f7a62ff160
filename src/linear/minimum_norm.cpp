#include "linear/minimum_norm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include <lapacke.h>
#include <tbb/parallel_for.h>

#include "core/buffers.hpp"
#include "core/matrix_view.hpp"

namespace kestrix {

namespace {

std::vector<double> root_weights(const double* weights, size_t n) {
    std::vector<double> root(n, 1.0);
    if (weights)
        std::transform(weights, weights + n, root.begin(), [](double w) { return std::sqrt(w); });
    return root;
}

// Weighted mean of n values (plain mean without weights).
double weighted_mean(const double* v, const double* weights, size_t n) {
    if (!weights) return std::accumulate(v, v + n, 0.0) / static_cast<double>(n);
    const double total = std::accumulate(weights, weights + n, 0.0);
    return std::inner_product(v, v + n, weights, 0.0) / total;
}

// X's values as the first m columns of a new column-major n x columns
// matrix (columns >= m; the others left for the caller), row blocks packed
// in parallel from either layout and type.
std::vector<double> packed_design(const MatrixView& X, size_t columns) {
    const size_t n = X.rows();
    std::vector<double> A;
    reserve_untouched(A, n * (X.cols() + 1));
    A.resize(n * columns);
    constexpr size_t kRows = 1024;
    tbb::parallel_for(size_t{0}, (n + kRows - 1) / kRows, [&](size_t k) {
        const size_t begin = k * kRows;
        pack_rows(X, begin, std::min(kRows, n - begin), A.data() + begin, n);
    });
    return A;
}

// A[i + j n] = root_i (A[i + j n] - offset_j) over the first m columns, in parallel.
void scale_in_place(std::vector<double>& A, const std::vector<double>& root,
                    const std::vector<double>& offset, size_t n, size_t m) {
    tbb::parallel_for(size_t{0}, m, [&](size_t j) {
        double* col = A.data() + j * n;
        for (size_t i = 0; i < n; ++i) col[i] = root[i] * (col[i] - offset[j]);
    });
}

}  // namespace

std::vector<double> scaled_design(const double* X, const double* weights, size_t n, size_t m,
                                  bool intercept) {
    return scaled_design(MatrixView::column_major(X, n, m), weights, intercept);
}

std::vector<double> scaled_design(const MatrixView& X, const double* weights, bool intercept) {
    const size_t n = X.rows(), m = X.cols();
    const std::vector<double> root = root_weights(weights, n);
    std::vector<double> A = packed_design(X, intercept ? m + 1 : m);
    if (weights) scale_in_place(A, root, std::vector<double>(m, 0.0), n, m);
    if (intercept) std::copy(root.begin(), root.end(), A.begin() + static_cast<long>(n * m));
    return A;
}

std::vector<double> scaled_target(const double* y, const double* weights, size_t n) {
    const std::vector<double> root = root_weights(weights, n);
    std::vector<double> z(n);
    for (size_t i = 0; i < n; ++i) z[i] = root[i] * y[i];
    return z;
}

MinimumNormFit minimum_norm_least_squares(const double* X, const double* y, const double* weights,
                                          size_t n, size_t m, bool center, double rcond) {
    return minimum_norm_least_squares(MatrixView::column_major(X, n, m), y, weights, center,
                                      rcond);
}

MinimumNormFit minimum_norm_least_squares(const MatrixView& X, const double* y,
                                          const double* weights, bool center, double rcond) {
    const size_t n = X.rows(), m = X.cols();
    const std::vector<double> root = root_weights(weights, n);
    // dgelsd factors its matrix in place: it gets its own column-major copy,
    // which is then centred and weighted where it lies.
    std::vector<double> A = packed_design(X, m);
    std::vector<double> x_mean(m, 0.0);
    double y_mean = 0.0;
    if (center) {
        for (size_t j = 0; j < m; ++j) x_mean[j] = weighted_mean(A.data() + j * n, weights, n);
        y_mean = weighted_mean(y, weights, n);
    }
    scale_in_place(A, root, x_mean, n, m);
    // dgelsd returns the solution in the first m rows of the right-hand side.
    const size_t ldb = std::max(n, m);
    std::vector<double> b(ldb, 0.0);
    for (size_t i = 0; i < n; ++i) b[i] = root[i] * (y[i] - y_mean);

    // LAPACK's SVD may never return on infinities; refuse them (and NaN) first.
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(A.begin(), A.end(), finite) || !std::all_of(b.begin(), b.end(), finite))
        throw std::invalid_argument(
            "fit_weighted: X, y and sample_weight must hold finite values (after centring and "
            "weighting, some value is NaN or infinite)");

    const int ni = static_cast<int>(n);
    const int mi = static_cast<int>(m);
    std::vector<double> s(std::min(n, m), 0.0);
    lapack_int rank = 0;
    // LAPACK's own default (machine precision) keeps singular values that are
    // only rounding noise of an exactly dependent column; numpy's scales it.
    if (rcond < 0) rcond = std::numeric_limits<double>::epsilon() * static_cast<double>(ldb);
    const lapack_int code = LAPACKE_dgelsd(LAPACK_COL_MAJOR, ni, mi, 1, A.data(), ni, b.data(),
                                           static_cast<int>(ldb), s.data(), rcond, &rank);
    if (code != 0)
        throw std::runtime_error(
            "fit_weighted: the SVD least-squares solve did not converge (LAPACKE_dgelsd returned " +
            std::to_string(code) + ")");

    MinimumNormFit fit;
    fit.coef.assign(b.begin(), b.begin() + static_cast<long>(m));
    if (center)
        fit.intercept = y_mean - std::inner_product(x_mean.begin(), x_mean.end(),
                                                    fit.coef.begin(), 0.0);
    return fit;
}

}  // namespace kestrix
