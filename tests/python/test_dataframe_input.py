"""A pandas DataFrame whose values are one block reaches the native code without
a copy, and the estimator learns its column names, as scikit-learn's do."""
import numpy as np
import pytest

from peak_memory import extra_peak_bytes, peak_memory_supported

pd = pytest.importorskip("pandas")

# Estimator (in kestrix) and its target: cheap settings, each fit reads all of X.
# X is wide enough that the O(n_samples) vectors a fit keeps stay small beside it.
CASES = {
    "LinearRegression": ("LinearRegression()", "real"),
    "Ridge": ("Ridge()", "real"),
    "Lasso": ("Lasso(alpha=0.1)", "real"),
    "ElasticNet": ("ElasticNet(alpha=0.1)", "real"),
    "LogisticRegression": ("LogisticRegression(max_iter=5)", "labels"),
    "KMeans": ("KMeans(3, n_init=1, max_iter=3, random_state=0)", None),
    "PCA": ("PCA(3)", None),
    "DecisionTreeClassifier": ("DecisionTreeClassifier(max_depth=3, random_state=0)", "labels"),
    "RandomForestClassifier": ("RandomForestClassifier(4, max_depth=3, random_state=0)",
                               "labels"),
}

_SETUP = """
import numpy as np, pandas as pd, kestrix
rng = np.random.default_rng(0)
X = pd.DataFrame(rng.standard_normal((100_000, 320)).astype(np.{dtype}),
                 columns=[f"f{{i}}" for i in range(320)])
target = {target}
model = kestrix.{constructor}
"""
_TARGETS = {"real": "X.to_numpy() @ np.linspace(-1, 1, 320) + 1.0",
            "labels": "(X.to_numpy()[:, 0] > 0).astype(int)", None: "None"}


@pytest.mark.skipif(not peak_memory_supported(), reason="needs Linux's resettable peak memory")
@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("name", list(CASES))
def test_dataframe_is_read_in_place(name, dtype):
    constructor, target = CASES[name]
    setup = _SETUP.format(dtype=dtype, target=_TARGETS[target], constructor=constructor)
    fit = "model.fit(X)" if target is None else "model.fit(X, target)"
    use = "model.transform(X)" if target is None else "model.predict(X)"
    nbytes = 100_000 * 320 * np.dtype(dtype).itemsize
    extra = extra_peak_bytes(setup, f"{fit}\n{use}")
    assert extra < 0.3 * nbytes, f"{name} on a {dtype} DataFrame: {extra / 2**20:.0f} MiB extra"


@pytest.mark.parametrize("name", list(CASES))
def test_dataframe_column_names_are_learned(name):
    import kestrix
    constructor, target = CASES[name]
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.standard_normal((200, 5)), columns=list("abcde"))
    y = {"real": X["a"] - X["b"], "labels": (X["a"] > 0).astype(int), None: None}[target]
    model = eval("kestrix." + constructor)
    model.fit(X, y)
    np.testing.assert_array_equal(model.feature_names_in_, list("abcde"))
    with pytest.warns(UserWarning, match="feature names"):
        (model.predict if target else model.transform)(X.to_numpy())
