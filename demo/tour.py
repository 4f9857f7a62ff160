"""A tour of Kestrix on data bundled with scikit-learn, next to scikit-learn.

Run with `make demo`. Every estimator gets the same fixed train/test split as
its scikit-learn peer; X is handed over in Fortran order, the layout the
native estimators read. `--repeats N` sets how many timed fits each time is
the median of (default 5; 1 for a quick look).
"""
import argparse
import time

import numpy as np
from sklearn.calibration import CalibratedClassifierCV
from sklearn.cluster import KMeans as SkKMeans
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits
from sklearn.decomposition import PCA as SkPCA
from sklearn.ensemble import RandomForestClassifier as SkRandomForestClassifier
from sklearn.linear_model import ElasticNet as SkElasticNet
from sklearn.linear_model import Lasso as SkLasso
from sklearn.linear_model import LinearRegression as SkLinearRegression
from sklearn.linear_model import LogisticRegression as SkLogisticRegression
from sklearn.linear_model import Ridge as SkRidge
from sklearn.metrics import accuracy_score, log_loss, r2_score
from sklearn.model_selection import train_test_split
from sklearn.svm import SVC
from sklearn.tree import DecisionTreeClassifier as SkDecisionTreeClassifier

import c_kestrix_core as kc
import kestrix

SEED = 0
RIDGE_LAMBDAS = (0.1, 1.0)
LASSO_ALPHA = 0.1
ENET_ALPHA, ENET_L1_RATIO = 0.01, 0.5
KMEANS_CLUSTERS, KMEANS_MAX_ITER, KMEANS_TOL = 10, 300, 1e-4
PCA_COMPONENTS = 10


REPEATS = 5


def timed(fn):
    """Result of the last call and the median wall time of REPEATS calls."""
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return result, float(np.median(times))


def print_table(rows):
    header = ("estimator", "data", "metric", "Kestrix", "scikit-learn", "fit ms", "peer fit ms")
    lines = [header] + [(name, data, metric, f"{ours:.4f}", f"{theirs:.4f}",
                         f"{t_ours * 1e3:.2f}", f"{t_peer * 1e3:.2f}")
                        for name, data, metric, ours, theirs, t_ours, t_peer in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for k, line in enumerate(lines):
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)))
        if k == 0:
            print("  ".join("-" * w for w in widths))


# Data: fixed splits of the data sets bundled with scikit-learn.

def diabetes_split():
    X, y = load_diabetes(return_X_y=True)
    return train_test_split(X, y, test_size=0.25, random_state=SEED)


def breast_cancer_split():
    """Stratified split, standardised with the training statistics."""
    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, stratify=y,
                                                        random_state=SEED)
    mean, std = X_train.mean(axis=0), X_train.std(axis=0)
    return (X_train - mean) / std, (X_test - mean) / std, y_train.astype(float), y_test


def digits_split():
    X, y = load_digits(return_X_y=True)
    return train_test_split(X, y.astype(float), test_size=0.25, random_state=SEED,
                            stratify=y)


# Sections: each returns its table rows and lines of notes printed after
# the table.

def linear_regression_section():
    X_train, X_test, y_train, y_test = diabetes_split()
    peer, peer_time = timed(lambda: SkLinearRegression().fit(X_train, y_train))
    peer_r2 = r2_score(y_test, peer.predict(X_test))
    rows, weights = [], [("scikit-learn", peer.coef_, peer.intercept_)]
    for mode in (kc.LU, kc.QR, kc.SVD):
        model = kc.LinearRegression(mode)
        _, fit_time = timed(lambda: model.fit(np.asfortranarray(X_train), y_train))
        r2 = r2_score(y_test, model.predict(np.asfortranarray(X_test)))
        rows.append((f"LinearRegression {mode.name}", "diabetes", "R²", r2, peer_r2,
                     fit_time, peer_time))
        weights.append((f"Kestrix {mode.name}", np.array(model.get_weights()),
                        model.get_bias()))
    notes = ["LinearRegression coefficients on diabetes:"]
    for name, w, b in weights:
        notes.append(f"  {name:<13} bias {b:9.3f}  weights " + " ".join(f"{v:8.2f}" for v in w))
    return rows, notes


