/*
 * Exposes logistic regression to Python, including a fit whose loss and derivatives are Python
 * callbacks. In that fit the C++ optimizer asks for a value at some coefficients, the wrapper
 * takes the interpreter lock, calls Python and copies the answer into C++ vectors. The samples
 * never pass through here, so the feature and class counts must be given explicitly. The solver
 * enum is registered before the class, which uses it as a default.
 */
#pragma once

#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "logistic/logistic_regression.hpp"

namespace kestrix::bindings {

// The optimizer runs without the interpreter lock and takes it only to call
// back: loss_gradient(coef) -> (loss, gradient), hessian_vector(coef, v) ->
// product, each the data term without the penalty.
inline void fit_objective_callables(LogisticRegression& self, size_t n_features,
                                    size_t n_classes, const py::function& loss_gradient,
                                    const std::optional<py::function>& hessian_vector) {
    // Accepts whatever NumPy can convert to a float64 vector.
    auto read_into = [](const py::handle& values, std::vector<double>& out) {
        const auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            values);
        // ensure returns an empty handle and clears the Python error when the conversion fails, so
        // that case has to be tested before ndim. A column of shape (n, 1) is refused too.
        if (!a || a.ndim() != 1)
            throw std::invalid_argument("fit_objective: a callback must return a vector");
        // The c_style flag makes the values contiguous, even for a strided slice, which this
        // pointer range relies on. Copying them lets the Python array be freed afterwards.
        out.assign(a.data(), a.data() + a.size());
    };
    auto as_array = [](const std::vector<double>& v) { return to_array(v, v.size()); };
    // The lambdas capture the callbacks and helpers by reference, so they are valid only until
    // this function returns.
    const ObjectiveFn loss = [&](const std::vector<double>& theta, std::vector<double>& grad) {
        // Declared first so that it is destroyed last: the tuple and temporary arrays below change
        // reference counts and must be gone before the lock is given up.
        py::gil_scoped_acquire gil;
        // The conversion to a tuple lets a callback return a list of two items as well. The size
        // is checked before either item is read.
        const py::tuple result = py::tuple(loss_gradient(as_array(theta)));
        if (result.size() != 2)
            throw std::invalid_argument(
                "fit_objective: loss_gradient must return (loss, gradient)");
        read_into(result[1], grad);
        return result[0].cast<double>();
    };
    // Stays empty when Python passes None, so the optimizer receives no Hessian product at all.
    HessianVectorFn product;
    if (hessian_vector)
        product = [&](const std::vector<double>& theta, const std::vector<double>& v,
                      std::vector<double>& out) {
            py::gil_scoped_acquire gil;
            read_into((*hessian_vector)(as_array(theta), as_array(v)), out);
        };
    // Created last, after the work on Python objects above, and so destroyed first. The lock is
    // held again before anything else is cleaned up, also when a callback throws.
    py::gil_scoped_release release;
    self.fit_objective(n_features, n_classes, loss, product);
}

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
    // As in the lasso, lambda cannot be written as a keyword in Python and needs a position or a
    // dict. stall_tol is optional so that None stays distinct from a tolerance of 0.0.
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
        .def("fit_in_place", &fit_in_place_array<LogisticRegression>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none(),
             "fit_weighted on X as it is, float64 or float32 in C or Fortran order, read in "
             "place.")
        .def("fit_objective", &fit_objective_callables, py::arg("n_features"),
             py::arg("n_classes"), py::arg("loss_gradient"),
             py::arg("hessian_vector") = py::none(),
             "Fits with this model's penalty, optimizer and settings on data held elsewhere: "
             "loss_gradient(coef) returns (loss, gradient) and hessian_vector(coef, v) the "
             "Hessian times v (needed by NEWTON) of the data term, the sum over the samples "
             "without the penalty (logistic_chunk_loss and logistic_chunk_hessian_vector of "
             "each chunk, added). n_classes above 2 needs multinomial=True.")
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
