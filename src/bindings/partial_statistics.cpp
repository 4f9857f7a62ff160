// Module-level functions that reduce chunks of rows (see partial_statistics.hpp).

#include "bindings/partial_statistics.hpp"

#include <pybind11/stl.h>

#include "linear/r_factor.hpp"

namespace kestrix::bindings {

namespace {

// Everything that touches Python objects happens before or after the inner block: the view and the
// copy of y are made first, the result tuple last. In between, the native code sees plain
// pointers.
MomentsTuple chunk_moments_array(const py::array_t<double>& X,
                                 const std::optional<py::array_t<double>>& y) {
    // chunk has to live until the reduction ends, since x.data points into the array it owns.
    const ChunkView chunk = view_chunk(X, "chunk_moments");
    const MatrixView& x = chunk.view;
    const std::vector<double> target = chunk_target(y, x.n, "chunk_moments");
    Moments mo;
    {
        py::gil_scoped_release release;
        // For y = None the target vector is empty and its data() must not be read; y.has_value()
        // tells the callee whether there is a y column.
        mo = chunk_moments(x.data, chunk.row_major, target.data(), y.has_value(), x.n, x.m);
    }
    return moments_tuple(mo);
}

MomentsTuple merge_moments_tuples(const MomentsTuple& a, const MomentsTuple& b) {
    // Both sides are checked for p * p cross-products before they are merged, so a malformed tuple
    // raises an error that names merge_moments.
    const Moments ma = moments_of(std::get<0>(a), std::get<1>(a), std::get<2>(a), "merge_moments");
    const Moments mb = moments_of(std::get<0>(b), std::get<1>(b), std::get<2>(b), "merge_moments");
    return moments_tuple(merge_moments(ma, mb));
}

// Follows the same steps as chunk_moments_array, but the result is a square factor whose order
// depends on whether y is given.
py::array_t<double> chunk_r_factor_array(const py::array_t<double>& X,
                                         const std::optional<py::array_t<double>>& y) {
    const ChunkView chunk = view_chunk(X, "chunk_r_factor");
    const MatrixView& x = chunk.view;
    const std::vector<double> target = chunk_target(y, x.n, "chunk_r_factor");
    std::vector<double> R;
    {
        py::gil_scoped_release release;
        R = chunk_r_factor(x.data, chunk.row_major, target.data(), y.has_value(), x.n, x.m);
    }
    // The order counts the column of ones, the m features and y if present: 3 features give a 5 x
    // 5 factor with y and a 4 x 4 one without.
    return square_array(R, x.m + (y ? 2 : 1));
}

py::array_t<double> merge_r_factor_arrays(const py::array_t<double>& a,
                                          const py::array_t<double>& b) {
    // square_values writes the orders here through its reference parameter.
    size_t pa = 0, pb = 0;
    const std::vector<double> ra = square_values(a, pa, "merge_r_factors");
    const std::vector<double> rb = square_values(b, pb, "merge_r_factors");
    // Both factors must cover the same columns. For 3 features, a chunk reduced with y (order 5)
    // and one reduced without it (order 4) are refused here.
    if (pa != pb)
        throw std::invalid_argument("merge_r_factors: the two factors differ in order");
    return square_array(merge_r_factors(ra, rb, pa), pa);
}

}  // namespace

void bind_partial_statistics(py::module_& m) {
    // The None default arrives as an empty std::optional through the caster in pybind11/stl.h,
    // which this file therefore has to include.
    m.def("chunk_moments", &chunk_moments_array, py::arg("X"), py::arg("y") = py::none(),
          "(n_samples, mean, cross_products) of the rows [X y] (of X alone without y): the "
          "column means and the cross-products centred at them. Merged by merge_moments; "
          "LinearRegression (mode LU), RidgeRegression and PCA fit from them.");
    m.def("merge_moments", &merge_moments_tuples, py::arg("a"), py::arg("b"),
          "The moments of the rows of both arguments (as chunk_moments returns them).");
    m.def("chunk_r_factor", &chunk_r_factor_array, py::arg("X"), py::arg("y") = py::none(),
          "The upper-triangular R factor of the columns [1 X y], with a non-negative diagonal. "
          "Merged by merge_r_factors; LinearRegression (modes QR and SVD) fits from it.");
    m.def("merge_r_factors", &merge_r_factor_arrays, py::arg("a"), py::arg("b"),
          "The R factor of the rows of both factors' designs.");
}

}  // namespace kestrix::bindings
