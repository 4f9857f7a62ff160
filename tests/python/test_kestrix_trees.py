"""kestrix trees and forests: seeding, missing values, weights, introspection,
out-of-bag scores and pickled states."""
import pickle
import warnings

import numpy as np
import pytest
from sklearn.datasets import load_digits, make_classification
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils.class_weight import compute_sample_weight

import c_kestrix_core as kc
import kestrix


@pytest.fixture(scope="module")
def data():
    X, y = make_classification(n_samples=400, n_features=10, n_informative=5, n_classes=3,
                               random_state=0)
    return X, y


@pytest.fixture(scope="module")
def with_nan(data):
    X, y = data
    X = X.copy()
    rng = np.random.RandomState(1)
    X[rng.rand(*X.shape) < 0.15] = np.nan
    return X, y


ESTIMATORS = [
    lambda **kw: kestrix.DecisionTreeClassifier(max_features="sqrt", **kw),
    lambda **kw: kestrix.RandomForestClassifier(n_estimators=15, **kw),
]


@pytest.mark.parametrize("make", ESTIMATORS, ids=["tree", "forest"])
def test_random_state_repeats_the_fit(make, data):
    X, y = data
    # Unseen points: fully grown fits agree on every training point.
    new = X + np.random.RandomState(0).normal(scale=0.5, size=X.shape)
    a = make(random_state=3).fit(X, y).predict_proba(new)
    np.testing.assert_array_equal(a, make(random_state=3).fit(X, y).predict_proba(new))
    assert not np.array_equal(a, make(random_state=4).fit(X, y).predict_proba(new))


def walk(tree, x):
    """The leaf reached by x, from the tree_ arrays: left when x <= threshold,
    so NaN goes right."""
    node = 0
    while tree.children_left[node] != -1:
        goes_left = x[tree.feature[node]] <= tree.threshold[node]
        node = tree.children_left[node] if goes_left else tree.children_right[node]
    return node


def test_nan_follows_the_learned_routing(with_nan):
    X, y = with_nan
    est = kestrix.DecisionTreeClassifier(random_state=0).fit(X, y)
    leaves = est.apply(X)
    np.testing.assert_array_equal(leaves, [walk(est.tree_, x) for x in X])
    np.testing.assert_array_equal(est.predict_proba(X), est.tree_.value[leaves, 0])
    # A sample of NaN only goes right at every split.
    right_most = 0
    while est.tree_.children_right[right_most] != -1:
        right_most = est.tree_.children_right[right_most]
    assert est.apply(np.full((1, X.shape[1]), np.nan))[0] == right_most
    # The forest takes NaN too, and its trees route it the same way.
    forest = kestrix.RandomForestClassifier(n_estimators=5, random_state=0).fit(X, y)
    first = forest.estimators_[0]
    np.testing.assert_array_equal(first.apply(X), [walk(first.tree_, x) for x in X])
    assert forest.score(X, y) > 0.9


def test_tree_arrays_describe_the_fitted_tree(data):
    X, y = data
    est = kestrix.DecisionTreeClassifier(max_depth=5, random_state=0).fit(X, y)
    t = est.tree_
    leaf = t.children_left == -1
    assert t.node_count == len(leaf) and est.get_n_leaves() == leaf.sum() == t.n_leaves
    assert est.get_depth() == t.max_depth == 5
    assert t.n_node_samples[0] == len(y) and t.weighted_n_node_samples[0] == len(y)
    inner = np.flatnonzero(~leaf)
    np.testing.assert_array_equal(
        t.n_node_samples[inner],
        t.n_node_samples[t.children_left[inner]] + t.n_node_samples[t.children_right[inner]])
    assert (t.feature[leaf] == -2).all() and (t.threshold[leaf] == -2).all()
    np.testing.assert_allclose(t.value[:, 0].sum(axis=1), 1.0)
    np.testing.assert_allclose(t.value[0, 0], np.bincount(y) / len(y))
    with pytest.raises(ValueError):
        t.threshold[0] = 0.0
    path = est.decision_path(X)
    assert path.shape == (len(X), t.node_count)
    leaves = est.apply(X)
    for i in (0, 7, 99):
        nodes = path[i].indices
        assert nodes[0] == 0 and nodes[-1] == leaves[i]
        # Each node on the path is the parent of the next.
        for parent, child in zip(nodes[:-1], nodes[1:]):
            assert child in (t.children_left[parent], t.children_right[parent])


def test_estimators_are_the_forests_trees(data):
    X, y = data
    y = np.array(["a", "b", "c"])[y]
    forest = kestrix.RandomForestClassifier(n_estimators=9, random_state=0).fit(X, y)
    trees = forest.estimators_
    assert len(trees) == 9 and all(isinstance(t, kestrix.DecisionTreeClassifier) for t in trees)
    mean = np.mean([t.predict_proba(X) for t in trees], axis=0)
    np.testing.assert_allclose(mean, forest.predict_proba(X), atol=1e-12)
    np.testing.assert_array_equal(trees[0].classes_, forest.classes_)
    np.testing.assert_array_equal(forest.predict(X),
                                  forest.classes_[np.argmax(forest.predict_proba(X), axis=1)])


