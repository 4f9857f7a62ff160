/*
 * Exposes k-means to Python, with checks on the arrays before raw pointers reach the C++ class.
 * The wrappers share one path: view X, read the optional sample weights against its row count,
 * check any starting centroids against its column count, then call the estimator. The ordinary
 * methods view X as float64, and the in-place ones go through input_matrix, which keeps float32 as
 * float32. The local views, weights and centroid arrays own or refer to the memory behind those
 * pointers, so they must live until the call returns.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings/input_view.hpp"
#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "cluster/kmeans.hpp"

namespace kestrix::bindings {

// centroids: (n_clusters, n_features), one row per starting centroid; returned
// C-contiguous.
inline py::array_t<double, py::array::c_style | py::array::forcecast> starting_centroids(
    const KMeans& self, const py::array_t<double>& centroids, size_t m, const char* method) {
    // The estimator receives the centroids as a bare pointer without a shape, so this check is
    // what ties the buffer to n_clusters rows of m values. ndim is tested first because shape(1)
    // on a 1-dimensional array would throw pybind11's own index error in place of the message
    // below.
    const auto k = static_cast<py::ssize_t>(self.get_n_clusters());
    if (centroids.ndim() != 2 || centroids.shape(0) != k ||
        centroids.shape(1) != static_cast<py::ssize_t>(m)) {
        // With 3 clusters and 2 features, an array of 3 rows and 4 columns is reported as
        // (n_clusters, n_features) = (3, 2), got (3, 4).
        std::string shape;
        for (py::ssize_t d = 0; d < centroids.ndim(); ++d)
            shape += (d ? ", " : "") + std::to_string(centroids.shape(d));
        throw std::invalid_argument(std::string(method) +
                                    ": centroids must have shape (n_clusters, "
                                    "n_features) = (" + std::to_string(k) + ", " +
                                    std::to_string(m) + "), got (" + shape + ")");
    }
    // An array that is already C-contiguous is shared, and a strided or Fortran-ordered one is
    // copied into row order. With 2 features, centroid 2 then starts at offset 4 of data(). The
    // caller must hold on to the returned array while it uses that pointer.
    return py::array_t<double, py::array::c_style | py::array::forcecast>(centroids);
}

// The arguments are checked before the estimator is changed, so a bad shape throws and leaves the
// earlier fit in place. Centroids come last because their check needs the column count of X.
inline void kmeans_fit_from_centroids(KMeans& self, py::array_t<double> X,
                                      py::array_t<double> centroids,
                                      std::optional<py::array_t<double>> sample_weight) {
    const MatrixView x = view_matrix(X, "fit_from_centroids: X must be a 2-dimensional array");
    const std::vector<double> w = sample_weights(sample_weight, x.n, "fit_from_centroids");
    const auto rows = starting_centroids(self, centroids, x.m, "fit_from_centroids");
    // data() of an empty vector need not be null, so the empty case is passed as an explicit
    // nullptr; the other wrappers do the same.
    self.fit_from_centroids(x.data, w.empty() ? nullptr : w.data(), x.n, x.m, rows.data());
}

// The in-place methods: X of either memory order, float64 or float32, read
// without a copy when contiguous (input_view.hpp).
inline void kmeans_fit_in_place(KMeans& self, const py::handle& X,
                                std::optional<py::array_t<double>> sample_weight) {
    const InputMatrix x = input_matrix(X, "fit_in_place");
    const std::vector<double> w = sample_weights(sample_weight, x.view.rows(), "fit_in_place");
    self.fit_in_place(x.view, w.empty() ? nullptr : w.data());
}

inline void kmeans_fit_from_centroids_in_place(KMeans& self, const py::handle& X,
                                               py::array_t<double> centroids,
                                               std::optional<py::array_t<double>> sample_weight) {
    // One name for the three helpers, so that their error messages agree on the method that was
    // called.
    const char* method = "fit_from_centroids_in_place";
    const InputMatrix x = input_matrix(X, method);
    const std::vector<double> w = sample_weights(sample_weight, x.view.rows(), method);
    const auto rows = starting_centroids(self, centroids, x.view.cols(), method);
    self.fit_from_centroids_in_place(x.view, w.empty() ? nullptr : w.data(), rows.data());
}

inline py::array_t<int32_t> kmeans_predict_in_place(const KMeans& self, const py::handle& X) {
    const InputMatrix x = input_matrix(X, "predict_in_place");
    // The labels are written straight into the NumPy buffer, which therefore needs exactly one
    // int32 per row of X. They stay integers here, unlike the doubles of get_labels.
    py::array_t<int32_t> out(static_cast<py::ssize_t>(x.view.rows()));
    self.predict_in_place(x.view, out.mutable_data());
    return out;
}

// Distances of the dtype of X: float32 for float32 X, else float64.
inline py::array kmeans_transform_in_place(const KMeans& self, const py::handle& X) {
    const InputMatrix x = input_matrix(X, "transform_in_place");
    const auto n = static_cast<py::ssize_t>(x.view.rows());
    const auto k = static_cast<py::ssize_t>(self.get_n_clusters());
    // The view's dtype, not that of the object passed in, decides the result. A float32 slice with
    // strides is copied as float32 and gives float32 distances, while integer input has become
    // float64 by now. For 100 rows and 3 clusters the result is 100 x 3.
    if (x.view.is_float32()) {
        py::array_t<float> out({n, k});
        self.transform_in_place(x.view, out.mutable_data());
        return out;
    }
    // Built from a shape alone, the array is C-ordered: the k distances of one sample lie next to
    // each other.
    py::array_t<double> out({n, k});
    self.transform_in_place(x.view, out.mutable_data());
    return out;
}

inline double kmeans_score_in_place(const KMeans& self, const py::handle& X,
                                    std::optional<py::array_t<double>> sample_weight) {
    const InputMatrix x = input_matrix(X, "score_in_place");
    const std::vector<double> w = sample_weights(sample_weight, x.view.rows(), "score_in_place");
    return self.score_in_place(x.view, w.empty() ? nullptr : w.data());
}

inline double kmeans_score_weighted(KMeans& self, py::array_t<double> X,
                                    std::optional<py::array_t<double>> sample_weight) {
    const MatrixView x = view_matrix(X, "score_weighted: X must be a 2-dimensional array");
    // The row count passed here is what the weights are read against, so it must come from the
    // same view as the data pointer below.
    const std::vector<double> w = sample_weights(sample_weight, x.n, "score_weighted");
    return self.score_weighted(x.data, w.empty() ? nullptr : w.data(), x.n, x.m);
}

inline void bind_kmeans(py::module_& m) {
    py::enum_<KMeansAlgorithm> algorithm(m, "KMeansAlgorithm");
    algorithm.value("STANDARD", KMeansAlgorithm::STANDARD)
        .value("ELKAN", KMeansAlgorithm::ELKAN)
        .value("HAMERLY", KMeansAlgorithm::HAMERLY)
        .export_values();
    reduce_as_protocol_2(algorithm);

    // UnsupervisedEstimatorBase is registered by bind_bases in another translation unit;
    // bind_linear_family has to run before this, or creating the class fails at import.
    py::class_<KMeans, UnsupervisedEstimatorBase, std::shared_ptr<KMeans>> cls(m, "KMeans");
    // Names and init types are matched by position. seed and the arguments after it can be passed
    // by keyword only, so positional calls end at use_kdtree.
    cls.def(py::init<int, int, double, KMeansAlgorithm, bool, int64_t, int, bool, bool,
                     const std::string&, bool>(),
            py::arg("n_clusters"), py::arg("max_iter"), py::arg("tol"),
            py::arg("algorithm") = KMeansAlgorithm::STANDARD, py::arg("use_kdtree") = false,
            py::kw_only(), py::arg("seed") = -1, py::arg("n_local_trials") = 0,
            py::arg("threaded") = false, py::arg("tol_on_squared_shift") = false,
            py::arg("init") = "k-means++", py::arg("gemm_distances") = false)
        .def("fit", &fit_unsupervised_array<KMeans>)
        .def("fit_weighted", &fit_weighted_unsupervised<KMeans>, py::arg("X"),
             py::arg("sample_weight") = py::none())
        .def("fit_from_centroids", &kmeans_fit_from_centroids, py::arg("X"),
             py::arg("centroids"), py::arg("sample_weight") = py::none())
        .def("score_weighted", &kmeans_score_weighted, py::arg("X"),
             py::arg("sample_weight") = py::none())
        .def("fit_in_place", &kmeans_fit_in_place, py::arg("X"),
             py::arg("sample_weight") = py::none())
        .def("fit_from_centroids_in_place", &kmeans_fit_from_centroids_in_place, py::arg("X"),
             py::arg("centroids"), py::arg("sample_weight") = py::none())
        .def("predict_in_place", &kmeans_predict_in_place, py::arg("X"))
        .def("transform_in_place", &kmeans_transform_in_place, py::arg("X"))
        .def("score_in_place", &kmeans_score_in_place, py::arg("X"),
             py::arg("sample_weight") = py::none())
        .def("predict", &predict_array<KMeans>)
        .def("transform", &transform_array<KMeans>)
        .def("fit_predict", &fit_predict_array<KMeans>)
        .def("fit_transform", &fit_transform_array<KMeans>)
        .def("get_centroids", &KMeans::get_centroids)
        .def("check_initialize", &KMeans::check_initialize)
        .def("get_n_iter", &KMeans::get_n_iter)
        .def("get_converged", &KMeans::get_converged)
        .def("get_inertia", &KMeans::get_inertia)
        // Cluster indices as floats, like predict's, in one array (a list
        // of Python floats costs more than the fit on small data).
        .def("get_labels", [](const KMeans& self) {
            const std::vector<int32_t>& labels = self.get_labels();
            // A new array sized to the stored labels, so Python never holds a pointer into the
            // estimator. Widening int32 to double is exact for every value.
            py::array_t<double> out(static_cast<py::ssize_t>(labels.size()));
            std::copy(labels.begin(), labels.end(), out.mutable_data());
            return out;
        });
    pickle_state(cls, &StateAccess::set_kmeans);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
