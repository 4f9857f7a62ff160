"""k-means clustering."""
import numpy as np
from sklearn.base import BaseEstimator, ClusterMixin, TransformerMixin

import c_kestrix_core as kc

from ._base import fit_data, option, predict_data

__all__ = ["KMeans"]

_ALGORITHMS = {"lloyd": kc.KMeansAlgorithm.STANDARD, "elkan": kc.KMeansAlgorithm.ELKAN,
               "hamerly": kc.KMeansAlgorithm.HAMERLY}


class KMeans(ClusterMixin, TransformerMixin, BaseEstimator):
    """k-means clustering with k-means++ seeding.

    The native seeding draws from the system's random source and takes no
    seed, so two fits of the same data may end in different clusterings;
    there is no ``random_state`` and a single initialisation.

    Parameters
    ----------
    n_clusters : int, default=8
    max_iter : int, default=300
        Most centroid updates of one fit.
    tol : float, default=1e-4
        Convergence tolerance of the standard loop.
    algorithm : {"lloyd", "elkan", "hamerly"}, default="lloyd"
        The plain Lloyd loop, or its Elkan or Hamerly bound-accelerated runs.
    use_kdtree : bool, default=False
        Assign samples to centroids through a k-d tree (the "lloyd" loop and
        predict).

    Attributes
    ----------
    cluster_centers_ : ndarray of shape (n_clusters, n_features)
    labels_ : ndarray of shape (n_samples,)
    inertia_ : float
        Sum of squared distances of the training samples to their centroid.
    n_iter_ : int
        Centroid updates made by the fit.
    n_features_in_ : int
    native_ : c_kestrix_core.KMeans
    """

    def __init__(self, *, n_clusters=8, max_iter=300, tol=1e-4, algorithm="lloyd",
                 use_kdtree=False):
        self.n_clusters = n_clusters
        self.max_iter = max_iter
        self.tol = tol
        self.algorithm = algorithm
        self.use_kdtree = use_kdtree

    def fit(self, X, y=None):
        """Cluster X of shape (n_samples, n_features); returns self."""
        X = fit_data(self, X)
        if X.shape[0] < self.n_clusters:
            raise ValueError(f"n_samples={X.shape[0]} should be >= n_clusters={self.n_clusters}.")
        native = kc.KMeans(int(self.n_clusters), int(self.max_iter), float(self.tol),
                           option("algorithm", self.algorithm, _ALGORITHMS),
                           bool(self.use_kdtree))
        native.fit(X)
        self.native_ = native
        k = int(self.n_clusters)
        # Native centroids are feature-major: feature f of centroid c at c + f * k.
        self.cluster_centers_ = np.asarray(native.get_centroids()).reshape(X.shape[1], k).T
        self.labels_ = native.predict(X).astype(np.intp)
        distances = native.transform(X)
        self.inertia_ = float(np.sum(distances[np.arange(X.shape[0]), self.labels_] ** 2))
        self.n_iter_ = int(native.__getstate__()[7])
        return self

    def fit_predict(self, X, y=None):
        return self.fit(X).labels_

    def predict(self, X):
        """Index of the nearest centroid, shape (n_samples,)."""
        X = predict_data(self, X)
        return self.native_.predict(X).astype(np.intp)

    def transform(self, X):
        """Euclidean distances to every centroid, shape (n_samples, n_clusters)."""
        X = predict_data(self, X)
        return self.native_.transform(X)

    def score(self, X, y=None):
        """Minus the sum of squared distances of X to its nearest centroids."""
        d = self.transform(X)
        return -float(np.sum(np.min(d, axis=1) ** 2))
