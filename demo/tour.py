"""A tour of Kestrix on data bundled with scikit-learn, next to scikit-learn.

Run with `make demo`. Every estimator gets the same fixed train/test split as
its scikit-learn peer; X is handed over in Fortran order, the layout the
native estimators read.
"""
import time

import numpy as np
from sklearn.calibration import CalibratedClassifierCV
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LinearRegression as SkLinearRegression
from sklearn.linear_model import LogisticRegression as SkLogisticRegression
from sklearn.metrics import accuracy_score, log_loss, r2_score
from sklearn.model_selection import train_test_split
from sklearn.svm import SVC

import c_kestrix_core as kc

SEED = 0


def timed(fn, repeats=5):
    """Result of the last call and the median wall time of `repeats` calls."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return result, float(np.median(times))


def diabetes_split():
    X, y = load_diabetes(return_X_y=True)
    return train_test_split(X, y, test_size=0.25, random_state=SEED)


def linear_regression_rows():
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
    return rows, weights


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


def linear_regression_section():
    rows, weights = linear_regression_rows()
    notes = ["LinearRegression coefficients on diabetes:"]
    for name, w, b in weights:
        notes.append(f"  {name:<13} bias {b:9.3f}  weights " + " ".join(f"{v:8.2f}" for v in w))
    return rows, notes


def breast_cancer_split():
    """Stratified split, standardised with the training statistics."""
    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, stratify=y,
                                                        random_state=SEED)
    mean, std = X_train.mean(axis=0), X_train.std(axis=0)
    return (X_train - mean) / std, (X_test - mean) / std, y_train.astype(float), y_test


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
        # Column 1 of the raw layout is not P(y=1); take the class-major block.
        p1 = model.predict_proba(np.asfortranarray(X_test)).reshape(-1)[len(y_test):]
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


# (progress label, section): each section returns its table rows and lines of
# notes printed after the table.
SECTIONS = [
    ("LinearRegression on diabetes (LU, QR, SVD)", linear_regression_section),
    ("LogisticRegression on breast cancer (LBFGS, NEWTON)", logistic_regression_section),
    ("SVMClassification on breast cancer (linear, rbf, poly, feature map)", svm_section),
]


def main():
    print("Kestrix tour (held-out quality; median fit time of 5 runs, in milliseconds)\n")
    rows, notes = [], []
    for k, (label, section) in enumerate(SECTIONS, 1):
        print(f"[{k}/{len(SECTIONS)}] {label} ...", flush=True)
        section_rows, section_notes = section()
        rows += section_rows
        notes += section_notes
    print()
    print_table(rows)
    print()
    for line in notes:
        print(line)


if __name__ == "__main__":
    main()
