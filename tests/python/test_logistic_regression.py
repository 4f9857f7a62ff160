"""LogisticRegression through Python: solvers, the objective, layout and bad input."""
import math

import numpy as np
import pytest

import c_kestrix_core as kc

F = np.asfortranarray
SOLVERS = [kc.LBFGS, kc.NEWTON, kc.CD]
WARNING = "Warning: Line search did not converge after 50 iterations.\n"


def two_blobs(n=120, m=4, seed=0):
    """Overlapping classes, so the minimiser is well inside the data's scale."""
    rng = np.random.default_rng(seed)
    y = (rng.random(n) < 0.5).astype(float)
    X = rng.normal(size=(n, m)) + 0.8 * (2 * y[:, None] - 1)
    return F(X), y


def objective_gradient(X, y, theta, lam):
    """Gradient of sum_i logloss_i + lam/2 ||theta||^2, intercept last and penalised."""
    A = np.hstack([X, np.ones((X.shape[0], 1))])
    s = 1 / (1 + np.exp(-(A @ theta)))
    return A.T @ (s - y) + lam * theta


def coefficients(model):
    return np.array(model.get_weights() + [model.get_bias()])


def test_signatures_and_defaults():
    assert kc.LogisticRegression.__init__.__doc__.startswith(
        "__init__(self: c_kestrix_core.LogisticRegression, "
        "solver: c_kestrix_core.LogisticRegressionSolverType = "
        "<LogisticRegressionSolverType.LBFGS: 0>, lambda: float = 1.0, tol: float = 1e-06, "
        "maxIter: int = 100, ls_alpha_init: float = 1.0, ls_rho: float = 0.5, "
        "ls_c: float = 0.0001, history_size: int = 10, lbfgs_k: int = 1, *, "
        "fit_intercept: bool = True, penalize_intercept: bool = True, multinomial: bool = False, "
        "stall_tol: Optional[float] = None, threaded: bool = False, "
        "tol_on_max_abs: bool = False) -> None")
    assert kc.LogisticRegression.predict_proba.__doc__.startswith(
        "predict_proba(self: c_kestrix_core.LogisticRegression, "
        "arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]")
    model = kc.LogisticRegression()
    assert isinstance(model, kc.ClassificationBase)
    assert model.get_weights() == [] and model.get_bias() == 0.0
    # "lambda" is a Python keyword: positional, or through a dictionary.
    X, y = two_blobs()
    by_name = kc.LogisticRegression(**{"lambda": 3.0, "maxIter": 50})
    by_position = kc.LogisticRegression(kc.LBFGS, 3.0, 1e-6, 50)
    by_name.fit(X, y)
    by_position.fit(X, y)
    assert by_name.get_weights() == by_position.get_weights()


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("lam", [1.0, 0.1])
def test_fitted_gradient_is_small(solver, lam):
    X, y = two_blobs()
    model = kc.LogisticRegression(solver, lam, 1e-8, 500)
    model.fit(X, y)
    g = objective_gradient(X, y, coefficients(model), lam)
    assert np.linalg.norm(g) < 1e-6


def test_cd_is_lbfgs_and_lbfgs_k_is_ignored():
    X, y = two_blobs()
    reference = kc.LogisticRegression(kc.LBFGS)
    reference.fit(X, y)
    for solver in (kc.LBFGS, kc.CD):
        for k in (1, 0, -4, 50):
            model = kc.LogisticRegression(solver, lbfgs_k=k)
            model.fit(X, y)
            assert model.get_weights() == reference.get_weights()
            assert model.get_bias() == reference.get_bias()
    newton = [kc.LogisticRegression(kc.NEWTON, lbfgs_k=k) for k in (1, 9)]
    for model in newton:
        model.fit(X, y)
    assert newton[0].get_weights() == newton[1].get_weights()


