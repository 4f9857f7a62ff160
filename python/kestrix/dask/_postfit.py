"""SVC and DecisionTreeClassifier: fitted in one process on dask input small
enough to gather, with predictions computed on the cluster."""
import inspect
import numbers

import dask
import numpy as np
from sklearn.utils._param_validation import Interval

from .. import svm, tree
from .._base import check_is_fitted
from ._classification import accuracy, lazy_rows
from ._execution import is_dask, local, row_chunks, target_chunks

__all__ = ["SVC", "DecisionTreeClassifier", "MAX_GATHER_BYTES"]

# Default bound on what a fit may gather into the client: X, y and the sample
# weights together.
MAX_GATHER_BYTES = 256 * 2**20


def _with_gather_limit(single):
    """single's __init__ taking max_gather_bytes too (scikit-learn reads the
    parameters from the signature)."""
    signature = inspect.signature(single.__init__)

    def __init__(self, *, max_gather_bytes=MAX_GATHER_BYTES, **params):
        single.__init__(self, **params)
        self.max_gather_bytes = max_gather_bytes
    limit = inspect.Parameter("max_gather_bytes", inspect.Parameter.KEYWORD_ONLY,
                              default=MAX_GATHER_BYTES)
    __init__.__signature__ = signature.replace(
        parameters=[*signature.parameters.values(), limit])
    return __init__


def _gather_constraints(single):
    return {**single._parameter_constraints,
            "max_gather_bytes": [Interval(numbers.Integral, 0, None, closed="left")]}


class _FitOnOneMachine:
    """fit gathers dask input (refusing more than max_gather_bytes) and fits
    the kestrix estimator in this process; predictions on dask input are lazy
    dask arrays computed where the chunks live, score a float computed
    there."""

    _single = None  # the kestrix estimator class

    def fit(self, X, y, sample_weight=None):
        """Fit on X of shape (n_samples, n_features) and labels y in this
        process; dask input is gathered first, unless it is larger than
        max_gather_bytes. Returns self."""
        if not is_dask(X):
            return self._single.fit(self, X, local(y), local(sample_weight))
        self._validate_params()
        X = row_chunks(self, X, reset=True)
        arrays = [X, target_chunks(X, y, dtype=None)]
        if sample_weight is not None:
            arrays.append(target_chunks(X, sample_weight))
        size = sum(a.nbytes for a in arrays)
        if size > self.max_gather_bytes:
            raise ValueError(
                f"{type(self).__name__} fits in one process, which would gather {size} bytes "
                f"of X and y here, more than max_gather_bytes={self.max_gather_bytes}; fit on "
                "a sample of the rows, or raise max_gather_bytes")
        return self._single.fit(self, *dask.compute(*arrays))

    def _lazy(self, name, X):
        method = getattr(self._single, name)
        if not is_dask(X):
            return method(self, X)
        check_is_fitted(self)
        # The output's width and type, from one row (whose values may give
        # log(0), say, without that concerning the caller's data).
        with np.errstate(all="ignore"):
            probe = method(self, np.zeros((1, self.n_features_in_)))
        n_outputs = None if probe.ndim == 1 else probe.shape[1]
        return lazy_rows(self, method, X, n_outputs, dtype=probe.dtype)

    def predict(self, X):
        """Predicted labels (lazy for dask input), shape (n_samples,)."""
        return self._lazy("predict", X)

    def predict_proba(self, X):
        """Class probabilities (lazy for dask input), shape (n_samples, n_classes)."""
        return self._lazy("predict_proba", X)

    def predict_log_proba(self, X):
        """Logarithms of the class probabilities (lazy for dask input)."""
        return self._lazy("predict_log_proba", X)

    def score(self, X, y, sample_weight=None):
        """Mean accuracy (weighted by sample_weight), computed on the cluster
        for dask X; a float."""
        if not is_dask(X):
            return self._single.score(self, X, local(y), local(sample_weight))
        return accuracy(self, X, y, sample_weight)


class SVC(_FitOnOneMachine, svm.SVC):
    """kestrix.SVC fitted in one process, predicting on the cluster.

    On dask input ``fit`` gathers X and y into this process and fits
    kestrix.SVC there, but only when they take at most ``max_gather_bytes``
    (default 256 MiB); larger input raises a ValueError naming both sizes
    instead of being gathered. ``predict``, ``decision_function``,
    ``predict_proba`` and ``predict_log_proba`` on dask input return lazy dask
    arrays chunked like X's rows, computed where the chunks live; ``score`` is
    computed there too. NumPy input is kestrix.SVC's.

    Parameters are kestrix.SVC's, and max_gather_bytes (keyword, int >= 0).
    Attributes are kestrix.SVC's.
    """

    _single = svm.SVC
    _parameter_constraints = _gather_constraints(svm.SVC)
    __init__ = _with_gather_limit(svm.SVC)

    def decision_function(self, X):
        """Decision values (lazy for dask input)."""
        return self._lazy("decision_function", X)


class DecisionTreeClassifier(_FitOnOneMachine, tree.DecisionTreeClassifier):
    """kestrix.DecisionTreeClassifier fitted in one process, predicting on
    the cluster.

    On dask input ``fit`` gathers X and y into this process and grows the
    kestrix tree there, but only when they take at most ``max_gather_bytes``
    (default 256 MiB); larger input raises a ValueError naming both sizes
    instead of being gathered. ``predict``, ``predict_proba`` and
    ``predict_log_proba`` on dask input return lazy dask arrays chunked like
    X's rows; ``score`` is computed on the cluster. NumPy input is
    kestrix.DecisionTreeClassifier's.

    Parameters are kestrix.DecisionTreeClassifier's, and max_gather_bytes
    (keyword, int >= 0). Attributes are kestrix.DecisionTreeClassifier's.
    """

    _single = tree.DecisionTreeClassifier
    _parameter_constraints = _gather_constraints(tree.DecisionTreeClassifier)
    __init__ = _with_gather_limit(tree.DecisionTreeClassifier)
