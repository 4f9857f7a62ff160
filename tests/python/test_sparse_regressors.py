"""Lasso and ElasticNet by coordinate descent: scikit-learn's objective with an
unpenalised intercept and sample weights, the weighted in-place native fit,
the iteration report and the pickled opt-ins."""
import pickle
import warnings

import numpy as np
import pytest
from sklearn import linear_model as sk_linear
from sklearn.exceptions import ConvergenceWarning

import c_kestrix_core as kc
import kestrix


def problem(n, m, seed=0, offset=0.0):
    """Correlated, shifted features and a sparse truth: y = X w + 5 + noise."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, m)) + offset
    X[:, 1:] += 0.5 * X[:, :-1]
    w = np.zeros(m)
    w[:4] = [3.0, -2.0, 1.5, 1.0][:m]
    return np.asfortranarray(X), X @ w + 5.0 + 0.3 * rng.normal(size=n)


# (n, m): n >= 2m takes the Gram form natively, the other the residual form.
SHAPES = [(120, 6), (40, 90)]


@pytest.mark.parametrize("n, m", SHAPES)
@pytest.mark.parametrize("alpha, l1_ratio", [(0.05, 0.5), (0.3, 1.0), (0.1, 0.1)])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_matches_scikit_learn(n, m, alpha, l1_ratio, weighted, fit_intercept):
    X, y = problem(n, m, offset=2.0)
    weights = np.random.default_rng(1).uniform(0.1, 3.0, n) if weighted else None
    settings = dict(alpha=alpha, l1_ratio=l1_ratio, tol=1e-10, max_iter=100000,
                    fit_intercept=fit_intercept)
    ours = kestrix.ElasticNet(**settings).fit(X, y, sample_weight=weights)
    peer = sk_linear.ElasticNet(**settings).fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(ours.coef_, peer.coef_, atol=1e-7)
    np.testing.assert_allclose(ours.intercept_, peer.intercept_, atol=1e-6)
    assert ours.n_iter_ >= 1 and ours.dual_gap_ <= 1e-10 * np.sum(y * y)
    if not fit_intercept:
        assert ours.intercept_ == 0.0


def test_unscaled_intercept_is_not_shrunk():
    from sklearn.datasets import load_diabetes
    X, y = load_diabetes(return_X_y=True, scaled=False)
    ours = kestrix.ElasticNet().fit(X, y)
    peer = sk_linear.ElasticNet().fit(X, y)
    assert ours.score(X, y) == pytest.approx(peer.score(X, y), abs=1e-4)


@pytest.mark.parametrize("mode", ["cd", "fista", "admm"])
def test_sample_weight_is_repetition(mode):
    X, y = problem(30, 4)
    counts = np.arange(30) % 3
    kwargs = dict(alpha=0.05, mode=mode, tol=1e-10, max_iter=200000)
    weighted = kestrix.Lasso(**kwargs).fit(X, y, sample_weight=counts)
    repeated = kestrix.Lasso(**kwargs).fit(np.repeat(X, counts, axis=0), np.repeat(y, counts))
    np.testing.assert_allclose(weighted.coef_, repeated.coef_, atol=1e-5)
    np.testing.assert_allclose(weighted.intercept_, repeated.intercept_, atol=1e-5)


def test_convergence_report_and_warning():
    X, y = problem(40, 90)
    with pytest.warns(ConvergenceWarning, match="coordinate descent stopped after max_iter=2"):
        short = kestrix.Lasso(alpha=0.01, max_iter=2, tol=1e-12).fit(X, y)
    assert short.n_iter_ == 2 and short.dual_gap_ > 0
    assert not short.native_.get_converged()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        full = kestrix.Lasso(alpha=0.01).fit(X, y)
    assert 1 <= full.native_.get_n_iter() == full.n_iter_ < 1000
    assert full.native_.get_converged()
    fista = kestrix.Lasso(alpha=0.01, mode="fista", max_iter=3)
    with pytest.warns(ConvergenceWarning, match="FISTA stopped after max_iter=3"):
        fista.fit(X, y)
    assert fista.n_iter_ == 3 and np.isnan(fista.dual_gap_)


def test_penalize_bias_needs_a_proximal_solver():
    X, y = problem(20, 3)
    with pytest.raises(ValueError, match="penalize_bias cannot be combined with coordinate_descent"):
        kestrix.Lasso(penalize_bias=True).fit(X, y)
    kestrix.Lasso(penalize_bias=True, mode="fista").fit(X, y)


@pytest.mark.parametrize("make", [
    lambda: kc.LassoRegression(2.0, 300, 1e-8, kc.LassoSolverMode.ADMM),
    lambda: kc.ElasticnetRegression(2.0, 1.0, 300, 1e-8),
])
def test_fit_weighted_without_weights_is_fit(make):
    X, y = problem(50, 4)
    a, b = make(), make()
    a.fit(X, y)
    b.fit_weighted(X, y)
    assert a.get_weights() == b.get_weights() and a.get_bias() == b.get_bias()
    assert a.get_n_iter() == b.get_n_iter() >= 1


@pytest.mark.parametrize("layout", ["F", "C", "strided"])
def test_fit_weighted_reads_any_layout_like_fit(layout):
    X, y = problem(50, 4)
    if layout == "C":
        X = np.ascontiguousarray(X)
    elif layout == "strided":
        X = np.asfortranarray(np.repeat(X, 2, axis=1))[:, ::2]
    a = kc.ElasticnetRegression(2.0, 1.0, 1000, 1e-10, coordinate_descent=True)
    b = kc.ElasticnetRegression(2.0, 1.0, 1000, 1e-10, coordinate_descent=True)
    a.fit(X, y)
    b.fit_weighted(X, y)
    np.testing.assert_allclose(a.get_weights(), b.get_weights(), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("args, error, message", [
    ((np.ones(4), np.ones(4)), RuntimeError, "fit_weighted: X must be a 2-dimensional array"),
    ((np.ones((4, 2)), np.ones(4), np.ones(3)), ValueError,
     "fit_weighted: sample_weight has 3 values but X has 4 rows"),
    ((np.ones((4, 2)), np.ones(4), -np.ones(4)), ValueError,
     "fit_weighted: sample_weight must be finite and non-negative"),
    ((np.ones((4, 2)), np.ones(3)), ValueError, "fit_weighted: y has 3 values"),
])
def test_fit_weighted_messages(args, error, message):
    with pytest.raises(error, match=message):
        kc.LassoRegression(1.0, 10, 1e-4, coordinate_descent=True).fit_weighted(*args)


def test_pickled_state_carries_the_opt_ins_and_the_report():
    X, y = problem(40, 5)
    est = kc.ElasticnetRegression(3.0, 1.0, 1000, 1e-6, coordinate_descent=True,
                                  fit_intercept=False)
    est.fit_weighted(X, y)
    copy = pickle.loads(pickle.dumps(est))
    assert copy.__getstate__() == est.__getstate__()
    assert (copy.get_n_iter(), copy.get_converged(), copy.get_dual_gap()) == (
        est.get_n_iter(), est.get_converged(), est.get_dual_gap())
    # The options came back: refitting gives the same model.
    copy.fit_weighted(X, y)
    assert copy.get_weights() == est.get_weights() and copy.get_bias() == 0.0


@pytest.mark.parametrize("cls, short", [
    (kc.LassoRegression, (0.1, 100, 1e-6, kc.LassoSolverMode.FISTA, 1.0, False, [0.5, 1.0])),
    (kc.ElasticnetRegression,
     (0.1, 0.2, 100, 1e-6, kc.ElasticNetSolverMode.ADMM, 1.0, False, [0.5, 1.0])),
])
def test_older_shorter_state_restores_the_defaults(cls, short):
    est = cls.__new__(cls)
    est.__setstate__(short)
    assert est.get_weights() == [0.5] and est.get_bias() == 1.0
    assert (est.get_n_iter(), est.get_converged(), est.get_dual_gap()) == (0, False, 0.0)
    # Defaults: the proximal solver with an intercept.
    assert est.__getstate__()[len(short):len(short) + 2] == (False, True)
    with pytest.raises(ValueError, match=f"malformed {cls.__name__} state: expected a tuple"):
        cls.__new__(cls).__setstate__(short + (True,))
    with pytest.raises(ValueError, match="n_iter must be >= 0"):
        cls.__new__(cls).__setstate__(short + (True, True, -1, False, 0.0))
