#pragma once

#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "logistic/logistic_regression.hpp"

namespace kestrix::bindings {

// predict_proba goes through the generic wrapper, which reads the native
// class-major result (all P(y=0), then all P(y=1)) as n rows of 2, and a
// multinomial model's sample-major result as n rows of K.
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
    cls.def(py::init<Solver, double, double, int, double, double, double, int, int, bool, bool,
                     bool, std::optional<double>, bool, bool>(),
            py::arg("solver") = Solver::LBFGS, py::arg("lambda") = 1.0, py::arg("tol") = 1e-6,
            py::arg("maxIter") = 100, py::arg("ls_alpha_init") = 1.0, py::arg("ls_rho") = 0.5,
            py::arg("ls_c") = 1e-4, py::arg("history_size") = 10, py::arg("lbfgs_k") = 1,
            py::kw_only(), py::arg("fit_intercept") = true, py::arg("penalize_intercept") = true,
            py::arg("multinomial") = false, py::arg("stall_tol") = py::none(),
            py::arg("threaded") = false, py::arg("tol_on_max_abs") = false)
        .def("fit", &fit_array<LogisticRegression>)
        .def("fit_weighted", &fit_weighted_array<LogisticRegression>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        .def("predict", &predict_array<LogisticRegression>)
        .def("predict_proba", &predict_proba_array<LogisticRegression>)
        .def("get_weights", &LogisticRegression::get_weights)
        .def("get_bias", &LogisticRegression::get_bias)
        .def("get_intercepts", &LogisticRegression::get_intercepts)
        .def("get_n_classes", &LogisticRegression::get_n_classes)
        .def("get_n_iter", &LogisticRegression::get_n_iter)
        .def("get_converged", &LogisticRegression::get_converged);
    pickle_state(cls, &StateAccess::set_logistic);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
