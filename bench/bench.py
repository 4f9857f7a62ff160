"""Kestrix against scikit-learn on synthetic workloads.

Run with `make bench` (full size) or `make bench-quick` (a tenth of the rows, a
smoke test). Every workload runs in this one process: Kestrix and its peer are
timed alternately, several times, and the medians are compared. Where one BLAS
or LAPACK operation dominates the fit, the same operation on the same data is
timed with numpy as the floor no implementation can go below.

Output: a Markdown table on stdout, bench/results.json and bench/ratios.png.
"""
import argparse
import json
import os
import platform
import sys
import time
from datetime import datetime, timezone

import numpy as np
import scipy.linalg

# The peer: scikit-learn, or scikit-learn-intelex's estimators patched into
# scikit-learn's names (before any estimator is imported, so every workload
# gets them).
_peer_parser = argparse.ArgumentParser(add_help=False)
_peer_parser.add_argument("--peer", choices=("sklearn", "intelex"), default="sklearn")
PEER = _peer_parser.parse_known_args()[0].peer
if PEER == "intelex":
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
    X = np.asfortranarray(rng.standard_normal((n, m)))
    w = np.zeros(m)
    k = m if informative is None else informative
    w[:k] = rng.uniform(-3, 3, k)
    y = X @ w + 2.0 + rng.standard_normal(n)
    return X, y


def classification_data(n, m, informative, seed=SEED, flip=0.05):
    """Two classes from a linear rule on the informative features, some labels
    flipped; the other features are noise."""
    rng = np.random.default_rng(seed)
    X = np.asfortranarray(rng.standard_normal((n, m)))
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
    return np.asfortranarray(centers[labels] + rng.standard_normal((n, m)))


def augmented(X):
    return np.asfortranarray(np.hstack([X, np.ones((X.shape[0], 1))]))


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


class Workload:
    """A data set, Kestrix variants, peers, and the pairs to compare.

    variants / peers: {label: fit function returning a fitted model}.
    pairs: (Kestrix label, peer label, floor label or None).
    predict: (model, X) -> predictions, timed when given.
    quality: (model, is_peer) -> float.
    """

    def __init__(self, name, data, settings, metric, variants, peers, pairs, quality,
                 floors=None, predict=None, notes=""):
        self.name, self.data, self.settings, self.metric = name, data, settings, metric
        self.variants, self.peers, self.pairs = variants, peers, pairs
        self.quality, self.floors, self.predict = quality, floors or {}, predict
        self.notes = notes


def measure(workload, repeats):
    """Median fit (and predict) time of every variant, peer and floor, run
    alternately so that load from elsewhere hits every contender alike."""
    contenders = [("kestrix", k, f) for k, f in workload.variants.items()]
    contenders += [("peer", k, f) for k, f in workload.peers.items()]
    contenders += [("floor", k, f) for k, f in workload.floors.items()]
    fit_times = {c[:2]: [] for c in contenders}
    predict_times = {c[:2]: [] for c in contenders}
    models = {}
    for r in range(repeats):
        # Alternate the order too, so no contender always follows the same one.
        order = contenders if r % 2 == 0 else contenders[::-1]
        for side, label, fit in order:
            model, seconds = run_timed(fit)
            fit_times[(side, label)].append(seconds)
            models[(side, label)] = model
            if workload.predict is not None and side != "floor":
                _, seconds = run_timed(lambda: workload.predict(model))
                predict_times[(side, label)].append(seconds)
        print(f"    repeat {r + 1}/{repeats} done", flush=True)
    median = {key: float(np.median(v)) for key, v in fit_times.items()}
    median_predict = {key: float(np.median(v)) for key, v in predict_times.items() if v}
    rows = []
    for ours, theirs, floor in workload.pairs:
        row = {
            "workload": workload.name, "kestrix": ours, "peer": theirs,
            "data": workload.data, "settings": workload.settings, "metric": workload.metric,
            "kestrix_fit_s": median[("kestrix", ours)], "peer_fit_s": median[("peer", theirs)],
            "kestrix_quality": workload.quality(models[("kestrix", ours)], False),
            "peer_quality": workload.quality(models[("peer", theirs)], True),
            "floor": floor, "floor_s": median[("floor", floor)] if floor else None,
        }
        row["fit_ratio"] = row["peer_fit_s"] / row["kestrix_fit_s"]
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


