"""One valid, deterministic configuration of every estimator class, with data that suits it.

Shared by the pickling, thread and resident-memory tests. Deterministic means: the
forest has a fixed seed, no tree samples features (max_features covers them all),
and KMeans has one cluster, whose centroid is the mean whatever the seeding (and not
the Hamerly run, which adds to shared cluster sums in whatever order its threads come).
"""
import numpy as np

import c_kestrix_core as kc

N, M = 60, 4


def data(seed=0, n=N, m=M):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m))
    X[: n // 2] += 2.0
    labels = (np.arange(n) < n // 2).astype(float)
    return np.asfortranarray(X), labels


# name: (constructor, target for fit: "real", "binary", "signed" or None)
CONFIGURATIONS = {
    "LinearRegression": (lambda: kc.LinearRegression(kc.QR), "real"),
    "RidgeRegression": (lambda: kc.RidgeRegression(0.5), "real"),
    "LassoRegression": (lambda: kc.LassoRegression(0.1, 200, 1e-8, kc.LassoSolverMode.ADMM),
                        "real"),
    "ElasticnetRegression": (lambda: kc.ElasticnetRegression(0.1, 0.2, 200, 1e-8), "real"),
    "LogisticRegression": (lambda: kc.LogisticRegression(kc.NEWTON), "binary"),
    "DecisionTreeClassification": (
        lambda: kc.DecisionTreeClassification(5, 2, 16, kc.Entropy, kc.Histogram,
                                              max_features=M), "binary"),
    "RandomForestClassification": (
        lambda: kc.RandomForestClassification(4, 4, 1, 2, 0.0, 16, 16, kc.Gini, kc.Standard, M,
                                              random_seed=7), "binary"),
    "SVMClassification": (lambda: kc.SVMClassification(1.0, 1e-3, 5, "rbf"), "signed"),
    "PCA": (lambda: kc.PCA(2), None),
    "KMeans": (lambda: kc.KMeans(1, 20, 1e-6, kc.ELKAN), None),
}

CLASSES = [name for name in CONFIGURATIONS if hasattr(kc, name)]


def concrete_classes():
    """Every estimator class the module registers."""
    bases = {kc.EstimatorBase, kc.RegressionBase, kc.ClassificationBase,
             kc.UnsupervisedEstimatorBase}
    return sorted(name for name, v in vars(kc).items()
                  if isinstance(v, type) and issubclass(v, kc.EstimatorBase) and v not in bases)


def enumeration_values():
    return [value for v in vars(kc).values() if isinstance(v, type) and hasattr(v, "__members__")
            for value in v.__members__.values()]


def make(name):
    return CONFIGURATIONS[name][0]()


def fit(model, name, X, labels):
    target = CONFIGURATIONS[name][1]
    if target is None:
        model.fit(X)
    elif target == "real":
        model.fit(X, X @ np.arange(1.0, X.shape[1] + 1) + labels)
    elif target == "binary":
        model.fit(X, labels)
    else:
        model.fit(X, 2 * labels - 1)
    return model


def outputs(model, X):
    """Everything the fitted model answers for X through its array methods and getters."""
    results = {}
    for method in ("predict", "predict_proba", "predict_score", "transform"):
        if hasattr(model, method):
            if isinstance(model, kc.RandomForestClassification) and method == "predict_proba":
                results[method] = model.predict_proba(list(X.ravel(order="F")), *X.shape)
            elif isinstance(model, kc.PCA) and method == "predict":
                continue  # refits
            else:
                results[method] = getattr(model, method)(X)
    for getter in ("get_weights", "get_bias", "get_centroids", "get_mean", "get_components",
                   "feature_importances"):
        if hasattr(model, getter):
            results[getter] = getattr(model, getter)()
    return results
