"""Classification trees and the bagged forest."""
import math
import numbers
import warnings

import numpy as np
import scipy.sparse
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context
from sklearn.metrics import accuracy_score
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

import c_kestrix_core as kc

from ._base import INT_MAX, encode_labels, fit_data, int_or_none, native_seed, predict_data
from ._errors import native_errors
from ._threads import progress, uses_n_jobs

__all__ = ["DecisionTreeClassifier", "RandomForestClassifier"]

# "log_loss" is scikit-learn's other name for "entropy". The native Logloss
# criterion (the sum of -ln p over the classes present, unweighted by p) is a
# different one, reachable as "unweighted_log_loss".
_CRITERIA = {"gini": kc.Criterion.Gini, "entropy": kc.Criterion.Entropy,
             "log_loss": kc.Criterion.Entropy, "unweighted_log_loss": kc.Criterion.Logloss}
_SPLITS = {"standard": kc.SplitAlgorithm.Standard, "histogram": kc.SplitAlgorithm.Histogram}

_TREE_PARAMETERS = """
    max_depth : int or None, default=None
        Nodes at this depth become leaves; None grows without a depth limit.
    min_samples_split : int or float, default=2
        Nodes with fewer samples become leaves; a float in (0, 1] is a
        fraction of the training samples (rounded up, at least 2).
    min_samples_leaf : int or float, default=1
        Splits must leave at least this many samples on each side; a float in
        (0, 1) is a fraction of the training samples (rounded up).
    max_leaf_nodes : int or None, default=None
        Once this many leaves are counted (depth-first, left first) every
        further node becomes a leaf; None sets no limit.
    min_impurity_decrease : float, default=0.0
        A split must lower the impurity by at least this much.
    max_bins : int, default=256
        Equal-width histogram bins of each feature's threshold search.
    criterion : {"gini", "entropy", "log_loss", "unweighted_log_loss"}, default="gini"
        "log_loss" is "entropy", as in scikit-learn; "unweighted_log_loss" is
        the native sum of -ln p over the classes present in a node.
    split_algorithm : {"standard", "histogram"}, default="standard"
        Stored by the native tree; both run the same histogram search.
    class_weight : dict, "balanced" or None, default=None
        Weights of the classes, multiplying sample_weight as in scikit-learn.
    min_weight_fraction_leaf : float, default=0.0
        Splits must leave at least this fraction of the total sample weight on
        each side.
"""


def _max_features(value, n_features):
    """The native count of features tried per node (scikit-learn's reading of
    max_features); 0 tries all of them."""
    if value is None:
        return 0
    if isinstance(value, str):
        return max(1, int({"sqrt": np.sqrt, "log2": np.log2}[value](n_features)))
    if isinstance(value, numbers.Integral):
        return int(min(value, INT_MAX))
    return max(1, int(value * n_features))


