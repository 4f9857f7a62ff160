"""Bad parameters, degenerate data and extreme values through kestrix: a clear
error naming the problem, or a finite model; never a model of NaN."""
import re

import numpy as np
import pytest
from sklearn.datasets import load_iris

import kestrix


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((60, 3))
    return X, X @ [1.0, -2.0, 0.5] + 1.0, (X[:, 0] > 0).astype(int)


# (estimator, the parameter its error must name)
INVALID = [
    (kestrix.LinearRegression(tol=-1.0), "tol"),
    (kestrix.LinearRegression(fit_intercept="yes"), "fit_intercept"),
    (kestrix.Ridge(alpha=-1.0), "alpha"),
    (kestrix.Lasso(max_iter=0), "max_iter"),
    (kestrix.Lasso(mode="admm", admm_rho=-1.0), "admm_rho"),
    (kestrix.ElasticNet(tol=0.0), "tol"),
    (kestrix.LogisticRegression(max_iter=-1), "max_iter"),
    (kestrix.LogisticRegression(history_size=-1), "history_size"),
    (kestrix.LogisticRegression(ls_rho=1.5), "ls_rho"),
    (kestrix.LogisticRegression(C=float("nan")), "C"),
    (kestrix.SVC(tol=-1.0), "tol"),
    (kestrix.SVC(degree=-2), "degree"),
    (kestrix.SVC(cache_size=0), "cache_size"),
    (kestrix.KMeans(max_iter=0), "max_iter"),
    (kestrix.KMeans(n_init=0), "n_init"),
    (kestrix.PCA(n_components=-1), "n_components"),
    (kestrix.PCA(iterated_power=-1), "iterated_power"),
]


@pytest.mark.parametrize("estimator, parameter", INVALID, ids=lambda v: str(v)[:40])
def test_invalid_parameters_are_named(estimator, parameter, data):
    X, y, labels = data
    target = labels if type(estimator).__name__ in ("LogisticRegression", "SVC") else y
    with pytest.raises(ValueError, match=f"'{parameter}' parameter of {type(estimator).__name__}"):
        estimator.fit(X, target)


SUPERVISED = [kestrix.LinearRegression(), kestrix.LinearRegression(mode="qr"),
              kestrix.LinearRegression(mode="svd"), kestrix.Ridge(), kestrix.Lasso(),
              kestrix.ElasticNet(), kestrix.ElasticNet(mode="fista")]


@pytest.mark.parametrize("scale", [1e300, -1e200])
@pytest.mark.parametrize("estimator", SUPERVISED + [
    kestrix.LogisticRegression(), kestrix.SVC(), kestrix.SVC(kernel="linear"),
    kestrix.KMeans(n_clusters=3), kestrix.PCA(2)], ids=lambda e: repr(e))
def test_values_too_large_to_square_are_refused(estimator, scale, data):
    X, y, labels = data
    target = labels if type(estimator).__name__ in ("LogisticRegression", "SVC") else y
    with pytest.raises(ValueError, match="too large for double-precision"):
        estimator.fit(X * scale, target)
    # Large but safe values still fit, to a finite model.
    estimator.fit(X * 1e100, target)
    for name in ("coef_", "intercept_", "dual_coef_", "cluster_centers_", "components_",
                 "explained_variance_"):
        if hasattr(estimator, name):
            assert np.all(np.isfinite(getattr(estimator, name))), name
    for method in ("decision_function", "transform"):
        if hasattr(estimator, method):
            assert np.all(np.isfinite(getattr(estimator, method)(X * 1e100))), method


def english_only(message):
    # No native wording: no Japanese, no LAPACK routine, no internal function.
    assert not re.search(r"[\u3040-\u30ff\u4e00-\u9fff]|LAPACKE|::|fit_weighted|compute\w+",
                         message), message


@pytest.mark.parametrize("mode", ["qr", "lu"])
def test_rank_deficient_designs(mode):
    # A constant column is collinear with the intercept, one-hot columns with
    # each other. "qr" refuses in English; "lu" falls back to the SVD answer.
    X, y = load_iris(return_X_y=True)
    designs = [np.column_stack([X, np.full(len(X), 3.0)]), np.eye(3)[y]]
    for design in designs:
        model = kestrix.LinearRegression(mode=mode)
        if mode == "qr":
            with pytest.raises(RuntimeError, match="collinear or constant") as err:
                model.fit(design, X[:, 0])
            english_only(str(err.value))
        else:
            model.fit(design, X[:, 0])
            assert np.all(np.abs(model.coef_) < 1e3)


def test_intercepts_are_numpy_types(data):
    X, y, labels = data
    for model in SUPERVISED:
        assert type(model.fit(X, y).intercept_) is np.float64
    intercept = kestrix.LogisticRegression().fit(X, labels).intercept_
    assert isinstance(intercept, np.ndarray) and intercept.dtype == np.float64
