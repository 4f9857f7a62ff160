"""Linear models: least squares, ridge, lasso, elastic net and logistic regression."""
import numbers

import numpy as np
from scipy.special import expit, softmax
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, _fit_context
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import _check_sample_weight, validate_data

import c_kestrix_core as kc

from ._base import (check_is_fitted, encode_labels, fit_data, predict_data,
                    warn_not_converged)
from ._errors import native_errors
from ._threads import progress, uses_n_jobs

__all__ = ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression"]

_LINEAR_MODES = {"lu": kc.LinearDecompositionMode.LU, "qr": kc.LinearDecompositionMode.QR,
                 "svd": kc.LinearDecompositionMode.SVD}
_LASSO_MODES = {"fista": kc.LassoSolverMode.FISTA, "admm": kc.LassoSolverMode.ADMM}
_ENET_MODES = {"fista": kc.ElasticNetSolverMode.FISTA, "admm": kc.ElasticNetSolverMode.ADMM}
_LOGISTIC_SOLVERS = {"lbfgs": kc.LogisticRegressionSolverType.LBFGS,
                     "newton": kc.LogisticRegressionSolverType.NEWTON,
                     "cd": kc.LogisticRegressionSolverType.CD}
_MULTI_CLASS = {"auto": "auto", "multinomial": "multinomial", "ovr": "ovr"}
# scikit-learn's lbfgs stops once a step lowers its objective by no more than
# this, relative to the objective's size.
_STALL_TOL = 64 * np.finfo(np.float64).eps

_NON_NEGATIVE = Interval(numbers.Real, 0, None, closed="left")
_POSITIVE = Interval(numbers.Real, 0, None, closed="neither")
_AT_LEAST_ONE = Interval(numbers.Integral, 1, None, closed="left")


class _LinearRegressor(RegressorMixin, BaseEstimator):
    """Fits through the native fit_in_place, which reads a contiguous float64
    or float32 X as it is, in either order; predicts with one product on the
    caller's X. As in scikit-learn, float32 X gives a float32 model."""

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit on X of shape (n_samples, n_features) and y of shape (n_samples,),
        optionally weighting each sample's squared residual; returns self."""
        X, y = fit_data(self, X, y, y_numeric=True, in_place=True)
        with native_errors(self):
            native = self._fit_native(X, y, self._sample_weight(sample_weight, X))
        self.native_ = native
        self.coef_ = np.asarray(native.get_weights(), dtype=X.dtype)
        self.intercept_ = X.dtype.type(native.get_bias())
        return self

    def predict(self, X):
        """Predicted targets, shape (n_samples,)."""
        X = predict_data(self, X, in_place=True)
        return X @ self.coef_ + self.intercept_

    def _sample_weight(self, sample_weight, X):
        if sample_weight is None:
            return None
        return _check_sample_weight(sample_weight, X, dtype=np.float64,
                                    ensure_non_negative=True)


class LinearRegression(_LinearRegressor):
    """Ordinary least squares, optionally weighted: minimises
    sum_i w_i (y_i - x_i w - b)^2, as scikit-learn's LinearRegression does.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Fit the intercept b; with False it is 0.
    mode : {"lu", "qr", "svd"}, default="lu"
        How the least-squares problem is solved.

        - "lu": Cholesky on the centred normal equations, formed in one pass
          over X. When they are singular or nearly so (collinear, duplicated or
          constant features, a single sample, fewer samples than features) the
          fit falls back to "svd" and gives its answer; ``solver_`` then reads
          "svd".
        - "qr": Householder QR of the (weighted) design with its column of
          ones. It needs a full-rank design: rank deficiency raises
          RuntimeError advising mode="svd".
        - "svd": the minimum-norm least-squares solution of the centred
          problem by LAPACK's SVD solver, for data of any rank; singular values
          at or below ``tol`` times the largest count as zero.
    tol : float, default=1e-6
        The relative singular-value cut-off of "svd" (scikit-learn's ``tol``
        for dense data).

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_features_in_ : int
    solver_ : str
        The solver that produced the fit: "cholesky", "qr" or "svd".
    native_ : c_kestrix_core.LinearRegression
        The fitted native estimator.
    """

    _parameter_constraints = {
        "fit_intercept": ["boolean"],
        "mode": [StrOptions(set(_LINEAR_MODES))],
        "tol": [_NON_NEGATIVE],
    }

    def __init__(self, *, fit_intercept=True, mode="lu", tol=1e-6):
        self.fit_intercept = fit_intercept
        self.mode = mode
        self.tol = tol

    def _native(self, mode):
        return kc.LinearRegression(mode, fit_intercept=bool(self.fit_intercept),
                                   rcond=float(self.tol))

    def _fit_native(self, X, y, sample_weight):
        native = self._native(_LINEAR_MODES[self.mode])
        try:
            native.fit_in_place(X, y, sample_weight)
            self.solver_ = {"lu": "cholesky", "qr": "qr", "svd": "svd"}[self.mode]
            return native
        except RuntimeError:
            if self.mode != "lu":
                raise
        # Singular normal equations: the SVD solver's minimum-norm answer.
        native = self._native(kc.LinearDecompositionMode.SVD)
        native.fit_in_place(X, y, sample_weight)
        self.solver_ = "svd"
        return native


