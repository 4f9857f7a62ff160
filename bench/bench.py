"""Kestrix against scikit-learn (and scikit-learn-intelex) on synthetic workloads.

Run with `make bench` (full size) or `make bench-quick` (a tenth of the rows, a
smoke test of every suite). Every workload runs in this one process: Kestrix and
its peers are timed alternately, several times, and the medians are compared;
the peak memory of one fit of each side is measured beside its time.

Suites (`--suite`, comma-separated, or "all"):
- product: each kestrix estimator at its defaults against scikit-learn's at its
  defaults, on the same values as a C-ordered float64 array (what NumPy and
  make_* give), an F-ordered one and a C-ordered float32 one; then the raw
  module's solvers, with the BLAS or LAPACK floor where one operation dominates.
- floors: each dense kernel's kestrix time over the BLAS/LAPACK operations it
  cannot avoid, timed with numpy/scipy on the same arrays.
- peer: the public peer suite's workloads as it gives them, kestrix against
  scikit-learn and scikit-learn-intelex in one table.

Output: Markdown tables on stdout, bench/results*.json and bench/ratios*.png.
"""
import argparse
import ctypes
import gc
import json
import os
import platform
import sys
import time
from datetime import datetime, timezone

import numpy as np
import scipy.linalg
import scipy.linalg.blas

SUITES = ("product", "floors", "peer")
DEFAULT_SUITES = "product,floors"


def _suites(text):
    names = SUITES if text == "all" else tuple(s for s in text.split(",") if s)
    unknown = set(names) - set(SUITES)
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown suite {', '.join(sorted(unknown))}; "
                                         f"choose from {', '.join(SUITES)} or all")
    return names


# The peer of the product table: scikit-learn, or scikit-learn-intelex's
# estimators patched into scikit-learn's names (before any estimator is
# imported, so every workload gets them). The peer suite imports
# scikit-learn-intelex's classes itself and needs scikit-learn unpatched.
_early_parser = argparse.ArgumentParser(add_help=False)
_early_parser.add_argument("--peer", choices=("sklearn", "intelex"), default="sklearn")
_early_parser.add_argument("--suite", type=_suites, default=DEFAULT_SUITES)
try:
    _early = _early_parser.parse_known_args()[0]
except SystemExit:  # main() reports the bad argument with the full usage
    _early = _early_parser.parse_args([])
PEER = _early.peer
if PEER == "intelex" and "peer" not in _early.suite:
    from sklearnex import patch_sklearn
    patch_sklearn(verbose=False)

from sklearn.cluster import KMeans as SkKMeans
from sklearn.decomposition import PCA as SkPCA
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import ElasticNet, Lasso, Ridge
from sklearn.linear_model import LinearRegression as SkLinearRegression
from sklearn.linear_model import LogisticRegression as SkLogisticRegression
from sklearn.metrics import accuracy_score, r2_score
from sklearn.tree import DecisionTreeClassifier

import c_kestrix_core as kc
import kestrix

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 0


# ---------------------------------------------------------------- data

def regression_data(n, m, seed=SEED, informative=None):
    """Standard normal features; y from a few (or all) of them plus noise."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    w = np.zeros(m)
    k = m if informative is None else informative
    w[:k] = rng.uniform(-3, 3, k)
    y = X @ w + 2.0 + rng.standard_normal(n)
    return X, y


def classification_data(n, m, informative, seed=SEED, flip=0.05):
    """Two classes from a linear rule on the informative features, some labels
    flipped; the other features are noise."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, m))
    w = rng.standard_normal(informative)
    score = X[:, :informative] @ w + 0.5 * np.sin(3 * X[:, 0])
    y = (score > 0).astype(float)
    flips = rng.random(n) < flip
    y[flips] = 1.0 - y[flips]
    return X, y


def blobs(n, m, k, seed=SEED):
    """Gaussian blobs of unit spread around centres drawn in [-10, 10]^m."""
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-10, 10, (k, m))
    labels = rng.integers(0, k, n)
    return centers[labels] + rng.standard_normal((n, m))


def augmented(X):
    return np.asfortranarray(np.hstack([X, np.ones((X.shape[0], 1))]))


# The input kinds of the product and floors tables: the same values as users
# pass them (C-ordered float64, as NumPy and make_* give), F-ordered, and
# C-ordered float32. The raw module's rows keep their column-major float64.
INPUTS = ("C f64", "F f64", "C f32")
RAW_INPUT = "F f64"


def as_input(X, kind):
    dtype = np.float32 if kind.endswith("f32") else np.float64
    if kind.startswith("F"):
        return np.asfortranarray(X, dtype=dtype)
    return np.ascontiguousarray(X, dtype=dtype)


def input_kinds(*arrays):
    """(kind, arrays in that kind) for each input kind; every kind holds the
    same values (rounded to float32 in the float32 kind)."""
    for kind in INPUTS:
        yield kind, [as_input(A, kind) for A in arrays]


def as64(X):
    """The values X holds, as float64 (no copy for float64): quality figures
    are computed in float64 on the data each side was given."""
    return np.asarray(X, dtype=np.float64)


# ---------------------------------------------------------------- timing

# After a threaded call, OpenBLAS's worker threads spin for a while before they
# sleep. Kestrix and numpy/scikit-learn load two different OpenBLAS builds, so
# the next contender would run against the previous one's spinning threads;
# a pause before each timed call lets them settle.
SETTLE_S = 0.25


def run_timed(fn):
    time.sleep(SETTLE_S)
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def _status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


try:
    _malloc_trim = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):
    _malloc_trim = None


def peak_mb(fn):
    """How far one call of fn raises the resident memory above what it was
    before the call, in MB: the kernel's high-water mark (VmHWM) is reset to
    the current resident set by writing 5 to /proc/self/clear_refs. Freed
    memory is handed back first, so the call cannot reuse pages that are
    already resident. None where the kernel offers no reset."""
    gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = _status_kib("VmRSS")
    except (OSError, KeyError):
        return None
    result = fn()
    peak = _status_kib("VmHWM")
    del result
    return (peak - before) / 1024


def time_alternately(contenders, repeats, predict=None):
    """Median fit (and predict) seconds of each contender (key, fit), run
    alternately so that load from elsewhere hits every contender alike, and
    the last model of each. Keys are (side, label); floors are not predicted."""
    fit_times = {key: [] for key, _ in contenders}
    predict_times = {key: [] for key, _ in contenders}
    models = {}
    for r in range(repeats):
        # Alternate the order too, so no contender always follows the same one.
        order = contenders if r % 2 == 0 else contenders[::-1]
        for key, fit in order:
            model, seconds = run_timed(fit)
            fit_times[key].append(seconds)
            models[key] = model
            if predict is not None and key[0] != "floor":
                _, seconds = run_timed(lambda: predict(model))
                predict_times[key].append(seconds)
        print(f"    repeat {r + 1}/{repeats} done", flush=True)
    median = {key: float(np.median(v)) for key, v in fit_times.items()}
    median_predict = {key: float(np.median(v)) for key, v in predict_times.items() if v}
    return median, median_predict, models


class Workload:
    """A data set, Kestrix variants, peers, and the pairs to compare.

    variants / peers: {label: fit function returning a fitted model}; a
    variant given as a string is one Kestrix refuses (the string says why).
    pairs: (Kestrix label, peer label, floor label or None).
    predict: (model, X) -> predictions, timed when given.
    quality: (model, is_peer) -> float or str.
    input: the kind of X both sides get; repeats: at most this many timed runs.
    """

    def __init__(self, name, data, settings, metric, variants, peers, pairs, quality,
                 floors=None, predict=None, notes="", input=RAW_INPUT, repeats=None):
        self.name, self.data, self.settings, self.metric = name, data, settings, metric
        self.variants, self.peers, self.pairs = variants, peers, pairs
        self.quality, self.floors, self.predict = quality, floors or {}, predict
        self.notes, self.input, self.repeats = notes, input, repeats


