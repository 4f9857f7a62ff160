/*
 * Exposes the random forest classifier to Python: construction, fitting, prediction, out-of-bag
 * shares, access to single trees, merging and pickling. The lambdas unpack an array into a view,
 * call the forest, and shape its flat result into one row per sample and one column per class. The
 * column count comes from the forest's class_count() at the time of the call, so these methods
 * describe the latest fit. Trees and merged forests are handed out as copies, independent of the
 * forests they come from.
 */
#pragma once

#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/decision_tree_classification.hpp"
#include "bindings/input_view.hpp"
#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "tree/random_forest_classification.hpp"

namespace kestrix::bindings {

// Uses Criterion and SplitAlgorithm, registered with DecisionTreeClassification.
inline void bind_random_forest_classification(py::module_& m) {
    using RF = RandomForestClassification;
    // The std::shared_ptr holder is what lets merge receive forests as shared pointers, and it has
    // to match the holder of ClassificationBase, which must already be registered.
    py::class_<RF, ClassificationBase, std::shared_ptr<RF>> cls(m, "RandomForestClassification");
    // Types and names are paired by position: twelve ordinary parameters, of which the first ten
    // are required, then seven that must be named. Many neighbours share a type, so exchanging two
    // names, such as max_depth and min_samples_leaf, would compile and silently swap the settings.
    cls.def(py::init<int, int, int, int, double, int, int, Criterion, SplitAlgorithm, int, int,
                     int, bool, bool, double, bool, bool, bool, bool>(),
            py::arg("n_trees"), py::arg("max_depth"), py::arg("min_samples_leaf"),
            py::arg("min_samples_split"), py::arg("min_impurity_decrease"),
            py::arg("max_leaf_nodes_"), py::arg("max_bins"), py::arg("tree_mode"),
            py::arg("tree_split_mode"), py::arg("max_features"), py::arg("n_jobs") = 1,
            py::arg("random_seed") = -1, py::kw_only(), py::arg("seed_features") = false,
            py::arg("stop_when_pure") = false, py::arg("min_weight_leaf") = 0.0,
            py::arg("midpoint_thresholds") = false, py::arg("skip_constant_features") = false,
            py::arg("whole_bin_splits") = false, py::arg("shuffle_features") = false)
        .def("fit", &fit_array<RF>)
        .def("fit_weighted", &fit_weighted_array<RF>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        // The same shares as predict_proba, from an array, as an (n, K) array.
        .def(
            "predict_proba_matrix",
            [](const RF& self, const py::array_t<double>& X) {
                const MatrixView x =
                    view_matrix(X, "predict_proba_matrix: X must be a 2-dimensional array");
                // The forest returns one flat vector; with 4 rows and 3 classes its 12 values
                // become a 4 x 3 array.
                return to_array(self.predict_proba_rows(x.data, x.n, x.m), x.n,
                                self.class_count());
            },
            py::arg("X"))
        .def("fit_in_place", &fit_in_place_array<RF>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        .def("predict_in_place", &predict_in_place_array<RF>, py::arg("X"))
        .def(
            "predict_proba_in_place",
            [](const RF& self, const py::object& X) {
                // The shared helper does not know the number of classes, so the width of its
                // result is passed in.
                return predict_proba_in_place_array(self, X, self.class_count());
            },
            py::arg("X"))
        .def(
            "out_of_bag_in_place",
            [](const RF& self, const py::object& X) {
                const InputMatrix x = input_matrix(X, "out_of_bag_in_place");
                // Sums and counts stay separate because a sample drawn into every tree's bootstrap
                // has a count of 0 and no share to average. Elsewhere the caller divides: sums
                // (1.5, 0.5) with count 2 give (0.75, 0.25).
                const auto [sums, counts] = self.out_of_bag_in_place(x.view);
                return py::make_tuple(to_array(sums, x.view.rows(), self.class_count()),
                                      to_array(counts, x.view.rows()));
            },
            py::arg("X"))
        // (sums, counts): per training sample, the (n, K) sums of the shares
        // of the trees that left it out of their bootstrap, and their number.
        .def(
            "out_of_bag",
            [](const RF& self, const py::array_t<double>& X) {
                // X has to hold the training rows in their order at the fit, since which trees
                // left a sample out is known by its row position.
                const MatrixView x = view_matrix(X, "out_of_bag: X must be a 2-dimensional array");
                const auto [sums, counts] = self.out_of_bag(x.data, x.n, x.m);
                return py::make_tuple(to_array(sums, x.n, self.class_count()),
                                      to_array(counts, x.n));
            },
            py::arg("X"))
        // A copy of tree t, or IndexError.
        .def(
            "get_tree",
            [](const RF& self, int t) {
                // Negative indices do not count from the end as in a Python list: with 10 trees, 0
                // to 9 are valid, while 10 and -1 raise IndexError. The sign is tested before the
                // cast, which would turn -1 into a huge number.
                if (t < 0 || static_cast<size_t>(t) >= self.get_trees().size())
                    throw py::index_error("get_tree: tree index " + std::to_string(t) +
                                          " out of range for " +
                                          std::to_string(self.get_trees().size()) + " trees");
                // The new object has its own lifetime, so it stays usable after the forest is
                // gone, and refitting it from Python leaves the forest as it was.
                return std::make_shared<DecisionTreeClassification>(
                    *self.get_trees()[static_cast<size_t>(t)]);
            },
            py::arg("t"))
        .def_static(
            "merge",
            [](const std::vector<std::shared_ptr<RF>>& forests, size_t n_classes) {
                // Borrowed pointers: the shared pointers in forests keep the objects alive until
                // RF::merge returns.
                std::vector<const RF*> parts;
                for (const auto& forest : forests) {
                    // pybind11 converts None in the list to a null shared_ptr, which has to be
                    // caught before its pointer is passed on.
                    if (!forest) throw py::type_error("merge: forests must not hold None");
                    parts.push_back(forest.get());
                }
                // n_classes is given by the caller because a forest grown on some of the rows may
                // not have met every class: forests that saw 2 and 3 classes can be merged with
                // n_classes = 3.
                return RF::merge(parts, n_classes);
            },
            py::arg("forests"), py::arg("n_classes"),
            "One forest holding copies of the trees of every forest, in order, for forests "
            "grown on different rows with the same class indices (at most n_classes "
            "classes each) and the same features. Settings and generator are the first "
            "forest's; out_of_bag does not apply to the result.")
        .def("predict", &predict_array<RF>)
        // A flat column-major list with n and m instead of an array; the
        // forest checks that the list holds n * m values.
        .def("predict_proba", &RF::predict_proba)
        .def("feature_importances", &RF::feature_importances)
        .def("get_n_trees", &RF::get_n_trees)
        .def("get_max_depth", &RF::get_max_depth)
        .def("get_min_samples_leaf", &RF::get_min_samples_leaf)
        .def("get_min_samples_split", &RF::get_min_samples_split)
        .def("get_min_impurity_decrease", &RF::get_min_impurity_decrease)
        .def("get_max_bins", &RF::get_max_bins)
        .def("get_max_features", &RF::get_max_features)
        .def("get_tree_mode", &RF::get_tree_mode)
        .def("get_tree_split_mode", &RF::get_tree_split_mode)
        .def("get_n_jobs", &RF::get_n_jobs)
        .def("check_initialize", &RF::check_initialize)
        .def("get_seed_features", &RF::get_seed_features)
        .def("get_stop_when_pure", &RF::get_stop_when_pure)
        .def("get_min_weight_leaf", &RF::get_min_weight_leaf)
        .def("get_midpoint_thresholds", &RF::get_midpoint_thresholds)
        .def("get_skip_constant_features", &RF::get_skip_constant_features)
        .def("get_whole_bin_splits", &RF::get_whole_bin_splits)
        .def("get_shuffle_features", &RF::get_shuffle_features);
    pickle_state(cls, &StateAccess::set_forest);
    // Called for every bound class; without it, pickling with protocol 0 or 1 would end in the
    // abort that pickling.hpp describes.
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
