"""Linear models: least squares, ridge, lasso, elastic net and logistic regression."""
import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.validation import _check_sample_weight

import c_kestrix_core as kc

from ._base import encode_labels, fit_data, option, predict_data, warn_not_converged

__all__ = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression"]

_LINEAR_MODES = {"lu": kc.LinearDecompositionMode.LU, "qr": kc.LinearDecompositionMode.QR,
                 "svd": kc.LinearDecompositionMode.SVD}
_LASSO_MODES = {"fista": kc.LassoSolverMode.FISTA, "admm": kc.LassoSolverMode.ADMM}
_ENET_MODES = {"fista": kc.ElasticNetSolverMode.FISTA, "admm": kc.ElasticNetSolverMode.ADMM}
_LOGISTIC_SOLVERS = {"lbfgs": kc.LogisticRegressionSolverType.LBFGS,
                     "newton": kc.LogisticRegressionSolverType.NEWTON,
                     "cd": kc.LogisticRegressionSolverType.CD}


class _NativeRegressor(RegressorMixin, BaseEstimator):
    """fit/predict over a native regressor built by _native(n_samples)."""

    def fit(self, X, y):
        """Fit on X of shape (n_samples, n_features) and y of shape (n_samples,); returns self."""
        X, y = fit_data(self, X, y, y_numeric=True)
        native = self._native(X.shape[0])
        native.fit(X, y)
        self.native_ = native
        self.coef_ = np.asarray(native.get_weights(), dtype=np.float64)
        self.intercept_ = float(native.get_bias())
        return self

    def predict(self, X):
        """Predicted targets, shape (n_samples,)."""
        X = predict_data(self, X)
        return self.native_.predict(X)


class LinearRegression(_NativeRegressor):
    """Ordinary least squares with an intercept.

    Parameters
    ----------
    mode : {"lu", "qr", "svd"}, default="lu"
        How the least-squares problem is solved: Cholesky on the normal
        equations ("lu"), Householder QR, or an SVD that zeroes singular values
        at or below 1e-12 (the right choice for collinear features).

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_features_in_ : int
    native_ : c_kestrix_core.LinearRegression
        The fitted native estimator.
    """

    def __init__(self, *, mode="lu"):
        self.mode = mode

    def _native(self, n_samples):
        return kc.LinearRegression(option("mode", self.mode, _LINEAR_MODES))


class Ridge(_NativeRegressor):
    """Least squares with an L2 penalty: minimises
    ||y - Xw - b||^2 + alpha * ||w||^2, as scikit-learn's Ridge does.

    Parameters
    ----------
    alpha : float, default=1.0
        The penalty strength, passed to the native model as its lambda; must be > 0.
    penalize_bias : bool, default=False
        Also penalise the intercept (alpha * b^2 is added to the objective).

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_features_in_ : int
    native_ : c_kestrix_core.RidgeRegression
    """

    def __init__(self, *, alpha=1.0, penalize_bias=False):
        self.alpha = alpha
        self.penalize_bias = penalize_bias

    def _native(self, n_samples):
        if not self.alpha > 0:
            raise ValueError(f"alpha must be > 0; got {self.alpha!r}")
        return kc.RidgeRegression(float(self.alpha), bool(self.penalize_bias))


class _SparseRegressor(_NativeRegressor):
    """fit for Lasso and ElasticNet: weighted, reading X in place, with the
    solver's iteration count and convergence."""

    _SOLVER_NAMES = {"cd": "coordinate descent", "fista": "FISTA", "admm": "ADMM"}

    def fit(self, X, y, sample_weight=None):
        """Fit on X of shape (n_samples, n_features) and y of shape (n_samples,).

        sample_weight, if given, is rescaled to sum to n_samples (as
        scikit-learn does), so alpha keeps its meaning. Returns self.
        """
        X, y = fit_data(self, X, y, y_numeric=True)
        n_samples = X.shape[0]
        if isinstance(sample_weight, numbers.Number):
            sample_weight = None
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
            sample_weight = np.ascontiguousarray(
                sample_weight * (n_samples / np.sum(sample_weight)))
        native = self._native(n_samples)
        native.fit_weighted(X, y, sample_weight)
        self.native_ = native
        self.coef_ = np.asarray(native.get_weights(), dtype=np.float64)
        self.intercept_ = float(native.get_bias())
        self.n_iter_ = int(native.get_n_iter())
        # The native gap is on n_samples times scikit-learn's objective; the
        # proximal solvers compute none.
        self.dual_gap_ = (float(native.get_dual_gap()) / n_samples if self.mode == "cd"
                          else float("nan"))
        if not native.get_converged():
            warn_not_converged(self, self._SOLVER_NAMES[self.mode], self.n_iter_)
        return self

    def _solver_options(self):
        """The native mode and the keyword-only opt-ins for self.mode."""
        option("mode", self.mode, self._SOLVER_NAMES)
        cd = self.mode == "cd"
        native_mode = self._MODES["fista" if cd else self.mode]
        return native_mode, {"coordinate_descent": cd, "fit_intercept": bool(self.fit_intercept)}


