"""KMeans seeded by k-means|| and refined by Lloyd steps, each pass over the
chunks where they live."""
import functools
import warnings

import numpy as np
from sklearn.base import _fit_context
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.validation import check_random_state

import c_kestrix_core as kc

from .. import cluster
from .._base import INT_MAX, check_is_fitted, native_seed, warn_not_converged
from .._errors import native_errors
from ._execution import WorkerChunks, is_dask, local, map_rows, row_chunks, use_native_threads
from ._linear import chunk_moments, merge_moments

__all__ = ["KMeans"]

# k-means|| sampling rounds; each draws about OVERSAMPLING * k candidates.
SEEDING_ROUNDS = 5
OVERSAMPLING = 2


def _add(a, b):
    return tuple(x + y for x, y in zip(a, b))


def _lloyd_chunk(index, previous, X, *, centroids):
    """One Lloyd pass over a chunk: ((sums, weights, inertia, labels changed
    since previous), labels)."""
    sums, weights, inertia, labels = kc.chunk_cluster_sums(X, centroids)
    changed = X.shape[0] if previous is None else int(np.count_nonzero(labels != previous))
    return (sums, weights, inertia, changed), labels


def _nearer(index, distances, X, *, centres):
    """(Their sum, each row's squared distance to its nearest centre so
    far), given the distances before the new centres (None: there were
    none)."""
    new = kc.chunk_min_sq_distances(X, centres)
    if distances is not None:
        new = np.minimum(distances, new)
    return np.sum(new), new


def _sample_chunk(index, distances, X, *, scale, seed, round_):
    """(The rows drawn with probability min(1, scale * squared distance),
    the distances kept), from a generator seeded by the fit's seed, the round
    and the chunk's index, so that the draw does not depend on where the
    chunk is."""
    u = np.random.default_rng([seed, round_, index]).random(X.shape[0])
    return np.array(X[u < scale * distances], dtype=np.float64, order="C"), distances


def _stack(a, b):
    return np.concatenate([a, b])


def _candidate_weights(X, *, candidates):
    return kc.chunk_cluster_sums(X, candidates)[1]