def measure(workload, repeats):
    """Median fit (and predict) time of every variant, peer and floor, and the
    peak memory of one more fit of each variant and peer, outside the timed
    runs."""
    repeats = min(repeats, workload.repeats or repeats)
    contenders = [(("kestrix", k), f) for k, f in workload.variants.items() if callable(f)]
    contenders += [(("peer", k), f) for k, f in workload.peers.items()]
    contenders += [(("floor", k), f) for k, f in workload.floors.items()]
    median, median_predict, models = time_alternately(contenders, repeats, workload.predict)
    peaks = {key: peak_mb(fit) for key, fit in contenders if key[0] != "floor"}
    rows = []
    for ours, theirs, floor in workload.pairs:
        refused = workload.variants[ours] if not callable(workload.variants[ours]) else None
        row = {
            "workload": workload.name, "kestrix": ours, "peer": theirs, "input": workload.input,
            "data": workload.data, "settings": workload.settings, "metric": workload.metric,
            "kestrix_fit_s": None if refused else median[("kestrix", ours)],
            "peer_fit_s": median[("peer", theirs)],
            "kestrix_peak_mb": None if refused else peaks[("kestrix", ours)],
            "peer_peak_mb": peaks[("peer", theirs)],
            "kestrix_quality": refused or workload.quality(models[("kestrix", ours)], False),
            "peer_quality": workload.quality(models[("peer", theirs)], True),
            "floor": floor, "floor_s": median[("floor", floor)] if floor else None,
        }
        row["fit_ratio"] = None if refused else row["peer_fit_s"] / row["kestrix_fit_s"]
        if ("kestrix", ours) in median_predict:
            row["kestrix_predict_s"] = median_predict[("kestrix", ours)]
            row["peer_predict_s"] = median_predict[("peer", theirs)]
            row["predict_ratio"] = row["peer_predict_s"] / row["kestrix_predict_s"]
        rows.append(row)
    return rows


# ---------------------------------------------------------------- workloads

def linear_workloads(scale):
    n, m = 200_000 // scale, 50
    X, y = regression_data(n, m)
    X = np.asfortranarray(X)
    Xa = augmented(X)
    lam = 10.0
    # The normal equations are one symmetric rank-k product; QR and SVD are
    # one LAPACK factorisation each.
    floors = {
        "X'X": lambda: Xa.T @ Xa,
        "dgeqrf": lambda: scipy.linalg.qr(Xa, mode="r", overwrite_a=False),
        "dgesvd": lambda: scipy.linalg.svd(Xa, full_matrices=False, lapack_driver="gesvd"),
    }

    def r2(model, is_peer):
        return r2_score(y, model.predict(X))

    def fit(mode):
        return lambda: _fitted(kc.LinearRegression(mode), X, y)

    linear = Workload(
        "LinearRegression", f"{n:,} × {m}", "", "R² (train)",
        {"LU": fit(kc.LU), "QR": fit(kc.QR), "SVD": fit(kc.SVD)},
        {"LinearRegression": lambda: SkLinearRegression().fit(X, y)},
        [("LU", "LinearRegression", "X'X"), ("QR", "LinearRegression", "dgeqrf"),
         ("SVD", "LinearRegression", "dgesvd")],
        r2, floors)
    ridge = Workload(
        "RidgeRegression", f"{n:,} × {m}", f"λ = alpha = {lam:g}", "R² (train)",
        {f"λ={lam:g}": lambda: _fitted(kc.RidgeRegression(lam), X, y)},
        {f"Ridge(alpha={lam:g})": lambda: Ridge(alpha=lam).fit(X, y)},
        [(f"λ={lam:g}", f"Ridge(alpha={lam:g})", "X'X")],
        r2, {"X'X": floors["X'X"]})
    return [linear, ridge]


def sparse_workloads(scale):
    n, m = 20_000 // scale, 200
    X, y = regression_data(n, m, informative=20)
    X = np.asfortranarray(X)
    alpha, l1_ratio = 0.1, 0.5
    lam = alpha * n
    lam1, lam2 = alpha * l1_ratio * n, alpha * (1 - l1_ratio) * n
    tol, max_iter = 1e-6, 10_000
    # ADMM's penalty on the same scale as the Gram matrix's diagonal (about n
    # for standardised features); with the default 1.0 it crawls.
    rho = float(n)

    def objective(lambda1, lambda2):
        # Kestrix's objective (a sum over samples) evaluated at both solutions.
        def value(model, is_peer):
            w = model.coef_ if is_peer else np.array(model.get_weights())
            b = model.intercept_ if is_peer else model.get_bias()
            r = X @ w + b - y
            return (0.5 * r @ r + lambda1 * np.abs(w).sum()
                    + 0.5 * lambda2 * (w @ w + b * b))
        return value

    lasso = Workload(
        "LassoRegression", f"{n:,} × {m}",
        f"λ = alpha·n, alpha = {alpha:g}, tol {tol:g}, ADMM rho = n",
        "objective ½‖r‖² + λ‖w‖₁ (both at Kestrix scale)",
        {mode: (lambda mode=mode: _fitted(kc.LassoRegression(
            lam, max_iter, tol, getattr(kc.LassoSolverMode, mode), rho), X, y))
         for mode in ("FISTA", "ADMM")},
        {f"Lasso(alpha={alpha:g})": lambda: Lasso(alpha=alpha).fit(X, y)},
        [(mode, f"Lasso(alpha={alpha:g})", None) for mode in ("FISTA", "ADMM")],
        objective(lam, 0.0))
    enet = Workload(
        "ElasticnetRegression", f"{n:,} × {m}",
        f"λ₁ = alpha·l1_ratio·n, λ₂ = alpha·(1−l1_ratio)·n, alpha = {alpha:g}, "
        f"l1_ratio = {l1_ratio:g}, ADMM rho = n",
        "objective ½‖r‖² + λ₁‖w‖₁ + λ₂/2·(‖w‖² + b²)",
        {mode: (lambda mode=mode: _fitted(kc.ElasticnetRegression(
            lam1, lam2, max_iter, tol, getattr(kc.ElasticNetSolverMode, mode), rho), X, y))
         for mode in ("FISTA", "ADMM")},
        {"ElasticNet": lambda: ElasticNet(alpha=alpha, l1_ratio=l1_ratio).fit(X, y)},
        [(mode, "ElasticNet", None) for mode in ("FISTA", "ADMM")],
        objective(lam1, lam2))
    return [lasso, enet]


def _with_iterations(value, model):
    n_iter = getattr(model, "n_iter_", None)
    if n_iter is None:
        return f"{value:.10g}"
    return f"{value:.10g} / {int(np.max(n_iter))} it"


def least_squares_objective(X, y, alpha=0.0):
    """‖y − Xw − b‖² + alpha‖w‖² at a fitted model (X's values in float64)."""
    def value(model, is_peer):
        w = model.coef_.astype(np.float64)
        r = y - as64(X) @ w - model.intercept_
        return _with_iterations(r @ r + alpha * w @ w, model)
    return value


def elastic_net_objective(X, y, alpha, l1_ratio):
    """scikit-learn's objective ‖r‖²/(2n) + alpha·l1_ratio‖w‖₁ +
    alpha·(1 − l1_ratio)/2·‖w‖², with n_iter_."""
    def value(model, is_peer):
        w = model.coef_.astype(np.float64)
        r = y - as64(X) @ w - model.intercept_
        objective = (r @ r / (2 * len(y)) + alpha * l1_ratio * np.abs(w).sum()
                     + 0.5 * alpha * (1 - l1_ratio) * w @ w)
        return _with_iterations(objective, model)
    return value


