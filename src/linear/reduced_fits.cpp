// LinearRegression fits from statistics reduced over chunks of rows
// elsewhere (moments for mode LU, an R factor for modes QR and SVD).

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <lapacke.h>

#include "core/finite.hpp"
#include "linear/linear_regression.hpp"
#include "linear/r_factor.hpp"

namespace kestrix {

void LinearRegression::fit_moments(const Moments& moments) {
    if (mode != LinearDecompositionMode::LU)
        throw std::runtime_error(
            "fit_moments: only mode LU fits from moments; modes QR and SVD fit from an R "
            "factor (fit_r_factor)");
    double intercept = 0.0;
    std::vector<double> coef = solve_normal_equations(
        normal_equations_from_moments(moments, fit_intercept), "fit_moments", intercept);
    const size_t m = coef.size();
    store(std::move(coef), m, intercept);
}

void LinearRegression::fit_r_factor(const double* R, size_t m, double n_samples) {
    if (m == 0 || !(n_samples >= 1.0))
        throw std::invalid_argument(
            "fit_r_factor: the factor needs at least one feature column and one row");
    if (mode != LinearDecompositionMode::QR && mode != LinearDecompositionMode::SVD)
        throw std::runtime_error(
            "fit_r_factor: only modes QR and SVD fit from an R factor; mode LU fits from "
            "moments (fit_moments)");
    const size_t p = m + 2;
    std::vector<double> full(R, R + p * p);
    if (!all_finite(full))
        throw std::invalid_argument("fit_r_factor: the R factor holds NaN or infinite values");
    // Columns of T: [1] X y, the ones column only with an intercept.
    const std::vector<double> T = fit_intercept ? full : trailing_r_factor(full, p, 1);
    const size_t q = fit_intercept ? p : p - 1;
    const size_t d = q - 1;
    const auto at = [&](size_t i, size_t j) { return T[i + j * q]; };
    std::vector<double> coef(m, 0.0);
    double intercept = 0.0;

    if (mode == LinearDecompositionMode::QR) {
        // The rank test of fit_weighted: a diagonal entry at rounding level
        // relative to its column's norm (R's columns keep the design's norms).
        const double rounding =
            std::max(n_samples, static_cast<double>(d)) * std::numeric_limits<double>::epsilon();
        bool dependent = n_samples < static_cast<double>(d);
        for (size_t j = 0; j < d && !dependent; ++j) {
            double norm = 0.0;
            for (size_t i = 0; i <= j; ++i) norm += at(i, j) * at(i, j);
            dependent = !(std::fabs(at(j, j)) > rounding * std::sqrt(norm));
        }
        if (dependent)
            throw std::runtime_error(
                "fit_r_factor: the design is rank deficient for mode QR (collinear or constant "
                "features, or fewer samples than coefficients); use mode SVD");
        std::vector<double> z(d);
        for (size_t i = 0; i < d; ++i) z[i] = at(i, d);
        const lapack_int c = LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', static_cast<int>(d),
                                            1, T.data(), static_cast<int>(q), z.data(),
                                            static_cast<int>(d));
        if (c != 0)
            throw std::runtime_error(
                "fit_r_factor: the triangular solve failed (LAPACKE_dtrtrs returned " +
                std::to_string(c) + ")");
        const size_t first = fit_intercept ? 1 : 0;
        std::copy_n(z.begin() + static_cast<long>(first), m, coef.begin());
        if (fit_intercept) intercept = z[0];
    } else {
        // With an intercept the rows of T past the first hold the R factor of
        // the centred [X y]; without one T is that factor of [X y] itself.
        const size_t first = fit_intercept ? 1 : 0;
        const size_t rows = m + 1;
        std::vector<double> A(rows * m), b(rows);
        for (size_t j = 0; j < m; ++j)
            for (size_t i = 0; i < rows; ++i) A[i + j * rows] = at(first + i, first + j);
        for (size_t i = 0; i < rows; ++i) b[i] = at(first + i, first + m);
        double cutoff = rcond;
        if (cutoff < 0)
            cutoff = std::numeric_limits<double>::epsilon() *
                     std::max(n_samples, static_cast<double>(m));
        std::vector<double> s(m);
        lapack_int rank = 0;
        const lapack_int c = LAPACKE_dgelsd(LAPACK_COL_MAJOR, static_cast<int>(rows),
                                            static_cast<int>(m), 1, A.data(),
                                            static_cast<int>(rows), b.data(),
                                            static_cast<int>(rows), s.data(), cutoff, &rank);
        if (c != 0)
            throw std::runtime_error(
                "fit_r_factor: the SVD least-squares solve did not converge (LAPACKE_dgelsd "
                "returned " + std::to_string(c) + ")");
        std::copy_n(b.begin(), m, coef.begin());
        if (fit_intercept) {
            // Row 0 of R is sqrt(n) times (1, the column means).
            double fitted_mean = at(0, m + 1);
            for (size_t j = 0; j < m; ++j) fitted_mean -= at(0, j + 1) * coef[j];
            intercept = fitted_mean / at(0, 0);
        }
    }
    store(std::move(coef), m, intercept);
}

}  // namespace kestrix