def ridge_regression_section():
    X_train, X_test, y_train, y_test = diabetes_split()
    rows, notes = [], ["RidgeRegression coefficients on diabetes (bias not penalised):"]
    for lam in RIDGE_LAMBDAS:
        peer, peer_time = timed(lambda: SkRidge(alpha=lam).fit(X_train, y_train))
        model = kc.RidgeRegression(lam)
        _, fit_time = timed(lambda: model.fit(np.asfortranarray(X_train), y_train))
        r2 = r2_score(y_test, model.predict(np.asfortranarray(X_test)))
        rows.append((f"RidgeRegression λ={lam:g}", "diabetes", "R²", r2,
                     r2_score(y_test, peer.predict(X_test)), fit_time, peer_time))
        gap = np.max(np.abs(np.array(model.get_weights()) - peer.coef_))
        notes.append(f"  λ={lam:<4g} bias {model.get_bias():9.3f} (peer {peer.intercept_:9.3f})"
                     f"  largest weight gap {gap:.1e}")
    return rows, notes


def sparse_section(name, peer, make_model, mapping):
    """One L1-penalised Kestrix model per solver next to its scikit-learn peer.

    make_model(mode_name, n) builds the Kestrix model for n training samples;
    mapping is the note that relates the two parameterisations.
    """
    X_train, X_test, y_train, y_test = diabetes_split()
    fitted_peer, peer_time = timed(lambda: peer.fit(X_train, y_train))
    peer_r2 = r2_score(y_test, fitted_peer.predict(X_test))
    rows = []
    notes = [f"{name} on diabetes; {mapping}:",
             f"  {'scikit-learn':<13} nonzero weights {np.count_nonzero(fitted_peer.coef_):2d}"
             f"  bias {fitted_peer.intercept_:9.3f}"]
    for mode_name in ("FISTA", "ADMM"):
        model = make_model(mode_name, len(y_train))
        _, fit_time = timed(lambda: model.fit(np.asfortranarray(X_train), y_train))
        r2 = r2_score(y_test, model.predict(np.asfortranarray(X_test)))
        rows.append((f"{name} {mode_name}", "diabetes", "R²", r2, peer_r2, fit_time, peer_time))
        notes.append(f"  {'Kestrix ' + mode_name:<13} nonzero weights "
                     f"{np.count_nonzero(model.get_weights()):2d}  bias {model.get_bias():9.3f}")
    return rows, notes


def lasso_section():
    # Kestrix sums the squared error over samples, scikit-learn averages it.
    return sparse_section(
        "LassoRegression", SkLasso(alpha=LASSO_ALPHA, tol=1e-10, max_iter=100000),
        lambda mode, n: kc.LassoRegression(LASSO_ALPHA * n, 100000, 1e-8,
                                           getattr(kc.LassoSolverMode, mode)),
        f"Lasso(alpha={LASSO_ALPHA}) ~ LassoRegression(lambda = alpha * n_samples)")


def elasticnet_section():
    return sparse_section(
        "ElasticnetRegression",
        SkElasticNet(alpha=ENET_ALPHA, l1_ratio=ENET_L1_RATIO, tol=1e-10, max_iter=100000),
        lambda mode, n: kc.ElasticnetRegression(
            ENET_ALPHA * ENET_L1_RATIO * n, ENET_ALPHA * (1 - ENET_L1_RATIO) * n, 100000, 1e-8,
            getattr(kc.ElasticNetSolverMode, mode)),
        f"ElasticNet(alpha={ENET_ALPHA}, l1_ratio={ENET_L1_RATIO}) ~ ElasticnetRegression(\n"
        "  lambda1 = alpha * l1_ratio * n_samples, lambda2 = alpha * (1 - l1_ratio) * n_samples)"
        "\n  (Kestrix's lambda2 also shrinks the intercept, hence the smaller bias)")


def logistic_regression_section():
    X_train, X_test, y_train, y_test = breast_cancer_split()
    # Same penalty scale: lambda = 1/C; the peer leaves its intercept unpenalised.
    peer, peer_time = timed(lambda: SkLogisticRegression(C=1.0).fit(X_train, y_train))
    peer_acc = accuracy_score(y_test, peer.predict(X_test))
    rows, notes = [], ["LogisticRegression on breast cancer (lambda 1 = C 1):"]
    for solver in (kc.LBFGS, kc.NEWTON):
        model = kc.LogisticRegression(solver, 1.0)
        _, fit_time = timed(lambda: model.fit(np.asfortranarray(X_train), y_train))
        acc = accuracy_score(y_test, model.predict(np.asfortranarray(X_test)))
        rows.append((f"LogisticRegression {solver.name}", "breast cancer", "accuracy", acc,
                     peer_acc, fit_time, peer_time))
        # The raw predict_proba is class-major; kestrix gives scikit-learn's
        # per-sample rows in classes_ order, so compare through it.
        ours = kestrix.LogisticRegression(C=1.0, solver=solver.name.lower())
        p1 = ours.fit(X_train, y_train).predict_proba(X_test)[:, 1]
        gap = np.abs(p1 - peer.predict_proba(X_test)[:, 1]).max()
        notes.append(f"  {solver.name:<6} bias {model.get_bias():7.3f}  "
                     f"largest P(y=1) gap to scikit-learn {gap:.4f}")
    notes.append(f"  scikit-learn bias {peer.intercept_[0]:7.3f}")
    return rows, notes


