"""Principal component analysis."""
import numpy as np
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin

import c_kestrix_core as kc

from ._base import fit_data, predict_data

__all__ = ["PCA"]


class PCA(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """Principal component analysis by an eigendecomposition of the sample
    covariance (n - 1 divisor).

    Components come in scikit-learn's order, by descending explained variance
    (the native module keeps the eigensolver's ascending order); their signs
    are the eigensolver's.

    Parameters
    ----------
    n_components : int or None, default=None
        Number of components; None keeps min(n_samples, n_features).

    Attributes
    ----------
    components_ : ndarray of shape (n_components, n_features)
    explained_variance_ : ndarray of shape (n_components,)
    explained_variance_ratio_ : ndarray of shape (n_components,)
    singular_values_ : ndarray of shape (n_components,)
    mean_ : ndarray of shape (n_features,)
    n_components_ : int
    n_samples_ : int
    n_features_in_ : int
    native_ : c_kestrix_core.PCA
    """

    def __init__(self, *, n_components=None):
        self.n_components = n_components

    def fit(self, X, y=None):
        """Fit on X of shape (n_samples, n_features), at least 2 samples; returns self."""
        self._fit(X)
        return self

    def fit_transform(self, X, y=None):
        return self._fit(X)

    def _fit(self, X):
        X = fit_data(self, X, min_samples=2)
        n, m = X.shape
        p = min(n, m) if self.n_components is None else self.n_components
        native = kc.PCA(int(p))
        projections = self._reorder(native.fit_transform(X), n)
        self.native_ = native
        self.n_components_ = int(p)
        self.n_samples_ = n
        self.mean_ = np.asarray(native.get_mean())
        self.components_ = np.asarray(native.get_components()).reshape(p, m)[::-1].copy()
        # A component's variance is that of the training projections on it.
        self.explained_variance_ = projections.var(axis=0, ddof=1)
        total = X.var(axis=0, ddof=1).sum()
        self.explained_variance_ratio_ = (self.explained_variance_ / total if total > 0
                                          else np.zeros(p))
        self.singular_values_ = np.sqrt(self.explained_variance_ * (n - 1))
        self._n_features_out = int(p)
        return projections

    @staticmethod
    def _reorder(native_result, n):
        # The native result holds the n projections on component 0, then on
        # component 1, ...; component 0 has the smallest variance.
        p = native_result.size // n if n else 0
        return native_result.reshape(-1)[:n * p].reshape(p, n).T[:, ::-1].copy()

    def transform(self, X):
        """Projections on the components, shape (n_samples, n_components)."""
        X = predict_data(self, X)
        return self._reorder(self.native_.transform(X), X.shape[0])

    def inverse_transform(self, X):
        """Back to the feature space: X @ components_ + mean_."""
        return np.asarray(X, dtype=np.float64) @ self.components_ + self.mean_
