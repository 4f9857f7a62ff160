"""A tour of Kestrix on data bundled with scikit-learn, next to scikit-learn.

Run with `make demo`. Every estimator gets the same fixed train/test split as
its scikit-learn peer; X is handed over in Fortran order, the layout the
native estimators read.
"""
import time

import numpy as np
from sklearn.cluster import KMeans as SkKMeans
from sklearn.datasets import load_diabetes, load_digits
from sklearn.linear_model import LinearRegression as SkLinearRegression
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split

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


def held_out_inertia(model, X):
    """Sum over the samples of the squared distance to the nearest centroid."""
    return float((model.transform(np.asfortranarray(X)).min(axis=1) ** 2).sum())


def kmeans_section():
    X, _ = load_digits(return_X_y=True)
    X_train, X_test = train_test_split(X, test_size=0.25, random_state=SEED)
    k, max_iter, tol = 10, 300, 1e-4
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
    notes = ["", "KMeans on digits: inertia of the held-out quarter (lower is better), k = 10.",
             "  Kestrix seeds from the system's random device, so its inertia varies from run",
             "  to run; scikit-learn runs once (n_init=1, random_state=0). The ELKAN row is",
             "  compared with scikit-learn's elkan, the other rows with its lloyd."]
    return rows, notes


# (progress label, section): each section returns its table rows and lines of
# notes printed after the table.
SECTIONS = [
    ("LinearRegression on diabetes (LU, QR, SVD)", linear_regression_section),
    ("KMeans on digits (STANDARD, ELKAN, HAMERLY, k-d tree)", kmeans_section),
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
