"""LogisticRegression fitted by the native optimizer on a cluster: every
evaluation of the objective (or of a Hessian-vector product) is one pass over
the persisted chunks, one task per worker over the chunks it holds, the
results added in a fixed tree."""
import functools

import numpy as np
from sklearn.base import _fit_context

import c_kestrix_core as kc

from .. import linear_model
from .._errors import native_errors
from .._threads import progress
from ._classification import accuracy, class_indices, class_labels, lazy_rows
from ._execution import (SupervisedFit, WorkerChunks, is_dask, local, row_chunks,
                         use_native_threads)

__all__ = ["LogisticRegression"]

_SINGLE = linear_model.LogisticRegression


# The model settings every chunk task needs: (n_classes, multinomial,
# fit_intercept, positive), positive the class of a one-vs-rest fit or None.
def _chunk_targets(codes, positive):
    return codes if positive is None else (codes == positive).astype(np.float64)


def _chunk_loss(X, codes, *, coef, model):
    n_classes, multinomial, fit_intercept, positive = model
    return kc.logistic_chunk_loss(X, _chunk_targets(codes, positive), coef, n_classes=n_classes,
                                  multinomial=multinomial, fit_intercept=fit_intercept)


def _chunk_hessian_vector(X, codes, *, coef, v, model):
    n_classes, multinomial, fit_intercept, positive = model
    return kc.logistic_chunk_hessian_vector(X, _chunk_targets(codes, positive), coef, v,
                                            n_classes=n_classes, multinomial=multinomial,
                                            fit_intercept=fit_intercept)


def _add_losses(a, b):
    return a[0] + b[0], a[1] + b[1]


class LogisticRegression(SupervisedFit, linear_model.LogisticRegression):
    """kestrix.LogisticRegression whose fit on dask input runs on the cluster.

    X (in Fortran order) and the class indices are persisted on the workers
    once; then kestrix's native optimizer (L-BFGS or Newton-CG, with the same
    objective, penalty, stopping rules and settings) runs in this process, and
    each loss-and-gradient or Hessian-vector product it asks for is one pass
    over the chunks: one task per worker reduces the chunks it holds, and the
    results are added in a fixed tree over the chunks (so the fit does not
    depend on where they live). The result equals the single-machine fit up
    to the rounding of the sums' order.
    ``n_iter_`` counts the optimizer's iterations (each takes one or more
    passes); ``predict``, ``predict_proba`` and ``decision_function`` return
    lazy dask arrays chunked like X's rows, and ``score`` is computed on the
    cluster. NumPy input is kestrix.LogisticRegression's.

    Parameters and attributes are those of kestrix.LogisticRegression
    (``n_jobs`` applies to NumPy input; the workers' native threads follow
    their thread counts).
    """

    @_fit_context(prefer_skip_nested_validation=True)
    def _fit_dask(self, X, y):
        use_native_threads()
        X = row_chunks(self, X, reset=True)
        codes = class_indices(self, class_labels(self, X, y, at_least=2))
        # The native objectives read X column by column.
        X = X.map_blocks(np.asfortranarray, dtype=np.float64)
        chunks = WorkerChunks(X, codes)
        n, m = X.shape
        K = len(self.classes_)
        multinomial = self._multinomial()
        # One-vs-rest fits each class against the others from the same codes.
        positives = [None] if multinomial or K == 2 else list(range(K))
        natives = []
        for positive in positives:
            model = (K if multinomial else 2, multinomial, bool(self.fit_intercept), positive)

            def loss_gradient(coef, model=model):
                return chunks.reduce(functools.partial(_chunk_loss, coef=coef, model=model),
                                     _add_losses)

            def hessian_vector(coef, v, model=model):
                task = functools.partial(_chunk_hessian_vector, coef=coef, v=v, model=model)
                return chunks.reduce(task, np.add)

            native = self._native(float(n), multinomial)
            with native_errors(self), progress(self):
                native.fit_objective(m, model[0], loss_gradient, hessian_vector)
            natives.append(native)
        return self._store(natives, multinomial, m)

    def decision_function(self, X):
        """Linear scores (lazy for dask input): shape (n_samples,) for two
        classes, else (n_samples, n_classes)."""
        if not is_dask(X):
            return super().decision_function(X)
        K = len(self.classes_)
        return lazy_rows(self, _SINGLE.decision_function, X, None if K == 2 else K)

    def predict_proba(self, X):
        """Class probabilities (lazy for dask input), shape (n_samples, n_classes)."""
        if not is_dask(X):
            return super().predict_proba(X)
        return lazy_rows(self, _SINGLE.predict_proba, X, len(self.classes_))

    def predict_log_proba(self, X):
        """Logarithms of predict_proba (lazy for dask input)."""
        if not is_dask(X):
            return super().predict_log_proba(X)
        return lazy_rows(self, _SINGLE.predict_log_proba, X, len(self.classes_))

    def predict(self, X):
        """Predicted labels (lazy for dask input), shape (n_samples,)."""
        if not is_dask(X):
            return super().predict(X)
        return lazy_rows(self, _SINGLE.predict, X, None, dtype=self.classes_.dtype)

    def score(self, X, y, sample_weight=None):
        """Mean accuracy (weighted by sample_weight), computed on the cluster
        for dask X; a float."""
        if not is_dask(X):
            return super().score(X, local(y), local(sample_weight))
        return accuracy(self, X, y, sample_weight)

