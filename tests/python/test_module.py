"""Import, the abstract bases, the registry and the NumPy wrappers."""

import numpy as np
import pytest

import c_kestrix_core as kc

# Every Python-visible class and enumeration, in registration order.
REGISTRY = [
    "EstimatorBase", "RegressionBase", "ClassificationBase", "UnsupervisedEstimatorBase",
    "LinearDecompositionMode", "LinearRegression", "RidgeRegression", "LassoSolverMode",
    "LassoRegression", "ElasticNetSolverMode", "ElasticnetRegression",
    "LogisticRegressionSolverType", "LogisticRegression", "Criterion", "SplitAlgorithm",
    "DecisionTreeClassification", "RandomForestClassification", "SVMClassification", "PCA",
    "KMeansAlgorithm", "KMeans",
]
BASES = ["EstimatorBase", "RegressionBase", "ClassificationBase", "UnsupervisedEstimatorBase"]


def test_docstring():
    assert kc.__doc__ == "Kestrix core module with multiple ML algorithms"


def test_registration_order():
    registered = [name for name in vars(kc) if name in REGISTRY]
    assert registered == [name for name in REGISTRY if hasattr(kc, name)]
    assert registered[:6] == REGISTRY[:6]


@pytest.mark.parametrize("name", BASES)
def test_bases_are_abstract(name):
    with pytest.raises(TypeError, match=f"^c_kestrix_core.{name}: No constructor defined!$"):
        getattr(kc, name)()


def test_class_tree():
    assert issubclass(kc.RegressionBase, kc.EstimatorBase)
    assert issubclass(kc.ClassificationBase, kc.EstimatorBase)
    assert issubclass(kc.UnsupervisedEstimatorBase, kc.EstimatorBase)
    lr = kc.LinearRegression()
    assert isinstance(lr, kc.RegressionBase) and isinstance(lr, kc.EstimatorBase)
    assert not isinstance(lr, kc.ClassificationBase)


def test_signatures():
    assert kc.LinearRegression.fit.__doc__.startswith(
        "fit(self: c_kestrix_core.LinearRegression, arg0: numpy.ndarray[numpy.float64], "
        "arg1: numpy.ndarray[numpy.float64]) -> None")
    assert kc.LinearRegression.predict.__doc__.startswith(
        "predict(self: c_kestrix_core.LinearRegression, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]")
    # The keyword-only options follow the positional parameter.
    assert kc.LinearRegression.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.LinearRegression, "
        "mode: c_kestrix_core.LinearDecompositionMode = <LinearDecompositionMode.LU: 0>, *, "
        "fit_intercept: bool = True, rcond: float = -1.0) -> None")
    assert kc.LinearRegression.get_weights.__doc__.startswith(
        "get_weights(self: c_kestrix_core.LinearRegression) -> list[float]")
    assert kc.LinearRegression.get_bias.__doc__.startswith(
        "get_bias(self: c_kestrix_core.LinearRegression) -> float")


def fitted_regressor():
    """y = 1*x0 + 10*x1 + 100*x2 + 0.5, fitted column-major."""
    rows = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1], [2, 3, 5], [-1, 4, 2.0]])
    y = rows @ np.array([1.0, 10.0, 100.0]) + 0.5
    lr = kc.LinearRegression(kc.SVD)
    lr.fit(np.asfortranarray(rows), y)
    return lr


# (method, bad X, message) for every array method reachable so far.
DIMENSION_CASES = [
    ("fit", np.ones(4), "fit: X must be a 2-dimensional array"),
    ("fit", np.ones((2, 2, 2)), "fit: X must be a 2-dimensional array"),
    ("predict", np.ones((2, 3, 1)), "predict: X must be a 2-dimensional array"),
    ("predict", np.float64(3.0), "predict: X must be a 2-dimensional array"),
]


@pytest.mark.parametrize("method,X,message", DIMENSION_CASES)
def test_dimension_messages(method, X, message):
    lr = fitted_regressor()
    before = lr.get_weights()
    args = (X, np.ones(4)) if method == "fit" else (X,)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        getattr(lr, method)(*args)
    assert lr.get_weights() == before


def test_memory_order_is_read_as_given():
    lr = fitted_regressor()
    samples = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    np.testing.assert_allclose(lr.predict(np.asfortranarray(samples)), [321.5, 654.5])
    # The same values in C order reach the estimator as 1, 2, 3, 4, 5, 6 read
    # column-major: samples (1, 3, 5) and (2, 4, 6).
    np.testing.assert_allclose(lr.predict(np.ascontiguousarray(samples)), [531.5, 642.5])


def test_lists_and_other_dtypes_are_converted():
    lr = fitted_regressor()
    expected = lr.predict(np.asfortranarray([[1.0, 2.0, 3.0]]))
    for X in ([[1, 2, 3]], np.array([[1, 2, 3]], dtype=np.int32),
              np.array([[1, 2, 3]], dtype=np.float32), ((1, 2, 3),)):
        np.testing.assert_array_equal(lr.predict(X), expected)
    np.testing.assert_array_equal(lr.predict(np.array([[True, False, True]])),
                                  lr.predict(np.array([[1.0, 0.0, 1.0]])))


def test_result_is_fresh_owned_array():
    lr = fitted_regressor()
    p = lr.predict(np.asfortranarray(np.ones((4, 3))))
    assert p.shape == (4,) and p.dtype == np.float64
    assert p.flags.c_contiguous and p.flags.writeable and p.flags.owndata
    q = lr.predict(np.asfortranarray(np.ones((4, 3))))
    p[:] = 0
    assert not np.shares_memory(p, q) and q[0] != 0


