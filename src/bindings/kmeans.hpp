#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "cluster/kmeans.hpp"

namespace kestrix::bindings {

inline void bind_kmeans(py::module_& m) {
    py::enum_<KMeansAlgorithm> algorithm(m, "KMeansAlgorithm");
    algorithm.value("STANDARD", KMeansAlgorithm::STANDARD)
        .value("ELKAN", KMeansAlgorithm::ELKAN)
        .value("HAMERLY", KMeansAlgorithm::HAMERLY)
        .export_values();
    reduce_as_protocol_2(algorithm);

    py::class_<KMeans, UnsupervisedEstimatorBase, std::shared_ptr<KMeans>> cls(m, "KMeans");
    cls.def(py::init<int, int, double, KMeansAlgorithm, bool>(), py::arg("n_clusters"),
            py::arg("max_iter"), py::arg("tol"), py::arg("algorithm") = KMeansAlgorithm::STANDARD,
            py::arg("use_kdtree") = false)
        .def("fit", &fit_unsupervised_array<KMeans>)
        .def("predict", &predict_array<KMeans>)
        .def("transform", &transform_array<KMeans>)
        .def("fit_predict", &fit_predict_array<KMeans>)
        .def("fit_transform", &fit_transform_array<KMeans>)
        .def("get_centroids", &KMeans::get_centroids)
        .def("check_initialize", &KMeans::check_initialize);
    pickle_state(cls, &StateAccess::set_kmeans);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
