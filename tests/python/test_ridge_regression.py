"""RidgeRegression through Python: closed form, messages and parity."""

import numpy as np
import pytest

import c_kestrix_core as kc

F = np.asfortranarray


@pytest.mark.parametrize("penalize_bias,weight,bias", [
    (False, 4 / 3, 4 / 3),
    (True, 5 / 3, 1 / 2),
])
def test_worked_example(penalize_bias, weight, bias):
    ridge = kc.RidgeRegression(1.0, penalize_bias)
    ridge.fit(F([[1.0], [2.0], [3.0]]), np.array([2.0, 4.0, 6.0]))
    assert ridge.get_weights() == pytest.approx([weight], abs=1e-12)
    assert ridge.get_bias() == pytest.approx(bias, abs=1e-12)
    np.testing.assert_allclose(ridge.predict(F([[0.0], [3.0]])), [bias, 3 * weight + bias],
                               atol=1e-12)


@pytest.mark.parametrize("lam", [0.0, -0.0, -1.0, -np.inf])
def test_non_positive_lambda_rejected(lam):
    with pytest.raises(ValueError, match=r"^lambda must be > 0$"):
        kc.RidgeRegression(lam)


def test_constructor_forms():
    kc.RidgeRegression(5e-324)
    # "lambda" is a Python keyword: positional or through a dictionary.
    by_dict = kc.RidgeRegression(**{"lambda": 1.0, "penalize_bias": True})
    by_dict.fit(F([[1.0], [2.0], [3.0]]), [2.0, 4.0, 6.0])
    assert by_dict.get_bias() == pytest.approx(0.5)
    # The keyword-only option follows the positional parameters.
    assert kc.RidgeRegression.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.RidgeRegression, lambda: float, "
        "penalize_bias: bool = False, *, fit_intercept: bool = True) -> None")
    with pytest.raises(TypeError):
        kc.RidgeRegression()
    assert issubclass(kc.RidgeRegression, kc.EstimatorBase)
    assert isinstance(kc.RidgeRegression(1.0), kc.RegressionBase)


def test_unfitted_and_size_errors():
    ridge = kc.RidgeRegression(1.0)
    assert ridge.get_weights() == [] and ridge.get_bias() == 0.0
    features = "^Feature dimension does not match the trained model$"
    with pytest.raises(ValueError, match=features):
        ridge.predict(F(np.ones((2, 2))))
    for X in (np.ones((0, 2)), np.ones((3, 0))):
        with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
            ridge.fit(X, np.ones(3))
    ridge.fit(F([[1.0, 0], [0, 1], [1, 1]]), [1.0, 2, 3])
    with pytest.raises(ValueError, match=features):
        ridge.predict(np.ones((2, 3)))
    with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
        ridge.predict(np.ones((0, 2)))


def test_fewer_samples_than_features():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(2, 5))
    y = np.array([1.0, -1.0])
    ridge = kc.RidgeRegression(1.0)
    ridge.fit(F(X), y)
    A = np.hstack([X, np.ones((2, 1))])
    G = A.T @ A + np.diag([1.0] * 5 + [0.0])
    np.testing.assert_allclose(ridge.get_weights() + [ridge.get_bias()],
                               np.linalg.solve(G, A.T @ y), atol=1e-12)


def test_large_lambda_shrinks_to_mean():
    rng = np.random.default_rng(5)
    X = F(rng.normal(size=(50, 3)))
    y = X @ [3.0, -2.0, 1.0] + 7.0
    ridge = kc.RidgeRegression(1e12)
    ridge.fit(X, y)
    np.testing.assert_allclose(ridge.get_weights(), 0.0, atol=1e-8)
    assert ridge.get_bias() == pytest.approx(y.mean(), rel=1e-8)


CHOLESKY = "Cholesky factorization failed in ridge regression"
SOLVE = "Solving linear system failed in ridge regression"


# Infinities and overflow pass LAPACKE's NaN check; they fail all the same
# instead of giving a wrong or NaN model.
@pytest.mark.parametrize("where,value,message", [
    ("X", np.nan, CHOLESKY),
    ("X", np.inf, CHOLESKY),
    ("X", 1e200, CHOLESKY),
    ("y", np.nan, SOLVE),
    ("y", -np.inf, SOLVE),
])
def test_non_finite_input_fails_and_keeps_model(where, value, message, capfd):
    rng = np.random.default_rng(6)
    X = F(rng.normal(size=(20, 2)))
    y = X @ [1.0, 2.0] + 3.0
    ridge = kc.RidgeRegression(0.1)
    ridge.fit(X, y)
    before = ridge.get_weights(), ridge.get_bias()
    bad_X, bad_y = X.copy(order="F"), y.copy()
    (bad_X if where == "X" else bad_y)[3] = value
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        ridge.fit(bad_X, bad_y)
    assert (ridge.get_weights(), ridge.get_bias()) == before
    # LAPACK's error handler is never reached.
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("lam", [0.01, 1.0, 100.0])
def test_parity_with_scikit_learn(lam):
    pytest.importorskip("sklearn")
    from sklearn.datasets import load_diabetes
    from sklearn.linear_model import Ridge

    X, y = load_diabetes(return_X_y=True)
    peer = Ridge(alpha=lam).fit(X, y)
    ridge = kc.RidgeRegression(lam)
    ridge.fit(F(X), y)
    np.testing.assert_allclose(ridge.get_weights(), peer.coef_, rtol=1e-7, atol=1e-6)
    assert ridge.get_bias() == pytest.approx(peer.intercept_, rel=1e-9)
    np.testing.assert_allclose(ridge.predict(F(X)), peer.predict(X), rtol=1e-8)
