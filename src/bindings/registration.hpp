#pragma once
// The module's registration, split over translation units that compile in
// parallel. Called in this order: the order is part of the interface (a class
// follows its base, an enumeration precedes the first constructor that
// defaults to one of its members, and exported members are assigned in this
// order, so a later enumeration's FISTA/ADMM replace an earlier one's at
// module level).

#include <pybind11/pybind11.h>

namespace kestrix::bindings {

void bind_linear_family(pybind11::module_& m);        // classes 1-13
void bind_tree_family(pybind11::module_& m);          // classes 14-17
void bind_kernel_and_clustering(pybind11::module_& m);  // classes 18-21

}  // namespace kestrix::bindings
