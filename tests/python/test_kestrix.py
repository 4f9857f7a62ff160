"""The kestrix package: scikit-learn conventions over the native estimators
(parameter mapping, labels, layouts, pickling, pipelines)."""
import importlib
import inspect
import io
import pickle
import re

import joblib
import numpy as np
import pytest
from sklearn import linear_model as sk_linear
from sklearn.datasets import load_diabetes, load_iris, make_classification
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import c_kestrix_core as kc
import kestrix

CLASSIFIERS = [
    lambda: kestrix.LogisticRegression(),
    lambda: kestrix.SVC(probability=True),
    lambda: kestrix.DecisionTreeClassifier(),
    lambda: kestrix.RandomForestClassifier(n_estimators=10, random_state=0),
]
REGRESSORS = [
    lambda: kestrix.LinearRegression(), lambda: kestrix.Ridge(), lambda: kestrix.Lasso(alpha=0.1),
    lambda: kestrix.ElasticNet(alpha=0.01),
]
ALL = CLASSIFIERS + REGRESSORS + [lambda: kestrix.KMeans(n_clusters=3), lambda: kestrix.PCA()]


@pytest.fixture(scope="module")
def iris():
    X, y = load_iris(return_X_y=True)
    return StandardScaler().fit_transform(X), y


@pytest.fixture(scope="module")
def diabetes():
    return load_diabetes(return_X_y=True)


def test_public_names():
    assert sorted(kestrix.__all__) == sorted(
        ["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression", "SVC",
         "DecisionTreeClassifier", "RandomForestClassifier", "KMeans", "PCA",
         "threadpool_limits", "EXPECTED_FAILED_CHECKS", "__version__"])
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", kestrix.__version__)
    for name, checks in kestrix.EXPECTED_FAILED_CHECKS.items():
        assert name in kestrix.__all__
        assert all(c.startswith("check_") and reason for c, reason in checks.items())


@pytest.mark.parametrize("make", ALL)
def test_not_fitted(make, iris):
    # Every method that needs a fitted model says so with NotFittedError.
    est = make()
    methods = ["predict", "predict_proba", "predict_log_proba", "decision_function",
               "transform", "inverse_transform", "score_samples", "apply", "decision_path",
               "get_depth", "get_n_leaves", "get_feature_names_out", "get_covariance",
               "get_precision"]
    present = [m for m in methods if hasattr(est, m)]
    assert present
    for method in present:
        args = () if method.startswith("get_") else (iris[0],)
        with pytest.raises(NotFittedError):
            getattr(est, method)(*args)


def positional_parameters(cls):
    return [p.name for p in inspect.signature(cls).parameters.values()
            if p.kind == p.POSITIONAL_OR_KEYWORD]


@pytest.mark.parametrize("make", ALL)
def test_positional_parameters_are_scikit_learns(make):
    # What scikit-learn takes by position (Ridge(0.5), KMeans(3), ...) is
    # positional here too, everything else keyword-only. scikit-learn's
    # LogisticRegression still takes its deprecated penalty first; ours has
    # no penalty to choose.
    ours = type(make())
    peer = {"LogisticRegression": []}.get(ours.__name__)
    if peer is None:
        peer = positional_parameters(getattr(importlib.import_module(
            {"SVC": "sklearn.svm", "KMeans": "sklearn.cluster", "PCA": "sklearn.decomposition",
             "DecisionTreeClassifier": "sklearn.tree",
             "RandomForestClassifier": "sklearn.ensemble"}.get(ours.__name__,
                                                               "sklearn.linear_model")),
            ours.__name__))
    assert positional_parameters(ours) == peer


# (kestrix estimator, scikit-learn peer): the documented mappings give the same objective.
PEERS = [
    (kestrix.Ridge(alpha=3.0), sk_linear.Ridge(alpha=3.0)),
    (kestrix.Lasso(alpha=0.2, tol=1e-12, max_iter=100000),
     sk_linear.Lasso(alpha=0.2, tol=1e-12, max_iter=100000)),
    (kestrix.ElasticNet(alpha=0.01, l1_ratio=1.0, tol=1e-12, max_iter=100000),
     sk_linear.Lasso(alpha=0.01, tol=1e-12, max_iter=100000)),
    (kestrix.LinearRegression(mode="qr"), sk_linear.LinearRegression()),
]