def test_target_shapes():
    X = np.asfortranarray([[0.0], [1.0], [2.0], [3.0]])
    y = np.array([1.0, 3.0, 5.0, 7.0])
    reference = kc.LinearRegression()
    reference.fit(X, y)
    for target in (y.reshape(-1, 1), np.concatenate([y, [100.0, -5.0]]), list(y),
                   y.astype(np.int64)):
        lr = kc.LinearRegression()
        lr.fit(X, target)
        np.testing.assert_allclose(lr.get_weights(), reference.get_weights())
        np.testing.assert_allclose(lr.get_bias(), reference.get_bias())
    # A 2-D y is read in memory order: a (1, n) row works like its values.
    lr = kc.LinearRegression()
    lr.fit(X, y.reshape(1, -1))
    np.testing.assert_allclose(lr.get_weights(), [2.0])


@pytest.mark.parametrize("y", [np.ones(3), np.ones((1, 2)), np.float64(1.0), []])
def test_short_target_rejected(y):
    lr = kc.LinearRegression()
    with pytest.raises(ValueError, match="^fit: y has .* values but X has 4 rows"):
        lr.fit(np.ones((4, 1)), y)


def test_non_contiguous_views_read_like_their_parent():
    rng = np.random.default_rng(0)
    parent = rng.normal(size=(40, 6))
    lr = kc.LinearRegression(kc.SVD)
    lr.fit(np.asfortranarray(parent[:, :3]), parent[:, 5])
    for base in (np.asfortranarray(parent), np.ascontiguousarray(parent)):
        view = base[::2, ::2]
        assert not (view.flags.c_contiguous or view.flags.f_contiguous)
        # The copy keeps the parent's order, so the view reads like a
        # contiguous array of that order with the same values.
        same_order = (np.asfortranarray(view) if base.flags.f_contiguous
                      else np.ascontiguousarray(view))
        np.testing.assert_array_equal(lr.predict(view), lr.predict(same_order))
    reversed_rows = np.asfortranarray(parent[:, :3])[::-1]
    np.testing.assert_array_equal(lr.predict(reversed_rows),
                                  lr.predict(np.asfortranarray(reversed_rows)))
    # Stride 0 along the rows is the smaller one: copied in Fortran order.
    broadcast = np.broadcast_to(np.array([[1.0, 2.0, 3.0]]), (5, 3))
    np.testing.assert_array_equal(lr.predict(broadcast),
                                  lr.predict(np.asfortranarray(broadcast)))
    # A strided y is copied too.
    y_view = np.repeat(parent[:, 5], 2)[::2]
    lr2 = kc.LinearRegression(kc.SVD)
    lr2.fit(np.asfortranarray(parent[:, :3]), y_view)
    np.testing.assert_array_equal(lr2.get_weights(), lr.get_weights())


def test_misaligned_buffer():
    lr = fitted_regressor()
    buf = np.frombuffer(bytearray(8 * 6 + 1), dtype=np.uint8)
    unaligned = buf[1:].view(np.float64).reshape(2, 3)
    unaligned[:] = [[1, 2, 3], [4, 5, 6]]
    assert not unaligned.flags.aligned
    np.testing.assert_array_equal(lr.predict(unaligned), lr.predict(np.array(unaligned)))


def test_keyword_arrays_rejected():
    lr = kc.LinearRegression()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lr.fit(X=np.ones((2, 1)), y=np.ones(2))


def test_unconvertible_argument():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fitted_regressor().predict("not an array")


# Every wrapper's dimension message, through a class that binds it.
WRAPPER_CASES = [
    (lambda: kc.LogisticRegression(), "predict_proba"),
    (lambda: kc.KMeans(2, 10, 1e-4), "fit"),
    (lambda: kc.KMeans(2, 10, 1e-4), "transform"),
    (lambda: kc.KMeans(2, 10, 1e-4), "fit_transform"),
    (lambda: kc.KMeans(2, 10, 1e-4), "fit_predict"),
    (lambda: kc.PCA(1), "transform"),
    (lambda: kc.PCA(1), "fit_transform"),
]


@pytest.mark.parametrize("make,method", WRAPPER_CASES)
@pytest.mark.parametrize("X", [np.ones(3), np.ones((2, 2, 2))])
def test_every_wrapper_checks_dimensions(make, method, X):
    with pytest.raises(RuntimeError, match=f"^{method}: X must be a 2-dimensional array$"):
        getattr(make(), method)(X)


def test_two_dimensional_results_are_rows_of_the_stored_sequence():
    rng = np.random.default_rng(4)
    X = np.asfortranarray(rng.normal(size=(30, 2)))
    y = (X[:, 0] > 0).astype(float)
    lr = kc.LogisticRegression()
    lr.fit(X, y)
    proba = lr.predict_proba(X)
    # The class-major sequence (all P(y=0), then all P(y=1)) read as n rows of 2.
    assert proba.shape == (30, 2)
    flat = proba.reshape(-1)
    np.testing.assert_allclose(flat[:30] + flat[30:], 1.0)
    km = kc.KMeans(3, 20, 1e-4)
    km.fit(X)
    assert km.transform(X).shape == (30, 3)
    assert km.fit_predict(X).shape == (30,)
