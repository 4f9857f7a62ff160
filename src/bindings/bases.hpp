#pragma once
// The four abstract bases: no constructor and no methods of their own; they
// give Python the isinstance/issubclass tree of the estimators.

#include <memory>

#include <pybind11/pybind11.h>

#include "core/estimator.hpp"

namespace kestrix::bindings {

inline void bind_bases(pybind11::module_& m) {
    namespace py = pybind11;
    py::class_<EstimatorBase, std::shared_ptr<EstimatorBase>>(m, "EstimatorBase");
    py::class_<RegressionBase, EstimatorBase, std::shared_ptr<RegressionBase>>(m,
                                                                               "RegressionBase");
    py::class_<ClassificationBase, EstimatorBase, std::shared_ptr<ClassificationBase>>(
        m, "ClassificationBase");
    py::class_<UnsupervisedEstimatorBase, EstimatorBase,
               std::shared_ptr<UnsupervisedEstimatorBase>>(m, "UnsupervisedEstimatorBase");
}

}  // namespace kestrix::bindings