_SPARSE_DOC = """
    Solvers (``mode``) and what ``tol`` means for each:

    - "cd" (default): cyclic coordinate descent, the intercept unpenalised
      (as scikit-learn's). ``tol`` is scikit-learn's: once a sweep changes no
      coefficient by more than tol times the largest coefficient, the duality
      gap is computed, and the fit stops when it is at most
      tol * sum_i w_i (y_i - mean(y))^2. The sweeps run over a working set
      (the nonzero coefficients and those whose optimality condition fails)
      that each gap test extends; ``n_iter_`` counts the gap tests, so it is
      much smaller than scikit-learn's count of full sweeps.
    - "fista", "admm": the proximal solvers. ``tol`` bounds the Euclidean
      norm of the coefficient change per iteration (ADMM: of its primal and
      dual residuals); ``n_iter_`` counts their iterations and ``dual_gap_``
      is NaN. With fit_intercept, the native L2 term of ElasticNet also
      shrinks the intercept in these solvers.

    A fit that reaches max_iter without meeting tol raises a
    ConvergenceWarning.
"""


class Lasso(_SparseRegressor):
    __doc__ = """Least squares with an L1 penalty: minimises scikit-learn's objective
    (1 / (2 n)) sum_i w_i (y_i - x_i w - b)^2 + alpha ||w||_1 (weights summing
    to n); the native model minimises n times it, with lambda = alpha * n.
    %s
    Parameters
    ----------
    alpha : float, default=1.0
        L1 strength (>= 0).
    max_iter : int, default=1000
    tol : float, default=1e-4
        Stopping tolerance (> 0), see above.
    mode : {"cd", "fista", "admm"}, default="cd"
        The solver.
    fit_intercept : bool, default=True
        Fit an unpenalised intercept; False: the model has none.
    admm_rho : float, default=1.0
        ADMM's penalty parameter; the other solvers ignore it.
    penalize_bias : bool, default=False
        Also apply the L1 penalty to the intercept ("fista" and "admm" only).

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_iter_ : int
    dual_gap_ : float
        The last duality gap, on scikit-learn's scale (coordinate descent).
    n_features_in_ : int
    native_ : c_kestrix_core.LassoRegression
    """ % _SPARSE_DOC

    _MODES = _LASSO_MODES

    def __init__(self, *, alpha=1.0, max_iter=1000, tol=1e-4, mode="cd", fit_intercept=True,
                 admm_rho=1.0, penalize_bias=False):
        self.alpha = alpha
        self.max_iter = max_iter
        self.tol = tol
        self.mode = mode
        self.fit_intercept = fit_intercept
        self.admm_rho = admm_rho
        self.penalize_bias = penalize_bias

    def _native(self, n_samples):
        if not self.alpha >= 0:
            raise ValueError(f"alpha must be >= 0; got {self.alpha!r}")
        native_mode, options = self._solver_options()
        return kc.LassoRegression(float(self.alpha) * n_samples, int(self.max_iter),
                                  float(self.tol), native_mode, float(self.admm_rho),
                                  bool(self.penalize_bias), **options)


class ElasticNet(_SparseRegressor):
    __doc__ = """Least squares with combined L1 and L2 penalties: minimises
    scikit-learn's objective
    (1 / (2 n)) sum_i w_i (y_i - x_i w - b)^2 + alpha l1_ratio ||w||_1
    + (alpha (1 - l1_ratio) / 2) ||w||^2 (weights summing to n), times n:
    the native model gets lambda1 = n alpha l1_ratio and
    lambda2 = n alpha (1 - l1_ratio).
    %s
    Parameters
    ----------
    alpha : float, default=1.0
        Overall penalty strength (>= 0).
    l1_ratio : float, default=0.5
        Share of the L1 penalty, in [0, 1].
    max_iter : int, default=1000
    tol : float, default=1e-4
        Stopping tolerance (> 0), see above.
    mode : {"cd", "fista", "admm"}, default="cd"
    fit_intercept : bool, default=True
    admm_rho : float, default=1.0
    penalize_bias : bool, default=False
        Also apply the L1 penalty to the intercept ("fista" and "admm" only).

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_iter_ : int
    dual_gap_ : float
    n_features_in_ : int
    native_ : c_kestrix_core.ElasticnetRegression
    """ % _SPARSE_DOC

    _MODES = _ENET_MODES

    def __init__(self, *, alpha=1.0, l1_ratio=0.5, max_iter=1000, tol=1e-4, mode="cd",
                 fit_intercept=True, admm_rho=1.0, penalize_bias=False):
        self.alpha = alpha
        self.l1_ratio = l1_ratio
        self.max_iter = max_iter
        self.tol = tol
        self.mode = mode
        self.fit_intercept = fit_intercept
        self.admm_rho = admm_rho
        self.penalize_bias = penalize_bias

    def _native(self, n_samples):
        if not self.alpha >= 0:
            raise ValueError(f"alpha must be >= 0; got {self.alpha!r}")
        if not 0 <= self.l1_ratio <= 1:
            raise ValueError(f"l1_ratio must be in [0, 1]; got {self.l1_ratio!r}")
        native_mode, options = self._solver_options()
        scale = float(self.alpha) * n_samples
        return kc.ElasticnetRegression(scale * self.l1_ratio, scale * (1 - self.l1_ratio),
                                       int(self.max_iter), float(self.tol), native_mode,
                                       float(self.admm_rho), bool(self.penalize_bias),
                                       **options)


