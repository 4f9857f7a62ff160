/*
 * Exposes the elastic net regressor and its solver enum to Python. The class gets its dense
 * methods here, and bind_sparse_extras and bind_fit_in_place then add theirs to the same class
 * object. RegressionBase must be registered first, which bind_linear_family ensures by calling
 * bind_bases at the start.
 */
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/in_place_fit.hpp"
#include "bindings/pickling.hpp"
#include "bindings/sparse_fit.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "linear/elasticnet_regression.hpp"

namespace kestrix::bindings {

inline void bind_elasticnet_regression(py::module_& m) {
    py::enum_<ElasticNetSolverMode> mode(m, "ElasticNetSolverMode");
    // export_values also sets FISTA and ADMM on the module itself. bind_lasso_regression exports
    // the same two names earlier, so the module-level ones end up as this enum's.
    mode.value("FISTA", ElasticNetSolverMode::FISTA)
        .value("ADMM", ElasticNetSolverMode::ADMM)
        .export_values();
    reduce_as_protocol_2(mode);

    py::class_<ElasticnetRegression, RegressionBase, std::shared_ptr<ElasticnetRegression>> cls(
        m, "ElasticnetRegression");
    // The first four arguments have no default and must be given.
    cls.def(py::init<double, double, int, double, ElasticNetSolverMode, double, bool, bool,
                     bool>(),
            py::arg("lambda1"), py::arg("lambda2"), py::arg("max_iter"), py::arg("tol"),
            py::arg("mode") = ElasticNetSolverMode::FISTA, py::arg("admm_rho") = 1.0,
            py::arg("penalize_bias") = false, py::kw_only(),
            py::arg("coordinate_descent") = false, py::arg("fit_intercept") = true)
        .def("fit", &fit_array<ElasticnetRegression>)
        .def("predict", &predict_array<ElasticnetRegression>)
        .def("get_weights", &ElasticnetRegression::get_weights)
        .def("get_bias", &ElasticnetRegression::get_bias);
    bind_sparse_extras(cls);
    bind_fit_in_place(cls);
    pickle_state(cls, &StateAccess::set_elasticnet);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