def test_newton_and_lbfgs_agree():
    X, y = two_blobs(m=6, seed=3)
    lbfgs = kc.LogisticRegression(kc.LBFGS, 0.5, 1e-9, 500)
    newton = kc.LogisticRegression(kc.NEWTON, 0.5, 1e-9, 500)
    lbfgs.fit(X, y)
    newton.fit(X, y)
    np.testing.assert_allclose(coefficients(lbfgs), coefficients(newton), atol=1e-8)
    np.testing.assert_array_equal(lbfgs.predict(X), newton.predict(X))


def test_parity_with_scikit_learn_on_the_same_objective():
    pytest.importorskip("sklearn")
    from sklearn.datasets import load_breast_cancer
    from sklearn.linear_model import LogisticRegression as Peer

    X, y = load_breast_cancer(return_X_y=True)
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    lam = 2.0
    # The peer with an explicit column of ones and no separate intercept
    # penalises it too: C = 1/lambda gives the same minimiser.
    A = np.hstack([X, np.ones((X.shape[0], 1))])
    peer = Peer(C=1 / lam, fit_intercept=False, tol=1e-12, max_iter=10000).fit(A, y)
    for solver in SOLVERS:
        model = kc.LogisticRegression(solver, lam)
        model.fit(F(X), y)
        np.testing.assert_allclose(coefficients(model), peer.coef_[0], atol=1e-5)
        np.testing.assert_allclose(model.predict_proba(F(X)).reshape(-1)[len(y):],
                                   peer.predict_proba(A)[:, 1], atol=1e-6)


def test_predict_proba_layout_is_class_major():
    X, y = two_blobs(n=40)
    model = kc.LogisticRegression()
    model.fit(X, y)
    sample = F(X[:3])
    score = sample @ np.array(model.get_weights()) + model.get_bias()
    p = 1 / (1 + np.exp(-score))
    proba = model.predict_proba(sample)
    # The 2n values are all P(y=0), then all P(y=1), read as n rows of 2.
    assert proba.shape == (3, 2)
    np.testing.assert_allclose(proba.reshape(-1), np.concatenate([1 - p, p]), atol=1e-12)
    # For n = 2, row 0 holds P(y=0) of both samples and row 1 P(y=1) of both.
    two = model.predict_proba(F(X[:2]))
    np.testing.assert_allclose(two[0], 1 - p[:2], atol=1e-12)
    np.testing.assert_allclose(two[1], p[:2], atol=1e-12)
    np.testing.assert_array_equal(model.predict(sample), (score >= 0).astype(float))


def test_zero_score_is_class_one():
    model = kc.LogisticRegression()
    # Balanced targets on a constant feature: the gradient at zero vanishes.
    model.fit(F([[1.0], [1.0]]), [0.0, 1.0])
    assert model.get_weights() == [0.0] and model.get_bias() == 0.0
    np.testing.assert_array_equal(model.predict(F([[-2.0], [0.0], [7.0]])), [1.0, 1.0, 1.0])
    np.testing.assert_array_equal(model.predict_proba(F([[3.0], [4.0]])), np.full((2, 2), 0.5))


def test_no_features_fits_the_intercept():
    y = np.array([1.0, 1.0, 1.0, 0.0])
    model = kc.LogisticRegression()
    model.fit(np.ones((4, 0)), y)
    b = model.get_bias()
    assert model.get_weights() == []
    assert 4 / (1 + math.exp(-b)) - 3 + b == pytest.approx(0, abs=1e-6)
    np.testing.assert_array_equal(model.predict(np.ones((2, 0))), [1.0, 1.0])


def test_no_samples_give_zero_coefficients():
    model = kc.LogisticRegression()
    model.fit(np.ones((0, 3)), np.ones(0))
    assert model.get_weights() == [0.0, 0.0, 0.0] and model.get_bias() == 0.0
    assert model.predict(np.ones((0, 3))).shape == (0,)


