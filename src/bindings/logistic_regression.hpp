#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "logistic/logistic_regression.hpp"

namespace kestrix::bindings {

// predict_proba goes through the generic wrapper, which reads the native
// class-major result (all P(y=0), then all P(y=1)) as n rows of 2.
inline void bind_logistic_regression(py::module_& m) {
    using Solver = LogisticRegressionSolverType;
    py::enum_<Solver> solver(m, "LogisticRegressionSolverType");
    solver.value("LBFGS", Solver::LBFGS)
        .value("NEWTON", Solver::NEWTON)
        .value("CD", Solver::CD)
        .export_values();
    reduce_as_protocol_2(solver);

    py::class_<LogisticRegression, ClassificationBase, std::shared_ptr<LogisticRegression>> cls(
        m, "LogisticRegression");
    cls.def(py::init<Solver, double, double, int, double, double, double, int, int>(),
            py::arg("solver") = Solver::LBFGS, py::arg("lambda") = 1.0, py::arg("tol") = 1e-6,
            py::arg("maxIter") = 100, py::arg("ls_alpha_init") = 1.0, py::arg("ls_rho") = 0.5,
            py::arg("ls_c") = 1e-4, py::arg("history_size") = 10, py::arg("lbfgs_k") = 1)
        .def("fit", &fit_array<LogisticRegression>)
        .def("predict", &predict_array<LogisticRegression>)
        .def("predict_proba", &predict_proba_array<LogisticRegression>)
        .def("get_weights", &LogisticRegression::get_weights)
        .def("get_bias", &LogisticRegression::get_bias);
    pickle_state(cls, &StateAccess::set_logistic);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
