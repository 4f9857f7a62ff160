#pragma once
// The methods LassoRegression and ElasticnetRegression add beside
// fit and predict: the weighted fit reading X in place, and the report of the
// last solver run.

#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/linear_regression.hpp"
#include "bindings/wrappers.hpp"

namespace kestrix::bindings {

template <class PyClass, class T = typename PyClass::type>
void bind_sparse_extras(PyClass& cls) {
    cls.def("fit_weighted", &fit_weighted_array<T>, py::arg("X"), py::arg("y"),
            py::arg("sample_weight") = py::none(),
            "Fits on X and y read in place, minimising the sample_weight-weighted squared "
            "error (None: every weight 1).")
        .def("fit_moments", &fit_moments_array<T>, py::arg("n_samples"), py::arg("mean"),
             py::arg("cross_products"),
             "Fits from the moments of [X y] as chunk_moments and merge_moments return them: "
             "the fit on all their rows, with the normal equations in place of X.")
        .def("get_n_iter", &T::get_n_iter, "Iterations run by the last fit (0 before any fit).")
        .def("get_converged", &T::get_converged,
             "Whether the last fit met its stopping tolerance before max_iter.")
        .def("get_dual_gap", &T::get_dual_gap,
             "The last duality gap of coordinate descent (0.0 after FISTA or ADMM, which compute "
             "none).");
}

}  // namespace kestrix::bindings