def kestrix_linear_workloads(scale):
    """The kestrix linear models at their defaults against scikit-learn's at
    theirs: scikit-learn's own objective evaluated at both solutions, with
    n_iter_ where the solver iterates."""
    import sklearn.linear_model as sk

    def with_iterations(value, model):
        n_iter = getattr(model, "n_iter_", None)
        if n_iter is None:
            return f"{value:.10g}"
        return f"{value:.10g} / {int(np.max(n_iter))} it"

    def least_squares(X, y, alpha=0.0):
        def value(model, is_peer):
            r = y - X @ model.coef_ - model.intercept_
            return with_iterations(r @ r + alpha * model.coef_ @ model.coef_, model)
        return value

    def elastic_net(X, y, alpha, l1_ratio):
        def value(model, is_peer):
            w = model.coef_
            r = y - X @ w - model.intercept_
            objective = (r @ r / (2 * len(y)) + alpha * l1_ratio * np.abs(w).sum()
                         + 0.5 * alpha * (1 - l1_ratio) * w @ w)
            return with_iterations(objective, model)
        return value

    workloads = []
    n, m = 300_000 // scale, 40
    X, y = regression_data(n, m)
    workloads += [
        Workload("kestrix.LinearRegression", f"{n:,} × {m}", "defaults",
                 "objective ‖r‖²",
                 {"LinearRegression()": lambda X=X, y=y: kestrix.LinearRegression().fit(X, y)},
                 {"LinearRegression()": lambda X=X, y=y: sk.LinearRegression().fit(X, y)},
                 [("LinearRegression()", "LinearRegression()", "X'X")], least_squares(X, y),
                 {"X'X": lambda X=X: X.T @ X}),
        Workload("kestrix.Ridge", f"{n:,} × {m}", "defaults (alpha 1)",
                 "objective ‖r‖² + alpha‖w‖²",
                 {"Ridge()": lambda X=X, y=y: kestrix.Ridge().fit(X, y)},
                 {"Ridge()": lambda X=X, y=y: sk.Ridge().fit(X, y)},
                 [("Ridge()", "Ridge()", "X'X")], least_squares(X, y, 1.0),
                 {"X'X": lambda X=X: X.T @ X}),
    ]
    for n, m, shape in ((20_000 // scale, 200, "tall"), (500, 5_000 // scale, "wide")):
        X, y = regression_data(n, m, informative=20)
        for alpha in (0.1, 1.0):
            workloads.append(Workload(
                "kestrix.Lasso", f"{n:,} × {m} ({shape})", f"alpha {alpha:g}, defaults",
                "objective (scikit-learn's) / n_iter_",
                {f"Lasso({alpha:g})": lambda X=X, y=y, a=alpha: kestrix.Lasso(alpha=a).fit(X, y)},
                {f"Lasso({alpha:g})": lambda X=X, y=y, a=alpha: sk.Lasso(alpha=a).fit(X, y)},
                [(f"Lasso({alpha:g})", f"Lasso({alpha:g})", None)],
                elastic_net(X, y, alpha, 1.0)))
            workloads.append(Workload(
                "kestrix.ElasticNet", f"{n:,} × {m} ({shape})",
                f"alpha {alpha:g}, l1_ratio 0.5, defaults", "objective (scikit-learn's) / n_iter_",
                {f"ElasticNet({alpha:g})":
                 lambda X=X, y=y, a=alpha: kestrix.ElasticNet(alpha=a).fit(X, y)},
                {f"ElasticNet({alpha:g})":
                 lambda X=X, y=y, a=alpha: sk.ElasticNet(alpha=a).fit(X, y)},
                [(f"ElasticNet({alpha:g})", f"ElasticNet({alpha:g})", None)],
                elastic_net(X, y, alpha, 0.5)))
    return workloads


def kestrix_logistic_workloads(scale):
    """kestrix.LogisticRegression at its defaults against scikit-learn's:
    scikit-learn's objective (mean log-loss + ‖W‖²/(2·C·n), intercept free) at
    both solutions with n_iter_, and the held-out log-loss."""
    from sklearn.datasets import make_classification
    from sklearn.metrics import log_loss

    def quality(X_train, y_train, X_test, y_test):
        def value(model, is_peer):
            P = np.clip(model.predict_proba(X_train), 1e-300, None)
            rows = np.searchsorted(model.classes_, y_train)
            W = model.coef_
            objective = (-np.log(P[np.arange(len(y_train)), rows]).mean()
                         + (W * W).sum() / (2 * len(y_train)))
            held_out = log_loss(y_test, model.predict_proba(X_test), labels=model.classes_)
            return (f"{objective:.10g} / {int(np.max(model.n_iter_))} it / "
                    f"held-out {held_out:.5f}" if hasattr(model, "n_iter_") else
                    f"{objective:.10g} / held-out {held_out:.5f}")
        return value

    workloads = []
    for n, m, k in ((150_000 // scale, 30, 2), (100_000 // scale, 50, 3),
                    (100_000 // scale, 50, 10)):
        X, y = make_classification(n_samples=n, n_features=m, n_informative=min(m, 2 * k + 8),
                                   n_classes=k, random_state=SEED)
        X = (X - X.mean(axis=0)) / X.std(axis=0)
        X_train, X_test, y_train, y_test = split(X, y)
        workloads.append(Workload(
            "kestrix.LogisticRegression", f"{len(y_train):,} × {m}, {k} classes", "defaults",
            "objective (scikit-learn's) / n_iter_ / held-out log-loss",
            {"LogisticRegression()":
             lambda X=X_train, y=y_train: kestrix.LogisticRegression().fit(X, y)},
            {"LogisticRegression()":
             lambda X=X_train, y=y_train: SkLogisticRegression().fit(X, y)},
            [("LogisticRegression()", "LogisticRegression()", None)],
            quality(X_train, y_train, X_test, y_test),
            predict=lambda model, X=X_test: model.predict_proba(X)))
    return workloads


def split(X, y, test=0.2):
    cut = int(len(y) * (1 - test))
    return (np.asfortranarray(X[:cut]), np.asfortranarray(X[cut:]), y[:cut], y[cut:])


def accuracy_on(X_test, y_test, to_labels=lambda p: p):
    def value(model, is_peer):
        return accuracy_score(y_test, to_labels(model.predict(X_test)))
    return value


def logistic_workload(scale):
    n, m = 100_000 // scale, 50
    X_train, X_test, y_train, y_test = split(*classification_data(n, m, 10))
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


def svm_workload(scale):
    """The native SVMClassification at its default simplified passes, and
    kestrix.SVC (the smo solver) at its defaults against sklearn.svm.SVC at
    theirs: held-out accuracy and support vectors, fit and predict times,
    and the peak memory of one fit of each, measured in a child process."""
    if not hasattr(kc, "SVMClassification"):
        return []
    from sklearn.svm import SVC
    n, m = max(3_000 // scale, 100), 10
    X, y = classification_data(n, m, 5)
    y = 2.0 * y - 1.0
    X_train, X_test, y_train, y_test = split(X, y)
    workloads = [Workload(
        "SVMClassification", f"{n:,} × {m}", "rbf, C = 1, gamma = 1/(m·var X), tol 1e-3",
        "accuracy (test)",
        # Defaults bind this data: the names are reused for the workloads below.
        {"rbf": lambda X=X_train, y=y_train: _fitted(kc.SVMClassification(1.0, 1e-3, 5, "rbf"),
                                                     X, y)},
        {'SVC(kernel="rbf")': lambda X=X_train, y=y_train: SVC(kernel="rbf", C=1.0).fit(X, y)},
        [("rbf", 'SVC(kernel="rbf")', None)],
        accuracy_on(X_test, y_test), predict=lambda model, X=X_test: model.predict(X))]

    def quality(X_test, y_test):
        def value(model, is_peer):
            accuracy = accuracy_score(y_test, model.predict(X_test))
            return f"{accuracy:.4f} / {len(model.support_):,} SV"
        return value

    cases = [(kernel, n_train) for kernel in ("rbf", "linear", "poly")
             for n_train in (2_000, 20_000)] + [("rbf", 8_000)]
    for kernel, n_train in cases:
        n_train = max(n_train // scale, 200)
        X, y = classification_data(int(n_train / 0.8), m, 5, seed=SEED + 2)
        X_train, X_test, y_train, y_test = split(X, y)
        variants = {f"SVC(kernel={kernel!r})":
                    lambda X=X_train, y=y_train, k=kernel: kestrix.SVC(kernel=k).fit(X, y)}
        pairs = [(f"SVC(kernel={kernel!r})", f"SVC(kernel={kernel!r})", None)]
        if n_train == max(8_000 // scale, 200):
            # The same rows in another order: the same model up to tol.
            perm = np.random.default_rng(SEED).permutation(len(y_train))
            variants["shuffled rows"] = lambda X=np.asfortranarray(X_train[perm]), \
                y=y_train[perm], k=kernel: kestrix.SVC(kernel=k).fit(X, y)
            pairs.append(("shuffled rows", f"SVC(kernel={kernel!r})", None))
        memory = _svc_peak_memory(kernel, n_train, m)
        workloads.append(Workload(
            "kestrix.SVC", f"{n_train:,} × {m}",
            f"defaults; peak fit memory {memory}", "accuracy (test) / support vectors",
            variants,
            {f"SVC(kernel={kernel!r})":
             lambda X=X_train, y=y_train, k=kernel: SVC(kernel=k).fit(X, y)},
            pairs, quality(X_test, y_test), predict=lambda model, X=X_test: model.predict(X)))

    from sklearn.datasets import load_digits
    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = split(*_shuffled(X, y))
    for kernel in ("rbf", "linear", "poly"):
        workloads.append(Workload(
            "kestrix.SVC", f"digits {len(y_train):,} × 64, 10 classes", "defaults",
            "accuracy (test) / support vectors",
            {f"SVC(kernel={kernel!r})":
             lambda X=X_train, y=y_train, k=kernel: kestrix.SVC(kernel=k).fit(X, y)},
            {f"SVC(kernel={kernel!r})":
             lambda X=X_train, y=y_train, k=kernel: SVC(kernel=k).fit(X, y)},
            [(f"SVC(kernel={kernel!r})", f"SVC(kernel={kernel!r})", None)],
            quality(X_test, y_test), predict=lambda model, X=X_test: model.predict(X)))
    return workloads


def _shuffled(X, y):
    perm = np.random.default_rng(SEED).permutation(len(y))
    return X[perm], y[perm]


# One fit in a fresh interpreter: its peak resident memory (VmHWM) above the
# resident memory it had before the fit.
_PEAK_SCRIPT = """
import sys
sys.path.insert(0, {here!r})
import numpy as np
from bench import classification_data, split, SEED
import kestrix
from sklearn.svm import SVC

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":")) / 1024

X, y = classification_data(int({n} / 0.8), {m}, 5, seed=SEED + 2)
X_train, _, y_train, _ = split(X, y)
model = kestrix.SVC(kernel={kernel!r}) if {ours} else SVC(kernel={kernel!r})
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
model.fit(X_train, y_train)
print(status("VmHWM") - before)
"""


def _svc_peak_memory(kernel, n, m):
    import subprocess
    result = []
    for ours in (True, False):
        script = _PEAK_SCRIPT.format(here=HERE, n=n, m=m, kernel=kernel, ours=ours)
        try:
            out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                 check=True, timeout=600).stdout.split()[-1]
            result.append(f"{float(out):.0f} MB")
        except (subprocess.SubprocessError, IndexError, ValueError):
            result.append("n/a")
    return f"kestrix {result[0]}, scikit-learn {result[1]}"


def tree_workloads(scale):
    n, m = 100_000 // scale, 20
    X_train, X_test, y_train, y_test = split(*classification_data(n, m, 8))
    depth = 12
    tree = Workload(
        "DecisionTreeClassification", f"{n:,} × {m}",
        f"max_depth {depth}, all features per node, no leaf limit; Kestrix 64 histogram bins",
        "accuracy (test)",
        # Defaults bind this data: the names are reused for the forests below.
        {"Gini": lambda X=X_train, y=y_train: _fitted(kc.DecisionTreeClassification(
            depth, 2, 64, kc.Gini, kc.Standard, 1, 1 << 30, 0.0, 0), X, y)},
        {"DecisionTreeClassifier": lambda X=X_train, y=y_train: DecisionTreeClassifier(
            max_depth=depth, random_state=SEED).fit(X, y)},
        [("Gini", "DecisionTreeClassifier", None)],
        accuracy_on(X_test, y_test), predict=lambda model, X=X_test: model.predict(X))
    grown_tree = _grown_tree_workload(f"{n:,} × {m}", X_train, X_test, y_train, y_test)
    X_digits, y_digits = _shuffled_digits()
    Xd_train, Xd_test, yd_train, yd_test = split(X_digits, y_digits)
    digits_tree = _grown_tree_workload(f"digits {len(yd_train):,} × 64", Xd_train, Xd_test,
                                       yd_train, yd_test)

    n, trees, features = 20_000 // scale, 100, 4
    X_train, X_test, y_train, y_test = split(*classification_data(n, m, 8, seed=SEED + 1))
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
    X_train, X_test, y_train, y_test = split(*classification_data(n, m, 8, seed=SEED + 2))
    X_batch, _ = classification_data(100_000 // scale, m, 8, seed=SEED + 3)
    grown_forest = Workload(
        "kestrix.RandomForestClassifier", f"{len(y_train):,} × {m}",
        "defaults: 100 fully grown trees, sqrt(m) features per node, bootstrap; peer "
        f"n_jobs=-1; predict = predict_proba of {len(X_batch):,} rows",
        _SEEDS_METRIC,
        {"RandomForestClassifier()": lambda: kestrix.RandomForestClassifier(
            random_state=SEED).fit(X_train, y_train)},
        {"RandomForestClassifier(n_jobs=-1)": lambda: RandomForestClassifier(
            n_jobs=-1, random_state=SEED).fit(X_train, y_train)},
        [("RandomForestClassifier()", "RandomForestClassifier(n_jobs=-1)", None)],
        _accuracy_over_seeds(X_train, X_test, y_train, y_test),
        predict=lambda model: model.predict_proba(X_batch))
    return [tree, grown_tree, digits_tree, forest, grown_forest]


def _grown_tree_workload(data, X_train, X_test, y_train, y_test):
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
        predict=lambda model: model.predict(X_test))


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
    X = blobs(n, m, k)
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
            X = np.asfortranarray(load_digits().data)
            n = X.shape[0]
        else:
            X = blobs(n, m, k)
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
            median_inertia(X)))
    return workloads


def _pca_data(n, m, rank, seed=SEED):
    """Samples near a rank-`rank` subspace (scales 10 down to 2), noise of 0.1
    and a mean offset of 3: distinct leading variances, so every solver has
    one answer to reach."""
    rng = np.random.default_rng(seed)
    scores = rng.standard_normal((n, rank)) * np.geomspace(10, 2, rank)
    X = scores @ rng.standard_normal((rank, m)) + 0.1 * rng.standard_normal((n, m)) + 3.0
    return np.asfortranarray(X)


def _pca_quality(X, p):
    """Worst 1 − |cos| of the components against the exact ones (eigh of the
    smaller Gram matrix of the centred data), and the explained variance."""
    A = X - X.mean(axis=0)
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


def _pca_solvers(X, p, data, auto_is, solvers, floors=None):
    """kestrix.PCA against scikit-learn's PCA with the same svd_solver; the
    floor, if any, sits beside "auto"."""
    def fits(cls):
        return {f"PCA({s})": (lambda s=s: cls(n_components=p, svd_solver=s,
                                              random_state=0).fit(X)) for s in solvers}
    floor = next(iter(floors)) if floors else None
    return Workload(
        "kestrix.PCA", data,
        f"n_components={p}, random_state=0; auto is {auto_is} on both sides", _PCA_METRIC,
        fits(kestrix.PCA), fits(SkPCA),
        [(f"PCA({s})", f"PCA({s})", floor if s == "auto" else None) for s in solvers],
        _pca_quality(X, p), floors)


def pca_workload(scale):
    import scipy.linalg.blas

    n, m, p = 150_000 // scale, 120, 8
    X = _pca_data(n, m, rank=12)
    # The symmetric product over X that the covariance fit cannot avoid.
    floors = {"dsyrk over X": lambda: scipy.linalg.blas.dsyrk(1.0, X, trans=1)}
    tall = _pca_solvers(X, p, f"{n:,} × {m} (tall)", "covariance_eigh",
                        ("auto", "full", "randomized"), floors)
    # The same samples C-ordered, as most arrays are: both sides read them in place.
    tall_rows = _pca_solvers(np.ascontiguousarray(X), p, f"{n:,} × {m} (tall, C-ordered)",
                             "covariance_eigh", ("auto",))
    # The native class at its defaults: the centred copy and the full product.
    native = Workload(
        "PCA", f"{n:,} × {m} (tall)", f"p = {p}", _PCA_METRIC,
        {f"p={p}": lambda: _fitted_unsupervised(kc.PCA(p), X)},
        {"PCA(covariance_eigh)": lambda: SkPCA(n_components=p,
                                               svd_solver="covariance_eigh").fit(X)},
        [(f"p={p}", "PCA(covariance_eigh)", "dsyrk over X")], tall.quality, floors)

    n, m = max(2_000 // scale, 100), 10_000
    wide = _pca_solvers(_pca_data(n, m, rank=15), 10, f"{n:,} × {m:,} (wide)", "randomized",
                        ("auto", "full"))
    return [tall, tall_rows, native, wide]


def _fitted(model, X, y):
    model.fit(X, y)
    return model


def _fitted_unsupervised(model, X):
    model.fit(X)
    return model


BUILDERS = [kestrix_linear_workloads, kestrix_logistic_workloads, linear_workloads,
            sparse_workloads, logistic_workload, svm_workload, tree_workloads, kmeans_workload,
            pca_workload]


# ---------------------------------------------------------------- output

def fmt_s(seconds):
    return "" if seconds is None else (f"{seconds * 1e3:.1f} ms" if seconds < 1 else
                                       f"{seconds:.2f} s")


def fmt_q(value):
    return value if isinstance(value, str) else f"{value:.6g}"


def markdown(rows):
    header = ["workload", "Kestrix", "peer", "data", "Kestrix fit", "peer fit", "ratio",
              "predict ratio", "metric", "Kestrix", "peer", "floor", "fit / floor"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        floor = f"{r['floor']}: {fmt_s(r['floor_s'])}" if r["floor"] else ""
        over = f"{r['kestrix_fit_s'] / r['floor_s']:.2f}" if r["floor"] else ""
        predict = f"{r['predict_ratio']:.2f}" if "predict_ratio" in r else ""
        cells = [r["workload"], r["kestrix"], r["peer"], r["data"], fmt_s(r["kestrix_fit_s"]),
                 fmt_s(r["peer_fit_s"]), f"{r['fit_ratio']:.2f}", predict, r["metric"],
                 fmt_q(r["kestrix_quality"]), fmt_q(r["peer_quality"]), floor, over]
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
    inertia, or a relative shortfall of the explained variance."""
    metric = row["metric"]
    ours, theirs = row["kestrix_quality"], row["peer_quality"]
    if "accuracy" in metric:
        return _leading_number(theirs) - _leading_number(ours), "accuracy"
    if "explained variance" in metric:
        ours, theirs = (float(str(q).split("/")[-1]) for q in (ours, theirs))
        return (theirs - ours) / abs(theirs), "relative"
    ours, theirs = _leading_number(ours), _leading_number(theirs)
    return (ours - theirs) / abs(theirs), "relative"


def product_markdown(rows):
    header = ["estimator", "setting", "data", "Kestrix fit", "peer fit", "fit ratio",
              "predict ratio", "quality", "Kestrix", "peer"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        setting = r["kestrix"] if r["kestrix"] == r["peer"] else f"{r['kestrix']} vs {r['peer']}"
        predict = f"{r['predict_ratio']:.2f}" if "predict_ratio" in r else ""
        lines.append(_row([
            r["workload"].removeprefix("kestrix."), setting, r["data"],
            fmt_s(r["kestrix_fit_s"]), fmt_s(r["peer_fit_s"]), f"{r['fit_ratio']:.2f}",
            predict, r["metric"], fmt_q(r["kestrix_quality"]), fmt_q(r["peer_quality"])]))
    return "\n".join(lines)


def product_summary(rows):
    """One line: geometric mean and worst fit ratio, worst quality gaps."""
    if not rows:
        return ""
    ratios = np.array([r["fit_ratio"] for r in rows])
    worst = rows[int(np.argmin(ratios))]
    parts = [f"{len(rows)} comparisons: fit ratio geometric mean "
             f"{np.exp(np.mean(np.log(ratios))):.2f}, worst {ratios.min():.2f} "
             f"({worst['workload']} on {worst['data']})"]
    gaps = {}
    for r in rows:
        gap, unit = quality_gap(r)
        if unit not in gaps or gap > gaps[unit][0]:
            gaps[unit] = (gap, r)
    if "accuracy" in gaps:
        gap, r = gaps["accuracy"]
        parts.append(f"worst accuracy gap {gap:+.4f} ({r['workload']} on {r['data']})")
    if "relative" in gaps:
        gap, r = gaps["relative"]
        parts.append(f"worst objective/inertia/variance gap {100 * gap:+.3f}% "
                     f"({r['workload']} on {r['data']})")
    return "; ".join(parts) + " (gaps: positive means Kestrix is worse)"


def chart(rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{r['workload']} {r['kestrix']}\nvs {r['peer']}, {r['data']}" for r in rows]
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
    ax.set_xlabel("fit time ratio scikit-learn / Kestrix (log scale; above 1: Kestrix faster)")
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
    return f"{cpu}, {os.cpu_count()} logical cores, {platform.system()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows")
    parser.add_argument("--repeats", type=int, default=None,
                        help="timed runs per contender (default 5, 3 with --quick)")
    parser.add_argument("--only", default="", help="comma-separated workload names")
    parser.add_argument("--out", default=HERE, help="directory for results.json, ratios.png")
    parser.add_argument("--peer", choices=("sklearn", "intelex"), default="sklearn",
                        help="intelex: the kestrix table against scikit-learn-intelex")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    repeats = args.repeats or (3 if args.quick else 5)
    wanted = {w for w in args.only.split(",") if w}

    started = time.perf_counter()
    rows = []
    # Built one group at a time, so only one group's data is in memory.
    for i, build in enumerate(BUILDERS, 1):
        for workload in build(scale):
            if wanted and workload.name not in wanted:
                continue
            if PEER == "intelex" and not workload.name.startswith("kestrix."):
                continue
            print(f"[{i}/{len(BUILDERS)}] {workload.name} on {workload.data} ...", flush=True)
            rows += measure(workload, repeats)
    elapsed = time.perf_counter() - started

    stamp = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    title = (f"{'quick' if args.quick else 'full'} run, {stamp}, {machine()}, "
             f"median of {repeats}")
    print()
    peer = "scikit-learn-intelex" if PEER == "intelex" else "scikit-learn"
    print(f"Kestrix vs {peer} ({title}); ratio = peer time / Kestrix time, "
          "above 1 means Kestrix is faster")
    product = product_rows(rows)
    if product:
        print(f"\nkestrix at its defaults against {peer} at its defaults:\n")
        print(product_markdown(product))
        print("\n" + product_summary(product))
    if len(product) < len(rows):
        print("\nAll rows, the raw module included:\n")
        print(markdown(rows))
    print(f"\n{len(rows)} comparisons in {elapsed:.0f} s")
    os.makedirs(args.out, exist_ok=True)
    suffix = "_intelex" if PEER == "intelex" else ""
    with open(os.path.join(args.out, f"results{suffix}.json"), "w") as f:
        json.dump({"date": stamp, "machine": machine(), "quick": args.quick, "repeats": repeats,
                   "peer": peer, "python": sys.version.split()[0], "numpy": np.__version__,
                   "elapsed_s": elapsed, "summary": product_summary(product), "rows": rows},
                  f, indent=1, ensure_ascii=False)
    chart(rows, os.path.join(args.out, f"ratios{suffix}.png"), f"vs {peer}, {title}")


if __name__ == "__main__":
    main()
