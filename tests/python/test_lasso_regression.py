"""LassoRegression through Python: parameters, messages, solvers and parity."""

import numpy as np
import pytest

import c_kestrix_core as kc
from sparse_problems import random_problem

MODES = [kc.LassoSolverMode.FISTA, kc.LassoSolverMode.ADMM]
F = np.asfortranarray


def test_signatures():
    assert kc.LassoRegression.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.LassoRegression, lambda: float, max_iter: int, "
        "tol: float, mode: c_kestrix_core.LassoSolverMode = <LassoSolverMode.FISTA: 0>, "
        "admm_rho: float = 1.0, penalize_bias: bool = False, *, "
        "coordinate_descent: bool = False, fit_intercept: bool = True) -> None")
    assert kc.LassoRegression.fit.__doc__.startswith(
        "fit(self: c_kestrix_core.LassoRegression, arg0: numpy.ndarray[numpy.float64], "
        "arg1: numpy.ndarray[numpy.float64]) -> None")
    assert kc.LassoRegression.predict.__doc__.startswith(
        "predict(self: c_kestrix_core.LassoRegression, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]")
    assert kc.LassoRegression.get_weights.__doc__.startswith(
        "get_weights(self: c_kestrix_core.LassoRegression) -> list[float]")
    assert kc.LassoRegression.get_bias.__doc__.startswith(
        "get_bias(self: c_kestrix_core.LassoRegression) -> float")
    assert issubclass(kc.LassoRegression, kc.RegressionBase)


@pytest.mark.parametrize("args,message", [
    ((-1e-12, 0, 0.0), "lambda must be >= 0"),  # the lambda check comes first
    ((0.0, 0, 0.0), "max_iter must be > 0"),
    ((0.0, -5, 1e-6), "max_iter must be > 0"),
    ((0.0, 1, 0.0), "tol must be > 0"),
    ((0.0, 1, -1.0), "tol must be > 0"),
])
def test_constructor_checks_in_order(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.LassoRegression(*args)


def test_accepted_parameters():
    kc.LassoRegression(0.0, 100, 1e-6)
    kc.LassoRegression(float("nan"), 1, float("nan"))  # NaN passes the checks
    kc.LassoRegression(1.0, 10, 1e-6, kc.LassoSolverMode.ADMM, -2.0, True)
    # "lambda" is a Python keyword: by position or through a dictionary.
    kc.LassoRegression(**{"lambda": 1.0, "max_iter": 10, "tol": 1e-6, "penalize_bias": True})
    # The module-level FISTA is the elastic-net member, a different type.
    with pytest.raises(TypeError):
        kc.LassoRegression(1.0, 10, 1e-6, kc.FISTA)


def test_unfitted_and_size_messages():
    lasso = kc.LassoRegression(0.1, 100, 1e-6)
    assert lasso.get_weights() == [] and lasso.get_bias() == 0.0
    with pytest.raises(ValueError, match="^Feature dimension does not match the trained model$"):
        lasso.predict(F(np.ones((2, 2))))
    for X in (np.ones((0, 2)), np.ones((3, 0))):
        with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
            lasso.fit(X, np.ones(3))
    lasso.fit(*random_problem())
    with pytest.raises(ValueError, match="^Feature dimension does not match the trained model$"):
        lasso.predict(F(np.ones((2, 2))))
    with pytest.raises(ValueError, match="^Invalid dimensions for X$"):
        lasso.predict(np.ones((0, 3)))


def test_unsupported_mode():
    lasso = kc.LassoRegression(0.1, 10, 1e-6, kc.LassoSolverMode(5))
    with pytest.raises(RuntimeError, match="^Unsupported solver mode$"):
        lasso.fit(*random_problem())


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("penalize_bias", [False, True])
def test_large_lambda_zeroes_the_weights(mode, penalize_bias):
    X, y = random_problem(1)
    lasso = kc.LassoRegression(1e7, 100000, 1e-12, mode, 1.0, penalize_bias)
    lasso.fit(X, y)
    assert lasso.get_weights() == [0.0, 0.0, 0.0]
    # The intercept is never shrunk unless it takes part in the L1 term.
    expected = 0.0 if penalize_bias else y.mean()
    assert lasso.get_bias() == pytest.approx(expected, abs=1e-9)
    np.testing.assert_allclose(lasso.predict(X), np.full(len(y), lasso.get_bias()))


@pytest.mark.parametrize("mode", MODES)
def test_zero_lambda_is_least_squares(mode):
    X, y = random_problem(2)
    lasso = kc.LassoRegression(0.0, 100000, 1e-12, mode)
    lasso.fit(X, y)
    A = np.hstack([X, np.ones((len(y), 1))])
    expected = np.linalg.lstsq(A, y, rcond=None)[0]
    np.testing.assert_allclose(lasso.get_weights() + [lasso.get_bias()], expected, atol=1e-8)


@pytest.mark.parametrize("mode,message", [
    (kc.LassoSolverMode.FISTA, "Eigenvalue computation failed in computeLipschitzConstant"),
    (kc.LassoSolverMode.ADMM, "Cholesky factorization failed in ADMM"),
])
def test_failed_fit_keeps_model(mode, message, capfd):
    X, y = random_problem(3)
    lasso = kc.LassoRegression(0.5, 10000, 1e-10, mode)
    lasso.fit(X, y)
    before = (lasso.get_weights(), lasso.get_bias(), lasso.predict(X))
    bad = X.copy(order="F")
    bad[4, 1] = np.nan
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        lasso.fit(bad, y)
    assert (lasso.get_weights(), lasso.get_bias()) == before[:2]
    np.testing.assert_array_equal(lasso.predict(X), before[2])
    # LAPACK's error handler is never reached.
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("mode,tol", [(kc.LassoSolverMode.FISTA, 1e-9),
                                      (kc.LassoSolverMode.ADMM, 1e-10)])
def test_parity_with_scikit_learn(mode, tol):
    pytest.importorskip("sklearn")
    from sklearn.datasets import load_diabetes
    from sklearn.linear_model import Lasso

    X, y = load_diabetes(return_X_y=True)
    n, lam = len(y), 10.0

    def objective(w, b):
        r = X @ w + b - y
        return 0.5 * r @ r + lam * np.abs(w).sum()

    # The same objective divided by n: alpha = lambda / n.
    peer = Lasso(alpha=lam / n, tol=1e-12, max_iter=100000).fit(X, y)
    lasso = kc.LassoRegression(lam, 1000000, tol, mode)
    lasso.fit(F(X), y)
    w, b = np.array(lasso.get_weights()), lasso.get_bias()
    assert objective(w, b) == pytest.approx(objective(peer.coef_, peer.intercept_), rel=1e-9)
    np.testing.assert_allclose(w, peer.coef_, rtol=1e-3, atol=1e-2)
    assert b == pytest.approx(peer.intercept_, rel=1e-6)
    np.testing.assert_array_equal(w == 0.0, peer.coef_ == 0.0)
