/*
 * Exposes the lasso regressor and its solver enum to Python, adding the sparse and in-place fits
 * through helpers that work on the same class object. bind_bases must have run before, since the
 * class derives from RegressionBase.
 */
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/in_place_fit.hpp"
#include "bindings/pickling.hpp"
#include "bindings/sparse_fit.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "linear/lasso_regression.hpp"

namespace kestrix::bindings {

inline void bind_lasso_regression(py::module_& m) {
    // Registered ahead of the class because the constructor's default mode is converted to a
    // Python object as soon as def runs.
    py::enum_<LassoSolverMode> mode(m, "LassoSolverMode");
    mode.value("FISTA", LassoSolverMode::FISTA)
        .value("ADMM", LassoSolverMode::ADMM)
        .export_values();
    reduce_as_protocol_2(mode);

    py::class_<LassoRegression, RegressionBase, std::shared_ptr<LassoRegression>> cls(
        m, "LassoRegression");
    // lambda is a reserved word in Python, so it cannot be written as a keyword argument: callers
    // pass it first by position or through a dict, as in **{"lambda": 0.1}.
    cls.def(py::init<double, int, double, LassoSolverMode, double, bool, bool, bool>(),
            py::arg("lambda"), py::arg("max_iter"), py::arg("tol"),
            py::arg("mode") = LassoSolverMode::FISTA, py::arg("admm_rho") = 1.0,
            py::arg("penalize_bias") = false, py::kw_only(),
            py::arg("coordinate_descent") = false, py::arg("fit_intercept") = true)
        .def("fit", &fit_array<LassoRegression>)
        .def("predict", &predict_array<LassoRegression>)
        .def("get_weights", &LassoRegression::get_weights)
        .def("get_bias", &LassoRegression::get_bias);
    bind_sparse_extras(cls);
    bind_fit_in_place(cls);
    pickle_state(cls, &StateAccess::set_lasso);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
