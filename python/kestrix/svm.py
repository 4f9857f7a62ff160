"""Kernel support vector classification."""
import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin

import c_kestrix_core as kc

from ._base import encode_labels, fit_data, option, predict_data

__all__ = ["SVC"]

_KERNELS = {"linear": "linear", "poly": "poly", "rbf": "rbf"}


class SVC(ClassifierMixin, BaseEstimator):
    """Kernel support vector classifier trained by SMO, with probabilities from
    a logistic (Platt-style) calibration of the decision scores.

    Any labels work (through ``classes_``). Two classes train one native
    binary model on targets -1/+1 (+1 for ``classes_[1]``). With more classes,
    one binary model per class is trained against the rest (one-vs-rest):
    decision values are the per-class scores, the predicted class has the
    largest one, and probabilities are the per-class calibrated P(+1)
    normalised to sum 1.

    Parameters
    ----------
    C : float, default=1.0
        Upper bound of every dual coefficient.
    kernel : {"linear", "poly", "rbf"}, default="rbf"
    gamma : "scale", "auto" or float, default="scale"
        RBF width. "scale" is the native data-driven width,
        1 / (n_features * variance of all entries of X), derived at every fit;
        "auto" is 1 / n_features.
    degree : int, default=3
        Polynomial exponent of the "poly" kernel, (x . x' + coef0) ** degree.
    coef0 : float, default=0.0
    tol : float, default=1e-3
        Tolerance of the optimality and activity tests.
    max_passes : int, default=100
        Pass limit of SMO; the native loop runs at least 100 passes' worth.
    approx_kernel : bool, default=False
        Replace the training matrix by 100 random Fourier features (drawn
        with a fixed seed) and train a primal model on them.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_features_in_ : int
    natives_ : list of c_kestrix_core.SVMClassification
        One fitted native model per binary problem.
    """

    def __init__(self, *, C=1.0, kernel="rbf", gamma="scale", degree=3, coef0=0.0, tol=1e-3,
                 max_passes=100, approx_kernel=False):
        self.C = C
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.tol = tol
        self.max_passes = max_passes
        self.approx_kernel = approx_kernel

    def _native(self, n_features):
        kernel = option("kernel", self.kernel, _KERNELS)
        if not self.C > 0:
            raise ValueError(f"C must be > 0; got {self.C!r}")
        scale, gamma = False, self.gamma
        if isinstance(gamma, str):
            option("gamma", gamma, {"scale": None, "auto": None})
            scale = gamma == "scale"
            gamma = 1.0 / max(n_features, 1) if gamma == "auto" else 0.1
        elif not (isinstance(gamma, numbers.Real) and gamma > 0):
            raise ValueError(f"gamma must be 'scale', 'auto' or a float > 0; got {gamma!r}")
        return kc.SVMClassification(float(self.C), float(self.tol), int(self.max_passes), kernel,
                                    scale, float(gamma), float(self.coef0), int(self.degree),
                                    bool(self.approx_kernel))

    def fit(self, X, y):
        """Fit on X of shape (n_samples, n_features) and labels y; returns self."""
        X, y = fit_data(self, X, y)
        codes = encode_labels(self, y, at_least=2)
        K = len(self.classes_)
        problems = [codes] if K == 2 else [(codes == k).astype(np.float64) for k in range(K)]
        natives = []
        for target in problems:
            native = self._native(X.shape[1])
            native.fit(X, np.ascontiguousarray(2.0 * target - 1.0))
            natives.append(native)
        self.natives_ = natives
        return self

    def decision_function(self, X):
        """Decision scores: shape (n_samples,) for two classes, else (n_samples, n_classes)."""
        X = predict_data(self, X)
        return self._scores(X)

    def _scores(self, X):
        scores = np.column_stack([m.predict_score(X) for m in self.natives_])
        return scores.ravel() if len(self.classes_) == 2 else scores

    def predict(self, X):
        """Predicted labels, shape (n_samples,)."""
        X = predict_data(self, X)
        if len(self.classes_) == 2:
            return self.classes_[(self.natives_[0].predict(X) > 0).astype(np.intp)]
        return self.classes_[np.argmax(self._scores(X), axis=1)]

    def predict_proba(self, X):
        """Calibrated class probabilities, shape (n_samples, n_classes), in ``classes_`` order."""
        X = predict_data(self, X)
        # Native rows are (P(-1), P(+1)).
        if len(self.classes_) == 2:
            return self.natives_[0].predict_proba(X)
        p = np.column_stack([m.predict_proba(X)[:, 1] for m in self.natives_])
        total = p.sum(axis=1, keepdims=True)
        return np.divide(p, total, out=np.full_like(p, 1.0 / p.shape[1]), where=total > 0)

    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))
