/*
 * Exposes the classification tree to Python and turns its C++ results into NumPy arrays. X arrives
 * by two routes: the ordinary methods take it as a float64 array, while the *_in_place ones hand
 * the untouched Python object to input_matrix, which can read float32 and Fortran-ordered data
 * without a copy. Binding follows a fixed order: the two enums first, because the constructor's
 * defaults are enum values, and then the class, whose base ClassificationBase must already be
 * registered by bind_bases.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/input_view.hpp"
#include "bindings/pickling.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "tree/decision_tree_classification.hpp"

namespace kestrix::bindings {

// The fitted nodes as arrays, one entry per node in pre-order: feature,
// threshold, left, right (0 for leaves), is_leaf, n_samples, weight (total
// sample weight), impurity, and value (n_nodes x K class shares).
inline py::dict tree_node_arrays(const DecisionTreeClassification& t) {
    // A reference, so the node list itself is not copied. The arrays filled below are new ones,
    // and changing them from Python leaves the tree as it was.
    const std::vector<TreeNode>& nodes = t.get_nodes();
    const size_t count = nodes.size();
    py::array_t<int64_t> feature(count), left(count), right(count), samples(count);
    py::array_t<bool> leaf(count);
    py::array_t<double> threshold(count), impurity(count), weight(count);
    for (size_t i = 0; i < count; ++i) {
        const TreeNode& node = nodes[i];
        // Entry i of each array describes node i, so the arrays can be read side by side. In
        // pre-order the root is node 0 and can be no node's child, which is why 0 is free to mark
        // a missing child: a root with two leaves gives left = [1, 0, 0] and right = [2, 0, 0].
        feature.mutable_at(i) = node.feature;
        left.mutable_at(i) = node.left;
        right.mutable_at(i) = node.right;
        samples.mutable_at(i) = static_cast<int64_t>(node.n_samples);
        leaf.mutable_at(i) = node.is_leaf;
        threshold.mutable_at(i) = node.threshold;
        impurity.mutable_at(i) = node.impurity;
        weight.mutable_at(i) = node.weight;
    }
    py::dict out;
    out["feature"] = feature;
    out["threshold"] = threshold;
    out["left"] = left;
    out["right"] = right;
    out["is_leaf"] = leaf;
    out["n_samples"] = samples;
    out["weight"] = weight;
    out["impurity"] = impurity;
    // node_values is one flat vector that gets its two dimensions here: 3 nodes and 2 classes make
    // 6 values and a 3 x 2 array, whose row i belongs to node i like entry i of the others.
    out["value"] = to_array(t.node_values(), count, static_cast<size_t>(t.get_n_classes()));
    return out;
}

// Class indices (as doubles, like predict's) and (n, K) class shares of the
// *_in_place predictions.
template <class T>
py::array_t<double> predict_in_place_array(const T& self, const py::object& X) {
    // X comes in as a plain object because a py::array_t<double> parameter would make pybind11
    // convert float32 input to float64 before input_matrix saw it. x has to stay a named local
    // until the prediction is done: its view points into memory that its owner keeps alive.
    const InputMatrix x = input_matrix(X, "predict_in_place");
    return to_array(self.predict_in_place(x.view), x.view.rows());
}

// The class count comes from the caller and is used just to shape the result: 5 rows and 3 classes
// turn 15 values into a 5 x 3 array.
template <class T>
py::array_t<double> predict_proba_in_place_array(const T& self, const py::object& X,
                                                 size_t n_classes) {
    const InputMatrix x = input_matrix(X, "predict_proba_in_place");
    return to_array(self.predict_proba_in_place(x.view), x.view.rows(), n_classes);
}

// Also registers Criterion and SplitAlgorithm, which the forest reuses.
inline void bind_decision_tree_classification(py::module_& m) {
    // pybind11 converts default arguments to Python objects when def runs, so this enum and the
    // next have to be registered before the constructor that uses Gini and Standard as defaults.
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

    // predict_proba keeps its place in the forest; a tree's shares come as an
    // array from predict_proba_matrix.
    using Tree = DecisionTreeClassification;
    // The holder is std::shared_ptr as in bases.hpp; pybind11 refuses a class whose holder kind
    // differs from that of its base.
    py::class_<Tree, ClassificationBase, std::shared_ptr<Tree>> cls(m,
                                                                   "DecisionTreeClassification");
    // The py::arg names pair with the init types by position alone. Several neighbours share a
    // type, such as the four bools at the end, so swapping two names still compiles but sends
    // values to the wrong parameter. Arguments from seed onwards must be named in Python.
    cls.def(py::init<int, int, int, Criterion, SplitAlgorithm, int, int, double, int, int64_t,
                     bool, double, bool, bool, bool, bool>(),
            py::arg("max_depth"), py::arg("min_samples_split"), py::arg("max_bins"),
            py::arg("criterion") = Criterion::Gini,
            py::arg("split_algorithm") = SplitAlgorithm::Standard,
            py::arg("min_samples_leaf") = 1, py::arg("max_leaf_nodes") = 10,
            py::arg("min_impurity_decrease") = 0.0, py::arg("max_features") = 5, py::kw_only(),
            py::arg("seed") = -1, py::arg("stop_when_pure") = false,
            py::arg("min_weight_leaf") = 0.0, py::arg("midpoint_thresholds") = false,
            py::arg("skip_constant_features") = false, py::arg("whole_bin_splits") = false,
            py::arg("shuffle_features") = false)
        .def("fit", &fit_array<Tree>)
        .def("fit_weighted", &fit_weighted_array<Tree>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        .def("predict", &predict_array<Tree>)
        .def("predict_proba_matrix", &predict_proba_array<Tree>, py::arg("X"))
        .def(
            "apply",
            [](const Tree& self, const py::array_t<double>& X) {
                const MatrixView x = view_matrix(X, "apply: X must be a 2-dimensional array");
                // One leaf per sample: a sample that ends in node 4 comes back as 4.0, which has
                // to be cast to an integer before it can index the arrays of node_arrays.
                const std::vector<int> leaves = self.apply(x.data, x.n, x.m);
                // Node indices as doubles, like predict's class indices.
                return to_array(std::vector<double>(leaves.begin(), leaves.end()), leaves.size());
            },
            py::arg("X"))
        .def("fit_in_place", &fit_in_place_array<Tree>, py::arg("X"), py::arg("y"),
             py::arg("sample_weight") = py::none())
        .def("predict_in_place", &predict_in_place_array<Tree>, py::arg("X"))
        .def(
            "predict_proba_in_place",
            [](const Tree& self, const py::object& X) {
                // The class count is read at call time, so it follows the latest fit and not the
                // state at binding.
                return predict_proba_in_place_array(self, X,
                                                    static_cast<size_t>(self.get_n_classes()));
            },
            py::arg("X"))
        .def(
            "apply_in_place",
            [](const Tree& self, const py::object& X) {
                const InputMatrix x = input_matrix(X, "apply_in_place");
                const std::vector<int> leaves = self.apply_in_place(x.view);
                // Node indices as doubles, like apply's.
                return to_array(std::vector<double>(leaves.begin(), leaves.end()), leaves.size());
            },
            py::arg("X"))
        .def("node_arrays", &tree_node_arrays)
        .def("get_seed", &Tree::get_seed)
        .def("get_stop_when_pure", &Tree::get_stop_when_pure)
        .def("get_min_weight_leaf", &Tree::get_min_weight_leaf)
        .def("get_midpoint_thresholds", &Tree::get_midpoint_thresholds)
        .def("get_skip_constant_features", &Tree::get_skip_constant_features)
        .def("get_whole_bin_splits", &Tree::get_whole_bin_splits)
        .def("get_shuffle_features", &Tree::get_shuffle_features)
        .def("feature_importances", &Tree::feature_importances);
    pickle_state(cls, &StateAccess::set_tree);
    reduce_as_protocol_2(cls);
}

}  // namespace kestrix::bindings
