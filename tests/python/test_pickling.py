"""Pickling of the native estimators: parameters and fitted state round-trip at
every protocol and through joblib; malformed states raise ValueError."""
import copy
import io
import pickle

import joblib
import numpy as np
import pytest

import c_kestrix_core as kc

F = np.asfortranarray
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def data():
    rng = np.random.default_rng(0)
    X = F(rng.normal(size=(80, 4)))
    y = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(float)
    return X, y


# name -> (factory, supervised, methods compared after the round trip)
MODELS = {
    "LinearRegression": (lambda: kc.LinearRegression(kc.QR), True, ["predict"]),
    "RidgeRegression": (lambda: kc.RidgeRegression(0.5, True), True, ["predict"]),
    "LassoRegression": (lambda: kc.LassoRegression(0.1, 200, 1e-8, kc.LassoSolverMode.ADMM, 2.0),
                        True, ["predict"]),
    "ElasticnetRegression": (lambda: kc.ElasticnetRegression(0.1, 0.2, 200, 1e-8), True,
                             ["predict"]),
    "LogisticRegression": (lambda: kc.LogisticRegression(kc.NEWTON, 0.5), True,
                           ["predict", "predict_proba"]),
    "LogisticRegression_opt_ins": (
        lambda: kc.LogisticRegression(kc.LBFGS, 0.5, multinomial=True, penalize_intercept=False,
                                      stall_tol=1e-12, threaded=True, tol_on_max_abs=True),
        True, ["predict", "predict_proba", "get_intercepts", "get_n_classes", "get_n_iter",
               "get_converged"]),
    "SVMClassification": (lambda: kc.SVMClassification(1.0, 1e-3, 5, "rbf"), True,
                          ["predict", "predict_proba", "predict_score"]),
    "SVMClassification_approx": (
        lambda: kc.SVMClassification(1.0, 1e-3, 5, "linear", approx_kernel=True), True,
        ["predict", "predict_proba", "predict_score"]),
    "DecisionTreeClassification": (lambda: kc.DecisionTreeClassification(4, 2, 16, kc.Entropy),
                                   True, ["predict", "feature_importances"]),
    "RandomForestClassification": (
        lambda: kc.RandomForestClassification(6, 4, 1, 2, 0.0, 10, 16, kc.Gini, kc.Histogram, 2,
                                              random_seed=5),
        True, ["predict", "feature_importances", "forest_proba"]),
    "KMeans": (lambda: kc.KMeans(3, 50, 1e-6, kc.HAMERLY), False,
               ["predict", "transform", "get_centroids"]),
    "KMeans_opt_ins": (
        lambda: kc.KMeans(3, 50, 1e-6, kc.STANDARD, True, seed=4, n_local_trials=3,
                          threaded=True, tol_on_squared_shift=True, init="random"),
        False, ["predict", "transform", "get_centroids", "get_labels", "get_inertia",
                "get_n_iter", "get_converged"]),
    "KMeans_gemm": (
        lambda: kc.KMeans(3, 50, 1e-6, seed=4, threaded=True, gemm_distances=True), False,
        ["predict_in_place", "transform_in_place", "get_centroids", "get_labels",
         "get_inertia"]),
    "PCA": (lambda: kc.PCA(2), False, ["transform", "get_mean", "get_components"]),
}


def outputs(model, methods, X):
    out = []
    for name in methods:
        if name == "forest_proba":
            out.append(model.predict_proba(list(X.ravel(order="F")), *X.shape))
        elif name.startswith("get_") or name == "feature_importances":
            out.append(getattr(model, name)())
        else:
            out.append(getattr(model, name)(X))
    return out


def fitted(name):
    make, supervised, _ = MODELS[name]
    X, y = data()
    model = make()
    if isinstance(model, kc.SVMClassification):
        y = 2 * y - 1
    model.fit(X, y) if supervised else model.fit(X)
    return model


