// Entry point of c_kestrix_core. pybind11's module macro performs the
// interpreter-version check and turns failures during registration into
// ImportError.

#include <pybind11/pybind11.h>

#include "bindings/bases.hpp"
#include "bindings/decision_tree_classification.hpp"
#include "bindings/elasticnet_regression.hpp"
#include "bindings/kmeans.hpp"
#include "bindings/lasso_regression.hpp"
#include "bindings/linear_regression.hpp"
#include "bindings/logistic_regression.hpp"
#include "bindings/pca.hpp"
#include "bindings/random_forest_classification.hpp"
#include "bindings/ridge_regression.hpp"
#include "bindings/svm_classification.hpp"
#include "core/threads.hpp"

PYBIND11_MODULE(c_kestrix_core, m) {
    using namespace kestrix::bindings;
    m.doc() = "Kestrix core module with multiple ML algorithms";

    // Registration order is part of the interface: a class follows its base,
    // an enumeration precedes the first constructor that defaults to one of
    // its members, and exported members are assigned in this order (so a later
    // enumeration's FISTA/ADMM replace an earlier one's at module level).
    bind_bases(m);               //  1-4  EstimatorBase, RegressionBase, ClassificationBase,
                                 //       UnsupervisedEstimatorBase
    bind_linear_regression(m);   //  5-6  LinearDecompositionMode, LinearRegression
    bind_ridge_regression(m);    //  7    RidgeRegression
    bind_lasso_regression(m);    //  8-9  LassoSolverMode, LassoRegression
    bind_elasticnet_regression(m);  // 10-11 ElasticNetSolverMode, ElasticnetRegression
    bind_logistic_regression(m); // 12-13 LogisticRegressionSolverType, LogisticRegression
    bind_decision_tree_classification(m);  // 14-16 Criterion, SplitAlgorithm,
                                           //       DecisionTreeClassification
    bind_random_forest_classification(m);  // 17    RandomForestClassification
    bind_svm_classification(m);  // 18    SVMClassification
    bind_pca(m);                 // 19    PCA
    bind_kmeans(m);              // 20-21 KMeansAlgorithm, KMeans

    m.def("set_num_threads", &kestrix::set_num_threads, py::arg("n"), py::kw_only(),
          py::arg("blas") = true,
          "Bounds the threads of oneTBB's parallel loops and of OpenBLAS to n (n >= 1) for "
          "the whole process; n <= 0 lifts the bound (every core). blas=False leaves "
          "OpenBLAS as it is.");
    m.def("get_num_threads", &kestrix::get_num_threads,
          "The current bound on oneTBB's threads (the core count when there is none).");
}
