"""Bad parameters, degenerate data and extreme values through kestrix: a clear
error naming the problem, or a finite model; never a model of NaN."""
import re

import numpy as np
import pytest
from sklearn.base import is_classifier
from sklearn.datasets import load_iris

import c_kestrix_core as kc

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
    (kestrix.DecisionTreeClassifier(min_samples_leaf=0), "min_samples_leaf"),
    (kestrix.DecisionTreeClassifier(min_samples_split=1.5), "min_samples_split"),
    (kestrix.DecisionTreeClassifier(max_leaf_nodes=0), "max_leaf_nodes"),
    (kestrix.DecisionTreeClassifier(max_depth=-1), "max_depth"),
    (kestrix.RandomForestClassifier(n_estimators=0), "n_estimators"),
    (kestrix.RandomForestClassifier(max_features=0), "max_features"),
]


@pytest.mark.parametrize("estimator, parameter", INVALID, ids=lambda v: str(v)[:40])
def test_invalid_parameters_are_named(estimator, parameter, data):
    X, y, labels = data
    target = labels if is_classifier(estimator) else y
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


def conflicting_duplicates():
    # Rows repeated with different labels: no split can separate them.
    X = np.repeat([[0.0, 1.0], [1.0, 1.0], [2.0, 1.0]], 10, axis=0)
    return X, np.tile([0, 1], 15)


@pytest.mark.parametrize("make", [
    lambda: kestrix.DecisionTreeClassifier(min_samples_leaf=0.2),
    lambda: kestrix.RandomForestClassifier(n_estimators=5, min_samples_leaf=0.2, random_state=0),
    lambda: kestrix.DecisionTreeClassifier(min_samples_split=0.5),
])
def test_fractions_bound_the_tree(make):
    # A fraction was truncated to 0, and a leaf limit of 0 let a split leave
    # one side empty: the tree grew until memory ran out.
    X, y = conflicting_duplicates()
    model = make().fit(X, y)
    trees = model.estimators_ if hasattr(model, "estimators_") else [model]
    for tree in trees:
        leaves = tree.tree_.children_left == -1
        assert tree.get_depth() < 10
        if model.min_samples_leaf == 0.2:
            assert tree.tree_.n_node_samples[leaves].min() >= 6


def test_a_split_never_leaves_a_side_empty():
    # The raw tree with min_samples_leaf 0 on conflicting duplicates.
    X, y = conflicting_duplicates()
    tree = kc.DecisionTreeClassification(1 << 30, 2, 256, kc.Gini, kc.Standard, 0, 1 << 30, 0.0, 0)
    tree.fit(np.asfortranarray(X), y.astype(float))
    assert len(tree.node_arrays()["feature"]) <= 5


def test_log_loss_is_entropy():
    X, y = load_iris(return_X_y=True)
    grown = {c: kestrix.DecisionTreeClassifier(criterion=c, max_depth=3, random_state=0).fit(X, y)
             for c in ("entropy", "log_loss")}
    np.testing.assert_array_equal(grown["entropy"].tree_.threshold,
                                  grown["log_loss"].tree_.threshold)
    assert grown["log_loss"].score(X, y) > 0.95
    # The native criterion of that name stays reachable under its own.
    assert kestrix.DecisionTreeClassifier(criterion="unweighted_log_loss").fit(X, y).score(X, y) > 0.9


def test_constant_draws_do_not_stop_the_tree():
    # An XOR grid: in some nodes one feature is constant. Drawing it alone
    # made an impure leaf; the draw goes on among the other features.
    X = np.array([[a, b] for a in range(4) for b in range(4)] * 3, dtype=float)
    y = (X[:, 0] + X[:, 1]) % 2
    for seed in range(30):
        tree = kestrix.DecisionTreeClassifier(max_features=1, random_state=seed)
        assert tree.fit(X, y).score(X, y) == 1.0


def test_forest_importances_sum_to_one():
    X, y = load_iris(return_X_y=True)
    # Depth-1 trees on bootstraps: some never split when a bootstrap is pure.
    forest = kestrix.RandomForestClassifier(n_estimators=30, max_depth=1, random_state=0)
    assert forest.fit(X, y).feature_importances_.sum() == pytest.approx(1.0)
    unsplit = kestrix.RandomForestClassifier(n_estimators=3, random_state=0).fit(X[:5], y[:5])
    np.testing.assert_array_equal(unsplit.feature_importances_, np.zeros(4))
