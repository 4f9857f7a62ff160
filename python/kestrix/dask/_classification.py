"""What the kestrix.dask classifiers share: labels read on the cluster, and
the accuracy computed there."""
import dask
import dask.array as da
import numpy as np
from sklearn.utils.multiclass import check_classification_targets

from .._base import check_is_fitted
from ._execution import map_rows, row_chunks, target_chunks

__all__ = ["class_labels", "class_indices", "accuracy", "lazy_rows"]


def class_labels(estimator, X, y, *, at_least=1):
    """y's labels as a vector chunked like X; sets classes_ (the sorted
    distinct labels, computed on the cluster)."""
    y = target_chunks(X, y, dtype=None)
    classes = da.unique(y).compute()
    check_classification_targets(classes)
    if len(classes) < at_least:
        raise ValueError(
            f"This solver needs samples of at least {at_least} classes in the data, but the "
            f"data contains only one class: {classes[0]!r}")
    estimator.classes_ = classes
    return y


def _indices(labels, classes):
    return np.searchsorted(classes, labels).astype(np.float64)


def class_indices(estimator, labels):
    """Lazy class indices 0..K-1 (float64) of labels, in classes_ order."""
    return labels.map_blocks(_indices, estimator.classes_, dtype=np.float64,
                             meta=np.empty((0,), dtype=np.float64))


def accuracy(estimator, X, y, sample_weight):
    """The (weighted) share of the rows of dask X whose predicted label
    equals y, computed on the cluster; a float."""
    X = row_chunks(estimator, X, reset=False)
    hits = (estimator.predict(X) == target_chunks(X, y, dtype=None)).astype(np.float64)
    if sample_weight is None:
        return float(hits.mean().compute())
    w = target_chunks(X, sample_weight)
    hit_weight, total = dask.compute((w * hits).sum(), w.sum())
    return float(hit_weight / total)


def lazy_rows(estimator, method, X, n_outputs, dtype=np.float64):
    """method(estimator, chunk) over dask X's row chunks, lazily: a vector
    (n_outputs None) or n_outputs columns per row."""
    check_is_fitted(estimator)
    X = row_chunks(estimator, X, reset=False)
    return map_rows(lambda chunk: method(estimator, chunk), X, n_outputs=n_outputs, dtype=dtype)
