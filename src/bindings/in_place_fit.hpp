#pragma once
// fit_in_place(X, y, sample_weight=None) of the linear regressors, bound with
// its docstring (the wrapper is wrappers.hpp's fit_in_place_array).

#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/input_view.hpp"
#include "bindings/wrappers.hpp"

namespace kestrix::bindings {

// Binds it as T's fit_in_place.
template <class PyClass, class T = typename PyClass::type>
void bind_fit_in_place(PyClass& cls) {
    cls.def("fit_in_place", &fit_in_place_array<T>, py::arg("X"), py::arg("y"),
            py::arg("sample_weight") = py::none(),
            "fit_weighted on X as it is: a C- or F-contiguous float64 or float32 array is read "
            "without a copy (anything else is copied once).");
}

}  // namespace kestrix::bindings
