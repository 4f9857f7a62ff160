// The trees and the forest, in their own translation unit (see linear_family.cpp).

#include "bindings/decision_tree_classification.hpp"
#include "bindings/random_forest_classification.hpp"
#include "bindings/registration.hpp"

namespace kestrix::bindings {

void bind_tree_family(py::module_& m) {
    bind_decision_tree_classification(m);  // 14-16 Criterion, SplitAlgorithm,
                                           //       DecisionTreeClassification
    bind_random_forest_classification(m);  // 17    RandomForestClassification
}

}  // namespace kestrix::bindings
