/*
 * Exposes RidgeRegression to Python as a subclass of the RegressionBase binding. The fitting and
 * prediction methods go through array wrapper templates instantiated for this class, while the
 * getters bind directly to its members. Once the methods are defined, the same class object is
 * handed to helpers that add in-place fitting and pickling.
 */
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/linear_regression.hpp"
#include "bindings/in_place_fit.hpp"
#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "linear/ridge_regression.hpp"

namespace kestrix::bindings {

inline void bind_ridge_regression(py::module_& m) {
    py::class_<RidgeRegression, RegressionBase, std::shared_ptr<RidgeRegression>> cls(
        m, "RidgeRegression");
    // "lambda" is a Python keyword: callers pass it positionally or through
    // a keyword dictionary.
    cls.def(py::init<double, bool, bool>(), py::arg("lambda"), py::arg("penalize_bias") = false,
            py::kw_only(), py::arg("fit_intercept") = true)
        .def("fit", &fit_array<RidgeRegression>)
        .def("fit_weighted", &fit_weighted_array<RidgeRegression>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        .def("fit_moments", &fit_moments_array<RidgeRegression>, py::arg("n_samples"),
             py::arg("mean"), py::arg("cross_products"))
        .def("predict", &predict_array<RidgeRegression>)
        .def("get_weights", &RidgeRegression::get_weights)
        .def("get_bias", &RidgeRegression::get_bias)
        .def("get_fit_intercept", &RidgeRegression::get_fit_intercept);
    bind_fit_in_place(cls);
    // set_ridge accepts the current five-item tuple and the older four-item one, which restores
    // fit_intercept as true.
    pickle_state(cls, &StateAccess::set_ridge);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
