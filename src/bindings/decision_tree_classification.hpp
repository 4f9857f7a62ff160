#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "tree/decision_tree_classification.hpp"

namespace kestrix::bindings {

// Also registers Criterion and SplitAlgorithm, which the forest reuses.
inline void bind_decision_tree_classification(py::module_& m) {
    py::enum_<Criterion> criterion(m, "Criterion");
    criterion.value("Entropy", Criterion::Entropy)
        .value("Gini", Criterion::Gini)
        .value("Logloss", Criterion::Logloss)
        .export_values();
    reduce_as_protocol_2(criterion);

    py::enum_<SplitAlgorithm> split(m, "SplitAlgorithm");
    split.value("Standard", SplitAlgorithm::Standard)
        .value("Histogram", SplitAlgorithm::Histogram)
        .export_values();
    reduce_as_protocol_2(split);

    // predict_proba stays native: Python reaches a tree's shares through a forest.
    py::class_<DecisionTreeClassification, ClassificationBase,
               std::shared_ptr<DecisionTreeClassification>>
        cls(m, "DecisionTreeClassification");
    cls.def(py::init<int, int, int, Criterion, SplitAlgorithm, int, int, double, int>(),
            py::arg("max_depth"), py::arg("min_samples_split"), py::arg("max_bins"),
            py::arg("criterion") = Criterion::Gini,
            py::arg("split_algorithm") = SplitAlgorithm::Standard,
            py::arg("min_samples_leaf") = 1, py::arg("max_leaf_nodes") = 10,
            py::arg("min_impurity_decrease") = 0.0, py::arg("max_features") = 5)
        .def("fit", &fit_array<DecisionTreeClassification>)
        .def("predict", &predict_array<DecisionTreeClassification>)
        .def("feature_importances", &DecisionTreeClassification::feature_importances);
    pickle_state(cls, &StateAccess::set_tree);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
