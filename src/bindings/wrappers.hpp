#pragma once
// The NumPy side of every estimator method: X (and y) are copied into fresh
// std::vector<double> buffers in memory order, the estimator's virtual
// operation runs, and its result is copied into a new float64 array.
//
// n is X's first extent and m its second. The native estimators read X
// column-major, so a Fortran-ordered (samples, features) array reaches them
// sample by sample; a C-ordered one is read in its own memory order.
//
// The interpreter lock is held throughout: estimators may write scratch state
// even in predict, and worker threads never touch Python objects.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

// Before this file's own MatrixView, which would hide the core one there.
#include "bindings/input_view.hpp"
#include "core/buffers.hpp"
#include "core/estimator.hpp"

namespace kestrix::bindings {

namespace py = pybind11;

// An array whose n*m values lie consecutively from its data pointer. A strided
// view (step slice, reversed, broadcast) is copied first, in Fortran order when
// its first axis has the smaller stride and C order otherwise, so that a slice
// reads like its parent would.
inline py::array_t<double> contiguous(const py::array_t<double>& a) {
    if (a.flags() & (py::array::c_style | py::array::f_style)) return a;
    if (a.ndim() >= 2 && std::llabs(a.strides(0)) < std::llabs(a.strides(1)))
        return py::array_t<double, py::array::f_style | py::array::forcecast>(a);
    return py::array_t<double, py::array::c_style | py::array::forcecast>(a);
}

// Fills out from the start of a's buffer. Copied as bytes because NumPy may
// hand over float64 data that is not 8-byte aligned.
inline void copy_bytes(const py::array& a, std::vector<double>& out) {
    if (!out.empty()) std::memcpy(out.data(), a.data(), out.size() * sizeof(double));
}

// out = the first count values of a's buffer, written once: aligned data
// (NumPy's usual case) is copied straight in, without zero-filling out first.
inline void copy_values(const py::array& a, size_t count, std::vector<double>& out) {
    reserve_untouched(out, count);
    if (reinterpret_cast<uintptr_t>(a.data()) % alignof(double) == 0) {
        const double* first = static_cast<const double*>(a.data());
        out.assign(first, first + count);
    } else {
        out.resize(count);
        copy_bytes(a, out);
    }
}

struct Matrix {
    std::vector<double> values;
    size_t n = 0;
    size_t m = 0;
};

// Checks ndim, then copies X's n*m values in memory order.
inline Matrix copy_matrix(const py::array_t<double>& X, const char* dimension_message) {
    if (X.ndim() != 2) throw std::runtime_error(dimension_message);
    const py::array_t<double> c = contiguous(X);
    Matrix out;
    out.n = static_cast<size_t>(c.shape(0));
    out.m = static_cast<size_t>(c.shape(1));
    copy_values(c, out.n * out.m, out.values);
    return out;
}

// The first n values of y in memory order. A shorter y is rejected rather than
// read past its end.
inline std::vector<double> copy_target(const py::array_t<double>& y, size_t n,
                                       const char* method) {
    if (static_cast<size_t>(y.size()) < n)
        throw std::invalid_argument(std::string(method) + ": y has " + std::to_string(y.size()) +
                                    " values but X has " + std::to_string(n) +
                                    " rows; y needs at least one value per row");
    std::vector<double> out(n);
    copy_bytes(contiguous(y), out);
    return out;
}

// X for the methods that read it in place (fit_weighted): the array's own
// values when they lie consecutively, aligned, in memory; otherwise a copy in
// memory order, as copy_matrix makes. Either way n is X's first extent, m its
// second, and the values are read column-major like every other X.
struct MatrixView {
    py::array_t<double> owner;  // keeps borrowed values alive for the call
    std::vector<double> copy;
    const double* data = nullptr;
    size_t n = 0;
    size_t m = 0;
};

inline MatrixView view_matrix(const py::array_t<double>& X, const char* dimension_message) {
    if (X.ndim() != 2) throw std::runtime_error(dimension_message);
    MatrixView out;
    out.owner = contiguous(X);
    out.n = static_cast<size_t>(out.owner.shape(0));
    out.m = static_cast<size_t>(out.owner.shape(1));
    if (reinterpret_cast<uintptr_t>(out.owner.data()) % alignof(double) == 0) {
        out.data = out.owner.data();
    } else {
        copy_values(out.owner, out.n * out.m, out.copy);
        out.data = out.copy.data();
    }
    return out;
}

// Per-sample weights for fit_weighted: empty for None (every weight 1);
// otherwise exactly n finite, non-negative values with a positive sum.
inline std::vector<double> sample_weights(const std::optional<py::array_t<double>>& weights,
                                          size_t n, const char* method) {
    if (!weights) return {};
    const std::string where = std::string(method) + ": sample_weight ";
    if (static_cast<size_t>(weights->size()) != n)
        throw std::invalid_argument(where + "has " + std::to_string(weights->size()) +
                                    " values but X has " + std::to_string(n) + " rows");
    std::vector<double> out(n);
    copy_bytes(contiguous(*weights), out);
    double total = 0.0;
    for (double w : out) {
        if (!std::isfinite(w) || w < 0.0)
            throw std::invalid_argument(where + "must be finite and non-negative");
        total += w;
    }
    if (n > 0 && !(total > 0.0)) throw std::invalid_argument(where + "must have a positive sum");
    return out;
}

inline py::array_t<double> to_array(const std::vector<double>& v, size_t length) {
    py::array_t<double> out(static_cast<py::ssize_t>(length));
    std::copy_n(v.data(), length, out.mutable_data());
    return out;
}

// Reads the first n*k values as n rows of k, in stored order.
inline py::array_t<double> to_array(const std::vector<double>& v, size_t n, size_t k) {
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
    std::copy_n(v.data(), n * k, out.mutable_data());
    return out;
}

// (n, k) with k = floor(length / n). With no rows there is nothing to divide
// by, so the column count is the fallback the caller names.
inline py::array_t<double> rows_of(const std::vector<double>& v, size_t n, size_t k_if_empty) {
    const size_t k = n == 0 ? k_if_empty : v.size() / n;
    return to_array(v, n, k);
}

// Each wrapper takes the concrete class first so that Python renders `self`
// with the class the method is bound to; the call itself dispatches through
// the base.

template <class T>
void fit_array(T& self, py::array_t<double> X, py::array_t<double> y) {
    EstimatorBase& est = self;
    Matrix x = copy_matrix(X, "fit: X must be a 2-dimensional array");
    std::vector<double> target = copy_target(y, x.n, "fit");
    est.fit(x.values, target, x.n, x.m);
}

// fit_weighted: X read in place when it can be, y copied, the weights
// validated; the native method does the rest.
template <class T>
void fit_weighted_array(T& self, py::array_t<double> X, py::array_t<double> y,
                        std::optional<py::array_t<double>> sample_weight) {
    const MatrixView x = view_matrix(X, "fit_weighted: X must be a 2-dimensional array");
    const std::vector<double> target = copy_target(y, x.n, "fit_weighted");
    const std::vector<double> weights = sample_weights(sample_weight, x.n, "fit_weighted");
    self.fit_weighted(x.data, target.data(), weights.empty() ? nullptr : weights.data(), x.n,
                      x.m);
}

// fit_in_place: X read by its shape, in place when it is a contiguous float64
// or float32 array (input_view.hpp); y copied, the weights validated.
template <class T>
void fit_in_place_array(T& self, const py::handle& X, const py::array_t<double>& y,
                        const std::optional<py::array_t<double>>& sample_weight) {
    const InputMatrix x = input_matrix(X, "fit_in_place");
    const size_t n = x.view.rows();
    const std::vector<double> target = copy_target(y, n, "fit_in_place");
    const std::vector<double> weights = sample_weights(sample_weight, n, "fit_in_place");
    self.fit_in_place(x.view, target.data(), weights.empty() ? nullptr : weights.data());
}

// The same for the unsupervised estimators, which take no target.
template <class T>
void fit_weighted_unsupervised(T& self, py::array_t<double> X,
                               std::optional<py::array_t<double>> sample_weight) {
    const MatrixView x = view_matrix(X, "fit_weighted: X must be a 2-dimensional array");
    const std::vector<double> weights = sample_weights(sample_weight, x.n, "fit_weighted");
    self.fit_weighted(x.data, weights.empty() ? nullptr : weights.data(), x.n, x.m);
}

template <class T>
py::array_t<double> predict_array(T& self, py::array_t<double> X) {
    EstimatorBase& est = self;
    Matrix x = copy_matrix(X, "predict: X must be a 2-dimensional array");
    const std::vector<double> r = est.predict(x.values, x.n, x.m);
    return to_array(r, r.size());
}

// Zero rows give shape (0, 0): the class count cannot be read off an empty result.
template <class T>
py::array_t<double> predict_proba_array(T& self, py::array_t<double> X) {
    ClassificationBase& est = self;
    Matrix x = copy_matrix(X, "predict_proba: X must be a 2-dimensional array");
    const std::vector<double> r = est.predict_proba(x.values, x.n, x.m);
    if (r.size() < x.n) throw std::runtime_error("predict_proba: Invalid output size");
    return rows_of(r, x.n, 0);
}

template <class T>
void fit_unsupervised_array(T& self, py::array_t<double> X) {
    UnsupervisedEstimatorBase& est = self;
    Matrix x = copy_matrix(X, "fit: X must be a 2-dimensional array");
    est.fit(x.values, x.n, x.m);
}

template <class T>
py::array_t<double> transform_array(T& self, py::array_t<double> X) {
    UnsupervisedEstimatorBase& est = self;
    Matrix x = copy_matrix(X, "transform: X must be a 2-dimensional array");
    const std::vector<double> r = est.transform(x.values, x.n, x.m);
    return rows_of(r, x.n, x.m);
}

template <class T>
py::array_t<double> fit_transform_array(T& self, py::array_t<double> X) {
    UnsupervisedEstimatorBase& est = self;
    Matrix x = copy_matrix(X, "fit_transform: X must be a 2-dimensional array");
    const std::vector<double> r = est.fit_transform(x.values, x.n, x.m);
    return rows_of(r, x.n, x.m);
}

template <class T>
py::array_t<double> fit_predict_array(T& self, py::array_t<double> X) {
    UnsupervisedEstimatorBase& est = self;
    Matrix x = copy_matrix(X, "fit_predict: X must be a 2-dimensional array");
    const std::vector<double> r = est.fit_predict(x.values, x.n, x.m);
    // The result is read as n values; never past its end.
    if (r.size() < x.n) throw std::runtime_error("fit_predict: Invalid output size");
    return to_array(r, x.n);
}

}  // namespace kestrix::bindings
