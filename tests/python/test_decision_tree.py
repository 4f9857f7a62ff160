"""DecisionTreeClassification through Python: growth rules, labels, bad input."""

import numpy as np
import pytest

import c_kestrix_core as kc

F = np.asfortranarray
CRITERIA = [kc.Entropy, kc.Gini, kc.Logloss]

# One feature whose bin-centre cuts fall between samples: with two bins the
# root splits {0, 1} from {8, 9}, and each side splits into single samples.
X4 = F([[0.0], [1.0], [8.0], [9.0]])
Y4 = np.array([0.0, 1.0, 2.0, 3.0])


def tree(**kw):
    args = dict(max_depth=5, min_samples_split=2, max_bins=2)
    args.update(kw)
    return kc.DecisionTreeClassification(**args)


def test_signature_and_surface():
    assert kc.DecisionTreeClassification.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.DecisionTreeClassification, max_depth: int, "
        "min_samples_split: int, max_bins: int, "
        "criterion: c_kestrix_core.Criterion = <Criterion.Gini: 1>, "
        "split_algorithm: c_kestrix_core.SplitAlgorithm = <SplitAlgorithm.Standard: 0>, "
        "min_samples_leaf: int = 1, max_leaf_nodes: int = 10, "
        "min_impurity_decrease: float = 0.0, max_features: int = 5, *, seed: int = -1, "
        "stop_when_pure: bool = False, min_weight_leaf: float = 0.0, "
        "midpoint_thresholds: bool = False, skip_constant_features: bool = False, "
        "whole_bin_splits: bool = False, shuffle_features: bool = False) -> None")
    assert kc.DecisionTreeClassification.feature_importances.__doc__.startswith(
        "feature_importances(self: c_kestrix_core.DecisionTreeClassification) -> list[float]")
    assert isinstance(tree(), kc.ClassificationBase)
    # Probabilities are reached through a forest only.
    assert not hasattr(kc.DecisionTreeClassification, "predict_proba")


def test_depth_zero_predicts_lowest_majority():
    t = tree(max_depth=0)
    t.fit(X4, [2.0, 1.0, 2.0, 1.0])
    np.testing.assert_array_equal(t.predict(X4), [1, 1, 1, 1])
    assert t.feature_importances() == [0.0]


@pytest.mark.parametrize("max_leaf_nodes,expected", [
    (0, [0, 0, 0, 0]),   # the root is frozen
    (1, [0, 1, 2, 2]),   # left subtree first; its leaves freeze the right side
    (2, [0, 1, 2, 2]),
    (3, [0, 1, 2, 3]),
    (10, [0, 1, 2, 3]),
])
def test_max_leaf_nodes_freezes_in_pre_order(max_leaf_nodes, expected):
    t = tree(max_leaf_nodes=max_leaf_nodes)
    t.fit(X4, Y4)
    np.testing.assert_array_equal(t.predict(X4), expected)


def test_labels_zero_and_two():
    t = tree()
    t.fit(X4, [0.0, 0.0, 2.0, 2.0])
    np.testing.assert_array_equal(t.predict(F([[0.5], [8.5]])), [0, 2])


def test_negative_labels_belong_to_no_class():
    # Labels -1 and 1 give two classes; the right leaf holds only -1 samples
    # and predicts class 0 with no count at all.
    t = tree(max_depth=1)
    t.fit(X4, [1.0, 1.0, -1.0, -1.0])
    np.testing.assert_array_equal(t.predict(X4), [1, 1, 0, 0])


@pytest.mark.parametrize("labels", [[np.nan, 0.0, 1.0, 1.0], [1e10, 0.0, 1.0, 1.0],
                                    [-3e9, 0.0, 1.0, 1.0]])
def test_unrepresentable_labels_belong_to_no_class(labels):
    t = tree(max_depth=1)
    t.fit(X4, labels)
    np.testing.assert_array_equal(t.predict(X4), [0, 0, 1, 1])


@pytest.mark.parametrize("criterion", CRITERIA)
def test_importances_sum_to_one_on_iris(criterion):
    datasets = pytest.importorskip("sklearn.datasets")
    X, y = datasets.load_iris(return_X_y=True)
    t = kc.DecisionTreeClassification(4, 2, 32, criterion)
    t.fit(F(X), y)
    importances = t.feature_importances()
    assert len(importances) == 4 and min(importances) >= 0
    assert sum(importances) == pytest.approx(1.0)
    assert np.mean(t.predict(F(X)) == y) > 0.85