class KMeans(cluster.KMeans):
    """kestrix.KMeans whose fit on dask input runs on the cluster.

    The data are persisted on the workers once, and every pass over them runs
    one task per worker over the chunks it holds (labels and k-means||
    distances stay there between passes), the partial results merged in a
    fixed tree over the chunks, so nothing depends on where they live.
    "k-means++" seeds by k-means||: a sample drawn uniformly, then 5 rounds in
    which every sample becomes a candidate with probability 2 * n_clusters
    times its squared distance to the nearest candidate over their sum (each
    chunk draws from a generator seeded by ``random_state``, the round and the
    chunk's index, so the draw does not depend on where the chunks live); the
    candidates, weighted by the samples nearest to them, are reduced to
    n_clusters centroids by kestrix's weighted greedy k-means++ and Lloyd
    loop. "random" takes n_clusters distinct samples, an array or callable its
    centroids. Then Lloyd steps run as kestrix's "lloyd": one pass per step
    reduces every chunk to its clusters' sums, weights, inertia and changed
    labels; the fit stops when no label changes or the summed squared centroid
    shift is at most ``tol`` times the mean per-feature variance, after at
    most ``max_iter`` updates. From the same starting centroids it gives the
    single-machine fit's labels, ``n_iter_`` and, to rounding, centroids and
    inertia. An empty cluster takes a sample drawn from ``random_state``.

    One initialisation is run on dask input (``n_init`` is not used: k-means||
    seeds well enough alone); ``algorithm`` and ``use_kdtree`` affect only
    predictions on NumPy input. ``labels_``, ``predict`` and ``transform`` are
    lazy dask arrays chunked like X's rows; ``score`` is computed on the
    cluster. Everything else, and NumPy input, is kestrix.KMeans's.

    Parameters and attributes are those of kestrix.KMeans.
    """

    def fit(self, X, y=None, sample_weight=None):
        """Cluster X of shape (n_samples, n_features); returns self."""
        if not is_dask(X):
            return super().fit(X, y, local(sample_weight))
        if sample_weight is not None:
            raise NotImplementedError("kestrix.dask fits do not take sample_weight yet")
        self._fit_dask(X)
        return self

    def fit_predict(self, X, y=None, sample_weight=None):
        """Cluster X and return the training labels (lazy for dask input)."""
        return self.fit(X, sample_weight=sample_weight).labels_

    def fit_transform(self, X, y=None, sample_weight=None):
        """Cluster X, then its distances to every centroid (lazy for dask input)."""
        if not is_dask(X):
            return super().fit_transform(X, y, local(sample_weight))
        return self.fit(X, sample_weight=sample_weight).transform(X)

    @_fit_context(prefer_skip_nested_validation=True)
    def _fit_dask(self, X):
        use_native_threads()
        X = row_chunks(self, X, reset=True)
        n, m = X.shape
        k = self._check_params(n)
        self._n_inits()  # warns about n_init beside given centroids, as kestrix does
        rng = check_random_state(self.random_state)
        chunks = WorkerChunks(X)
        (data,) = chunks.arrays
        if self.tol:
            count, _, cross = chunks.reduce(chunk_moments, merge_moments)
            tol = float(self.tol) * float(np.mean(np.diag(cross) / count))
        else:
            tol = 0.0
        start = self._given_centroids(data, k, rng)
        if start is None and self.init == "random":
            start = data[np.sort(rng.choice(n, k, replace=False))].compute()
        elif start is None:
            start = self._kmeans_parallel(chunks, k, tol, rng)
        centroids, stats, n_iter, converged = self._lloyd(chunks, start, tol, rng)

        self.native_ = self._native(k, 0, tol, rng)
        with native_errors(self):
            # No iterations: the model keeps the centroids as given.
            self.native_.fit_from_centroids(centroids, centroids)
        self.cluster_centers_ = centroids
        self.inertia_ = float(stats[2])
        self.n_iter_ = n_iter
        self._n_features_out = k
        self.labels_ = self.predict(X)
        if not converged:
            warn_not_converged(self, f"k-means ({self.algorithm})", n_iter)
        distinct = int(np.count_nonzero(stats[1]))
        if distinct < k:
            warnings.warn(f"Number of distinct clusters ({distinct}) found smaller than "
                          f"n_clusters ({k}). Possibly due to duplicate points in X.",
                          ConvergenceWarning, stacklevel=3)

    def _native(self, k, max_iter, tol, rng):
        return kc.KMeans(k, max_iter, tol, kc.KMeansAlgorithm.STANDARD, bool(self.use_kdtree),
                         seed=native_seed(rng), n_local_trials=2 + int(np.log(k)),
                         threaded=True, tol_on_squared_shift=True)

    def _kmeans_parallel(self, chunks, k, tol, rng):
        """k centroids seeded by k-means|| (see the class documentation)."""
        (data,) = chunks.arrays
        n = data.shape[0]
        candidates = data[rng.randint(n)].compute()[None, :]
        seed = int(rng.randint(INT_MAX))
        distances = None
        new = candidates
        for r in range(SEEDING_ROUNDS):
            potential, distances = chunks.reduce_keeping(
                functools.partial(_nearer, centres=new), np.add, distances)
            if not potential > 0.0:
                break
            scale = OVERSAMPLING * k / potential
            new, distances = chunks.reduce_keeping(
                functools.partial(_sample_chunk, scale=scale, seed=seed, round_=r), _stack,
                distances)
            if new.shape[0] == 0:
                continue
            candidates = np.concatenate([candidates, new])
        if candidates.shape[0] < k:
            # Too few distinct draws (few distinct samples): fill up uniformly.
            extra = data[np.sort(rng.choice(n, k - candidates.shape[0], replace=False))]
            return np.concatenate([candidates, extra.compute()])
        if candidates.shape[0] == k:
            return candidates
        weights = chunks.reduce(functools.partial(_candidate_weights, candidates=candidates),
                                np.add)
        native = self._native(k, min(int(self.max_iter), INT_MAX), tol, rng)
        with native_errors(self):
            native.fit_weighted(np.asfortranarray(candidates), weights)
        return np.asarray(native.get_centroids()).reshape(data.shape[1], k).T.copy()

    def _lloyd(self, chunks, start, tol, rng):
        """Lloyd steps from start, with kestrix's stop rules: (centroids, the
        final pass's (sums, weights, inertia, changed), n_iter, converged).
        Each chunk's labels stay on its worker for the next pass."""
        (data,) = chunks.arrays
        n = data.shape[0]
        centroids = np.array(start, dtype=np.float64)
        labels = None

        def lloyd_pass():
            step = functools.partial(_lloyd_chunk, centroids=centroids)
            return chunks.reduce_keeping(step, _add, labels)

        updates, repeated, converged = 0, False, False
        max_iter = int(self.max_iter)
        for t in range(max_iter):
            stats, labels = lloyd_pass()
            if t > 0 and stats[3] == 0:
                repeated = converged = True
                break
            sums, weights = stats[0], stats[1]
            moved = np.empty_like(centroids)
            for c in range(centroids.shape[0]):
                if weights[c] > 0.0:
                    moved[c] = (1.0 / weights[c]) * sums[c]
                else:
                    moved[c] = data[rng.randint(n)].compute()
            # The summed squared shift as the native loop adds it: features in
            # order per centroid, then centroids in order.
            per_centroid = np.zeros(centroids.shape[0])
            for f in range(centroids.shape[1]):
                per_centroid += (centroids[:, f] - moved[:, f]) ** 2
            shift = 0.0
            for value in per_centroid:
                shift += float(value)
            centroids = moved
            updates += 1
            if shift <= tol:
                converged = True
                break
        if not repeated:
            stats, _ = lloyd_pass()
        return centroids, stats, min(updates + int(repeated), max_iter), converged

    def predict(self, X):
        """Index of the nearest centroid: lazy for dask input."""
        if not is_dask(X):
            return super().predict(X)
        check_is_fitted(self)
        X = row_chunks(self, X, reset=False)
        return map_rows(_predict_chunk(self), X, dtype=np.int32)

    def transform(self, X):
        """Euclidean distances to every centroid: lazy for dask input."""
        if not is_dask(X):
            return super().transform(X)
        check_is_fitted(self)
        X = row_chunks(self, X, reset=False)
        return map_rows(_transform_chunk(self), X, n_outputs=self.n_clusters)

    def score(self, X, y=None, sample_weight=None):
        """Minus the sum of squared distances of X to its nearest centroids,
        computed on the cluster for dask X."""
        if not is_dask(X):
            return super().score(X, y, local(sample_weight))
        if sample_weight is not None:
            raise NotImplementedError("kestrix.dask scores do not take sample_weight yet")
        check_is_fitted(self)
        X = row_chunks(self, X, reset=False)
        score = functools.partial(_score_chunk, _chunk_estimator(self))
        parts = X.map_blocks(score, dtype=np.float64, drop_axis=1,
                             chunks=((1,) * len(X.chunks[0]),), meta=np.empty((0,)))
        return float(parts.sum().compute())


def _chunk_estimator(estimator):
    """What a task needs of the fitted estimator: a copy without the lazy
    labels_, which would put a dask collection inside the task."""
    copy = cluster.KMeans.__new__(cluster.KMeans)
    copy.__dict__.update(estimator.__dict__)
    copy.__dict__.pop("labels_", None)
    return copy


def _call(method, estimator, chunk):
    return getattr(estimator, method)(chunk)


def _predict_chunk(estimator):
    # A partial of module-level names, so that labels_ pickles with the model.
    return functools.partial(_call, "predict", _chunk_estimator(estimator))


def _transform_chunk(estimator):
    return functools.partial(_call, "transform", _chunk_estimator(estimator))


def _score_chunk(estimator, chunk):
    return np.array([estimator.score(chunk)])