def test_separable_data_keeps_finite_coefficients():
    X = F([[-3.0], [-2.0], [-1.0], [1.0], [2.0], [3.0]])
    model = kc.LogisticRegression()
    model.fit(X, [0, 0, 0, 1, 1, 1])
    assert all(math.isfinite(v) for v in coefficients(model))
    np.testing.assert_array_equal(model.predict(X), [0, 0, 0, 1, 1, 1])


def test_unknown_solver():
    model = kc.LogisticRegression(kc.LogisticRegressionSolverType(3))
    with pytest.raises(RuntimeError, match=r"^Unknown solver type\.$"):
        model.fit(*two_blobs())
    assert model.get_weights() == []


def test_feature_dimension_checked():
    message = "^Feature dimension does not match the trained model$"
    model = kc.LogisticRegression()
    for method in (model.predict, model.predict_proba):
        with pytest.raises(ValueError, match=message):
            method(np.ones((2, 4)))
        with pytest.raises(ValueError, match=message):
            method(np.ones((2, 0)))  # unfitted, even with no features
    X, y = two_blobs(m=4)
    model.fit(X, y)
    for method in (model.predict, model.predict_proba):
        for bad in (np.ones((2, 3)), np.ones((2, 5))):
            with pytest.raises(ValueError, match=message):
                method(bad)


def test_failed_fit_keeps_model():
    X, y = two_blobs()
    model = kc.LogisticRegression()
    model.fit(X, y)
    before = coefficients(model)
    with pytest.raises(RuntimeError, match=r"^Unknown solver type\.$"):
        kc.LogisticRegression(kc.LogisticRegressionSolverType(5)).fit(X, y)
    with pytest.raises(RuntimeError, match="^fit: X must be a 2-dimensional array$"):
        model.fit(np.ones(4), y)
    np.testing.assert_array_equal(coefficients(model), before)


@pytest.mark.parametrize("settings", [
    {"ls_rho": 1.0}, {"ls_rho": 3.0}, {"ls_rho": float("nan")},
    {"ls_alpha_init": float("inf")}, {"ls_alpha_init": float("nan")},
])
def test_line_search_that_cannot_shrink_ends(settings):
    # Large feature values make the first full step overshoot.
    X, y = two_blobs()
    model = kc.LogisticRegression(**settings)
    model.fit(F(X * 300), y)
    assert all(math.isfinite(v) for v in coefficients(model))


def test_history_size_zero_is_steepest_descent():
    X, y = two_blobs()
    model = kc.LogisticRegression(history_size=0, maxIter=5000, tol=1e-7)
    model.fit(X, y)
    assert np.linalg.norm(objective_gradient(X, y, coefficients(model), 1.0)) < 1e-6
    kc.LogisticRegression(history_size=-1).fit(X, y)


def test_newton_warning_on_standard_error(capfd):
    X, y = two_blobs()
    # A first step of 1e12 that never shrinks is rejected on all 50 trials.
    model = kc.LogisticRegression(kc.NEWTON, ls_alpha_init=1e12, ls_rho=1.0, maxIter=2)
    model.fit(X, y)
    assert capfd.readouterr().err == WARNING * 2
    kc.LogisticRegression(kc.NEWTON).fit(X, y)
    assert capfd.readouterr() == ("", "")


# --- opt-ins and fit_weighted -------------------------------------------------

OPT_INS = dict(penalize_intercept=False, stall_tol=1e-14, threaded=True)


@pytest.mark.parametrize("solver", SOLVERS)
def test_fit_weighted_without_weights_is_fit(solver):
    X, y = two_blobs()
    for options in ({}, OPT_INS, dict(OPT_INS, fit_intercept=False)):
        a = kc.LogisticRegression(solver, 0.5, **options)
        b = kc.LogisticRegression(solver, 0.5, **options)
        a.fit(X, y)
        b.fit_weighted(X, y)
        assert coefficients(a).tolist() == coefficients(b).tolist()
        assert a.get_n_iter() == b.get_n_iter() > 0
        if options.get("fit_intercept") is False:
            assert b.get_bias() == 0.0


