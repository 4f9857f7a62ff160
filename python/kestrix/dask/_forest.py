"""RandomForestClassifier grown where the rows live: one task per worker over
its own chunks, the forests merged."""
import numpy as np
from sklearn.base import _fit_context

import c_kestrix_core as kc

from .. import tree
from .._base import INT_MAX, native_seed
from .._errors import native_errors
from ._classification import accuracy, class_indices, class_labels, lazy_rows
from ._execution import WorkerChunks, is_dask, local, row_chunks, use_native_threads

__all__ = ["RandomForestClassifier"]


def _grow(forest, *blocks):
    """forest (unfitted native) grown on the rows of its chunks: blocks are
    the X chunks, then as many chunks of class indices."""
    half = len(blocks) // 2
    # The joined rows are read as they are (C order): no second copy.
    X = np.concatenate(blocks[:half])
    codes = np.concatenate(blocks[half:])
    forest.fit_in_place(X, codes)
    return forest


def _share_seed(random_state, share):
    """The seed of share number share: -1 (the system's random source) for
    random_state None, else derived from random_state and share alone."""
    base = native_seed(random_state)
    if base == -1:
        return -1
    return int(np.random.SeedSequence([base, share]).generate_state(1)[0] % INT_MAX)


class RandomForestClassifier(tree.RandomForestClassifier):
    """kestrix.RandomForestClassifier grown on a cluster, not the
    single-machine forest: on dask input each worker holding chunks of X
    grows its share of ``n_estimators`` (split as evenly as possible) on its
    own rows only, in one task, and the forests are merged into one
    (``native_`` is an ordinary native forest, which pickles). Share i, in the
    order of each worker's first chunk, is seeded from ``random_state`` and i,
    so a fixed random_state gives the same forest whenever the same rows are
    on the same workers. Each tree's bootstrap is drawn from its worker's rows
    (so a tree sees about 1/n_workers of the data), and each worker holds a
    copy of its rows while it grows its share. With more workers than trees,
    surplus workers' rows join earlier shares.

    ``predict`` and ``predict_proba`` return lazy dask arrays chunked like X's
    rows; ``score`` is computed on the cluster. NumPy input, and everything
    else, is kestrix.RandomForestClassifier's. On dask input ``oob_score``,
    ``class_weight`` and ``sample_weight`` are not supported.

    Attributes (besides kestrix.RandomForestClassifier's)
    ----------
    shares_ : list of (chunk indices, n_trees, seed), one per worker's forest
    """

    def fit(self, X, y, sample_weight=None):
        """Grow the forest on X of shape (n_samples, n_features) and labels y:
        on the cluster for dask input, else in this process. Returns self."""
        if not is_dask(X):
            return super().fit(X, local(y), local(sample_weight))
        if sample_weight is not None or self.class_weight is not None or self.oob_score:
            raise NotImplementedError("kestrix.dask's RandomForestClassifier does not take "
                                      "sample_weight, class_weight or oob_score yet")
        return self._fit_dask(X, y)

    @_fit_context(prefer_skip_nested_validation=True)
    def _fit_dask(self, X, y):
        use_native_threads()
        X = row_chunks(self, X, reset=True)
        codes = class_indices(self, class_labels(self, X, y))
        self.n_classes_ = len(self.classes_)
        self.n_outputs_ = 1
        chunks = WorkerChunks(X, codes)
        n, m = X.shape
        self._min_weight_leaf = float(self.min_weight_fraction_leaf) * n
        groups = chunks.groups
        n_shares = min(len(groups), int(self.n_estimators))
        shares, tasks = [], []
        per_share, extra = divmod(int(self.n_estimators), n_shares)
        for share in range(n_shares):
            worker, indices = groups[share]
            for _, surplus in groups[n_shares + share::n_shares]:
                indices = indices + surplus
            n_trees = per_share + (share < extra)
            seed = _share_seed(self.random_state, share)
            forest = self._native(n_trees, seed, n, m)
            tasks.append(chunks.submit(_grow, worker, indices, forest))
            shares.append((tuple(indices), n_trees, seed))
        with native_errors(self):
            forests = chunks.client.gather(tasks)
            merged = kc.RandomForestClassification.merge(forests, self.n_classes_)
        self.shares_ = shares
        self._store(merged)
        return self

    def predict_proba(self, X):
        """Mean class shares of the trees (lazy for dask input), shape
        (n_samples, n_classes)."""
        if not is_dask(X):
            return super().predict_proba(X)
        return lazy_rows(self, tree.RandomForestClassifier.predict_proba, X, len(self.classes_))

    def predict(self, X):
        """Predicted labels (lazy for dask input), shape (n_samples,)."""
        if not is_dask(X):
            return super().predict(X)
        return lazy_rows(self, tree.RandomForestClassifier.predict, X, None, self.classes_.dtype)

    def score(self, X, y, sample_weight=None):
        """Mean accuracy (weighted by sample_weight), computed on the cluster
        for dask X; a float."""
        if not is_dask(X):
            return super().score(X, local(y), local(sample_weight))
        return accuracy(self, X, y, sample_weight)