class _TreeSettings(ClassifierMixin, BaseEstimator):

    _parameter_constraints = {
        "max_depth": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "min_samples_split": [Interval(numbers.Integral, 2, None, closed="left"),
                              Interval(RealNotInt, 0.0, 1.0, closed="right")],
        "min_samples_leaf": [Interval(numbers.Integral, 1, None, closed="left"),
                             Interval(RealNotInt, 0.0, 1.0, closed="neither")],
        "max_leaf_nodes": [Interval(numbers.Integral, 2, None, closed="left"), None],
        "min_impurity_decrease": [Interval(numbers.Real, 0.0, None, closed="left")],
        "max_bins": [Interval(numbers.Integral, 1, None, closed="left")],
        "criterion": [StrOptions(set(_CRITERIA))],
        "split_algorithm": [StrOptions(set(_SPLITS))],
        "max_features": [Interval(numbers.Integral, 1, None, closed="left"),
                         Interval(RealNotInt, 0.0, 1.0, closed="right"),
                         StrOptions({"sqrt", "log2"}), None],
        "random_state": ["random_state"],
        "class_weight": [dict, StrOptions({"balanced"}), None],
        "min_weight_fraction_leaf": [Interval(numbers.Real, 0.0, 0.5, closed="both")],
    }

    def _settings(self, n_samples):
        # Fractions of the training samples as scikit-learn reads them.
        split, leaf = self.min_samples_split, self.min_samples_leaf
        if not isinstance(split, numbers.Integral):
            split = max(2, math.ceil(split * n_samples))
        if not isinstance(leaf, numbers.Integral):
            leaf = max(1, math.ceil(leaf * n_samples))
        return dict(
            max_depth=int_or_none("max_depth", self.max_depth, INT_MAX),
            min_samples_split=int(min(split, INT_MAX)),
            min_samples_leaf=int(min(leaf, INT_MAX)),
            max_leaf_nodes=int_or_none("max_leaf_nodes", self.max_leaf_nodes, INT_MAX),
            min_impurity_decrease=float(self.min_impurity_decrease),
            max_bins=int(min(self.max_bins, INT_MAX)),
            criterion=_CRITERIA[self.criterion],
            split_algorithm=_SPLITS[self.split_algorithm])

    def _fit_input(self, X, y, sample_weight):
        """X (float64 or float32 in the caller's order, read in place; NaN
        allowed: it goes right at every split), y as class indices, and the
        sample weights (None when every weight is 1, which fits the
        unweighted tree)."""
        X, y = fit_data(self, X, y, check_magnitude=False, in_place=True,
                        ensure_all_finite="allow-nan")
        codes = encode_labels(self, y)
        self.n_classes_ = len(self.classes_)
        self.n_outputs_ = 1
        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                           ensure_non_negative=True)
        if self.class_weight is not None:
            if self.class_weight == "balanced_subsample":
                raise ValueError("class_weight='balanced_subsample' is not supported: the "
                                 "native forest weights every tree's bootstrap alike; use "
                                 "'balanced'")
            by_class = compute_sample_weight(self.class_weight, y)
            weights = by_class if weights is None else weights * by_class
        if weights is not None:
            weights = np.ascontiguousarray(weights, dtype=np.float64)
        total = len(codes) if weights is None else weights.sum()
        self._min_weight_leaf = float(self.min_weight_fraction_leaf) * total
        return X, codes, weights

    def _predict_input(self, X):
        return predict_data(self, X, in_place=True, ensure_all_finite="allow-nan")

    def _padded(self, shares):
        """Class shares with a column for every class: a forest's tree whose
        bootstrap missed the top classes has fewer."""
        if shares.shape[1] == len(self.classes_):
            return shares
        out = np.zeros((shares.shape[0], len(self.classes_)))
        out[:, :shares.shape[1]] = shares
        return out

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        return tags

    def predict(self, X):
        """Predicted labels, shape (n_samples,): the class of largest share."""
        shares = self.predict_proba(X)
        return self.classes_[np.argmax(shares, axis=1)]

    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))


