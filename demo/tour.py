"""A tour of Kestrix on data bundled with scikit-learn, next to scikit-learn.

Run with `make demo`. Every estimator gets the same fixed train/test split as
its scikit-learn peer; X is handed over in Fortran order, the layout the
native estimators read.
"""
import time

import numpy as np
from sklearn.datasets import load_diabetes, load_digits
from sklearn.ensemble import RandomForestClassifier as SkRandomForestClassifier
from sklearn.linear_model import LinearRegression as SkLinearRegression
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier as SkDecisionTreeClassifier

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


def digits_split():
    X, y = load_digits(return_X_y=True)
    return train_test_split(X, y.astype(float), test_size=0.25, random_state=SEED,
                            stratify=y)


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


# (progress label, section): each section returns its table rows and lines of
# notes printed after the table.
SECTIONS = [
    ("LinearRegression on diabetes (LU, QR, SVD)", linear_regression_section),
    ("DecisionTreeClassification and RandomForestClassification on digits",
     tree_models_section),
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