def svm_section():
    X_train, X_test, y_train, y_test = breast_cancer_split()
    # Labels -1/+1.
    y_train, y_test = np.where(y_train == 1, 1.0, -1.0), np.where(y_test == 1, 1.0, -1.0)
    F_train, F_test = np.asfortranarray(X_train), np.asfortranarray(X_test)
    rows = []
    notes = ["SVMClassification on breast cancer (C = 1, tol = 1e-3, gamma from the data):"]
    for kernel, approx in (("linear", False), ("rbf", False), ("poly", False), ("rbf", True)):
        peer, peer_time = timed(lambda: SVC(C=1.0, kernel=kernel).fit(X_train, y_train))
        model = kc.SVMClassification(1.0, 1e-3, 5, kernel, approx_kernel=approx)
        _, fit_time = timed(lambda: model.fit(F_train, y_train))
        label = kernel + (", feature map" if approx else "")
        rows.append((f"SVMClassification {label}", "breast cancer", "accuracy",
                     accuracy_score(y_test, model.predict(F_test)),
                     accuracy_score(y_test, peer.predict(X_test)), fit_time, peer_time))
        if kernel == "rbf" and not approx:
            ours = log_loss(y_test, model.predict_proba(F_test)[:, 1], labels=[-1.0, 1.0])
            platt = CalibratedClassifierCV(SVC(C=1.0, kernel=kernel), ensemble=False)
            theirs = log_loss(y_test, platt.fit(X_train, y_train).predict_proba(X_test)[:, 1],
                              labels=[-1.0, 1.0])
            notes.append(f"  rbf calibrated probabilities, test log loss: Kestrix {ours:.4f}, "
                         f"scikit-learn (sigmoid calibration of SVC) {theirs:.4f}")
    return rows, notes


def tree_models_section():
    X_train, X_test, y_train, y_test = digits_split()
    Xf_train, Xf_test = np.asfortranarray(X_train), np.asfortranarray(X_test)
    rows = []

    # Every feature at every node (max_features=0), so the tree is repeatable.
    tree = kc.DecisionTreeClassification(12, 2, 32, kc.Gini, kc.Standard, 1, 1000, 0.0, 0)
    _, fit_time = timed(lambda: tree.fit(Xf_train, y_train))
    peer, peer_time = timed(lambda: SkDecisionTreeClassifier(max_depth=12, random_state=SEED)
                            .fit(X_train, y_train))
    rows.append(("DecisionTreeClassification", "digits", "accuracy",
                 accuracy_score(y_test, tree.predict(Xf_test)),
                 accuracy_score(y_test, peer.predict(X_test)), fit_time, peer_time))

    # 100 trees, 8 of the 64 features tried per node (the peer's sqrt rule).
    forest = kc.RandomForestClassification(100, 16, 1, 2, 0.0, 10000, 32, kc.Gini,
                                           kc.Histogram, 8, n_jobs=2, random_seed=SEED)
    _, fit_time = timed(lambda: forest.fit(Xf_train, y_train))
    peer, peer_time = timed(lambda: SkRandomForestClassifier(
        n_estimators=100, n_jobs=2, random_state=SEED).fit(X_train, y_train))
    rows.append(("RandomForestClassification", "digits", "accuracy",
                 accuracy_score(y_test, forest.predict(Xf_test)),
                 accuracy_score(y_test, peer.predict(X_test)), fit_time, peer_time))

    importances = np.array(forest.feature_importances()).reshape(8, 8)
    notes = ["RandomForestClassification importances on digits (8 x 8 pixels, x1000):"]
    notes += ["  " + " ".join(f"{1000 * v:4.0f}" for v in row) for row in importances]
    return rows, notes


def held_out_inertia(model, X):
    """Sum over the samples of the squared distance to the nearest centroid."""
    return float((model.transform(np.asfortranarray(X)).min(axis=1) ** 2).sum())


