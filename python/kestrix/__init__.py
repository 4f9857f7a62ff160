"""scikit-learn-compatible estimators over the native module c_kestrix_core.

Each estimator is a scikit-learn ``BaseEstimator`` with the usual mixin: it
validates its input with scikit-learn's utilities, hands X to the native
estimator as it lies (C- or Fortran-ordered float64 or float32, read without a
copy), and returns results in scikit-learn's layouts and dtypes.
"""
from importlib.metadata import PackageNotFoundError, version

from ._threads import threadpool_limits
from .cluster import KMeans
from .decomposition import PCA
from .linear_model import ElasticNet, Lasso, LinearRegression, LogisticRegression, Ridge
from .svm import SVC
from .tree import DecisionTreeClassifier, RandomForestClassifier

__all__ = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression", "SVC",
           "DecisionTreeClassifier", "RandomForestClassifier", "KMeans", "PCA",
           "threadpool_limits", "EXPECTED_FAILED_CHECKS", "__version__"]

try:
    __version__ = version("kestrix")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

# scikit-learn estimator checks that the native algorithms cannot meet, by
# estimator class name: {check name: reason}. The test suite hands each entry
# to parametrize_with_checks(expected_failed_checks=...).
EXPECTED_FAILED_CHECKS = {
    "SVC": {
        "check_sample_weight_equivalence_on_dense_data":
            "the dual is solved to a KKT violation of tol, so a weight of k and k repeated "
            "samples (in another row order) meet it at slightly different points; "
            "scikit-learn's SVC declares the same failure",
    },
    "KMeans": {
        # scikit-learn's own KMeans declares the same expected failure.
        "check_sample_weight_equivalence_on_dense_data":
            "k-means++ draws its seeds by walking the samples in their order, so weights and "
            "repeated samples (in another order) start from different seeds and may end in "
            "different local optima",
    },
    "RandomForestClassifier": {
        "check_sample_weight_equivalence_on_dense_data":
            "a bootstrap of n weighted rows cannot draw what a bootstrap of the repeated rows "
            "draws, so weights are not equivalent to repeating samples (scikit-learn expects "
            "the same failure of its own forest)",
    },
}