class Ridge(_LinearRegressor):
    """Least squares with an L2 penalty: minimises
    sum_i w_i (y_i - x_i w - b)^2 + alpha * ||w||^2, as scikit-learn's Ridge
    does (w_i = 1 without sample_weight). Solved by Cholesky on the centred
    normal equations, formed in one pass over X.

    Parameters
    ----------
    alpha : float, default=1.0
        The penalty strength, passed to the native model as its lambda; must be > 0.
    fit_intercept : bool, default=True
        Fit the intercept b; with False it is 0.
    penalize_bias : bool, default=False
        Also penalise the intercept (alpha * b^2 is added to the objective);
        without an intercept there is nothing to penalise.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_features_in_ : int
    n_iter_ : None
        The solver is direct, as scikit-learn's "cholesky".
    native_ : c_kestrix_core.RidgeRegression
    """

    _parameter_constraints = {
        "alpha": [_POSITIVE],
        "fit_intercept": ["boolean"],
        "penalize_bias": ["boolean"],
    }

    def __init__(self, alpha=1.0, *, fit_intercept=True, penalize_bias=False):
        self.alpha = alpha
        self.fit_intercept = fit_intercept
        self.penalize_bias = penalize_bias

    def _fit_native(self, X, y, sample_weight):
        native = kc.RidgeRegression(float(self.alpha), bool(self.penalize_bias),
                                    fit_intercept=bool(self.fit_intercept))
        native.fit_in_place(X, y, sample_weight)
        self.n_iter_ = None
        return native


class _SparseRegressor(_LinearRegressor):
    """Lasso and ElasticNet: weights rescaled as scikit-learn does, and the
    solver's iteration count, duality gap and convergence."""

    _SOLVER_NAMES = {"cd": "coordinate descent", "fista": "FISTA", "admm": "ADMM"}
    _parameter_constraints = {
        "alpha": [_NON_NEGATIVE],
        "max_iter": [_AT_LEAST_ONE],
        "tol": [_POSITIVE],
        "mode": [StrOptions(set(_SOLVER_NAMES))],
        "fit_intercept": ["boolean"],
        "admm_rho": [_POSITIVE],
        "penalize_bias": ["boolean"],
    }

    def fit(self, X, y, sample_weight=None):
        """Fit on X of shape (n_samples, n_features) and y of shape (n_samples,).

        sample_weight, if given, is rescaled to sum to n_samples (as
        scikit-learn does), so alpha keeps its meaning. Returns self.
        """
        return super().fit(X, y, sample_weight)

    def _sample_weight(self, sample_weight, X):
        if sample_weight is None or isinstance(sample_weight, numbers.Number):
            return None
        sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        return np.ascontiguousarray(sample_weight * (X.shape[0] / np.sum(sample_weight)))

    def _fit_native(self, X, y, sample_weight):
        n_samples = X.shape[0]
        native = self._native(n_samples)
        native.fit_in_place(X, y, sample_weight)
        self._record_fit(native, n_samples)
        return native

    def _record_fit(self, native, n_samples):
        """n_iter_, dual_gap_ and the convergence warning of a native fit."""
        self.n_iter_ = int(native.get_n_iter())
        # The native gap is on n_samples times scikit-learn's objective; the
        # proximal solvers compute none.
        self.dual_gap_ = (float(native.get_dual_gap()) / n_samples if self.mode == "cd"
                          else float("nan"))
        if not native.get_converged():
            warn_not_converged(self, self._SOLVER_NAMES[self.mode], self.n_iter_)

    def _solver_options(self):
        """The native mode and the keyword-only opt-ins for self.mode."""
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

    def __init__(self, alpha=1.0, *, max_iter=1000, tol=1e-4, mode="cd", fit_intercept=True,
                 admm_rho=1.0, penalize_bias=False):
        self.alpha = alpha
        self.max_iter = max_iter
        self.tol = tol
        self.mode = mode
        self.fit_intercept = fit_intercept
        self.admm_rho = admm_rho
        self.penalize_bias = penalize_bias

    def _native(self, n_samples):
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

    def __init__(self, alpha=1.0, *, l1_ratio=0.5, max_iter=1000, tol=1e-4, mode="cd",
                 fit_intercept=True, admm_rho=1.0, penalize_bias=False):
        self.alpha = alpha
        self.l1_ratio = l1_ratio
        self.max_iter = max_iter
        self.tol = tol
        self.mode = mode
        self.fit_intercept = fit_intercept
        self.admm_rho = admm_rho
        self.penalize_bias = penalize_bias

    _parameter_constraints = {
        **_SparseRegressor._parameter_constraints,
        "l1_ratio": [Interval(numbers.Real, 0, 1, closed="both")],
    }

    def _native(self, n_samples):
        native_mode, options = self._solver_options()
        scale = float(self.alpha) * n_samples
        return kc.ElasticnetRegression(scale * self.l1_ratio, scale * (1 - self.l1_ratio),
                                       int(self.max_iter), float(self.tol), native_mode,
                                       float(self.admm_rho), bool(self.penalize_bias),
                                       **options)


