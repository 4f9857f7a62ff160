"""Property-based tests over the kestrix estimators: random shapes, duplicate
rows, constant columns, extreme but finite magnitudes, tiny and huge parameter
values. Every fit either gives finite results or raises a documented error
(ValueError, or RuntimeError in English), within a memory and time bound.

The budget: KESTRIX_PROPERTY_EXAMPLES examples per estimator (default 25;
`make fuzz` runs many more)."""
import contextlib
import faulthandler
import os
import re
import resource
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrix

EXAMPLES = int(os.environ.get("KESTRIX_PROPERTY_EXAMPLES", "25"))
SECONDS_PER_FIT = 60
MEMORY_HEADROOM = 4 << 30

ESTIMATORS = {
    "LinearRegression": lambda: kestrix.LinearRegression(),
    "Ridge": lambda: kestrix.Ridge(),
    "Lasso": lambda: kestrix.Lasso(),
    "ElasticNet": lambda: kestrix.ElasticNet(),
    "LogisticRegression": lambda: kestrix.LogisticRegression(),
    "SVC": lambda: kestrix.SVC(),
    "DecisionTreeClassifier": lambda: kestrix.DecisionTreeClassifier(),
    "RandomForestClassifier": lambda: kestrix.RandomForestClassifier(n_estimators=3),
    "KMeans": lambda: kestrix.KMeans(n_clusters=2),
    "PCA": lambda: kestrix.PCA(),
}

# Edge values for parameters, drawn for whichever the estimator has; some are
# invalid on purpose.
PARAMETER_VALUES = {
    "alpha": [0.0, 1e-12, 1e-3, 1e12, -1.0],
    "C": [1e-12, 1e-3, 1e12, 0.0],
    "tol": [0.0, 1e-15, 1e-3, 1e6, -1.0],
    "max_iter": [1, 2, 5, 0, -1],
    "l1_ratio": [0.0, 1.0, 0.5, 1.5],
    "n_clusters": [1, 2, 5, 100, 0],
    "n_components": [None, 1, 2, 100, 0, 0.5, 0.99],
    "max_depth": [None, 1, 3, 0, -1],
    "min_samples_split": [2, 3, 0.5, 1, 0],
    "min_samples_leaf": [1, 2, 0.2, 0.5, 0],
    "max_leaf_nodes": [None, 2, 5, 1, 0],
    "max_features": [None, 1, 0.5, "sqrt", 0, 100],
    "max_bins": [2, 3, 256, 1],
    "n_estimators": [1, 3, 0],
    "gamma": ["scale", "auto", 1e-12, 1e12, 0.0],
    "degree": [1, 3, 0, -2],
    "coef0": [0.0, 1e6, -1.0],
    "history_size": [1, 3, 0, -1],
    "admm_rho": [1e-6, 1.0, 1e6, -1.0],
    "min_impurity_decrease": [0.0, 0.1, 1e6, -1.0],
}

SCALES = [1e-300, 1e-8, 1.0, 1e8, 1e100, 1e300]


@st.composite
def data(draw):
    n = draw(st.integers(1, 40))
    m = draw(st.integers(1, 6))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    X = rng.standard_normal((n, m)) * draw(st.sampled_from(SCALES))
    if draw(st.booleans()):  # duplicate rows
        X = X[rng.integers(0, n, n)]
    if m > 1 and draw(st.booleans()):  # a constant column
        X[:, draw(st.integers(0, m - 1))] = draw(st.sampled_from([0.0, 1.0, -3e5]))
    classes = draw(st.integers(1, 4))
    labels = rng.integers(0, classes, n)
    target = X.sum(axis=1) + rng.standard_normal(n) * draw(st.sampled_from([0.0, 1.0]))
    return X, labels, target


@st.composite
def parameters(draw, estimator):
    names = sorted(set(PARAMETER_VALUES) & set(estimator.get_params()))
    chosen = draw(st.lists(st.sampled_from(names), unique=True, max_size=3)) if names else []
    return {name: draw(st.sampled_from(PARAMETER_VALUES[name])) for name in chosen}


@contextlib.contextmanager
def bounded():
    """A hang dumps the stacks and ends the run; endless growth fails an
    allocation (MemoryError) instead of taking the machine's memory."""
    faulthandler.dump_traceback_later(SECONDS_PER_FIT, exit=True)
    limit = resource.getrlimit(resource.RLIMIT_AS)
    sanitized = os.environ.get("KESTRIX_SANITIZED")  # ASan reserves vast address space
    if not sanitized:
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + MEMORY_HEADROOM, limit[1]))
    try:
        yield
    finally:
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, limit)
        faulthandler.cancel_dump_traceback_later()


def documented(err):
    """ValueError (scikit-learn's parameter and input errors included), or a
    RuntimeError that speaks English."""
    if isinstance(err, ValueError):
        return True
    return (type(err) is RuntimeError
            and not re.search(r"[\u3040-\u30ff\u4e00-\u9fff]|LAPACKE|::", str(err)))


def check_outputs(model, X):
    for method in ("predict", "predict_proba", "decision_function", "transform"):
        if not hasattr(model, method):
            continue
        out = np.asarray(getattr(model, method)(X))
        if out.dtype.kind == "f":
            assert np.all(np.isfinite(out)), (method, out)
        if method == "predict" and hasattr(model, "classes_"):
            assert np.isin(out, model.classes_).all()
        if method == "predict_proba":
            np.testing.assert_allclose(out.sum(axis=1), 1.0, atol=1e-8)
    for attribute in ("coef_", "intercept_", "cluster_centers_", "components_"):
        value = getattr(model, attribute, None)
        if value is not None:
            assert np.all(np.isfinite(value)), attribute


@pytest.mark.parametrize("name", ESTIMATORS)
def test_fit_gives_finite_results_or_a_documented_error(name):
    @settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
              suppress_health_check=list(HealthCheck))
    @given(problem=data(), params=parameters(ESTIMATORS[name]()))
    def run(problem, params):
        X, labels, target = problem
        model = ESTIMATORS[name]().set_params(**params)
        y = labels if "Classifier" in name or name in ("SVC", "LogisticRegression") else target
        with bounded(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                model.fit(X, y)
            except Exception as err:  # noqa: BLE001 - the property is about its type
                assert documented(err), repr(err)
                return
            try:
                check_outputs(model, X)
            except (ValueError, RuntimeError) as err:
                assert documented(err), repr(err)

    run()
