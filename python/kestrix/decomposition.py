"""Principal component analysis."""
import numbers
from math import log

import numpy as np
from sklearn.base import _fit_context
from sklearn.decomposition._base import _BasePCA
from sklearn.decomposition._pca import _infer_dimension
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.extmath import fast_logdet, svd_flip
from sklearn.utils.validation import check_array, validate_data

import c_kestrix_core as kc

from ._base import IN_PLACE_DTYPES, _check_magnitude, check_is_fitted, native_seed
from ._errors import native_errors

__all__ = ["PCA"]

_SOLVERS = {"auto": None, "full": "covariance", "covariance_eigh": "covariance",
            "randomized": "randomized"}


class PCA(_BasePCA):
    """Principal component analysis, as scikit-learn's ``PCA`` for dense data.

    Every solver runs natively and reads a C- or Fortran-ordered float64 or
    float32 X without copying it (any other X is converted once). float32
    data is multiplied in float32 block by block with the sums in float64,
    and the fitted attributes and projections are float32, as scikit-learn
    gives them.

    Parameters
    ----------
    n_components : int, float, "mle" or None, default=None
        Number of components; a float in (0, 1) keeps the fewest components
        whose explained variance ratio exceeds it; "mle" picks the number by
        Minka's MLE (needs n_samples >= n_features); None keeps
        min(n_samples, n_features).
    whiten : bool, default=False
        Scale the projections to unit variance.
    svd_solver : {"auto", "covariance_eigh", "full", "randomized"}, default="auto"
        "covariance_eigh" and "full" are exact: the eigendecomposition of the
        smaller Gram matrix of the centred data (the n_features x n_features
        covariance, formed in one pass over X, or the n_samples x n_samples
        Gram matrix of the samples when there are fewer samples than
        features). Compared with an SVD of X, directions whose standard
        deviation is below about 1e-8 of the largest are less precise.
        "randomized": a seeded randomized range finder with QR-normalised
        power iterations, then a small eigenproblem. "auto" picks as
        scikit-learn does: "covariance_eigh" when n_features <= 1000 and
        n_samples >= 10 * n_features; otherwise "full" when max(X.shape) <=
        500 or n_components is "mle"; otherwise "randomized" when 1 <=
        n_components < 0.8 * min(X.shape); otherwise "full".
    iterated_power : int or "auto", default="auto"
        Power iterations of the randomized solver; "auto": 7 when
        n_components < 0.1 * min(X.shape), else 4.
    n_oversamples : int, default=10
        Extra random vectors of the randomized solver.
    random_state : int, RandomState instance or None, default=None
        Seeds the randomized solver.

    Attributes
    ----------
    components_ : ndarray of shape (n_components_, n_features)
        By descending explained variance; each row's largest entry in
        absolute value is positive (scikit-learn's ``svd_flip`` convention).
    explained_variance_ : ndarray of shape (n_components_,)
    explained_variance_ratio_ : ndarray of shape (n_components_,)
    singular_values_ : ndarray of shape (n_components_,)
    mean_ : ndarray of shape (n_features,)
    n_components_ : int
    n_samples_ : int
    noise_variance_ : float
        Mean variance of the discarded directions (probabilistic PCA).
    n_features_in_ : int
    native_ : c_kestrix_core.PCA
    """

    _parameter_constraints = {
        "n_components": [Interval(numbers.Integral, 0, None, closed="left"),
                         Interval(numbers.Real, 0, 1, closed="neither"), StrOptions({"mle"}),
                         None],
        "whiten": ["boolean"],
        "svd_solver": [StrOptions(set(_SOLVERS))],
        "iterated_power": [StrOptions({"auto"}), Interval(numbers.Integral, 0, None,
                                                          closed="left")],
        "n_oversamples": [Interval(numbers.Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
    }

    def __init__(self, n_components=None, *, whiten=False, svd_solver="auto",
                 iterated_power="auto", n_oversamples=10, random_state=None):
        self.n_components = n_components
        self.whiten = whiten
        self.svd_solver = svd_solver
        self.iterated_power = iterated_power
        self.n_oversamples = n_oversamples
        self.random_state = random_state

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None):
        """Fit on X of shape (n_samples, n_features), at least 2 samples; returns self."""
        self._fit(X)
        return self

    @_fit_context(prefer_skip_nested_validation=True)
    def fit_transform(self, X, y=None):
        """Fit on X, then return its projections."""
        X = self._fit(X)
        return self._project(X)

    def _solver(self, n, m):
        if self.svd_solver != "auto":
            return self.svd_solver
        p = self.n_components
        if m <= 1_000 and n >= 10 * m:
            return "covariance_eigh"
        if max(n, m) <= 500 or p == "mle":
            return "full"
        if _is_int(p) and 1 <= p < 0.8 * min(n, m):
            return "randomized"
        return "full"

    def _kept(self, n, m, solver):
        """Components to compute natively, and how to choose the kept ones
        from them: an int, or the float/"mle" rule."""
        p, d = self.n_components, min(n, m)
        if p is None:
            return d
        if _is_int(p) and 1 <= p <= d:
            return int(p)
        exact = solver != "randomized"
        if exact and isinstance(p, numbers.Real) and not _is_int(p) and 0 < p < 1:
            return p
        if exact and isinstance(p, str) and p == "mle":
            if n < m:
                raise ValueError("n_components='mle' is only supported if n_samples >= "
                                 f"n_features (got {n} samples, {m} features)")
            return p
        raise ValueError(
            f"n_components={p!r} is invalid with svd_solver={solver!r}: it must be None, an int "
            f"between 1 and min(n_samples, n_features)={d}"
            + (", a float in (0, 1) or 'mle'" if exact else "") + ".")

    def _fit(self, X):
        # Any memory order: the native fit reads a C- or Fortran-ordered X in
        # place. Non-finite or oversized values always make it fail (they
        # reach the covariance or the results, which it checks), so the input
        # is checked for them only then: those passes over X would cost half
        # as much as the fit itself.
        X = validate_data(self, X, dtype=IN_PLACE_DTYPES, ensure_min_samples=2,
                          ensure_all_finite=False)
        n, m = X.shape
        solver = self._solver(n, m)
        rule = self._kept(n, m, solver)
        p = self._computed(n, m, solver, rule)
        if solver == "randomized":
            power = -1 if self.iterated_power == "auto" else self.iterated_power
            native = kc.PCA(p, solver="randomized", n_oversamples=int(self.n_oversamples),
                            iterated_power=int(power), seed=native_seed(self.random_state))
        else:
            native = kc.PCA(p, solver="covariance")
        try:
            with native_errors(self):
                native.fit_in_place(X)
        except (ValueError, RuntimeError) as failure:
            self._explain_failure(X, failure)
        self._store(native, n, m, p, rule, solver, X.dtype)
        return X

    def _explain_failure(self, X, failure):
        """Raises scikit-learn's error for non-finite input, ours for values
        too large to square, and otherwise the native failure."""
        try:
            check_array(X, dtype=None, order=None, copy=False, input_name="X", estimator=self)
            _check_magnitude(self, X, "X")
        except ValueError as cause:
            raise cause from None
        raise failure

    @staticmethod
    def _computed(n, m, solver, rule):
        """The number of components to compute natively: the whole spectrum
        to choose by variance, else as many as are kept (the native fit then
        finds only the largest eigenpairs)."""
        return rule if _is_int(rule) else min(n, m)

    def _store(self, native, n, m, p, rule, solver, dtype=np.dtype(np.float64)):
        """The fitted attributes, in dtype, from the native model of p components."""
        d = min(n, m)
        # Native order is by ascending variance.
        raw = np.asarray(native.get_components()).reshape(p, m)[::-1]
        variance = np.maximum(np.asarray(native.get_explained_variance())[::-1], 0.0)
        total = native.get_total_variance()
        _, components = svd_flip(None, raw.copy(), u_based_decision=False)
        ratio = variance / total if total > 0 else np.zeros(p)
        if rule == "mle":
            k = int(_infer_dimension(variance, n))
        elif not _is_int(rule):
            k = int(np.searchsorted(np.cumsum(ratio), rule, side="right")) + 1
            k = min(k, p)
        else:
            k = int(rule)
        if k < d:
            rest = (variance[k:].sum() if p == d else total - variance[:k].sum())
            self.noise_variance_ = max(float(rest) / (d - k), 0.0)
        else:
            self.noise_variance_ = 0.0
        self.native_ = native
        self.n_samples_ = n
        self.n_components_ = k
        self.noise_variance_ = dtype.type(self.noise_variance_)
        self.mean_ = np.asarray(native.get_mean(), dtype=dtype)
        self.components_ = np.ascontiguousarray(components[:k], dtype=dtype)
        self.explained_variance_ = variance[:k].astype(dtype)
        self.explained_variance_ratio_ = ratio[:k].astype(dtype)
        self.singular_values_ = np.sqrt(variance[:k] * (n - 1)).astype(dtype)
        # The native projections come by ascending variance with the
        # eigensolver's signs: the flips to svd_flip's.
        self._flips = (np.where(np.sum(components * raw, axis=1) < 0, -1.0, 1.0) if k == p
                       else None)
        self._fit_svd_solver = solver

    def _project(self, X):
        """Projections of a validated X: the native product on X in place,
        reordered, sign-flipped and (whitening) scaled in one pass."""
        # Fewer components kept than computed (chosen by variance), or X in
        # another precision than the model's (NumPy's product promotes it):
        # scikit-learn's product of X with components_.
        flips = getattr(self, "_flips", None)  # absent from models pickled before it
        if flips is None or X.dtype != self.components_.dtype:
            return self._transform(X, np, x_is_centered=False)
        with native_errors(self):
            Z = self.native_.transform_in_place(X)
        factor = flips
        if self.whiten:
            scale = np.sqrt(self.explained_variance_)
            scale[scale < np.finfo(scale.dtype).eps] = np.finfo(scale.dtype).eps
            factor = factor / scale
        return np.multiply(Z[:, ::-1], factor.astype(Z.dtype))

    def transform(self, X):
        """Projections on the components, shape (n_samples, n_components_): one
        matrix product on X as given (no copy of a float64 or float32 X in
        either order), in X's precision."""
        X = self._checked(X)
        return self._project(X)

    def score_samples(self, X):
        """Log-likelihood of each sample under the probabilistic PCA model."""
        X = self._checked(X)
        Xr = X - self.mean_
        precision = self.get_precision()
        log_like = -0.5 * np.sum(Xr * (Xr @ precision), axis=1)
        log_like -= 0.5 * (X.shape[1] * log(2.0 * np.pi) - fast_logdet(precision))
        return log_like

    def _checked(self, X):
        # Any memory order: the products below read X as it is.
        check_is_fitted(self)
        return validate_data(self, X, dtype=IN_PLACE_DTYPES, reset=False)

    def get_covariance(self):
        """The model's covariance: components_.T * S**2 * components_ + noise_variance_."""
        check_is_fitted(self)
        return super().get_covariance()

    def get_precision(self):
        """The inverse of get_covariance(), by the matrix inversion lemma."""
        check_is_fitted(self)
        return super().get_precision()

    def inverse_transform(self, X):
        """Samples in the original space from their projections."""
        check_is_fitted(self)
        return super().inverse_transform(X)

    def score(self, X, y=None):
        """Average log-likelihood of the samples."""
        return float(np.mean(self.score_samples(X)))


def _is_int(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)
