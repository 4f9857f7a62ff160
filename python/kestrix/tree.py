"""Classification trees and the bagged forest."""
import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin

import c_kestrix_core as kc

from ._base import (INT_MAX, encode_labels, fit_data, int_or_none, native_seed, option,
                    predict_data)

__all__ = ["DecisionTreeClassifier", "RandomForestClassifier"]

_CRITERIA = {"gini": kc.Criterion.Gini, "entropy": kc.Criterion.Entropy,
             "log_loss": kc.Criterion.Logloss}
_SPLITS = {"standard": kc.SplitAlgorithm.Standard, "histogram": kc.SplitAlgorithm.Histogram}

_TREE_PARAMETERS = """
    max_depth : int or None, default=None
        Nodes at this depth become leaves; None grows without a depth limit.
    min_samples_split : int, default=2
        Nodes with fewer samples become leaves.
    min_samples_leaf : int, default=1
        Splits must leave at least this many samples on each side.
    max_leaf_nodes : int or None, default=None
        Once this many leaves are counted (depth-first, left first) every
        further node becomes a leaf; None sets no limit.
    min_impurity_decrease : float, default=0.0
        A split must lower the impurity by at least this much.
    max_bins : int, default=256
        Equal-width histogram bins of each feature's threshold search.
    criterion : {"gini", "entropy", "log_loss"}, default="gini"
    split_algorithm : {"standard", "histogram"}, default="standard"
        Stored by the native tree; both run the same histogram search.
"""


def _max_features(value, n_features):
    """The native count of features tried per node; 0 tries all of them."""
    if value is None:
        return 0
    if isinstance(value, str):
        f = {"sqrt": np.sqrt, "log2": np.log2}.get(value)
        if f is None:
            raise ValueError(f"max_features must be an int, a float, 'sqrt', 'log2' or None; "
                             f"got {value!r}")
        return max(1, int(f(n_features)))
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        if value < 1:
            raise ValueError(f"max_features must be >= 1; got {value!r}")
        return int(min(value, INT_MAX))
    if isinstance(value, numbers.Real) and 0 < value <= 1:
        return max(1, int(value * n_features))
    raise ValueError(f"max_features must be an int, a float in (0, 1], 'sqrt', 'log2' or None; "
                     f"got {value!r}")


class _TreeSettings(ClassifierMixin, BaseEstimator):

    def _settings(self):
        return dict(
            max_depth=int_or_none("max_depth", self.max_depth, INT_MAX),
            min_samples_split=int(self.min_samples_split),
            min_samples_leaf=int(self.min_samples_leaf),
            max_leaf_nodes=int_or_none("max_leaf_nodes", self.max_leaf_nodes, INT_MAX),
            min_impurity_decrease=float(self.min_impurity_decrease),
            max_bins=int(self.max_bins),
            criterion=option("criterion", self.criterion, _CRITERIA),
            split_algorithm=option("split_algorithm", self.split_algorithm, _SPLITS))

    def _fit_input(self, X, y):
        X, y = fit_data(self, X, y)
        if not int(self.max_bins) >= 1:
            raise ValueError(f"max_bins must be >= 1; got {self.max_bins!r}")
        return X, encode_labels(self, y)

    def predict(self, X):
        """Predicted labels, shape (n_samples,)."""
        X = predict_data(self, X)
        return self.classes_[self.native_.predict(X).astype(np.intp)]

    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))


class DecisionTreeClassifier(_TreeSettings):
    __doc__ = """A classification tree with two-way histogram splits, grown depth-first.

    Labels may be anything; the native tree is trained on their indices
    0..K-1 in ``classes_`` order.

    Parameters
    ----------""" + _TREE_PARAMETERS + """    max_features : int, float, "sqrt", "log2" or None, default=None
        Features tried per node, drawn anew at every node from the system's
        random source when fewer than all; None tries every feature in order
        (a repeatable fit).

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    feature_importances_ : ndarray of shape (n_features,)
    n_features_in_ : int
    native_ : c_kestrix_core.DecisionTreeClassification
    """

    def __init__(self, *, max_depth=None, min_samples_split=2, min_samples_leaf=1,
                 max_leaf_nodes=None, min_impurity_decrease=0.0, max_bins=256,
                 criterion="gini", split_algorithm="standard", max_features=None):
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.max_bins = max_bins
        self.criterion = criterion
        self.split_algorithm = split_algorithm
        self.max_features = max_features

    def fit(self, X, y):
        """Grow the tree on X of shape (n_samples, n_features) and labels y; returns self."""
        X, codes = self._fit_input(X, y)
        s = self._settings()
        native = kc.DecisionTreeClassification(
            s["max_depth"], s["min_samples_split"], s["max_bins"], s["criterion"],
            s["split_algorithm"], s["min_samples_leaf"], s["max_leaf_nodes"],
            s["min_impurity_decrease"], _max_features(self.max_features, X.shape[1]))
        native.fit(X, codes)
        self.native_ = native
        self.feature_importances_ = np.asarray(native.feature_importances())
        self._tree = _TreeArrays(native.__getstate__()[-1])
        return self

    def predict_proba(self, X):
        """Class shares of the reached leaf, shape (n_samples, n_classes)."""
        X = predict_data(self, X)
        return self._tree.proba(X)

    def apply(self, X):
        """Index of the leaf each sample reaches."""
        return self._tree.leaves(predict_data(self, X))


