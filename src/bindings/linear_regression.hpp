#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "linear/linear_regression.hpp"

namespace kestrix::bindings {

// fit_weighted of the dense regressors: X read in place when it can be, y
// copied, the weights validated; the native method does the rest.
template <class T>
void fit_weighted_array(T& self, py::array_t<double> X, py::array_t<double> y,
                        std::optional<py::array_t<double>> sample_weight) {
    const MatrixView x = view_matrix(X, "fit_weighted: X must be a 2-dimensional array");
    const std::vector<double> target = copy_target(y, x.n, "fit_weighted");
    const std::vector<double> w = sample_weights(sample_weight, x.n, "fit_weighted");
    self.fit_weighted(x.data, target.data(), w.empty() ? nullptr : w.data(), x.n, x.m);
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
        .def("predict", &predict_array<LinearRegression>)
        .def("get_weights", &LinearRegression::get_weights)
        .def("get_bias", &LinearRegression::get_bias)
        .def("get_fit_intercept", &LinearRegression::get_fit_intercept)
        .def("get_rcond", &LinearRegression::get_rcond);
    pickle_state(cls, &StateAccess::set_linear);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