class _TreeArrays:
    """A fitted tree's nodes as read-only arrays, laid out like scikit-learn's
    ``tree_``: nodes in pre-order, -1 children and feature/threshold -2 at
    leaves, value the class shares of every node, shape (node_count, 1,
    n_classes)."""

    def __init__(self, native, n_classes, n_features):
        a = native.node_arrays()
        leaf = a["is_leaf"]
        self.node_count = len(leaf)
        self.capacity = self.node_count
        self.n_outputs = 1
        self.n_classes = np.array([n_classes], dtype=np.intp)
        self.n_features = n_features
        self.children_left = np.where(leaf, -1, a["left"]).astype(np.intp)
        self.children_right = np.where(leaf, -1, a["right"]).astype(np.intp)
        self.feature = np.where(leaf, -2, a["feature"]).astype(np.intp)
        self.threshold = np.where(leaf, -2.0, a["threshold"])
        self.impurity = a["impurity"]
        self.n_node_samples = a["n_samples"].astype(np.intp)
        self.weighted_n_node_samples = a["weight"]
        value = np.zeros((self.node_count, 1, n_classes))
        value[:, 0, :a["value"].shape[1]] = a["value"]
        self.value = value
        self.n_leaves = int(leaf.sum())
        inner = np.flatnonzero(~leaf)
        parent = np.full(self.node_count, -1, dtype=np.intp)
        parent[self.children_left[inner]] = inner
        parent[self.children_right[inner]] = inner
        self._parent = parent
        # Level by level from the root: the last level reached is the depth.
        self.max_depth = 0
        level = np.zeros(1, dtype=np.intp)
        while True:
            level = level[~leaf[level]]
            if not level.size:
                break
            level = np.concatenate([self.children_left[level], self.children_right[level]])
            self.max_depth += 1
        for name in ("children_left", "children_right", "feature", "threshold", "impurity",
                     "n_node_samples", "weighted_n_node_samples", "value", "n_classes"):
            getattr(self, name).flags.writeable = False

    def decision_path(self, leaves):
        """CSR indicator (n_samples, node_count) of the nodes on each path."""
        rows, cols = [], []
        at = np.asarray(leaves, dtype=np.intp)
        row = np.arange(len(at))
        while row.size:
            rows.append(row)
            cols.append(at)
            at = self._parent[at]
            keep = at >= 0
            row, at = row[keep], at[keep]
        rows = np.concatenate(rows) if rows else np.zeros(0, np.intp)
        cols = np.concatenate(cols) if cols else np.zeros(0, np.intp)
        path = scipy.sparse.csr_matrix((np.ones(len(rows), dtype=np.intp), (rows, cols)),
                                       shape=(len(leaves), self.node_count))
        path.sort_indices()
        return path


