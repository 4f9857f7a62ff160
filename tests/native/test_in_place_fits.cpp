// The view path of the dense regressors: X read in place in either layout,
// float64 or float32, against the column-major float64 pointer path on the
// same values.
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/matrix_view.hpp"
#include "linear/elasticnet_regression.hpp"
#include "linear/lasso_regression.hpp"
#include "linear/linear_regression.hpp"
#include "linear/normal_equations.hpp"
#include "linear/ridge_regression.hpp"

namespace in_place_fits_tests {

using kestrix::MatrixView;
using Vec = std::vector<double>;

// n x m values, rounded to float32 so that both element types hold them
// exactly, in both layouts; y linear in them plus noise, integer weights 0..3.
struct Data {
    size_t n, m;
    Vec by_columns, by_rows, y, w;
    std::vector<float> by_columns32, by_rows32;

    MatrixView view(bool row_major, bool float32) const {
        if (float32)
            return row_major ? MatrixView::row_major(by_rows32.data(), n, m)
                             : MatrixView::column_major(by_columns32.data(), n, m);
        return row_major ? MatrixView::row_major(by_rows.data(), n, m)
                         : MatrixView::column_major(by_columns.data(), n, m);
    }
};

Data make_data(size_t n, size_t m, double offset, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> count(0, 3);
    Data d{n, m, Vec(n * m), Vec(n * m), Vec(n), Vec(n), {}, {}};
    for (size_t i = 0; i < n; ++i) {
        d.y[i] = 0.5 + 0.1 * normal(gen);
        for (size_t j = 0; j < m; ++j) {
            const double v = static_cast<float>(offset + normal(gen));
            d.by_columns[i + j * n] = d.by_rows[i * m + j] = v;
            d.y[i] += (j % 3 == 0 ? 1.0 + j : 0.0) * (v - offset);
        }
        d.w[i] = count(gen);
    }
    d.by_columns32.assign(d.by_columns.begin(), d.by_columns.end());
    d.by_rows32.assign(d.by_rows.begin(), d.by_rows.end());
    return d;
}

// float32 block products keep about 7 digits of each block's sums.
double tolerance(bool float32) { return float32 ? 2e-5 : 1e-11; }

// row-major, float32, weighted, centred, offset of the features
using SystemCase = std::tuple<bool, bool, bool, bool, double>;

class NormalEquationsView : public ::testing::TestWithParam<SystemCase> {};

// 5003 rows: several blocks and row ranges, the last block partial.
TEST_P(NormalEquationsView, MatchesColumnMajorFloat64) {
    const auto [row_major, float32, weighted, center, offset] = GetParam();
    const Data d = make_data(5003, 7, offset, 3);
    const double* w = weighted ? d.w.data() : nullptr;
    const kestrix::NormalEquations want =
        kestrix::normal_equations(d.by_columns.data(), d.y.data(), w, d.n, d.m, center);
    const kestrix::NormalEquations got =
        kestrix::normal_equations(d.view(row_major, float32), d.y.data(), w, center);
    const double tol = tolerance(float32);
    EXPECT_NEAR(got.weight_sum, want.weight_sum, 1e-9 * want.weight_sum);
    EXPECT_NEAR(got.y_mean, want.y_mean, tol * (1 + std::fabs(want.y_mean)));
    for (size_t j = 0; j < d.m; ++j) {
        const double scale = std::sqrt(want.gram[j * (d.m + 1)]);
        EXPECT_NEAR(got.x_mean[j], want.x_mean[j], tol * (1 + std::fabs(want.x_mean[j]))) << j;
        EXPECT_NEAR(got.rhs[j], want.rhs[j], tol * (std::fabs(want.rhs[j]) + scale * d.n)) << j;
        for (size_t k = j; k < d.m; ++k)
            EXPECT_NEAR(got.gram[k + j * d.m], want.gram[k + j * d.m],
                        tol * scale * std::sqrt(want.gram[k * (d.m + 1)]))
                << k << ", " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(LayoutsAndTypes, NormalEquationsView,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(0.0, 50.0)));

// Each estimator's fit_in_place on a view against its fit_weighted on the
// column-major float64 values.
struct Fitted {
    Vec coef;
    double bias;
};

enum class Model { LU, QR, SVD, Ridge, LassoCD, ElasticNetCD, ElasticNetFista };

template <class E>
Fitted both_ways(E& e, const Data& d, const MatrixView* X, const double* w) {
    if (X)
        e.fit_in_place(*X, d.y.data(), w);
    else
        e.fit_weighted(d.by_columns.data(), d.y.data(), w, d.n, d.m);
    return {e.get_weights(), e.get_bias()};
}

Fitted fit(Model model, const Data& d, const MatrixView* X, const double* w) {
    using kestrix::LinearDecompositionMode;
    const double lambda = 0.05 * static_cast<double>(d.n);
    switch (model) {
        case Model::LU: case Model::QR: case Model::SVD: {
            const auto mode = model == Model::LU   ? LinearDecompositionMode::LU
                              : model == Model::QR ? LinearDecompositionMode::QR
                                                   : LinearDecompositionMode::SVD;
            kestrix::LinearRegression e(mode);
            return both_ways(e, d, X, w);
        }
        case Model::Ridge: {
            kestrix::RidgeRegression e(3.0, false);
            return both_ways(e, d, X, w);
        }
        case Model::LassoCD: {
            kestrix::LassoRegression e(lambda, 1000, 1e-10, kestrix::LassoSolverMode::FISTA, 1.0,
                                       false, true);
            return both_ways(e, d, X, w);
        }
        case Model::ElasticNetCD: {
            kestrix::ElasticnetRegression e(lambda, lambda, 1000, 1e-10,
                                            kestrix::ElasticNetSolverMode::FISTA, 1.0, false,
                                            true);
            return both_ways(e, d, X, w);
        }
        case Model::ElasticNetFista: {
            kestrix::ElasticnetRegression e(lambda, lambda, 5000, 1e-10);
            return both_ways(e, d, X, w);
        }
    }
    return {};
}

// model, rows, f32, weights, n (fewer rows than features for n = 40)
using FitCase = std::tuple<Model, bool, bool, bool, size_t>;

class FitInPlace : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitInPlace, MatchesFitWeighted) {
    const auto [model, row_major, float32, weighted, n] = GetParam();
    const Data d = make_data(n, 60, 1.0, 5);
    const double* w = weighted ? d.w.data() : nullptr;
    const Fitted want = fit(model, d, nullptr, w);
    const MatrixView X = d.view(row_major, float32);
    const Fitted got = fit(model, d, &X, w);
    // Summation order alone moves the iterates of coordinate descent; with
    // float32 X its duality gap comes from float32 block products, about 7
    // digits, which is where it stops on the ill-posed wide problems.
    const double tol = float32 ? (n < d.m ? 2e-3 : 1e-4) : 1e-6;
    for (size_t j = 0; j < d.m; ++j)
        EXPECT_NEAR(got.coef[j], want.coef[j], tol * (1 + std::fabs(want.coef[j]))) << j;
    EXPECT_NEAR(got.bias, want.bias, tol * (1 + std::fabs(want.bias)));
}

INSTANTIATE_TEST_SUITE_P(
    Dense, FitInPlace,
    ::testing::Combine(::testing::Values(Model::LU, Model::QR, Model::SVD, Model::Ridge,
                                         Model::LassoCD, Model::ElasticNetCD),
                       ::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                       ::testing::Values(size_t{3001})));

// Fewer rows than features: coordinate descent stays in the residual form
// (row-major: its cached columns); FISTA packs one copy.
INSTANTIATE_TEST_SUITE_P(
    Wide, FitInPlace,
    ::testing::Combine(::testing::Values(Model::LassoCD, Model::ElasticNetCD,
                                         Model::ElasticNetFista),
                       ::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                       ::testing::Values(size_t{40})));

}  // namespace in_place_fits_tests