def assert_same(a, b):
    assert len(a) == len(b)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(np.asarray(u), np.asarray(v))


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", MODELS)
def test_fitted_round_trip(name, protocol):
    model = fitted(name)
    back = pickle.loads(pickle.dumps(model, protocol))
    assert type(back) is type(model)
    assert back.__getstate__() == model.__getstate__()
    X, _ = data()
    methods = MODELS[name][2]
    assert_same(outputs(back, methods, X), outputs(model, methods, X))


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", MODELS)
def test_unfitted_round_trip(name, protocol):
    model = MODELS[name][0]()
    back = pickle.loads(pickle.dumps(model, protocol))
    assert back.__getstate__() == model.__getstate__()
    # Still unfitted: the same error as the original, then a normal fit.
    X, y = data()
    first = MODELS[name][2][0]
    if isinstance(model, kc.SVMClassification):
        # An unfitted SVM scores every sample with its bias, 0.
        np.testing.assert_array_equal(back.predict_score(X), np.zeros(len(X)))
    else:
        with pytest.raises(ValueError):
            getattr(back, first)(X)
    back.fit(X, y) if MODELS[name][1] else back.fit(X)


@pytest.mark.parametrize("name", MODELS)
def test_deepcopy(name):
    model = fitted(name)
    assert copy.deepcopy(model).__getstate__() == model.__getstate__()


@pytest.mark.parametrize("name", MODELS)
def test_setstate_on_a_constructed_object_restores_it(name):
    # A live object (here another unfitted one) takes the whole state, as a
    # new one would; a malformed state raises and leaves it as it was.
    model = fitted(name)
    target = MODELS[name][0]()
    before = target.__getstate__()
    with pytest.raises(ValueError, match="malformed"):
        target.__setstate__(("not", "a", "state"))
    assert target.__getstate__() == before
    target.__setstate__(model.__getstate__())
    assert target.__getstate__() == model.__getstate__()
    X, _ = data()
    methods = MODELS[name][2]
    assert_same(outputs(target, methods, X), outputs(model, methods, X))


@pytest.mark.parametrize("name", MODELS)
def test_joblib_round_trip(name):
    model = fitted(name)
    buffer = io.BytesIO()
    joblib.dump(model, buffer)
    buffer.seek(0)
    back = joblib.load(buffer)
    X, _ = data()
    methods = MODELS[name][2]
    assert_same(outputs(back, methods, X), outputs(model, methods, X))


def test_forest_generator_travels():
    # A seeded forest continues its generator: the next fit of the copy draws
    # the same bootstraps as the next fit of the original (the trees' own
    # feature sampling is not seeded, so only the generator is compared).
    model = fitted("RandomForestClassification")
    back = pickle.loads(pickle.dumps(model))
    X, y = data()
    model.fit(X, y)
    back.fit(X, y)
    assert back.__getstate__()[12] == model.__getstate__()[12]
    assert model.__getstate__()[12] != FOREST[12]


def test_parameters_travel():
    svd = pickle.loads(pickle.dumps(kc.LinearRegression(kc.SVD)))
    assert svd.__getstate__()[0] == kc.SVD
    rf = pickle.loads(pickle.dumps(kc.RandomForestClassification(
        7, 4, 2, 3, 0.25, 12, 33, kc.Entropy, kc.Histogram, 2, n_jobs=4, random_seed=9)))
    assert (rf.get_n_trees(), rf.get_max_depth(), rf.get_min_samples_leaf(),
            rf.get_min_samples_split(), rf.get_max_bins(), rf.get_max_features(),
            rf.get_n_jobs(), rf.get_min_impurity_decrease()) == (7, 4, 2, 3, 33, 2, 4, 0.25)
    assert rf.get_tree_mode() == kc.Entropy and rf.get_tree_split_mode() == kc.Histogram
    km = pickle.loads(pickle.dumps(kc.KMeans(4, 9, 0.5, kc.ELKAN, True)))
    assert km.__getstate__()[:5] == (4, 9, 0.5, kc.ELKAN, True)


def replaced(state, index, value):
    state = list(state)
    state[index] = value
    return tuple(state)