def test_out_of_bag_score(data):
    X, y = data
    forest = kestrix.RandomForestClassifier(n_estimators=1, oob_score=True, random_state=0)
    with pytest.warns(UserWarning, match="do not have OOB scores"):
        forest.fit(X, y)
    # One tree: the samples its bootstrap missed get its shares, the rest zeros.
    oob = forest.oob_decision_function_
    missed = oob.sum(axis=1) > 0
    assert 0.25 < missed.mean() < 0.5
    np.testing.assert_array_equal(oob[missed], forest.estimators_[0].predict_proba(X)[missed])
    assert (oob[~missed] == 0).all()
    assert forest.oob_score_ == np.mean(np.argmax(oob, axis=1) == y)

    big = kestrix.RandomForestClassifier(n_estimators=60, oob_score=True, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        big.fit(X[:300], y[:300])
    held_out = big.score(X[300:], y[300:])
    assert abs(big.oob_score_ - held_out) < 0.1


@pytest.mark.parametrize("make", ESTIMATORS, ids=["tree", "forest"])
def test_class_weight_is_a_sample_weight(make, data):
    X, y = data
    weights = np.linspace(0.5, 2.0, len(y))
    a = make(random_state=0, class_weight="balanced").fit(X, y, sample_weight=weights)
    b = make(random_state=0).fit(X, y, sample_weight=weights *
                                 compute_sample_weight("balanced", y))
    np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))


def test_integer_weights_repeat_samples(data):
    X, y = data
    weights = 1 + np.arange(len(y)) % 3
    a = kestrix.DecisionTreeClassifier().fit(X, y, sample_weight=weights)
    b = kestrix.DecisionTreeClassifier().fit(np.repeat(X, weights, axis=0),
                                             np.repeat(y, weights))
    np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    assert a.tree_.weighted_n_node_samples[0] == weights.sum()


def test_balanced_subsample_is_refused(data):
    X, y = data
    with pytest.raises(ValueError, match="balanced_subsample"):
        kestrix.RandomForestClassifier(class_weight="balanced_subsample").fit(X, y)


@pytest.mark.parametrize("make", ESTIMATORS, ids=["tree", "forest"])
def test_pickle_keeps_the_model(make, with_nan):
    X, y = with_nan
    est = make(random_state=0).fit(X, y)
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.predict_proba(X), est.predict_proba(X))
    assert back.native_.get_stop_when_pure()
    assert back.native_.get_whole_bin_splits() and back.native_.get_shuffle_features()


@pytest.mark.parametrize("cls, args, before", [
    (kc.DecisionTreeClassification, (8, 2, 32), 15),
    (kc.RandomForestClassification, (3, 8, 1, 2, 0.0, 1 << 30, 32, kc.Gini, kc.Standard, 0, 1, 5),
     22)])
def test_states_from_before_the_split_options_load_them_off(cls, args, before):
    X, y = load_digits(return_X_y=True)
    X, y = np.asfortranarray(X[:200], dtype=float), y[:200].astype(float)
    est = cls(*args, whole_bin_splits=True, shuffle_features=True)
    est.fit(X, y)
    state = est.__getstate__()
    assert len(state) == before + 2
    back = cls.__new__(cls)
    back.__setstate__(state)
    assert back.get_whole_bin_splits() and back.get_shuffle_features()
    old = cls.__new__(cls)
    old.__setstate__(state[:before])
    assert not old.get_whole_bin_splits() and not old.get_shuffle_features()
    np.testing.assert_array_equal(old.predict(X), est.predict(X))
    with pytest.raises(ValueError, match=f"malformed {cls.__name__} state"):
        cls.__new__(cls).__setstate__(state[:before + 1])


def test_every_split_is_the_best_split_of_its_node():
    """On digits (at most 17 distinct values per feature, fewer than the 256
    bins) the histogram sees every threshold an exact search sees: each
    split must leave its children as pure as scikit-learn's best split of
    the same samples."""
    X, y = load_digits(return_X_y=True)
    X, y = X[:600], y[:600]

    def children(t, node=0):
        left, right = t.children_left[node], t.children_right[node]
        n = t.n_node_samples
        return (n[left] * t.impurity[left] + n[right] * t.impurity[right]) / n[node]

    est = kestrix.DecisionTreeClassifier(random_state=0).fit(X, y)
    t, path = est.tree_, est.decision_path(X).tocsc()
    for node in np.flatnonzero(t.children_left >= 0):
        rows = path[:, node].nonzero()[0]
        exact = DecisionTreeClassifier(max_depth=1).fit(X[rows], y[rows]).tree_
        assert children(t, node) == pytest.approx(children(exact), abs=1e-12), node
