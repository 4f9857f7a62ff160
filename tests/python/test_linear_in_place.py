"""The linear regressors read X as the caller laid it out: C or F order,
float64 or float32, without a copy, and give the same model either way, in
the dtype scikit-learn gives."""
import numpy as np
import pytest
from sklearn import linear_model as sk_linear

import kestrix

from peak_memory import extra_peak_bytes, peak_memory_supported

# name: the parameters kestrix and scikit-learn share
ESTIMATORS = {
    "LinearRegression": {},
    "Ridge": {"alpha": 2.0},
    "Lasso": {"alpha": 0.01, "tol": 1e-6},
    "ElasticNet": {"alpha": 0.01, "l1_ratio": 0.9, "tol": 1e-6},
}

# How each layout is made from a float64 C-ordered X.
LAYOUTS = {
    "C": "np.ascontiguousarray(X)",
    "F": "np.asfortranarray(X)",
    "C32": "np.ascontiguousarray(X, dtype=np.float32)",
    "F32": "np.asfortranarray(X, dtype=np.float32)",
}


@pytest.mark.skipif(not peak_memory_supported(), reason="needs a resettable resident peak")
@pytest.mark.parametrize("layout", ["C", "F", "C32"])
@pytest.mark.parametrize("name", ESTIMATORS)
def test_fit_and_predict_do_not_copy_contiguous_X(name, layout):
    setup = f"""
        import numpy as np, kestrix
        rng = np.random.default_rng(0)
        X = rng.standard_normal((250_000, 100))
        y = X[:, :10] @ np.arange(1.0, 11.0) + rng.standard_normal(len(X))
        X = {LAYOUTS[layout]}
        model = kestrix.{name}(**{ESTIMATORS[name]!r})
    """
    nbytes = 250_000 * 100 * (4 if "32" in layout else 8)
    extra = extra_peak_bytes(setup, "model.fit(X, y)\nmodel.predict(X)")
    assert extra < 0.3 * nbytes, f"{extra / 2**20:.0f} MiB above X's {nbytes / 2**20:.0f} MiB"


@pytest.fixture(scope="module")
def data():
    """Features far from the origin in units of their spread (the centring
    matters), rounded to float32 so that both element types hold them."""
    rng = np.random.default_rng(1)
    X = (5.0 + rng.standard_normal((3000, 30)) * np.linspace(0.5, 2.0, 30)).astype(np.float32)
    y = X[:, :8] @ rng.uniform(-2, 2, 8) + 0.3 * rng.standard_normal(len(X)) + 1.5
    return X.astype(np.float64), y


def _layout(X, layout):
    return {"C": np.ascontiguousarray(X), "F": np.asfortranarray(X),
            "C32": np.ascontiguousarray(X, dtype=np.float32),
            "F32": np.asfortranarray(X, dtype=np.float32),
            "strided": np.asfortranarray(np.repeat(X, 2, axis=1))[:, ::2],
            "int": np.rint(X * 4).astype(np.int64)}[layout]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("layout", ["C", "C32", "F32", "strided", "int"])
@pytest.mark.parametrize("name", ESTIMATORS)
def test_every_layout_gives_the_model_of_fortran_float64(data, name, layout, weighted):
    X, y = data
    weights = np.random.default_rng(2).uniform(0.5, 2.0, len(y)) if weighted else None
    Xl = _layout(X, layout)
    X = np.asfortranarray(Xl, dtype=np.float64)
    reference = getattr(kestrix, name)(**ESTIMATORS[name]).fit(X, y, weights)
    model = getattr(kestrix, name)(**ESTIMATORS[name]).fit(Xl, y, weights)
    sk_model = getattr(sk_linear, name)(**ESTIMATORS[name]).fit(Xl, y, weights)

    # The dtypes scikit-learn gives for this X: float32 models for float32 X.
    assert model.coef_.dtype == sk_model.coef_.dtype
    assert type(model.intercept_) is type(sk_model.intercept_)
    assert model.predict(Xl).dtype == sk_model.predict(Xl).dtype
    # float32 products carry about 7 digits; scikit-learn's own float32 fits
    # are held to rtol=1e-5 of its float64 ones on well-scaled data. In
    # float64 the direct solvers agree to rounding, coordinate descent to
    # where its gap test stops it (the summation order moves its path).
    direct = name in ("LinearRegression", "Ridge")
    rtol = 1e-4 if Xl.dtype == np.float32 else 1e-9 if direct else 1e-6
    scale = np.abs(reference.coef_).max()
    np.testing.assert_allclose(model.coef_, reference.coef_, rtol=rtol, atol=rtol * scale)
    np.testing.assert_allclose(model.intercept_, reference.intercept_, rtol=rtol,
                               atol=rtol * scale * np.abs(X).max())
    np.testing.assert_allclose(model.predict(Xl), reference.predict(X), rtol=rtol,
                               atol=rtol * np.abs(y).max())
    # The same model as scikit-learn's on the same data, up to the solvers'
    # tolerances.
    sk_rtol = 1e-3 if Xl.dtype == np.float32 else 1e-6
    np.testing.assert_allclose(model.coef_, sk_model.coef_, rtol=sk_rtol, atol=sk_rtol * scale)