class LogisticRegression(ClassifierMixin, BaseEstimator):
    """L2-regularised logistic regression with an intercept.

    The native model minimises sum of log-losses + (lambda / 2) ||theta||^2
    with lambda = 1 / C, which is scikit-learn's objective divided by C,
    except that theta includes the intercept: the intercept is penalised too.

    Any labels work (through ``classes_``). Two classes train one native
    binary model on targets 0/1 (1 for ``classes_[1]``). With more classes,
    one binary model per class is trained against the rest (one-vs-rest);
    probabilities are the per-class sigmoids normalised to sum 1, and the
    predicted class is the one with the largest decision value.

    Parameters
    ----------
    C : float, default=1.0
        Inverse regularisation strength (> 0).
    solver : {"lbfgs", "newton", "cd"}, default="lbfgs"
        "cd" runs the L-BFGS routine as well.
    tol : float, default=1e-6
    max_iter : int, default=100
    ls_alpha_init, ls_rho, ls_c : float, default=1.0, 0.5, 1e-4
        Backtracking line-search settings.
    history_size : int, default=10
        L-BFGS memory.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
    intercept_ : ndarray of shape (1,) or (n_classes,)
    n_features_in_ : int
    natives_ : list of c_kestrix_core.LogisticRegression
        One fitted native model per column of ``coef_``.
    """

    def __init__(self, *, C=1.0, solver="lbfgs", tol=1e-6, max_iter=100, ls_alpha_init=1.0,
                 ls_rho=0.5, ls_c=1e-4, history_size=10):
        self.C = C
        self.solver = solver
        self.tol = tol
        self.max_iter = max_iter
        self.ls_alpha_init = ls_alpha_init
        self.ls_rho = ls_rho
        self.ls_c = ls_c
        self.history_size = history_size

    def _native(self):
        return kc.LogisticRegression(option("solver", self.solver, _LOGISTIC_SOLVERS),
                                     1.0 / self.C, float(self.tol), int(self.max_iter),
                                     float(self.ls_alpha_init), float(self.ls_rho),
                                     float(self.ls_c), int(self.history_size))

    def fit(self, X, y):
        """Fit on X of shape (n_samples, n_features) and labels y; returns self."""
        X, y = fit_data(self, X, y)
        if not self.C > 0:
            raise ValueError(f"C must be > 0; got {self.C!r}")
        codes = encode_labels(self, y, at_least=2)
        K = len(self.classes_)
        targets = [codes] if K == 2 else [(codes == k).astype(np.float64) for k in range(K)]
        natives = []
        for target in targets:
            native = self._native()
            native.fit(X, np.ascontiguousarray(target))
            natives.append(native)
        self.natives_ = natives
        self.coef_ = np.array([n.get_weights() for n in natives], dtype=np.float64)
        self.coef_ = self.coef_.reshape(len(natives), X.shape[1])
        self.intercept_ = np.array([n.get_bias() for n in natives], dtype=np.float64)
        return self

    def decision_function(self, X):
        """Linear scores: shape (n_samples,) for two classes, else (n_samples, n_classes)."""
        X = predict_data(self, X)
        scores = X @ self.coef_.T + self.intercept_
        return scores.ravel() if len(self.classes_) == 2 else scores

    def _positive_proba(self, X):
        # The native result holds n values of P(0), then n values of P(1).
        n = X.shape[0]
        return np.column_stack([m.predict_proba(X).reshape(-1)[n:] for m in self.natives_])

    def predict_proba(self, X):
        """Class probabilities, shape (n_samples, n_classes), columns in ``classes_`` order."""
        X = predict_data(self, X)
        p = self._positive_proba(X)
        if len(self.classes_) == 2:
            return np.column_stack([1.0 - p[:, 0], p[:, 0]])
        total = p.sum(axis=1, keepdims=True)
        return np.divide(p, total, out=np.full_like(p, 1.0 / p.shape[1]), where=total > 0)

    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))

    def predict(self, X):
        """Predicted labels, shape (n_samples,)."""
        X = predict_data(self, X)
        if len(self.classes_) == 2:
            return self.classes_[self.natives_[0].predict(X).astype(np.intp)]
        scores = X @ self.coef_.T + self.intercept_
        return self.classes_[np.argmax(scores, axis=1)]
