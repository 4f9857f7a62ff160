// The bases and the linear family's classes, in their own translation unit so
// the module's bindings compile in parallel.

#include "bindings/bases.hpp"
#include "bindings/elasticnet_regression.hpp"
#include "bindings/lasso_regression.hpp"
#include "bindings/linear_regression.hpp"
#include "bindings/logistic_regression.hpp"
#include "bindings/registration.hpp"
#include "bindings/ridge_regression.hpp"

namespace kestrix::bindings {

void bind_linear_family(py::module_& m) {
    bind_bases(m);                  //  1-4  EstimatorBase, RegressionBase, ClassificationBase,
                                    //       UnsupervisedEstimatorBase
    bind_linear_regression(m);      //  5-6  LinearDecompositionMode, LinearRegression
    bind_ridge_regression(m);       //  7    RidgeRegression
    bind_lasso_regression(m);       //  8-9  LassoSolverMode, LassoRegression
    bind_elasticnet_regression(m);  // 10-11 ElasticNetSolverMode, ElasticnetRegression
    bind_logistic_regression(m);    // 12-13 LogisticRegressionSolverType, LogisticRegression
}

}  // namespace kestrix::bindings