def kmeans_section():
    X, _ = load_digits(return_X_y=True)
    X_train, X_test = train_test_split(X, test_size=0.25, random_state=SEED)
    k, max_iter, tol = KMEANS_CLUSTERS, KMEANS_MAX_ITER, KMEANS_TOL
    peers = {}
    for name in ("lloyd", "elkan"):
        peer, peer_time = timed(lambda: SkKMeans(k, n_init=1, max_iter=max_iter, tol=tol,
                                                 algorithm=name, random_state=SEED).fit(X_train))
        peers[name] = (-peer.score(X_test), peer_time)
    rows = []
    variants = [("STANDARD", kc.STANDARD, False, "lloyd"), ("ELKAN", kc.ELKAN, False, "elkan"),
                ("HAMERLY", kc.HAMERLY, False, "lloyd"), ("STANDARD k-d tree", kc.STANDARD, True,
                                                          "lloyd")]
    for label, algorithm, use_kdtree, peer_name in variants:
        model = kc.KMeans(k, max_iter, tol, algorithm, use_kdtree)
        _, fit_time = timed(lambda: model.fit(np.asfortranarray(X_train)))
        peer_inertia, peer_time = peers[peer_name]
        rows.append((f"KMeans {label}", "digits", "inertia", held_out_inertia(model, X_test),
                     peer_inertia, fit_time, peer_time))
    notes = [f"KMeans on digits: inertia of the held-out quarter (lower is better), k = {k}.",
             "  Kestrix seeds from the system's random device, so its inertia varies from run",
             "  to run; scikit-learn runs once (n_init=1, random_state=0). The ELKAN row is",
             "  compared with scikit-learn's elkan, the other rows with its lloyd."]
    return rows, notes


def pca_section():
    X, _ = load_digits(return_X_y=True)
    total = X.var(axis=0, ddof=1).sum()
    peer, peer_time = timed(lambda: SkPCA(n_components=PCA_COMPONENTS).fit(X))
    model = kc.PCA(PCA_COMPONENTS)
    _, fit_time = timed(lambda: model.fit(np.asfortranarray(X)))
    # The raw transform is column-major with components in ascending order;
    # kestrix reports the explained variance largest first, as scikit-learn does.
    ours = kestrix.PCA(n_components=PCA_COMPONENTS).fit(X).explained_variance_
    rows = [(f"PCA p={PCA_COMPONENTS}", "digits", "explained variance ratio", ours.sum() / total,
             peer.explained_variance_ratio_.sum(), fit_time, peer_time)]
    notes = [f"PCA explained variance on digits, largest first ({PCA_COMPONENTS} components):",
             "  Kestrix      " + " ".join(f"{v:6.1f}" for v in ours),
             "  scikit-learn " + " ".join(f"{v:6.1f}" for v in peer.explained_variance_)]
    return rows, notes


# (progress label, section), in the order of the table.
SECTIONS = [
    ("LinearRegression on diabetes (LU, QR, SVD)", linear_regression_section),
    ("RidgeRegression on diabetes", ridge_regression_section),
    ("LassoRegression on diabetes (FISTA, ADMM)", lasso_section),
    ("ElasticnetRegression on diabetes (FISTA, ADMM)", elasticnet_section),
    ("LogisticRegression on breast cancer (LBFGS, NEWTON)", logistic_regression_section),
    ("SVMClassification on breast cancer (linear, rbf, poly, feature map)", svm_section),
    ("DecisionTreeClassification and RandomForestClassification on digits",
     tree_models_section),
    ("KMeans on digits (STANDARD, ELKAN, HAMERLY, k-d tree)", kmeans_section),
    ("PCA on digits", pca_section),
]


def main():
    global REPEATS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=REPEATS,
                        help="timed fits per estimator (the median is shown)")
    REPEATS = max(1, parser.parse_args().repeats)
    runs = "one run" if REPEATS == 1 else f"median of {REPEATS} runs"
    print(f"Kestrix tour (held-out quality; fit time in milliseconds, {runs})\n")
    rows, notes = [], []
    for k, (label, section) in enumerate(SECTIONS, 1):
        print(f"[{k}/{len(SECTIONS)}] {label} ...", flush=True)
        section_rows, section_notes = section()
        rows += section_rows
        notes += [""] + section_notes
    print()
    print_table(rows)
    for line in notes:
        print(line)


if __name__ == "__main__":
    main()
