"""scikit-learn-compatible estimators over the native module c_kestrix_core.

Each estimator is a scikit-learn ``BaseEstimator`` with the usual mixin: it
validates its input with scikit-learn's utilities, passes X to the native
estimator in Fortran order, and returns results in scikit-learn's layouts.
"""
from .cluster import KMeans
from .decomposition import PCA
from .linear_model import ElasticNet, Lasso, LinearRegression, LogisticRegression, Ridge
from .svm import SVC
from .tree import DecisionTreeClassifier, RandomForestClassifier

__all__ = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression", "SVC",
           "DecisionTreeClassifier", "RandomForestClassifier", "KMeans", "PCA",
           "EXPECTED_FAILED_CHECKS"]

# scikit-learn estimator checks that the native algorithms cannot meet, by
# estimator class name: {check name: reason}. The test suite hands each entry
# to parametrize_with_checks(expected_failed_checks=...).
_UNSEEDED_FEATURE_DRAW = ("every node draws its candidate features from the system's random "
                          "source, which random_state does not seed, so two fits differ")
_UNSEEDED_KMEANS = ("k-means++ seeding draws from the system's random source and takes no "
                    "seed, so two fits of the same data differ")
EXPECTED_FAILED_CHECKS = {
    "SVC": {
        "check_sample_weight_equivalence_on_dense_data":
            "the dual is solved to a KKT violation of tol, so a weight of k and k repeated "
            "samples (in another row order) meet it at slightly different points; "
            "scikit-learn's SVC declares the same failure",
    },
    "RandomForestClassifier": {
        "check_classifiers_train": "predict is the native majority vote of the trees and "
                                   "predict_proba the mean of their class shares; on a close "
                                   "vote the two can disagree",
        "check_fit_idempotent": _UNSEEDED_FEATURE_DRAW,
        "check_supervised_y_2d": _UNSEEDED_FEATURE_DRAW,
        "check_classifier_data_not_an_array": _UNSEEDED_FEATURE_DRAW,
    },
    "KMeans": {
        "check_clustering": _UNSEEDED_KMEANS,
        "check_fit_idempotent": _UNSEEDED_KMEANS,
        "check_pipeline_consistency": _UNSEEDED_KMEANS,
        "check_transformer_general": _UNSEEDED_KMEANS,
        "check_transformer_data_not_an_array": _UNSEEDED_KMEANS,
    },
}
