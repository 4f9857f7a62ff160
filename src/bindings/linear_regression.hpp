/*
 * Exposes ordinary linear regression to Python, fitted either from samples or from summaries of
 * them. fit_moments takes a sample count, means and cross products, and fit_r_factor a triangular
 * factor, so neither needs the rows themselves. Both turn their arrays into C++ values before
 * calling the estimator.
 */
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/partial_statistics.hpp"
#include "bindings/in_place_fit.hpp"
#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "linear/linear_regression.hpp"

namespace kestrix::bindings {

// Moments of [X y] as chunk_moments and merge_moments return them.
template <class T>
void fit_moments_array(T& self, double n_samples, py::array_t<double> mean,
                       py::array_t<double> cross_products) {
    self.fit_moments(moments_of(n_samples, mean, cross_products, "fit_moments"));
}

// The R factor of [1 X y] as chunk_r_factor and merge_r_factors return it.
inline void fit_r_factor_array(LinearRegression& self, py::array_t<double> R, double n_samples) {
    size_t p = 0;
    // square_values also sets p, the number of columns, through its reference argument; p is
    // meaningless before this call.
    const std::vector<double> values = square_values(R, p, "fit_r_factor");
    // One column of ones, the features and y make p = features + 2, so fewer than three columns
    // means no feature at all. The check must precede the subtraction below: p is unsigned, and p
    // - 2 would wrap to a huge count for p = 1.
    if (p < 3)
        throw std::invalid_argument(
            "fit_r_factor: the R factor of [1 X y] has at least three columns");
    // A 6 x 6 factor stands for 4 features. values owns the numbers and lives until the fit
    // returns.
    self.fit_r_factor(values.data(), p - 2, n_samples);
}

inline void bind_linear_regression(py::module_& m) {
    py::enum_<LinearDecompositionMode> mode(m, "LinearDecompositionMode");
    mode.value("LU", LinearDecompositionMode::LU)
        .value("QR", LinearDecompositionMode::QR)
        .value("SVD", LinearDecompositionMode::SVD)
        .export_values();
    reduce_as_protocol_2(mode);

    py::class_<LinearRegression, RegressionBase, std::shared_ptr<LinearRegression>> cls(
        m, "LinearRegression");
    cls.def(py::init<LinearDecompositionMode, bool, double>(),
            py::arg("mode") = LinearDecompositionMode::LU, py::kw_only(),
            py::arg("fit_intercept") = true, py::arg("rcond") = -1.0)
        .def("fit", &fit_array<LinearRegression>)
        .def("fit_weighted", &fit_weighted_array<LinearRegression>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        .def("fit_moments", &fit_moments_array<LinearRegression>, py::arg("n_samples"),
             py::arg("mean"), py::arg("cross_products"))
        .def("fit_r_factor", &fit_r_factor_array, py::arg("R"), py::arg("n_samples"))
        .def("predict", &predict_array<LinearRegression>)
        .def("get_weights", &LinearRegression::get_weights)
        .def("get_bias", &LinearRegression::get_bias)
        .def("get_fit_intercept", &LinearRegression::get_fit_intercept)
        .def("get_rcond", &LinearRegression::get_rcond);
    bind_fit_in_place(cls);
    pickle_state(cls, &StateAccess::set_linear);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
