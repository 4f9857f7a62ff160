"""RandomForestClassification through Python: seeding, votes, the list-based
predict_proba, getters and bad input."""

import numpy as np
import pytest

import c_kestrix_core as kc

F = np.asfortranarray


def forest(n_trees=15, max_bins=16, tree_mode=kc.Gini, **kw):
    return kc.RandomForestClassification(n_trees, 6, 1, 2, 0.0, 10, max_bins, tree_mode,
                                         kc.Histogram, 5, **kw)


def blobs(n=120, m=3, seed=0):
    rng = np.random.default_rng(seed)
    y = np.arange(n) % 3
    X = rng.normal(size=(n, m)) + y[:, None] * 2.5
    return F(X), y.astype(float)


def flat(X):
    """The column-major list the list-based predict_proba reads."""
    return list(np.asarray(X).ravel(order="F"))


def test_signatures():
    cls = kc.RandomForestClassification
    assert cls.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.RandomForestClassification, n_trees: int, "
        "max_depth: int, min_samples_leaf: int, min_samples_split: int, "
        "min_impurity_decrease: float, max_leaf_nodes_: int, max_bins: int, "
        "tree_mode: c_kestrix_core.Criterion, tree_split_mode: c_kestrix_core.SplitAlgorithm, "
        "max_features: int, n_jobs: int = 1, random_seed: int = -1, *, "
        "seed_features: bool = False, stop_when_pure: bool = False, "
        "min_weight_leaf: float = 0.0, midpoint_thresholds: bool = False, "
        "skip_constant_features: bool = False, whole_bin_splits: bool = False, "
        "shuffle_features: bool = False) -> None")
    assert cls.predict_proba.__doc__.startswith(
        "predict_proba(self: c_kestrix_core.RandomForestClassification, arg0: list[float], "
        "arg1: int, arg2: int) -> list[float]")
    assert cls.get_tree_mode.__doc__.startswith(
        "get_tree_mode(self: c_kestrix_core.RandomForestClassification) -> "
        "c_kestrix_core.Criterion")
    assert cls.check_initialize.__doc__.startswith(
        "check_initialize(self: c_kestrix_core.RandomForestClassification) -> int")
    assert isinstance(forest(), kc.ClassificationBase)


def test_getters():
    rf = kc.RandomForestClassification(7, 4, 2, 3, 0.25, 12, 33, kc.Entropy, kc.Histogram, 2,
                                       n_jobs=4, random_seed=9)
    assert (rf.get_n_trees(), rf.get_max_depth(), rf.get_min_samples_leaf(),
            rf.get_min_samples_split(), rf.get_max_bins(), rf.get_max_features(),
            rf.get_n_jobs()) == (7, 4, 2, 3, 33, 2, 4)
    assert rf.get_min_impurity_decrease() == 0.25
    assert rf.get_tree_mode() == kc.Entropy and type(rf.get_tree_mode()) is kc.Criterion
    assert rf.get_tree_split_mode() == kc.Histogram
    assert rf.check_initialize() == 0
    rf.fit(*blobs())
    assert rf.check_initialize() == 1


def test_fixed_seed_repeats_when_every_feature_is_tried():
    X, y = blobs()
    a, b = forest(random_seed=5), forest(random_seed=5)
    a.fit(X, y)
    b.fit(X, y)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    assert a.predict_proba(flat(X), *X.shape) == b.predict_proba(flat(X), *X.shape)
    assert a.feature_importances() == b.feature_importances()
    assert np.mean(a.predict(X) == y) > 0.9


def test_n_jobs_is_only_stored():
    X, y = blobs()
    one, four = forest(n_jobs=1, random_seed=3), forest(n_jobs=4, random_seed=3)
    one.fit(X, y)
    four.fit(X, y)
    assert four.get_n_jobs() == 4
    assert one.predict_proba(flat(X), *X.shape) == four.predict_proba(flat(X), *X.shape)


def test_flat_list_predict_proba_layout():
    X, y = blobs()
    rf = forest(random_seed=1)
    rf.fit(X, y)
    n, m = X.shape
    probs = np.array(rf.predict_proba(flat(X), n, m))
    assert probs.shape == (n * 3,)
    rows = probs.reshape(n, 3)  # sample-major: sample i's shares together
    np.testing.assert_allclose(rows.sum(axis=1), 1.0)
    for i in (0, 1, 57, n - 1):
        assert rf.predict_proba(flat(X[i:i + 1]), 1, m) == list(rows[i])
    # Any sequence of numbers, not only a list.
    assert rf.predict_proba(tuple(flat(X[:2])), 2, m) == list(rows[:2].ravel())