def test_parity_with_scikit_learn_tree():
    pytest.importorskip("sklearn")
    from sklearn.datasets import load_breast_cancer
    from sklearn.model_selection import train_test_split
    from sklearn.tree import DecisionTreeClassifier

    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    peer = DecisionTreeClassifier(max_depth=6, random_state=0).fit(X_train, y_train)
    # Every one of the 30 features at every node: the fit is repeatable.
    t = kc.DecisionTreeClassification(6, 2, 64, max_leaf_nodes=64, max_features=0)
    t.fit(F(X_train), y_train)
    ours = np.mean(t.predict(F(X_test)) == y_test)
    assert ours > 0.88
    assert ours > peer.score(X_test, y_test) - 0.05


def test_unfitted_and_mismatched_input():
    t = tree()
    with pytest.raises(ValueError, match="^predict: the tree is not fitted; call fit first$"):
        t.predict(X4)
    with pytest.raises(ValueError, match="^feature_importances: the tree is not fitted"):
        t.feature_importances()
    t.fit(F(np.hstack([X4, X4])), Y4)
    with pytest.raises(ValueError, match="^predict: X has 1 features but the tree was fitted on 2$"):
        t.predict(X4)
    # Extra columns are not read.
    assert t.predict(F(np.hstack([X4, X4, X4]))).shape == (4,)


def test_no_rows_rejected():
    with pytest.raises(ValueError, match="^fit: X has no rows"):
        tree().fit(np.ones((0, 2)), [])


@pytest.mark.parametrize("kw,labels,error,message", [
    (dict(criterion=kc.Criterion(5)), Y4, RuntimeError, "^Unknown criterion$"),
    ({}, [0.0, 1.0, 2.0, 2147483647.0], ValueError, "class label 2147483647 is too large"),
    (dict(max_bins=-1), Y4, ValueError, "^cannot create std::vector larger than max_size"),
])
def test_failed_fit_leaves_tree_unfitted(kw, labels, error, message):
    t = tree(**kw)
    with pytest.raises(error, match=message):
        t.fit(X4, labels)
    # No half-made root is left behind: predict raises instead of looping.
    with pytest.raises(ValueError, match="not fitted"):
        t.predict(X4)


@pytest.mark.parametrize("max_bins,labels", [
    (1431655766, [0.0, 1.0, 2.0, 2.0]),   # 3 classes * max_bins wraps 32 bits
    (255, [0.0, 1.0, 16777216.0, 0.0]),   # 16777217 classes * 255 bins
])
def test_histogram_too_large_is_a_value_error(max_bins, labels):
    with pytest.raises(ValueError, match="max_bins"):
        tree(max_bins=max_bins).fit(X4, labels)


@pytest.mark.parametrize("max_bins", [0, 1])
def test_no_candidate_bins_make_a_leaf(max_bins):
    t = tree(max_bins=max_bins)
    t.fit(X4, [0.0, 0.0, 1.0, 1.0])
    np.testing.assert_array_equal(t.predict(X4), [0, 0, 0, 0])


@pytest.mark.parametrize("column", [
    [0.0, 1.0, np.nan, 9.0],
    [0.0, 1.0, np.inf, 9.0],
    [-np.inf, 1.0, 8.0, 9.0],
    [-1e308, 0.0, 1e308, 1e308],
    [0.0, 0.0, 1e-310, 1e-310],
])
def test_non_finite_and_extreme_values(column):
    t = tree(max_depth=3, max_bins=4)
    t.fit(F(np.array(column)[:, None]), [0.0, 0.0, 1.0, 1.0])
    p = t.predict(F([[np.nan], [np.inf], [-np.inf], [0.0]]))
    assert set(p) <= {0.0, 1.0}


def test_nan_goes_right_in_predict():
    t = tree(max_depth=1)
    t.fit(X4, [0.0, 0.0, 1.0, 1.0])
    np.testing.assert_array_equal(t.predict(F([[np.nan], [0.0]])), [1, 0])


def test_deep_chain_with_min_samples_leaf_zero():
    # A constant feature splits off an empty right side, so the tree is a chain
    # as deep as max_depth allows; it must not exhaust the stack.
    t = tree(max_depth=100_000, min_samples_leaf=0, max_leaf_nodes=2**31 - 1)
    t.fit(F(np.zeros((2, 1))), [0.0, 1.0])
    np.testing.assert_array_equal(t.predict(F(np.zeros((1, 1)))), [0])
    assert t.feature_importances() == [0.0]
