"""LinearRegression and Ridge fitted through fit_weighted: the native method
(layout, weights, pickled options) and the kestrix estimators against
scikit-learn, on regular and on rank-deficient data."""
import pickle

import numpy as np
import pytest
from sklearn import linear_model as sk

import c_kestrix_core as kc
import kestrix

F = np.asfortranarray


def regression_data(n=200, m=4, offset=0.0, seed=0):
    rng = np.random.default_rng(seed)
    X = F(rng.normal(size=(n, m)) + offset)
    y = X @ np.arange(1.0, m + 1) + 3.0 + rng.normal(size=n)
    return X, y, rng.uniform(0.0, 3.0, size=n)


@pytest.mark.parametrize("make", [
    lambda: kc.LinearRegression(kc.LU), lambda: kc.LinearRegression(kc.QR),
    lambda: kc.LinearRegression(kc.SVD), lambda: kc.RidgeRegression(0.7),
    lambda: kc.RidgeRegression(0.7, True),
])
def test_fit_weighted_reads_x_like_fit(make):
    X, y, _ = regression_data()
    for layout in (X, np.ascontiguousarray(X), F(np.repeat(X, 2, axis=1))[:, ::2]):
        plain, weighted = make(), make()
        plain.fit(layout, y)
        weighted.fit_weighted(layout, y)
        np.testing.assert_allclose(weighted.get_weights(), plain.get_weights(), rtol=1e-9)
        assert weighted.get_bias() == pytest.approx(plain.get_bias(), rel=1e-9)
    with pytest.raises(RuntimeError, match="^fit_weighted: X must be a 2-dimensional array$"):
        make().fit_weighted(np.ones(3), np.ones(3))
    with pytest.raises(ValueError, match="sample_weight must be finite and non-negative"):
        make().fit_weighted(X, y, -np.ones(len(y)))


PEERS = [
    (kestrix.LinearRegression(), sk.LinearRegression()),
    (kestrix.LinearRegression(mode="qr"), sk.LinearRegression()),
    (kestrix.LinearRegression(mode="svd", fit_intercept=False),
     sk.LinearRegression(fit_intercept=False)),
    (kestrix.Ridge(alpha=2.5), sk.Ridge(alpha=2.5)),
    (kestrix.Ridge(alpha=2.5, fit_intercept=False), sk.Ridge(alpha=2.5, fit_intercept=False)),
]


# Columns 1e6 away from the origin (with an intercept, where centring removes
# the offset): the centred normal equations keep the coefficients; a Gram
# matrix of the raw values would not.
@pytest.mark.parametrize("ours, peer, offset", [
    (ours, peer, offset) for ours, peer in PEERS
    for offset in ([0.0, 1e6] if ours.fit_intercept else [0.0])])
@pytest.mark.parametrize("weighted", [False, True])
def test_matches_scikit_learn(ours, peer, offset, weighted):
    X, y, w = regression_data(offset=offset)
    w = w if weighted else None
    ours.fit(X, y, sample_weight=w)
    peer.fit(X, y, sample_weight=w)
    np.testing.assert_allclose(ours.coef_, peer.coef_, rtol=1e-6, atol=1e-8)
    assert ours.intercept_ == pytest.approx(peer.intercept_, rel=1e-6, abs=1e-8)
    np.testing.assert_allclose(ours.predict(X), peer.predict(X), rtol=1e-9)


def degenerate_inputs():
    rng = np.random.default_rng(3)
    a, b = rng.normal(size=(2, 12))
    return {
        "one sample": (np.array([[3.0, -1.0]]), np.array([5.0])),
        "duplicated column": (np.column_stack([a, a, b]), 2 * a - b + 1),
        "constant column": (np.column_stack([a, np.full(12, 4.0), b]), a + 3 * b),
        "collinear columns": (np.column_stack([a, b, a - 2 * b]), a + b + 0.1 * rng.normal(size=12)),
        "fewer samples than features": (rng.normal(size=(3, 6)), np.array([1.0, -2.0, 0.5])),
    }


@pytest.mark.parametrize("case", degenerate_inputs())
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
def test_lu_falls_back_to_scikit_learns_answer(case, fit_intercept, weighted):
    X, y = degenerate_inputs()[case]
    w = np.linspace(0.5, 2.0, len(y)) if weighted else None
    ours = kestrix.LinearRegression(fit_intercept=fit_intercept).fit(X, y, sample_weight=w)
    peer = sk.LinearRegression(fit_intercept=fit_intercept).fit(X, y, sample_weight=w)
    # A constant column without an intercept is an ordinary feature.
    assert ours.solver_ == ("cholesky" if case == "constant column" and not fit_intercept
                            else "svd")
    # Both are the minimum-norm solution of the (centred) problem.
    np.testing.assert_allclose(ours.coef_, peer.coef_, rtol=1e-7, atol=1e-9)
    assert ours.intercept_ == pytest.approx(peer.intercept_, rel=1e-7, abs=1e-9)
    np.testing.assert_allclose(ours.predict(X), peer.predict(X), rtol=1e-7, atol=1e-9)


def test_regular_data_stays_on_cholesky():
    X, y, _ = regression_data()
    assert kestrix.LinearRegression().fit(X, y).solver_ == "cholesky"


@pytest.mark.parametrize("case", degenerate_inputs())
def test_qr_failure_is_explained_in_english(case):
    # Rounding leaves a dependent column's pivot tiny rather than zero: it must
    # be refused, not solved into huge coefficients.
    X, y = degenerate_inputs()[case]
    with pytest.raises(RuntimeError, match=r"collinear or constant.*mode='svd'") as err:
        kestrix.LinearRegression(mode="qr").fit(X, y)
    assert "fit_weighted" not in str(err.value) and err.value.__cause__ is None


@pytest.mark.parametrize("make, state_length", [
    (lambda: kc.LinearRegression(kc.SVD, fit_intercept=False, rcond=1e-3), 5),
    (lambda: kc.RidgeRegression(0.5, True, fit_intercept=False), 5),
])
def test_pickled_options(make, state_length):
    X, y, w = regression_data()
    model = make()
    model.fit_weighted(X, y, w)
    state = model.__getstate__()
    assert len(state) == state_length
    copy = pickle.loads(pickle.dumps(model))
    assert copy.get_fit_intercept() is False
    np.testing.assert_array_equal(copy.predict(X), model.predict(X))
    # A state from before the options existed gets their defaults.
    old = type(model).__new__(type(model))
    old.__setstate__(state[:state_length - (2 if isinstance(model, kc.LinearRegression) else 1)])
    assert old.get_fit_intercept() is True
    assert old.get_weights() == model.get_weights()
    with pytest.raises(ValueError, match=f"expected a tuple of {state_length} items, got "
                                         f"{state_length + 1}"):
        type(model).__new__(type(model)).__setstate__(state + (1,))