class LogisticRegression(ClassifierMixin, BaseEstimator):
    """L2-regularised logistic regression, with scikit-learn's objective.

    Minimises sum_i w_i logloss_i + ||coef||^2 / (2 C) (w_i the sample
    weights, 1 without them). scikit-learn's lbfgs minimises this divided by
    sum(w) (a weighted mean log-loss plus ||coef||^2 / (2 C sum(w))): the same
    minimiser. The intercept is not penalised.

    Any labels work (through ``classes_``). Two classes train one binary
    model (class 1 is ``classes_[1]``). More classes train one multinomial
    (softmax) model over all classes by default, or one binary model per
    class against the rest with ``multi_class="ovr"``; the predicted class is
    the one with the largest decision value.

    Parameters
    ----------
    C : float, default=1.0
        Inverse regularisation strength (> 0).
    solver : {"lbfgs", "newton", "cd"}, default="lbfgs"
        "newton" is Newton-CG on Hessian-vector products; "cd" runs L-BFGS.
    tol : float, default=1e-4
        Stopping tolerance with scikit-learn's meaning: the run stops once no
        entry of the gradient of the mean objective (the objective above
        divided by sum(w)) exceeds tol in absolute value, the test of scipy's
        L-BFGS-B (scikit-learn's lbfgs). The native solvers minimise the sum,
        whose gradient is sum(w) times larger, so they receive tol * sum(w)
        and test the gradient's largest absolute entry.
        Runs also stop, converged, once a step lowers the objective by no more
        than 64 machine epsilons relative to its value (as scikit-learn's
        lbfgs does), or when no step along the steepest descent direction
        lowers it any more.
    max_iter : int, default=100
        Iteration limit; reaching it without meeting tol gives a
        ``ConvergenceWarning``.
    fit_intercept : bool, default=True
    multi_class : {"auto", "multinomial", "ovr"}, default="auto"
        "auto" and "multinomial": one softmax model for more than two classes.
        "ovr": one binary model per class. Two classes always train the one
        binary model.
    ls_alpha_init, ls_rho, ls_c : float, default=1.0, 0.5, 1e-4
        Backtracking line-search settings.
    history_size : int, default=10
        L-BFGS memory.
    n_jobs : int or None, default=None
        Threads of fit (the objective is evaluated in parallel): None or -1
        every core, a positive n at most n, -2 every core but one, and so on.
        The model is the same whatever the number.
    verbose : int, default=0
        Above 0, fit prints the objective and the gradient's largest entry at
        every iteration.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
        float32 after a fit on float32 X (read and computed in float32, the
        sums in float64), as in scikit-learn; float64 otherwise.
    intercept_ : ndarray of shape (1,) or (n_classes,)
    n_iter_ : ndarray of shape (1,), or (n_classes,) for one-vs-rest
        Iterations run by each native fit.
    n_features_in_ : int
    natives_ : list of c_kestrix_core.LogisticRegression
        The fitted native models: one, or one per class for one-vs-rest.
    """

    _parameter_constraints = {
        "C": [_POSITIVE],
        "solver": [StrOptions(set(_LOGISTIC_SOLVERS))],
        "tol": [_NON_NEGATIVE],
        "max_iter": [_AT_LEAST_ONE],
        "fit_intercept": ["boolean"],
        "multi_class": [StrOptions(set(_MULTI_CLASS))],
        "ls_alpha_init": [_POSITIVE],
        "ls_rho": [Interval(numbers.Real, 0, 1, closed="neither")],
        "ls_c": [Interval(numbers.Real, 0, 1, closed="neither")],
        "history_size": [_AT_LEAST_ONE],
        "n_jobs": [numbers.Integral, None],
        "verbose": ["verbose"],
    }

    def __init__(self, *, C=1.0, solver="lbfgs", tol=1e-4, max_iter=100, fit_intercept=True,
                 multi_class="auto", ls_alpha_init=1.0, ls_rho=0.5, ls_c=1e-4,
                 history_size=10, n_jobs=None, verbose=0):
        self.C = C
        self.solver = solver
        self.tol = tol
        self.max_iter = max_iter
        self.fit_intercept = fit_intercept
        self.multi_class = multi_class
        self.ls_alpha_init = ls_alpha_init
        self.ls_rho = ls_rho
        self.ls_c = ls_c
        self.history_size = history_size
        self.n_jobs = n_jobs
        self.verbose = verbose

    def _native(self, weight_sum, multinomial):
        return kc.LogisticRegression(_LOGISTIC_SOLVERS[self.solver],
                                     1.0 / self.C, float(self.tol) * weight_sum,
                                     int(self.max_iter), float(self.ls_alpha_init),
                                     float(self.ls_rho), float(self.ls_c),
                                     int(self.history_size),
                                     fit_intercept=bool(self.fit_intercept),
                                     penalize_intercept=False, multinomial=multinomial,
                                     stall_tol=_STALL_TOL, threaded=True,
                                     tol_on_max_abs=True)

    @uses_n_jobs
    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit on X of shape (n_samples, n_features) and labels y, optionally
        weighted per sample; returns self."""
        # X as the caller holds it (float64 or float32, C or Fortran order):
        # the native fit reads it in place.
        X, y = fit_data(self, X, y, in_place=True)
        if sample_weight is not None:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                                 ensure_non_negative=True)
        weight_sum = X.shape[0] if sample_weight is None else float(sample_weight.sum())
        codes = encode_labels(self, y, at_least=2)
        multinomial, targets = self._targets(codes)
        natives = []
        for target in targets:
            native = self._native(weight_sum, multinomial)
            with native_errors(self), progress(self):
                native.fit_in_place(X, target, sample_weight)
            natives.append(native)
        return self._store(natives, multinomial, X.shape[1], X.dtype)

    def _targets(self, codes):
        """(multinomial, the targets of the native fits) for the class indices
        codes: the one multinomial or binary fit, or one fit per class."""
        multinomial = self._multinomial()
        if len(self.classes_) == 2 or multinomial:
            return multinomial, [codes]
        return multinomial, [(codes == k).astype(np.float64) for k in range(len(self.classes_))]

    def _multinomial(self):
        """Whether the fitted classes make one softmax model."""
        return len(self.classes_) > 2 and self.multi_class != "ovr"

    def _store(self, natives, multinomial, n_features, dtype=np.float64):
        """The fitted attributes from the native models, in X's dtype as
        scikit-learn keeps them (float32 for float32 X); returns self."""
        self.natives_ = natives
        self.n_iter_ = np.array([n.get_n_iter() for n in natives], dtype=np.int32)
        if not all(n.get_converged() for n in natives):
            warn_not_converged(self, self.solver, int(self.n_iter_.max()))
        rows = len(self.classes_) if multinomial else len(natives)
        self.coef_ = np.array([w for n in natives for w in n.get_weights()], dtype=dtype)
        self.coef_ = self.coef_.reshape(rows, n_features)
        self.intercept_ = np.array([b for n in natives for b in n.get_intercepts()],
                                   dtype=dtype)
        return self

    def decision_function(self, X):
        """Linear scores: shape (n_samples,) for two classes, else (n_samples, n_classes)."""
        X = predict_data(self, X, in_place=True)
        coef = self.coef_.T
        scores = np.empty((X.shape[0], coef.shape[1]), dtype=np.result_type(X, coef))
        # A block of rows at a time: a threaded BLAS product of a tall X may
        # pack a copy of all of it.
        rows = max(1, (1 << 20) // max(X.shape[1], 1))
        for start in range(0, X.shape[0], rows):
            np.matmul(X[start:start + rows], coef, out=scores[start:start + rows])
        scores += self.intercept_
        return scores.ravel() if len(self.classes_) == 2 else scores

    # Every prediction follows from coef_ and intercept_ through the model's
    # link (the logistic function, or the softmax of the multinomial model),
    # one product on the caller's X, as decision_function.

    def predict_proba(self, X):
        """Class probabilities, shape (n_samples, n_classes), columns in ``classes_`` order."""
        scores = self.decision_function(X)
        if len(self.classes_) == 2:
            p = expit(scores)
            return np.column_stack([1.0 - p, p])
        if self.coef_.shape[0] > 1 and len(self.natives_) == 1:
            return softmax(scores, axis=1)
        p = expit(scores)
        total = p.sum(axis=1, keepdims=True)
        return np.divide(p, total, out=np.full_like(p, 1.0 / p.shape[1]), where=total > 0)

    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))

    def predict(self, X):
        """Predicted labels, shape (n_samples,): the class with the largest
        decision value (two classes: the second one at a score >= 0)."""
        scores = self.decision_function(X)
        if len(self.classes_) == 2:
            return self.classes_[(scores >= 0).astype(np.intp)]
        return self.classes_[np.argmax(scores, axis=1)]