def test_fit_weighted_reads_a_strided_view_like_its_values():
    X, y = two_blobs(n=60)
    models = [kc.LogisticRegression(**OPT_INS) for _ in range(3)]
    models[0].fit_weighted(X, y)
    models[1].fit_weighted(F(np.repeat(X, 2, axis=1))[:, ::2], y)
    models[2].fit(X, y)
    assert coefficients(models[0]).tolist() == coefficients(models[1]).tolist()
    assert coefficients(models[0]).tolist() == coefficients(models[2]).tolist()


def test_sample_weights_equal_repeated_samples():
    X, y = two_blobs(n=50)
    w = np.arange(50) % 3
    repeated = np.repeat(np.arange(50), w)
    weighted = kc.LogisticRegression(kc.LBFGS, 0.5, 1e-10, 500, **OPT_INS)
    weighted.fit_weighted(X, y, w.astype(float))
    plain = kc.LogisticRegression(kc.LBFGS, 0.5, 1e-10, 500, **OPT_INS)
    plain.fit_weighted(F(X[repeated]), y[repeated])
    np.testing.assert_allclose(coefficients(weighted), coefficients(plain), atol=1e-8)


@pytest.mark.parametrize("args, error, message", [
    ((np.ones(4), np.ones(4)), RuntimeError, "^fit_weighted: X must be a 2-dimensional array$"),
    ((np.ones((4, 2)), np.ones(3)), ValueError, "^fit_weighted: y has 3 values but X has 4 rows"),
    ((np.ones((4, 2)), np.ones(4), np.ones(3)), ValueError,
     "^fit_weighted: sample_weight has 3 values but X has 4 rows$"),
    ((np.ones((4, 2)), np.ones(4), -np.ones(4)), ValueError,
     "^fit_weighted: sample_weight must be finite and non-negative$"),
    ((np.ones((4, 2)), np.ones(4), np.zeros(4)), ValueError,
     "^fit_weighted: sample_weight must have a positive sum$"),
])
def test_fit_weighted_rejects_bad_input(args, error, message):
    model = kc.LogisticRegression()
    with pytest.raises(error, match=message):
        model.fit_weighted(*args)
    assert model.get_weights() == [] and model.get_n_iter() == 0


def test_multinomial_model():
    rng = np.random.default_rng(1)
    y = rng.integers(0, 3, 200).astype(float)
    X = F(rng.normal(size=(200, 4)) + np.eye(3, 4)[y.astype(int)] * 2)
    model = kc.LogisticRegression(kc.LBFGS, 1.0, 1e-8, 200, multinomial=True, **OPT_INS)
    model.fit_weighted(X, y)
    assert model.get_n_classes() == 3 and model.get_converged()
    W = np.array(model.get_weights()).reshape(3, 4)
    b = np.array(model.get_intercepts())
    proba = model.predict_proba(X)
    assert proba.shape == (200, 3)
    scores = X @ W.T + b
    expected = np.exp(scores - scores.max(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, expected / expected.sum(axis=1, keepdims=True), atol=1e-12)
    np.testing.assert_array_equal(model.predict(X), np.argmax(scores, axis=1))
    with pytest.raises(ValueError, match="^multinomial targets must be class indices"):
        model.fit_weighted(X, y - 1)
    assert model.get_weights() == list(W.ravel())


def test_stall_stop_ends_the_default_solver_early():
    # Without it, a tolerance below rounding level runs every iteration.
    X, y = two_blobs(n=400)
    plain = kc.LogisticRegression(kc.LBFGS, 1.0, 0.0, 300)
    stalling = kc.LogisticRegression(kc.LBFGS, 1.0, 0.0, 300, stall_tol=1e-15)
    plain.fit(X, y)
    stalling.fit(X, y)
    assert plain.get_n_iter() == 300 and not plain.get_converged()
    assert stalling.get_n_iter() < 100 and stalling.get_converged()
    np.testing.assert_allclose(coefficients(stalling), coefficients(plain), atol=1e-9)
