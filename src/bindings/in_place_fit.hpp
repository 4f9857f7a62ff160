#pragma once
// fit_in_place(X, y, sample_weight=None) of the supervised estimators: X read
// through input_matrix (no copy of a C- or F-contiguous float64 or float32
// array), y copied as float64, the weights validated as fit_weighted does.

#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/input_view.hpp"
#include "bindings/wrappers.hpp"

namespace kestrix::bindings {

template <class T>
void fit_in_place_array(T& self, const py::object& X, py::array_t<double> y,
                        std::optional<py::array_t<double>> sample_weight) {
    const InputMatrix x = input_matrix(X, "fit_in_place");
    const size_t n = x.view.rows();
    const std::vector<double> target = copy_target(y, n, "fit_in_place");
    const std::vector<double> weights = sample_weights(sample_weight, n, "fit_in_place");
    self.fit_in_place(x.view, target.data(), weights.empty() ? nullptr : weights.data());
}

// Binds it as T's fit_in_place.
template <class PyClass, class T = typename PyClass::type>
void bind_fit_in_place(PyClass& cls) {
    cls.def("fit_in_place", &fit_in_place_array<T>, py::arg("X"), py::arg("y"),
            py::arg("sample_weight") = py::none(),
            "fit_weighted on X as it is: a C- or F-contiguous float64 or float32 array is read "
            "without a copy (anything else is copied once).");
}

}  // namespace kestrix::bindings