@pytest.mark.parametrize("ours, peer", PEERS)
def test_regression_matches_scikit_learn(ours, peer, diabetes):
    X, y = diabetes
    ours.fit(X, y)
    peer.fit(X, y)
    np.testing.assert_allclose(ours.coef_, peer.coef_, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(ours.intercept_, peer.intercept_, rtol=1e-6)
    np.testing.assert_allclose(ours.predict(X), peer.predict(X), rtol=1e-4)


@pytest.mark.parametrize("binary", [True, False])
def test_logistic_objective_is_scikit_learn(binary, iris):
    # 1/C on the weights only, softmax over three classes: scikit-learn's
    # objective, so both reach the same optimum.
    X, y = iris
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    if binary:
        y = (y == 2).astype(int)
    ours = kestrix.LogisticRegression(C=0.5, tol=1e-10, max_iter=1000).fit(X, y)
    peer = sk_linear.LogisticRegression(C=0.5, tol=1e-10, max_iter=1000).fit(X, y)
    np.testing.assert_allclose(ours.coef_, peer.coef_, rtol=1e-5, atol=1e-6)
    # Softmax intercepts are defined up to a common shift.
    shift = ours.intercept_ - peer.intercept_
    np.testing.assert_allclose(shift - (0 if binary else shift.mean()), 0, atol=1e-6)
    np.testing.assert_allclose(ours.predict_proba(X), peer.predict_proba(X), atol=1e-7)


@pytest.mark.parametrize("make", CLASSIFIERS)
@pytest.mark.parametrize("labels", [["setosa", "versicolor", "virginica"], [-7, 3, 40]])
def test_any_labels(make, labels, iris):
    X, y = iris
    named = np.asarray(labels)[y]
    est = make().fit(X, named)
    np.testing.assert_array_equal(est.classes_, np.sort(labels))
    pred = est.predict(X)
    assert set(pred) <= set(labels)
    assert np.mean(pred == named) > 0.85
    proba = est.predict_proba(X)
    assert proba.shape == (len(X), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # Rows follow classes_: the column of the true class carries the weight.
    assert np.mean(est.classes_[np.argmax(proba, axis=1)] == named) > 0.85


@pytest.mark.parametrize("make", CLASSIFIERS)
def test_binary_labels(make):
    X, y = make_classification(n_samples=120, n_features=5, random_state=1)
    words = np.where(y == 1, "yes", "no")
    est = make().fit(X, words)
    np.testing.assert_array_equal(est.classes_, ["no", "yes"])
    proba = est.predict_proba(X)
    assert proba.shape == (120, 2)
    assert np.mean(est.predict(X) == words) > 0.8
    assert np.mean((proba[:, 1] > 0.5) == (words == "yes")) > 0.8


def test_binary_models_get_native_targets():
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    y = np.array(["b", "b", "a", "a"])
    log = kestrix.LogisticRegression(C=100.0).fit(X, y)
    # classes_[1] == "b" is the native class 1, which lies at small x.
    assert log.coef_[0, 0] < 0
    svc = kestrix.SVC(kernel="linear").fit(X, y)
    assert svc.decision_function(np.array([[0.0]]))[0] > 0


def test_logistic_proba_layout(iris):
    # The native model stores P(0) for every sample, then P(1); kestrix rows
    # are per sample.
    X, y = iris
    y = (y == 0).astype(int)
    est = kestrix.LogisticRegression().fit(X, y)
    scores = X @ est.coef_[0] + est.intercept_[0]
    np.testing.assert_allclose(est.predict_proba(X)[:, 1], 1 / (1 + np.exp(-scores)))
    np.testing.assert_allclose(est.decision_function(X), scores)


def test_multiclass_one_vs_rest(iris):
    X, y = iris
    est = kestrix.LogisticRegression(multi_class="ovr").fit(X, y)
    assert est.coef_.shape == (3, 4) and est.intercept_.shape == (3,)
    assert len(est.natives_) == 3
    scores = est.decision_function(X)
    np.testing.assert_array_equal(est.predict(X), np.argmax(scores, axis=1))
    svc = kestrix.SVC().fit(X, y)
    np.testing.assert_array_equal(svc.predict(X),
                                  np.argmax(svc.decision_function(X), axis=1))


@pytest.mark.parametrize("multi_class, shape", [("auto", (1,)), ("ovr", (3,))])
def test_logistic_iterations_and_convergence_warning(multi_class, shape, iris):
    X, y = iris
    est = kestrix.LogisticRegression(multi_class=multi_class).fit(X, y)
    assert est.n_iter_.shape == shape and 0 < est.n_iter_.max() < 100
    with pytest.warns(ConvergenceWarning, match="max_iter=2 "):
        short = kestrix.LogisticRegression(max_iter=2, multi_class=multi_class).fit(X, y)
    np.testing.assert_array_equal(short.n_iter_, np.full(shape, 2))


def test_logistic_tol_is_relative_to_the_weight_sum(iris):
    # Weights scale the summed objective; tol is read on the mean, so doubling
    # every weight changes neither the stopping point nor the model.
    X, y = iris
    once = kestrix.LogisticRegression().fit(X, y)
    twice = kestrix.LogisticRegression(C=0.5).fit(X, y, sample_weight=np.full(len(y), 2.0))
    np.testing.assert_array_equal(once.n_iter_, twice.n_iter_)
    np.testing.assert_allclose(once.coef_, twice.coef_, rtol=1e-10)


def test_tree_probabilities_follow_the_native_tree(iris):
    X, y = iris
    est = kestrix.DecisionTreeClassifier(max_depth=2).fit(X, y)
    proba = est.predict_proba(X)
    np.testing.assert_array_equal(est.classes_[np.argmax(proba, axis=1)], est.predict(X))
    assert len(np.unique(est.apply(X))) <= 4
    np.testing.assert_allclose(est.feature_importances_.sum(), 1.0)


def test_forest_seed_and_importances(iris):
    X, y = iris
    a = kestrix.RandomForestClassifier(n_estimators=8, max_features=None, random_state=3)
    b = kestrix.RandomForestClassifier(n_estimators=8, max_features=None, random_state=3)
    np.testing.assert_array_equal(a.fit(X, y).predict_proba(X), b.fit(X, y).predict_proba(X))
    assert a.feature_importances_.shape == (4,)


def test_kmeans_attributes(iris):
    X, _ = iris
    est = kestrix.KMeans(n_clusters=3, algorithm="hamerly").fit(X)
    assert est.cluster_centers_.shape == (3, 4)
    np.testing.assert_array_equal(est.labels_, est.predict(X))
    d = ((X[:, None, :] - est.cluster_centers_[None]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(est.labels_, np.argmin(d, axis=1))
    np.testing.assert_allclose(est.inertia_, d.min(axis=1).sum())
    np.testing.assert_allclose(est.transform(X), np.sqrt(d), atol=1e-9)
    np.testing.assert_allclose(est.score(X), -est.inertia_)
    assert est.n_iter_ >= 1
    with pytest.raises(ValueError, match="n_samples=2 should be >= n_clusters=3"):
        kestrix.KMeans(n_clusters=3).fit(X[:2])


def test_pca_matches_scikit_learn_up_to_sign(iris):
    from sklearn.decomposition import PCA as SkPCA

    X, _ = iris
    ours = kestrix.PCA(n_components=3).fit(X)
    peer = SkPCA(n_components=3).fit(X)
    np.testing.assert_allclose(ours.explained_variance_, peer.explained_variance_, rtol=1e-10)
    np.testing.assert_allclose(ours.explained_variance_ratio_, peer.explained_variance_ratio_,
                               rtol=1e-10)
    np.testing.assert_allclose(ours.singular_values_, peer.singular_values_, rtol=1e-10)
    np.testing.assert_allclose(np.abs(ours.components_), np.abs(peer.components_), atol=1e-10)
    signs = np.sign(np.sum(ours.components_ * peer.components_, axis=1))
    np.testing.assert_allclose(ours.transform(X) * signs, peer.transform(X), atol=1e-10)
    np.testing.assert_allclose(ours.fit_transform(X), ours.transform(X), atol=1e-12)
    assert ours.n_components_ == 3 and kestrix.PCA().fit(X).n_components_ == 4
    full = kestrix.PCA().fit(X)
    np.testing.assert_allclose(full.inverse_transform(full.transform(X)), X, atol=1e-10)


@pytest.mark.parametrize("est, message", [
    (kestrix.LinearRegression(mode="cholesky"), "'mode' parameter of LinearRegression"),
    (kestrix.Lasso(mode="lbfgs"), "'mode' parameter of Lasso must be a str among"),
    (kestrix.LogisticRegression(solver="saga"), "'solver' parameter of LogisticRegression"),
    (kestrix.SVC(kernel="sigmoid"), "'kernel' parameter of SVC must be a str among"),
    (kestrix.SVC(gamma="wide"), "'gamma' parameter of SVC"),
    (kestrix.SVC(gamma=-1.0), "'gamma' parameter of SVC"),
    (kestrix.DecisionTreeClassifier(criterion="mse"), "'criterion' parameter of DecisionTreeClassifier"),
    (kestrix.RandomForestClassifier(max_features="half"), "'max_features' parameter of Random"),
    (kestrix.KMeans(algorithm="full"), "'algorithm' parameter of KMeans must be a str among"),
    (kestrix.Ridge(alpha=0.0), r"'alpha' parameter of Ridge must be a float in the range \(0.0, inf\)"),
    (kestrix.ElasticNet(l1_ratio=2.0), r"'l1_ratio' parameter of ElasticNet .* \[0.0, 1.0\]"),
    (kestrix.LogisticRegression(C=0.0), "'C' parameter of LogisticRegression"),
    (kestrix.LogisticRegression(multi_class="crammer"), "'multi_class' parameter"),
])
def test_bad_options(est, message, iris):
    X, y = iris
    with pytest.raises(ValueError, match=message):
        est.fit(X, y)


def test_single_class_is_rejected_by_binary_models(iris):
    X, _ = iris
    for est in (kestrix.LogisticRegression(), kestrix.SVC()):
        with pytest.raises(ValueError, match="at least 2 classes"):
            est.fit(X, np.zeros(len(X)))


@pytest.mark.parametrize("make", ALL)
def test_pickle_and_joblib(make, iris):
    X, y = iris
    est = make()
    est.fit(X, y)
    method = "transform" if isinstance(est, kestrix.PCA) else "predict"
    expected = getattr(est, method)(X)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(est, protocol))
        np.testing.assert_array_equal(getattr(back, method)(X), expected)
    buffer = io.BytesIO()
    joblib.dump(est, buffer)
    buffer.seek(0)
    np.testing.assert_array_equal(getattr(joblib.load(buffer), method)(X), expected)
    # An unfitted one too.
    assert pickle.loads(pickle.dumps(make())).get_params() == make().get_params()


def test_pipeline_and_grid_search(iris):
    X, y = iris
    pipe = make_pipeline(StandardScaler(), kestrix.SVC())
    assert pipe.fit(X, y).score(X, y) > 0.9
    search = GridSearchCV(kestrix.LogisticRegression(), {"C": [0.01, 1.0]}, cv=3).fit(X, y)
    assert search.best_params_["C"] in (0.01, 1.0)
    assert search.best_estimator_.score(X, y) > 0.8


def test_native_objects_are_exposed(iris):
    X, y = iris
    est = kestrix.Ridge().fit(X, y)
    assert isinstance(est.native_, kc.RidgeRegression)
    np.testing.assert_array_equal(est.coef_, est.native_.get_weights())
