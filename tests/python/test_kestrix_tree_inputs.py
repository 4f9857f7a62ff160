"""kestrix trees and forests read X as the caller holds it: C or F order,
float64 or float32, without a copy, and grow the same trees from the same
values whatever the layout."""
import numpy as np
import pytest
from sklearn.datasets import make_classification

import kestrix
from peak_memory import extra_peak_bytes, peak_memory_supported

LAYOUTS = {
    "C float64": lambda X: np.ascontiguousarray(X, dtype=np.float64),
    "F float64": lambda X: np.asfortranarray(X, dtype=np.float64),
    "C float32": lambda X: np.ascontiguousarray(X, dtype=np.float32),
    "F float32": lambda X: np.asfortranarray(X, dtype=np.float32),
    "strided float32": lambda X: np.ascontiguousarray(
        np.repeat(X.astype(np.float32), 2, axis=1))[:, ::2],
    "unaligned float64": lambda X: _unaligned(X),
}


def _unaligned(X):
    """X's values in a C-ordered float64 array one byte off alignment."""
    raw = np.zeros(X.size * 8 + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64).reshape(X.shape)
    out[...] = X
    return out

ESTIMATORS = {
    "tree": lambda: kestrix.DecisionTreeClassifier(random_state=0),
    "tree sqrt": lambda: kestrix.DecisionTreeClassifier(max_features="sqrt", random_state=0),
    "forest": lambda: kestrix.RandomForestClassifier(25, oob_score=True, random_state=0),
}


@pytest.fixture(scope="module")
def exact():
    """Values exact in float32 (so every layout holds the same numbers), a
    few of them NaN, and the F-ordered float64 fit of each estimator."""
    X, y = make_classification(n_samples=600, n_features=8, n_informative=5, n_classes=3,
                               random_state=0)
    X = np.asfortranarray(X.astype(np.float32).astype(np.float64))
    X[::29, 3] = np.nan
    return X, y, {name: make().fit(X, y) for name, make in ESTIMATORS.items()}


def _trees(model):
    return model.estimators_ if hasattr(model, "estimators_") else [model]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", ESTIMATORS)
def test_every_layout_grows_the_float64_trees(exact, name, layout):
    X, y, reference = exact
    want = reference[name]
    got = ESTIMATORS[name]().fit(LAYOUTS[layout](X), y)
    for a, b in zip(_trees(got), _trees(want), strict=True):
        np.testing.assert_array_equal(a.tree_.feature, b.tree_.feature)
        np.testing.assert_array_equal(a.tree_.threshold, b.tree_.threshold)
    for predicted_on in LAYOUTS.values():
        np.testing.assert_array_equal(got.predict_proba(predicted_on(X)), want.predict_proba(X))
        if name.startswith("tree"):
            np.testing.assert_array_equal(got.apply(predicted_on(X)), want.apply(X))
    if name == "forest":
        np.testing.assert_array_equal(got.oob_decision_function_, want.oob_decision_function_)
    assert got.score(LAYOUTS[layout](X), y) == want.score(X, y)
    assert got.predict_proba(X).dtype == np.float64


@pytest.mark.skipif(not peak_memory_supported(), reason="needs a resettable peak of memory")
@pytest.mark.parametrize("order, dtype", [("C", "float64"), ("F", "float64"),
                                          ("C", "float32")])
@pytest.mark.parametrize("estimator, call", [
    ("DecisionTreeClassifier(max_depth=3)", "model.fit(X, y)"),
    ("RandomForestClassifier(2, max_depth=3, oob_score=True)", "model.fit(X, y)"),
    ("RandomForestClassifier(2, max_depth=3)", "model.predict_proba(X)"),
    ("DecisionTreeClassifier(max_depth=3)", "model.apply(X)"),
])
def test_no_copy_of_a_contiguous_X(order, dtype, estimator, call):
    # 100,000 x 200: 160 MB in float64, 80 MB in float32; the fit's O(n)
    # vectors are small beside it.
    setup = f"""
        import numpy as np
        import kestrix
        X = np.random.default_rng(0).standard_normal((100_000, 200))
        y = (X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5)
        X = np.asarray(X, dtype=np.{dtype}, order="{order}")
        model = kestrix.{estimator}
        if "fit" not in "{call}":
            model.fit(X, y)
    """
    extra = extra_peak_bytes(setup, call)
    nbytes = 100_000 * 200 * np.dtype(dtype).itemsize
    assert extra < 0.3 * nbytes, f"{call} raised the peak by {extra / nbytes:.2f} of X"