class DecisionTreeClassifier(_TreeSettings):
    __doc__ = """A classification tree with two-way histogram splits, grown depth-first.

    Labels may be anything; the native tree is trained on their indices
    0..K-1 in ``classes_`` order. A node whose samples all share one class
    becomes a leaf. A split sends whole histogram bins to each side, the
    sides it was scored on, and its threshold lies halfway between the
    training values on either side. NaN in X is accepted: a NaN value goes
    right at every split, in fit as in predict. X is read as it is held, C-
    or F-ordered float64 or float32, without a copy; float32 values are
    compared as the float64 values they equal, so the same numbers grow the
    same tree in either type, and thresholds (float64, like scikit-learn's)
    send them the same way at predict time.

    Parameters
    ----------""" + _TREE_PARAMETERS + """    max_features : int, float, "sqrt", "log2" or None, default=None
        Features tried per node, drawn anew at every node when fewer than
        all; None tries every feature, in a new random order at every node,
        so that equally good splits are not always taken on the lowest
        feature index.
    random_state : int, RandomState or None, default=None
        Seeds the per-node feature draws and orders; None uses the system's
        random source.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
    feature_importances_ : ndarray of shape (n_features,)
    n_features_in_ : int
    tree_ : node arrays (children_left, children_right, feature, threshold,
        value, impurity, n_node_samples, weighted_n_node_samples, node_count,
        max_depth, n_leaves), read-only
    native_ : c_kestrix_core.DecisionTreeClassification
    """

    def __init__(self, *, max_depth=None, min_samples_split=2, min_samples_leaf=1,
                 max_leaf_nodes=None, min_impurity_decrease=0.0, max_bins=256,
                 criterion="gini", split_algorithm="standard", max_features=None,
                 random_state=None, class_weight=None, min_weight_fraction_leaf=0.0):
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.max_bins = max_bins
        self.criterion = criterion
        self.split_algorithm = split_algorithm
        self.max_features = max_features
        self.random_state = random_state
        self.class_weight = class_weight
        self.min_weight_fraction_leaf = min_weight_fraction_leaf

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Grow the tree on X of shape (n_samples, n_features) and labels y; returns self."""
        X, codes, weights = self._fit_input(X, y, sample_weight)
        s = self._settings(X.shape[0])
        self.max_features_ = _max_features(self.max_features, X.shape[1])
        native = kc.DecisionTreeClassification(
            s["max_depth"], s["min_samples_split"], s["max_bins"], s["criterion"],
            s["split_algorithm"], s["min_samples_leaf"], s["max_leaf_nodes"],
            s["min_impurity_decrease"], self.max_features_,
            seed=native_seed(self.random_state), stop_when_pure=True,
            min_weight_leaf=self._min_weight_leaf, midpoint_thresholds=True,
            skip_constant_features=True, whole_bin_splits=True, shuffle_features=True)
        with native_errors(self):
            native.fit_in_place(X, codes, weights)
        self._set_native(native)
        return self

    def _set_native(self, native):
        self.native_ = native
        self.feature_importances_ = np.asarray(native.feature_importances())
        self._tree_arrays = None

    @property
    def tree_(self):
        """The fitted nodes as read-only arrays (made on first access)."""
        check_is_fitted(self, "native_")
        if getattr(self, "_tree_arrays", None) is None:
            self._tree_arrays = _TreeArrays(self.native_, len(self.classes_),
                                            self.n_features_in_)
        return self._tree_arrays

    def predict_proba(self, X):
        """Class shares of the reached leaf, shape (n_samples, n_classes)."""
        X = self._predict_input(X)
        return self._padded(self.native_.predict_proba_in_place(X))

    def apply(self, X):
        """Index of the leaf each sample reaches, shape (n_samples,)."""
        X = self._predict_input(X)
        return self.native_.apply_in_place(X).astype(np.intp)

    def decision_path(self, X):
        """Sparse CSR indicator (n_samples, node_count) of the nodes each sample passes."""
        return self.tree_.decision_path(self.apply(X))

    def get_depth(self):
        check_is_fitted(self)
        return self.tree_.max_depth

    def get_n_leaves(self):
        check_is_fitted(self)
        return self.tree_.n_leaves


class RandomForestClassifier(_TreeSettings):
    __doc__ = """A bagged forest of classification trees.

    Each tree gets its own bootstrap sample and feature-draw seed, both drawn
    in tree order from the forest's generator, so ``random_state`` fixes the
    whole forest whatever the number of threads. Prediction is the class of
    largest mean share; probabilities and importances are means over the
    trees. NaN in X goes right at every split. X is read as it is held, as
    the tree reads it.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.""" + _TREE_PARAMETERS + """    max_features : int, float, "sqrt", "log2" or None, default="sqrt"
        Features tried per node.
    n_jobs : int or None, default=None
        Threads of fit and predict: None or -1 every core, a positive n at
        most n, -2 every core but one, and so on. The forest is the same
        whatever the number.
    random_state : int, RandomState or None, default=None
        Seeds the bootstrap and feature draws; None uses the system's random
        source.
    verbose : int, default=0
        Above 0, fit prints how many trees are built as they finish.
    oob_score : bool or callable, default=False
        Score the forest on the samples each tree left out of its bootstrap:
        accuracy, or callable(y_true, y_pred) on the class indices.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
    n_classes_ : int
    feature_importances_ : ndarray of shape (n_features,)
    n_features_in_ : int
    estimators_ : list of DecisionTreeClassifier, copies of the fitted trees
    oob_score_ : float, and oob_decision_function_ of shape (n_samples,
        n_classes), when oob_score is set
    native_ : c_kestrix_core.RandomForestClassification
    """

    _parameter_constraints = {
        **_TreeSettings._parameter_constraints,
        "n_estimators": [Interval(numbers.Integral, 1, None, closed="left")],
        "max_features": [Interval(numbers.Integral, 1, None, closed="left"),
                         Interval(RealNotInt, 0.0, 1.0, closed="right"),
                         StrOptions({"sqrt", "log2"}), None],
        "n_jobs": [numbers.Integral, None],
        "verbose": ["verbose"],
        "oob_score": ["boolean", callable],
        "class_weight": [dict, StrOptions({"balanced", "balanced_subsample"}), None],
    }

    def __init__(self, n_estimators=100, *, max_depth=None, min_samples_split=2,
                 min_samples_leaf=1, max_leaf_nodes=None, min_impurity_decrease=0.0,
                 max_bins=256, criterion="gini", split_algorithm="standard",
                 max_features="sqrt", n_jobs=None, random_state=None, verbose=0,
                 oob_score=False, class_weight=None, min_weight_fraction_leaf=0.0):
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
        self.verbose = verbose
        self.oob_score = oob_score
        self.class_weight = class_weight
        self.min_weight_fraction_leaf = min_weight_fraction_leaf

    @uses_n_jobs
    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Grow the forest on X of shape (n_samples, n_features) and labels y; returns self."""
        X, codes, weights = self._fit_input(X, y, sample_weight)
        native = self._native(self.n_estimators, native_seed(self.random_state), *X.shape)
        with native_errors(self), progress(self):
            native.fit_in_place(X, codes, weights)
        self._store(native)
        if self.oob_score:
            self._set_oob(X, codes)
        return self

    def _native(self, n_trees, seed, n_samples, n_features):
        """An unfitted native forest of n_trees with this estimator's settings."""
        s = self._settings(n_samples)
        return kc.RandomForestClassification(
            int(n_trees), s["max_depth"], s["min_samples_leaf"],
            s["min_samples_split"], s["min_impurity_decrease"], s["max_leaf_nodes"],
            s["max_bins"], s["criterion"], s["split_algorithm"],
            _max_features(self.max_features, n_features),
            1 if self.n_jobs is None else int(self.n_jobs), seed,
            seed_features=True, stop_when_pure=True, min_weight_leaf=self._min_weight_leaf,
            midpoint_thresholds=True, skip_constant_features=True, whole_bin_splits=True,
            shuffle_features=True)

    def _store(self, native):
        """The fitted attributes of the fitted native forest."""
        self.native_ = native
        self._estimators = None
        # The native mean counts trees that never split as zeros; as in
        # scikit-learn, the mean over the trees that split, summing to 1
        # (all zero when no tree split).
        importances = np.asarray(native.feature_importances())
        total = importances.sum()
        self.feature_importances_ = importances / total if total > 0 else importances

    def _set_oob(self, X, codes):
        sums, counts = self.native_.out_of_bag_in_place(X)
        sums = self._padded(sums)
        if (counts == 0).any():
            warnings.warn("Some inputs do not have OOB scores. This probably means too few "
                          "trees were used to compute any reliable OOB estimates.",
                          UserWarning)
        self.oob_decision_function_ = sums / np.maximum(counts, 1)[:, None]
        score = self.oob_score if callable(self.oob_score) else accuracy_score
        self.oob_score_ = score(codes, np.argmax(self.oob_decision_function_, axis=1))

    @uses_n_jobs
    def predict_proba(self, X):
        """Mean class shares of the trees, shape (n_samples, n_classes)."""
        X = self._predict_input(X)
        return self._padded(self.native_.predict_proba_in_place(X))

    @property
    def estimators_(self):
        """The fitted trees as DecisionTreeClassifier objects (copies, made on
        first access)."""
        check_is_fitted(self, "native_")
        if getattr(self, "_estimators", None) is None:
            params = {k: getattr(self, k) for k in (
                "max_depth", "min_samples_split", "min_samples_leaf", "max_leaf_nodes",
                "min_impurity_decrease", "max_bins", "criterion", "split_algorithm",
                "max_features", "class_weight", "min_weight_fraction_leaf")}
            trees = []
            for t in range(self.native_.get_n_trees()):
                tree = DecisionTreeClassifier(**params)
                native = self.native_.get_tree(t)
                tree.random_state = int(native.get_seed())
                tree.classes_ = self.classes_
                tree.n_classes_ = self.n_classes_
                tree.n_outputs_ = 1
                tree.n_features_in_ = self.n_features_in_
                if hasattr(self, "feature_names_in_"):
                    tree.feature_names_in_ = self.feature_names_in_
                tree.max_features_ = self.native_.get_max_features()
                tree._set_native(native)
                trees.append(tree)
            self._estimators = trees
        return self._estimators