@pytest.mark.parametrize("args,error", [
    (([0.5], 10**7, 1), ValueError),      # far fewer values than n * m
    (([0.5] * 5, 2, 3), ValueError),
    (([0.5], 2**63, 6), ValueError),      # n * m beyond 64 bits
    (([0.5] * 3, -1, 3), TypeError),      # n must be unsigned
    (("abc", 1, 3), TypeError),
])
def test_flat_list_is_checked(args, error):
    X, y = blobs()
    rf = forest(random_seed=1)
    rf.fit(X, y)
    with pytest.raises(error):
        rf.predict_proba(*args)


def test_labels_zero_and_two_give_three_shares():
    X, y = blobs()
    y2 = np.where(y == 1, 0.0, y)  # labels 0 and 2 only
    rf = forest(random_seed=2)
    rf.fit(X, y2)
    rows = np.array(rf.predict_proba(flat(X), *X.shape)).reshape(-1, 3)
    assert np.all(rows[:, 1] == 0)
    assert set(rf.predict(X)) <= {0.0, 2.0}


def test_trees_missing_the_top_label_are_padded():
    # Two samples: a quarter of the bootstraps miss label 1, so trees with one
    # class sit next to trees with two; no class is dropped.
    rf = forest(n_trees=40, random_seed=3)
    X = F([[0.0], [1.0]])
    rf.fit(X, [0.0, 1.0])
    rows = np.array(rf.predict_proba([0.0, 1.0], 2, 1)).reshape(2, 2)
    np.testing.assert_allclose(rows.sum(axis=1), 1.0)
    assert rows[1, 1] > 0


def test_unfitted_forest_raises():
    rf = forest()
    X, _ = blobs()
    with pytest.raises(ValueError, match="^predict: the forest is not fitted; call fit first$"):
        rf.predict(X)
    with pytest.raises(ValueError, match="^predict_proba: the forest is not fitted"):
        rf.predict_proba(flat(X), *X.shape)
    with pytest.raises(ValueError, match="^feature_importances: the forest is not fitted"):
        rf.feature_importances()


@pytest.mark.parametrize("rf,error,message", [
    (lambda: forest(max_bins=-1), ValueError, "cannot create std::vector larger than max_size"),
    (lambda: forest(tree_mode=kc.Criterion(5)), RuntimeError, "^Unknown criterion$"),
    (lambda: forest(n_trees=-1), ValueError, "cannot create std::vector larger than max_size"),
])
def test_failed_fit_leaves_forest_unfitted(rf, error, message):
    X, y = blobs()
    model = rf()
    with pytest.raises(error, match=message):
        model.fit(X, y)
    assert model.check_initialize() == 0
    with pytest.raises(ValueError, match="not fitted"):
        model.predict(X)


def test_no_trees():
    X, y = blobs()
    rf = forest(n_trees=0)
    rf.fit(X, y)
    np.testing.assert_array_equal(rf.predict(X), np.zeros(len(y)))
    assert rf.predict_proba(flat(X[:2]), 2, 3) == [0.0, 0.0]
    assert rf.feature_importances() == [0.0, 0.0, 0.0]


def test_importances_mean_of_trees():
    X, y = blobs()
    rf = forest(random_seed=4)
    rf.fit(X, y)
    importances = rf.feature_importances()
    assert len(importances) == 3 and sum(importances) == pytest.approx(1.0)
    single_leaves = kc.RandomForestClassification(5, 0, 1, 2, 0.0, 10, 16, kc.Gini, kc.Standard,
                                                  5, random_seed=4)
    single_leaves.fit(X, y)
    assert single_leaves.feature_importances() == [0.0, 0.0, 0.0]


def test_fewer_features_and_no_rows_rejected():
    X, y = blobs()
    rf = forest(random_seed=1)
    with pytest.raises(ValueError, match="^fit: X has no rows"):
        rf.fit(np.ones((0, 3)), [])
    rf.fit(X, y)
    with pytest.raises(ValueError, match="^predict: X has 2 features but the forest was fitted"):
        rf.predict(X[:, :2])


def test_accuracy_next_to_scikit_learn():
    pytest.importorskip("sklearn")
    from sklearn.datasets import load_breast_cancer
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.model_selection import train_test_split

    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    peer = RandomForestClassifier(n_estimators=50, random_state=0).fit(X_train, y_train)
    rf = kc.RandomForestClassification(50, 8, 1, 2, 0.0, 64, 32, kc.Gini, kc.Histogram, 6,
                                       random_seed=0)
    rf.fit(F(X_train), y_train)
    ours = np.mean(rf.predict(F(X_test)) == y_test)
    assert ours > peer.score(X_test, y_test) - 0.04
