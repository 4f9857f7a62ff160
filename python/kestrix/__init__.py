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
_UNSEEDED_KMEANS = ("k-means++ seeding draws from the system's random source and takes no "
                    "seed, so two fits of the same data differ")
EXPECTED_FAILED_CHECKS = {
    "SVC": {
        "check_classifiers_train": "predict follows the sign of the decision score while "
                                   "predict_proba is the logistic calibration of that score, "
                                   "whose 0.5 point need not lie at score 0",
    },
    "RandomForestClassifier": {
        "check_sample_weight_equivalence_on_dense_data":
            "a bootstrap of n weighted rows cannot draw what a bootstrap of the repeated rows "
            "draws, so weights are not equivalent to repeating samples (scikit-learn expects "
            "the same failure of its own forest)",
    },
    "KMeans": {
        "check_clustering": _UNSEEDED_KMEANS,
        "check_fit_idempotent": _UNSEEDED_KMEANS,
        "check_pipeline_consistency": _UNSEEDED_KMEANS,
        "check_transformer_general": _UNSEEDED_KMEANS,
        "check_transformer_data_not_an_array": _UNSEEDED_KMEANS,
    },
}
