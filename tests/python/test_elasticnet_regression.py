"""ElasticnetRegression through Python: parameters and its L2 behaviour."""

import numpy as np
import pytest

import c_kestrix_core as kc
from sparse_problems import random_problem

MODES = [kc.ElasticNetSolverMode.FISTA, kc.ElasticNetSolverMode.ADMM]
F = np.asfortranarray


def test_signature():
    assert kc.ElasticnetRegression.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.ElasticnetRegression, lambda1: float, lambda2: float, "
        "max_iter: int, tol: float, "
        "mode: c_kestrix_core.ElasticNetSolverMode = <ElasticNetSolverMode.FISTA: 0>, "
        "admm_rho: float = 1.0, penalize_bias: bool = False, *, "
        "coordinate_descent: bool = False, fit_intercept: bool = True) -> None")
    assert issubclass(kc.ElasticnetRegression, kc.RegressionBase)


@pytest.mark.parametrize("args,message", [
    ((-1.0, -1.0, 0, 0.0), "max_iter must be > 0"),
    ((1.0, 1.0, 1, 0.0), "tol must be > 0"),
])
def test_constructor_checks(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        kc.ElasticnetRegression(*args)


def test_accepted_parameters():
    kc.ElasticnetRegression(-1.0, -2.0, 1, 1e-6, kc.ADMM, -3.0, True)
    kc.ElasticnetRegression(lambda1=1.0, lambda2=0.5, max_iter=10, tol=float("nan"))
    with pytest.raises(TypeError):
        kc.ElasticnetRegression(1.0, 1.0, 10, 1e-6, kc.LassoSolverMode.ADMM)
    with pytest.raises(RuntimeError, match="^Unsupported solver mode$"):
        kc.ElasticnetRegression(1.0, 1.0, 10, 1e-6, kc.ElasticNetSolverMode(2)).fit(
            *random_problem())


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("penalize_bias", [False, True])
def test_zero_lambda2_is_the_lasso(mode, penalize_bias):
    X, y = random_problem(4)
    enet = kc.ElasticnetRegression(3.0, 0.0, 5000, 1e-9, mode, 2.0, penalize_bias)
    lasso = kc.LassoRegression(3.0, 5000, 1e-9, kc.LassoSolverMode(int(mode)), 2.0,
                               penalize_bias)
    enet.fit(X, y)
    lasso.fit(X, y)
    assert enet.get_weights() == lasso.get_weights()
    assert enet.get_bias() == lasso.get_bias()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("lambda2", [0.0, 7.5])
def test_zero_lambda1_is_ridge_with_penalised_intercept(mode, lambda2):
    X, y = random_problem(5)
    enet = kc.ElasticnetRegression(0.0, lambda2, 100000, 1e-12, mode)
    enet.fit(X, y)
    A = np.hstack([X, np.ones((len(y), 1))])
    expected = np.linalg.solve(A.T @ A + lambda2 * np.eye(4), A.T @ y)
    np.testing.assert_allclose(enet.get_weights() + [enet.get_bias()], expected, atol=1e-8)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("penalize_bias", [False, True])
def test_large_lambda1_leaves_a_shrunk_intercept(mode, penalize_bias):
    X, y = random_problem(6)
    lambda2 = 10.0
    enet = kc.ElasticnetRegression(1e7, lambda2, 100000, 1e-12, mode, 1.0, penalize_bias)
    enet.fit(X, y)
    assert enet.get_weights() == [0.0, 0.0, 0.0]
    # lambda2 covers the intercept: sum(y) / (n + lambda2), not the mean of y.
    expected = 0.0 if penalize_bias else y.sum() / (len(y) + lambda2)
    assert enet.get_bias() == pytest.approx(expected, abs=1e-9)


def test_negative_lambda2():
    X, y = random_problem(7)
    with pytest.raises(RuntimeError, match="^Cholesky factorization failed in ADMM$"):
        kc.ElasticnetRegression(0.0, -1000.0, 10, 1e-6, kc.ADMM).fit(X, y)
    # FISTA has no factorisation to fail: it runs until tol, NaN or max_iter.
    enet = kc.ElasticnetRegression(0.0, -1000.0, 200, 1e-6, kc.FISTA)
    enet.fit(X, y)
    assert len(enet.get_weights()) == 3