class _TreeArrays:
    """A fitted tree's nodes as arrays, for probabilities: the native module
    reaches a tree's class shares only through a forest, so they are read from
    the tree's pickled state and the walk (left when value <= threshold, NaN
    right) is repeated here."""

    def __init__(self, fitted):
        (_, n_classes, _, feature, threshold, left, right, is_leaf, _, _, _, shares) = fitted
        self.feature = np.asarray(feature, dtype=np.intp)
        self.threshold = np.asarray(threshold, dtype=np.float64)
        self.left = np.asarray(left, dtype=np.intp)
        self.right = np.asarray(right, dtype=np.intp)
        self.is_leaf = np.asarray(is_leaf, dtype=bool)
        self.shares = np.zeros((len(self.feature), n_classes))
        self.shares[self.is_leaf] = np.asarray(shares).reshape(-1, n_classes)

    def leaves(self, X):
        node = np.zeros(X.shape[0], dtype=np.intp)
        inner = np.flatnonzero(~self.is_leaf[node])
        while inner.size:
            at = node[inner]
            goes_left = X[inner, self.feature[at]] <= self.threshold[at]
            node[inner] = np.where(goes_left, self.left[at], self.right[at])
            inner = inner[~self.is_leaf[node[inner]]]
        return node

    def proba(self, X):
        return self.shares[self.leaves(X)]


class RandomForestClassifier(_TreeSettings):
    __doc__ = """A bagged forest of classification trees.

    Each tree gets its own bootstrap sample, drawn from the forest's generator;
    prediction is a majority vote of the trees, probabilities and importances
    are means over them.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.""" + _TREE_PARAMETERS + """    max_features : int, float, "sqrt", "log2" or None, default="sqrt"
        Features tried per node. The per-node draw uses the system's random
        source whatever ``random_state`` says, so only ``max_features=None``
        makes a seeded forest fully repeatable.
    n_jobs : int or None, default=None
        Stored for the native forest, which always uses every core.
    random_state : int, RandomState or None, default=None
        Seeds the bootstrap draws; None uses the system's random source.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    feature_importances_ : ndarray of shape (n_features,)
    n_features_in_ : int
    native_ : c_kestrix_core.RandomForestClassification
    """

    def __init__(self, *, n_estimators=100, max_depth=None, min_samples_split=2,
                 min_samples_leaf=1, max_leaf_nodes=None, min_impurity_decrease=0.0,
                 max_bins=256, criterion="gini", split_algorithm="standard",
                 max_features="sqrt", n_jobs=None, random_state=None):
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.max_bins = max_bins
        self.criterion = criterion
        self.split_algorithm = split_algorithm
        self.max_features = max_features
        self.n_jobs = n_jobs
        self.random_state = random_state

    def fit(self, X, y):
        """Grow the forest on X of shape (n_samples, n_features) and labels y; returns self."""
        X, codes = self._fit_input(X, y)
        if not int(self.n_estimators) >= 1:
            raise ValueError(f"n_estimators must be >= 1; got {self.n_estimators!r}")
        s = self._settings()
        native = kc.RandomForestClassification(
            int(self.n_estimators), s["max_depth"], s["min_samples_leaf"],
            s["min_samples_split"], s["min_impurity_decrease"], s["max_leaf_nodes"],
            s["max_bins"], s["criterion"], s["split_algorithm"],
            _max_features(self.max_features, X.shape[1]),
            1 if self.n_jobs is None else int(self.n_jobs), native_seed(self.random_state))
        native.fit(X, codes)
        self.native_ = native
        self.feature_importances_ = np.asarray(native.feature_importances())
        return self

    def predict_proba(self, X):
        """Mean class shares of the trees, shape (n_samples, n_classes)."""
        X = predict_data(self, X)
        n, m = X.shape
        shares = np.asarray(self.native_.predict_proba(X.ravel(order="F").tolist(), n, m))
        shares = shares.reshape(n, -1)
        # A class that no bootstrap contained has share 0 everywhere.
        out = np.zeros((n, len(self.classes_)))
        out[:, :shares.shape[1]] = shares
        return out