def tree_state(**nodes):
    """A fitted tree state of one split on feature 0 with two leaves of 2 classes."""
    fields = dict(feature=[0, 0, 0], threshold=[0.5, 0.0, 0.0], left=[1, 0, 0],
                  right=[2, 0, 0], is_leaf=[False, True, True], predicted_class=[0, 0, 1],
                  n_samples=[4, 2, 2], impurity=[0.5, 0.0, 0.0],
                  distribution=[1.0, 0.0, 0.0, 1.0])
    fields.update(nodes)
    return (1, 2, 2) + tuple(fields.values())


def tree_with(fitted_state):
    return (3, 2, 16, kc.Gini, kc.Standard, 1, 10, 0.0, 5, fitted_state)


def test_hand_made_tree_state_predicts():
    tree = kc.DecisionTreeClassification.__new__(kc.DecisionTreeClassification)
    tree.__setstate__(tree_with(tree_state()))
    np.testing.assert_array_equal(tree.predict(F([[0.0], [1.0]])), [0.0, 1.0])


FOREST = fitted("RandomForestClassification").__getstate__()
KMEANS = fitted("KMeans").__getstate__()
KMEANS_OPT = fitted("KMeans_opt_ins").__getstate__()
PCA_STATE = fitted("PCA").__getstate__()
SVM = fitted("SVMClassification").__getstate__()
LOGISTIC = fitted("LogisticRegression_opt_ins").__getstate__()
SVM_APPROX = fitted("SVMClassification_approx").__getstate__()

# (class, state, message fragment)
MALFORMED = [
    (kc.LinearRegression, [kc.LU, [], 0.0], "expected a tuple, got list"),
    (kc.LinearRegression, (kc.LU, []), "expected a tuple of 3 items, got 2"),
    (kc.LinearRegression, (0, [], 0.0), "field 'mode' has the wrong type"),
    (kc.RidgeRegression, (1.0, False, ["a"], 0.0), "field 'weights' has the wrong type"),
    (kc.LassoRegression, (0.1, 2.5, 1e-6, kc.LassoSolverMode.FISTA, 1.0, False, []),
     "field 'max_iter' has the wrong type"),
    (kc.DecisionTreeClassification, tree_with(tree_state(left=[0, 0, 0])),
     "child link out of range at node 0"),
    (kc.DecisionTreeClassification, tree_with(tree_state(right=[3, 0, 0])),
     "child link out of range at node 0"),
    (kc.DecisionTreeClassification, tree_with(tree_state(feature=[1, 0, 0])),
     "feature out of range at node 0"),
    (kc.DecisionTreeClassification, tree_with(tree_state(distribution=[1.0, 0.0, 0.0])),
     "too few class shares at node 2"),
    (kc.DecisionTreeClassification, tree_with(tree_state(distribution=[1.0] * 5)),
     "more class shares than leaves hold"),
    (kc.DecisionTreeClassification, tree_with((1, 0) + tree_state()[2:]),
     "n_classes must be at least 1 in a fitted tree"),
    (kc.DecisionTreeClassification, tree_with(tree_state(impurity=[0.5])),
     "the node lists differ in length"),
    (kc.DecisionTreeClassification, tree_with(tree_state(n_samples=[-1, 2, 2])),
     "field 'n_samples' has the wrong type"),
    (kc.RandomForestClassification, replaced(FOREST, 12, "not a generator"),
     "generator is not a saved mt19937 state"),
    (kc.RandomForestClassification, replaced(FOREST, 15, FOREST[15][:-1]),
     "the number of trees differs from n_trees"),
    (kc.RandomForestClassification, replaced(FOREST, 14, 9),
     "every tree must be fitted on the forest's features"),
    (kc.KMeans, replaced(KMEANS, 6, KMEANS[6][:-1]),
     "centroids must hold n_clusters * n_features values"),
    (kc.KMeans, replaced(KMEANS, 0, 0), "a fitted model needs n_clusters >= 1"),
    (kc.KMeans, replaced(KMEANS_OPT, 16, [0, 3]), "labels must lie in 0 ... n_clusters - 1"),
    (kc.KMeans, replaced(KMEANS_OPT, 12, "kmeans||"), "init must be 'k-means++' or 'random'"),
    (kc.KMeans, KMEANS_OPT[:10], "expected a tuple of 17 items, got 10"),
    (kc.PCA, replaced(PCA_STATE, 3, PCA_STATE[3][:-1]),
     "components must hold n_components * n_features values"),
    (kc.SVMClassification, replaced(SVM, 17, SVM[17][:-1]),
     "X_train must hold n_train * m_train values"),
    (kc.SVMClassification, replaced(SVM, 18, SVM[18][:-1]), "y_train must hold n_train values"),
    (kc.SVMClassification, replaced(SVM, 26, 3), "m_train must equal m_fit without a feature map"),
    (kc.SVMClassification, replaced(SVM_APPROX, 23, SVM_APPROX[23][:-1]),
     "the feature map does not match m_train and m_fit"),
    (kc.SVMClassification, replaced(SVM, 24, (1, 2)), "malformed LogisticRegression state"),
    (kc.LogisticRegression, LOGISTIC[:13], "expected a tuple of 12 items, got 13"),
    (kc.LogisticRegression, replaced(LOGISTIC, 18, [0.0]),
     "a multinomial model needs n_classes intercepts"),
    (kc.LogisticRegression, replaced(LOGISTIC, 15, -1.0),
     "stall_tol must be a non-negative number"),
    (kc.SVMClassification, replaced(SVM, 21, 2**26), "n_random_features must be 100"),
    (kc.PCA, replaced(PCA_STATE, 0, 9),
     "n_components must be between 1 and the number of features"),
]


