/*
 * Makes the PCA estimator usable from Python by turning NumPy arrays into the pointers, views and
 * sizes its native methods take. A fit starts either from rows, optionally weighted, or from
 * moments that were reduced beforehand, and each adapter checks its input before the estimator
 * sees it. Converted arrays and weight vectors are held in locals, because the estimator is handed
 * pointers into them during the call. The projections are written into new arrays whose width
 * comes from the estimator, which is why the combined call fits before it transforms.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "bindings/input_view.hpp"
#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "decomposition/pca.hpp"

namespace kestrix::bindings {

// The m means fix m; cross_products must hold m*m values (read column-major).
inline void fit_moments_pca(PCA& self, py::array_t<double> mean,
                            py::array_t<double> cross_products, double n_samples) {
    // Takes the same three statistics that chunk_moments returns, but with the sample count last
    // instead of first, so that tuple cannot be unpacked into the call as it stands.
    const size_t m = static_cast<size_t>(mean.size());
    // Guards the copy of m * m values below: 3 means need 9 cross-products. Just the total is
    // compared, so a flat array of 9 passes like a 3 x 3 one. As cross-products are symmetric,
    // row-major and column-major storage read the same.
    if (static_cast<size_t>(cross_products.size()) != m * m)
        throw std::invalid_argument("fit_moments: cross_products has " +
                                    std::to_string(cross_products.size()) +
                                    " values but mean has " + std::to_string(m) +
                                    "; it needs their square");
    std::vector<double> means(m), cross(m * m);
    copy_bytes(contiguous(mean), means);
    copy_bytes(contiguous(cross_products), cross);
    self.fit_moments(means.data(), cross.data(), n_samples, m);
}

// X in whichever order it is stored: a C-ordered array is read sample by
// sample in place, anything else as fit_weighted reads it.
inline void fit_samples_pca(PCA& self, py::array_t<double> X,
                            std::optional<py::array_t<double>> sample_weight) {
    const bindings::MatrixView x = view_matrix(X, "fit_samples: X must be a 2-dimensional array");
    const std::vector<double> weights = sample_weights(sample_weight, x.n, "fit_samples");
    // A null pointer stands for unweighted rows.
    const double* w = weights.empty() ? nullptr : weights.data();
    // The flags are those of x.owner, the array actually read, since view_matrix may have copied
    // X. An array with a single row or column can carry both flags; its values lie in the same
    // sequence either way, so it may take the column-major path. A C-ordered 4 x 3 array has
    // c_style alone and goes to fit_rows.
    const bool by_rows = (x.owner.flags() & py::array::c_style) &&
                         !(x.owner.flags() & py::array::f_style);
    if (by_rows)
        self.fit_rows(x.data, w, x.n, x.m);
    else
        self.fit_weighted(x.data, w, x.n, x.m);
}

// X as it is: C- or F-ordered float64 or float32 read in place, anything else
// copied once (input_matrix).
inline void fit_in_place_pca(PCA& self, const py::handle& X,
                             std::optional<py::array_t<double>> sample_weight) {
    // x must outlive the fit, because x.view reads the memory it holds.
    const InputMatrix x = input_matrix(X, "fit_in_place");
    const std::vector<double> weights =
        sample_weights(sample_weight, x.view.rows(), "fit_in_place");
    self.fit_in_place(x.view, weights.empty() ? nullptr : weights.data());
}

// n x p, C-ordered, float32 for float32 X and float64 otherwise.
inline py::array transform_in_place_pca(const PCA& self, const py::handle& X) {
    const InputMatrix x = input_matrix(X, "transform_in_place");
    const py::ssize_t n = static_cast<py::ssize_t>(x.view.rows());
    // The width is the estimator's own component count, not the column count of X: 100 rows of 20
    // features with 3 components give a 100 x 3 result.
    const py::ssize_t p = static_cast<py::ssize_t>(self.output_components());
    // The element type has to be settled before the output is allocated, as the two branches call
    // transform_in_place with different pointer types. The new array is uninitialised, and the
    // callee fills all n * p values.
    if (x.view.is_float32()) {
        py::array_t<float> out({n, p});
        self.transform_in_place(x.view, out.mutable_data());
        return std::move(out);
    }
    py::array_t<double> out({n, p});
    self.transform_in_place(x.view, out.mutable_data());
    return std::move(out);
}

// The weights influence the fit alone; the projection that follows treats each row alike.
inline py::array fit_transform_in_place_pca(PCA& self, const py::handle& X,
                                            std::optional<py::array_t<double>> sample_weight) {
    const InputMatrix x = input_matrix(X, "fit_transform_in_place");
    const std::vector<double> weights =
        sample_weights(sample_weight, x.view.rows(), "fit_transform_in_place");
    self.fit_in_place(x.view, weights.empty() ? nullptr : weights.data());
    // Passes x.owner rather than X, so an input that had to be converted for the fit is not
    // converted a second time for the transform.
    return transform_in_place_pca(self, x.owner);
}

inline void bind_pca(py::module_& m) {
    // The base has to be registered before this line runs, and pybind11 requires base and derived
    // class to agree on the kind of holder, here std::shared_ptr.
    py::class_<PCA, UnsupervisedEstimatorBase, std::shared_ptr<PCA>> cls(m, "PCA");
    // predict refits on X and returns the projections on component 0; there
    // is no Python fit_predict.
    // The component count stays positional-only, without a keyword name.
    cls.def(py::init<int32_t, std::string, int32_t, int32_t, int64_t>(), py::arg(),
            py::kw_only(), py::arg("solver") = "standard", py::arg("n_oversamples") = 10,
            py::arg("iterated_power") = -1, py::arg("seed") = -1)
        .def("fit", &fit_unsupervised_array<PCA>)
        .def("fit_weighted", &fit_weighted_unsupervised<PCA>, py::arg("X"),
             py::arg("sample_weight") = py::none())
        .def("fit_samples", &fit_samples_pca, py::arg("X"), py::arg("sample_weight") = py::none())
        .def("fit_in_place", &fit_in_place_pca, py::arg("X"),
             py::arg("sample_weight") = py::none())
        .def("transform", &transform_array<PCA>)
        .def("transform_in_place", &transform_in_place_pca, py::arg("X"))
        .def("fit_transform_in_place", &fit_transform_in_place_pca, py::arg("X"),
             py::arg("sample_weight") = py::none())
        .def("fit_moments", &fit_moments_pca, py::arg("mean"), py::arg("cross_products"),
             py::arg("n_samples"))
        .def("predict", &fit_predict_array<PCA>)
        .def("fit_transform", &fit_transform_array<PCA>)
        .def("get_n_components", &PCA::get_n_components)
        .def("get_mean", &PCA::get_mean)
        .def("get_components", &PCA::get_components)
        .def("check_initialize", &PCA::check_initialize)
        .def("get_solver", &PCA::get_solver)
        .def("get_n_oversamples", &PCA::get_n_oversamples)
        .def("get_iterated_power", &PCA::get_iterated_power)
        .def("get_seed", &PCA::get_seed)
        .def("get_explained_variance", &PCA::get_explained_variance)
        .def("get_total_variance", &PCA::get_total_variance);
    pickle_state(cls, &StateAccess::set_pca);
    // Lifts pickle protocols 0 and 1 to 2 through max(protocol, 2), while protocol 4 stays 4. The
    // state functions set up on the line before are what such a pickle goes through.
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
