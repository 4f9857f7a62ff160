#pragma once
// Statistics of chunks of rows, for fits whose data are spread over several
// processes or machines: each chunk is reduced where it lives, the small
// results are merged in a tree, and an estimator fits from the merged one.
// The chunk is read in place (C- or Fortran-ordered) and the interpreter lock
// is released while it is read, so threads of one process reduce chunks at
// the same time.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/wrappers.hpp"
#include "core/moments.hpp"

namespace kestrix::bindings {

// A 2-D chunk read in place when its values lie consecutively and aligned
// (row-major for a C-ordered array, column-major for a Fortran-ordered one),
// else copied in memory order.
struct ChunkView {
    MatrixView view;
    bool row_major = false;
};

inline ChunkView view_chunk(const py::array_t<double>& X, const char* method) {
    const std::string message = std::string(method) + ": X must be a 2-dimensional array";
    ChunkView chunk{view_matrix(X, message.c_str())};
    chunk.row_major = !(chunk.view.owner.flags() & py::array::f_style);
    return chunk;
}

// y of a chunk: exactly one value per row, or empty for None.
inline std::vector<double> chunk_target(const std::optional<py::array_t<double>>& y, size_t n,
                                        const char* method) {
    if (!y) return {};
    if (static_cast<size_t>(y->size()) != n)
        throw std::invalid_argument(std::string(method) + ": y has " + std::to_string(y->size()) +
                                    " values but X has " + std::to_string(n) + " rows");
    std::vector<double> out(n);
    copy_bytes(contiguous(*y), out);
    return out;
}

// Moments cross into Python as (n_samples, mean, cross_products).
using MomentsTuple = std::tuple<double, py::array_t<double>, py::array_t<double>>;

inline MomentsTuple moments_tuple(const Moments& mo) {
    const size_t p = mo.mean.size();
    return {mo.count, to_array(mo.mean, p), to_array(mo.cross, p, p)};
}

inline Moments moments_of(double n_samples, const py::array_t<double>& mean,
                          const py::array_t<double>& cross_products, const char* method) {
    const size_t p = static_cast<size_t>(mean.size());
    if (static_cast<size_t>(cross_products.size()) != p * p)
        throw std::invalid_argument(std::string(method) + ": cross_products has " +
                                    std::to_string(cross_products.size()) +
                                    " values but mean has " + std::to_string(p) +
                                    "; it needs their square");
    Moments mo;
    mo.count = n_samples;
    mo.mean.resize(p);
    mo.cross.resize(p * p);
    copy_bytes(contiguous(mean), mo.mean);
    copy_bytes(contiguous(cross_products), mo.cross);
    return mo;
}

// A square matrix's values in memory order (symmetric or read column-major
// by the caller); its order is returned in p.
inline std::vector<double> square_values(const py::array_t<double>& a, size_t& p,
                                         const char* method) {
    if (a.ndim() != 2 || a.shape(0) != a.shape(1))
        throw std::invalid_argument(std::string(method) + ": the R factor must be a square matrix");
    p = static_cast<size_t>(a.shape(0));
    // Fortran order, so the values arrive column-major as the native side reads them.
    py::array_t<double, py::array::f_style | py::array::forcecast> f(a);
    std::vector<double> out(p * p);
    copy_bytes(f, out);
    return out;
}

inline py::array_t<double> square_array(const std::vector<double>& values, size_t p) {
    py::array_t<double, py::array::f_style> out({static_cast<py::ssize_t>(p),
                                                  static_cast<py::ssize_t>(p)});
    std::copy_n(values.data(), p * p, out.mutable_data());
    return out;
}

void bind_partial_statistics(py::module_& m);
void bind_partial_statistics_kmeans(py::module_& m);
// The logistic data term of a chunk: loss, gradient, Hessian-vector product.
void bind_partial_statistics_logistic(py::module_& m);

}  // namespace kestrix::bindings
