"""LinearRegression and Ridge fitted from statistics reduced over the chunks."""
import dask
import numpy as np
from sklearn.base import _fit_context

import c_kestrix_core as kc

from .. import linear_model
from .._errors import native_errors
from ._execution import (SupervisedFit, is_dask, local, map_rows, reduce_chunks, row_chunks,
                         target_chunks, use_native_threads)

__all__ = ["LinearRegression", "Ridge", "Lasso", "ElasticNet"]


# Module functions rather than the native ones themselves, which do not pickle
# into a task graph.
def chunk_moments(X, y=None):
    return kc.chunk_moments(X, y)


def merge_moments(a, b):
    return kc.merge_moments(a, b)


def _chunk_r_factor(X, y):
    return kc.chunk_r_factor(X, y)


def _merge_r_factors(a, b):
    return kc.merge_r_factors(a, b)


def _moments(X, y):
    """(n, means, centred cross-products) of the columns [X y]."""
    return reduce_chunks(chunk_moments, merge_moments, X, y)


def _r_factor(X, y):
    """The R factor of the columns [1 X y]."""
    return reduce_chunks(_chunk_r_factor, _merge_r_factors, X, y)


def _predict_chunk(estimator):
    def predict(chunk):
        return super(_DistributedRegressor, estimator).predict(chunk)
    return predict


class _DistributedRegressor(SupervisedFit):
    """Dask input: a fit from statistics reduced where the chunks live, lazy
    predictions and a distributed R^2. NumPy input: the kestrix estimator.
    These fits make one pass (two for a singular "lu" system), so X is not
    persisted: one task per chunk reduces it where it is made or lives, and
    a lazily generated X streams through the workers without being held."""

    @_fit_context(prefer_skip_nested_validation=True)
    def _fit_dask(self, X, y):
        use_native_threads()
        X = row_chunks(self, X, reset=True)
        y = target_chunks(X, y)
        with native_errors(self):
            native = self._fit_reduced(X, y)
        self.native_ = native
        self.coef_ = np.asarray(native.get_weights(), dtype=np.float64)
        self.intercept_ = np.float64(native.get_bias())
        return self

    def predict(self, X):
        """Predicted targets: a lazy dask array chunked like X's rows for dask
        input, else an ndarray."""
        if not is_dask(X):
            return super().predict(X)
        linear_model.check_is_fitted(self)
        X = row_chunks(self, X, reset=False)
        return map_rows(_predict_chunk(self), X)

    def score(self, X, y, sample_weight=None):
        """R^2 of the predictions (weighted by sample_weight), computed on the
        cluster for dask X."""
        if not is_dask(X):
            return super().score(X, local(y), local(sample_weight))
        X = row_chunks(self, X, reset=False)
        y = target_chunks(X, y)
        w = 1.0 if sample_weight is None else target_chunks(X, sample_weight)
        # The weighted mean first, then both sums of squares in one pass.
        weight_sum = y.shape[0] if sample_weight is None else w.sum()
        mean = (w * y).sum() / weight_sum
        residual = (w * (y - self.predict(X)) ** 2).sum()
        total = (w * (y - mean) ** 2).sum()
        residual, total = dask.compute(residual, total)
        if total == 0.0:
            # scikit-learn's r2_score for a constant target.
            return 1.0 if residual == 0.0 else 0.0
        return float(1.0 - residual / total)


class LinearRegression(_DistributedRegressor, linear_model.LinearRegression):
    """kestrix.LinearRegression whose fit on dask input runs on the cluster.

    mode "lu" solves the centred normal equations from the column moments of
    [X y], merged over the chunks (one pass); when they are singular it makes
    a second pass for the "svd" answer, as the single-machine fit does. Modes
    "qr" and "svd" solve from the R factor of [1 X y], each chunk factored
    where it lives and the factors merged (one pass).

    Parameters and attributes are those of kestrix.LinearRegression.
    """

    def _fit_reduced(self, X, y):
        mode = self.mode
        if mode == "lu":
            native = self._native(kc.LinearDecompositionMode.LU)
            try:
                native.fit_moments(*_moments(X, y))
                self.solver_ = "cholesky"
                return native
            except RuntimeError:
                mode = "svd"
        native = self._native(linear_model._LINEAR_MODES[mode])
        native.fit_r_factor(_r_factor(X, y), float(X.shape[0]))
        self.solver_ = mode
        return native


class Ridge(_DistributedRegressor, linear_model.Ridge):
    """kestrix.Ridge whose fit on dask input runs on the cluster: the centred,
    penalised normal equations from the column moments of [X y] merged over
    the chunks (one pass).

    Parameters and attributes are those of kestrix.Ridge.
    """

    def _fit_reduced(self, X, y):
        native = kc.RidgeRegression(float(self.alpha), bool(self.penalize_bias),
                                    fit_intercept=bool(self.fit_intercept))
        native.fit_moments(*_moments(X, y))
        self.n_iter_ = None
        return native


class _DistributedSparse(_DistributedRegressor):
    """Lasso and ElasticNet from the column moments of [X y] merged over the
    chunks (one pass): every solver runs on the normal equations they give.
    Coordinate descent ("cd") takes the single-machine fit's steps and, with
    an intercept, gives its coefficients to rounding; without one its
    stopping point moves with rounding by about ``tol`` (raw products of
    features far from the origin), so ask for a tight ``tol`` to get the
    single-machine fit to 1e-8. "fista" and "admm" give it to rounding."""

    def _fit_reduced(self, X, y):
        n_samples = X.shape[0]
        native = self._native(n_samples)
        native.fit_moments(*_moments(X, y))
        self._record_fit(native, n_samples)
        return native


class Lasso(_DistributedSparse, linear_model.Lasso):
    __doc__ = """kestrix.Lasso whose fit on dask input runs on the cluster.

    """ + _DistributedSparse.__doc__ + """

    Parameters and attributes are those of kestrix.Lasso.
    """


class ElasticNet(_DistributedSparse, linear_model.ElasticNet):
    __doc__ = """kestrix.ElasticNet whose fit on dask input runs on the cluster.

    """ + _DistributedSparse.__doc__ + """

    Parameters and attributes are those of kestrix.ElasticNet.
    """
