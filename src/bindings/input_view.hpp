#pragma once
// X for the in-place methods (*_in_place): read by its shape, element (i, j)
// being sample i's feature j whatever the memory order, and without a copy
// when it is a C- or F-contiguous, aligned float64 or float32 array. Anything
// else (a strided slice, another dtype, misaligned data) is copied once, into
// the order whose stride it is closest to, as float32 when it is float32 and
// as float64 otherwise.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/matrix_view.hpp"

namespace kestrix::bindings {

namespace py = pybind11;

struct InputMatrix {
    py::array owner;  // keeps the values alive (the caller's array or its copy)
    ::kestrix::MatrixView view;
};

namespace input_detail {

template <class T>
InputMatrix wrap(const py::array& a) {
    InputMatrix out;
    const size_t n = static_cast<size_t>(a.shape(0));
    const size_t m = static_cast<size_t>(a.shape(1));
    // A single column is both C- and F-contiguous: it goes column-major, whose
    // leading dimension (n) BLAS accepts; as a row-major n x 1 view it would
    // read as column-major with a leading dimension of 1.
    const bool fortran = (a.flags() & py::array::f_style) &&
                         (!(a.flags() & py::array::c_style) || m == 1);
    const T* data = static_cast<const T*>(a.data());
    out.view = fortran ? ::kestrix::MatrixView::column_major(data, n, m)
                       : ::kestrix::MatrixView::row_major(data, n, m);
    out.owner = a;
    return out;
}

template <class T>
bool readable_in_place(const py::array& a) {
    return py::isinstance<py::array_t<T>>(a) &&
           (a.flags() & (py::array::c_style | py::array::f_style)) &&
           reinterpret_cast<uintptr_t>(a.data()) % alignof(T) == 0;
}

template <class T>
py::array contiguous_copy(const py::array& a) {
    const bool fortran = a.ndim() == 2 && std::llabs(a.strides(0)) < std::llabs(a.strides(1));
    py::array out = fortran ? py::array(py::array_t<T, py::array::f_style |
                                                           py::array::forcecast>::ensure(a))
                            : py::array(py::array_t<T, py::array::c_style |
                                                           py::array::forcecast>::ensure(a));
    // ensure hands a contiguous array of the right dtype back as it is, even
    // when it is misaligned; a copy of it is aligned.
    if (out && reinterpret_cast<uintptr_t>(out.data()) % alignof(T) != 0)
        out = out.attr("copy")(fortran ? "F" : "C");
    return out;
}

}  // namespace input_detail

inline InputMatrix input_matrix(const py::handle& X, const char* method) {
    py::array a = py::array::ensure(X);
    if (!a) throw py::type_error(std::string(method) + ": X must be array-like");
    if (a.ndim() != 2)
        throw std::invalid_argument(std::string(method) + ": X must be a 2-dimensional array, got " +
                                    std::to_string(a.ndim()) + " dimension(s)");
    using namespace input_detail;
    if (readable_in_place<double>(a)) return wrap<double>(a);
    if (readable_in_place<float>(a)) return wrap<float>(a);
    py::array copy = py::isinstance<py::array_t<float>>(a) ? contiguous_copy<float>(a)
                                                           : contiguous_copy<double>(a);
    if (!copy) throw py::error_already_set();
    if (py::isinstance<py::array_t<float>>(copy)) return wrap<float>(copy);
    return wrap<double>(copy);
}

}  // namespace kestrix::bindings