def kestrix_linear_workloads(scale):
    """The kestrix linear models at their defaults against scikit-learn's at
    theirs: scikit-learn's own objective evaluated at both solutions, with
    n_iter_ where the solver iterates."""
    import sklearn.linear_model as sk

    workloads = []
    n, m = 300_000 // scale, 40
    X, y = regression_data(n, m)
    for kind, (X,) in input_kinds(X):
        workloads += [
            Workload("kestrix.LinearRegression", f"{n:,} × {m}", "defaults",
                     "objective ‖r‖²",
                     {"LinearRegression()": lambda X=X, y=y: kestrix.LinearRegression().fit(X, y)},
                     {"LinearRegression()": lambda X=X, y=y: sk.LinearRegression().fit(X, y)},
                     [("LinearRegression()", "LinearRegression()", None)],
                     least_squares_objective(X, y), input=kind),
            Workload("kestrix.Ridge", f"{n:,} × {m}", "defaults (alpha 1)",
                     "objective ‖r‖² + alpha‖w‖²",
                     {"Ridge()": lambda X=X, y=y: kestrix.Ridge().fit(X, y)},
                     {"Ridge()": lambda X=X, y=y: sk.Ridge().fit(X, y)},
                     [("Ridge()", "Ridge()", None)], least_squares_objective(X, y, 1.0),
                     input=kind),
        ]
    for n, m, shape in ((20_000 // scale, 200, "tall"), (500, 5_000 // scale, "wide")):
        X, y = regression_data(n, m, informative=20)
        for kind, (X,) in input_kinds(X):
            for alpha in (0.1, 1.0):
                workloads.append(Workload(
                    "kestrix.Lasso", f"{n:,} × {m} ({shape})", f"alpha {alpha:g}, defaults",
                    "objective (scikit-learn's) / n_iter_",
                    {f"Lasso({alpha:g})":
                     lambda X=X, y=y, a=alpha: kestrix.Lasso(alpha=a).fit(X, y)},
                    {f"Lasso({alpha:g})": lambda X=X, y=y, a=alpha: sk.Lasso(alpha=a).fit(X, y)},
                    [(f"Lasso({alpha:g})", f"Lasso({alpha:g})", None)],
                    elastic_net_objective(X, y, alpha, 1.0), input=kind))
                workloads.append(Workload(
                    "kestrix.ElasticNet", f"{n:,} × {m} ({shape})",
                    f"alpha {alpha:g}, l1_ratio 0.5, defaults",
                    "objective (scikit-learn's) / n_iter_",
                    {f"ElasticNet({alpha:g})":
                     lambda X=X, y=y, a=alpha: kestrix.ElasticNet(alpha=a).fit(X, y)},
                    {f"ElasticNet({alpha:g})":
                     lambda X=X, y=y, a=alpha: sk.ElasticNet(alpha=a).fit(X, y)},
                    [(f"ElasticNet({alpha:g})", f"ElasticNet({alpha:g})", None)],
                    elastic_net_objective(X, y, alpha, 0.5), input=kind))
    return workloads


def logistic_quality(X_train, y_train, X_test, y_test, C=1.0):
    """scikit-learn's objective (mean log-loss + ‖W‖²/(2·C·n), intercept free)
    at a fitted model with n_iter_, and the held-out log-loss."""
    from sklearn.metrics import log_loss

    def value(model, is_peer):
        P = np.clip(model.predict_proba(as64(X_train)), 1e-300, None)
        rows = np.searchsorted(model.classes_, y_train)
        W = model.coef_.astype(np.float64)
        objective = (-np.log(P[np.arange(len(y_train)), rows]).mean()
                     + (W * W).sum() / (2 * C * len(y_train)))
        held_out = log_loss(y_test, model.predict_proba(as64(X_test)), labels=model.classes_)
        return (f"{objective:.10g} / {int(np.max(model.n_iter_))} it / "
                f"held-out {held_out:.5f}" if hasattr(model, "n_iter_") else
                f"{objective:.10g} / held-out {held_out:.5f}")
    return value


def kestrix_logistic_workloads(scale):
    """kestrix.LogisticRegression at its defaults against scikit-learn's:
    scikit-learn's objective at both solutions with n_iter_, and the held-out
    log-loss."""
    from sklearn.datasets import make_classification

    workloads = []
    for n, m, k in ((150_000 // scale, 30, 2), (100_000 // scale, 50, 3),
                    (100_000 // scale, 50, 10)):
        X, y = make_classification(n_samples=n, n_features=m, n_informative=min(m, 2 * k + 8),
                                   n_classes=k, random_state=SEED)
        X = (X - X.mean(axis=0)) / X.std(axis=0)
        X_train, X_test, y_train, y_test = split(X, y)
        for kind, (X_train, X_test) in input_kinds(X_train, X_test):
            workloads.append(Workload(
                "kestrix.LogisticRegression", f"{len(y_train):,} × {m}, {k} classes",
                "defaults", "objective (scikit-learn's) / n_iter_ / held-out log-loss",
                {"LogisticRegression()":
                 lambda X=X_train, y=y_train: kestrix.LogisticRegression().fit(X, y)},
                {"LogisticRegression()":
                 lambda X=X_train, y=y_train: SkLogisticRegression().fit(X, y)},
                [("LogisticRegression()", "LogisticRegression()", None)],
                logistic_quality(X_train, y_train, X_test, y_test),
                predict=lambda model, X=X_test: model.predict_proba(X), input=kind))
    return workloads


def split(X, y, test=0.2):
    """The first 80 % of the rows to train on, the rest to test, as copies in
    X's layout."""
    cut = int(len(y) * (1 - test))
    order = "F" if X.flags.f_contiguous and not X.flags.c_contiguous else "C"
    return (np.array(X[:cut], order=order), np.array(X[cut:], order=order), y[:cut], y[cut:])


def accuracy_on(X_test, y_test, to_labels=lambda p: p):
    def value(model, is_peer):
        return accuracy_score(y_test, to_labels(model.predict(X_test)))
    return value


def logistic_workload(scale):
    n, m = 100_000 // scale, 50
    X, y = classification_data(n, m, 10)
    X_train, X_test, y_train, y_test = split(np.asfortranarray(X), y)
    lam = 1.0
    # The peer stops when its mean-scaled gradient falls below 1e-4; Kestrix's
    # objective is a sum, so the same test is a gradient norm of 1e-4 · n.
    tol = 1e-4 * len(y_train)

    def quality(model, is_peer):
        w = model.coef_[0] if is_peer else np.array(model.get_weights())
        b = model.intercept_[0] if is_peer else model.get_bias()
        z = X_train @ w + b
        objective = np.sum(np.logaddexp(0.0, z) - y_train * z) + 0.5 * lam * (w @ w + b * b)
        return f"{objective:.7g} / {accuracy_on(X_test, y_test)(model, is_peer):.4f}"

    return [Workload(
        "LogisticRegression", f"{n:,} × {m}", f"λ = 1/C = {lam:g}, Kestrix tol = 1e-4·n",
        "objective (Kestrix scale) / accuracy (test)",
        {solver: (lambda solver=solver: _fitted(kc.LogisticRegression(
            getattr(kc, solver), lam, tol), X_train, y_train)) for solver in ("LBFGS", "NEWTON")},
        {f"LogisticRegression(C={1 / lam:g})":
         lambda: SkLogisticRegression(C=1 / lam).fit(X_train, y_train)},
        [(solver, f"LogisticRegression(C={1 / lam:g})", None) for solver in ("LBFGS", "NEWTON")],
        quality, predict=lambda model: model.predict(X_test))]


def svc_quality(X_test, y_test):
    def value(model, is_peer):
        accuracy = accuracy_score(y_test, model.predict(X_test))
        return f"{accuracy:.4f} / {len(model.support_):,} SV"
    return value


def svm_workload(scale):
    """The native SVMClassification at its default simplified passes, and
    kestrix.SVC (the smo solver) at its defaults against sklearn.svm.SVC at
    theirs: held-out accuracy and support vectors, fit and predict times."""
    if not hasattr(kc, "SVMClassification"):
        return []
    from sklearn.svm import SVC
    n, m = max(3_000 // scale, 100), 10
    X, y = classification_data(n, m, 5)
    y = 2.0 * y - 1.0
    X_train, X_test, y_train, y_test = split(np.asfortranarray(X), y)
    workloads = [Workload(
        "SVMClassification", f"{n:,} × {m}", "rbf, C = 1, gamma = 1/(m·var X), tol 1e-3",
        "accuracy (test)",
        # Defaults bind this data: the names are reused for the workloads below.
        {"rbf": lambda X=X_train, y=y_train: _fitted(kc.SVMClassification(1.0, 1e-3, 5, "rbf"),
                                                     X, y)},
        {'SVC(kernel="rbf")': lambda X=X_train, y=y_train: SVC(kernel="rbf", C=1.0).fit(X, y)},
        [("rbf", 'SVC(kernel="rbf")', None)],
        accuracy_on(X_test, y_test), predict=lambda model, X=X_test: model.predict(X))]

    cases = [(kernel, n_train) for kernel in ("rbf", "linear", "poly")
             for n_train in (2_000, 20_000)] + [("rbf", 8_000)]
    for kernel, n_train in cases:
        n_train = max(n_train // scale, 200)
        X, y = classification_data(int(n_train / 0.8), m, 5, seed=SEED + 2)
        X_train, X_test, y_train, y_test = split(X, y)
        # The same rows in another order: the same model up to tol.
        perm = np.random.default_rng(SEED).permutation(len(y_train))
        shuffle = n_train == max(8_000 // scale, 200)
        for kind, (X_train, X_test, X_shuffled) in input_kinds(X_train, X_test, X_train[perm]):
            variants = {f"SVC(kernel={kernel!r})":
                        lambda X=X_train, y=y_train, k=kernel: kestrix.SVC(kernel=k).fit(X, y)}
            pairs = [(f"SVC(kernel={kernel!r})", f"SVC(kernel={kernel!r})", None)]
            if shuffle:
                variants["shuffled rows"] = lambda X=X_shuffled, y=y_train[perm], \
                    k=kernel: kestrix.SVC(kernel=k).fit(X, y)
                pairs.append(("shuffled rows", f"SVC(kernel={kernel!r})", None))
            workloads.append(Workload(
                "kestrix.SVC", f"{n_train:,} × {m}", "defaults",
                "accuracy (test) / support vectors", variants,
                {f"SVC(kernel={kernel!r})":
                 lambda X=X_train, y=y_train, k=kernel: SVC(kernel=k).fit(X, y)},
                pairs, svc_quality(X_test, y_test),
                predict=lambda model, X=X_test: model.predict(X), input=kind))

    from sklearn.datasets import load_digits
    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = split(*_shuffled(X, y))
    for kind, (X_train, X_test) in input_kinds(X_train, X_test):
        for kernel in ("rbf", "linear", "poly"):
            workloads.append(Workload(
                "kestrix.SVC", f"digits {len(y_train):,} × 64, 10 classes", "defaults",
                "accuracy (test) / support vectors",
                {f"SVC(kernel={kernel!r})":
                 lambda X=X_train, y=y_train, k=kernel: kestrix.SVC(kernel=k).fit(X, y)},
                {f"SVC(kernel={kernel!r})":
                 lambda X=X_train, y=y_train, k=kernel: SVC(kernel=k).fit(X, y)},
                [(f"SVC(kernel={kernel!r})", f"SVC(kernel={kernel!r})", None)],
                svc_quality(X_test, y_test), predict=lambda model, X=X_test: model.predict(X),
                input=kind))
    return workloads


def _shuffled(X, y):
    perm = np.random.default_rng(SEED).permutation(len(y))
    return X[perm], y[perm]


def tree_workloads(scale):
    n, m = 100_000 // scale, 20
    X, y = classification_data(n, m, 8)
    X_train, X_test, y_train, y_test = split(np.asfortranarray(X), y)
    depth = 12
    tree = Workload(
        "DecisionTreeClassification", f"{n:,} × {m}",
        f"max_depth {depth}, all features per node, no leaf limit; Kestrix 64 histogram bins",
        "accuracy (test)",
        {"Gini": lambda X=X_train, y=y_train: _fitted(kc.DecisionTreeClassification(
            depth, 2, 64, kc.Gini, kc.Standard, 1, 1 << 30, 0.0, 0), X, y)},
        {"DecisionTreeClassifier": lambda X=X_train, y=y_train: DecisionTreeClassifier(
            max_depth=depth, random_state=SEED).fit(X, y)},
        [("Gini", "DecisionTreeClassifier", None)],
        accuracy_on(X_test, y_test), predict=lambda model, X=X_test: model.predict(X))
    grown_trees = [_grown_tree_workload(f"{n:,} × {m}", *data, input=kind)
                   for kind, data in _kinds_of_split(X, y)]
    X_digits, y_digits = _shuffled_digits()
    grown_trees += [_grown_tree_workload(f"digits {len(data[2]):,} × 64", *data, input=kind)
                    for kind, data in _kinds_of_split(X_digits, y_digits)]

    n, trees, features = 20_000 // scale, 100, 4
    X, y = classification_data(n, m, 8, seed=SEED + 1)
    X_train, X_test, y_train, y_test = split(np.asfortranarray(X), y)
    forest = Workload(
        "RandomForestClassification", f"{n:,} × {m}",
        f"{trees} trees, max_depth {depth}, {features} features per node, bootstrap; "
        "Kestrix 64 histogram bins",
        "accuracy (test)",
        {f"{trees} trees": lambda X=X_train, y=y_train: _fitted(kc.RandomForestClassification(
            trees, depth, 1, 2, 0.0, 1 << 30, 64, kc.Gini, kc.Histogram, features, n_jobs=2,
            random_seed=SEED), X, y)},
        {"RandomForestClassifier(n_jobs=2)": lambda X=X_train, y=y_train: RandomForestClassifier(
            n_estimators=trees, max_depth=depth, max_features=features, n_jobs=2,
            random_state=SEED).fit(X, y)},
        [(f"{trees} trees", "RandomForestClassifier(n_jobs=2)", None)],
        accuracy_on(X_test, y_test), predict=lambda model, X=X_test: model.predict(X))

    # Fully grown forests at both libraries' defaults; the predict column
    # times predict_proba on a larger batch of fresh rows.
    n = 30_000 // scale
    X, y = classification_data(n, m, 8, seed=SEED + 2)
    X_batch, _ = classification_data(100_000 // scale, m, 8, seed=SEED + 3)
    grown_forests = []
    for kind, (X_train, X_test, y_train, y_test) in _kinds_of_split(X, y):
        X_batch_kind = as_input(X_batch, kind)
        grown_forests.append(Workload(
            "kestrix.RandomForestClassifier", f"{len(y_train):,} × {m}",
            "defaults: 100 fully grown trees, sqrt(m) features per node, bootstrap; peer "
            f"n_jobs=-1; predict = predict_proba of {len(X_batch):,} rows",
            _SEEDS_METRIC,
            {"RandomForestClassifier()": lambda X=X_train, y=y_train:
             kestrix.RandomForestClassifier(random_state=SEED).fit(X, y)},
            {"RandomForestClassifier(n_jobs=-1)": lambda X=X_train, y=y_train:
             RandomForestClassifier(n_jobs=-1, random_state=SEED).fit(X, y)},
            [("RandomForestClassifier()", "RandomForestClassifier(n_jobs=-1)", None)],
            _accuracy_over_seeds(X_train, X_test, y_train, y_test),
            predict=lambda model, X=X_batch_kind: model.predict_proba(X), input=kind))
    return [tree, *grown_trees, forest, *grown_forests]


def _kinds_of_split(X, y):
    """(kind, (X_train, X_test, y_train, y_test)) for each input kind."""
    X_train, X_test, y_train, y_test = split(X, y)
    for kind, (X_train, X_test) in input_kinds(X_train, X_test):
        yield kind, (X_train, X_test, y_train, y_test)


def _grown_tree_workload(data, X_train, X_test, y_train, y_test, input):
    """kestrix's tree at its defaults (fully grown) against scikit-learn's."""
    return Workload(
        "kestrix.DecisionTreeClassifier", data,
        "defaults: fully grown, all features per node; Kestrix 256 histogram bins",
        _SEEDS_METRIC,
        {"DecisionTreeClassifier()": lambda: kestrix.DecisionTreeClassifier(
            random_state=SEED).fit(X_train, y_train)},
        {"DecisionTreeClassifier()": lambda: DecisionTreeClassifier(
            random_state=SEED).fit(X_train, y_train)},
        [("DecisionTreeClassifier()", "DecisionTreeClassifier()", None)],
        _accuracy_over_seeds(X_train, X_test, y_train, y_test),
        predict=lambda model: model.predict(X_test), input=input)


# Fully grown trees split ties (and forests draw) by random_state: one seed's
# luck can move a small test set by a few rows, so the grown rows report the
# held-out accuracy over several seeds, the same ones on both sides.
ACCURACY_SEEDS = 5
_SEEDS_METRIC = f"accuracy (test), mean ± std over random_state 0-{ACCURACY_SEEDS - 1}"


def _accuracy_over_seeds(X_train, X_test, y_train, y_test):
    from sklearn.base import clone

    def value(model, is_peer):
        scores = [accuracy_score(y_test, clone(model).set_params(random_state=s)
                                 .fit(X_train, y_train).predict(X_test))
                  for s in range(ACCURACY_SEEDS)]
        return f"{np.mean(scores):.4f} ± {np.std(scores):.4f}"
    return value


def _shuffled_digits():
    """The digits data set (bundled with scikit-learn) in a fixed random order."""
    from sklearn.datasets import load_digits
    X, y = load_digits(return_X_y=True)
    order = np.random.default_rng(SEED).permutation(len(y))
    return X[order].astype(float), y[order].astype(float)


def kmeans_workload(scale):
    n, m, k = 100_000 // scale, 16, 32
    X = np.asfortranarray(blobs(n, m, k))
    iterations = 20

    def ours(algorithm, kdtree=False):
        # tol 0: only a repeated assignment or the iteration budget stops the fit.
        return lambda: _fitted_unsupervised(kc.KMeans(k, iterations, 0.0, algorithm, kdtree), X)

    def peer(algorithm):
        return lambda: SkKMeans(k, n_init=1, max_iter=iterations, tol=0.0, algorithm=algorithm,
                                random_state=SEED).fit(X)

    def inertia(model, is_peer):
        if is_peer:
            return float(-model.score(X))
        return float((model.transform(X).min(axis=1) ** 2).sum())

    return [Workload(
        "KMeans", f"{n:,} × {m}, k = {k}",
        f"blobs (σ 1, centres in ±10), k-means++ seeding, at most {iterations} iterations, "
        "tol 0; peer n_init=1",
        "inertia (train)",
        {"STANDARD": ours(kc.STANDARD), "ELKAN": ours(kc.ELKAN), "HAMERLY": ours(kc.HAMERLY),
         "STANDARD k-d tree": ours(kc.STANDARD, True)},
        {"KMeans lloyd": peer("lloyd"), "KMeans elkan": peer("elkan")},
        [("STANDARD", "KMeans lloyd", None), ("ELKAN", "KMeans elkan", None),
         ("HAMERLY", "KMeans lloyd", None), ("STANDARD k-d tree", "KMeans lloyd", None)],
        inertia)] + kestrix_kmeans_workloads(scale)


KMEANS_SEEDS = 5


def kestrix_kmeans_workloads(scale):
    """kestrix.KMeans at its defaults (one algorithm choice per variant)
    against scikit-learn's KMeans at its defaults: every timed fit takes the
    next of five seeds, and the quality is the median inertia and n_iter_
    over the five seeds."""
    from itertools import count

    from sklearn.base import clone
    from sklearn.datasets import load_digits

    def seeded(model, X):
        seeds = count()
        return lambda: clone(model).set_params(random_state=next(seeds) % KMEANS_SEEDS).fit(X)

    def median_inertia(X):
        def value(model, is_peer):
            fits = [clone(model).set_params(random_state=s).fit(X) for s in range(KMEANS_SEEDS)]
            return (f"{np.median([f.inertia_ for f in fits]):.7g} / "
                    f"{np.median([f.n_iter_ for f in fits]):g} it")
        return value

    shapes = [(150_000 // scale, 12, 24, "blobs"), (100_000 // scale, 16, 8, "blobs"),
              (50_000 // scale, 32, 64, "blobs"), (None, 64, 10, "digits")]
    workloads = []
    for n, m, k, kind in shapes:
        if kind == "digits":
            X = load_digits().data
            n = X.shape[0]
        else:
            X = blobs(n, m, k)
        for input, (X,) in input_kinds(X):
            ours = {a: seeded(kestrix.KMeans(n_clusters=k, algorithm=a), X)
                    for a in ("lloyd", "elkan", "hamerly", "auto")}
            peers = {"lloyd": seeded(SkKMeans(n_clusters=k), X),
                     "elkan": seeded(SkKMeans(n_clusters=k, algorithm="elkan"), X)}
            workloads.append(Workload(
                "kestrix.KMeans", f"{n:,} × {m}, k = {k} ({kind})",
                f"defaults, random_state 0-{KMEANS_SEEDS - 1} in turn",
                f"median inertia / n_iter_ over {KMEANS_SEEDS} seeds", ours, peers,
                [("lloyd", "lloyd", None), ("elkan", "elkan", None), ("hamerly", "lloyd", None),
                 ("auto", "lloyd", None)],
                median_inertia(X), input=input))
    return workloads


def _pca_data(n, m, rank, seed=SEED):
    """Samples near a rank-`rank` subspace (scales 10 down to 2), noise of 0.1
    and a mean offset of 3: distinct leading variances, so every solver has
    one answer to reach."""
    rng = np.random.default_rng(seed)
    scores = rng.standard_normal((n, rank)) * np.geomspace(10, 2, rank)
    return scores @ rng.standard_normal((rank, m)) + 0.1 * rng.standard_normal((n, m)) + 3.0


def _pca_quality(X, p):
    """Worst 1 − |cos| of the components against the exact ones (eigh of the
    smaller Gram matrix of the centred data, in float64), and the explained
    variance."""
    A = as64(X) - as64(X).mean(axis=0)
    if A.shape[0] >= A.shape[1]:
        exact = np.linalg.eigh(A.T @ A)[1][:, ::-1][:, :p].T
    else:
        U = np.linalg.eigh(A @ A.T)[1][:, ::-1][:, :p]
        exact = U.T @ A
        exact /= np.linalg.norm(exact, axis=1, keepdims=True)
    del A

    def value(model, is_peer):
        if hasattr(model, "components_"):
            components, variance = model.components_, model.explained_variance_.sum()
        else:  # the native model: ascending order, projections column-major
            components = np.array(model.get_components()).reshape(p, -1)[::-1]
            projections = model.transform(X).reshape(-1).reshape((len(X), p), order="F")
            variance = projections.var(axis=0, ddof=1).sum()
        gap = np.max(1 - np.abs(np.sum(components * exact, axis=1)))
        return f"{gap:.1e} / {variance:.12g}"
    return value


_PCA_METRIC = "worst 1−|cos| vs exact / explained variance"


def _pca_solvers(X, p, data, auto_is, solvers):
    """kestrix.PCA against scikit-learn's PCA with the same svd_solver, on
    each input kind of X."""
    def fits(cls, X):
        return {f"PCA({s})": (lambda s=s: cls(n_components=p, svd_solver=s,
                                              random_state=0).fit(X)) for s in solvers}
    return [Workload(
        "kestrix.PCA", data,
        f"n_components={p}, random_state=0; auto is {auto_is} on both sides", _PCA_METRIC,
        fits(kestrix.PCA, X), fits(SkPCA, X), [(f"PCA({s})", f"PCA({s})", None) for s in solvers],
        _pca_quality(X, p), input=kind) for kind, (X,) in input_kinds(X)]


def pca_workload(scale):
    n, m, p = 150_000 // scale, 120, 8
    X = _pca_data(n, m, rank=12)
    tall = _pca_solvers(X, p, f"{n:,} × {m} (tall)", "covariance_eigh",
                        ("auto", "full", "randomized"))
    # The native class at its defaults: the centred copy and the full product,
    # and the symmetric product over X that it cannot avoid.
    X = np.asfortranarray(X)
    native = Workload(
        "PCA", f"{n:,} × {m} (tall)", f"p = {p}", _PCA_METRIC,
        {f"p={p}": lambda: _fitted_unsupervised(kc.PCA(p), X)},
        {"PCA(covariance_eigh)": lambda: SkPCA(n_components=p,
                                               svd_solver="covariance_eigh").fit(X)},
        [(f"p={p}", "PCA(covariance_eigh)", "dsyrk over X")], _pca_quality(X, p),
        {"dsyrk over X": lambda: syrk(X)})

    n, m = max(2_000 // scale, 100), 10_000
    wide = _pca_solvers(_pca_data(n, m, rank=15), 10, f"{n:,} × {m:,} (wide)", "randomized",
                        ("auto", "full"))
    return [*tall, native, *wide]


def _fitted(model, X, y):
    model.fit(X, y)
    return model


def _fitted_unsupervised(model, X):
    model.fit(X)
    return model


BUILDERS = [kestrix_linear_workloads, kestrix_logistic_workloads, linear_workloads,
            sparse_workloads, logistic_workload, svm_workload, tree_workloads, kmeans_workload,
            pca_workload]


# ---------------------------------------------------------------- the peer suite

INTELEX = "scikit-learn-intelex"


def intelex_classes():
    """scikit-learn-intelex's estimators, imported as classes so scikit-learn
    itself stays unpatched beside them. It accelerates no Lasso or ElasticNet
    (patch_sklearn leaves scikit-learn's); those come from its daal4py
    package, which has oneDAL ones. Empty when it is not installed."""
    try:
        import sklearnex.cluster
        import sklearnex.decomposition
        import sklearnex.ensemble
        import sklearnex.linear_model
        import sklearnex.svm
    except ImportError:
        return {}
    classes = {
        "LinearRegression": sklearnex.linear_model.LinearRegression,
        "Ridge": sklearnex.linear_model.Ridge,
        "LogisticRegression": sklearnex.linear_model.LogisticRegression,
        "KMeans": sklearnex.cluster.KMeans, "PCA": sklearnex.decomposition.PCA,
        "SVC": sklearnex.svm.SVC,
        "RandomForestClassifier": sklearnex.ensemble.RandomForestClassifier,
    }
    try:
        from daal4py.sklearn.linear_model import ElasticNet as IxElasticNet
        from daal4py.sklearn.linear_model import Lasso as IxLasso
        classes.update(Lasso=IxLasso, ElasticNet=IxElasticNet)
    except ImportError:
        pass
    return classes


def refused_parameters(cls, params):
    """The parameters a kestrix estimator does not take, if any."""
    known = cls().get_params()
    return [p for p in params if p not in known]


def _call_text(name, params):
    return f"{name}({', '.join(f'{k}={v!r}' for k, v in params.items())})"


def peer_workload(name, data, params, metric, quality, X, y=None, peer_params=None,
                  repeats=None, settings=""):
    """One row of the peer suite: kestrix, scikit-learn and, when installed,
    scikit-learn-intelex, all given `params` (the peers also `peer_params`)
    and the same C-ordered float64 X."""
    import sklearn.cluster
    import sklearn.decomposition
    import sklearn.ensemble
    import sklearn.linear_model
    import sklearn.svm

    def fitter(cls, extra=None):
        args = (X,) if y is None else (X, y)
        return lambda: cls(**params, **(extra or {})).fit(*args)

    ours = getattr(kestrix, name)
    refused = refused_parameters(ours, params)
    label = _call_text(name, params)
    sk_cls = next(getattr(module, name) for module in (
        sklearn.linear_model, sklearn.cluster, sklearn.decomposition, sklearn.svm,
        sklearn.ensemble) if hasattr(module, name))
    peers = {"scikit-learn": fitter(sk_cls, peer_params)}
    intelex = intelex_classes().get(name)
    if intelex is not None:
        peers[INTELEX] = fitter(intelex, peer_params)
    return Workload(
        f"peer.{name}", data, settings, metric,
        {label: f"refused: {', '.join(refused)}" if refused else fitter(ours)}, peers,
        [(label, peer, None) for peer in peers], quality, input="C f64", repeats=repeats)


# The big peer workloads run this many timed fits per side instead of the
# suite's repeats.
PEER_BIG_REPEATS = 1


def peer_workloads(scale):
    """The public peer suite's workloads as it gives them (C-ordered float64
    from make_*): the classifiers' data sets have a quarter more rows, held
    out for the accuracy; the SVC's data are standardised beforehand. One
    workload's data at a time."""
    from sklearn.datasets import make_blobs, make_classification, make_regression
    from sklearn.preprocessing import StandardScaler

    n, m = 100_000 // scale, 400
    X, y = make_regression(n, m, random_state=SEED)
    data = f"make_regression({n:_}, {m})"

    def r2(model, is_peer, X=X, y=y):
        return f"{r2_score(y, model.predict(X)):.12g}"

    yield peer_workload("LinearRegression", data, {}, "R² (train)", r2, X, y)
    yield peer_workload("Ridge", data, {"alpha": 2}, "objective ‖r‖² + alpha‖w‖²",
                        least_squares_objective(X, y, 2.0), X, y)
    yield peer_workload("Lasso", data, {"alpha": 1e-3, "tol": 1e-6},
                        "objective (scikit-learn's) / n_iter_",
                        elastic_net_objective(X, y, 1e-3, 1.0), X, y)
    yield peer_workload("ElasticNet", data, {"alpha": 1e-3, "l1_ratio": 0.9, "tol": 1e-6},
                        "objective (scikit-learn's) / n_iter_",
                        elastic_net_objective(X, y, 1e-3, 0.9), X, y)

    def classification(n, m, **kwargs):
        X, y = make_classification(n + n // 4, m, random_state=SEED, **kwargs)
        return X[:n], X[n:], y[:n], y[n:]

    n, m = 100_000 // scale, 50
    X, X_test, y, y_test = classification(n, m, n_classes=5, n_informative=10)

    def logistic(model, is_peer, X=X, y=y, X_test=X_test, y_test=y_test):
        accuracy = accuracy_score(y_test, model.predict(X_test))
        return f"{logistic_quality(X, y, X_test, y_test)(model, is_peer)} / accuracy {accuracy:.4f}"

    yield peer_workload(
        "LogisticRegression", f"make_classification({n:_}, {m}, n_classes=5, n_informative=10)",
        {"max_iter": 200}, "objective (scikit-learn's) / n_iter_ / held-out log-loss / accuracy",
        logistic, X, y)

    n, m = 400_000 // scale, 100
    X, _ = make_blobs(n, m, centers=20, random_state=SEED)
    yield peer_workload(
        "KMeans", f"make_blobs({n:_}, {m}, centers=20)",
        {"n_clusters": 20, "n_init": 1, "max_iter": 30, "tol": 1e-3, "algorithm": "lloyd",
         "random_state": SEED},
        "inertia / n_iter_", lambda model, is_peer: f"{model.inertia_:.10g} / {model.n_iter_} it",
        X)

    n, m = 50_000 // scale, 2_000
    X, _ = make_blobs(n, m, centers=10, random_state=SEED)
    yield peer_workload(
        "PCA", f"make_blobs({n:_}, {m:_}, centers=10)",
        {"n_components": 20, "svd_solver": "covariance_eigh"}, "explained variance (20 components)",
        lambda model, is_peer: f"{model.explained_variance_.sum():.12g}", X)

    n, m = 20_000 // scale, 20
    X, X_test, y, y_test = classification(n, m)
    scaler = StandardScaler().fit(X)
    X, X_test = scaler.transform(X), scaler.transform(X_test)
    yield peer_workload(
        "SVC", f"make_classification({n:_}, {m}), StandardScaler", {"C": 10, "kernel": "rbf"},
        "accuracy (test) / support vectors", svc_quality(X_test, y_test), X, y,
        repeats=PEER_BIG_REPEATS)

    n, m = 40_000 // scale, 50
    X, X_test, y, y_test = classification(n, m)
    yield peer_workload(
        "RandomForestClassifier", f"make_classification({n:_}, {m})",
        {"n_estimators": 500, "max_depth": 12, "min_samples_split": 5, "min_samples_leaf": 2,
         "max_samples": 0.8, "random_state": SEED},
        "accuracy (test)",
        lambda model, is_peer, X_test=X_test, y_test=y_test:
        f"{accuracy_score(y_test, model.predict(X_test)):.4f}", X, y,
        peer_params={"n_jobs": -1}, repeats=PEER_BIG_REPEATS, settings="peers n_jobs=-1")


# ---------------------------------------------------------------- floors

def syrk(X):
    """The upper triangle of X'X by one BLAS syrk (ssyrk for float32) on X as
    it lies: a C-ordered X is its transpose in column-major order."""
    f = scipy.linalg.blas.ssyrk if X.dtype == np.float32 else scipy.linalg.blas.dsyrk
    if X.flags.f_contiguous:
        return f(1.0, X, trans=1)
    return f(1.0, X.T, trans=0)


def syrk_syevd(X):
    """The covariance fit's floor: syrk over X, then every eigenpair of the
    m × m product (float64) by syevd."""
    return scipy.linalg.eigh(syrk(X).astype(np.float64, copy=False), lower=False,
                             driver="evd", check_finite=False)


class FloorCase:
    """A dense kernel's kestrix fits and its floor on the same array.

    fits: {label: fit}; seconds(median, models) -> (kestrix seconds, note)
    turns their median times into the kernel's time (by default the one
    fit's)."""

    def __init__(self, kernel, kind, data, fits, floor, floor_fn, seconds=None):
        self.kernel, self.input, self.data = kernel, kind, data
        self.fits, self.floor, self.floor_fn = fits, floor, floor_fn
        self.seconds = seconds or (lambda median, models: (median[("kestrix", next(iter(fits)))],
                                                           ""))


def measure_floor(case, repeats):
    contenders = [(("kestrix", k), f) for k, f in case.fits.items()]
    contenders.append((("floor", case.floor), case.floor_fn))
    median, _, models = time_alternately(contenders, repeats)
    seconds, note = case.seconds(median, models)
    floor_s = median[("floor", case.floor)]
    return {"kernel": case.kernel, "input": case.input, "data": case.data,
            "kestrix": ", ".join(case.fits), "kestrix_s": seconds, "floor": case.floor,
            "floor_s": floor_s, "over_floor": None if seconds is None else seconds / floor_s,
            "note": note}


SYRK = "syrk over X (X'X, one triangle), in X's dtype"


def linear_floors(scale):
    from sklearn.datasets import make_regression

    cases = []
    X, y = regression_data(300_000 // scale, 40)
    X_wide, y_wide = make_regression(100_000 // scale, 400, random_state=SEED)
    for X, y in ((X, y), (X_wide, y_wide)):
        data = f"{X.shape[0]:,} × {X.shape[1]}"
        for kind, (X,) in input_kinds(X):
            for name, model in (("LinearRegression", kestrix.LinearRegression()),
                                ("Ridge", kestrix.Ridge())):
                cases.append(FloorCase(name, kind, data,
                                       {f"{name}()": lambda X=X, y=y, model=model: model.fit(X, y)},
                                       SYRK, lambda X=X: syrk(X)))
    # The sparse models on the tall set, where coordinate descent can work on
    # the Gram matrix (kestrix takes that form when it pays): its product is
    # their floor.
    X, y = X_wide, y_wide
    data = f"{X.shape[0]:,} × {X.shape[1]}"
    for kind, (X,) in input_kinds(X):
        for model in (kestrix.Lasso(alpha=1e-3, tol=1e-6),
                      kestrix.ElasticNet(alpha=1e-3, l1_ratio=0.9, tol=1e-6)):
            label = _call_text(type(model).__name__, {k: v for k, v in model.get_params().items()
                                                      if k in ("alpha", "l1_ratio", "tol")})
            cases.append(FloorCase(f"{type(model).__name__} (Gram form)", kind, data,
                                   {label: lambda X=X, y=y, model=model: model.fit(X, y)},
                                   SYRK, lambda X=X: syrk(X)))
    return cases


LLOYD_ITERATIONS = 10


def lloyd_floors(scale):
    """One Lloyd iteration: kestrix KMeans from given centres, tol 0, with
    max_iter = 1 + LLOYD_ITERATIONS and 1; the difference of the fit times
    over the difference of n_iter_ is one iteration, seeding and the final
    pass cancelled. Standard normal data, so the iterations keep moving."""
    n, m, k = 400_000 // scale, 100, 20
    X = np.random.default_rng(SEED).standard_normal((n, m))
    cases = []
    for kind, (X,) in input_kinds(X):
        C = np.ascontiguousarray(X[:k])
        fits = {f"KMeans(max_iter={it})": (lambda X=X, C=C, it=it: kestrix.KMeans(
            k, init=C, n_init=1, max_iter=it, tol=0.0, algorithm="lloyd").fit(X))
            for it in (1, 1 + LLOYD_ITERATIONS)}

        def per_iteration(median, models):
            short, long = (("kestrix", label) for label in fits)
            iterations = models[long].n_iter_ - models[short].n_iter_
            if iterations <= 0:
                return None, "no iterations between the two fits"
            return ((median[long] - median[short]) / iterations,
                    f"({fmt_s(median[long])} − {fmt_s(median[short])}) / {iterations} iterations")

        cases.append(FloorCase("KMeans Lloyd iteration", kind, f"{n:,} × {m}, k = {k}", fits,
                               "one gemm X·Cᵀ (n × m by m × k), in X's dtype",
                               lambda X=X, C=C: X @ C.T, per_iteration))
    return cases


def pca_floors(scale):
    from sklearn.datasets import make_blobs

    n = 50_000 // scale
    # One width's arrays at a time.
    for m in (100, 500, 2_000):
        X, _ = make_blobs(n, m, centers=10, random_state=SEED)
        for kind, (X,) in input_kinds(X):
            yield FloorCase(
                "PCA covariance", kind, f"{n:,} × {m:,}",
                {'PCA(20, svd_solver="covariance_eigh")': lambda X=X: kestrix.PCA(
                    20, svd_solver="covariance_eigh").fit(X)},
                "syrk over X (in X's dtype) + syevd of the m × m product (float64)",
                lambda X=X: syrk_syevd(X))


FLOOR_BUILDERS = [linear_floors, lloyd_floors, pca_floors]


# ---------------------------------------------------------------- output

def fmt_s(seconds):
    return "" if seconds is None else (f"{seconds * 1e3:.1f} ms" if seconds < 1 else
                                       f"{seconds:.2f} s")


def fmt_q(value):
    return value if isinstance(value, str) else f"{value:.6g}"


def fmt_mb(mb):
    return "n/a" if mb is None else f"{mb:.0f} MB"


def fmt_ratio(ratio):
    return "" if ratio is None else f"{ratio:.2f}"


def markdown(rows):
    header = ["workload", "Kestrix", "peer", "input", "data", "Kestrix fit", "Kestrix peak",
              "peer fit", "peer peak", "ratio", "predict ratio", "metric", "Kestrix", "peer",
              "floor", "fit / floor"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        floor = f"{r['floor']}: {fmt_s(r['floor_s'])}" if r["floor"] else ""
        over = f"{r['kestrix_fit_s'] / r['floor_s']:.2f}" if r["floor"] else ""
        cells = [r["workload"], r["kestrix"], r["peer"], r["input"], r["data"],
                 fmt_s(r["kestrix_fit_s"]), fmt_mb(r["kestrix_peak_mb"]), fmt_s(r["peer_fit_s"]),
                 fmt_mb(r["peer_peak_mb"]), fmt_ratio(r["fit_ratio"]),
                 fmt_ratio(r.get("predict_ratio")), r["metric"], fmt_q(r["kestrix_quality"]),
                 fmt_q(r["peer_quality"]), floor, over]
        lines.append(_row(cells))
    return "\n".join(lines)


def _row(cells):
    """A Markdown table row; a | inside a cell (as in 1−|cos|) is escaped."""
    return "| " + " | ".join(str(c).replace("|", "\\|") for c in cells) + " |"


def product_rows(rows):
    """The kestrix estimators at their defaults: the product users meet."""
    return [r for r in rows if r["workload"].startswith("kestrix.")]


def _leading_number(value):
    text = value if isinstance(value, str) else repr(value)
    return float(text.replace(",", "").split()[0])


def quality_gap(row):
    """How much worse Kestrix's quality is than the peer's (negative: better),
    with its unit: accuracy points, or a relative excess of an objective or
    inertia, or a relative shortfall of the explained variance or R²."""
    metric = row["metric"]
    ours, theirs = row["kestrix_quality"], row["peer_quality"]
    if "accuracy" in metric and not metric.startswith("objective"):
        return _leading_number(theirs) - _leading_number(ours), "accuracy"
    if "explained variance" in metric:
        ours, theirs = (float(str(q).split("/")[-1]) for q in (ours, theirs))
        return (theirs - ours) / abs(theirs), "relative"
    ours, theirs = _leading_number(ours), _leading_number(theirs)
    if metric.startswith("R²"):
        return (theirs - ours) / abs(theirs), "relative"
    return (ours - theirs) / abs(theirs), "relative"


def product_markdown(rows):
    header = ["estimator", "setting", "input", "data", "Kestrix fit", "Kestrix peak",
              "Kestrix quality", "peer fit", "peer peak", "peer quality", "fit ratio",
              "predict ratio", "quality"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        setting = r["kestrix"] if r["kestrix"] == r["peer"] else f"{r['kestrix']} vs {r['peer']}"
        lines.append(_row([
            r["workload"].removeprefix("kestrix."), setting, r["input"], r["data"],
            fmt_s(r["kestrix_fit_s"]), fmt_mb(r["kestrix_peak_mb"]), fmt_q(r["kestrix_quality"]),
            fmt_s(r["peer_fit_s"]), fmt_mb(r["peer_peak_mb"]), fmt_q(r["peer_quality"]),
            fmt_ratio(r["fit_ratio"]), fmt_ratio(r.get("predict_ratio")), r["metric"]]))
    return "\n".join(lines)


def _where(r):
    name = r["workload"].split(".", 1)[-1]
    label = r["kestrix"] if r["kestrix"].startswith(name) else f"{name} {r['kestrix']}"
    return f"{label}, {r['input']}, {r['data']}"


# Kestrix's aim at its defaults: this far ahead of each peer.
TARGETS = {"scikit-learn": 1.5, INTELEX: 1.0}


def shortfalls(rows, peer):
    """Where Kestrix's fit is not yet TARGETS[peer] times faster than the peer's."""
    target = TARGETS[peer]
    short = [r for r in rows if r["fit_ratio"] is not None and r["fit_ratio"] < target]
    text = ", ".join(f"{_where(r)} ({r['fit_ratio']:.2f}×)" for r in short) or "none"
    line = f"below {target:g}× {peer}: {text}"
    refused = [r for r in rows if r["fit_ratio"] is None]
    if refused:
        line += "; " + ", ".join(f"{_where(r)} {r['kestrix_quality']}" for r in refused)
    return line


def product_summary(rows, peer="scikit-learn"):
    """The geometric mean and worst fit ratio, the worst quality gaps, and
    where Kestrix falls short of its target against the peer."""
    timed = [r for r in rows if r["fit_ratio"] is not None]
    if not timed:
        return shortfalls(rows, peer) if rows else ""
    ratios = np.array([r["fit_ratio"] for r in timed])
    worst = timed[int(np.argmin(ratios))]
    parts = [f"{len(timed)} comparisons: fit ratio geometric mean "
             f"{np.exp(np.mean(np.log(ratios))):.2f}, worst {ratios.min():.2f} "
             f"({_where(worst)})"]
    gaps = {}
    for r in timed:
        try:
            gap, unit = quality_gap(r)
        except (ValueError, IndexError):
            continue
        if unit not in gaps or gap > gaps[unit][0]:
            gaps[unit] = (gap, r)
    if "accuracy" in gaps:
        gap, r = gaps["accuracy"]
        parts.append(f"worst accuracy gap {gap:+.4f} ({_where(r)})")
    if "relative" in gaps:
        gap, r = gaps["relative"]
        parts.append(f"worst objective/inertia/variance gap {100 * gap:+.3f}% ({_where(r)})")
    return ("; ".join(parts) + " (gaps: positive means Kestrix is worse)\n\n"
            + shortfalls(rows, peer))


def peer_markdown(rows):
    """One line per workload: Kestrix, then each peer, each time with its
    peak memory and quality, then the ratios."""
    peers = list(dict.fromkeys(r["peer"] for r in rows))
    header = ["estimator", "data", "Kestrix fit", "Kestrix peak", "Kestrix quality"]
    for peer in peers:
        header += [f"{peer} fit", f"{peer} peak", f"{peer} quality"]
    header += [f"vs {peer}" for peer in peers] + ["quality"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    groups = {}
    for r in rows:
        groups.setdefault((r["workload"], r["data"], r["kestrix"]), {})[r["peer"]] = r
    for (_, data, ours), by_peer in groups.items():
        first = next(iter(by_peer.values()))
        cells = [ours, data, fmt_s(first["kestrix_fit_s"]), fmt_mb(first["kestrix_peak_mb"]),
                 fmt_q(first["kestrix_quality"])]
        for peer in peers:
            r = by_peer.get(peer)
            cells += ([fmt_s(r["peer_fit_s"]), fmt_mb(r["peer_peak_mb"]), fmt_q(r["peer_quality"])]
                      if r else ["n/a"] * 3)
        cells += [fmt_ratio(by_peer[p]["fit_ratio"]) if p in by_peer else "" for p in peers]
        cells.append(first["metric"] + (f" ({first['settings']})" if first["settings"] else ""))
        lines.append(_row(cells))
    return "\n".join(lines)


def peer_summary(rows):
    peers = dict.fromkeys(r["peer"] for r in rows)
    return "\n\n".join(shortfalls([r for r in rows if r["peer"] == peer], peer)
                       for peer in peers)


def floors_markdown(rows):
    header = ["kernel", "input", "data", "Kestrix", "Kestrix time", "floor", "floor time",
              "Kestrix / floor", "note"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        lines.append(_row([r["kernel"], r["input"], r["data"], r["kestrix"],
                           fmt_s(r["kestrix_s"]), r["floor"], fmt_s(r["floor_s"]),
                           fmt_ratio(r["over_floor"]), r["note"]]))
    return "\n".join(lines)


def floors_summary(rows):
    timed = [r for r in rows if r["over_floor"] is not None]
    if not timed:
        return ""
    over = np.array([r["over_floor"] for r in timed])
    worst = timed[int(np.argmax(over))]
    near = sum(over <= 1.5)
    return (f"{len(timed)} kernels: Kestrix time / floor geometric mean "
            f"{np.exp(np.mean(np.log(over))):.2f}, worst {over.max():.2f} ({worst['kernel']}, "
            f"{worst['input']}, {worst['data']}); within 1.5× of the floor: {near} of "
            f"{len(timed)}")


def chart(rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [r for r in rows if r["fit_ratio"] is not None]
    if not rows:
        return
    labels = [f"{r['workload']} {r['kestrix']}\nvs {r['peer']}, {r['input']}, {r['data']}"
              for r in rows]
    ratios = [r["fit_ratio"] for r in rows]
    fig, ax = plt.subplots(figsize=(9, 0.42 * len(rows) + 1.5))
    ypos = np.arange(len(rows))[::-1]
    colors = ["tab:green" if v >= 1 else "tab:red" for v in ratios]
    ax.barh(ypos, ratios, color=colors)
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_xscale("log")
    ax.set_yticks(ypos)
    ax.set_yticklabels(labels, fontsize=7)
    for yv, v in zip(ypos, ratios):
        ax.text(v, yv, f" {v:.2f}", va="center", fontsize=7)
    ax.set_xlabel("fit time ratio peer / Kestrix (log scale; above 1: Kestrix faster)")
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return f"{cpu}, {cores} of {os.cpu_count()} logical cores, {platform.system()}"


def _run_workloads(builders, scale, repeats, keep):
    rows = []
    # Built one group at a time, so only one group's data is in memory.
    for i, build in enumerate(builders, 1):
        for workload in build(scale):
            if not keep(workload.name):
                continue
            print(f"[{i}/{len(builders)}] {workload.name} ({workload.input}) on "
                  f"{workload.data} ...", flush=True)
            rows += measure(workload, repeats)
    return rows


def _run_floors(scale, repeats, keep):
    rows = []
    for i, build in enumerate(FLOOR_BUILDERS, 1):
        for case in build(scale):
            if not keep(case.kernel):
                continue
            print(f"[floors {i}/{len(FLOOR_BUILDERS)}] {case.kernel} ({case.input}) on "
                  f"{case.data} ...", flush=True)
            rows.append(measure_floor(case, repeats))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows")
    parser.add_argument("--repeats", type=int, default=None,
                        help=f"timed runs per contender (default 3; the big peer workloads "
                        f"{PEER_BIG_REPEATS})")
    parser.add_argument("--only", default="",
                        help="comma-separated workload names (floors: kernel names)")
    parser.add_argument("--out", default=HERE, help="directory for the results and charts")
    parser.add_argument("--peer", choices=("sklearn", "intelex"), default="sklearn",
                        help="intelex: the kestrix table against scikit-learn-intelex")
    parser.add_argument("--suite", type=_suites, default=DEFAULT_SUITES,
                        help=f"comma-separated of {', '.join(SUITES)}, or all "
                        f"(default {DEFAULT_SUITES})")
    args = parser.parse_args()
    if PEER == "intelex" and "peer" in args.suite:
        parser.error("the peer suite times scikit-learn and scikit-learn-intelex side by side; "
                     "--peer intelex (which patches scikit-learn) is for the product table")
    scale = 10 if args.quick else 1
    repeats = args.repeats or 3
    wanted = {w for w in args.only.split(",") if w}

    def keep(name):
        return not wanted or name in wanted

    peer = INTELEX if PEER == "intelex" else "scikit-learn"
    stamp = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    title = (f"{'quick' if args.quick else 'full'} run, {stamp}, {machine()}, "
             f"median of {repeats}")
    meta = {"date": stamp, "machine": machine(), "quick": args.quick, "repeats": repeats,
            "python": sys.version.split()[0], "numpy": np.__version__}
    os.makedirs(args.out, exist_ok=True)
    reports = []

    def finished(report):
        print("\n\n" + report + "\n", flush=True)
        reports.append(report)

    def save(name, **content):
        with open(os.path.join(args.out, name), "w") as f:
            json.dump({**meta, **content}, f, indent=1, ensure_ascii=False)

    if "product" in args.suite:
        started = time.perf_counter()
        rows = _run_workloads(BUILDERS, scale, repeats, lambda name: keep(name) and (
            PEER != "intelex" or name.startswith("kestrix.")))
        elapsed = time.perf_counter() - started
        product = product_rows(rows)
        report = [f"Kestrix vs {peer} ({title}); ratio = peer time / Kestrix time, above 1 "
                  "means Kestrix is faster; peak = the resident memory one fit adds"]
        if product:
            report += [f"kestrix at its defaults against {peer} at its defaults:",
                       product_markdown(product), product_summary(product, peer)]
        raw = [r for r in rows if r not in product]
        if raw:
            report += ["The raw module against scikit-learn:", markdown(raw),
                       product_summary(raw)]
        report.append(f"{len(rows)} comparisons in {elapsed:.0f} s")
        finished("\n\n".join(report))
        suffix = "_intelex" if PEER == "intelex" else ""
        save(f"results{suffix}.json", peer=peer, elapsed_s=elapsed,
             summary=product_summary(product, peer), rows=rows)
        chart(rows, os.path.join(args.out, f"ratios{suffix}.png"), f"vs {peer}, {title}")

    if "floors" in args.suite:
        started = time.perf_counter()
        rows = _run_floors(scale, repeats, keep)
        elapsed = time.perf_counter() - started
        finished("\n\n".join([
            f"Floors ({title}): each dense kernel's kestrix time over the BLAS/LAPACK "
            "operations it cannot avoid, timed with numpy/scipy on the same array",
            floors_markdown(rows), floors_summary(rows),
            f"{len(rows)} kernels in {elapsed:.0f} s"]))
        save("results_floors.json", elapsed_s=elapsed, summary=floors_summary(rows), rows=rows)

    if "peer" in args.suite:
        started = time.perf_counter()
        rows = _run_workloads([peer_workloads], scale, repeats, keep)
        elapsed = time.perf_counter() - started
        finished("\n\n".join([
            f"The peer suite ({title}; SVC and RandomForestClassifier {PEER_BIG_REPEATS} timed "
            "fit per side): C-ordered float64, ratio = peer time / Kestrix time",
            peer_markdown(rows), peer_summary(rows),
            f"{len(rows)} comparisons in {elapsed:.0f} s"]))
        save("results_peer.json", elapsed_s=elapsed, summary=peer_summary(rows), rows=rows)
        chart(rows, os.path.join(args.out, "ratios_peer.png"), f"the peer suite, {title}")

    if len(reports) > 1:  # all of them again, together at the end
        print("\n\n" + "\n\n".join(reports))


if __name__ == "__main__":
    main()
