"""PCA fitted from column moments reduced over the chunks."""
from sklearn.base import _fit_context

import c_kestrix_core as kc

from .. import decomposition
from .._base import check_is_fitted
from .._errors import native_errors
from ._execution import is_dask, map_rows, reduce_chunks, row_chunks, use_native_threads
from ._linear import chunk_moments, merge_moments

__all__ = ["PCA"]


class PCA(decomposition.PCA):
    """kestrix.PCA whose fit on dask input runs on the cluster: the exact
    covariance solver on the column means and centred cross-products of X,
    each chunk reduced where it lives and the moments merged in a tree (one
    pass, one task per chunk: X is not persisted, so a lazily generated X
    streams through the workers without being held). On dask input every
    ``svd_solver`` gives this exact fit (``_fit_svd_solver`` reads
    "covariance_eigh"); ``transform`` returns a lazy
    dask array chunked like X's rows. Everything else, and NumPy input, is
    kestrix.PCA's.

    Parameters and attributes are those of kestrix.PCA.
    """

    def fit(self, X, y=None):
        """Fit on X of shape (n_samples, n_features); returns self."""
        if not is_dask(X):
            return super().fit(X, y)
        self._fit_dask(X)
        return self

    def fit_transform(self, X, y=None):
        """Fit on X, then return its projections (lazy for dask input)."""
        if not is_dask(X):
            return super().fit_transform(X, y)
        return self.fit(X).transform(X)

    @_fit_context(prefer_skip_nested_validation=True)
    def _fit_dask(self, X):
        use_native_threads()
        X = row_chunks(self, X, reset=True)
        n, m = X.shape
        if n < 2:
            raise ValueError(f"PCA needs at least 2 samples; got {n}")
        solver = "covariance_eigh"
        rule = self._kept(n, m, solver)
        p = self._computed(n, m, solver, rule)
        count, mean, cross = reduce_chunks(chunk_moments, merge_moments, X)
        native = kc.PCA(p, solver="covariance")
        with native_errors(self):
            native.fit_moments(mean, cross, count)
        self._store(native, n, m, p, rule, solver)

    def transform(self, X):
        """Projections on the components: lazy for dask input."""
        if not is_dask(X):
            return super().transform(X)
        check_is_fitted(self)
        X = row_chunks(self, X, reset=False)

        def project(chunk):
            return decomposition.PCA.transform(self, chunk)
        return map_rows(project, X, n_outputs=self.n_components_)