@pytest.mark.parametrize("cls, state, message", MALFORMED)
def test_malformed_state(cls, state, message):
    with pytest.raises(ValueError, match="^malformed [A-Za-z]+ state: ") as info:
        cls.__new__(cls).__setstate__(state)
    assert message in str(info.value)


def test_logistic_state_of_the_original_layout():
    # The 12 items of a model pickled before the opt-ins: they take their
    # defaults and the iteration report its unfitted values.
    model = fitted("LogisticRegression")
    state = model.__getstate__()
    assert len(state) == 22
    old = kc.LogisticRegression.__new__(kc.LogisticRegression)
    old.__setstate__(state[:12])
    assert old.__getstate__()[:12] == state[:12]
    assert old.__getstate__()[12:18] == (True, True, False, None, False, False)
    assert (old.get_n_iter(), old.get_converged(), old.get_n_classes()) == (0, False, 2)
    X, y = data()
    np.testing.assert_array_equal(old.predict_proba(X), model.predict_proba(X))


def test_kmeans_state_of_the_original_layout():
    # The 8 items of a model pickled before the options: they take their
    # defaults, and the inertia and labels their unfitted values.
    model = fitted("KMeans")
    state = model.__getstate__()
    assert len(state) == 18
    old = kc.KMeans.__new__(kc.KMeans)
    old.__setstate__(state[:8])
    assert old.__getstate__()[:8] == state[:8]
    assert old.__getstate__()[8:] == (-1, 0, False, False, "k-means++", False, False, None, [],
                                      False)
    X, _ = data()
    np.testing.assert_array_equal(old.predict(X), model.predict(X))


def test_state_goes_through_constructor_checks():
    with pytest.raises(ValueError, match="lambda"):
        kc.RidgeRegression.__new__(kc.RidgeRegression).__setstate__((0.0, False, [], 0.0))


def test_kmeans_state_before_gemm_distances():
    # 17 items: a model pickled before gemm_distances restores with it off.
    state = fitted("KMeans_gemm").__getstate__()
    assert state[17] is True
    old = kc.KMeans.__new__(kc.KMeans)
    old.__setstate__(state[:17])
    assert old.__getstate__() == state[:17] + (False,)
    X, _ = data()
    np.testing.assert_array_equal(old.predict_in_place(X), fitted("KMeans_gemm").predict_in_place(X))
