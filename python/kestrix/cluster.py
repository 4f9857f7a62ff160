"""k-means clustering."""
import numbers
import warnings

import numpy as np
from sklearn.base import (BaseEstimator, ClassNamePrefixFeaturesOutMixin, ClusterMixin,
                          TransformerMixin, _fit_context)
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import _check_sample_weight, check_random_state

import c_kestrix_core as kc

from ._base import INT_MAX, fit_data, native_seed, predict_data, warn_not_converged
from ._errors import native_errors
from ._threads import progress, uses_n_jobs

__all__ = ["KMeans"]

_ALGORITHMS = {"lloyd": kc.KMeansAlgorithm.STANDARD, "elkan": kc.KMeansAlgorithm.ELKAN,
               "hamerly": kc.KMeansAlgorithm.HAMERLY, "auto": None}
# What "auto" runs: the chunked Lloyd loop was the fastest of the three on
# every blob shape (k 8 to 64) in our benchmark, and on digits (1,797 x 64,
# k = 10, some 17 iterations) Hamerly's bounded run was no more than a few
# percent ahead of it; the bounds pay off only over many iterations, and the
# greedy seeding leaves few.
_AUTO = "lloyd"


class KMeans(ClassNamePrefixFeaturesOutMixin, ClusterMixin, TransformerMixin, BaseEstimator):
    """k-means clustering, as scikit-learn's KMeans.

    Each initialisation seeds with greedy k-means++ (2 + ln k candidates per
    centroid, the one that lowers the potential most is kept) or a random pick
    of samples, then runs Lloyd iterations until the labels repeat or the
    squared shift of the centroids falls to ``tol`` relative to the data's
    variance; the initialisation with the smallest inertia is kept. Every
    random draw comes from one generator per initialisation, seeded from
    ``random_state``, so equal states give equal models on any number of
    threads; from the same start every ``algorithm`` reaches the same
    clustering.

    Parameters
    ----------
    n_clusters : int, default=8
    init : {"k-means++", "random"}, callable or array of shape (n_clusters, n_features), \
default="k-means++"
        "random" takes n_clusters distinct samples; a callable is called as
        ``init(X, n_clusters, random_state=...)`` and returns the centroids.
    n_init : "auto" or int, default="auto"
        Initialisations; "auto" is 1 for "k-means++" or given centroids and 10
        for "random" or a callable, as scikit-learn.
    max_iter : int, default=300
        Most centroid updates of one initialisation.
    tol : float, default=1e-4
        Stops when the sum of the centroids' squared shifts is at most tol
        times the mean per-feature variance of X.
    random_state : int, RandomState instance or None, default=None
    algorithm : {"lloyd", "elkan", "hamerly", "auto"}, default="lloyd"
        The Lloyd loop, or its Elkan or Hamerly bound-accelerated runs; each
        uses all cores when the data is large enough to share out (n_samples *
        n_clusters * n_features of half a million). "auto" is "lloyd", the
        fastest of the three on our benchmarks.
    use_kdtree : bool, default=False
        Assign samples to centroids through a k-d tree ("lloyd" and predict).
    n_jobs : int or None, default=None
        Threads of fit and prediction: None or -1 every core (when the data is
        large enough to share out), a positive n at most n, -2 every core but
        one, and so on. The clustering is the same whatever the number.
    verbose : int, default=0
        Above 0, fit prints the centroids' shift at every iteration and each
        initialisation's inertia.

    X is read as it is passed (C or Fortran order, float64 or float32) without
    a copy; the nearest centroids come from blocked matrix products, with the
    exact distances recomputed wherever the products could misorder two
    centroids, so the labels and inertia are those of exact distances.

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
        float32 when fitted on float32 X (computed in float64), as scikit-learn.
    labels_ : ndarray of shape (n_samples,)
    inertia_ : float
        Sum of the (weighted) squared distances of the training samples to
        their centroid.
    n_iter_ : int
        Lloyd iterations of the kept initialisation, counted as scikit-learn
        counts them: the pass that finds the labels unchanged is included.
    n_features_in_ : int
    feature_names_in_ : ndarray of shape (n_features_in_,)
    native_ : c_kestrix_core.KMeans
    """

    _parameter_constraints = {
        "n_clusters": [Interval(numbers.Integral, 1, None, closed="left")],
        "init": [StrOptions({"k-means++", "random"}), callable, "array-like"],
        "n_init": [StrOptions({"auto"}), Interval(numbers.Integral, 1, None, closed="left")],
        "max_iter": [Interval(numbers.Integral, 1, None, closed="left")],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "random_state": ["random_state"],
        "algorithm": [StrOptions(set(_ALGORITHMS))],
        "use_kdtree": ["boolean"],
        "n_jobs": [numbers.Integral, None],
        "verbose": ["verbose"],
    }

    def __init__(self, n_clusters=8, *, init="k-means++", n_init="auto", max_iter=300, tol=1e-4,
                 random_state=None, algorithm="lloyd", use_kdtree=False, n_jobs=None,
                 verbose=0):
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
        self.max_iter = max_iter
        self.tol = tol
        self.random_state = random_state
        self.algorithm = algorithm
        self.use_kdtree = use_kdtree
        self.n_jobs = n_jobs
        self.verbose = verbose

    @uses_n_jobs
    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None, sample_weight=None):
        """Cluster X of shape (n_samples, n_features), optionally weighting
        each sample's squared distance; returns self."""
        self._fit(fit_data(self, X, in_place=True), sample_weight)
        return self

    def _fit(self, X, sample_weight):
        k = self._check_params(X.shape[0])
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                                 ensure_non_negative=True)
        algorithm = _ALGORITHMS[_AUTO if self.algorithm == "auto" else self.algorithm]
        rng = None if self.random_state is None else check_random_state(self.random_state)
        # scikit-learn's tolerance: relative to the mean per-feature variance,
        # compared with the summed squared centroid shift.
        tol = float(self.tol) * _mean_variance(X) if self.tol else 0.0
        best = None
        n_inits = self._n_inits()
        for init in range(1, n_inits + 1):
            native = kc.KMeans(k, min(int(self.max_iter), INT_MAX), tol, algorithm, bool(self.use_kdtree),
                               seed=native_seed(rng), n_local_trials=2 + int(np.log(k)),
                               threaded=True, tol_on_squared_shift=True,
                               init=self.init if isinstance(self.init, str) else "k-means++",
                               gemm_distances=True)
            start = self._given_centroids(X, k, rng)
            with native_errors(self), progress(self):
                if start is None:
                    native.fit_in_place(X, sample_weight)
                else:
                    native.fit_from_centroids_in_place(X, start, sample_weight)
            if self.verbose:
                print(f"[KMeans] Initialization {init} of {n_inits}: inertia "
                      f"{native.get_inertia():.10g} after {native.get_n_iter()} iterations",
                      flush=True)
            if best is None or native.get_inertia() < best.get_inertia():
                best = native
        self.native_ = best
        # Native centroids are feature-major: feature f of centroid c at c + f * k.
        # float32 X gives float32 centroids, as scikit-learn's.
        self.cluster_centers_ = np.ascontiguousarray(
            np.asarray(best.get_centroids()).reshape(X.shape[1], k).T, dtype=X.dtype)
        self.labels_ = best.get_labels().astype(np.int32)
        self.inertia_ = float(best.get_inertia())
        self.n_iter_ = best.get_n_iter()
        self._n_features_out = k
        if not best.get_converged():
            warn_not_converged(self, f"k-means ({self.algorithm})", self.n_iter_)
        distinct = int(np.count_nonzero(np.bincount(self.labels_, minlength=k)))
        if distinct < k:
            warnings.warn(f"Number of distinct clusters ({distinct}) found smaller than "
                          f"n_clusters ({k}). Possibly due to duplicate points in X.",
                          ConvergenceWarning, stacklevel=3)

    def fit_predict(self, X, y=None, sample_weight=None):
        """Cluster X and return the training labels (computed by the fit)."""
        return self.fit(X, sample_weight=sample_weight).labels_

    @uses_n_jobs
    def predict(self, X):
        """Index of the nearest centroid, shape (n_samples,)."""
        X = predict_data(self, X, in_place=True)
        return self.native_.predict_in_place(X)

    @uses_n_jobs
    def transform(self, X):
        """Euclidean distances to every centroid, shape (n_samples, n_clusters);
        float32 when both X and the centroids are, as scikit-learn's."""
        return self._transform(predict_data(self, X, in_place=True))

    def _transform(self, X):
        if X.dtype != self.cluster_centers_.dtype:
            # Mixed precisions compute (and answer) in float64.
            X = X.astype(np.float64, copy=False)
        return self.native_.transform_in_place(X)

    @uses_n_jobs
    @_fit_context(prefer_skip_nested_validation=True)
    def fit_transform(self, X, y=None, sample_weight=None):
        """Cluster X, then its distances to every centroid."""
        X = fit_data(self, X, in_place=True)
        self._fit(X, sample_weight)
        return self._transform(X)

    @uses_n_jobs
    def score(self, X, y=None, sample_weight=None):
        """Minus the (weighted) sum of squared distances of X to its nearest centroids."""
        X = predict_data(self, X, in_place=True)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                                 ensure_non_negative=True)
        return -self.native_.score_in_place(X, sample_weight)

    # ---------------------------------------------------------------- helpers

    def _check_params(self, n_samples):
        k = self.n_clusters
        if n_samples < k:
            raise ValueError(f"n_samples={n_samples} should be >= n_clusters={k}.")
        return int(k)

    def _n_inits(self):
        n_init = self.n_init
        given = not (isinstance(self.init, str) or callable(self.init))
        if isinstance(n_init, str) and n_init == "auto":
            return 1 if given or (isinstance(self.init, str) and self.init == "k-means++") else 10
        if given and n_init != 1:
            warnings.warn("Explicit initial center position passed: performing only one init "
                          f"in {type(self).__name__} instead of n_init={n_init}.",
                          RuntimeWarning, stacklevel=3)
            return 1
        return int(n_init)

    def _given_centroids(self, X, k, rng):
        """The starting centroids of an array or callable init, else None."""
        if isinstance(self.init, str):
            return None
        if callable(self.init):
            centers = self.init(X, k, random_state=check_random_state(rng))
        else:
            centers = self.init
        # Rounded to X's precision first, as scikit-learn takes them.
        centers = np.asarray(np.asarray(centers, dtype=X.dtype), dtype=np.float64)
        if centers.ndim != 2 or centers.shape[0] != k:
            raise ValueError(f"The shape of the initial centers {centers.shape} does not match "
                             f"the number of clusters {k}.")
        if centers.shape[1] != X.shape[1]:
            raise ValueError(f"The shape of the initial centers {centers.shape} does not match "
                             f"the number of features of the data {X.shape[1]}.")
        if not np.all(np.isfinite(centers)):
            raise ValueError("The initial centers contain NaN or infinite values.")
        return centers


def _mean_variance(X):
    """The mean of X's per-feature variances, in float64, in one pass over
    blocks of rows shifted by the first (np.var would hold a centred copy of
    the whole of X); the shift keeps the sums of squares accurate for data
    far from the origin."""
    n, m = X.shape
    shift = np.asarray(X[0], dtype=np.float64)
    step = max(1, (1 << 19) // max(m, 1))
    first = np.zeros(m)
    second = np.zeros(m)
    for begin in range(0, n, step):
        block = X[begin:begin + step] - shift
        first += block.sum(axis=0)
        second += np.einsum("ij,ij->j", block, block)
    mean = first / n
    return float(np.mean(np.maximum(second / n - mean * mean, 0.0)))
