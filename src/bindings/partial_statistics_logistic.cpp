// Module-level functions for logistic regression fitted over chunks of rows
// held elsewhere (see partial_statistics.hpp and LogisticRegression.fit_objective).

#include <pybind11/stl.h>

#include "bindings/partial_statistics.hpp"
#include "logistic/chunk_objective.hpp"

namespace kestrix::bindings {

namespace {

// X read in place when Fortran-ordered (else copied so), y copied.
struct LogisticChunkData {
    // chunk points into X and y, so the three must stay together. Moving the struct keeps both
    // buffers in place, but a copy would get a new y buffer while its chunk still pointed at the
    // old one.
    py::array_t<double, py::array::f_style | py::array::forcecast> X;
    std::vector<double> y;
    LogisticChunk chunk;
};

// Shared by the loss and the Hessian product, so that both read a chunk under the same layout and
// checks; method puts the caller's name into the error messages.
LogisticChunkData logistic_chunk(const py::array_t<double>& X, const py::array_t<double>& y,
                                 size_t n_classes, bool multinomial, bool fit_intercept,
                                 const char* method) {
    // Has to precede the uses of shape(0) and shape(1) below.
    if (X.ndim() != 2)
        throw std::invalid_argument(std::string(method) + ": X must be a 2-dimensional array");
    LogisticChunkData out{py::array_t<double, py::array::f_style | py::array::forcecast>(X), {},
                          {}};
    const size_t n = static_cast<size_t>(X.shape(0));
    out.y = chunk_target(y, n, method);
    // Filled last, because the pointers are final only once X has been converted and y assigned.
    // The values are matched to the fields by position, so their order here must follow the
    // struct's.
    out.chunk = LogisticChunk{out.X.data(), out.y.data(), n, static_cast<size_t>(X.shape(1)),
                              n_classes,    multinomial,  fit_intercept};
    return out;
}

// Copies a coefficient or direction array into a plain vector, which can be read without the
// interpreter lock. The length is taken from size(), whatever the number of dimensions.
std::vector<double> values_of(const py::array_t<double>& a) {
    std::vector<double> out(static_cast<size_t>(a.size()));
    copy_bytes(contiguous(a), out);
    return out;
}

std::tuple<double, py::array_t<double>> chunk_loss(const py::array_t<double>& X,
                                                   const py::array_t<double>& y,
                                                   const py::array_t<double>& coef,
                                                   size_t n_classes, bool multinomial,
                                                   bool fit_intercept) {
    const LogisticChunkData data =
        logistic_chunk(X, y, n_classes, multinomial, fit_intercept, "logistic_chunk_loss");
    const std::vector<double> theta = values_of(coef);
    // Starts empty; the callee sets its size, which to_array then reads.
    std::vector<double> grad;
    double loss = 0.0;
    {
        py::gil_scoped_release release;
        loss = logistic_chunk_loss(data.chunk, theta, grad);
    }
    return {loss, to_array(grad, grad.size())};
}

// Hands back the product and not the matrix: with 1,000 coefficients a chunk returns 1,000 values
// instead of 1,000,000. Since (H1 + H2)v = H1 v + H2 v, the products of chunks add up too,
// provided that coef and v are the same for each.
py::array_t<double> chunk_hessian_vector(const py::array_t<double>& X,
                                         const py::array_t<double>& y,
                                         const py::array_t<double>& coef,
                                         const py::array_t<double>& v, size_t n_classes,
                                         bool multinomial, bool fit_intercept) {
    const LogisticChunkData data = logistic_chunk(X, y, n_classes, multinomial, fit_intercept,
                                                  "logistic_chunk_hessian_vector");
    const std::vector<double> theta = values_of(coef);
    const std::vector<double> direction = values_of(v);
    std::vector<double> out;
    {
        py::gil_scoped_release release;
        logistic_chunk_hessian_vector(data.chunk, theta, direction, out);
    }
    return to_array(out, out.size());
}

}  // namespace

void bind_partial_statistics_logistic(py::module_& m) {
    // The names are tied to the parameters of chunk_loss by position. Swapping multinomial and
    // fit_intercept here would still compile, yet exchange their meaning for every caller.
    m.def("logistic_chunk_loss", &chunk_loss, py::arg("X"), py::arg("y"), py::arg("coef"),
          py::kw_only(), py::arg("n_classes") = 2, py::arg("multinomial") = false,
          py::arg("fit_intercept") = true,
          "(loss, gradient) of the logistic loss summed over the rows of X (no penalty) at "
          "coef, laid out as LogisticRegression's opt-in fits lay it out: the binary model "
          "(targets 0/1), or with multinomial the softmax model over n_classes (targets class "
          "indices). Added over chunks, it is the data term LogisticRegression.fit_objective "
          "minimises with its penalty.");
    m.def("logistic_chunk_hessian_vector", &chunk_hessian_vector, py::arg("X"), py::arg("y"),
          py::arg("coef"), py::arg("v"), py::kw_only(), py::arg("n_classes") = 2,
          py::arg("multinomial") = false, py::arg("fit_intercept") = true,
          "The Hessian of logistic_chunk_loss's loss at coef times v.");
}

}  // namespace kestrix::bindings
