#pragma once

#include <cstdint>
#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "decomposition/pca.hpp"

namespace kestrix::bindings {

inline void bind_pca(py::module_& m) {
    py::class_<PCA, UnsupervisedEstimatorBase, std::shared_ptr<PCA>> cls(m, "PCA");
    // predict refits on X and returns the projections on component 0; there
    // is no Python fit_predict.
    cls.def(py::init<int32_t>())
        .def("fit", &fit_unsupervised_array<PCA>)
        .def("transform", &transform_array<PCA>)
        .def("predict", &fit_predict_array<PCA>)
        .def("fit_transform", &fit_transform_array<PCA>)
        .def("get_n_components", &PCA::get_n_components)
        .def("get_mean", &PCA::get_mean)
        .def("get_components", &PCA::get_components)
        .def("check_initialize", &PCA::check_initialize);
    pickle_state(cls, &StateAccess::set_pca);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
