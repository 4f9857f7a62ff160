"""Kernel support vector classification."""
import numbers
from itertools import combinations

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils._available_if import available_if
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import _check_sample_weight

import c_kestrix_core as kc

from ._base import encode_labels, fit_data, predict_data, warn_not_converged
from ._errors import native_errors
from ._threads import uses_n_jobs

__all__ = ["SVC"]

_KERNELS = {"linear": "linear", "poly": "poly", "rbf": "rbf"}
_SOLVERS = {"smo": "smo", "simplified": "simplified"}
_MULTICLASS = {"ovo": "ovo", "ovr": "ovr"}
_SHAPES = {"ovo": "ovo", "ovr": "ovr"}


class SVC(ClassifierMixin, BaseEstimator):
    """C-support vector classifier with the kernels "linear", "poly" and
    "rbf", defined as scikit-learn's ``SVC``: K(x, z) = x.z,
    (gamma x.z + coef0) ** degree and exp(-gamma |x - z|^2).

    The default solver ``"smo"`` solves the dual problem to a maximal KKT
    violation of ``tol`` (second-order working-set selection, shrinking, a
    kernel-row cache of ``cache_size`` MB); ``"simplified"`` runs the native
    module's simplified SMO passes instead (``max_passes``; it takes no sample
    weights).

    Any labels work (through ``classes_``). Two classes train one binary
    model, positive towards ``classes_[1]``. With more classes,
    ``multiclass="ovo"`` (default) trains one model per pair of classes on
    that pair's samples, as scikit-learn does (with the "smo" solver the pairs
    are fitted natively, side by side, on their rows of X, and prediction
    evaluates the kernel once per sample and support vector for all pairs):
    ``predict`` takes the class with most votes, ties going to the largest
    summed confidence (the argmax of the "ovr"-shaped decision function). ``multiclass="ovr"`` trains
    one model per class against the rest instead.

    Probabilities: with ``probability=True`` every binary model fits a
    logistic (Platt-style) calibration of its training decision values during
    ``fit``, and ``predict_proba`` and ``predict_log_proba`` are available;
    with ``probability=False`` (the default, as in scikit-learn) no
    calibration is fitted, which saves its cost, and they raise
    AttributeError. Decisions and predictions are the same either way.
    Two classes: the calibrated P(``classes_[1]``). One-vs-one:
    the pairwise probabilities coupled as by Wu, Lin and Weng (2004).
    One-vs-rest: the per-class probabilities normalised to sum 1. The
    calibration is not cross-validated as scikit-learn's, and ``predict``
    follows the decision function, so near the boundary the class of largest
    probability may differ from the predicted one.

    Parameters
    ----------
    C : float, default=1.0
        Upper bound of every dual coefficient (times the sample's weight and
        its class weight).
    kernel : {"linear", "poly", "rbf"}, default="rbf"
    degree : int, default=3
    gamma : "scale", "auto" or float, default="scale"
        "scale" is 1 / (n_features * X.var()), "auto" 1 / n_features.
    coef0 : float, default=0.0
    shrinking : bool, default=True
    probability : bool, default=False
        Fit the probability calibration (see above).
    tol : float, default=1e-3
    cache_size : float, default=200
        Kernel-row cache per binary model, in MB.
    class_weight : dict, "balanced" or None, default=None
    max_iter : int, default=-1
        Limit on solver steps per binary model, -1 for none.
    decision_function_shape : {"ovr", "ovo"}, default="ovr"
    multiclass : {"ovo", "ovr"}, default="ovo"
    solver : {"smo", "simplified"}, default="smo"
    max_passes : int, default=100
        Pass limit of the simplified solver (at least 100 passes' worth run).
    approx_kernel : bool, default=False
        Replace the features by 100 random Fourier features of the rbf
        kernel (fixed seed) and train a primal model on them.
    n_jobs : int or None, default=None
        Threads of fit and prediction (the one-vs-one pairs are solved side by
        side, kernel rows computed in parallel): None or -1 every core, a
        positive n at most n, -2 every core but one, and so on. The model is
        the same whatever the number.
    verbose : int, default=0
        Above 0, fit prints each binary model's solver steps and support
        vectors once it is solved.

    Attributes
    ----------
    classes_, n_features_in_, class_weight_
    support_ : ndarray of shape (n_SV,)
        Indices of the support vectors, grouped by class.
    support_vectors_ : ndarray of shape (n_SV, n_features)
    n_support_ : ndarray of shape (n_classes,)
    dual_coef_ : ndarray of shape (n_classes - 1, n_SV)
        y_i alpha_i, in scikit-learn's one-vs-one layout (with
        ``multiclass="ovr"``: shape (n_classes, n_SV), one row per class model).
    intercept_ : ndarray of shape (n_models,)
    coef_ : ndarray of shape (n_models, n_features)
        Linear kernel only.
    fit_status_ : int
        0 when every binary model met ``tol``, 1 when one stopped at ``max_iter``.
    n_iter_ : ndarray of shape (n_models,)
    natives_ : list of c_kestrix_core.SVMClassification
    """

    _parameter_constraints = {
        "C": [Interval(numbers.Real, 0, None, closed="neither")],
        "kernel": [StrOptions(set(_KERNELS))],
        "degree": [Interval(numbers.Integral, 0, None, closed="left")],
        "gamma": [StrOptions({"scale", "auto"}), Interval(numbers.Real, 0, None,
                                                          closed="neither")],
        "coef0": [Interval(numbers.Real, None, None, closed="neither")],
        "shrinking": ["boolean"],
        "probability": ["boolean"],
        "tol": [Interval(numbers.Real, 0, None, closed="neither")],
        "cache_size": [Interval(numbers.Real, 0, None, closed="neither")],
        "class_weight": [StrOptions({"balanced"}), dict, None],
        "max_iter": [Interval(numbers.Integral, -1, None, closed="left")],
        "decision_function_shape": [StrOptions(set(_SHAPES))],
        "multiclass": [StrOptions(set(_MULTICLASS))],
        "solver": [StrOptions(set(_SOLVERS))],
        "max_passes": [Interval(numbers.Integral, 1, None, closed="left")],
        "approx_kernel": ["boolean"],
        "n_jobs": [numbers.Integral, None],
        "verbose": ["verbose"],
    }

    def __init__(self, *, C=1.0, kernel="rbf", degree=3, gamma="scale", coef0=0.0,
                 shrinking=True, probability=False, tol=1e-3, cache_size=200,
                 class_weight=None, max_iter=-1, decision_function_shape="ovr",
                 multiclass="ovo", solver="smo", max_passes=100, approx_kernel=False,
                 n_jobs=None, verbose=0):
        self.C = C
        self.kernel = kernel
        self.degree = degree
        self.gamma = gamma
        self.coef0 = coef0
        self.shrinking = shrinking
        self.probability = probability
        self.tol = tol
        self.cache_size = cache_size
        self.class_weight = class_weight
        self.max_iter = max_iter
        self.decision_function_shape = decision_function_shape
        self.multiclass = multiclass
        self.solver = solver
        self.max_passes = max_passes
        self.approx_kernel = approx_kernel
        self.n_jobs = n_jobs
        self.verbose = verbose

    def _gamma_value(self, X):
        gamma = self.gamma
        if isinstance(gamma, str):
            if gamma == "auto":
                return 1.0 / max(X.shape[1], 1)
            var = _variance(X) if X.size else 0.0
            return 1.0 / (max(X.shape[1], 1) * var) if var > 0 else 1.0
        return float(gamma)

    def _native(self, kernel, solver):
        return kc.SVMClassification(
            float(self.C), float(self.tol), int(self.max_passes), kernel, False,
            float(self._gamma), float(self.coef0), int(self.degree), bool(self.approx_kernel),
            solver=solver, cache_size=float(self.cache_size), shrinking=bool(self.shrinking),
            max_iter=int(self.max_iter), calibrate=bool(self.probability))

    def _kernel_input(self, X):
        # The native polynomial kernel is (x.z + coef0)^degree: gamma enters
        # through the features, (sqrt(gamma) x).(sqrt(gamma) z) = gamma x.z.
        if self.kernel == "poly" and self._gamma != 1.0:
            return np.asfortranarray(X * np.sqrt(self._gamma))
        return X

    @uses_n_jobs
    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fit on X of shape (n_samples, n_features) and labels y, optionally
        weighted per sample (weights scale C); returns self."""
        # X as the caller holds it (float64 or float32, C or Fortran order):
        # the native fits read it in place.
        X, y = fit_data(self, X, y, in_place=True)
        kernel, solver, multiclass = self.kernel, self.solver, self.multiclass
        codes = encode_labels(self, y, at_least=2).astype(np.intp)
        K = len(self.classes_)
        # compute_class_weight gives ones for None; that is skipped on this
        # per-fit path of a few milliseconds.
        self.class_weight_ = np.ones(K) if self.class_weight is None else compute_class_weight(
            self.class_weight, classes=self.classes_, y=y)
        weights = None
        if sample_weight is not None or self.class_weight is not None:
            weights = np.ones(X.shape[0]) if sample_weight is None else _check_sample_weight(
                sample_weight, X, dtype=np.float64, ensure_non_negative=True)
            weights = np.ascontiguousarray(weights * self.class_weight_[codes])
        self._gamma = self._gamma_value(X)
        Xk = self._kernel_input(X)

        self._first_positive = True
        self._ovo = K > 2 and multiclass == "ovo"
        # Fixed at fit: the models' kind decides how they are scored.
        self._shared_scores = self._ovo and self._shared_ovo()
        if self._shared_scores:
            # Every pair on its classes' rows of X, natively: no subset copies,
            # and the support layout comes back ready.
            natives = self._native(kernel, solver).copies(K * (K - 1) // 2)
            with native_errors(self):
                support, n_support, dual_coef = kc.SVMClassification.fit_one_vs_one_in_place(
                    natives, Xk, codes.astype(np.float64), weights)
            self.natives_ = natives
            self.support_ = support.astype(np.int32)
            # Column-major, as prediction hands them to the native scoring.
            self.support_vectors_ = np.asfortranarray(X[self.support_], dtype=np.float64)
            self.n_support_ = n_support.astype(np.int32)
            self.dual_coef_ = dual_coef
            self.intercept_ = np.array([n.get_intercept() for n in natives], dtype=np.float64)
        else:
            self._fit_problems(X, Xk, codes, weights)
        natives = self.natives_
        self.n_iter_ = np.array([n.get_n_iter() for n in natives], dtype=np.int32)
        if self.verbose:
            for k, native in enumerate(natives, 1):
                print(f"[SVC] model {k} of {len(natives)}: {native.get_n_iter()} solver steps, "
                      f"{len(native.get_support())} support vectors"
                      + ("" if native.get_converged() else ", stopped at max_iter"), flush=True)
        converged = all(n.get_converged() for n in natives)
        self.fit_status_ = 0 if converged else 1
        if not converged and solver == "smo":
            warn_not_converged(self, "SMO", int(self.n_iter_.max()))
        return self

    def _shared_ovo(self):
        """One-vs-one pairs fitted and scored natively on the shared data
        (the smo solver on the kernel itself, not on a feature map)."""
        return self.solver == "smo" and not self.approx_kernel

    def _fit_problems(self, X, Xk, codes, weights):
        """Binary models fitted one per problem, each on its own rows."""
        K = len(self.classes_)
        kernel, solver, multiclass = self.kernel, self.solver, self.multiclass
        # Each problem: (sample indices or None for all, +1 mask over them).
        if K == 2:
            # classes_[0] is the native +1, as in the pairs (and in
            # scikit-learn's solver): the working-set choices then follow
            # scikit-learn's, which on badly scaled data takes markedly
            # fewer steps. The public sign points to classes_[1].
            problems = [(None, codes == 0)]
        elif multiclass == "ovo":
            problems = []
            for i, j in combinations(range(K), 2):
                rows = np.flatnonzero((codes == i) | (codes == j))
                problems.append((rows, codes[rows] == i))
        else:
            problems = [(None, codes == k) for k in range(K)]
        natives = [self._native(kernel, solver) for _ in problems]
        targets = [np.where(positive, 1.0, -1.0) for _, positive in problems]
        with native_errors(self):
            self._fit_natives(natives, Xk, targets, problems, weights)
        supports, coefs = [], []
        for native, target, (rows, _) in zip(natives, targets, problems):
            local, coef = _support_of(native, target)
            supports.append(local if rows is None else rows[local])
            coefs.append(coef * self._binary_sign())
        self.natives_ = natives
        self._set_support(X, codes, problems, supports, coefs)

    @staticmethod
    def _fit_natives(natives, Xk, targets, problems, weights):
        if len(problems) == 1:
            natives[0].fit_in_place(Xk, targets[0], weights)
            return
        # Independent problems, fitted side by side: all rows of X in place,
        # a pair's own rows copied once.
        kc.SVMClassification.fit_weighted_each_in_place(
            natives, [Xk if rows is None else Xk[rows] for rows, _ in problems], targets,
            [None if weights is None else weights if rows is None else weights[rows]
             for rows, _ in problems])

    def _set_support(self, X, codes, problems, supports, coefs):
        """scikit-learn's support attributes from the binary models: support
        vectors grouped by class, and their dual coefficients in the
        one-vs-one layout (pair (i, j): class i's in row j - 1, class j's in
        row i)."""
        K = len(self.classes_)
        every = np.unique(np.concatenate(supports)) if supports else np.empty(0, np.intp)
        self.support_ = every[np.lexsort((every, codes[every]))].astype(np.int32)
        self.support_vectors_ = np.asfortranarray(X[self.support_], dtype=np.float64)
        self.n_support_ = np.bincount(codes[self.support_], minlength=K).astype(np.int32)
        position = np.full(X.shape[0], -1, dtype=np.intp)
        position[self.support_] = np.arange(len(self.support_))
        ovr = K > 2 and not self._ovo
        self.dual_coef_ = np.zeros((K if ovr else K - 1, len(self.support_)))
        pairs = list(combinations(range(K), 2)) if self._ovo else [None] * len(problems)
        for p, (pair, sv, coef) in enumerate(zip(pairs, supports, coefs)):
            if ovr or K == 2:
                rows = np.full(len(sv), p)
            else:
                i, j = pair
                rows = np.where(codes[sv] == i, j - 1, i)
            self.dual_coef_[rows, position[sv]] = coef
        self.intercept_ = self._binary_sign() * np.array(
            [n.get_intercept() for n in self.natives_], dtype=np.float64)

    def _binary_sign(self):
        """-1 where the native +1 of a two-class model is classes_[0] (models
        fitted since that convention; older pickles keep classes_[1])."""
        return -1.0 if len(self.classes_) == 2 and getattr(self, "_first_positive", False) else 1.0

    @property
    def coef_(self):
        """Primal weights of each binary model (linear kernel only)."""
        if self.kernel != "linear" or self.approx_kernel:
            raise AttributeError("coef_ is only available when using a linear kernel")
        return self._binary_sign() * np.array([n.get_coef() for n in self.natives_],
                                              dtype=np.float64)

    def _pair_scores(self, X):
        """Decision values of every binary model, shape (n_samples, n_models)."""
        X = self._kernel_input(predict_data(self, X, in_place=True))
        if getattr(self, "_shared_scores", False):
            # One kernel evaluation per test sample and support vector, shared
            # by every pair (linear: one product with every pair's weights).
            sv = np.asfortranarray(self._kernel_input(self.support_vectors_))
            return kc.SVMClassification.one_vs_one_scores_in_place(
                self.natives_, X, sv, self.n_support_, self.dual_coef_), X
        return self._binary_sign() * kc.SVMClassification.predict_score_each_in_place(
            self.natives_, X), X

    @uses_n_jobs
    def decision_function(self, X):
        """Decision values: shape (n_samples,) for two classes; with more,
        (n_samples, n_classes) for decision_function_shape "ovr" (votes plus a
        confidence below 1/3 in magnitude, as scikit-learn) or the pair values
        (n_samples, n_pairs) for "ovo"."""
        scores, _ = self._pair_scores(X)
        K = len(self.classes_)
        if K == 2:
            return scores.ravel()
        if self._ovo and self.decision_function_shape == "ovr":
            return kc.SVMClassification.one_vs_one_votes(scores)
        return scores

    @uses_n_jobs
    def predict(self, X):
        """Predicted labels, shape (n_samples,)."""
        scores, _ = self._pair_scores(X)
        K = len(self.classes_)
        if K == 2:
            return self.classes_[(scores.ravel() > 0).astype(np.intp)]
        if self._ovo:
            scores = kc.SVMClassification.one_vs_one_votes(scores)
        return self.classes_[np.argmax(scores, axis=1)]

    def _check_proba(self):
        natives = getattr(self, "natives_", None)
        if natives is None and not self.probability:
            raise AttributeError("predict_proba is not available when probability=False")
        if natives is not None and not all(n.get_calibrate() for n in natives):
            raise AttributeError("predict_proba is not available: the model was fitted with "
                                 "probability=False")
        return True

    @available_if(_check_proba)
    @uses_n_jobs
    def predict_proba(self, X):
        """Calibrated class probabilities, shape (n_samples, n_classes), in
        ``classes_`` order."""
        X = self._kernel_input(predict_data(self, X, in_place=True))
        # Native rows are (P(-1), P(+1)).
        if len(self.classes_) == 2:
            proba = self.natives_[0].predict_proba_in_place(X)
            return proba[:, ::-1].copy() if self._binary_sign() < 0 else proba
        p = np.column_stack([m.predict_proba_in_place(X)[:, 1] for m in self.natives_])
        if self._ovo:
            return _couple(p, len(self.classes_))
        total = p.sum(axis=1, keepdims=True)
        return np.divide(p, total, out=np.full_like(p, 1.0 / p.shape[1]), where=total > 0)

    @available_if(_check_proba)
    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))


def _variance(X, block=1 << 20):
    """X.var() in float64, a block of rows at a time: X.var() itself holds X
    minus its mean, a copy of X."""
    rows = max(1, block // max(X.shape[1], 1))
    total = X.size
    mean = sum(float(X[i:i + rows].sum(dtype=np.float64))
               for i in range(0, X.shape[0], rows)) / total
    squares = 0.0
    for i in range(0, X.shape[0], rows):
        d = np.subtract(X[i:i + rows], mean, dtype=np.float64)
        squares += float(np.dot(d.ravel(), d.ravel()))
    return squares / total


def _support_of(native, target):
    """Indices (into the model's training rows) of its support vectors and
    their coefficients y_i alpha_i."""
    if native.get_solver() == "smo":
        local = np.asarray(native.get_support(), dtype=np.intp)
        alphas = np.asarray(native.get_alphas(), dtype=np.float64)
    else:  # the simplified solver keeps every training sample
        alphas = np.asarray(native.get_alphas(), dtype=np.float64)
        local = np.flatnonzero(alphas != 0)
        alphas = alphas[local]
    return local, alphas * target[local]


def _couple(r, K):
    """Class probabilities from pairwise ones (r[:, p] = P(i | i or j) for the
    p-th pair i < j), by the second method of Wu, Lin and Weng (2004): the
    minimiser of sum_{i != j} (r_ji p_i - r_ij p_j)^2 over the simplex, by
    their fixed-point iteration, for all samples at once."""
    n = r.shape[0]
    R = np.zeros((n, K, K))
    for p, (i, j) in enumerate(combinations(range(K), 2)):
        R[:, i, j] = np.clip(r[:, p], 1e-7, 1 - 1e-7)
        R[:, j, i] = 1.0 - R[:, i, j]
    Q = -R.transpose(0, 2, 1) * R
    diag = (R ** 2).sum(axis=1)
    Q[:, np.arange(K), np.arange(K)] = diag
    prob = np.full((n, K), 1.0 / K)
    # Each sample stops on its own test, so its result does not depend on
    # the other samples predicted with it.
    rows = np.arange(n)
    for _ in range(max(100, K)):
        Qr, diag_r, p = Q[rows], diag[rows], prob[rows]
        Qp = np.einsum("nij,nj->ni", Qr, p)
        pQp = (p * Qp).sum(axis=1)
        going = np.max(np.abs(Qp - pQp[:, None]), axis=1) >= 0.005 / K
        rows, Qr, diag_r, p, Qp, pQp = (a[going] for a in (rows, Qr, diag_r, p, Qp, pQp))
        if len(rows) == 0:
            break
        for t in range(K):
            diff = (pQp - Qp[:, t]) / diag_r[:, t]
            p[:, t] += diff
            scale = 1.0 + diff
            pQp = (pQp + diff * (diff * diag_r[:, t] + 2.0 * Qp[:, t])) / scale ** 2
            Qp = (Qp + diff[:, None] * Qr[:, :, t]) / scale[:, None]
            p /= scale[:, None]
        prob[rows] = p
    return prob
