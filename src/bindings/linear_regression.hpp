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
